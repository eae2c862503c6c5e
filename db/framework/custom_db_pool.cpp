#include "db/framework/custom_db_pool.h"

#include "db/framework/custom_db_worker.h"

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
