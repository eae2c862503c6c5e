// Uplink handler: turns every "rxpk" of every gateway into a checked and decrypted LoRaWAN
// frame, keeps one session object per device being served, stores and forwards what the
// sessions report. Lives in the uplink handler's thread (with every session), made and ended by
// the controller.
#pragma once

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "common/settings_table.h"
#include "db/requests/network/network_records.h"
#include "lorawan/device_session.h"
#include "lorawan/frame_parser.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <deque>
#include <utility>

namespace PF {
struct SPfPrepareTxpk;
}

class CUdpServerHandler : public QObject
{
    Q_OBJECT
public:
    static CUdpServerHandler *createInstance(QObject *parent = nullptr);
    static CUdpServerHandler *getInstance();
    static void deinitInstance();
    // Uplinks acknowledged whose rows are not made yet (frames in lookup, frames the sessions
    // hold); from any thread but the handler's own, which it waits for.
    static int uplinksInFlight();

    // Forward to the downlink frame and txpk builders.
    static QByteArray prepare_phyPayload(uint32_t devAddress, int adr, const QByteArray &appsKey,
                                         const QByteArray &nwksKey, uint32_t fcnt, bool ack, int confirmed,
                                         const QByteArray &macData, const QByteArray &data, uint8_t port);
    static QByteArray prepare_txpkJson(const PF::SPfPrepareTxpk &txpk, uint32_t rxTmst);

signals:
    void newOnlineDataReceived(SDbFullPacketInfo);
    void newStatisticPacket(SDeviceGwQualityInfo);

public slots:
    void threadStartedSlot();
    void newDataForTransExistSlot(QList<SDbFullPacketInfo> packetList);
    // arrivalMs: when the gateway's datagram arrived (monotonic ms); 0 takes the time of the call.
    void processPushData_rxpk(QByteArray gwId, QJsonObject rxpkStruct, qint64 arrivalMs = 0);
    void deviceDeletedSlot(QStringList devEuiList);
    void deviceClassUpdatedSlot(QStringList classAEui, QStringList classCEui);

protected slots:
    void threadStoppedSlot();
    // A session reported its end; serial names the session, so a late report never removes
    // the session that replaced it.
    void deferredPacketTimeoutSlot(QByteArray devEui, quint64 serial);
    CRxDeferredPacket *createDeferredPacket(QByteArray curDevEui, uint32_t curNetworkId,
                                            LR::ELRDeviceClass curDevClass = LR::LRDeviceClass_A,
                                            CRxDeferredPacket::ERxDeferPacketInitialState initialState =
                                                CRxDeferredPacket::RxDeferInit_uplink);
    void getRegisterInfoForJoinResult(bool isValid, SDbDevRegisterResponseValidate regResponce, QVariantList extraArgs);
    void validateDeviceResult1(bool isValid, DB::SDbDevValidResponse response, QVariantList extraArgs);
    void validateDeviceResult2(bool isValid, DB::SDbDevValidResponse response, QVariantList extraArgs);
    void newDataForClassCResult(QList<SDbFullPacketInfo> classCTxData, QVariantList extraArgs);

public:
    // Copies of one reception reach the server within this of each other (backhaul delays), or
    // within the device's RX2 delay when that is longer: a device sends its frame again only
    // after its receive windows.
    static int copyArrivalToleranceMs;  // 1000
    // How long handled frames are remembered, so that a late copy is never handled twice.
    static int recentFrameMemoryMs;     // 600000
    // Frames whose lookups are under way are held at most this many, each with at most
    // maxCopiesPerFrame further copies, and for at most ten times copyArrivalToleranceMs from their
    // first copy: a lookup turned away at the database is never answered.
    static constexpr int maxFramesInLookup = 2048;
    static constexpr int maxCopiesPerFrame = 32;
    // What is held for lookups under way (uplink handler's thread; tests).
    qsizetype framesInLookupCount() const { return framesInLookup.size(); }
    qsizetype copiesInLookupCount() const;
    // A data copy reaches its session no earlier than this long after its datagram arrived; set
    // only by the test executable's hooks. 0 in service.
    static int sessionHoldMs;

private:
    explicit CUdpServerHandler(QObject *parent);

    // A frame handed to a session: the copies that follow are matched against it.
    struct SRecentFrame
    {
        uint32_t counter = 0;    // full FCnt of a data frame, DevNonce of a join request
        int64_t arrivalMs = 0;   // its first copy
        quint64 sessionSerial = 0;
        quint64 collectWindow = 0;
        QList<QPair<QString, uint32_t>> gateways;  // gateway id, tmst of each copy taken
    };
    struct SRecentFrames
    {
        QList<SRecentFrame> data;
        QList<SRecentFrame> joins;
        int64_t lastMs = 0;
    };
    enum class ECopy { NewFrame, InWindow, Late };
    // Classifies a copy for `devEui`; for InWindow, `session` is the session collecting its frame.
    // Caller holds registryMutex.
    ECopy classifyCopy(const QByteArray &devEui, bool join, uint32_t counter, const SDbFullPacketInfo &copy,
                       CRxDeferredPacket *&session);
    // Remembers the frame that `session` has just taken as a new frame. Caller holds registryMutex.
    void rememberFrame(const QByteArray &devEui, bool join, uint32_t counter, const SDbFullPacketInfo &copy,
                       CRxDeferredPacket *session);
    void forgetOldFrames(int64_t now);
    // Hands a checked data copy to its device's session.
    void deliverDataCopy(const SDbFullPacketInfo &record);
    // deliverDataCopy, after the test hook's hold when one is set.
    void holdOrDeliver(const SDbFullPacketInfo &record);
    // Checks a data copy's MIC against the session found, and decrypts it into `record`; false
    // when the frame is not the device's.
    bool checkDataCopy(SDbFullPacketInfo &record, const QByteArray &raw, const SLrPhyPayload &frame,
                       const DB::SDbDevValidResponse &response);
    // Drops the frames in lookup past their age, and the oldest ones while `room` more would pass
    // the bound; true when it dropped any.
    bool forgetStalledLookups(int64_t now, int room);
    // True when the parsed frame is the first copy of its frame, to be looked up; a further copy
    // of a frame whose lookups are under way is kept for their answers instead.
    bool firstOfCopies(const LR::SParsedRxpk &parsed);
    // One copy of a join request, with the answer of its frame's lookup.
    void handleJoinCopy(const SDbDevRegisterResponseValidate &regResponce, SDbFullPacketInfo &record,
                        const QByteArray &raw);

    // A frame (data or join request) whose lookups are under way, by its bytes: the copies that
    // come meanwhile, and for a data frame what its first lookup's check found.
    struct SFrameInLookup
    {
        int64_t firstMs = 0;  // its first copy
        int64_t sentMs = 0;   // its last lookup
        quint64 serial = 0;   // its place in lookupOrder
        QList<SDbFullPacketInfo> copies;
        SLrPhyPayload frame;
        DB::SDbDevValidResponse firstLookup;
        bool checked = false;  // frame and firstLookup are those of a passed check
    };
    QHash<QByteArray, SFrameInLookup> framesInLookup;  // uplink handler's thread only
    // The frames in lookup by their first copy, oldest first (serial, bytes); keys of frames
    // answered meanwhile stay until they come up or are compacted away.
    std::deque<std::pair<quint64, QByteArray>> lookupOrder;
    quint64 lookupSerial = 0;

    struct SSessionEntry
    {
        QPointer<CRxDeferredPacket> session;
        quint64 serial = 0;
    };

    void storeAndForward(const SDbFullPacketInfo &packet);
    void publishSample(const SDbFullPacketInfo &packet);
    // The live, not ended session of a device, or null. Caller holds registryMutex.
    CRxDeferredPacket *liveSession(const QByteArray &devEui);
    // Removes the device's entry and schedules the session's deletion. Caller holds registryMutex.
    void dropSession(const QByteArray &devEui, bool deleteNow);

    uint32_t networkId = SETTINGS::LORA_NETWORK_ID.number;
    // Guards sessions and sessionSerial; taken in the uplink handler's thread only.
    QMutex registryMutex;
    QHash<QByteArray, SSessionEntry> sessions;
    quint64 sessionSerial = 0;
    // Recently handled frames by device EUI; uplink handler's thread only.
    QHash<QByteArray, SRecentFrames> recentFrames;
    int64_t lastForgetMs = 0;
};
