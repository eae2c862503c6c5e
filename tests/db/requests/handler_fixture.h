// Fixture of the request-handler tests: one database worker in its own thread on a fresh
// database of the backend under test (a temp SQLite file, or a fresh database on the MariaDB or
// PostgreSQL test server, dropped afterwards), and a receiver of answers in the test thread.
#pragma once

#include "../db_test_support.h"

#include "app/app_controller.h"
#include "common/console.h"
#include "db/framework/db_connection.h"
#include "db/framework/db_log_base.h"
#include "db/framework/db_worker.h"
#include "db/requests/custom_db_worker.h"
#include "db/schema/custom_db_connection.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QRandomGenerator>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace ZTEST {

// Stands in for the worker's pool: takes the worker's reports and logs nothing itself.
class CTestGroup : public DB_UNI::CCommonDbClass
{
protected:
    void processLogMessage(const QString &, int) override {}
};

// Stands in for the worker's pool where a test needs writes that wait in memory for the
// database: waitingWritesOf answers what the test set for a lane; nothing else waits.
class CWaitingWritesSource : public CDbRequestSource
{
public:
    void setWaiting(const SDbLaneKey &lane, const QList<DB_UNI::SDbRequstParams> &writes)
    {
        QMutexLocker locker(&mutex);
        waiting.insert(lane, writes);
    }
    bool takeWaitingRequest(bool (*)(const DB_UNI::SDbRequstParams &), DB_UNI::SDbRequstParams &, qint64) override
    {
        return false;
    }
    int waitingRequests() override { return 0; }
    QList<DB_UNI::SDbRequstParams> returnRequests(const QList<DB_UNI::SDbRequstParams> &) override { return {}; }
    QList<DB_UNI::SDbRequstParams> waitingWritesOf(const SDbLaneKey &lane) override
    {
        QMutexLocker locker(&mutex);
        return waiting.value(lane);
    }

private:
    QMutex mutex;
    QHash<SDbLaneKey, QList<DB_UNI::SDbRequstParams>> waiting;
};

// One backend row of a data-driven test: "SQLITE", "MYSQL" or "POSTGRESQL".
inline void addBackendRows()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("SQLITE");
    QTest::newRow("mariadb") << QStringLiteral("MYSQL");
    QTest::newRow("postgresql") << QStringLiteral("POSTGRESQL");
}

// The database servers only (what runs several workers at once).
inline void addServerBackendRows()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("mariadb") << QStringLiteral("MYSQL");
    QTest::newRow("postgresql") << QStringLiteral("POSTGRESQL");
}

class CHandlerBackend
{
public:
    // Writes the settings of a fresh database of `backend`; QSKIPs a server that is not configured.
    bool setUp(const QString &backend)
    {
        type = backend;
        dbName = QStringLiteral("zelo_h%1").arg(QRandomGenerator::global()->generate() % 100000000);
        if (backend == QLatin1String("SQLITE")) {
            writeSettings(QStringLiteral("[external_db]\nuseExternalDb=1\ntypeExternalDb=SQLITE\nnameExternalDb=%1\n")
                              .arg(dbName));
            return true;
        }
        srv = server(backend);
        if (!srv.available())
            return false;
        writeSettings(externalSettings(srv, dbName));
        return true;
    }

    // Starts a worker (the connection makes the database when it is missing) and waits until its
    // connection is open; false when it did not open in time. The fixture owns the worker.
    bool startWorker(CCustomDbConnectionRoutine **started)
    {
        // Each test's database is fresh: the schema preparation runs again for it.
        if (workers.isEmpty())
            CCustomDbConnection::resetSchemaChecked();
        CCustomDbConnectionRoutine *worker = CCustomDbConnectionRoutine::createHandler(600000, &group);
        workers.append(worker);
        *started = worker;
        // A database the connection has just made may take a retry to open.
        return QTest::qWaitFor([worker] { return worker->getConnectionState() == DB_UNI::DbState_connected; }, 15000);
    }

    // A direct connection of the test to the same database.
    QSqlDatabase direct()
    {
        if (!directDb.isValid()) {
            if (type == QLatin1String("SQLITE")) {
                directDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString());
                directDb.setDatabaseName(dbName + QStringLiteral(".db"));
                directDb.open();
            } else {
                directDb = openDirect(srv, dbName);
            }
        }
        return directDb;
    }

    void tearDown()
    {
        for (CCustomDbConnectionRoutine *w : std::as_const(workers))
            CDbAbstractConnectionRoutine::destroyHandler(w);
        workers.clear();
        if (directDb.isValid())
            closeDirect(directDb);
        if (type == QLatin1String("SQLITE")) {
            QFile::remove(dbName + QStringLiteral(".db"));
        } else if (srv.available()) {
            dropDatabases(srv, {dbName});
        }
    }

    QString type;
    QString dbName;
    SServer srv;
    CTestGroup group;
    QList<CCustomDbConnectionRoutine *> workers;
    QSqlDatabase directDb;
};

#define ZTEST_BACKEND(fixture)                                                                            \
    QFETCH(QString, backend);                                                                             \
    if (!(fixture).setUp(backend))                                                                        \
        QSKIP("No test database server: ZELO_TEST_* variables are not set (scripts/test-db-servers.sh)"); \
    auto backendTearDown = qScopeGuard([&] { (fixture).tearDown(); })

// The surroundings every handler test class runs in: a working directory of its own with an
// empty settings file, the console, and a collector of the lines logged. A test class derives
// from it and calls the three steps from initTestCase(), init() and cleanupTestCase().
class CHandlerTestEnv
{
protected:
    bool setUpEnvironment()
    {
        registerSharedMetaTypes();
        if (!workDir.isValid())
            return false;
        startDir = QDir::currentPath();
        QDir::setCurrent(workDir.path());
        writeSettings(QString());
        CConsole::createInstance(nullptr);
        collector.attach();
        return true;
    }

    // Each test's fresh database gets its tables; lines of earlier tests are forgotten.
    void resetEnvironment()
    {
        CCustomDbConnection::resetSchemaChecked();
        collector.clear();
    }

    void tearDownEnvironment()
    {
        CConsole::deinitInstance();
        QDir::setCurrent(startDir);
    }

    QTemporaryDir workDir;
    QString startDir;
    CLineCollector collector;
};

// Runs `work` in the worker's thread and waits for it.
inline void inWorker(QObject *worker, const std::function<void()> &work)
{
    QMetaObject::invokeMethod(worker, work, Qt::BlockingQueuedConnection);
}

// Queues a request into the worker as its pool would; the result of makeRequest lands in `accepted`.
inline void sendRequest(QObject *worker, const DB_UNI::SDbRequstParams &request, bool *accepted = nullptr)
{
    QMetaObject::invokeMethod(
        worker,
        [worker, request, accepted]() {
            const bool ok = static_cast<CDbAbstractConnectionRoutine *>(worker)->makeRequest(request);
            if (accepted)
                *accepted = ok;
        },
        Qt::BlockingQueuedConnection);
}

}  // namespace ZTEST
