/*
 * Drives the schema preparation that runs at database start-up and checks what it leaves behind in
 * SQLite, MySQL and PostgreSQL. A typical test writes the settings, plants an old or odd schema
 * over a direct connection, runs the facade once with startOnce, then reads tables, columns,
 * indexes and rows back over a direct connection. Console lines gathered by the shared collector
 * show whether a statement was refused. The static schema-checked mark, the settings and the
 * database files outlive a single test, so init and cleanup put them back. Some tests call
 * CCustomDbConnection or its worker routines without the facade.
 */
#include "../db_test_support.h"

#include "common/console.h"
#include "db/requests/custom_db_pool.h"
#include "db/requests/custom_db_worker.h"
#include "db/requests/db_facade.h"
#include "db/schema/custom_db_connection.h"
#include "db/schema/index_table.h"
#include "db/schema/table_descriptors.h"
#include "tests/support/log_line.h"

#include <QRandomGenerator>
#include <QSqlRecord>
#include <QtTest>

using namespace ZTEST;

namespace {
// Lower-case, because freshSchema lowers the reported names before it looks these up.
const QStringList TABLES = {"bs", "devices", "rawdata", "queuetransmit", "coveragemap", "deviceattributes", "users",
                            "userdevices"};

// Gives the columns in table order, lowered so they compare with the descriptor lists whatever
// case the database reports. A table that does not exist has an empty record and so gives an empty
// list.
QStringList columnsOf(QSqlDatabase &db, const QString &table)
{
    QStringList out;
    const QSqlRecord r = db.record(table);
    for (int i = 0; i < r.count(); ++i)
        out << r.fieldName(i).toLower();
    return out;
}

// Collects the first column of the result, one entry per row, with SQL NULL turned into an empty
// string. A refused query is only warned about; next() is then false and the caller gets an empty
// list.
QStringList strings(QSqlDatabase &db, const QString &sql)
{
    QStringList out;
    QSqlQuery q(db);
    if (!q.exec(sql))
        qWarning() << sql << q.lastError().text();
    while (q.next())
        out << q.value(0).toString();
    return out;
}

// value(0) on an empty list returns an empty string, so a query without rows does not assert.
QString scalar(QSqlDatabase &db, const QString &sql)
{
    return strings(db, sql).value(0);
}
}  // namespace

class TestSchemaConnection : public QObject
{
    Q_OBJECT
private slots:
    // QtTest knows these four names: the TestCase pair runs once around the whole class, init and
    // cleanup run around each test function and each of its data rows.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // A slot ending in _data fills the rows for the test it is named after, which then runs once
    // per row.
    void freshSchema_data();
    void freshSchema();
    void mysqlIndexRenameAndObsolete();
    void postgresqlObsoleteIndexDropped();
    void refusedCreateTable();
    void tablePresentInOtherCase();
    void attributeRepair_data();
    void attributeRepair();
    void attributeRepairWithoutId();
    void concurrentPreparation();
    void queryFunctions();
    void tableReset();
    void logHook_data();
    void logHook();

private:
    // Opens the configured database through the facade (schema preparation included), then
    // stops it again. `dialect` "SQLITE" is the internal database.
    void startOnce();
    // Connects straight to the database that configure selected, without the facade, so a test can
    // plant or inspect a schema independently. The caller ends the connection with closeDirect.
    QSqlDatabase openTarget(const QString &dialect);
    void configure(const QString &dialect);

    // Current directory for the whole run, so server.db is created here and not beside the
    // sources. It is removed together with this object.
    QTemporaryDir workDir;
    QString startDir;
    CLineCollector collector;
    QString dbName;
    // Names of the databases to drop at the end, index 0 for MySQL and 1 for PostgreSQL. configure
    // fills it and cleanupTestCase reads it with the same indexes.
    QStringList made[2];
};

// The starting directory is remembered before the switch, because cleanupTestCase has to go back
// to it.
void TestSchemaConnection::initTestCase()
{
    QVERIFY(workDir.isValid());
    startDir = QDir::currentPath();
    QDir::setCurrent(workDir.path());
    writeSettings(QString());
    CConsole::createInstance(nullptr);
    collector.attach();
}

// Clears what an earlier test or data row may have left: the static mark, the SQLite files and the
// captured console lines. Without the file removal a SQLite test would find the previous schema in
// server.db.
void TestSchemaConnection::init()
{
    CCustomDbConnection::resetSchemaChecked();
    for (const QString &f : QDir::current().entryList({"*.db"}, QDir::Files))
        QFile::remove(f);
    collector.clear();
    // Gives a name from zelo_s0 to zelo_s999999. It is lower-case with no special characters, so
    // it can go unquoted into CREATE DATABASE: PostgreSQL folds unquoted names to lower case, and
    // the later connection still finds the same name.
    dbName = QStringLiteral("zelo_s%1").arg(QRandomGenerator::global()->generate() % 1000000);
}

// Runs after a failed test as well. The empty settings matter to the next test:
// refusedCreateTable, tablePresentInOtherCase, attributeRepairWithoutId and tableReset never call
// configure and count on the internal database being selected.
void TestSchemaConnection::cleanup()
{
    CCustomDbHandler::deinitInstance();
    writeSettings(QString());
}

void TestSchemaConnection::cleanupTestCase()
{
    for (int i = 0; i < 2; ++i) {
        const SServer s = server(i == 0 ? "MYSQL" : "POSTGRESQL");
        // A server that is not available can hold none of the databases, so its list is passed
        // over.
        if (s.available())
            dropDatabases(s, made[i]);
    }
    CConsole::deinitInstance();
    // Leaves the temporary directory before workDir is destroyed, since some platforms refuse to
    // delete the current directory.
    QDir::setCurrent(startDir);
}

// Must come before startOnce, which takes whatever database the settings name at that moment.
void TestSchemaConnection::configure(const QString &dialect)
{
    if (dialect == "SQLITE") {
        writeSettings(QString());
        return;
    }
    const SServer s = server(dialect);
    writeSettings(externalSettings(s, dbName));
    // Noted before the test creates the database, so a test that stops halfway still has its
    // database dropped at the end.
    made[dialect == "MYSQL" ? 0 : 1] << dbName;
}

QSqlDatabase TestSchemaConnection::openTarget(const QString &dialect)
{
    if (dialect == "SQLITE") {
        // A new UUID names each connection, because Qt replaces an existing connection when the
        // same name is added again.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", QUuid::createUuid().toString());
        db.setDatabaseName(QDir::current().filePath("server.db"));
        // SQLite creates the file if it is missing, which lets a test plant tables before the
        // facade has ever started.
        db.open();
        return db;
    }
    return openDirect(server(dialect), dbName);
}

// Runs one complete start and stop. The mark is reset first so that a second call within one test
// checks the schema again. Tests read the schema as soon as this returns, so they depend on the
// preparation being over by then.
void TestSchemaConnection::startOnce()
{
    CCustomDbConnection::resetSchemaChecked();
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    CCustomDbHandler::deinitInstance();
}

void TestSchemaConnection::freshSchema_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::newRow("SQLITE") << "SQLITE";
    QTest::newRow("MYSQL") << "MYSQL";
    QTest::newRow("POSTGRESQL") << "POSTGRESQL";
}

// Starts on an empty database and compares the outcome with the descriptors: tables, column order,
// index names and, on the servers, selected column types and index prefixes. It then starts again
// to show that a complete schema is left alone.
void TestSchemaConnection::freshSchema()
{
    QFETCH(QString, dialect);
    if (dialect != "SQLITE")
        ZTEST_REQUIRE_SERVER(server(dialect));
    configure(dialect);
    // SQLite needs no such step, since opening the file creates the database.
    if (dialect != "SQLITE") {
        // The database exists beforehand here; its creation is the facade test's.
        QSqlDatabase admin = openDirect(server(dialect), dialect == "MYSQL" ? server(dialect).database : "postgres");
        QVERIFY(QSqlQuery(admin).exec("CREATE DATABASE " + dbName));
        closeDirect(admin);
    }
    startOnce();
    QVERIFY2(!collector.has("Invalid SQL request") && !collector.has("has failed"),
             qPrintable(collector.matching("ERR").join('\n')));

    QSqlDatabase db = openTarget(dialect);
    QVERIFY(db.isOpen());
    QStringList tables = db.tables(QSql::Tables);
    for (auto &t : tables)
        t = t.toLower();
    // Checks presence only, so further tables in the database do not fail the test.
    for (const QString &t : TABLES)
        QVERIFY2(tables.contains(t), qPrintable(t));

    // The descriptor names 54 fields, but a fresh table does not hold timingprof and freqplan,
    // which leaves 52.
    QStringList expectedDevices = DB::devicesFieldList();
    expectedDevices.removeAll("timingprof");
    expectedDevices.removeAll("freqplan");
    QCOMPARE(columnsOf(db, "devices"), expectedDevices);
    QCOMPARE(columnsOf(db, "devices").size(), 52);
    // In the full list id stands at index 50. Both removed names come before it, at 14 and 33, so
    // it moves to 48 and mid(48) returns the last four columns.
    QCOMPARE(columnsOf(db, "devices").mid(48), QStringList({"id", "datastorageperiod", "lastfreq", "recentdevnonces"}));
    QCOMPARE(columnsOf(db, "bs"), DB::bsFieldList());
    QCOMPARE(columnsOf(db, "rawdata"), DB::rawDataFieldList());
    QCOMPARE(columnsOf(db, "queuetransmit"), DB::queueTransmitFieldList());
    QCOMPARE(columnsOf(db, "coveragemap"), DB::coverageMapFieldList());
    QCOMPARE(columnsOf(db, "deviceattributes"), DB::deviceAttribFieldList());
    QCOMPARE(columnsOf(db, "users"), DB::usersFieldList());
    QCOMPARE(columnsOf(db, "userdevices"), DB::userDevicesFieldList());

    QStringList wanted;
    for (const auto &idx : DB::INDEX_LIST)
        wanted << idx.name;
    QStringList indexes;
    if (dialect == "SQLITE") {
        // Names beginning with sqlite_ belong to indexes that SQLite makes by itself for key and
        // unique constraints, so they have no entry in INDEX_LIST.
        indexes = strings(db, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'");
        // SQLite keeps the text of the statement, so this pins the column order and the quoting,
        // and shows that no prefix length is written for this dialect.
        QCOMPARE(scalar(db, "SELECT sql FROM sqlite_master WHERE name='idx_eui_dir_port'"),
                 QString("CREATE INDEX \"idx_eui_dir_port\" ON \"rawdata\" (\"deveui\",\"direction\",\"port\",\"time\")"));
    } else if (dialect == "MYSQL") {
        // STATISTICS holds one row per indexed column, hence DISTINCT. PRIMARY and id are left out
        // because INDEX_LIST has no entries of those names.
        indexes = strings(db, QString("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA='%1' "
                                      "AND INDEX_NAME<>'PRIMARY' AND INDEX_NAME<>'id'").arg(dbName));
        // SUB_PART is the number of leading characters indexed, or NULL when the whole column is.
        // Turning NULL into 'none' keeps a whole-column index apart from a missing one, for which
        // scalar returns an empty string.
        auto subPart = [&](const QString &index, const QString &column) {
            return scalar(db, QString("SELECT COALESCE(SUB_PART, 'none') FROM information_schema.STATISTICS WHERE TABLE_SCHEMA='%1' AND "
                                      "INDEX_NAME='%2' AND COLUMN_NAME='%3'").arg(dbName, index, column));
        };
        // MySQL can index a TEXT column only with a prefix length. The expected 16, 50 and 32 are
        // the prefixLength values in INDEX_LIST; direction has 0 there and so reports none.
        QCOMPARE(subPart("idx_eui_attrib", "deveui"), QString("16"));
        QCOMPARE(subPart("idx_eui_attrib", "attribute"), QString("50"));
        QCOMPARE(subPart("idx_login", "login"), QString("32"));
        QCOMPARE(subPart("idx_eui_dir_port", "direction"), QString("none"));
        // Ordered by position within the index, because class has to lead and deveui follow.
        QCOMPARE(strings(db, QString("SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA='%1' AND "
                                     "INDEX_NAME='idx_class_eui' ORDER BY SEQ_IN_INDEX").arg(dbName)),
                 QStringList({"class", "deveui"}));
        QCOMPARE(scalar(db, QString("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='%1' AND "
                                    "TABLE_NAME='queuetransmit' AND COLUMN_NAME='gatewayid'").arg(dbName)),
                 QString("varchar(16)"));
    } else {
        // PostgreSQL names the index behind a primary key with the suffix _pkey, and INDEX_LIST
        // does not describe those.
        indexes = strings(db, "SELECT indexname FROM pg_indexes WHERE schemaname='public' AND indexname NOT LIKE '%_pkey'");
        // Joins type and length into one string. For a length of 16 it gives "character
        // varying(16)"; for bigint the length is NULL, which makes the whole bracket part NULL,
        // and coalesce leaves plain "bigint".
        auto type = [&](const QString &table, const QString &column) {
            return scalar(db, QString("SELECT data_type || coalesce('(' || character_maximum_length || ')', '') FROM "
                                      "information_schema.columns WHERE table_name='%1' AND column_name='%2'").arg(table, column));
        };
        QCOMPARE(type("bs", "id"), QString("bigint"));
        QCOMPARE(type("bs", "lastonline"), QString("bigint"));
        QCOMPARE(type("bs", "longitude"), QString("real"));
        QCOMPARE(type("rawdata", "data"), QString("bytea"));
        QCOMPARE(type("queuetransmit", "gatewayid"), QString("character varying(16)"));
        QCOMPARE(type("devices", "lastfreq"), QString("integer"));
        QCOMPARE(type("devices", "recentdevnonces"), QString("text"));
        QCOMPARE(scalar(db, "SELECT is_nullable FROM information_schema.columns WHERE table_name='bs' AND column_name='mac'"),
                 QString("YES"));
    }
    // The catalogues return names in no promised order, so both sides are sorted. Comparing whole
    // lists catches a surplus index as well as a missing one.
    indexes.sort();
    wanted.sort();
    QCOMPARE(indexes, wanted);

    // A second start finds everything in place and changes nothing.
    const QString before = dialect == "SQLITE" ? scalar(db, "PRAGMA schema_version") : indexes.join(',');
    // Emptied so that the checks below see only the lines of the second start.
    collector.clear();
    startOnce();
    QVERIFY(!collector.has("Invalid SQL request") && !collector.has("has failed"));
    // SQLite raises schema_version whenever the schema changes, so an equal number shows that the
    // second start created, altered and dropped nothing.
    if (dialect == "SQLITE")
        QCOMPARE(scalar(db, "PRAGMA schema_version"), before);
    QCOMPARE(columnsOf(db, "devices"), expectedDevices);
    closeDirect(db);
}

// Plants two indexes under outdated names. idx_eui on rawdata is the oldName of rd_idx_eui, and
// idx_eui_dir is listed as obsolete, so after the start the first must appear under its new name
// and the second must be gone. Only the final names are checked, not how the change was made.
void TestSchemaConnection::mysqlIndexRenameAndObsolete()
{
    const SServer s = server("MYSQL");
    ZTEST_REQUIRE_SERVER(s);
    configure("MYSQL");
    QSqlDatabase admin = openDirect(s, s.database);
    QVERIFY(QSqlQuery(admin).exec("CREATE DATABASE " + dbName));
    closeDirect(admin);
    QSqlDatabase db = openDirect(s, dbName);
    QSqlQuery q(db);
    // Has 7 of the 17 rawdata columns, among them the four that idx_eui_dir_port covers: deveui,
    // direction, port and time.
    QVERIFY(q.exec("CREATE TABLE rawdata (data BLOB, macbs TEXT, deveui TEXT NOT NULL, direction INT, port INT, "
                   "time BIGINT, id BIGINT PRIMARY KEY AUTO_INCREMENT)"));
    QVERIFY(q.exec("CREATE INDEX idx_eui ON rawdata (deveui(16), time)"));
    QVERIFY(q.exec("CREATE INDEX idx_eui_dir ON rawdata (deveui(16), direction)"));
    startOnce();
    const QString sql = QString("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA='%1' "
                                "AND TABLE_NAME='rawdata' ORDER BY INDEX_NAME").arg(dbName);
    QStringList found = strings(db, sql);
    // The server sorts by its own collation. Sorting again by character code puts the upper-case
    // PRIMARY ahead of the lower-case names, as the expected list has it.
    found.sort();
    QCOMPARE(found, QStringList({"PRIMARY", "idx_eui_dir_port", "idx_eui_port", "idx_mac_dir", "idx_time",
                                            "rd_idx_eui"}));
    closeDirect(db);
}

// PostgreSQL counterpart for the obsolete list. The existing table must lose idx_eui_dir and gain
// rd_idx_eui in the same start.
void TestSchemaConnection::postgresqlObsoleteIndexDropped()
{
    const SServer s = server("POSTGRESQL");
    ZTEST_REQUIRE_SERVER(s);
    configure("POSTGRESQL");
    QSqlDatabase admin = openDirect(s, "postgres");
    QVERIFY(QSqlQuery(admin).exec("CREATE DATABASE " + dbName));
    closeDirect(admin);
    QSqlDatabase db = openDirect(s, dbName);
    QSqlQuery q(db);
    QVERIFY(q.exec("CREATE TABLE rawdata (data BYTEA, macbs TEXT, deveui TEXT NOT NULL, direction INTEGER, port INTEGER, "
                   "time BIGINT, id BIGSERIAL PRIMARY KEY)"));
    QVERIFY(q.exec("CREATE INDEX idx_eui_dir ON rawdata (deveui, direction)"));
    startOnce();
    // Index names are unique within a PostgreSQL schema, so the name alone is enough to find it.
    QVERIFY(strings(db, "SELECT indexname FROM pg_indexes WHERE indexname='idx_eui_dir'").isEmpty());
    QCOMPARE(strings(db, "SELECT indexname FROM pg_indexes WHERE indexname='rd_idx_eui'"), QStringList({"rd_idx_eui"}));
    closeDirect(db);
}

// Makes one CREATE TABLE fail and follows the consequences: the logged text, where the preparation
// stops, and whether a later connection tries again.
void TestSchemaConnection::refusedCreateTable()
{
    {
        QSqlDatabase db = openTarget("SQLITE");
        // A view is no table: the check tries to create rawdata and the database refuses.
        QVERIFY(QSqlQuery(db).exec("CREATE VIEW rawdata AS SELECT 1 AS x"));
        closeDirect(db);
    }
    startOnce();
    // QTRY_VERIFY keeps the event loop running while it waits, because the line may reach the
    // collector only after startOnce has returned.
    QTRY_VERIFY(collector.has("Invalid SQL request [CREATE TABLE rawdata ( data BLOB, "));
    const QString line = collector.matching("Invalid SQL request [CREATE TABLE rawdata").first();
    // The line has to carry the connection's error and the query's error as separate parts, and
    // has to start with ERR once the console wrap is taken off.
    QVERIFY2(line.contains("]: \n\tDB_ERR[") && line.contains("], \n\tQUERY_ERR[") &&
                 dbLineInConnectionHook(line).startsWith("ERR: ["),
             qPrintable(line));
    QSqlDatabase db = openTarget("SQLITE");
    const QStringList tables = db.tables(QSql::Tables);
    // The tables are made in a fixed order. bs and devices precede rawdata and exist;
    // queuetransmit follows it and does not, so the run ended at the first refusal.
    QVERIFY(tables.contains("bs") && tables.contains("devices"));
    QVERIFY(!tables.contains("queuetransmit"));
    // The failed run leaves the preparation to the next connection: nothing is marked done.
    QVERIFY(QSqlQuery(db).exec("DROP VIEW rawdata"));
    collector.clear();
    // Written out instead of calling startOnce, which would reset the mark first and so hide
    // whether the failed run had set it.
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    CCustomDbHandler::deinitInstance();
    // Absent tables after rawdata now exist too, so this start went past the point where the first
    // one stopped.
    QVERIFY(db.tables(QSql::Tables).contains("userdevices"));
    closeDirect(db);
}

// SQLite compares table names without regard to case, so CREATE TABLE bs would be refused while BS
// exists. The check therefore has to recognise the table under its other spelling.
void TestSchemaConnection::tablePresentInOtherCase()
{
    {
        QSqlDatabase db = openTarget("SQLITE");
        QVERIFY(QSqlQuery(db).exec("CREATE TABLE BS (x INTEGER)"));
        closeDirect(db);
    }
    startOnce();
    QVERIFY(!collector.has("Invalid SQL request [CREATE TABLE bs"));
    QSqlDatabase db = openTarget("SQLITE");
    // Left as it was by its check; the upgrade then adds the columns of later versions.
    QCOMPARE(columnsOf(db, "BS"), QStringList({"x", "lastonline", "lasttoken"}));
    // Shows that the preparation went on to the following tables.
    QVERIFY(db.tables(QSql::Tables).contains("devices"));
    closeDirect(db);
}

void TestSchemaConnection::attributeRepair_data()
{
    freshSchema_data();
}

// The repair keeps one row for each pair of deveui and attribute. The first start creates the
// tables, the second repairs the planted duplicates, and the third must find nothing left to do.
void TestSchemaConnection::attributeRepair()
{
    QFETCH(QString, dialect);
    if (dialect != "SQLITE")
        ZTEST_REQUIRE_SERVER(server(dialect));
    configure(dialect);
    if (dialect != "SQLITE") {
        QSqlDatabase admin = openDirect(server(dialect), dialect == "MYSQL" ? server(dialect).database : "postgres");
        QVERIFY(QSqlQuery(admin).exec("CREATE DATABASE " + dbName));
        closeDirect(admin);
    }
    startOnce();
    QSqlDatabase db = openTarget(dialect);
    QSqlQuery q(db);
    // The expected survivor is blue: it was inserted later than red, and the still later row is
    // passed over because its value is NULL.
    for (const char *v : {"'red'", "'blue'", "NULL"})
        QVERIFY(q.exec(QString("INSERT INTO deviceattributes (deveui, attribute, value) VALUES ('AA00000000000001', 'colour', %1)").arg(v)));
    // A single row for its device, which the repair must not touch.
    QVERIFY(q.exec("INSERT INTO deviceattributes (deveui, attribute, value) VALUES ('AA00000000000002', 'colour', 'green')"));
    // In SQL, NULL = NULL is not true, so matching attributes by equality does not pair these two
    // rows.
    QVERIFY(q.exec("INSERT INTO deviceattributes (deveui, attribute, value) VALUES ('AA00000000000003', NULL, 'x')"));
    QVERIFY(q.exec("INSERT INTO deviceattributes (deveui, attribute, value) VALUES ('AA00000000000003', NULL, 'y')"));
    // Ends the statement so that it holds nothing open in the database while the facade works on
    // it.
    q.finish();

    startOnce();
    QVERIFY(!collector.has("Invalid SQL request"));
    QCOMPARE(strings(db, "SELECT value FROM deviceattributes WHERE deveui='AA00000000000001'"), QStringList({"blue"}));
    QCOMPARE(strings(db, "SELECT value FROM deviceattributes WHERE deveui='AA00000000000002'"), QStringList({"green"}));
    // A NULL attribute group is left alone rather than grown.
    QCOMPARE(strings(db, "SELECT value FROM deviceattributes WHERE deveui='AA00000000000003'").size(), 2);
    // The id tells an untouched row from one that was deleted and inserted again with the same
    // value.
    const QString id = scalar(db, "SELECT id FROM deviceattributes WHERE deveui='AA00000000000001'");

    startOnce();
    QCOMPARE(scalar(db, "SELECT id FROM deviceattributes WHERE deveui='AA00000000000001'"), id);
    QCOMPARE(strings(db, "SELECT value FROM deviceattributes WHERE deveui='AA00000000000003'").size(), 2);
    closeDirect(db);
}

// Here the table has no id column to show which duplicate is newest, so the test asks for less:
// one row per group, and a value that is not NULL where the group has one.
void TestSchemaConnection::attributeRepairWithoutId()
{
    {
        QSqlDatabase db = openTarget("SQLITE");
        QSqlQuery q(db);
        QVERIFY(q.exec("CREATE TABLE deviceattributes (deveui TEXT NOT NULL, attribute TEXT, value TEXT)"));
        QVERIFY(q.exec("INSERT INTO deviceattributes VALUES ('AA01', 'c', NULL), ('AA01', 'c', NULL)"));
        QVERIFY(q.exec("INSERT INTO deviceattributes VALUES ('AA02', 'c', 'red'), ('AA02', 'c', NULL), ('AA02', 'c', 'blue')"));
        q.finish();
        closeDirect(db);
    }
    startOnce();
    QVERIFY(!collector.has("Invalid SQL request"));
    QSqlDatabase db = openTarget("SQLITE");
    // Both rows of this group hold NULL. One of them must stay, so the device keeps its attribute.
    QCOMPARE(strings(db, "SELECT count(*) FROM deviceattributes WHERE deveui='AA01' AND value IS NULL"), QStringList({"1"}));
    const QStringList kept = strings(db, "SELECT value FROM deviceattributes WHERE deveui='AA02'");
    QCOMPARE(kept.size(), 1);
    // Either value is accepted, since nothing in the table orders the rows; only the NULL row
    // would be a wrong choice.
    QVERIFY(kept.first() == "red" || kept.first() == "blue");
    closeDirect(db);
}

// Two connections race to prepare one empty database. If both created the tables, the slower one
// would be refused, and the collector would show it.
void TestSchemaConnection::concurrentPreparation()
{
    const SServer s = server("POSTGRESQL");
    ZTEST_REQUIRE_SERVER(s);
    configure("POSTGRESQL");
    QSqlDatabase admin = openDirect(s, "postgres");
    QVERIFY(QSqlQuery(admin).exec("CREATE DATABASE " + dbName));
    closeDirect(admin);

    // Two workers open the fresh database at the same moment; the preparation runs once.
    CCustomDbGroupConnectionHandler group(DB_UNI::SDbGroupConnectionInfo{});
    QList<CCustomDbConnectionRoutine *> workers;
    QList<QThread *> threads;
    QSemaphore ready(0);
    for (int i = 0; i < 2; ++i) {
        auto *worker = new CCustomDbConnectionRoutine(20000);
        auto *thread = new QThread;
        // Moved before the thread starts, so that threadStartedSlot runs in the new thread and the
        // two preparations can overlap.
        worker->moveToThread(thread);
        // The lambda runs in the thread that emits ready. The main thread is blocked in tryAcquire
        // without an event loop, so nothing could be delivered to it there.
        connect(worker, &CDbAbstractConnectionRoutine::ready, worker, [&ready]() { ready.release(); }, Qt::DirectConnection);
        connect(thread, SIGNAL(started()), worker, SLOT(threadStartedSlot()));
        workers << worker;
        threads << thread;
    }
    // Started only after both are fully set up, to bring the two openings as close together as
    // possible.
    for (QThread *t : threads)
        t->start();
    // Takes both permits or none, so it succeeds only when both workers have reported within 30
    // seconds.
    QVERIFY(ready.tryAcquire(2, 30000));
    QVERIFY2(!collector.has("Invalid SQL request") && !collector.has("has failed"),
             qPrintable(collector.matching("ERR").join('\n')));
    for (CCustomDbConnectionRoutine *w : workers)
        CDbAbstractConnectionRoutine::destroyHandler(w);
    QSqlDatabase db = openDirect(s, dbName);
    // 18 is the number of entries in INDEX_LIST; the primary key indexes are filtered out.
    QCOMPARE(strings(db, "SELECT count(*) FROM pg_indexes WHERE schemaname='public' AND indexname NOT LIKE '%_pkey'"),
             QStringList({"18"}));
    closeDirect(db);
}

// Calls the query helpers on a bare CCustomDbConnection, with a database and a query that the test
// owns, and checks the return value, the output argument and the logged text of each outcome.
void TestSchemaConnection::queryFunctions()
{
    QSqlDatabase db = openTarget("SQLITE");
    QVERIFY(QSqlQuery(db).exec("CREATE TABLE t (v TEXT)"));
    CCustomDbConnection conn;
    QSqlQuery q(db);

    QVERIFY(!conn.prepareQuery(q, "SELEC nonsense"));
    QTRY_VERIFY(collector.has("The SQL query was not prepared: [SELEC nonsense]\n\tERROR["));

    // 77 is a marker that the query cannot return. It must become 0 here, which proves that the
    // helper wrote the result.
    uint result = 77;
    QVERIFY(conn.prepareQuery(q, "SELECT COUNT(*) FROM t"));
    QVERIFY(conn.execPreparedSelectUint(q, result));
    QCOMPARE(result, 0u);

    QVERIFY(QSqlQuery(db).exec("INSERT INTO t VALUES ('abc'), ('def')"));
    result = 77;
    QVERIFY(conn.prepareQuery(q, "SELECT v FROM t"));
    // Two rows match. A single value is expected, so the helper refuses instead of taking the
    // first.
    QVERIFY(!conn.execPreparedSelectUint(q, result));
    QTRY_VERIFY(collector.has("This SQL query returns more than one rows: [SELECT v FROM t]\n"));
    QVERIFY(conn.prepareQuery(q, "SELECT v FROM t WHERE v='abc'"));
    // One row comes back, but 'abc' does not convert to uint.
    QVERIFY(!conn.execPreparedSelectUint(q, result));
    QTRY_VERIFY(collector.has("This SQL query returns invalid (not 'uint') value: [SELECT v FROM t WHERE v='abc']\n"));
    QVERIFY(conn.prepareQuery(q, "SELECT v FROM t WHERE v='zzz'"));
    QVERIFY(!conn.execPreparedSelectUint(q, result));
    QTRY_VERIFY(collector.has("This SQL query does not return a row as it ought to be"));
    // The marker has survived three failures, so a caller's variable keeps its value when the
    // helper returns false.
    QCOMPARE(result, 77u);

    QVERIFY(conn.execSimpleQuery(db, "CREATE INDEX i ON t (v)"));
    QVERIFY(!conn.execSimpleQuery(db, "DROP TABLE nothing_here"));
    QTRY_VERIFY(collector.has("The SQL query has failed: [DROP TABLE nothing_here]\n\t"));
    // The connection's own lines come out in its console wrap, around the line naming the failed call.
    const QString line = collector.matching("DROP TABLE nothing_here").first();
    const QString inner = dbLineInConnectionHook(line);
    QVERIFY2(inner.startsWith("ERR: [") && namesFunction(inner, QStringLiteral("CCustomDbConnection::execSimpleQuery")),
             qPrintable(line));
    // Lets go of the last prepared statement before its connection is closed.
    q = QSqlQuery();
    closeDirect(db);
}

// Separates the start-up preparation, which keeps the stored rows, from initTables, which resets
// the run-time columns and empties the queue.
void TestSchemaConnection::tableReset()
{
    startOnce();
    QSqlDatabase db = openTarget("SQLITE");
    QSqlQuery q(db);
    // Each value differs from the one expected after the reset, so a column that was passed over
    // would show.
    QVERIFY(q.exec("INSERT INTO bs (mac, active, downport, hostaddress, latency) VALUES ('0102030405060708', 1, 1700, "
                   "'10.0.0.1', 12)"));
    QVERIFY(q.exec("INSERT INTO devices (deveui, adrthrescounter) VALUES ('AA00000000000001', 9)"));
    QVERIFY(q.exec("INSERT INTO queuetransmit (deveui, data) VALUES ('AA00000000000001', X'01')"));
    q.finish();

    // The preparation does not reset anything.
    startOnce();
    QCOMPARE(scalar(db, "SELECT count(*) FROM queuetransmit"), QString("1"));

    CCustomDbConnection conn;
    // Returns false because bufmacdevparams does not exist yet. The other tables are reset all the
    // same, as the checks below show.
    QVERIFY(!conn.initTables(db, DB_UNI::DbType_SQLITE));
    QTRY_VERIFY(collector.has("INFO: Table \"queuetransmit\" is cleaned"));
    QTRY_VERIFY(collector.has("Table \"bufMacDevParams\" is NOT cleared"));
    // Joins the columns into one string for a single comparison. Without coalesce the NULL
    // hostaddress would turn the whole string into NULL.
    QCOMPARE(strings(db, "SELECT active || ',' || downport || ',' || coalesce(hostaddress, 'NULL') || ',' || latency FROM bs"),
             QStringList({"0,0,NULL,65535"}));
    QCOMPARE(scalar(db, "SELECT adrthrescounter FROM devices"), QString("0"));
    QCOMPARE(scalar(db, "SELECT count(*) FROM queuetransmit"), QString("0"));
    QVERIFY(QSqlQuery(db).exec("CREATE TABLE bufmacdevparams (x INTEGER)"));
    // With the table in place the same call succeeds, so its absence was the only reason for the
    // earlier false.
    QVERIFY(conn.initTables(db, DB_UNI::DbType_SQLITE));
    QTRY_VERIFY(collector.has("Table \"bufMacDevParams\" is cleared"));
    closeDirect(db);
}

void TestSchemaConnection::logHook_data()
{
    QTest::addColumn<int>("criteria");
    QTest::addColumn<QString>("prefix");  // of the console line, before its time
    QTest::addColumn<int>("color");
    QTest::addColumn<int>("level");
    // An empty prefix means that no console line is expected; color and level are then not looked
    // at. Only criteria 0 to 3 produce a line.
    QTest::newRow("information") << 0 << "INFO " << 14 << 4;
    QTest::newRow("warning") << 1 << "WARN " << 14 << 3;
    QTest::newRow("error") << 2 << "ERR  " << 4 << 0;
    QTest::newRow("debug") << 3 << "DEBUG-WARN" << 11 << 20;
    QTest::newRow("criteria 4") << 4 << QString() << 0 << 0;
    QTest::newRow("criteria -1") << -1 << QString() << 0 << 0;
}

// Hands one finished database line to the hook and checks how it reaches the console: prefix,
// colour, level, and the original line intact inside the wrap.
void TestSchemaConnection::logHook()
{
    QFETCH(int, criteria);
    QFETCH(QString, prefix);
    QFETCH(int, color);
    QFETCH(int, level);
    CCustomDbConnection conn;
    const QString text = QStringLiteral("hook check %1").arg(criteria);
    const QString dbLine = DB_UNI::dbLogLine(criteria, "bool CSomewhere::made()", 12, text);
    conn.processLogMessage(dbLine, criteria);
    // A line handed to the console after it passes every earlier one.
    CConsole::appendConsoleMsgSafely(CONS::SConsoleMsg{QStringLiteral("hook check done"), 15, 0});
    // Seeing the marker means that earlier lines have arrived too, so a missing line can be judged
    // at once instead of after a timeout. init emptied the collector, so a marker from the
    // previous row cannot satisfy this.
    QTRY_VERIFY(collector.has(QStringLiteral("hook check done")));
    const QList<CONS::SConsoleMsg> lines = collector.all();
    QList<CONS::SConsoleMsg> made;
    // The text ends with the criteria number and closes the line, so other console output is not
    // counted.
    for (const CONS::SConsoleMsg &m : lines)
        if (m.text.endsWith(text))
            made << m;
    if (prefix.isEmpty()) {
        QVERIFY(made.isEmpty());
        return;
    }
    QCOMPARE(made.size(), 1);
    const CONS::SConsoleMsg &m = made.first();
    // The bracket must follow the prefix directly, which also pins the padding: "INFO " has a
    // trailing space and "DEBUG-WARN" has none.
    QVERIFY2(m.text.startsWith(prefix + QLatin1Char('[')), qPrintable(m.text));
    QCOMPARE(dbLineInConnectionHook(m.text), dbLine);
    QCOMPARE(m.color, color);
    QCOMPARE(m.level, level);
}

// The class is declared in a .cpp file, so the moc file has to be included below it for the test
// to link.
QTEST_MAIN(TestSchemaConnection)
#include "tst_schema_connection.moc"
