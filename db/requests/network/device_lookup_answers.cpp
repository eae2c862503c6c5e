/*
 * Turns stored device data into the answers to a frame's two lookups: the session behind a device
 * address, and the downlink data and MAC commands to send. Session values are first overlaid with
 * writes still waiting in memory, then the requested address decides between OTAA and ABP keys.
 * For the queue, dropRemovedRows edits the rows in place and queueAnswer packs what is left, so
 * the removal has to come first, or a row that a waiting write removes is handed out again. No
 * state is kept between calls.
 */
#include "db/requests/network/device_lookup_answers.h"

#include "common/logging.h"
#include "common/queued_mac_commands.h"
#include "db/requests/network/queue_text.h"
#include "db/requests/network/waiting_writes.h"

namespace DB {

namespace {

// Room for MAC commands never exceeds 12 bytes here, although FOpts holds 15.
constexpr int macRoomLimit = LR::QUEUED_MAC_ROOM;
constexpr char newChannelReqCid = 0x07;

// Zero-padded lower-case hex: 0x1A2B gives 00001a2b.
QString addressHex(uint32_t address)
{
    return QStringLiteral("%1").arg(address, 8, 16, QLatin1Char('0'));
}

}  // namespace

// On a fault the response is already partly filled, and found is set only on the way to None, so
// the returned fault decides whether the rest may be used.
ESessionFault sessionAnswer(const SDeviceSessionRow &row, const SDbDevValidRequest &lookup,
                            const QList<DB_UNI::SDbRequstParams> &waiting, SDbDevValidResponse &response)
{
    response.devEui = row.devEui;
    response.devAddress = lookup.devAddress;

    SWaitingDeviceValues values;
    values.otaaAddress = row.otaaAddress;
    values.otaaAppsKey = row.otaaAppsKey;
    values.otaaNwksKey = row.otaaNwksKey;
    values.fcntUp = row.fcntUp;
    values.fcntDown = row.fcntDown;
    values.windows = row.windows;
    values.adrThresCounter = row.adrThresCounter;
    values.channelMask = row.channelMask;
    values.lastPower = row.lastPower;
    values.freqs = row.freqs;
    if (!waiting.isEmpty())
        applyWaitingWrites(waiting, values);

    // The overlaid OTAA address is tried first, so it wins when both addresses are equal. If a
    // waiting write moved the session from address A to B, B matches here and A no longer does.
    if (values.otaaAddress == lookup.devAddress) {
        response.activation = 1;
        response.appsKey = values.otaaAppsKey;
        response.nwksKey = values.otaaNwksKey;
        if (response.appsKey.size() != 16 || response.nwksKey.size() != 16)
            return ESessionFault::InvalidOtaaKeys;
    } else if (row.abpAddress == lookup.devAddress) {
        response.activation = 0;
        response.appsKey = row.abpAppsKey;
        response.nwksKey = row.abpNwksKey;
        if (response.appsKey.size() != 16 || response.nwksKey.size() != 16)
            return ESessionFault::InvalidAbpKeys;
    } else {
        return ESessionFault::AddressNotInRow;
    }

    response.devClass = row.devClass;
    response.rxWindow = row.rxWindow;
    // A frame with the counter of the device's last accepted frame is a repeat.
    response.fcntUp = values.fcntUp;
    // A stored 0 leaves fcntRepeated untouched, so frame 0 is not marked here. With 41 stored,
    // frame 41 is a repeat and 42 is not.
    if (response.fcntUp != 0)
        response.fcntRepeated = response.fcntUp == lookup.fcnt;
    response.fcntDown = values.fcntDown;
    static_cast<LR::SReceiveWindows &>(response) = values.windows;
    response.reactionTime = row.reactionTime;
    response.useDownlinkQueueClassC = row.useDownlinkQueueClassC ? 1 : 0;
    response.adrThresCounter = values.adrThresCounter;
    response.serverAdrEnable = row.serverAdrEnable ? 1 : 0;
    response.preferDr = row.preferDr;
    response.preferPower = row.preferPower;
    response.channelMask = values.channelMask;
    response.lastPower = values.lastPower;
    response.appEui = row.appEui.toUpper();
    response.freqPlan.freq4 = values.freqs[0];
    response.freqPlan.freq5 = values.freqs[1];
    response.freqPlan.freq6 = values.freqs[2];
    response.freqPlan.freq7 = values.freqs[3];
    response.freqPlan.freq8 = values.freqs[4];
    response.found = true;
    return ESessionFault::None;
}

QString sessionFaultText(ESessionFault fault, uint32_t address)
{
    switch (fault) {
    case ESessionFault::InvalidOtaaKeys:
        return QStringLiteral("WARNING: Invalid OTAA keys for devAddr [%1]!").arg(addressHex(address));
    case ESessionFault::InvalidAbpKeys:
        return QStringLiteral("WARNING: Invalid ABP keys for devAddr [%1]!").arg(addressHex(address));
    case ESessionFault::AddressNotInRow:
        return QStringLiteral("Invalid devAddr [") + QString::number(address) + QStringLiteral("]!");
    case ESessionFault::None:
        break;
    }
    return QString();
}

void dropRemovedRows(SQueueRows &rows, const SWaitingDeviceValues &waiting)
{
    if (waiting.queueEmptied) {
        // macRead alone survives the reset.
        rows = SQueueRows{false, 0, {}, 0, 0, {}, rows.macRead, {}};
        return;
    }
    if (waiting.sentDownlinks.isEmpty())
        return;
    // Clearing the flag is enough: queueAnswer reads the other data fields only when it is set.
    if (rows.hasData && queueRowRemoved(waiting, rows.timeRx, queueHexText(rows.data), rows.port))
        rows.hasData = false;
    rows.macRows.removeIf([&waiting](const SDbQueuedMacCommand &row) {
        return queueRowRemoved(waiting, qint64(row.timeRx), queueHexText(row.data), 0);
    });
}

SDbDataForTransmit queueAnswer(const QString &devEui, int maxSize, const SQueueRows &rows)
{
    SDbDataForTransmit result;
    if (rows.hasData) {
        result.isValid = true;
        result.data = rows.data;
        result.port = rows.port;
        result.ack = rows.ack;
        result.devEui = devEui;
        result.timeRx = rows.timeRx;
        result.forceGwId = rows.forceGwId;
    }
    if (maxSize <= 0)
        return result;

    // With maxSize 20 the limit is 12: rows of 5, 5 and 6 bytes add up to 10, then 16, so the
    // third ends the packing and a 2-byte row behind it waits too. A 10-byte row under maxSize 8
    // also waits, since it is not over macRoomLimit and fits a roomier downlink.
    const int limit = qMin(maxSize, macRoomLimit);
    bool newChannelTaken = false;
    for (const SDbQueuedMacCommand &row : rows.macRows) {
        result.isValid = true;
        const QByteArray &bytes = row.data;
        // A row no downlink can ever carry is handed over without its bytes, for the session to
        // report and drop, instead of holding back every row behind it for ever.
        if (bytes.size() > macRoomLimit) {
            result.devEui = devEui;
            result.macRows.append(row);
            continue;
        }
        // Size first: a row that does not fit ends the packing, whatever follows it.
        if (result.macData.size() + bytes.size() > limit)
            break;
        // A second such row is left out of macRows as well as macData, so the result does not list
        // it as taken; the rows behind it are still considered.
        if (!bytes.isEmpty() && bytes.at(0) == newChannelReqCid) {
            if (newChannelTaken) {
                LOG_INFO(QStringLiteral("Repetition NewChannelReq in one packet. Skip"));
                continue;
            }
            newChannelTaken = true;
        }
        result.macData.append(bytes);
        result.devEui = devEui;
        result.macRows.append(row);
    }
    return result;
}

}  // namespace DB
