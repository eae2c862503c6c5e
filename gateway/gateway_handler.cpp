#include "gateway/gateway_handler.h"

#include "common/clock.h"
#include "common/console.h"
#include "common/console_message.h"
#include "common/logging.h"
#include "common/lora_data_rate.h"
#include "common/random_generator.h"
#include "common/single_instance.h"
#include "gateway/packet_forwarder/txpk_json.h"

#include <QDateTime>
#include <QJsonValue>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <memory>

int CBsHandler::keepaliveIntervalMs = 300000;
int CBsHandler::latencyWindowMs = 30000;
int CBsHandler::tokenMemoryMs = 600000;
int CBsHandler::emptyTxpkReportDelayMs = 100;
unsigned CBsHandler::threadStackSize = 0;
int CBsHandler::threadStartWaitMs = 2000;
int CBsHandler::threadStartReportDelayMs = 0;

namespace {

QString upperHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}

// The largest latency a downlink's timing believes; more is taken as a failed measurement.
constexpr uint32_t maxLatencyMs = 10000;

uint16_t nextToken()
{
    const uint32_t value = CRandomGenerator::getInstance()->nextValue();
    return static_cast<uint16_t>(((value & 0xFFFFu) + (value >> 16)) & 0xFFFFu);
}

// A start of a timer of the handler's thread from any thread.
bool startTimerQueued(QTimer *timer, int intervalMs)
{
    return QMetaObject::invokeMethod(timer, "start", Qt::QueuedConnection, Q_ARG(int, intervalMs));
}

// A position is usable when it is a real point on the globe (southern and western ones too).
bool positionCounts(double latitude, double longitude)
{
    return std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90.0 && latitude <= 90.0 &&
           longitude >= -180.0 && longitude <= 180.0 && !(latitude == 0.0 && longitude == 0.0);
}

// The moment the datagram must leave the socket. The window's tmst counts from when the gateway
// heard the uplink, which reached this server one latency later; the downlink takes one more
// latency to reach the gateway. Both legs are the measured latency (half the round trip).
int64_t lastSendMoment(int64_t sendByMs, uint32_t latencyMs)
{
    if (sendByMs == 0)
        return 0;
    const int64_t roundTrip = 2 * int64_t(qMin<uint32_t>(latencyMs, maxLatencyMs));
    // 0 would mean "no limit".
    return sendByMs - roundTrip != 0 ? sendByMs - roundTrip : -1;
}

QString txAckResult(const QJsonObject &ack)
{
    static const QString errorKey = QStringLiteral("error");
    // Older forwarders acknowledge a frame sent without trouble with no "error" at all.
    if (!ack.contains(errorKey))
        return QStringLiteral("SUCCESS");
    const QString word = ack.value(errorKey).toString();
    if (word == QLatin1String("NONE"))
        return QStringLiteral("SUCCESS");
    if (word == QLatin1String("TOO_LATE") || word == QLatin1String("TOO_EARLY"))
        return QStringLiteral("TOO_LARGE_GW_PING_ERR");
    if (word == QLatin1String("COLLISION_PACKET"))
        return QStringLiteral("COLLISION_ERR");
    if (word == QLatin1String("COLLISION_BEACON"))
        return QStringLiteral("BEACON_COLLISION_ERR");
    if (word == QLatin1String("TX_FREQ"))
        return QStringLiteral("FREQ_ERR");
    if (word == QLatin1String("TX_POWER"))
        return QStringLiteral("POWER_ERR");
    LOG_DEBUG_WARN(QStringLiteral("Unknown state: [%1]").arg(word));
    return QStringLiteral("COLLISION_ERR");
}

}  // namespace

CBsHandler::CBsHandler(SDbBsParameters params, uint32_t networkId_)
    : QObject(nullptr), bsParam(std::move(params)), networkId(networkId_)
{
}

CBsHandler::~CBsHandler()
{
    threadStoppedSlot();
}

CBsHandler *CBsHandler::createObject(SDbBsParameters params, uint32_t networkId)
{
    QThread *thread = new QThread();
    // "gw-" and the EUI's last 12 hex digits: the 15 characters a Linux thread name holds.
    thread->setObjectName(QStringLiteral("gw-") + QString::fromLatin1(params.mac.toHex().toUpper()).right(12));
    if (threadStackSize > 0)
        thread->setStackSize(threadStackSize);
    auto permit = std::make_shared<QSemaphore>(0);
    const int reportDelayMs = threadStartReportDelayMs;
    const QMetaObject::Connection conn = QObject::connect(
        thread, &QThread::started, thread,
        [permit, reportDelayMs]() {
            if (reportDelayMs > 0)
                QThread::msleep(static_cast<unsigned long>(reportDelayMs));
            permit->release();
        },
        Qt::DirectConnection);
    // A thread given up below may still run later: it then ends at once and goes by itself.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
    // A thread the system refused is not running at once; one that has not reported its start
    // within the bound is given up: the pool thread never stands still for it any longer.
    const bool started = thread->isRunning() && permit->tryAcquire(1, threadStartWaitMs);
    QObject::disconnect(conn);
    if (!started) {
        thread->quit();
        if (!thread->isRunning())
            delete thread;
        return nullptr;
    }
    // Running: it ends only through destroyObject, which disposes of it itself.
    QObject::disconnect(thread, &QThread::finished, thread, &QObject::deleteLater);
    CBsHandler *handler = new CBsHandler(std::move(params), networkId);
    handler->moveToThread(thread);
    return handler;
}

void CBsHandler::initializeObject(CBsHandler *handler)
{
    if (!handler)
        return;
    if (!QMetaObject::invokeMethod(handler, "threadStartedSlot", Qt::BlockingQueuedConnection))
        LOG_DEBUG_ERROR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CBsHandler::destroyObject(CBsHandler *handler)
{
    if (!handler)
        return;
    QThread *thread = handler->thread();
    if (!QMetaObject::invokeMethod(handler, "threadStoppedSlot", Qt::BlockingQueuedConnection))
        LOG_DEBUG_ERROR(QString::fromLatin1(invalidInvokeMethodMessage()));
    if (thread && thread != QThread::currentThread()) {
        thread->quit();
        thread->wait();
    }
    // The thread has ended, so nothing of the handler runs any more: both go here.
    delete handler;
    if (thread && thread != QThread::currentThread())
        delete thread;
}

SDbBsParameters CBsHandler::getBsParam() const
{
    QMutexLocker locker(&paramMutex);
    return bsParam;
}

uint32_t CBsHandler::currentLatency(int64_t nowMs)
{
    if (!latencies.isEmpty())
        bsParam.latency = latencies.estimate(nowMs);
    return bsParam.latency;
}

int64_t CBsHandler::sendByFor(int64_t windowSendByMs) const
{
    QMutexLocker locker(&paramMutex);
    return lastSendMoment(windowSendByMs, latencies.isEmpty() ? 0 : latencies.estimate(CLK::monotonicMs()));
}

void CBsHandler::threadStartedSlot()
{
    if (!keepaliveTimer) {
        keepaliveTimer = new QTimer(this);
        keepaliveTimer->setInterval(keepaliveIntervalMs);
        keepaliveTimer->setSingleShot(false);
        connect(keepaliveTimer, &QTimer::timeout, this, &CBsHandler::keepaliveExpired);
    }
    if (!latencyTimer) {
        latencyTimer = new QTimer(this);
        latencyTimer->setInterval(latencyWindowMs);
        latencyTimer->setSingleShot(true);
        connect(latencyTimer, &QTimer::timeout, this, &CBsHandler::latencyWindowExpired);
    }
    if (!txStatusTimer) {
        txStatusTimer = new QTimer(this);
        txStatusTimer->setSingleShot(true);
        connect(txStatusTimer, &QTimer::timeout, this, &CBsHandler::txStatusExpired);
    }
}

void CBsHandler::threadStoppedSlot()
{
    for (QTimer **timer : {&keepaliveTimer, &latencyTimer, &txStatusTimer}) {
        if (*timer) {
            (*timer)->stop();
            delete *timer;
            *timer = nullptr;
        }
    }
}

void CBsHandler::saveToken(uint16_t token)
{
    lastToken.store(token);
    if (!keepaliveTimer) {
        LOG_ERR(QStringLiteral("Invalid keepalive timer object!"));
        return;
    }
    if (!QMetaObject::invokeMethod(keepaliveTimer, "start", Qt::QueuedConnection))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    alive.store(true);
}

void CBsHandler::keepaliveExpired()
{
    keepaliveTimer->stop();
    alive.store(false);
    busy.store(false);
    online.store(false);
    QByteArray mac;
    {
        QMutexLocker locker(&paramMutex);
        mac = bsParam.mac;
    }
    emit gwIsInactive(mac, CLK::wallMs());
}

void CBsHandler::latencyWindowExpired()
{
    QMutexLocker locker(&paramMutex);
    probePending = false;
    latencyTimer->stop();
}

void CBsHandler::addStatusPacket(QJsonObject statStruct)
{
    static const QString latKey = QStringLiteral("lati");
    static const QString longKey = QStringLiteral("long");
    static const QString altKey = QStringLiteral("alti");
    bool reportLatency = false;
    SDbBsParameters snapshot;
    {
        QMutexLocker locker(&paramMutex);
        // A value that is no number reads 0 and leaves the gateway without a position.
        bool numeric = true;
        if (statStruct.contains(latKey)) {
            const QJsonValue value = statStruct.value(latKey);
            numeric = numeric && value.isDouble();
            bsParam.latitude = value.toDouble(0.0);
        }
        if (statStruct.contains(longKey)) {
            const QJsonValue value = statStruct.value(longKey);
            numeric = numeric && value.isDouble();
            bsParam.longitude = value.toDouble(0.0);
        }
        if (statStruct.contains(altKey)) {
            const QJsonValue alt = statStruct.value(altKey);
            const double value = alt.toDouble(0.0);
            bsParam.altitude = (alt.isDouble() && value == std::trunc(value) && std::fabs(value) <= 2147483647.0)
                                   ? static_cast<int32_t>(value)
                                   : 0;
        }
        bsParam.hasPosition = numeric && positionCounts(bsParam.latitude, bsParam.longitude);
        ++statCounter;
        if (statCounter <= 4 && online.load() && alive.load()) {
            reportLatency = true;
            currentLatency(CLK::monotonicMs());
            snapshot = bsParam;
        } else {
            statCounter = 0;
        }
    }
    if (reportLatency) {
        emit refreshLatencySignal(snapshot);
        return;
    }
    if (!QMetaObject::invokeMethod(this, "sendPingPacket", Qt::QueuedConnection))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CBsHandler::refreshBsParam(SDbBsParameters curBsParam)
{
    {
        QMutexLocker locker(&paramMutex);
        curBsParam.latency = bsParam.latency;
        curBsParam.hasPosition = bsParam.hasPosition;
        curBsParam.latitude = bsParam.latitude;
        curBsParam.longitude = bsParam.longitude;
        curBsParam.altitude = bsParam.altitude;
        bsParam = curBsParam;
    }
    if (!(online.load() && alive.load())) {
        if (!QMetaObject::invokeMethod(this, "sendPingPacket", Qt::QueuedConnection))
            LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    }
}

void CBsHandler::updateBsTxParamSlot(SDbGatewayParams gwParams)
{
    QMutexLocker locker(&paramMutex);
    if (gwParams.updateMask & SDbGatewayParams::UpdateDownlinkChannel)
        bsParam.downlinkChannel = gwParams.downlinkChannel;
    if (gwParams.updateMask & SDbGatewayParams::UpdateMaxPower)
        bsParam.maxPower = gwParams.maxPower;
    if (gwParams.updateMask & SDbGatewayParams::UpdateRxOnly)
        bsParam.rxOnly = gwParams.rxOnly;
    if (gwParams.updateMask & SDbGatewayParams::UpdateCompanionGateway)
        bsParam.companionGateway = gwParams.companionGateway;
}

SPacketForTransmit CBsHandler::makeTransmitPacket(const QByteArray &payload) const
{
    SPacketForTransmit packet;
    {
        QMutexLocker locker(&paramMutex);
        packet.address = QHostAddress(bsParam.hostAddress);
        packet.port = bsParam.downPort;
        packet.gwEui = bsParam.mac;
    }
    packet.packetType = PF::PfPacketType_PULL_RESP;
    packet.token = nextToken();
    packet.payload = payload;
    return packet;
}

void CBsHandler::sendPingPacket()
{
    static const QByteArray probeText = QStringLiteral("ОЛЯРМ! ГОЛАКТЕКО ОПАСНОСТИ!!1").toUtf8();
    PF::SPfPrepareTxpk probe;
    probe.imme = false;
    probe.tmstOffset = 1;
    probe.freq = 0;
    probe.rfch = 0;
    probe.powe = 0;
    probe.sf = 12;
    probe.data = QString::fromLatin1(probeText.toBase64());
    probe.size = static_cast<int32_t>(probeText.size());
    const SPacketForTransmit packet = makeTransmitPacket(PF::prepare_txpkJson(probe, 0));

    {
        QMutexLocker locker(&paramMutex);
        if (probePending || latencyPending)
            return;
        probePending = true;
        probeToken = packet.token;
        probeSentMs = CLK::monotonicMs();
        statCounter = 0;
    }
    // Its TX_ACK counts as long as a measurement may take: it is the probe's only purpose.
    if (latencyTimer)
        latencyTimer->start(latencyWindowMs);
    emit newBaseStationPacketTransmite(packet);
}

bool CBsHandler::sendImmediately(PF::SPfPrepareTxpk txpkStruct, uint_least32_t bsRxTimestamp, QByteArray devEui,
                                 int64_t *statusWaitMs, int *token)
{
    bool expected = false;
    if (!busy.compare_exchange_strong(expected, true))
        return false;
    if (token)
        *token = -1;

    const QByteArray text = PF::prepare_txpkJson(txpkStruct, static_cast<uint32_t>(bsRxTimestamp));
    if (text.isEmpty()) {
        // Nothing can be sent without a time reference: the attempt ends as failed, reported
        // once the session has had time to wait for its status.
        {
            QMutexLocker locker(&paramMutex);
            pendingDevEui = devEui;
            pendingFailure = QStringLiteral("LATENCY_ERR");
        }
        if (!startTimerQueued(txStatusTimer, emptyTxpkReportDelayMs))
            LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
        if (statusWaitMs)
            *statusWaitMs = emptyTxpkReportDelayMs;
        return true;
    }

    SPacketForTransmit packet = makeTransmitPacket(text);
    QByteArray mac;
    uint32_t latency;
    bool measured;
    {
        QMutexLocker locker(&paramMutex);
        pendingDevEui = devEui;
        pendingFailure.clear();
        statCounter = 0;
        latencyPending = true;
        pendingToken = packet.token;
        pendingSendByMs = txpkStruct.sendByMs;
        pendingSentMs = CLK::monotonicMs();
        pendingAnswerTaken = false;
        mac = bsParam.mac;
        latency = currentLatency(CLK::monotonicMs());
        measured = !latencies.isEmpty();
    }
    packet.sendByMs = lastSendMoment(txpkStruct.sendByMs, measured ? latency : 0);
    if (token)
        *token = packet.token;
    emit newBaseStationPacketTransmite(packet);

    const int airTime = LR::getTimeOnAir(12u - txpkStruct.sf, txpkStruct.size);
    int64_t wait;
    if (latency > 10000) {
        LOG_WARN(QStringLiteral("Gw[%1] - invalid latency calculation! [CBsHandler::sendImmediately]").arg(upperHex(mac)));
        {
            QMutexLocker locker(&paramMutex);
            bsParam.latency = 10000;
        }
        wait = 22000;
    } else {
        wait = 2 * int64_t(latency) + 2000;
    }
    // A gateway that takes a timed downlink acknowledges it before its window: a window further
    // away than the usual wait (a join accept's) is waited for.
    if (txpkStruct.sendByMs != 0)
        wait = qMax<int64_t>(wait, txpkStruct.sendByMs - CLK::monotonicMs() + 1000);
    if (!txStatusTimer || !startTimerQueued(txStatusTimer, static_cast<int>(wait + airTime)))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    if (statusWaitMs)
        *statusWaitMs = wait + airTime;
    return true;
}

void CBsHandler::keepWaitedOut(uint16_t token, int64_t sentMs, const QByteArray &devEui, bool reportedFailed,
                               bool owed)
{
    SWaitedOut *slot = &waitedOut[0];
    for (SWaitedOut &kept : waitedOut) {
        if (kept.untilMs < slot->untilMs)
            slot = &kept;
    }
    *slot = SWaitedOut{token, sentMs + latencyWindowMs, devEui, reportedFailed, sentMs, owed};
}

bool CBsHandler::takeWaitedOut(uint16_t token, int64_t nowMs, SWaitedOut *taken)
{
    for (SWaitedOut &kept : waitedOut) {
        if (kept.untilMs != 0 && kept.token == token && nowMs <= kept.untilMs) {
            *taken = std::move(kept);
            kept = SWaitedOut{};
            return true;
        }
    }
    return false;
}

void CBsHandler::txStatusExpired()
{
    QByteArray mac;
    QByteArray device;
    QString result = QStringLiteral("SUCCESS");
    bool measureAgain = false;
    int token = -1;
    {
        QMutexLocker locker(&paramMutex);
        const bool inFlight = latencyPending;
        latencyPending = false;
        mac = bsParam.mac;
        device = pendingDevEui;
        pendingDevEui.clear();
        if (!pendingFailure.isEmpty()) {
            result = pendingFailure;
        } else if (inFlight && acksSeen) {
            // This gateway acknowledges what it takes: no TX_ACK within the wait is no proof that
            // the downlink went out, and says the link is slower than measured.
            result = QStringLiteral("LATENCY_ERR");
            measureAgain = true;
        }
        if (inFlight) {
            token = pendingToken;
            keepWaitedOut(pendingToken, pendingSentMs, device, measureAgain && !device.isEmpty(), !pendingAnswerTaken);
        }
        pendingFailure.clear();
    }
    busy.store(false);
    // From a forwarder that never acknowledges, a downlink without TX_ACK counts as sent.
    if (!device.isEmpty()) {
        // Its TX_ACK may still come and tell that it went out.
        if (measureAgain)
            emit txWaitEnded(mac, device, token);
        emit packetSendStatus(mac, device, result);
    }
    emit baseStationIsFree(mac);
    if (measureAgain)
        sendPingPacket();
}

bool CBsHandler::endUnsent(int token, const QString &word)
{
    if (!latencyPending || token != int(pendingToken))
        return false;
    // Nothing left: no TX_ACK will come and no round trip to measure.
    latencyPending = false;
    pendingFailure = word;
    return true;
}

void CBsHandler::transmitRefusedAsLate(int token)
{
    bool latencyDecided;
    {
        QMutexLocker locker(&paramMutex);
        if (!endUnsent(token, QStringLiteral("LATENCY_ERR")))
            return;
        // Late only by the latency counted: the gateway is measured again at once, so that one
        // slow round trip keeps it out no longer than the next.
        latencyDecided = pendingSendByMs != 0 && CLK::monotonicMs() <= pendingSendByMs;
    }
    if (txStatusTimer)
        txStatusTimer->start(0);
    if (latencyDecided)
        sendPingPacket();
}

void CBsHandler::transmitNotWritten(int token)
{
    {
        QMutexLocker locker(&paramMutex);
        if (probePending && token == int(probeToken)) {
            probePending = false;
            locker.unlock();
            if (latencyTimer)
                latencyTimer->stop();
            return;
        }
        // Never on air: a failure the session may try again, through this gateway or another.
        if (!endUnsent(token, QStringLiteral("NO_VACANT_GW")))
            return;
    }
    if (txStatusTimer)
        txStatusTimer->start(0);
}

bool CBsHandler::refuseAsLate(QByteArray devEui)
{
    bool expected = false;
    if (!busy.compare_exchange_strong(expected, true))
        return false;
    {
        QMutexLocker locker(&paramMutex);
        pendingDevEui = devEui;
        pendingFailure = QStringLiteral("LATENCY_ERR");
        latencyPending = false;
        pendingSendByMs = 0;
    }
    if (!startTimerQueued(txStatusTimer, 0))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    return true;
}

namespace {

// A round trip far off the estimate either way: worth another probe at once.
bool disagrees(uint32_t sampleMs, uint32_t estimateMs)
{
    constexpr uint32_t slackMs = 50;
    return uint64_t(sampleMs) > 2 * uint64_t(estimateMs) + slackMs ||
           2 * uint64_t(sampleMs) + slackMs < uint64_t(estimateMs);
}

}  // namespace

CBsHandler::ETokenReading CBsHandler::learnTokenReading(qint64 roundTripMs)
{
    // A token given long ago says only that its TX_ACK is late: it tells nothing either way.
    if (roundTripMs == tokenGivenLongAgo)
        return ReadingUnknown;
    const ETokenReading shown = roundTripMs == tokenNeverGiven ? OwnTokens : Echoed;
    if (tokenReading == shown) {
        readingRun = 0;
        return ReadingUnknown;
    }
    if (tokenReading != ReadingUnknown && ++readingRun < tokenReadingTurnsAfter)
        return ReadingUnknown;
    const ETokenReading before = tokenReading;
    tokenReading = shown;
    readingRun = 0;
    // Told when the TX_ACKs start answering what is out there, and when they stop doing so.
    return shown == OwnTokens || before == OwnTokens ? shown : ReadingUnknown;
}

CBsHandler::EAnswers CBsHandler::ownTokenAnswer(bool sent, int64_t nowMs)
{
    const bool probeOut = probePending && nowMs - probeSentMs <= latencyWindowMs;
    SWaitedOut *owed = nullptr;
    for (SWaitedOut &kept : waitedOut) {
        if (kept.untilMs != 0 && kept.owed && nowMs <= kept.untilMs && (!owed || kept.sentMs < owed->sentMs))
            owed = &kept;
    }
    // A probe has no frequency and never goes on air, so its answer is a refusal. What the TX_ACK
    // cannot be told apart from goes to the item out before the downlink in flight, never to it:
    // that downlink then fails at the end of its wait, which keeps its data, rather than taking
    // another's word.
    EAnswers taken;
    if (sent)
        taken = owed ? Owed : latencyPending ? Downlink : probeOut ? Probe : Nothing;
    else
        taken = probeOut ? Probe : owed ? Owed : latencyPending ? Downlink : Nothing;
    if (taken == Owed)
        owed->owed = false;
    // The downlink's own TX_ACK may have been the one an older item took.
    if (taken != Downlink && latencyPending)
        pendingAnswerTaken = true;
    return taken;
}

void CBsHandler::addTxAckPacket(QJsonObject statStruct, int token, qint64 roundTripMs)
{
    // What the TX_ACK answers: what its token names, for a gateway that echoes tokens; for one
    // with tokens of its own, what is out there (see the header). Anything else ends nothing.
    EAnswers answers = Nothing;
    ETokenReading turned = ReadingUnknown;
    const QString result = txAckResult(statStruct);
    bool measured = false;
    bool probeAgain = false;
    SDbBsParameters snapshot;
    QByteArray mac;
    QByteArray device;
    SWaitedOut late;
    {
        QMutexLocker locker(&paramMutex);
        const int64_t now = CLK::monotonicMs();
        turned = learnTokenReading(roundTripMs);
        if (latencyPending && token == int(pendingToken)) {
            answers = Downlink;
        } else if (probePending && token == int(probeToken)) {
            answers = Probe;
        } else if (tokenReading == OwnTokens) {
            answers = ownTokenAnswer(result == QLatin1String("SUCCESS"), now);
            // Measured from this handler's own send: the token names none of its PULL_RESPs.
            roundTripMs = answers == Downlink ? qMax<int64_t>(0, now - pendingSentMs)
                          : answers == Probe  ? qMax<int64_t>(0, now - probeSentMs)
                                              : -1;
        } else if (roundTripMs != tokenNeverGiven && roundTripMs != tokenGivenLongAgo && token >= 0 &&
                   takeWaitedOut(uint16_t(token), now, &late)) {
            answers = WaitedOut;
        }

        if (answers == Downlink) {
            latencyPending = false;
            device = pendingDevEui;
            pendingDevEui.clear();
            pendingFailure.clear();
        } else if (answers == Probe) {
            probePending = false;
        }
        // Only a TX_ACK that answered something shows that this gateway's TX_ACKs decide things.
        if (answers != Nothing)
            acksSeen = true;
        // Every round trip the gateway shows counts, a downlink's that came after its wait too.
        if (answers != Nothing && roundTripMs >= 0) {
            const uint32_t sample = static_cast<uint32_t>(qMin<qint64>(roundTripMs / 2, UINT32_MAX));
            const bool first = latencies.isEmpty();
            const uint32_t before = first ? sample : latencies.estimate(now);
            latencies.add(sample, now);
            currentLatency(now);
            measured = true;
            snapshot = bsParam;
            // A round trip far off the estimate is checked by more probes at once, so that the
            // estimate follows a link that changed within a few round trips while one odd sample
            // still decides nothing.
            if (!first && disagrees(sample, before)) {
                if (quickProbes < CLatencyEstimate::keptSamples) {
                    ++quickProbes;
                    probeAgain = true;
                }
            } else {
                quickProbes = 0;
            }
        }
        mac = bsParam.mac;
    }
    if (answers != Nothing)
        online.store(true);
    if (turned == OwnTokens)
        LOG_WARN(QStringLiteral("GW[%1] does not echo the PULL_RESP token in its TX_ACK: each of its TX_ACKs "
                                "answers what is pending at the gateway")
                     .arg(upperHex(mac)));
    else if (turned == Echoed)
        LOG_WARN(QStringLiteral("GW[%1] echoes the PULL_RESP token in its TX_ACK again: each of its TX_ACKs "
                                "answers only what its token names")
                     .arg(upperHex(mac)));
    if (measured) {
        CConsole::appendConsoleMsgSafely(CONS::SConsoleMsg{
            QStringLiteral(">> %1 | LATENCY %2 |<<").arg(upperHex(mac)).arg(snapshot.latency), 15,
            CONS::LogLevelTraffic});
        emit refreshLatencySignal(snapshot);
    }
    if (answers == Probe) {
        if (latencyTimer)
            latencyTimer->stop();
        // Sessions waiting for a gateway may try again with what was just measured.
        if (!busy.load())
            emit baseStationIsFree(mac);
    } else if (answers == Downlink) {
        busy.store(false);
        if (txStatusTimer)
            txStatusTimer->stop();
        if (!device.isEmpty())
            emit packetSendStatus(mac, device, result);
        emit baseStationIsFree(mac);
    } else if (answers == WaitedOut && late.reportedFailed) {
        // The truth about a downlink reported failed at the end of its wait.
        emit txAckAfterWait(mac, late.devEui, token, result);
    }
    if (probeAgain)
        sendPingPacket();
}

void CBsHandler::deleteBsHandlerSlot()
{
    QByteArray mac;
    QByteArray device;
    {
        QMutexLocker locker(&paramMutex);
        mac = bsParam.mac;
        device = pendingDevEui;
        pendingDevEui.clear();
    }
    if (!device.isEmpty())
        emit packetSendStatus(mac, device, QStringLiteral("NO_VACANT_GW"));
    destroyObject(this);
}
