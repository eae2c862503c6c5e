// Request 18: the session of the device that sent a data frame, found by its DevAddr.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/network_records.h"
#include "db/requests/network/waiting_writes.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {

// Result columns in this order.
QString sessionColumns()
{
    static const uint32_t columns[] = {0,  4,  6,  5,  7,  9,  8,  12, 13, 22, 23, 36, 37, 38, 39, 40,
                                       41, 34, 47, 48, 49, 20, 21, 25, 17, 2,  42, 43, 44, 45, 46};
    QStringList names;
    for (uint32_t c : columns)
        names << DB::devicesFieldName(c);
    return QStringLiteral("SELECT ") + names.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
           DB::devicesTableName();
}

// The address is bound once per address column. SQLite serves an OR of two columns from a full
// scan when its statistics find the ABP column unselective (every OTAA device holds 0 there): its
// form is two indexed lookups of row ids, in row-id order, the order of that scan. PostgreSQL and
// MariaDB combine their two indexes for the OR themselves.
QString buildSessionLookup(bool sqlite)
{
    const QString &table = DB::devicesTableName();
    const QString &abp = DB::devicesFieldName(4);
    const QString &otaa = DB::devicesFieldName(7);
    const QString select = sessionColumns();
    if (!sqlite)
        return select + QStringLiteral(" WHERE ") + abp + QStringLiteral("=:") + abp + QStringLiteral(" OR ") + otaa +
               QStringLiteral("=:") + otaa + QStringLiteral(";");
    return select + QStringLiteral(" WHERE rowid IN (SELECT rowid FROM %1 WHERE %2=:%2 UNION ALL SELECT rowid FROM %1 "
                                   "WHERE %3=:%3) ORDER BY rowid;")
                        .arg(table, abp, otaa);
}

// The same columns of one device by its EUI.
const QString &sessionByEuiStatement()
{
    static const QString text = sessionColumns() + QStringLiteral(" WHERE %1=:%1;").arg(DB::devicesFieldName(0));
    return text;
}

}  // namespace

const QString &CCustomDbConnectionRoutine::sessionLookupStatement(bool sqlite)
{
    static const QString general = buildSessionLookup(false);
    static const QString forSqlite = buildSessionLookup(true);
    return sqlite ? forSqlite : general;
}

namespace {

// Placeholder names, built once: this lookup runs twice for every data frame.
const QString &abpPlaceholder()
{
    static const QString name = QStringLiteral(":") + DB::devicesFieldName(4);
    return name;
}

const QString &otaaPlaceholder()
{
    static const QString name = QStringLiteral(":") + DB::devicesFieldName(7);
    return name;
}

QString addressHex(uint32_t address)
{
    return QStringLiteral("%1").arg(address, 8, 16, QLatin1Char('0'));
}

}  // namespace

void CCustomDbConnectionRoutine::validateDevice(SDbDevValidRequest value, DB_UNI::SDbRequstParams request)
{
    bool isValid = false;
    DB::SDbDevValidResponse response;
    auto answer = [&] {
        answerFull(request, Q_ARG(bool, isValid), Q_ARG(DB::SDbDevValidResponse, response));
    };

    if (value.devAddress == 0) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid input args!"));
        answer();
        return;
    }

    // A join stored while writes wait may have given the device this address: its row still holds
    // the old one, so the device is read by its EUI.
    CDbRequestSource *source = getRequestSource();
    const QByteArray joinedHere = DB::deviceJoinedAt(source, value.devAddress);
    QSqlDatabase &db = handlerDb();
    const QString &statement =
        joinedHere.isEmpty() ? sessionLookupStatement(db.driverName() == QLatin1String("QSQLITE")) : sessionByEuiStatement();
    const CKeptQuery kept = HANDLER_KEPT(statement);
    if (!kept) {
        answer();
        return;
    }
    QSqlQuery &q = *kept;
    if (joinedHere.isEmpty()) {
        q.bindValue(abpPlaceholder(), value.devAddress);
        q.bindValue(otaaPlaceholder(), value.devAddress);
    } else {
        static const QString euiPlaceholder = QLatin1Char(':') + DB::devicesFieldName(0);
        q.bindValue(euiPlaceholder, QString::fromLatin1(joinedHere.toHex().toUpper()));
    }
    if (!HANDLER_EXEC_PREPARED(q, statement)) {
        answer();
        return;
    }
    isValid = true;

    // Only the first row is examined; the database's own order decides which one that is.
    if (!q.next()) {
        answer();
        return;
    }
    response.devEui = QByteArray::fromHex(q.value(0).toString().toLatin1());
    if (response.devEui.size() != 8) {
        answer();
        return;
    }
    response.devAddress = value.devAddress;

    // What the row holds, then what the device's writes waiting in memory change in it.
    DB::SWaitingDeviceValues row;
    row.otaaAddress = uint32_t(q.value(4).toULongLong());
    row.otaaAppsKey = q.value(5).toByteArray();
    row.otaaNwksKey = q.value(6).toByteArray();
    row.fcntUp = q.value(9).toUInt();
    row.fcntDown = q.value(10).toUInt();
    row.windows.delayRx1 = static_cast<uint8_t>(q.value(11).toInt());
    row.windows.delayRx2 = static_cast<uint8_t>(q.value(12).toInt());
    row.windows.delayJoin1 = static_cast<uint8_t>(q.value(13).toInt());
    row.windows.delayJoin2 = static_cast<uint8_t>(q.value(14).toInt());
    row.windows.drRx2 = q.value(15).toInt();
    row.windows.freqRx2 = q.value(16).toUInt();
    row.adrThresCounter = q.value(19).toInt();
    row.channelMask = static_cast<uint16_t>(q.value(23).toUInt());
    row.lastPower = q.value(24).toUInt();
    for (int i = 0; i < 5; ++i)
        row.freqs[size_t(i)] = q.value(26 + i).toInt();
    const QList<DB_UNI::SDbRequstParams> waiting = DB::waitingDeviceWrites(source, response.devEui);
    if (!waiting.isEmpty())
        DB::applyWaitingWrites(waiting, row);

    if (row.otaaAddress == value.devAddress) {
        response.activation = 1;
        response.appsKey = row.otaaAppsKey;
        response.nwksKey = row.otaaNwksKey;
        if (response.appsKey.size() != 16 || response.nwksKey.size() != 16) {
            LOG_WARN(QStringLiteral("WARNING: Invalid OTAA keys for devAddr [%1]!").arg(addressHex(value.devAddress)));
            answer();
            return;
        }
    } else if (q.value(1).toULongLong() == value.devAddress) {
        response.activation = 0;
        response.appsKey = q.value(2).toByteArray();
        response.nwksKey = q.value(3).toByteArray();
        if (response.appsKey.size() != 16 || response.nwksKey.size() != 16) {
            dbLog(1, QStringLiteral("WARNING: Invalid ABP keys for devAddr [%1]!").arg(addressHex(value.devAddress)));
            answer();
            return;
        }
    } else {
        dbLog(1, QStringLiteral("Invalid devAddr [") + QString::number(value.devAddress) + QStringLiteral("]!"));
        answer();
        return;
    }

    response.devClass = q.value(7).toInt();
    response.rxWindow = q.value(8).toInt();
    // A frame with the counter of the device's last accepted frame is a repeat.
    response.fcntUp = row.fcntUp;
    if (response.fcntUp != 0)
        response.fcntRepeated = response.fcntUp == value.fcnt;
    response.fcntDown = row.fcntDown;
    static_cast<LR::SReceiveWindows &>(response) = row.windows;
    response.reactionTime = q.value(17).toUInt();
    response.useDownlinkQueueClassC = q.value(18).toUInt() != 0 ? 1 : 0;
    response.adrThresCounter = row.adrThresCounter;
    response.serverAdrEnable = q.value(20).toUInt() != 0 ? 1 : 0;
    response.preferDr = q.value(21).toUInt();
    response.preferPower = q.value(22).toUInt();
    response.channelMask = row.channelMask;
    response.lastPower = row.lastPower;
    response.appEui = q.value(25).toString().toUpper();
    response.freqPlan.freq4 = row.freqs[0];
    response.freqPlan.freq5 = row.freqs[1];
    response.freqPlan.freq6 = row.freqs[2];
    response.freqPlan.freq7 = row.freqs[3];
    response.freqPlan.freq8 = row.freqs[4];
    response.found = true;
    answer();
}
