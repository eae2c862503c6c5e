// Transmission status, transmit timer and free-gateway reports of a device session.
#include "lorawan/device_session.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/single_instance.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_pool.h"
#include "lorawan/mac_db_request.h"
#include "lorawan/session_signal_hub.h"


namespace {

bool classARetryWord(const QString &err)
{
    return err == TX_STATUS_NAMES.at(LR::LRTxStatus_COLLISION_ERR) ||
           err == TX_STATUS_NAMES.at(LR::LRTxStatus_NO_VACANT_GW) ||
           err == TX_STATUS_NAMES.at(LR::LRTxStatus_LATENCY_ERR);
}

bool classCRetryWord(const QString &err)
{
    return classARetryWord(err) || err == TX_STATUS_NAMES.at(LR::LRTxStatus_TOO_LARGE_GW_PING_ERR);
}

}  // namespace

void CRxDeferredPacket::packetSendStatusSlot(QByteArray _curMacBs, QByteArray _curDevEui, QString err)
{
    LOG_DEBUG_INFO(QStringLiteral("[%1] [%2] [%3]")
                       .arg(QString::fromLatin1(_curMacBs.toHex()), QString::fromLatin1(_curDevEui.toHex()), err));
    // Without the pool the session ends here: nothing further is done with this status.
    if (!gatewayPoolReady(SESSION_LOG_SITE))
        return;
    if (_curDevEui != packet.session.devEui || _curMacBs != traceGw)
        return;

    untraceStatus();
    txStatusReceived = true;
    inFlightUntilMs = 0;
    // An uplink meanwhile that needed no reply cleared the record of the frame out, not the
    // counter it took: the next frame must not take it again.
    const bool framed = !packet.type.isEmpty() || inFlightFramed;
    const uint32_t sentFcnt = packet.type.isEmpty() ? inFlightFcnt : packet.fcnt;
    inFlightFramed = false;

    packet.packetStatus = err;
    packet.gatewayId = QString::fromLatin1(_curMacBs.toHex().toUpper());
    packet.direction = 1;
    packet.ts = CLK::wallMs();
    packet.printUplinkLine();

    if (framed)
        LR::sendDbRequest(DB_UNI::DbReq_updateDeviceDownCounter,
                          {QString::fromLatin1(packet.session.devEui.toHex().toUpper()), QVariant::fromValue(sentFcnt),
                           QVariant::fromValue(packet.session.devAddress)});
    emit newOnlineDataReceived(packet);

    const SDbDataForTransmit sentItem = sentQueueItem();
    const QString success = TX_STATUS_NAMES.at(LR::LRTxStatus_SUCCESS);
    if (err == success) {
        LR::sendDbRequest(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(sentItem)});
        packet.resetToDefaults();
    } else {
        // Its TX_ACK may come after the wait and tell that it went out, this session gone or not.
        CSessionSignalHub::ofThisThread()->keepWaitedOutFrame(packet, sentItem);
    }

    if (devClass == LR::LRDeviceClass_C) {
        classCRetryMs = classCRetryAfter(err);
        if (err != success && !classCRetryWord(err) && txpk.imme && !refusedBy.contains(packet.gatewayId))
            refusedBy.append(packet.gatewayId);
        if (packet.session.useDownlinkQueueClassC) {
            transmitTimer.stop();
            transmitTimeoutSlot();
            packet.resetToDefaults();
            return;
        }
        if (classCRetryWord(err)) {
            LOG_INFO(QStringLiteral("DEBUG: Receive [%1] error from GW - next try to transmit").arg(err));
            {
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

    if (devClass != LR::LRDeviceClass_A) {
        LOG_ERR(QStringLiteral("DEV[") + device + QStringLiteral("] Unsupport devClass[") +
                QString::number(devClass) + QStringLiteral("]!"));
        finishProcessing();
        return;
    }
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
    const int64_t remaining = int64_t(delay2) * 1000 - elapsedSinceUplink();
    if (remaining <= windowMarginMs) {
        LOG_INFO(QStringLiteral("%1 - RX2 transmittion failed - is too late").arg(device));
        finishProcessing();
        return;
    }
    aimAtRx2(delay2);
    if (remaining > largestTimerMs) {
        txState = TxState_idle;
        startTransmitTimer(remaining - largestTimerMs);
        return;
    }
    // The RX2 retry is sent without a line of its own.
    if (!sendAttempt(retryStatusWaitMs, {}))
        awaitFreeGateway({}, QString(), remaining);
}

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
        if (sendAttempt(devClass == LR::LRDeviceClass_A ? int64_t(windowDelaySeconds()) * 1000 + statusWaitExtraMs
                                                        : int64_t(retryStatusWaitMs),
                        line))
            return;
        if (devClass == LR::LRDeviceClass_A) {
            int64_t remaining = int64_t(windowDelaySeconds()) * 1000 - elapsedSinceUplink();
            if (remaining < 0) {
                LOG_WARN(QStringLiteral("[%1] Negative period detected!").arg(device));
                remaining = 30;
            }
            awaitFreeGateway(SESSION_LOG_SITE, device + QStringLiteral(" "), remaining);
            restartSelfTest();
        } else if (devClass == LR::LRDeviceClass_C) {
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
            QMutexLocker lock(&busyMutex);
            busy = false;
        }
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
        LOG_INFO(QStringLiteral("%1 Can't tx now").arg(device));
        return;
    }
    untraceFreeGateway();
}
