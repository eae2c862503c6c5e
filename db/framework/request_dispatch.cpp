// Dispatch of a verified request to the handler of its kind, with its arguments taken out of
// their variants in the handler's parameter types.
#include "db/framework/custom_db_worker.h"

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "db/framework/request_types.h"
#include "db/requests/network/history_queue_records.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/registry_records.h"

#include <QSqlQuery>

#include <tuple>
#include <type_traits>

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

// A lone request that may run again after its connection was lost under it: it only reads,
// writes one statement, or writes inside one transaction of its own. The others may have
// committed part of their writes before the loss.
bool rerunAfterLossIsSafe(int kind)
{
    switch (kind) {
    case DB_UNI::DbReq_validateUser:
    case DB_UNI::DbReq_getUsersList:
    case DB_UNI::DbReq_deleteUserList:
    case DB_UNI::DbReq_getDeviceList:
    case DB_UNI::DbReq_getDevicesAttribList:
    case DB_UNI::DbReq_getDeviceDataList:
    case DB_UNI::DbReq_getClassCDeviceTxData:
    case DB_UNI::DbReq_getUniqueDeviceAddresOtaa:
    case DB_UNI::DbReq_getGatewayList:
    case DB_UNI::DbReq_getGatewayStatistics:
    case DB_UNI::DbReq_getCoverageMap:
    case DB_UNI::DbReq_updateCoverageMap:
    case DB_UNI::DbReq_getDeviceDownlinkQueue:
        return true;
    default:
        // Groupable kinds run alone only when grouping is off: single statements or short runs.
        DB_UNI::SDbRequstParams ofKind;
        ofKind.reqType = kind;
        return CCustomDbConnectionRoutine::isGroupable(ofKind);
    }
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

void CCustomDbConnectionRoutine::processRequest(const DB_UNI::SDbRequstParams &request)
{
    QString errText;
    if (!verifRequestParams(request, errText)) {
        dbDebugLog(2, QStringLiteral("Invalid request params for type [%1], err[%2]").arg(request.reqType).arg(errText));
        return;
    }
    if (groupMaxRequests > 1 && getRequestSource() && isGroupable(request))
        runGroup(request);
    else if (getRequestSource() && request.reqType != DB_UNI::DbReq_startOptimizeDatabase)
        runHeld(request);
    else
        runAlone(request);
}

void CCustomDbConnectionRoutine::runHeld(const DB_UNI::SDbRequstParams &request)
{
    QList<SHeldAnswer> answers;
    QList<QPair<QString, int>> lines;
    answerHold = &answers;
    setLogHold(&lines);
    holdInvalidDb(true);
    runAlone(request);
    answerHold = nullptr;
    setLogHold(nullptr);
    const bool failed = invalidDbWasSeen();
    holdInvalidDb(false);
    if (failed && rerunAfterLossIsSafe(request.reqType)) {
        QSqlQuery probe(handlerDb());
        if (!probe.exec(QStringLiteral("SELECT 1;"))) {
            // Lost with the connection, not refused by it: unanswered, it runs again after the reconnect.
            // A write of its own in autocommit may have been stored before the reply was lost.
            handlerDb().rollback();
            DB_UNI::SDbRequstParams again = request;
            again.mayHaveRun = true;
            returnToQueue({again});
            return;
        }
    }
    // Otherwise (part of its writes may be stored) it is answered as it ran, never run twice.
    for (const auto &line : std::as_const(lines))
        emit logMessage(line.first, line.second);
    deliverPaced(answers);
    if (failed)
        forwardInvalidDb();
}

void CCustomDbConnectionRoutine::runAlone(const DB_UNI::SDbRequstParams &request)
{
    using C = CCustomDbConnectionRoutine;
    switch (request.reqType) {
    case DB_UNI::DbReq_validateUser: dispatch(&C::validateUser, request); break;
    case DB_UNI::DbReq_getUsersList: dispatch(&C::getUsersList, request); break;
    case DB_UNI::DbReq_updateUserList: dispatch(&C::updateUserList, request); break;
    case DB_UNI::DbReq_deleteUserList: dispatch(&C::deleteUserList, request); break;
    case DB_UNI::DbReq_addDevicesToUser: dispatch(&C::addDevicesToUser, request); break;
    case DB_UNI::DbReq_getDeviceList: dispatch(&C::getDeviceList, request); break;
    case DB_UNI::DbReq_manageDeviceList: dispatch(&C::manageDeviceList, request); break;
    case DB_UNI::DbReq_deleteDeviceList: dispatch(&C::deleteDeviceList, request); break;
    case DB_UNI::DbReq_getDevicesAttribList: dispatch(&C::getDevicesAttribList, request); break;
    case DB_UNI::DbReq_manageDevicesAttribList: dispatch(&C::manageDevicesAttribList, request); break;
    case DB_UNI::DbReq_deleteDevicesAttribList: dispatch(&C::deleteDevicesAttribList, request); break;
    case DB_UNI::DbReq_getDeviceDataList: dispatch(&C::getDeviceDataList, request); break;
    case DB_UNI::DbReq_appendDataForTx: dispatch(&C::appendDataForTx, request); break;
    case DB_UNI::DbReq_getClassCDeviceTxData: dispatch(&C::getClassCDeviceTxData, request); break;
    case DB_UNI::DbReq_getDeviceDataForTx: dispatch(&C::getDeviceDataForTx, request); break;
    case DB_UNI::DbReq_deleteDeviceDataForTx: dispatch(&C::deleteDeviceDataForTx, request); break;
    case DB_UNI::DbReq_getRegisterInfoForJoin: dispatch(&C::getRegisterInfoForJoin, request); break;
    case DB_UNI::DbReq_validateDevice: dispatch(&C::validateDevice, request); break;
    case DB_UNI::DbReq_getUniqueDeviceAddresOtaa: dispatch(&C::getUniqueDeviceAddresOtaa, request); break;
    case DB_UNI::DbReq_applyMacDataForTx: dispatch(&C::applyMacDataForTx, request); break;
    case DB_UNI::DbReq_appendDevicePacket: dispatch(&C::appendDevicePacket, request); break;
    case DB_UNI::DbReq_updateDeviceRxParam: dispatch(&C::updateDeviceRxParam, request); break;
    case DB_UNI::DbReq_updateDeviceDownCounter: dispatch(&C::updateDeviceDownCounter, request); break;
    case DB_UNI::DbReq_updateDeviceOtaaParameters: dispatch(&C::updateDeviceOtaaParameters, request); break;
    case DB_UNI::DbReq_getGatewayList: dispatch(&C::getGatewayList, request); break;
    case DB_UNI::DbReq_manageGatewayList: dispatch(&C::manageGatewayList, request); break;
    case DB_UNI::DbReq_deleteGatewayList: dispatch(&C::deleteGatewayList, request); break;
    case DB_UNI::DbReq_updateGatewayParameters: dispatch(&C::updateGatewayParameters, request); break;
    case DB_UNI::DbReq_updateGatewayLatency: dispatch(&C::updateGatewayLatency, request); break;
    case DB_UNI::DbReq_gatewayIsInactive: dispatch(&C::gatewayIsInactive, request); break;
    case DB_UNI::DbReq_validateGateway: dispatch(&C::validateGateway, request); break;
    case DB_UNI::DbReq_getGatewayStatistics: dispatch(&C::getGatewayStatistics, request); break;
    case DB_UNI::DbReq_getCoverageMap: dispatch(&C::getCoverageMap, request); break;
    case DB_UNI::DbReq_updateCoverageMap: dispatch(&C::updateCoverageMap, request); break;
    case DB_UNI::DbReq_getDeviceDownlinkQueue: dispatch(&C::getDeviceDownlinkQueue, request); break;
    case DB_UNI::DbReq_manageDeviceDownlinkQueue: dispatch(&C::manageDeviceDownlinkQueue, request); break;
    case DB_UNI::DbReq_startOptimizeDatabase: dispatch(&C::startOptimizeDatabase, request); break;
    default: dbLog(1, QStringLiteral("Invalid value [%1]").arg(request.reqType)); break;
    }
}
