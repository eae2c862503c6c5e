// Join accept of a device session: the frame, the new session keys and the hand-over to the
// receive-window timing.
#include "lorawan/device_session.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/random_generator.h"
#include "db/requests/request_types.h"
#include "lorawan/crypto/lorawan_crypto.h"
#include "lorawan/mac_db_request.h"


#include <cstring>

bool CRxDeferredPacket::joinIsCurrent(const QVariantList &extraArgs, qsizetype index) const
{
    return !deleted && frameInProcess && extraArgs.size() > index && extraArgs.at(index).toULongLong() == frameSerial;
}

void CRxDeferredPacket::joinPacketVerifResult(bool isValid, uint32_t devAddr, QVariantList extraArgs)
{
    // An answer for a join request handled no more: its windows are gone with it.
    if (!joinIsCurrent(extraArgs, 2))
        return;
    // No address (the database could not be read): the join goes unanswered and changes nothing;
    // the device's next frame need not wait for the handling's watchdog.
    if (!isValid) {
        finishProcessing();
        return;
    }
    const SDbDevRegisterResponseValidate registration = extraArgs.at(0).value<SDbDevRegisterResponseValidate>();
    SDbFullPacketInfo request = extraArgs.at(1).value<SDbFullPacketInfo>();
    const uint32_t address = (networkId << 25) | (devAddr & 0x1FFFFFF);

    uint8_t appKey[16] = {};
    std::memcpy(appKey, registration.appKey.constData(), size_t(qMin<qsizetype>(16, registration.appKey.size())));

    const uint32_t appNonce = CRandomGenerator::getInstance() ? CRandomGenerator::getInstance()->nextValue() : 0;
    uint8_t frame[33] = {};
    int length = 0;
    frame[length++] = 0x20;
    frame[length++] = uint8_t(appNonce & 0xFF);
    frame[length++] = uint8_t((appNonce >> 8) & 0xFF);
    frame[length++] = uint8_t((appNonce >> 16) & 0xFF);
    frame[length++] = uint8_t((networkId & 0x7F) | (((networkArbitraryId >> 16) & 0x01) << 7));
    frame[length++] = uint8_t(networkArbitraryId & 0xFF);
    frame[length++] = uint8_t((networkArbitraryId >> 8) & 0xFF);
    for (int i = 0; i < 4; ++i)
        frame[length++] = uint8_t((address >> (8 * i)) & 0xFF);
    frame[length++] = uint8_t(registration.drRx2 & 0x0F);
    frame[length++] = registration.delayRx1;
    if (registration.hasCfList) {
        std::memcpy(frame + length, registration.cfList.data(), 16);
        length += 16;
    }
    const uint32_t mic = computeJoinMic(frame, uint8_t(length), appKey);
    for (int i = 0; i < 4; ++i)
        frame[length++] = uint8_t((mic >> (8 * i)) & 0xFF);

    // The device encrypts with AES decryption: the network side decrypts to encrypt.
    QByteArray phy(1, char(0x20));
    phy.append(decryptBlocks(frame + 1, length - 1, appKey));

    const DB::SDbDevValidResponse &session = request.session;
    if (devClass == LR::LRDeviceClass_A) {
        if (registration.rxWindow == 1) {
            txpk.tmstOffset = int64_t(registration.delayJoin1) * 1000000;
            txpk.freq = request.freq;
            txpk.sf = request.sf;
        } else {
            txpk.tmstOffset = int64_t(registration.delayJoin2) * 1000000;
            txpk.freq = registration.freqRx2;
            txpk.sf = uint8_t(12 - registration.drRx2);
        }
    } else if (devClass == LR::LRDeviceClass_C) {
        txpk.tmstOffset = int64_t(session.delayJoin1) * 1000000;
        txpk.freq = session.freqRx2;
        txpk.sf = uint8_t(12 - session.drRx2);
    }
    txpk.size = length;
    txpk.data = QString::fromLatin1(phy.toBase64());

    uint8_t nwkSKey[16];
    uint8_t appSKey[16];
    computeSessionKeys(appKey, frame + 1, registration.devNonce, nwkSKey, appSKey);
    otaaSession.devEui = registration.devEui;
    otaaSession.appsKey = QByteArray(reinterpret_cast<const char *>(appSKey), 16);
    otaaSession.nwksKey = QByteArray(reinterpret_cast<const char *>(nwkSKey), 16);
    otaaSession.devAddress = address;
    otaaSession.devNonce = registration.devNonce;

    otaaSession.joinedAtMs = request.ts;

    request.fcnt = 0;
    request.adr = 0;
    request.session.activation = 1;
    request.session.adrThresCounter = 0;
    request.session.lastPower = 255;

    packet.data = phy;
    packet.mType = 1;
    packet.session = request.session;
    packet.session.fcntRepeated = false;
    packet.session.activation = 1;
    static_cast<LR::SReceiveWindows &>(packet.session) = registration;
    packet.session.devClass = registration.devClass;
    packet.session.rxWindow = registration.rxWindow;
    packet.freq = txpk.freq;
    packet.sf = txpk.sf;
    packet.ts = CLK::wallMs();
    packet.fcnt = 0;
    packet.type = PACKET_TYPE_NAMES.at(LR::LRPacketType_JOIN_ACC);
    packet.port = 0;
    packet.direction = 1;
    packet.joinVerdict = registration.joinVerdict;
    packet.devNonce = request.devNonce;

    // Past the last window nothing is stored and nothing sent: the device joins again. Measured
    // from this request's own arrival (the frame being handled).
    if (devClass == LR::LRDeviceClass_A &&
        int64_t(packet.session.delayJoin2) * 1000 - elapsedSinceUplink() <= windowMarginMs) {
        otaaSession.devAddress = 0;
        giveUp(TX_STATUS_NAMES.at(LR::LRTxStatus_LATENCY_ERR),
               packet.session.rxWindow == 1 ? QStringLiteral(" [RX1]") : QStringLiteral(" [RX2]"));
        return;
    }
    LR::sendDbRequest(DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(request)});
    // The accept goes out only once its session is stored (or waits in memory to be) and is read
    // back: a device must never hold an address and keys that the server does not know.
    joinSession = otaaSession;
    otaaSession.devAddress = 0;
    if (!LR::sendDbRequest(DB_UNI::DbReq_updateDeviceOtaaParameters, {QVariant::fromValue(joinSession)}, this,
                           "joinSessionStoredResult", {QVariant::fromValue(request), extraArgs.at(2)}))
        serverErrorDeleteProcedure();
}

void CRxDeferredPacket::joinSessionStoredResult(bool stored, QVariantList extraArgs)
{
    if (!joinIsCurrent(extraArgs, 1))
        return;
    // false: the store was cancelled unrun. A statement that failed is acknowledged all the
    // same, hence the read-back.
    SDbDevValidRequest check;
    check.devAddress = joinSession.devAddress;
    check.fcnt = 0;
    if (!stored || extraArgs.isEmpty() ||
        !LR::sendDbRequest(DB_UNI::DbReq_validateDevice, {QVariant::fromValue(check)}, this, "joinSessionCheckResult",
                           extraArgs))
        joinSessionCheckResult(false, DB::SDbDevValidResponse(), extraArgs);
}

void CRxDeferredPacket::joinSessionCheckResult(bool isValid, DB::SDbDevValidResponse response, QVariantList extraArgs)
{
    if (!joinIsCurrent(extraArgs, 1))
        return;
    const bool stored = isValid && response.found && response.activation == 1 && !extraArgs.isEmpty() &&
                        response.devEui == joinSession.devEui && response.nwksKey == joinSession.nwksKey &&
                        response.appsKey == joinSession.appsKey;
    joinSession = SDbDevRegisterOTAARequest();
    if (!stored) {
        LOG_ERR(QStringLiteral("[") + device + QStringLiteral("] Join session is not stored: no join accept"));
        serverErrorDeleteProcedure();
        return;
    }
    txRoutine(true, extraArgs.first().value<SDbFullPacketInfo>());
}
