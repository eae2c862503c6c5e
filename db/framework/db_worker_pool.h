// Abstract worker pool: verifies requests in the requester's thread, keeps them in one FIFO of
// at most 499 and hands them one at a time to a free worker. Lives in the thread that made it;
// makeRequest runs in any requester's thread.
#pragma once

#include "db/framework/db_log_base.h"
#include "db/framework/db_request.h"
#include "db/framework/db_types.h"
#include "db/framework/db_worker.h"

#include <QList>
#include <QMutex>
#include <QPointer>
#include <QReadWriteLock>

#include <atomic>

class CDbAbstractGroupConnectionHandler : public DB_UNI::CCommonDbClass, public CDbRequestSource
{
    Q_OBJECT
public:
    explicit CDbAbstractGroupConnectionHandler(const DB_UNI::SDbGroupConnectionInfo &info,
                                               QObject *parent = nullptr);

    // Most requests that may wait; beyond it the oldest is cancelled with its default answer.
    static constexpr int maxQueueSize = 499;

    // Stops the pool's workers in the pool's thread and deletes the pool; null is fine.
    static void destroyHandler(CDbAbstractGroupConnectionHandler *handler);

    // A worker running a request takes the next waiting one (when `accept` takes it) itself.
    bool takeWaitingRequest(bool (*accept)(const DB_UNI::SDbRequstParams &), DB_UNI::SDbRequstParams &out) override;
    int waitingRequests() override { return getQueueSize(); }
    QList<DB_UNI::SDbRequstParams> returnRequests(const QList<DB_UNI::SDbRequstParams> &requests) override;
    // Requests have waited for a lost connection and have not all run yet; any thread.
    bool isCatchingUp() const
    {
        return catchingUp.load(std::memory_order_relaxed) || answersHeldBack.load(std::memory_order_relaxed);
    }
    void setAnswersHeldBack(bool held) override { answersHeldBack.store(held, std::memory_order_relaxed); }

signals:
    void connectStateChanged(bool connected);
    void ready();

public slots:
    bool makeRequest(const DB_UNI::SDbRequstParams &reqParams);
    DB_UNI::EDbConnectionStates getConnectionState();
    int getQueueSize();
    virtual void threadStartedSlot();

protected slots:
    virtual CDbAbstractConnectionRoutine *createConnectionObject(int aliveTimeout) = 0;
    // Called by several requester threads at once: may read constant data only.
    virtual bool verifRequestParams(const DB_UNI::SDbRequstParams &value, QString &errText) = 0;

private slots:
    void threadStoppedSlot();
    void connectionAliveTimeout();
    void onRequestEnqueued();
    void onWorkerConnectState(bool connected);
    QPointer<CDbAbstractConnectionRoutine> getFirstConnection();
    QPointer<CDbAbstractConnectionRoutine> getFreeConnection();
    CDbAbstractConnectionRoutine *tryToCreateConnection();

private:
    // Default answers of requests the bound cancelled, through the first worker; no lock held.
    void answerCancelled(const QList<DB_UNI::SDbRequstParams> &cancelled);

private:
    DB_UNI::SDbGroupConnectionInfo groupInfo;
    // Keeps workers alive while a requester thread answers cancelled requests through one: read
    // by requester threads (recursively: an answer may cancel again), written by the pool's thread
    // around every destruction of a worker. Taken before connectionsMutex and never under queueMutex.
    QReadWriteLock workerLifeLock{QReadWriteLock::Recursive};
    // Guards routines and every choice, creation and removal of a worker. Taken by the pool's
    // thread and by requester threads; always after queueMutex and workerLifeLock.
    QMutex connectionsMutex;
    QList<QPointer<CDbAbstractConnectionRoutine>> routines;
    // Guards requestQueue. Taken by requester threads (makeRequest) and the pool's thread.
    QMutex queueMutex;
    QList<DB_UNI::SDbRequstParams> requestQueue;
    // A dispatch is posted and has not started yet; set by requesters, cleared by the pool's thread.
    std::atomic<bool> dispatchPosted{false};
    // Requests wait for a connection that is down (one WARN line said so); pool's thread only.
    bool waitingForDb = false;
    // Set with waitingForDb; cleared once the queue has been emptied with the connection back.
    std::atomic<bool> catchingUp{false};
    std::atomic<bool> answersHeldBack{false};  // set by the worker's thread
};
