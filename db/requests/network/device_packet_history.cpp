// One page of a device's stored packets, newest first, with the total of matching packets.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/history_queue_records.h"
#include "db/schema/table_descriptors.h"

#include <QDateTime>
#include <QSqlQuery>

#include <algorithm>

namespace {
enum : uint32_t {
    RD_DATA = 0, RD_MACBS = 1, RD_DEVEUI = 2, RD_RSSI = 3, RD_SNR = 4, RD_FREQ = 5, RD_SF = 6, RD_TIME = 7,
    RD_FCNTUP = 8, RD_PORT = 9, RD_ACK = 10, RD_MACDATA = 11, RD_TYPE = 12, RD_DIRECTION = 13, RD_STATUS = 14,
};
enum : uint32_t { DEV_DEVEUI = 0, DEV_APPEUI = 2 };

const QString timeFormat = QStringLiteral("HH:mm:ss.zzz");

// Lower-case hex of a stored blob, written straight into the text (a page holds up to 10,000 of them).
QString hexText(const QVariant &value)
{
    const QByteArray bytes = value.toByteArray();
    QString text(bytes.size() * 2, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    static const char digits[] = "0123456789abcdef";
    for (const char c : bytes) {
        *out++ = char16_t(digits[uchar(c) >> 4]);
        *out++ = char16_t(digits[uchar(c) & 0x0F]);
    }
    return text;
}

// The data rate text of a spreading factor; the usual ones are made once and shared by every packet.
QString dataRateText(int sf)
{
    static const QList<QString> common = []() {
        QList<QString> texts;
        for (int i = 0; i <= 12; ++i)
            texts.append(QStringLiteral("SF%1 BW125 4/5").arg(i));
        return texts;
    }();
    return sf >= 0 && sf < common.size() ? common.at(sf) : QStringLiteral("SF%1 BW125 4/5").arg(sf);
}

// A text equal to the last one read is kept as a shared copy of it: the few kinds and statuses
// repeat on every row.
void keepShared(QString &text, QString &last)
{
    if (text == last)
        text = last;
    else
        last = text;
}

// The user-given values travel as bound values; only typed numbers are written into the text.
void bindFilter(QSqlQuery &q, const SDbGetDeviceDataReq &query, const QString &devEui)
{
    q.bindValue(QStringLiteral(":deveui"), devEui);
    if (query.dateFrom)
        q.bindValue(QStringLiteral(":datefrom"), QVariant::fromValue<qulonglong>(query.dateFrom));
    if (query.dateTo)
        q.bindValue(QStringLiteral(":dateto"), QVariant::fromValue<qulonglong>(query.dateTo));
}

// The filter of the packets asked for, after the device's own term.
QString packetFilter(const SDbGetDeviceDataReq &query)
{
    const QString &table = DB::rawDataTableName();
    const QString &timeColumn = DB::rawDataFieldName(RD_TIME);
    QString filter;
    if (query.direction != 2)
        filter = QStringLiteral("AND %1.%2=%3 ").arg(table, DB::rawDataFieldName(RD_DIRECTION)).arg(query.direction);
    if (!query.withMacCommands)
        filter += QStringLiteral("AND %1.%2!=0").arg(table, DB::rawDataFieldName(RD_PORT));
    if (query.dateFrom && query.dateTo)
        filter += QStringLiteral(" AND ( %1.%2 BETWEEN :datefrom AND :dateto )").arg(table, timeColumn);
    else if (query.dateFrom)
        filter += QStringLiteral(" AND ( %1.%2 >= :datefrom )").arg(table, timeColumn);
    else if (query.dateTo)
        filter += QStringLiteral(" AND ( %1.%2 <= :dateto )").arg(table, timeColumn);
    if (query.portSet)
        filter += QStringLiteral(" AND ( %1.%2 = %3 )").arg(table, DB::rawDataFieldName(RD_PORT)).arg(query.port);
    return filter;
}

// The index hint of the count.
QString countHint(const SDbGetDeviceDataReq &query, DB_UNI::EDbTypes type)
{
    switch (type) {
    case DB_UNI::DbType_MYSQL:
        return QStringLiteral(" IGNORE INDEX(idx_time)");
    case DB_UNI::DbType_SQLITE:
        if (query.direction == 2)
            return (query.withMacCommands && !query.portSet) ? QStringLiteral(" INDEXED BY rd_idx_eui")
                                                             : QStringLiteral(" INDEXED BY idx_eui_port");
        return (query.withMacCommands && !query.portSet && (query.dateFrom || query.dateTo))
                   ? QStringLiteral(" INDEXED BY rd_idx_eui")
                   : QStringLiteral(" INDEXED BY idx_eui_dir_port");
    default:
        return QString();
    }
}

// The page is read newest first along an index that ends in the time: the device's
// (eui, time) index unless one port is asked for, whose index ends in the time too. The
// count's hints would make the database sort the device's whole history for every page.
QString pageHint(const SDbGetDeviceDataReq &query, DB_UNI::EDbTypes type)
{
    switch (type) {
    case DB_UNI::DbType_MYSQL:
        if (!query.portSet)
            return QStringLiteral(" FORCE INDEX(rd_idx_eui)");
        break;
    case DB_UNI::DbType_SQLITE:
        if (!query.portSet)
            return QStringLiteral(" INDEXED BY rd_idx_eui");
        if (query.direction == 2)
            return QStringLiteral(" INDEXED BY idx_eui_port");
        return QStringLiteral(" INDEXED BY idx_eui_dir_port");
    default:
        break;
    }
    return countHint(query, type);
}

QString countStatement(const SDbGetDeviceDataReq &query, DB_UNI::EDbTypes type, const QString &filter)
{
    return QStringLiteral("SELECT COUNT(*), %2.%4 FROM %1%8 JOIN %2 ON %2.%5=:deveui WHERE %1.%3=:deveui "
                          "%7 GROUP BY %2.%4;")
        .arg(DB::rawDataTableName(), DB::devicesTableName(), DB::rawDataFieldName(RD_DEVEUI),
             DB::devicesFieldName(DEV_APPEUI), DB::devicesFieldName(DEV_DEVEUI), filter, countHint(query, type));
}

QString pageStatement(const SDbGetDeviceDataReq &query, DB_UNI::EDbTypes type, const QString &filter)
{
    QStringList columns;
    for (uint32_t i : {RD_DATA, RD_TIME, RD_MACBS, RD_ACK, RD_FCNTUP, RD_PORT, RD_MACDATA, RD_FREQ, RD_SF, RD_RSSI,
                       RD_SNR, RD_TYPE, RD_STATUS, RD_DIRECTION})
        columns.append(DB::rawDataFieldName(i));
    const QString select = columns.join(QStringLiteral(", "));
    const QString paging = type == DB_UNI::DbType_POSTGRESQL ? QStringLiteral("OFFSET %1 LIMIT %2")
                                                      : QStringLiteral("LIMIT %1, %2");
    return QStringLiteral("SELECT %1 FROM %2%3 WHERE %4=:deveui %5 ORDER BY %6 DESC ")
               .arg(select, DB::rawDataTableName(), pageHint(query, type), DB::rawDataFieldName(RD_DEVEUI), filter,
                    DB::rawDataFieldName(RD_TIME)) +
           paging.arg(query.beginIndex).arg(query.limit);
}

// The rows of the page in the order of pageStatement's columns.
QList<DB::SDbDataPacketInfo> readPackets(QSqlQuery &q, const SDbGetDeviceDataReq &query)
{
    QList<DB::SDbDataPacketInfo> packets;
    packets.reserve(qsizetype(std::min<uint32_t>(query.limit, 10000)));
    QString lastGateway, lastType, lastStatus;
    while (q.next()) {
        DB::SDbDataPacketInfo p;
        p.direction = q.value(13).toInt();
        p.ts = q.value(1).toULongLong();
        p.gatewayId = q.value(2).toString();
        keepShared(p.gatewayId, lastGateway);
        p.ack = q.value(3).toInt();
        p.fcnt = q.value(4).toUInt();
        p.port = static_cast<uint16_t>(q.value(5).toUInt());
        p.data = hexText(q.value(0));
        if (query.withMacCommands)
            p.macData = hexText(q.value(6));
        p.freq = q.value(7).toUInt();
        p.dr = dataRateText(q.value(8).toInt());
        p.rssi = q.value(9).toInt();
        p.snr = q.value(10).toDouble();
        p.type = q.value(11).toString();
        keepShared(p.type, lastType);
        p.packetStatus = q.value(12).toString();
        keepShared(p.packetStatus, lastStatus);
        packets.append(std::move(p));
    }
    return packets;
}

// The total of matching packets and the device's AppEUI; false when there is no row.
bool readCount(QSqlQuery &q, DB::SDbGetDeviceDataResp &resp)
{
    if (!q.next())
        return false;
    resp.totalNum = q.value(0).toULongLong();
    resp.appEui = q.value(1).toString().toUpper();
    return true;
}
}  // namespace

void CCustomDbConnectionRoutine::getDeviceDataList(SDbGetDeviceDataReq query, DB_UNI::SDbRequstParams request)
{
    const QDateTime started = QDateTime::currentDateTime();
    DB::SDbGetDeviceDataResp resp;
    resp.devEui = query.devEui;
    resp.direction = query.direction;

    DB_UNI::EDbTypes type;
    if (HANDLER_DIALECT(type)) {
        const QString filter = packetFilter(query);
        bool counted = false;
        {
            QSqlQuery q(handlerDb());
            counted = runPacketQuery(q, countStatement(query, type, filter), query, query.devEui) && readCount(q, resp);
        }
        if (counted) {
            QSqlQuery q(handlerDb());
            q.setForwardOnly(true);
            if (runPacketQuery(q, pageStatement(query, type, filter), query, query.devEui.toUpper()))
                resp.packets = readPackets(q, query);
        }
    }

    if (!request.isReceiverValid()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid request obj parameters for invoke!"));
        return;
    }
    answerFull(request, Q_ARG(DB::SDbGetDeviceDataResp, resp));
    dbLog(0, QStringLiteral("getDevicesData[from socket]: [%1 .. %2]")
                 .arg(started.toString(timeFormat), QDateTime::currentDateTime().toString(timeFormat)));
}

bool CCustomDbConnectionRoutine::runPacketQuery(QSqlQuery &q, const QString &text, const SDbGetDeviceDataReq &query,
                                                const QString &devEui)
{
    if (!HANDLER_PREPARE(q, text))
        return false;
    bindFilter(q, query, devEui);
    return HANDLER_EXEC_PREPARED(q, text);
}
