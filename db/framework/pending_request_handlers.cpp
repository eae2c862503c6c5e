// Stand-ins for the request handlers whose work is not built yet: each takes its exact
// parameters, notes them at debug level and answers the default answer of its kind.
#include "db/framework/custom_db_worker.h"

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "db/framework/request_types.h"
#include "db/requests/network/history_queue_records.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/registry_records.h"

namespace {

template <typename T>
QString describe(const T &value)
{
    const QVariant v = QVariant::fromValue(value);
    if (v.metaType() == QMetaType::fromType<QStringList>())
        return QStringLiteral("[") + v.toStringList().join(QLatin1Char(',')) + QStringLiteral("]");
    if (v.metaType() == QMetaType::fromType<QString>())
        return v.toString();
    if (v.canConvert<QString>())
        return QString::fromLatin1(v.typeName()) + QLatin1Char(':') + v.toString();
    return QString::fromLatin1(v.typeName());
}

template <typename... T>
QString describeAll(const T &...values)
{
    QStringList parts;
    (parts.append(describe(values)), ...);
    return parts.join(QStringLiteral(", "));
}

}  // namespace

void CCustomDbConnectionRoutine::answerPending(const DB_UNI::SDbRequstParams &request, const QString &arguments)
{
    dbLog(3, QStringLiteral("Request [%1] handler is not built yet; arguments: %2").arg(request.reqType).arg(arguments));
    const int kind = request.reqType;
    if (kind == DB_UNI::DbReq_addDevicesToUser || kind == DB_UNI::DbReq_startOptimizeDatabase)
        return;
    const bool ackKind = (kind >= DB_UNI::DbReq_deleteDeviceDataForTx && kind <= DB_UNI::DbReq_updateDeviceOtaaParameters &&
                          kind != DB_UNI::DbReq_getRegisterInfoForJoin && kind != DB_UNI::DbReq_validateDevice &&
                          kind != DB_UNI::DbReq_getUniqueDeviceAddresOtaa) ||
                         (kind >= DB_UNI::DbReq_updateGatewayParameters && kind <= DB_UNI::DbReq_gatewayIsInactive);
    if (ackKind && !request.isReceiverValid())
        return;
    processBadRequest(request);
}

#define ZELO_PENDING(...) answerPending(request, describeAll(__VA_ARGS__))

void CCustomDbConnectionRoutine::validateUser(QString login, DB_UNI::SDbRequstParams request) { ZELO_PENDING(login); }
void CCustomDbConnectionRoutine::getUsersList(bool withPasswords, DB_UNI::SDbRequstParams request) { ZELO_PENDING(withPasswords); }
void CCustomDbConnectionRoutine::updateUserList(QList<SDbUserParam> users, DB_UNI::SDbRequstParams request) { ZELO_PENDING(users.size()); }
void CCustomDbConnectionRoutine::deleteUserList(QStringList logins, DB_UNI::SDbRequstParams request) { ZELO_PENDING(logins); }
void CCustomDbConnectionRoutine::addDevicesToUser(uint32_t userId, QStringList devEuis, DB_UNI::SDbRequstParams request) { ZELO_PENDING(userId, devEuis); }
void CCustomDbConnectionRoutine::getDeviceList(QStringList devEuis, QStringList devNames, QStringList filters, DB_UNI::SDbRequstParams request) { ZELO_PENDING(devEuis, devNames, filters); }
void CCustomDbConnectionRoutine::manageDeviceList(QList<SDbUpdateDeviceReginfo> devices, DB_UNI::SDbRequstParams request) { ZELO_PENDING(devices.size()); }
void CCustomDbConnectionRoutine::deleteDeviceList(QStringList devEuis, DB_UNI::SDbRequstParams request) { ZELO_PENDING(devEuis); }
void CCustomDbConnectionRoutine::getDevicesAttribList(QStringList devEuis, QStringList attributes, DB_UNI::SDbRequstParams request) { ZELO_PENDING(devEuis, attributes); }
void CCustomDbConnectionRoutine::manageDevicesAttribList(QList<SDbGetDevices> devices, DB_UNI::SDbRequstParams request) { ZELO_PENDING(devices.size()); }
void CCustomDbConnectionRoutine::deleteDevicesAttribList(QList<SDbGetDevices> devices, DB_UNI::SDbRequstParams request) { ZELO_PENDING(devices.size()); }

#undef ZELO_PENDING
