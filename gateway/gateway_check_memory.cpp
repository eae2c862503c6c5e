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
    if (sentAt == forgetCount)
        checked.insert(eui, params);
}

void CGatewayCheckMemory::forget(const QByteArray &eui)
{
    QMutexLocker lock(&mutex);
    ++forgetCount;
    checked.remove(eui);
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
}
