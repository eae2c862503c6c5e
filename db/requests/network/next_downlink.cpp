// Request 15: the content of a device's next downlink, read from the queue (the oldest data
// row and the oldest MAC rows that fit, and any MAC row too long for every downlink); rows stay
// queued until request 16 removes them.
#include "db/requests/custom_db_worker.h"

#include "common/logging.h"
#include "common/queued_mac_commands.h"
#include "db/requests/network/network_records.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/requests/network/waiting_writes.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {

// Room for MAC commands never exceeds 12 bytes here, although FOpts holds 15.
constexpr int macRoomLimit = LR::QUEUED_MAC_ROOM;
constexpr char newChannelReqCid = 0x07;
constexpr int macRowsRead = 10;

}  // namespace

void CCustomDbConnectionRoutine::getDeviceDataForTx(QString devEui, int maxSize, DB_UNI::SDbRequstParams request)
{
    SDbDataForTransmit result;
    if (devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs"));
        answerFull(request, Q_ARG(bool, false), Q_ARG(SDbDataForTransmit, result));
        return;
    }
    const QString &table = DB::queueTransmitTableName();
    const QString &eui = DB::queueTransmitFieldName(0);
    const QString &timeRx = DB::queueTransmitFieldName(1);
    const QString &data = DB::queueTransmitFieldName(2);
    const QString &port = DB::queueTransmitFieldName(3);
    const QString euiBound = devEui.toUpper();

    // Rows that a write waiting in memory takes out of the queue (an item sent during a write
    // outage, or a join meanwhile) are never framed again: skipped, the statements read past them.
    DB::SWaitingDeviceValues waiting;
    const QList<DB_UNI::SDbRequstParams> writes = DB::waitingDeviceWrites(getRequestSource(), devEui);
    if (!writes.isEmpty())
        DB::applyWaitingWrites(writes, waiting);
    if (waiting.queueEmptied) {
        answerFull(request, Q_ARG(bool, true), Q_ARG(SDbDataForTransmit, result));
        return;
    }
    const bool skipRows = !waiting.sentDownlinks.isEmpty();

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
            answerFull(request, Q_ARG(bool, false), Q_ARG(SDbDataForTransmit, SDbDataForTransmit()));
            return;
        }
        QSqlQuery &q = *kept;
        while (q.next()) {
            if (skipRows &&
                DB::queueRowRemoved(waiting, q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toUInt()))
                continue;
            result.isValid = true;
            result.data = QByteArray::fromHex(q.value(1).toByteArray());
            result.port = uint8_t(q.value(2).toUInt() & 0xFF);
            result.ack = q.value(3).toInt();
            result.devEui = devEui;
            result.timeRx = q.value(0).toLongLong();
            result.forceGwId = q.value(4).toString().toUpper();
            break;
        }
    }

    if (maxSize <= 0) {
        answerFull(request, Q_ARG(bool, true), Q_ARG(SDbDataForTransmit, result));
        return;
    }

    static const QString macHead =
        QStringLiteral("SELECT %2, %3 FROM %1 WHERE %5=:%5 AND %4=0 ORDER BY %2 ASC").arg(table, timeRx, data, port, eui);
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
        answerFull(request, Q_ARG(bool, false), Q_ARG(SDbDataForTransmit, result));
        return;
    }
    QSqlQuery &q = *kept;

    const int limit = qMin(maxSize, macRoomLimit);
    bool newChannelTaken = false;
    int rowsRead = 0;
    while (q.next()) {
        if (skipRows) {
            if (DB::queueRowRemoved(waiting, q.value(0).toLongLong(), q.value(1).toString(), 0))
                continue;
            if (++rowsRead > macRowsRead)
                break;
        }
        result.isValid = true;
        const QByteArray bytes = QByteArray::fromHex(q.value(1).toByteArray());
        // A row no downlink can ever carry is handed over without its bytes, for the session to
        // report and drop, instead of holding back every row behind it for ever.
        if (bytes.size() > macRoomLimit) {
            result.devEui = devEui;
            result.macRows.append(SDbQueuedMacCommand{q.value(0).toULongLong(), bytes});
            continue;
        }
        // Size first: a row that does not fit ends the packing, whatever follows it.
        if (result.macData.size() + bytes.size() > limit)
            break;
        if (!bytes.isEmpty() && bytes.at(0) == newChannelReqCid) {
            if (newChannelTaken) {
                LOG_INFO(QStringLiteral("Repetition NewChannelReq in one packet. Skip"));
                continue;
            }
            newChannelTaken = true;
        }
        result.macData.append(bytes);
        result.devEui = devEui;
        result.macRows.append(SDbQueuedMacCommand{q.value(0).toULongLong(), bytes});
    }
    answerFull(request, Q_ARG(bool, true), Q_ARG(SDbDataForTransmit, result));
}
