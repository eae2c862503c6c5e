// The answer of a request kind whose handler is not built: notes it at debug level and
// answers the default answer of its kind.
#include "db/framework/custom_db_worker.h"

#include "db/framework/request_types.h"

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

