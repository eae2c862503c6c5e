/*
 * Drives the database facade from its settings to an answered request, on SQLite files in a
 * scratch directory and on MySQL and PostgreSQL servers; one case starts the real server binary
 * instead. A case that needs other settings than the empty default writes them before it creates
 * and initializes the facade. Requests go out from the test thread, and their answers come back as
 * queued calls, so they are awaited with the QTRY macros, which keep the event loop running. What
 * happens out of sight in other threads is judged by the console lines in the collector. Databases
 * made on a shared server are noted by name and dropped after the last case.
 */
#include "../db_test_support.h"

#include "common/console.h"
#include "db/framework/db_connection.h"
#include "db/requests/custom_db_pool.h"
#include "db/requests/custom_db_worker.h"
#include "db/requests/db_facade.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/registry_records.h"
#include "db/requests/request_types.h"
#include "db/schema/custom_db_connection.h"
#include "tests/support/log_line.h"

#include <QElapsedTimer>
#include <QProcess>

#include <csignal>
#include <QRandomGenerator>
#include <QtTest>

using namespace ZTEST;

// Receives answers in the test thread.
class CReceiver : public QObject
{
    Q_OBJECT
public:
    // Plain integers are enough: a queued answer runs in the receiver's thread while the test
    // spins its event loop, so no other thread writes them.
    int gatewayAnswers = 0;
    int boolAnswers = 0;
    int userAnswers = 0;
    QVariantList lastExtra;
public slots:
    void gatewayResult(SDbBsParameters, QVariantList extra)
    {
        ++gatewayAnswers;
        lastExtra = extra;
    }
    void userResult(bool, SDbUserParam, QVariantList) { ++userAnswers; }
    void boolResult(bool, QVariantList extra)
    {
        ++boolAnswers;
        lastExtra = extra;
    }
};

namespace {
QStringList debugOutput;
QMutex debugLock;  // guards debugOutput: written by any thread's Qt message handler
// Put back in cleanupTestCase. Captured messages are also passed on to it, so they still reach the
// test's own output.
QtMessageHandler previousHandler = nullptr;

void captureDebug(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    {
        // The lock ends with this block, before the message is passed on, so the previous handler
        // never runs with debugLock held.
        QMutexLocker l(&debugLock);
        debugOutput << msg;
    }
    // Null until qInstallMessageHandler has returned, and another thread may log in that short
    // time.
    if (previousHandler)
        previousHandler(type, ctx, msg);
}

// The method is given by name, so the text has to match the slot in CReceiver. The 16 hex digits
// make an argument of 8 bytes. Whatever is put in extra is expected back with the answer.
DB_UNI::SDbRequstParams gatewayRequest(QObject *receiver, const QVariantList &extra = {})
{
    return DB_UNI::SDbRequstParams(receiver, QStringLiteral("gatewayResult"), Qt::QueuedConnection,
                                   DB_UNI::DbReq_validateGateway, {QVariant(QByteArray::fromHex("0102030405060708"))},
                                   extra);
}

// Gives names from zelo_t0 to zelo_t999999, so that test runs side by side on one server are
// unlikely to meet. The letters stay lower case because PostgreSQL folds unquoted names to lower
// case, while the later catalog queries compare the name exactly.
QString randomDbName()
{
    return QStringLiteral("zelo_t%1").arg(QRandomGenerator::global()->generate() % 1000000);
}
}  // namespace

class TestDbFacade : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // Qt Test calls init and cleanup around every data row, not just once for each test function.
    void init();
    void cleanup();
    void cleanupTestCase();

    void internalDatabase();
    void unsupportedType_data();
    void unsupportedType();
    void externalSqlite();
    void receiverDestroyedWhileWaiting();
    void userIdAsDouble();
    void verifDeviceExistance_data();
    void verifDeviceExistance();
    void createsMissingDatabase_data();
    void createsMissingDatabase();
    void refusesUnsafeDatabaseName();
    void perSessionPools_data();
    void perSessionPools();
    void reconnectAfterPostgresqlRestart();
    void runningServer_data();
    void runningServer();

private:
    // A new, empty database of its own on `s`, dropped at the end (tests run side by side).
    QString freshDatabase(const SServer &s);

    // Becomes the current directory in initTestCase, so relative names such as server.db resolve
    // here.
    QTemporaryDir workDir;
    QString startDir;
    CLineCollector collector;
    QStringList dropAfter[2];  // MYSQL, POSTGRESQL databases made by the tests
};

void TestDbFacade::initTestCase()
{
    QVERIFY(workDir.isValid());
    // Kept so that cleanupTestCase can step out of the scratch directory before workDir is
    // destroyed and removes it.
    startDir = QDir::currentPath();
    QDir::setCurrent(workDir.path());
    writeSettings(QString());
    CConsole::createInstance(nullptr);
    collector.attach();
    previousHandler = qInstallMessageHandler(captureDebug);
}

void TestDbFacade::init()
{
    // All cases share one directory. A server.db left by the case before would break the checks
    // that the file does not exist.
    for (const QString &f : QDir::current().entryList({"*.db"}, QDir::Files))
        QFile::remove(f);
    // Every case opens a database of its own, which needs its schema prepared again.
    CCustomDbConnection::resetSchemaChecked();
    collector.clear();
    QMutexLocker l(&debugLock);
    debugOutput.clear();
}

// Runs after a failed case too: QVERIFY and QCOMPARE return from the test function at once, so the
// facade may still be up here. It may also be gone already, or never have been created, as in
// runningServer.
void TestDbFacade::cleanup()
{
    CCustomDbHandler::deinitInstance();
    // These are static and outlive a case. reconnectAfterPostgresqlRestart lowers both to 200 ms
    // and may leave early, so they are set back here and not at its end.
    CDbAbstractConnection::keepaliveIntervalMs = 600000;
    CDbAbstractConnection::restartIntervalMs = 1000;
    writeSettings(QString());
}

void TestDbFacade::cleanupTestCase()
{
    // The index is the one used when names are filed: 0 for MYSQL, 1 for POSTGRESQL. Dropping
    // waits until here because the last cleanup has then stopped the facade, and PostgreSQL by
    // default refuses to drop a database that still has sessions.
    for (int i = 0; i < 2; ++i) {
        const SServer s = server(i == 0 ? "MYSQL" : "POSTGRESQL");
        if (s.available())
            dropDatabases(s, dropAfter[i]);
    }
    qInstallMessageHandler(previousHandler);
    CConsole::deinitInstance();
    QDir::setCurrent(startDir);
}

QString TestDbFacade::freshDatabase(const SServer &s)
{
    const QString name = randomDbName();
    const bool mysql = s.type == "MYSQL";
    // Filed before the database is made, so nothing between the two steps can leave it behind
    // unlisted.
    dropAfter[mysql ? 0 : 1] << name;
    // The new database cannot be connected to before it exists, so the statement goes through one
    // that is already there.
    QSqlDatabase admin = openDirect(s, mysql ? s.database : QStringLiteral("postgres"));
    // The constructor runs the statement at once, and the temporary query is gone before
    // closeDirect closes the connection it used.
    QSqlQuery(QStringLiteral("CREATE DATABASE %1").arg(name), admin);
    closeDirect(admin);
    return name;
}

// Takes the facade through its whole life on the internal SQLite file: no instance, created,
// initialized, initialized twice, stopped. Before initialize a request is refused, with a
// different console line for a missing instance than for one not yet initialized.
void TestDbFacade::internalDatabase()
{
    QVERIFY(!QFile::exists("server.db"));
    QVERIFY(!CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(this)));
    QTRY_VERIFY(collector.has("CCustomDbHandler handler is not inited!"));

    CCustomDbHandler::createInstance(nullptr);
    QVERIFY(CCustomDbHandler::getInstance()->isSingleConnection());
    CReceiver receiver;
    QVERIFY(!CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver)));
    QTRY_VERIFY(collector.has("Invalid initialization DB connection for LoRa!"));

    CCustomDbHandler::initialize();
    QVERIFY(QFile::exists("server.db"));
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver, {7, "abc"})));
    QTRY_COMPARE(receiver.gatewayAnswers, 1);
    QCOMPARE(receiver.lastExtra, QVariantList({7, "abc"}));

    // A request that fails verification is refused at once.
    DB_UNI::SDbRequstParams bad = gatewayRequest(&receiver);
    bad.args.clear();
    QVERIFY(!CCustomDbHandler::makeSafeLoramacRequest(bad));

    // The second call is reported but must leave the running pool in place: the web request below
    // is still answered and brings the count to 2.
    CCustomDbHandler::initialize();
    QTRY_VERIFY(collector.has("CriticalError: duplicate initialization!"));

    // Every session shares the main pool.
    CCustomDbHandler *facade = CCustomDbHandler::getInstance();
    // This has to be a pointer that follows the pool's life: after deinitInstance the test expects
    // it to have turned null by itself.
    const auto a = facade->getFreeConnectionForWeb("a");
    QVERIFY(a);
    QCOMPARE(facade->getFreeConnectionForWeb(QString()), a);
    // Giving the session back must not end a pool that others share, so the request sent through
    // it next still has to be answered.
    facade->connectionForWebCanBeFree("a");
    QVERIFY(CCustomDbHandler::makeSafeForWebRequest(a, gatewayRequest(&receiver)));
    QTRY_COMPARE(receiver.gatewayAnswers, 2);

    CCustomDbHandler::deinitInstance();
    QVERIFY(!CCustomDbHandler::getInstance());
    QVERIFY(!a);
    QVERIFY(!CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver)));
}

void TestDbFacade::unsupportedType_data()
{
    QTest::addColumn<QString>("group");
    QTest::newRow("no type") << "[external_db]\nuseExternalDb=1\n";
    // Type names are matched by case: mysql is refused where MYSQL would be taken.
    QTest::newRow("lower case") << "[external_db]\nuseExternalDb=1\ntypeExternalDb=mysql\nnameExternalDb=x\n";
}

// An external database is asked for but its type cannot be used. The facade must not fall back to
// the internal file, which is why server.db may not appear.
void TestDbFacade::unsupportedType()
{
    QFETCH(QString, group);
    writeSettings(group);
    CCustomDbHandler::createInstance(nullptr);
    QVERIFY(!CCustomDbHandler::getInstance()->isSingleConnection());
    CCustomDbHandler::initialize();
    QTRY_VERIFY(collector.has("Unsupported type of database[Q]"));
    const auto lines = collector.matching("Unsupported type of database[Q]");
    QVERIFY(lines.first().startsWith("ERR  ["));
    // The worker runs without a connection: what it gets waits; the facade stops cleanly.
    CReceiver receiver;
    // Accepted although nothing can answer it. The receiver dies at the end of this function,
    // before cleanup stops the facade, so the waiting request outlives it.
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver)));
    QTRY_VERIFY(collector.has("Connection to DB is lost, requests wait for it"));
    QVERIFY(!collector.has("Invalid connection to DB"));
    QCOMPARE(receiver.gatewayAnswers, 0);
    QVERIFY(!QFile::exists("server.db"));
}

// The configured name data becomes the file data.db. An external SQLite database still counts as a
// single connection, so two different sessions are handed the same pool.
void TestDbFacade::externalSqlite()
{
    writeSettings("[external_db]\nuseExternalDb=1\ntypeExternalDb=SQLITE\nnameExternalDb=data\n");
    CCustomDbHandler::createInstance(nullptr);
    QVERIFY(CCustomDbHandler::getInstance()->isSingleConnection());
    CCustomDbHandler::initialize();
    QVERIFY(QFile::exists("data.db"));
    CReceiver receiver;
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver)));
    QTRY_COMPARE(receiver.gatewayAnswers, 1);
    CCustomDbHandler *facade = CCustomDbHandler::getInstance();
    QCOMPARE(facade->getFreeConnectionForWeb("s1"), facade->getFreeConnectionForWeb("s2"));
}

void TestDbFacade::receiverDestroyedWhileWaiting()
{
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    CCustomDbHandler *facade = CCustomDbHandler::getInstance();

    // Hold the facade thread, where the main pool hands requests out, while the receiver dies.
    QSemaphore holding, release;
    // Both semaphores start empty. Once holding is acquired, the facade thread is known to be
    // inside this lambda, and it stays there until release is released. The request made in
    // between is therefore queued but cannot be handed out before its receiver is deleted.
    QMetaObject::invokeMethod(facade, [&]() { holding.release(); release.acquire(); }, Qt::QueuedConnection);
    holding.acquire();
    auto *receiver = new CReceiver;
    DB_UNI::SDbRequstParams request(receiver, "userResult", Qt::QueuedConnection, DB_UNI::DbReq_validateUser,
                                    {QStringLiteral("login")}, {});
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(request));
    delete receiver;
    release.release();

    // A read whose requester went away has no one to answer: dropped without a line. The request
    // behind it (both need the pool to themselves, so they run in order) shows it was passed.
    CReceiver after;
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(DB_UNI::SDbRequstParams(
        &after, "userResult", Qt::QueuedConnection, DB_UNI::DbReq_validateUser, {QStringLiteral("login")}, {})));
    QTRY_COMPARE(after.userAnswers, 1);
    {
        QMutexLocker l(&debugLock);
        QVERIFY(debugOutput.filter("Invalid request params for type [1]").isEmpty());
    }
    // The handler never ran: it would have found its receiver gone.
    QVERIFY(!collector.has("Invalid request obj parameters for invoke!"));
}

void TestDbFacade::userIdAsDouble()
{
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    // Neither receiver nor method is given: nobody is told when this write is done, so its effect
    // is looked up in the database file.
    DB_UNI::SDbRequstParams request(nullptr, QString(), Qt::QueuedConnection, DB_UNI::DbReq_addDevicesToUser,
                                    {QVariant(7.0), QVariant(QStringList{"0102030405060708"})}, {});
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(request));
    // The handler gets the id as an unsigned number: the binding row carries 7.
    QSqlDatabase direct = QSqlDatabase::addDatabase("QSQLITE", "double-id");
    // QSqlDatabase::removeDatabase expects that no object still refers to the connection, so
    // direct is replaced by an empty one first. As a guard, this also happens when a check below
    // fails.
    auto closeDirect = qScopeGuard([&] {
        direct.close();
        direct = QSqlDatabase();
        QSqlDatabase::removeDatabase("double-id");
    });
    direct.setDatabaseName(QDir::current().filePath("server.db"));
    QVERIFY(direct.open());
    // A failed query or a missing row gives an empty string instead of ending the test, so
    // QTRY_COMPARE can ask again until the worker's write is visible. A stored 7 reads as "7".
    auto bound = [&] {
        QSqlQuery q(direct);
        return q.exec("SELECT iduser FROM userdevices WHERE deveui='0102030405060708'") && q.next() ? q.value(0).toString()
                                                                                                    : QString();
    };
    QTRY_COMPARE(bound(), QStringLiteral("7"));

    // An int where the request wants the double is refused before it is queued.
    request.args[0] = QVariant(7);
    QVERIFY(!CCustomDbHandler::makeSafeLoramacRequest(request));
}

void TestDbFacade::verifDeviceExistance_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("SQLITE") << "SQLITE";
    QTest::newRow("MYSQL") << "MYSQL";
    QTest::newRow("POSTGRESQL") << "POSTGRESQL";
}

void TestDbFacade::verifDeviceExistance()
{
    QFETCH(QString, type);
    SServer s;
    QSqlDatabase direct;
    if (type == "SQLITE") {
        writeSettings(QString());
        direct = QSqlDatabase::addDatabase("QSQLITE", "direct");
        direct.setDatabaseName(QDir::current().filePath("server.db"));
        QVERIFY(direct.open());
    } else {
        s = server(type);
        ZTEST_REQUIRE_SERVER(s);
        const QString name = freshDatabase(s);
        writeSettings(externalSettings(s, name));
        direct = openDirect(s, name);
        QVERIFY2(direct.isOpen(), qPrintable(direct.lastError().text()));
    }
    QSqlQuery q(direct);
    // Whether or not the table was there, these steps leave exactly two rows in it. They are
    // written through the test's own connection before the worker exists.
    QVERIFY(q.exec("CREATE TABLE IF NOT EXISTS devices (deveui VARCHAR(16))"));
    QVERIFY(q.exec("DELETE FROM devices"));
    QVERIFY(q.exec("INSERT INTO devices (deveui) VALUES ('AABBCCDDEEFF0011'), ('0000000000000001')"));

    // The facade is left out here: the worker is created directly on a group with default values,
    // and has to be destroyed by hand below.
    CCustomDbGroupConnectionHandler group(DB_UNI::SDbGroupConnectionInfo{});
    CCustomDbConnectionRoutine *worker = CCustomDbConnectionRoutine::createHandler(20000, &group);
    auto exists = [worker](const QStringList &in) {
        QStringList out;
        // Runs the method in the worker's own thread and waits for its result. Such a call
        // deadlocks if the object lives in the calling thread, so the worker must have a thread of
        // its own.
        QMetaObject::invokeMethod(worker, "verifDeviceExistance", Qt::BlockingQueuedConnection,
                                  Q_RETURN_ARG(QStringList, out), Q_ARG(QStringList, in));
        return out;
    };
    QCOMPARE(exists({}), QStringList());
    // Pasted into the statement as text, this input would match every row; taken as a value it
    // matches none.
    QCOMPARE(exists({"x' OR '1'='1"}), QStringList());
    // The lower-case EUI is found, comes back in its stored upper-case form and only once although
    // it was given twice. The unknown one is left out.
    QCOMPARE(exists({"aabbccddeeff0011", "aabbccddeeff0011", "FFFFFFFFFFFFFFFF"}), QStringList({"AABBCCDDEEFF0011"}));
    // More EUIs than one statement binds.
    QStringList many;
    // Yields 0000000000000100 to 0000000000001299. Starting at 100 keeps the stored
    // 0000000000000001 from turning up by itself.
    for (int i = 0; i < 1200; ++i)
        many << QStringLiteral("%1").arg(i + 100, 16, 10, QLatin1Char('0'));
    // The two stored EUIs sit far apart, at 3 and 1100 of 1200, so a lookup that stopped after its
    // first statement would miss one.
    many[1100] = "0000000000000001";
    many[3] = "AABBCCDDEEFF0011";
    QStringList found = exists(many);
    // Sorted so that the comparison does not depend on the order in which the lookup returns its
    // matches.
    found.sort();
    QCOMPARE(found, QStringList({"0000000000000001", "AABBCCDDEEFF0011"}));

    CDbAbstractConnectionRoutine::destroyHandler(worker);
    QVERIFY(q.exec("DROP TABLE devices"));
    // Query and database object must both let go of the connection before it is removed by name.
    // The name is read first because direct is empty afterwards.
    q = QSqlQuery();
    const QString name = direct.connectionName();
    direct.close();
    direct = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

void TestDbFacade::createsMissingDatabase_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("MYSQL") << "MYSQL";
    QTest::newRow("POSTGRESQL") << "POSTGRESQL";
}

void TestDbFacade::createsMissingDatabase()
{
    QFETCH(QString, type);
    const SServer s = server(type);
    ZTEST_REQUIRE_SERVER(s);
    const QString name = randomDbName();
    // Unlike freshDatabase, this only picks and files a name: the database must be missing, since
    // initialize is expected to create it.
    dropAfter[type == "MYSQL" ? 0 : 1] << name;
    writeSettings(externalSettings(s, name));
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();

    const QString created = type == "MYSQL" ? "MySQL database is created. Opening..." : "PostgreSQL database is created. Opening...";
    QTRY_VERIFY(collector.has(created));
    const QString notFound = collector.matching("IOT server database is not found. Creating...").value(0);
    // The connection wraps its own database line, which names where it was made, in the console
    // pattern of its log hook.
    const QString preparation = type == "MYSQL" ? QStringLiteral("CCustomDbConnection::prepareMysql")
                                                : QStringLiteral("CCustomDbConnection::preparePostgresql");
    const QString inner = dbLineInConnectionHook(notFound);
    QVERIFY2(inner.startsWith("INFO: [") && namesFunction(inner, preparation), qPrintable(notFound));
    if (type == "POSTGRESQL")
        QVERIFY(collector.has("Connect to PostgreSQL server is established"));

    CReceiver receiver;
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver)));
    QTRY_COMPARE(receiver.gatewayAnswers, 1);

    QSqlDatabase direct = openDirect(s, type == "MYSQL" ? s.database : QStringLiteral("postgres"));
    QSqlQuery q(direct);
    // Each server is asked for the encoding of the new database through its catalog. utf8mb4 is
    // MySQL's complete UTF-8 with up to four bytes a character; its three-byte utf8 could not hold
    // every character.
    if (type == "MYSQL") {
        QVERIFY(q.exec(QStringLiteral("SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME='%1'").arg(name)));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QString("utf8mb4"));
    } else {
        QVERIFY(q.exec(QStringLiteral("SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname='%1'").arg(name)));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QString("UTF8"));
    }
    q = QSqlQuery();
    CCustomDbHandler::deinitInstance();
    closeDirect(direct);
}

// A database name cannot be bound as an SQL parameter, so its characters are restricted instead:
// the underscore and $ pass, while a semicolon, a space, a backtick and an empty name are refused.
void TestDbFacade::refusesUnsafeDatabaseName()
{
    QVERIFY(CCustomDbConnection::isSafeDatabaseName("zelo_db$1"));
    QVERIFY(!CCustomDbConnection::isSafeDatabaseName("x;DROP DATABASE y"));
    QVERIFY(!CCustomDbConnection::isSafeDatabaseName("a b"));
    QVERIFY(!CCustomDbConnection::isSafeDatabaseName("a`b"));
    QVERIFY(!CCustomDbConnection::isSafeDatabaseName(QString()));
    // The checks above need no server, so they come first. The hyphen makes zelo-t an invalid
    // name. It is not filed for dropping because no database may come of it.
    const SServer s = server("MYSQL");
    ZTEST_REQUIRE_SERVER(s);
    writeSettings(externalSettings(s, "zelo-t"));
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    QTRY_VERIFY(collector.has("Invalid name of database [zelo-t]!"));
    QVERIFY(collector.matching("Invalid name of database").first().startsWith("ERR  ["));
    QVERIFY(!collector.has("MySQL database is created"));
}

void TestDbFacade::perSessionPools_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("MYSQL") << "MYSQL";
    QTest::newRow("POSTGRESQL") << "POSTGRESQL";
}

void TestDbFacade::perSessionPools()
{
    QFETCH(QString, type);
    const SServer s = server(type);
    ZTEST_REQUIRE_SERVER(s);
    const QString name = randomDbName();
    dropAfter[type == "MYSQL" ? 0 : 1] << name;
    writeSettings(externalSettings(s, name));
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    CCustomDbHandler *facade = CCustomDbHandler::getInstance();
    QVERIFY(!facade->isSingleConnection());

    // Connected to another database than the one being counted, so this connection does not add to
    // the numbers below.
    QSqlDatabase direct = openDirect(s, type == "MYSQL" ? s.database : QStringLiteral("postgres"));
    auto serverConnections = [&]() {
        QSqlQuery q(direct);
        q.exec(type == "MYSQL"
                   ? QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='%1'").arg(name)
                   : QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname='%1'").arg(name));
        // A failed query gives -1, which matches none of the expected counts, so the QTRY checks
        // simply ask again.
        return q.next() ? q.value(0).toInt() : -1;
    };
    // The main pool and the shared pool that checks logins.
    QTRY_COMPARE(serverConnections(), 2);

    // Each session gets a pool with one connection: 2 before, 4 with {a} and {b}, 3 once {a} is
    // given back. Asking for {a} a second time logs a line but returns the same pool and opens
    // nothing new.
    const auto a = facade->getFreeConnectionForWeb("{a}");
    const auto b = facade->getFreeConnectionForWeb("{b}");
    QVERIFY(a && b && a != b);
    QCOMPARE(facade->getFreeConnectionForWeb("{a}"), a);
    QTRY_VERIFY(collector.has("DB connections contains repeated UUID!"));
    QTRY_COMPARE(serverConnections(), 4);

    facade->connectionForWebCanBeFree("{a}");
    QVERIFY(!a);
    QTRY_COMPARE(serverConnections(), 3);
    // Giving back a session that is no longer filed is reported and changes nothing else.
    facade->connectionForWebCanBeFree("{a}");
    QTRY_VERIFY(collector.has("DB connections list is not contain UUID[{a}]!"));

    CReceiver receiver;
    QVERIFY(CCustomDbHandler::makeSafeForWebRequest(b, gatewayRequest(&receiver)));
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver)));
    QTRY_COMPARE(receiver.gatewayAnswers, 2);
    // The pool of {a} is gone, so its request is refused and not passed to another pool.
    QVERIFY(!CCustomDbHandler::makeSafeForWebRequest(a, gatewayRequest(&receiver)));

    // Sessions still filed when the facade stops end with it.
    CCustomDbHandler::deinitInstance();
    // A web group belongs to this thread: its deletion waits for this thread's events.
    QTRY_VERIFY(!b);
    QTRY_COMPARE(serverConnections(), 0);
    closeDirect(direct);
}

void TestDbFacade::reconnectAfterPostgresqlRestart()
{
    const SServer s = server("POSTGRESQL");
    ZTEST_REQUIRE_SERVER(s);
    // The script stops and starts the server; the case cannot run without it.
    const QString script = qEnvironmentVariable("ZELO_TEST_DB_SCRIPT");
    if (script.isEmpty())
        QSKIP("ZELO_TEST_DB_SCRIPT is not set");
    writeSettings(externalSettings(s, freshDatabase(s)));
    // Set before the facade exists, so its connections use them from the start. With the usual
    // keepalive of 600000 ms, an idle connection would not notice the loss within the few seconds
    // that QTRY_VERIFY waits.
    CDbAbstractConnection::keepaliveIntervalMs = 200;
    CDbAbstractConnection::restartIntervalMs = 200;
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    CReceiver receiver;
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver)));
    QTRY_COMPARE(receiver.gatewayAnswers, 1);

    // The shared server must come back whatever happens below, or every later test loses it.
    struct SRestartGuard
    {
        QString script;
        bool stopped = false;
        // A failed check returns from the test at once, but this still runs. stopped is set only
        // after a successful stop and cleared after a successful start, so a server that is up is
        // not started again.
        ~SRestartGuard()
        {
            if (stopped)
                QProcess::execute("bash", {script, "pg-start"});
        }
    } guard{script};
    QCOMPARE(QProcess::execute("bash", {script, "pg-stop"}), 0);
    guard.stopped = true;
    // The lost server is an outage of its own kind: one line says so, no statement is blamed.
    QTRY_VERIFY(collector.has("Writes to the database fail: the database server is gone"));
    QVERIFY(!collector.has("Invalid SQL request [SELECT CURRENT_TIMESTAMP;]"));
    // While it is down a request waits; it is answered once the server is back.
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver)));
    // Leaves room for about two retries at 200 ms. The count must stay at 1, and the failed tries
    // must not add lines of their own.
    QTest::qWait(500);
    QCOMPARE(receiver.gatewayAnswers, 1);
    QVERIFY(!collector.has("Unsuccess try to connect to DB! Error["));

    QCOMPARE(QProcess::execute("bash", {script, "pg-start"}), 0);
    guard.stopped = false;
    // The longer limit covers the start of the database server as well as the next retry.
    QTRY_COMPARE_WITH_TIMEOUT(receiver.gatewayAnswers, 2, 15000);
    QTRY_VERIFY(collector.has("Writes to the database succeed again"));
    QVERIFY(!collector.has("Invalid connection to DB"));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&]() {
            CCustomDbHandler::makeSafeLoramacRequest(gatewayRequest(&receiver));
            QTest::qWait(100);  // a retry interval: requests while the server is still down are dropped
            return receiver.gatewayAnswers > 1;
        }(),
        15000);
}

void TestDbFacade::runningServer_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no type") << "NONE" << "Unsupported type of database[Q]";
    QTest::newRow("POSTGRESQL restarted under it") << "POSTGRESQL" << "Connect to PostgreSQL server is established";
    QTest::newRow("MYSQL") << "MYSQL" << "MySQL database is created. Opening...";
}

void TestDbFacade::runningServer()
{
    QFETCH(QString, dialect);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QFile settings(dir.filePath("settings.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    if (dialect == "NONE") {
        settings.write("[external_db]\nuseExternalDb=1\n");
    } else {
        const SServer s = server(dialect);
        ZTEST_REQUIRE_SERVER(s);
        QString name = randomDbName();
        // For MYSQL the name is only filed, because the row waits for the line that says the
        // server created the database itself. PostgreSQL gets one that already exists.
        if (dialect == "MYSQL")
            dropAfter[0] << name;
        else
            name = freshDatabase(s);
        settings.write(externalSettings(s, name).toUtf8());
    }
    settings.close();
    const QString script = qEnvironmentVariable("ZELO_TEST_DB_SCRIPT");

    QProcess proc;
    // The directory that holds the settings written above. A fallback to the internal database
    // would leave its server.db here, which the last check rules out.
    proc.setWorkingDirectory(dir.path());
    proc.start(ZELO_SERVER_BINARY, {});
    QVERIFY(proc.waitForStarted());
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    // Output may arrive in pieces and is gone from the process once read, so it is gathered in err
    // and searched as a whole each time. The loop also ends after 15 seconds; the check after it
    // tells the two apart and prints the output.
    while (!err.contains(expected.toUtf8()) && timer.elapsed() < 15000) {
        proc.waitForReadyRead(100);
        err += proc.readAllStandardError();
    }
    QVERIFY2(err.contains(expected.toUtf8()), err.constData());
    // Without the script this row covers just start and stop. The timer is not restarted, so the
    // 30 seconds below count from the launch of the process, and the wait also ends if the process
    // dies.
    if (dialect == "POSTGRESQL" && !script.isEmpty()) {
        // The database goes away once the server has ended its start.
        while (!err.contains("Started controller") && timer.elapsed() < 30000 && proc.state() == QProcess::Running) {
            proc.waitForReadyRead(100);
            err += proc.readAllStandardError();
        }
        QVERIFY2(err.contains("Started controller"), err.constData());
        QCOMPARE(QProcess::execute("bash", {script, "pg-stop"}), 0);
        QTest::qWait(500);  // an outage of a set length, not a wait for the server
        QCOMPARE(QProcess::execute("bash", {script, "pg-start"}), 0);
    }
    // Negative check: the server must not end by itself; nothing announces that, so a short bounded wait.
    QTest::qWait(500);
    QCOMPARE(proc.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
    // SIGTERM must lead to an orderly stop: a process killed by the signal itself would be
    // reported as CrashExit. The output is read once more after the end, as the stopping lines
    // come last.
    QVERIFY(proc.waitForFinished(15000));
    err += proc.readAllStandardError();
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 0);
    QVERIFY(err.contains("CCustomDbHandler - prepare for stopping..."));
    QVERIFY(err.contains("CCustomDbHandler - stopped"));
    QVERIFY(!QFile::exists(dir.filePath("server.db")));
}

QTEST_MAIN(TestDbFacade)
#include "tst_db_facade.moc"
