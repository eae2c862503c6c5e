// The pool while writes fail for the database's state: its writes wait in the backlog
// (write_backlog.h), a chunk of them is tried again every writeRetryMs, reads run between the tries
// and apply the writes of their lanes that wait; once writes succeed the backlog drains into the
// queue as it has room.
#include "db/framework/db_worker_pool.h"

#include "db/framework/write_failure.h"

#include <QDeadlineTimer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>

void CDbAbstractGroupConnectionHandler::shareWriteOutage(std::shared_ptr<CDatabaseOutage> shared, bool leads)
{
    if (!shared)
        return;
    outage->leave(this);
    outage = std::move(shared);
    outage->join(this, leads);
}

void CDbAbstractGroupConnectionHandler::leaveSharedOutage()
{
    outage->leave(this);
}

void CDbAbstractGroupConnectionHandler::writesFailing(const QString &cause)
{
    outage->failed(this, cause);
}

void CDbAbstractGroupConnectionHandler::writeKindFailed(int reqType, bool read)
{
    outage->kindFailed(this, reqType, read);
}

void CDbAbstractGroupConnectionHandler::kindsRan(quint64 mask)
{
    outage->kindsRan(this, mask);
}

void CDbAbstractGroupConnectionHandler::writesStored(bool waited)
{
    outage->stored(this, waited);
}

void CDbAbstractGroupConnectionHandler::applyOutage(CDatabaseOutage::EState state, bool locked, bool begins)
{
    const bool failing = state == CDatabaseOutage::EState::Failing;
    QList<DB_UNI::SDbRequstParams> refused;
    {
        QMutexLocker queueLocker(&queueMutex);
        lockedOutage.store(locked);
        writeProbe.store(false);
        if (failing && begins)
            backlog.outageBegins(dbSteadyMs());
        writeOutage.store(failing);
        // What waits in the queue to write waits in the backlog now; users' writes are refused.
        if (failing)
            writesBackToBacklog({}, refused);
        syncBacklogActive();
    }
    // In the pool's thread: the owner's lock is held here, and answers may make requests.
    QMetaObject::invokeMethod(this, [this, refused]() {
        if (!refused.isEmpty())
            answerCancelled(refused);
        const bool failingNow = writeOutage.load();
        const bool leads = outage->leads(this);
        // A pool of users' requests answers those that wait for another session's lock; its users'
        // writes get a try of their own when they come. The leader (the radio side) tries the rest.
        watchUsersWhileFailing(failingNow && !leads);
        if (failingNow && leads) {
            if (!writeRetryTimer) {
                writeRetryTimer = new QTimer(this);
                connect(writeRetryTimer, &QTimer::timeout, this, &CDbAbstractGroupConnectionHandler::onWriteRetry);
            }
            writeRetryTimer->setInterval(writeRetryMs);
            if (!writeRetryTimer->isActive())
                writeRetryTimer->start();
            return;
        }
        if (failingNow)
            return;
        if (writeRetryTimer)
            writeRetryTimer->stop();
        onRequestEnqueued();
    }, Qt::QueuedConnection);
}

QString CDbAbstractGroupConnectionHandler::outageBeginLine(const QString &cause)
{
    QMutexLocker queueLocker(&queueMutex);
    return backlog.failingLine(cause, writeRetryMs, notAnswering.load());
}

QString CDbAbstractGroupConnectionHandler::outageStillLine(const QString &cause, qint64 tries)
{
    QMutexLocker queueLocker(&queueMutex);
    QString line = backlog.stillFailingLine(cause, dbSteadyMs(), writeFailureSummaryMs, tries);
    if (!line.isEmpty() && journal)
        line += QStringLiteral("; the write journal holds %1 MiB of its %2, %3 writes (%4 uplinks) in it alone")
                    .arg(QString::number(double(journal->sizeBytes()) / double(1 << 20), 'f', 1))
                    .arg(journal->limit() >> 20)
                    .arg(journal->spilledCount())
                    .arg(spilledUplinks);
    return line;
}

QString CDbAbstractGroupConnectionHandler::outageEndLine(qint64 failedTries)
{
    // At a stop the writes still waiting may never run: its own line tells what was stored.
    if (stopping.load())
        return QString();
    QMutexLocker queueLocker(&queueMutex);
    return backlog.succeedLine(dbSteadyMs(), failedTries);
}

bool CDbAbstractGroupConnectionHandler::nothingWaitsToWrite()
{
    QMutexLocker queueLocker(&queueMutex);
    if (!backlog.isEmpty() || journalSpill.load())
        return false;
    return std::none_of(followUps.cbegin(), followUps.cend(), [](const SWaiting &w) { return w.write; });
}

void CDbAbstractGroupConnectionHandler::onWriteRetry()
{
    if (!writeOutage.load()) {
        if (writeRetryTimer)
            writeRetryTimer->stop();
        onRequestEnqueued();
        return;
    }
    bool writesWait = false;
    bool stillWaits = false;
    {
        QMutexLocker queueLocker(&queueMutex);
        // A try that still waits for a silent database is not joined by another on a second worker.
        if (notAnswering.load() && probeWorker && running.contains(probeWorker)) {
            queueLocker.unlock();
            outage->tryStillWaits(this);
            return;
        }
        const bool chunkWaits =
            std::any_of(followUps.cbegin(), followUps.cend(), [](const SWaiting &w) { return w.write; });
        writesWait = chunkWaits || !backlog.isEmpty();
        // The last try's chunk has not run yet: it gets its turn, but that is no new try, unless the
        // connections are down, whose reopening every second is the try.
        stillWaits = chunkWaits && !gone.load();
        if (!stillWaits)
            feedFromBacklog(true);
    }
    if (stillWaits)
        outage->tryStillWaits(this);
    else
        outage->tried(this, writesWait);
    writeProbe.store(true);
    onRequestEnqueued();
}

void CDbAbstractGroupConnectionHandler::probeRead(const DB_UNI::SDbRequstParams &request)
{
    if (!outage->kindPending(request.reqType) || databaseUnreadable())
        return;
    const qint64 now = dbSteadyMs();
    qint64 last = lastProbeMs.load();
    if (now - last < writeRetryMs || !lastProbeMs.compare_exchange_strong(last, now))
        return;
    DB_UNI::SDbRequstParams copy = request;
    copy.receiver.clear();
    copy.probe = true;
    copy.opensWork = false;
    QList<DB_UNI::SDbRequstParams> cancelled;
    {
        SWaiting w = makeWaiting(copy, 0);
        QMutexLocker queueLocker(&queueMutex);
        w.seq = nextSeq++;
        w.atMs = now;
        insertFollowUp(std::move(w));
        trimToBound(now, cancelled);
    }
    if (!cancelled.isEmpty())
        answerCancelled(cancelled);
    if (!dispatchPosted.exchange(true))
        QMetaObject::invokeMethod(this, &CDbAbstractGroupConnectionHandler::onRequestEnqueued, Qt::QueuedConnection);
}

int CDbAbstractGroupConnectionHandler::stopStoreMs = 5000;
int CDbAbstractGroupConnectionHandler::cutGraceMs = 2000;

bool CDbAbstractGroupConnectionHandler::backlogWrite(SWaiting &&w, QList<DB_UNI::SDbRequstParams> &cancelled,
                                                     bool &spilled)
{
    spilled = false;
    const bool userTry = w.refused && writeOutage.load();
    // Past the memory budget, or while older writes wait there alone, a write waits in the journal
    // alone: it comes back to memory in its turn.
    if (journal && !w.refused &&
        (journalSpill.load() || backlog.bytesUsed() + requestBytes(w.request) > backlog.budget())) {
        CWriteBacklog::SEntry entry = backlogEntry(std::move(w));
        if (journalWrite(entry.request, true)) {
            spilled = true;
            journalSpill.store(true);
            spilledUplinks += isUplinkRow(entry.request) ? 1 : 0;
            backlog.countWaited(1);
            syncBacklogActive();
            return false;
        }
        w = makeWaiting(entry.request, entry.seq);
        w.atMs = entry.atMs;
    }
    if (backlog.full()) {
        if (const char *kind = refusedWhenFull(w.request)) {
            backlog.countRefusedForBudget(QString::fromLatin1(kind));
            cancelled.append(w.request);
            return false;
        }
    }
    CWriteBacklog::SEntry entry = backlogEntry(std::move(w));
    journalWrite(entry.request, false);
    backlog.append(std::move(entry));
    return userTry;
}

bool CDbAbstractGroupConnectionHandler::droppedFromBacklog(const SWaiting &w)
{
    // While writes fail, every write in the queue came from the backlog: its loss is the outage's.
    if (!w.write || !writeOutage.load())
        return false;
    const char *kind = droppableKind(w.request);
    backlog.countDroppedAtBound(kind ? QString::fromLatin1(kind) : keptKindName(w.request));
    return true;
}

bool CDbAbstractGroupConnectionHandler::keptForDrain(const SWaiting &w) const
{
    // Fed from the backlog after the outage, or handed back while it drains: the budget bounds it,
    // it waits for its turn.
    return w.write && !writeOutage.load() && (backlogActive.load() || outageOpen());
}

void CDbAbstractGroupConnectionHandler::storeWaitingAtStop(const QDeadlineTimer &deadline)
{
    {
        QMutexLocker queueLocker(&queueMutex);
        const bool writesQueued =
            std::any_of(followUps.cbegin(), followUps.cend(), [](const SWaiting &w) { return w.write; });
        if (!backlogActive.load() && !writesQueued)
            return;
    }
    const QPointer<CDbAbstractConnectionRoutine> worker = getFirstConnection();
    // Space may have come back since the last try: the writes run again, in their order, until a
    // run stores none of them (writes still fail) or the time is up. The worker is never waited for
    // past the deadline: on a server that does not answer its run ends when its connection is cut.
    qint64 before = -1;
    while (worker && !deadline.hasExpired()) {
        DB_UNI::SDbRequstParams request;
        {
            QMutexLocker queueLocker(&queueMutex);
            // Nobody waits for an answer any more: only the writes are left to run.
            for (auto it = followUps.begin(); it != followUps.end();) {
                if (it->write) {
                    ++it;
                    continue;
                }
                countWaiting(*it, false, -1);
                it = followUps.erase(it);
            }
            for (const SWaiting &w : newWork)
                countWaiting(w, true, -1);
            newWork.clear();
            if (running.contains(worker.data())) {
                // Still in a run from before the stop (a try on a silent server, say).
                queueLocker.unlock();
                QThread::msleep(1);
                continue;
            }
            const qint64 left = backlog.size() + qint64(followUps.size());
            if (left == 0 || left == before)
                break;
            before = left;
            if (followUps.empty())
                feedFromBacklog(true);
            if (writeOutage.load())
                probeWorker = worker.data();
            bool fromNew = false;
            const qsizetype index = pick(worker.data(), fromNew);
            if (index < 0 && running.isEmpty())
                break;
            if (index < 0) {
                // Another worker still runs what it took: its lanes free soon.
                before = -1;
                queueLocker.unlock();
                QThread::msleep(1);
                continue;
            }
            request = take(index, fromNew, worker.data()).request;
        }
        worker->setBusy();
        CDbAbstractConnectionRoutine *target = worker.data();
        // Posted, not blocking: the worker outlives this loop (it ends in threadStoppedSlot, after
        // what is posted here), and the wait for it ends with the deadline.
        auto ran = std::make_shared<QSemaphore>();
        QMetaObject::invokeMethod(target, [target, request, ran]() {
            target->makeRequest(request);
            ran->release();
        }, Qt::QueuedConnection);
        if (!ran->tryAcquire(1, int(qMin<qint64>(deadline.remainingTime(), std::numeric_limits<int>::max()))))
            break;
    }
}

void CDbAbstractGroupConnectionHandler::endRunsAtStop(const QDeadlineTimer &deadline)
{
    const auto anyRunning = [this]() {
        QMutexLocker queueLocker(&queueMutex);
        return !running.isEmpty();
    };
    while (anyRunning() && !deadline.hasExpired() && !databaseUnreadable())
        QThread::msleep(1);
    // A silent database may hold a worker outside a run too (its keepalive, a lookup whose
    // answer came from the copy): then every connection is cut.
    if (!anyRunning() && !deadline.hasExpired() && !databaseUnreadable())
        return;
    {
        QMutexLocker locker(&connectionsMutex);
        for (const QPointer<CDbAbstractConnectionRoutine> &routine : std::as_const(routines))
            if (routine)
                routine->cutConnection();
        linksCut = true;
    }
    // A cut statement fails at once and its requests come back; the grace is for a machine that
    // is busy, not for the server.
    const QDeadlineTimer grace(cutGraceMs);
    while (anyRunning() && !grace.hasExpired())
        QThread::msleep(1);
}

void CDbAbstractGroupConnectionHandler::reportLossAtStop()
{
    // What still waits to be written goes to the journal, which the next start stores; what it
    // cannot keep is lost with the process: the lines name exactly that. A write whose last
    // statement went out as the connection was cut, and that no journal keeps, is stored once the
    // server reads it: it is named apart.
    qint64 requests = lostBeforeRequests.load();
    qint64 uplinks = lostBeforeUplinks.load();
    qint64 sent = 0;
    qint64 sentUplinks = 0;
    // Nothing the journal kept waits any more: it is emptied before what the stop leaves goes in.
    if (journal && backlog.isEmpty() && !journalSpill.load() &&
        std::none_of(followUps.cbegin(), followUps.cend(), [](const SWaiting &w) { return w.write && w.request.waited; })) {
        journal->reset();
        ++journalGeneration;
    }
    qint64 kept = journal ? journal->spilledCount() : 0;
    qint64 keptUplinks = journal ? spilledUplinks : 0;
    const auto count = [&](DB_UNI::SDbRequstParams request) {
        const bool uplink = isUplinkRow(request);
        // Kept in the journal: the next start stores it (a write that may have run, once).
        if (journalWrite(request, false)) {
            ++kept;
            keptUplinks += uplink ? 1 : 0;
            return;
        }
        // Only a connection the stop cut leaves a statement the server may still run; otherwise a
        // write whose COMMIT failed (SQLite's full disk), or whose connection the database
        // server's own end took, is not stored.
        if (request.mayHaveRun && request.cutAtStop && linksCut) {
            ++sent;
            sentUplinks += uplink ? 1 : 0;
        } else {
            ++requests;
            uplinks += uplink ? 1 : 0;
        }
    };
    const QList<CWriteBacklog::SEntry> waiting =
        backlog.takeIf([](const CWriteBacklog::SEntry &, const void *) { return true; }, nullptr);
    for (const CWriteBacklog::SEntry &e : waiting)
        count(e.request);
    for (const SWaiting &w : followUps)
        if (w.write)
            count(w.request);
    if (requests > 0 || sent > 0) {
        QString line = CWriteBacklog::stopLine(requests, uplinks);
        if (sent > 0)
            line += QStringLiteral("; %1 more went to the database as its connection was cut and are stored if it "
                                   "runs them (%2 uplinks among them)")
                        .arg(sent)
                        .arg(sentUplinks);
        dbLog(2, line);
    }
    if (kept > 0)
        dbLog(1, QStringLiteral("%1 writes wait in the write journal (%2 uplinks among them): the next start stores "
                                "them")
                     .arg(kept)
                     .arg(keptUplinks));
    if (journal)
        journal->markStopped();
    backlog.clear();
    writeOutage.store(false);
    backlogActive.store(false);
}

void CDbAbstractGroupConnectionHandler::setWriteBudget(qint64 bytes)
{
    QMutexLocker queueLocker(&queueMutex);
    backlog.setBudget(bytes);
}

qint64 CDbAbstractGroupConnectionHandler::writesInMemory()
{
    QMutexLocker queueLocker(&queueMutex);
    return backlog.size();
}

qint64 CDbAbstractGroupConnectionHandler::refusedUserWrites()
{
    QMutexLocker queueLocker(&queueMutex);
    return backlog.refusedCount();
}

void CDbAbstractGroupConnectionHandler::syncBacklogActive()
{
    backlogActive.store(writeOutage.load() || !backlog.isEmpty() || journalSpill.load());
}

CWriteBacklog::SEntry CDbAbstractGroupConnectionHandler::backlogEntry(SWaiting &&w) const
{
    CWriteBacklog::SEntry entry;
    entry.request = std::move(w.request);
    entry.request.opensWork = false;
    entry.request.waited = true;
    if (entry.request.isReceiverValid() && answeredOnceWaiting(entry.request))
        entry.request.receiver.clear();
    entry.seq = w.seq;
    entry.atMs = w.atMs;
    entry.laneCount = w.laneCount;
    entry.lanes[0] = w.lanes[0];
    entry.lanes[1] = w.lanes[1];
    return entry;
}

void CDbAbstractGroupConnectionHandler::writesBackToBacklog(const QList<SWaiting> &first,
                                                            QList<DB_UNI::SDbRequstParams> &refused)
{
    // The writes in the queue came from the backlog's head or before it began: they go back
    // before everything in it, in their order, behind those handed back.
    QList<SWaiting> writes = first;
    for (auto it = followUps.begin(); it != followUps.end();) {
        if (!it->write) {
            ++it;
            continue;
        }
        countWaiting(*it, false, -1);
        writes.append(std::move(*it));
        it = followUps.erase(it);
    }
    if (writes.isEmpty())
        return;
    frontSeq -= writes.size();
    QList<CWriteBacklog::SEntry> entries;
    entries.reserve(writes.size());
    const bool failing = writeOutage.load();
    qint64 freshCount = 0;
    for (qsizetype i = 0; i < writes.size(); ++i) {
        SWaiting &w = writes[i];
        if (failing && w.refused) {
            backlog.countRefused();
            refused.append(w.request);
            continue;
        }
        w.seq = frontSeq + i;
        // Writes fed from the backlog before a drain failed again were counted when they came.
        freshCount += w.request.waited ? 0 : 1;
        entries.append(backlogEntry(std::move(w)));
        journalWrite(entries.last().request, false);
    }
    backlog.prepend(std::move(entries), false);
    backlog.countWaited(freshCount);
    if (failing) {
        // Users' writes that waited in the backlog behind others are refused as well.
        const QList<CWriteBacklog::SEntry> users = backlog.takeIf(
            [](const CWriteBacklog::SEntry &e, const void *pool) {
                return static_cast<const CDbAbstractGroupConnectionHandler *>(pool)->refusedWhileWritesFail(e.request);
            },
            this);
        for (const CWriteBacklog::SEntry &e : users) {
            backlog.countRefused();
            refused.append(e.request);
        }
    }
}

void CDbAbstractGroupConnectionHandler::feedFromBacklog(bool tryOnce)
{
    refillFromJournal();
    if (backlog.isEmpty()) {
        syncBacklogActive();
        return;
    }
    // While the database takes writes the backlog drains as fast as the queue has room (half its
    // bound: the new uplinks' lookups keep theirs); while it does not, one chunk per try.
    qsizetype count = backlogChunk;
    if (!tryOnce) {
        if (writeOutage.load())
            return;
        count = qMin<qsizetype>(backlogChunk, maxQueueSize / 2 - queuedCount());
    } else {
        for (const SWaiting &w : followUps)
            if (w.write)
                return;  // the last try's chunk still waits
    }
    if (count <= 0)
        return;
    const QList<CWriteBacklog::SEntry> chunk = backlog.takeHead(count);
    refillFromJournal();
    // The chunk goes before everything waiting, but behind the writes of earlier chunks that have
    // not run yet: they are older, and a device's writes must be stored (and read) in their order.
    std::deque<SWaiting> earlier;
    std::deque<SWaiting> others;
    for (SWaiting &w : followUps) {
        if (w.write) {
            countWaiting(w, false, -1);
            earlier.push_back(std::move(w));
        } else {
            others.push_back(std::move(w));
        }
    }
    followUps.swap(others);
    frontSeq -= qint64(earlier.size()) + chunk.size();
    qint64 seq = frontSeq;
    for (SWaiting &w : earlier) {
        w.seq = seq++;
        insertFollowUp(std::move(w));
    }
    for (const CWriteBacklog::SEntry &entry : chunk) {
        SWaiting w = makeWaiting(entry.request, seq++);
        w.atMs = entry.atMs;
        insertFollowUp(std::move(w));
    }
    syncBacklogActive();
}

QList<DB_UNI::SDbRequstParams> CDbAbstractGroupConnectionHandler::waitingWritesOf(const SDbLaneKey &lane)
{
    QList<DB_UNI::SDbRequstParams> out;
    if (!backlogActive.load(std::memory_order_relaxed))
        return out;
    QMutexLocker queueLocker(&queueMutex);
    // Those moved to the queue are older than those still in the backlog.
    const auto queued = lanes.constFind(lane);
    if (queued != lanes.constEnd() && queued->waitingFollowUps > 0) {
        for (const SWaiting &w : followUps) {
            if (!w.write)
                continue;
            for (int i = 0; i < w.laneCount; ++i) {
                if (w.lanes[i] == lane) {
                    out.append(w.request);
                    break;
                }
            }
        }
    }
    backlog.appendWritesOf(lane, out);
    return out;
}
