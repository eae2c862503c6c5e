// Records that the radio side exchanges with the database: device session and join lookups,
// the join session store, queued downlinks, confirmed MAC parameters, gateway runtime and
// stored gateway records, self-test events. Plain values, copied across threads in queued calls.
#pragma once

#include "common/session_records.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

#include <array>
#include <cstdint>

// Lookup of a data frame's device session by its DevAddr.
struct SDbDevValidRequest
{
    uint32_t devAddress = 0;
    uint32_t fcnt = 0;
};

// Lookup of a join request's registration.
struct SDbDevRegisterRequestValidate
{
    QByteArray gatewayId;
    QByteArray devEui;  // 8 bytes, most significant first
    QByteArray appEui;  // 8 bytes, most significant first
    uint16_t devNonce = 0;
};

// The registration found for a join request, with its verdict and what the join accept needs.
struct SDbDevRegisterResponseValidate : LR::SReceiveWindows
{
    QByteArray gatewayId;
    QByteArray devEui;
    QByteArray appEui;
    uint16_t devNonce = 0;
    LR::ELRJoinVerdict joinVerdict = LR::LRJoinVerdict_commonError;
    QByteArray appKey;
    QByteArray storedAppEui;
    bool hasCfList = false;
    std::array<uint8_t, 16> cfList = {};
    QDateTime joinTime = QDateTime::currentDateTime();
    int32_t devClass = 1;
    int32_t rxWindow = 2;
};

// The session values stored once a join accept has gone out.
struct SDbDevRegisterOTAARequest
{
    QByteArray devEui;  // 8 bytes, most significant first
    QByteArray appsKey;
    QByteArray nwksKey;
    uint32_t devAddress = 0;
    uint16_t devNonce = 0;
    qint64 joinedAtMs = 0;  // wall clock of the join request; 0: when stored
};

// One downlink's content taken from the queue, or one item to be queued.
struct SDbDataForTransmit
{
    bool isValid = false;
    QString devEui;
    QByteArray data;
    uint8_t port = 0;
    int32_t ack = 0;
    QByteArray macData;
    int64_t timeRx = 0;
    // The MAC rows taken, in queue order: those packed into macData, and any row too long for
    // every downlink (not in macData), which the session reports and drops.
    QList<SDbQueuedMacCommand> macRows;
    QString forceGwId;  // empty: any gateway
};

// A device's radio parameters as confirmed by its MAC answers; a set flag marks a value to store.
struct SDbBufferMacParam
{
    bool rx1DelaySet = false;
    bool rx2DrSet = false;
    bool rx2FreqSet = false;
    bool channelMaskSet = false;
    bool freq4Set = false;
    bool freq5Set = false;
    bool freq6Set = false;
    bool freq7Set = false;
    bool freq8Set = false;
    uint16_t rx1Delay = 1;
    uint16_t rx2Dr = 0;
    uint32_t rx2Freq = 0;
    uint16_t channelMask = 0;
    uint32_t freq4 = 0;
    uint32_t freq5 = 0;
    uint32_t freq6 = 0;
    uint32_t freq7 = 0;
    uint32_t freq8 = 0;
};

// A gateway's runtime parameters; id 0 stands for a gateway that is not registered.
struct SDbBsParameters
{
    int32_t id = 0;
    QByteArray mac;  // raw EUI bytes
    uint32_t latency = 65535;
    uint16_t downPort = 0;
    QString hostAddress;
    uint16_t downlinkChannel = 0;
    bool rxOnly = false;
    QString companionGateway;
    uint16_t maxPower = 14;
    bool hasPosition = false;
    double latitude = 0;
    double longitude = 0;
    int32_t altitude = 0;
    bool dbProblem = false;  // not from a lookup: serve the gateway unverified
};

// A gateway's stored record as the WebSocket API lists and edits it.
struct SDbGatewayParams
{
    // Members an update of a registered gateway writes.
    enum EUpdateMask : uint16_t {
        UpdateExtraInfo = 0x01,
        UpdateDownlinkChannel = 0x02,
        UpdateMaxPower = 0x04,
        UpdateRxOnly = 0x08,
        UpdateCompanionGateway = 0x10,
        UpdatePosition = 0x20
    };

    uint32_t id = 0;
    QString gatewayId;
    QString extraInfo;
    bool active = false;
    uint64_t lastOnline = 0;
    int32_t latency = -1;
    uint16_t maxPower = 14;
    uint16_t downlinkChannel = 0;
    bool rxOnly = false;
    QString companionGateway;
    double longitude = 0;
    double latitude = 0;
    int32_t altitude = 0;
    uint16_t updateMask = 0;
};

// One self-test event: an inconsistency a component noticed in its own work.
struct SSecureSelftestEvent
{
    explicit SSecureSelftestEvent(const QString &function = QString(), const QString &code = QString(),
                                  const QString &message = QString());

    QString function;
    QString code;
    QString message;
    QString time;  // stamped once, at construction; copies keep it

    QString text() const;
    void show() const;
};

Q_DECLARE_METATYPE(SDbDevValidRequest)
Q_DECLARE_METATYPE(SDbDevRegisterRequestValidate)
Q_DECLARE_METATYPE(SDbDevRegisterResponseValidate)
Q_DECLARE_METATYPE(SDbDevRegisterOTAARequest)
Q_DECLARE_METATYPE(SDbDataForTransmit)
Q_DECLARE_METATYPE(SDbBufferMacParam)
Q_DECLARE_METATYPE(SDbBsParameters)
Q_DECLARE_METATYPE(SDbGatewayParams)
Q_DECLARE_METATYPE(SSecureSelftestEvent)
