// An associative container (QHash or QMap) guarded by its own mutex that hands out copies, for
// registries read from several threads while their owner changes them.
#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>

template <template <typename, typename> class Container, typename Key, typename Value>
class CLockedContainer
{
public:
    QList<Key> keys() const
    {
        QMutexLocker locker(&lock);
        return items.keys();
    }

    QList<Value> values() const
    {
        QMutexLocker locker(&lock);
        return items.values();
    }

    Value value(const Key &key, const Value &defaultValue = Value()) const
    {
        QMutexLocker locker(&lock);
        return items.value(key, defaultValue);
    }

    Value take(const Key &key)
    {
        QMutexLocker locker(&lock);
        return items.take(key);
    }

    void insert(const Key &key, const Value &value)
    {
        QMutexLocker locker(&lock);
        items.insert(key, value);
    }

    // For owners that change several entries in one go: hold mutex() while using container().
    QMutex &mutex() const { return lock; }
    Container<Key, Value> &container() { return items; }

private:
    // Guards `items` alone, held only for a copy or a change; taken by the owner's thread and
    // by every reader's thread, never while calling into a stored object.
    mutable QMutex lock;
    Container<Key, Value> items;
};
