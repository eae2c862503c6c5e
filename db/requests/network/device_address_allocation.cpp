// Request 19: the first free device address of the network's block for a device joining over
// the air, written into its row at once.
#include "db/requests/network/request_handler_frame.h"

#include "db/schema/custom_db_connection.h"
#include "db/schema/table_descriptors.h"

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

}  // namespace

void CCustomDbConnectionRoutine::getUniqueDeviceAddresOtaa(uint32_t netId, QString devEui,
                                                           DB_UNI::SDbRequstParams request)
{
    bool isValid = false;
    uint32_t devAddr = 0;
    bool inTransaction = false;
    bool releaseLockAtEnd = false;  // MariaDB's lock, taken by this run outside a group
    QSqlDatabase &db = handlerDb();

    auto answer = [&] {
        if (inTransaction) {
            db.rollback();
            inTransaction = false;
        }
        if (releaseLockAtEnd) {
            releaseAllocationLock();
            releaseLockAtEnd = false;
        }
        answerFull(request, Q_ARG(bool, isValid), Q_ARG(uint32_t, devAddr));
    };

    DB_UNI::EDbTypes type = DB_UNI::DbType_none;
    if (!HANDLER_DIALECT(type)) {
        dbLog(0, QStringLiteral("getUniqueDeviceAddresOtaa aborted!"));
        answer();
        return;
    }

    const QString &table = DB::devicesTableName();
    const QString &otaa = DB::devicesFieldName(7);
    const QString &abp = DB::devicesFieldName(4);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    switch (type) {
    case DB_UNI::DbType_MYSQL:
    case DB_UNI::DbType_POSTGRESQL: {
        // Two allocations side by side could both find the same address free: they wait for each
        // other, each until the address it wrote is committed. PostgreSQL's lock ends with the
        // transaction; MariaDB's is taken before it begins (its first read then sees every earlier
        // allocation) and released after its COMMIT, in a group after the group's (runGroup). In a
        // group the pool's address-block lane keeps the next allocation waiting until then.
        if (type == DB_UNI::DbType_MYSQL && !allocationLockHeld) {
            const QString lockText = QStringLiteral("SELECT GET_LOCK(:name, %1);").arg(MYSQL_ALLOCATION_LOCK_WAIT);
            if (!HANDLER_PREPARE(q, lockText)) {
                answer();
                return;
            }
            q.bindValue(QStringLiteral(":name"), MYSQL_ALLOCATION_LOCK);
            if (!HANDLER_EXEC_PREPARED(q, lockText)) {
                answer();
                return;
            }
            allocationLockHeld = q.next() && q.value(0).toInt() == 1;
            q.finish();
            if (!allocationLockHeld) {
                dbLog(2, QStringLiteral("Device address allocation lock is not taken!"));
                answer();
                return;
            }
            releaseLockAtEnd = !inGroup;
        }
        inTransaction = !inGroup;
        if (inTransaction && !db.transaction()) {
            LOG_ERR(QStringLiteral("Invalid DB transaction creation!"));
            answer();
            return;
        }
        if (type == DB_UNI::DbType_POSTGRESQL) {
            const QString lockText = QStringLiteral("SELECT pg_advisory_xact_lock(%1);").arg(POSTGRESQL_ALLOCATION_LOCK);
            if (!HANDLER_EXEC(q, lockText)) {
                answer();
                return;
            }
        }
        break;
    }
    case DB_UNI::DbType_SQLITE:
        break;
    default:
        HANDLER_UNSUPPORTED_DIALECT(type);
        dbLog(0, QStringLiteral("getUniqueDeviceAddresOtaa aborted!"));
        answer();
        return;
    }

    // Counted in 64 bits: with network id 127 the block ends at 0xFFFFFFFF.
    const uint32_t base = netId << 25;
    const uint64_t first = uint64_t(base) + 255;
    const uint64_t last = uint64_t(base) + 0x1FFFFFF;
    // Every address below the hint is known to be in use: the search starts there, so a storm of
    // joins does not read the whole block for each one. The candidates are still checked against
    // the table, so a stale hint can cost the lowest address, never a unique one.
    const qint64 nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    const quint64 generation = addressGeneration.load();
    uint64_t from = first;
    if (addressHint.next > first && addressHint.next <= last && addressHint.netId == netId &&
        addressHint.generation == generation && nowMs - addressHint.atMs < addressHintMaxAgeMs)
        from = addressHint.next;
    // The lowest free address is the block's first one or one past a used one: the database finds
    // it on its two address indexes instead of handing every address over. Under the allocation
    // lock (PostgreSQL, MariaDB) no other allocation runs meanwhile.
    static const QString candidatesText =
        QStringLiteral("SELECT MIN(c) FROM (SELECT CAST(? AS %4) AS c UNION ALL SELECT %2 + 1 FROM %1 WHERE %2 >= ? AND "
                       "%2 < ? UNION ALL SELECT %3 + 1 FROM %1 WHERE %3 >= ? AND %3 < ?) AS candidates WHERE NOT "
                       "EXISTS (SELECT 1 FROM %1 WHERE %2 = candidates.c) AND NOT EXISTS (SELECT 1 FROM %1 WHERE %3 "
                       "= candidates.c);");
    static const QString forSqlite = candidatesText.arg(table, otaa, abp, QStringLiteral("INTEGER"));
    static const QString forPostgresql = candidatesText.arg(table, otaa, abp, QStringLiteral("BIGINT"));
    static const QString forMysql = candidatesText.arg(table, otaa, abp, QStringLiteral("SIGNED"));
    const QString &lowestFree = type == DB_UNI::DbType_SQLITE        ? forSqlite
                                : type == DB_UNI::DbType_POSTGRESQL ? forPostgresql
                                                                    : forMysql;
    const CKeptQuery kept = HANDLER_KEPT(lowestFree);
    if (!kept) {
        answer();
        return;
    }
    QSqlQuery &free = *kept;
    free.addBindValue(qlonglong(from));
    for (int column = 0; column < 2; ++column) {
        free.addBindValue(qlonglong(from));
        free.addBindValue(qlonglong(last));
    }
    if (!HANDLER_EXEC_PREPARED(free, lowestFree)) {
        answer();
        return;
    }
    const bool chosen = free.next() && !free.value(0).isNull();
    if (chosen)
        devAddr = static_cast<uint32_t>(free.value(0).toLongLong());
    free.finish();
    if (!chosen) {
        addressHint.next = 0;
        dbLog(2, QStringLiteral("Invalid new OTAA devAddr calculation!"));
        answer();
        return;
    }

    // The device's address before this one is free once the new one is written.
    static const QString previousText =
        QStringLiteral("SELECT %2 FROM %1 WHERE %3 = ?;").arg(table, otaa, DB::devicesFieldName(0));
    qint64 previous = -1;  // not known: treated as freed
    if (const CKeptQuery before = HANDLER_KEPT(previousText)) {
        before->addBindValue(devEui);
        if (HANDLER_EXEC_PREPARED(*before, previousText))
            previous = before->next() ? before->value(0).toLongLong() : 0;
        before->finish();
    }

    isValid = true;
    const QString updateText = QStringLiteral("UPDATE %1 SET %2=:%2 WHERE %3 = :%3;").arg(table, otaa, DB::devicesFieldName(0));
    QSqlQuery update(db);
    if (!HANDLER_PREPARE(update, updateText)) {
        isValid = false;
        answer();
        return;
    }
    update.bindValue(QStringLiteral(":") + otaa, devAddr);
    update.bindValue(QStringLiteral(":") + DB::devicesFieldName(0), devEui);
    if (!HANDLER_EXEC_PREPARED(update, updateText)) {
        isValid = false;
        answer();
        return;
    }
    // A commit that fails stores nothing: the address is not the device's, and the answer says so.
    if (inTransaction) {
        if (!db.commit()) {
            isValid = false;
            HANDLER_FAILED_SQL(update, QStringLiteral("COMMIT"));
            answer();
            return;
        }
        inTransaction = false;
    }
    // The next search starts past this address, or at the device's old one if that is lower. An
    // old address freed (or not known) drops the other workers' hints.
    quint64 next = quint64(devAddr) + 1;
    quint64 hintGeneration = generation;
    bool current = addressGeneration.load() == generation;
    if (previous != 0 && previous != qint64(devAddr)) {
        if (previous < 0)
            current = false;
        else if (uint64_t(previous) >= first && uint64_t(previous) < next)
            next = quint64(previous);
        quint64 expected = generation;
        if (!addressGeneration.compare_exchange_strong(expected, generation + 1)) {
            addressGeneration.fetch_add(1);
            current = false;
        }
        hintGeneration = generation + 1;
    }
    // The age counts from the last search of the whole block.
    addressHint = {netId, current ? next : 0, hintGeneration, from == first ? nowMs : addressHint.atMs};
    answer();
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
