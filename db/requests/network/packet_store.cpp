// Request 21: one frame, uplink or downlink, becomes one row of the packet history.
#include "db/framework/custom_db_worker.h"

#include "common/logging.h"
#include "common/packet_record.h"
#include "db/requests/network/queue_text.h"
#include "db/requests/network/tmp_frame.h"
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
    if (packet.gatewayId.isEmpty() || packet.session.devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs!"));
        ZTMP_ACK(request);
        return;
    }
    CDbAbstractConnection *connection = getConnection();
    if (!connection) {
        ZTMP_ACK(request);
        return;
    }
    QSqlDatabase &db = connection->getDb();

    // Built once: the statement depends on the column names only.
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
        packet.gatewayId,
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

    QSqlQuery q(db);
    bool ok = q.prepare(text);
    if (ok) {
        for (uint32_t i = 0; i < 16; ++i)
            q.bindValue(QLatin1Char(':') + DB::rawDataFieldName(i), values[i]);
        ok = q.exec();
    }
    if (!ok)
        ZTMP_FAILED(db, q, text);
    ZTMP_ACK(request);
}
