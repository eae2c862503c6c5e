/*
 * Builds, once at start-up, the table of what each request type must carry: whether it needs an
 * answer, and the Qt meta-type ids of its arguments in order. The ids have the form that
 * CDbRequestKindTable::verify compares with a request's arguments.
 */
#include "db/framework/request_types.h"

namespace DB_UNI {

namespace {
// These must equal Qt's own QMetaType ids, since verify compares bare numbers: where a condition
// says U (3), an int (2) is refused.
constexpr int B = 1;       // bool
constexpr int I = 2;       // int
constexpr int U = 3;       // uint
constexpr int D = 6;       // double
constexpr int VL = 9;      // QVariantList
constexpr int S = 10;      // QString
constexpr int SL = 11;     // QStringList
constexpr int BA = 12;     // QByteArray
constexpr int R = anyRecordTypeId;

QHash<int, SDbRequestCondition> buildConditions()
{
    // The braces in a row hold the ids themselves: {S, I} is a list of the two ids 10 and 2, and
    // {} stands for a request without arguments.
    auto c = [](bool needResponse, QList<int> types) { return SDbRequestCondition{needResponse, std::move(types)}; };
    return {
        {DbReq_validateUser, c(true, {S})},
        {DbReq_getUsersList, c(true, {B})},
        {DbReq_updateUserList, c(true, {VL})},
        {DbReq_deleteUserList, c(true, {SL})},
        {DbReq_addDevicesToUser, c(false, {D, SL})},
        {DbReq_getDeviceList, c(true, {SL, SL, SL})},
        {DbReq_manageDeviceList, c(true, {VL})},
        {DbReq_deleteDeviceList, c(true, {SL})},
        {DbReq_getDevicesAttribList, c(true, {SL, SL})},
        {DbReq_manageDevicesAttribList, c(true, {VL})},
        {DbReq_deleteDevicesAttribList, c(true, {VL})},
        {DbReq_getDeviceDataList, c(true, {R})},
        {DbReq_appendDataForTx, c(false, {VL})},
        {DbReq_getClassCDeviceTxData, c(true, {SL})},
        {DbReq_getDeviceDataForTx, c(true, {S, I})},
        {DbReq_deleteDeviceDataForTx, c(false, {R})},
        {DbReq_getRegisterInfoForJoin, c(true, {R})},
        {DbReq_validateDevice, c(true, {R})},
        {DbReq_getUniqueDeviceAddresOtaa, c(true, {U, S})},
        {DbReq_applyMacDataForTx, c(false, {S, R})},
        {DbReq_appendDevicePacket, c(false, {R})},
        {DbReq_updateDeviceRxParam, c(false, {R})},
        {DbReq_updateDeviceDownCounter, c(false, {S, U})},
        {DbReq_updateDeviceOtaaParameters, c(false, {R})},
        {DbReq_getGatewayList, c(true, {})},
        {DbReq_manageGatewayList, c(true, {VL})},
        {DbReq_deleteGatewayList, c(true, {SL})},
        {DbReq_updateGatewayParameters, c(false, {R})},
        {DbReq_updateGatewayLatency, c(false, {R})},
        {DbReq_gatewayIsInactive, c(false, {S})},
        {DbReq_validateGateway, c(true, {BA})},
        {DbReq_getGatewayStatistics, c(true, {})},
        {DbReq_getCoverageMap, c(true, {SL, I, B})},
        {DbReq_updateCoverageMap, c(false, {R})},
        {DbReq_getDeviceDownlinkQueue, c(true, {SL, B})},
        {DbReq_manageDeviceDownlinkQueue, c(true, {R})},
        {DbReq_startOptimizeDatabase, c(false, {B})},
    };
}
}  // namespace

// Filled during static initialization, so static initializers in other source files cannot count
// on it. Being const, it can then be read from several threads without a lock.
const QHash<int, SDbRequestCondition> requestConditions = buildConditions();

}  // namespace DB_UNI
