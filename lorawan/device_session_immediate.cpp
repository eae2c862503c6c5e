// Immediate class C transmission of a device session: checking a queued item, building its
// frame, fitting an extra downlink to the pending RX1, and the gateway attempt with back-off or
// give-up.
#include "lorawan/device_session.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/lora_data_rate.h"
#include "common/single_instance.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_pool.h"
#include "lorawan/crypto/lorawan_crypto.h"
#include "lorawan/mac_db_request.h"
#include "lorawan/phy_payload.h"


#include <cstring>

namespace {

constexpr int64_t extraDownlinkLead = 400;     // ms before RX1 by which the gateway must have the txpk
constexpr int64_t extraDownlinkMaxWait = 30000;
constexpr int64_t timedSendMargin = 100;

}  // namespace

void CRxDeferredPacket::fillImmediateDownlink(const SDbDataForTransmit &item, const SDbFullPacketInfo &deviceRecord)
{
    const bool confirmed = item.ack != 0;
    packet.type = PACKET_TYPE_NAMES.at(confirmed ? LR::LRPacketType_CONF_DOWN : LR::LRPacketType_UNCONF_DOWN);
    packet.mType = confirmed ? 5 : 3;
    packet.data = item.data;
    packet.timeRx = item.timeRx;
    packet.macRows = item.macRows;
    packet.forceGwId = item.forceGwId;
    // An empty device record (the acknowledgement path) must not wipe the session's keys.
    if (deviceRecord.session.found)
        packet.session = deviceRecord.session;
    packet.ts = CLK::wallMs();
    packet.fcnt = aboveFcntOut(packet.session.fcntDown + 1);
    packet.macData = DB::SDbMacPacketInfo();
    packet.direction = 1;
    packet.port = item.port;
    packet.freq = packet.session.freqRx2;
    packet.sf = static_cast<uint8_t>(12 - (packet.session.drRx2 & 0xFF));
}

bool CRxDeferredPacket::processDataForTx(SDbDataForTransmit dataForTransmit)
{
    SDbDataForTransmit toFrame = dataForTransmit;
    if (!dataForTransmit.macRows.isEmpty()) {
        QByteArray queued;
        for (const SDbQueuedMacCommand &row : std::as_const(dataForTransmit.macRows))
            queued.append(row.data);
        LOG_INFO(QStringLiteral("mac data %1").arg(QString::fromLatin1(queued.toHex())));
        QList<LR::SQueuedMacRow::SCommand> commands;
        packet.macRows = takeQueuedMacRows(dataForTransmit.macRows, commands, true);
        QByteArray accepted;
        for (const LR::SQueuedMacRow::SCommand &command : std::as_const(commands)) {
            accepted.append(command.bytes);
            packet.macData.append(command.bytes);
            packet.type += QLatin1Char('+') + PACKET_TYPE_NAMES.at(command.name);
        }
        toFrame.macData = accepted;
        // Rows that could not go out have left the queue: they alone make no downlink.
        if (packet.macRows.isEmpty() && dataForTransmit.timeRx <= 0)
            return false;
    }

    // A data rate without a payload limit is refused like a payload that does not fit.
    const int32_t dr = packet.session.drRx2;
    const bool rateKnown = dr >= 0 && uint32_t(dr) < LR::SMaxPayloadSizeTable::count;
    if (!rateKnown || LR::maxPayloadSize[uint32_t(dr)] < packet.data.size()) {
        LOG_WARN(QStringLiteral("%1 too large payload for transfer on DR%2").arg(device).arg(dr));
        const QString status = TX_STATUS_NAMES.at(LR::LRTxStatus_PAYLOAD_SIZE_ERR);
        emitOnlineData(status);
        packet.printGatewayLine(status);
        // The refused payload leaves the queue; the MAC rows did not go out and stay for the next one.
        SDbDataForTransmit refused = dataForTransmit;
        refused.macRows.clear();
        LR::sendDbRequest(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(refused)});
        return false;
    }

    txpk.imme = true;
    txpk.freq = packet.freq;
    txpk.sf = packet.sf;
    const DB::SDbDevValidResponse &session = packet.session;
    QByteArray phy = LR::prepare_phyPayload(session.devAddress, packet.adr, session.appsKey, session.nwksKey,
                                            packet.fcnt, packet.ack != 0, toFrame.ack, toFrame.macData,
                                            packet.data, toFrame.port);
    uint8_t key[16] = {};
    std::memcpy(key, session.nwksKey.constData(), size_t(qMin<qsizetype>(16, session.nwksKey.size())));
    const uint32_t mic = computeMic(reinterpret_cast<const uint8_t *>(phy.constData()), static_cast<uint8_t>(phy.size()),
                                    key, session.devAddress, 1, packet.fcnt);
    for (int i = 0; i < 4; ++i)
        phy.append(char((mic >> (8 * i)) & 0xFF));
    txpk.size = static_cast<int32_t>(phy.size());
    txpk.data = QString::fromLatin1(phy.toBase64());
    return true;
}

void CRxDeferredPacket::classCGatewayAttempt(int64_t statusLimitMs)
{
    if (sendAttempt(statusLimitMs, {SESSION_LOG_SITE, QStringLiteral("%1 CLASS_C ").arg(device)}))
        return;
    if (onlyRefusingGatewaysLeft())
        leaveRowsForNextUplink();
    else
        classCBackoff(SESSION_LOG_SITE, QStringLiteral("%1 ").arg(device), 1000, 1000);
}

void CRxDeferredPacket::getDeviceDataForTxResult3(bool isValid, SDbDataForTransmit dataForTransmit,
                                                  QVariantList extraArgs)
{
    if (cycleItemHoldMs > 0 && !cycleItemHeld) {
        cycleItemHeld = true;
        QTimer::singleShot(cycleItemHoldMs, this, [this, isValid, dataForTransmit, extraArgs]() {
            getDeviceDataForTxResult3(isValid, dataForTransmit, extraArgs);
        });
        return;
    }
    cycleItemHeld = false;
    immediateItemAsked = false;
    if (!isValid || extraArgs.isEmpty()) {
        LOG_ERR(QStringLiteral("Internal error for device [") + device + QStringLiteral("]. Handler is stoped!"));
        finishProcessing();
        return;
    }
    const SDbFullPacketInfo deviceRecord = extraArgs.at(0).value<SDbFullPacketInfo>();
    if (isCollecting() || collectWindowCount != itemAskedInWindow) {
        // An uplink came since the item was asked for: its reply frames the item, or the cycle
        // after it does. Framed here too, it would go out twice with one counter.
        bool idle;
        {
            QMutexLocker lock(&busyMutex);
            idle = !busy;
        }
        // Back in the cycle already, that cycle's own ask was refused while this one was out.
        if (idle && !isCollecting() && classState == ClassState_classCIdle)
            appendPacketToSendImme(deviceRecord, false);
        return;
    }
    if (!dataForTransmit.isValid) {
        LOG_WARN(QStringLiteral("DEV[") + device + QStringLiteral("] Data for transmit is not exist!"));
        finishProcessing();
        return;
    }
    fillImmediateDownlink(dataForTransmit, deviceRecord);
    sendImmediatelyRoutine(dataForTransmit);
}

void CRxDeferredPacket::sendImmediatelyRoutine(SDbDataForTransmit dataForTransmit)
{
    if (!processDataForTx(dataForTransmit)) {
        classState = ClassState_classCRequest;
        classTimer.start(1000);
        LOG_DEBUG_INFO(QStringLiteral("CLASS_C timeout [%1]ms").arg(1000));
        restartSelfTest();
        return;
    }
    if (!gatewayPoolReady(SESSION_LOG_SITE))
        return;
    const QByteArray gateway = tryToTx();
    {
        QMutexLocker lock(&busyMutex);
        busy = true;
        immeReady = false;
    }
    if (!gateway.isEmpty()) {
        awaitStatus(gateway, retryStatusWaitMs, {SESSION_LOG_SITE, QStringLiteral("%1 CLASS_C ").arg(device)});
        return;
    }
    if (onlyRefusingGatewaysLeft()) {
        leaveRowsForNextUplink();
        return;
    }
    if (devClass != LR::LRDeviceClass_C || packet.session.useDownlinkQueueClassC) {
        classCBackoff(SESSION_LOG_SITE, QStringLiteral("%1 ").arg(device), 1000, 1000);
        return;
    }
    // Without the class C queue the data is given up and leaves the queue; its MAC rows never
    // went out and wait for a later downlink.
    SDbDataForTransmit givenUp = dataForTransmit;
    givenUp.macRows.clear();
    LOG_DEBUG_INFO(QStringLiteral("Delete data: ts[%1], EUI[%2]").arg(givenUp.timeRx).arg(givenUp.devEui.toUpper()));
    LR::sendDbRequest(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(givenUp)});
    packet.packetStatus = TX_STATUS_NAMES.at(LR::LRTxStatus_NO_VACANT_GW);
    packet.gatewayId.clear();
    packet.ts = CLK::wallMs();
    packet.printUplinkLine();
    emit newOnlineDataReceived(packet);
    finishProcessing();
}

void CRxDeferredPacket::getDeviceDataForTxResult2(bool isValid, SDbDataForTransmit dataForTransmit,
                                                  QVariantList extraArgs)
{
    immediateItemAsked = false;
    if (!gatewayPoolReady(SESSION_LOG_SITE))
        return;
    if (!isValid || extraArgs.isEmpty())
        return;
    {
        // Ready no more: an uplink came, or the item went out another way; either frames it itself.
        QMutexLocker lock(&busyMutex);
        if (!immeReady)
            return;
    }
    const SDbFullPacketInfo deviceRecord = extraArgs.at(0).value<SDbFullPacketInfo>();
    if (!dataForTransmit.isValid)
        return;
    fillImmediateDownlink(dataForTransmit, deviceRecord);
    packet.gatewayId = deviceRecord.gatewayId;
    if (!processDataForTx(dataForTransmit))
        return;
    {
        QMutexLocker lock(&busyMutex);
        immeReady = false;
    }
    LOG_INFO(QStringLiteral("Extra downlink for [%1] while waiting RX timeouts")
                 .arg(QString::fromLatin1(packet.session.devEui.toHex().toUpper())));

    int64_t wait = int64_t(packet.session.delayRx1) * 1000 -
                   (elapsedSinceUplink() + extraDownlinkLead);
    if (wait > extraDownlinkMaxWait)
        wait = 1;
    if (wait > timedSendMargin) {
        txpk.imme = false;
        txpk.tmstOffset = int64_t(packet.session.delayRx1) * 1000000;
        if (!lastUplinkCopies.isEmpty()) {
            txpk.freq = lastUplinkCopies.first().freq;
            txpk.sf = lastUplinkCopies.first().sf;
        }
        packet.freq = txpk.freq;
        packet.sf = txpk.sf;
        LOG_INFO(QStringLiteral("%1 CLASS_C try to tx to RX1 with time reference.").arg(device));
        classCGatewayAttempt(wait + 1000);
        return;
    }
    if (wait >= 0) {
        LOG_INFO(QStringLiteral("%1 CLASS_C Is too late for tx before RX1-PF_PREAMBLE_DURATION_MAX. Go to next attemp [%2]")
                     .arg(device)
                     .arg(wait));
        txState = TxState_waitWindow;
        startTransmitTimer(wait + 1000);
        restartSelfTest();
        return;
    }
    txpk.imme = true;
    classCGatewayAttempt(retryStatusWaitMs);
}
