#include "lorawan/session_signal_hub.h"

#include "gateway/gateway_pool.h"
#include "lorawan/device_session.h"

#include <QThread>
#include <QThreadStorage>

namespace {
// Deleted with the thread's storage when the thread ends.
QThreadStorage<CSessionSignalHub *> hubs;

// Drops `session` (and sessions gone meanwhile) from `list`.
void forget(QList<QPointer<CRxDeferredPacket>> &list, const CRxDeferredPacket *session)
{
    list.removeIf([session](const QPointer<CRxDeferredPacket> &s) { return s.isNull() || s.data() == session; });
}
}  // namespace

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
    if (followed == pool)
        return true;
    if (followed)
        disconnect(followed.data(), nullptr, this, nullptr);
    followed = pool;
    connect(pool, &CAllBsHandler::packetSendStatus, this, &CSessionSignalHub::packetSendStatus, Qt::QueuedConnection);
    connect(pool, &CAllBsHandler::baseStationIsFree, this, &CSessionSignalHub::baseStationIsFree, Qt::QueuedConnection);
    return true;
}

bool CSessionSignalHub::traceStatus(CRxDeferredPacket *session, const QByteArray &devEui)
{
    if (!followPool())
        return false;
    statusTracers[devEui].append(session);
    return true;
}

void CSessionSignalHub::untraceStatus(CRxDeferredPacket *session, const QByteArray &devEui)
{
    const auto it = statusTracers.find(devEui);
    if (it == statusTracers.end())
        return;
    forget(*it, session);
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
    // A session may stop tracing, or end, while the status is handed out.
    const QList<QPointer<CRxDeferredPacket>> tracers = statusTracers.value(devEui);
    for (const QPointer<CRxDeferredPacket> &session : tracers)
        if (session && session->tracesStatus())
            session->packetSendStatusSlot(macBs, devEui, err);
}

void CSessionSignalHub::baseStationIsFree(QByteArray macBs)
{
    const QList<QPointer<CRxDeferredPacket>> waiting = freeWaiters;
    for (const QPointer<CRxDeferredPacket> &session : waiting) {
        if (!session)
            continue;
        if (!session->waitsForFreeGateway()) {
            // Moved on meanwhile (another window, given up): it stops listening.
            session->baseStationIsFreeSlot(macBs);
            continue;
        }
        if (!session->couldUseGateway(macBs))
            continue;
        session->baseStationIsFreeSlot(macBs);
        // Taken: the gateway is busy again until its next announcement.
        if (session && session->tookGateway(macBs))
            return;
    }
}
