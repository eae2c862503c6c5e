#include "db/requests/custom_db_pool.h"

#include "db/requests/custom_db_worker.h"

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
    const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(request.reqType);
    const int count = kind && kind->lanes ? kind->lanes(request, keys) : 0;
    // One worker runs one allocation at a time anyway: there the address block's lane would only
    // order allocations behind each other's waiting requests.
    if (count == 2 && keys[1].kind == SDbLaneKey::AddressBlock && maxWorkers() <= 1)
        return 1;
    return count;
}

quint64 CCustomDbGroupConnectionHandler::uplinkKey(const DB_UNI::SDbRequstParams &request) const
{
    const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(request.reqType);
    return kind && kind->uplinkKey ? kind->uplinkKey(request) : 0;
}

bool CCustomDbGroupConnectionHandler::servedByDefault(const DB_UNI::SDbRequstParams &request) const
{
    return CCustomDbConnectionRoutine::requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::ServedByDefault);
}

bool CCustomDbGroupConnectionHandler::dispensable(const DB_UNI::SDbRequstParams &request) const
{
    return CCustomDbConnectionRoutine::requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::Dispensable);
}

bool CCustomDbGroupConnectionHandler::passesWaitingWrites(const DB_UNI::SDbRequstParams &request) const
{
    using K = DB_UNI::SDbRequestKind;
    const K *kind = CCustomDbConnectionRoutine::requestKinds().find(request.reqType);
    if (!kind)
        return false;
    return kind->has(K::OnlyReads) || (!kind->has(K::Groupable) && !kind->has(K::RunsAlone));
}

bool CCustomDbGroupConnectionHandler::readsPassIt(const DB_UNI::SDbRequstParams &request) const
{
    return CCustomDbConnectionRoutine::requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::ReadsPassIt);
}

QString CCustomDbGroupConnectionHandler::requestKindName(int reqType) const
{
    const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(reqType);
    return kind ? QString::fromLatin1(kind->name) : CDbAbstractGroupConnectionHandler::requestKindName(reqType);
}
