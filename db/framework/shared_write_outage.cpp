/*
 * Passes what each pool reports about its writes to the leading pool, or back to the reporting
 * pool when none leads, and hands the leader's state on to the others through followOutage and
 * followUnreadable. Pools with the same key get the same object from `of`. The pools are called
 * with the mutex held and QMutex is not recursive, so nothing they do in these calls may come back
 * into this object on the same thread.
 */
#include "db/framework/shared_write_outage.h"

#include "db/framework/db_worker_pool.h"

#include <QHash>

namespace {
// Guards the registry; taken alone, by whichever thread makes a pool.
QMutex registryMutex;
// Weak, so that the registry keeps no outage alive by itself.
QHash<QString, std::weak_ptr<CSharedWriteOutage>> registry;
}  // namespace

std::shared_ptr<CSharedWriteOutage> CSharedWriteOutage::of(const QString &key)
{
    QMutexLocker locker(&registryMutex);
    std::weak_ptr<CSharedWriteOutage> &slot = registry[key];
    std::shared_ptr<CSharedWriteOutage> outage = slot.lock();
    // Either the key is new or its last holder has gone; the slot stays under the key and is
    // filled again. Holding the registry lock throughout keeps two threads from making two outages
    // for one key.
    if (!outage) {
        outage = std::make_shared<CSharedWriteOutage>();
        slot = outage;
    }
    return outage;
}

void CSharedWriteOutage::join(CDbAbstractGroupConnectionHandler *pool, bool leads)
{
    QMutexLocker locker(&mutex);
    if (pools.contains(pool))
        return;
    pools.append(pool);
    if (leads && !leader)
        leader = pool;
    else if (leader && leader != pool && leader->writesFailNow()) {
        // Copied before the pool is told, so that followOutage already finds the leader's value. A
        // second pool that asks to lead also comes here and follows.
        pool->lockedOutage.store(leader->lockedOutage.load());
        pool->followOutage(true);
    }
    if (leader && leader != pool && leader->databaseUnreadable())
        pool->followUnreadable(true);
}

void CSharedWriteOutage::leave(CDbAbstractGroupConnectionHandler *pool)
{
    QMutexLocker locker(&mutex);
    pools.removeOne(pool);
    // No other pool is promoted: from here on each one answers for its own outage until a pool
    // joins that leads.
    if (leader == pool)
        leader = nullptr;
}

void CSharedWriteOutage::failing(CDbAbstractGroupConnectionHandler *pool, const QString &cause)
{
    QMutexLocker locker(&mutex);
    // Without a leader (it stopped first) a pool has an outage of its own.
    CDbAbstractGroupConnectionHandler *lead = leader ? leader : pool;
    // The reporting follower is marked whatever outageFails returns; the others are told only when
    // it returns true.
    if (lead != pool)
        pool->followOutage(true);
    if (!lead->outageFails(cause) || lead != leader)
        return;
    for (CDbAbstractGroupConnectionHandler *other : std::as_const(pools)) {
        if (other == lead)
            continue;
        other->lockedOutage.store(lead->lockedOutage.load());
        other->followOutage(true);
    }
}

void CSharedWriteOutage::succeed(CDbAbstractGroupConnectionHandler *pool)
{
    QMutexLocker locker(&mutex);
    CDbAbstractGroupConnectionHandler *lead = leader ? leader : pool;
    const bool ended = lead->outageEnds();
    if (lead != leader)
        return;
    // The follower's write was stored: it ends the outage even if the leader's had ended already.
    if (ended || lead != pool)
        for (CDbAbstractGroupConnectionHandler *other : std::as_const(pools))
            if (other != lead)
                other->followOutage(false);
}

bool CSharedWriteOutage::leads(CDbAbstractGroupConnectionHandler *pool)
{
    QMutexLocker locker(&mutex);
    return leader ? leader == pool : true;
}

void CSharedWriteOutage::unreadable(CDbAbstractGroupConnectionHandler *pool, bool value)
{
    QMutexLocker locker(&mutex);
    // With no leader this returns as well, since a null leader equals no pool.
    if (leader != pool)
        return;
    for (CDbAbstractGroupConnectionHandler *other : std::as_const(pools))
        if (other != pool)
            other->followUnreadable(value);
}

void CSharedWriteOutage::setDatabaseName(const QString &value)
{
    QMutexLocker locker(&mutex);
    name = value;
}

QString CSharedWriteOutage::databaseName()
{
    QMutexLocker locker(&mutex);
    return name;
}

void CSharedWriteOutage::kindFailed(CDbAbstractGroupConnectionHandler *pool, int reqType)
{
    QMutexLocker locker(&mutex);
    (leader ? leader : pool)->ownKindFailed(reqType);
}

bool CSharedWriteOutage::endsOutage(CDbAbstractGroupConnectionHandler *pool, int reqType)
{
    QMutexLocker locker(&mutex);
    // Chosen the same way as in kindFailed, so the question goes to the pool that recorded the
    // kinds as long as the leader has not changed.
    return (leader ? leader : pool)->ownEndsOutage(reqType);
}
