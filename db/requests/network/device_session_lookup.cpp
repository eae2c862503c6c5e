// Request 18: the session of the device that sent a data frame, found by its DevAddr.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/device_copies.h"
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

    // Writes issued and users' changes from here on are newer than what this read finds.
    DB::CDeviceCopies &copies = DB::CDeviceCopies::instance();
    const DB::CDeviceCopies::CRead read(copies);
    const quint64 mark = read.mark();
    // A join stored while writes wait may have given the device this address: its row still holds
    // the old one, so the device is read by its EUI.
    CDbRequestSource *source = getRequestSource();
    const QByteArray joinedHere = DB::deviceJoinedAt(source, value.devAddress);
    QSqlDatabase &db = handlerDb();
    const QString &statement =
        joinedHere.isEmpty() ? sessionLookupStatement(db.driverName() == QLatin1String("QSQLITE")) : sessionByEuiStatement();
    const CKeptQuery kept = HANDLER_KEPT(statement);
    bool ran = bool(kept);
    if (ran) {
        if (joinedHere.isEmpty()) {
            kept->bindValue(abpPlaceholder(), value.devAddress);
            kept->bindValue(otaaPlaceholder(), value.devAddress);
        } else {
            static const QString euiPlaceholder = QLatin1Char(':') + DB::devicesFieldName(0);
            kept->bindValue(euiPlaceholder, QString::fromLatin1(joinedHere.toHex().toUpper()));
        }
        ran = HANDLER_EXEC_PREPARED(*kept, statement);
    }
    if (!ran) {
        // The database cannot be read for its state (a lock held past the wait): the copy answers.
        if (!answeredAsideFromCopy(request))
            answer();
        return;
    }
    isValid = true;

    // Only the first row is examined; the database's own order decides which one that is.
    QSqlQuery &q = *kept;
    if (!q.next()) {
        copies.forgetAddress(value.devAddress, mark);
        answer();
        return;
    }
    DB::SDeviceSessionRow row;
    row.devEui = QByteArray::fromHex(q.value(0).toString().toLatin1());
    if (row.devEui.size() != 8) {
        response.devEui = row.devEui;
        answer();
        return;
    }
    row.abpAddress = uint32_t(q.value(1).toULongLong());
    row.abpAppsKey = q.value(2).toByteArray();
    row.abpNwksKey = q.value(3).toByteArray();
    row.otaaAddress = uint32_t(q.value(4).toULongLong());
    row.otaaAppsKey = q.value(5).toByteArray();
    row.otaaNwksKey = q.value(6).toByteArray();
    row.devClass = q.value(7).toInt();
    row.rxWindow = q.value(8).toInt();
    row.fcntUp = q.value(9).toUInt();
    row.fcntDown = q.value(10).toUInt();
    row.windows.delayRx1 = static_cast<uint8_t>(q.value(11).toInt());
    row.windows.delayRx2 = static_cast<uint8_t>(q.value(12).toInt());
    row.windows.delayJoin1 = static_cast<uint8_t>(q.value(13).toInt());
    row.windows.delayJoin2 = static_cast<uint8_t>(q.value(14).toInt());
    row.windows.drRx2 = q.value(15).toInt();
    row.windows.freqRx2 = q.value(16).toUInt();
    row.reactionTime = q.value(17).toUInt();
    row.useDownlinkQueueClassC = q.value(18).toUInt() != 0;
    row.adrThresCounter = q.value(19).toInt();
    row.serverAdrEnable = q.value(20).toUInt() != 0;
    row.preferDr = q.value(21).toUInt();
    row.preferPower = q.value(22).toUInt();
    row.channelMask = static_cast<uint16_t>(q.value(23).toUInt());
    row.lastPower = q.value(24).toUInt();
    row.appEui = q.value(25).toString();
    for (int i = 0; i < 5; ++i)
        row.freqs[size_t(i)] = q.value(26 + i).toInt();

    // What the row holds, then what the device's writes waiting in memory change in it.
    const QList<DB_UNI::SDbRequstParams> waiting = DB::waitingDeviceWrites(source, row.devEui);
    copies.storeSession(row, mark, waiting);
    const DB::ESessionFault fault = DB::sessionAnswer(row, value, waiting, response);
    if (fault == DB::ESessionFault::InvalidOtaaKeys)
        LOG_WARN(DB::sessionFaultText(fault, value.devAddress));
    else if (fault != DB::ESessionFault::None)
        dbLog(1, DB::sessionFaultText(fault, value.devAddress));
    answer();
}
