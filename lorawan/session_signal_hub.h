// The gateway pool's announcements for the sessions of one thread: a downlink's status and a
// gateway that is free again; and the downlinks whose wait ended without their TX_ACK, until that
// TX_ACK tells what became of them (their session may have ended or moved on by then).
#pragma once

#include "common/packet_record.h"
#include "db/requests/network/network_records.h"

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
    // From a session handed a failure by packetSendStatus: when that failure is the end of the
    // downlink's wait, the row stored for it and the queue rows that went into its frame are kept
    // for the TX_ACK that may still come. `token`: the PULL_RESP's, as the session knows it (-1:
    // unknown); another wait end's token leaves the frame alone.
    void keepWaitedOutFrame(const SDbFullPacketInfo &stored, const SDbDataForTransmit &rows, int token = -1);

private slots:
    void packetSendStatus(QByteArray macBs, QByteArray devEui, QString err);
    void baseStationIsFree(QByteArray macBs);
    void txWaitEnded(QByteArray macBs, QByteArray devEui, int token);
    // "SUCCESS": the frame went out after all; its rows leave the queue and its row says so. Any
    // other word: it stays the failure it was stored as.
    void txAckAfterWait(QByteArray macBs, QByteArray devEui, int token, QString err);

private:
    CSessionSignalHub() = default;
    // Listens to the current pool (a new one after a restart of the pool).
    bool followPool();

    QPointer<CAllBsHandler> followed;
    QHash<QByteArray, QList<QPointer<CRxDeferredPacket>>> statusTracers;  // by device EUI, in order
    QList<QPointer<CRxDeferredPacket>> freeWaiters;                       // in the order they began to wait

    // By gateway and device: the token of the wait end whose status comes next.
    QHash<QByteArray, int> waitEnds;
    // While a wait end's status is handed out: its gateway and device, and its token.
    QByteArray deliveredWaitEndKey;
    int deliveredWaitEndToken = -1;
    struct SWaitedOutFrame
    {
        QByteArray key;  // gateway and device
        int token = 0;
        qint64 untilMs = 0;
        SDbFullPacketInfo stored;
        SDbDataForTransmit rows;
    };
    // In the order their waits ended; each as long as its gateway counts its TX_ACK.
    QList<SWaitedOutFrame> waitedOutFrames;
};
