// Take-over of the internal server.db into an external database: the add-only copy on SQLite,
// MariaDB and PostgreSQL, a packet failure that leaves no packet behind, and the whole take-over
// by the running server (rename to server_backup.db, nothing moved at the next start). And the
// upgrade of an old server.db at start, as its lines reach the console.
#include "upgrade_test_support.h"

#include "common/console.h"
#include "db/schema/custom_db_connection.h"
#include "support/log_line.h"
#include "support/progress_wait.h"

#include <QElapsedTimer>
#include <QProcess>

#include <csignal>

using namespace ZUPG;

namespace {

// ZELO_SERVER_BINARY must be a macro that expands to a string literal, because QStringLiteral
// accepts nothing else. runServer() starts the server from this path.
const QString program = QStringLiteral(ZELO_SERVER_BINARY);
const QString md5Admin = QStringLiteral("21232f297a57a5a743894a0e4a801fc3");

// Packets added to the source by the copy tests; the environment can ask for more (timing runs).
int extraPackets()
{
    // Qt returns 0 when the variable is unset or is not a number, so the check below treats those
    // cases like an explicit 0 or a negative value and falls back to the default.
    const int fromEnv = qEnvironmentVariableIntValue("ZELO_TEST_TAKEOVER_PACKETS");
    // The default of 1200 together with the fixture's three packets makes 1203, enough for two
    // progress lines, at 500 and at 1000, and a remainder after them.
    return fromEnv > 0 ? fromEnv : 1200;
}

// The internal database of an older installation, at `path`, with `extra` generated packets.
bool makeSource(const QString &path, int extra, QString *error)
{
    // Connections are registered by name for the whole process, and adding one under a name in use
    // replaces the older one. A fresh UUID keeps this helper apart from the other open databases.
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool ok = false;
    {
        // The inner block has a purpose: db and the query must be destroyed before
        // removeDatabase() below, otherwise Qt warns that the connection is still in use and its
        // queries stop working.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ok = db.open() && runScript(db, fixturePath(QStringLiteral("old_schema_sqlite.sql")), error);
        if (ok && extra > 0) {
            // A single transaction spares SQLite a commit to disk for each row, which matters when
            // the environment asks for 100000 packets.
            db.transaction();
            QSqlQuery q(db);
            // The three placeholders are filled by position, so the addBindValue() calls in the
            // loop have to keep the order data, time, fcntup. The other columns are the same in
            // each generated row.
            q.prepare(QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, port) "
                                     "VALUES (?, 'AA555A0000000101', '0102030405060708', -80, 5.5, 868500000, 7, ?, ?, 2)"));
            // A failed insert ends the loop at once, so q still holds the error of that insert
            // when it is read below.
            for (int i = 0; i < extra && ok; ++i) {
                // The five fixed bytes are followed by the decimal digits of i, so no two payloads
                // are equal: i = 12 appends the characters 1 and 2.
                q.addBindValue(QByteArray::fromHex("40AABBCCDD") + QByteArray::number(i));
                // These times start later than the fixture's packets, which end at 1700000300456,
                // so the generated rows sort after them.
                q.addBindValue(qint64(1800000000000LL + i));
                // Counters run from 1000 upwards and cannot meet the fixture's 0, 1 and 2. With
                // 1200 packets the last one is 2199, and packetPagesAndProgress() relies on both
                // facts.
                q.addBindValue(qint64(1000 + i));
                ok = q.exec();
            }
            if (!ok)
                *error = q.lastError().text();
            db.commit();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// The external database with the current tables and rows that the copy must pass over: a gateway
// and a device stored in another letter case, and a user whose login differs only in case.
bool prepareDestination(CCustomDbConnection &conn, CFreshDb &dest, QString *error);

// Makes the destination refuse the packet whose fcntup is 2. The fixture has one such packet and
// two others, with 1 and 0, that would be accepted, so a copy that keeps part of its work would
// show. The table must not hold a row with fcntup 2 yet, since adding the CHECK constraint also
// tests the rows already there.
QStringList blockPacketInserts(DB_UNI::EDbTypes type)
{
    if (type == DB_UNI::DbType_SQLITE)
        return {"CREATE TRIGGER zt_block BEFORE INSERT ON rawdata WHEN NEW.fcntup = 2 "
                "BEGIN SELECT RAISE(ABORT, 'packet refused'); END"};
    return {"ALTER TABLE rawdata ADD CONSTRAINT zt_block CHECK (fcntup <> 2)"};
}

// Drops what blockPacketInserts() made, under the same name zt_block, so both functions have to
// change together. Afterwards the same source can be copied again into the same destination.
QString unblockPacketInserts(DB_UNI::EDbTypes type)
{
    switch (type) {
    case DB_UNI::DbType_SQLITE: return QStringLiteral("DROP TRIGGER zt_block");
    case DB_UNI::DbType_MYSQL: return QStringLiteral("ALTER TABLE rawdata DROP CONSTRAINT zt_block");
    default: return QStringLiteral("ALTER TABLE rawdata DROP CONSTRAINT zt_block");
    }
}

// The table name is pasted into the text because SQL cannot bind an identifier as a value; the
// callers here pass fixed names.
int count(QSqlDatabase &db, const QString &table)
{
    return scalar(db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt();
}

// One run of the server in `dir`, stopped once `until` has appeared; `out` gets its console output.
// False when it did not start, `until` never came or it did not end after SIGTERM.
bool runServer(const QString &dir, const QString &until, QString *out)
{
    // Being local, the process object also ends the server on an early return: the QProcess
    // destructor kills a process that is still running.
    QProcess proc;
    // The server looks for settings.conf and server.db in its working directory, which is how each
    // test hands it a configuration and a database of its own.
    proc.setWorkingDirectory(dir);
    proc.start(program, {});
    if (!proc.waitForStarted()) {
        *out = QStringLiteral("server did not start");
        return false;
    }
    // A take-over lasts as long as the disk makes it: waited for while the server writes its lines.
    QByteArray err;
    // The wait can end without the text, since the first lambda also returns true when the process
    // is gone. The second lambda reports the size of the output so far, which changes as long as
    // the server keeps writing.
    const ZTEST::SProgressOutcome run = ZTEST::waitWhileProgressing(
        [&] {
            // A server that exits early will write nothing more, so waiting on would only use up
            // the time limit.
            if (proc.state() != QProcess::Running)
                return true;
            // No event loop runs here, so this call is what lets QProcess collect output. Its
            // limit of 100 ms returns control to the wait regularly, even when the server is
            // silent.
            proc.waitForReadyRead(100);
            err += proc.readAllStandardError();
            // The search covers everything collected so far and not just the latest piece, so a
            // text that arrives split over two reads is still found.
            return err.contains(until.toUtf8());
        },
        [&] { return QString::number(err.size()); }, {60000, 240000, 200});
    if (!run.done)
        qWarning().noquote() << "waiting for" << until << ":" << run.verdict();
    // Worked out again from the output, because run.done is also true for a server that died
    // before writing the text.
    const bool seen = err.contains(until.toUtf8());
    // The process id is 0 once the server has ended, and kill() with 0 would send SIGTERM to the
    // whole process group, this test included.
    if (proc.processId() > 0)
        ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
    // Qt also returns false for a process that has already finished, so a server that exits by
    // itself fails the run even when the text was seen.
    const bool ended = proc.waitForFinished(15000);
    if (!ended)
        proc.kill();
    // Picks up what the server wrote between the signal and its end, so that the returned output
    // is complete for checks on absent lines as well.
    err += proc.readAllStandardError();
    *out = QString::fromUtf8(err);
    if (!ended)
        *out += QStringLiteral("\nserver did not end after SIGTERM");
    return seen && ended;
}

// Each text appears, after the one before it.
bool inOrder(const QString &output, const QStringList &texts, QString *missing)
{
    // Start of the part not yet matched. An empty list of texts returns true and leaves missing
    // untouched.
    qsizetype at = 0;
    for (const QString &t : texts) {
        // Other output may stand between two texts, but a text that appears only before the
        // previous match counts as missing.
        const qsizetype found = output.indexOf(t, at);
        if (found < 0) {
            *missing = t;
            return false;
        }
        // Continuing behind the match makes a text listed twice need two occurrences: one of 5
        // characters found at 10 moves the next search to 15.
        at = found + t.size();
    }
    return true;
}

// Log lines of a first copy of the fixture, in the order the tables are handled. The numbers are
// not always rows gained: for bs the line says 3, yet the destination grows from 1 to 2, and for
// users it says 5 while the table goes from 1 to 5. The warning is cut before its line number, so
// that edits to the server's source do not break the comparison.
const QStringList copyLines = {
    "\tTable <bs> migration complete: add [3] records",
    "\tTable <devices> migration complete: add [2] records",
    "\tTable <rawData> (size=[3]) migration started...",
    "\tTable <rawData> migration complete: add [3] records",
    "\tTable <coverageMap> migration complete: add [2] records",
    "\tTable <deviceAttributes> migration complete: add [2] records",
    "\tTable <users> migration complete: add [5] records",
    "WARNING: unknown user [admin] [line ",
    "\tTable <userDevices> migration complete: add [2] records",
};

}  // namespace

// Most tests share one path: makeSource() writes an old server.db, freshDestination() makes the
// external database, migrate() copies one into the other, and the destination is then read back
// with plain SQL. The tests that start the real server leave the copying to it and judge its
// console output, the files and the tables.
class TestDatabaseMigration : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this slot once before the first test and cleanupTestCase() once after the last
    // one.
    void initTestCase();
    void cleanupTestCase();
    // Qt Test calls a slot ending in _data before the test of the same name and then runs that
    // test once for each row it added, here one row per database dialect.
    void copiesAddOnly_data();
    void copiesAddOnly();
    void packetFailureLeavesNoPacket_data();
    void packetFailureLeavesNoPacket();
    void packetPagesAndProgress_data();
    void packetPagesAndProgress();
    void takeOverByRunningServer_data();
    void takeOverByRunningServer();
    void externalSqliteIsLocalFile();
    void upgradeLinesInConnectionPattern();

public:
    // Public and static because prepareDestination(), a free function, calls it without a test
    // object. The chain stops at the first table that cannot be made.
    static bool createTables(CCustomDbConnection &conn, CFreshDb &dest)
    {
        // Only the dialect is set, since the open connection is passed along and no login data is
        // needed here.
        DB_UNI::SDbConnectionSettings settings;
        settings.type = dest.type;
        // Read once before the first table is made, so all eight calls work from the same list.
        const QStringList tables = dest.db.tables(QSql::Tables);
        return conn.verifBsTable(settings, tables, dest.db) && conn.verifDevicesTable(settings, tables, dest.db) &&
               conn.verifRawDataTable(settings, tables, dest.db) &&
               conn.verifQueueTransmitTable(settings, tables, dest.db) &&
               conn.verifCoverageMapTable(settings, tables, dest.db) &&
               conn.verifDeviceAttribTable(settings, tables, dest.db) &&
               conn.verifUsersTable(settings, tables, dest.db) && conn.verifUserDevicesTable(settings, tables, dest.db);
    }

private:
    static void dialects(bool withSqlite);
    bool freshDestination(CFreshDb &dest, CCustomDbConnection &conn);
    // Opens the source file, brings it to the current columns and copies it into `dest`.
    bool migrate(CCustomDbConnection &conn, const QString &sourcePath, CFreshDb &dest);
};

namespace {
// Declared above the class but defined here, because the body needs the complete class to call
// createTables(). The tables have to exist before the three rows can go in.
bool prepareDestination(CCustomDbConnection &conn, CFreshDb &dest, QString *error)
{
    if (!TestDatabaseMigration::createTables(conn, dest)) {
        *error = QStringLiteral("tables not created");
        return false;
    }
    QSqlQuery q(dest.db);
    // The word present marks the destination's own rows, so a later snapshot can tell whether the
    // copy overwrote them. They also explain the totals after a copy: bs has 1 + 1 = 2 rows,
    // devices 1 + 2 = 3 and users 1 + 4 = 5.
    for (const char *statement : {"INSERT INTO bs (mac, comment) VALUES ('aa555a0000000101', 'present')",
                                  "INSERT INTO devices (deveui, devname) VALUES ('ABCDEF0000000001', 'present')",
                                  "INSERT INTO users (login, password) VALUES ('ADMIN', 'x')"}) {
        if (!q.exec(QString::fromLatin1(statement))) {
            *error = q.lastError().text();
            return false;
        }
    }
    return true;
}
}  // namespace

void TestDatabaseMigration::initTestCase()
{
    // One console object serves all tests of this program and is taken down again in
    // cleanupTestCase().
    CConsole::createInstance(nullptr);
}

void TestDatabaseMigration::cleanupTestCase()
{
    CConsole::deinitInstance();
}

// The dialect travels as an int, which Qt Test can store and fetch without a metatype for the
// enum; the tests cast it back. Row names appear in the test output and can be used to run a
// single dialect.
void TestDatabaseMigration::dialects(bool withSqlite)
{
    QTest::addColumn<int>("type");
    if (withSqlite)
        QTest::newRow("sqlite") << int(DB_UNI::DbType_SQLITE);
    QTest::newRow("mariadb") << int(DB_UNI::DbType_MYSQL);
    QTest::newRow("postgresql") << int(DB_UNI::DbType_POSTGRESQL);
}

// On false the test has already been marked as skipped or failed, and the caller only has to
// return.
bool TestDatabaseMigration::freshDestination(CFreshDb &dest, CCustomDbConnection &conn)
{
    QString reason;
    if (!dest.create(&reason)) {
        // A database server that is not available skips the row, while any other failure is a real
        // one. SQLite needs no server and therefore never skips. The functions qSkip() and qFail()
        // stand in for the macros, whose bare return would not compile in a function returning
        // bool.
        if (dest.type != DB_UNI::DbType_SQLITE && !dest.srv.available())
            QTest::qSkip(qPrintable(reason), __FILE__, __LINE__);
        else
            QTest::qFail(qPrintable(reason), __FILE__, __LINE__);
        return false;
    }
    // From here on a problem counts as a failure for each dialect, because the database itself has
    // been made.
    if (!prepareDestination(conn, dest, &reason)) {
        QTest::qFail(qPrintable(reason), __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool TestDatabaseMigration::migrate(CCustomDbConnection &conn, const QString &sourcePath, CFreshDb &dest)
{
    // A new name for each call lets packetFailureLeavesNoPacket() migrate the same file twice
    // without meeting the earlier connection.
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool ok = false;
    {
        QSqlDatabase src = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        src.setDatabaseName(sourcePath);
        // The order matters: the upgrade first brings the old file to the current columns, which
        // the copy then reads. A failed upgrade prevents the copy. The upgrade changes the source
        // file itself, so a second call finds it already current.
        ok = src.open() && conn.updateDatabase(src, DB_UNI::DbType_SQLITE) &&
             conn.migrateDatabase(src, dest.db, DB_UNI::DbType_SQLITE);
        src.close();
    }
    // Possible only now that src has gone out of scope with the block above.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

void TestDatabaseMigration::copiesAddOnly_data()
{
    dialects(true);
}

void TestDatabaseMigration::copiesAddOnly()
{
    QFETCH(int, type);
    CCustomDbConnection conn;
    CFreshDb dest{DB_UNI::EDbTypes(type)};
    if (!freshDestination(dest, conn))
        return;
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath("server.db");
    QString error;
    // With 0 extra packets the source holds just the fixture's rows, so each value can be compared
    // literally.
    QVERIFY2(makeSource(sourcePath, 0, &error), qPrintable(error));

    CLogCollector log;
    // Attached before the copy starts, so that its first lines are caught too.
    log.attach(&conn);
    QVERIFY(migrate(conn, sourcePath, dest));
    // In these logs level 2 holds the failed SQL requests, level 1 the warnings and level 0 the
    // information lines; texts() without a level returns them together in order.
    QCOMPARE(log.texts(2), QStringList());
    QString missing;
    QVERIFY2(inOrder(log.texts().join('\n'), copyLines, &missing), qPrintable(missing));
    // Exactly one warning is expected, for the device link of admin, whose login is not found in
    // that spelling in the destination.
    QCOMPARE(log.texts(1).size(), 1);
    QVERIFY(log.texts(1).first().startsWith("WARNING: unknown user [admin] [line "));

    QSqlDatabase &db = dest.db;
    // The 15-character gateway and the one present in another letter case are not copied.
    QCOMPARE(snapshot(db, "bs", {"mac", "comment", "latency", "downport", "longitude", "latitude", "altitude",
                                 "rxonly", "complimentarybsmac", "downlinkchannel", "maxpower"}, "mac"),
             QStringList({"aa555a0000000101|present|65535|0|0|0|0|0|NULL|0|14",
                          "aa555a0000000102|yard|65535|0|0|0|0|1|AA555A0000000101|2|14"}));
    // Devices: every copied column as stored, the one present in another case passed over.
    QCOMPARE(snapshot(db, "devices", {"deveui", "devname"}, "deveui"),
             QStringList({"0102030405060708|meter 1", "0102030405060709|unknown profile", "ABCDEF0000000001|present"}));
    // Sorting by deveui puts 0102030405060708 first, and that row has nearly all columns filled.
    // Two of its values, 4294967295 and 4000000000, lie above 2147483647, so a copy that squeezed
    // them through a signed 32-bit integer would be noticed.
    QCOMPARE(snapshot(db, "devices",
                      {"appeui", "appkey", "devaddrabp", "nwkskeyabp", "devaddrotaa", "nwkskeyotaa", "appskeyotaa",
                       "devnonce", "lastjoints", "class", "rxwinnum", "lastrssi", "lastsnr", "fcntup", "fcntdown",
                       "chanmask", "battery", "macbs", "lastdatats", "longitude", "latitude", "altitude",
                       "reactiontime", "rx1delay", "rx2freq", "freq8", "serveradrenable", "datastorageperiod"},
                      "deveui")
                 .first(),
             QStringLiteral("70B3D57ED0000001|2b7e151628aed2a6abf7158809cf4f3c|0|NULL|4294967295|"
                            "000102030405060708090a0b0c0d0e0f|0f0e0d0c0b0a09080706050403020100|513|1700000000123|1|2|"
                            "-87|7.25|4000000000|12|255|254|AA555A0000000101|1700000100456|37.5|55.75|150|900|44|"
                            "868100000|867900000|1|365"));
    // The three packets cover both directions, negative and zero readings, and NULL next to filled
    // cells. A NULL has to arrive as NULL and not as an empty text or 0.
    QCOMPARE(snapshot(db, "rawdata",
                      {"data", "macbs", "deveui", "rssi", "snr", "freq", "sf", "time", "fcntup", "port", "ack",
                       "macdata", "type", "direction", "status"},
                      "time"),
             QStringList({"40aabbccdd00010001|AA555A0000000101|0102030405060708|-87|7.25|868100000|7|1700000100456|1|"
                          "10|0|NULL|UNCONF_UP|0|OK",
                          "80aabbccdd00020002|AA555A0000000101|0102030405060708|-90|-2.5|868300000|9|1700000200456|2|"
                          "11|1|0203|CONF_UP|0|NULL",
                          "60aabbccdd00000100|AA555A0000000101|0102030405060708|0|0|869525000|12|1700000300456|0|1|0|"
                          "NULL|UNCONF_DOWN|1|SENT"}));
    QCOMPARE(count(db, "coveragemap"), 2);
    // The names Room and floor sort differently under byte order and under a case-insensitive
    // collation, so the checks look for each entry instead of comparing an ordered list.
    const QStringList attributes = snapshot(db, "deviceattributes", {"deveui", "attribute", "value"}, "attribute");
    QCOMPARE(attributes.size(), 2);
    QVERIFY(attributes.contains("0102030405060708|Room|boiler"));
    QVERIFY(attributes.contains("0102030405060708|floor|3"));
    // "admin" is taken as the present "ADMIN"; the others arrive with their digests.
    QCOMPARE(snapshot(db, "users", {"login", "password", "cmdlist", "fulldevaccess", "consoleen"}, "login").size(), 5);
    QCOMPARE(scalar(db, "SELECT password FROM users WHERE login = 'operator'").toString(),
             QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    // The logins are compared in C++, where letter case counts. A WHERE login = 'admin' could
    // match the present ADMIN under a case-insensitive collation and hide the difference.
    QVERIFY(!snapshot(db, "users", {"login"}, "login").contains("admin"));
    // The operator's link points at the destination's id of "operator"; admin's link is dropped.
    QCOMPARE(snapshot(db, "userdevices JOIN users ON users.id = userdevices.iduser", {"users.login", "userdevices.deveui"},
                      "users.login"),
             QStringList({"operator|0102030405060709"}));
    // The transmit queue is not carried over: its table exists from createTables() but stays
    // empty.
    QCOMPARE(count(db, "queuetransmit"), 0);
}

void TestDatabaseMigration::packetFailureLeavesNoPacket_data()
{
    dialects(true);
}

void TestDatabaseMigration::packetFailureLeavesNoPacket()
{
    QFETCH(int, type);
    CCustomDbConnection conn;
    CFreshDb dest{DB_UNI::EDbTypes(type)};
    if (!freshDestination(dest, conn))
        return;
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath("server.db");
    QString error;
    QVERIFY2(makeSource(sourcePath, 0, &error), qPrintable(error));
    QSqlQuery q(dest.db);
    // The block goes in after freshDestination(), because it needs the rawdata table, and while
    // that table is still empty.
    for (const QString &statement : blockPacketInserts(dest.type))
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));

    CLogCollector log;
    log.attach(&conn);
    QVERIFY(!migrate(conn, sourcePath, dest));
    QCOMPARE(log.texts(2).size(), 1);
    // Only the start of the message is compared, as what follows includes the database's own error
    // text and differs between dialects.
    QVERIFY2(log.texts(2).first().startsWith("Invalid SQL request [<rawData> migration: INSERT INTO rawdata"),
             qPrintable(log.texts(2).first()));
    // Coverage data is copied after the packets, so the absence of this line shows that the copy
    // stopped at the refused packet.
    QVERIFY(!log.texts().contains("\tTable <coverageMap> migration complete: add [2] records"));
    // Zero rows, although two of the three packets are acceptable: the packets accepted in the
    // same run must be undone as well.
    QCOMPARE(count(dest.db, "rawdata"), 0);
    QCOMPARE(count(dest.db, "coveragemap"), 0);
    // Tables handled before the packets keep what they received, 1 + 1 gateways and 1 + 2 devices.
    // The repeated copy below has to cope with finding them there.
    QCOMPARE(count(dest.db, "bs"), 2);
    QCOMPARE(count(dest.db, "devices"), 3);

    QVERIFY2(q.exec(unblockPacketInserts(dest.type)), qPrintable(q.lastError().text()));
    // Without clearing, the error of the first attempt would still be in the collector and fail
    // the next check.
    log.clear();
    QVERIFY(migrate(conn, sourcePath, dest));
    QCOMPARE(log.texts(2), QStringList());
    // On the second pass the gateway line still says 3 although nothing is new, while the device
    // line says 0 because both devices arrived the first time.
    QVERIFY(log.texts().contains("\tTable <bs> migration complete: add [3] records"));
    QVERIFY(log.texts().contains("\tTable <devices> migration complete: add [0] records"));
    QCOMPARE(count(dest.db, "rawdata"), 3);
    // Three rows with three different counters mean that the repeated copy neither lost nor
    // doubled a packet.
    QCOMPARE(scalar(dest.db, "SELECT COUNT(DISTINCT fcntup) FROM rawdata").toInt(), 3);
    QCOMPARE(count(dest.db, "bs"), 2);
    QCOMPARE(count(dest.db, "devices"), 3);
    QCOMPARE(count(dest.db, "coveragemap"), 2);
}

void TestDatabaseMigration::packetPagesAndProgress_data()
{
    dialects(true);
}

// With ZELO_TEST_TAKEOVER_PACKETS=100000 this is the timing run of the take-over.
void TestDatabaseMigration::packetPagesAndProgress()
{
    QFETCH(int, type);
    CCustomDbConnection conn;
    CFreshDb dest{DB_UNI::EDbTypes(type)};
    if (!freshDestination(dest, conn))
        return;
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath("server.db");
    const int extra = extraPackets();
    QString error;
    QVERIFY2(makeSource(sourcePath, extra, &error), qPrintable(error));

    CLogCollector log;
    log.attach(&conn);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(migrate(conn, sourcePath, dest));
    // Taken right after the copy, so the counting queries below do not enter the measured time.
    const qint64 elapsed = timer.elapsed();
    qInfo("take-over of %d packets into %s: %lld ms", extra + 3, qPrintable(dialectName(dest.type)), elapsed);
    // The limit of one minute stays the same when the environment asks for more packets.
    QVERIFY(elapsed < 60000);

    const int total = extra + 3;
    QStringList progress;
    // One line is due for each full 500 packets: 1203 gives 500 and 1000, and a total of exactly
    // 1500 would include 1500 as well.
    for (int n = 500; n <= total; n += 500)
        progress << QStringLiteral("\t\tprocess [%1] records").arg(n);
    QStringList packetLines;
    for (const QString &l : log.texts(0))
        if (l.startsWith("\t\tprocess ["))
            packetLines << l;
    // Comparing whole lists catches a missing, a repeated and an out-of-order progress line alike.
    QCOMPARE(packetLines, progress);
    QVERIFY(log.texts().contains(QStringLiteral("\tTable <rawData> (size=[%1]) migration started...").arg(total)));
    QVERIFY(log.texts().contains(QStringLiteral("\tTable <rawData> migration complete: add [%1] records").arg(total)));
    QCOMPARE(count(dest.db, "rawdata"), total);
    // Each source packet has its own counter, so a page boundary that skipped or repeated a row
    // would make this number differ from the total.
    QCOMPARE(scalar(dest.db, "SELECT COUNT(DISTINCT fcntup) FROM rawdata").toInt(), total);
    // The highest counter belongs to the last generated packet, 1000 + 1200 - 1 = 2199 by default,
    // so the final, partly filled page has arrived too.
    QCOMPARE(scalar(dest.db, "SELECT MAX(fcntup) FROM rawdata").toInt(), 1000 + extra - 1);
}

void TestDatabaseMigration::takeOverByRunningServer_data()
{
    // Leaves SQLite out; externalSqliteIsLocalFile() runs the server with an external SQLite
    // database.
    dialects(false);
}

// Starts the server three times in one directory: with a destination that refuses a packet, with
// the block removed, and once more after the file has been taken over. Each start builds on the
// files and rows left by the one before.
void TestDatabaseMigration::takeOverByRunningServer()
{
    QFETCH(int, type);
    CCustomDbConnection conn;
    CFreshDb dest{DB_UNI::EDbTypes(type)};
    if (!freshDestination(dest, conn))
        return;
    QTemporaryDir work;
    QFile settings(work.filePath("settings.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n");
    settings.write(dest.externalSettings().toUtf8());
    // Closing writes the buffered text to disk, which has to happen before the server process
    // reads the file.
    settings.close();
    QString error;
    QVERIFY2(makeSource(work.filePath("server.db"), 0, &error), qPrintable(error));
    QSqlQuery q(dest.db);
    for (const QString &statement : blockPacketInserts(dest.type))
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));

    // A packet the destination refuses: the file keeps its name, no packet stays behind.
    QString out;
    // The awaited line also ends an unsuccessful take-over, so its appearance alone proves nothing
    // about success; the list below checks the outcome.
    QVERIFY2(runServer(work.path(), "Data migration is finished", &out), qPrintable(out));
    QString missing;
    QVERIFY2(inOrder(out,
                     {"INFO: local database detected. Data migration is started...",
                      "Table for \"gateways\" is updated from version 1.0.1..1.0.3",
                      "INFO: table [frequencyplan] has been deleted", "\tTable <bs> migration complete: add [3] records",
                      "Invalid SQL request [<rawData> migration: INSERT INTO rawdata",
                      "WARNING: original database migration is unsuccessfully!",
                      "INFO: local database detected. Data migration is finished"},
                     &missing),
             qPrintable(missing + "\n" + out));
    // The file is renamed only after a complete copy. Keeping its name is what lets the next start
    // find it and try again.
    QVERIFY(QFile::exists(work.filePath("server.db")));
    QVERIFY(!QFile::exists(work.filePath("server_backup.db")));
    QCOMPARE(count(dest.db, "rawdata"), 0);

    // The cause removed, the next start takes the file over; an old backup makes way for it.
    QVERIFY2(q.exec(unblockPacketInserts(dest.type)), qPrintable(q.lastError().text()));
    // Plants a file under the backup's name, so that the rename can only work if the server
    // removes it first.
    QFile oldBackup(work.filePath("server_backup.db"));
    QVERIFY(oldBackup.open(QIODevice::WriteOnly));
    oldBackup.write("an earlier backup");
    oldBackup.close();
    QVERIFY2(runServer(work.path(), "Data migration is finished", &out), qPrintable(out));
    QStringList expected = {"INFO: local database detected. Data migration is started..."};
    expected << copyLines;
    expected << "Previous backup DB file is exist - need to remove it"
             << "Previous backup DB file is removed successfully"
             << "INFO: local database detected. Data migration is finished";
    // Index 0 is the start line, so the second entry of copyLines sits at index 2. Both devices
    // arrived during the first start, which turns the count of 2 into 0.
    expected[2] = "\tTable <devices> migration complete: add [0] records";
    QVERIFY2(inOrder(out, expected, &missing), qPrintable(missing + "\n" + out));
    QVERIFY(!out.contains("Table for \"gateways\" is updated"));  // the file was upgraded by the first start
    QVERIFY(!QFile::exists(work.filePath("server.db")));
    // The planted backup was only 17 bytes long, so a size above 1000 shows that the database has
    // taken its place.
    QVERIFY(QFileInfo(work.filePath("server_backup.db")).size() > 1000);
    QCOMPARE(count(dest.db, "bs"), 2);
    QCOMPARE(count(dest.db, "devices"), 3);
    QCOMPARE(count(dest.db, "rawdata"), 3);
    QCOMPARE(scalar(dest.db, "SELECT COUNT(DISTINCT fcntup) FROM rawdata").toInt(), 3);
    QCOMPARE(count(dest.db, "coveragemap"), 2);
    QCOMPARE(count(dest.db, "deviceattributes"), 2);
    QCOMPARE(count(dest.db, "users"), 5);
    QCOMPARE(count(dest.db, "userdevices"), 1);

    // A further start moves nothing.
    QVERIFY2(runServer(work.path(), "Started controller", &out), qPrintable(out));
    QVERIFY(!out.contains("local database detected"));
    QCOMPARE(count(dest.db, "rawdata"), 3);
    QCOMPARE(count(dest.db, "users"), 5);
}

// An external SQLite database named "server" is the internal file itself: nothing is moved.
void TestDatabaseMigration::externalSqliteIsLocalFile()
{
    QTemporaryDir work;
    QFile settings(work.filePath("settings.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    // The configured name has no extension, yet it leads to the same server.db in the working
    // directory that makeSource() fills below.
    settings.write("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n[external_db]\nuseExternalDb=1\n"
                   "typeExternalDb=SQLITE\nnameExternalDb=server\n");
    settings.close();
    QString error;
    QVERIFY2(makeSource(work.filePath("server.db"), 0, &error), qPrintable(error));

    QString out;
    QVERIFY2(runServer(work.path(), "Started controller", &out), qPrintable(out));
    // Counting instead of searching also rejects a start that prints the warning more than once.
    QCOMPARE(out.count("WARNING: external SQLite database is the local database itself"), 1);
    QVERIFY(!out.contains("local database detected"));
    // With source and destination being one file, a take-over would have renamed the database in
    // use, so the name must be unchanged and no backup may exist.
    QVERIFY(QFile::exists(work.filePath("server.db")));
    QVERIFY(!QFile::exists(work.filePath("server_backup.db")));
}

void TestDatabaseMigration::upgradeLinesInConnectionPattern()
{
    // The schema upgrade's lines for the old fixture, in the order they are made.
    const QStringList upgradeTexts = {
        "Table for \"gateways\" is updated from version 1.0.1..1.0.3",
        "Table for \"gateways\" is updated from version 1.0.1..1.1.3",
        "INFO: Table for \"devices\" is updated from version 1.0.4",
        "INFO: Table for \"devices\" is updated to version 1.1.0: add new column",
        "INFO: table [timingsprofile] has been deleted",
        "INFO: table [frequencyplan] has been deleted",
        "INFO: Table for \"devices\" is updated from version 1.1.0rc",
        "INFO: Table for \"devices\" is updated from version 1.1.0rc",
        "INFO: Table for \"devices\" is updated from versions 1.2.0rc2",
        "INFO: Table for \"devices\" is updated from versions 1.2.0rc5",
        "INFO: Table for \"devices\" is updated from versions 1.9.0rc18",
        "INFO: Table for \"rawData\" is updated from version 1.0.1..1.0.4",
        "INFO: Table for \"users\" is updated from version 1.0.1",
        "INFO: Table for \"queueTransmit\" is updated from versions 1.2.x",
    };
    QTemporaryDir work;
    QFile settings(work.filePath("settings.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[host]\nip=127.0.0.1\nudpPort=0\ntcpPort=0\n[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n");
    settings.close();
    QString error;
    QVERIFY2(makeSource(work.filePath("server.db"), 0, &error), qPrintable(error));

    QString out;
    // The last text of the list is the one to wait for, since the lines before it have been
    // written by the time it appears.
    QVERIFY2(runServer(work.path(), upgradeTexts.last(), &out), qPrintable(out));
    // Every line the upgrade made, and only those, each as the connection's log hook prints it:
    // the console pattern naming the hook, around the database line naming the upgrade.
    QStringList made;
    // The rest of the server's output is skipped by looking for the upgrade function's name, so
    // only its own lines are collected.
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("CCustomDbConnection::updateDatabase(")))
            continue;
        const QString inner = ZTEST::dbLineInConnectionHook(line);
        QVERIFY2(inner.startsWith(QLatin1String("INFO: [")) &&
                     ZTEST::namesFunction(inner, QStringLiteral("CCustomDbConnection::updateDatabase")),
                 qPrintable(line));
        // Keeps what follows the first separator, which is four characters long: a line ending in
        // ") - INFO: table [frequencyplan] has been deleted" yields the part from INFO onwards.
        made << inner.mid(inner.indexOf(QLatin1String(") - ")) + 4);
    }
    // The exact comparison covers order and repetition, so the 1.1.0rc line, listed twice above,
    // must really come twice.
    QCOMPARE(made, upgradeTexts);
}

// Supplies a main() with a QCoreApplication, which the SQL driver plugins need, but no GUI. The
// moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestDatabaseMigration)
#include "tst_database_migration.moc"
