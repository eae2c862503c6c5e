// The server's request kinds. Everything else known of a kind (its argument condition, how it
// runs, waits and is answered by default) is its row in the one table,
// CCustomDbConnectionRoutine::requestKinds() (request_types.cpp), built on first use. All of it
// read-only afterwards, read from any thread.
#pragma once

#include "db/framework/db_request.h"
#include "db/framework/lane_key.h"
#include "db/framework/request_kind.h"

#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QVariant>

namespace DB_UNI {
Q_NAMESPACE

enum EDbRequestTypes : int {
    DbReq_validateUser = 1,
    DbReq_getUsersList = 2,
    DbReq_updateUserList = 3,
    DbReq_deleteUserList = 4,
    DbReq_addDevicesToUser = 5,
    DbReq_getDeviceList = 6,
    DbReq_manageDeviceList = 7,
    DbReq_deleteDeviceList = 8,
    DbReq_getDevicesAttribList = 9,
    DbReq_manageDevicesAttribList = 10,
    DbReq_deleteDevicesAttribList = 11,
    DbReq_getDeviceDataList = 12,
    DbReq_appendDataForTx = 13,
    DbReq_getClassCDeviceTxData = 14,
    DbReq_getDeviceDataForTx = 15,
    DbReq_deleteDeviceDataForTx = 16,
    DbReq_getRegisterInfoForJoin = 17,
    DbReq_validateDevice = 18,
    DbReq_getUniqueDeviceAddresOtaa = 19,
    DbReq_applyMacDataForTx = 20,
    DbReq_appendDevicePacket = 21,
    DbReq_updateDeviceRxParam = 22,
    DbReq_updateDeviceDownCounter = 23,
    DbReq_updateDeviceOtaaParameters = 24,
    DbReq_getGatewayList = 25,
    DbReq_manageGatewayList = 26,
    DbReq_deleteGatewayList = 27,
    DbReq_updateGatewayParameters = 28,
    DbReq_updateGatewayLatency = 29,
    DbReq_gatewayIsInactive = 30,
    DbReq_validateGateway = 31,
    DbReq_getGatewayStatistics = 32,
    DbReq_getCoverageMap = 33,
    DbReq_updateCoverageMap = 34,
    DbReq_getDeviceDownlinkQueue = 35,
    DbReq_manageDeviceDownlinkQueue = 36,
    DbReq_startOptimizeDatabase = 38,
    DbReq_loadRegisteredGateways = 39,
    DbReq_markDownlinkSent = 40
};
// Lets the tests walk the kinds and hold them against the table.
Q_ENUM_NS(EDbRequestTypes)

// The condition of each kind, taken from the table before main: one per kind of EDbRequestTypes.
extern const QHash<int, SDbRequestCondition> requestConditions;

// The lanes the table gives a device's requests: by its EUI (8 bytes, or 16 hex digits; false
// for a malformed one), and by the address its session is looked up by.
bool deviceLane(const QByteArray &devEui, SDbLaneKey &key);
bool deviceLane(const QString &devEui, SDbLaneKey &key);
SDbLaneKey deviceAddressLane(uint32_t address);

// The record a request argument holds, without a copy; null for another type.
template <typename T>
const T *held(const SDbRequstParams &request, qsizetype index)
{
    if (index >= request.args.size())
        return nullptr;
    const QVariant &v = request.args.at(index);
    return v.metaType() == QMetaType::fromType<T>() ? static_cast<const T *>(v.constData()) : nullptr;
}

}  // namespace DB_UNI
