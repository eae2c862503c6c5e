/*
 * Keeps one handler object per gateway, made when something first needs it, and hands it what is
 * reported under the gateway's EUI, such as tokens, status and acknowledgements. Handler signals
 * return over queued connections, to be re-emitted or turned into database requests. A downlink
 * choice crosses threads: tryToTxPacket files a numbered call, posts it to the pool's thread and
 * blocks on a semaphore, and gwGetQualityForCall claims that call, runs the choice and releases
 * the semaphore. Shutdown has to pass through threadStoppedSlot in the pool thread, which destroys
 * the handlers and closes the statistics database.
 */
#include "gateway/gateway_pool.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/single_instance.h"
#include "db/requests/db_facade.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_handler.h"

#include <QDateTime>
#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <atomic>

namespace {
SINGLE::CInstance<CAllBsHandler> instance;

QString upperHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}
}  // namespace

int CAllBsHandler::readyTimeoutMs = 600000;
int CAllBsHandler::choiceTimeoutMs = 10000;
int CAllBsHandler::statisticsWaitMs = 5000;
qint64 (*CAllBsHandler::seedSeconds)() = &QDateTime::currentSecsSinceEpoch;

// One waiting call of tryToTxPacket. The pool claims it before it may send anything; a caller
// that gave up claims it first, so a late choice never sends.
struct CAllBsHandler::SChoiceCall
{
    // Pending is left once only, by compare-exchange: to Taken by the pool or to Cancelled by the
    // caller. Whichever side loses the exchange has to follow the other's decision.
    enum EState { Pending, Taken, Cancelled };
    std::atomic<int> state{Pending};
    // Starts with no permits, so the caller blocks until the pool's single release. That release
    // also makes the plain fields below visible to the caller without a lock.
    QSemaphore answered{0};
    // Written by the pool thread before it releases `answered`.
    QByteArray result;
    SChoiceOutcome outcome;
};

CAllBsHandler::CAllBsHandler() : QObject(nullptr)
{
    // Queued calls look argument types up by their written name, so the map is registered under
    // both its spelled-out form and its typedef.
    qRegisterMetaType<LocalQMap>("QMap< QString, uint64_t >");
    qRegisterMetaType<LocalQMap>("LocalQMap");
    qRegisterMetaType<QJsonObject>("QJsonObject");
}

CAllBsHandler::~CAllBsHandler() = default;

CAllBsHandler *CAllBsHandler::createInstance(QObject *)
{
    // Taken outside the lambda, where the same macro would name the lambda's call operator instead
    // of this function.
    const char *creator = __PRETTY_FUNCTION__;
    return instance.createInOwnThread([]() { return new CAllBsHandler(); }, [creator](CAllBsHandler *pool, QThread *&thread) {
        thread->setObjectName(QStringLiteral("zelo-gw-pool"));
        SINGLE::startInOwnThreadOrReport(pool, thread, &CAllBsHandler::threadStartedSlot, &CAllBsHandler::ready,
                                         readyTimeoutMs, creator, __LINE__);
    });
}

CAllBsHandler *CAllBsHandler::getInstance()
{
    return instance.get();
}

void CAllBsHandler::deinitInstance()
{
    SINGLE::CInstance<CAllBsHandler>::CDestroyer dying(instance);
    if (dying && !SINGLE::invokeThreadStopped(dying.get(), false))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CAllBsHandler::threadStoppedSlot()
{
    // Works on a copy of the keys, since take() changes the map during the loop. Each entry is
    // gone from the map before its handler is destroyed, so a lookup by EUI no longer finds it; a
    // handler deleted elsewhere shows up as a null QPointer and is passed over.
    const QList<QByteArray> keys = gateways.keys();
    for (const QByteArray &key : keys) {
        const QPointer<CBsHandler> handler = gateways.take(key);
        if (handler)
            CBsHandler::destroyObject(handler.data());
    }
    // The connection belongs to this thread: it is closed here rather than in the destructor.
    if (tempDb.isValid()) {
        // The order matters: pending samples are committed while the connection is open, then the
        // prepared queries and the last handle are dropped, because removeDatabase expects nothing
        // to use the connection any more. The name is copied first, as the reset handle no longer
        // knows it.
        commitStatistics();
        preparedStatistics.clear();
        const QString name = tempDb.connectionName();
        tempDb.close();
        tempDb = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
}

CBsHandler *CAllBsHandler::getBsHandler(const QByteArray &gwEui, bool create)
{
    // The QPointer turns null when its handler is deleted, so a stale entry counts as absent and
    // is replaced by the insert below.
    QPointer<CBsHandler> existing = gateways.value(gwEui);
    if (existing)
        return existing.data();
    // Without `create` nothing but the locked `gateways` map is read. This return must stay ahead
    // of threadRetries, which belongs to the pool thread, while repetitionPacketValidate comes
    // from the UDP thread.
    if (!create)
        return nullptr;

    // A thread that could not start is not tried at every datagram: the limit it ran into
    // seldom lifts that soon, and each try may hold this thread up to its bound.
    const auto retry = threadRetries.find(gwEui);
    if (retry != threadRetries.end() && CLK::monotonicMs() < retry->retryAtMs) {
        ++retry->refused;
        return nullptr;
    }
    SDbBsParameters params;
    params.mac = gwEui;
    CBsHandler *handler = CBsHandler::createObject(params, networkId);
    if (!handler) {
        SThreadRetry &failed = threadRetries[gwEui];
        // A new entry has waitMs 0 and starts at 1000 ms; further failures give 2000, 4000, 8000,
        // 16000 and 32000, then 60000 instead of 64000. The clock is read again below, so the time
        // spent on the failed attempt does not shorten the wait.
        failed.waitMs = failed.waitMs == 0 ? firstThreadRetryMs : qMin(2 * failed.waitMs, lastThreadRetryMs);
        failed.retryAtMs = CLK::monotonicMs() + failed.waitMs;
        ++failed.tries;
        LOG_ERR(QStringLiteral("GW[%1]: its thread could not start (limit of threads or memory maps?): the gateway "
                               "is not served (try %2; the next in %3 s; asked for %4 times since the last try)")
                    .arg(upperHex(gwEui))
                    .arg(failed.tries)
                    .arg(failed.waitMs / 1000)
                    .arg(failed.refused));
        failed.refused = 0;
        return nullptr;
    }
    if (retry != threadRetries.end()) {
        LOG_INFO(
            QStringLiteral("GW[%1]: its thread started after %2 failed tries").arg(upperHex(gwEui)).arg(retry->tries));
        // The iterator found before the attempt still holds here: the one insertion into
        // threadRetries is on the failing path, which has returned. Erasing the entry lets a later
        // failure start again at the shortest wait.
        threadRetries.erase(retry);
    }
    gateways.insert(gwEui, QPointer<CBsHandler>(handler));
    // All connections are made before initializeObject, so a signal raised during initialization
    // is not lost. Being queued, they run in the pool's thread whichever thread the handler emits
    // from.
    connect(handler, &CBsHandler::newBaseStationPacketTransmite, this, &CAllBsHandler::newBaseStationPacketTransmite,
            Qt::QueuedConnection);
    connect(handler, &CBsHandler::packetSendStatus, this, &CAllBsHandler::packetSendStatus, Qt::QueuedConnection);
    connect(handler, &CBsHandler::baseStationIsFree, this, &CAllBsHandler::baseStationIsFree, Qt::QueuedConnection);
    connect(handler, &CBsHandler::txWaitEnded, this, &CAllBsHandler::txWaitEnded, Qt::QueuedConnection);
    connect(handler, &CBsHandler::txAckAfterWait, this, &CAllBsHandler::txAckAfterWait, Qt::QueuedConnection);
    connect(handler, &CBsHandler::refreshLatencySignal, this, &CAllBsHandler::refreshGwLatency, Qt::QueuedConnection);
    connect(handler, &CBsHandler::gwIsInactive, this, &CAllBsHandler::gwIsInactive, Qt::QueuedConnection);
    CBsHandler::initializeObject(handler);
    return handler;
}

void CAllBsHandler::saveToken(QByteArray macBs, uint16_t token)
{
    CBsHandler *handler = getBsHandler(macBs, true);
    if (!handler) {
        LOG_INFO(QStringLiteral("GW[%1] is not created yet").arg(QString::fromLatin1(macBs.toHex())));
        return;
    }
    handler->saveToken(token);
}

void CAllBsHandler::addStatusPacketSlot(QByteArray macBs, QJsonObject statStruct)
{
    CBsHandler *handler = getBsHandler(macBs, true);
    if (!handler) {
        LOG_INFO(QStringLiteral("GW[%1] is not created yet").arg(QString::fromLatin1(macBs.toHex())));
        return;
    }
    // The slot is found by its name and argument types at run time. A renamed slot or a changed
    // parameter still compiles and shows only as a false return, which is logged.
    if (!QMetaObject::invokeMethod(handler, "addStatusPacket", Qt::QueuedConnection, Q_ARG(QJsonObject, statStruct)))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CAllBsHandler::addTxAckPacketSlot(QByteArray macBs, QJsonObject statStruct, int token, qint64 roundTripMs)
{
    CBsHandler *handler = getBsHandler(macBs, true);
    if (!handler) {
        LOG_INFO(QStringLiteral("GW[%1] is not created yet").arg(QString::fromLatin1(macBs.toHex())));
        return;
    }
    if (!QMetaObject::invokeMethod(handler, "addTxAckPacket", Qt::QueuedConnection, Q_ARG(QJsonObject, statStruct),
                                   Q_ARG(int, token), Q_ARG(qint64, roundTripMs)))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CAllBsHandler::txRefusedAsLateSlot(QByteArray macBs, int token)
{
    forwardUnsent(macBs, "transmitRefusedAsLate", token);
}

void CAllBsHandler::txNotWrittenSlot(QByteArray macBs, int token)
{
    forwardUnsent(macBs, "transmitNotWritten", token);
}

void CAllBsHandler::forwardUnsent(const QByteArray &macBs, const char *method, int token)
{
    // Only a gateway served already can have sent anything.
    CBsHandler *handler = getBsHandler(macBs, false);
    if (handler && !QMetaObject::invokeMethod(handler, method, Qt::QueuedConnection, Q_ARG(int, token)))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CAllBsHandler::refreshBsParameters(SDbBsParameters curBsParam)
{
    CBsHandler *handler = getBsHandler(curBsParam.mac, true);
    // Without a handler the parameters are not sent to the database either.
    if (!handler)
        return;
    handler->refreshBsParam(curBsParam);
    CCustomDbHandler::sendLoramacRequest(DB_UNI::DbReq_updateGatewayParameters, {QVariant::fromValue(curBsParam)});
}

void CAllBsHandler::needToRefreshBsTxParam(QList<SDbGatewayParams> gwParamList)
{
    for (const SDbGatewayParams &params : gwParamList) {
        // Skipped before the lookup, so an entry that changes nothing does not create a handler.
        if (params.updateMask == 0)
            continue;
        const QByteArray eui = QByteArray::fromHex(params.gatewayId.toLatin1());
        CBsHandler *handler = getBsHandler(eui, true);
        if (!handler) {
            // The others of the list are still updated.
            LOG_INFO(QStringLiteral("GW[%1] is not created yet").arg(params.gatewayId));
            continue;
        }
        handler->updateBsTxParamSlot(params);
    }
}

void CAllBsHandler::refreshGwLatency(SDbBsParameters curBsParam)
{
    CCustomDbHandler::sendLoramacRequest(DB_UNI::DbReq_updateGatewayLatency, {QVariant::fromValue(curBsParam)});
}

void CAllBsHandler::gwIsInactive(QByteArray gwId, qint64 silentAtMs)
{
    CCustomDbHandler::sendLoramacRequest(DB_UNI::DbReq_gatewayIsInactive, {upperHex(gwId), silentAtMs});
}

bool CAllBsHandler::repetitionPacketValidate(QByteArray gwEui, uint16_t token)
{
    // Does not create a handler: a gateway not known yet has no last token, so its datagram is no
    // repetition.
    CBsHandler *handler = getBsHandler(gwEui, false);
    if (!handler) {
        LOG_INFO(QStringLiteral("GW[%1] is not created yet").arg(QString::fromLatin1(gwEui.toHex())));
        return false;
    }
    return handler->getLastToken() == token;
}

void CAllBsHandler::removeGwList(QStringList gwList)
{
    for (const QString &id : gwList) {
        const QByteArray eui = QByteArray::fromHex(id.toLatin1());
        // Forgetting the failed tries lets a gateway that comes back be tried at once.
        threadRetries.remove(eui);
        const QPointer<CBsHandler> handler = gateways.take(eui);
        if (handler)
            handler->deleteBsHandlerSlot();
    }
}

uint32_t CAllBsHandler::getRandom()
{
    QMutexLocker locker(&randomMutex);
    return static_cast<uint32_t>(randomEngine());
}

QByteArray CAllBsHandler::tryToTxPacket(PF::SPfPrepareTxpk txPacket, LocalQMap rxGwList, QByteArray devEui,
                                        QString forceGwId, QStringList passOver, SChoiceOutcome *outcome)
{
    // Reset first, so every early return leaves the defaults and not the values of an earlier
    // call.
    if (outcome)
        *outcome = SChoiceOutcome();
    if (QThread::currentThread() == thread()) {
        // The choice runs in this very thread: waiting here could never end.
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
        return QByteArray();
    }
    if (!forceGwId.isEmpty() && !txPacket.imme) {
        LOG_DEBUG_WARN(
            QStringLiteral("Try to send data to force GW, but packet is not IMMEDIATE type! Use common case"));
        forceGwId.clear();
    }
    const QString devEuiText = upperHex(devEui);

    // Shared by the caller and the pool, so the record lives until the later of the two lets go of
    // it.
    auto call = std::make_shared<SChoiceCall>();
    quint64 callId;
    {
        QMutexLocker locker(&callsMutex);
        callId = nextCallId++;
        calls.insert(callId, call);
    }
    auto forget = [this, callId]() {
        QMutexLocker locker(&callsMutex);
        calls.remove(callId);
    };

    // Everything is captured by value because the caller may have timed out and returned before
    // this runs. The callsMutex is free by now; the pool takes it to find the call.
    const bool invoked = QMetaObject::invokeMethod(
        this,
        [this, callId, devEuiText, txPacket, rxGwList, forceGwId, passOver]() {
            gwGetQualityForCall(callId, devEuiText, txPacket, rxGwList, forceGwId, passOver);
        },
        Qt::QueuedConnection);
    if (!invoked) {
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
        forget();
        return QByteArray();
    }

    if (!call->answered.tryAcquire(1, choiceTimeoutMs)) {
        int expected = SChoiceCall::Pending;
        // Removing the call from the map would not be enough to stop it, as the pool may already
        // hold its pointer; the state decides. If the pool is still busy after 10000 ms, the call
        // turns Cancelled and nothing is sent. If the pool claimed it at 9999 ms, the exchange
        // fails and the caller waits on without a limit, since the downlink may be going out.
        if (call->state.compare_exchange_strong(expected, SChoiceCall::Cancelled)) {
            LOG_ERR(QStringLiteral("Waiting timeout!"));
            forget();
            return QByteArray();
        }
        // The pool took the call just now: its answer follows its one pass over the candidates.
        call->answered.acquire();
    }
    forget();
    if (outcome)
        *outcome = call->outcome;
    return call->result;
}

void CAllBsHandler::gwGetQualityForCall(quint64 callId, QString devEui, PF::SPfPrepareTxpk txPacket,
                                        LocalQMap rxGwList, QString forceGwId, QStringList passOver)
{
    std::shared_ptr<SChoiceCall> call;
    {
        QMutexLocker locker(&callsMutex);
        // Copies the pointer under the lock and lets the lock go before the choice, so other
        // callers can file their calls meanwhile. An id already forgotten gives null.
        call = calls.value(callId);
    }
    int expected = SChoiceCall::Pending;
    if (!call || !call->state.compare_exchange_strong(expected, SChoiceCall::Taken))
        return;  // the caller gave up: this downlink must not go out any more
    call->result = chooseGateway(devEui, txPacket, rxGwList, forceGwId, passOver, call->outcome);
    // Must come after both result and outcome are written, and must be reached once the call is
    // Taken, or the caller blocks forever.
    call->answered.release();
}
