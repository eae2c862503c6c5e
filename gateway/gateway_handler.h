// Gateway handler: the server's view of one gateway (alive, online, busy, latency, position),
// its downlinks and their TX_ACK results. Lives in a gateway thread of its own, made by the
// gateway pool; the pool's thread calls a few members directly (see each).
#pragma once

#include "db/requests/network/network_records.h"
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

    // Makes the gateway thread and the handler in it; waits up to threadStartTimeout() for it.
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

    // Keepalive period and latency window; tests shorten them before handlers are made.
    static int keepaliveIntervalMs;    // 300000
    static int latencyWindowMs;        // 30000
    // How soon a downlink whose txpk text came out empty is reported as failed.
    static int emptyTxpkReportDelayMs;  // 100

signals:
    void newBaseStationPacketTransmite(SPacketForTransmit bsPacket);
    void packetSendStatus(QByteArray macBs, QByteArray devEui, QString err);
    void baseStationIsFree(QByteArray macBs);
    void refreshLatencySignal(SDbBsParameters gwParam);
    void gwIsInactive(QByteArray gwId);

public slots:
    void addStatusPacket(QJsonObject statStruct);
    void addTxAckPacket(QJsonObject statStruct);
    // The UDP thread held the pending downlink back: it was past its send-by moment.
    void transmitRefusedAsLate();
    // Pool thread.
    void refreshBsParam(SDbBsParameters curBsParam);
    // Pool thread. False, doing nothing, while a txpk is in flight.
    bool sendImmediately(PF::SPfPrepareTxpk txpkStruct, uint_least32_t bsRxTimestamp, QByteArray devEui);
    // Pool thread: reports a pending device "NO_VACANT_GW", then stops the handler.
    void deleteBsHandlerSlot();
    // Pool thread.
    void updateBsTxParamSlot(SDbGatewayParams gwParams);

protected slots:
    void threadStartedSlot();
    void threadStoppedSlot();

private slots:
    void sendPingPacket();

private:
    void keepaliveExpired();
    void latencyWindowExpired();
    void txStatusExpired();
    SPacketForTransmit makeTransmitPacket(const QByteArray &payload) const;

    QTimer *keepaliveTimer = nullptr;
    QTimer *latencyTimer = nullptr;
    QTimer *txStatusTimer = nullptr;

    // Guards bsParam, pendingDevEui, pendingFailure, sendTime, statCounter, latencyPending and
    // latencyMeasured; taken by the gateway thread and the pool thread, only around a read or an
    // update.
    mutable QMutex paramMutex;
    int64_t sendTime = 0;
    SDbBsParameters bsParam;
    uint32_t networkId = 0;
    uint16_t statCounter = 0;
    bool latencyPending = false;
    // bsParam.latency comes from a TX_ACK round trip (until then it is only the default).
    bool latencyMeasured = false;
    QByteArray pendingDevEui;
    // Set when a downlink could not be sent at all: the tx-status expiry reports this word.
    QString pendingFailure;

    std::atomic<uint16_t> lastToken{0};
    std::atomic<bool> online{false};
    std::atomic<bool> alive{true};
    std::atomic<bool> busy{false};
};
