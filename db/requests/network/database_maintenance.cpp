// The daily maintenance run: purge of expired packets per device, then, when asked, the
// defragmentation of the schema's tables. Never answers.
//
// The run holds the worker that serves the radio side, so it works in steps of a few
// milliseconds and runs the requests that waited meanwhile after each step. What another
// session holds locked it puts off and tries again later: it never waits for a lock longer than
// the radio side's statements do.
#include "db/requests/network/request_handler_frame.h"

#include "db/framework/write_failure.h"
#include "db/schema/custom_db_connection.h"
#include "db/schema/table_descriptors.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

namespace {

enum : uint32_t { DEV_DEVEUI = 0, DEV_STORAGE = 51 };
enum : uint32_t { RD_DEVEUI = 2, RD_TIME = 7, RD_ID = 16 };
constexpr qint64 dayMs = 86400000;
constexpr int maxStorageDays = 365;

const QStringList &defragmentationTables()
{
    static const QStringList tables = {DB::bsTableName(),           DB::devicesTableName(),
                                       DB::rawDataTableName(),      DB::queueTransmitTableName(),
                                       DB::coverageMapTableName(),  DB::deviceAttribTableName(),
                                       DB::usersTableName(),        DB::userDevicesTableName()};
    return tables;
}

// A run of its own (this one) is not taken between the slices of another.
bool notMaintenance(const DB_UNI::SDbRequstParams &request)
{
    return !CCustomDbConnectionRoutine::requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::RunsAlone);
}

qint64 pragmaValue(QSqlDatabase &db, const QString &pragma, bool *ok = nullptr)
{
    QSqlQuery q(db);
    const bool read = q.exec(pragma) && q.next();
    if (ok)
        *ok = read;
    return read ? q.value(0).toLongLong() : -1;
}

QString pragmaText(QSqlDatabase &db, const QString &pragma)
{
    QSqlQuery q(db);
    return q.exec(pragma) && q.next() ? q.value(0).toString() : QString();
}

qint64 freeListPages(QSqlDatabase &db)
{
    return pragmaValue(db, QStringLiteral("PRAGMA freelist_count;"));
}

// Its own writes made cheap on SQLite in WAL mode: the purge's commits are not synced one by one
// (NORMAL); the next commit of the radio side, synced again, carries them to the disk with it.
// A purge step lost at a power cut is purged again the next day.
class CPurgeSync
{
public:
    explicit CPurgeSync(QSqlDatabase &db, bool sqlite) : db(db)
    {
        wal = sqlite && pragmaText(db, QStringLiteral("PRAGMA journal_mode;")).compare(QLatin1String("wal"),
                                                                                         Qt::CaseInsensitive) == 0;
        if (!wal)
            return;
        const qint64 level = pragmaValue(db, QStringLiteral("PRAGMA synchronous;"));
        if (level >= 2)
            restoreText = QStringLiteral("PRAGMA synchronous=%1;").arg(level);
    }
    bool walMode() const { return wal; }
    void lower()
    {
        if (!restoreText.isEmpty())
            QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous=NORMAL;"));
    }
    void restore()
    {
        if (!restoreText.isEmpty())
            QSqlQuery(db).exec(restoreText);
    }

private:
    QSqlDatabase &db;
    bool wal = false;
    QString restoreText;
};

// Statements run on a connection of their own in a thread of their own, one after another, so
// that the worker serves requests while a long one (a VACUUM or OPTIMIZE TABLE of a large table)
// runs; the database server runs both side by side.
//
// MariaDB: while a table rebuild waits for its table's lock, every other session's statement on
// the table queues behind it. A third connection watches the own one and calls a statement off
// once it has waited `lockWaitMs` for a lock, well before those statements' own wait ends; the
// statement then reports the lock (SResult::lockFailed). The worker cannot watch: what it serves
// meanwhile may be queued behind the rebuild itself.
class CBesideRun
{
public:
    struct SResult
    {
        bool ok = false;
        // Another session's lock held it up: it timed out or was called off. MariaDB's OPTIMIZE
        // TABLE reports this as rows of its result, the statement itself succeeding.
        bool lockFailed = false;
        QString dbError;
        QString queryError;
    };

    // `setup` runs first on the own connection.
    CBesideRun(const QString &workerConnection, const QStringList &statements, const QStringList &setup = {},
               int lockWaitMs = 0)
        : statements(statements), setup(setup), lockWaitMs(lockWaitMs)
    {
        thread = std::thread([this, workerConnection]() { run(workerConnection); });
    }
    ~CBesideRun()
    {
        {
            QMutexLocker locker(&mutex);
            stopping = true;
            changed.wakeAll();
        }
        thread.join();
        if (watcher.joinable())
            watcher.join();
    }
    // False once the own connection could not be opened; the rest is then the caller's.
    bool opened()
    {
        QMutexLocker locker(&mutex);
        while (!openDone)
            changed.wait(&mutex);
        return openOk;
    }
    // The result of statement `index` once it is there (waits up to `ms` for it).
    bool result(int index, int ms, SResult &out)
    {
        QMutexLocker locker(&mutex);
        if (results.size() <= index)
            changed.wait(&mutex, ms);
        if (results.size() <= index)
            return false;
        out = results.at(index);
        return true;
    }

private:
    void run(const QString &workerConnection)
    {
        const QString name = QStringLiteral("maintenance-") + QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::cloneDatabase(workerConnection, name);
            const bool ok = db.open();
            const DB_UNI::EDbTypes type = DB_UNI::dbTypeOfDriver(db.driverName());
            if (ok && type == DB_UNI::DbType_MYSQL && lockWaitMs > 0) {
                QSqlQuery q(db);
                if (q.exec(QStringLiteral("SELECT CONNECTION_ID();")) && q.next())
                    watcher = std::thread([this, workerConnection, id = q.value(0).toLongLong()]() {
                        watch(workerConnection, id);
                    });
            }
            {
                QMutexLocker locker(&mutex);
                openDone = true;
                openOk = ok;
                changed.wakeAll();
            }
            // A setting refused only leaves the statements as fast as the server runs them.
            for (qsizetype i = 0; ok && i < setup.size(); ++i)
                QSqlQuery(db).exec(setup.at(i));
            for (qsizetype i = 0; ok && i < statements.size(); ++i) {
                {
                    QMutexLocker locker(&mutex);
                    if (stopping)
                        break;
                }
                SResult r;
                {
                    QSqlQuery q(db);
                    r.ok = q.exec(statements.at(i));
                    if (!r.ok) {
                        r.dbError = db.lastError().text();
                        r.queryError = q.lastError().text();
                        r.lockFailed = DB_UNI::classifyWriteFailure(type, q.lastError()) == DB_UNI::EWriteFailure::Locked;
                    }
                    // Table, Op, Msg_type, Msg_text.
                    while (r.ok && q.isSelect() && q.next())
                        if (q.value(2).toString().compare(QLatin1String("error"), Qt::CaseInsensitive) == 0 &&
                            lockWords.match(q.value(3).toString()).hasMatch())
                            r.lockFailed = true;
                }
                QMutexLocker locker(&mutex);
                results.append(r);
                changed.wakeAll();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        QMutexLocker locker(&mutex);
        ended = true;
        changed.wakeAll();
    }

    // Calls off the own connection's statement (by its query's id, so that nothing else is hit)
    // once it has waited lockWaitMs for a table's lock.
    void watch(const QString &workerConnection, qint64 ownId)
    {
        const QString name = QStringLiteral("maintenance-watch-") + QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::cloneDatabase(workerConnection, name);
            if (db.open())
                watchOn(db, ownId);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    void watchOn(QSqlDatabase &db, qint64 ownId)
    {
        QSqlQuery look(db);
        // A server without these columns (not MariaDB) cannot say: the statement's own lock wait
        // ends it there.
        for (bool looking = look.prepare(QStringLiteral("SELECT QUERY_ID, TIME_MS FROM information_schema.PROCESSLIST "
                                                        "WHERE ID = ? AND STATE LIKE 'Waiting for table%lock'"));
             looking;) {
            {
                QMutexLocker locker(&mutex);
                if (!stopping && !ended)
                    changed.wait(&mutex, lookEveryMs);
                if (stopping || ended)
                    break;
            }
            look.bindValue(0, ownId);
            looking = look.exec();
            if (looking && look.next() && look.value(1).toDouble() >= lockWaitMs) {
                const qint64 queryId = look.value(0).toLongLong();
                look.finish();
                // The statement may have ended meanwhile: then there is nothing to call off.
                QSqlQuery(db).exec(QStringLiteral("KILL QUERY ID %1;").arg(queryId));
            }
            look.finish();
        }
    }

    static constexpr int lookEveryMs = 20;
    inline static const QRegularExpression lockWords{
        QStringLiteral("Lock wait timeout|Deadlock found|interrupted"), QRegularExpression::CaseInsensitiveOption};
    const QStringList statements;
    const QStringList setup;
    const int lockWaitMs;
    std::thread thread;
    std::thread watcher;  // started by `thread`, joined after it
    QMutex mutex;
    QWaitCondition changed;
    bool openDone = false;
    bool openOk = false;
    bool stopping = false;
    bool ended = false;
    QList<SResult> results;
};

// While the maintenance writes to a SQLite database in WAL mode, the WAL is written back to the
// database file by a connection of its own in a thread of its own: a checkpoint syncs the file,
// and on the worker it would hold the radio side for as long. The worker's own automatic
// checkpoints are off meanwhile. Once it has caught up, the next write starts the WAL over.
class CCheckpointer
{
public:
    CCheckpointer(QSqlDatabase &worker) : worker(worker)
    {
        autoPages = pragmaValue(worker, QStringLiteral("PRAGMA wal_autocheckpoint;"));
        if (autoPages < 0)
            return;
        QSqlQuery(worker).exec(QStringLiteral("PRAGMA wal_autocheckpoint=0;"));
        thread = std::thread([this, name = worker.connectionName()]() { run(name); });
    }
    ~CCheckpointer()
    {
        if (!thread.joinable())
            return;
        stopping.store(true);
        thread.join();
        QSqlQuery(worker).exec(QStringLiteral("PRAGMA wal_autocheckpoint=%1;").arg(autoPages));
    }
    // Asks the thread to end after one more checkpoint; true once it has.
    bool stopped()
    {
        stopping.store(true);
        return !thread.joinable() || ended.load();
    }
    // Between two steps of the maintenance (worker's thread): true while the maintenance should
    // wait for the thread to write back what it wrote. The next commit of the radio side syncs
    // the WAL with every frame before its own, so the frames not yet synced by the thread are
    // kept few; still, one step at least every maxWaitMs, so that the maintenance ends.
    bool mustWait()
    {
        if (!thread.joinable() || walFrames.load() - backfilled.load() <= aheadFrames) {
            waitingSince.invalidate();
            return false;
        }
        if (!waitingSince.isValid())
            waitingSince.start();
        if (waitingSince.elapsed() < maxWaitMs)
            return true;
        waitingSince.invalidate();
        return false;
    }

private:
    void run(const QString &workerConnection)
    {
        const QString name = QStringLiteral("checkpoint-") + QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::cloneDatabase(workerConnection, name);
            if (db.open()) {
                // One more after the stop is asked for: what the maintenance wrote last is written
                // back here too, not by the worker.
                for (bool last = false; !last;) {
                    last = stopping.load();
                    qint64 behind = 0;
                    {
                        QSqlQuery q(db);
                        if (q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE);")) && q.next()) {
                            walFrames.store(q.value(1).toLongLong());
                            backfilled.store(q.value(2).toLongLong());
                            behind = q.value(1).toLongLong() - q.value(2).toLongLong();
                        }
                    }
                    if (behind <= 0 && !last)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(name);
        ended.store(true);
    }

    static constexpr qint64 aheadFrames = 128;  // frames not written back that make the maintenance wait
    static constexpr qint64 maxWaitMs = 1000;
    QSqlDatabase &worker;
    qint64 autoPages = -1;
    QElapsedTimer waitingSince;  // worker's thread only
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::atomic<qint64> walFrames{0};
    std::atomic<qint64> backfilled{0};
};
}  // namespace

int CCustomDbConnectionRoutine::purgeSliceDevices = 16;
int CCustomDbConnectionRoutine::purgeSliceMs = 2;
int CCustomDbConnectionRoutine::purgeQuietMs = 200;
int CCustomDbConnectionRoutine::purgeQuietSliceMs = 25;
double CCustomDbConnectionRoutine::rebuildFreeShare = 0.25;
int CCustomDbConnectionRoutine::vacuumCostDelayMs = 2;
int CCustomDbConnectionRoutine::vacuumCostLimit = 200;
int CCustomDbConnectionRoutine::lockRetryFirstMs = 1000;
int CCustomDbConnectionRoutine::lockRetryLastMs = 16000;
int CCustomDbConnectionRoutine::lockGiveUpMs = 120000;
int CCustomDbConnectionRoutine::rebuildLockWaitMs = 200;

int CCustomDbConnectionRoutine::serveWaitingRequests()
{
    CDbRequestSource *source = getRequestSource();
    if (!source)
        return 0;
    // Answers held back while the queue was crowded go out as it empties.
    if (!deferredAnswers.isEmpty())
        deliverDeferredSlice();
    // Their statements' failures are theirs, as outside the maintenance.
    const bool ownLocks = std::exchange(ownLockFailures, false);
    const auto ownLocksBack = qScopeGuard([this, ownLocks] { ownLockFailures = ownLocks; });
    // Only what waits now: the purge goes on even while requests keep coming.
    int count = source->waitingRequests();
    const qint64 queuedBefore = source->queuedMark();
    int served = 0;
    DB_UNI::SDbRequstParams request;
    while (count-- > 0 && source->takeWaitingRequest(&notMaintenance, request, queuedBefore)) {
        ++served;
        CDbAbstractConnection *connection = getConnection();
        if (!connection || !connection->isDbActive()) {
            dbLog(2, QStringLiteral("[") + (connection ? connection->getConnectionName() : QString()) +
                         QStringLiteral("] Invalid connection to DB"));
            continue;
        }
        processRequest(request);
    }
    // Done: their lanes go back to the group, or every later request of those devices would
    // wait for this worker until the maintenance ends.
    if (served > 0)
        source->takenAlongDone(this);
    return served;
}

// The tries of what the maintenance found locked by another session: each after a pause twice the
// one before, until lockGiveUpMs have passed since the first.
struct CCustomDbConnectionRoutine::SLockRetry
{
    int tries = 0;
    qint64 firstMs = 0;
    qint64 nextMs = 0;  // steady clock
    // Notes a failed try; false when the next one would come too late (given up).
    bool again()
    {
        const qint64 now = dbSteadyMs();
        if (tries++ == 0)
            firstMs = now;
        const qint64 pause = qMin<qint64>(qint64(lockRetryFirstMs) << qMin(tries - 1, 16), lockRetryLastMs);
        nextMs = now + pause;
        return nextMs - firstMs <= lockGiveUpMs;
    }
    double heldS() const { return double(dbSteadyMs() - firstMs) / 1000.0; }
};

// The state of one maintenance run, shared by its phases.
struct CCustomDbConnectionRoutine::SMaintenanceRun
{
    SMaintenanceRun(QSqlDatabase &db, DB_UNI::EDbTypes type) : db(db), type(type) { sinceRadio.start(); }
    // The radio side counts as busy until it has sent nothing for purgeQuietMs.
    bool radioBusy() const { return sinceRadio.elapsed() < purgeQuietMs; }

    QSqlDatabase &db;
    DB_UNI::EDbTypes type;
    const bool stepped = purgeSliceDevices > 0;
    QElapsedTimer sinceRadio;
    qint64 now = 0;
    QList<QPair<QVariant, qint64>> devices;  // EUI, storage days
    std::optional<CPurgeSync> sync;
    std::unique_ptr<CCheckpointer> checkpointer;
};

// The SQLite purge's walk along the time index.
struct CCustomDbConnectionRoutine::SSqliteWalk
{
    struct SRow
    {
        qint64 id;
        QString eui;
        qint64 time;
    };
    explicit SSqliteWalk(QSqlDatabase &db) : scan(db), remove(db) {}
    void takeScanned()
    {
        while (scan.next())
            rows.append({scan.value(0).toLongLong(), scan.value(1).toString(), scan.value(2).toLongLong()});
        scan.finish();
    }

    QHash<QString, QList<QPair<qsizetype, qint64>>> cuts;  // EUI -> (device, MinTs), in device order
    qint64 maxCut = std::numeric_limits<qint64>::min();
    QList<qint64> deleted;  // per device
    QString scanText;
    QString deleteText;
    QSqlQuery scan;
    QSqlQuery remove;
    bool any = false;
    qint64 low = 0;
    QList<SRow> rows;
    QList<QPair<qsizetype, int>> stepDeleted;
    // Rows per step, tuned as the walk goes to keep a step short; one figure for the short steps
    // and one for the quiet ones, so that a radio request ends a quiet step size at once.
    int busyRows = 256;
    int quietRows = 256;
};

// The PostgreSQL and MariaDB purge, device by device.
struct CCustomDbConnectionRoutine::SDevicePurge
{
    explicit SDevicePurge(QSqlDatabase &db) : remove(db) {}
    // What was deleted of the device at `position` of this pass before it was put off.
    qint64 earlier(qsizetype position) const
    {
        return position < order.size() ? putOffDeleted.value(order.at(position)) : 0;
    }

    QString deleteText;
    QSqlQuery remove;
    // Rows per statement, tuned as the purge goes so that one statement takes about half a step.
    int batchRows = 64;
    QList<qsizetype> order;             // the devices of this pass (indexes of the run's devices)
    qsizetype next = 0;                 // position in order
    qint64 deviceDeleted = 0;           // the current device, committed or not
    qint64 deviceDeletedCommitted = 0;  // the current device, as of the last COMMIT
    qsizetype deviceAtCommit = 0;
    bool lockMet = false;  // the current device's statement met another session's lock
    // Devices whose packets another session holds: tried again in a later pass, with what was
    // deleted of them so far.
    QList<qsizetype> putOff;
    QHash<qsizetype, qint64> putOffDeleted;
};

void CCustomDbConnectionRoutine::startOptimizeDatabase(bool defragment, DB_UNI::SDbRequstParams request)
{
    Q_UNUSED(request)
    dbLog(0, QStringLiteral("Database optimization started!  Stay Awhile and Wait"));

    DB_UNI::EDbTypes type;
    if (!HANDLER_DIALECT(type)) {
        dbLog(0, QStringLiteral("Database optimization aborted!"));
        return;
    }
    if (type != DB_UNI::DbType_MYSQL && type != DB_UNI::DbType_POSTGRESQL && type != DB_UNI::DbType_SQLITE) {
        HANDLER_UNSUPPORTED_DIALECT(type);
        dbLog(0, QStringLiteral("Database optimization aborted!"));
        return;
    }
    // It started after everything sent before it; from here on the group's other workers run
    // beside it (its steps are transactions of their own, as theirs are).
    if (CDbRequestSource *source = getRequestSource())
        source->takenAlongDone(this);

    SMaintenanceRun run(handlerDb(), type);
    // Its statements wait for other sessions' locks as briefly as the radio side's do: a wait as
    // long as the lock lasts would read as a server that does not answer. What is locked waits
    // for a later try instead.
    ownLockFailures = run.stepped && type != DB_UNI::DbType_SQLITE;
    const auto ownLocksEnd = qScopeGuard([this] {
        ownLockFailures = false;
        ownLockMet = false;
    });
    if (readPurgeDevices(run)) {
        if (!run.stepped)
            purgeInOneRun(run);
        else if (run.type == DB_UNI::DbType_SQLITE)
            purgeSqliteAlongTime(run);
        else
            purgePerDevice(run);
    }
    dbLog(0, QStringLiteral("Database optimization ended!"));
    if (!defragment)
        return;

    dbLog(0, QStringLiteral("Database defragmentation started! Stay Awhile and Wait"));
    if (!HANDLER_DIALECT(run.type))
        return;
    if (run.stepped && run.type == DB_UNI::DbType_SQLITE) {
        defragmentSqliteInSteps(run);
    } else {
        const bool choose = run.stepped && run.type == DB_UNI::DbType_MYSQL;
        defragmentTables(run, choose ? tablesWorthRebuilding(run, defragmentationTables()) : defragmentationTables());
    }
    dbLog(0, QStringLiteral("Database defragmentation ended!"));
}

void CCustomDbConnectionRoutine::serveBetweenSteps(SMaintenanceRun &run)
{
    // Each step was answered: the run is long, but its database is not silent.
    noteProgress();
    if (serveWaitingRequests() > 0)
        run.sinceRadio.restart();
}

void CCustomDbConnectionRoutine::serveUntil(SMaintenanceRun &run, qint64 steadyMs)
{
    while (dbSteadyMs() < steadyMs) {
        serveBetweenSteps(run);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// While the radio side is busy a SQLite step takes at most half of the worker: after it the
// worker serves for as long as the step lasted. The step's writes come at half the rate, and
// each radio commit, synced, has that much less of them to sync with its own.
void CCustomDbConnectionRoutine::restAfterStep(SMaintenanceRun &run, qint64 stepNs)
{
    QElapsedTimer rest;
    rest.start();
    while (rest.nsecsElapsed() < stepNs) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        serveBetweenSteps(run);
    }
}

bool CCustomDbConnectionRoutine::waitedForCheckpointer(SMaintenanceRun &run)
{
    if (!run.checkpointer || !run.checkpointer->mustWait())
        return false;
    serveBetweenSteps(run);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Its last checkpoint may take a while: the worker serves meanwhile.
void CCustomDbConnectionRoutine::endCheckpointer(SMaintenanceRun &run)
{
    while (run.checkpointer && !run.checkpointer->stopped()) {
        serveBetweenSteps(run);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.checkpointer.reset();
}

bool CCustomDbConnectionRoutine::readPurgeDevices(SMaintenanceRun &run)
{
    const QString &euiColumn = DB::devicesFieldName(DEV_DEVEUI);
    const QString &periodColumn = DB::devicesFieldName(DEV_STORAGE);
    const QString devicesText = QStringLiteral("SELECT %2, %3 FROM %1 WHERE %2!='' AND %2 IS NOT NULL AND %3 > 0 AND "
                                               "%3 <= %4;")
                                    .arg(DB::devicesTableName(), euiColumn, periodColumn)
                                    .arg(maxStorageDays);
    // The device rows are read out before the first delete: PostgreSQL drops a result still being
    // streamed when the connection runs another statement, and SQLite refuses VACUUM while a
    // statement is in progress.
    for (SLockRetry retry;;) {
        QSqlQuery q(run.db);
        q.setForwardOnly(true);
        if (HANDLER_EXEC(q, devicesText)) {
            while (q.next())
                run.devices.append({q.value(0), q.value(1).toLongLong()});
            break;
        }
        if (!takeOwnLockMet())
            return false;
        if (!retry.again()) {
            dbLog(1, QStringLiteral("Database optimization: the devices stayed locked by another session for %1 s: "
                                    "the purge is left for the next maintenance")
                         .arg(retry.heldS(), 0, 'f', 1));
            return false;
        }
        serveUntil(run, retry.nextMs);
    }
    run.now = QDateTime::currentMSecsSinceEpoch();
    return true;
}

void CCustomDbConnectionRoutine::logPurgedDevice(const SMaintenanceRun &run, const QVariant &devEui, qint64 deleted,
                                                 qint64 days, qint64 minTs)
{
    dbLog(0, QStringLiteral("OPTIMIZE_DB_INFO: for device [%1] has been deleted [%2] data packets. "
                            "Days[%3], CurTs[%4], MinTs[%5]")
                 .arg(devEui.toString())
                 .arg(deleted)
                 .arg(days)
                 .arg(run.now)
                 .arg(minTs));
}

void CCustomDbConnectionRoutine::purgeInOneRun(SMaintenanceRun &run)
{
    const QString &rdEui = DB::rawDataFieldName(RD_DEVEUI);
    const QString &rdTime = DB::rawDataFieldName(RD_TIME);
    const QString deleteText =
        QStringLiteral("DELETE FROM %1 WHERE %2=:%2 AND %3 < :%3").arg(DB::rawDataTableName(), rdEui, rdTime);
    QSqlQuery remove(run.db);
    remove.prepare(deleteText);
    for (const auto &[devEui, days] : std::as_const(run.devices)) {
        const qint64 minTs = run.now - days * dayMs;
        remove.bindValue(QStringLiteral(":%1").arg(rdEui), devEui);
        remove.bindValue(QStringLiteral(":%1").arg(rdTime), minTs);
        if (HANDLER_EXEC_PREPARED(remove, deleteText))
            logPurgedDevice(run, devEui, remove.numRowsAffected(), days, minTs);
    }
}

// SQLite: the table is walked in the order of its time index, the order the packets were stored
// in, and each expired packet is deleted by its key. A step then writes pages next to those of
// the step before, and the WAL holds few distinct pages; device by device, every step would
// rewrite pages all over the table and its indexes. Each device's line is logged once the walk
// has ended, in the order of the devices.
void CCustomDbConnectionRoutine::purgeSqliteAlongTime(SMaintenanceRun &run)
{
    SSqliteWalk walk(run.db);
    startSqliteWalk(run, walk);
    run.sync.emplace(run.db, true);
    // The walk deletes in time order, i.e. from every device's index pages at once: they are kept
    // in memory while it runs (64 MiB) instead of read again for each step.
    bool cacheRead = false;
    const qint64 oldCache = pragmaValue(run.db, QStringLiteral("PRAGMA cache_size;"), &cacheRead);
    if (cacheRead)
        QSqlQuery(run.db).exec(QStringLiteral("PRAGMA cache_size=-65536;"));
    if (run.sync->walMode())
        run.checkpointer = std::make_unique<CCheckpointer>(run.db);
    while (walk.any && walk.low < walk.maxCut) {
        if (!waitedForCheckpointer(run))
            purgeSqliteStep(run, walk);
    }
    endCheckpointer(run);
    if (cacheRead)
        QSqlQuery(run.db).exec(QStringLiteral("PRAGMA cache_size=%1;").arg(oldCache));
    for (qsizetype i = 0; i < run.devices.size(); ++i)
        logPurgedDevice(run, run.devices.at(i).first, walk.deleted.at(i), run.devices.at(i).second,
                        run.now - run.devices.at(i).second * dayMs);
}

void CCustomDbConnectionRoutine::startSqliteWalk(SMaintenanceRun &run, SSqliteWalk &walk)
{
    for (qsizetype i = 0; i < run.devices.size(); ++i) {
        const qint64 minTs = run.now - run.devices.at(i).second * dayMs;
        walk.cuts[run.devices.at(i).first.toString()].append({i, minTs});
        walk.maxCut = qMax(walk.maxCut, minTs);
    }
    walk.deleted = QList<qint64>(run.devices.size(), 0);
    const QString &rdEui = DB::rawDataFieldName(RD_DEVEUI);
    const QString &rdTime = DB::rawDataFieldName(RD_TIME);
    const QString &rdId = DB::rawDataFieldName(RD_ID);
    const QString firstText = QStringLiteral("SELECT MIN(%2) FROM %1;").arg(DB::rawDataTableName(), rdTime);
    walk.scanText = QStringLiteral("SELECT %4, %2, %3 FROM %1 WHERE %3 >= :low AND %3 < :high "
                                   "ORDER BY %3 LIMIT :purgelimit")
                        .arg(DB::rawDataTableName(), rdEui, rdTime, rdId);
    walk.deleteText = QStringLiteral("DELETE FROM %1 WHERE %2=:%2").arg(DB::rawDataTableName(), rdId);
    QSqlQuery first(run.db);
    first.setForwardOnly(true);
    if (!run.devices.isEmpty() && HANDLER_EXEC(first, firstText) && first.next() && !first.value(0).isNull()) {
        walk.any = true;
        walk.low = first.value(0).toLongLong();
    }
    first.finish();
    walk.scan.setForwardOnly(true);
    walk.scan.prepare(walk.scanText);
    walk.remove.prepare(walk.deleteText);
}

// One step of the walk: a transaction of a few milliseconds (more while the radio side is quiet),
// then the requests that waited.
void CCustomDbConnectionRoutine::purgeSqliteStep(SMaintenanceRun &run, SSqliteWalk &walk)
{
    const bool quiet = purgeQuietSliceMs > purgeSliceMs && !run.radioBusy();
    const int sliceMs = quiet ? purgeQuietSliceMs : purgeSliceMs;
    int &scanRows = quiet ? walk.quietRows : walk.busyRows;
    QElapsedTimer stepClock;
    stepClock.start();
    QList<QPair<QString, int>> lines;
    run.sync->lower();
    // IMMEDIATE: a deferred step that has read would have its write refused at once,
    // not waited for, when another connection wrote meanwhile.
    const bool inTransaction = QSqlQuery(run.db).exec(QStringLiteral("BEGIN IMMEDIATE;"));
    if (inTransaction)
        setLogHold(&lines);
    qint64 high = walk.maxCut;
    bool ok = scanSqliteRows(walk, scanRows, high);
    walk.stepDeleted.clear();
    if (ok)
        ok = deleteScannedRows(walk);
    if (inTransaction) {
        setLogHold(nullptr);
        if (!ok) {
            run.db.rollback();
        } else if (!run.db.commit()) {
            failedStatement(QSqlQuery(run.db), QStringLiteral("COMMIT"), __PRETTY_FUNCTION__, __LINE__);
            run.db.rollback();
            ok = false;
        }
        for (const auto &line : std::as_const(lines))
            emit logMessage(line.first, line.second);
    }
    if (ok || !inTransaction)
        for (const auto &[device, count] : std::as_const(walk.stepDeleted))
            walk.deleted[device] += count;
    run.sync->restore();
    // A step that failed is passed over: its packets stay, as a failing device's did.
    walk.low = high;
    const qint64 spent = qMax<qint64>(1, stepClock.nsecsElapsed());
    if (ok && walk.rows.size() >= scanRows / 2) {
        const qint64 aimed = qint64(scanRows) * sliceMs * 1000000 / spent;
        scanRows = int(qBound(qint64(32), qint64((scanRows + aimed) / 2), qint64(20000)));
    }
    serveBetweenSteps(run);
    if (!quiet)
        restAfterStep(run, spent);
}

// The next packets in time order; a step ends before the time of its last one, so that packets
// of one time stamp are never split between two steps.
bool CCustomDbConnectionRoutine::scanSqliteRows(SSqliteWalk &walk, int scanRows, qint64 &high)
{
    const QString limitParam = QStringLiteral(":purgelimit");
    walk.rows.clear();
    walk.scan.bindValue(QStringLiteral(":low"), walk.low);
    walk.scan.bindValue(QStringLiteral(":high"), walk.maxCut);
    walk.scan.bindValue(limitParam, scanRows);
    if (!HANDLER_EXEC_PREPARED(walk.scan, walk.scanText))
        return false;
    walk.takeScanned();
    if (walk.rows.size() < scanRows)
        return true;
    high = walk.rows.constLast().time;
    if (high > walk.low) {
        while (!walk.rows.isEmpty() && walk.rows.constLast().time >= high)
            walk.rows.removeLast();
        return true;
    }
    // More packets of one time stamp than a step takes: all of them.
    high = walk.low + 1;
    walk.scan.bindValue(QStringLiteral(":low"), walk.low);
    walk.scan.bindValue(QStringLiteral(":high"), high);
    walk.scan.bindValue(limitParam, -1);
    walk.rows.clear();
    if (!HANDLER_EXEC_PREPARED(walk.scan, walk.scanText))
        return false;
    walk.takeScanned();
    return true;
}

bool CCustomDbConnectionRoutine::deleteScannedRows(SSqliteWalk &walk)
{
    const QString idParam = QStringLiteral(":%1").arg(DB::rawDataFieldName(RD_ID));
    for (const SSqliteWalk::SRow &row : std::as_const(walk.rows)) {
        const auto it = walk.cuts.constFind(row.eui);
        if (it == walk.cuts.constEnd())
            continue;
        // The first of the device's entries that the packet is older than deletes it.
        for (const auto &[device, minTs] : it.value()) {
            if (row.time >= minTs)
                continue;
            walk.remove.bindValue(idParam, row.id);
            if (!HANDLER_EXEC_PREPARED(walk.remove, walk.deleteText))
                return false;
            if (walk.remove.numRowsAffected() > 0)
                walk.stepDeleted.append({device, walk.remove.numRowsAffected()});
            break;
        }
    }
    return true;
}

// PostgreSQL and MariaDB: device by device, a bounded batch of the device's expired packets per
// statement; the server writes its pages back in the background. A device whose packets another
// session holds is put off: the others go on, and it is tried again after them.
void CCustomDbConnectionRoutine::purgePerDevice(SMaintenanceRun &run)
{
    const QString &rdEui = DB::rawDataFieldName(RD_DEVEUI);
    const QString &rdTime = DB::rawDataFieldName(RD_TIME);
    const QString &rdId = DB::rawDataFieldName(RD_ID);
    SDevicePurge purge(run.db);
    if (run.type == DB_UNI::DbType_MYSQL)
        purge.deleteText = QStringLiteral("DELETE FROM %1 WHERE %2=:%2 AND %3 < :%3 LIMIT :purgelimit")
                               .arg(DB::rawDataTableName(), rdEui, rdTime);
    else
        purge.deleteText = QStringLiteral("DELETE FROM %1 WHERE %4 IN (SELECT %4 FROM %1 WHERE %2=:%2 AND %3 < :%3 "
                                          "LIMIT :purgelimit)")
                               .arg(DB::rawDataTableName(), rdEui, rdTime, rdId);
    purge.remove.prepare(purge.deleteText);
    for (qsizetype i = 0; i < run.devices.size(); ++i)
        purge.order.append(i);
    for (SLockRetry retry;;) {
        purge.next = 0;
        purge.deviceAtCommit = 0;
        purge.deviceDeleted = purge.deviceDeletedCommitted = purge.earlier(0);
        while (purge.next < purge.order.size()) {
            purgeDevicesStep(run, purge);
            if (purge.next < purge.order.size())
                serveBetweenSteps(run);
        }
        if (purge.putOff.isEmpty())
            return;
        if (!retry.again()) {
            for (const qsizetype device : std::as_const(purge.putOff))
                dbLog(1, QStringLiteral("Database optimization: the packets of device [%1] stayed locked by another "
                                        "session for %2 s: they are purged at the next maintenance")
                             .arg(run.devices.at(device).first.toString())
                             .arg(retry.heldS(), 0, 'f', 1));
            return;
        }
        serveUntil(run, retry.nextMs);
        purge.order = std::exchange(purge.putOff, {});
    }
}

// One step: a transaction of a few milliseconds, its lines out after its COMMIT.
void CCustomDbConnectionRoutine::purgeDevicesStep(SMaintenanceRun &run, SDevicePurge &purge)
{
    QElapsedTimer stepClock;
    stepClock.start();
    const qint64 stepNs = qint64(purgeSliceMs) * 1000000;
    QList<QPair<QString, int>> lines;
    const bool inTransaction = run.db.transaction();
    // PostgreSQL: the step's COMMIT does not wait for its WAL to reach the disk (the WAL writer
    // takes it in the background), so the radio side does not wait for the purge's flushes. A step
    // lost at a crash is purged again the next day.
    if (inTransaction && run.type == DB_UNI::DbType_POSTGRESQL)
        QSqlQuery(run.db).exec(QStringLiteral("SET LOCAL synchronous_commit TO OFF;"));
    if (inTransaction)
        setLogHold(&lines);
    int devicesInStep = 0;
    while (purge.next < purge.order.size() && devicesInStep < purgeSliceDevices) {
        if (deleteDeviceBatch(run, purge, inTransaction, stepClock, stepNs))
            ++devicesInStep;
        if (purge.lockMet || stepClock.nsecsElapsed() >= stepNs)
            break;
    }
    if (inTransaction)
        setLogHold(nullptr);
    if (purge.lockMet) {
        // The step is undone (a deadlock may have ended its transaction already): its devices
        // are purged again, the locked one after the others.
        if (inTransaction)
            run.db.rollback();
        putOffLockedDevice(run, purge, inTransaction);
        return;
    }
    if (!inTransaction)
        return;
    if (!run.db.commit()) {
        failedStatement(QSqlQuery(run.db), QStringLiteral("COMMIT"), __PRETTY_FUNCTION__, __LINE__);
        run.db.rollback();
        lines.clear();
        purge.deviceDeleted =
            purge.next == purge.deviceAtCommit ? purge.deviceDeletedCommitted : purge.earlier(purge.next);
    }
    purge.deviceDeletedCommitted = purge.deviceDeleted;
    purge.deviceAtCommit = purge.next;
    for (const auto &line : std::as_const(lines))
        emit logMessage(line.first, line.second);
}

void CCustomDbConnectionRoutine::putOffLockedDevice(SMaintenanceRun &run, SDevicePurge &purge, bool stepUndone)
{
    purge.lockMet = false;
    const qsizetype at = purge.next;
    const qsizetype device = purge.order.at(at);
    // Only the first device of a step may have had packets deleted in the steps before.
    const bool firstOfStep = !stepUndone || at == purge.deviceAtCommit;
    const qint64 kept = !stepUndone ? purge.deviceDeleted : firstOfStep ? purge.deviceDeletedCommitted : purge.earlier(at);
    if (!purge.putOffDeleted.contains(device))
        dbLog(0, QStringLiteral("Database optimization: the packets of device [%1] are locked by another session: "
                                "it is purged after the others")
                     .arg(run.devices.at(device).first.toString()));
    purge.putOffDeleted.insert(device, kept);
    purge.putOff.append(device);
    purge.order.removeAt(at);
    if (stepUndone)
        purge.next = purge.deviceAtCommit;
    if (firstOfStep) {
        purge.deviceAtCommit = purge.next;
        purge.deviceDeleted = purge.deviceDeletedCommitted = purge.earlier(purge.next);
    } else {
        purge.deviceDeleted = purge.deviceDeletedCommitted;
    }
}

// One batch of the current device's expired packets; true once the device is done with.
bool CCustomDbConnectionRoutine::deleteDeviceBatch(SMaintenanceRun &run, SDevicePurge &purge, bool inTransaction,
                                                   const QElapsedTimer &stepClock, qint64 stepNs)
{
    const auto &[devEui, days] = run.devices.at(purge.order.at(purge.next));
    const qint64 minTs = run.now - days * dayMs;
    purge.remove.bindValue(QStringLiteral(":%1").arg(DB::rawDataFieldName(RD_DEVEUI)), devEui);
    purge.remove.bindValue(QStringLiteral(":%1").arg(DB::rawDataFieldName(RD_TIME)), minTs);
    purge.remove.bindValue(QStringLiteral(":purgelimit"), purge.batchRows);
    // A failing device does not abort the step (PostgreSQL aborts the transaction).
    const bool savepoint = inTransaction && QSqlQuery(run.db).exec(QStringLiteral("SAVEPOINT zelo_purge;"));
    const qint64 started = stepClock.nsecsElapsed();
    if (!HANDLER_EXEC_PREPARED(purge.remove, purge.deleteText)) {
        if (takeOwnLockMet()) {
            purge.lockMet = true;
            return false;
        }
        if (savepoint)
            QSqlQuery(run.db).exec(QStringLiteral("ROLLBACK TO SAVEPOINT zelo_purge;"));
        ++purge.next;
        purge.deviceDeleted = purge.earlier(purge.next);
        return true;
    }
    const int removed = purge.remove.numRowsAffected();
    purge.deviceDeleted += qMax(0, removed);
    if (removed >= purge.batchRows) {
        const qint64 spent = qMax<qint64>(1, stepClock.nsecsElapsed() - started);
        const qint64 aimed = qint64(purge.batchRows) * (stepNs / 2) / spent;
        purge.batchRows = int(qBound(qint64(16), qint64((purge.batchRows + aimed) / 2), qint64(20000)));
        return false;
    }
    logPurgedDevice(run, devEui, purge.deviceDeleted, days, minTs);
    ++purge.next;
    purge.deviceDeleted = purge.earlier(purge.next);
    return true;
}

// SQLite's VACUUM rewrites the whole file and holds every writer meanwhile. With incremental
// auto-vacuum (set when the schema was prepared) the free pages are given back a few at a time
// instead; a file still without it is switched here, once, with one VACUUM.
void CCustomDbConnectionRoutine::defragmentSqliteInSteps(SMaintenanceRun &run)
{
    if (pragmaValue(run.db, QStringLiteral("PRAGMA auto_vacuum;")) != 2) {
        QSqlQuery q(run.db);
        q.exec(QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL;"));
        if (!HANDLER_EXEC(q, QStringLiteral("VACUUM;")))
            return;
        serveBetweenSteps(run);
    }
    run.sync.emplace(run.db, true);
    if (run.sync->walMode())
        run.checkpointer = std::make_unique<CCheckpointer>(run.db);
    int pagesPerStatement = 64;
    // Counted afresh in each step: the requests served between steps free pages too (and take
    // some), and a count from before them would read as a step that gave nothing back.
    qint64 freePages = freeListPages(run.db);
    while (freePages > 0) {
        if (waitedForCheckpointer(run)) {
            freePages = freeListPages(run.db);
            continue;
        }
        const EStepEnd end = vacuumSqliteStep(run, pagesPerStatement, freePages);
        if (end == EStepEnd::Failed) {
            run.checkpointer.reset();
            return;
        }
        if (end == EStepEnd::Done)
            break;
    }
    // The file itself shrinks once the WAL has been written back: the thread's last checkpoint.
    endCheckpointer(run);
}

CCustomDbConnectionRoutine::EStepEnd CCustomDbConnectionRoutine::vacuumSqliteStep(SMaintenanceRun &run,
                                                                                  int &pagesPerStatement,
                                                                                  qint64 &freePages)
{
    QElapsedTimer stepClock;
    stepClock.start();
    const qint64 stepNs = qint64(purgeSliceMs) * 1000000;
    run.sync->lower();
    // IMMEDIATE: the count read first must still hold when the step writes.
    const bool inTransaction = QSqlQuery(run.db).exec(QStringLiteral("BEGIN IMMEDIATE;"));
    freePages = freeListPages(run.db);
    const qint64 before = freePages;
    bool failed = !vacuumSqliteStatements(run, stepClock, stepNs, pagesPerStatement, freePages);
    if (inTransaction && failed) {
        run.db.rollback();
    } else if (inTransaction && !run.db.commit()) {
        failedStatement(QSqlQuery(run.db), QStringLiteral("COMMIT"), __PRETTY_FUNCTION__, __LINE__);
        run.db.rollback();
        failed = true;
    }
    run.sync->restore();
    if (failed)
        return EStepEnd::Failed;
    if (freePages >= before)
        return EStepEnd::Done;
    const qint64 spent = stepClock.nsecsElapsed();
    serveBetweenSteps(run);
    if (run.radioBusy())
        restAfterStep(run, spent);
    freePages = freeListPages(run.db);
    return EStepEnd::Next;
}

// The statements of one step; false when one failed.
bool CCustomDbConnectionRoutine::vacuumSqliteStatements(SMaintenanceRun &run, const QElapsedTimer &stepClock,
                                                        qint64 stepNs, int &pagesPerStatement, qint64 &freePages)
{
    const QString stepText = QStringLiteral("PRAGMA incremental_vacuum(%1);");
    // At least one statement per step, even when waiting for the lock took the step's time.
    bool first = true;
    while (freePages > 0 && (first || stepClock.nsecsElapsed() < stepNs)) {
        first = false;
        const qint64 started = stepClock.nsecsElapsed();
        const qint64 had = freePages;
        const QString text = stepText.arg(pagesPerStatement);
        QSqlQuery q(run.db);
        if (!HANDLER_EXEC(q, text))
            return false;
        // Each row stepped gives back one more page.
        while (q.next()) {
        }
        q.finish();
        freePages = freeListPages(run.db);
        const qint64 freed = had - freePages;
        if (freed >= pagesPerStatement) {
            const qint64 spent = qMax<qint64>(1, stepClock.nsecsElapsed() - started);
            pagesPerStatement = int(qBound(qint64(8), qint64(pagesPerStatement * (stepNs / 2) / spent), qint64(4096)));
        } else if (freed <= 0) {
            break;
        }
    }
    return true;
}

// MariaDB: only the tables whose free space makes a rebuild worth it, as one line says.
QStringList CCustomDbConnectionRoutine::tablesWorthRebuilding(SMaintenanceRun &run, const QStringList &among, bool quiet)
{
    QSqlQuery sizes(run.db);
    sizes.setForwardOnly(true);
    const QString sizesText =
        QStringLiteral("SELECT TABLE_NAME, DATA_LENGTH + INDEX_LENGTH, DATA_FREE FROM information_schema.TABLES "
                       "WHERE TABLE_SCHEMA = DATABASE();");
    if (!sizes.exec(sizesText)) {
        if (!quiet)
            dbLog(1, QStringLiteral("Defragmentation: table sizes unknown (%1), every table is rebuilt")
                         .arg(sizes.lastError().text()));
        return among;
    }
    QHash<QString, QPair<qint64, qint64>> byTable;  // used, free (bytes)
    while (sizes.next())
        byTable.insert(sizes.value(0).toString().toLower(), {sizes.value(1).toLongLong(), sizes.value(2).toLongLong()});
    sizes.finish();
    QStringList tables;
    QStringList rebuilt;
    QStringList skipped;
    for (const QString &table : among) {
        const auto it = byTable.constFind(table.toLower());
        const qint64 used = it != byTable.constEnd() ? it->first : 0;
        const qint64 free = it != byTable.constEnd() ? it->second : 0;
        const QString entry = QStringLiteral("%1 %2/%3 MiB free")
                                  .arg(table)
                                  .arg(free / 1048576.0, 0, 'f', 1)
                                  .arg(used / 1048576.0, 0, 'f', 1);
        if (free > 0 && double(free) >= rebuildFreeShare * double(used)) {
            tables.append(table);
            rebuilt.append(entry);
        } else {
            skipped.append(entry);
        }
    }
    if (quiet)
        return tables;
    dbLog(0, QStringLiteral("Defragmentation rebuilds tables with at least %1% free: rebuilt [%2], skipped [%3]")
                 .arg(rebuildFreeShare * 100.0, 0, 'f', 0)
                 .arg(rebuilt.join(QStringLiteral(", ")), skipped.join(QStringLiteral(", "))));
    return tables;
}

QStringList CCustomDbConnectionRoutine::defragmentationStatements(DB_UNI::EDbTypes type, const QStringList &tables)
{
    QStringList statements;
    for (const QString &table : tables) {
        QString text;
        switch (type) {
        case DB_UNI::DbType_MYSQL:
            text = QStringLiteral("OPTIMIZE TABLE %1;").arg(table);
            break;
        case DB_UNI::DbType_POSTGRESQL:
            text = QStringLiteral("VACUUM %1;").arg(table);
            break;
        case DB_UNI::DbType_SQLITE:
            text = QStringLiteral("VACUUM;");
            break;
        default:
            dbLog(2, QStringLiteral("Unsupport database type!"));
            break;
        }
        statements.append(text);
    }
    return statements;
}

// PostgreSQL: a VACUUM started by hand runs unthrottled, and its WAL and page writes stretch
// every commit of the radio side meanwhile; paced as the server's own autovacuum paces itself,
// it takes longer and the radio side barely notices it.
QStringList CCustomDbConnectionRoutine::besideSetup(DB_UNI::EDbTypes type)
{
    // MariaDB: the rebuild is called off after a short wait for its table's lock (see
    // calledOffWaitingRebuild); should that fail, its own wait ends as the workers' does.
    if (type == DB_UNI::DbType_MYSQL)
        return {QStringLiteral("SET SESSION lock_wait_timeout=%1;").arg(CCustomDbConnection::mysqlLockWaitS)};
    if (type != DB_UNI::DbType_POSTGRESQL)
        return {};
    return {QStringLiteral("SET vacuum_cost_delay = %1;").arg(vacuumCostDelayMs),
            QStringLiteral("SET vacuum_cost_limit = %1;").arg(vacuumCostLimit)};
}

// PostgreSQL's VACUUM and MariaDB's OPTIMIZE TABLE let other sessions write meanwhile: they run on
// a connection of their own while the worker goes on serving. A rebuild that another session's
// lock holds up is called off and tried again after the other tables.
void CCustomDbConnectionRoutine::defragmentTables(SMaintenanceRun &run, const QStringList &tables)
{
    const bool beside = run.stepped && run.type != DB_UNI::DbType_SQLITE && !tables.isEmpty();
    // A rebuild's last phase holds its table: every worker writing to it waits, and what comes
    // meanwhile waits in the queue rather than being turned away.
    CDbRequestSource *source = beside && run.type == DB_UNI::DbType_MYSQL ? getRequestSource() : nullptr;
    if (source)
        source->setQueueBoundRaised(true);
    const auto lowerBound = qScopeGuard([source]() {
        if (source)
            source->setQueueBoundRaised(false);
    });
    QStringList pending = tables;
    QSet<QString> announced;
    for (SLockRetry retry; beside && !pending.isEmpty();) {
        QStringList putOff;
        if (!defragmentBeside(run, pending, putOff))
            break;
        pending.clear();
        if (putOff.isEmpty())
            return;
        for (const QString &table : std::as_const(putOff)) {
            if (announced.contains(table))
                continue;
            announced.insert(table);
            dbLog(0, QStringLiteral("Defragmentation of [%1] waits: another session holds the table's lock; it is "
                                    "rebuilt after the other tables")
                         .arg(table));
        }
        if (!retry.again()) {
            for (const QString &table : std::as_const(putOff))
                dbLog(1, QStringLiteral("Defragmentation of [%1] left for the next one: another session held the "
                                        "table's lock for %2 s")
                             .arg(table)
                             .arg(retry.heldS(), 0, 'f', 1));
            return;
        }
        serveUntil(run, retry.nextMs);
        // A rebuild called off at its very end may have been done.
        pending = tablesWorthRebuilding(run, putOff, true);
    }
    // Without a connection of their own (or not in steps) the statements run on the worker.
    for (const QString &text : defragmentationStatements(run.type, pending)) {
        QSqlQuery q(run.db);
        if (!HANDLER_EXEC(q, text))
            dbLog(0, QStringLiteral("Database defragmentation ended!"));
        if (run.stepped)
            serveBetweenSteps(run);
    }
}

bool CCustomDbConnectionRoutine::defragmentBeside(SMaintenanceRun &run, const QStringList &tables, QStringList &putOff)
{
    const QStringList statements = defragmentationStatements(run.type, tables);
    CBesideRun beside(run.db.connectionName(), statements, besideSetup(run.type),
                      run.type == DB_UNI::DbType_MYSQL ? rebuildLockWaitMs : 0);
    if (!beside.opened())
        return false;
    for (qsizetype i = 0; i < statements.size(); ++i) {
        const QString &text = statements.at(i);
        CBesideRun::SResult result;
        while (!beside.result(int(i), 1, result))
            serveBetweenSteps(run);
        const bool done = result.ok && !result.lockFailed;
        if (!done && result.lockFailed && run.type == DB_UNI::DbType_MYSQL) {
            putOff.append(tables.at(i));
        } else if (!done) {
            dbLog(2, QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                         .arg(text, result.dbError, result.queryError));
            emit invalidDbSignal();
            dbLog(0, QStringLiteral("Database defragmentation ended!"));
        }
        serveBetweenSteps(run);
    }
    return true;
}
