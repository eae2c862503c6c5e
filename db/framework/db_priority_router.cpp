/*
 * Files worker pools by priority in a hash of weak pointers and hands each request to the pool
 * under its number. Signals are relayed both ways: critical errors come up from the pools, and the
 * invalid-database signal goes down to them. A pool must be filed with appendGroupConnection
 * before makeRequest can reach it, and threadStoppedSlot destroys the pools still alive.
 */
#include "db/framework/db_priority_router.h"

#include "common/single_instance.h"

#include <QThread>

namespace {
SINGLE::CInstance<CDbHandler> instance;
}  // namespace

CDbHandler::CDbHandler(QObject *parent) : DB_UNI::CCommonDbClass(parent)
{
    // Queued calls and calls by method name look argument types up by these names.
    qRegisterMetaType<Qt::ConnectionType>("Qt::ConnectionType");
    qRegisterMetaType<QVariantList>("QVariantList");
    qRegisterMetaType<QPointer<QObject>>("QPointer<QObject>");
    qRegisterMetaType<QPointer<CDbAbstractGroupConnectionHandler>>("QPointer<CDbAbstractGroupConnectionHandler>");
}

CDbHandler *CDbHandler::createInstance(QObject *parent)
{
    return instance.create([parent]() { return new CDbHandler(parent); });
}

CDbHandler *CDbHandler::getInstance()
{
    return instance.get();
}

void CDbHandler::deinitInstance()
{
    SINGLE::CInstance<CDbHandler>::CDestroyer dying(instance);
    CDbHandler *router = dying.get();
    if (!router)
        return;
    // A blocking queued call to the current thread would wait for itself forever, so that case
    // calls the slot directly.
    if (router->thread() != QThread::currentThread()) {
        if (!QMetaObject::invokeMethod(router, "threadStoppedSlot", Qt::BlockingQueuedConnection))
            dbDebugLog(2, QStringLiteral("Невозможно сформировать invokeMethod!"));
    } else {
        router->threadStoppedSlot();
    }
}

bool CDbHandler::isGroupPriorityExist(int priority)
{
    QMutexLocker locker(&groupsMutex);
    return groups.contains(priority);
}

bool CDbHandler::appendGroupConnection(const DB_UNI::SDbGroupConnectionInfo &info,
                                       const QPointer<CDbAbstractGroupConnectionHandler> &handler)
{
    if (!handler)
        return false;
    QMutexLocker locker(&groupsMutex);
    if (groups.contains(info.priority)) {
        dbLog(2, QStringLiteral("DB connection group with priority [") + QString::number(info.priority) +
                     QStringLiteral("] already exist!"));
        return false;
    }
    // One pool filed under two priorities, say 0 and 1, is still connected once, so its errors are
    // not relayed twice.
    const auto unique = static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::UniqueConnection);
    connect(handler.data(), &CCommonDbClass::criticalError, this, &CCommonDbClass::criticalError, unique);
    connect(this, &CCommonDbClass::invalidDbSignal, handler.data(), &CCommonDbClass::invalidDbSignal, unique);
    // Entries are never removed, so this holds for the first pool only, whatever its priority.
    // getConnectionState reads priority 0: file that pool first if the signal and the state are to
    // describe the same one.
    if (groups.isEmpty())
        connect(handler.data(), &CDbAbstractGroupConnectionHandler::connectStateChanged, this,
                &CDbHandler::connectStateChanged);
    groups.insert(info.priority, handler);
    return true;
}

bool CDbHandler::makeRequest(int priority, const DB_UNI::SDbRequstParams &request)
{
    // Checked before locking: isGroupPriorityExist takes groupsMutex itself, and the mutex is not
    // recursive.
    if (!isGroupPriorityExist(priority))
        return false;
    QMutexLocker locker(&groupsMutex);
    // A pool deleted after it was filed keeps its entry; its requests are refused.
    const QPointer<CDbAbstractGroupConnectionHandler> group = groups.value(priority);
    if (!group)
        return false;
    // Runs with groupsMutex held, so the pool must not call back into the router's locking methods
    // from this thread.
    return group->makeRequest(request);
}

int CDbHandler::getConnectionState()
{
    QMutexLocker locker(&groupsMutex);
    const auto it = groups.constFind(0);
    if (it == groups.constEnd() || !it.value())
        return DB_UNI::DbState_noConnection;
    return it.value()->getConnectionState();
}

void CDbHandler::processLogMessage(const QString &, int) {}

void CDbHandler::threadStartedSlot()
{
    emit ready();
}

void CDbHandler::threadStoppedSlot()
{
    for (const QPointer<CDbAbstractGroupConnectionHandler> &group : std::as_const(groups)) {
        if (group)
            CDbAbstractGroupConnectionHandler::destroyHandler(group.data());
    }
}
