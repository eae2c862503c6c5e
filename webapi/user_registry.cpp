#include "webapi/user_registry.h"

#include "common/logging.h"
#include "common/single_instance.h"

#include <QMutex>
#include <QPointer>
#include <QThread>

namespace {
QPointer<CAllUserHandler> instance;
// Serialises the making of the object against its destruction (main thread).
QMutex innerMutex;
}  // namespace

CAllUserHandler::CAllUserHandler(QObject *parent) : QObject(parent) {}

CAllUserHandler *CAllUserHandler::createInstance(QObject *parent)
{
    if (instance)
        return instance;
    QMutexLocker inner(&innerMutex);
    if (!instance)
        instance = new CAllUserHandler(parent);
    return instance;
}

CAllUserHandler *CAllUserHandler::getInstance()
{
    return instance;
}

void CAllUserHandler::deinitInstance()
{
    QMutexLocker inner(&innerMutex);
    if (!instance)
        return;
    if (!SINGLE::invokeThreadStoppedAndPull(instance))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    delete instance.data();
    instance = nullptr;
}

void CAllUserHandler::threadStartedSlot() {}

void CAllUserHandler::threadStoppedSlot() {}

void CAllUserHandler::transmitOnlineDataSlot(SDbFullPacketInfo) {}

void CAllUserHandler::newConsoleMsgCmdSlot(CONS::SConsoleMsg) {}
