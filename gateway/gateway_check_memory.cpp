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
    if (it != checked.constEnd())
        out = it.value();
    if (rereading.contains(eui))
        return Rereading;
    return it != checked.constEnd() ? Remembered : NotRemembered;
}

bool CGatewayCheckMemory::touchedSince(const QByteArray &eui, uint64_t sentAt) const
{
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
    checked.remove(eui);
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
    checked.remove(eui);
    if (!touchedSince(eui, sentAt))
        rereading.remove(eui);
}

int CGatewayCheckMemory::registeredCount() const
{
    QMutexLocker lock(&mutex);
    return int(checked.size());
}

void CGatewayCheckMemory::clear()
{
    QMutexLocker lock(&mutex);
    clearedAt = ++forgetCount;
    touchedAt.clear();
    checked.clear();
    rereading.clear();
    unknownAt.clear();
    unknownOrder.clear();
}
