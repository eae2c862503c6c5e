#include "db/framework/db_worker_pool.h"

#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <chrono>
#include <cmath>

CDbAbstractGroupConnectionHandler::CDbAbstractGroupConnectionHandler(const DB_UNI::SDbGroupConnectionInfo &info,
                                                                     QObject *parent)
    : DB_UNI::CCommonDbClass(parent), groupInfo(info)
{
    // The record is handed to a worker by a queued call by name.
    qRegisterMetaType<DB_UNI::SDbRequstParams>("DB_UNI::SDbRequstParams");
    // An outage of its own until the database's is shared with it.
    outage = std::make_shared<CDatabaseOutage>();
    outage->join(this, true);
}

namespace {

qint64 steadyUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString cancellingLine(int kind)
{
    return QStringLiteral("Request queue is too big, cancelling old request[") + QString::number(kind) +
           QStringLiteral("]");
}

}  // namespace

int CDbAbstractGroupConnectionHandler::takeAlongLaneShare = 32;
int CDbAbstractGroupConnectionHandler::turnAwayReportMs = 10000;
int CDbAbstractGroupConnectionHandler::raisedQueueSize = 8000;
int CDbAbstractGroupConnectionHandler::raisedDrainMs = 2000;
int CDbAbstractGroupConnectionHandler::writeRetryMs = 1000;
int CDbAbstractGroupConnectionHandler::writeFailureSummaryMs = 60000;

void CDbAbstractGroupConnectionHandler::setQueueBoundRaised(bool raised)
{
    QMutexLocker queueLocker(&queueMutex);
    if (raised == boundRaised)
        return;
    boundRaised = raised;
    boundLoweredAtMs = raised ? -1 : dbSteadyMs();
}

qsizetype CDbAbstractGroupConnectionHandler::queueBound(qint64 nowMs)
{
    if (boundRaised || raisedWhileUnreadable())
        return qMax(raisedQueueSize, maxQueueSize);
    if (boundLoweredAtMs >= 0) {
        // What came during the stall is served before the plain bound applies again.
        if (queuedCount() > maxQueueSize && nowMs - boundLoweredAtMs < raisedDrainMs)
            return qMax(raisedQueueSize, maxQueueSize);
        boundLoweredAtMs = -1;
    }
    return maxQueueSize;
}

CDbAbstractGroupConnectionHandler::SWaiting
CDbAbstractGroupConnectionHandler::makeWaiting(const DB_UNI::SDbRequstParams &request, qint64 seq) const
{
    SWaiting w;
    w.request = request;
    w.seq = seq;
    w.laneCount = qBound(-1, requestLanes(request, w.lanes), 2);
    if (request.opensWork)
        w.uplink = uplinkKey(request);
    w.servedByDefault = servedByDefault(request);
    w.dispensable = dispensable(request);
    w.last = request.servedLast;
    w.write = heldInBacklog(request);
    w.refused = w.write && refusedWhileWritesFail(request);
    return w;
}

void CDbAbstractGroupConnectionHandler::countWaiting(const SWaiting &w, bool isNew, int delta)
{
    if (w.laneCount == 0 && !isNew)
        waitingBarriers += delta;
    if (w.last && isNew)
        waitingLast += delta;
    for (int i = 0; i < w.laneCount; ++i) {
        SLaneState &lane = lanes[w.lanes[i]];
        (isNew ? lane.waitingNew : lane.waitingFollowUps) += delta;
        if (!lane.holder && lane.held == 0 && lane.waitingNew == 0 && lane.waitingFollowUps == 0)
            lanes.remove(w.lanes[i]);
    }
}

void CDbAbstractGroupConnectionHandler::insertFollowUp(SWaiting &&w)
{
    countWaiting(w, false, 1);
    if (followUps.empty() || followUps.back().seq < w.seq) {
        followUps.push_back(std::move(w));
        return;
    }
    const auto at = std::upper_bound(followUps.begin(), followUps.end(), w.seq,
                                     [](qint64 seq, const SWaiting &e) { return seq < e.seq; });
    followUps.insert(at, std::move(w));
}

double CDbAbstractGroupConnectionHandler::expectedFollowUps(qint64 nowMs)
{
    if (nowMs > admissionDebtAtMs) {
        const double fade = std::exp(-double(nowMs - admissionDebtAtMs) / admissionDebtFadeMs);
        admissionDebt *= fade;
        laterDebt *= fade;
    }
    admissionDebtAtMs = nowMs;
    // What the workers serve meanwhile makes room for those that come later. (An uplink admitted
    // after waiting long brings all of its follow-ups soon, see admit().) The pace is measured
    // per worker; the workers serve side by side.
    const double workers = qMax(1, workerCount.load(std::memory_order_relaxed));
    const double served = servicePerSecond * workers * admissionHorizonMs / 1000.0;
    return admissionDebt + qMax(0.0, laterDebt - served);
}

int CDbAbstractGroupConnectionHandler::owedRoom(qint64 nowMs)
{
    // The follow-ups of uplinks already admitted may pass the bound by what is still expected of
    // them (at most the bound again): the admission's estimate can fall short in a burst, and
    // cancelling them would lose uplinks half way. Not while the database is away: nothing is
    // served then, and the bound keeps its plain meaning.
    if (waitingForDb.load(std::memory_order_relaxed))
        return 0;
    expectedFollowUps(nowMs);
    return int(qMin(double(maxQueueSize), std::ceil(admissionDebt + laterDebt)));
}

int CDbAbstractGroupConnectionHandler::waitingFollowUps()
{
    QMutexLocker queueLocker(&queueMutex);
    return int(followUps.size());
}

void CDbAbstractGroupConnectionHandler::admit(SWaiting &w, qint64 nowMs)
{
    w.request.opensWork = false;
    if (!w.uplink)
        return;
    SAdmission &admission = admissions[w.uplink];
    if (!admission.admitted || nowMs - admission.atMs > copyWindowMs) {
        admission.admitted = true;
        admittedUplinks.fetch_add(1, std::memory_order_relaxed);
        expectedFollowUps(nowMs);
        // One that waited long finds its collection window closed as soon as its lookups are
        // answered: its later follow-ups come at once as well.
        if (nowMs - w.atMs > admissionHorizonMs) {
            admissionDebt += followUpsPerAdmission;
        } else {
            admissionDebt += followUpsPerUplink;
            laterDebt += followUpsPerAdmission - followUpsPerUplink;
        }
        ++countedAdmissions;
    }
    admission.atMs = nowMs;
    // The other copies of an admitted uplink are follow-ups of its work.
    const quint64 uplink = w.uplink;
    for (auto it = newWork.begin(); it != newWork.end();) {
        if (it->uplink != uplink) {
            ++it;
            continue;
        }
        SWaiting copy = std::move(*it);
        it = newWork.erase(it);
        countWaiting(copy, true, -1);
        copy.request.opensWork = false;
        copy.copyOfAdmitted = true;
        insertFollowUp(std::move(copy));
    }
}

void CDbAbstractGroupConnectionHandler::promoteLanes(const SWaiting &w, qint64 nowMs)
{
    bool any = false;
    for (int i = 0; i < w.laneCount && !any; ++i) {
        const auto lane = lanes.constFind(w.lanes[i]);
        any = lane != lanes.constEnd() && lane->waitingNew > 0;
    }
    if (!any)
        return;
    // A lane keeps its order: first lookups sent before this follow-up of the same device run
    // before it, so they are admitted with it.
    for (auto it = newWork.begin(); it != newWork.end();) {
        bool shared = false;
        for (int i = 0; i < it->laneCount && !shared; ++i)
            for (int j = 0; j < w.laneCount && !shared; ++j)
                shared = it->lanes[i] == w.lanes[j];
        if (!shared) {
            ++it;
            continue;
        }
        SWaiting promoted = std::move(*it);
        it = newWork.erase(it);
        countWaiting(promoted, true, -1);
        admit(promoted, nowMs);
        insertFollowUp(std::move(promoted));
        it = newWork.begin();  // admit may have moved copies
    }
}

void CDbAbstractGroupConnectionHandler::turnAway(qint64 nowMs)
{
    SWaiting w = std::move(newWork.front());
    newWork.pop_front();
    countWaiting(w, true, -1);
    const bool dbDown = waitingForDb.load(std::memory_order_relaxed);
    if (dbDown)
        dbLog(1, cancellingLine(w.request.reqType));
    turnedAwayCopies.fetch_add(1, std::memory_order_relaxed);
    if (!w.uplink) {
        turnedAwayUplinks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    SAdmission &admission = admissions[w.uplink];
    if (admission.atMs == 0)
        turnedAwayUplinks.fetch_add(1, std::memory_order_relaxed);
    admission.admitted = false;
    admission.atMs = nowMs;
    // Its other copies go with it: an uplink is either admitted or turned away as a whole.
    for (auto it = newWork.begin(); it != newWork.end();) {
        if (it->uplink != w.uplink) {
            ++it;
            continue;
        }
        countWaiting(*it, true, -1);
        if (dbDown)
            dbLog(1, cancellingLine(it->request.reqType));
        turnedAwayCopies.fetch_add(1, std::memory_order_relaxed);
        it = newWork.erase(it);
    }
}

// Back under the bound, in the order of what costs least: a check of an unknown gateway, a new
// uplink, what costs no uplink, then the oldest admitted request.
void CDbAbstractGroupConnectionHandler::trimToBound(qint64 now, QList<DB_UNI::SDbRequstParams> &cancelled)
{
    const qsizetype bound = queueBound(now);
    while (queuedCount() > bound) {
        if (dropServedLast(cancelled))
            continue;
        if (!newWork.empty()) {
            turnAway(now);
            continue;
        }
        // Past the bound by no more than admitted uplinks are owed, only what costs no uplink goes.
        if (!cancelOne(cancelled, queuedCount() <= bound + owedRoom(now)))
            break;
    }
}

bool CDbAbstractGroupConnectionHandler::dropServedLast(QList<DB_UNI::SDbRequstParams> &cancelled)
{
    if (waitingLast <= 0)
        return false;
    const auto victim = std::find_if(newWork.begin(), newWork.end(), [](const SWaiting &w) { return w.last; });
    if (victim == newWork.end())
        return false;
    countWaiting(*victim, true, -1);
    if (waitingForDb.load(std::memory_order_relaxed))
        dbLog(1, cancellingLine(victim->request.reqType));
    cancelled.append(victim->request);
    answeredByDefault.fetch_add(1, std::memory_order_relaxed);
    newWork.erase(victim);
    return true;
}

bool CDbAbstractGroupConnectionHandler::cancelOne(QList<DB_UNI::SDbRequstParams> &cancelled, bool spareOnly)
{
    // Writes moved from the backlog are never cancelled: they go back to it, and come again when
    // the queue has room.
    if (backlogActive.load() && !spareOnly &&
        std::any_of(followUps.begin(), followUps.end(), [](const SWaiting &w) { return w.write; })) {
        writesBackToBacklog({}, cancelled);
        syncBacklogActive();
        return true;
    }
    // First what costs no uplink: a gateway check (its last one serves), a link sample, a further
    // copy of an uplink already admitted; only then the oldest admitted work.
    auto victim = std::find_if(followUps.begin(), followUps.end(), [this](const SWaiting &w) {
        return (w.servedByDefault || w.dispensable || w.copyOfAdmitted) && !keptForDrain(w);
    });
    const bool spare = victim != followUps.end();
    if (!spare && spareOnly)
        return false;
    if (!spare)
        victim = followUps.begin();
    countWaiting(*victim, false, -1);
    // A write taken is lost after all: its requester's view of what is stored goes with it.
    if (victim->write)
        writeLost(victim->request);
    // Counted in the interval line under load; the old line per request while the database is down.
    if (!spare || waitingForDb.load(std::memory_order_relaxed))
        dbLog(1, cancellingLine(victim->request.reqType));
    if (!spare || victim->servedByDefault)
        cancelled.append(victim->request);
    if (!spare) {
        ++cancelledByKind[victim->request.reqType];
        cancelledAdmitted.fetch_add(1, std::memory_order_relaxed);
    }
    if (victim->servedByDefault)
        answeredByDefault.fetch_add(1, std::memory_order_relaxed);
    else if (victim->copyOfAdmitted)
        turnedAwayCopies.fetch_add(1, std::memory_order_relaxed);
    else if (victim->dispensable && !droppedFromBacklog(*victim))
        droppedDispensable.fetch_add(1, std::memory_order_relaxed);
    followUps.erase(victim);
    return true;
}

void CDbAbstractGroupConnectionHandler::trimAdmissions(qint64 nowMs)
{
    if (admissions.size() < 4096 || nowMs - admissionsTrimmedMs < 1000)
        return;
    admissionsTrimmedMs = nowMs;
    for (auto it = admissions.begin(); it != admissions.end();) {
        if (nowMs - it->atMs > admissionMemoryMs)
            it = admissions.erase(it);
        else
            ++it;
    }
}

bool CDbAbstractGroupConnectionHandler::enqueue(SWaiting &&w, qint64 now, QList<DB_UNI::SDbRequstParams> &cancelled)
{
    bool asNew = w.uplink != 0 || w.last;
    if (w.uplink != 0) {
        const auto known = admissions.constFind(w.uplink);
        if (known != admissions.constEnd() &&
            now - known->atMs <= (known->admitted ? copyWindowMs : turnAwayMemoryMs)) {
            if (!known->admitted) {
                // A copy of an uplink already turned away.
                turnedAwayCopies.fetch_add(1, std::memory_order_relaxed);
                if (waitingForDb.load(std::memory_order_relaxed))
                    dbLog(1, cancellingLine(w.request.reqType));
                return false;
            }
            asNew = false;  // a copy of an admitted uplink: follow-up work
            w.copyOfAdmitted = true;
        }
    }
    if (asNew) {
        countWaiting(w, true, 1);
        newWork.push_back(std::move(w));
    } else {
        w.request.opensWork = false;
        if (w.laneCount > 0)
            promoteLanes(w, now);
        insertFollowUp(std::move(w));
    }
    trimToBound(now, cancelled);
    return true;
}

bool CDbAbstractGroupConnectionHandler::writeWaits(qint64 seq) const
{
    if (backlog.holds(seq))
        return true;
    // The follow-ups are in their order: the newest, the usual place of a write just queued, last.
    if (!followUps.empty() && followUps.back().seq == seq)
        return true;
    const auto at = std::lower_bound(followUps.begin(), followUps.end(), seq,
                                     [](const SWaiting &e, qint64 s) { return e.seq < s; });
    return at != followUps.end() && at->seq == seq;
}

bool CDbAbstractGroupConnectionHandler::makeRequest(const DB_UNI::SDbRequstParams &reqParams)
{
    QString errText;
    if (!verifRequestParams(reqParams, errText)) {
        dbLog(2, QStringLiteral("Invalid request params: ") + errText);
        return false;
    }

    QList<DB_UNI::SDbRequstParams> cancelled;
    bool tryNow = false;
    bool spilled = false;
    {
        SWaiting w = makeWaiting(reqParams, 0);
        const qint64 now = dbSteadyMs();
        QMutexLocker queueLocker(&queueMutex);
        // Its own identity, whatever it has in common with others: an answer given elsewhere is
        // matched to it alone. Given in the queue's order, which the write journal keeps.
        w.request.id = DB_UNI::SDbRequstParams::newId();
        w.seq = nextSeq++;
        w.atMs = now;
        const qint64 seq = w.seq;
        const bool write = w.write;
        trimAdmissions(now);
        if (w.write && backlogActive.load()) {
            // Behind the writes that wait. A user's write while writes fail has a try of its own at
            // once (another program's lock may have just ended): when it fails, the user's writes
            // in the backlog are refused. A full budget refuses new work at once (cancelled).
            tryNow = backlogWrite(std::move(w), cancelled, spilled);
        } else {
            // Until the journal is emptied every write goes to it too: it then holds all that came
            // after the writes it kept, and a start that stores them leaves nothing older on top.
            if (w.write && journal && journal->recordCount() > 0)
                journalWrite(w.request, false);
            if (!enqueue(std::move(w), now, cancelled))
                return true;
        }
        // Only what will run, or waits in memory or the journal to, is told as taken: a write
        // refused or dropped at the door never is.
        if (write && (spilled || writeWaits(seq)))
            writeTaken(reqParams);
        deepestWaiting = qMax(deepestWaiting, queuedCount());
    }
    // Answered with no lock of the queue held: a receiver answered directly may send again.
    if (!cancelled.isEmpty())
        answerCancelled(cancelled);
    if (tryNow && !userTryPosted.exchange(true)) {
        QMetaObject::invokeMethod(this, [this]() {
            userTryPosted.store(false);
            onWriteRetry();
        }, Qt::QueuedConnection);
        return true;
    }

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

bool CDbAbstractGroupConnectionHandler::mayRun(const SWaiting &w, CDbAbstractConnectionRoutine *worker,
                                               const QList<SDbLaneKey> &claimed) const
{
    if (w.laneCount == 0) {
        // Runs with nothing else running, after everything sent before it.
        if (!claimed.isEmpty())
            return false;
        for (auto it = running.constBegin(); it != running.constEnd(); ++it)
            if (it.key() != worker && it.value().requests > it.value().beside)
                return false;
        return true;
    }
    for (int i = 0; i < w.laneCount; ++i) {
        if (claimed.contains(w.lanes[i]))
            return false;
        const auto lane = lanes.constFind(w.lanes[i]);
        if (lane != lanes.constEnd() && lane->holder && lane->holder != worker)
            return false;
    }
    return true;
}

qsizetype CDbAbstractGroupConnectionHandler::pick(CDbAbstractConnectionRoutine *worker, bool &fromNew)
{
    fromNew = false;
    admissionHeld = false;
    if (barrierHolder && barrierHolder != worker)
        return -1;
    QList<SDbLaneKey> claimed;  // lanes of requests passed over: nothing later of theirs overtakes them
    const qint64 now = dbSteadyMs();
    for (size_t i = 0; i < followUps.size(); ++i) {
        const SWaiting &w = followUps[i];
        if (w.copyOfAdmitted && w.uplink) {
            const auto admission = admissions.constFind(w.uplink);
            if (admission != admissions.constEnd() && admission->admitted && now - admission->atMs > lateCopyMs) {
                countWaiting(w, false, -1);
                turnedAwayCopies.fetch_add(1, std::memory_order_relaxed);
                followUps.erase(followUps.begin() + qsizetype(i));
                --i;
                continue;
            }
        }
        if (mayRun(w, worker, claimed))
            return qsizetype(i);
        if (w.laneCount == 0)
            return -1;  // nothing overtakes a waiting request that needs everything
        for (int k = 0; k < w.laneCount; ++k)
            claimed.append(w.lanes[k]);
    }
    if (waitingBarriers > 0 || newWork.empty())
        return -1;
    // New uplinks only when no admitted work can go, and only as many as the queue can take the
    // follow-ups of; never ahead of a follow-up of their lane.
    // Answers held back by the worker bring their follow-ups later: nothing new meanwhile.
    const double limit = boundRaised ? admitLimit * qMax(raisedQueueSize, maxQueueSize) / maxQueueSize : admitLimit;
    admissionHeld = answersHeldBack.load(std::memory_order_relaxed) ||
                    double(followUps.size()) + expectedFollowUps(dbSteadyMs()) >= limit;
    if (admissionHeld)
        return -1;
    qsizetype lastFree = -1;  // the oldest request served last that may run, taken only when no uplink can
    for (size_t i = 0; i < newWork.size(); ++i) {
        const SWaiting &w = newWork[i];
        bool free = mayRun(w, worker, claimed);
        for (int k = 0; free && k < w.laneCount; ++k) {
            const auto lane = lanes.constFind(w.lanes[k]);
            free = lane == lanes.constEnd() || lane->waitingFollowUps == 0;
        }
        if (free && w.last) {
            if (lastFree < 0)
                lastFree = qsizetype(i);
            continue;
        }
        if (free) {
            fromNew = true;
            return qsizetype(i);
        }
        for (int k = 0; k < w.laneCount; ++k)
            claimed.append(w.lanes[k]);
    }
    fromNew = lastFree >= 0;
    return lastFree;
}

qsizetype CDbAbstractGroupConnectionHandler::pickPassing(CDbAbstractConnectionRoutine *worker, bool &fromNew)
{
    fromNew = false;
    // A silent database would hold the worker too: only the tries of the writes go to it.
    if ((barrierHolder && barrierHolder != worker) || notAnswering.load(std::memory_order_relaxed))
        return -1;
    // A read applies the writes of its lanes that wait (waitingWritesOf): it passes them all.
    const QList<SDbLaneKey> claimed;
    for (int pass = 0; pass < 2; ++pass) {
        const std::deque<SWaiting> &queue = pass == 0 ? followUps : newWork;
        for (size_t i = 0; i < queue.size(); ++i) {
            const SWaiting &w = queue[i];
            if (!passesWaitingWrites(w.request))
                continue;
            bool may = w.laneCount != 0 ? mayRun(w, worker, claimed) : true;
            // One that may touch anything runs with nothing else running.
            for (auto it = running.constBegin(); may && w.laneCount == 0 && it != running.constEnd(); ++it)
                may = it.key() == worker || it.value().requests <= it.value().beside;
            if (may) {
                fromNew = pass == 1;
                return qsizetype(i);
            }
        }
    }
    return -1;
}

CDbAbstractGroupConnectionHandler::SWaiting
CDbAbstractGroupConnectionHandler::take(qsizetype index, bool fromNew, CDbAbstractConnectionRoutine *worker)
{
    std::deque<SWaiting> &from = fromNew ? newWork : followUps;
    SWaiting w = std::move(from[size_t(index)]);
    from.erase(from.begin() + index);
    countWaiting(w, fromNew, -1);
    if (fromNew) {
        admit(w, dbSteadyMs());
    } else if (!w.servedByDefault) {
        if (admissionDebt >= 1.0)
            admissionDebt -= 1.0;
        else
            laterDebt = qMax(0.0, laterDebt - 1.0);
        ++countedFollowUps;
    }
    if (countedAdmissions >= 200) {
        const double counted = double(countedFollowUps) / double(countedAdmissions);
        followUpsPerAdmission =
            qBound(followUpsPerUplink, (followUpsPerAdmission + counted) / 2.0, maxFollowUpsPerUplink);
        countedAdmissions = 0;
        countedFollowUps = 0;
    }
    if (worker) {
        SRunning &run = running[worker];
        if (run.requests++ == 0) {
            run.sinceUs = steadyUs();
            const int parallel = int(running.size());
            if (parallel > peakParallel.load(std::memory_order_relaxed))
                peakParallel.store(parallel, std::memory_order_relaxed);
        }
        if (w.laneCount == 0)
            barrierHolder = worker;
        QList<SDbLaneKey> &held = heldLanes[worker];
        for (int i = 0; i < w.laneCount; ++i) {
            SLaneState &lane = lanes[w.lanes[i]];
            if (lane.held == 0)
                ++run.lanes;
            lane.holder = worker;
            ++lane.held;
            held.append(w.lanes[i]);
        }
    }
    return w;
}

bool CDbAbstractGroupConnectionHandler::releaseHeld(CDbAbstractConnectionRoutine *worker)
{
    bool heldAny = barrierHolder == worker;
    if (heldAny)
        barrierHolder = nullptr;
    const QList<SDbLaneKey> held = heldLanes.take(worker);
    heldAny = heldAny || !held.isEmpty();
    for (const SDbLaneKey &key : held) {
        auto lane = lanes.find(key);
        if (lane == lanes.end())
            continue;
        if (--lane->held <= 0) {
            lane->held = 0;
            lane->holder = nullptr;
            if (lane->waitingNew == 0 && lane->waitingFollowUps == 0)
                lanes.erase(lane);
        }
    }
    return heldAny;
}

void CDbAbstractGroupConnectionHandler::takenAlongDone(CDbAbstractConnectionRoutine *worker)
{
    {
        QMutexLocker queueLocker(&queueMutex);
        auto run = running.find(worker);
        const bool newlyBeside = run != running.end() && run->beside != run->requests;
        if (run != running.end())
            run->beside = run->requests;
        if ((!releaseHeld(worker) && !newlyBeside) || queuedCount() == 0)
            return;
    }
    // What waited for those lanes (or for the barrier) goes to the other workers now.
    if (groupInfo.maxConnections > 1 && !dispatchPosted.exchange(true))
        QMetaObject::invokeMethod(this, &CDbAbstractGroupConnectionHandler::onRequestEnqueued, Qt::QueuedConnection);
}

void CDbAbstractGroupConnectionHandler::requestsDone(CDbAbstractConnectionRoutine *worker)
{
    QMutexLocker queueLocker(&queueMutex);
    if (probeWorker == worker)
        probeWorker = nullptr;
    releaseHeld(worker);
    const SRunning run = running.take(worker);
    // A long run beside the others says nothing about the pace of one request.
    if (run.requests > run.returned && run.beside == 0) {
        measuredBusyUs += qMax<qint64>(1, steadyUs() - run.sinceUs);
        measuredRequests += run.requests - run.returned;
        // A tenth of a second of work per measure: short runs say little about the pace.
        if (measuredBusyUs >= 100000) {
            const double pace = double(measuredRequests) * 1e6 / double(measuredBusyUs);
            servicePerSecond = servicePerSecond > 0 ? 0.7 * servicePerSecond + 0.3 * pace : pace;
            measuredBusyUs = 0;
            measuredRequests = 0;
        }
    }
}

CDbAbstractConnectionRoutine *CDbAbstractGroupConnectionHandler::workerOfThisThread()
{
    QMutexLocker locker(&connectionsMutex);
    QThread *current = QThread::currentThread();
    for (const QPointer<CDbAbstractConnectionRoutine> &routine : std::as_const(routines))
        if (routine && routine->thread() == current)
            return routine.data();
    return nullptr;
}

int CDbAbstractGroupConnectionHandler::idleWorkersBut(CDbAbstractConnectionRoutine *worker)
{
    QMutexLocker locker(&connectionsMutex);
    int idle = 0;
    for (const QPointer<CDbAbstractConnectionRoutine> &routine : std::as_const(routines))
        if (routine && routine.data() != worker && !routine->getPrepareForDelete() &&
            routine->getConnectionState() == DB_UNI::DbState_connected && !routine->isBusy())
            ++idle;
    return idle;
}

bool CDbAbstractGroupConnectionHandler::takeWaitingRequest(bool (*accept)(const DB_UNI::SDbRequstParams &),
                                                           DB_UNI::SDbRequstParams &out, qint64 queuedBefore)
{
    CDbAbstractConnectionRoutine *worker = workerOfThisThread();
    QMutexLocker queueLocker(&queueMutex);
    const qsizetype waiting = queuedCount();
    // While writes fail, what passes the waiting writes runs alone; only a try takes more.
    if (waiting == 0 || (writeOutage.load() && probeWorker != worker))
        return false;
    // What idle workers can start at once is left to them.
    const int idle = maxWorkers() > 1 ? idleWorkersBut(worker) : 0;
    if (maxWorkers() > 1 && waiting <= idle)
        return false;
    bool fromNew = false;
    const auto run = running.constFind(worker);
    const bool shareLanes = idle > 0 && run != running.constEnd() && run->lanes >= takeAlongLaneShare;
    const qsizetype index = shareLanes ? pickOwnLane(worker) : pick(worker, fromNew);
    const SWaiting *w = index < 0 ? nullptr : &(fromNew ? newWork : followUps)[size_t(index)];
    if (!w || w->seq >= queuedBefore || !accept(w->request))
        return false;
    out = take(index, fromNew, worker).request;
    return true;
}

bool CDbAbstractGroupConnectionHandler::takeHeldLaneRequest(bool (*accept)(const DB_UNI::SDbRequstParams &),
                                                            DB_UNI::SDbRequstParams &out)
{
    // With one worker nothing else could take them: the group ends at its limits.
    if (groupInfo.maxConnections <= 1)
        return false;
    CDbAbstractConnectionRoutine *worker = workerOfThisThread();
    QMutexLocker queueLocker(&queueMutex);
    if (writeOutage.load() && probeWorker != worker)
        return false;
    const qsizetype index = worker ? pickOwnLane(worker) : -1;
    if (index < 0 || !accept(followUps[size_t(index)].request))
        return false;
    out = take(index, false, worker).request;
    return true;
}

qsizetype CDbAbstractGroupConnectionHandler::pickOwnLane(CDbAbstractConnectionRoutine *worker)
{
    if (heldLanes.value(worker).isEmpty())
        return -1;
    QList<SDbLaneKey> claimed;  // lanes of requests passed over: nothing later of theirs overtakes them
    for (size_t i = 0; i < followUps.size(); ++i) {
        const SWaiting &w = followUps[i];
        if (w.laneCount == 0)
            return -1;
        // Its lanes are this worker's, or free beside one of this worker's (an allocation of another
        // device in the same address block): no other worker could run it before this COMMIT.
        bool own = w.laneCount > 0;  // a request needing no order is no lane's
        bool holdsOne = false;
        for (int k = 0; own && k < w.laneCount; ++k) {
            const auto lane = lanes.constFind(w.lanes[k]);
            const CDbAbstractConnectionRoutine *holder = lane != lanes.constEnd() ? lane->holder : nullptr;
            own = (holder == worker || !holder) && !claimed.contains(w.lanes[k]);
            holdsOne = holdsOne || holder == worker;
        }
        if (own && holdsOne)
            return qsizetype(i);
        for (int k = 0; k < w.laneCount; ++k)
            claimed.append(w.lanes[k]);
    }
    return -1;
}

QList<DB_UNI::SDbRequstParams>
CDbAbstractGroupConnectionHandler::returnRequests(const QList<DB_UNI::SDbRequstParams> &requests)
{
    QList<DB_UNI::SDbRequstParams> cancelled;
    const qint64 now = dbSteadyMs();
    CDbAbstractConnectionRoutine *worker = workerOfThisThread();
    QMutexLocker queueLocker(&queueMutex);
    // Handed out already, so admitted: they go back before everything, in their order. They did
    // not run: the worker's pace does not count them.
    if (worker) {
        auto run = running.find(worker);
        if (run != running.end())
            run->returned += int(requests.size());
    }
    frontSeq -= requests.size();
    QList<SWaiting> writes;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        // A probe that could not run is simply not made again: the next lookup brings another.
        if (requests.at(i).probe)
            continue;
        SWaiting w = makeWaiting(requests.at(i), frontSeq + i);
        w.request.opensWork = false;
        w.uplink = 0;
        // While writes fail or drain, the writes wait in the backlog again (what the queue holds of
        // it too): a run that failed is about to say so.
        if (w.write && (writeOutage.load() || outageOpen()))
            writes.append(std::move(w));
        else
            insertFollowUp(std::move(w));
    }
    if (!writes.isEmpty())
        writesBackToBacklog(writes, cancelled);
    trimToBound(now, cancelled);
    return cancelled;
}

void CDbAbstractGroupConnectionHandler::onWorkerConnectState(bool connected)
{
    workerConnectionChanged(connected);
}

void CDbAbstractGroupConnectionHandler::onRequestEnqueued()
{
    dispatchPosted.store(false);
    {
        QMutexLocker queueLocker(&queueMutex);
        if (backlogActive.load())
            feedFromBacklog(false);
        if (queuedCount() == 0)
            return;
    }
    // Taken with no lock of the queue held: a new worker opens its connection first, and no
    // requester waits for that.
    const QPointer<CDbAbstractConnectionRoutine> worker = getFreeConnection();
    if (!worker)
        return;
    CDbAbstractConnectionRoutine *target = worker.data();
    QMutexLocker queueLocker(&queueMutex);
    if (queuedCount() == 0) {
        // The workers took everything meanwhile.
        target->releaseUnused();
        return;
    }
    if (target->getConnectionState() == DB_UNI::DbState_disconnected) {
        // The requests wait in the queue; the worker's reconnect brings them out again. (A worker
        // without any connection object still refuses them itself.)
        target->releaseUnused();
        // Before the first opening this line says it; later the outage's lines do.
        if (!waitingForDb.exchange(true) && (lostLogged = !connectedOnce.load()))
            dbLog(1, QStringLiteral("Connection to DB is lost, requests wait for it"));
        return;
    }
    connectedOnce.store(true, std::memory_order_relaxed);
    if (waitingForDb.exchange(false) && std::exchange(lostLogged, false))
        dbLog(0, QStringLiteral("Connection to DB is back, %1 waiting requests run").arg(queuedCount()));
    // While writes fail, the queue runs once per retry (the run tries the oldest waiting writes);
    // between the tries only what passes the waiting writes runs.
    const bool writesHeld = writeOutage.load() && !writeProbe.exchange(false);
    bool fromNew = false;
    const qsizetype index = writesHeld ? pickPassing(target, fromNew) : pick(target, fromNew);
    if (index >= 0 && writeOutage.load() && !writesHeld)
        probeWorker = target;
    if (index < 0) {
        // Everything waiting belongs to lanes busy elsewhere: their end brings the next dispatch.
        // New uplinks held back for the follow-ups expected are looked at again shortly.
        target->releaseUnused();
        if (admissionHeld && !dispatchPosted.exchange(true))
            QTimer::singleShot(20, this, &CDbAbstractGroupConnectionHandler::onRequestEnqueued);
        return;
    }
    // A functor call: no lookup by name, and the record is moved into the posted call once.
    if (!QMetaObject::invokeMethod(
            target, [target, request = take(index, fromNew, target).request]() { target->makeRequest(request); },
            Qt::QueuedConnection))
        dbLog(2, QStringLiteral("Невозможно сформировать invokeMethod!"));
    // Requests that rode on this dispatch go to the next free worker (or wait for a free()).
    if (groupInfo.maxConnections > 1 && queuedCount() > 0 && !dispatchPosted.exchange(true))
        QMetaObject::invokeMethod(this, &CDbAbstractGroupConnectionHandler::onRequestEnqueued, Qt::QueuedConnection);
}

void CDbAbstractGroupConnectionHandler::reportTurnedAway()
{
    const qint64 uplinks = turnedAwayUplinks.load(std::memory_order_relaxed);
    const qint64 copies = turnedAwayCopies.load(std::memory_order_relaxed);
    const qint64 admitted = admittedUplinks.load(std::memory_order_relaxed);
    const qint64 byDefault = answeredByDefault.load(std::memory_order_relaxed);
    const qint64 samples = droppedDispensable.load(std::memory_order_relaxed);
    const qint64 cancelled = cancelledAdmitted.load(std::memory_order_relaxed);
    // One line per interval in which uplinks were turned away, and one more (nothing turned away)
    // that closes the episode with the totals the work admitted meanwhile came to.
    const bool turning = uplinks != reportedUplinks || copies != reportedCopies || byDefault != reportedByDefault ||
                         samples != reportedDispensable || cancelled != reportedCancelled;
    if (!turning && !reportTrailing)
        return;
    reportTrailing = turning;
    dbLog(1, QStringLiteral("Uplinks turned away at the database queue: %1 in the last %2 s (%3 copies, %4 "
                            "gateway checks answered from the last one, %5 link samples dropped); since start %6 "
                            "turned away, %7 admitted")
                 .arg(uplinks - reportedUplinks)
                 .arg(double(turnAwayReportMs) / 1000.0)
                 .arg(copies - reportedCopies)
                 .arg(byDefault - reportedByDefault)
                 .arg(samples - reportedDispensable)
                 .arg(uplinks)
                 .arg(admitted) + cancelledTotals(cancelled));
    reportedCancelled = cancelled;
    reportedDispensable = samples;
    reportedUplinks = uplinks;
    reportedCopies = copies;
    reportedByDefault = byDefault;
}

QString CDbAbstractGroupConnectionHandler::cancelledTotals(qint64 cancelled)
{
    // Admitted work cancelled at the bound (a database away too long) may have cost an uplink its row.
    if (cancelled == 0)
        return QString();
    QStringList kinds;
    const QMap<int, qint64> byKind = cancelledAtBoundByKind();
    for (auto it = byKind.cbegin(); it != byKind.cend(); ++it)
        kinds << requestKindName(it.key()) + QLatin1Char(' ') + QString::number(it.value());
    return QStringLiteral("; admitted requests cancelled at the bound: %1 in the last %2 s, since start %3 (%4)")
        .arg(cancelled - reportedCancelled)
        .arg(double(turnAwayReportMs) / 1000.0)
        .arg(cancelled)
        .arg(kinds.join(QStringLiteral(", ")));
}

QMap<int, qint64> CDbAbstractGroupConnectionHandler::cancelledAtBoundByKind()
{
    QMutexLocker queueLocker(&queueMutex);
    return cancelledByKind;
}

QPointer<CDbAbstractConnectionRoutine> CDbAbstractGroupConnectionHandler::getFreeConnection()
{
    {
        QMutexLocker locker(&connectionsMutex);
        bool oneOnly = false;
        for (const QPointer<CDbAbstractConnectionRoutine> &routine : std::as_const(routines))
            oneOnly = oneOnly || (routine && !routine->allowsOtherWorkers());
        oneWorkerOnly.store(oneOnly, std::memory_order_relaxed);
        const int limit = maxWorkers();
        int counted = 0;
        for (const QPointer<CDbAbstractConnectionRoutine> &routine : std::as_const(routines)) {
            if (!routine)
                continue;
            if (++counted > limit)
                break;
            if (!routine->isBusy()) {
                routine->setBusy();
                return routine;
            }
        }
        if (routines.size() >= limit)
            return nullptr;
    }
    // A new worker opens its connection before it is made (a new server process on PostgreSQL):
    // the workers and requesters reading the list meanwhile do not wait. Added by this thread only.
    CDbAbstractConnectionRoutine *created = tryToCreateConnection();
    if (!created) {
        dbLog(2, QStringLiteral("Invalid ConnectionRoutine creating!"));
        return nullptr;
    }
    QMutexLocker locker(&connectionsMutex);
    if (routines.isEmpty())
        connect(created, &CDbAbstractConnectionRoutine::connectStateChanged, this,
                &CDbAbstractGroupConnectionHandler::connectStateChanged);
    routines.append(created);
    workerCount.store(int(routines.size()), std::memory_order_relaxed);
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
        workerCount.store(int(routines.size()), std::memory_order_relaxed);
    }
    if (!reportTimer) {
        reportTimer = new QTimer(this);
        reportTimer->setInterval(turnAwayReportMs);
        connect(reportTimer, &QTimer::timeout, this, &CDbAbstractGroupConnectionHandler::reportTurnedAway);
        reportTimer->start();
    }
    // The first opening has been tried, before this pool heard of it: a server that has what its
    // last run knew serves from that at once when it failed.
    // Posted twice: after what its owner posts as it starts it (the watch's database name).
    if (lastRunKnown.load())
        QMetaObject::invokeMethod(this, [this]() {
            QMetaObject::invokeMethod(this, [this]() {
                if (!connectedOnce.load() && getConnectionState() != DB_UNI::DbState_connected)
                    databaseNotReached();
            }, Qt::QueuedConnection);
        }, Qt::QueuedConnection);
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
        workerCount.store(int(routines.size()), std::memory_order_relaxed);
        CDbAbstractConnectionRoutine::destroyHandler(routine);
    }
}

void CDbAbstractGroupConnectionHandler::threadStoppedSlot()
{
    stopping.store(true);
    const qint64 by = stopBy.load();
    const QDeadlineTimer deadline(by > 0 ? qMax<qint64>(0, by - dbSteadyMs()) : qint64(stopStoreMs));
    storeWaitingAtStop(deadline);
    endRunsAtStop(deadline);
    // The workers leave the list under the locks and end outside them: a worker still in its group
    // looks up the list to take its next member, and ending waits for that worker.
    leaveSharedOutage();
    QList<QPointer<CDbAbstractConnectionRoutine>> ending;
    {
        QWriteLocker lifeLocker(&workerLifeLock);
        QMutexLocker locker(&connectionsMutex);
        ending.swap(routines);
        workerCount.store(0, std::memory_order_relaxed);
    }
    for (const QPointer<CDbAbstractConnectionRoutine> &routine : std::as_const(ending))
        if (routine)
            CDbAbstractConnectionRoutine::destroyHandler(routine.data());
    if (reportTimer)
        reportTimer->stop();
    reportTurnedAway();
    QMutexLocker locker(&queueMutex);
    if (deepestWaiting > 0)
        dbLog(0, QStringLiteral("Database queue: at most %1 requests waited at once since start").arg(deepestWaiting));
    reportLossAtStop();
    followUps.clear();
    newWork.clear();
    waitingLast = 0;
    lanes.clear();
    heldLanes.clear();
    running.clear();
    barrierHolder = nullptr;
    waitingBarriers = 0;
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
    return static_cast<int>(queuedCount());
}

void CDbAbstractGroupConnectionHandler::destroyHandler(CDbAbstractGroupConnectionHandler *handler, qint64 stopByMs)
{
    if (!handler)
        return;
    if (stopByMs > 0)
        handler->setStopBy(stopByMs);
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
