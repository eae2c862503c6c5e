// Abstract database worker: owns one connection and runs the requests its pool hands it, one
// at a time. Lives in a thread of its own; the pool calls setBusy/isBusy/clearPrepareForDelete/
// getConnectionState from the pool's thread and processBadRequest from a requester's thread.
#pragma once

#include "db/framework/db_connection.h"
#include "db/framework/db_log_base.h"
#include "db/framework/db_request.h"
#include "db/framework/db_types.h"
#include "db/framework/lane_key.h"

#include <QMutex>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>

class QTimer;

// The steady clock of the pools and their workers, in milliseconds: queue ages and a statement's
// wait are compared across them.
inline qint64 dbSteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where a worker may take further waiting requests from while it runs one (its pool).
class CDbRequestSource
{
public:
    virtual ~CDbRequestSource() = default;
    // Takes the oldest waiting request into `out` when `accept` takes it and it was queued before
    // `queuedBefore` (a queuedMark); any thread.
    virtual bool takeWaitingRequest(bool (*accept)(const DB_UNI::SDbRequstParams &), DB_UNI::SDbRequstParams &out,
                                    qint64 queuedBefore) = 0;
    // What has been queued so far, as takeWaitingRequest compares it; any thread.
    virtual qint64 queuedMark() { return std::numeric_limits<qint64>::max(); }
    // Takes the oldest waiting request whose lanes the calling worker holds all of already (no
    // other worker could run it before this one is done), when `accept` takes it; any thread.
    virtual bool takeHeldLaneRequest(bool (*)(const DB_UNI::SDbRequstParams &), DB_UNI::SDbRequstParams &)
    {
        return false;
    }
    virtual int waitingRequests() = 0;
    // Of those, the ones that follow work already admitted (new uplinks can be turned away).
    virtual int waitingFollowUps() { return waitingRequests(); }
    // Puts requests that could not run (connection lost) back at the head of the queue, in their
    // order. Returns those the bound pushes out: the caller answers them with their defaults.
    virtual QList<DB_UNI::SDbRequstParams> returnRequests(const QList<DB_UNI::SDbRequstParams> &requests) = 0;
    // The worker holds answers back (or no longer does) while the queue is crowded; any thread.
    virtual void setAnswersHeldBack(bool) {}
    // The worker has finished everything it was handed or took (lanes free again); its thread.
    virtual void requestsDone(class CDbAbstractConnectionRoutine *) {}
    // A long request of the worker lets the others run beside it: what it took along so far is
    // done (lanes free again) and it holds no barrier any more; its thread.
    virtual void takenAlongDone(class CDbAbstractConnectionRoutine *) {}
    // A statement beside the worker may stall every worker for a moment (a table rebuild's last
    // phase): while raised, the queue holds what comes meanwhile instead of turning it away; any thread.
    virtual void setQueueBoundRaised(bool) {}
    // Writes fail for a reason outside their statements (`cause` as the line names it): what the
    // worker handed back waits, and a worker runs the queue again every writeRetryMs to see whether
    // writes succeed. Any thread.
    virtual void writesFailing(const QString &) {}
    // Writes were stored (`waited`: some of them had waited in memory); any thread.
    virtual void writesStored(bool) {}
    // A radio request of kind `reqType` (a write or a read) failed for the database's state: the
    // outage ends only once that kind has run again (another session's lock may hold one table
    // only, and statements on the others go through). Any thread.
    virtual void writeKindFailed(int, bool) {}
    // Requests of the kinds in `mask` (bit = kind, see CDatabaseOutage::kindBit) ran; any thread.
    virtual void kindsRan(quint64) {}
    // An outage is open (its writes and kinds are worth telling); any thread, cheap.
    virtual bool outageOpen() const { return false; }
    // While writes wait in memory for the database (see writesFailing), the writes of `lane` that
    // have not run yet, oldest first: a read of the lane applies them to what it read, so the
    // radio side goes on with what it already knows. Empty when none wait; any thread.
    virtual QList<DB_UNI::SDbRequstParams> waitingWritesOf(const SDbLaneKey &) { return {}; }
    // Writes wait in memory (they fail, or what waited has not all run yet); any thread.
    virtual bool writesWaitInMemory() const { return false; }
};

class CDbAbstractConnectionRoutine : public DB_UNI::CCommonDbClass
{
    Q_OBJECT
public:
    explicit CDbAbstractConnectionRoutine(int aliveTimeoutMs, QObject *parent = nullptr);

    // Stops the worker in its thread, ends that thread and deletes both; any thread, null is fine.
    static void destroyHandler(CDbAbstractConnectionRoutine *handler);

    // Set by the pool before the worker's first request; the pool outlives its workers.
    void setRequestSource(CDbRequestSource *source) { requestSource.store(source); }

signals:
    void free();
    void connectStateChanged(bool connected);
    void ready();
    void aliveTimeout();

public slots:
    bool makeRequest(const DB_UNI::SDbRequstParams &request);
    void setBusy();
    bool isBusy();
    DB_UNI::EDbConnectionStates getConnectionState();
    // Answers a request cancelled before it ran. Called in a requester's thread, concurrently
    // with the worker's own work: an override may use the request record only.
    virtual void processBadRequest(const DB_UNI::SDbRequstParams &request);
    QString getUuid() const;
    void clearPrepareForDelete();
    // Ends the wait of the worker's statement on a server that does not answer and keeps its
    // connection closed (see CDbAbstractConnection::cutLink); for a stop. The pool's thread, while
    // the worker lives.
    void cutConnection()
    {
        if (CDbAbstractConnection *conn = connection.load())
            conn->cutLink();
    }
    // A request handed back after its connection was lost may have run (see SDbRequstParams).
    void markMayHaveRun(DB_UNI::SDbRequstParams &request) const
    {
        request.mayHaveRun = true;
        const CDbAbstractConnection *conn = connection.load();
        request.cutAtStop = conn && conn->linkWasCut();
    }
    // Gives back a worker the pool chose but does not use (its connection is down); no free().
    void releaseUnused() { busy.store(false); }
    bool getPrepareForDelete() const;
    // False while the worker's connection cannot run beside others: its transactions read a
    // snapshot that misses their commits. Its pool then runs one worker. Any thread.
    virtual bool allowsOtherWorkers() const { return true; }
    // Since when (steady clock, ms) the worker has waited for its database: the start of its run or
    // its last statement answered, whichever is later; 0 while it runs nothing. Any thread.
    qint64 waitingSinceMs() const { return waitingSince.load(std::memory_order_relaxed); }
    // A statement of the run was answered; the worker's thread.
    void noteProgress();
    // The request the worker runs now (the first of its run), into `out`, while its answer has
    // neither gone out nor been given elsewhere; any thread.
    bool currentRequest(DB_UNI::SDbRequstParams &out);
    // The answer to `request`, which currentRequest gave, is given elsewhere (from the server's copy
    // while its database is silent, or by default to a user who waited): `answer`, when given, gives
    // it and says whether it did. The run's own answer to that request is then dropped, and the
    // request is not run again should its connection be lost under it. False, with `answer` not
    // called, when the request's run has answered it, handed it back or ended meanwhile. Any thread;
    // `answer` runs under the worker's lock, so the run's own answer cannot pass it, and must not
    // wait for the worker.
    bool answerTakenOver(const DB_UNI::SDbRequstParams &request, const std::function<bool()> &answer = {});
    // Answers given elsewhere whose requests may still answer themselves (held past their runs);
    // any thread.
    int answersTakenOver();

protected slots:
    virtual CDbAbstractConnection *createConnection() = 0;
    virtual void processRequest(const DB_UNI::SDbRequstParams &request) = 0;
    virtual void threadStartedSlot();
    void setPrepareForDelete();

private slots:
    void setFree();
    void threadStoppedSlot();
    void resetAliveTimeout();
    void onAliveTimeout();

protected:
    // An answer of the request `requestId` (SDbRequstParams::id) goes out: false when its answer was
    // given elsewhere (it is dropped); worker's thread.
    bool answerGoesOut(quint64 requestId);
    // Whether the worker still holds an answer of the request `requestId` to give after its run;
    // none by default. Worker's thread.
    virtual bool holdsAnswerOf(quint64) const { return false; }
    CDbAbstractConnection *getConnection() const { return connection.load(); }
    CDbRequestSource *getRequestSource() const { return requestSource.load(); }
    // While held, invalidDbSignal of the worker does not reach the connection; it is only noted.
    // Worker's thread only.
    void holdInvalidDb(bool hold)
    {
        invalidDbHeld = hold;
        invalidDbSeen = false;
    }
    bool invalidDbWasSeen() const { return invalidDbSeen; }
    // Marks the connection lost now (the connection's own queued handling).
    void forwardInvalidDb();
    // Hands requests that did not run back to the pool (answers those it cancels) and marks the
    // connection lost; they run again once it reopens. Worker's thread.
    void returnToQueue(const QList<DB_UNI::SDbRequstParams> &requests);
    // A statement failed for a reason outside itself (a full disk, another program's lock): the
    // connection stays, nothing marks it lost, and the pool hears of it when the request ends.
    // The first cause of a request run is kept. Worker's thread only.
    void noteWriteFailure(const QString &cause)
    {
        if (writeFailure.isEmpty())
            writeFailure = cause;
    }
    bool writeFailureNoted() const { return !writeFailure.isEmpty(); }
    // Tells the pool what the run showed (writes failing, or writes stored, `waited` among them,
    // and the kinds that ran) and forgets it.
    void reportWriteOutcome(bool wrote, bool waited, quint64 kindsRan);

private:
    // Written in the worker's thread, read by the pool's thread (under the pool's worker lock).
    std::atomic<CDbAbstractConnection *> connection{nullptr};
    std::atomic<bool> busy{false};
    std::atomic<qint64> waitingSince{0};
    // The running request for answerGoesOut and the watch. Guards current, currentAnswered,
    // currentTaken and taken; taken by the worker's thread and the pool's watch (under it the
    // watch gives the answer it takes over). currentId and anyTaken are also read without it.
    QMutex currentMutex;
    const DB_UNI::SDbRequstParams *current = nullptr;
    std::atomic<quint64> currentId{0};
    bool currentAnswered = false;
    bool currentTaken = false;
    // The requests whose answers were given elsewhere and whose own answer may still come (during
    // their run, or held past it while the queue is crowded): an entry leaves with that answer,
    // with the request handed back, or at the run's end when nothing of it is held.
    QList<quint64> taken;
    std::atomic<bool> anyTaken{false};
    int aliveTimeoutMs;
    std::atomic<bool> prepareForDelete{false};
    QTimer *aliveTimer = nullptr;
    QString uuid;
    std::atomic<CDbRequestSource *> requestSource{nullptr};
    bool invalidDbHeld = false;  // worker's thread only
    bool invalidDbSeen = false;  // worker's thread only
    QString writeFailure;        // worker's thread only
};
