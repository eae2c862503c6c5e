// Request 19: the first free device address of the network's block for a device joining over
// the air, written into its row at once (while writes wait in memory, with its join session).
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/waiting_writes.h"
#include "db/schema/custom_db_connection.h"
#include "db/schema/table_descriptors.h"

#include <QHash>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <chrono>

namespace {

const QString MYSQL_ALLOCATION_LOCK = QStringLiteral("zelo_devaddr_allocation");
// Seconds a MySQL allocation waits for another one to finish.
constexpr int MYSQL_ALLOCATION_LOCK_WAIT = 30;
// Key of the PostgreSQL allocation lock ("zelo").
constexpr qint64 POSTGRESQL_ALLOCATION_LOCK = 0x7A656C6F;
// A hint older than this is not used: rows changed from outside the server are seen again.
constexpr qint64 addressHintMaxAgeMs = 60000;

// Addresses chosen while writes wait in memory (steady ms when chosen): written only with their
// join sessions, so no other allocation may take them meanwhile. Once writes no longer wait, one
// older than chosenAddressKeepMs is stored or was never accepted. Any worker thread.
struct SChosenAddresses
{
    QMutex mutex;  // guards atMs; taken by the workers running allocations
    QHash<uint32_t, qint64> atMs;
};
constexpr qint64 chosenAddressKeepMs = 600000;

SChosenAddresses &chosenAddresses()
{
    static SChosenAddresses chosen;
    return chosen;
}

bool allocatesIn(DB_UNI::EDbTypes type)
{
    return type == DB_UNI::DbType_MYSQL || type == DB_UNI::DbType_POSTGRESQL || type == DB_UNI::DbType_SQLITE;
}

// The lowest free address is the block's first one or one past a used one: the database finds
// it on its two address indexes instead of handing every address over. Under the allocation
// lock (PostgreSQL, MariaDB) no other allocation runs meanwhile.
const QString &lowestFreeText(DB_UNI::EDbTypes type)
{
    const QString &table = DB::devicesTableName();
    const QString &otaa = DB::devicesFieldName(7);
    const QString &abp = DB::devicesFieldName(4);
    static const QString candidatesText =
        QStringLiteral("SELECT MIN(c) FROM (SELECT CAST(? AS %4) AS c UNION ALL SELECT %2 + 1 FROM %1 WHERE %2 >= ? AND "
                       "%2 < ? UNION ALL SELECT %3 + 1 FROM %1 WHERE %3 >= ? AND %3 < ?) AS candidates WHERE NOT "
                       "EXISTS (SELECT 1 FROM %1 WHERE %2 = candidates.c) AND NOT EXISTS (SELECT 1 FROM %1 WHERE %3 "
                       "= candidates.c);");
    static const QString forSqlite = candidatesText.arg(table, otaa, abp, QStringLiteral("INTEGER"));
    static const QString forPostgresql = candidatesText.arg(table, otaa, abp, QStringLiteral("BIGINT"));
    static const QString forMysql = candidatesText.arg(table, otaa, abp, QStringLiteral("SIGNED"));
    return type == DB_UNI::DbType_SQLITE       ? forSqlite
           : type == DB_UNI::DbType_POSTGRESQL ? forPostgresql
                                               : forMysql;
}

}  // namespace

// Where an allocation stands: what it answers, what it must undo, and the part of the block it
// searches.
struct CCustomDbConnectionRoutine::SAddressAllocation
{
    bool isValid = false;
    uint32_t devAddr = 0;
    bool inTransaction = false;
    bool releaseLockAtEnd = false;  // MariaDB's lock, taken by this run outside a group
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t from = 0;
    qint64 nowMs = 0;
    quint64 generation = 0;
};

void CCustomDbConnectionRoutine::getUniqueDeviceAddresOtaa(uint32_t netId, QString devEui,
                                                           DB_UNI::SDbRequstParams request)
{
    SAddressAllocation run;
    DB_UNI::EDbTypes type = DB_UNI::DbType_none;
    bool known = HANDLER_DIALECT(type);
    if (known && !allocatesIn(type)) {
        HANDLER_UNSUPPORTED_DIALECT(type);
        known = false;
    }
    if (!known) {
        dbLog(0, QStringLiteral("getUniqueDeviceAddresOtaa aborted!"));
    } else if (lockAllocation(type, run)) {
        CDbRequestSource *source = getRequestSource();
        const bool inMemory = source && source->writesWaitInMemory();
        startAddressSearch(netId, run);
        if (lowestUnchosenAddress(type, run, inMemory)) {
            if (inMemory) {
                // The join session writes it, waiting in memory like every write meanwhile: a join
                // given up writes nothing.
                run.isValid = true;
                keepAddressHint(netId, 0, run);
            } else {
                const qint64 previous = previousDeviceAddress(devEui);
                run.isValid = writeDeviceAddress(devEui, run);
                if (run.isValid)
                    keepAddressHint(netId, previous, run);
            }
        }
    }
    answerAllocation(request, run);
}

bool CCustomDbConnectionRoutine::lowestUnchosenAddress(DB_UNI::EDbTypes type, SAddressAllocation &run, bool inMemory)
{
    SChosenAddresses &chosen = chosenAddresses();
    QMutexLocker locker(&chosen.mutex);
    if (!inMemory && !chosen.atMs.isEmpty())
        chosen.atMs.removeIf([&run](const auto &it) { return run.nowMs - it.value() > chosenAddressKeepMs; });
    // Past a free address that a waiting join session or a join in its windows holds, the search
    // goes on from the next one.
    const uint64_t from = run.from;
    bool found = lowestFreeAddress(type, run);
    while (found && (chosen.atMs.contains(run.devAddr) || !DB::deviceJoinedAt(getRequestSource(), run.devAddr).isEmpty())) {
        if (run.devAddr >= run.last) {
            dbLog(2, QStringLiteral("Invalid new OTAA devAddr calculation!"));
            found = false;
            break;
        }
        run.from = uint64_t(run.devAddr) + 1;
        found = lowestFreeAddress(type, run);
    }
    run.from = from;
    if (found && inMemory)
        chosen.atMs.insert(run.devAddr, run.nowMs);
    return found;
}

bool CCustomDbConnectionRoutine::lockAllocation(DB_UNI::EDbTypes type, SAddressAllocation &run)
{
    if (type == DB_UNI::DbType_SQLITE)
        return true;
    // Two allocations side by side could both find the same address free: they wait for each
    // other, each until the address it wrote is committed. PostgreSQL's lock ends with the
    // transaction; MariaDB's is taken before it begins (its first read then sees every earlier
    // allocation) and released after its COMMIT, in a group after the group's (runGroup). In a
    // group the pool's address-block lane keeps the next allocation waiting until then.
    if (type == DB_UNI::DbType_MYSQL && !allocationLockHeld && !takeMysqlAllocationLock(run))
        return false;
    run.inTransaction = !inGroup;
    if (run.inTransaction && !handlerDb().transaction()) {
        LOG_ERR(QStringLiteral("Invalid DB transaction creation!"));
        return false;
    }
    if (type == DB_UNI::DbType_POSTGRESQL) {
        QSqlQuery q(handlerDb());
        q.setForwardOnly(true);
        const QString lockText = QStringLiteral("SELECT pg_advisory_xact_lock(%1);").arg(POSTGRESQL_ALLOCATION_LOCK);
        if (!HANDLER_EXEC(q, lockText))
            return false;
    }
    return true;
}

bool CCustomDbConnectionRoutine::takeMysqlAllocationLock(SAddressAllocation &run)
{
    QSqlQuery q(handlerDb());
    q.setForwardOnly(true);
    const QString lockText = QStringLiteral("SELECT GET_LOCK(:name, %1);").arg(MYSQL_ALLOCATION_LOCK_WAIT);
    if (!HANDLER_PREPARE(q, lockText))
        return false;
    q.bindValue(QStringLiteral(":name"), MYSQL_ALLOCATION_LOCK);
    if (!HANDLER_EXEC_PREPARED(q, lockText))
        return false;
    allocationLockHeld = q.next() && q.value(0).toInt() == 1;
    q.finish();
    if (!allocationLockHeld) {
        dbLog(2, QStringLiteral("Device address allocation lock is not taken!"));
        return false;
    }
    run.releaseLockAtEnd = !inGroup;
    return true;
}

void CCustomDbConnectionRoutine::startAddressSearch(uint32_t netId, SAddressAllocation &run)
{
    // Counted in 64 bits: with network id 127 the block ends at 0xFFFFFFFF.
    const uint32_t base = netId << 25;
    run.first = uint64_t(base) + 255;
    run.last = uint64_t(base) + 0x1FFFFFF;
    // Every address below the hint is known to be in use: the search starts there, so a storm of
    // joins does not read the whole block for each one. The candidates are still checked against
    // the table, so a stale hint can cost the lowest address, never a unique one.
    run.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    run.generation = addressGeneration.load();
    run.from = run.first;
    if (addressHint.next > run.first && addressHint.next <= run.last && addressHint.netId == netId &&
        addressHint.generation == run.generation && run.nowMs - addressHint.atMs < addressHintMaxAgeMs)
        run.from = addressHint.next;
}

bool CCustomDbConnectionRoutine::lowestFreeAddress(DB_UNI::EDbTypes type, SAddressAllocation &run)
{
    const QString &lowestFree = lowestFreeText(type);
    const CKeptQuery kept = HANDLER_KEPT(lowestFree);
    if (!kept)
        return false;
    QSqlQuery &free = *kept;
    free.addBindValue(qlonglong(run.from));
    for (int column = 0; column < 2; ++column) {
        free.addBindValue(qlonglong(run.from));
        free.addBindValue(qlonglong(run.last));
    }
    if (!HANDLER_EXEC_PREPARED(free, lowestFree))
        return false;
    const bool chosen = free.next() && !free.value(0).isNull();
    if (chosen)
        run.devAddr = static_cast<uint32_t>(free.value(0).toLongLong());
    free.finish();
    if (!chosen) {
        addressHint.next = 0;
        dbLog(2, QStringLiteral("Invalid new OTAA devAddr calculation!"));
        return false;
    }
    return true;
}

qint64 CCustomDbConnectionRoutine::previousDeviceAddress(const QString &devEui)
{
    // The device's address before this one is free once the new one is written.
    static const QString previousText = QStringLiteral("SELECT %2 FROM %1 WHERE %3 = ?;")
                                            .arg(DB::devicesTableName(), DB::devicesFieldName(7), DB::devicesFieldName(0));
    qint64 previous = -1;  // not known: treated as freed
    if (const CKeptQuery before = HANDLER_KEPT(previousText)) {
        before->addBindValue(devEui);
        if (HANDLER_EXEC_PREPARED(*before, previousText))
            previous = before->next() ? before->value(0).toLongLong() : 0;
        before->finish();
    }
    return previous;
}

bool CCustomDbConnectionRoutine::writeDeviceAddress(const QString &devEui, SAddressAllocation &run)
{
    const QString &otaa = DB::devicesFieldName(7);
    const QString updateText =
        QStringLiteral("UPDATE %1 SET %2=:%2 WHERE %3 = :%3;").arg(DB::devicesTableName(), otaa, DB::devicesFieldName(0));
    QSqlQuery update(handlerDb());
    if (!HANDLER_PREPARE(update, updateText))
        return false;
    update.bindValue(QStringLiteral(":") + otaa, run.devAddr);
    update.bindValue(QStringLiteral(":") + DB::devicesFieldName(0), devEui);
    if (!HANDLER_EXEC_PREPARED(update, updateText))
        return false;
    // A commit that fails stores nothing: the address is not the device's, and the answer says so.
    if (run.inTransaction) {
        if (!handlerDb().commit()) {
            HANDLER_FAILED_SQL(update, QStringLiteral("COMMIT"));
            return false;
        }
        run.inTransaction = false;
    }
    return true;
}

void CCustomDbConnectionRoutine::keepAddressHint(uint32_t netId, qint64 previous, const SAddressAllocation &run)
{
    // The next search starts past this address, or at the device's old one if that is lower. An
    // old address freed (or not known) drops the other workers' hints.
    quint64 next = quint64(run.devAddr) + 1;
    quint64 hintGeneration = run.generation;
    bool current = addressGeneration.load() == run.generation;
    if (previous != 0 && previous != qint64(run.devAddr)) {
        if (previous < 0)
            current = false;
        else if (uint64_t(previous) >= run.first && uint64_t(previous) < next)
            next = quint64(previous);
        quint64 expected = run.generation;
        if (!addressGeneration.compare_exchange_strong(expected, run.generation + 1)) {
            addressGeneration.fetch_add(1);
            current = false;
        }
        hintGeneration = run.generation + 1;
    }
    // The age counts from the last search of the whole block.
    addressHint = {netId, current ? next : 0, hintGeneration, run.from == run.first ? run.nowMs : addressHint.atMs};
}

void CCustomDbConnectionRoutine::answerAllocation(const DB_UNI::SDbRequstParams &request, SAddressAllocation &run)
{
    if (run.inTransaction) {
        handlerDb().rollback();
        run.inTransaction = false;
    }
    if (run.releaseLockAtEnd) {
        releaseAllocationLock();
        run.releaseLockAtEnd = false;
    }
    answerFull(request, Q_ARG(bool, run.isValid), Q_ARG(uint32_t, run.devAddr));
}

std::atomic<quint64> CCustomDbConnectionRoutine::addressGeneration{0};

void CCustomDbConnectionRoutine::releaseAllocationLock()
{
    if (!allocationLockHeld)
        return;
    allocationLockHeld = false;
    // On a lost connection this fails: the server released the lock with the session.
    QSqlQuery release(handlerDb());
    release.prepare(QStringLiteral("SELECT RELEASE_LOCK(:name);"));
    release.bindValue(QStringLiteral(":name"), MYSQL_ALLOCATION_LOCK);
    release.exec();
}

void CCustomDbConnectionRoutine::deviceAddressesFreed()
{
    addressGeneration.fetch_add(1);
}
