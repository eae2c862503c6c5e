// Gateway pool: one handler per gateway, the routing of what the UDP server learns about a
// gateway, the per-device reception statistics ("temp_gw.db") and the choice of gateway for a
// downlink. Lives in its own gateway pool thread; tryToTxPacket and getRandom are called from
// the uplink handler's thread, repetitionPacketValidate from the UDP thread.
#pragma once

#include "common/link_quality.h"
#include "common/locked_container.h"
#include "common/reception_statistics.h"
#include "common/settings_table.h"
#include "db/requests/network/network_records.h"
#include "gateway/packet_forwarder/pf_records.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <memory>
#include <random>

class CBsHandler;

// Gateway id (16 upper-case hex digits) to its receive timestamp of the uplink being answered.
typedef QMap<QString, uint64_t> LocalQMap;

class CAllBsHandler : public QObject
{
    Q_OBJECT
public:
    static CAllBsHandler *createInstance(QObject *parent = nullptr);
    static CAllBsHandler *getInstance();
    static void deinitInstance();

    ~CAllBsHandler() override;

    // UDP thread: whether the datagram repeats the gateway's last token.
    bool repetitionPacketValidate(QByteArray gwEui, uint16_t token);

    // What a choice found besides the gateway it returned.
    struct SChoiceOutcome
    {
        // The chosen gateway waits this long for the TX_ACK (from its send) before it reports
        // the status; 0 when none took the downlink.
        int64_t statusWaitMs = 0;
        // The token of the PULL_RESP that carries it; -1 when none was written for it.
        int token = -1;
        // None took it and, passing some over, no other gateway could have: none the pool knows
        // heard the device (or is the one named). False when the choice did not run to its end.
        bool onlyPassedOver = false;
    };

    // Blocks the calling thread (never the pool's) until the pool has handed the downlink to a
    // gateway. The pool must take the call within choiceTimeoutMs, else it is cancelled and its
    // downlink is never sent; a call the pool has taken is waited for to its end. Returns that
    // gateway's 8-byte EUI, or empty when none took it. `passOver`: gateways (upper-case hex) not
    // to be used for this downlink.
    QByteArray tryToTxPacket(PF::SPfPrepareTxpk txPacket, LocalQMap rxGwList, QByteArray devEui,
                             QString forceGwId, QStringList passOver = {}, SChoiceOutcome *outcome = nullptr);

    static int readyTimeoutMs;   // 600000
    static int choiceTimeoutMs;  // 10000
    // How long the start waits for the stored statistics before the pool is ready without them
    // (they are loaded whenever their answer comes).
    static int statisticsWaitMs;  // 5000
    // A gateway whose thread could not start is tried again after this long, doubling up to the
    // last; what asks for it meanwhile is refused and counted in the next try's ERROR line.
    static constexpr qint64 firstThreadRetryMs = 1000;
    static constexpr qint64 lastThreadRetryMs = 60000;
    // Seconds since the epoch that seed the random engine at the thread start.
    static qint64 (*seedSeconds)();  // QDateTime::currentSecsSinceEpoch

signals:
    void newBaseStationPacketTransmite(SPacketForTransmit packet);
    void packetSendStatus(QByteArray macBs, QByteArray devEui, QString err);
    void baseStationIsFree(QByteArray macBs);
    // A downlink's wait ended without its TX_ACK, and that TX_ACK came later (CBsHandler's).
    void txWaitEnded(QByteArray macBs, QByteArray devEui, int token);
    void txAckAfterWait(QByteArray macBs, QByteArray devEui, int token, QString err);
    void ready();

public slots:
    void refreshBsParameters(SDbBsParameters curBsParam);
    void needToRefreshBsTxParam(QList<SDbGatewayParams> gwParamList);
    // Any thread: the next value of the pool's minimal-standard engine, x := 16807 x mod (2^31 - 1),
    // in 1 .. 2^31-2.
    uint32_t getRandom();
    void refreshGwLatency(SDbBsParameters curBsParam);
    void gwIsInactive(QByteArray gwId, qint64 silentAtMs);
    void addStatusPacketSlot(QByteArray macBs, QJsonObject statStruct);
    // token and roundTripMs as CBsHandler::addTxAckPacket takes them.
    void addTxAckPacketSlot(QByteArray macBs, QJsonObject statStruct, int token, qint64 roundTripMs);
    void txRefusedAsLateSlot(QByteArray macBs, int token);
    void txNotWrittenSlot(QByteArray macBs, int token);
    void removeGwList(QStringList gwList);
    void saveToken(QByteArray macBs, uint16_t token);

public slots:
    void newStatisticPacketSlot(SDeviceGwQualityInfo gwStatistic);
    void deviceDeletedSlot(QStringList devices);

protected:
    bool event(QEvent *event) override;

protected slots:
    void threadStartedSlot();
    void threadStartedContinueSlot(QList<CDeviceGwStatisticV2> statisticList, QVariantList extraArgs);
    void threadStoppedSlot();

private slots:
    // The gateway choice for one numbered call of tryToTxPacket.
    void gwGetQualityForCall(quint64 callId, QString devEui, PF::SPfPrepareTxpk txPacket, LocalQMap rxGwList,
                             QString forceGwId, QStringList passOver);

private:
    struct SChoiceCall;

    CAllBsHandler();
    CBsHandler *getBsHandler(const QByteArray &gwEui, bool create);
    // Hands a PULL_RESP that never left (`token`) to its gateway's handler slot `method`.
    void forwardUnsent(const QByteArray &macBs, const char *method, int token);
    QByteArray chooseGateway(const QString &devEui, PF::SPfPrepareTxpk txPacket, const LocalQMap &rxGwList,
                             const QString &forceGwId, const QStringList &passOver, SChoiceOutcome &outcome);
    void logSqlError(const QString &statement, const class QSqlQuery &query) const;
    // Samples not written for the file's state (a full disk, another program's lock): counted, and
    // said at most once per statisticsLossReportMs. Pool thread only.
    static constexpr qint64 statisticsLossReportMs = 60000;
    mutable qint64 statisticsLost = 0;
    mutable qint64 statisticsLossReportedMs = -1;
    // Reception samples come with every copy of every uplink, and each downlink's choice waits
    // for this thread: they are written in one transaction per burst, committed once the queue
    // holds nothing else (a posted event of low priority) or after statisticsPerCommit writes.
    void openStatisticsWrite();
    void commitStatistics();
    // A statement on tempDb prepared once per connection (a sample's lookup and write, the
    // choice's lookup); null when it cannot be prepared.
    QSqlQuery *statisticsStatement(const QString &text);
    void emitReadyOnce();

    uint8_t networkId = SETTINGS::LORA_NETWORK_ID.number;
    bool readyEmitted = false;  // pool thread only
    // Guards randomEngine: draws come from the uplink handler's thread, seeding from the pool's.
    QMutex randomMutex;
    std::minstd_rand0 randomEngine;
    QSqlDatabase tempDb;
    int32_t maxStatPackets = SETTINGS::LORA_MAX_STAT_PACKETS.number;
    static constexpr int statisticsPerCommit = 512;
    bool statisticsOpen = false;
    bool statisticsCommitPosted = false;
    int statisticsWrites = 0;
    QHash<QString, QSqlQuery> preparedStatistics;
    CLockedContainer<QHash, QByteArray, QPointer<CBsHandler>> gateways;
    // Gateways whose thread could not start, until one does; pool thread only.
    struct SThreadRetry
    {
        qint64 retryAtMs = 0;  // monotonic
        qint64 waitMs = 0;
        int tries = 0;
        qint64 refused = 0;  // asks refused since the last try
    };
    QHash<QByteArray, SThreadRetry> threadRetries;

    // Guards calls and nextCallId; taken by callers of tryToTxPacket and by the pool thread.
    QMutex callsMutex;
    QHash<quint64, std::shared_ptr<SChoiceCall>> calls;
    quint64 nextCallId = 1;
};
