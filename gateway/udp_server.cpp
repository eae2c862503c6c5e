#include "gateway/udp_server.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/single_instance.h"
#include "db/requests/db_facade.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_handler.h"
#include "gateway/gateway_pool.h"
#include "gateway/gateway_check_memory.h"
#include "gateway/gateway_copy_file.h"

#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <iterator>
#include <numeric>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>
#endif

namespace {
SINGLE::CInstance<CUdpServer> instance;

// host/ip at its default counts as not set.
const QString notSetIp = SETTINGS::HOST_IP.defaultValue().toString();

// A read that keeps failing gives the loop back to the event loop; the socket notifier is
// level-triggered, so datagrams still pending bring readyRead again.
constexpr int maxFailedReadsInRow = 16;

// So do this many datagrams read in a row: the thread's timers and queued work (the database's
// answers, the PULL_RESPs to write) get their turn between them, also beside a flood that this
// thread cannot outpace and whose datagrams would otherwise keep it reading for as long as it lasts.
constexpr int maxDatagramsPerTurn = 128;

QString lowerHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QString upperHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}

constexpr int receiveBufferBytes = 4 << 20;

// How long the tokens given to a gateway are remembered (at least as long as a TX_ACK counts).
qint64 tokenKeptMs()
{
    return qMax(CBsHandler::tokenMemoryMs, CBsHandler::latencyWindowMs);
}

// A refresh check that has not answered in this time is sent again.
constexpr qint64 refreshAnswerLimitMs = 5000;

// A stamp older than this is not believed (a stepped wall clock): the read moment stands.
constexpr int64_t longestBufferWaitUs = 10 * 1000 * 1000;

// From the first stamp request on, the system stamps every datagram the socket receives.
void enableReceiveStamps(qintptr descriptor)
{
#ifdef Q_OS_LINUX
    timeval stamp{};
    if (descriptor >= 0)
        (void)ioctl(int(descriptor), SIOCGSTAMP, &stamp);  // no datagram yet: fails, stamping is on
#else
    Q_UNUSED(descriptor);
#endif
}

// When the system received the datagram just read, on the monotonic clock: the time it waited in
// the socket's buffer behind a busy thread counts against its receive windows. The read moment
// when the system gives no usable stamp. Call right after the read: a peek at the next datagram
// moves the stamp.
int64_t receivedMs(qintptr descriptor, int64_t readMs)
{
#ifdef Q_OS_LINUX
    timeval stamp{};
    timespec now{};
    if (descriptor < 0 || ioctl(int(descriptor), SIOCGSTAMP, &stamp) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return readMs;
    const int64_t waitedUs =
        (int64_t(now.tv_sec) - int64_t(stamp.tv_sec)) * 1000000 + (int64_t(now.tv_nsec) / 1000 - int64_t(stamp.tv_usec));
    if (waitedUs <= 0 || waitedUs > longestBufferWaitUs)
        return readMs;
    return readMs - waitedUs / 1000;
#else
    Q_UNUSED(descriptor);
    return readMs;
#endif
}

// The memory's stamp taken when the check was sent; a check without one is as fresh as now.
uint64_t sentStamp(const QVariantList &extraArgs, int position)
{
    if (extraArgs.size() > position && extraArgs.at(position).canConvert<uint64_t>())
        return extraArgs.at(position).value<uint64_t>();
    return CGatewayCheckMemory::instance().stamp();
}

// The check of a gateway not known when it was sent (extra argument 2); it counts against
// maxUnknownChecks until answered.
bool sentUnknown(const QVariantList &extraArgs)
{
    return extraArgs.size() > 2 && extraArgs.at(2).toBool();
}

SBaseStationPacketHeader headerOf(const SUdpReceivedPacket &packet)
{
    SBaseStationPacketHeader header;
    header.address = packet.sender;
    header.port = packet.senderPort;
    header.token = packet.token;
    header.packetType = packet.packetType;
    header.gwEui = packet.gwEui;
    header.arrivalMs = packet.arrivalMs;
    return header;
}
}  // namespace

int CUdpServer::pushDataHoldMs = 0;
bool (*CUdpServer::refusesPullResp)(const QHostAddress &, quint16) = nullptr;

CUdpServer::CUdpServer(QObject *parent) : QUdpSocket(parent), memory(CGatewayCheckMemory::instance())
{
    memory.clear();
    clock.start();
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
    udpPort = static_cast<uint16_t>(CSettings::value(SETTINGS::HOST_UDP_PORT).toInt());
    usePnPGateway = CSettings::value(SETTINGS::LORA_USE_PNP_GATEWAY).toInt();
    refusalReportMs = qMax(1, CSettings::value(SETTINGS::LORA_UNKNOWN_GATEWAY_REPORT_MS).toInt());
    memory.setUnknownKeepMs(qMax(0, CSettings::value(SETTINGS::LORA_UNKNOWN_GATEWAY_MEMORY_MS).toInt()));
    pnpIntervalMs = qMax(0, CSettings::value(SETTINGS::LORA_PNP_GATEWAY_INTERVAL_MS).toInt());
    pnpLimit = qMax(0, CSettings::value(SETTINGS::LORA_PNP_GATEWAY_LIMIT).toInt());
}

CUdpServer *CUdpServer::createInstance(QObject *parent)
{
    return instance.create([parent]() { return new CUdpServer(parent); });
}

CUdpServer *CUdpServer::getInstance()
{
    return instance.get();
}

void CUdpServer::deinitInstance()
{
    SINGLE::CInstance<CUdpServer>::CDestroyer dying(instance);
    if (dying && !SINGLE::invokeThreadStoppedAndPull(dying.get()))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CUdpServer::forgetGateways(const QStringList &gatewayIds)
{
    CGatewayCheckMemory &memory = CGatewayCheckMemory::instance();
    for (const QString &id : gatewayIds)
        memory.forget(QByteArray::fromHex(id.toLatin1()));
}

void CUdpServer::rereadGateways(const QStringList &gatewayIds, bool stored)
{
    CGatewayCheckMemory &memory = CGatewayCheckMemory::instance();
    QList<QByteArray> toRead;
    for (const QString &id : gatewayIds) {
        const QByteArray eui = QByteArray::fromHex(id.toLatin1());
        memory.reread(eui);
        if (stored && eui.size() == 8)
            toRead.append(eui);
    }
    // Once stored, the new row is read at once: a gateway just registered is known before its first
    // datagram, and a changed one is served with its last check only until then.
    if (toRead.isEmpty())
        return;
    const SINGLE::CInstance<CUdpServer>::CUse use(instance);
    CUdpServer *udp = use.get();
    if (!udp)
        return;
    QMetaObject::invokeMethod(
        udp,
        [udp, toRead]() {
            for (const QByteArray &eui : toRead)
                udp->readGateway(eui);
        },
        Qt::QueuedConnection);
}

bool CUdpServer::bindToSettings(const QString &ip)
{
    const bool bound = bind(QHostAddress(ip), udpPort);
    if (!bound) {
        LOG_ERR(QStringLiteral("Unsuccessfull to bind UdpServer! Error[%1] %2").arg(int(error())).arg(errorString()));
        return false;
    }
    // Thousands of datagrams a second outlast a short stall of this thread instead of being
    // dropped by the system (which caps the size at its own limit).
    setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBufferBytes);
    enableReceiveStamps(socketDescriptor());
    return true;
}

void CUdpServer::openSocket()
{
    if (!socketOpening)
        return;
    socketOpening = false;
    if (loadWait)
        loadWait->stop();
    const QString ip = CSettings::value(SETTINGS::HOST_IP).toString();
    if (ip == notSetIp || ip.isEmpty())
        LOG_ERR(QStringLiteral("Need to init <host/ip> settings!"));
    if (bindToSettings(ip))
        LOG_INFO(QStringLiteral("UDP socket has opened. IP[%1:%2]").arg(ip).arg(udpPort));
}

void CUdpServer::start()
{
    connect(this, &QUdpSocket::readyRead, this, &CUdpServer::readDatagramSlot, Qt::DirectConnection);
    connect(this, &QUdpSocket::disconnected, this, &CUdpServer::doReconnect, Qt::DirectConnection);
    connect(this, &QUdpSocket::errorOccurred, this, &CUdpServer::onSocketError, Qt::DirectConnection);
    connect(this, &QUdpSocket::stateChanged, this, &CUdpServer::onStateChanged, Qt::DirectConnection);
    connect(this, &CUdpServer::newPacketToGwTransmit, this, &CUdpServer::newBaseStationPacketTransmiteSlot,
            Qt::DirectConnection);
    if (!refusalTimer) {
        refusalTimer = new QTimer(this);
        refusalTimer->setInterval(refusalReportMs);
        connect(refusalTimer, &QTimer::timeout, this, &CUdpServer::reportRefused);
        refusalTimer->start();
    }
    // Every registered gateway is known before the first datagram: a flood of made-up EUIs
    // waiting at the socket never stands before them. The copy of the last run has them at once;
    // the database's load confirms it.
    const bool copied = takeGatewayCopy();
    if (!copyTimer) {
        copyTimer = new QTimer(this);
        copyTimer->setInterval(gatewayCopyMs);
        connect(copyTimer, &QTimer::timeout, this, &CUdpServer::keepGatewayCopy);
        copyTimer->start();
    }
    if (loadRegisteredGateways() && !copied) {
        // A load that fails is tried again meanwhile; the socket does not wait for it for longer.
        loadWait = new QTimer(this);
        loadWait->setSingleShot(true);
        connect(loadWait, &QTimer::timeout, this, [this]() {
            LOG_WARN(QStringLiteral("Registered gateways not loaded within %1 s: the UDP socket opens without them")
                         .arg(gatewayLoadWaitMs / 1000));
            openSocket();
        });
        loadWait->start(gatewayLoadWaitMs);
    } else if (!copied) {
        LOG_WARN(QStringLiteral("Registered gateways not loaded: the UDP socket opens without them"));
        openSocket();
    } else {
        openSocket();
    }
    LOG_DEBUG_INFO(QStringLiteral("UdpServer handler is started"));
}

namespace {

QString gatewayCopyPath()
{
    return QDir::current().filePath(QString::fromLatin1(GW::gatewayCopyFileName));
}

}  // namespace

bool CUdpServer::takeGatewayCopy()
{
    const QString path = gatewayCopyPath();
    QList<SDbBsParameters> gateways;
    if (!GW::readGatewayCopy(path, gateways)) {
        if (QFile::exists(path))
            LOG_WARN(QStringLiteral("The copy of the registered gateways (%1) cannot be read: it is not used").arg(path));
        return false;
    }
    if (gateways.isEmpty())
        return false;
    const uint64_t stamp = memory.stamp();
    for (const SDbBsParameters &g : std::as_const(gateways)) {
        memory.remember(g.mac, g, stamp);
        fromCopy.insert(g.mac);
    }
    copiedChanges = memory.changeCount();
    LOG_INFO(QStringLiteral("%1 registered gateways taken from the copy of the last run (%2) until the database's "
                            "list confirms them")
                 .arg(gateways.size())
                 .arg(path));
    return true;
}

void CUdpServer::keepGatewayCopy()
{
    // Only what the database confirmed, or the last copy itself, is worth keeping.
    if (!gatewaysLoaded && fromCopy.isEmpty() && !copyWritten)
        return;
    if (copyWritten && memory.changeCount() == copiedChanges)
        return;
    uint64_t changes = 0;
    const QList<SDbBsParameters> gateways = memory.registered(changes);
    if (GW::writeGatewayCopy(gatewayCopyPath(), gateways)) {
        copiedChanges = changes;
        copyWritten = true;
    }
}

bool CUdpServer::loadRegisteredGateways()
{
    if (CCustomDbHandler::sendLoramacRequest(DB_UNI::DbReq_loadRegisteredGateways, {}, this,
                                             "registeredGatewaysLoaded", {QVariant::fromValue(memory.stamp())}))
        return true;
    loadFailed();
    return false;
}

void CUdpServer::loadFailed()
{
    if (stopped)
        return;
    // Told once per run of failures; the database tells each failed statement itself.
    if (loadFailures++ == 0)
        LOG_WARN(QStringLiteral("Registered gateways could not be loaded: tried again every %1 s; until then every "
                                "gateway is checked ahead of unknown ones and plug-and-play registers none")
                     .arg(gatewayLoadRetryMs / 1000));
    if (!loadRetry) {
        loadRetry = new QTimer(this);
        loadRetry->setSingleShot(true);
        connect(loadRetry, &QTimer::timeout, this, [this]() { loadRegisteredGateways(); });
    }
    loadRetry->start(gatewayLoadRetryMs);
}

void CUdpServer::registeredGatewaysLoaded(bool read, QList<SDbGatewayParams> gateways, QVariantList extraArgs)
{
    if (!read) {
        loadFailed();
        return;
    }
    const uint64_t sentAt = sentStamp(extraArgs, 0);
    QSet<QByteArray> loaded;
    for (const SDbGatewayParams &gateway : std::as_const(gateways)) {
        // Only rows the check would find: an upper-case EUI of 8 bytes.
        if (gateway.id == 0 || gateway.gatewayId.size() != 16 || gateway.gatewayId != gateway.gatewayId.toUpper())
            continue;
        SDbBsParameters params;
        params.id = int32_t(gateway.id);
        params.mac = QByteArray::fromHex(gateway.gatewayId.toLatin1());
        if (params.mac.size() != 8)
            continue;
        params.latency = uint32_t(gateway.latency);
        params.downlinkChannel = gateway.downlinkChannel;
        params.rxOnly = gateway.rxOnly;
        params.companionGateway = gateway.companionGateway.toUpper();
        params.maxPower = gateway.maxPower;
        memory.remember(params.mac, params, sentAt);
        loaded.insert(params.mac);
    }
    // Taken from the last run's copy and no longer registered: gone.
    for (const QByteArray &eui : std::as_const(fromCopy))
        if (!loaded.contains(eui))
            memory.forget(eui);
    fromCopy.clear();
    gatewaysLoaded = true;
    rowsNotRemembered = int(gateways.size() - loaded.size());
    if (loadFailures > 0)
        LOG_INFO(QStringLiteral("%1 registered gateways loaded (after %2 failed tries)")
                     .arg(loaded.size())
                     .arg(loadFailures));
    else
        LOG_INFO(QStringLiteral("%1 registered gateways loaded").arg(loaded.size()));
    loadFailures = 0;
    openSocket();
}

void CUdpServer::refuseUplinks()
{
    CUdpServer *server = getInstance();
    if (!server || server->thread() == QThread::currentThread())
        return;
    QMetaObject::invokeMethod(server, [server]() { server->uplinksRefused = true; }, Qt::BlockingQueuedConnection);
}

void CUdpServer::threadStoppedSlot()
{
    socketOpening = false;
    stopped = true;
    if (loadWait)
        loadWait->stop();
    if (loadRetry)
        loadRetry->stop();
    disconnect(this, &QUdpSocket::readyRead, this, &CUdpServer::readDatagramSlot);
    disconnect(this, &QUdpSocket::disconnected, this, &CUdpServer::doReconnect);
    disconnect(this, &CUdpServer::newPacketToGwTransmit, this, &CUdpServer::newBaseStationPacketTransmiteSlot);
    if (refusalTimer)
        refusalTimer->stop();
    if (copyTimer) {
        copyTimer->stop();
        keepGatewayCopy();
    }
    reportRefused();
    disconnectFromHost();
    close();
}

void CUdpServer::readDatagramSlot()
{
    int failedInRow = 0;
    for (int read = 0; read < maxDatagramsPerTurn && hasPendingDatagrams(); ++read) {
        if (holdBeforeRead) {
            holdBeforeRead = false;
            QThread::msleep(static_cast<unsigned long>(pushDataHoldMs));
        }
        const qint64 size = pendingDatagramSize();
        receiveBuffer.resize(size > 0 ? size : 0);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 got = readDatagram(receiveBuffer.data(), receiveBuffer.size(), &sender, &senderPort);
        if (got < 0) {
            LOG_WARN(QStringLiteral("Invalid UDP datagram received!"));
            // An error queued on the socket (an ICMP answer to one gateway) leaves it bound.
            if (state() != QAbstractSocket::BoundState)
                doReconnect();
            if (++failedInRow >= maxFailedReadsInRow)
                return;
            continue;
        }
        failedInRow = 0;
        // Receive windows count from the system's reception, however long the datagram then waits.
        const int64_t arrivalMs = receivedMs(socketDescriptor(), CLK::monotonicMs());
        if (got != receiveBuffer.size())
            receiveBuffer.resize(got);

        SUdpReceivedPacket packet;
        if (!packet.parseDatagram(receiveBuffer, sender, senderPort)) {
            LOG_WARN(QStringLiteral("unsuccess parsing datagramm. Err [%1]").arg(packet.error));
            continue;
        }
        packet.arrivalMs = arrivalMs;
        holdBeforeRead = pushDataHoldMs > 0 && packet.packetType == PF::PfPacketType_PUSH_DATA;
        if (packet.protocolVersion != 2) {
            packet.showErr();
            continue;
        }
        const QByteArray &gwEui = packet.gwEui;
        SDbBsParameters known;
        const bool waiting = checksWaiting(gwEui);
        const CGatewayCheckMemory::ERecall recalled = memory.recall(gwEui, known);
        if (!waiting && (recalled == CGatewayCheckMemory::Remembered ||
                         (recalled == CGatewayCheckMemory::Rereading && known.id != 0))) {
            // The packet forwarder gives up within 100 ms: a gateway known from its last check is
            // answered now, a changed one too while its row is read again, and its check runs
            // behind to refresh or drop what is remembered.
            handleValidated(known, packet);
            refreshGatewayCheck(gwEui);
            continue;
        }
        // A gateway not known may be anyone's (a spoofed EUI): it never costs a registered
        // gateway's uplinks their place at the database. One registered or changed through the
        // user API is checked ahead of all of them; so is every gateway, within the same bounds,
        // until the registered ones are loaded (any of them may be one).
        const bool remembered = recalled != CGatewayCheckMemory::NotRemembered;
        if (!remembered && memory.recallUnknown(gwEui, clock.elapsed())) {
            refuse(gwEui, RememberedUnknown);
            continue;
        }
        if (!remembered) {
            const qint64 now = clock.elapsed();
            if (now - unknownTenthMs >= 100) {
                unknownTenthMs = now;
                unknownChecksInTenth = 0;
            }
            if (unknownChecks >= maxUnknownChecks || unknownChecksInTenth >= maxUnknownChecksPerSecond / 10) {
                refuse(gwEui, NotChecked);
                continue;
            }
            ++unknownChecksInTenth;
        }
        if (CCustomDbHandler::sendLoramacRequest(
                DB_UNI::DbReq_validateGateway, {gwEui}, this, "validateGatewayResult",
                {QVariant::fromValue(packet), QVariant::fromValue(memory.stamp()), QVariant(!remembered)},
                remembered || !gatewaysLoaded ? CCustomDbHandler::FollowUp : CCustomDbHandler::ServedLast)) {
            SWaitingChecks &checks = waitingChecks[gwEui];
            ++checks.count;
            checks.lastSentMs = clock.elapsed();
            if (!remembered)
                ++unknownChecks;
        }
    }
}

bool CUdpServer::checksWaiting(const QByteArray &gwEui)
{
    // Datagrams of the gateway still waiting for their check go first, so that its datagrams are
    // not reordered; an answer that never comes stops counting after a while.
    const auto waiting = waitingChecks.find(gwEui);
    if (waiting == waitingChecks.end())
        return false;
    if (clock.elapsed() - waiting->lastSentMs < refreshAnswerLimitMs)
        return true;
    waitingChecks.erase(waiting);
    return false;
}

void CUdpServer::refreshGatewayCheck(const QByteArray &gwEui)
{
    // One check in flight per gateway is enough to follow its record; one per datagram would
    // only lengthen the database queue that the uplinks wait in.
    const qint64 now = clock.elapsed();
    const auto inFlight = refreshSentAt.constFind(gwEui);
    if (inFlight != refreshSentAt.constEnd() && now - inFlight.value() < refreshAnswerLimitMs)
        return;
    if (readGateway(gwEui))
        refreshSentAt.insert(gwEui, now);
}

bool CUdpServer::readGateway(const QByteArray &gwEui)
{
    return CCustomDbHandler::sendLoramacRequest(DB_UNI::DbReq_validateGateway, {gwEui}, this,
                                                "refreshGatewayCheckResult", {QVariant::fromValue(memory.stamp()), gwEui});
}

void CUdpServer::refreshGatewayCheckResult(SDbBsParameters bsParameters, QVariantList extraArgs)
{
    if (extraArgs.size() > 1)
        refreshSentAt.remove(extraArgs.at(1).toByteArray());
    if (bsParameters.mac.isEmpty())
        return;  // failed or cancelled: what is remembered stands, the next datagram asks again
    if (bsParameters.id != 0)
        memory.remember(bsParameters.mac, bsParameters, sentStamp(extraArgs, 0));
    else
        memory.drop(bsParameters.mac, sentStamp(extraArgs, 0));
}

void CUdpServer::validateGatewayResult(SDbBsParameters bsParameters, QVariantList extraArgs)
{
    if (extraArgs.isEmpty()) {
        LOG_ERR(QStringLiteral("Invalid extra arguments!"));
        return;
    }
    const SUdpReceivedPacket packet = extraArgs.first().value<SUdpReceivedPacket>();
    const auto waiting = waitingChecks.find(packet.gwEui);
    if (waiting != waitingChecks.end() && --waiting->count <= 0)
        waitingChecks.erase(waiting);
    if (sentUnknown(extraArgs) && unknownChecks > 0)
        --unknownChecks;
    if (bsParameters.id != 0) {
        memory.remember(packet.gwEui, bsParameters, sentStamp(extraArgs, 1));
        handleValidated(bsParameters, packet);
        return;
    }
    if (bsParameters.mac.isEmpty()) {
        // The check failed or was cancelled unrun (queue bound): neither registered nor unknown.
        // A gateway known from its last check is handled with it; any other is asked again with
        // its next datagram.
        SDbBsParameters known;
        if (memory.recall(packet.gwEui, known) != CGatewayCheckMemory::NotRemembered && known.id != 0) {
            handleValidated(known, packet);
            return;
        }
        refuse(packet.gwEui, CheckFailed);
        return;
    }
    memory.drop(packet.gwEui, sentStamp(extraArgs, 1));
    const qint64 now = clock.elapsed();
    if (usePnPGateway != 0 && bsParameters.mac.size() == 8) {
        // New gateways are registered at a bounded rate and up to a bounded number, so that a
        // flood of made-up EUIs cannot fill the gateway table; the others are refused for now and
        // registered on a later datagram. The number counts the table: the rows loaded at the
        // start (those the memory skipped too) and every gateway remembered since; before the
        // load there is nothing to count.
        if (!gatewaysLoaded) {
            memory.rememberUnknown(packet.gwEui, now, sentStamp(extraArgs, 1));
            refuse(packet.gwEui, WaitingForPnp);
            return;
        }
        if (memory.registeredCount() + rowsNotRemembered + pnpInFlight >= pnpLimit) {
            memory.rememberUnknown(packet.gwEui, now, sentStamp(extraArgs, 1));
            refuse(packet.gwEui, BeyondPnpLimit);
            return;
        }
        if (lastPnpMs >= 0 && now - lastPnpMs < pnpIntervalMs) {
            memory.rememberUnknown(packet.gwEui, now, sentStamp(extraArgs, 1));
            refuse(packet.gwEui, WaitingForPnp);
            return;
        }
        lastPnpMs = now;
        SDbGatewayParams gateway;
        gateway.gatewayId = upperHex(bsParameters.mac);
        gateway.extraInfo = QStringLiteral("PnP_GW_%1").arg(gateway.gatewayId);
        LOG_DEBUG_INFO(QStringLiteral("GW_MAC[%1]").arg(gateway.gatewayId));
        const QVariantList gatewayList{QVariant::fromValue(gateway)};
        if (CCustomDbHandler::sendLoramacRequest(DB_UNI::DbReq_manageGatewayList, {QVariant(gatewayList)}, this,
                                                 "pnpGatewayAddedResult", extraArgs))
            ++pnpInFlight;
        return;
    }
    memory.rememberUnknown(packet.gwEui, now, sentStamp(extraArgs, 1));
    refuse(packet.gwEui, FoundUnknown);
}

void CUdpServer::refuse(const QByteArray &gwEui, ERefusal why)
{
    // The first few of an interval, and the first of a few more gateways, are told at once; the
    // others go into the interval's line. A failed check is not a gateway found unknown (its
    // database error is told where it happened): only totalled.
    const bool newGateway = !toldGateways.contains(gwEui);
    if (why != CheckFailed &&
        (toldAtOnce < refusalsToldAtOnce || (newGateway && toldGateways.size() < gatewaysToldAtOnce))) {
        ++toldAtOnce;
        if (newGateway && toldGateways.size() < gatewaysToldAtOnce)
            toldGateways.append(gwEui);
        LOG_WARN(QStringLiteral("invalid or unknown GwID received [%1]").arg(lowerHex(gwEui)));
        return;
    }
    ++refused[why];
    if (refusedExamples.size() < 3) {
        const QString eui = lowerHex(gwEui);
        if (!refusedExamples.contains(eui))
            refusedExamples.append(eui);
    }
}

void CUdpServer::reportRefused()
{
    if (foreignTxAcks > 0) {
        LOG_WARN(QStringLiteral("%1 TX_ACKs ignored in the last %2 s: not from the address and port of their "
                                "gateway's latest PULL_DATA, e.g. [%3]")
                     .arg(foreignTxAcks)
                     .arg(double(refusalReportMs) / 1000.0)
                     .arg(foreignTxAckExamples.join(QStringLiteral("], ["))));
        foreignTxAcks = 0;
        foreignTxAckExamples.clear();
    }
    const qint64 total = std::accumulate(std::begin(refused), std::end(refused), qint64(0));
    toldAtOnce = 0;
    toldGateways.clear();
    if (total == 0)
        return;
    LOG_WARN(QStringLiteral("invalid or unknown GwID received: %1 datagrams refused in the last %2 s (%3 found "
                            "unknown, %4 refused from the memory of unknown gateways, %5 not checked as too many "
                            "checks waited, %6 waiting for plug-and-play registration, %7 beyond the plug-and-play "
                            "limit of %8 gateways, %9 whose check failed), e.g. [%10]")
                 .arg(total)
                 .arg(double(refusalReportMs) / 1000.0)
                 .arg(refused[FoundUnknown])
                 .arg(refused[RememberedUnknown])
                 .arg(refused[NotChecked])
                 .arg(refused[WaitingForPnp])
                 .arg(refused[BeyondPnpLimit])
                 .arg(pnpLimit)
                 .arg(refused[CheckFailed])
                 .arg(refusedExamples.join(QStringLiteral("], ["))));
    std::fill(std::begin(refused), std::end(refused), 0);
    refusedExamples.clear();
}

void CUdpServer::handleValidated(const SDbBsParameters &bsParameters, const SUdpReceivedPacket &packet)
{
    CAllBsHandler *pool = CAllBsHandler::getInstance();
    if (!pool) {
        LOG_ERR(notInitedMessage("CAllBsHandler"));
        return;
    }
    if (pool->repetitionPacketValidate(packet.gwEui, packet.token)) {
        LOG_INFO(QStringLiteral("Repetition packet from GW [%1]").arg(lowerHex(packet.gwEui)));
        return;
    }
    parseGwPacket(bsParameters, packet);
}

void CUdpServer::pnpGatewayAddedResult(QStringList gwIds, QVariantList extraArgs)
{
    if (!gwIds.isEmpty() && gwIds.first().size() == 16) {
        LOG_INFO(QStringLiteral("INFO: New Plug_and_Play gateway [%1] has been registered").arg(gwIds.first()));
        const QByteArray eui = QByteArray::fromHex(gwIds.first().toLatin1());
        if (!CCustomDbHandler::sendLoramacRequest(DB_UNI::DbReq_validateGateway, {eui}, this,
                                                  "validatePnpGatewayResult", extraArgs))
            pnpInFlight = qMax(0, pnpInFlight - 1);
        return;
    }
    pnpInFlight = qMax(0, pnpInFlight - 1);
    LOG_ERR(QStringLiteral("invalid creationg of PnP gateway [%1]")
                .arg(gwIds.isEmpty() ? QStringLiteral("EMPTY") : gwIds.first()));
}

void CUdpServer::validatePnpGatewayResult(SDbBsParameters bsParameters, QVariantList extraArgs)
{
    pnpInFlight = qMax(0, pnpInFlight - 1);
    if (bsParameters.id == 0) {
        LOG_WARN(QStringLiteral("invalid validation after PnP!"));
        return;
    }
    if (extraArgs.isEmpty()) {
        LOG_ERR(QStringLiteral("Invalid extra arguments!"));
        return;
    }
    const SUdpReceivedPacket packet = extraArgs.first().value<SUdpReceivedPacket>();
    memory.remember(packet.gwEui, bsParameters, sentStamp(extraArgs, 1));
    parseGwPacket(bsParameters, packet);
}

void CUdpServer::parseGwPacket(SDbBsParameters bsParameters, SUdpReceivedPacket bsPacket)
{
    if (bsPacket.sender.isNull()) {
        LOG_WARN(QStringLiteral("Invalid HOST_ADDR for GW[%1]! Skip GW packet!").arg(lowerHex(bsPacket.gwEui)));
        return;
    }
    if (bsPacket.packetType == PF::PfPacketType_TX_ACK && txAckFromElsewhere(bsPacket))
        return;
    emit newAbstractGwPacketReceived(bsPacket.gwEui, bsPacket.token);

    SPacketForTransmit answer;
    answer.address = bsPacket.sender;
    answer.port = bsPacket.senderPort;
    answer.token = bsPacket.token;
    answer.gwEui = bsPacket.gwEui;
    switch (bsPacket.packetType) {
    case PF::PfPacketType_PULL_DATA:
        answer.packetType = PF::PfPacketType_PULL_ACK;
        emit newPacketToGwTransmit(answer);
        pullDataPeers.insert(bsPacket.gwEui, SPeer{bsPacket.sender, bsPacket.senderPort});
        bsParameters.mac = bsPacket.gwEui;
        bsParameters.downPort = bsPacket.senderPort;
        bsParameters.hostAddress = bsPacket.sender.toString();
        emit refreshGwParameters(bsParameters);
        break;
    case PF::PfPacketType_PUSH_DATA: {
        if (uplinksRefused)
            break;
        answer.packetType = PF::PfPacketType_PUSH_ACK;
        emit newPacketToGwTransmit(answer);
        processGwJson(headerOf(bsPacket), bsPacket.json);
        break;
    }
    case PF::PfPacketType_TX_ACK:
        processGwJson(headerOf(bsPacket), bsPacket.json);
        break;
    default:
        break;
    }
}

void CUdpServer::processGwJson(const SBaseStationPacketHeader &header, const QJsonDocument &json)
{
    if (!json.isObject()) {
        if (header.packetType == PF::PfPacketType_TX_ACK)
            emit newGwTxAckPacket(header.gwEui, QJsonObject(), header.token, takeRoundTrip(header));
        return;
    }
    static const QString rxpkKey = QStringLiteral("rxpk");
    static const QString statKey = QStringLiteral("stat");
    static const QString txpkAckKey = QStringLiteral("txpk_ack");
    const QJsonObject body = json.object();
    // The first of the three members the body has (in key order) decides what it carries.
    const QString first = body.contains(rxpkKey)  ? rxpkKey
                          : body.contains(statKey) ? statKey
                          : body.contains(txpkAckKey) ? txpkAckKey
                                                      : QString();
    if (first == rxpkKey) {
        const QJsonValue value = body.value(rxpkKey);
        if (value.isArray())
            processRxpkArray(header.gwEui, value.toArray(), header.arrivalMs);
        else
            emit newGwRxpkPacket(header.gwEui, value.toObject(), header.arrivalMs);
    } else if (first == statKey) {
        const QJsonValue value = body.value(statKey);
        if (value.isArray()) {
            const QJsonArray stats = value.toArray();
            for (const QJsonValue &stat : stats)
                emit newGwStatPacket(header.gwEui, stat.toObject());
        } else {
            emit newGwStatPacket(header.gwEui, value.toObject());
        }
    } else if (first == txpkAckKey) {
        emit newGwTxAckPacket(header.gwEui, body.value(txpkAckKey).toObject(), header.token, takeRoundTrip(header));
    }
}

void CUdpServer::processRxpkArray(const QByteArray &gwEui, const QJsonArray &rxpk, qint64 arrivalMs)
{
    static const QString dataKey = QStringLiteral("data");
    static const QString lsnrKey = QStringLiteral("lsnr");
    struct SKept
    {
        qsizetype position;
        double lsnr;
    };
    // Ordered by payload bytes: copies of one frame collapse to the best signal-to-noise ratio.
    QMap<QByteArray, SKept> kept;
    for (qsizetype i = 0; i < rxpk.size(); ++i) {
        const QJsonObject entry = rxpk.at(i).toObject();
        const QByteArray payload = QByteArray::fromBase64(entry.value(dataKey).toString().toLatin1());
        const double lsnr = entry.value(lsnrKey).toDouble(0.0);
        auto it = kept.find(payload);
        if (it == kept.end())
            kept.insert(payload, SKept{i, lsnr});
        else if (lsnr > it->lsnr)
            *it = SKept{i, lsnr};
    }
    for (auto it = kept.cbegin(); it != kept.cend(); ++it)
        emit newGwRxpkPacket(gwEui, rxpk.at(it->position).toObject(), arrivalMs);
}

void CUdpServer::newBaseStationPacketTransmiteSlot(SPacketForTransmit bsPacket)
{
    const bool withPayload = bsPacket.packetType == PF::PfPacketType_PULL_RESP;
    // Checked here, at the last moment: the way from the gateway's choice to this thread can
    // take the margin the gateway needs.
    if (bsPacket.sendByMs != 0 && CLK::monotonicMs() > bsPacket.sendByMs) {
        LOG_DEBUG_WARN(QStringLiteral("Downlink for GW-%1 is too late for its window: not sent")
                           .arg(QString::fromLatin1(bsPacket.gwEui.toHex().toUpper())));
        emit gwTxRefusedAsLate(bsPacket.gwEui, bsPacket.token);
        return;
    }
    QByteArray datagram;
    datagram.reserve(4 + (withPayload ? bsPacket.payload.size() : 0));
    datagram.append(char(2));
    datagram.append(char(bsPacket.token & 0xFF));
    datagram.append(char((bsPacket.token >> 8) & 0xFF));
    datagram.append(char(bsPacket.packetType & 0xFF));
    if (withPayload)
        datagram.append(bsPacket.payload);
    // A downlink that never left is no TX_ACK's to decide: its gateway hears of it at once.
    if (state() != QAbstractSocket::BoundState) {
        LOG_WARN(QStringLiteral("UdpServer does not in BoundState! State[%1]").arg(int(state())));
        if (withPayload)
            emit gwTxNotWritten(bsPacket.gwEui, bsPacket.token);
        return;
    }
    const bool refused = withPayload && refusesPullResp && refusesPullResp(bsPacket.address, bsPacket.port);
    if (refused || writeDatagram(datagram, bsPacket.address, bsPacket.port) < 0) {
        if (withPayload) {
            LOG_WARN(QStringLiteral("PULL_RESP to GW-%1 not sent: %2")
                         .arg(QString::fromLatin1(bsPacket.gwEui.toHex().toUpper()), errorString()));
            emit gwTxNotWritten(bsPacket.gwEui, bsPacket.token);
        }
        return;
    }
    if (!withPayload)
        return;
    SSentPullResps &sent = sentPullResps[bsPacket.gwEui];
    const qint64 now = CLK::monotonicMs();
    const qint64 keptMs = tokenKeptMs();
    while (!sent.empty() && (now - sent.front().sentMs > keptMs ||
                             sent.size() >= std::size_t(sentPullRespsKept)))
        sent.pop_front();
    sent.push_back(SSentPullResp{bsPacket.token, false, now});
}

qint64 CUdpServer::takeRoundTrip(const SBaseStationPacketHeader &header)
{
    const auto found = sentPullResps.find(header.gwEui);
    if (found == sentPullResps.end())
        return CBsHandler::tokenNeverGiven;
    // The system's receive stamp: a TX_ACK that waited behind a busy thread is not slower.
    const qint64 arrived = header.arrivalMs > 0 ? header.arrivalMs : CLK::monotonicMs();
    // The newest PULL_RESP of that token; one older than a TX_ACK may count only says that the
    // TX_ACK is late.
    for (auto it = found->rbegin(); it != found->rend(); ++it) {
        if (it->token != header.token)
            continue;
        const qint64 roundTrip = qMax<qint64>(0, arrived - it->sentMs);
        if (roundTrip > CBsHandler::latencyWindowMs)
            return roundTrip > tokenKeptMs() ? CBsHandler::tokenNeverGiven : CBsHandler::tokenGivenLongAgo;
        if (it->answered)
            return CBsHandler::tokenAnsweredBefore;
        it->answered = true;
        return roundTrip;
    }
    return CBsHandler::tokenNeverGiven;
}

bool CUdpServer::txAckFromElsewhere(const SUdpReceivedPacket &packet)
{
    const auto peer = pullDataPeers.constFind(packet.gwEui);
    if (peer != pullDataPeers.cend() && peer->port == packet.senderPort && peer->address == packet.sender)
        return false;
    ++foreignTxAcks;
    if (foreignTxAckExamples.size() < 3) {
        const QString example = QStringLiteral("%1 from %2:%3")
                                    .arg(lowerHex(packet.gwEui), packet.sender.toString())
                                    .arg(packet.senderPort);
        if (!foreignTxAckExamples.contains(example))
            foreignTxAckExamples.append(example);
    }
    return true;
}

void CUdpServer::doReconnect()
{
    close();
    bindToSettings(CSettings::value(SETTINGS::HOST_IP).toString());
}

void CUdpServer::onSocketError(QAbstractSocket::SocketError socketErr)
{
    if (socketErr == QAbstractSocket::ConnectionRefusedError)
        LOG_WARN(QStringLiteral("ConnectionRefusedError"));
    else
        LOG_ERR(QStringLiteral("UdpServer error: [%1][%2]").arg(int(socketErr)).arg(errorString()));
}

void CUdpServer::onStateChanged(QAbstractSocket::SocketState socketState)
{
    LOG_INFO(QStringLiteral("UdpServer state changed: %1").arg(int(socketState)));
}
