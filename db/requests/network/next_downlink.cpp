// Request 15: the content of a device's next downlink, read from the queue (the oldest data
// row and the oldest MAC rows that fit, and any MAC row too long for every downlink); rows stay
// queued until request 16 removes them.
#include "db/requests/custom_db_worker.h"

#include "common/logging.h"
#include "db/requests/network/device_copies.h"
#include "db/requests/network/network_records.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/requests/network/waiting_writes.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {

constexpr int macRowsRead = DB::SQueueRows::macRowsRead;

}  // namespace

void CCustomDbConnectionRoutine::getDeviceDataForTx(QString devEui, int maxSize, DB_UNI::SDbRequstParams request)
{
    if (devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs"));
        answerFull(request, Q_ARG(bool, false), Q_ARG(SDbDataForTransmit, SDbDataForTransmit()));
        return;
    }
    const QString &table = DB::queueTransmitTableName();
    const QString &eui = DB::queueTransmitFieldName(0);
    const QString &timeRx = DB::queueTransmitFieldName(1);
    const QString &data = DB::queueTransmitFieldName(2);
    const QString &port = DB::queueTransmitFieldName(3);
    const QString euiBound = devEui.toUpper();
    // Writes issued and users' changes from here on are newer than what this read finds.
    DB::CDeviceCopies &copies = DB::CDeviceCopies::instance();
    const DB::CDeviceCopies::CRead read(copies);
    const quint64 mark = read.mark();

    // Rows that a write waiting in memory takes out of the queue (an item sent during a write
    // outage, or a join meanwhile) are never framed again: skipped, the statements read past them.
    DB::SWaitingDeviceValues waiting;
    const QList<DB_UNI::SDbRequstParams> writes = DB::waitingDeviceWrites(getRequestSource(), devEui);
    if (!writes.isEmpty())
        DB::applyWaitingWrites(writes, waiting);
    DB::SQueueRows rows;
    if (waiting.queueEmptied) {
        answerFull(request, Q_ARG(bool, true), Q_ARG(SDbDataForTransmit, DB::queueAnswer(devEui, maxSize, rows)));
        return;
    }
    const bool skipRows = !waiting.sentDownlinks.isEmpty();
    auto failed = [&] {
        // The database cannot be read for its state (a lock held past the wait): the copy answers.
        if (!answeredAsideFromCopy(request))
            answerFull(request, Q_ARG(bool, false), Q_ARG(SDbDataForTransmit, SDbDataForTransmit()));
    };

    static const QString euiPlaceholder = QLatin1Char(':') + DB::queueTransmitFieldName(0);
    static const QString dataHead = QStringLiteral("SELECT %2, %3, %4, %5, %7 FROM %1 WHERE %6=:%6 AND %4!=0 ORDER BY %2 ASC")
                                        .arg(table, timeRx, data, port, DB::queueTransmitFieldName(4), eui,
                                             DB::queueTransmitFieldName(6));
    static const QString dataText = dataHead + QStringLiteral(" LIMIT 1;");
    static const QString allDataText = dataHead + QLatin1Char(';');
    {
        const QString &text = skipRows ? allDataText : dataText;
        const CKeptQuery kept = HANDLER_KEPT(text);
        bool ok = bool(kept);
        if (ok) {
            kept->bindValue(euiPlaceholder, euiBound);
            ok = HANDLER_EXEC_PREPARED(*kept, text);
        }
        if (!ok) {
            failed();
            return;
        }
        QSqlQuery &q = *kept;
        while (q.next()) {
            if (skipRows &&
                DB::queueRowRemoved(waiting, q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toUInt()))
                continue;
            rows.hasData = true;
            rows.data = QByteArray::fromHex(q.value(1).toByteArray());
            rows.port = uint8_t(q.value(2).toUInt() & 0xFF);
            rows.ack = q.value(3).toInt();
            rows.timeRx = q.value(0).toLongLong();
            rows.forceGwId = q.value(4).toString().toUpper();
            break;
        }
    }

    if (maxSize > 0) {
        static const QString macHead = QStringLiteral("SELECT %2, %3 FROM %1 WHERE %5=:%5 AND %4=0 ORDER BY %2 ASC")
                                           .arg(table, timeRx, data, port, eui);
        static const QString macText = macHead + QStringLiteral(" LIMIT %1;").arg(macRowsRead);
        static const QString allMacText = macHead + QLatin1Char(';');
        const QString &text = skipRows ? allMacText : macText;
        const CKeptQuery kept = HANDLER_KEPT(text);
        bool ok = bool(kept);
        if (ok) {
            kept->bindValue(euiPlaceholder, euiBound);
            ok = HANDLER_EXEC_PREPARED(*kept, text);
        }
        if (!ok) {
            failed();
            return;
        }
        QSqlQuery &q = *kept;
        rows.macRead = true;
        while (q.next() && rows.macRows.size() < macRowsRead) {
            if (skipRows && DB::queueRowRemoved(waiting, q.value(0).toLongLong(), q.value(1).toString(), 0))
                continue;
            rows.macRows.append(SDbQueuedMacCommand{q.value(0).toULongLong(), QByteArray::fromHex(q.value(1).toByteArray())});
        }
    }
    copies.storeQueue(devEui, rows, mark, !writes.isEmpty());
    answerFull(request, Q_ARG(bool, true), Q_ARG(SDbDataForTransmit, DB::queueAnswer(devEui, maxSize, rows)));
}
