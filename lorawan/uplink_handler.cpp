#include "lorawan/uplink_handler.h"

#include "common/logging.h"
#include "common/single_instance.h"

#include <QMutex>
#include <QPointer>
#include <QThread>

namespace {
QPointer<CUdpServerHandler> instance;
// Serialises the making of the object against its destruction (main thread).
QMutex innerMutex;
}  // namespace

CUdpServerHandler::CUdpServerHandler(QObject *parent) : QObject(parent) {}

CUdpServerHandler *CUdpServerHandler::createInstance(QObject *parent)
{
    if (instance)
        return instance;
    QMutexLocker inner(&innerMutex);
    if (!instance)
        instance = new CUdpServerHandler(parent);
    return instance;
}

CUdpServerHandler *CUdpServerHandler::getInstance()
{
    return instance;
}

void CUdpServerHandler::deinitInstance()
{
    QMutexLocker inner(&innerMutex);
    if (!instance)
        return;
    if (!SINGLE::invokeThreadStoppedAndPull(instance))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    delete instance.data();
    instance = nullptr;
}

void CUdpServerHandler::threadStartedSlot() {}

void CUdpServerHandler::threadStoppedSlot() {}

void CUdpServerHandler::processPushData_rxpk(QByteArray, QJsonObject) {}

void CUdpServerHandler::deviceClassUpdatedSlot(QStringList, QStringList) {}

void CUdpServerHandler::deviceDeletedSlot(QStringList) {}

void CUdpServerHandler::newDataForTransExistSlot(QList<SDbFullPacketInfo>) {}
