#include "gateway/udp_server.h"

#include "common/logging.h"
#include "common/single_instance.h"

#include <QMutex>
#include <QPointer>
#include <QThread>

namespace {
QPointer<CUdpServer> instance;
// Serialises the making of the object against its destruction (main thread).
QMutex innerMutex;
}  // namespace

CUdpServer::CUdpServer(QObject *parent) : QObject(parent) {}

CUdpServer *CUdpServer::createInstance(QObject *parent)
{
    if (instance)
        return instance;
    QMutexLocker inner(&innerMutex);
    if (!instance)
        instance = new CUdpServer(parent);
    return instance;
}

CUdpServer *CUdpServer::getInstance()
{
    return instance;
}

void CUdpServer::deinitInstance()
{
    QMutexLocker inner(&innerMutex);
    if (!instance)
        return;
    if (!SINGLE::invokeThreadStoppedAndPull(instance))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    delete instance.data();
    instance = nullptr;
}

void CUdpServer::start() {}

void CUdpServer::threadStoppedSlot() {}

void CUdpServer::newBaseStationPacketTransmiteSlot(SPacketForTransmit) {}
