/*
 * Tells the database pool how requests relate to one another, judging by their type and arguments
 * alone and without touching the database. requestLanes() names the device, device address or
 * gateway a request concerns, and uplinkKey() gives copies of one radio message the same number.
 * Both read typed arguments through held() and turn EUIs into numbers with the helpers above them.
 * Connections and the checking of parameters are left to CCustomDbConnectionRoutine.
 */
#include "db/framework/custom_db_pool.h"

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "db/framework/custom_db_worker.h"
#include "db/framework/request_types.h"
#include "db/requests/network/network_records.h"

#include <QtEndian>

namespace {

// The record a request argument holds, without a copy; null for another type.
template <typename T>
const T *held(const DB_UNI::SDbRequstParams &request, qsizetype index)
{
    if (index >= request.args.size())
        return nullptr;
    const QVariant &v = request.args.at(index);
    // The type must match exactly, as nothing is converted. The pointer leads into the request's
    // own QVariant and is valid only while that request lives unchanged.
    return v.metaType() == QMetaType::fromType<T>() ? static_cast<const T *>(v.constData()) : nullptr;
}

bool euiFromBytes(const QByteArray &eui, quint64 &value)
{
    if (eui.size() != 8)
        return false;
    // Reading the first byte as the highest makes both EUI forms agree: the bytes 00 11 22 33 44
    // 55 66 77 and the text "0011223344556677" give the same number on any host.
    value = qFromBigEndian<quint64>(eui.constData());
    return true;
}

bool euiFromText(const QString &eui, quint64 &value)
{
    bool ok = false;
    value = eui.toULongLong(&ok, 16);
    // The length is tested because shorter text parses too: "1A" gives 26 with ok set, yet is
    // refused. By then value has been written, so only the result tells whether it counts.
    return ok && eui.size() == 16;
}

int deviceLane(bool ok, quint64 eui, SDbLaneKey *keys)
{
    if (!ok)
        return -1;  // refused by its handler without touching anything
    keys[0] = {SDbLaneKey::Device, eui};
    return 1;
}

int gatewayLane(bool ok, quint64 eui, SDbLaneKey *keys)
{
    if (!ok)
        return -1;
    keys[0] = {SDbLaneKey::Gateway, eui};
    return 1;
}

int deviceAndAddress(const QByteArray &devEui, uint32_t address, SDbLaneKey *keys)
{
    quint64 eui = 0;
    if (!euiFromBytes(devEui, eui))
        return -1;
    keys[0] = {SDbLaneKey::Device, eui};
    // An address of 0 counts as no address, which leaves the device key alone.
    if (address == 0)
        return 1;
    // validateDevice is keyed by address alone, other requests by device. Naming both gives this
    // request a key in common with either kind, and the caller's array needs room for two.
    keys[1] = {SDbLaneKey::DeviceAddress, address};
    return 2;
}

}  // namespace

CCustomDbGroupConnectionHandler::CCustomDbGroupConnectionHandler(const DB_UNI::SDbGroupConnectionInfo &info)
    : CDbAbstractGroupConnectionHandler(info, nullptr)
{
}

CCustomDbGroupConnectionHandler *CCustomDbGroupConnectionHandler::createHandler(const DB_UNI::SDbGroupConnectionInfo &info)
{
    return new CCustomDbGroupConnectionHandler(info);
}

CDbAbstractConnectionRoutine *CCustomDbGroupConnectionHandler::createConnectionObject(int aliveTimeout)
{
    return CCustomDbConnectionRoutine::createHandler(aliveTimeout, this);
}

bool CCustomDbGroupConnectionHandler::verifRequestParams(const DB_UNI::SDbRequstParams &value, QString &errText)
{
    return CCustomDbConnectionRoutine::verifRequestParams(value, errText);
}

void CCustomDbGroupConnectionHandler::processLogMessage(const QString &, int) {}

int CCustomDbGroupConnectionHandler::requestLanes(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys) const
{
    quint64 eui = 0;
    switch (request.reqType) {
    case DB_UNI::DbReq_getDeviceDataForTx:
    case DB_UNI::DbReq_applyMacDataForTx:
    case DB_UNI::DbReq_updateDeviceDownCounter:
        return deviceLane(euiFromText(request.args.value(0).toString(), eui), eui, keys);
    case DB_UNI::DbReq_getUniqueDeviceAddresOtaa:
        return deviceLane(euiFromText(request.args.value(1).toString(), eui), eui, keys);
    case DB_UNI::DbReq_deleteDeviceDataForTx: {
        const auto *data = held<SDbDataForTransmit>(request, 0);
        return deviceLane(data && euiFromText(data->devEui, eui), eui, keys);
    }
    case DB_UNI::DbReq_getRegisterInfoForJoin: {
        const auto *join = held<SDbDevRegisterRequestValidate>(request, 0);
        return deviceLane(join && euiFromBytes(join->devEui, eui), eui, keys);
    }
    case DB_UNI::DbReq_validateDevice: {
        const auto *lookup = held<SDbDevValidRequest>(request, 0);
        // A wrong argument type and an address of 0 end alike, with -1 and no key written.
        if (!lookup || lookup->devAddress == 0)
            return -1;
        keys[0] = {SDbLaneKey::DeviceAddress, lookup->devAddress};
        return 1;
    }
    case DB_UNI::DbReq_appendDevicePacket: {
        const auto *packet = held<SDbFullPacketInfo>(request, 0);
        return deviceLane(packet && euiFromBytes(packet->session.devEui, eui), eui, keys);
    }
    case DB_UNI::DbReq_updateDeviceRxParam: {
        const auto *packet = held<SDbFullPacketInfo>(request, 0);
        return packet ? deviceAndAddress(packet->session.devEui, packet->session.devAddress, keys) : -1;
    }
    case DB_UNI::DbReq_updateDeviceOtaaParameters: {
        const auto *session = held<SDbDevRegisterOTAARequest>(request, 0);
        return session ? deviceAndAddress(session->devEui, session->devAddress, keys) : -1;
    }
    case DB_UNI::DbReq_updateCoverageMap: {
        const auto *sample = held<SDeviceGwQualityInfo>(request, 0);
        return deviceLane(sample && euiFromText(sample->devEui, eui), eui, keys);
    }
    case DB_UNI::DbReq_updateGatewayParameters:
    case DB_UNI::DbReq_updateGatewayLatency: {
        const auto *gateway = held<SDbBsParameters>(request, 0);
        return gatewayLane(gateway && euiFromBytes(gateway->mac, eui), eui, keys);
    }
    case DB_UNI::DbReq_gatewayIsInactive:
        return gatewayLane(euiFromText(request.args.value(0).toString(), eui), eui, keys);
    case DB_UNI::DbReq_validateGateway:
        return gatewayLane(euiFromBytes(request.args.value(0).toByteArray(), eui), eui, keys);
    default:
        // A request type without a case above ends here with keys unwritten, so a new type that
        // concerns one device or gateway needs its own case.
        return 0;
    }
}

quint64 CCustomDbGroupConnectionHandler::uplinkKey(const DB_UNI::SDbRequstParams &request) const
{
    // The top two bits mark the kind, 01 for data and 10 for joins, so the two kinds cannot
    // collide and 0 stays free for "no key".
    constexpr quint64 dataUplink = quint64(1) << 62;
    constexpr quint64 joinRequest = quint64(2) << 62;
    if (request.reqType == DB_UNI::DbReq_validateDevice) {
        const auto *lookup = held<SDbDevValidRequest>(request, 0);
        // Several gateways can hear one uplink, and each copy carries the same address and
        // counter. Address 0x26011234 with counter 5 gives 0x4000260112340005; counter 65541 gives
        // the same, as only its low 16 bits are used.
        return lookup ? dataUplink | quint64(lookup->devAddress) << 16 | (lookup->fcnt & 0xFFFF) : 0;
    }
    if (request.reqType == DB_UNI::DbReq_getRegisterInfoForJoin) {
        const auto *join = held<SDbDevRegisterRequestValidate>(request, 0);
        quint64 eui = 0;
        if (!join || !euiFromBytes(join->devEui, eui))
            return 0;
        // The shift clears the top two bits for the mark. The fixed seed 0 makes equal EUI and
        // nonce hash alike on every call.
        return joinRequest | (quint64(qHashMulti(0, eui, join->devNonce)) >> 2);
    }
    return 0;
}

bool CCustomDbGroupConnectionHandler::servedByDefault(const DB_UNI::SDbRequstParams &request) const
{
    return request.reqType == DB_UNI::DbReq_validateGateway;
}

bool CCustomDbGroupConnectionHandler::dispensable(const DB_UNI::SDbRequstParams &request) const
{
    return request.reqType == DB_UNI::DbReq_updateCoverageMap;
}
