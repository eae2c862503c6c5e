/*
 * Replays database writes that still wait in memory onto values already read from a device's row.
 * The lookups fetch the waiting requests from the source by lane, either the device's own or that
 * of a radio address. The replay then unpacks the arguments by request type and gathers the
 * outcome in one SWaitingDeviceValues. The check for removed queue rows reads that structure, so
 * it gives a useful answer only after the replay. Nothing is kept here between calls.
 */
#include "db/requests/network/waiting_writes.h"

#include "common/packet_record.h"
#include "db/framework/db_worker.h"
#include "db/requests/network/queue_text.h"
#include "db/requests/network/recent_dev_nonces.h"
#include "db/requests/request_types.h"

#include <QDateTime>

namespace DB {

namespace {

// Copies the argument at `index` into `out`. If the argument is missing or of another type, it
// returns false and leaves `out` untouched; `index` must not be negative.
template <typename T>
bool argument(const DB_UNI::SDbRequstParams &request, qsizetype index, T &out)
{
    if (index >= request.args.size())
        return false;
    const QVariant &v = request.args.at(index);
    // The types must be identical, because the cast below reads the stored bytes as T without any
    // conversion.
    if (v.metaType() != QMetaType::fromType<T>())
        return false;
    out = *static_cast<const T *>(v.constData());
    return true;
}

constexpr uint32_t noPowerSent = 255;

void applyRxParam(const SDbFullPacketInfo &packet, SWaitingDeviceValues &values)
{
    if (packet.session.devEui.isEmpty())
        return;
    values.fcntUp = packet.fcnt;
    values.adrThresCounter = packet.session.adrThresCounter;
    // This value means that the packet brings no power, so the one from the row or an earlier
    // write stays.
    if (packet.session.lastPower != noPowerSent)
        values.lastPower = packet.session.lastPower;
    values.lastSf = packet.sf;
    values.lastGateway = nonNullText(packet.gatewayId);
    values.lastActivation = packet.session.activation;
}

void applyMacParams(const SDbBufferMacParam &params, SWaitingDeviceValues &values)
{
    // Each parameter has its own flag, and an unset one leaves the value alone. A delay of 5 gives
    // 5 for RX1 and 6 for RX2.
    if (params.rx1DelaySet) {
        // As the row takes it: the RX2 window one second after RX1.
        values.windows.delayRx1 = uint8_t(params.rx1Delay);
        values.windows.delayRx2 = uint8_t(params.rx1Delay + 1);
    }
    if (params.rx2DrSet)
        values.windows.drRx2 = params.rx2Dr;
    if (params.rx2FreqSet)
        values.windows.freqRx2 = params.rx2Freq;
    if (params.channelMaskSet)
        values.channelMask = params.channelMask;
    // Both arrays run in the order of values.freqs, where index 0 is channel 4: with only
    // freq6Set, just freqs[2] changes.
    const bool set[5] = {params.freq4Set, params.freq5Set, params.freq6Set, params.freq7Set, params.freq8Set};
    const uint32_t freq[5] = {params.freq4, params.freq5, params.freq6, params.freq7, params.freq8};
    for (size_t i = 0; i < 5; ++i)
        if (set[i])
            values.freqs[i] = int32_t(freq[i]);
}

void applyJoinSession(const SDbDevRegisterOTAARequest &session, SWaitingDeviceValues &values)
{
    if (session.devEui.isEmpty())
        return;
    // A row of an older version kept the last join's DevNonce only.
    if (values.recentDevNonces.isEmpty() && values.lastJoinMs != 0)
        values.recentDevNonces = devNonceText(uint16_t(values.devNonce));
    // The history is extended before devNonce and lastJoinMs are overwritten below, as the
    // fallback above needs their old values.
    values.recentDevNonces = withRecentDevNonce(values.recentDevNonces, session.devNonce);
    values.otaaAddress = session.devAddress;
    values.otaaNwksKey = session.nwksKey;
    values.otaaAppsKey = session.appsKey;
    values.devNonce = int32_t(session.devNonce);
    // A session without a join time gets the current one, so lastJoinMs is never left at 0 after a
    // join.
    values.lastJoinMs = session.joinedAtMs > 0 ? session.joinedAtMs : QDateTime::currentMSecsSinceEpoch();
    values.adrThresCounter = 0;
    // An emptied queue covers every row, so the downlinks collected so far need no matching any
    // more.
    values.queueEmptied = true;
    values.sentDownlinks.clear();
}

}  // namespace

QList<DB_UNI::SDbRequstParams> waitingDeviceWrites(CDbRequestSource *source, const QByteArray &devEui)
{
    SDbLaneKey lane;
    if (!source || !DB_UNI::deviceLane(devEui, lane))
        return {};
    return source->waitingWritesOf(lane);
}

QList<DB_UNI::SDbRequstParams> waitingDeviceWrites(CDbRequestSource *source, const QString &devEui)
{
    SDbLaneKey lane;
    if (!source || !DB_UNI::deviceLane(devEui, lane))
        return {};
    return source->waitingWritesOf(lane);
}

QByteArray deviceJoinedAt(CDbRequestSource *source, uint32_t address)
{
    if (!source || address == 0)
        return {};
    const QList<DB_UNI::SDbRequstParams> writes = source->waitingWritesOf(DB_UNI::deviceAddressLane(address));
    // Searched from the newest back: if waiting joins gave the address first to one device and
    // then to another, the second is returned. Type and address are both checked, since being in
    // the lane does not prove either.
    for (auto it = writes.crbegin(); it != writes.crend(); ++it) {
        SDbDevRegisterOTAARequest session;
        if (it->reqType == DB_UNI::DbReq_updateDeviceOtaaParameters && argument(*it, 0, session) &&
            session.devAddress == address)
            return session.devEui;
    }
    return {};
}

void applyWaitingWrites(const QList<DB_UNI::SDbRequstParams> &writes, SWaitingDeviceValues &values)
{
    // Order matters, because a later write replaces an earlier one: waiting uplinks with counters
    // 10 and 11 leave fcntUp at 11.
    for (const DB_UNI::SDbRequstParams &write : writes) {
        switch (write.reqType) {
        case DB_UNI::DbReq_updateDeviceRxParam: {
            SDbFullPacketInfo packet;
            if (argument(write, 0, packet))
                applyRxParam(packet, values);
            break;
        }
        case DB_UNI::DbReq_updateDeviceDownCounter:
            // value() yields an empty variant for a missing argument, so a request without an EUI
            // is skipped just like one with an empty EUI.
            if (!write.args.value(0).toString().isEmpty())
                values.fcntDown = write.args.value(1).toUInt();
            break;
        case DB_UNI::DbReq_applyMacDataForTx: {
            SDbBufferMacParam params;
            if (!write.args.value(0).toString().isEmpty() && argument(write, 1, params))
                applyMacParams(params, values);
            break;
        }
        case DB_UNI::DbReq_updateDeviceOtaaParameters: {
            SDbDevRegisterOTAARequest session;
            if (argument(write, 0, session))
                applyJoinSession(session, values);
            break;
        }
        case DB_UNI::DbReq_deleteDeviceDataForTx: {
            SDbDataForTransmit sent;
            // Only collected here; the match against single queue rows happens in queueRowRemoved.
            if (argument(write, 0, sent) && !sent.devEui.isEmpty())
                values.sentDownlinks.append(sent);
            break;
        }
        default:
            break;
        }
    }
}

bool queueRowRemoved(const SWaitingDeviceValues &values, qint64 timeRx, const QString &dataText, uint port)
{
    if (values.queueEmptied)
        return true;
    // The removal's own matches: a data row by queue time, content and a data port; a MAC row by
    // queue time and content.
    for (const SDbDataForTransmit &sent : values.sentDownlinks) {
        // A row with port 0 cannot match as data, only as one of the MAC rows below, where the
        // port is not looked at. `dataText` must be in the form queueHexText produces, as the
        // texts are compared exactly.
        if (port != 0 && sent.timeRx > 0 && sent.timeRx == timeRx && queueHexText(sent.data) == dataText)
            return true;
        for (const SDbQueuedMacCommand &row : sent.macRows)
            if (qint64(row.timeRx) == timeRx && queueHexText(row.data) == dataText)
                return true;
    }
    return false;
}

}  // namespace DB
