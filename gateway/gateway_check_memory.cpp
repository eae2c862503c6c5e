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

bool CGatewayCheckMemory::recall(const QByteArray &eui, SDbBsParameters &out) const
{
    QMutexLocker lock(&mutex);
    const auto it = checked.constFind(eui);
    if (it == checked.constEnd())
        return false;
    out = it.value();
    return true;
}

void CGatewayCheckMemory::remember(const QByteArray &eui, const SDbBsParameters &params, uint64_t sentAt)
{
    QMutexLocker lock(&mutex);
    if (sentAt != forgetCount)
        return;
    checked.insert(eui, params);
    unknownAt.remove(eui);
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
    if (sentAt != forgetCount || unknownKeepMs <= 0)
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
    ++forgetCount;
    checked.remove(eui);
    unknownAt.remove(eui);
}

void CGatewayCheckMemory::drop(const QByteArray &eui)
{
    QMutexLocker lock(&mutex);
    checked.remove(eui);
}

void CGatewayCheckMemory::clear()
{
    QMutexLocker lock(&mutex);
    ++forgetCount;
    checked.clear();
    unknownAt.clear();
    unknownOrder.clear();
}
