#include "db/framework/db_worker_pool.h"

#include <QThread>

CDbAbstractGroupConnectionHandler::CDbAbstractGroupConnectionHandler(const DB_UNI::SDbGroupConnectionInfo &info,
                                                                     QObject *parent)
    : DB_UNI::CCommonDbClass(parent), groupInfo(info)
{
    // The record is handed to a worker by a queued call by name.
    qRegisterMetaType<DB_UNI::SDbRequstParams>("DB_UNI::SDbRequstParams");
}

bool CDbAbstractGroupConnectionHandler::makeRequest(const DB_UNI::SDbRequstParams &reqParams)
{
    QString errText;
    if (!verifRequestParams(reqParams, errText)) {
        dbLog(2, QStringLiteral("Invalid request params: ") + errText);
        return false;
    }

    QList<DB_UNI::SDbRequstParams> cancelled;
    {
        QMutexLocker queueLocker(&queueMutex);
        requestQueue.append(reqParams);
        while (requestQueue.size() > maxQueueSize) {
            cancelled.append(requestQueue.takeFirst());
            dbLog(1, QStringLiteral("Request queue is too big, cancelling old request[") +
                         QString::number(cancelled.constLast().reqType) + QStringLiteral("]"));
        }
    }
    // Answered with no lock of the queue held: a receiver answered directly may send again.
    if (!cancelled.isEmpty())
        answerCancelled(cancelled);

    // One posted dispatch at a time: while it waits, later requests ride on it.
    if (dispatchPosted.exchange(true))
        return true;
    if (!QMetaObject::invokeMethod(this, &CDbAbstractGroupConnectionHandler::onRequestEnqueued, Qt::QueuedConnection)) {
        dispatchPosted.store(false);
        dbLog(2, QStringLiteral("Невозможно сформировать invokeMethod!"));
        return false;
    }
    return true;
}

void CDbAbstractGroupConnectionHandler::answerCancelled(const QList<DB_UNI::SDbRequstParams> &cancelled)
{
    // Workers are destroyed only under workerLifeLock taken for writing: reading it keeps the first
    // worker alive until the default answers are sent. No other lock is held meanwhile.
    QReadLocker lifeLocker(&workerLifeLock);
    CDbAbstractConnectionRoutine *first = getFirstConnection().data();
    if (!first)
        return;
    for (const DB_UNI::SDbRequstParams &request : cancelled)
        first->processBadRequest(request);
}

bool CDbAbstractGroupConnectionHandler::takeWaitingRequest(bool (*accept)(const DB_UNI::SDbRequstParams &),
                                                           DB_UNI::SDbRequstParams &out)
{
    QMutexLocker queueLocker(&queueMutex);
    if (requestQueue.isEmpty() || !accept(requestQueue.constFirst()))
        return false;
    out = requestQueue.takeFirst();
    if (requestQueue.isEmpty())
        catchingUp.store(false);
    return true;
}

QList<DB_UNI::SDbRequstParams>
CDbAbstractGroupConnectionHandler::returnRequests(const QList<DB_UNI::SDbRequstParams> &requests)
{
    QList<DB_UNI::SDbRequstParams> cancelled;
    QMutexLocker queueLocker(&queueMutex);
    for (qsizetype i = requests.size() - 1; i >= 0; --i)
        requestQueue.prepend(requests.at(i));
    while (requestQueue.size() > maxQueueSize) {
        cancelled.append(requestQueue.takeFirst());
        dbLog(1, QStringLiteral("Request queue is too big, cancelling old request[") +
                     QString::number(cancelled.constLast().reqType) + QStringLiteral("]"));
    }
    return cancelled;
}

void CDbAbstractGroupConnectionHandler::onWorkerConnectState(bool connected)
{
    if (connected)
        onRequestEnqueued();
}

void CDbAbstractGroupConnectionHandler::onRequestEnqueued()
{
    dispatchPosted.store(false);
    QMutexLocker queueLocker(&queueMutex);
    if (requestQueue.isEmpty())
        return;
    const QPointer<CDbAbstractConnectionRoutine> worker = getFreeConnection();
    if (!worker)
        return;
    CDbAbstractConnectionRoutine *target = worker.data();
    if (target->getConnectionState() == DB_UNI::DbState_disconnected) {
        // The requests wait in the queue; the worker's reconnect brings them out again. (A worker
        // without any connection object still refuses them itself.)
        target->releaseUnused();
        if (!waitingForDb) {
            waitingForDb = true;
            catchingUp.store(true);
            dbLog(1, QStringLiteral("Connection to DB is lost, requests wait for it"));
        }
        return;
    }
    if (waitingForDb) {
        waitingForDb = false;
        dbLog(0, QStringLiteral("Connection to DB is back, %1 waiting requests run").arg(requestQueue.size()));
    }
    // A functor call: no lookup by name, and the record is moved into the posted call once.
    if (!QMetaObject::invokeMethod(
            target, [target, request = requestQueue.takeFirst()]() { target->makeRequest(request); },
            Qt::QueuedConnection))
        dbLog(2, QStringLiteral("Невозможно сформировать invokeMethod!"));
    if (requestQueue.isEmpty())
        catchingUp.store(false);
    // Requests that rode on this dispatch go to the next free worker (or wait for a free()).
    if (groupInfo.maxConnections > 1 && !requestQueue.isEmpty() && !dispatchPosted.exchange(true))
        QMetaObject::invokeMethod(this, &CDbAbstractGroupConnectionHandler::onRequestEnqueued, Qt::QueuedConnection);
}

QPointer<CDbAbstractConnectionRoutine> CDbAbstractGroupConnectionHandler::getFreeConnection()
{
    QMutexLocker locker(&connectionsMutex);
    for (const QPointer<CDbAbstractConnectionRoutine> &routine : std::as_const(routines)) {
        if (routine && !routine->isBusy()) {
            routine->setBusy();
            return routine;
        }
    }
    if (routines.size() >= groupInfo.maxConnections)
        return nullptr;
    CDbAbstractConnectionRoutine *created = tryToCreateConnection();
    if (!created) {
        dbLog(2, QStringLiteral("Invalid ConnectionRoutine creating!"));
        return nullptr;
    }
    if (routines.isEmpty())
        connect(created, &CDbAbstractConnectionRoutine::connectStateChanged, this,
                &CDbAbstractGroupConnectionHandler::connectStateChanged);
    routines.append(created);
    created->setBusy();
    return created;
}

CDbAbstractConnectionRoutine *CDbAbstractGroupConnectionHandler::tryToCreateConnection()
{
    CDbAbstractConnectionRoutine *created = createConnectionObject(groupInfo.aliveTimeout);
    if (!created)
        return nullptr;
    connect(created, &CDbAbstractConnectionRoutine::aliveTimeout, this,
            &CDbAbstractGroupConnectionHandler::connectionAliveTimeout);
    connect(created, &CDbAbstractConnectionRoutine::free, this, &CDbAbstractGroupConnectionHandler::onRequestEnqueued,
            Qt::QueuedConnection);
    connect(created, &CDbAbstractConnectionRoutine::connectStateChanged, this,
            &CDbAbstractGroupConnectionHandler::onWorkerConnectState, Qt::QueuedConnection);
    created->setRequestSource(this);
    return created;
}

void CDbAbstractGroupConnectionHandler::threadStartedSlot()
{
    for (int i = 0; i < groupInfo.minConnections; ++i) {
        QMutexLocker locker(&connectionsMutex);
        CDbAbstractConnectionRoutine *created = tryToCreateConnection();
        if (!created)
            continue;
        if (routines.isEmpty())
            connect(created, &CDbAbstractConnectionRoutine::connectStateChanged, this,
                    &CDbAbstractGroupConnectionHandler::connectStateChanged);
        routines.append(created);
    }
    emit ready();
}

void CDbAbstractGroupConnectionHandler::connectionAliveTimeout()
{
    // Requests waiting for the connection keep their worker (taken before connectionsMutex).
    const bool requestsWait = getQueueSize() > 0;
    QWriteLocker lifeLocker(&workerLifeLock);
    QMutexLocker locker(&connectionsMutex);
    auto *routine = qobject_cast<CDbAbstractConnectionRoutine *>(sender());
    if (!routine) {
        dbLog(2, QStringLiteral("Empty object - return!"));
        return;
    }
    if (routines.size() <= groupInfo.minConnections || requestsWait) {
        routine->clearPrepareForDelete();
        return;
    }
    const int index = routines.indexOf(routine);
    if (index < 0) {
        dbLog(2, QStringLiteral("Object not found! Return"));
        return;
    }
    if (routine->getPrepareForDelete()) {
        routines.removeAt(index);
        CDbAbstractConnectionRoutine::destroyHandler(routine);
    }
}

void CDbAbstractGroupConnectionHandler::threadStoppedSlot()
{
    {
        QWriteLocker lifeLocker(&workerLifeLock);
        QMutexLocker locker(&connectionsMutex);
        while (!routines.isEmpty()) {
            const QPointer<CDbAbstractConnectionRoutine> routine = routines.takeFirst();
            if (routine)
                CDbAbstractConnectionRoutine::destroyHandler(routine.data());
        }
    }
    QMutexLocker locker(&queueMutex);
    requestQueue.clear();
}

QPointer<CDbAbstractConnectionRoutine> CDbAbstractGroupConnectionHandler::getFirstConnection()
{
    QMutexLocker locker(&connectionsMutex);
    return routines.isEmpty() ? nullptr : routines.first();
}

DB_UNI::EDbConnectionStates CDbAbstractGroupConnectionHandler::getConnectionState()
{
    QMutexLocker locker(&connectionsMutex);
    if (routines.isEmpty() || !routines.first())
        return DB_UNI::DbState_noConnection;
    return routines.first()->getConnectionState();
}

int CDbAbstractGroupConnectionHandler::getQueueSize()
{
    QMutexLocker locker(&queueMutex);
    return static_cast<int>(requestQueue.size());
}

void CDbAbstractGroupConnectionHandler::destroyHandler(CDbAbstractGroupConnectionHandler *handler)
{
    if (!handler)
        return;
    dbDebugLog(0, QStringLiteral("DB connection for group[") + QString::number(handler->groupInfo.priority) +
                      QStringLiteral("] destroyed"));
    dbDebugLog(0, QStringLiteral("[destroy] For obj[") + QString::number(reinterpret_cast<quintptr>(handler), 16) +
                      QStringLiteral("]"));
    QThread *poolThread = handler->thread();
    if (poolThread && poolThread != QThread::currentThread()) {
        if (!QMetaObject::invokeMethod(handler, "threadStoppedSlot", Qt::BlockingQueuedConnection))
            dbDebugLog(2, QStringLiteral("Невозможно сформировать invokeMethod!"));
    } else {
        handler->threadStoppedSlot();
    }
    delete handler;
}
