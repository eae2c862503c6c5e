// The pool while its database cannot be read: a server that is gone (every connection lost) or
// that does not answer (a statement waits past answerDeadlineMs) is an outage as a full disk is:
// writes wait in memory and are tried again. Lookups do not wait for it past copyAnswerMs: they
// are answered from the copy of what the server last read, when it has one.
#include "db/framework/db_worker_pool.h"

#include "db/framework/write_failure.h"

#include <QTimer>

#include <algorithm>

int CDbAbstractGroupConnectionHandler::answerDeadlineMs = 1000;
int CDbAbstractGroupConnectionHandler::copyAnswerMs = 200;
int CDbAbstractGroupConnectionHandler::copyStickMs = 1000;
int CDbAbstractGroupConnectionHandler::answerWatchMs = 50;
int CDbAbstractGroupConnectionHandler::userAnswerMs = 800;

void CDbAbstractGroupConnectionHandler::watchAnswers(const QString &databaseName, int lockWaitMs)
{
    QMetaObject::invokeMethod(this, [this, databaseName, lockWaitMs]() {
        if (answerWatch)
            return;
        watchedName = databaseName;
        silentAfterMs = answerDeadlineMs + qMax(0, lockWaitMs);
        outage->setDatabaseName(databaseName);
        answerWatch = new QTimer(this);
        connect(answerWatch, &QTimer::timeout, this, &CDbAbstractGroupConnectionHandler::onAnswerWatch);
        answerWatch->start(answerWatchMs);
    }, Qt::QueuedConnection);
}

void CDbAbstractGroupConnectionHandler::updateUnreadable()
{
    const bool own = gone.load() || notAnswering.load();
    const bool now = own || ledUnreadable.load();
    if (unreadable.exchange(now) == now)
        return;
    // Lookups without a copy waited meanwhile: they run now.
    if (!now)
        QMetaObject::invokeMethod(this, &CDbAbstractGroupConnectionHandler::onRequestEnqueued, Qt::QueuedConnection);
    if (!ledUnreadable.load())
        outage->readable(this, !own);
}

void CDbAbstractGroupConnectionHandler::followUnreadable(bool value)
{
    // Under the outage's lock: nothing told back to it.
    ledUnreadable.store(value);
    const bool now = value || gone.load() || notAnswering.load();
    if (unreadable.exchange(now) != now && !now)
        QMetaObject::invokeMethod(this, &CDbAbstractGroupConnectionHandler::onRequestEnqueued, Qt::QueuedConnection);
}

void CDbAbstractGroupConnectionHandler::workerConnectionChanged(bool connected)
{
    QObject *worker = sender();
    if (connected) {
        connectedOnce.store(true);
        failedOpenings.remove(worker);
        // Back: the outage drains what waits; it ends once writes are stored again.
        if (gone.exchange(false))
            updateUnreadable();
        onRequestEnqueued();
        return;
    }
    // A database never reached is the start-up's concern (its own lines), not an outage, unless
    // the server has what the last run knew (servesFromLastRun): it serves from that at once. A
    // lost connection is reopened at once: a server that ended its sessions (a switch to
    // read-only, an operator's kill) takes the new one, and only one that takes none is gone.
    if (!connectedOnce.load()) {
        if (!lastRunKnown.load())
            return;
    } else if (failedOpenings[worker]++ == 0) {
        return;
    }
    databaseNotReached();
}

void CDbAbstractGroupConnectionHandler::databaseNotReached()
{
    // Its line comes once; the tries are the outage's own.
    if (!gone.exchange(true))
        updateUnreadable();
    const QString name = outage->databaseName();
    writesFailing(DB_UNI::serverGoneCause(name.isEmpty() ? watchedName : name));
}

void CDbAbstractGroupConnectionHandler::onAnswerWatch()
{
    const qint64 now = dbSteadyMs();
    qint64 longest = 0;
    const QList<QPointer<CDbAbstractConnectionRoutine>> waiting = workersWaitingPast(now, copyAnswerMs, &longest);
    // While writes wait in memory (an outage, or the drain after it) a lookup would queue behind
    // them or behind a try that waits for a lock: the copy, with those writes, answers the same.
    // And for a while after a lookup had to be answered so: the uplink's next lookups would wait as long.
    slow.store(longest > copyAnswerMs || writesWaitInMemory() || now - copiedAtMs < copyStickMs);
    // A lookup a worker runs while its database is silent is answered from the copy too; the
    // worker's own answer, should it come, is dropped.
    for (const QPointer<CDbAbstractConnectionRoutine> &worker : std::as_const(waiting)) {
        DB_UNI::SDbRequstParams request;
        if (worker && worker->currentRequest(request) && !request.probe && passesWaitingWrites(request))
            worker->answerTakenOver(request, [&] { return answeredFromCopy(request); });
    }
    // A lock's failure comes by itself and is an outage of its own: only past it is a wait silence.
    const bool silent = longest > silentAfterMs;
    if (silent != notAnswering.load()) {
        notAnswering.store(silent);
        updateUnreadable();
        if (silent)
            writesFailing(DB_UNI::notAnsweringCause(watchedName, longest));
    }
    answerWaitingFromCopies(now);
}

void CDbAbstractGroupConnectionHandler::answerWaitingFromCopies(qint64 nowMs)
{
    const bool all = unreadable.load() || slow.load();
    QList<SWaiting> offered;
    QList<bool> wasNew;
    {
        QMutexLocker queueLocker(&queueMutex);
        takeWaiting(
            [&](const SWaiting &w) {
                return !w.write && !w.copyTried && !w.request.probe && (all || nowMs - w.atMs >= copyAnswerMs) &&
                       passesWaitingWrites(w.request);
            },
            offered, wasNew);
    }
    if (offered.isEmpty())
        return;
    QList<bool> answered(offered.size(), false);
    for (qsizetype i = 0; i < offered.size(); ++i) {
        answered[i] = answeredFromCopy(offered.at(i).request);
        if (answered.at(i)) {
            copiedAtMs = nowMs;
            probeRead(offered.at(i).request);
        }
    }
    QMutexLocker queueLocker(&queueMutex);
    for (qsizetype i = 0; i < offered.size(); ++i) {
        SWaiting &w = offered[i];
        if (answered.at(i)) {
            // Its uplink goes on as if its lookup had run: what follows of it is admitted work.
            if (wasNew.at(i))
                admit(w, nowMs);
            continue;
        }
        // No copy: it waits in its place for the database.
        w.copyTried = true;
        if (!wasNew.at(i)) {
            insertFollowUp(std::move(w));
            continue;
        }
        countWaiting(w, true, 1);
        const auto at = std::upper_bound(newWork.begin(), newWork.end(), w.seq,
                                         [](qint64 seq, const SWaiting &e) { return seq < e.seq; });
        newWork.insert(at, std::move(w));
    }
}

bool CDbAbstractGroupConnectionHandler::raisedWhileUnreadable()
{
    if (unreadable.load(std::memory_order_relaxed)) {
        drainingUnreadable = true;
        return true;
    }
    // The writes that waited drain beside them: until both are done.
    if (drainingUnreadable && (queuedCount() > maxQueueSize || backlogActive.load(std::memory_order_relaxed)))
        return true;
    drainingUnreadable = false;
    return false;
}

void CDbAbstractGroupConnectionHandler::watchUsersWhileFailing(bool failing)
{
    if (!failing) {
        if (userWatch)
            userWatch->stop();
        return;
    }
    if (!userWatch) {
        userWatch = new QTimer(this);
        connect(userWatch, &QTimer::timeout, this, &CDbAbstractGroupConnectionHandler::onUserWatch);
    }
    if (!userWatch->isActive())
        userWatch->start(answerWatchMs);
}

void CDbAbstractGroupConnectionHandler::onUserWatch()
{
    // Only another session's lock, or a database that cannot be read, holds users' statements:
    // with a full disk or a read-only database their reads run as usual. A request that waited
    // for the database while it went (handed back by its lost connection) is answered here too.
    if (!lockedOutage.load() && !unreadable.load(std::memory_order_relaxed))
        return;
    const qint64 now = dbSteadyMs();
    // A user would wait for another session's lock as long as the database makes it: a read is
    // answered as failed, and the run's own answer is dropped. A change under way is not: its
    // statement may still be stored, so it is answered as it ends (the lock wait bounds that).
    QList<DB_UNI::SDbRequstParams> answered;
    for (const QPointer<CDbAbstractConnectionRoutine> &worker : workersWaitingPast(now, userAnswerMs)) {
        DB_UNI::SDbRequstParams request;
        if (worker && worker->currentRequest(request) && !refusedWhileWritesFail(request) &&
            worker->answerTakenOver(request))
            answered.append(request);
    }
    QList<SWaiting> taken;
    QList<bool> fromNew;
    {
        QMutexLocker queueLocker(&queueMutex);
        takeWaiting([&](const SWaiting &w) { return now - w.atMs > userAnswerMs; }, taken, fromNew);
    }
    for (const SWaiting &w : std::as_const(taken))
        answered.append(w.request);
    if (!answered.isEmpty())
        answerCancelled(answered);
}

QList<QPointer<CDbAbstractConnectionRoutine>>
CDbAbstractGroupConnectionHandler::workersWaitingPast(qint64 nowMs, qint64 limitMs, qint64 *longest)
{
    QList<QPointer<CDbAbstractConnectionRoutine>> waiting;
    QMutexLocker locker(&connectionsMutex);
    for (const QPointer<CDbAbstractConnectionRoutine> &worker : std::as_const(routines)) {
        const qint64 since = worker ? worker->waitingSinceMs() : 0;
        if (since <= 0)
            continue;
        if (longest)
            *longest = qMax(*longest, nowMs - since);
        if (nowMs - since > limitMs)
            waiting.append(worker);
    }
    return waiting;
}

void CDbAbstractGroupConnectionHandler::takeWaiting(const std::function<bool(const SWaiting &)> &pick,
                                                    QList<SWaiting> &taken, QList<bool> &fromNew)
{
    for (int pass = 0; pass < 2; ++pass) {
        std::deque<SWaiting> &queue = pass == 0 ? followUps : newWork;
        for (auto it = queue.begin(); it != queue.end();) {
            if (!pick(*it)) {
                ++it;
                continue;
            }
            countWaiting(*it, pass == 1, -1);
            taken.append(std::move(*it));
            fromNew.append(pass == 1);
            it = queue.erase(it);
        }
    }
}
