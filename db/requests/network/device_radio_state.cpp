// Requests 22 and 23: a device's row follows its radio traffic (last uplink's radio values,
// downlink frame counter).
#include "db/framework/custom_db_worker.h"

#include "common/logging.h"
#include "common/packet_record.h"
#include "db/requests/network/queue_text.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

#include <iterator>

namespace {

// Positions in the devices table of the columns request 22 writes, in statement order.
constexpr uint32_t rxParamColumns[] = {18, 19, 22, 27, 15, 16, 29, 28, 35, 48, 52};
constexpr uint32_t lastPowerColumn = 17;
constexpr uint32_t devEuiColumn = 0;
constexpr uint32_t fcntDownColumn = 23;
constexpr uint32_t noPowerSent = 255;

}  // namespace

void CCustomDbConnectionRoutine::updateDeviceRxParam(SDbFullPacketInfo packet, DB_UNI::SDbRequstParams request)
{
    if (packet.session.devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs!"));
        answerAck(request);
        return;
    }
    QSqlDatabase &db = handlerDb();

    const bool withPower = packet.session.lastPower != noPowerSent;
    QString text = QStringLiteral("UPDATE ") + DB::devicesTableName() + QStringLiteral(" SET ");
    for (uint32_t column : rxParamColumns) {
        const QString &name = DB::devicesFieldName(column);
        text += name + QStringLiteral("=:") + name + QStringLiteral(", ");
    }
    text.chop(2);
    if (withPower)
        text += QStringLiteral(", %1=:%1").arg(DB::devicesFieldName(lastPowerColumn));
    // The device is a bound value too: the EUI comes from the radio side.
    text += QStringLiteral(" WHERE %1=:%1;").arg(DB::devicesFieldName(devEuiColumn));

    const QVariant values[] = {
        int(packet.sf),
        int(packet.rfch),
        uint(packet.fcnt),
        packet.adr ? 1 : 0,
        int(packet.rssi),
        packet.snr,
        qint64(packet.ts),
        DB::nonNullText(packet.gatewayId),
        int(packet.session.activation),
        int(packet.session.adrThresCounter),
        uint(packet.freq),
    };

    QSqlQuery q(db);
    if (HANDLER_PREPARE(q, text)) {
        for (size_t i = 0; i < std::size(rxParamColumns); ++i)
            q.bindValue(QLatin1Char(':') + DB::devicesFieldName(rxParamColumns[i]), values[i]);
        if (withPower)
            q.bindValue(QLatin1Char(':') + DB::devicesFieldName(lastPowerColumn), uint(packet.session.lastPower));
        q.bindValue(QLatin1Char(':') + DB::devicesFieldName(devEuiColumn),
                    QString::fromLatin1(packet.session.devEui.toHex().toUpper()));
        HANDLER_EXEC_PREPARED(q, text);
    }
    answerAck(request);
}

void CCustomDbConnectionRoutine::updateDeviceDownCounter(QString devEui, uint32_t fcntDown, DB_UNI::SDbRequstParams request)
{
    if (devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid deveui size! [") + devEui + QStringLiteral("]!"));
        answerAck(request);
        return;
    }
    QSqlDatabase &db = handlerDb();

    const QString text = QStringLiteral("UPDATE %1 SET %2=%4 WHERE %3=:%3;")
                             .arg(DB::devicesTableName(), DB::devicesFieldName(fcntDownColumn),
                                  DB::devicesFieldName(devEuiColumn), QString::number(fcntDown));
    QSqlQuery q(db);
    if (HANDLER_PREPARE(q, text)) {
        q.bindValue(QLatin1Char(':') + DB::devicesFieldName(devEuiColumn), devEui.toUpper());
        HANDLER_EXEC_PREPARED(q, text);
    }
    answerAck(request);
}
