// Transmission status, transmit timer and free-gateway reports of a device session.
#include "lorawan/device_session.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/single_instance.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_pool.h"
#include "lorawan/mac_db_request.h"
#include "lorawan/session_signal_hub.h"

#include <algorithm>

namespace {

// Statuses after which a class A downlink gets its second chance in RX2. Any other word, SUCCESS
// included, ends the class A session in packetSendStatusSlot.
bool classARetryWord(const QString &err)
{
    return err == TX_STATUS_NAMES.at(LR::LRTxStatus_COLLISION_ERR) ||
           err == TX_STATUS_NAMES.at(LR::LRTxStatus_NO_VACANT_GW) ||
           err == TX_STATUS_NAMES.at(LR::LRTxStatus_LATENCY_ERR);
}

// Class C also retries after TOO_LARGE_GW_PING_ERR. A failure word outside this set makes an
// immediate frame's gateway count as refusing, see refusedBy.
bool classCRetryWord(const QString &err)
{
    return classARetryWord(err) || err == TX_STATUS_NAMES.at(LR::LRTxStatus_TOO_LARGE_GW_PING_ERR);
}

}  // namespace

// Matches a gateway's report to the oldest frame still out through that gateway, records the
// result, then decides what follows. A status for an earlier frame is handed to frameOutStatus;
// only the awaited one drives the state of the current attempt. Class C ends in a timed retry, a
// deletion or a queue step, class A in the RX2 attempt or the end of the session.
void CRxDeferredPacket::packetSendStatusSlot(QByteArray _curMacBs, QByteArray _curDevEui, QString err)
{
    LOG_DEBUG_INFO(QStringLiteral("[%1] [%2] [%3]")
                       .arg(QString::fromLatin1(_curMacBs.toHex()), QString::fromLatin1(_curDevEui.toHex()), err));
    // Without the pool the session ends here: nothing further is done with this status.
    if (!gatewayPoolReady(SESSION_LOG_SITE))
        return;
    if (_curDevEui != devEui)
        return;
    // A gateway reports its downlinks in the order it took them.
    const auto out = std::find_if(framesOut.cbegin(), framesOut.cend(),
                                  [&_curMacBs](const SFrameOut &frame) { return frame.gateway == _curMacBs; });
    if (out == framesOut.cend())
        return;
    // Copied before the erase, which destroys the list element that the iterator points to.
    // Everything below works on this copy.
    const SFrameOut frame = *out;
    framesOut.erase(out);
    if (framesOut.isEmpty())
        untraceStatus();
    // An older frame's status must not touch packet, txStatusReceived or the timers, as they
    // belong to the attempt now running.
    if (frame.serial != awaitedFrame) {
        frameOutStatus(frame, err);
        return;
    }
    // Zero means that no frame is awaited. With txStatusReceived set, the TxState_waitStatus
    // branch of transmitTimeoutSlot knows that the wait ended with an answer and not with a
    // timeout.
    awaitedFrame = 0;
    txStatusReceived = true;

    packet.packetStatus = err;
    packet.gatewayId = QString::fromLatin1(_curMacBs.toHex().toUpper());
    packet.direction = 1;
    packet.ts = CLK::wallMs();
    packet.printUplinkLine();

    if (!packet.type.isEmpty())
        storeFcntOut(packet);
    emit newOnlineDataReceived(packet);

    const SDbDataForTransmit sentItem = frame.rows;
    const QString success = TX_STATUS_NAMES.at(LR::LRTxStatus_SUCCESS);
    if (err == success) {
        LR::sendDbRequest(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(sentItem)});
        packet.resetToDefaults();
    } else {
        // Its TX_ACK may come after the wait and tell that it went out, this session gone or not.
        signalHub()->keepWaitedOutFrame(packet, sentItem, frame.token);
    }

    if (devClass == LR::LRDeviceClass_C) {
        // Computed before the branches below, because the direct call of transmitTimeoutSlot also
        // starts classTimer with this value.
        classCRetryMs = classCRetryAfter(err);
        // Only an immediate frame counts as a refusal, and the gateway is listed once. SUCCESS and
        // retry words leave the list as it is, since they say nothing lasting about the gateway.
        if (err != success && !classCRetryWord(err) && txpk.imme && !refusedBy.contains(packet.gatewayId))
            refusedBy.append(packet.gatewayId);
        if (packet.session.useDownlinkQueueClassC) {
            // The status wait is over early, so its timer is stopped and its handler run by hand.
            // In TxState_waitStatus that call frees busy and schedules the class C retry after
            // classCRetryMs.
            transmitTimer.stop();
            transmitTimeoutSlot();
            packet.resetToDefaults();
            return;
        }
        if (classCRetryWord(err)) {
            LOG_INFO(QStringLiteral("DEBUG: Receive [%1] error from GW - next try to transmit").arg(err));
            {
                // Both flags change under one lock, and the inner scope releases it before the
                // timers are touched.
                QMutexLocker lock(&busyMutex);
                busy = false;
                immeReady = false;
            }
            classState = ClassState_classCRetry;
            classTimer.start(int(classCRetryMs));
            LOG_DEBUG_INFO(QStringLiteral("CLASS_C timeout [%1]ms").arg(classCRetryMs));
            restartSelfTest();
            transmitTimer.stop();
            return;
        }
        if (err == success)
            return;
        // The item is given up; its MAC rows never went out and wait for a later downlink: through
        // another gateway, or the next uplink's reply.
        SDbDataForTransmit givenUp = sentItem;
        givenUp.macRows.clear();
        LOG_DEBUG_INFO(QStringLiteral("Delete data: ts[%1], EUI[%2]").arg(givenUp.timeRx).arg(givenUp.devEui));
        LR::sendDbRequest(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(givenUp)});
        return;
    }

    // From here on only class A is left: a class C status has returned in each branch above.
    if (devClass != LR::LRDeviceClass_A) {
        LOG_ERR(QStringLiteral("DEV[") + device + QStringLiteral("] Unsupport devClass[") +
                QString::number(devClass) + QStringLiteral("]!"));
        finishProcessing();
        return;
    }
    // Only a downlink in RX1 has a later window to fall back on. With any other rxWindow the
    // session ends, whatever the status says.
    if (packet.session.rxWindow != 1) {
        LOG_DEBUG_ERROR(QStringLiteral("DEV[") + device + QStringLiteral("] Unsupport RX window2!"));
        finishProcessing();
        return;
    }
    if (!classARetryWord(err)) {
        finishProcessing();
        return;
    }

    // RX1 failed: the same downlink once more in RX2.
    packet.gatewayId.clear();
    packet.session.rxWindow = 2;
    const int delay2 = rx2DelaySeconds();
    // RX2 is counted from the uplink, not from this status. With delay2 at 2 and 1200 ms gone
    // since the uplink, 800 ms remain; at windowMarginMs or less the frame could not be out in
    // time.
    const int64_t remaining = int64_t(delay2) * 1000 - elapsedSinceUplink();
    if (remaining <= windowMarginMs) {
        LOG_INFO(QStringLiteral("%1 - RX2 transmittion failed - is too late").arg(device));
        finishProcessing();
        return;
    }
    aimAtRx2(delay2);
    // Too early to hand the frame over. The timer runs for the part above largestTimerMs, and
    // TxState_idle makes its timeout send the frame, now with rxWindow 2.
    if (remaining > largestTimerMs) {
        txState = TxState_idle;
        startTransmitTimer(remaining - largestTimerMs);
        return;
    }
    // The RX2 retry is sent without a line of its own.
    if (!sendAttempt(retryStatusWaitMs, {}))
        awaitFreeGateway({}, QString(), remaining);
}

// Books the status of a frame that is no longer the awaited one. It fills a copy of the frame's
// own record, so that packet keeps describing the current attempt, and the caller has already
// taken the frame out of framesOut. Its last step lets a postponed session end or class C cycle go
// ahead.
void CRxDeferredPacket::frameOutStatus(const SFrameOut &frame, const QString &err)
{
    SDbFullPacketInfo row = frame.record;
    row.packetStatus = err;
    row.gatewayId = QString::fromLatin1(frame.gateway.toHex().toUpper());
    row.direction = 1;
    row.ts = CLK::wallMs();
    LOG_INFO(QStringLiteral("DEV[%1] downlink FCnt %2 via GW[%3], out when an uplink came: %4")
                 .arg(device)
                 .arg(row.fcnt)
                 .arg(row.gatewayId, err));
    row.printUplinkLine();
    if (!row.type.isEmpty())
        storeFcntOut(row);
    emit newOnlineDataReceived(row);

    // A frame carries rows if it has a queued item, told by timeRx above 0, or at least one MAC
    // row. A frame with neither leaves nothing to try again.
    const bool carriesRows = frame.rows.timeRx > 0 || !frame.rows.macRows.isEmpty();
    if (err == TX_STATUS_NAMES.at(LR::LRTxStatus_SUCCESS)) {
        LR::sendDbRequest(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(frame.rows)});
    } else {
        signalHub()->keepWaitedOutFrame(row, frame.rows, frame.token);
        const bool retry = classCRetryWord(err);
        if (devClass == LR::LRDeviceClass_C && !retry && frame.imme && !refusedBy.contains(row.gatewayId))
            refusedBy.append(row.gatewayId);
        // Without the class C queue, a failure that no retry can cure drops the item, as
        // packetSendStatusSlot does for the awaited frame. A retry word or a frame with MAC rows
        // only falls through to the branch below.
        if (devClass == LR::LRDeviceClass_C && !retry && !row.session.useDownlinkQueueClassC && frame.rows.timeRx > 0) {
            // Given up as its own status says; its MAC rows never went out and stay.
            SDbDataForTransmit givenUp = frame.rows;
            givenUp.macRows.clear();
            LOG_DEBUG_INFO(QStringLiteral("Delete data: ts[%1], EUI[%2]").arg(givenUp.timeRx).arg(givenUp.devEui));
            LR::sendDbRequest(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(givenUp)});
        } else if (carriesRows && endAfterFramesOut) {
            // Its rows stay queued: the session does not end before they had another try.
            endAfterFramesOut = false;
            cycleAfterFramesOut = true;
        }
    }
    framesOutSettled();
}

// Forgets frames whose status is overdue, so that they cannot hold up the end of the session. The
// awaited frame stays even when past untilMs, because the TxState_waitStatus timeout removes that
// one. The monotonic clock keeps a change of the system time from expiring frames early.
void CRxDeferredPacket::dropExpiredFramesOut()
{
    const int64_t now = CLK::monotonicMs();
    framesOut.removeIf([this, now](const SFrameOut &frame) { return frame.serial != awaitedFrame && frame.untilMs < now; });
}

// True while a frame that is still out carries a queued item or MAC rows, whose fate is then open.
// Expired frames are dropped first and do not count.
bool CRxDeferredPacket::queueFrameOut()
{
    dropExpiredFramesOut();
    return std::any_of(framesOut.cbegin(), framesOut.cend(), [](const SFrameOut &frame) {
        return frame.rows.timeRx > 0 || !frame.rows.macRows.isEmpty();
    });
}

// Carries out what was put off until the frames out had their statuses. A pending new cycle goes
// before a pending end, and with neither flag set nothing happens.
void CRxDeferredPacket::framesOutSettled()
{
    if (deleted)
        return;
    if (cycleAfterFramesOut) {
        // The flag stays set here, so the next status to come tries again. Starting the cycle now
        // could pick up rows that a frame still out may have delivered.
        if (queueFrameOut())
            return;
        cycleAfterFramesOut = false;
        classState = ClassState_classCRequest;
        classTimer.start(0);
        restartSelfTest();
        return;
    }
    if (!endAfterFramesOut)
        return;
    dropExpiredFramesOut();
    if (framesOut.isEmpty())
        finishProcessing();
}

// Gives a downlink counter above the last one sent. The signed difference keeps the order right
// across the 32-bit wrap: with lastFcntOut 10, 8 and 10 both become 11 and 12 stays 12; with
// lastFcntOut 0xFFFFFFFF, 0 differs by +1 and stays 0.
uint32_t CRxDeferredPacket::aboveFcntOut(uint32_t fcnt) const
{
    if (fcntOutKnown && int32_t(fcnt - lastFcntOut) <= 0)
        return lastFcntOut + 1;
    return fcnt;
}

// Stores the newest counter known rather than that of the reported frame: if 9 went out and the
// status of 7 comes late, 9 is stored. The frame's own counter is used only while fcntOutKnown is
// false.
void CRxDeferredPacket::storeFcntOut(const SDbFullPacketInfo &frame)
{
    // A frame whose status comes after a newer frame went out must not set the stored counter back.
    const uint32_t fcnt = fcntOutKnown ? lastFcntOut : frame.fcnt;
    LR::sendDbRequest(DB_UNI::DbReq_updateDeviceDownCounter,
                      {QString::fromLatin1(frame.session.devEui.toHex().toUpper()), QVariant::fromValue(fcnt),
                       QVariant::fromValue(frame.session.devAddress)});
}

// One timer serves all the waits of a transmission, and txState tells which of them has run out:
// the moment to send, the wait for a free gateway, the wait for a status, or the pause before the
// next class C attempt. Code that starts the timer must therefore have set the matching state.
void CRxDeferredPacket::transmitTimeoutSlot()
{
    if (!gatewayPoolReady(SESSION_LOG_SITE))
        return;
    switch (txState) {
    case TxState_idle: {
        LOG_DEBUG_INFO(QStringLiteral("%1 Initiate tx").arg(device));
        const bool classC = devClass == LR::LRDeviceClass_C;
        const SSendLine line{SESSION_LOG_SITE, device + (classC ? QStringLiteral("  CLASS_C ") : QStringLiteral("  ")),
                             classC ? QString() : QStringLiteral(" on RX%1").arg(packet.session.rxWindow)};
        // For class A the status wait spans the window delay plus a reserve, so a delay of 1 s
        // gives 1000 ms plus statusWaitExtraMs. Other classes have no window and use a fixed wait.
        if (sendAttempt(devClass == LR::LRDeviceClass_A ? int64_t(windowDelaySeconds()) * 1000 + statusWaitExtraMs
                                                        : int64_t(retryStatusWaitMs),
                        line))
            return;
        if (devClass == LR::LRDeviceClass_A) {
            int64_t remaining = int64_t(windowDelaySeconds()) * 1000 - elapsedSinceUplink();
            // If the window has already passed, the wait still gets a short positive length: a
            // delay of 1 s with 1040 ms gone gives -40, which becomes 30.
            if (remaining < 0) {
                LOG_WARN(QStringLiteral("[%1] Negative period detected!").arg(device));
                remaining = 30;
            }
            awaitFreeGateway(SESSION_LOG_SITE, device + QStringLiteral(" "), remaining);
            restartSelfTest();
        } else if (devClass == LR::LRDeviceClass_C) {
            // Without the class C queue nobody tries again later, so the failure is reported and
            // the session ends. With it the item stays for another attempt after a pause.
            if (!packet.session.useDownlinkQueueClassC) {
                const QString word = TX_STATUS_NAMES.at(LR::LRTxStatus_NO_VACANT_GW);
                packet.printGatewayLine(word);
                emitOnlineData(word);
                finishProcessing();
            } else {
                classCBackoff(SESSION_LOG_SITE, device + QStringLiteral(" "), 1000, 1000);
            }
        }
        return;
    }
    case TxState_waitGateway: {
        traceFreeGateway();
        if (devClass != LR::LRDeviceClass_A)
            return;
        const QString noGateway = TX_STATUS_NAMES.at(LR::LRTxStatus_NO_VACANT_GW);
        // RX2 is the last window, so its expiry is reported as NO_VACANT_GW and ends the session.
        if (packet.session.rxWindow != 1) {
            LOG_WARN(QStringLiteral("DEV[") + device + QStringLiteral("] RX2 window is timeout!"));
            emitOnlineData(noGateway);
            packet.printGatewayLine(noGateway);
            finishProcessing();
            return;
        }
        LOG_INFO(QStringLiteral("%1 RX1 window is timeout! Try send via RX2").arg(device));
        storeOtaaSession();
        packet.session.rxWindow = 2;
        const int delay2 = rx2DelaySeconds();
        const int64_t remaining2 = int64_t(delay2) * 1000 - elapsedSinceUplink();
        if (remaining2 <= windowMarginMs) {
            LOG_INFO(QStringLiteral("%1 Is too late to send via RX2").arg(device));
            const QString late = TX_STATUS_NAMES.at(LR::LRTxStatus_LATENCY_ERR);
            emitOnlineData(late);
            packet.printGatewayLine(late);
            finishProcessing();
            return;
        }
        aimAtRx2(delay2);
        // As after a failed RX1 status: sleep for the excess, then let the TxState_idle branch
        // send. With delay2 at 6 and 1000 ms gone, remaining2 is 5000 and the timer runs for 5000
        // minus largestTimerMs.
        if (remaining2 > largestTimerMs) {
            LOG_WARN(QStringLiteral("DEV[") + device + QStringLiteral("] Is too early to init tx on RX") +
                     QString::number(packet.session.rxWindow) + QStringLiteral(". Waiting for begin"));
            txState = TxState_idle;
            startTransmitTimer(remaining2 - largestTimerMs);
            restartSelfTest();
            return;
        }
        if (!gatewayPoolReady(SESSION_LOG_SITE))
            return;
        if (!sendAttempt(int64_t(windowDelaySeconds()) * 1000 + statusWaitExtraMs,
                         {SESSION_LOG_SITE, device + QStringLiteral(" "), QString(), CONS::ELogKind::Warn})) {
            awaitFreeGateway(SESSION_LOG_SITE, device + QStringLiteral(" "), remaining2);
            restartSelfTest();
        }
        return;
    }
    case TxState_waitStatus: {
        {
            // busy is released on both outcomes, with or without a status, before any follow-up is
            // scheduled.
            QMutexLocker lock(&busyMutex);
            busy = false;
        }
        // Its wait is over: a status still to come finds no frame.
        if (!txStatusReceived && awaitedFrame != 0)
            framesOut.removeIf([this](const SFrameOut &frame) { return frame.serial == awaitedFrame; });
        awaitedFrame = 0;
        // packetSendStatusSlot has already recorded the result, so only the class C retry is left
        // to schedule. Class A needs nothing more here.
        if (txStatusReceived) {
            if (devClass == LR::LRDeviceClass_C) {
                classTimer.start(int(classCRetryMs));
                classState = ClassState_classCRetry;
                LOG_DEBUG_INFO(QStringLiteral("CLASS_C timeout [%1]").arg(classCRetryMs));
                restartSelfTest();
            }
            return;
        }
        if (devClass == LR::LRDeviceClass_A) {
            // Both class A cases end the session, but only the one without immeReady is also
            // reported, as NO_VACANT_GW.
            if (immeReady) {
                LOG_WARN(QStringLiteral("DEV[") + device + QStringLiteral("] Timeout of waiting data transmition!"));
                finishProcessing();
            } else {
                LOG_WARN(QStringLiteral("DEV[") + device +
                         QStringLiteral("] Invalid waiting of receiving status of transmition [CLASS_A]"));
                const QString noGateway = TX_STATUS_NAMES.at(LR::LRTxStatus_NO_VACANT_GW);
                emitOnlineData(noGateway);
                packet.printGatewayLine(noGateway);
                finishProcessing();
            }
        } else if (devClass == LR::LRDeviceClass_C) {
            if (!immeReady)
                LOG_WARN(device +
                         QStringLiteral(" Invalid waiting of receiving status of transmition [CLASS_C]. Go to next packet"));
            // No status came, so classCRetryMs holds nothing about this attempt and a fixed second
            // is used instead.
            classTimer.start(1000);
            classState = ClassState_classCRetry;
            LOG_DEBUG_INFO(QStringLiteral("CLASS_C timeout [%1]").arg(1000));
            restartSelfTest();
        }
        return;
    }
    case TxState_waitWindow: {
        LOG_INFO(device + QStringLiteral(" CLASS_C next attempt is begin"));
        SDbDevValidRequest request;
        // The device is looked up afresh before each further class C attempt, and the attempt goes
        // on in classCValidateDeviceResult. No uplink stands behind this request, hence the
        // counter of 0.
        request.devAddress = packet.session.devAddress;
        request.fcnt = 0;
        LR::sendDbRequest(DB_UNI::DbReq_validateDevice, {QVariant::fromValue(request)}, this,
                          "classCValidateDeviceResult");
        return;
    }
    default:
        return;
    }
}

// Uses a freed gateway for the downlink that waits in TxState_waitGateway. In any other state the
// report is out of date and only ends the tracing. macBs is just logged: sendAttempt is not told
// which gateway became free.
void CRxDeferredPacket::baseStationIsFreeSlot(QByteArray macBs)
{
    if (!gatewayPoolReady(SESSION_LOG_SITE))
        return;
    if (txState != TxState_waitGateway) {
        untraceFreeGateway();
        return;
    }
    LOG_INFO(QStringLiteral("%1 BS is free [%2]").arg(device, QString::fromLatin1(macBs.toHex())));
    if (!sendAttempt(int64_t(packet.session.rxWindow == 1 ? packet.session.delayRx1 : packet.session.delayRx2) * 1000 +
                         statusWaitExtraMs,
                     {SESSION_LOG_SITE, device + QStringLiteral(" ")})) {
        // Tracing and txState are left alone, so the next free gateway gives another try.
        LOG_INFO(QStringLiteral("%1 Can't tx now").arg(device));
        return;
    }
    untraceFreeGateway();
}
