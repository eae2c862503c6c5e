// Request path of one worker pool: requests per second with a no-op handler from 1 and from
// 4 requester threads, and the cost of a request that cancels the oldest at the queue bound.
#include "db/requests/custom_db_worker.h"
#include "db/framework/db_connection.h"
#include "db/framework/db_worker_pool.h"
#include "db/requests/request_types.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {
// Counted on the worker's thread and read on the main thread. throughput() resets it and polls it
// to learn when its requests are through.
std::atomic<long> handled{0};
// While true, each request that reaches the worker blocks on `released`, so the queue behind it
// can only grow.
std::atomic<bool> hold{false};
QSemaphore released;

class CBenchConnection : public CDbAbstractConnection
{
public:
    CBenchConnection(const QString &file, QObject *parent) : CDbAbstractConnection(parent), file(file)
    {
        setConnectionName(QStringLiteral("bench"));
    }
    DB_UNI::SDbConnectionSettings getConnectionSettings() override
    {
        DB_UNI::SDbConnectionSettings s;
        s.type = DB_UNI::DbType_SQLITE;
        s.databaseName = file;
        s.connectionName = QStringLiteral("bench");
        return s;
    }

protected:
    bool preConnectRoutine() override { return true; }
    bool postConnectRoutine() override { return true; }
    void processLogMessage(const QString &, int) override {}

private:
    QString file;
};

class CBenchWorker : public CCustomDbConnectionRoutine
{
public:
    CBenchWorker(const QString &file) : CCustomDbConnectionRoutine(20000), file(file) {}
    void start() { threadStartedSlot(); }

protected:
    CDbAbstractConnection *createConnection() override { return new CBenchConnection(file, this); }
    // The flag is read once per request: one that already waits needs a permit from `released`
    // even after `hold` has gone false.
    void processRequest(const DB_UNI::SDbRequstParams &) override
    {
        if (hold.load())
            released.acquire();
        ++handled;
    }
    void processLogMessage(const QString &, int) override {}

private:
    QString file;
};

class CBenchPool : public CDbAbstractGroupConnectionHandler
{
public:
    CBenchPool(const QString &file) : CDbAbstractGroupConnectionHandler(DB_UNI::SDbGroupConnectionInfo{0, 1, 1, 20000}), file(file) {}

protected:
    // Gives the worker its own thread and blocks the caller until the worker has signalled ready,
    // so the pool never gets a worker that is still starting.
    CDbAbstractConnectionRoutine *createConnectionObject(int) override
    {
        auto *thread = new QThread(this);
        // No parent here: Qt refuses to move an object with a parent to another thread.
        auto *worker = new CBenchWorker(file);
        worker->moveToThread(thread);
        QSemaphore ready;
        // A direct connection runs the lambda in the emitting thread, so the semaphore is released
        // at once while the caller sleeps in acquire().
        connect(worker, &CDbAbstractConnectionRoutine::ready, worker, [&ready]() { ready.release(); }, Qt::DirectConnection);
        // With the worker as context, start() runs in the worker's new thread and not in the
        // caller's.
        connect(thread, &QThread::started, worker, [worker]() { worker->start(); });
        thread->start();
        ready.acquire();
        return worker;
    }
    bool verifRequestParams(const DB_UNI::SDbRequstParams &value, QString &errText) override
    {
        return CCustomDbConnectionRoutine::verifRequestParams(value, errText);
    }
    void processLogMessage(const QString &, int) override {}

private:
    QString file;
};

// Receives the default answers of cancelled requests.
class CSink : public QObject
{
    Q_OBJECT
public slots:
    void answer(bool, QVariantList) {}
};

// Null receiver and empty slot name: nobody takes an answer, so throughput() measures the request
// path without a delivery.
DB_UNI::SDbRequstParams storeRequest()
{
    return DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection, DB_UNI::DbReq_gatewayIsInactive,
                                   {QStringLiteral("0102030405060708")}, {});
}

// Times from before the requesters start until the last request is handled. `hold` must be false,
// or the final wait would not end.
double throughput(CBenchPool *pool, int threads, long total)
{
    handled = 0;
    // The division may drop a remainder, so the wait and the rate below use perThread * threads
    // and not total.
    const long perThread = total / threads;
    QElapsedTimer clock;
    clock.start();
    std::vector<QThread *> requesters;
    for (int t = 0; t < threads; ++t) {
        requesters.push_back(QThread::create([pool, perThread]() {
            const DB_UNI::SDbRequstParams request = storeRequest();
            for (long i = 0; i < perThread; ++i) {
                // Stay below the bound so that nothing is cancelled.
                while (pool->getQueueSize() > 400)
                    QThread::yieldCurrentThread();
                // Four threads can pass the check together at 400 and bring the queue to about
                // 404, still below the 499 bound.
                pool->makeRequest(request);
            }
        }));
        requesters.back()->start();
    }
    for (QThread *t : requesters) {
        t->wait();
        delete t;
    }
    // The requesters end once their last request is queued, not handled, so the clock has to run
    // on until the count is complete.
    while (handled.load() < perThread * threads)
        QThread::usleep(100);
    return double(perThread * threads) / (clock.nsecsElapsed() / 1e9);
}
}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QThread poolThread;
    poolThread.start();
    auto *pool = new CBenchPool(dir.filePath(QStringLiteral("bench.db")));
    pool->moveToThread(&poolThread);
    // Blocks until the pool has run its start routine in its own thread. This works only because
    // poolThread already runs its event loop.
    QMetaObject::invokeMethod(pool, "threadStartedSlot", Qt::BlockingQueuedConnection);

    const long total = 200000;
    throughput(pool, 1, 20000);  // warm-up
    std::printf("requests/s, 1 requester thread:  %.0f\n", throughput(pool, 1, total));
    std::printf("requests/s, 4 requester threads: %.0f\n", throughput(pool, 4, total));

    // Worker held busy, queue filled to the bound: each further request cancels the oldest.
    CSink sink;
    // Set before the request below, so that the worker is sure to block on it. An empty queue then
    // means the worker has taken it.
    hold = true;
    handled = 0;
    pool->makeRequest(storeRequest());
    while (pool->getQueueSize() != 0)
        QThread::usleep(100);
    // The sink lives in this thread, which runs no event loop while measuring, so the queued
    // answers pile up until processEvents().
    const DB_UNI::SDbRequstParams answered(&sink, QStringLiteral("answer"), Qt::QueuedConnection,
                                           DB_UNI::DbReq_gatewayIsInactive, {QStringLiteral("0102030405060708")}, {1});
    // These 499 fill the queue exactly to the bound, so that the timed loop cancels from its first
    // call on.
    for (int i = 0; i < 499; ++i)
        pool->makeRequest(answered);
    const int cancelling = 20000;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < cancelling; ++i)
        pool->makeRequest(answered);
    const double perCall = clock.nsecsElapsed() / 1e3 / cancelling;
    std::printf("makeRequest at the 499 bound (cancels the oldest, default answer posted): %.2f us/call\n", perCall);
    // Cleared before the release, so later requests pass without a permit; the release wakes the
    // one that is already blocked.
    hold = false;
    released.release(1000000);
    QCoreApplication::processEvents();  // the default answers

    // The pool is destroyed while its thread still runs; the thread is stopped after that.
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
    poolThread.quit();
    poolThread.wait();
    return 0;
}

#include "db_request_bench.moc"
