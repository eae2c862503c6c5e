// The gateway pool's announcements for the sessions of one thread: a downlink's status and a
// gateway that is free again.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class CAllBsHandler;
class CRxDeferredPacket;

// The pool announces to whoever listens. Listened to by every session, each announcement cost a
// queued call per session, and a free gateway made every waiting session ask the pool for a
// gateway (a blocking call each) although only one could take it: under a burst of downlinks
// the waiting sessions grew and the uplink thread spent its time in futile asks. One hub per
// thread listens instead: a status goes to the sessions of its device; a free gateway goes to
// the waiting sessions that could use it, in the order they began to wait, until one took it.
class CSessionSignalHub : public QObject
{
    Q_OBJECT
public:
    // The hub of the calling thread (made on first use; deleted when the thread ends).
    static CSessionSignalHub *ofThisThread();

    // False without a gateway pool.
    bool traceStatus(CRxDeferredPacket *session, const QByteArray &devEui);
    void untraceStatus(CRxDeferredPacket *session, const QByteArray &devEui);
    bool traceFreeGateway(CRxDeferredPacket *session);
    void untraceFreeGateway(CRxDeferredPacket *session);

private slots:
    void packetSendStatus(QByteArray macBs, QByteArray devEui, QString err);
    void baseStationIsFree(QByteArray macBs);

private:
    CSessionSignalHub() = default;
    // Listens to the current pool (a new one after a restart of the pool).
    bool followPool();

    QPointer<CAllBsHandler> followed;
    QHash<QByteArray, QList<QPointer<CRxDeferredPacket>>> statusTracers;  // by device EUI, in order
    QList<QPointer<CRxDeferredPacket>> freeWaiters;                       // in the order they began to wait
};
