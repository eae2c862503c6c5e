// The pool while writes fail for the database's state: its writes wait in the backlog
// (write_backlog.h), a chunk of them is tried again every writeRetryMs, reads run between the tries
// and apply the writes of their lanes that wait; once writes succeed the backlog drains into the
// queue as it has room.
#include "db/framework/db_worker_pool.h"

#include <QTimer>

#include <chrono>

namespace {

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void CDbAbstractGroupConnectionHandler::writesFailing(const QString &cause)
{
    const qint64 now = steadyMs();
    QString line;
    int level = 2;
    QList<DB_UNI::SDbRequstParams> refused;
    {
        QMutexLocker queueLocker(&queueMutex);
        writeProbe.store(false);
        if (!writeOutage.load(std::memory_order_relaxed)) {
            backlog.outageBegins(now);
            writeOutage.store(true);
            // What waits in the queue to write waits in the backlog now; users' writes are refused.
            writesBackToBacklog({}, refused, true);
            syncBacklogActive();
            line = backlog.failingLine(cause, writeRetryMs);
        } else {
            backlog.tryFailed();
            line = backlog.stillFailingLine(cause, now, writeFailureSummaryMs);
            level = 1;
        }
    }
    if (!line.isEmpty())
        dbLog(level, line);
    if (!refused.isEmpty())
        answerCancelled(refused);
    QMetaObject::invokeMethod(this, [this]() {
        if (!writeOutage.load())
            return;
        if (!writeRetryTimer) {
            writeRetryTimer = new QTimer(this);
            connect(writeRetryTimer, &QTimer::timeout, this, &CDbAbstractGroupConnectionHandler::onWriteRetry);
        }
        writeRetryTimer->setInterval(writeRetryMs);
        if (!writeRetryTimer->isActive())
            writeRetryTimer->start();
    }, Qt::QueuedConnection);
}

void CDbAbstractGroupConnectionHandler::writesSucceed()
{
    if (!writeOutage.load())
        return;
    QString line;
    {
        QMutexLocker queueLocker(&queueMutex);
        if (!writeOutage.load())
            return;
        writeOutage.store(false);
        writeProbe.store(false);
        syncBacklogActive();
        line = backlog.succeedLine(steadyMs());
    }
    dbLog(0, line);
    QMetaObject::invokeMethod(this, [this]() {
        if (writeRetryTimer && !writeOutage.load())
            writeRetryTimer->stop();
        onRequestEnqueued();
    }, Qt::QueuedConnection);
}

void CDbAbstractGroupConnectionHandler::onWriteRetry()
{
    if (!writeOutage.load()) {
        if (writeRetryTimer)
            writeRetryTimer->stop();
        onRequestEnqueued();
        return;
    }
    {
        QMutexLocker queueLocker(&queueMutex);
        feedFromBacklog(true);
    }
    writeProbe.store(true);
    onRequestEnqueued();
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
    backlogActive.store(writeOutage.load() || !backlog.isEmpty());
}

CWriteBacklog::SEntry CDbAbstractGroupConnectionHandler::backlogEntry(SWaiting &&w) const
{
    CWriteBacklog::SEntry entry;
    entry.request = std::move(w.request);
    entry.request.opensWork = false;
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
                                                            QList<DB_UNI::SDbRequstParams> &refused, bool fresh)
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
    for (qsizetype i = 0; i < writes.size(); ++i) {
        SWaiting &w = writes[i];
        if (failing && w.refused) {
            backlog.countRefused();
            refused.append(w.request);
            continue;
        }
        w.seq = frontSeq + i;
        entries.append(backlogEntry(std::move(w)));
    }
    backlog.prepend(std::move(entries), fresh);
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
    frontSeq -= chunk.size();
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        SWaiting w = makeWaiting(chunk.at(i).request, frontSeq + i);
        w.atMs = chunk.at(i).atMs;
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
