/*
 * Builds the pool's workers, each on a thread of its own, and gives them their connection, their
 * log output and their answer to bad requests. createHandler runs in the caller's thread and waits
 * until the worker reports ready. createConnection hooks the connection's state, and each opening
 * renews the worker's per-connection flags; the atomic snapshotKept among them is what
 * allowsOtherWorkers reads.
 */
#include "db/requests/custom_db_worker.h"

#include "common/logging.h"
#include "db/framework/write_failure.h"
#include "db/requests/registry/registry_records.h"
#include "db/schema/custom_db_connection.h"
#include "db/schema/table_descriptors.h"

#include <QMetaObject>
#include <QSemaphore>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>

namespace {
std::atomic<bool> userParamRegistered{false};
}  // namespace

CCustomDbConnectionRoutine::CCustomDbConnectionRoutine(int aliveTimeout) : CDbAbstractConnectionRoutine(aliveTimeout)
{
    // The exchange lets exactly one constructor do the registration, even when workers are made in
    // several threads at once.
    if (!userParamRegistered.exchange(true))
        qRegisterMetaType<SDbUserParam>("SDbUserParam");
}

bool CCustomDbConnectionRoutine::verifRequestParams(const DB_UNI::SDbRequstParams &request, QString &errText)
{
    return requestKinds().verify(request, errText);
}

void CCustomDbConnectionRoutine::processBadRequest(const DB_UNI::SDbRequstParams &request)
{
    if (!request.isReceiverValid()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid request obj parameters for invoke! [%1]").arg(request.reqType));
        return;
    }
    const DB_UNI::SDbRequestKind *kind = requestKinds().find(request.reqType);
    if (!kind) {
        dbLog(1, QStringLiteral("Invalid value [") + QString::number(request.reqType) + QStringLiteral("]"));
        return;
    }
    // A kind without a default answer ends in silence: its requester hears nothing of the refusal.
    if (!kind->answer.defaultAnswer)
        return;
    kind->answer.defaultAnswer(request.receiver.data(), request.method,
                               static_cast<Qt::ConnectionType>(request.connectionType), request.defaultAnswerExtra());
}

CCustomDbConnectionRoutine *CCustomDbConnectionRoutine::createHandler(int aliveTimeout, DB_UNI::CCommonDbClass *group)
{
    // The group is the thread object's parent, so this must run in the group's own thread, and the
    // thread must have finished before the group is destroyed.
    QThread *thread = new QThread(group);
    // Named after its pool ("zelo-db-main", "zelo-db-user") and numbered.
    static std::atomic<int> made{0};
    const QString pool = group && !group->objectName().isEmpty() ? group->objectName() : QStringLiteral("zelo-db");
    // Twelve characters, a dash and at most two digits make 15, the longest thread name Linux
    // keeps. The counter is shared by all pools and wraps, so the 100th worker gets 0 and numbers
    // can repeat.
    thread->setObjectName(QStringLiteral("%1-%2").arg(pool.left(12)).arg(++made % 100));
    CCustomDbConnectionRoutine *worker = new CCustomDbConnectionRoutine(aliveTimeout);
    worker->moveToThread(thread);
    const auto unique = static_cast<Qt::ConnectionType>(Qt::AutoConnection | Qt::UniqueConnection);
    connect(worker, &DB_UNI::CCommonDbClass::criticalError, group, &DB_UNI::CCommonDbClass::criticalError, unique);
    connect(group, &DB_UNI::CCommonDbClass::invalidDbSignal, worker, &DB_UNI::CCommonDbClass::invalidDbSignal, unique);

    QSemaphore readyPermit(0);
    const QMetaObject::Connection readyConn =
        connect(worker, &CDbAbstractConnectionRoutine::ready, worker, [&readyPermit]() { readyPermit.release(); },
                Qt::DirectConnection);
    // The worker already lives in the new thread, so this slot runs there. The semaphore's
    // connection is made before the start, or an early `ready` could be missed.
    connect(thread, &QThread::started, worker, &CCustomDbConnectionRoutine::threadStartedSlot);
    thread->start(QThread::InheritPriority);
    // The wait has no time limit and the caller's event loop stands still, so the worker's start
    // must not depend on a queued call to this thread.
    readyPermit.acquire();
    // The lambda refers to the semaphore on this stack, so it has to be gone before the function
    // returns; a later `ready` would otherwise touch a dead object.
    disconnect(readyConn);
    return worker;
}

CDbAbstractConnection *CCustomDbConnectionRoutine::createConnection()
{
    auto *connection = new CCustomDbConnection(this);
    // Connected before the worker relays the state to its pool: the pool sees the new value.
    connect(connection, &CDbAbstractConnection::connectStateChanged, this, [this, connection](bool opened) {
        // Closing changes nothing here: snapshotKept keeps its last value until the next opening.
        // SQLite's busy timeout belongs to one connection, so it is set anew each time.
        if (opened) {
            snapshotKept.store(connection->keepsSnapshot());
            queueTimeRead = false;
            shortBusyWait = false;
            // The one worker of SQLite serves every lookup: a write that meets another program's
            // lock must not hold them past a receive window. Beyond this wait writes wait in memory.
            if (DB_UNI::dbTypeOfDriver(handlerDb().driverName()) == DB_UNI::DbType_SQLITE)
                QSqlQuery(handlerDb()).exec(QStringLiteral("PRAGMA busy_timeout=%1;").arg(sqliteBusyWaitMs));
        }
    });
    return connection;
}

bool CCustomDbConnectionRoutine::allowsOtherWorkers() const
{
    // Relaxed order is enough because the flag stands alone and no other data is read on the
    // strength of it.
    return !snapshotKept.load(std::memory_order_relaxed);
}

void CCustomDbConnectionRoutine::processLogMessage(const QString &msg, int criteria)
{
    static const int colors[] = {15, 14, 4, 11};
    static const CONS::ELogLevel levels[] = {CONS::LogLevelInfo, CONS::LogLevelWarning, CONS::LogLevelError,
                                            CONS::LogLevelDebug};
    // `criteria` indexes both tables, so 2 gives color 4 and the error level. A new value needs an
    // entry in each table and a wider range here.
    if (criteria < 0 || criteria > 3)
        return;
    CConsole::appendConsoleMsgSafely(CONS::SConsoleMsg{msg, colors[criteria], levels[criteria]});
}

// Returns those of the given EUIs that the table holds, in upper case and in the database's order.
// The list is also empty when there is no connection or a statement fails.
QStringList CCustomDbConnectionRoutine::verifDeviceExistance(const QStringList &devList)
{
    QStringList found;
    if (devList.isEmpty())
        return found;
    CDbAbstractConnection *connection = getConnection();
    if (!connection)
        return found;
    QSqlDatabase &db = connection->getDb();
    const QString &table = DB::devicesTableName();
    const QString &column = DB::devicesFieldName(0);

    // The EUIs come from users: they are bound, never spliced into the statement.
    for (qsizetype start = 0; start < devList.size(); start += maxBoundEuisPerStatement) {
        // The last round takes what is left: with a limit of N, a list of 2N + 1 needs three
        // statements, the last with one EUI. The count is never 0, so the condition always has a
        // term.
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, devList.size() - start);
        QString text = QStringLiteral("SELECT %2 FROM %1 WHERE ( ").arg(table, column);
        for (qsizetype i = 0; i < count; ++i)
            text += column + QStringLiteral("=? OR ");
        // Cuts the last "OR " and leaves the space before it: two terms end as "=? OR ...=? );".
        text.chop(3);
        text += QStringLiteral(");");

        QSqlQuery q(db);
        bool ok = q.prepare(text);
        if (ok) {
            for (qsizetype i = 0; i < count; ++i)
                q.addBindValue(devList.at(start + i).toUpper());
            ok = q.exec();
        }
        if (!ok) {
            dbLog(2, QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                         .arg(text, db.lastError().text(), q.lastError().text()));
            emit invalidDbSignal();
            // A failed batch also discards what earlier batches found, so a partial list is never
            // returned.
            return QStringList();
        }
        while (q.next())
            found.append(q.value(0).toString().toUpper());
    }
    return found;
}
