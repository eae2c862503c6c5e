// The downlink queue as users see it: listing by device and deletion of whole queues or rows.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/device_copies.h"
#include "db/requests/network/history_queue_records.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {
// Column numbers handed to DB::queueTransmitFieldName; 5 is left out because neither method here
// uses that column.
enum : uint32_t { QT_DEVEUI = 0, QT_TIMERX = 1, QT_DATA = 2, QT_PORT = 3, QT_ACK = 4, QT_GATEWAYID = 6 };
}  // namespace

// Collects the rows statement by statement in a local and publishes them only after the last
// statement succeeded, so a failure in a later batch answers isValid false with an empty listing,
// not with part of it. There is no ORDER BY: a device's rows keep the order in which the database
// returns them.
void CCustomDbConnectionRoutine::getDeviceDownlinkQueue(QStringList devEuis, bool all, DB_UNI::SDbRequstParams request)
{
    bool isValid = false;
    DB::SDbDownlinkQueue listing;
    auto answer = [&]() {
        answerFull(request, Q_ARG(bool, isValid), Q_ARG(DB::SDbDownlinkQueue, listing));
    };

    if (!all) {
        if (devEuis.isEmpty()) {
            answer();
            return;
        }
        devEuis = verifDeviceExistance(devEuis);
        // Without this return an empty list would skip the loop below and be answered as a valid,
        // empty listing.
        if (devEuis.isEmpty()) {
            answer();
            return;
        }
    }

    const QString &column = DB::queueTransmitFieldName(QT_DEVEUI);
    const QString head = QStringLiteral("SELECT %2, %3, %4, %5, %6, %7 FROM %1")
                             .arg(DB::queueTransmitTableName(), column, DB::queueTransmitFieldName(QT_TIMERX),
                                  DB::queueTransmitFieldName(QT_DATA), DB::queueTransmitFieldName(QT_PORT),
                                  DB::queueTransmitFieldName(QT_ACK), DB::queueTransmitFieldName(QT_GATEWAYID));

    // The EUIs are bound; a long list goes in several statements so no driver's limit is reached.
    const qsizetype batch = all ? 1 : maxBoundEuisPerStatement;
    // With all set, total is 1, so the loop runs once, without a WHERE clause and without bound
    // values.
    const qsizetype total = all ? 1 : devEuis.size();
    DB::SDbDownlinkQueue collected;
    for (qsizetype start = 0; start < total; start += batch) {
        const qsizetype count = qMin(batch, total - start);
        QString text = head;
        if (!all) {
            text += QStringLiteral(" WHERE ");
            for (qsizetype i = 0; i < count; ++i)
                text += column + QStringLiteral("=? OR ");
            // Drops the last " OR ": for two EUIs "c=? OR c=? OR " becomes "c=? OR c=?".
            text.chop(4);
        }
        text += QLatin1Char(';');

        QSqlQuery q(handlerDb());
        q.setForwardOnly(true);
        if (!HANDLER_PREPARE(q, text)) {
            answer();
            return;
        }
        if (!all)
            for (qsizetype i = 0; i < count; ++i)
                q.addBindValue(devEuis.at(start + i));
        if (!HANDLER_EXEC_PREPARED(q, text)) {
            answer();
            return;
        }
        // Upper case puts rows whose DevEUI differs only in case under one entry; a non-zero ack
        // becomes 1.
        while (q.next())
            collected.append(q.value(0).toString().toUpper(), q.value(1).toULongLong(), q.value(2).toString(),
                             static_cast<uint16_t>(q.value(3).toUInt()), q.value(4).toInt() != 0 ? 1 : 0,
                             q.value(5).toString());
    }
    isValid = true;
    listing = collected;
    answer();
}

// Builds one DELETE for all devices and gathers the values in the order of its question marks.
// Clearing one device and deleting a single row of another gives "(e=?) OR (e=? AND t=?)" with
// three values: first EUI, second EUI, time stamp.
void CCustomDbConnectionRoutine::manageDeviceDownlinkQueue(SDbManageDownlinkQueue value, DB_UNI::SDbRequstParams request)
{
    bool isValid = false;
    // The keys are read at the call, so after the filtering the answer names just the devices that
    // were kept, also when the statement fails.
    auto answer = [&]() {
        answerFull(request, Q_ARG(bool, isValid), Q_ARG(QStringList, value.entries.keys()));
    };

    if (value.entries.isEmpty()) {
        dbLog(1, QStringLiteral("Empty input - 1"));
        answer();
        return;
    }
    value.retainDevices(verifDeviceExistance(value.entries.keys()));
    if (value.entries.isEmpty()) {
        dbLog(1, QStringLiteral("Empty input - 2"));
        answer();
        return;
    }
    // The server's copy of these queues is read again (or waited for) from here on.
    const DB::CUserChange change(DB::CUserChange::Queues, value.entries.keys());

    const QString &euiColumn = DB::queueTransmitFieldName(QT_DEVEUI);
    const QString &tsColumn = DB::queueTransmitFieldName(QT_TIMERX);
    const QString wholeQueue = QStringLiteral("(%1=?) OR ").arg(euiColumn);
    const QString oneRow = QStringLiteral("(%1=? AND %2=?) OR ").arg(euiColumn, tsColumn);
    QString text = QStringLiteral("DELETE FROM %1 WHERE ").arg(DB::queueTransmitTableName());
    QVariantList values;
    for (const SDbManageDownlinkQueueItem &entry : std::as_const(value.entries)) {
        const QString devEui = entry.devEui.toUpper();
        if (entry.deleteAll) {
            text += wholeQueue;
            values.append(devEui);
            continue;
        }
        for (const auto &item : entry.items) {
            text += oneRow;
            values.append(devEui);
            values.append(QVariant::fromValue<qulonglong>(item.first.toULongLong()));
        }
    }
    // An entry with neither deleteAll nor items adds no condition. If that holds for all of them,
    // the text still ends in "WHERE " and must not be run.
    if (values.isEmpty()) {
        dbLog(1, QStringLiteral("Empty input - 3"));
        answer();
        return;
    }
    text.chop(4);

    QSqlQuery q(handlerDb());
    if (!HANDLER_PREPARE(q, text)) {
        answer();
        return;
    }
    for (const QVariant &v : std::as_const(values))
        q.addBindValue(v);
    if (!HANDLER_EXEC_PREPARED(q, text)) {
        answer();
        return;
    }
    isValid = true;
    answer();
}
