// The one table of the server's request kinds: per kind its argument condition, how a worker
// runs it (grouped, alone, again after a lost connection), the lanes it waits in and its
// default answer.
#include "db/requests/request_types.h"

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "common/reception_statistics.h"
#include "db/framework/db_worker_pool.h"
#include "db/requests/custom_db_worker.h"
#include "db/requests/network/history_queue_records.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/registry_records.h"

#include <QMetaObject>
#include <QtEndian>

#include <tuple>
#include <type_traits>

using DB_UNI::held;

namespace {

// A record: the one the variant holds, Qt's conversion of another, or a default one.
template <typename T>
struct SArgTaker
{
    static T take(const QVariant &v) { return v.value<T>(); }
};

// A list of records travels as a QVariantList of records.
template <typename T>
struct SArgTaker<QList<T>>
{
    static QList<T> take(const QVariant &v)
    {
        const QVariantList items = v.toList();
        QList<T> out;
        out.reserve(items.size());
        for (const QVariant &item : items)
            out.append(SArgTaker<T>::take(item));
        return out;
    }
};

template <>
struct SArgTaker<QString>
{
    static QString take(const QVariant &v) { return v.toString(); }
};
template <>
struct SArgTaker<bool>
{
    static bool take(const QVariant &v) { return v.toBool(); }
};
template <>
struct SArgTaker<int>
{
    static int take(const QVariant &v) { return v.toInt(); }
};
template <>
struct SArgTaker<qint64>
{
    static qint64 take(const QVariant &v) { return v.toLongLong(); }
};
template <>
struct SArgTaker<uint32_t>
{
    static uint32_t take(const QVariant &v) { return v.toUInt(); }
};
template <>
struct SArgTaker<QStringList>
{
    static QStringList take(const QVariant &v) { return v.toStringList(); }
};
template <>
struct SArgTaker<QByteArray>
{
    static QByteArray take(const QVariant &v) { return v.toByteArray(); }
};

// Lanes: a device's requests by its EUI (and the address its session is looked up by), a
// gateway's by its EUI; requests of no single device or gateway have none.

bool euiFromBytes(const QByteArray &eui, quint64 &value)
{
    if (eui.size() != 8)
        return false;
    value = qFromBigEndian<quint64>(eui.constData());
    return true;
}

bool euiFromText(const QString &eui, quint64 &value)
{
    bool ok = false;
    value = eui.toULongLong(&ok, 16);
    return ok && eui.size() == 16;
}

// The lane of the device or gateway named by a text or byte EUI; -1 for a missing or malformed
// one (refused by its handler without touching anything).
int euiLane(SDbLaneKey::EKind kind, const QString *eui, SDbLaneKey *keys)
{
    quint64 value = 0;
    if (!eui || !euiFromText(*eui, value))
        return -1;
    keys[0] = {kind, value};
    return 1;
}

int euiLane(SDbLaneKey::EKind kind, const QByteArray *eui, SDbLaneKey *keys)
{
    quint64 value = 0;
    if (!eui || !euiFromBytes(*eui, value))
        return -1;
    keys[0] = {kind, value};
    return 1;
}

int deviceAndAddress(const QByteArray &devEui, uint32_t address, SDbLaneKey *keys)
{
    quint64 eui = 0;
    if (!euiFromBytes(devEui, eui))
        return -1;
    keys[0] = {SDbLaneKey::Device, eui};
    if (address == 0)
        return 1;
    keys[1] = DB_UNI::deviceAddressLane(address);
    return 2;
}

// The device named by the text EUI of argument `index`.
template <int index>
int deviceOfArgument(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const QString eui = request.args.value(index).toString();
    return euiLane(SDbLaneKey::Device, &eui, keys);
}

// The joining device, and its network's address block: an allocation waits for the one before it
// to be committed, whichever worker ran it.
int deviceOfAllocation(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const int count = deviceOfArgument<1>(request, keys);
    if (count != 1)
        return count;
    keys[1] = {SDbLaneKey::AddressBlock, request.args.value(0).toUInt()};
    return 2;
}

// The device named by the text EUI of argument 0, and the address of the session it writes for
// (argument `index`, 0 for none): the lookups of its next uplinks, by that address, then read
// what it wrote, whichever worker runs them.
template <int index>
int deviceAndAddressOfArguments(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const int count = deviceOfArgument<0>(request, keys);
    const uint32_t address = request.args.value(index).toUInt();
    if (count != 1 || address == 0)
        return count;
    keys[1] = DB_UNI::deviceAddressLane(address);
    return 2;
}

int deviceOfDownlink(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *data = held<SDbDataForTransmit>(request, 0);
    return euiLane(SDbLaneKey::Device, data ? &data->devEui : nullptr, keys);
}

int deviceOfJoin(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *join = held<SDbDevRegisterRequestValidate>(request, 0);
    return euiLane(SDbLaneKey::Device, join ? &join->devEui : nullptr, keys);
}

int addressOfLookup(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *lookup = held<SDbDevValidRequest>(request, 0);
    if (!lookup || lookup->devAddress == 0)
        return -1;
    keys[0] = DB_UNI::deviceAddressLane(lookup->devAddress);
    return 1;
}

int deviceOfPacket(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *packet = held<SDbFullPacketInfo>(request, 0);
    return euiLane(SDbLaneKey::Device, packet ? &packet->session.devEui : nullptr, keys);
}

int deviceAndAddressOfPacket(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *packet = held<SDbFullPacketInfo>(request, 0);
    return packet ? deviceAndAddress(packet->session.devEui, packet->session.devAddress, keys) : -1;
}

int deviceAndAddressOfSession(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *session = held<SDbDevRegisterOTAARequest>(request, 0);
    return session ? deviceAndAddress(session->devEui, session->devAddress, keys) : -1;
}

int deviceOfSample(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *sample = held<SDeviceGwQualityInfo>(request, 0);
    return euiLane(SDbLaneKey::Device, sample ? &sample->devEui : nullptr, keys);
}

int gatewayOfParameters(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *gateway = held<SDbBsParameters>(request, 0);
    return euiLane(SDbLaneKey::Gateway, gateway ? &gateway->mac : nullptr, keys);
}

int gatewayOfText(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const QString eui = request.args.value(0).toString();
    return euiLane(SDbLaneKey::Gateway, &eui, keys);
}

int gatewayOfBytes(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const QByteArray eui = request.args.value(0).toByteArray();
    return euiLane(SDbLaneKey::Gateway, &eui, keys);
}

// Each device of the list (class C data lookups name one device, or two); a longer list waits
// for everything before it instead.
int devicesOfList(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *euis = held<QStringList>(request, 0);
    if (!euis || euis->isEmpty())
        return -1;
    if (euis->size() > 2)
        return 0;
    for (qsizetype i = 0; i < euis->size(); ++i)
        if (euiLane(SDbLaneKey::Device, &euis->at(i), keys + i) != 1)
            return -1;
    return int(euis->size());
}

// Each gateway of the list (a plug-and-play gateway registers alone); a longer list waits for
// everything before it instead.
int gatewaysOfList(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys)
{
    const auto *items = held<QVariantList>(request, 0);
    if (!items || items->isEmpty())
        return -1;
    if (items->size() > 2)
        return 0;
    for (qsizetype i = 0; i < items->size(); ++i) {
        const QVariant &item = items->at(i);
        const auto *gateway = item.metaType() == QMetaType::fromType<SDbGatewayParams>()
                                  ? static_cast<const SDbGatewayParams *>(item.constData())
                                  : nullptr;
        if (!gateway || euiLane(SDbLaneKey::Gateway, &gateway->gatewayId, keys + i) != 1)
            return 0;
    }
    return int(items->size());
}

// A read of no single device whose answer no later request depends on: no order needed.
int noOrder(const DB_UNI::SDbRequstParams &, SDbLaneKey *)
{
    return -1;
}

// Uplink keys: a data uplink by its address and counter, a join request by its DevEUI and DevNonce.
constexpr quint64 dataUplink = quint64(1) << 62;
constexpr quint64 joinRequest = quint64(2) << 62;

quint64 dataUplinkKey(const DB_UNI::SDbRequstParams &request)
{
    const auto *lookup = held<SDbDevValidRequest>(request, 0);
    return lookup ? dataUplink | quint64(lookup->devAddress) << 16 | (lookup->fcnt & 0xFFFF) : 0;
}

quint64 joinRequestKey(const DB_UNI::SDbRequstParams &request)
{
    const auto *join = held<SDbDevRegisterRequestValidate>(request, 0);
    quint64 eui = 0;
    if (!join || !euiFromBytes(join->devEui, eui))
        return 0;
    return joinRequest | (quint64(qHashMulti(0, eui, join->devNonce)) >> 2);
}

}  // namespace

template <typename... Params, size_t... I>
void CCustomDbConnectionRoutine::dispatchWith(void (CCustomDbConnectionRoutine::*handler)(Params...),
                                              const DB_UNI::SDbRequstParams &request, std::index_sequence<I...>)
{
    using Types = std::tuple<std::decay_t<Params>...>;
    (this->*handler)(SArgTaker<std::tuple_element_t<I, Types>>::take(request.args.value(qsizetype(I)))..., request);
}

template <typename... Params>
void CCustomDbConnectionRoutine::dispatch(void (CCustomDbConnectionRoutine::*handler)(Params...),
                                          const DB_UNI::SDbRequstParams &request)
{
    // The last parameter of every handler is the request itself.
    dispatchWith(handler, request, std::make_index_sequence<sizeof...(Params) - 1>());
}

template <auto handler>
void CCustomDbConnectionRoutine::runAs(CDbAbstractConnectionRoutine &worker, const DB_UNI::SDbRequstParams &request)
{
    static_cast<CCustomDbConnectionRoutine &>(worker).dispatch(handler, request);
}

const DB_UNI::CDbRequestKindTable &CCustomDbConnectionRoutine::requestKinds()
{
    using namespace DB_UNI;
    using C = CCustomDbConnectionRoutine;
    using K = SDbRequestKind;
    // Argument types by Qt meta-type id.
    constexpr int B = 1;    // bool
    constexpr int I = 2;    // int
    constexpr int U = 3;    // uint
    constexpr int L = 4;    // qint64
    constexpr int D = 6;    // double
    constexpr int VL = 9;   // QVariantList
    constexpr int S = 10;   // QString
    constexpr int SL = 11;  // QStringList
    constexpr int BA = 12;  // QByteArray
    constexpr int R = anyRecordTypeId;
    constexpr bool answered = true;  // needs a receiver and a slot
    constexpr bool silent = false;
    // The radio side's per-packet requests and the address allocation are groupable: single
    // statements or short runs of them, no transaction of their own in a group. Maintenance and
    // every user request run alone. Every groupable kind is also safe to run again alone after a
    // lost connection.
    constexpr unsigned grouped = K::Groupable | K::RerunSafe;
    constexpr unsigned groupedRead = K::Groupable | K::OnlyReads | K::RerunSafe;
    // A user's read: it runs while writes fail (a user's write is refused then).
    constexpr unsigned userRead = K::OnlyReads | K::RerunSafe;

    // kind, name, {needs answer, argument types}, flags, run, default answer, lanes, uplink key
    static const CDbRequestKindTable table{
        {DbReq_validateUser, "validateUser", {answered, {S}}, userRead, &C::runAs<&C::validateUser>,
         answering<bool, SDbUserParam>()},
        {DbReq_getUsersList, "getUsersList", {answered, {B}}, userRead, &C::runAs<&C::getUsersList>,
         answering<QList<SDbUserParam>, bool>()},
        {DbReq_updateUserList, "updateUserList", {answered, {VL}}, 0, &C::runAs<&C::updateUserList>,
         answering<QList<COM::SStatus>>()},
        {DbReq_deleteUserList, "deleteUserList", {answered, {SL}}, K::RerunSafe, &C::runAs<&C::deleteUserList>,
         answering<QStringList, QStringList>()},
        {DbReq_addDevicesToUser, "addDevicesToUser", {silent, {D, SL}}, 0, &C::runAs<&C::addDevicesToUser>,
         answering<bool>()},
        {DbReq_getDeviceList, "getDeviceList", {answered, {SL, SL, SL}}, userRead, &C::runAs<&C::getDeviceList>,
         answering<QList<DB::SDbGetDeviceReginfo>>()},
        {DbReq_manageDeviceList, "manageDeviceList", {answered, {VL}}, 0, &C::runAs<&C::manageDeviceList>,
         answering<QList<COM::SStringStatus>, QStringList, QStringList>()},
        {DbReq_deleteDeviceList, "deleteDeviceList", {answered, {SL}}, 0, &C::runAs<&C::deleteDeviceList>,
         answering<QStringList, QStringList>()},
        {DbReq_getDevicesAttribList, "getDevicesAttribList", {answered, {SL, SL}}, userRead,
         &C::runAs<&C::getDevicesAttribList>, answering<QList<SDbGetDevices>>()},
        {DbReq_manageDevicesAttribList, "manageDevicesAttribList", {answered, {VL}}, 0,
         &C::runAs<&C::manageDevicesAttribList>, answering<bool, QStringList>()},
        {DbReq_deleteDevicesAttribList, "deleteDevicesAttribList", {answered, {VL}}, 0,
         &C::runAs<&C::deleteDevicesAttribList>, answering<bool, QStringList>()},
        {DbReq_getDeviceDataList, "getDeviceDataList", {answered, {R}}, userRead,
         &C::runAs<&C::getDeviceDataList>, answering<DB::SDbGetDeviceDataResp>()},
        {DbReq_appendDataForTx, "appendDataForTx", {silent, {VL}}, 0, &C::runAs<&C::appendDataForTx>,
         answering<QStringList, QStringList>()},
        {DbReq_getClassCDeviceTxData, "getClassCDeviceTxData", {answered, {SL}}, userRead,
         &C::runAs<&C::getClassCDeviceTxData>, answering<QList<SDbFullPacketInfo>>(), &devicesOfList},
        {DbReq_getDeviceDataForTx, "getDeviceDataForTx", {answered, {S, I}}, groupedRead,
         &C::runAs<&C::getDeviceDataForTx>, answering<bool, SDbDataForTransmit>(), &deviceOfArgument<0>},
        {DbReq_deleteDeviceDataForTx, "deleteDeviceDataForTx", {silent, {R}}, grouped,
         &C::runAs<&C::deleteDeviceDataForTx>, answering<bool>(), &deviceOfDownlink},
        {DbReq_getRegisterInfoForJoin, "getRegisterInfoForJoin", {answered, {R}}, groupedRead,
         &C::runAs<&C::getRegisterInfoForJoin>, answering<bool, SDbDevRegisterResponseValidate>(), &deviceOfJoin, &joinRequestKey},
        {DbReq_validateDevice, "validateDevice", {answered, {R}}, groupedRead, &C::runAs<&C::validateDevice>,
         answering<bool, DB::SDbDevValidResponse>(), &addressOfLookup, &dataUplinkKey},
        // While writes wait in memory the address is chosen against those of the join sessions
        // waiting, and written with the session only.
        {DbReq_getUniqueDeviceAddresOtaa, "getUniqueDeviceAddresOtaa", {answered, {U, S}},
         grouped | K::ReadsWhileWritesWait,
         &C::runAs<&C::getUniqueDeviceAddresOtaa>, answering<bool, uint32_t>(), &deviceOfAllocation},
        // The session's values and counters: the last argument, the session's address, is for the
        // lanes only.
        {DbReq_applyMacDataForTx, "applyMacDataForTx", {silent, {S, R, U}}, grouped,
         &C::runAs<&C::applyMacDataForTx>, answering<bool>(), &deviceAndAddressOfArguments<2>},
        {DbReq_appendDevicePacket, "appendDevicePacket", {silent, {R}}, grouped, &C::runAs<&C::appendDevicePacket>,
         answering<bool>(), &deviceOfPacket},
        // A downlink stored as failed whose TX_ACK came after its wait and said it went out: its row
        // (after the append, in the device's lane) says so.
        {DbReq_markDownlinkSent, "markDownlinkSent", {silent, {R}}, grouped, &C::runAs<&C::markDownlinkSent>,
         answering<bool>(), &deviceOfPacket},
        // The uplink counter and radio values of the last frame: a lookup that reads them before
        // this write runs still takes the device's next frame, whose counter is higher.
        {DbReq_updateDeviceRxParam, "updateDeviceRxParam", {silent, {R}}, grouped,
         &C::runAs<&C::updateDeviceRxParam>, answering<bool>(), &deviceAndAddressOfPacket},
        {DbReq_updateDeviceDownCounter, "updateDeviceDownCounter", {silent, {S, U, U}}, grouped,
         &C::runAs<&C::updateDeviceDownCounter>, answering<bool>(), &deviceAndAddressOfArguments<2>},
        // The join accept goes out once the session is stored or waits in memory.
        {DbReq_updateDeviceOtaaParameters, "updateDeviceOtaaParameters", {silent, {R}},
         grouped | K::AnsweredOnceWaiting,
         &C::runAs<&C::updateDeviceOtaaParameters>, answering<bool>(), &deviceAndAddressOfSession},
        {DbReq_getGatewayList, "getGatewayList", {answered, {}}, userRead, &C::runAs<&C::getGatewayList>,
         answering<QList<SDbGatewayParams>>()},
        // The same rows for the gateway memory at the start: false when they could not be read (a
        // request never run answers false too), so that an empty table is told from a failure.
        {DbReq_loadRegisteredGateways, "loadRegisteredGateways", {answered, {}}, userRead,
         &C::runAs<&C::loadRegisteredGateways>, answering<bool, QList<SDbGatewayParams>>()},
        {DbReq_manageGatewayList, "manageGatewayList", {answered, {VL}}, 0, &C::runAs<&C::manageGatewayList>,
         answering<QStringList>(), &gatewaysOfList},
        {DbReq_deleteGatewayList, "deleteGatewayList", {answered, {SL}}, 0, &C::runAs<&C::deleteGatewayList>,
         answering<QStringList>()},
        {DbReq_updateGatewayParameters, "updateGatewayParameters", {silent, {R}}, grouped,
         &C::runAs<&C::updateGatewayParameters>, answering<bool>(), &gatewayOfParameters},
        {DbReq_updateGatewayLatency, "updateGatewayLatency", {silent, {R}}, grouped,
         &C::runAs<&C::updateGatewayLatency>, answering<bool>(), &gatewayOfParameters},
        // The second argument: when the silence was noticed (wall clock, ms).
        {DbReq_gatewayIsInactive, "gatewayIsInactive", {silent, {S, L}}, grouped, &C::runAs<&C::gatewayIsInactive>,
         answering<bool>(), &gatewayOfText},
        // Its requester handles a known gateway with its last check instead.
        {DbReq_validateGateway, "validateGateway", {answered, {BA}}, groupedRead | K::ServedByDefault,
         &C::runAs<&C::validateGateway>, answering<SDbBsParameters>(), &gatewayOfBytes},
        {DbReq_getGatewayStatistics, "getGatewayStatistics", {answered, {}}, userRead,
         &C::runAs<&C::getGatewayStatistics>, answering<QList<CDeviceGwStatisticV2>>(), &noOrder},
        {DbReq_getCoverageMap, "getCoverageMap", {answered, {SL, I, B}}, userRead, &C::runAs<&C::getCoverageMap>,
         answering<bool, DB::SDbCoverMap>()},
        // A link-quality sample.
        {DbReq_updateCoverageMap, "updateCoverageMap", {silent, {R}}, grouped | K::Dispensable,
         &C::runAs<&C::updateCoverageMap>, answering<bool>(), &deviceOfSample},
        {DbReq_getDeviceDownlinkQueue, "getDeviceDownlinkQueue", {answered, {SL, B}}, userRead,
         &C::runAs<&C::getDeviceDownlinkQueue>, answering<bool, DB::SDbDownlinkQueue>()},
        {DbReq_manageDeviceDownlinkQueue, "manageDeviceDownlinkQueue", {answered, {R}}, 0,
         &C::runAs<&C::manageDeviceDownlinkQueue>, answering<bool, QStringList>()},
        // The maintenance run: never answered.
        {DbReq_startOptimizeDatabase, "startOptimizeDatabase", {silent, {B}}, K::RunsAlone,
         &C::runAs<&C::startOptimizeDatabase>, {}},
    };
    return table;
}

namespace DB_UNI {

namespace {
QHash<int, SDbRequestCondition> conditionsByKind()
{
    QHash<int, SDbRequestCondition> out;
    for (const SDbRequestKind &row : CCustomDbConnectionRoutine::requestKinds().kinds())
        out.insert(row.kind, row.condition);
    return out;
}
}  // namespace

const QHash<int, SDbRequestCondition> requestConditions = conditionsByKind();

bool deviceLane(const QByteArray &devEui, SDbLaneKey &key)
{
    return euiLane(SDbLaneKey::Device, &devEui, &key) == 1;
}

bool deviceLane(const QString &devEui, SDbLaneKey &key)
{
    return euiLane(SDbLaneKey::Device, &devEui, &key) == 1;
}

SDbLaneKey deviceAddressLane(uint32_t address)
{
    return {SDbLaneKey::DeviceAddress, address};
}

}  // namespace DB_UNI
