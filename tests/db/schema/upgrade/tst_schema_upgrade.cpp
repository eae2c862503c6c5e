// In-place upgrade of tables written by older versions, on SQLite, MariaDB and PostgreSQL:
// old-schema fixtures come up with every row intact, a second run changes nothing, and a
// stopping failure is completed by the next run.
#include "upgrade_test_support.h"

#include "db/schema/custom_db_connection.h"

#include <QCryptographicHash>

using namespace ZUPG;

namespace {

// What the plain password of the fixture's user admin must have become after the upgrade.
// currentSchemaLeftAlone() stores the same digest beforehand to show that it is not hashed a
// second time.
const QString md5Admin = QStringLiteral("21232f297a57a5a743894a0e4a801fc3");
const QString md5Empty = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");

// The tables of the fixture with an order that is the same before and after the upgrade.
const QList<QPair<QString, QString>> fixtureTables = {
    {"bs", "mac"},           {"devices", "deveui, devname"}, {"rawdata", "time"},       {"queuetransmit", "timerx"},
    {"coveragemap", "time"}, {"deviceattributes", "attribute"}, {"users", "login"}, {"userdevices", "iduser"}};

// The complete log of one uninterrupted upgrade of the fixture, in order: 14 lines on SQLite and
// 18 on the servers. The tests compare it exactly, so a new upgrade step that logs something needs
// its line here at the right place. The repeated 1.1.0rc line is intended, as two steps log the
// same text.
QStringList expectedLines(DB_UNI::EDbTypes type)
{
    const bool server = type != DB_UNI::DbType_SQLITE;
    QStringList lines = {
        "Table for \"gateways\" is updated from version 1.0.1..1.0.3",
        "Table for \"gateways\" is updated from version 1.0.1..1.1.3",
        "INFO: Table for \"devices\" is updated from version 1.0.4",
        "INFO: Table for \"devices\" is updated to version 1.1.0: add new column",
        "INFO: table [timingsprofile] has been deleted",
        "INFO: table [frequencyplan] has been deleted",
        "INFO: Table for \"devices\" is updated from version 1.1.0rc",
        "INFO: Table for \"devices\" is updated from version 1.1.0rc",
    };
    // The four extra server lines concern devices, rawdata, queuetransmit and userdevices, the
    // same tables whose id column oldSchemaComesUp() checks on the servers.
    if (server)
        lines << "INFO: Table for \"devices\" is updated from versions 1.1.x";
    lines << "INFO: Table for \"devices\" is updated from versions 1.2.0rc2"
          << "INFO: Table for \"devices\" is updated from versions 1.2.0rc5"
          << "INFO: Table for \"devices\" is updated from versions 1.9.0rc18"
          << "INFO: Table for \"rawData\" is updated from version 1.0.1..1.0.4";
    if (server)
        lines << "INFO: Table for \"rawData\" is updated from versions 1.1.x";
    lines << "INFO: Table for \"users\" is updated from version 1.0.1";
    if (server)
        lines << "INFO: Table for \"queueTransmit\" is updated from versions 1.1.x";
    lines << "INFO: Table for \"queueTransmit\" is updated from versions 1.2.x";
    if (server)
        lines << "INFO: Table for \"userDevices\" is updated from versions 1.1.x";
    return lines;
}

// Puts the content of all fixture tables into one comparable list, one entry per table. Equal
// lists before and after a run mean that no row or value changed.
QStringList fullSnapshot(QSqlDatabase &db)
{
    QStringList all;
    for (const auto &t : fixtureTables) {
        // The columns are read from the database each time, so a column added between two
        // snapshots shows up as an extra cell in each row.
        QStringList cols = columnsOf(db, t.first);
        cols.removeOne(QStringLiteral("id"));  // identities given by the upgrade have no fixed order
        all << t.first + QStringLiteral(": ") + snapshot(db, t.first, cols, t.second).join(QStringLiteral(" / "));
    }
    return all;
}

// Returns the chosen cells of one device, joined with a bar in the order the columns were asked
// for.
QString devicesRow(QSqlDatabase &db, const QString &eui, const QString &columns)
{
    QSqlQuery q(db);
    // Column names cannot be bound and are pasted into the statement, while the device's
    // identifier is a value and is bound.
    q.prepare(QStringLiteral("SELECT %1 FROM devices WHERE deveui = ?").arg(columns));
    q.addBindValue(eui);
    // A failed query or an absent device yields a readable text instead of cells, so the caller's
    // comparison fails and shows the reason.
    if (!q.exec() || !q.next())
        return QStringLiteral("no row: ") + q.lastError().text();
    QStringList cells;
    for (int i = 0; i < q.record().count(); ++i)
        cells << cellText(q.value(i));
    return cells.join(QLatin1Char('|'));
}

// The order fixes how the expected strings are read: in 44|2|5|6|3|868100000 the first cell is
// rx1delay, the fifth is rx2dr and the sixth is rx2freq, followed by freq4 to freq8.
const QString timingColumns = QStringLiteral("rx1delay, rx2delay, join1delay, join2delay, rx2dr, rx2freq, "
                                             "freq4, freq5, freq6, freq7, freq8");

// The statement that makes every UPDATE of `devices` fail.
QStringList blockDeviceUpdates(DB_UNI::EDbTypes type)
{
    // The trigger fires on UPDATE alone, so the upgrade can still add its columns and stops at the
    // first statement that changes device rows. Each variant raises the same text, which the tests
    // look for to be sure that this failure and no other stopped the run.
    switch (type) {
    case DB_UNI::DbType_MYSQL:
        return {"CREATE TRIGGER zt_block BEFORE UPDATE ON devices FOR EACH ROW "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'updates blocked'"};
    case DB_UNI::DbType_POSTGRESQL:
        // PostgreSQL triggers call a function, which therefore has to be created by a statement of
        // its own before the trigger.
        return {"CREATE FUNCTION zt_block() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'updates blocked'; END $$ "
                "LANGUAGE plpgsql",
                "CREATE TRIGGER zt_block BEFORE UPDATE ON devices FOR EACH ROW EXECUTE FUNCTION zt_block()"};
    default:
        return {"CREATE TRIGGER zt_block BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'updates blocked'); END"};
    }
}

QString unblockDeviceUpdates(DB_UNI::EDbTypes type)
{
    // PostgreSQL names triggers per table and needs the table in the statement. The function
    // zt_block stays behind in the test database; without the trigger nothing calls it.
    return type == DB_UNI::DbType_POSTGRESQL ? QStringLiteral("DROP TRIGGER zt_block ON devices")
                                             : QStringLiteral("DROP TRIGGER zt_block");
}

}  // namespace

// Each test makes a fresh database, puts it into some older or half-upgraded state, runs the
// upgrade and compares log, columns and rows. Several tests then run the upgrade again to show
// that an upgraded database is left alone.
class TestSchemaUpgrade : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void currentSchemaLeftAlone_data();
    void currentSchemaLeftAlone();
    void oldSchemaComesUp_data();
    void oldSchemaComesUp();
    void widensNarrowColumns_data();
    void widensNarrowColumns();
    void stoppingFailureCompletedNextRun_data();
    void stoppingFailureCompletedNextRun();
    void halfDoneDevicesUpgradeCompletes_data();
    void halfDoneDevicesUpgradeCompletes();
    void failedRunLeavesIndexesAndRepair_data();
    void failedRunLeavesIndexesAndRepair();
    void previousVersionGetsRecentDevNonces_data();
    void previousVersionGetsRecentDevNonces();

private:
    // The settings file is bound to the working directory of the first read: one for the run.
    QTemporaryDir work;
    // The directory the program was started in, restored at the end.
    QString startDir;
    static void dialects(bool withSqlite = true);
    // Makes a fresh database of the row's dialect with the old-schema fixture in it.
    bool prepare(CFreshDb &fresh);
    // Each call uses a new connection object, so a second run knows the first one only through the
    // database, as after a restart. The collector belongs to the caller and outlives the
    // connection.
    bool run(CFreshDb &fresh, CLogCollector &log)
    {
        CCustomDbConnection conn;
        log.attach(&conn);
        return conn.updateDatabase(fresh.db, fresh.type);
    }
};

void TestSchemaUpgrade::initTestCase()
{
    QVERIFY(work.isValid());
    startDir = QDir::currentPath();
    // From here on the process works inside the temporary directory, so that the server code finds
    // the tests' settings.conf and server.db there and leaves the developer's own files alone.
    QDir::setCurrent(work.path());
}

void TestSchemaUpgrade::cleanupTestCase()
{
    // Leaves the temporary directory before it is deleted together with the test object, since
    // some systems refuse to remove the current directory of a process.
    QDir::setCurrent(startDir);
}

// Adds one row per dialect. The type is stored as an int, which needs no metatype for the enum,
// and the tests cast it back.
void TestSchemaUpgrade::dialects(bool withSqlite)
{
    QTest::addColumn<int>("type");
    if (withSqlite)
        QTest::newRow("sqlite") << int(DB_UNI::DbType_SQLITE);
    QTest::newRow("mariadb") << int(DB_UNI::DbType_MYSQL);
    QTest::newRow("postgresql") << int(DB_UNI::DbType_POSTGRESQL);
}

bool TestSchemaUpgrade::prepare(CFreshDb &fresh)
{
    QString reason;
    if (!fresh.create(&reason)) {
        // A missing database server skips the row, while any other reason fails it. The plain
        // functions are used because the QSKIP and QFAIL macros contain a bare return, which does
        // not fit a function returning bool.
        if (fresh.type != DB_UNI::DbType_SQLITE && !fresh.srv.available())
            QTest::qSkip(qPrintable(reason), __FILE__, __LINE__);
        else
            QTest::qFail(qPrintable(reason), __FILE__, __LINE__);
        return false;
    }
    QString error;
    // Each dialect has its own script, chosen by name, since the old column types are written
    // differently in each of them.
    if (!runScript(fresh.db, fixturePath(QStringLiteral("old_schema_%1.sql").arg(dialectName(fresh.type))), &error)) {
        QTest::qFail(qPrintable(error), __FILE__, __LINE__);
        // The failure is already recorded, but qFail() does not leave the function, so the caller
        // has to be told to stop.
        return false;
    }
    return true;
}

void TestSchemaUpgrade::currentSchemaLeftAlone_data()
{
    dialects();
}

// Tables made by this version: only probes run; nothing is added or logged.
void TestSchemaUpgrade::currentSchemaLeftAlone()
{
    QFETCH(int, type);
    CFreshDb fresh{DB_UNI::EDbTypes(type)};
    QString reason;
    if (!fresh.create(&reason)) {
        // QSKIP leaves the test function, so the QFAIL below is reached only for a failure that is
        // not an absent server.
        if (fresh.type != DB_UNI::DbType_SQLITE && !fresh.srv.available())
            QSKIP(qPrintable(reason));
        QFAIL(qPrintable(reason));
    }
    CCustomDbConnection conn;
    DB_UNI::SDbConnectionSettings settings;
    settings.type = fresh.type;
    // The list of tables already present is empty because the database is new, so each call below
    // creates its table.
    const QStringList none;
    QVERIFY(conn.verifBsTable(settings, none, fresh.db) && conn.verifDevicesTable(settings, none, fresh.db) &&
            conn.verifRawDataTable(settings, none, fresh.db) && conn.verifQueueTransmitTable(settings, none, fresh.db) &&
            conn.verifCoverageMapTable(settings, none, fresh.db) && conn.verifDeviceAttribTable(settings, none, fresh.db) &&
            conn.verifUsersTable(settings, none, fresh.db) && conn.verifUserDevicesTable(settings, none, fresh.db));
    QSqlQuery q(fresh.db);
    // The password is stored as a digest already. The upgrade turns plain passwords into digests
    // and must recognise that this one is finished.
    QVERIFY(q.exec("INSERT INTO users (login, password) VALUES ('admin', '21232f297a57a5a743894a0e4a801fc3')"));
    QHash<QString, QStringList> columns;
    for (const auto &t : fixtureTables)
        columns.insert(t.first, columnsOf(fresh.db, t.first));

    CLogCollector log;
    QVERIFY(run(fresh, log));
    // Without a level the collector returns each line it caught, so even a harmless information
    // line would fail this check.
    QCOMPARE(log.texts(), QStringList());
    // A column that was added silently would pass the log check above and is caught here.
    for (const auto &t : fixtureTables)
        QCOMPARE(columnsOf(fresh.db, t.first), columns.value(t.first));
    QCOMPARE(scalar(fresh.db, "SELECT password FROM users").toString(), md5Admin);
}

void TestSchemaUpgrade::oldSchemaComesUp_data()
{
    dialects();
}

// The main case: records the rows as the old tables hold them, upgrades once, checks the log, the
// old values, the added columns and the converted ones, then runs the upgrade again and expects
// silence.
void TestSchemaUpgrade::oldSchemaComesUp()
{
    QFETCH(int, type);
    CFreshDb fresh{DB_UNI::EDbTypes(type)};
    if (!prepare(fresh))
        return;
    QSqlDatabase &db = fresh.db;
    QHash<QString, QStringList> oldColumns;
    QHash<QString, QStringList> before;
    for (const auto &t : fixtureTables) {
        QStringList cols = columnsOf(db, t.first);
        // The upgrade rewrites plain passwords on purpose, so this column is left out of the
        // unchanged values and checked by itself further down.
        if (t.first == QLatin1String("users"))
            cols.removeOne(QStringLiteral("password"));
        // The old column list is kept because columnsOf() returns more names after the upgrade,
        // and the later snapshot has to ask for the same cells as this one.
        oldColumns.insert(t.first, cols);
        before.insert(t.first, snapshot(db, t.first, cols, t.second));
    }

    CLogCollector log;
    QVERIFY(run(fresh, log));
    QCOMPARE(log.texts(2), QStringList());
    // The errors were checked first, so a failed run reports its SQL message before this longer
    // comparison can hide it.
    QCOMPARE(log.texts(), expectedLines(fresh.type));

    // Every old row with every old value.
    for (const auto &t : fixtureTables)
        QCOMPARE(snapshot(db, t.first, oldColumns.value(t.first), t.second), before.value(t.first));

    // The added columns with their defaults.
    QCOMPARE(snapshot(db, "bs", {"lastonline", "lasttoken"}, "mac"), QStringList({"0|0", "0|0", "0|0"}));
    QCOMPARE(devicesRow(db, "0102030405060708",
                        "lastactivatside, usedownqueue, adrthrescounter, serveradrenable, datastorageperiod, lastfreq"),
             QStringLiteral("0|0|0|1|365|0"));
    // The stored devnonce of 513 stays in its own column, and the new list of recent ones starts
    // as NULL instead of being filled from it.
    QCOMPARE(devicesRow(db, "0102030405060708", "recentdevnonces, devnonce"), QStringLiteral("NULL|513"));
    QCOMPARE(snapshot(db, "rawdata", {"activationside"}, "time"), QStringList({"NULL", "NULL", "NULL"}));
    // The fixture has five users, and each of them must get the value 0.
    QCOMPARE(snapshot(db, "users", {"consoleen"}, "login"), QStringList(5, "0"));
    QCOMPARE(snapshot(db, "queuetransmit", {"gatewayid"}, "timerx"), QStringList({"NULL"}));

    // The folded timing and frequency values.
    QCOMPARE(devicesRow(db, "0102030405060708", timingColumns),
             QStringLiteral("44|2|5|6|3|868100000|867100000|867300000|867500000|867700000|867900000"));
    // A device whose profile is not found gets the column defaults: delays of 1, 2, 5 and 6, data
    // rate 0, rx2freq 869525000 and no extra frequencies.
    QCOMPARE(devicesRow(db, "0102030405060709", timingColumns), QStringLiteral("1|2|5|6|0|869525000|0|0|0|0|0"));
    QCOMPARE(devicesRow(db, "abcdef0000000001", timingColumns),
             QStringLiteral("2|3|6|7|0|869525000|867100000|867300000|867500000|867700000|867900000"));
    QCOMPARE(devicesRow(db, "", timingColumns), QStringLiteral("1|2|5|6|0|869525000|0|0|0|0|0"));
    // The two old tables go once their values are stored with the devices; the comparisons above
    // show that nothing was lost with them.
    QVERIFY(!hasTable(db, "timingsprofile"));
    QVERIFY(!hasTable(db, "frequencyplan"));

    // Plain passwords become digests; digests of either form stay as they are.
    QCOMPARE(snapshot(db, "users", {"login", "password"}, "login"),
             QStringList({"admin|" + md5Admin, "digest|5f4dcc3b5aa765d61d8327deb882cf99",
                          "operator|" + md5Empty, "salted|pbkdf2-sha256$100000$c2FsdHNhbHQ=$aGFzaGhhc2hoYXNo",
                          "thirtytwo|" + QString::fromLatin1(QCryptographicHash::hash(
                                                                 "this-plain-text-is-32-characters",
                                                                 QCryptographicHash::Md5)
                                                                 .toHex())}));

    if (fresh.type != DB_UNI::DbType_SQLITE) {
        // Identities filled for the existing rows, and the wide types of the mends.
        for (const QString table : {"devices", "rawdata", "queuetransmit", "userdevices"}) {
            // Rows that existed before the id column must have been given a value as well, not
            // only rows inserted later.
            QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE id IS NULL").arg(table)).toInt(), 0);
            // As many different ids as rows means that no id was given twice. COUNT(DISTINCT)
            // passes over NULL, which the check above has already excluded.
            QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(DISTINCT id) FROM %1").arg(table)).toInt(),
                     scalar(db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt());
        }
        QSqlQuery q(db);
        // The value does not fit a 32-bit integer, whose largest value is 2147483647, so storing
        // and reading it back proves that the column is wide enough.
        QVERIFY2(q.exec("UPDATE bs SET lastonline = 1700000000123 WHERE comment = 'roof'"), qPrintable(q.lastError().text()));
        QCOMPARE(scalar(db, "SELECT lastonline FROM bs WHERE comment = 'roof'").toLongLong(), 1700000000123LL);
        // Sixteen characters, which a VARCHAR(9) could not hold.
        QVERIFY2(q.exec("UPDATE queuetransmit SET gatewayid = 'AA555A0000000101'"), qPrintable(q.lastError().text()));
        QCOMPARE(scalar(db, "SELECT gatewayid FROM queuetransmit").toString(), QStringLiteral("AA555A0000000101"));
    }

    // A second start logs nothing and changes nothing.
    const QStringList after = fullSnapshot(db);
    CLogCollector again;
    QVERIFY(run(fresh, again));
    QCOMPARE(again.texts(), QStringList());
    QCOMPARE(fullSnapshot(db), after);
}

void TestSchemaUpgrade::widensNarrowColumns_data()
{
    // SQLite stores 64-bit integers whatever the declared integer type and does not enforce the
    // length in VARCHAR(n), so there is nothing to widen and its row is left out.
    dialects(false);
}

// Versions 1.0.x to 1.8 added lastonline as INTEGER, 1.9 added gatewayid as VARCHAR(9).
void TestSchemaUpgrade::widensNarrowColumns()
{
    QFETCH(int, type);
    CFreshDb fresh{DB_UNI::EDbTypes(type)};
    if (!prepare(fresh))
        return;
    QSqlDatabase &db = fresh.db;
    QSqlQuery q(db);
    // The narrow columns are filled close to their limits: 2000000000 is just below 2147483647,
    // and AA555A000 uses all nine characters. Both values have to survive the change of type.
    for (const char *statement :
         {"ALTER TABLE bs ADD lastonline INTEGER DEFAULT 0", "UPDATE bs SET lastonline = 2000000000",
          "ALTER TABLE queuetransmit ADD gatewayid VARCHAR(9) DEFAULT NULL", "UPDATE queuetransmit SET gatewayid = 'AA555A000'"})
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));

    CLogCollector log;
    QVERIFY(run(fresh, log));
    QCOMPARE(log.texts(2), QStringList());
    // The columns exist already, so the steps that would add them must not run or log; the
    // widening lines below take their place.
    QVERIFY(!log.texts().contains("Table for \"gateways\" is updated from version 1.0.1..1.0.3"));
    QVERIFY(!log.texts().contains("INFO: Table for \"queueTransmit\" is updated from versions 1.2.x"));
    QVERIFY(log.texts().contains("INFO: column [bs.lastonline] is widened to BIGINT"));
    QVERIFY(log.texts().contains("INFO: column [queuetransmit.gatewayid] is widened to VARCHAR(16)"));
    // All three gateways keep the value they had before the column was widened.
    QCOMPARE(snapshot(db, "bs", {"lastonline"}, "mac"), QStringList(3, "2000000000"));
    QCOMPARE(scalar(db, "SELECT gatewayid FROM queuetransmit").toString(), QStringLiteral("AA555A000"));

    QVERIFY2(q.exec("UPDATE bs SET lastonline = 1700000000123"), qPrintable(q.lastError().text()));
    // The smallest value equals the one just written, so no row was cut short or missed by the
    // update.
    QCOMPARE(scalar(db, "SELECT MIN(lastonline) FROM bs").toLongLong(), 1700000000123LL);
    QVERIFY2(q.exec("UPDATE queuetransmit SET gatewayid = 'AA555A0000000101'"), qPrintable(q.lastError().text()));
    QCOMPARE(scalar(db, "SELECT gatewayid FROM queuetransmit").toString(), QStringLiteral("AA555A0000000101"));

    // A column that is already wide must be recognised, otherwise each start would alter the table
    // again.
    CLogCollector again;
    QVERIFY(run(fresh, again));
    QCOMPARE(again.texts(), QStringList());
}

void TestSchemaUpgrade::stoppingFailureCompletedNextRun_data()
{
    dialects();
}

void TestSchemaUpgrade::stoppingFailureCompletedNextRun()
{
    QFETCH(int, type);
    CFreshDb fresh{DB_UNI::EDbTypes(type)};
    if (!prepare(fresh))
        return;
    QSqlDatabase &db = fresh.db;
    QSqlQuery q(db);
    // Set up after the fixture is loaded, since the trigger needs the devices table to exist.
    for (const QString &statement : blockDeviceUpdates(fresh.type))
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));

    CLogCollector log;
    QVERIFY(!run(fresh, log));
    const QStringList errors = log.texts(2);
    // Exactly one error shows that the upgrade stopped at the first failing statement instead of
    // going on with the following steps.
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Invalid SQL request [while DataBaseHandler is start: UPDATE devices SET rx1delay=:rx1delay"),
             qPrintable(errors.first()));
    // The text comes from the trigger, which proves that the planted failure stopped the run and
    // not some other problem.
    QVERIFY(errors.first().contains("updates blocked"));
    // The new device columns were in place before the failure, and the failing UPDATE was about to
    // fill them. The next run must therefore not take the presence of the columns as a sign that
    // the values are there.
    QCOMPARE(log.texts(0).last(), QStringLiteral("INFO: Table for \"devices\" is updated to version 1.1.0: add new column"));
    // Nothing after the failing step ran.
    QVERIFY(hasTable(db, "timingsprofile"));
    QVERIFY(!columnsOf(db, "rawdata").contains("activationside"));
    QVERIFY(!columnsOf(db, "devices").contains("usedownqueue"));
    // Users are handled later in the upgrade, so the password is still the plain text of the
    // fixture.
    QCOMPARE(scalar(db, "SELECT password FROM users WHERE login = 'admin'").toString(), QStringLiteral("admin"));

    QVERIFY2(q.exec(unblockDeviceUpdates(fresh.type)), qPrintable(q.lastError().text()));
    // A separate collector keeps the error of the first run out of the checks on the second one.
    CLogCollector next;
    QVERIFY(run(fresh, next));
    QCOMPARE(next.texts(2), QStringList());
    // The second run logs the full list without the four lines of the steps finished before the
    // failure, which leaves 10 of 14 lines on SQLite and 14 of 18 on the servers.
    QStringList expected = expectedLines(fresh.type);
    expected.removeOne("INFO: Table for \"devices\" is updated from version 1.0.4");
    expected.removeOne("INFO: Table for \"devices\" is updated to version 1.1.0: add new column");
    expected.removeAll("Table for \"gateways\" is updated from version 1.0.1..1.0.3");
    expected.removeAll("Table for \"gateways\" is updated from version 1.0.1..1.1.3");
    QCOMPARE(next.texts(), expected);
    // The same values as after an uninterrupted upgrade in oldSchemaComesUp(): the filling of the
    // columns was made up for before the old tables were dropped.
    QCOMPARE(devicesRow(db, "0102030405060708", timingColumns),
             QStringLiteral("44|2|5|6|3|868100000|867100000|867300000|867500000|867700000|867900000"));
    QVERIFY(!hasTable(db, "timingsprofile"));
    QVERIFY(!hasTable(db, "frequencyplan"));
    QCOMPARE(scalar(db, "SELECT password FROM users WHERE login = 'admin'").toString(), md5Admin);
}

void TestSchemaUpgrade::halfDoneDevicesUpgradeCompletes_data()
{
    // Each dialect appears twice, with and without the old tables, which makes six rows. The
    // dialects are named here directly because dialects() adds only the type column.
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("legacyTables");
    for (const auto &d : {qMakePair(QByteArray("sqlite"), DB_UNI::DbType_SQLITE),
                          qMakePair(QByteArray("mariadb"), DB_UNI::DbType_MYSQL),
                          qMakePair(QByteArray("postgresql"), DB_UNI::DbType_POSTGRESQL)}) {
        QTest::newRow((d.first + " with legacy tables").constData()) << int(d.second) << true;
        QTest::newRow((d.first + " without legacy tables").constData()) << int(d.second) << false;
    }
}

// A run of an earlier version stopped after rx2dr and after adrthrescounter: the missing
// columns are added now, and absent legacy tables count as empty.
void TestSchemaUpgrade::halfDoneDevicesUpgradeCompletes()
{
    QFETCH(int, type);
    QFETCH(bool, legacyTables);
    CFreshDb fresh{DB_UNI::EDbTypes(type)};
    if (!prepare(fresh))
        return;
    QSqlDatabase &db = fresh.db;
    QSqlQuery q(db);
    // The added columns leave two gaps: rx2freq and the extra frequencies are missing after rx2dr,
    // and adrthrescounter exists while later columns do not. An upgrade that judged a whole group
    // by one of its columns would leave a gap open or try to add a column twice.
    QStringList statements = {"ALTER TABLE devices ADD rx1delay INTEGER DEFAULT 1",
                              "ALTER TABLE devices ADD rx2delay INTEGER DEFAULT 2",
                              "ALTER TABLE devices ADD join1delay INTEGER DEFAULT 5",
                              "ALTER TABLE devices ADD join2delay INTEGER DEFAULT 6",
                              "ALTER TABLE devices ADD rx2dr INTEGER DEFAULT 0",
                              "ALTER TABLE devices ADD adrthrescounter INTEGER DEFAULT 0"};
    if (!legacyTables)
        statements << "DROP TABLE timingsprofile" << "DROP TABLE frequencyplan";
    for (const QString &statement : statements)
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));

    CLogCollector log;
    QVERIFY(run(fresh, log));
    QCOMPARE(log.texts(2), QStringList());
    // The line is logged even though some columns of this step existed, because others still had
    // to be added.
    QVERIFY(log.texts().contains("INFO: Table for \"devices\" is updated to version 1.1.0: add new column"));
    // The deletion is reported exactly when there was a table to delete.
    QCOMPARE(log.texts().contains("INFO: table [timingsprofile] has been deleted"), legacyTables);
    QVERIFY(!hasTable(db, "timingsprofile"));
    const QStringList columns = columnsOf(db, "devices");
    // A choice of columns from both sides of the gaps; the name is passed as the message, so a
    // failure tells which one is missing.
    for (const char *c : {"rx2freq", "freq4", "freq8", "adrthrescounter", "serveradrenable", "datastorageperiod"})
        QVERIFY2(columns.contains(c), c);
    // With the old tables the profile's 44 replaces the default of 1 that the interrupted run left
    // in rx1delay. Without them there is nothing to take values from, and the defaults stay.
    QCOMPARE(devicesRow(db, "0102030405060708", timingColumns),
             legacyTables ? QStringLiteral("44|2|5|6|3|868100000|867100000|867300000|867500000|867700000|867900000")
                          : QStringLiteral("1|2|5|6|0|869525000|0|0|0|0|0"));
    QCOMPARE(devicesRow(db, "0102030405060708", "serveradrenable"), QStringLiteral("1"));

    CLogCollector again;
    QVERIFY(run(fresh, again));
    QCOMPARE(again.texts(), QStringList());
}

void TestSchemaUpgrade::failedRunLeavesIndexesAndRepair_data()
{
    dialects();
}

namespace {
// Only useful for comparing two moments of the same database: MariaDB lists one row per indexed
// column, so an index over two columns counts twice there, and SQLite includes the indexes it
// makes by itself.
int indexCount(QSqlDatabase &db, DB_UNI::EDbTypes type)
{
    switch (type) {
    case DB_UNI::DbType_MYSQL:
        return scalar(db, "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE()").toInt();
    case DB_UNI::DbType_POSTGRESQL:
        return scalar(db, "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema()").toInt();
    default:
        return scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'").toInt();
    }
}

// One start of the schema work, as a worker's connection runs it after its first open.
void startConnection(CLogCollector &log)
{
    // The two slots are called directly, on the test's own thread, in the order in which a worker
    // thread would start and stop.
    CCustomDbConnection conn;
    log.attach(&conn);
    conn.threadStartedSlot();
    conn.threadStoppedSlot();
}
}  // namespace

// The schema work of a start whose upgrade stops: no indexes, no attribute repair; the next
// start completes the upgrade and does both.
void TestSchemaUpgrade::failedRunLeavesIndexesAndRepair()
{
    QFETCH(int, type);
    // The working directory is shared by all rows, and QFile::copy() refuses to overwrite, so a
    // server.db from an earlier row has to go first.
    QFile::remove(work.filePath("server.db"));
    CFreshDb fresh{DB_UNI::EDbTypes(type)};
    if (!prepare(fresh))
        return;
    QFile settings(work.filePath("settings.conf"));
    // Each row replaces the settings of the row before, so no external database of another dialect
    // is left in them.
    QVERIFY(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
    settings.write("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n");
    // Without the external settings the connection uses the internal server.db, which is what the
    // SQLite row wants to test.
    if (fresh.type != DB_UNI::DbType_SQLITE)
        settings.write(fresh.externalSettings().toUtf8());
    settings.close();
    QSqlDatabase &db = fresh.db;
    if (fresh.type == DB_UNI::DbType_SQLITE) {
        // The internal database: the fixture becomes server.db of the working directory.
        db.close();
        QVERIFY(QFile::copy(db.databaseName(), work.filePath("server.db")));
        // A new name takes effect with the next open(). From then on db looks at the very file
        // that the tested connection upgrades.
        db.setDatabaseName(work.filePath("server.db"));
        QVERIFY(db.open());
    }
    // Created after the database was reopened, because a query does not survive the closing of its
    // connection.
    QSqlQuery q(db);
    for (const QString &statement : blockDeviceUpdates(fresh.type))
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));
    // The fixture has a floor attribute for this device already, so there are two now. The repair
    // reduces them to one, which makes it visible whether it has run.
    QVERIFY(q.exec("INSERT INTO deviceattributes (deveui, attribute, value) VALUES ('0102030405060708', 'floor', '4')"));
    const int indexesBefore = indexCount(db, fresh.type);

    // The mark that the schema was checked is kept for the whole process. An earlier row has set
    // and used it, so it is cleared to make this start do the work again.
    CCustomDbConnection::resetSchemaChecked();
    CLogCollector failed;
    startConnection(failed);
    QVERIFY2(failed.texts(2).size() == 1 && failed.texts(2).first().contains("updates blocked"),
             qPrintable(failed.texts(2).join('\n')));
    // Index count, doubled attribute and old table are all as before: the later parts of the
    // schema work must not run on tables that are only half upgraded.
    QCOMPARE(indexCount(db, fresh.type), indexesBefore);
    QCOMPARE(scalar(db, "SELECT COUNT(*) FROM deviceattributes WHERE attribute = 'floor'").toInt(), 2);
    QVERIFY(hasTable(db, "timingsprofile"));

    QVERIFY2(q.exec(unblockDeviceUpdates(fresh.type)), qPrintable(q.lastError().text()));
    // The mark is deliberately not cleared here: a start that failed must leave the schema work
    // open by itself, or the next connection would skip it.
    CLogCollector next;
    startConnection(next);
    QCOMPARE(next.texts(2), QStringList());
    QVERIFY(next.texts().contains("INFO: table [frequencyplan] has been deleted"));
    QVERIFY(!hasTable(db, "timingsprofile"));
    // Compared as greater and not with a fixed number, since the way of counting differs between
    // the dialects.
    QVERIFY(indexCount(db, fresh.type) > indexesBefore);
    QCOMPARE(scalar(db, "SELECT COUNT(*) FROM deviceattributes WHERE attribute = 'floor'").toInt(), 1);
    // The value from the old timing table, so the devices were filled before that table was
    // dropped.
    QCOMPARE(devicesRow(db, "0102030405060708", "rx1delay"), QStringLiteral("44"));

    // Done for this process: a further connection only returns.
    CLogCollector later;
    startConnection(later);
    // Other lines may appear when a connection starts; only those that speak of an upgrade or a
    // deletion would show repeated work.
    for (const QString &line : later.texts())
        QVERIFY2(!line.contains("updated") && !line.contains("deleted"), qPrintable(line));
    // Clears the mark again, so that what follows in this process does not inherit it.
    CCustomDbConnection::resetSchemaChecked();
}

void TestSchemaUpgrade::previousVersionGetsRecentDevNonces_data()
{
    dialects();
}

// Tables of the version before the recent DevNonces were kept: only that column is added, every
// row stays as it was, and a second start changes nothing.
void TestSchemaUpgrade::previousVersionGetsRecentDevNonces()
{
    QFETCH(int, type);
    CFreshDb fresh{DB_UNI::EDbTypes(type)};
    QString reason;
    if (!fresh.create(&reason)) {
        if (fresh.type != DB_UNI::DbType_SQLITE && !fresh.srv.available())
            QSKIP(qPrintable(reason));
        QFAIL(qPrintable(reason));
    }
    CCustomDbConnection conn;
    DB_UNI::SDbConnectionSettings settings;
    settings.type = fresh.type;
    // The tables are first made in their current form; dropping one column below then turns them
    // into those of the previous version, which needs no further fixture script.
    const QStringList none;
    QVERIFY(conn.verifBsTable(settings, none, fresh.db) && conn.verifDevicesTable(settings, none, fresh.db) &&
            conn.verifRawDataTable(settings, none, fresh.db) && conn.verifQueueTransmitTable(settings, none, fresh.db) &&
            conn.verifCoverageMapTable(settings, none, fresh.db) && conn.verifDeviceAttribTable(settings, none, fresh.db) &&
            conn.verifUsersTable(settings, none, fresh.db) && conn.verifUserDevicesTable(settings, none, fresh.db));
    QSqlQuery q(fresh.db);
    QVERIFY2(q.exec("ALTER TABLE devices DROP COLUMN recentdevnonces"), qPrintable(q.lastError().text()));
    // The row holds a devnonce and a join time, values that a careless upgrade of the join data
    // could disturb.
    QVERIFY2(q.exec("INSERT INTO devices (deveui, devnonce, lastjoints, devaddrotaa) VALUES "
                    "('0102030405060708', 513, 1700000000123, 33554689)"),
             qPrintable(q.lastError().text()));
    QVERIFY(q.exec("INSERT INTO users (login, password) VALUES ('admin', '21232f297a57a5a743894a0e4a801fc3')"));
    // Not const, because the comparison after the upgrade appends the new column to it.
    QStringList before = columnsOf(fresh.db, "devices");
    const QStringList rowBefore = snapshot(fresh.db, "devices", before, "deveui");

    CLogCollector log;
    QVERIFY(run(fresh, log));
    QCOMPARE(log.texts(2), QStringList());
    // One line only: the other steps must recognise their columns as present.
    QCOMPARE(log.texts(), QStringList({"INFO: Table for \"devices\" is updated from versions 1.9.0rc18"}));
    // The stream operator changes before itself, so the list now ends with the new column. That is
    // where it is expected, since ALTER TABLE adds a column at the end.
    QCOMPARE(columnsOf(fresh.db, "devices"), before << QStringLiteral("recentdevnonces"));
    // Takes the new column off again, so that the snapshot asks for the same cells as rowBefore.
    before.removeLast();
    QCOMPARE(snapshot(fresh.db, "devices", before, "deveui"), rowBefore);
    // The last devnonce is kept, while the list of recent ones starts as NULL, as after the
    // upgrade from the old schema.
    QCOMPARE(devicesRow(fresh.db, "0102030405060708", "recentdevnonces, devnonce"), QStringLiteral("NULL|513"));

    CLogCollector again;
    QVERIFY(run(fresh, again));
    QCOMPARE(again.texts(), QStringList());
}

// Provides main() with a QCoreApplication and no GUI, so the tests also run on machines without a
// display.
QTEST_GUILESS_MAIN(TestSchemaUpgrade)
#include "tst_schema_upgrade.moc"
