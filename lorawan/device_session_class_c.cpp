// Class C cycle of a device session: fetching queued class C data and the device check before
// a new attempt. The class C cycle is also how a stalled session of any class comes to an end.
#include "lorawan/device_session.h"

#include "common/logging.h"
#include "common/single_instance.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_pool.h"
#include "lorawan/mac_db_request.h"

namespace {

// A datagram that never left (the socket cannot write, or the gateway went away) fails again at
// once: retried at the usual pace, each try would take a frame counter and store a row. (A refusal
// for good is not retried through its gateway at all.)
bool repeatsAtOnce(const QString &err)
{
    return err == TX_STATUS_NAMES.at(LR::LRTxStatus_NO_VACANT_GW);
}

}  // namespace

void CRxDeferredPacket::appendPacketToSendImme(SDbFullPacketInfo initialPacket, bool repeat)
{
    bool isBusyNow;
    bool ready;
    {
        QMutexLocker lock(&busyMutex);
        isBusyNow = busy;
        ready = immeReady;
    }
    if (endAfterFramesOut && !repeat) {
        // Waiting only for frames out to end: new data takes the cycle once the queue's are back.
        endAfterFramesOut = false;
        cycleAfterFramesOut = true;
        framesOutSettled();
        return;
    }
    if (isBusyNow) {
        // The queue's frame still out holds its item, which the cycle after this uplink frames if
        // it failed.
        if (ready && !immediateItemAsked && !queueFrameOut())
            immediateItemAsked = LR::sendDbRequest(DB_UNI::DbReq_getDeviceDataForTx, {device, 12}, this,
                                                   "getDeviceDataForTxResult2", {QVariant::fromValue(initialPacket)});
        return;
    }
    if (classState != ClassState_classCIdle)
        return;
    if (!repeat) {
        if (immediateItemAsked)
            return;
        itemAskedInWindow = collectWindowCount;
        immediateItemAsked = LR::sendDbRequest(DB_UNI::DbReq_getDeviceDataForTx, {device, 12}, this,
                                               "getDeviceDataForTxResult3", {QVariant::fromValue(initialPacket)});
        return;
    }
    SDbDataForTransmit item;
    item.isValid = true;
    item.devEui = device;
    item.data = packet.data;
    item.port = packet.port;
    item.ack = packet.mType == 5 ? 1 : 0;
    item.timeRx = packet.timeRx;
    // The queue is empty: MAC rows of an earlier attempt have left it and are not sent again.
    item.forceGwId = packet.forceGwId;
    packet.freq = packet.session.freqRx2;
    packet.sf = static_cast<uint8_t>(12 - packet.session.drRx2);
    sendImmediatelyRoutine(item);
}

void CRxDeferredPacket::classTimeoutSlot()
{
    classTimer.stop();
    if (classState == ClassState_classCRetry) {
        classState = ClassState_classCRequest;
        const int interval = int(packet.session.reactionTime) + 450;
        classTimer.start(interval);
        LOG_DEBUG_INFO(QStringLiteral("CLASS_C timeout [%1]").arg(interval));
        restartSelfTest();
        return;
    }
    if (classState == ClassState_classCRequest) {
        if (!uplinkCopies.isEmpty()) {
            LOG_DEBUG_INFO(QStringLiteral("rx data exist. Wait for processing"));
            return;
        }
        // The queue still holds the rows of a frame out: read now, they would go out twice.
        if (queueFrameOut()) {
            LOG_DEBUG_INFO(QStringLiteral("%1 CLASS_C a frame of the queue is out: the cycle waits for its status").arg(device));
            cycleAfterFramesOut = true;
            return;
        }
        LR::sendDbRequest(DB_UNI::DbReq_getClassCDeviceTxData, {QStringList{device}}, this,
                          "getClassCDeviceTxDataResult");
    }
}

void CRxDeferredPacket::getClassCDeviceTxDataResult(QList<SDbFullPacketInfo> classCDataList, QVariantList)
{
    if (!classCDataList.isEmpty()) {
        LOG_INFO(QStringLiteral("DEV[") + device + QStringLiteral("] Data queue is not empty. Continue"));
        classState = ClassState_classCIdle;
        appendPacketToSendImme(classCDataList.first(), false);
        return;
    }
    if (packet.ack != 0) {
        LOG_INFO(QStringLiteral("DEV[") + device + QStringLiteral("] Data queue is empty and ACK is needed. Continue"));
        classState = ClassState_classCIdle;
        appendPacketToSendImme(SDbFullPacketInfo(), true);
        return;
    }
    LOG_INFO(QStringLiteral("DEV[") + device + QStringLiteral("] Empty data queue"));
    finishProcessing();
}

void CRxDeferredPacket::classCValidateDeviceResult(bool isValid, DB::SDbDevValidResponse response, QVariantList)
{
    if (!gatewayPoolReady(SESSION_LOG_SITE))
        return;
    if (response.devClass != LR::LRDeviceClass_C || !isValid) {
        LOG_INFO(QStringLiteral("device class changed from C to A [") + device + QStringLiteral("]. Handler is stoped!"));
        finishProcessing();
        return;
    }
    if (!response.useDownlinkQueueClassC) {
        LOG_INFO(QStringLiteral("device option changed! UseClassCDownQueue = false [") + device + QStringLiteral("]"));
        {
            QMutexLocker lock(&busyMutex);
            busy = false;
            immeReady = false;
        }
        classState = ClassState_classCRetry;
        classTimer.start(1000);
        LOG_DEBUG_INFO(QStringLiteral("CLASS_C timeout [%1]").arg(1000));
        restartSelfTest();
        transmitTimer.stop();
    }
    txpk.imme = true;
    classCGatewayAttempt(retryStatusWaitMs);
}

int64_t CRxDeferredPacket::classCRetryAfter(const QString &err)
{
    constexpr int64_t cycleMs = 1000;
    if (!repeatsAtOnce(err)) {
        repeatWaitMs = 0;
        return cycleMs;
    }
    repeatWaitMs = repeatWaitMs == 0 ? repeatWaitFirstMs : qMin<int64_t>(2 * repeatWaitMs, repeatWaitMaxMs);
    LOG_WARN(QStringLiteral("%1 CLASS_C downlink through [%2] ended as %3, which repeats at once: next attempt in %4 ms")
                 .arg(device, packet.gatewayId, err)
                 .arg(cycleMs + repeatWaitMs));
    return cycleMs + repeatWaitMs;
}

QStringList CRxDeferredPacket::passedOver() const
{
    return devClass == LR::LRDeviceClass_C && txpk.imme ? refusedBy : QStringList();
}

void CRxDeferredPacket::leaveRowsForNextUplink()
{
    LOG_INFO(QStringLiteral("%1 CLASS_C no gateway but [%2], which refused its downlink for good: the queued rows wait "
                            "for the device's next uplink")
                 .arg(device, refusedBy.join(QLatin1Char(','))));
    finishProcessing();
}
