/*
 * Renders one frame record as a JSON object or as a coloured console message, and can put a record
 * back to a neutral state for reuse. The builders only read the record and return a value; each
 * print method passes its builder's result on to CConsole. The direction field steers both forms:
 * 0 brings in RSSI and SNR, while a downlink is described by its transmit status. The small
 * helpers pad their texts so that successive console lines stay in columns.
 */
#include "common/packet_record.h"

#include "common/console.h"
#include "common/radio_vocabulary.h"
#include "common/shell_vocabulary.h"
#include "common/webapi_vocabulary.h"

#include <QDateTime>
#include <QJsonValue>

namespace {

constexpr int trafficLevel = CONS::LogLevelTraffic;
constexpr int colorRed = 4;
constexpr int colorYellow = 14;
constexpr int colorCyan = 11;
constexpr int colorBlue = 1;
constexpr int colorGreen = 2;
constexpr int colorPurple = 5;

// Takes milliseconds since the epoch and shows them in the server's local time zone.
QString formatTs(int64_t ts)
{
    return QDateTime::fromMSecsSinceEpoch(ts).toString(DATE_TIME_FORMAT_MS);
}

// Rounds hertz to a tenth of a megahertz: 868100000 gives "868.1" and 869525000 gives "869.5".
QString mhz(uint32_t freq)
{
    return QString::number(freq / 1000000.0, 'f', 1);
}

// The two blanks are as wide as "+M", so the columns after the flag do not shift.
QString macFlag(const DB::SDbMacPacketInfo &mac)
{
    return mac.hasData ? QStringLiteral("+M") : QStringLiteral("  ");
}

QString joinVerdictText(LR::ELRJoinVerdict verdict, uint16_t devNonce)
{
    switch (verdict) {
    case LR::LRJoinVerdict_validated:
        return QStringLiteral("VALIDATED");
    case LR::LRJoinVerdict_unknownDevice:
        // The nonce is zero-padded to four hex digits, so 42 is shown as 0x002a.
        return QStringLiteral("UNKNOWN DEVICE | DEVNONCE=0x%1").arg(devNonce, 4, 16, QLatin1Char('0'));
    case LR::LRJoinVerdict_invalidAppKey:
        return QStringLiteral("INVALID APPKEY");
    case LR::LRJoinVerdict_invalidAppEui:
        return QStringLiteral("INVALID APPEUI");
    case LR::LRJoinVerdict_repetitionDevNonce:
        return QStringLiteral("REPETITION DEVNONCE");
    default:
        return QStringLiteral("COMMON ERROR");
    }
}

// The names for types 0 to 5 are padded to nine characters to line up the fields that follow. Type
// 6, the record's default, falls through to the unknown name.
QString uplinkKind(int32_t mType)
{
    switch (mType) {
    case 0:
        return QStringLiteral("JOIN_REQ ");
    case 1:
        return QStringLiteral("JOIN_ACC ");
    case 2:
        return QStringLiteral("UNCONF_UP");
    case 3:
        return QStringLiteral("UNCONF_DW");
    case 4:
        return QStringLiteral("CONF_UP  ");
    case 5:
        return QStringLiteral("CONF_DOWN");
    default:
        return QStringLiteral("UNKNOWN ");
    }
}

}  // namespace

QJsonObject SDbFullPacketInfo::toRxJson() const
{
    QJsonObject obj;
    obj.insert(WS_KEY_CMD, CMD_RX);
    obj.insert(WS_KEY_DEV_EUI, QString::fromLatin1(session.devEui.toHex().toUpper()));
    obj.insert(WS_KEY_APP_EUI, session.appEui);
    // The cast selects one QJsonValue constructor, as int64_t may be a different type from qint64
    // on some platforms. The unsigned 32-bit fields below are widened for the same reason, which
    // also keeps values above the int range positive.
    obj.insert(WS_KEY_TS, static_cast<qint64>(ts));
    obj.insert(WS_KEY_GATEWAY_ID, gatewayId);
    obj.insert(WS_KEY_ACK, ack != 0);
    obj.insert(WS_KEY_FCNT, static_cast<qint64>(fcnt));
    obj.insert(WS_KEY_PORT, static_cast<int>(port));
    obj.insert(WS_KEY_DATA, QString::fromLatin1(data.toHex()));
    if (macData.hasData) {
        // The first byte always goes out, even with a length of 0.
        const int count = macData.size > 1 ? macData.size : 1;
        const QByteArray bytes(reinterpret_cast<const char *>(macData.data), count);
        obj.insert(WS_KEY_MAC_DATA, QString::fromLatin1(bytes.toHex()));
    }
    obj.insert(WS_KEY_FREQ, static_cast<qint64>(freq));
    obj.insert(WS_KEY_DR, QStringLiteral("SF%1 BW125 4/5").arg(static_cast<int>(sf)));
    obj.insert(WS_KEY_TYPE, type);
    // RSSI and SNR are put in for uplinks only; a reader of a downlink object finds the packet
    // status in their place.
    if (direction == 0) {
        obj.insert(WS_KEY_RSSI, static_cast<int>(rssi));
        obj.insert(WS_KEY_SNR, snr);
    } else {
        obj.insert(WS_KEY_PACKET_STATUS, packetStatus);
    }
    return obj;
}

// Builds the red line for a frame that came with an error text. It shows the current time rather
// than ts, and leaves out the device column when the session has no EUI.
CONS::SConsoleMsg SDbFullPacketInfo::rxLine(const QString &errorText, const QByteArray &rawFrame) const
{
    const QString dev = session.devEui.isEmpty()
                            ? QString()
                            : QStringLiteral(" | ") + QString::fromLatin1(session.devEui.toHex().toUpper());
    // All the values go in through one arg() call, so a "%1" inside the error text or gateway id
    // is not taken for a placeholder.
    const QString text =
        QStringLiteral(">> %1%2 | %3 | %4 | %5 | RSSI:%6 | %7 | %8 - %9")
            .arg(gatewayId.toUpper(), dev, QDateTime::currentDateTime().toString(DATE_TIME_FORMAT_MS),
                 mhz(freq), QStringLiteral("SF%1").arg(static_cast<int>(sf), 2), QStringLiteral("%1").arg(static_cast<int>(rssi), 4),
                 QStringLiteral("%1").arg(snr, 4, 'f', 1), QString::fromLatin1(rawFrame.toHex()), errorText);
    return CONS::SConsoleMsg{text, colorRed, trafficLevel};
}

CONS::SConsoleMsg SDbFullPacketInfo::gatewayLine(const QString &status) const
{
    QString kind;
    if (mType == 2)
        kind = QStringLiteral("UNCONF");
    else if (mType == 4)
        kind = QStringLiteral("CONFRM");
    else
        kind = QStringLiteral("UNCKNW");
    const QString text = QStringLiteral(">>GW-%1:%2 | %3 | %4 | %5 |<<")
                             .arg(gatewayId.toUpper(), kind + macFlag(macData),
                                  QString::fromLatin1(session.devEui.toHex().toUpper()), formatTs(ts), status);
    return CONS::SConsoleMsg{text, colorRed, trafficLevel};
}

// Builds the text in stages and returns at the first case that applies: failed downlink, join
// frame, repeated uplink, then ordinary data. The order matters, because a failed join accept must
// show its transmit status, not a join verdict.
CONS::SConsoleMsg SDbFullPacketInfo::uplinkLine() const
{
    QString text = QStringLiteral(">> GW-") + gatewayId.toUpper() + QLatin1Char(':');
    text += uplinkKind(mType);
    text += macFlag(macData);
    text += QStringLiteral(" | %1 | %2 | %3 | SF%4 ")
                .arg(QString::fromLatin1(session.devEui.toHex().toUpper()), formatTs(ts), mhz(freq),
                     QStringLiteral("%1").arg(static_cast<int>(sf), 2));
    if (direction == 0)
        text += QStringLiteral("| RSSI:%1 | %2 ")
                    .arg(QStringLiteral("%1").arg(static_cast<int>(rssi), 4), QStringLiteral("%1").arg(snr, 5, 'f', 1));

    // Any text other than the success name counts as a failure, so packetStatus must be set before
    // a downlink is printed. resetToDefaults fills in the success name; a newly constructed record
    // has an empty string there.
    if (direction == 1 && packetStatus != TX_STATUS_NAMES.at(LR::LRTxStatus_SUCCESS))
        return CONS::SConsoleMsg{text + QStringLiteral(" | ") + packetStatus, colorRed, trafficLevel};

    // Joins end here because the counter, port and payload columns below mean nothing for them.
    if (mType == 0 || mType == 1)
        return CONS::SConsoleMsg{text + QStringLiteral(" | ") + joinVerdictText(joinVerdict, devNonce),
                                 mType == 0 ? colorYellow : colorCyan, trafficLevel};

    text += QStringLiteral(" | CNT:%1 | PORT:%2 ")
                .arg(QStringLiteral("%1").arg(fcnt, 5), QStringLiteral("%1").arg(static_cast<int>(port), 2));
    // A repeated uplink is marked and returned without its payload and MAC sizes. The direction
    // test keeps a downlink that carries the same session copy from being marked too.
    if (session.fcntRepeated && direction == 0)
        return CONS::SConsoleMsg{text + QStringLiteral("| REPETITION PACKET"), colorBlue, trafficLevel};

    // Only the byte counts are printed, so 12 payload bytes and 3 MAC bytes end the line with
    // "[12] | M [3]".
    text += QStringLiteral("| [%1]").arg(data.size());
    if (macData.hasData)
        text += QStringLiteral(" | M [%1]").arg(static_cast<int>(macData.size));
    return CONS::SConsoleMsg{text, direction == 0 ? colorGreen : colorPurple, trafficLevel};
}

void SDbFullPacketInfo::printRxLine(const QString &errorText, const QByteArray &rawFrame) const
{
    CConsole::appendConsoleMsgSafely(rxLine(errorText, rawFrame));
}

void SDbFullPacketInfo::printGatewayLine(const QString &status) const
{
    CConsole::appendConsoleMsgSafely(gatewayLine(status));
}

void SDbFullPacketInfo::printUplinkLine() const
{
    CConsole::appendConsoleMsgSafely(uplinkLine());
}

// Clears the frame's own fields but not the whole record: timeRx and the session, apart from its
// fcntRepeated flag, keep their values. The result also differs from a new record, as joinVerdict
// becomes unknownDevice instead of commonError and packetStatus becomes the success name.
void SDbFullPacketInfo::resetToDefaults()
{
    tmst = 0;
    rfch = 0;
    fcnt = 0;
    adr = 0;
    adrAckReq = 0;
    ack = 0;
    direction = 0;
    port = 0;
    rssi = 0;
    snr = 0;
    freq = 0;
    ts = 0;
    macData.size = 0;  // the bytes themselves stay
    macData.hasData = false;
    devNonce = 0;
    sf = 12;
    mType = 6;
    session.fcntRepeated = false;
    packetStatus = TX_STATUS_NAMES.at(LR::LRTxStatus_SUCCESS);
    joinVerdict = LR::LRJoinVerdict_unknownDevice;
    type.clear();
    data.clear();
    gatewayId.clear();
    macRows.clear();
    forceGwId.clear();
    arrivalMs = 0;
}
