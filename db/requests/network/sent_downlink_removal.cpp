// Request 16: once a downlink went out (or was given up), exactly the queue rows it was
// built from leave the queue.
#include "db/requests/custom_db_worker.h"

#include "common/logging.h"
#include "db/requests/network/network_records.h"
#include "db/requests/network/queue_text.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

// Removes the data row first, when a queue time is given, and then one row per entry of macRows.
// Each path ends in exactly one answerAck, so a return added here has to answer as well.
void CCustomDbConnectionRoutine::deleteDeviceDataForTx(SDbDataForTransmit data, DB_UNI::SDbRequstParams request)
{
    if (data.devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid deveui size! [") + data.devEui + QStringLiteral("]!"));
        answerAck(request);
        return;
    }
    // Without a positive queue time and without MAC rows there is nothing to tell one queue row
    // from another, so no statement runs.
    if (data.timeRx <= 0 && data.macRows.isEmpty()) {
        answerAck(request);
        return;
    }
    const QString &table = DB::queueTransmitTableName();
    const QString &eui = DB::queueTransmitFieldName(0);
    const QString &timeRx = DB::queueTransmitFieldName(1);
    const QString &bytes = DB::queueTransmitFieldName(2);
    const QString euiBound = data.devEui.toUpper();
    // Every value bound: two kept statements whatever the rows.
    static const QString euiPlaceholder = QLatin1Char(':') + DB::queueTransmitFieldName(0);
    // Built from the same field names as the statement texts, so that each bindValue finds its
    // marker.
    static const QString timePlaceholder = QLatin1Char(':') + DB::queueTransmitFieldName(1);
    static const QString bytesPlaceholder = QLatin1Char(':') + DB::queueTransmitFieldName(2);

    // For a table q with the columns t, e, b and p the text reads DELETE FROM q WHERE t=:t AND
    // e=:e AND b=:b AND p!=0; the last condition keeps rows with port 0 out of this delete.
    if (data.timeRx > 0) {
        // Matched on content and data port too: another request's row may share the queue time.
        static const QString text = QStringLiteral("DELETE FROM %1 WHERE %2=:%2 AND %3=:%3 AND %4=:%4 AND %5!=0;")
                                        .arg(table, timeRx, eui, bytes, DB::queueTransmitFieldName(3));
        const CKeptQuery q = HANDLER_KEPT(text);
        bool ok = bool(q);
        if (ok) {
            q->bindValue(timePlaceholder, qint64(data.timeRx));
            q->bindValue(euiPlaceholder, euiBound);
            q->bindValue(bytesPlaceholder, DB::queueHexText(data.data));
            ok = HANDLER_EXEC_PREPARED(*q, text);
        }
        if (!ok) {
            answerAck(request);
            return;
        }
        LOG_DEBUG_INFO(QStringLiteral("Row affected: ") + QString::number(q->numRowsAffected()));
    }

    // There is no port condition here: a MAC row is told by its own queue time and content.
    static const QString macText =
        QStringLiteral("DELETE FROM %1 WHERE %2=:%2 AND %3=:%3 AND %4=:%4;").arg(table, eui, timeRx, bytes);
    for (const SDbQueuedMacCommand &row : std::as_const(data.macRows)) {
        const CKeptQuery q = HANDLER_KEPT(macText);
        bool ok = bool(q);
        if (ok) {
            q->bindValue(euiPlaceholder, euiBound);
            q->bindValue(timePlaceholder, qint64(row.timeRx));
            q->bindValue(bytesPlaceholder, DB::queueHexText(row.data));
            ok = HANDLER_EXEC_PREPARED(*q, macText);
        }
        // The first failure ends the request; the MAC rows after it are not tried.
        if (!ok) {
            answerAck(request);
            return;
        }
        LOG_DEBUG_INFO(QStringLiteral("Row affected [MAC]: ") + QString::number(q->numRowsAffected()));
    }
    answerAck(request);
}
