// Abstract worker pool: verifies requests in the requester's thread, keeps at most 499 waiting
// and hands them one at a time to a free worker. Requests of one lane (a device, a gateway) run
// one after the other in their order, on whichever worker; follow-up work runs before the first
// lookups of new uplinks, which are the ones turned away when the queue is full. Lives in the
// thread that made it; makeRequest runs in any requester's thread.
#pragma once

#include "db/framework/database_outage.h"
#include "db/framework/db_log_base.h"
#include "db/framework/db_request.h"
#include "db/framework/db_types.h"
#include "db/framework/db_worker.h"
#include "db/framework/lane_key.h"
#include "db/framework/write_backlog.h"
#include "db/framework/write_journal.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPointer>
#include <QReadWriteLock>
#include <QSet>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

class QTimer;

class CDbAbstractGroupConnectionHandler : public DB_UNI::CCommonDbClass,
                                          public CDbRequestSource,
                                          protected CWriteBacklogKinds
{
    Q_OBJECT
public:
    explicit CDbAbstractGroupConnectionHandler(const DB_UNI::SDbGroupConnectionInfo &info,
                                               QObject *parent = nullptr);

    // Most requests that may wait; beyond it the oldest first lookup of a new uplink is turned
    // away (or, with none waiting, the oldest request is cancelled with its default answer; the
    // follow-ups still expected of admitted uplinks may pass it by as much again, see owedRoom).
    static constexpr int maxQueueSize = 499;
    // Period of the line that totals the uplinks turned away (tests shorten it); before start.
    static int turnAwayReportMs;
    // The bound (for admission too) while it is raised (see setQueueBoundRaised), and how long
    // after that the queue may take to come back under maxQueueSize before the bound is back.
    static int raisedQueueSize;
    static int raisedDrainMs;
    // How long decisions on uplinks are kept at most, and how long a turned-away one turns its copies away.
    static constexpr qint64 admissionMemoryMs = 10000;
    static constexpr qint64 turnAwayMemoryMs = 2000;
    // A first lookup of an admitted uplink that comes within copyWindowMs of its uplink's admission
    // is a further copy (later, the device sent the frame again: a new uplink). A copy that would
    // start more than lateCopyMs after the admission comes after the uplink's collection window:
    // it is dropped, not handled as a new uplink.
    static constexpr qint64 copyWindowMs = 1000;
    static constexpr qint64 lateCopyMs = 1000;
    // Follow-up requests an admitted uplink brings: followUpsPerUplink soon after its lookup (per
    // copy a lookup and a link sample), and more when its collection window closes (next
    // downlink, radio state, packet row, ...), as counted lately, at most maxFollowUpsPerUplink
    // in all. New uplinks are admitted while those waiting and those expected stay under
    // admitLimit, so admitted work alone never fills the queue; the expectation fades with
    // admissionDebtFadeMs (an uplink that comes to nothing brings none). Of the later ones, what
    // the workers serve within admissionHorizonMs at their measured pace is not counted: they come
    // spread over the windows, not all at once. An uplink admitted after waiting longer than that
    // finds its window closed as soon as its lookups are answered: all of its follow-ups count.
    static constexpr double followUpsPerUplink = 5.0;
    static constexpr double maxFollowUpsPerUplink = 16.0;
    static constexpr double admitLimit = maxQueueSize * 0.9;
    static constexpr double admissionDebtFadeMs = 1000.0;
    static constexpr double admissionHorizonMs = 100.0;

    // Requests answered by default to make room (see servedByDefault), since start; any thread.
    qint64 defaultAnswered() const { return answeredByDefault.load(std::memory_order_relaxed); }
    // Admitted requests cancelled at the bound (with their default answers), since start: in all,
    // and by kind; any thread.
    qint64 cancelledAtBound() const { return cancelledAdmitted.load(std::memory_order_relaxed); }
    QMap<int, qint64> cancelledAtBoundByKind();
    // The most workers that have run requests at the same time since start; any thread.
    int peakParallelWorkers() const { return peakParallel.load(std::memory_order_relaxed); }

    // Stops the pool's workers in the pool's thread and deletes the pool; null is fine. The stop
    // ends by `stopByMs` (steady clock, see dbSteadyMs; 0: stopStoreMs from now) plus the moment
    // its workers take to give up what they wait for.
    static void destroyHandler(CDbAbstractGroupConnectionHandler *handler, qint64 stopByMs = 0);
    // For the stop before the pool's own (see destroyHandler); any thread.
    void setStopBy(qint64 steadyMs) { stopBy.store(steadyMs); }
    // Requests lost at a stop before they reached the pool (uplinks a stopping radio side held):
    // its stop line counts them too. Any thread, before the pool's stop.
    void countLostAtStop(qint64 requests, qint64 uplinks)
    {
        lostBeforeRequests.fetch_add(requests);
        lostBeforeUplinks.fetch_add(uplinks);
    }

    // A worker running a request takes the next one it may run (when `accept` takes it) itself.
    bool takeWaitingRequest(bool (*accept)(const DB_UNI::SDbRequstParams &), DB_UNI::SDbRequstParams &out,
                            qint64 queuedBefore) override;
    qint64 queuedMark() override
    {
        QMutexLocker queueLocker(&queueMutex);
        return nextSeq;
    }
    bool takeHeldLaneRequest(bool (*accept)(const DB_UNI::SDbRequstParams &), DB_UNI::SDbRequstParams &out) override;
    // A worker taking requests along holds the lanes of all of them until it is done: past this
    // many lanes, while another worker is idle, it takes only requests of lanes it holds and
    // leaves the others to the idle one (else one worker gathers every busy device's lane).
    static int takeAlongLaneShare;
    int waitingRequests() override { return getQueueSize(); }
    int waitingFollowUps() override;
    QList<DB_UNI::SDbRequstParams> returnRequests(const QList<DB_UNI::SDbRequstParams> &requests) override;
    void requestsDone(CDbAbstractConnectionRoutine *worker) override;
    void takenAlongDone(CDbAbstractConnectionRoutine *worker) override;
    void setQueueBoundRaised(bool raised) override;
    void setAnswersHeldBack(bool held) override { answersHeldBack.store(held, std::memory_order_relaxed); }
    void writesFailing(const QString &cause) override;
    void writesStored(bool waited) override;
    void writeKindFailed(int reqType, bool read) override;
    void kindsRan(quint64 mask) override;
    bool outageOpen() const override { return outage->state() != CDatabaseOutage::EState::Healthy; }
    QList<DB_UNI::SDbRequstParams> waitingWritesOf(const SDbLaneKey &lane) override;
    // While writes fail, how often the waiting requests are tried again, and how often at most a
    // line says that they still fail (tests shorten both); set before start.
    static int writeRetryMs;
    static int writeFailureSummaryMs;
    // Most writes moved from the backlog to the queue at once (a try, or the drain after it).
    static constexpr int backlogChunk = 256;
    // Writes fail now (see writesFailing); any thread.
    bool writesFailNow() const { return writeOutage.load(std::memory_order_relaxed); }
    // Writes wait in memory (writes fail, or what waited has not all run yet); any thread.
    bool writesWaitInMemory() const override { return backlogActive.load(std::memory_order_relaxed); }
    // The memory budget of the writes that wait while writes fail; before start.
    void setWriteBudget(qint64 bytes);
    // The writes that wait are kept in `file` too (see CWriteJournal), up to `limitBytes`; what
    // the last run left there is stored first, each write once. `each` sees every write of it, in
    // its order, as the start reads them. Before start; false when the file cannot be used (said).
    bool useJournal(const QString &file, qint64 limitBytes,
                    const std::function<void(const DB_UNI::SDbRequstParams &)> &each = {});
    // The server has what its last run knew (a copy of devices, a journal): a database it cannot
    // reach at its start is an outage at once, served from that. Before start.
    void servesFromLastRun() { lastRunKnown.store(true); }
    // Writes that wait in the journal alone, and the journal's size; any thread (tests, lines).
    qint64 journalSpilled();
    qint64 journalSize();
    // How long a stop tries at most to store the writes that wait (tests may change it).
    static int stopStoreMs;
    // How long a stop waits for the workers whose connections it cut to hand their requests back.
    static int cutGraceMs;
    // Writes waiting in memory now, and users' writes refused since the outage began; any thread.
    qint64 writesInMemory();
    qint64 refusedUserWrites();
    // The database cannot be read now: its connections are lost (the server is gone or restarts),
    // or a statement went unanswered past answerDeadlineMs. Lookups are then answered from what
    // the server knows (answeredFromCopy) instead of waiting; any thread.
    bool databaseUnreadable() const { return unreadable.load(std::memory_order_relaxed); }
    // Lookups are answered from the copy without waiting: the database cannot be read, a statement
    // has waited copyAnswerMs for its answer, or writes wait in the journal alone (the database
    // and the memory miss them); any thread.
    bool lookupsFromCopy() const
    {
        return unreadable.load(std::memory_order_relaxed) || slow.load(std::memory_order_relaxed) ||
               journalSpill.load(std::memory_order_relaxed);
    }
    // A statement that waits longer than answerDeadlineMs for its answer means the database does
    // not answer (a frozen host, a network that drops everything): writes wait in memory as in an
    // outage. A lookup waiting longer than copyAnswerMs is answered from the copy when there is one.
    // The watch looks every answerWatchMs. Set before start (tests may change them).
    static int answerDeadlineMs;
    static int copyAnswerMs;
    static int answerWatchMs;
    // After a lookup was answered from the copy for its wait, how long the others are at once.
    static int copyStickMs;
    static int userAnswerMs;
    // Watches this pool's workers for a database that stops answering, and its waiting lookups
    // (see copyAnswerMs); the server's pool of an external database. `databaseName` names it in
    // the lines. A statement waiting for a lock fails by itself after `lockWaitMs`: only
    // answerDeadlineMs past that is it silence. Any thread, once.
    void watchAnswers(const QString &databaseName, int lockWaitMs = 0);
    // A lookup of a kind the outage waits for has been answered from the copy: a copy of it runs for
    // the database alone (its answer goes nowhere), at most one per writeRetryMs, so that the outage
    // sees the kind run again even while every lookup is answered from the copy. Any thread, no
    // lock of the pool held.
    void probeRead(const DB_UNI::SDbRequstParams &request);
    // Answers a request at once with its default answer (a user's read while the database cannot
    // be read); any thread, no lock of the pool held.
    void answerByDefault(const DB_UNI::SDbRequstParams &request) { answerCancelled({request}); }
    // The outage of the pool's database, shared with the other pools that use it; the pool that
    // `leads` keeps its figures, retry timer and lines. Before start (until then: one of its own).
    void shareWriteOutage(std::shared_ptr<CDatabaseOutage> outage, bool leads);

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

protected:
    // The lanes of a request (at most two keys, written to `keys`): their count; 0 when it must run
    // with nothing else running (it may touch anything); -1 when it needs no order at all. Any thread.
    virtual int requestLanes(const DB_UNI::SDbRequstParams &, SDbLaneKey *) const { return -1; }
    // The most workers the pool runs at once: as set at construction, or one while a worker's
    // connection does not allow others beside it (see allowsOtherWorkers). Any thread.
    int maxWorkers() const { return oneWorkerOnly.load(std::memory_order_relaxed) ? 1 : groupInfo.maxConnections; }
    // The uplink a first lookup belongs to, the same for all its copies; 0 for none. Any thread.
    virtual quint64 uplinkKey(const DB_UNI::SDbRequstParams &) const { return 0; }
    // A request whose default answer serves its requester (it keeps an earlier answer): when the
    // queue is full it goes before admitted work, after the new uplinks. Any thread.
    virtual bool servedByDefault(const DB_UNI::SDbRequstParams &) const { return false; }
    // Work whose loss costs no uplink (a link-quality sample): dropped, unanswered, before admitted
    // work when the queue is full. Any thread.
    virtual bool dispensable(const DB_UNI::SDbRequstParams &) const { return false; }
    // While writes fail, a request that runs between the tries, ahead of the writes waiting (it
    // only reads; a read applies the writes of its lanes that wait, see waitingWritesOf); none by
    // default. Any thread.
    virtual bool passesWaitingWrites(const DB_UNI::SDbRequstParams &) const { return false; }
    // A write that waits in memory (the backlog) while writes fail and until what waited has run,
    // instead of in the queue; none by default. Any thread.
    virtual bool heldInBacklog(const DB_UNI::SDbRequstParams &) const { return false; }
    // A write refused at once with its default answer while writes fail (a user's, whose
    // requester waits for it); none by default. Any thread.
    virtual bool refusedWhileWritesFail(const DB_UNI::SDbRequstParams &) const { return false; }
    // New work refused at once with its default answer while the writes never dropped fill the
    // outage's budget (a join, a user's change): the name it is counted under; null when it is
    // taken all the same. Any thread.
    virtual const char *refusedWhenFull(const DB_UNI::SDbRequstParams &) const { return nullptr; }
    // A write whose requester goes on once it waits in memory: its answer is posted (queued) as it
    // goes to the backlog, and true returned; it then runs unanswered. None by default. Any thread.
    virtual bool answeredOnceWaiting(const DB_UNI::SDbRequstParams &) const { return false; }
    // A read answered at once from the server's own copy of what it last read (a lookup of a
    // device while the database cannot be read, or that waited past what the receive windows
    // allow): true when its answer was posted and it must not run. None by default. Any thread,
    // no lock of the pool held.
    virtual bool answeredFromCopy(const DB_UNI::SDbRequstParams &) { return false; }
    // A write the pool has taken to run or to wait in memory (not refused, dropped or cancelled as
    // it came), and one it took that is cancelled at the queue's bound after all: told with the
    // queue's lock held, in the order they happen. Nothing by default. Any thread.
    virtual void writeTaken(const DB_UNI::SDbRequstParams &) {}
    virtual void writeLost(const DB_UNI::SDbRequstParams &) {}
    // The name of a request kind in the totals line; its number by default. Any thread.
    virtual QString requestKindName(int reqType) const { return QString::number(reqType); }
    QString keptKindName(const DB_UNI::SDbRequstParams &request) const override
    {
        return requestKindName(request.reqType);
    }

private slots:
    void threadStoppedSlot();
    void connectionAliveTimeout();
    void onRequestEnqueued();
    void onWorkerConnectState(bool connected);
    void onWriteRetry();
    QPointer<CDbAbstractConnectionRoutine> getFirstConnection();
    QPointer<CDbAbstractConnectionRoutine> getFreeConnection();
    CDbAbstractConnectionRoutine *tryToCreateConnection();

private:
    friend class CDatabaseOutage;
    // The outage's state as its owner sets it (under the owner's lock, no lock of the pool held):
    // Failing holds the writes in the backlog (`begins`: the outage begins now, its figures
    // restart), Draining and Healthy let them run.
    void applyOutage(CDatabaseOutage::EState state, bool locked, bool begins);
    // The leader's lines and figures (under the owner's lock).
    QString outageBeginLine(const QString &cause);
    QString outageStillLine(const QString &cause, qint64 tries);
    QString outageEndLine(qint64 failedTries);
    bool nothingWaitsToWrite();
    // The database can be read again, or no longer (see databaseUnreadable): from the pool's own
    // connections and watch, and for a pool that follows from the leader's.
    void updateUnreadable();
    // No connection reaches the database: it is gone, an outage (pool's thread).
    void databaseNotReached();
    void followUnreadable(bool value);
    void workerConnectionChanged(bool connected);
    void onAnswerWatch();
    // Lookups that waited past copyAnswerMs (all of them while the database cannot be read) are
    // offered to answeredFromCopy once; those it answers leave the queue.
    void answerWaitingFromCopies(qint64 nowMs);
    // With queueMutex held: the queue keeps what came while the database could not be read (lookups
    // of devices without a copy), until it is back under maxQueueSize.
    bool raisedWhileUnreadable();
    // A pool that follows an outage watches its users' requests while it lasts: one that waited
    // userAnswerMs (on a worker, for another session's lock or a database that cannot be read, or
    // in the queue) is answered by default.
    void watchUsersWhileFailing(bool failing);
    void onUserWatch();
    // The workers whose statement has waited past limitMs; `longest` keeps the longest wait of all.
    QList<QPointer<CDbAbstractConnectionRoutine>> workersWaitingPast(qint64 nowMs, qint64 limitMs,
                                                                     qint64 *longest = nullptr);
    void leaveSharedOutage();

    struct SWaiting
    {
        DB_UNI::SDbRequstParams request;
        qint64 seq = 0;
        qint64 atMs = 0;  // when it came (steady clock)
        int laneCount = -1;  // as requestLanes
        SDbLaneKey lanes[2];
        quint64 uplink = 0;  // first lookups only
        bool servedByDefault = false;
        bool dispensable = false;
        bool copyOfAdmitted = false;  // a first lookup of another copy of an admitted uplink
        bool last = false;            // servedLast: waits with the new uplinks, taken after them
        bool write = false;           // heldInBacklog
        bool refused = false;         // refusedWhileWritesFail
        bool copyTried = false;       // offered to answeredFromCopy, which had no copy
    };
    struct SLaneState
    {
        CDbAbstractConnectionRoutine *holder = nullptr;  // the worker running requests of the lane
        int held = 0;
        int waitingFollowUps = 0;
        int waitingNew = 0;
    };
    struct SAdmission
    {
        bool admitted = false;
        qint64 atMs = 0;
    };

    // Default answers of requests the bound cancelled, through the first worker; no lock held.
    void answerCancelled(const QList<DB_UNI::SDbRequstParams> &cancelled);
    // With queueMutex held: the backlog (write_backlog.h). The writes waiting in the queue go back
    // to its head behind `first` (in their order); while writes fail, the users' writes among them
    // are refused (to `refused`).
    void writesBackToBacklog(const QList<SWaiting> &first, QList<DB_UNI::SDbRequstParams> &refused);
    // Moves writes from the backlog's head to the queue's head: a try while writes fail, else as
    // long as the queue has room.
    void feedFromBacklog(bool tryOnce);
    void syncBacklogActive();
    // With queueMutex held: a new write goes behind those waiting, or is refused (to `cancelled`)
    // while the budget is full. True when it is a user's write that waits while writes fail.
    // `spilled`: it waits in the journal alone.
    bool backlogWrite(SWaiting &&w, QList<DB_UNI::SDbRequstParams> &cancelled, bool &spilled);
    // A write in the queue the bound cancels: counted as the outage's drop while writes fail;
    // false when it is not the outage's. During the drain such writes are never cancelled.
    bool droppedFromBacklog(const SWaiting &w);
    bool keptForDrain(const SWaiting &w) const;
    // At a stop, before the workers end: the writes that wait are tried once more through the
    // first worker, in their order, within stopStoreMs; and (queueMutex held) the line on what
    // still could not be stored.
    void storeWaitingAtStop(const QDeadlineTimer &deadline);
    // Waits for the runs under way until `deadline` (not at all while the database cannot be read),
    // then cuts the connections of the workers still waiting for the server: their requests come
    // back to the queue, as for a lost connection, and they end at once.
    void endRunsAtStop(const QDeadlineTimer &deadline);
    void reportLossAtStop();
    CWriteBacklog::SEntry backlogEntry(SWaiting &&w) const;
    // With queueMutex held: the write goes to the journal unless it is there already (`spill`: it
    // waits there alone). False when the journal did not take it (counted, said once).
    bool journalWrite(DB_UNI::SDbRequstParams &request, bool spill);
    // With queueMutex held: the writes that wait in the journal alone come back to memory, in their
    // order, as far as the budget has room.
    void refillFromJournal();
    // The journal's second: synced, and emptied once nothing it holds waits any more.
    void onJournalTick();
    // With queueMutex held: queue bookkeeping.
    SWaiting makeWaiting(const DB_UNI::SDbRequstParams &request, qint64 seq) const;
    // The write of `seq` waits in the queue or the backlog.
    bool writeWaits(qint64 seq) const;
    // Into the queue (or turned away as a copy of an uplink turned away: false).
    bool enqueue(SWaiting &&w, qint64 now, QList<DB_UNI::SDbRequstParams> &cancelled);
    void countWaiting(const SWaiting &w, bool newWork, int delta);
    // With queueMutex held: takes what `pick` chooses out of both queues, in their order; `fromNew`
    // tells each one's queue.
    void takeWaiting(const std::function<bool(const SWaiting &)> &pick, QList<SWaiting> &taken,
                     QList<bool> &fromNew);
    // Frees the lanes and the barrier the worker holds; false when it held none.
    bool releaseHeld(CDbAbstractConnectionRoutine *worker);
    void insertFollowUp(SWaiting &&w);
    void admit(SWaiting &w, qint64 nowMs);
    // Moves the first lookups that wait in the lanes of `w` to the follow-ups (their order kept).
    void promoteLanes(const SWaiting &w, qint64 nowMs);
    void turnAway(qint64 nowMs);
    // Makes room by the oldest request served last, answered by default; false when none waits.
    bool dropServedLast(QList<DB_UNI::SDbRequstParams> &cancelled);
    // Drops, turns away or cancels until the queue is within its bound (under the queue's lock).
    void trimToBound(qint64 now, QList<DB_UNI::SDbRequstParams> &cancelled);
    // Makes room for one more with no new uplink waiting: the oldest request served by its
    // default answer, else the oldest of all, goes to `cancelled`. With `spareOnly` only one that
    // costs no uplink; false when there is none.
    bool cancelOne(QList<DB_UNI::SDbRequstParams> &cancelled, bool spareOnly = false);
    void trimAdmissions(qint64 nowMs);
    // Requests past the bound kept for uplinks already admitted (queueMutex held).
    int owedRoom(qint64 nowMs);
    // The next request `worker` may run: index into followUps (fromNew false) or newWork; -1 none.
    qsizetype pick(CDbAbstractConnectionRoutine *worker, bool &fromNew);
    // While writes fail between two tries: the oldest request that passes the waiting writes and
    // may run now (its lanes free of anything waiting before it); -1 for none.
    qsizetype pickPassing(CDbAbstractConnectionRoutine *worker, bool &fromNew);
    // The oldest waiting follow-up that only `worker` may run now (each lane held by it or free, one
    // held by it); -1 for none.
    qsizetype pickOwnLane(CDbAbstractConnectionRoutine *worker);
    bool mayRun(const SWaiting &w, CDbAbstractConnectionRoutine *worker, const QList<SDbLaneKey> &claimed) const;
    SWaiting take(qsizetype index, bool fromNew, CDbAbstractConnectionRoutine *worker);
    qsizetype queuedCount() const { return qsizetype(followUps.size() + newWork.size()); }
    // The bound on what waits now (queueMutex held).
    qsizetype queueBound(qint64 nowMs);
    double expectedFollowUps(qint64 nowMs);
    CDbAbstractConnectionRoutine *workerOfThisThread();
    int idleWorkersBut(CDbAbstractConnectionRoutine *worker);
    void reportTurnedAway();
    // The totals line's part on admitted requests cancelled at the bound; empty while there are none.
    QString cancelledTotals(qint64 cancelled);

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
    // Guards the waiting requests, the lanes, what each worker holds and the admissions. Taken by
    // requester threads (makeRequest), worker threads (taking and finishing) and the pool's thread.
    QMutex queueMutex;
    std::deque<SWaiting> followUps;  // oldest first (by seq)
    std::deque<SWaiting> newWork;    // first lookups of uplinks not admitted yet, oldest first
    int waitingLast = 0;             // of newWork, requests served last
    qint64 nextSeq = 1;
    // The most requests that waited at once since start (a line at the stop); under queueMutex.
    qsizetype deepestWaiting = 0;
    qint64 frontSeq = 0;             // requests handed back go before everything waiting
    QHash<SDbLaneKey, SLaneState> lanes;
    QHash<CDbAbstractConnectionRoutine *, QList<SDbLaneKey>> heldLanes;
    struct SRunning
    {
        int requests = 0;  // handed out and not done
        int returned = 0;  // of those, handed back unrun (not counted in the pace)
        qint64 sinceUs = 0;  // the first of them was handed out
        int lanes = 0;       // lanes it took first (no request of theirs was running)
        // Of `requests`, those a long request of the worker (the maintenance) had taken when it last
        // let the others run beside it: finished, all but the long one itself, which holds nothing
        // another request waits for. A request that needs everything does not wait for it.
        int beside = 0;
    };
    QHash<CDbAbstractConnectionRoutine *, SRunning> running;  // by worker
    CDbAbstractConnectionRoutine *barrierHolder = nullptr;  // runs a request that needs everything
    int waitingBarriers = 0;
    bool boundRaised = false;
    qint64 boundLoweredAtMs = -1;  // raised bound kept while the queue drains; -1 once back
    QHash<quint64, SAdmission> admissions;
    double admissionDebt = 0;  // follow-ups expected soon from uplinks admitted, fading
    double laterDebt = 0;      // ... and when their windows close
    double followUpsPerAdmission = followUpsPerUplink;  // as counted lately
    qint64 countedAdmissions = 0;                       // since the last count
    qint64 countedFollowUps = 0;
    // The pace of one worker while it runs requests (requests per second; 0 before the first
    // measure), from the requests it took and the time it held them (see running).
    double servicePerSecond = 0;
    qint64 measuredBusyUs = 0;
    qint64 measuredRequests = 0;
    qint64 admissionDebtAtMs = 0;
    bool admissionHeld = false;  // the last pick left new uplinks waiting for the debt to fade
    qint64 admissionsTrimmedMs = 0;
    std::atomic<qint64> turnedAwayUplinks{0};
    std::atomic<qint64> turnedAwayCopies{0};
    std::atomic<qint64> admittedUplinks{0};
    std::atomic<qint64> answeredByDefault{0};
    std::atomic<qint64> droppedDispensable{0};
    std::atomic<qint64> cancelledAdmitted{0};
    QMap<int, qint64> cancelledByKind;  // under queueMutex
    qint64 reportedUplinks = 0;  // pool's thread
    qint64 reportedCopies = 0;
    qint64 reportedByDefault = 0;
    qint64 reportedDispensable = 0;
    qint64 reportedCancelled = 0;
    bool reportTrailing = false;
    std::atomic<int> peakParallel{0};
    QTimer *reportTimer = nullptr;
    // A dispatch is posted and has not started yet; set by requesters, cleared by the pool's thread.
    std::atomic<bool> dispatchPosted{false};
    // A try for a user's write that came while writes fail is posted; cleared by the pool's thread.
    std::atomic<bool> userTryPosted{false};
    // Requests wait for a connection that is down (one WARN line said so); written by the pool's
    // thread, read by requesters (the old cancellation lines are kept while it is down).
    std::atomic<bool> waitingForDb{false};
    std::atomic<bool> answersHeldBack{false};  // set by the worker's thread
    std::atomic<int> workerCount{0};           // workers made (set under connectionsMutex)
    std::atomic<bool> oneWorkerOnly{false};    // set by the pool's thread under connectionsMutex
    // Writes fail for a reason outside their statements: the writes wait in the backlog, and one
    // dispatch per writeRetryMs (writeProbe) tries a chunk of them again. Written under
    // queueMutex (worker threads), read anywhere.
    std::atomic<bool> writeOutage{false};
    std::atomic<bool> writeProbe{false};
    // writeOutage, or the backlog is not empty: new writes go behind it. Written under queueMutex.
    std::atomic<bool> backlogActive{false};
    // The writes that wait while writes fail, and their outage's figures; under queueMutex.
    CWriteBacklog backlog{*this};
    QTimer *writeRetryTimer = nullptr;  // pool's thread
    std::shared_ptr<CDatabaseOutage> outage;  // replaced before start by the database's
    std::atomic<bool> unreadable{false};  // see databaseUnreadable
    // Why: every connection lost after one had opened (gone), a statement past answerDeadlineMs
    // (notAnswering), or the leader's state (ledUnreadable). Pool's thread, read anywhere.
    std::atomic<bool> connectedOnce{false};
    std::atomic<bool> lastRunKnown{false};  // see servesFromLastRun
    std::atomic<bool> gone{false};
    std::atomic<bool> notAnswering{false};
    std::atomic<bool> ledUnreadable{false};
    bool drainingUnreadable = false;  // under queueMutex, see raisedWhileUnreadable
    std::atomic<bool> slow{false};  // a statement has waited past copyAnswerMs (pool's thread)
    QTimer *answerWatch = nullptr;  // pool's thread
    QTimer *userWatch = nullptr;    // pool's thread
    std::atomic<bool> lockedOutage{false};  // the outage is another session's lock (set by its owner)
    qint64 copiedAtMs = -1000000;   // pool's thread: a waiting lookup was last answered from the copy
    bool lostLogged = false;        // pool's thread: the lost line came, the back line follows
    QHash<QObject *, int> failedOpenings;  // pool's thread: by worker, since its connection was lost
    QString watchedName;            // set once by watchAnswers, before the watch starts
    int silentAfterMs = 0;          // likewise: answerDeadlineMs past the server's own lock wait
    // The worker that tries the waiting writes again; only it takes further requests along while
    // writes fail. Under queueMutex.
    CDbAbstractConnectionRoutine *probeWorker = nullptr;
    // The pool stops: the outage's end is no longer told (what the stop stores, its line tells).
    std::atomic<bool> stopping{false};
    // The stop cut the workers' connections (pool's thread, during its stop).
    bool linksCut = false;
    std::atomic<qint64> stopBy{0};  // see destroyHandler
    std::atomic<qint64> lastProbeMs{-1000000};  // see probeRead
    std::atomic<qint64> lostBeforeRequests{0};
    std::atomic<qint64> lostBeforeUplinks{0};
    // The journal of the writes that wait (see CWriteJournal); none for a pool of users' requests.
    // Under queueMutex, but for its sync.
    std::unique_ptr<CWriteJournal> journal;
    quint32 journalGeneration = 1;  // a write journaled in it carries it (journaled)
    QTimer *journalTimer = nullptr;  // pool's thread
    std::atomic<bool> journalSpill{false};  // writes wait in the journal alone
    qint64 spilledUplinks = 0;
    qint64 journalRefused = 0;       // since the journal last took one
    qint64 journalRefusedUplinks = 0;
    qint64 journalRefusedTotal = 0;  // since the start
    qint64 journalQuietUs = 0;       // nothing journaled waited since (0: something does)
};

Q_DECLARE_METATYPE(QPointer<CDbAbstractGroupConnectionHandler>)
