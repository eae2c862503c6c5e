#include "gateway/gateway_pool.h"

#include "common/logging.h"
#include "common/single_instance.h"

#include <QMutex>
#include <QThread>

namespace {
// A plain pointer: the pool is reached only between its creation and its destruction.
CAllBsHandler *instance = nullptr;
QThread *poolThread = nullptr;
// Serialises creators while one of them waits for the pool thread.
QMutex outerMutex;
// Serialises the making of the pool against its destruction (main thread).
QMutex innerMutex;
}  // namespace

int CAllBsHandler::readyTimeoutMs = 600000;

CAllBsHandler::CAllBsHandler() : QObject(nullptr) {}

CAllBsHandler *CAllBsHandler::createInstance(QObject *)
{
    if (instance)
        return instance;
    QMutexLocker outer(&outerMutex);
    if (instance)
        return instance;
    QMutexLocker inner(&innerMutex);
    CAllBsHandler *pool = new CAllBsHandler();
    instance = pool;
    SINGLE::startInOwnThreadOrReport(pool, poolThread, &CAllBsHandler::threadStartedSlot, &CAllBsHandler::ready,
                                     readyTimeoutMs, __PRETTY_FUNCTION__, __LINE__);
    return instance;
}

CAllBsHandler *CAllBsHandler::getInstance()
{
    return instance;
}

void CAllBsHandler::deinitInstance()
{
    QMutexLocker inner(&innerMutex);
    if (!instance)
        return;
    if (!SINGLE::invokeThreadStopped(instance, false))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    SINGLE::stopThread(poolThread);
    delete instance;
    instance = nullptr;
}

void CAllBsHandler::threadStartedSlot()
{
    emit ready();
}

void CAllBsHandler::threadStoppedSlot() {}

void CAllBsHandler::saveToken(QByteArray, uint16_t) {}

void CAllBsHandler::refreshBsParameters(SDbBsParameters) {}

void CAllBsHandler::addStatusPacketSlot(QByteArray, QJsonObject) {}

void CAllBsHandler::addTxAckPacketSlot(QByteArray, QJsonObject) {}

void CAllBsHandler::newStatisticPacketSlot(SDeviceGwQualityInfo) {}

void CAllBsHandler::needToRefreshBsTxParam(QList<SDbGatewayParams>) {}

void CAllBsHandler::removeGwList(QStringList) {}

void CAllBsHandler::deviceDeletedSlot(QStringList) {}
