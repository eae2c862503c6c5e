// Gateway handler: the server's view of one gateway (alive, online, busy, latency, position),
// its downlinks and their TX_ACK results. Lives in a gateway thread of its own, made by the
// gateway pool; the pool's thread calls a few members directly (see each).
#pragma once

#include "db/requests/network/network_records.h"
#include "gateway/latency_estimate.h"
#include "gateway/packet_forwarder/pf_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

class QTimer;

class CBsHandler : public QObject
{
    Q_OBJECT
public:
    CBsHandler(SDbBsParameters params, uint32_t networkId);
    ~CBsHandler() override;

    // Makes the gateway thread and the handler in it; waits up to threadStartWaitMs for it. Null
    // when the thread did not start (process thread or memory limits) or did not report its start
    // in time (it then ends by itself); the caller tells it.
    static CBsHandler *createObject(SDbBsParameters params, uint32_t networkId);
    // Runs threadStartedSlot in the handler's thread and waits for it. Never from that thread.
    static void initializeObject(CBsHandler *handler);
    // Runs threadStoppedSlot there, ends the thread and disposes of both. Never from that thread.
    static void destroyObject(CBsHandler *handler);

    // Pool thread, for every datagram of the gateway.
    void saveToken(uint16_t token);

    // Readable from any thread.
    bool isOnline() const { return online.load(); }
    bool isAlive() const { return alive.load(); }
    bool isBusy() const { return busy.load(); }
    uint16_t getLastToken() const { return lastToken.load(); }
    SDbBsParameters getBsParam() const;
    // Pool thread: the moment a downlink due at the gateway by windowSendByMs (as if it were next
    // door) must leave here, this gateway's latency counted; 0 without a limit.
    int64_t sendByFor(int64_t windowSendByMs) const;

    // Keepalive period and latency window; tests shorten them before handlers are made. A TX_ACK
    // counts as a round trip up to latencyWindowMs after its PULL_RESP left, its downlink's wait
    // ended or not.
    static int keepaliveIntervalMs;    // 300000
    static int latencyWindowMs;        // 30000
    // How long a token given to a gateway is remembered: a TX_ACK that carries one given longer
    // than latencyWindowMs ago is only late, never a forwarder's own token.
    static int tokenMemoryMs;          // 600000
    // How soon a downlink whose txpk text came out empty is reported as failed.
    static int emptyTxpkReportDelayMs;  // 100
    // Stack size of the gateway threads (0: the system's default); tests set one no thread can
    // have, so that a gateway thread cannot start.
    static unsigned threadStackSize;  // 0
    // The longest the pool waits for a gateway thread to report its start.
    static int threadStartWaitMs;  // 2000
    // Tests only: a gateway thread reports its start this much later (0: at once).
    static int threadStartReportDelayMs;  // 0
    // What the UDP server hands addTxAckPacket instead of a round trip.
    static constexpr qint64 tokenNeverGiven = -1;
    static constexpr qint64 tokenAnsweredBefore = -2;
    static constexpr qint64 tokenGivenLongAgo = -3;
    // TX_ACKs in a row that turn a gateway read as echoing tokens into one with tokens of its own,
    // or back: one coincidence (a forwarder's counter equal to a token given to it) turns nothing.
    static constexpr int tokenReadingTurnsAfter = 3;

signals:
    void newBaseStationPacketTransmite(SPacketForTransmit bsPacket);
    void packetSendStatus(QByteArray macBs, QByteArray devEui, QString err);
    void baseStationIsFree(QByteArray macBs);
    void refreshLatencySignal(SDbBsParameters gwParam);
    // silentAtMs: the wall-clock moment the silence was noticed, stored as such however late.
    void gwIsInactive(QByteArray gwId, qint64 silentAtMs);
    // Just before the "LATENCY_ERR" of a downlink whose wait ended without its TX_ACK: the token
    // a later TX_ACK of that downlink carries.
    void txWaitEnded(QByteArray macBs, QByteArray devEui, int token);
    // That later TX_ACK came (within latencyWindowMs of the send): err as packetSendStatus has it.
    void txAckAfterWait(QByteArray macBs, QByteArray devEui, int token, QString err);

public slots:
    void addStatusPacket(QJsonObject statStruct);
    // token: the TX_ACK's; roundTripMs: from its PULL_RESP leaving the socket to the TX_ACK's
    // arrival when the token names one of the gateway's PULL_RESPs of the last latencyWindowMs,
    // else tokenAnsweredBefore when that PULL_RESP had its TX_ACK already, tokenGivenLongAgo when
    // it left before that, or tokenNeverGiven.
    // A gateway that echoes the tokens it was given has its TX_ACKs decide only what their token
    // names. One whose TX_ACKs carry tokens of their own (the first TX_ACK tells; three in a row
    // of the other kind turn it) has each TX_ACK answer what is out there and still within its
    // wait, the downlink in flight only when the TX_ACK cannot be another's: "NONE" goes first to
    // a downlink whose wait ended and whose TX_ACK may still come (deciding nothing), a refusal
    // first to the probe (a probe has no frequency, so it is never sent).
    void addTxAckPacket(QJsonObject statStruct, int token, qint64 roundTripMs);
    // The UDP thread held the PULL_RESP of `token` back: it was past its send-by moment.
    void transmitRefusedAsLate(int token);
    // The PULL_RESP of `token` never left the socket: no TX_ACK can come for it.
    void transmitNotWritten(int token);
    // Pool thread: the downlink is too late for this gateway's latency; it takes it only to report
    // "LATENCY_ERR" at once (nothing is sent), so that the session moves on. False while busy.
    bool refuseAsLate(QByteArray devEui);
    // Pool thread.
    void refreshBsParam(SDbBsParameters curBsParam);
    // Pool thread. False, doing nothing, while a txpk is in flight. statusWaitMs: how long from
    // now the handler waits for the downlink's TX_ACK before it reports its status; token: its
    // PULL_RESP's (-1 when there is none).
    bool sendImmediately(PF::SPfPrepareTxpk txpkStruct, uint_least32_t bsRxTimestamp, QByteArray devEui,
                         int64_t *statusWaitMs = nullptr, int *token = nullptr);
    // Pool thread: reports a pending device "NO_VACANT_GW", then stops the handler.
    void deleteBsHandlerSlot();
    // Pool thread.
    void updateBsTxParamSlot(SDbGatewayParams gwParams);

protected slots:
    void threadStartedSlot();
    void threadStoppedSlot();

private slots:
    // A latency probe, unless one is out or a downlink in flight measures the link anyway. It
    // never holds a downlink back.
    void sendPingPacket();

private:
    void keepaliveExpired();
    void latencyWindowExpired();
    void txStatusExpired();
    // With paramMutex held: the latency the timing believes now.
    uint32_t currentLatency(int64_t nowMs);
    // With paramMutex held: a downlink whose wait ended without its TX_ACK, still measured by it;
    // owed: a forwarder with tokens of its own may still answer it.
    void keepWaitedOut(uint16_t token, int64_t sentMs, const QByteArray &devEui, bool reportedFailed, bool owed);
    struct SWaitedOut;
    bool takeWaitedOut(uint16_t token, int64_t nowMs, SWaitedOut *taken);
    enum EAnswers { Nothing, Downlink, Probe, WaitedOut, Owed };
    // With paramMutex held: what a TX_ACK of a forwarder with tokens of its own answers.
    EAnswers ownTokenAnswer(bool sent, int64_t nowMs);
    // With paramMutex held: learns from a TX_ACK whether the gateway echoes tokens; the reading
    // it turned to when that is worth telling, else ReadingUnknown.
    enum ETokenReading { ReadingUnknown, Echoed, OwnTokens };
    ETokenReading learnTokenReading(qint64 roundTripMs);
    // With paramMutex held: the downlink in flight, when `token` is its, ends as `word` at the
    // tx-status timer's next run (its caller starts it); false for any other token.
    bool endUnsent(int token, const QString &word);
    SPacketForTransmit makeTransmitPacket(const QByteArray &payload) const;

    QTimer *keepaliveTimer = nullptr;
    QTimer *latencyTimer = nullptr;
    QTimer *txStatusTimer = nullptr;

    // Guards bsParam, latencies, pendingDevEui, pendingFailure, pendingToken, pendingSendByMs,
    // pendingSentMs, pendingAnswerTaken, waitedOut, acksSeen, tokenReading, readingRun,
    // quickProbes, statCounter, latencyPending, probePending, probeToken and probeSentMs; taken by
    // the gateway thread and the pool thread, only around a read or an update.
    mutable QMutex paramMutex;
    SDbBsParameters bsParam;
    uint32_t networkId = 0;
    uint16_t statCounter = 0;
    // The downlink in flight waits for its TX_ACK (its round trip counts until its wait ends).
    bool latencyPending = false;
    uint16_t pendingToken = 0;
    // Its window's send-by moment as if the gateway were next door (0: none).
    int64_t pendingSendByMs = 0;
    int64_t pendingSentMs = 0;
    // An older item took an own-token TX_ACK while it was out: the one it took may have been its.
    bool pendingAnswerTaken = false;
    // Downlinks whose wait ended without a TX_ACK: their late TX_ACKs still measure the link, and
    // tell whether one reported failed went out after all.
    struct SWaitedOut
    {
        uint16_t token = 0;
        int64_t untilMs = 0;  // 0: free
        QByteArray devEui;
        bool reportedFailed = false;
        int64_t sentMs = 0;
        bool owed = false;
    };
    static constexpr int waitedOutKept = 4;
    SWaitedOut waitedOut[waitedOutKept];
    // The gateway's TX_ACKs decide things: a wait that ends without one is no proof the downlink
    // went out.
    bool acksSeen = false;
    // How its TX_ACKs' tokens are read, and TX_ACKs in a row that disagree with that.
    ETokenReading tokenReading = ReadingUnknown;
    int readingRun = 0;
    // Probes sent one after the other while the round trips disagree with the estimate.
    int quickProbes = 0;
    // A probe is out, until its TX_ACK or the latency window.
    bool probePending = false;
    uint16_t probeToken = 0;
    int64_t probeSentMs = 0;
    // The round trips measured; bsParam.latency is their estimate once there is one (until then
    // it is only the default, which the timing does not believe).
    CLatencyEstimate latencies;
    QByteArray pendingDevEui;
    // Set when a downlink could not be sent at all: the tx-status expiry reports this word.
    QString pendingFailure;

    std::atomic<uint16_t> lastToken{0};
    std::atomic<bool> online{false};
    std::atomic<bool> alive{true};
    std::atomic<bool> busy{false};
};
