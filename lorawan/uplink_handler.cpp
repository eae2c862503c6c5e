#include "lorawan/uplink_handler.h"

#include "common/logging.h"
#include "common/single_instance.h"
#include "app/settings.h"
#include "db/framework/request_types.h"
#include "gateway/packet_forwarder/txpk_json.h"
#include "lorawan/crypto/lorawan_crypto.h"
#include "lorawan/mac_db_request.h"
#include "lorawan/phy_payload.h"

#include <QDateTime>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QtDebug>

#include <cstring>

namespace {
SINGLE::CInstance<CUdpServerHandler> instance;

// Answers that cannot be used go straight to the debug output, as the answer itself is suspect.
void debugError(const char *function, int line, const char *text)
{
    qDebug().noquote() << QStringLiteral("DEBUG-ERROR  [%1](%2:%3) - %4")
                              .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd-MM-yyyy hh:mm:ss.zzz")),
                                   QString::fromLatin1(function))
                              .arg(line)
                              .arg(QString::fromLatin1(text));
}
#define HANDLER_DEBUG_ERROR(text) debugError(__PRETTY_FUNCTION__, __LINE__, text)

inline void keyBytes(const QByteArray &key, uint8_t out[16])
{
    std::memset(out, 0, 16);
    std::memcpy(out, key.constData(), size_t(qMin<qsizetype>(16, key.size())));
}

}  // namespace

CUdpServerHandler::CUdpServerHandler(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<SLrPhyPayload>("SLrPhyPayload");
    qRegisterMetaType<CRxDeferredPacket::ERxDeferPacketInitialState>("CRxDeferredPacket::ERxDeferPacketInitialState");
    networkId = CSettings::getValue(QStringLiteral("lora/networkID"), 1).toUInt();
    connect(this, &CUdpServerHandler::newStatisticPacket, this, [](const SDeviceGwQualityInfo &sample) {
        LR::sendDbRequest(DB_UNI::DbReq_updateCoverageMap, {QVariant::fromValue(sample)});
    }, Qt::DirectConnection);
}

CUdpServerHandler *CUdpServerHandler::createInstance(QObject *parent)
{
    return instance.create([parent]() { return new CUdpServerHandler(parent); });
}

CUdpServerHandler *CUdpServerHandler::getInstance()
{
    return instance.get();
}

void CUdpServerHandler::deinitInstance()
{
    SINGLE::CInstance<CUdpServerHandler>::CDestroyer dying(instance);
    if (dying && !SINGLE::invokeThreadStoppedAndPull(dying.get()))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

QByteArray CUdpServerHandler::prepare_phyPayload(uint32_t devAddress, int adr, const QByteArray &appsKey,
                                                 const QByteArray &nwksKey, uint32_t fcnt, bool ack, int confirmed,
                                                 const QByteArray &macData, const QByteArray &data, uint8_t port)
{
    return LR::prepare_phyPayload(devAddress, adr, appsKey, nwksKey, fcnt, ack, confirmed, macData, data, port);
}

QByteArray CUdpServerHandler::prepare_txpkJson(const PF::SPfPrepareTxpk &txpk, uint32_t rxTmst)
{
    return PF::prepare_txpkJson(txpk, rxTmst);
}

void CUdpServerHandler::threadStartedSlot() {}

void CUdpServerHandler::threadStoppedSlot()
{
    QMutexLocker lock(&registryMutex);
    // This runs in the sessions' own thread: they can go at once.
    for (SSessionEntry &entry : sessions)
        delete entry.session.data();
    sessions.clear();
}

void CUdpServerHandler::processPushData_rxpk(QByteArray gwId, QJsonObject rxpkStruct)
{
    LR::SParsedRxpk parsed;
    switch (LR::parseRxpk(gwId, rxpkStruct, parsed)) {
    case LR::ERxpkParse::Dropped:
        return;
    case LR::ERxpkParse::JoinRequest:
        LR::sendFirstLookup(DB_UNI::DbReq_getRegisterInfoForJoin, {QVariant::fromValue(parsed.joinRequest)}, this,
                            "getRegisterInfoForJoinResult", {QVariant::fromValue(parsed.packet), parsed.raw});
        return;
    case LR::ERxpkParse::DataFrame: {
        SDbDevValidRequest request;
        request.devAddress = parsed.frame.devAddr;
        request.fcnt = parsed.frame.fCnt;
        LR::sendFirstLookup(DB_UNI::DbReq_validateDevice, {QVariant::fromValue(request)}, this, "validateDeviceResult1",
                            {QVariant::fromValue(parsed.packet), parsed.raw, QVariant::fromValue(parsed.frame)});
        return;
    }
    }
}

void CUdpServerHandler::validateDeviceResult1(bool isValid, DB::SDbDevValidResponse response, QVariantList extraArgs)
{
    if (!isValid) {
        HANDLER_DEBUG_ERROR("Invalid DB request!");
        return;
    }
    if (extraArgs.size() < 3) {
        HANDLER_DEBUG_ERROR("Invalid extra arguments count!");
        return;
    }
    if (!response.found)
        return;
    const QByteArray raw = extraArgs.at(1).toByteArray();
    if (extraArgs.at(2).metaType() != QMetaType::fromType<SLrPhyPayload>() || raw.size() < 12)
        return;
    const SLrPhyPayload &frame = *static_cast<const SLrPhyPayload *>(extraArgs.at(2).constData());
    SDbFullPacketInfo record = extraArgs.at(0).value<SDbFullPacketInfo>();
    record.session = response;

    uint8_t nwkSKey[16];
    keyBytes(response.nwksKey, nwkSKey);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(raw.constData());
    const uint8_t micLength = static_cast<uint8_t>(raw.size() - 4);
    const uint32_t high = response.fcntUp & 0xFFFF0000u;
    const uint32_t trials[3] = {high + frame.fCnt, uint32_t(frame.fCnt), high + frame.fCnt + 0x10000u};
    bool matched = false;
    for (uint32_t counter : trials) {
        if (computeMic(bytes, micLength, nwkSKey, response.devAddress, 0, counter) == frame.mic) {
            record.fcnt = counter;
            matched = true;
            break;
        }
    }
    // Forged or corrupted copies must not steer the gateway choice: samples follow a passed check.
    if (!matched)
        return;
    publishSample(record);

    record.adrAckReq = (frame.fCtrl >> 6) & 0x01;
    record.adr = (frame.fCtrl >> 7) & 0x01;
    record.port = frame.fPort;
    if (frame.fPort != 0) {
        uint8_t appSKey[16];
        keyBytes(response.appsKey, appSKey);
        record.data = decryptPayload(frame.frmPayload, frame.frmPayloadSize, appSKey, response.devAddress, 0,
                                     record.fcnt);
    } else if (frame.frmPayloadSize > 0) {
        if (frame.frmPayloadSize > DB::SDbMacPacketInfo::capacity) {
            LOG_WARN(QStringLiteral("Invalid size of packet for FPort == 0"));
            return;
        }
        const QByteArray commands =
            decryptPayload(frame.frmPayload, frame.frmPayloadSize, nwkSKey, response.devAddress, 0, record.fcnt);
        record.macData = DB::SDbMacPacketInfo();
        std::memcpy(record.macData.data, commands.constData(), size_t(commands.size()));
        record.macData.size = static_cast<uint8_t>(commands.size());
        record.macData.hasData = true;
    }

    SDbDevValidRequest request;
    request.devAddress = response.devAddress;
    request.fcnt = record.fcnt;
    LR::sendDbRequest(DB_UNI::DbReq_validateDevice, {QVariant::fromValue(request)}, this, "validateDeviceResult2",
                      {QVariant::fromValue(record)});
}

void CUdpServerHandler::validateDeviceResult2(bool isValid, DB::SDbDevValidResponse response, QVariantList extraArgs)
{
    if (!isValid) {
        HANDLER_DEBUG_ERROR("Invalid DB request!");
        return;
    }
    if (extraArgs.isEmpty()) {
        HANDLER_DEBUG_ERROR("Invalid extra arguments count!");
        return;
    }
    SDbFullPacketInfo record = extraArgs.at(0).value<SDbFullPacketInfo>();
    record.session = response;
    // The device may have gone between the two lookups.
    if (!response.found || response.devEui.size() != 8)
        return;

    QMutexLocker lock(&registryMutex);
    CRxDeferredPacket *session = liveSession(response.devEui);
    if (!session)
        session = createDeferredPacket(response.devEui, networkId, static_cast<LR::ELRDeviceClass>(response.devClass),
                                       CRxDeferredPacket::RxDeferInit_uplink);
    session->appendDataPacketSlot(record);
}

void CUdpServerHandler::getRegisterInfoForJoinResult(bool isValid, SDbDevRegisterResponseValidate regResponce,
                                                     QVariantList extraArgs)
{
    if (!isValid) {
        HANDLER_DEBUG_ERROR("Invalid DB request!");
        return;
    }
    if (extraArgs.size() < 2) {
        HANDLER_DEBUG_ERROR("Invalid extra arguments count!");
        return;
    }
    SDbFullPacketInfo record = extraArgs.at(0).value<SDbFullPacketInfo>();
    record.joinVerdict = regResponce.joinVerdict;
    record.devNonce = regResponce.devNonce;
    record.session.devEui = regResponce.devEui;
    record.session.appEui = QString::fromLatin1(regResponce.appEui.toHex().toUpper());

    const bool validated = regResponce.joinVerdict == LR::LRJoinVerdict_validated;
    const bool repeated = regResponce.joinVerdict == LR::LRJoinVerdict_repetitionDevNonce;
    if (validated || repeated) {
        const QByteArray raw = extraArgs.at(1).toByteArray();
        if (raw.size() != 23 || regResponce.appKey.size() != 16)
            return;
        uint8_t appKey[16];
        keyBytes(regResponce.appKey, appKey);
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(raw.constData());
        const uint32_t mic = uint32_t(bytes[19]) | (uint32_t(bytes[20]) << 8) | (uint32_t(bytes[21]) << 16) |
                             (uint32_t(bytes[22]) << 24);
        if (computeJoinMic(bytes, 19, appKey) != mic)
            return;
        publishSample(record);
    }

    QMutexLocker lock(&registryMutex);
    auto it = sessions.find(regResponce.devEui);
    CRxDeferredPacket *session = it != sessions.end() ? it->session.data() : nullptr;
    if (validated) {
        if (session && session->joinCollecting && !session->isDeleted()) {
            session->appendJoinRequestSlot(regResponce, record);
            return;
        }
        if (session || it != sessions.end())
            dropSession(regResponce.devEui, true);
        CRxDeferredPacket *created = createDeferredPacket(regResponce.devEui, networkId, LR::LRDeviceClass_A,
                                                          CRxDeferredPacket::RxDeferInit_uplink);
        created->appendJoinRequestSlot(regResponce, record);
        return;
    }
    if (repeated && session && session->joinCollecting && !session->isDeleted()) {
        session->appendJoinRequestSlot(regResponce, record);
        return;
    }
    record.printUplinkLine();
}

CRxDeferredPacket *CUdpServerHandler::createDeferredPacket(QByteArray curDevEui, uint32_t curNetworkId,
                                                           LR::ELRDeviceClass curDevClass,
                                                           CRxDeferredPacket::ERxDeferPacketInitialState initialState)
{
    auto *session = new CRxDeferredPacket(curDevEui, curNetworkId, curDevClass, initialState);
    const quint64 serial = ++sessionSerial;
    SSessionEntry &entry = sessions[curDevEui];
    if (entry.session) {
        // An ended session waiting for its removal: it goes, the new one takes its place.
        entry.session->deleteLater();
    }
    entry.session = session;
    entry.serial = serial;
    connect(session, &CRxDeferredPacket::timeoutLifetime, this, [this, curDevEui, serial]() { deferredPacketTimeoutSlot(curDevEui, serial); },
            Qt::QueuedConnection);
    connect(session, &CRxDeferredPacket::newOnlineDataReceived, this, &CUdpServerHandler::storeAndForward);
    return session;
}

void CUdpServerHandler::deferredPacketTimeoutSlot(QByteArray devEui, quint64 serial)
{
    QMutexLocker lock(&registryMutex);
    auto it = sessions.find(devEui);
    if (it == sessions.end() || it->serial != serial) {
        LOG_ERR(QStringLiteral("[deferredPacketTimeoutSlot] ERROR! packet [%1] is NOT FOUND")
                    .arg(QString::fromLatin1(devEui.toHex())));
        return;
    }
    CRxDeferredPacket *session = it->session.data();
    sessions.erase(it);
    delete session;
}

CRxDeferredPacket *CUdpServerHandler::liveSession(const QByteArray &devEui)
{
    auto it = sessions.constFind(devEui);
    if (it == sessions.constEnd() || !it->session || it->session->isDeleted())
        return nullptr;
    return it->session.data();
}

void CUdpServerHandler::dropSession(const QByteArray &devEui, bool deleteNow)
{
    auto it = sessions.find(devEui);
    if (it == sessions.end())
        return;
    CRxDeferredPacket *session = it->session.data();
    sessions.erase(it);
    if (!session)
        return;
    if (deleteNow)
        delete session;
    else
        session->deleteLater();
}

void CUdpServerHandler::storeAndForward(const SDbFullPacketInfo &packet)
{
    LR::sendDbRequest(DB_UNI::DbReq_appendDevicePacket, {QVariant::fromValue(packet)});
    emit newOnlineDataReceived(packet);
}

void CUdpServerHandler::publishSample(const SDbFullPacketInfo &packet)
{
    emit newStatisticPacket(SDeviceGwQualityInfo(packet));
}

void CUdpServerHandler::deviceDeletedSlot(QStringList devEuiList)
{
    for (const QString &text : std::as_const(devEuiList)) {
        QMutexLocker lock(&registryMutex);
        dropSession(QByteArray::fromHex(text.toLatin1()), false);
    }
}

void CUdpServerHandler::deviceClassUpdatedSlot(QStringList classAEui, QStringList classCEui)
{
    deviceDeletedSlot(classAEui);
    deviceDeletedSlot(classCEui);
    LR::sendDbRequest(DB_UNI::DbReq_getClassCDeviceTxData, {classCEui}, this, "newDataForClassCResult");
}

void CUdpServerHandler::newDataForClassCResult(QList<SDbFullPacketInfo> classCTxData, QVariantList)
{
    newDataForTransExistSlot(classCTxData);
}

void CUdpServerHandler::newDataForTransExistSlot(QList<SDbFullPacketInfo> packetList)
{
    for (const SDbFullPacketInfo &record : std::as_const(packetList)) {
        QMutexLocker lock(&registryMutex);
        if (CRxDeferredPacket *session = liveSession(record.session.devEui)) {
            if (!session->isBusy())
                session->appendPacketToSendImme(record, false);
            continue;
        }
        CRxDeferredPacket *session = createDeferredPacket(record.session.devEui, networkId, LR::LRDeviceClass_C,
                                                          CRxDeferredPacket::RxDeferInit_downlinkQueue);
        session->appendPacketToSendImme(record, false);
    }
}
