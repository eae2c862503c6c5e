/*
 * Keeps the last check of each registered gateway, the marks for rereading and the unknown
 * gateways in step under one mutex. Forgetting, marking or clearing raises a counter; the caller
 * takes stamp() before sending a check and passes it back with the answer, so remember and
 * rememberUnknown can discard an answer overtaken meanwhile. A separate counter tells the user of
 * registered() when the list has changed.
 */
#include "gateway/gateway_check_memory.h"

CGatewayCheckMemory &CGatewayCheckMemory::instance()
{
    static CGatewayCheckMemory memory;
    return memory;
}

uint64_t CGatewayCheckMemory::stamp() const
{
    QMutexLocker lock(&mutex);
    return forgetCount;
}

CGatewayCheckMemory::ERecall CGatewayCheckMemory::recall(const QByteArray &eui, SDbBsParameters &out) const
{
    QMutexLocker lock(&mutex);
    const auto it = checked.constFind(eui);
    // `out` is filled even when the result is Rereading, and left untouched when nothing is
    // remembered.
    if (it != checked.constEnd())
        out = it.value();
    if (rereading.contains(eui))
        return Rereading;
    return it != checked.constEnd() ? Remembered : NotRemembered;
}

bool CGatewayCheckMemory::touchedSince(const QByteArray &eui, uint64_t sentAt) const
{
    // A check sent at stamp 5 is outdated once a touch records 6; a gateway never touched counts
    // as 0. Takes no lock: the callers already hold the mutex, which is not recursive.
    return sentAt < clearedAt || touchedAt.value(eui, 0) > sentAt;
}

void CGatewayCheckMemory::touch(const QByteArray &eui)
{
    ++forgetCount;
    touchedAt.insert(eui, forgetCount);
}

void CGatewayCheckMemory::remember(const QByteArray &eui, const SDbBsParameters &params, uint64_t sentAt)
{
    QMutexLocker lock(&mutex);
    if (touchedSince(eui, sentAt))
        return;
    // What a copy on disk keeps of it (its latency aside: that is measured again anyway).
    const auto old = checked.constFind(eui);
    if (old == checked.constEnd() || old->id != params.id || old->downlinkChannel != params.downlinkChannel ||
        old->rxOnly != params.rxOnly || old->companionGateway != params.companionGateway ||
        old->maxPower != params.maxPower)
        ++changes;
    checked.insert(eui, params);
    unknownAt.remove(eui);
    rereading.remove(eui);
}

void CGatewayCheckMemory::setUnknownKeepMs(qint64 ms)
{
    QMutexLocker lock(&mutex);
    unknownKeepMs = ms;
}

void CGatewayCheckMemory::trimUnknown(qint64 nowMs)
{
    while (!unknownOrder.empty() &&
           (unknownOrder.size() > size_t(unknownCapacity) || nowMs - unknownOrder.front().second > unknownKeepMs)) {
        const auto it = unknownAt.constFind(unknownOrder.front().first);
        // A gateway found unknown at 100 and again at 900 has two queue entries; dropping the
        // first must not erase the newer time.
        if (it != unknownAt.constEnd() && it.value() == unknownOrder.front().second)
            unknownAt.erase(it);
        unknownOrder.pop_front();
    }
}

void CGatewayCheckMemory::rememberUnknown(const QByteArray &eui, qint64 nowMs, uint64_t sentAt)
{
    QMutexLocker lock(&mutex);
    if (touchedSince(eui, sentAt) || unknownKeepMs <= 0)
        return;
    unknownAt.insert(eui, nowMs);
    unknownOrder.emplace_back(eui, nowMs);
    trimUnknown(nowMs);
}

bool CGatewayCheckMemory::recallUnknown(const QByteArray &eui, qint64 nowMs)
{
    QMutexLocker lock(&mutex);
    trimUnknown(nowMs);
    return unknownAt.contains(eui);
}

void CGatewayCheckMemory::forget(const QByteArray &eui)
{
    QMutexLocker lock(&mutex);
    touch(eui);
    changes += checked.remove(eui) ? 1 : 0;
    unknownAt.remove(eui);
    rereading.remove(eui);
}

bool CGatewayCheckMemory::reread(const QByteArray &eui)
{
    QMutexLocker lock(&mutex);
    touch(eui);
    unknownAt.remove(eui);
    rereading.insert(eui);
    return checked.contains(eui);
}

void CGatewayCheckMemory::drop(const QByteArray &eui, uint64_t sentAt)
{
    QMutexLocker lock(&mutex);
    // The old check goes in any case, but the mark stays if the gateway was touched after sending,
    // since that change is still unread.
    changes += checked.remove(eui) ? 1 : 0;
    if (!touchedSince(eui, sentAt))
        rereading.remove(eui);
}

int CGatewayCheckMemory::registeredCount() const
{
    QMutexLocker lock(&mutex);
    return int(checked.size());
}

QList<SDbBsParameters> CGatewayCheckMemory::registered(uint64_t &changesNow) const
{
    QMutexLocker lock(&mutex);
    // Taken under the same lock as the list, so the count belongs to exactly this content.
    changesNow = changes;
    return checked.values();
}

uint64_t CGatewayCheckMemory::changeCount() const
{
    QMutexLocker lock(&mutex);
    return changes;
}

void CGatewayCheckMemory::clear()
{
    QMutexLocker lock(&mutex);
    ++changes;
    // This one stamp outdates every check sent earlier, which is why the stamps of single gateways
    // can be dropped.
    clearedAt = ++forgetCount;
    touchedAt.clear();
    checked.clear();
    rereading.clear();
    unknownAt.clear();
    unknownOrder.clear();
}
