// Device session: one object per device being served. Collects the copies of an uplink, answers
// joins, builds the downlink, times it for the receive windows and follows it to the gateway's
// status. Created, owned and deleted by the uplink handler; lives in the uplink handler's thread.
#pragma once

#include "common/console_message.h"
#include "common/packet_record.h"
#include "common/queued_mac_commands.h"
#include "common/radio_vocabulary.h"
#include "db/requests/network/network_records.h"
#include "gateway/packet_forwarder/pf_records.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <cstdint>
#include <utility>

class CSessionSignalHub;

class CRxDeferredPacket : public QObject
{
    Q_OBJECT
public:
    // Why the session was opened.
    enum ERxDeferPacketInitialState : uint32_t {
        RxDeferInit_downlinkQueue = 0,  // to send queued class C downlinks
        RxDeferInit_uplink = 1          // by an uplink or a join request
    };
    Q_ENUM(ERxDeferPacketInitialState)

    enum EClassState : int {
        ClassState_classCIdle = 0,
        ClassState_classCRetry = 2,
        ClassState_classCRequest = 3,
        ClassState_classCUplink = 4,
        ClassState_classA = 5
    };

    enum ETxState : int {
        TxState_idle = 0,
        TxState_waitGateway = 1,
        TxState_waitStatus = 2,
        TxState_waitWindow = 3
    };

    // Gateway id (upper-case hex) to the receive timestamp of its copy.
    using GatewayTimes = QMap<QString, uint64_t>;

    // Timer values; tests shorten them.
    static int collectWindowMs;    // 200: the window closes this long after the last copy
    static int collectCapMs;       // 400: ... but never later than this after the first copy
    static int selfTestIntervalMs; // 20000: watchdog
    static int statusWaitExtraMs;  // 2500: wait for a gateway's status beyond the window opening
    static int retryStatusWaitMs;  // 5000: wait for the status of an RX2 retry
    // Least time ahead of a window for a downlink to be handed to a gateway (gateway latency).
    static int windowMarginMs;     // 30
    // Class C: after a downlink that failed for a reason that repeats at once, the next cycle
    // waits this much longer, doubling up to the largest while such failures go on.
    static int repeatWaitFirstMs;  // 2000
    static int repeatWaitMaxMs;    // 60000
    // Class C: the status of a downlink reaches the session at most this long after the end of
    // its gateway's own wait for the TX_ACK.
    static int statusTravelMs;     // 1000
    // The class C cycle's queued item is taken this long after its answer comes (tests delay it).
    static int cycleItemHoldMs;    // 0
    // The longest a QTimer waits in one go; a longer wait is taken in steps.
    static constexpr int64_t largestTimerMs = 2147483647;

    CRxDeferredPacket(QByteArray devEui, uint32_t networkId, LR::ELRDeviceClass devClass,
                      CRxDeferredPacket::ERxDeferPacketInitialState initialState);
    ~CRxDeferredPacket() override;

    // Called by the uplink handler under its registry mutex.
    bool isBusy();
    bool isDeleted() const { return deleted; }
    // True while a collection window is open; collectWindow() numbers the windows of this
    // session, so that a copy can be matched to the window that took its frame.
    bool isCollecting() const { return firstCopyTime != 0; }
    quint64 collectWindow() const { return collectWindowCount; }
    // For the thread's hub of the pool's announcements (session_signal_hub.h).
    bool tracesStatus() const { return tracingStatus; }
    bool waitsForFreeGateway() const;
    // Whether the pool could send this session's downlink through `gateway` (an 8-byte EUI).
    bool couldUseGateway(const QByteArray &gateway) const;
    // Whether the last attempt handed the downlink to `gateway`.
    bool tookGateway(const QByteArray &gateway) const;

    void finishProcessing();
    // The frame's handling ends before its row was made (its downlink lookup failed or never
    // came): the row is stored all the same, with no downlink. An acknowledged uplink is never lost.
    void storeOwedRow();
    // The frame is handled: a later frame of the device that waited for it comes next.
    void endFrameHandling();
    void takeWaitingFrame();
    void queueNextFrame();
    void emitOnlineData(const QString &status);

    // Set by every join-request copy, cleared when the window closes on a join request.
    bool joinCollecting = false;

signals:
    void immeTimeoutSignal();
    void timeoutLifetime();
    void newOnlineDataReceived(SDbFullPacketInfo packet);

public slots:
    // Collection window (device_session_collect.cpp).
    void timeoutSlot();
    // Class C cycle (device_session_class_c.cpp).
    void classTimeoutSlot();
    // Transmit timer and transmission status (device_session_status.cpp).
    void transmitTimeoutSlot();
    void packetSendStatusSlot(QByteArray _curMacBs, QByteArray _curDevEui, QString err);
    void baseStationIsFreeSlot(QByteArray macBs);
    // Watchdog (device_session.cpp).
    void selTestTimerSlot();
    // Immediate class C transmission (device_session_immediate.cpp). False: the item was
    // refused and reported; it is not to be sent.
    bool processDataForTx(SDbDataForTransmit dataForTransmit);
    void appendPacketToSendImme(SDbFullPacketInfo initialPacket, bool repeat = false);
    // The uplinks the session holds whose rows it has not made yet: lost when it ends at a stop.
    // The session's thread.
    int uplinksHeld();
    // Copies handed over by the uplink handler (device_session_collect.cpp).
    void appendJoinRequestSlot(SDbDevRegisterResponseValidate joinRequest, SDbFullPacketInfo dataPacket);
    void appendDataPacketSlot(SDbFullPacketInfo dataPacket);
    // Join accept (join_accept.cpp). The accept is sent once its session is stored.
    void joinPacketVerifResult(bool isValid, uint32_t devAddr, QVariantList extraArgs);
    void joinSessionStoredResult(bool stored, QVariantList extraArgs);
    void joinSessionCheckResult(bool isValid, DB::SDbDevValidResponse response, QVariantList extraArgs);
    // The join these answers name (extra argument `index`) is the frame being handled now.
    bool joinIsCurrent(const QVariantList &extraArgs, qsizetype index) const;
    // Uplink MAC commands; ends in checkAdrRoutineAndTxPrepare (mac_commands.cpp).
    void uplinkPacketGetMacDataResult(SDbBufferMacParam bufParamSet, QVariantList extraArgs);
    // Class C (device_session_class_c.cpp).
    void classCValidateDeviceResult(bool isValid, DB::SDbDevValidResponse response, QVariantList extraArgs);
    void getClassCDeviceTxDataResult(QList<SDbFullPacketInfo> classCDataList, QVariantList extraArgs);
    // Downlink assembly and receive-window timing (device_session_downlink.cpp).
    void getDeviceDataForTxResult1(bool isValid, SDbDataForTransmit dataForTransmit, QVariantList extraArgs);
    void getDeviceDataForTxResult2(bool isValid, SDbDataForTransmit dataForTransmit, QVariantList extraArgs);
    void getDeviceDataForTxResult3(bool isValid, SDbDataForTransmit dataForTransmit, QVariantList extraArgs);
    void checkAdrRoutineAndTxPrepare(QByteArray extraMacPayload, SDbFullPacketInfo fullPacketInfo);
    void preparePacketForTx(QByteArray extraMacPayload, SDbDataForTransmit dataForTransmit,
                            SDbFullPacketInfo fullPacketInfo);
    void txRoutine(bool needToTx, SDbFullPacketInfo fullPacketInfo);
    void sendImmediatelyRoutine(SDbDataForTransmit dataForTransmit);
    // Shared services (device_session.cpp).
    uint32_t getFcntClrThreshold();
    uint32_t getDownlinkFcnt(SDbFullPacketInfo fullPacketInfo);
    void serverErrorDeleteProcedure();

private:
    // Adaptive data rate decision (steps before the downlink is fetched): may append a
    // LinkADRReq to extraMacPayload and the working record, and updates the ADR history fields
    // of fullPacketInfo (adaptive_data_rate.cpp).
    void applyAdaptiveDataRate(QByteArray &extraMacPayload, SDbFullPacketInfo &fullPacketInfo);
    // Answers the DeviceTimeReq at the front of payload with the time now (mac_commands.cpp).
    void device_time_req(SDbFullPacketInfo &uplink, QByteArray &payload, QByteArray &answers);

    // Window delay in seconds of the downlink in `packet` for its current rxWindow.
    int windowDelaySeconds() const;
    int rx2DelaySeconds() const;
    // A line a helper writes for its caller names the caller's signature and line, as if the
    // caller had written it (SESSION_LOG_SITE). A null signature: no line.
    struct SLogSite {
        const char *signature;
        int line;
    };
    // How a send attempt reports the gateway that took the downlink: the line is `prefix`
    // "Send now is confirmed via [<gateway hex>]" `suffix` ". Waiting validation".
    struct SSendLine {
        SSendLine(SLogSite site_ = {nullptr, 0}, QString prefix_ = {}, QString suffix_ = {},
                  CONS::ELogKind kind_ = CONS::ELogKind::Info)
            : site(site_), prefix(std::move(prefix_)), suffix(std::move(suffix_)), kind(kind_)
        {
        }
        SLogSite site;  // no line without a signature
        QString prefix;
        QString suffix;
        CONS::ELogKind kind;
    };
    static void logAt(const SLogSite &site, CONS::ELogKind kind, const QString &text);

    // Hands txpk to the gateway pool; the chosen gateway or empty. Blocks up to the pool's limit.
    // A timed downlink carries the last moment at which it can still reach its window.
    QByteArray tryToTx();
    // One send attempt: tryToTx(), then awaitStatus() when a gateway took the downlink. False:
    // none took it, the caller decides what follows.
    bool sendAttempt(int64_t statusWaitMs, const SSendLine &line);
    // `gateway` took the downlink: its status is awaited for statusWaitMs.
    void awaitStatus(const QByteArray &gateway, int64_t statusWaitMs, const SSendLine &line);
    // Class C, no gateway free: the next attempt after a random back-off plus waitMs; the line
    // shows the back-off plus shownMs.
    void classCBackoff(const SLogSite &site, const QString &lineStart, int64_t waitMs, int64_t shownMs);
    // Class A, no gateway free: the next free gateway is listened for, at most for waitMs.
    void awaitFreeGateway(const SLogSite &site, const QString &lineStart, int64_t waitMs);
    // Without the gateway pool nothing can be sent: the session ends as a server error.
    bool gatewayPoolReady(const SLogSite &site);
    // Milliseconds since the uplink's datagram arrived, on the monotonic clock.
    int64_t elapsedSinceUplink() const;
    // Class A: the downlink in packet/txpk to RX1, RX2, or given up when neither is reachable.
    void classATiming();
    CSessionSignalHub *signalHub();
    // The last moment (monotonic ms) a gateway next door can still take txpk in time; the chosen
    // gateway's latency is counted where the datagram leaves. 0: no limit.
    int64_t sendByMs() const;
    void traceStatus(const QByteArray &gateway);  // the device's statuses followed, once
    void traceFreeGateway();                      // free gateways followed, once
    void untraceStatus();
    void untraceFreeGateway();
    void startTransmitTimer(int64_t ms);
    void restartSelfTest();
    // Times txpk (and the stored record) to RX2, `delay2` seconds after the uplink.
    void aimAtRx2(int delay2);
    // Closes collection after the window, or at once when the cap since the first copy is reached.
    // arrivalMs: when the copy's datagram arrived (monotonic ms, 0 unknown).
    void openCollectWindow(int64_t arrivalMs);
    void storeOtaaSession();
    void giveUp(const QString &status, const QString &lineSuffix = QString());
    uint32_t drawBackoffMs();
    SDbDataForTransmit sentQueueItem() const;
    // Class C immediate downlinks (device_session_immediate.cpp): `packet` filled as the
    // downlink of a queued item, and one gateway attempt with back-off when none is free.
    void fillImmediateDownlink(const SDbDataForTransmit &item, const SDbFullPacketInfo &deviceRecord);
    // Queued MAC rows of a downlink (device_session_downlink.cpp): the commands that can go out
    // are appended to `commands`; a row of which nothing can go out is reported and leaves the
    // queue at once. Returns the rows whose commands go out, to leave the queue with the downlink.
    // `immediate`: the log lines of a class C downlink sent at once.
    QList<SDbQueuedMacCommand> takeQueuedMacRows(const QList<SDbQueuedMacCommand> &rows,
                                                 QList<LR::SQueuedMacRow::SCommand> &commands, bool immediate);
    void classCGatewayAttempt(int64_t statusLimitMs);
    // Frames handed to gateways (device_session_status.cpp). An uplink that comes while one is out
    // is handled beside it: each keeps its own record until its status comes or its wait ends.
    struct SFrameOut
    {
        quint64 serial = 0;
        SDbFullPacketInfo record;  // stored with its status
        SDbDataForTransmit rows;   // the queue rows it carries
        QByteArray gateway;
        int token = -1;
        bool imme = false;
        int64_t untilMs = 0;  // monotonic
    };
    // The status of a frame out that the session's own steps no longer wait for.
    void frameOutStatus(const SFrameOut &frame, const QString &err);
    // Frames whose wait ended without a status are forgotten, as the session's own wait forgets them.
    void dropExpiredFramesOut();
    // A frame carrying queue rows is out: its rows must not be framed again meanwhile.
    bool queueFrameOut();
    // What waited for the frames out goes on once they are settled: the cycle, or the end.
    void framesOutSettled();
    // The counter a new frame takes: above the newest one out, unless `fcnt` restarts the count.
    uint32_t aboveFcntOut(uint32_t fcnt) const;
    void storeFcntOut(const SDbFullPacketInfo &frame);
    // Class C (device_session_class_c.cpp): the wait before the next cycle after the status `err`.
    int64_t classCRetryAfter(const QString &err);
    // Class C: the gateways this downlink passes over, those that refused an immediate one of the
    // session for good (none for an uplink's reply).
    QStringList passedOver() const;
    // Class C: no gateway took an immediate downlink, gateways that refused one for good were
    // passed over, and the choice found no other that could reach the device (one only busy,
    // offline or not chosen in time is waited for). The rows wait for the next uplink.
    bool onlyRefusingGatewaysLeft() const { return !passedOver().isEmpty() && choiceFoundOnlyRefusing; }
    void leaveRowsForNextUplink();

    QByteArray devEui;
    QString device;
    LR::ELRDeviceClass devClass;
    QTimer collectTimer;
    QTimer classTimer;
    QTimer transmitTimer;
    uint32_t networkId;
    uint32_t networkArbitraryId = 124365;
    // When the uplink being answered arrived (its earliest copy), monotonic ms: every receive
    // window and class C interval is counted from it.
    int64_t rxRefTime = 0;
    int classState = ClassState_classA;
    int txState = TxState_idle;
    SDbDevRegisterOTAARequest otaaSession;
    // The join's session while it is stored and read back, before its accept may go out.
    SDbDevRegisterOTAARequest joinSession;
    int64_t firstCopyTime = 0;  // monotonic ms; 0 while no window is open
    quint64 collectWindowCount = 0;
    QList<SDbDevRegisterResponseValidate> joinRequests;
    // Guards uplinkCopies and joinRequests: held by the merge, only tried by the append slots
    // and by isBusy (all in the uplink handler's thread).
    QMutex collectMutex;
    QList<SDbFullPacketInfo> uplinkCopies;
    // The copies of the frame being handled, taken from uplinkCopies when its window closed.
    QList<SDbFullPacketInfo> frameCopies;
    // From the close of a frame's window until it is handled (for class A, until its reply is
    // sent or given up): the device's next frame waits in uplinkCopies.
    bool frameInProcess = false;
    // The frame being handled has no row yet (see uplinksHeld); once its downlink lookup is asked
    // for, the row it is to get (stored as it is should the handling end without it).
    bool rowOwed = false;
    SDbFullPacketInfo owedRow;
    int64_t frameStartMs = 0;  // monotonic ms
    // Counts the frames handled: an answer about an earlier one (the watchdog ended it) is
    // recognised and changes nothing.
    quint64 frameSerial = 0;
    // The collect timer only checks again for the end of the frame being handled.
    bool pollingForFrame = false;
    static constexpr int nextFramePollMs = 250;
    bool nextFrameQueued = false;
    // The earliest arrival of the copies in the open window, monotonic ms.
    int64_t windowRefTime = 0;
    GatewayTimes rxGwList;
    QList<SDbFullPacketInfo> lastUplinkCopies;
    SDbFullPacketInfo packet;
    PF::SPfPrepareTxpk txpk;
    QByteArray traceGw;
    bool txStatusReceived = false;
    // Class C: the wait before the next cycle after the last status, and the extra part of it
    // (0 while the last downlink did not fail for a reason that repeats at once).
    int64_t classCRetryMs = 1000;
    int64_t repeatWaitMs = 0;
    // Guards busy and immeReady (the uplink handler's thread; isBusy reads them there too).
    QMutex busyMutex;
    bool busy = false;
    bool immeReady = true;
    QTimer selfTestTimer;
    bool deleted = false;
    // The queue's item for an immediate class C send is asked for and not yet answered: a second
    // announcement meanwhile would send the same item twice.
    bool immediateItemAsked = false;
    // The collection window that was the last when the cycle asked for its item: an uplink since
    // answers with the item itself.
    quint64 itemAskedInWindow = 0;
    bool cycleItemHeld = false;
    // The last choice of gateway: its wait for the TX_ACK, and whether only passed-over gateways
    // could have taken the downlink.
    int64_t chosenGatewayWaitMs = 0;
    bool choiceFoundOnlyRefusing = false;
    // Class C: gateways (upper-case hex) that refused an immediate downlink of this session for
    // good (its frequency or power): they would refuse the next one too.
    QStringList refusedBy;
    int chosenGatewayToken = -1;
    // In the order they went out; each until its status, at most as long as the session waits for
    // it (for class C at least as long as its gateway waits for the TX_ACK).
    QList<SFrameOut> framesOut;
    quint64 framesOutSerial = 0;
    // The frame whose status the session's own steps wait for (0: none); an uplink ends that wait
    // and leaves the frame to be followed beside it.
    quint64 awaitedFrame = 0;
    // The counter of the newest frame handed to a gateway: the device may have taken it.
    uint32_t lastFcntOut = 0;
    bool fcntOutKnown = false;
    // The class C cycle waits for the frames of the queue out, or the session's end for every frame.
    bool cycleAfterFramesOut = false;
    bool endAfterFramesOut = false;

    // The hub of this session's thread, once the session has followed an announcement.
    QPointer<CSessionSignalHub> hub;
    bool tracingStatus = false;
    bool waitingFreeGateway = false;
};

#define SESSION_LOG_SITE CRxDeferredPacket::SLogSite{__PRETTY_FUNCTION__, __LINE__}

Q_DECLARE_METATYPE(CRxDeferredPacket::ERxDeferPacketInitialState)
