// Request 16: once a downlink went out (or was given up), exactly the queue rows it was
// built from leave the queue.
#include "db/framework/custom_db_worker.h"

#include "common/logging.h"
#include "db/requests/network/network_records.h"
#include "db/requests/network/queue_text.h"
#include "db/requests/network/tmp_frame.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

void CCustomDbConnectionRoutine::deleteDeviceDataForTx(SDbDataForTransmit data, DB_UNI::SDbRequstParams request)
{
    if (data.devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid deveui size! [") + data.devEui + QStringLiteral("]!"));
        ZTMP_ACK(request);
        return;
    }
    if (data.timeRx <= 0 && data.macRows.isEmpty()) {
        ZTMP_ACK(request);
        return;
    }
    CDbAbstractConnection *connection = getConnection();
    if (!connection) {
        ZTMP_ACK(request);
        return;
    }
    QSqlDatabase &db = connection->getDb();
    const QString &table = DB::queueTransmitTableName();
    const QString &eui = DB::queueTransmitFieldName(0);
    const QString &timeRx = DB::queueTransmitFieldName(1);
    const QString &bytes = DB::queueTransmitFieldName(2);
    const QString euiBound = data.devEui.toUpper();
    QSqlQuery q(db);

    if (data.timeRx > 0) {
        // Matched on content and data port too: another request's row may share the queue time.
        const QString text = QStringLiteral("DELETE FROM %1 WHERE %2=%4 AND %3=:%3 AND %5=:%5 AND %6!=0;")
                                 .arg(table, timeRx, eui, QString::number(data.timeRx), bytes,
                                      DB::queueTransmitFieldName(3));
        bool ok = q.prepare(text);
        if (ok) {
            q.bindValue(QLatin1Char(':') + eui, euiBound);
            q.bindValue(QLatin1Char(':') + bytes, DB::queueHexText(data.data));
            ok = q.exec();
        }
        if (!ok) {
            ZTMP_FAILED(db, q, text);
            ZTMP_ACK(request);
            return;
        }
        LOG_DEBUG_INFO(QStringLiteral("Row affected: ") + QString::number(q.numRowsAffected()));
    }

    for (const SDbQueuedMacCommand &row : std::as_const(data.macRows)) {
        const QString text = QStringLiteral("DELETE FROM %1 WHERE %2=:%2 AND %3=%4 AND %5=:%5;")
                                 .arg(table, eui, timeRx, QString::number(row.timeRx), bytes);
        bool ok = q.prepare(text);
        if (ok) {
            q.bindValue(QLatin1Char(':') + eui, euiBound);
            q.bindValue(QLatin1Char(':') + bytes, DB::queueHexText(row.data));
            ok = q.exec();
        }
        if (!ok) {
            ZTMP_FAILED(db, q, text);
            ZTMP_ACK(request);
            return;
        }
        LOG_DEBUG_INFO(QStringLiteral("Row affected [MAC]: ") + QString::number(q.numRowsAffected()));
    }
    ZTMP_ACK(request);
}
