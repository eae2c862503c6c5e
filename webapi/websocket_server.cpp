#include "webapi/websocket_server.h"

#include "common/logging.h"
#include "common/single_instance.h"

#include <QMutex>
#include <QPointer>
#include <QThread>

namespace {
QPointer<CWebSocketServer> instance;
// Serialises the making of the object against its destruction (main thread).
QMutex innerMutex;
}  // namespace

CWebSocketServer::CWebSocketServer(QObject *parent) : QObject(parent) {}

CWebSocketServer *CWebSocketServer::createInstance(QObject *parent)
{
    if (instance)
        return instance;
    QMutexLocker inner(&innerMutex);
    if (!instance)
        instance = new CWebSocketServer(parent);
    return instance;
}

CWebSocketServer *CWebSocketServer::getInstance()
{
    return instance;
}

void CWebSocketServer::deinitInstance()
{
    QMutexLocker inner(&innerMutex);
    if (!instance)
        return;
    if (!SINGLE::invokeThreadStoppedAndPull(instance))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    delete instance.data();
    instance = nullptr;
}

void CWebSocketServer::threadStartedSlot() {}

void CWebSocketServer::threadStoppedSlot() {}
