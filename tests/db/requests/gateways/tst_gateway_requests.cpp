/*
 * Exercises the gateway requests of the database facade on SQLite, MariaDB and PostgreSQL,
 * checking both the answers and the rows left behind. A test starts with START(), which creates
 * the facade on a fresh database and opens a second, direct connection; seeding, triggers and row
 * checks go through that connection, while requests go through send(). Answers come back as queued
 * slot calls on the receiver, so they arrive only while a QTRY_ macro runs the event loop, and its
 * lists need no lock. The console collector gives a third view, the log lines written by the code
 * under test. Settings, working directory and database name are shared state that init() and
 * cleanup() reset around each row.
 */
#include "../../db_test_support.h"

#include "common/console.h"
#include "common/reception_statistics.h"
#include "db/requests/db_facade.h"
#include "db/requests/request_types.h"
#include "db/requests/network/network_records.h"
#include "db/schema/custom_db_connection.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QSqlRecord>
#include <QtTest>

using namespace ZTEST;

// Fresh database of the row's backend; the server rows skip without a test server.
#define START()                                                                                       \
    do {                                                                                              \
        QFETCH(QString, backend);                                                                     \
        if (backend != QLatin1String("SQLITE"))                                                       \
            ZTEST_REQUIRE_SERVER(server(backend));                                                    \
        start(backend);                                                                               \
        if (QTest::currentTestFailed())                                                               \
            return;                                                                                   \
    } while (0)

// Receives every answer in the test thread, in arrival order.
class CReceiver : public QObject
{
    Q_OBJECT
public:
    // Each slot appends to the list of its own answer type, so a test can wait for a list size and
    // then read the answer by index.
    QList<SDbBsParameters> gateways;
    QList<QList<SDbGatewayParams>> lists;
    QList<QStringList> strings;
    QList<QList<CDeviceGwStatisticV2>> statistics;
    QList<bool> acks;
    // Shared by all slots: one entry per answer of whatever type. An index here matches an index
    // in a typed list only if each answer so far also went into that list.
    QList<QVariantList> extras;
public slots:
    // Tests name the slots by string in send(), so the compiler does not notice a renamed slot or
    // changed parameters; the test would just wait for an answer until it times out.
    void gatewayResult(SDbBsParameters value, QVariantList extra)
    {
        gateways.append(value);
        extras.append(extra);
    }
    void listResult(QList<SDbGatewayParams> value, QVariantList extra)
    {
        lists.append(value);
        extras.append(extra);
    }
    void stringsResult(QStringList value, QVariantList extra)
    {
        strings.append(value);
        extras.append(extra);
    }
    void statisticsResult(QList<CDeviceGwStatisticV2> value, QVariantList extra)
    {
        statistics.append(value);
        extras.append(extra);
    }
    void ackResult(bool value, QVariantList extra)
    {
        acks.append(value);
        extras.append(extra);
    }
    // Fills both acks and lists, so waitAcks() works for this answer too, and the flag and the
    // rows of one answer share an index while no other slot has added to either list.
    void loadResult(bool read, QList<SDbGatewayParams> value, QVariantList extra)
    {
        acks.append(read);
        lists.append(value);
        extras.append(extra);
    }
};

namespace {

// The same EUI as bytesA in upper-case hex, the form in which the bs table holds it; some requests
// take the text and others the eight bytes.
const QString euiA = QStringLiteral("AABBCCDDEEFF0011");
const QByteArray bytesA = QByteArray::fromHex("aabbccddeeff0011");

// Wraps each record in a QVariant. Callers wrap the result once more in QVariant(...), so that the
// whole list travels as one argument of the request and not as one argument per gateway.
QVariantList gatewayArgs(const QList<SDbGatewayParams> &list)
{
    QVariantList out;
    for (const auto &gw : list)
        out.append(QVariant::fromValue(gw));
    return out;
}

}  // namespace

class TestGatewayRequests : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Qt Test calls the function with the _data suffix first and then runs the test once per row
    // it added, with init() and cleanup() around each row.
    void validateGateway_data() { backends(); }
    void validateGateway();
    void updateGatewayParameters_data() { backends(); }
    void updateGatewayParameters();
    void updateGatewayLatency_data() { backends(); }
    void updateGatewayLatency();
    void gatewayIsInactive_data() { backends(); }
    void gatewayIsInactive();
    void gatewayIsInactiveHeld_data();
    void gatewayIsInactiveHeld();
    void getGatewayList_data() { backends(); }
    void getGatewayList();
    void loadRegisteredGateways_data() { backends(); }
    void loadRegisteredGateways();
    void manageGatewayList_data() { backends(); }
    void manageGatewayList();
    void manageGatewayListInsertFails_data() { backends(); }
    void manageGatewayListInsertFails();
    void deleteGatewayList_data() { backends(); }
    void deleteGatewayList();
    void deleteGatewayListBatches_data();
    void deleteGatewayListBatches();
    void getGatewayStatistics_data() { backends(); }
    void getGatewayStatistics();

private:
    void backends();
    // Starts the facade on a fresh database of the row's kind and opens the test's own connection to it.
    void start(const QString &backend);
    // A failing statement marks the test as failed, but QVERIFY2 returns only from this helper;
    // the calling test goes on to its next line.
    void exec(const QString &sql);
    // Returns the first column of the first row. If the statement fails or finds no row, it logs a
    // warning and returns an invalid QVariant, which converts to 0 or an empty string.
    QVariant scalar(const QString &sql);
    // The two extra strings are comma-separated lists without a leading comma, equal in length and
    // order. They go into the SQL as they are, so text values must bring their own quotes.
    void insertGateway(const QString &mac, const QString &extraColumns = QString(), const QString &extraValues = QString());
    // A trigger on `bs` that makes the given operation fail for one mac.
    void failOn(const QString &operation, const QString &mac);
    // Counts the rows each UPDATE of `bs` really writes; read back with updateCount().
    void countUpdates();
    // Needs countUpdates() earlier in the same test, since that creates the table. The number is
    // the total since then, over all gateways.
    int updateCount() { return scalar(QStringLiteral("SELECT n FROM zt_count")).toInt(); }
    void send(int type, const QString &method, const QVariantList &args, const QVariantList &extra = {});
    // Waits for the answer count of the receiver to reach n.
    void waitAcks(int n) { QTRY_COMPARE(receiver->acks.size(), n); }

    // Serves as the current directory for the whole run, so database files stay out of the
    // directory the test was started from.
    QTemporaryDir workDir;
    QString startDir;
    CLineCollector collector;
    CReceiver *receiver = nullptr;
    // Backend of the current row; failOn() and countUpdates() choose their trigger syntax by it.
    QString kind;
    SServer srv;
    // Stays empty on SQLite rows and skipped rows, which tells cleanup() that there is no server
    // database to drop.
    QString dbName;
    // A connection separate from those of the facade. It sees what the workers have committed, and
    // it can hold a lock against them.
    QSqlDatabase direct;
};

// The values, not the row names, are what START() and start() compare, and the server rows also
// use them as the key for server().
void TestGatewayRequests::backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "SQLITE";
    QTest::newRow("mariadb") << "MYSQL";
    QTest::newRow("postgresql") << "POSTGRESQL";
}

// The directory must change before the first init(), because init() deletes the *.db files of
// whatever directory is current.
void TestGatewayRequests::initTestCase()
{
    QVERIFY(workDir.isValid());
    startDir = QDir::currentPath();
    QDir::setCurrent(workDir.path());
    writeSettings(QString());
    CConsole::createInstance(nullptr);
    collector.attach();
}

// Gives each row an empty directory, log and receiver. Clearing dbName matters too: otherwise a
// SQLite row after a server row would try to drop that row's database again.
void TestGatewayRequests::init()
{
    for (const QString &f : QDir::current().entryList({"*.db"}, QDir::Files))
        QFile::remove(f);
    collector.clear();
    receiver = new CReceiver;
    kind.clear();
    dbName.clear();
}

// Runs after failed and skipped rows as well, hence the checks below. The facade goes first, so
// that its workers are done with the receiver before it is deleted. Both sides must be
// disconnected before the drop, as PostgreSQL refuses to drop a database that still has sessions.
void TestGatewayRequests::cleanup()
{
    CCustomDbHandler::deinitInstance();
    delete receiver;
    receiver = nullptr;
    // A skipped row never reached start(), so there may be no connection to close.
    if (direct.isValid())
        closeDirect(direct);
    if (!dbName.isEmpty())
        dropDatabases(srv, {dbName});
    // Takes back the server settings of this row, so that a following SQLite row does not start on
    // an external database.
    writeSettings(QString());
}

void TestGatewayRequests::cleanupTestCase()
{
    CConsole::deinitInstance();
    // Leaves the temporary directory before workDir is destroyed; some systems cannot remove a
    // directory that is a process's current one.
    QDir::setCurrent(startDir);
}

// The QVERIFY checks here return only from start() itself, which is why START() looks at
// currentTestFailed() afterwards and leaves the test.
void TestGatewayRequests::start(const QString &backend)
{
    if (backend != QLatin1String("SQLITE")) {
        srv = server(backend);
        // A random suffix from 0 to 99999999 keeps runs that share a server from meeting in one
        // database, as far as chance allows.
        dbName = QStringLiteral("zelo_gw%1").arg(QRandomGenerator::global()->generate() % 100000000);
        // Must come before the facade is created and initialized below, as these settings point it
        // at the new server database.
        writeSettings(externalSettings(srv, dbName));
    }
    kind = backend;
    // Each test has a fresh database: the once-per-process schema preparation runs again.
    CCustomDbConnection::resetSchemaChecked();
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();

    if (kind == QLatin1String("SQLITE")) {
        // The UUID gives the connection a name of its own; addDatabase() with a name already in
        // use would replace that connection.
        direct = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString());
        direct.setDatabaseName(QDir::current().filePath(QStringLiteral("server.db")));
        // Lets the test's statements wait up to 5000 ms for a lock held by a worker. Without it a
        // short overlap could fail at once with a busy error.
        direct.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        QVERIFY(direct.open());
    } else {
        direct = openDirect(srv, dbName);
        QVERIFY2(direct.isOpen(), qPrintable(direct.lastError().text()));
    }
    // The schema is prepared by the worker's first connection.
    QTRY_VERIFY(direct.tables().contains(QStringLiteral("bs")));
}

void TestGatewayRequests::exec(const QString &sql)
{
    QSqlQuery q(direct);
    QVERIFY2(q.exec(sql), qPrintable(sql + " -> " + q.lastError().text()));
}

QVariant TestGatewayRequests::scalar(const QString &sql)
{
    QSqlQuery q(direct);
    if (!q.exec(sql) || !q.next()) {
        qWarning() << sql << q.lastError().text();
        return QVariant();
    }
    return q.value(0);
}

void TestGatewayRequests::insertGateway(const QString &mac, const QString &extraColumns, const QString &extraValues)
{
    // The three-string form of arg() fills all places in one pass, so a percent sign in a value is
    // not taken for a marker. Extra "active, rxonly" with "-1, 0" gives: INSERT INTO bs (mac,
    // active, rxonly) VALUES ('0000000000000002', -1, 0).
    exec(QStringLiteral("INSERT INTO bs (mac%1) VALUES ('%2'%3)")
             .arg(extraColumns.isEmpty() ? QString() : ", " + extraColumns, mac,
                  extraValues.isEmpty() ? QString() : ", " + extraValues));
}

void TestGatewayRequests::failOn(const QString &operation, const QString &mac)
{
    // A DELETE trigger can see only the OLD row and an INSERT trigger only the NEW one, so the row
    // name follows the operation.
    const QString row = operation == QLatin1String("DELETE") ? QStringLiteral("OLD") : QStringLiteral("NEW");
    if (kind == QLatin1String("SQLITE")) {
        // ABORT undoes the current statement as a whole. A DELETE covering several gateways
        // therefore removes none of them if one is refused, and the other two backends behave
        // alike.
        exec(QStringLiteral("CREATE TRIGGER zt_fail BEFORE %1 ON bs WHEN %2.mac = '%3' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                 .arg(operation, row, mac));
    } else if (kind == QLatin1String("MYSQL")) {
        exec(QStringLiteral("CREATE TRIGGER zt_fail BEFORE %1 ON bs FOR EACH ROW BEGIN IF %2.mac = '%3' THEN "
                            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END")
                 .arg(operation, row, mac));
    } else {
        // PostgreSQL needs a separate trigger function. It returns the row itself, because a
        // BEFORE trigger that returns NULL makes the server silently skip the row, and gateways
        // other than the refused one must go through.
        exec(QStringLiteral("CREATE FUNCTION zt_fail_fn() RETURNS trigger AS $$ BEGIN IF %1.mac = '%2' THEN "
                            "RAISE EXCEPTION 'refused'; END IF; RETURN %1; END $$ LANGUAGE plpgsql")
                 .arg(row, mac));
        exec(QStringLiteral("CREATE TRIGGER zt_fail BEFORE %1 ON bs FOR EACH ROW EXECUTE FUNCTION zt_fail_fn()").arg(operation));
    }
}

void TestGatewayRequests::countUpdates()
{
    exec(QStringLiteral("CREATE TABLE zt_count (n INTEGER)"));
    // The single row must exist before the first update of bs: the triggers only add to it, and an
    // UPDATE on an empty table would count nothing.
    exec(QStringLiteral("INSERT INTO zt_count (n) VALUES (0)"));
    if (kind == QLatin1String("SQLITE")) {
        // SQLite triggers run once per row even without FOR EACH ROW, so the count means the same
        // as on the servers.
        exec(QStringLiteral("CREATE TRIGGER zt_upd AFTER UPDATE ON bs BEGIN UPDATE zt_count SET n = n + 1; END"));
    } else if (kind == QLatin1String("MYSQL")) {
        exec(QStringLiteral("CREATE TRIGGER zt_upd AFTER UPDATE ON bs FOR EACH ROW UPDATE zt_count SET n = n + 1"));
    } else {
        // The result of an AFTER trigger is ignored, so NULL does no harm here, unlike in the
        // BEFORE function of failOn().
        exec(QStringLiteral("CREATE FUNCTION zt_upd_fn() RETURNS trigger AS $$ BEGIN UPDATE zt_count SET n = n + 1; "
                            "RETURN NULL; END $$ LANGUAGE plpgsql"));
        exec(QStringLiteral("CREATE TRIGGER zt_upd AFTER UPDATE ON bs FOR EACH ROW EXECUTE FUNCTION zt_upd_fn()"));
    }
}

void TestGatewayRequests::send(int type, const QString &method, const QVariantList &args, const QVariantList &extra)
{
    // QVERIFY covers only the acceptance of the request. The outcome comes later through the
    // queued call, carried to the test thread, where the named slot receives it together with
    // extra.
    QVERIFY(CCustomDbHandler::makeSafeLoramacRequest(
        DB_UNI::SDbRequstParams(receiver, method, Qt::QueuedConnection, type, args, extra)));
}

// ---------------------------------------------------------------------------------------------

void TestGatewayRequests::validateGateway()
{
    START();
    // The values are chosen to show conversions: rxonly 2 must read as true and the lower-case
    // companion EUI must come back in upper case. The host address and latitude are set to prove
    // that the answer leaves them out.
    insertGateway(euiA, "latency, downport, hostaddress, rxonly, complimentarybsmac, downlinkchannel, maxpower, latitude",
                  "120, 1700, '10.0.0.7', 2, 'abcdef0011223344', 3, 27, 55.5");

    send(DB_UNI::DbReq_validateGateway, "gatewayResult", {bytesA}, {7, "x"});
    const QByteArray unknown = QByteArray::fromHex("0102030405060708");
    send(DB_UNI::DbReq_validateGateway, "gatewayResult", {unknown});
    // An empty EUI still gets an answer, with id 0, so a caller waiting for one is not left
    // hanging.
    send(DB_UNI::DbReq_validateGateway, "gatewayResult", {QByteArray()});
    QTRY_COMPARE(receiver->gateways.size(), 3);
    // Checks of different gateways may run on different workers and answer in any order.
    const auto answerFor = [&](const QByteArray &mac) {
        // Works because the answer repeats the EUI that was asked for, even if no such gateway
        // exists. It returns -1 if none matches, which is checked before the index is used.
        for (int i = 0; i < 3; ++i)
            if (receiver->gateways.at(i).mac == mac)
                return i;
        return -1;
    };
    const int iFound = answerFor(bytesA), iMissing = answerFor(unknown), iEmpty = answerFor(QByteArray());
    QVERIFY(iFound >= 0 && iMissing >= 0 && iEmpty >= 0);

    const SDbBsParameters found = receiver->gateways.at(iFound);
    QVERIFY(found.id > 0);
    QCOMPARE(found.mac, bytesA);
    QCOMPARE(found.latency, 120u);
    QCOMPARE(found.downPort, uint16_t(1700));
    QCOMPARE(found.rxOnly, true);
    QCOMPARE(found.companionGateway, QStringLiteral("ABCDEF0011223344"));
    QCOMPARE(found.downlinkChannel, uint16_t(3));
    QCOMPARE(found.maxPower, uint16_t(27));
    QVERIFY(found.hostAddress.isEmpty());
    QVERIFY(!found.hasPosition);
    QCOMPARE(found.latitude, 0.0);
    QVERIFY(!found.dbProblem);
    QCOMPARE(receiver->extras.at(iFound), QVariantList({7, "x"}));

    // An unknown gateway is told by id 0 and not by dbProblem, and the other fields hold defaults,
    // such as latency 65535 and maximum power 14.
    const SDbBsParameters missing = receiver->gateways.at(iMissing);
    QCOMPARE(missing.id, 0);
    QCOMPARE(missing.latency, 65535u);
    QCOMPARE(missing.maxPower, uint16_t(14));
    QCOMPARE(missing.mac, unknown);
    QCOMPARE(missing.downPort, uint16_t(0));
    QVERIFY(!missing.rxOnly && missing.companionGateway.isEmpty() && !missing.dbProblem);

    QCOMPARE(receiver->gateways.at(iEmpty).id, 0);
    // The log line may reach the collector later than the answer reaches the receiver, so this
    // waits instead of checking once.
    QTRY_VERIFY(collector.has("Empty inputs"));
    QVERIFY(collector.matching("Empty inputs").first().startsWith("DEBUG-WARN["));

    // An EUI holding a quote is only ever a value.
    send(DB_UNI::DbReq_validateGateway, "gatewayResult", {QByteArray("' OR '1'='1")});
    // Sent after the first three answers were in, so this one is certain to be at index 3.
    QTRY_COMPARE(receiver->gateways.size(), 4);
    // Pasted into the SQL, the text would turn the condition into one that is true for the stored
    // gateway. Id 0 shows that it matched nothing, and the absent log line shows that the
    // statement did not fail either.
    QCOMPARE(receiver->gateways.at(3).id, 0);
    QVERIFY(!collector.has("Invalid SQL request"));
}

void TestGatewayRequests::updateGatewayParameters()
{
    START();
    insertGateway(euiA, "downport, hostaddress, active", "1700, '10.0.0.1', 1");
    insertGateway("1122334455667788", "downport, hostaddress, active", "1700, '10.0.0.2', 0");
    // Installed after seeding; from here the expected totals are 0 for the unchanged request, 1
    // for the new address, 2 for the activation and still 2 after the short EUI.
    countUpdates();

    SDbBsParameters p;
    p.mac = bytesA;
    p.downPort = 1700;
    p.hostAddress = "10.0.0.1";
    send(DB_UNI::DbReq_updateGatewayParameters, "ackResult", {QVariant::fromValue(p)});
    // The argument is the total number of acknowledgements so far, not the number of new ones.
    waitAcks(1);
    QCOMPARE(updateCount(), 0);  // nothing changed: nothing written

    p.hostAddress = "10.0.0.9";
    send(DB_UNI::DbReq_updateGatewayParameters, "ackResult", {QVariant::fromValue(p)});
    waitAcks(2);
    QCOMPARE(updateCount(), 1);
    QCOMPARE(scalar("SELECT hostaddress FROM bs WHERE mac='AABBCCDDEEFF0011'").toString(), QStringLiteral("10.0.0.9"));

    // An inactive gateway becomes active although port and address are the same.
    SDbBsParameters other;
    other.mac = QByteArray::fromHex("1122334455667788");
    other.downPort = 1700;
    other.hostAddress = "10.0.0.2";
    send(DB_UNI::DbReq_updateGatewayParameters, "ackResult", {QVariant::fromValue(other)});
    waitAcks(3);
    QCOMPARE(updateCount(), 2);
    QCOMPARE(scalar("SELECT active FROM bs WHERE mac='1122334455667788'").toInt(), 1);

    // A 7-byte EUI runs nothing; a quote in the address is stored as it is.
    SDbBsParameters shortMac = p;
    // Seven bytes instead of eight. The request is still acknowledged with true, so only the
    // unchanged counter and the log line show that it was turned down.
    shortMac.mac = QByteArray::fromHex("aabbccddeeff00");
    send(DB_UNI::DbReq_updateGatewayParameters, "ackResult", {QVariant::fromValue(shortMac)});
    waitAcks(4);
    QCOMPARE(updateCount(), 2);
    QTRY_VERIFY(collector.has("Invalid gw mac size! [aabbccddeeff00]!"));
    // Pasted into an UPDATE, this would end the string early, set active to 0 and leave the
    // address as y. The two checks below would catch either effect.
    p.hostAddress = "x', active=0, hostaddress='y";
    send(DB_UNI::DbReq_updateGatewayParameters, "ackResult", {QVariant::fromValue(p)});
    waitAcks(5);
    QCOMPARE(scalar("SELECT hostaddress FROM bs WHERE mac='AABBCCDDEEFF0011'").toString(), p.hostAddress);
    QCOMPARE(scalar("SELECT active FROM bs WHERE mac='AABBCCDDEEFF0011'").toInt(), 1);
    // True came back for all five, including the request that had nothing to write and the one
    // with the short EUI: the flag does not say that a row changed.
    QVERIFY(receiver->acks.count(true) == 5);
}

void TestGatewayRequests::updateGatewayLatency()
{
    START();
    insertGateway(euiA, "latency, latitude, longitude, altitude", "100, 1.5, 2.5, 30");

    SDbBsParameters p;
    p.mac = bytesA;
    p.latency = 250;
    // Coordinates are filled in but hasPosition is not set, so only the latency may be written and
    // the seeded 1.5, 2.5 and 30 must survive.
    p.latitude = 10;
    p.longitude = 20;
    p.altitude = 40;
    send(DB_UNI::DbReq_updateGatewayLatency, "ackResult", {QVariant::fromValue(p)});
    waitAcks(1);
    QCOMPARE(scalar("SELECT latency FROM bs").toInt(), 250);
    QCOMPARE(scalar("SELECT latitude FROM bs").toDouble(), 1.5);
    QCOMPARE(scalar("SELECT longitude FROM bs").toDouble(), 2.5);
    QCOMPARE(scalar("SELECT altitude FROM bs").toInt(), 30);

    // The flag, not the values, is what lets the position through.
    p.hasPosition = true;
    p.latency = 260;
    p.latitude = 55.7558412;
    p.longitude = 37.6172999;
    p.altitude = -12;
    send(DB_UNI::DbReq_updateGatewayLatency, "ackResult", {QVariant::fromValue(p)});
    waitAcks(2);
    QCOMPARE(scalar("SELECT latency FROM bs").toInt(), 260);
    // The coordinates are stored rounded, not cut: 37.6172999 becomes 37.6173, where cutting would
    // give 37.6172. For these numbers, six significant digits and four decimals give the same
    // result.
    QCOMPARE(scalar("SELECT latitude FROM bs").toDouble(), 55.7558);
    QCOMPARE(scalar("SELECT longitude FROM bs").toDouble(), 37.6173);
    QCOMPARE(scalar("SELECT altitude FROM bs").toInt(), -12);
}

void TestGatewayRequests::gatewayIsInactive()
{
    START();
    insertGateway(euiA, "latency, active, lastonline", "80, 1, 5");
    countUpdates();

    const qint64 silentAt = QDateTime::currentMSecsSinceEpoch();
    // This request takes the EUI as text, so the length check counts 16 characters; 15 of them
    // leave the row alone but are still acknowledged.
    send(DB_UNI::DbReq_gatewayIsInactive, "ackResult", {euiA.left(15), silentAt});
    waitAcks(1);
    QCOMPARE(updateCount(), 0);
    QTRY_VERIFY(collector.has(QStringLiteral("Invalid gw mac size! [") + euiA.left(15) + "]!"));

    // A silence noticed an hour ago, written now: the row keeps the time it happened.
    const qint64 anHourAgo = silentAt - 3600000;
    send(DB_UNI::DbReq_gatewayIsInactive, "ackResult", {euiA, anHourAgo});
    waitAcks(2);
    // One row write carries all three changes below: the active flag, the latency and the time.
    QCOMPARE(updateCount(), 1);
    QCOMPARE(scalar("SELECT active FROM bs").toInt(), 0);
    QCOMPARE(scalar("SELECT latency FROM bs").toInt(), 30000);
    // The stored time lies 300000 ms before the moment passed in. With a silence one hour back
    // that is silentAt - 3900000; a value taken from the clock at writing time would be about an
    // hour later.
    QCOMPARE(scalar("SELECT lastonline FROM bs").toLongLong(), anHourAgo - 300000);
    QTRY_VERIFY(collector.has(QStringLiteral("GW[") + euiA + "] is inactive!"));
    QVERIFY(collector.matching("] is inactive!").first().startsWith("INFO: ["));
}

void TestGatewayRequests::gatewayIsInactiveHeld_data()
{
    QTest::addColumn<QString>("backend");
    // SQLite only, because the test holds the database with BEGIN IMMEDIATE, which is SQLite's own
    // syntax and blocks all other writers of the file.
    QTest::newRow("sqlite") << "SQLITE";
}

// Made while another program holds the database, run once it lets go (the write waits in
// memory meanwhile): the row gets the time of the silence, not of the run.
void TestGatewayRequests::gatewayIsInactiveHeld()
{
    START();
    insertGateway(euiA, "latency, active, lastonline", "80, 1, 5");
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // leave the worker free to go ahead. The gateway is inserted before it, so the rollback below
    // does not remove it.
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    const qint64 silentAt = QDateTime::currentMSecsSinceEpoch();
    send(DB_UNI::DbReq_gatewayIsInactive, "ackResult", {euiA, silentAt});
    // Waiting for this line proves that the worker has tried and been refused. Without it the
    // empty acks below could just mean that the request had not run yet.
    QTRY_VERIFY_WITH_TIMEOUT(collector.has(QStringLiteral("Writes to the database fail")), 10000);
    QVERIFY(receiver->acks.isEmpty());
    // Frees the lock without changing data, since nothing was written inside the transaction; the
    // waiting write can then succeed.
    exec(QStringLiteral("ROLLBACK"));
    QTRY_COMPARE_WITH_TIMEOUT(receiver->acks.size(), 1, 10000);
    QCOMPARE(scalar("SELECT active FROM bs").toInt(), 0);
    QCOMPARE(scalar("SELECT lastonline FROM bs").toLongLong(), silentAt - 300000);
}

void TestGatewayRequests::getGatewayList()
{
    START();
    send(DB_UNI::DbReq_getGatewayList, "listResult", {}, {1});
    QTRY_COMPARE(receiver->lists.size(), 1);
    QVERIFY(receiver->lists.at(0).isEmpty());
    QCOMPARE(receiver->extras.at(0), QVariantList{1});

    // The row holds values at the edge of their fields: an active of 2, a latency and an rxonly of
    // -1, a channel and a power too large for their types, and a time that does not fit in 32
    // bits.
    insertGateway("0000000000000001",
                  "comment, active, latency, downlinkchannel, maxpower, rxonly, complimentarybsmac, longitude, latitude, "
                  "altitude, lastonline",
                  "'roof', 2, -1, 300, 70000, -1, 'cg', 37.5, 55.25, -7, 1700000000123");
    insertGateway("0000000000000002", "active, rxonly", "-1, 0");
    send(DB_UNI::DbReq_getGatewayList, "listResult", {});
    QTRY_COMPARE(receiver->lists.size(), 2);
    QList<SDbGatewayParams> list = receiver->lists.at(1);
    QCOMPARE(list.size(), 2);
    // The order of the rows is not relied on, so they are sorted by EUI before being compared by
    // position.
    std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.gatewayId < b.gatewayId; });
    const SDbGatewayParams &a = list.at(0);
    QVERIFY(a.id > 0);
    QCOMPARE(a.extraInfo, QStringLiteral("roof"));
    // Taken with the second gateway, whose -1 reads as inactive, this shows that active means
    // greater than zero, while rxonly counts as set for -1 too.
    QVERIFY(a.active);
    QCOMPARE(a.latency, -1);
    // The channel keeps only its low 8 bits: 300 - 256 = 44.
    QCOMPARE(a.downlinkChannel, uint16_t(44));
    // The power keeps only its low 16 bits: 70000 - 65536 = 4464.
    QCOMPARE(a.maxPower, uint16_t(4464));
    QVERIFY(a.rxOnly);
    QCOMPARE(a.companionGateway, QStringLiteral("cg"));
    QCOMPARE(a.longitude, 37.5);
    QCOMPARE(a.latitude, 55.25);
    QCOMPARE(a.altitude, -7);
    QCOMPARE(a.lastOnline, quint64(1700000000123));
    QCOMPARE(a.updateMask, uint16_t(0));
    const SDbGatewayParams &b = list.at(1);
    QVERIFY(!b.active);
    QVERIFY(!b.rxOnly);
    QCOMPARE(b.latency, 65535);  // the table's default
}

// The same rows as request 25, and whether they could be read: an empty table is not a failure.
void TestGatewayRequests::loadRegisteredGateways()
{
    START();
    send(DB_UNI::DbReq_loadRegisteredGateways, "loadResult", {}, {1});
    // loadResult() stores the read flag in acks, so acks.at(n) and lists.at(n) belong to the same
    // request here.
    waitAcks(1);
    // The flag is true with an empty list, so a caller can tell a table without gateways from one
    // it could not read.
    QVERIFY(receiver->acks.at(0));
    QVERIFY(receiver->lists.at(0).isEmpty());
    QCOMPARE(receiver->extras.at(0), QVariantList{1});

    insertGateway("0000000000000001", "comment, maxpower", "'roof', 27");
    insertGateway("0000000000000002");
    send(DB_UNI::DbReq_loadRegisteredGateways, "loadResult", {}, {2});
    waitAcks(2);
    QVERIFY(receiver->acks.at(1));
    QList<SDbGatewayParams> list = receiver->lists.at(1);
    QCOMPARE(list.size(), 2);
    std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.gatewayId < b.gatewayId; });
    QCOMPARE(list.at(0).gatewayId, QStringLiteral("0000000000000001"));
    QCOMPARE(list.at(0).extraInfo, QStringLiteral("roof"));
    QCOMPARE(list.at(0).maxPower, uint16_t(27));
    QCOMPARE(list.at(1).gatewayId, QStringLiteral("0000000000000002"));

    // A statement that fails answers false; the user API's list is still just empty.
    exec(QStringLiteral("ALTER TABLE bs RENAME COLUMN comment TO comment_away"));
    // The renamed column makes the read fail while the table and its two rows still exist, so the
    // empty list below cannot come from missing data.
    send(DB_UNI::DbReq_loadRegisteredGateways, "loadResult", {}, {3});
    waitAcks(3);
    QVERIFY(!receiver->acks.at(2));
    QVERIFY(receiver->lists.at(2).isEmpty());
    QCOMPARE(receiver->extras.at(2), QVariantList{3});
    send(DB_UNI::DbReq_getGatewayList, "listResult", {}, {4});
    // Four, because the three loads above added to the same list; this answer is therefore at
    // index 3 in both lists and extras.
    QTRY_COMPARE(receiver->lists.size(), 4);
    QVERIFY(receiver->lists.at(3).isEmpty());
    QCOMPARE(receiver->extras.at(3), QVariantList{4});
}

void TestGatewayRequests::manageGatewayList()
{
    START();
    // The stored values differ from those in the change record below, so each field shows whether
    // it was overwritten.
    insertGateway("1111111111111111", "comment, maxpower, downlinkchannel, rxonly", "'old', 20, 5, 1");

    SDbGatewayParams fresh;
    // Lower case on purpose: both the answer and the stored row must hold the upper-case form.
    fresh.gatewayId = "aabbccddeeff0011";
    fresh.extraInfo = "it's new";
    fresh.downlinkChannel = 2;
    fresh.maxPower = 20;
    fresh.rxOnly = true;
    fresh.companionGateway = "1111111111111111";
    fresh.longitude = 37.5;
    fresh.latitude = 55.25;
    fresh.altitude = 150;
    SDbGatewayParams change;
    change.gatewayId = "1111111111111111";
    change.extraInfo = "changed";
    change.maxPower = 27;
    change.downlinkChannel = 9;
    change.rxOnly = false;
    // Only the flagged fields may be written to a gateway that exists. The record also carries
    // channel 9 and rxOnly false, but the row has to keep 5 and 1. The new gateways have no mask
    // and are still stored in full.
    change.updateMask = SDbGatewayParams::UpdateExtraInfo | SDbGatewayParams::UpdateMaxPower;
    SDbGatewayParams skipped;
    // Plug-and-play: a default record with the EUI and a generated text.
    SDbGatewayParams pnp;
    pnp.gatewayId = "0102030405060708";
    pnp.extraInfo = "Added automatically";

    send(DB_UNI::DbReq_manageGatewayList, "stringsResult", {QVariant(gatewayArgs({fresh, change, skipped, pnp}))}, {"e"});
    QTRY_COMPARE(receiver->strings.size(), 1);
    // Three names for four records: the one without an EUI is left out without stopping the rest,
    // and the others keep the order of the request.
    QCOMPARE(receiver->strings.at(0), QStringList({euiA, "1111111111111111", "0102030405060708"}));
    QCOMPARE(receiver->extras.at(0), QVariantList{"e"});

    // Sorting by EUI fixes the order of the checks: 0102..., then 1111..., then AABB..., whatever
    // order the rows were written in.
    QSqlQuery q(direct);
    QVERIFY(q.exec("SELECT mac, comment, downlinkchannel, maxpower, rxonly, complimentarybsmac, longitude, latitude, "
                   "altitude, latency, active FROM bs ORDER BY mac"));
    QVERIFY(q.next());  // the plug-and-play gateway
    QCOMPARE(q.value(0).toString(), QStringLiteral("0102030405060708"));
    QCOMPARE(q.value(1).toString(), QStringLiteral("Added automatically"));
    // The following values are those of a record that sets only EUI and text: maximum power 14,
    // latency 65535 and inactive.
    QCOMPARE(q.value(2).toInt(), 0);
    QCOMPARE(q.value(3).toInt(), 14);
    QCOMPARE(q.value(4).toInt(), 0);
    QCOMPARE(q.value(5).toString(), QString());
    QCOMPARE(q.value(6).toDouble(), 0.0);
    QCOMPARE(q.value(7).toDouble(), 0.0);
    QCOMPARE(q.value(8).toInt(), 0);
    QCOMPARE(q.value(9).toInt(), 65535);
    QCOMPARE(q.value(10).toInt(), 0);
    QVERIFY(q.next());  // changed: comment and max power only
    QCOMPARE(q.value(0).toString(), QStringLiteral("1111111111111111"));
    QCOMPARE(q.value(1).toString(), QStringLiteral("changed"));
    QCOMPARE(q.value(2).toInt(), 5);
    QCOMPARE(q.value(3).toInt(), 27);
    QCOMPARE(q.value(4).toInt(), 1);
    QVERIFY(q.next());  // registered with all nine values, upper-cased
    QCOMPARE(q.value(0).toString(), euiA);
    QCOMPARE(q.value(1).toString(), QStringLiteral("it's new"));
    QCOMPARE(q.value(2).toInt(), 2);
    QCOMPARE(q.value(3).toInt(), 20);
    QCOMPARE(q.value(4).toInt(), 1);
    QCOMPARE(q.value(5).toString(), QStringLiteral("1111111111111111"));
    QCOMPARE(q.value(6).toDouble(), 37.5);
    QCOMPARE(q.value(7).toDouble(), 55.25);
    QCOMPARE(q.value(8).toInt(), 150);
    QCOMPARE(q.value(9).toInt(), 65535);
    QCOMPARE(q.value(10).toInt(), 0);
    QVERIFY(!q.next());

    // A registered gateway with an empty mask is answered but not written.
    change.extraInfo = "again";
    // With no flag set the new text "again" is ignored, so the comment in the table stays
    // "changed", though the EUI is still listed in the answer.
    change.updateMask = 0;
    send(DB_UNI::DbReq_manageGatewayList, "stringsResult", {QVariant(gatewayArgs({change}))});
    // One argument that is an empty list, not a request without arguments. The checks below read
    // the two answers by index and so expect them in sending order.
    send(DB_UNI::DbReq_manageGatewayList, "stringsResult", {QVariant(QVariantList())});
    QTRY_COMPARE(receiver->strings.size(), 3);
    QCOMPARE(receiver->strings.at(1), QStringList({"1111111111111111"}));
    QCOMPARE(scalar("SELECT comment FROM bs WHERE mac='1111111111111111'").toString(), QStringLiteral("changed"));
    QVERIFY(receiver->strings.at(2).isEmpty());
    QTRY_VERIFY(collector.has("Empty inputs"));
}

void TestGatewayRequests::manageGatewayListInsertFails()
{
    START();
    failOn("INSERT", "0000000000000002");
    SDbGatewayParams a, b, c;
    a.gatewayId = "0000000000000001";
    b.gatewayId = "0000000000000002";
    c.gatewayId = "0000000000000003";
    send(DB_UNI::DbReq_manageGatewayList, "stringsResult", {QVariant(gatewayArgs({a, b, c}))});
    QTRY_COMPARE(receiver->strings.size(), 1);
    // The refused gateway is not answered as stored; the third is not reached.
    QCOMPARE(receiver->strings.at(0), QStringList({"0000000000000001"}));
    // Only the first gateway is there: its insert is kept although a later one in the same request
    // failed.
    QCOMPARE(scalar("SELECT COUNT(*) FROM bs").toInt(), 1);
    QTRY_VERIFY(collector.has("Invalid SQL request [INSERT INTO bs"));
}

void TestGatewayRequests::deleteGatewayList()
{
    START();
    QStringList ids;
    // 45 gateways need more than one batch of deletion. Padding to 16 digits, as in
    // 0000000000000007, gives valid EUI lengths and makes text order equal to number order.
    for (int i = 1; i <= 45; ++i) {
        const QString id = QStringLiteral("%1").arg(i, 16, 10, QLatin1Char('0'));
        ids << id;
        insertGateway(id);
        exec(QStringLiteral("INSERT INTO coveragemap (deveui, macbs, snr, rssi, time) VALUES ('D', '%1', 1, -80, 1)").arg(id));
    }
    // A gateway that is not in the list, with a coverage row of its own. It shows that deletion
    // touches nothing beyond what was asked for, in either table.
    insertGateway("KEEP000000000000");
    exec("INSERT INTO coveragemap (deveui, macbs, snr, rssi, time) VALUES ('D', 'KEEP000000000000', 1, -80, 1)");

    // Pasted into the condition, the first text would match all gateways and the second those
    // fitting a wildcard. Both counts must stay at 46, the 45 numbered ones and this extra one.
    const QStringList hostile = {"x' OR '1'='1", "KEEP000000000000' OR mac LIKE '%"};
    send(DB_UNI::DbReq_deleteGatewayList, "stringsResult", {hostile});
    QTRY_COMPARE(receiver->strings.size(), 1);
    // Ids of no gateway are not answered as deleted.
    QCOMPARE(receiver->strings.at(0), QStringList());
    QCOMPARE(scalar("SELECT COUNT(*) FROM bs").toInt(), 46);
    QCOMPARE(scalar("SELECT COUNT(*) FROM coveragemap").toInt(), 46);

    QStringList withUnknown = ids;
    // Placed between the seventh and eighth real ids, to show that an unknown one neither stops
    // its batch nor disturbs the order of the answer, which equals ids again.
    withUnknown.insert(7, QStringLiteral("FFFF00000000FFFF"));
    send(DB_UNI::DbReq_deleteGatewayList, "stringsResult", {withUnknown}, {3});
    QTRY_COMPARE(receiver->strings.size(), 2);
    QCOMPARE(receiver->strings.at(1), ids);
    QCOMPARE(receiver->extras.at(1), QVariantList{3});
    QCOMPARE(scalar("SELECT COUNT(*) FROM bs").toInt(), 1);
    QCOMPARE(scalar("SELECT mac FROM bs").toString(), QStringLiteral("KEEP000000000000"));
    // The coverage rows of the deleted gateways go with them; just the one of the kept gateway
    // remains.
    QCOMPARE(scalar("SELECT COUNT(*) FROM coveragemap").toInt(), 1);
    QVERIFY(!collector.has("Invalid SQL request"));

    send(DB_UNI::DbReq_deleteGatewayList, "stringsResult", {QStringList()});
    QTRY_COMPARE(receiver->strings.size(), 3);
    QVERIFY(receiver->strings.at(2).isEmpty());
}

void TestGatewayRequests::deleteGatewayListBatches_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("refused");  // 1-based position of the EUI whose deletion fails
    QTest::addColumn<int>("remaining");
    for (const char *b : {"SQLITE", "MYSQL", "POSTGRESQL"}) {
        // The 45 ids split into 1 to 20, 21 to 40 and 41 to 45. Refusing id 25 stops the second
        // batch, after 20 deletions, so 25 remain; refusing 41 leaves 5.
        QTest::addRow("%s second batch", b) << b << 25 << 25;
        QTest::addRow("%s third batch", b) << b << 41 << 5;
        // Id 20 is the last of the first batch, so this row also pins the batch size: a smaller
        // one would already have deleted some gateways before reaching it.
        QTest::addRow("%s first batch", b) << b << 20 << 45;
    }
}

void TestGatewayRequests::deleteGatewayListBatches()
{
    QFETCH(int, refused);
    QFETCH(int, remaining);
    START();
    QStringList ids;
    for (int i = 1; i <= 45; ++i) {
        const QString id = QStringLiteral("%1").arg(i, 16, 10, QLatin1Char('0'));
        ids << id;
        insertGateway(id);
        exec(QStringLiteral("INSERT INTO coveragemap (deveui, macbs, snr, rssi, time) VALUES ('D', '%1', 1, -80, 1)").arg(id));
    }
    // The position counts from 1 and the list from 0. The trigger goes in after the inserts and
    // hits only the delete that contains this id.
    failOn("DELETE", ids.at(refused - 1));
    send(DB_UNI::DbReq_deleteGatewayList, "stringsResult", {ids});
    QTRY_COMPARE(receiver->strings.size(), 1);
    // The answer holds all 45 ids whichever batch is refused, so the table itself has to show how
    // far the deletion came.
    QCOMPARE(receiver->strings.at(0), ids);
    // Batches of 20: everything before the refused EUI's batch is gone, the rest stays.
    QCOMPARE(scalar("SELECT COUNT(*) FROM bs").toInt(), remaining);
    // The smallest EUI left shows which rows remain, not just how many: with 25 remaining it is
    // ids.at(20), that is number 21, the first id of the second batch.
    QCOMPARE(scalar("SELECT MIN(mac) FROM bs").toString(), ids.at(45 - remaining));
    // One refused batch keeps all coverage rows, even those of gateways that an earlier batch has
    // already removed.
    QCOMPARE(scalar("SELECT COUNT(*) FROM coveragemap").toInt(), 45);
    QTRY_VERIFY(collector.has("Invalid SQL request [DELETE FROM bs WHERE ( "));
}

void TestGatewayRequests::getGatewayStatistics()
{
    START();
    const auto device = [this](const QString &eui) {
        exec(QStringLiteral("INSERT INTO devices (deveui) VALUES ('%1')").arg(eui));
    };
    // The two strings are filled in first and the numbers after them, each arg() taking the lowest
    // marker left. A dir of 0 stands for an uplink, and one row below passes 1 for a downlink.
    const auto uplink = [this](const QString &eui, const QString &macbs, double snr, int fcnt, qint64 time, int dir = 0) {
        exec(QStringLiteral("INSERT INTO rawdata (deveui, macbs, snr, fcntup, time, direction) VALUES ('%1', '%2', %3, %4, %5, %6)")
                 .arg(eui, macbs)
                 .arg(snr)
                 .arg(fcnt)
                 .arg(time)
                 .arg(dir));
    };
    device("00000000000000A1");
    device("00000000000000a1");  // the same device in lower case: processed once
    device("00000000000000A2");
    device("00000000000000A3");  // only a downlink
    device("0000000000000A4");   // 15 characters: skipped
    // Four packets, one more than the three that a result holds. Counters 12, 11 and 10 become
    // cur, prev and pprev, and the oldest, 9 from GW4, must not appear.
    uplink("00000000000000A1", "GW4", 1, 9, 1000);
    uplink("00000000000000A1", "GW3", 2, 10, 2000);
    uplink("00000000000000A1", "GW2", 3, 11, 3000);
    // The gateway name is in lower case here and has to come back as GW1.
    uplink("00000000000000A1", "gw1", 4, 12, 4000);
    // One packet heard by two gateways, their names joined by a plus sign. The answer splits them
    // into two entries and repeats the single SNR of -5.5 for each.
    uplink("00000000000000A2", "GW1+GW2", -5.5, 10, 5000);
    uplink("00000000000000A3", "GW1", 1, 3, 6000, 1);
    uplink("0000000000000A4", "GW1", 1, 3, 6000);

    send(DB_UNI::DbReq_getGatewayStatistics, "statisticsResult", {}, {"s"});
    QTRY_COMPARE(receiver->statistics.size(), 1);
    QCOMPARE(receiver->extras.at(0), QVariantList{"s"});
    QList<CDeviceGwStatisticV2> list = receiver->statistics.at(0);
    // Two results from five device rows: the two spellings of A1 merge, A3 has no uplink and the
    // 15-character one is skipped.
    QCOMPARE(list.size(), 2);
    std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.devEui < b.devEui; });

    const CDeviceGwStatisticV2 &one = list.at(0);
    QCOMPARE(one.devEui, QStringLiteral("00000000000000A1"));
    QCOMPARE(one.cur.pnum, 12u);
    QCOMPARE(one.cur.gwList, QStringList({"GW1"}));
    QCOMPARE(one.cur.snrList, QList<double>({4}));
    QCOMPARE(one.prev.pnum, 11u);
    QCOMPARE(one.prev.gwList, QStringList({"GW2"}));
    QCOMPARE(one.pprev.pnum, 10u);
    QCOMPARE(one.pprev.gwList, QStringList({"GW3"}));

    const CDeviceGwStatisticV2 &two = list.at(1);
    QCOMPARE(two.devEui, QStringLiteral("00000000000000A2"));
    QCOMPARE(two.cur.pnum, 10u);
    QCOMPARE(two.cur.gwList, QStringList({"GW1", "GW2"}));
    QCOMPARE(two.cur.snrList, QList<double>({-5.5, -5.5}));
    // The device sent one packet, so the two older places stay unfilled.
    QVERIFY(!two.prev.isFilled() && !two.pprev.isFilled());

    // The double space is part of the logged text, so it has to stay in the search strings for
    // them to match.
    QTRY_VERIFY(collector.has("Collecting  gateways statistic is ended"));
    const QStringList started = collector.matching("Collecting  gateways statistics is starting...");
    QCOMPARE(started.size(), 1);
    QVERIFY(started.first().startsWith("INFO: ["));
}

// Runs the tests with a QCoreApplication: queued slots get their event loop and no display is
// needed. The moc include after it is required because classes with Q_OBJECT are defined in this
// source and not in a header.
QTEST_GUILESS_MAIN(TestGatewayRequests)
#include "tst_gateway_requests.moc"
