// Requests 22 and 23: a device's row follows its radio traffic (last uplink's radio values,
// downlink frame counter).
#include "db/requests/custom_db_worker.h"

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
// Kept out of rxParamColumns because this column is written only when the packet carries a power.
constexpr uint32_t lastPowerColumn = 17;
constexpr uint32_t devEuiColumn = 0;
constexpr uint32_t fcntDownColumn = 23;
// The same 255 is the default of lastPower in SDeviceSessionRow, so it stands for a power that is
// not known.
constexpr uint32_t noPowerSent = 255;

}  // namespace

// Writes absolute values into the one row whose EUI matches; an EUI without a row changes nothing
// and is no error. The request is acknowledged on every path, also when the statement could not be
// prepared or run, so the answer does not tell whether the row changed.
void CCustomDbConnectionRoutine::updateDeviceRxParam(SDbFullPacketInfo packet, DB_UNI::SDbRequstParams request)
{
    if (packet.session.devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs!"));
        answerAck(request);
        return;
    }
    // With 255 the power column is left out of the statement, so the row keeps the power stored
    // before instead of losing it to the marker.
    const bool withPower = packet.session.lastPower != noPowerSent;
    // Two shapes, built once; the device is a bound value too: the EUI comes from the radio side.
    static const auto build = [](bool power) {
        QString text = QStringLiteral("UPDATE ") + DB::devicesTableName() + QStringLiteral(" SET ");
        for (uint32_t column : rxParamColumns) {
            const QString &name = DB::devicesFieldName(column);
            text += name + QStringLiteral("=:") + name + QStringLiteral(", ");
        }
        // Each column adds a trailing ", "; the last one must go before the optional power term,
        // which brings its own comma, or WHERE.
        text.chop(2);
        if (power)
            text += QStringLiteral(", %1=:%1").arg(DB::devicesFieldName(lastPowerColumn));
        return text + QStringLiteral(" WHERE %1=:%1;").arg(DB::devicesFieldName(devEuiColumn));
    };
    static const QString withPowerText = build(true);
    static const QString withoutPowerText = build(false);
    // Same order as rxParamColumns, so that index i names the same column here, in the statement
    // and in the values below.
    static const QStringList placeholders = [] {
        QStringList names;
        for (uint32_t column : rxParamColumns)
            names << QLatin1Char(':') + DB::devicesFieldName(column);
        return names;
    }();
    static const QString powerPlaceholder = QLatin1Char(':') + DB::devicesFieldName(lastPowerColumn);
    static const QString euiPlaceholder = QLatin1Char(':') + DB::devicesFieldName(devEuiColumn);
    const QString &text = withPower ? withPowerText : withoutPowerText;

    // Paired with rxParamColumns by position only: the first value goes to column 18, the third
    // (fcnt) to column 22, the last to column 52. A column added, removed or moved there needs the
    // same change here, as the binding loop counts the columns, not these values.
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

    if (const CKeptQuery q = HANDLER_KEPT(text)) {
        for (size_t i = 0; i < std::size(rxParamColumns); ++i)
            q->bindValue(placeholders.at(qsizetype(i)), values[i]);
        // The shorter statement has no placeholder for the power, so it is bound only for the
        // longer one.
        if (withPower)
            q->bindValue(powerPlaceholder, uint(packet.session.lastPower));
        // The session holds the EUI as raw bytes while the column is matched as upper-case hex
        // text: bytes 0A FF become "0AFF".
        q->bindValue(euiPlaceholder, QString::fromLatin1(packet.session.devEui.toHex().toUpper()));
        HANDLER_EXEC_PREPARED(*q, text);
    }
    answerAck(request);
}

// Stores the counter as given, without adding to it or comparing it with the stored one, so a
// lower value replaces a higher one. As above, the acknowledgement comes whatever the outcome.
void CCustomDbConnectionRoutine::updateDeviceDownCounter(QString devEui, uint32_t fcntDown, DB_UNI::SDbRequstParams request)
{
    if (devEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid deveui size! [") + devEui + QStringLiteral("]!"));
        answerAck(request);
        return;
    }
    // The counter is bound as well: one statement whatever its value.
    static const QString text = QStringLiteral("UPDATE %1 SET %2=:%2 WHERE %3=:%3;")
                                    .arg(DB::devicesTableName(), DB::devicesFieldName(fcntDownColumn),
                                         DB::devicesFieldName(devEuiColumn));
    static const QString counterPlaceholder = QLatin1Char(':') + DB::devicesFieldName(fcntDownColumn);
    static const QString euiPlaceholder = QLatin1Char(':') + DB::devicesFieldName(devEuiColumn);
    if (const CKeptQuery q = HANDLER_KEPT(text)) {
        q->bindValue(counterPlaceholder, uint(fcntDown));
        // Here the EUI arrives as text already, so only its case is adapted to the stored form.
        q->bindValue(euiPlaceholder, devEui.toUpper());
        HANDLER_EXEC_PREPARED(*q, text);
    }
    answerAck(request);
}
