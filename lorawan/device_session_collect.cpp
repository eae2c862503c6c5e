// Collection window of a device session: the copies of one uplink from several gateways.
#include "lorawan/device_session.h"

#include "common/clock.h"
#include "common/logging.h"
#include "db/requests/request_types.h"
#include "lorawan/mac_db_request.h"

#include <QSet>

namespace {

QString euiText(const QByteArray &eui)
{
    return QString::fromLatin1(eui.toHex().toUpper());
}

}  // namespace

void CRxDeferredPacket::appendDataPacketSlot(SDbFullPacketInfo dataPacket)
{
    if (!collectMutex.tryLock()) {
        LOG_INFO(QStringLiteral("Drop packet for [%1]").arg(euiText(dataPacket.session.devEui)));
        return;
    }
    uplinkCopies.append(dataPacket);
    collectMutex.unlock();
    openCollectWindow(dataPacket.arrivalMs);
}

void CRxDeferredPacket::appendJoinRequestSlot(SDbDevRegisterResponseValidate joinRequest, SDbFullPacketInfo dataPacket)
{
    if (!collectMutex.tryLock()) {
        LOG_INFO(QStringLiteral("Drop packet for [%1]").arg(euiText(joinRequest.devEui)));
        return;
    }
    joinRequests.append(joinRequest);
    uplinkCopies.append(dataPacket);
    collectMutex.unlock();
    joinCollecting = true;
    openCollectWindow(dataPacket.arrivalMs);
}

void CRxDeferredPacket::openCollectWindow(int64_t arrivalMs)
{
    // A frame still being handled keeps its timers: the next one waits for it. A downlink that
    // waited for its window is abandoned; one already handed to a gateway is followed beside the
    // uplink to its status.
    if (!frameInProcess) {
        classTimer.stop();
        transmitTimer.stop();
        awaitedFrame = 0;
    }
    cycleAfterFramesOut = false;
    endAfterFramesOut = false;
    collectTimer.start(collectWindowMs);
    pollingForFrame = false;
    restartSelfTest();
    {
        QMutexLocker lock(&busyMutex);
        busy = true;
        immeReady = false;
    }
    const int64_t now = CLK::monotonicMs();
    // The windows open when the uplink ends at the device: its earliest copy is the nearest to
    // that moment, however long the copies then waited for their lookups.
    const int64_t arrived = arrivalMs != 0 && arrivalMs <= now ? arrivalMs : now;
    if (firstCopyTime == 0) {
        firstCopyTime = now;
        ++collectWindowCount;
        windowRefTime = arrived;
        if (!frameInProcess)
            rxRefTime = arrived;
        return;
    }
    windowRefTime = qMin(windowRefTime, arrived);
    if (!frameInProcess)
        rxRefTime = qMin(rxRefTime, arrived);
    if (now - firstCopyTime > collectCapMs - 1) {
        // The window closes once: the cap takes over from the collect timer.
        collectTimer.stop();
        emit immeTimeoutSignal();
    }
}

void CRxDeferredPacket::timeoutSlot()
{
    nextFrameQueued = false;
    // A window closed by the cap leaves no second close behind.
    collectTimer.stop();
    // The device's next frame waits until this one is handled; its window stays open meanwhile,
    // so that its late copies still join it. A handling that never ended (a lost answer) holds it
    // no longer than the watchdog's period.
    if (frameInProcess) {
        if (CLK::monotonicMs() - frameStartMs < selfTestIntervalMs) {
            collectTimer.start(nextFramePollMs);
            pollingForFrame = true;
            return;
        }
        LOG_WARN(QStringLiteral("%1 The previous frame's handling did not end in %2 ms: the next frame is handled")
                     .arg(device)
                     .arg(selfTestIntervalMs));
        storeOwedRow();
        frameInProcess = false;
    }
    pollingForFrame = false;
    firstCopyTime = 0;
    QMutexLocker lock(&collectMutex);
    if (uplinkCopies.isEmpty()) {
        finishProcessing();
        return;
    }
    // Only the copies of one frame are merged: a device that sent again before the window closed
    // has its next frame handled after this one, never folded into it.
    {
        const SDbFullPacketInfo &first = uplinkCopies.first();
        const bool join = first.mType == 0;
        const uint32_t counter = first.fcnt;
        frameCopies.clear();
        QList<SDbFullPacketInfo> later;
        for (SDbFullPacketInfo &copy : uplinkCopies) {
            if ((copy.mType == 0) == join && (join || copy.fcnt == counter))
                frameCopies.append(std::move(copy));
            else
                later.append(std::move(copy));
        }
        uplinkCopies.swap(later);
    }
    frameInProcess = true;
    ++frameSerial;
    const int64_t now = CLK::monotonicMs();
    frameStartMs = now;
    rxRefTime = 0;
    for (const SDbFullPacketInfo &copy : std::as_const(frameCopies))
        if (copy.arrivalMs != 0 && copy.arrivalMs <= now)
            rxRefTime = rxRefTime == 0 ? copy.arrivalMs : qMin(rxRefTime, copy.arrivalMs);
    if (rxRefTime == 0)
        rxRefTime = windowRefTime;

    packet.resetToDefaults();
    classTimer.stop();
    transmitTimer.stop();
    awaitedFrame = 0;
    rxGwList.clear();

    QStringList gateways;
    gateways.reserve(frameCopies.size());
    for (const SDbFullPacketInfo &copy : std::as_const(frameCopies)) {
        const QString id = copy.gatewayId.toUpper();
        gateways.append(id);
        rxGwList.insert(id, copy.tmst);
    }
    SDbFullPacketInfo merged = frameCopies.first();
    merged.gatewayId = gateways.join(QLatin1Char('+'));

    if (merged.mType == 0) {
        joinCollecting = false;
        for (const SDbFullPacketInfo &copy : std::as_const(frameCopies))
            copy.printUplinkLine();
        merged.type = PACKET_TYPE_NAMES.at(LR::LRPacketType_JOIN_REQ);
        emit newOnlineDataReceived(merged);
        if (joinRequests.isEmpty()) {
            LOG_WARN(QStringLiteral(" [") + device + QStringLiteral("] Invalid device JOIN_REQ packets!"));
            finishProcessing();
            return;
        }
        const SDbDevRegisterResponseValidate registration = joinRequests.first();
        joinRequests.clear();
        LR::sendDbRequest(DB_UNI::DbReq_getUniqueDeviceAddresOtaa, {QVariant::fromValue(networkId), device}, this,
                          "joinPacketVerifResult",
                          {QVariant::fromValue(registration), QVariant::fromValue(merged), frameSerial});
        return;
    }

    for (const SDbFullPacketInfo &copy : std::as_const(frameCopies))
        copy.printUplinkLine();
    rowOwed = true;
    owedRow = SDbFullPacketInfo();
    QString type = PACKET_TYPE_NAMES.at(merged.mType == 4 ? LR::LRPacketType_CONF_UP : LR::LRPacketType_UNCONF_UP);
    if (merged.session.fcntRepeated)
        type = QStringLiteral("REPEAT") + type.remove(QLatin1Char('_'));
    merged.type = type;

    packet.mType = 3;
    packet.data.clear();
    packet.session = merged.session;
    packet.ts = CLK::wallMs();
    packet.fcnt = getDownlinkFcnt(merged);
    packet.port = 0;
    packet.direction = 1;
    packet.macData = DB::SDbMacPacketInfo();

    if (merged.macData.hasData)
        uplinkPacketGetMacDataResult(SDbBufferMacParam(), {QVariant::fromValue(merged)});
    else
        checkAdrRoutineAndTxPrepare(QByteArray(), merged);
}

void CRxDeferredPacket::endFrameHandling()
{
    frameInProcess = false;
    rowOwed = false;
    takeWaitingFrame();
}

void CRxDeferredPacket::takeWaitingFrame()
{
    // A window still taking copies closes by itself; one that only waited for this frame, now.
    if (uplinkCopies.isEmpty() || (collectTimer.isActive() && !pollingForFrame))
        return;
    collectTimer.stop();
    queueNextFrame();
}

void CRxDeferredPacket::queueNextFrame()
{
    if (nextFrameQueued)
        return;
    nextFrameQueued = true;
    emit immeTimeoutSignal();
}

int CRxDeferredPacket::uplinksHeld()
{
    // The frame being handled until its row is made, and the frames whose copies wait.
    QMutexLocker lock(&collectMutex);
    const bool current = (frameInProcess || rowOwed) && !frameCopies.isEmpty();
    QSet<qint64> frames;
    for (const SDbFullPacketInfo &copy : std::as_const(uplinkCopies)) {
        const qint64 frame = copy.mType == 0 ? -1 : qint64(copy.fcnt);
        // A late copy of the frame being handled makes no row of its own.
        if (current && frame == (frameCopies.first().mType == 0 ? -1 : qint64(frameCopies.first().fcnt)))
            continue;
        frames.insert(frame);
    }
    return int(frames.size()) + (rowOwed ? 1 : 0);
}
