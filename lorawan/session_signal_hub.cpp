/*
 * Receives the gateway pool's signals once per thread and passes them to the sessions concerned.
 * Sessions register by device or as waiters for a gateway, and registering also connects the hub
 * to the current pool. A downlink's wait end arrives as a token first and as a status next; while
 * that status is handed out, a session may leave its frame here. A later TX_ACK with the same
 * gateway, device and token takes the frame out and, on success, corrects the database. The lists
 * hold guarded pointers, so a session may be deleted while listed.
 */
#include "lorawan/session_signal_hub.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/radio_vocabulary.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_handler.h"
#include "gateway/gateway_pool.h"
#include "lorawan/device_session.h"
#include "lorawan/mac_db_request.h"

#include <QThread>
#include <QThreadStorage>

#include <algorithm>

namespace {
// Deleted with the thread's storage when the thread ends.
QThreadStorage<CSessionSignalHub *> hubs;

// A bound no gateways' waits reach within their TX_ACKs' time, unless the link is lost.
constexpr qsizetype waitedOutFramesKept = 4096;

// Raw bytes, gateway first. Every lookup of a wait end or kept frame depends on this same order.
QByteArray frameKey(const QByteArray &macBs, const QByteArray &devEui)
{
    return macBs + devEui;
}

// Drops `session` (and sessions gone meanwhile) from `list`.
void forget(QList<QPointer<CRxDeferredPacket>> &list, const CRxDeferredPacket *session)
{
    list.removeIf([session](const QPointer<CRxDeferredPacket> &s) { return s.isNull() || s.data() == session; });
}
}  // namespace

// The hub belongs to the thread that first asks for it, so the pool's queued signals run its slots
// there, and its containers need no lock.
CSessionSignalHub *CSessionSignalHub::ofThisThread()
{
    if (!hubs.hasLocalData())
        hubs.setLocalData(new CSessionSignalHub());
    return hubs.localData();
}

bool CSessionSignalHub::followPool()
{
    CAllBsHandler *pool = CAllBsHandler::getInstance();
    if (!pool)
        return false;
    // Connecting again to the same pool would deliver each announcement twice.
    if (followed == pool)
        return true;
    // A destroyed pool has already cleared the guarded pointer; this is for one that still lives
    // after being replaced.
    if (followed)
        disconnect(followed.data(), nullptr, this, nullptr);
    followed = pool;
    // All four are queued to the same receiver and so arrive in the order they were emitted.
    // Pairing txWaitEnded with the status behind it rests on that.
    connect(pool, &CAllBsHandler::packetSendStatus, this, &CSessionSignalHub::packetSendStatus, Qt::QueuedConnection);
    connect(pool, &CAllBsHandler::baseStationIsFree, this, &CSessionSignalHub::baseStationIsFree, Qt::QueuedConnection);
    connect(pool, &CAllBsHandler::txWaitEnded, this, &CSessionSignalHub::txWaitEnded, Qt::QueuedConnection);
    connect(pool, &CAllBsHandler::txAckAfterWait, this, &CSessionSignalHub::txAckAfterWait, Qt::QueuedConnection);
    return true;
}

bool CSessionSignalHub::traceStatus(CRxDeferredPacket *session, const QByteArray &devEui)
{
    if (!followPool())
        return false;
    // No check for a session already listed: tracing twice would hand it each status twice.
    // Untracing removes every entry of it.
    statusTracers[devEui].append(session);
    return true;
}

void CSessionSignalHub::untraceStatus(CRxDeferredPacket *session, const QByteArray &devEui)
{
    const auto it = statusTracers.find(devEui);
    if (it == statusTracers.end())
        return;
    forget(*it, session);
    // Empty lists are erased so that the hash does not grow with each device ever traced.
    if (it->isEmpty())
        statusTracers.erase(it);
}

bool CSessionSignalHub::traceFreeGateway(CRxDeferredPacket *session)
{
    if (!followPool())
        return false;
    freeWaiters.append(session);
    return true;
}

void CSessionSignalHub::untraceFreeGateway(CRxDeferredPacket *session)
{
    forget(freeWaiters, session);
}

void CSessionSignalHub::packetSendStatus(QByteArray macBs, QByteArray devEui, QString err)
{
    // A wait end's status follows its announcement at once: nothing of that gateway and device
    // comes between.
    if (!waitEnds.isEmpty()) {
        const QByteArray key = frameKey(macBs, devEui);
        const auto waitEnd = waitEnds.constFind(key);
        if (waitEnd != waitEnds.cend()) {
            // Set before the sessions are called, because keepWaitedOutFrame reads both values
            // from inside their slots. The entry is then erased, so a later status is not taken
            // for the same wait end.
            deliveredWaitEndKey = key;
            deliveredWaitEndToken = *waitEnd;
            waitEnds.erase(waitEnd);
        }
    }
    // A session may stop tracing, or end, while the status is handed out.
    const QList<QPointer<CRxDeferredPacket>> tracers = statusTracers.value(devEui);
    for (const QPointer<CRxDeferredPacket> &session : tracers)
        if (session && session->tracesStatus())
            session->packetSendStatusSlot(macBs, devEui, err);
    // Outside a delivery the token is -1, which makes keepWaitedOutFrame return at once.
    deliveredWaitEndKey.clear();
    deliveredWaitEndToken = -1;
}

void CSessionSignalHub::txWaitEnded(QByteArray macBs, QByteArray devEui, int token)
{
    waitEnds.insert(frameKey(macBs, devEui), token);
}

void CSessionSignalHub::keepWaitedOutFrame(const SDbFullPacketInfo &stored, const SDbDataForTransmit &rows, int token)
{
    // While token 7 is being delivered, a caller passing 7 or -1 gets through and one passing 8 is
    // turned away.
    if (deliveredWaitEndToken < 0 || (token >= 0 && token != deliveredWaitEndToken))
        return;
    // The stored row holds the gateway id as hex text, while the key is made of raw bytes.
    const QByteArray macBs = QByteArray::fromHex(stored.gatewayId.toLatin1());
    if (frameKey(macBs, stored.session.devEui) != deliveredWaitEndKey)
        return;
    const qint64 now = CLK::monotonicMs();
    // Expired frames are cleared only here, when a new one is added; if the list is still full,
    // the oldest makes room.
    waitedOutFrames.removeIf([now](const SWaitedOutFrame &frame) { return frame.untilMs < now; });
    if (waitedOutFrames.size() >= waitedOutFramesKept)
        waitedOutFrames.removeFirst();
    // The gateway counts the TX_ACK until latencyWindowMs after the send, before the wait ended.
    waitedOutFrames.append(
        SWaitedOutFrame{deliveredWaitEndKey, deliveredWaitEndToken, now + CBsHandler::latencyWindowMs, stored, rows});
    // The wait end is used up: another session handed the same status cannot keep a second frame
    // for it.
    deliveredWaitEndToken = -1;
}

void CSessionSignalHub::txAckAfterWait(QByteArray macBs, QByteArray devEui, int token, QString err)
{
    const QByteArray key = frameKey(macBs, devEui);
    const qsizetype at = std::distance(waitedOutFrames.cbegin(),
                                       std::find_if(waitedOutFrames.cbegin(), waitedOutFrames.cend(),
                                                    [&](const SWaitedOutFrame &f) { return f.key == key && f.token == token; }));
    // No match gives a distance equal to the size: the frame was never kept, has been dropped or
    // was already settled.
    if (at == waitedOutFrames.size())
        return;
    // Taken out before the result is examined, so one TX_ACK settles the frame whatever it says.
    const SWaitedOutFrame frame = waitedOutFrames.takeAt(at);
    if (err != TX_STATUS_NAMES.at(LR::LRTxStatus_SUCCESS))
        return;
    LOG_INFO(QStringLiteral("DEV[%1] downlink FCnt %2 via GW[%3]: its TX_ACK came after its wait and says it went out")
                 .arg(QString::fromLatin1(devEui.toHex().toUpper()))
                 .arg(frame.stored.fcnt)
                 .arg(frame.stored.gatewayId));
    // Its counter was stored with the failure: the frame used it either way.
    if (frame.rows.timeRx > 0 || !frame.rows.macRows.isEmpty())
        LR::sendDbRequest(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(frame.rows)});
    // Runs for each late success, while the deletion above needs queue rows that went into the
    // frame.
    LR::sendDbRequest(DB_UNI::DbReq_markDownlinkSent, {QVariant::fromValue(frame.stored)});
}

// Offers the gateway to one waiter after another. With A, B and C waiting, if A cannot use it and
// B takes it, C is not asked.
void CSessionSignalHub::baseStationIsFree(QByteArray macBs)
{
    // Iterates over a copy, since a called session may remove itself from freeWaiters.
    const QList<QPointer<CRxDeferredPacket>> waiting = freeWaiters;
    for (const QPointer<CRxDeferredPacket> &session : waiting) {
        if (!session)
            continue;
        if (!session->waitsForFreeGateway()) {
            // Moved on meanwhile (another window, given up): it stops listening.
            session->baseStationIsFreeSlot(macBs);
            continue;
        }
        // Passed over without a call, the session keeps its place for another gateway.
        if (!session->couldUseGateway(macBs))
            continue;
        session->baseStationIsFreeSlot(macBs);
        // Taken: the gateway is busy again until its next announcement.
        if (session && session->tookGateway(macBs))
            return;
    }
}
