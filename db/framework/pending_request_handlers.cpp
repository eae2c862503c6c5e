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


#undef ZELO_PENDING
