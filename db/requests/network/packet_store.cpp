// Request 21: one frame, uplink or downlink, becomes one row of the packet history. Request 40:
// a downlink's row, stored as failed, says it was sent.
#include "db/requests/custom_db_worker.h"

#include "common/logging.h"
#include "common/packet_record.h"
#include "common/radio_vocabulary.h"
#include "db/requests/network/queue_text.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {

// The first `size` bytes of the MAC buffer (at least one); null, so SQL NULL, when absent.
QByteArray macBytes(const DB::SDbMacPacketInfo &mac)
{
    if (!mac.hasData)
        return QByteArray();
    const int count = qBound(1, int(mac.size), DB::SDbMacPacketInfo::capacity);
    return QByteArray(reinterpret_cast<const char *>(mac.data), count);
}

}  // namespace

void CCustomDbConnectionRoutine::appendDevicePacket(SDbFullPacketInfo packet, DB_UNI::SDbRequstParams request)
{
    // A downlink given up before any gateway took it has no gateway but keeps its status word in
    // the history; a record claiming success without a gateway is refused.
    const bool givenUp = !packet.packetStatus.isEmpty() && packet.packetStatus != TX_STATUS_NAMES.at(LR::LRTxStatus_SUCCESS);
    if ((packet.gatewayId.isEmpty() && !givenUp) || packet.session.devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs!"));
        answerAck(request);
        return;
    }
    QSqlDatabase &db = handlerDb();

    // Built once: the statement and its placeholders depend on the column names only.
    static const QStringList placeholderNames = [] {
        QStringList names;
        for (uint32_t i = 0; i < 16; ++i)
            names << QLatin1Char(':') + DB::rawDataFieldName(i);
        return names;
    }();
    static const QString text = [] {
        QString columns;
        QString placeholders;
        for (uint32_t i = 0; i < 16; ++i) {
            const QString &name = DB::rawDataFieldName(i);
            columns += (i ? QStringLiteral(", ") : QString()) + name;
            placeholders += (i ? QStringLiteral(", :") : QStringLiteral(":")) + name;
        }
        return QStringLiteral("INSERT INTO %1 ( %2 ) VALUES ( %3 );").arg(DB::rawDataTableName(), columns, placeholders);
    }();

    // An empty payload is stored as empty bytes, not as NULL.
    const QByteArray payload = packet.data.isNull() ? QByteArray("", 0) : packet.data;
    const QVariant values[16] = {
        payload,
        DB::nonNullText(packet.gatewayId),
        QString::fromLatin1(packet.session.devEui.toHex().toUpper()),
        int(packet.rssi),
        packet.snr,
        uint(packet.freq),
        int(packet.sf),
        qint64(packet.ts),
        uint(packet.fcnt),
        int(packet.port),
        packet.ack ? 1 : 0,
        macBytes(packet.macData),
        DB::nonNullText(packet.type),
        int(packet.direction),
        DB::nonNullText(packet.packetStatus),
        int(packet.session.activation),
    };

    if (request.mayHaveRun) {
        QSqlQuery q(db);
        // An earlier run may be stored (its COMMIT's reply was lost): the row is not written twice.
        static const QString stored = QStringLiteral("SELECT 1 FROM %1 WHERE %2=? AND %3=? AND %4=? AND %5=? AND %6=?;")
                                          .arg(DB::rawDataTableName(), DB::rawDataFieldName(2), DB::rawDataFieldName(8),
                                               DB::rawDataFieldName(7), DB::rawDataFieldName(13), DB::rawDataFieldName(1));
        q.setForwardOnly(true);
        bool checked = HANDLER_PREPARE(q, stored);
        if (checked) {
            for (const int i : {2, 8, 7, 13, 1})
                q.addBindValue(values[i]);
            checked = HANDLER_EXEC_PREPARED(q, stored);
        }
        if (!checked) {
            answerAck(request);
            return;
        }
        const bool found = q.next();
        q.finish();
        if (found) {
            LOG_DEBUG_INFO(QStringLiteral("Packet already stored before the connection was lost"));
            answerAck(request);
            return;
        }
    }
    if (const CKeptQuery insert = HANDLER_KEPT(text)) {
        for (uint32_t i = 0; i < 16; ++i)
            insert->bindValue(placeholderNames.at(i), values[i]);
        HANDLER_EXEC_PREPARED(*insert, text);
    }
    answerAck(request);
}

void CCustomDbConnectionRoutine::markDownlinkSent(SDbFullPacketInfo packet, DB_UNI::SDbRequstParams request)
{
    if (packet.session.devEui.isEmpty() || packet.gatewayId.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs!"));
        answerAck(request);
        return;
    }
    // The row as request 21 stored it from this very record; run again, it changes nothing more.
    static const QString text =
        QStringLiteral("UPDATE %1 SET %2=:sent WHERE %3=:%3 AND %4=:%4 AND %5=:%5 AND %6=:%6 AND %7=:%7 AND %2=:%2;")
            .arg(DB::rawDataTableName(), DB::rawDataFieldName(14), DB::rawDataFieldName(2), DB::rawDataFieldName(8),
                 DB::rawDataFieldName(7), DB::rawDataFieldName(13), DB::rawDataFieldName(1));
    if (const CKeptQuery update = HANDLER_KEPT(text)) {
        const auto placeholder = [](uint32_t column) { return QLatin1Char(':') + DB::rawDataFieldName(column); };
        update->bindValue(QStringLiteral(":sent"), TX_STATUS_NAMES.at(LR::LRTxStatus_SUCCESS));
        update->bindValue(placeholder(2), QString::fromLatin1(packet.session.devEui.toHex().toUpper()));
        update->bindValue(placeholder(8), uint(packet.fcnt));
        update->bindValue(placeholder(7), qint64(packet.ts));
        update->bindValue(placeholder(13), 1);
        update->bindValue(placeholder(1), packet.gatewayId);
        update->bindValue(placeholder(14), DB::nonNullText(packet.packetStatus));
        HANDLER_EXEC_PREPARED(*update, text);
    }
    answerAck(request);
}
