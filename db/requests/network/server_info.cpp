#include "db/requests/network/server_info.h"

#include "common/logging.h"
#include "common/single_instance.h"

#include <QMutex>
#include <QThread>

namespace {
QPointer<CSecurityScanerHandler> instance;
QThread *maintenanceThread = nullptr;
// Serialises creators while one of them waits for the maintenance thread.
QMutex outerMutex;
// Serialises the making of the component against its destruction (main thread).
QMutex innerMutex;
}  // namespace

int CSecurityScanerHandler::readyTimeoutMs = 120000;

CSecurityScanerHandler::CSecurityScanerHandler() : QObject(nullptr) {}

CSecurityScanerHandler *CSecurityScanerHandler::createInstance(QObject *)
{
    if (instance)
        return instance;
    QMutexLocker outer(&outerMutex);
    if (instance)
        return instance;
    QMutexLocker inner(&innerMutex);
    CSecurityScanerHandler *handler = new CSecurityScanerHandler();
    instance = handler;
    if (!SINGLE::startInOwnThread(handler, maintenanceThread, &CSecurityScanerHandler::threadStartedSlot,
                                  &CSecurityScanerHandler::ready, readyTimeoutMs))
        LOG_ERR(QStringLiteral("Таймаут ожидания исполнения метода"));
    return instance;
}

CSecurityScanerHandler *CSecurityScanerHandler::getInstance()
{
    return instance;
}

void CSecurityScanerHandler::deinitInstance()
{
    QMutexLocker inner(&innerMutex);
    if (!instance)
        return;
    if (!SINGLE::invokeThreadStopped(instance, false))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    SINGLE::stopThread(maintenanceThread);
    delete instance.data();
    instance = nullptr;
}

void CSecurityScanerHandler::threadStartedSlot()
{
    emit ready();
}

void CSecurityScanerHandler::threadStoppedSlot() {}
