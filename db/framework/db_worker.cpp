#include "db/framework/db_worker.h"

#include <QCoreApplication>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <QUuid>

namespace {
// Serialises every destruction of a worker; taken by whichever thread destroys one.
QMutex destroyMutex;

QString objectAddress(const void *object)
{
    return QString::number(reinterpret_cast<quintptr>(object), 16);
}
}  // namespace

CDbAbstractConnectionRoutine::CDbAbstractConnectionRoutine(int aliveTimeoutMs, QObject *parent)
    : DB_UNI::CCommonDbClass(parent), aliveTimeoutMs(aliveTimeoutMs), uuid(QUuid::createUuid().toString())
{
}

void CDbAbstractConnectionRoutine::threadStartedSlot()
{
    if (connection.load()) {
        dbLog(2, QStringLiteral("Connection entry is not empty, duplicate initialization!"));
        emit ready();
        return;
    }
    CDbAbstractConnection *conn = createConnection();
    if (!conn) {
        emit ready();
        return;
    }
    connection.store(conn);
    connect(conn, &CCommonDbClass::criticalError, this, &CCommonDbClass::criticalError);
    connect(conn, &CDbAbstractConnection::connectStateChanged, this,
            &CDbAbstractConnectionRoutine::connectStateChanged);
    // A request run inside a group may have its lost-connection mark held back (see holdInvalidDb).
    connect(this, &CCommonDbClass::invalidDbSignal, conn, [this]() {
        if (invalidDbHeld) {
            invalidDbSeen = true;
            return;
        }
        // The connection is sound: its writes wait, it is not reopened.
        if (writeFailureNoted())
            return;
        forwardInvalidDb();
    });

    aliveTimer = new QTimer(this);
    aliveTimer->setSingleShot(false);
    aliveTimer->setInterval(aliveTimeoutMs);
    connect(aliveTimer, &QTimer::timeout, this, &CDbAbstractConnectionRoutine::onAliveTimeout);
    aliveTimer->start();

    conn->threadStartedSlot();
    emit ready();
}

bool CDbAbstractConnectionRoutine::makeRequest(const DB_UNI::SDbRequstParams &request)
{
    CDbRequestSource *source = requestSource.load();
    CDbAbstractConnection *conn = connection.load();
    if (!conn) {
        dbLog(2, QStringLiteral("Connection entry is empty!"));
        if (source)
            source->requestsDone(this);
        setFree();
        return false;
    }
    if (!conn->isDbActive()) {
        // The request waits in the pool for the reopened connection instead of being lost.
        if (source) {
            const QList<DB_UNI::SDbRequstParams> cancelled = source->returnRequests({request});
            for (const DB_UNI::SDbRequstParams &c : cancelled)
                processBadRequest(c);
            source->requestsDone(this);
        } else {
            dbLog(2, QStringLiteral("[") + conn->getConnectionName() + QStringLiteral("] Invalid connection to DB"));
        }
        setFree();
        return false;
    }
    if (!busy.load())
        setBusy();
    {
        QMutexLocker locker(&currentMutex);
        current = &request;
        currentAnswered = false;
        currentTaken = false;
        currentId.store(request.id, std::memory_order_relaxed);
    }
    noteProgress();
    processRequest(request);
    waitingSince.store(0, std::memory_order_relaxed);
    {
        QMutexLocker locker(&currentMutex);
        // Answered elsewhere and its own answer neither came nor waits to go out: it never will.
        if (current && currentTaken && !holdsAnswerOf(request.id) && taken.removeOne(request.id))
            anyTaken.store(!taken.isEmpty());
        current = nullptr;
        currentId.store(0, std::memory_order_relaxed);
    }
    // Its lanes (and those of what it took along) open before the pool hears of the free worker.
    if (source)
        source->requestsDone(this);
    setFree();
    return true;
}

void CDbAbstractConnectionRoutine::noteProgress()
{
    waitingSince.store(dbSteadyMs(), std::memory_order_relaxed);
}

bool CDbAbstractConnectionRoutine::currentRequest(DB_UNI::SDbRequstParams &out)
{
    QMutexLocker locker(&currentMutex);
    if (!current || currentAnswered || currentTaken)
        return false;
    out = *current;
    return true;
}

bool CDbAbstractConnectionRoutine::answerTakenOver(const DB_UNI::SDbRequstParams &request,
                                                   const std::function<bool()> &answer)
{
    QMutexLocker locker(&currentMutex);
    // Without an identity its own answer could not be told from another's.
    if (!current || request.id == 0 || current->id != request.id || currentAnswered || currentTaken)
        return false;
    if (answer && !answer())
        return false;
    currentTaken = true;
    taken.append(request.id);
    anyTaken.store(true);
    return true;
}

int CDbAbstractConnectionRoutine::answersTakenOver()
{
    QMutexLocker locker(&currentMutex);
    return int(taken.size());
}

bool CDbAbstractConnectionRoutine::answerGoesOut(quint64 requestId)
{
    if (requestId == 0)
        return true;
    const bool maybeCurrent = currentId.load(std::memory_order_relaxed) == requestId;
    if (!maybeCurrent && !anyTaken.load(std::memory_order_relaxed))
        return true;
    QMutexLocker locker(&currentMutex);
    if (taken.removeOne(requestId)) {
        anyTaken.store(!taken.isEmpty());
        return false;
    }
    if (maybeCurrent && current && current->id == requestId)
        currentAnswered = true;
    return true;
}

void CDbAbstractConnectionRoutine::forwardInvalidDb()
{
    if (CDbAbstractConnection *conn = connection.load())
        emit conn->invalidDbSignal();
}

void CDbAbstractConnectionRoutine::returnToQueue(const QList<DB_UNI::SDbRequstParams> &requests)
{
    QList<DB_UNI::SDbRequstParams> kept;
    {
        QMutexLocker locker(&currentMutex);
        for (const DB_UNI::SDbRequstParams &request : requests) {
            // Handed back, the running request is no longer this run's to answer or to give away.
            if (current && request.id != 0 && request.id == current->id) {
                current = nullptr;
                currentId.store(0, std::memory_order_relaxed);
            }
            // Answered elsewhere: done, neither run nor answered again.
            if (request.id != 0 && taken.removeOne(request.id))
                anyTaken.store(!taken.isEmpty());
            else
                kept.append(request);
        }
    }
    CDbRequestSource *source = requestSource.load();
    if (!source) {
        const QString name = connection.load() ? connection.load()->getConnectionName() : QString();
        for (qsizetype i = 0; i < kept.size(); ++i)
            dbLog(2, QStringLiteral("[") + name + QStringLiteral("] Invalid connection to DB"));
    } else if (!kept.isEmpty()) {
        const QList<DB_UNI::SDbRequstParams> cancelled = source->returnRequests(kept);
        for (const DB_UNI::SDbRequstParams &c : cancelled)
            processBadRequest(c);
    }
    if (!writeFailureNoted())
        forwardInvalidDb();
}

void CDbAbstractConnectionRoutine::reportWriteOutcome(bool wrote, bool waited, quint64 kindsRan)
{
    CDbRequestSource *source = requestSource.load();
    if (source && writeFailureNoted()) {
        source->writesFailing(writeFailure);
    } else if (source) {
        // The kinds first: the stored writes may be what ends the outage.
        if (kindsRan)
            source->kindsRan(kindsRan);
        if (wrote)
            source->writesStored(waited);
    }
    writeFailure.clear();
}

void CDbAbstractConnectionRoutine::setBusy()
{
    busy.store(true);
    resetAliveTimeout();
}

bool CDbAbstractConnectionRoutine::isBusy()
{
    // A worker idle past its alive time waits to be deleted: the pool passes it over as busy. Only
    // one that is busy all the same is a fault.
    if (prepareForDelete.load()) {
        if (busy.load())
            dbDebugLog(2, QStringLiteral("Handler [") + objectAddress(this) +
                              QStringLiteral("] is prepared for deletion - skip makeRequest!"));
        return true;
    }
    return busy.load();
}

DB_UNI::EDbConnectionStates CDbAbstractConnectionRoutine::getConnectionState()
{
    CDbAbstractConnection *conn = connection.load();
    if (!conn)
        return DB_UNI::DbState_noConnection;
    return conn->isDbActive() ? DB_UNI::DbState_connected : DB_UNI::DbState_disconnected;
}

void CDbAbstractConnectionRoutine::processBadRequest(const DB_UNI::SDbRequstParams &) {}

QString CDbAbstractConnectionRoutine::getUuid() const
{
    return uuid;
}

void CDbAbstractConnectionRoutine::clearPrepareForDelete()
{
    prepareForDelete.store(false);
    setFree();
}

bool CDbAbstractConnectionRoutine::getPrepareForDelete() const
{
    return prepareForDelete.load();
}

void CDbAbstractConnectionRoutine::setPrepareForDelete()
{
    prepareForDelete.store(true);
}

void CDbAbstractConnectionRoutine::setFree()
{
    busy.store(false);
    emit free();
}

void CDbAbstractConnectionRoutine::resetAliveTimeout()
{
    if (!aliveTimer)
        return;
    if (QThread::currentThread() == thread()) {
        aliveTimer->start();
        return;
    }
    if (!QMetaObject::invokeMethod(aliveTimer, "start", Qt::QueuedConnection))
        dbLog(2, QStringLiteral("Invalid invoke method creation!"));
}

void CDbAbstractConnectionRoutine::onAliveTimeout()
{
    if (busy.load())
        return;
    prepareForDelete.store(true);
    emit aliveTimeout();
}

void CDbAbstractConnectionRoutine::threadStoppedSlot()
{
    if (aliveTimer)
        aliveTimer->stop();
    CDbAbstractConnection *conn = connection.exchange(nullptr);
    if (conn) {
        conn->threadStoppedSlot();
        delete conn;
    }
}

void CDbAbstractConnectionRoutine::destroyHandler(CDbAbstractConnectionRoutine *handler)
{
    QMutexLocker locker(&destroyMutex);
    if (!handler)
        return;
    QThread *workerThread = handler->thread();
    const bool ownThread = workerThread == QThread::currentThread();
    if (workerThread && !ownThread) {
        if (!QMetaObject::invokeMethod(handler, "threadStoppedSlot", Qt::BlockingQueuedConnection))
            dbDebugLog(2, QStringLiteral("Invalid invokeMethod"));
    } else {
        handler->threadStoppedSlot();
    }

    const bool mainThread = QCoreApplication::instance() && workerThread == QCoreApplication::instance()->thread();
    if (!workerThread || mainThread) {
        // A worker kept in the application's thread: that thread is never ended here.
        if (ownThread)
            handler->deleteLater();
        else
            delete handler;
        return;
    }
    if (ownThread) {
        // A thread cannot wait for itself: it deletes the worker when it finishes.
        handler->deleteLater();
        workerThread->quit();
        return;
    }
    workerThread->quit();
    workerThread->wait();
    delete handler;
    delete workerThread;
}
