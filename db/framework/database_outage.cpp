#include "db/framework/database_outage.h"

#include "db/framework/db_log_base.h"
#include "db/framework/db_worker_pool.h"
#include "db/framework/write_failure.h"

#include <QHash>

namespace {
// Guards the registry; taken alone, by whichever thread makes a pool.
QMutex registryMutex;
QHash<QString, std::weak_ptr<CDatabaseOutage>> registry;
}  // namespace

std::shared_ptr<CDatabaseOutage> CDatabaseOutage::of(const QString &key)
{
    QMutexLocker locker(&registryMutex);
    std::weak_ptr<CDatabaseOutage> &slot = registry[key];
    std::shared_ptr<CDatabaseOutage> outage = slot.lock();
    if (!outage) {
        outage = std::make_shared<CDatabaseOutage>();
        slot = outage;
    }
    return outage;
}

const char *CDatabaseOutage::stateName(EState state)
{
    switch (state) {
    case EState::Healthy:
        return "healthy";
    case EState::Failing:
        return "failing";
    case EState::Draining:
        return "draining";
    }
    return "?";
}

void CDatabaseOutage::join(CDbAbstractGroupConnectionHandler *pool, bool leads)
{
    QMutexLocker locker(&mutex);
    if (pools.contains(pool))
        return;
    pools.append(pool);
    if (leads && !leader)
        leader = pool;
    const EState now = current.load();
    if (now != EState::Healthy)
        pool->applyOutage(now, locked, true);
    if (leader && leader != pool && unreadable)
        pool->followUnreadable(true);
}

void CDatabaseOutage::leave(CDbAbstractGroupConnectionHandler *pool)
{
    QMutexLocker locker(&mutex);
    pools.removeOne(pool);
    if (leader == pool)
        leader = nullptr;
}

bool CDatabaseOutage::leads(CDbAbstractGroupConnectionHandler *pool)
{
    QMutexLocker locker(&mutex);
    return leader ? leader == pool : true;
}

void CDatabaseOutage::enter(EState next, CDbAbstractGroupConnectionHandler *pool, bool begins)
{
    dbDebugLog(0, QStringLiteral("Database outage: %1 -> %2")
                      .arg(QLatin1String(stateName(current.load())), QLatin1String(stateName(next))));
    current.store(next);
    if (next == EState::Draining)
        storedWhileDraining = false;
    // Without a leader (it stopped first) a pool follows an outage of its own.
    if (!leader && !pools.contains(pool)) {
        pool->applyOutage(next, locked, begins);
        return;
    }
    for (CDbAbstractGroupConnectionHandler *p : std::as_const(pools))
        p->applyOutage(next, locked, begins);
}

void CDatabaseOutage::failed(CDbAbstractGroupConnectionHandler *pool, const QString &why)
{
    QMutexLocker locker(&mutex);
    cause = why;
    switch (current.load()) {
    case EState::Healthy: {
        locked = DB_UNI::isLockCause(why);
        tries = 0;
        failedTries = 0;
        tryPending = false;
        enter(EState::Failing, pool, true);
        CDbAbstractGroupConnectionHandler *l = lead(pool);
        l->dbLog(2, l->outageBeginLine(why));
        return;
    }
    case EState::Draining:
        // The same fault still holds (another table's lock, a full disk again): no new line.
        if (tryPending) {
            ++failedTries;
            tryPending = false;
        }
        enter(EState::Failing, pool, false);
        break;
    case EState::Failing:
        break;
    }
    stillFailing(pool);
}

void CDatabaseOutage::stillFailing(CDbAbstractGroupConnectionHandler *pool)
{
    CDbAbstractGroupConnectionHandler *l = lead(pool);
    const QString line = l->outageStillLine(cause, tries);
    if (!line.isEmpty())
        l->dbLog(1, line);
}

void CDatabaseOutage::kindFailed(CDbAbstractGroupConnectionHandler *, int reqType, bool read)
{
    QMutexLocker locker(&mutex);
    failedMask.store(failedMask.load() | kindBit(reqType));
    if (!read)
        failedWrites |= kindBit(reqType);
}

void CDatabaseOutage::kindsRan(CDbAbstractGroupConnectionHandler *pool, quint64 mask)
{
    if (!(failedMask.load(std::memory_order_relaxed) & mask))
        return;
    QMutexLocker locker(&mutex);
    failedMask.store(failedMask.load() & ~mask);
    failedWrites &= ~mask;
    if (current.load() == EState::Draining)
        endIfDone(pool);
}

void CDatabaseOutage::stored(CDbAbstractGroupConnectionHandler *pool, bool waited)
{
    if (current.load(std::memory_order_relaxed) == EState::Healthy)
        return;
    QMutexLocker locker(&mutex);
    switch (current.load()) {
    case EState::Healthy:
        return;
    case EState::Failing:
        // Only a write that waited was a try; one under way as the outage began says nothing. A
        // full disk or a read-only database fails every kind alike, but another session's lock
        // may hold one table: until a kind of write that failed is stored again, writes to the
        // other tables going through say nothing.
        if (!waited || (locked && failedWrites != 0))
            return;
        enter(EState::Draining, pool, false);
        storedWhileDraining = true;
        break;
    case EState::Draining:
        storedWhileDraining = true;
        break;
    }
    endIfDone(pool);
}

void CDatabaseOutage::readable(CDbAbstractGroupConnectionHandler *pool, bool value)
{
    QMutexLocker locker(&mutex);
    if (leader && leader != pool)
        return;
    unreadable = !value;
    for (CDbAbstractGroupConnectionHandler *other : std::as_const(pools))
        if (other != pool)
            other->followUnreadable(!value);
    // Back: what waits runs now; should writes still fail, the outage goes on without a new line.
    // When no statement failed for the database's own state (the server was only gone or silent)
    // and nothing waits to be written, it is over at once.
    if (value && current.load() == EState::Failing) {
        enter(EState::Draining, pool, false);
        storedWhileDraining = failedMask.load() == 0;
        endIfDone(pool);
    }
}

void CDatabaseOutage::tried(CDbAbstractGroupConnectionHandler *pool, bool writesWait)
{
    QMutexLocker locker(&mutex);
    if (current.load() != EState::Failing)
        return;
    if (tryPending)
        ++failedTries;
    ++tries;
    tryPending = true;
    // Nothing to write: what failed (a read, a user's change) is let run again.
    if (!writesWait && !unreadable)
        enter(EState::Draining, pool, false);
}

void CDatabaseOutage::tryStillWaits(CDbAbstractGroupConnectionHandler *pool)
{
    QMutexLocker locker(&mutex);
    if (current.load() == EState::Failing)
        stillFailing(pool);
}

void CDatabaseOutage::endIfDone(CDbAbstractGroupConnectionHandler *pool)
{
    // Once nothing waits, every write that waited has run (or was refused or dropped, and
    // counted): only the read kinds that failed still have to run again.
    if (current.load() != EState::Draining || !storedWhileDraining || (failedMask.load() & ~failedWrites) != 0)
        return;
    CDbAbstractGroupConnectionHandler *l = lead(pool);
    if (!l->nothingWaitsToWrite())
        return;
    for (CDbAbstractGroupConnectionHandler *p : std::as_const(pools))
        if (p != l && !p->nothingWaitsToWrite())
            return;
    // The line first: it reads the figures the move clears.
    const QString line = l->outageEndLine(failedTries);
    failedMask.store(0);
    failedWrites = 0;
    enter(EState::Healthy, pool, false);
    if (!line.isEmpty())
        l->dbLog(0, line);
}

void CDatabaseOutage::setDatabaseName(const QString &value)
{
    QMutexLocker locker(&mutex);
    name = value;
}

QString CDatabaseOutage::databaseName()
{
    QMutexLocker locker(&mutex);
    return name;
}
