/*
 * Drives the reply to one device's frame: choosing a gateway, handing over the downlink, and
 * waiting for a status, a receive window or a free gateway. sendAttempt calls tryToTx, which
 * registers for the status before sending, and then awaitStatus, which remembers the frame in
 * framesOut and starts transmitTimer; txState says what that timer is waiting for.
 * finishProcessing is the common end: it takes the next waiting frame, stays on for frames still
 * out, or marks the session deleted and announces it.
 */
#include "lorawan/device_session.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/single_instance.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_pool.h"
#include "lorawan/mac_db_request.h"
#include "lorawan/session_signal_hub.h"

#include <cmath>
#include <cstdlib>

int CRxDeferredPacket::collectWindowMs = 200;
int CRxDeferredPacket::collectCapMs = 400;
int CRxDeferredPacket::selfTestIntervalMs = 20000;
int CRxDeferredPacket::statusWaitExtraMs = 2500;
int CRxDeferredPacket::retryStatusWaitMs = 5000;
// Subtracted from the window's moment in sendByMs, so the downlink is handed over ahead of it.
int CRxDeferredPacket::windowMarginMs = 30;
int CRxDeferredPacket::repeatWaitFirstMs = 2000;
int CRxDeferredPacket::repeatWaitMaxMs = 60000;
// Added in awaitStatus to a slow gateway's own wait, as time for its status to arrive.
int CRxDeferredPacket::statusTravelMs = 1000;
int CRxDeferredPacket::cycleItemHoldMs = 0;

CRxDeferredPacket::CRxDeferredPacket(QByteArray devEui_, uint32_t networkId_, LR::ELRDeviceClass devClass_,
                                     CRxDeferredPacket::ERxDeferPacketInitialState initialState)
    : devEui(devEui_),
      device(QString::fromLatin1(devEui_.toHex().toUpper())),
      devClass(devClass_),
      networkId(networkId_)
{
    txState = TxState_idle;
    // Only the low 17 bits count. A setting of 0, or one that masks to 0 such as 0x20000, falls
    // back to the number carried by the setting's definition.
    networkArbitraryId = CSettings::value(SETTINGS::LORA_NETWORK_ARBITRARY_ID).toUInt() & 0x1FFFF;
    if (networkArbitraryId == 0)
        networkArbitraryId = SETTINGS::LORA_NETWORK_ARBITRARY_ID.number;
    // All window times are counted from here on the monotonic clock, so a change of the wall clock
    // cannot shift them.
    rxRefTime = CLK::monotonicMs();

    for (QTimer *timer : {&collectTimer, &classTimer, &transmitTimer}) {
        // Member timers are not children by themselves; with a parent they follow the session if
        // it is moved to another thread.
        timer->setParent(this);
        timer->setSingleShot(true);
    }
    // A coarse timer may fire up to 5 % early, inside the class C interval.
    classTimer.setTimerType(Qt::PreciseTimer);
    connect(&collectTimer, &QTimer::timeout, this, &CRxDeferredPacket::timeoutSlot);
    connect(&classTimer, &QTimer::timeout, this, &CRxDeferredPacket::classTimeoutSlot);
    connect(&transmitTimer, &QTimer::timeout, this, &CRxDeferredPacket::transmitTimeoutSlot);
    collectTimer.setInterval(collectWindowMs);

    if (devClass == LR::LRDeviceClass_C) {
        classState = initialState == RxDeferInit_uplink ? ClassState_classCUplink : ClassState_classCIdle;
    } else if (devClass == LR::LRDeviceClass_A) {
        collectTimer.start();
        classState = ClassState_classA;
    } else {
        classState = ClassState_classA;
    }

    selfTestTimer.setParent(this);
    selfTestTimer.setSingleShot(false);
    // Set up but not started here; restartSelfTest starts it.
    selfTestTimer.setInterval(selfTestIntervalMs);
    connect(&selfTestTimer, &QTimer::timeout, this, &CRxDeferredPacket::selTestTimerSlot);

    // Queued, so the slot runs from the session's own event loop after the emitter has gone on,
    // even when the signal comes from another thread.
    connect(this, &CRxDeferredPacket::immeTimeoutSignal, this, &CRxDeferredPacket::timeoutSlot, Qt::QueuedConnection);
}

CRxDeferredPacket::~CRxDeferredPacket()
{
    // Takes the session off the signal hub, which was given its pointer.
    untraceStatus();
    untraceFreeGateway();
}

bool CRxDeferredPacket::isBusy()
{
    QMutexLocker lock(&busyMutex);
    if (busy && immeReady) {
        // A busy session still counts as free when it is ready for an immediate downlink and
        // nobody holds collectMutex. tryLock only probes: it cannot block while busyMutex is held,
        // and the lock is returned at once, so the answer is a snapshot.
        if (collectMutex.tryLock()) {
            collectMutex.unlock();
            return false;
        }
    }
    return busy;
}

void CRxDeferredPacket::finishProcessing()
{
    frameInProcess = false;
    rowOwed = false;
    // The device's next frame, waiting for this one, is handled in this session.
    if (!deleted && !uplinkCopies.isEmpty()) {
        // Stopped first, so a timeout meant for the finished frame cannot act on the next one.
        classTimer.stop();
        transmitTimer.stop();
        awaitedFrame = 0;
        takeWaitingFrame();
        return;
    }
    // A frame already handed to a gateway still gets its row and its queue rows' end: the session
    // lasts until its status, or its wait's end.
    awaitedFrame = 0;
    dropExpiredFramesOut();
    if (!deleted && devClass == LR::LRDeviceClass_C && !framesOut.isEmpty()) {
        endAfterFramesOut = true;
        cycleAfterFramesOut = false;
        classTimer.stop();
        transmitTimer.stop();
        {
            // Once both flags are cleared isBusy reports the session as free, although it stays
            // alive for its frames out. The inner scope releases the mutex before the timer is
            // touched.
            QMutexLocker lock(&busyMutex);
            busy = false;
            immeReady = false;
        }
        // The self-test timer is what later checks the frames out, through framesOutSettled.
        restartSelfTest();
        return;
    }
    endAfterFramesOut = false;
    // Set before the signal, so a directly connected slot already sees the session as ended.
    deleted = true;
    collectTimer.stop();
    classTimer.stop();
    transmitTimer.stop();
    emit timeoutLifetime();
}

void CRxDeferredPacket::storeOwedRow()
{
    if (!rowOwed || owedRow.session.devEui.isEmpty())
        return;
    // Cleared before the signal goes out, so a slot that leads back here cannot store the row
    // twice.
    rowOwed = false;
    // Its counters too, as the reply's preparation stores them: the frame was taken.
    if (!owedRow.session.fcntRepeated)
        LR::sendDbRequest(DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(owedRow)});
    emit newOnlineDataReceived(owedRow);
    owedRow = SDbFullPacketInfo();
}

void CRxDeferredPacket::emitOnlineData(const QString &status)
{
    packet.packetStatus = status;
    emit newOnlineDataReceived(packet);
}

void CRxDeferredPacket::selTestTimerSlot()
{
    // Only waiting for frames out: their waits have an end of their own.
    if (cycleAfterFramesOut || endAfterFramesOut) {
        framesOutSettled();
        // Settling may have ended the session, and a deleted one must not arm its timer again.
        if (!deleted)
            restartSelfTest();
        return;
    }
    // A planned class C wait is no stall: cut short, a wait meant to spare a failing gateway
    // would end every 20 s, and one for a slow gateway's status would frame its item again.
    if (classTimer.isActive() ||
        (devClass == LR::LRDeviceClass_C && txState == TxState_waitStatus && transmitTimer.isActive())) {
        restartSelfTest();
        return;
    }
    LOG_WARN(QStringLiteral("TEST EVENT:  device[%1], classState[%2], txState[%3], traceGw[%4], deleted[%5]")
                 .arg(device)
                 .arg(classState)
                 .arg(txState)
                 .arg(QString::fromLatin1(traceGw.toHex().toUpper()), deleted ? QStringLiteral("true")
                                                                               : QStringLiteral("false")));
    // No planned wait accounts for the silence, so the session is put into the retry state, and
    // classTimeoutSlot runs in one second to move it on.
    classState = ClassState_classCRetry;
    classTimer.start(1000);
    LOG_DEBUG_INFO(QStringLiteral("CLASS_C timeout [%1]ms").arg(1000));
    restartSelfTest();
}

uint32_t CRxDeferredPacket::getFcntClrThreshold()
{
    const uint32_t value = CSettings::value(SETTINGS::LORA_RESET_FCNT_THRESHOLD).toUInt();
    // The setting is held between 3 and 50000: 0 becomes 3, and 70000 becomes 50000.
    if (value > 50000)
        return 50000;
    if (value < 3)
        return 3;
    return value;
}

uint32_t CRxDeferredPacket::getDownlinkFcnt(SDbFullPacketInfo fullPacketInfo)
{
    const uint32_t fcnt = fullPacketInfo.fcnt;
    const uint32_t fcntDown = fullPacketInfo.session.fcntDown;
    const int resetEnable = CSettings::value(SETTINGS::LORA_RESET_FCNT_ENABLE).toInt();
    // An uplink counter of 0 or 1 while the downlink counter is already past 2 means the device
    // has started over, so its downlinks restart at 0 too. A repeated frame is no sign of that.
    if (resetEnable > 0 && fullPacketInfo.session.activation == 0 && !fullPacketInfo.session.fcntRepeated &&
        fcnt <= 1 && fcntDown > 2)
        return 0;
    // Wrapping subtraction read as signed gives the short distance across the 32-bit end: down 2
    // and up 0xFFFFFFFF are 3 apart. The 64-bit negation below keeps the most negative value from
    // overflowing.
    const int32_t signedDiff = static_cast<int32_t>(fcntDown - fcnt);
    const uint32_t d = signedDiff < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(signedDiff))
                                      : static_cast<uint32_t>(signedDiff);
    // Counters too far apart are realigned to the uplink. With a threshold of 3, up 10 and down 20
    // give 11, while up 10 and down 12 give 13.
    if (d > getFcntClrThreshold())
        return fcnt + 1;
    return fcntDown + 1;
}

void CRxDeferredPacket::serverErrorDeleteProcedure()
{
    const QString status = TX_STATUS_NAMES.at(LR::LRTxStatus_SERVER_INTERNAL_ERROR);
    emitOnlineData(status);
    packet.printGatewayLine(status);
    // Comes last, because finishing may move on to the device's next frame while the row and the
    // log line belong to this one.
    finishProcessing();
}

int CRxDeferredPacket::windowDelaySeconds() const
{
    // Joins have their own pair of delays. A window value other than 1 is treated as the second
    // window.
    const bool join = packet.mType == 1;
    if (packet.session.rxWindow == 1)
        return join ? packet.session.delayJoin1 : packet.session.delayRx1;
    return join ? packet.session.delayJoin2 : packet.session.delayRx2;
}

int CRxDeferredPacket::rx2DelaySeconds() const
{
    return packet.mType == 1 ? packet.session.delayJoin2 : packet.session.delayRx2;
}

int64_t CRxDeferredPacket::sendByMs() const
{
    // Zero means no deadline. Otherwise the microsecond offset is turned into milliseconds: an
    // uplink at 10000 with an offset of 1000000 and a margin of 30 gives 10970.
    return txpk.imme || txpk.tmstOffset <= 0 ? 0 : rxRefTime + txpk.tmstOffset / 1000 - windowMarginMs;
}

QByteArray CRxDeferredPacket::tryToTx()
{
    CAllBsHandler *pool = CAllBsHandler::getInstance();
    if (!pool)
        return QByteArray();
    // tmstOffset is the window's delay after the uplink: past this moment the gateway would get
    // the downlink too late for its just-in-time queue.
    txpk.sendByMs = sendByMs();
    // The gateway can acknowledge before this call returns: listen first. The status is queued to
    // this thread, so it is read only after the caller has named the chosen gateway.
    traceStatus(QByteArray());
    CAllBsHandler::SChoiceOutcome outcome;
    const QByteArray gateway = pool->tryToTxPacket(txpk, rxGwList, devEui, packet.forceGwId, passedOver(), &outcome);
    // Clearing the flag after the send loses nothing, since a status is delivered only once
    // control is back in the event loop.
    txStatusReceived = false;
    // Kept for awaitStatus, which builds the wait and the frame record from them.
    chosenGatewayWaitMs = outcome.statusWaitMs;
    chosenGatewayToken = outcome.token;
    choiceFoundOnlyRefusing = outcome.onlyPassedOver;
    return gateway;
}

void CRxDeferredPacket::logAt(const SLogSite &site, CONS::ELogKind kind, const QString &text)
{
    // A site without a signature makes the call silent.
    if (site.signature)
        CConsole::appendConsoleMsgSafely(CONS::makeLogMsg(kind, site.signature, site.line, text));
}

bool CRxDeferredPacket::sendAttempt(int64_t statusWaitMs, const SSendLine &line)
{
    const QByteArray gateway = tryToTx();
    // On false no state or timer was changed by awaitStatus, so the caller still has to choose the
    // next step.
    if (gateway.isEmpty())
        return false;
    awaitStatus(gateway, statusWaitMs, line);
    return true;
}

void CRxDeferredPacket::awaitStatus(const QByteArray &gateway, int64_t statusWaitMs, const SSendLine &line)
{
    logAt(line.site, line.kind,
          line.prefix + QStringLiteral("Send now is confirmed via [") + QString::fromLatin1(gateway.toHex()) +
              QStringLiteral("]") + line.suffix + QStringLiteral(". Waiting validation"));
    // Names the gateway at last; the registration made in tryToTx stays and is not repeated.
    traceStatus(gateway);
    txState = TxState_waitStatus;
    // A slow gateway waits longer than the session would: its status comes after that wait, and
    // until then the frame may still go out, so neither the cycle nor an uplink frames it again.
    if (devClass == LR::LRDeviceClass_C && chosenGatewayWaitMs > 0)
        statusWaitMs = qMax<int64_t>(statusWaitMs, chosenGatewayWaitMs + statusTravelMs);
    SFrameOut frame;
    frame.serial = ++framesOutSerial;
    // A copy, because packet can change for later frames while this one still waits for its
    // status.
    frame.record = packet;
    frame.rows = sentQueueItem();
    frame.gateway = gateway;
    frame.token = chosenGatewayToken;
    frame.imme = txpk.imme;
    frame.untilMs = CLK::monotonicMs() + statusWaitMs;
    framesOut.append(frame);
    // finishProcessing sets this to 0 when no frame is awaited.
    awaitedFrame = frame.serial;
    if (!packet.type.isEmpty()) {
        lastFcntOut = packet.fcnt;
        fcntOutKnown = true;
    }
    startTransmitTimer(statusWaitMs);
    restartSelfTest();
}

void CRxDeferredPacket::classCBackoff(const SLogSite &site, const QString &lineStart, int64_t waitMs,
                                      int64_t shownMs)
{
    const int64_t r = drawBackoffMs();
    txState = TxState_waitWindow;
    // waitMs moves the timer, while shownMs only changes the logged number: a draw of 500 with
    // waitMs 200 and shownMs 0 waits 700 ms and logs 500.
    startTransmitTimer(r + waitMs);
    restartSelfTest();
    logAt(site, CONS::ELogKind::Info, lineStart + QStringLiteral("CLASS_C Go to next attemp [%1]").arg(r + shownMs));
}

void CRxDeferredPacket::awaitFreeGateway(const SLogSite &site, const QString &lineStart, int64_t waitMs)
{
    logAt(site, CONS::ELogKind::Info, lineStart + QStringLiteral("Can't tx now. Trace baseStationIsFree signal"));
    traceFreeGateway();
    txState = TxState_waitGateway;
    // Bounds the wait, so the session moves on even if no gateway becomes free.
    startTransmitTimer(waitMs);
}

bool CRxDeferredPacket::gatewayPoolReady(const SLogSite &site)
{
    if (CAllBsHandler::getInstance())
        return true;
    logAt(site, CONS::ELogKind::Err, notInitedMessage("CAllBsHandler"));
    // This ends the current frame, so after a false result the caller has to return without using
    // packet.
    serverErrorDeleteProcedure();
    return false;
}

int64_t CRxDeferredPacket::elapsedSinceUplink() const
{
    return CLK::monotonicMs() - rxRefTime;
}

CSessionSignalHub *CRxDeferredPacket::signalHub()
{
    // Fetched on first use for the calling thread, so the first call has to come from the
    // session's own thread.
    if (!hub)
        hub = CSessionSignalHub::ofThisThread();
    return hub.data();
}

void CRxDeferredPacket::traceStatus(const QByteArray &gateway)
{
    traceGw = gateway;
    if (!tracingStatus)
        tracingStatus = signalHub()->traceStatus(this, devEui);
}

void CRxDeferredPacket::traceFreeGateway()
{
    if (!waitingFreeGateway)
        waitingFreeGateway = signalHub()->traceFreeGateway(this);
}

void CRxDeferredPacket::untraceStatus()
{
    // Tests hub directly instead of calling signalHub(), so that untracing, also from the
    // destructor, never fetches a hub just to leave it.
    if (tracingStatus && hub)
        hub->untraceStatus(this, devEui);
    tracingStatus = false;
}

void CRxDeferredPacket::untraceFreeGateway()
{
    if (waitingFreeGateway && hub)
        hub->untraceFreeGateway(this);
    waitingFreeGateway = false;
}

bool CRxDeferredPacket::waitsForFreeGateway() const
{
    // Both are needed: awaitStatus changes txState without removing the registration.
    return waitingFreeGateway && txState == TxState_waitGateway;
}

bool CRxDeferredPacket::couldUseGateway(const QByteArray &gateway) const
{
    // Past its moment the pool refuses the downlink anyway; its timer moves it on.
    const int64_t sendBy = sendByMs();
    if (sendBy != 0 && CLK::monotonicMs() > sendBy)
        return false;
    // The pool sends an immediate downlink through any gateway (or the one named), any other
    // only through a gateway that heard the uplink.
    const QString id = QString::fromLatin1(gateway.toHex().toUpper());
    if (txpk.imme)
        return packet.forceGwId.isEmpty() || packet.forceGwId.compare(id, Qt::CaseInsensitive) == 0;
    return rxGwList.contains(id);
}

bool CRxDeferredPacket::tookGateway(const QByteArray &gateway) const
{
    // The state is tested too, because traceGw keeps the last gateway's name after the wait is
    // over.
    return txState == TxState_waitStatus && traceGw == gateway;
}

void CRxDeferredPacket::startTransmitTimer(int64_t ms)
{
    // A moment already past becomes 0 and fires at the next turn of the event loop; the upper
    // bound keeps the cast to int in range.
    transmitTimer.start(static_cast<int>(qBound<int64_t>(0, ms, largestTimerMs)));
}

void CRxDeferredPacket::restartSelfTest()
{
    // Starting a running timer begins its interval anew, so each step forward postpones the stall
    // check.
    selfTestTimer.start(selfTestIntervalMs);
}

void CRxDeferredPacket::aimAtRx2(int delay2)
{
    // Seconds to microseconds, widened before multiplying so the product cannot overflow an int.
    txpk.tmstOffset = int64_t(delay2) * 1000000;
    txpk.freq = packet.session.freqRx2;
    txpk.sf = static_cast<uint8_t>(12 - packet.session.drRx2);
    // The packet repeats what is really sent, so the stored row shows the second window's
    // frequency and spreading factor.
    packet.freq = txpk.freq;
    packet.sf = txpk.sf;
    packet.ts = CLK::wallMs();
}

void CRxDeferredPacket::storeOtaaSession()
{
    if (otaaSession.devAddress == 0)
        return;
    LR::sendDbRequest(DB_UNI::DbReq_updateDeviceOtaaParameters, {QVariant::fromValue(otaaSession)});
    // Address 0 marks the session as handed over, so a later call does not send it again.
    otaaSession.devAddress = 0;
}

void CRxDeferredPacket::giveUp(const QString &status, const QString &lineSuffix)
{
    packet.printGatewayLine(status + lineSuffix);
    emitOnlineData(status);
    finishProcessing();
}

uint32_t CRxDeferredPacket::drawBackoffMs()
{
    CAllBsHandler *pool = CAllBsHandler::getInstance();
    const uint32_t g = pool ? (pool->getRandom() & 0xFFFF) : 0;
    // Scales 16 random bits to 0 to 2000 ms: 32768 gives 1000. Without a pool the draw is 0.
    return static_cast<uint32_t>(std::llround(g * 2000.0 / 65535.0));
}

SDbDataForTransmit CRxDeferredPacket::sentQueueItem() const
{
    // Built at sending time and kept in the frame record, so the queue rows can still be found
    // after packet has changed.
    SDbDataForTransmit item;
    item.isValid = true;
    item.devEui = QString::fromLatin1(packet.session.devEui.toHex().toUpper());
    item.data = packet.data;
    item.timeRx = packet.timeRx;
    item.macRows = packet.macRows;
    return item;
}
