/*
 * Runs the abstract pool, worker and connection against a real database and records what happens
 * in one process-wide log. The pool starts each worker in a thread of its own and blocks until it
 * reports ready; the worker makes the connection, notes every request it runs and answers through
 * the receiver's method. To hold a worker busy, a test sets holdNext, waits on entered and later
 * releases gate.
 */
#include "db_test_support.h"

#include <QSqlQuery>
#include <QThread>

void SDbTestLog::clear()
{
    QMutexLocker locker(&mutex);
    lines.clear();
    processed.clear();
    postConnectCount = 0;
    // The semaphores are not reset: each held request needs one acquire of entered and one release
    // of gate, or a spare permit carries over into the next use.
    holdNext = false;
}

void SDbTestLog::addLine(const QString &line)
{
    QMutexLocker locker(&mutex);
    lines.append(line);
}

QStringList SDbTestLog::linesContaining(const QString &part)
{
    QMutexLocker locker(&mutex);
    QStringList result;
    for (const QString &line : std::as_const(lines))
        if (line.contains(part))
            result.append(line);
    return result;
}

QList<int> SDbTestLog::processedCopy()
{
    // The copy is taken under the lock, so the caller can read it while workers go on appending.
    QMutexLocker locker(&mutex);
    return processed;
}

SDbTestLog &dbTestLog()
{
    static SDbTestLog log;
    return log;
}

CTestDbConnection::CTestDbConnection(const SDbTestConfig &config, QObject *parent)
    : CDbAbstractConnection(parent), config(config)
{
    setConnectionName(config.settings.connectionName);
}

bool CTestDbConnection::postConnectRoutine()
{
    ++dbTestLog().postConnectCount;
    return true;
}

void CTestDbConnection::processLogMessage(const QString &msg, int)
{
    dbTestLog().addLine(msg);
}

CTestDbWorker::CTestDbWorker(int aliveTimeout, const SDbTestConfig &config)
    : CCustomDbConnectionRoutine(aliveTimeout), config(config)
{
}

CDbAbstractConnection *CTestDbWorker::createConnection()
{
    if (config.noConnection)
        return nullptr;
    return new CTestDbConnection(config, this);
}

void CTestDbWorker::processRequest(const DB_UNI::SDbRequstParams &request)
{
    SDbTestLog &log = dbTestLog();
    // exchange clears the flag in the same step, so one request is held even with several workers.
    // entered is released before the wait on gate, which tells the test that the worker is now
    // busy.
    if (log.holdNext.exchange(false)) {
        log.entered.release();
        log.gate.acquire();
    }
    {
        // Recorded before the receiver is checked, so a request whose receiver is gone still
        // counts as run. Without extra arguments, 0 is recorded.
        QMutexLocker locker(&log.mutex);
        log.processed.append(request.extraArgs.value(0).toInt());
    }
    if (!request.isReceiverValid())
        return;
    // A real statement on the worker's own connection, answered like the handlers answer.
    QSqlQuery query(getConnection()->getDb());
    const bool ok = query.exec(QStringLiteral("SELECT 1;")) && query.next() && query.value(0).toInt() == 1;
    QMetaObject::invokeMethod(request.receiver.data(), request.method.toUtf8(),
                              static_cast<Qt::ConnectionType>(request.connectionType), Q_ARG(bool, ok),
                              Q_ARG(QVariantList, request.extraArgs));
}

void CTestDbWorker::processLogMessage(const QString &msg, int)
{
    dbTestLog().addLine(msg);
}

CTestDbPool::CTestDbPool(const DB_UNI::SDbGroupConnectionInfo &info, const SDbTestConfig &config)
    : CDbAbstractGroupConnectionHandler(info), config(config)
{
}

QList<QPointer<CDbAbstractConnectionRoutine>> CTestDbPool::workers()
{
    QMutexLocker locker(&madeMutex);
    return made;
}

CDbAbstractConnectionRoutine *CTestDbPool::createConnectionObject(int aliveTimeout)
{
    // As the server's pool does: a worker in a thread of its own, returned once it is ready.
    auto *thread = new QThread(this);
    auto *worker = new CTestDbWorker(aliveTimeout, config);
    worker->moveToThread(thread);
    QSemaphore ready;
    const auto readyConn = connect(worker, &CDbAbstractConnectionRoutine::ready, worker, [&ready]() { ready.release(); },
                                   Qt::DirectConnection);
    connect(thread, &QThread::started, worker, [worker]() { worker->start(); });
    thread->start();
    ready.acquire();
    // The lambda refers to a semaphore on this stack frame; a ready signal after the return would
    // touch a dead object.
    disconnect(readyConn);
    QMutexLocker locker(&madeMutex);
    made.append(worker);
    return worker;
}

bool CTestDbPool::verifRequestParams(const DB_UNI::SDbRequstParams &value, QString &errText)
{
    return CCustomDbConnectionRoutine::verifRequestParams(value, errText);
}

void CTestDbPool::processLogMessage(const QString &msg, int)
{
    dbTestLog().addLine(msg);
}

QString CTestDbPool::requestKindName(int reqType) const
{
    // A type missing from the table is named by its number, so 999 would give "999".
    const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(reqType);
    return kind ? QString::fromLatin1(kind->name) : QString::number(reqType);
}
