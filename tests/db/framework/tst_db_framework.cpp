// Database framework: log lines, connection settings, request record, verification, default
// answers, the bounded queue, reconnect on a real PostgreSQL server and teardown.
#include "db_test_support.h"

#include "app/app_controller.h"
#include "common/console.h"
#include "common/link_quality.h"
#include "common/packet_record.h"
#include "common/reception_statistics.h"
#include "db/framework/db_priority_router.h"
#include "db/requests/request_types.h"
#include "db/requests/network/history_queue_records.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/registry_records.h"
#include "tests/support/log_line.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace DB_UNI;

namespace {
// Guards debugLines; Qt's message handler runs in every thread.
QMutex debugMutex;
// Written by captureMessages in whichever thread logs and read through debugContaining. init()
// empties it before each test, and teardownFromAnotherThread empties it once more halfway, so that
// its second count covers just the second pool.
QStringList debugLines;

// Replaces the installed Qt message handler from initTestCase to cleanupTestCase, so messages are
// stored instead of printed. Type and context are dropped; tests that care about the level look
// for it in the text, such as "DEBUG-WARN[".
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    QMutexLocker locker(&debugMutex);
    debugLines.append(msg);
}

// Returns a copy made under the lock, so the caller can index the result while other threads go on
// logging. debugMutex is not recursive: calling this with the mutex already held would block for
// good.
QStringList debugContaining(const QString &part)
{
    QMutexLocker locker(&debugMutex);
    QStringList result;
    for (const QString &line : std::as_const(debugLines))
        if (line.contains(part))
            result.append(line);
    return result;
}

// File and connection name are all that is filled in; the sqlite rows of settingsValidity_data
// show that host, port and user are not looked at for this type.
SDbTestConfig sqliteConfig(const QString &file, const QString &name)
{
    SDbTestConfig config;
    config.settings.type = DbType_SQLITE;
    config.settings.databaseName = file;
    config.settings.connectionName = name;
    return config;
}

// The fields are priority, minimum, maximum and idle time in milliseconds. Minimum and maximum of
// 1 give exactly one worker, so holding it stops all processing and the processed ids come out in
// one definite order. Twenty seconds of idle time keeps idle handling out of the tests that use
// this.
SDbGroupConnectionInfo oneWorker(int priority = 0)
{
    return SDbGroupConnectionInfo{priority, 1, 1, 20000};
}

// An unset variable and one set to nothing both come back as an empty string, so the isEmpty()
// checks before QSKIP treat them alike.
QString envOf(const char *name)
{
    return qEnvironmentVariable(name);
}
}  // namespace

// Emits database log lines on demand.
class CLogProbe : public CCommonDbClass
{
    Q_OBJECT
public:
    // Filled by processLogMessage, not by a signal spy, so its size shows when the class itself
    // got round to handling a line: inside the emitting call or later through the event loop.
    QStringList handled;
    // The signature and line of the log call as this compiler gives them (one line on purpose).
    QString signature;
    int line = 0;
    // Signature and line are stored before dbLog is called, and from the same source line, because
    // dbLogLine compares them with the location printed in the log text. Splitting this into
    // several lines would make the stored number differ from the logged one.
    void logIt(int criteria, const QString &text) { signature = QString::fromUtf8(__PRETTY_FUNCTION__); line = __LINE__; dbLog(criteria, text); }

protected:
    void processLogMessage(const QString &msg, int) override { handled.append(msg); }
};

// A receiver whose result slots have the handlers' real parameter types.
class CAnswerSink : public QObject
{
    Q_OBJECT
public:
    // One entry per slot call, in order of arrival. The tests ask for queued delivery to sinks
    // living in the test's thread, so entries are added while that thread runs its event loop and
    // no lock is needed.
    QStringList answers;

public slots:
    // Parameter order and types are part of what the framework looks up, so they must stay as they
    // are. Whether the record is a default one is judged by id and login alone; other fields could
    // differ unnoticed.
    void a1(bool ok, SDbUserParam value, QVariantList extra) { add(extra, ok, value.id == 0 && value.login.isEmpty()); }
    void a2(QList<SDbUserParam> list, bool ok, QVariantList extra) { add(extra, ok, list.isEmpty()); }
    // This signature carries no success flag, so false is passed on and the entry shows 0 in
    // second place. For such slots that 0 says nothing about failure. The same goes for the other
    // slots without a bool.
    void a3(QList<COM::SStatus> list, QVariantList extra) { add(extra, false, list.isEmpty()); }
    void twoLists(QStringList a, QStringList b, QVariantList extra) { add(extra, false, a.isEmpty() && b.isEmpty()); }
    // There is no value to inspect, so the entry reads "default" even for a request that ran: a
    // successful one with id 7 gives "7:1:default:ctx". The flag in second place is what tells the
    // two apart.
    void boolOnly(bool ok, QVariantList extra) { add(extra, ok, true); }
    void a6(QList<DB::SDbGetDeviceReginfo> list, QVariantList extra) { add(extra, false, list.isEmpty()); }
    void a7(QList<COM::SStringStatus> list, QStringList a, QStringList c, QVariantList extra)
    {
        add(extra, false, list.isEmpty() && a.isEmpty() && c.isEmpty());
    }
    void a9(QList<SDbGetDevices> list, QVariantList extra) { add(extra, false, list.isEmpty()); }
    void boolList(bool ok, QStringList list, QVariantList extra) { add(extra, ok, list.isEmpty()); }
    void a12(DB::SDbGetDeviceDataResp resp, QVariantList extra) { add(extra, false, resp.packets.isEmpty() && resp.totalNum == 0); }
    void a14(QList<SDbFullPacketInfo> list, QVariantList extra) { add(extra, false, list.isEmpty()); }
    // The record is not looked at, so a filled one would also be noted as "default". Only the flag
    // and the extras are really checked through this slot, and the same holds for a17.
    void a15(bool ok, SDbDataForTransmit, QVariantList extra) { add(extra, ok, true); }
    void a17(bool ok, SDbDevRegisterResponseValidate, QVariantList extra) { add(extra, ok, true); }
    // A default validation answer is recognised by found being false; the rest of the record is
    // not compared.
    void a18(bool ok, DB::SDbDevValidResponse value, QVariantList extra) { add(extra, ok, !value.found); }
    void a19(bool ok, uint32_t address, QVariantList extra) { add(extra, ok, address == 0); }
    void a25(QList<SDbGatewayParams> list, QVariantList extra) { add(extra, false, list.isEmpty()); }
    void oneList(QStringList list, QVariantList extra) { add(extra, false, list.isEmpty()); }
    void a31(SDbBsParameters value, QVariantList extra) { add(extra, false, value.id == 0); }
    void a32(QList<CDeviceGwStatisticV2> list, QVariantList extra) { add(extra, false, list.isEmpty()); }
    // Emptiness is not enough here: a default map must also have keyKind 2, so an empty map with
    // another key kind is noted as "filled" and fails the comparison in defaultAnswers.
    void a33(bool ok, DB::SDbCoverMap map, QVariantList extra) { add(extra, ok, map.keyKind == 2 && map.entries.isEmpty()); }
    void a35(bool ok, DB::SDbDownlinkQueue queue, QVariantList extra) { add(extra, ok, queue.entries.isEmpty()); }
    void a39(bool ok, QList<SDbGatewayParams> list, QVariantList extra) { add(extra, ok, list.isEmpty()); }

private:
    // "<kind>:<ok>:<empty/default>:<second extra>", and ":not run" when marked so (after the
    // requester's own arguments, which keep their places).
    void add(QVariantList extra, bool ok, bool isDefault)
    {
        // Taken before the text is built, since the result decides the suffix. The list was passed
        // by value, so whatever happens to it here stays within this one entry.
        const bool notRun = takeNotRunMark(extra);
        // Extras {19, "ctx"} with ok false and a default value give "19:0:default:ctx", or
        // "19:0:default:ctx:not run" when marked. QVariantList::value() tolerates short lists: a
        // missing first extra becomes 0 and a missing second one an empty text.
        answers.append(QStringLiteral("%1:%2:%3:%4%5")
                           .arg(extra.value(0).toInt())
                           .arg(ok ? 1 : 0)
                           .arg(isDefault ? QStringLiteral("default") : QStringLiteral("filled"))
                           .arg(extra.value(1).toString())
                           .arg(notRun ? QStringLiteral(":not run") : QString()));
    }
};

// The answer slots the verification rows name: "m" with the signature of each kind they use.
class CVerifiedReceiver : public QObject
{
    Q_OBJECT
public slots:
    // The bodies are empty because verification() just has the slots looked up. All overloads
    // share one name, so a row passes with "m" only if the argument types select one of them;
    // finding the name alone is not enough.
    void m(QList<SDbGatewayParams>, QVariantList) {}
    void m(bool, SDbDataForTransmit, QVariantList) {}
    void m(DB::SDbGetDeviceDataResp, QVariantList) {}
    void m(QList<COM::SStatus>, QVariantList) {}
    void m(bool, DB::SDbCoverMap, QVariantList) {}
    // The lookup's answer with one value fewer than its handler gives.
    void shortOfOne(bool, QVariantList) {}
};

// Answered directly in the requester's thread, it sends one more request to the same pool.
class CResendingReceiver : public QObject
{
    Q_OBJECT
public:
    // Set by the test before the request is made, and not owned. The slot below dereferences it
    // without a check.
    CDbAbstractGroupConnectionHandler *pool = nullptr;
    QObject *sink = nullptr;
    // Atomic because the slot runs in the requester thread while the test thread reads the count.
    std::atomic<int> answered{0};

public slots:
    // Runs inside the pool's own makeRequest call, as part of answering the cancelled request, and
    // enters makeRequest again on the same pool. That works only if the pool holds no
    // non-recursive lock while it answers. The id 9000 makes the nested request easy to find in
    // the processed list.
    void boolOnly(bool, QVariantList)
    {
        ++answered;
        pool->makeRequest(SDbRequstParams(sink, QStringLiteral("boolOnly"), Qt::QueuedConnection,
                                          DbReq_gatewayIsInactive, {QStringLiteral("0102030405060708"), qint64(0)},
                                          {9000, QStringLiteral("ctx")}));
    }
};

// Qt Test runs the private slots in the order they are declared, with init() before each test and
// each data row. Most pool tests live in the test's own thread: threadStartedSlot() is called
// directly, QTRY macros run the event loop the pool depends on, and destroyHandler() ends the
// pool. Where the order of work matters, one worker is held inside a request through dbTestLog():
// set holdNext, make a request, wait for entered, and later release gate.
class TestDbFramework : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void dbLogLine_data();
    void dbLogLine();
    void dbLogDelivery();
    void typeNames();
    void settingsValidity_data();
    void settingsValidity();
    void requestRecord();
    void conditionTable();
    void verification_data();
    void verification();
    void defaultAnswers_data();
    void defaultAnswers();
    void defaultAnswerWithoutReceiver();
    void refusedRequest();
    void queueBound();
    void servedLastAfterEverythingElse();
    void cancelledAnswerMayRequestAgain();
    void cancelledFollowUpsInTotals();
    void workerWithoutConnection();
    void invalidSettingsGiveUp();
    void idleWorkerKeptAndOnDemandWorkers();
    void mysqlConnects();
    void postgresLossAndReconnect();
    void teardownFromAnotherThread();
    void priorityRouter();

private:
    // Holds settings.conf and the SQLite files, and is the working directory during the run.
    // QTemporaryDir removes it on destruction, after cleanupTestCase has moved the process back
    // out of it.
    QTemporaryDir dir;
    QString previousDir;
    // Advanced by uniqueName() alone and never reset, so connection names stay distinct over the
    // whole run.
    int nameCounter = 0;
    QString uniqueName() { return QStringLiteral("tst_conn_%1").arg(++nameCounter); }
    // Reads the counter without advancing it: two calls with no uniqueName() between them name the
    // same file.
    QString dbFile() { return dir.filePath(QStringLiteral("test_%1.db").arg(nameCounter)); }
};

// The order counts: the working directory is changed, settings.conf is written and closed, and the
// message handler and the meta types are in place before the console instance is created, so
// whatever it does at creation already meets this setup.
void TestDbFramework::initTestCase()
{
    QVERIFY(dir.isValid());
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir.path());
    QFile settings(dir.filePath(QStringLiteral("settings.conf")));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n");
    settings.close();
    qInstallMessageHandler(captureMessages);
    // Queued calls copy their arguments into an event, for which Qt must know the record types.
    // This has to happen before the first pool or worker posts an answer.
    registerSharedMetaTypes();
    CConsole::createInstance();
}

// Undoes the setup roughly backwards. The console goes while messages are still captured; a null
// handler then brings back Qt's default one, and the old working directory is restored before dir
// deletes the temporary one.
void TestDbFramework::cleanupTestCase()
{
    CConsole::deinitInstance();
    qInstallMessageHandler(nullptr);
    QDir::setCurrent(previousDir);
}

// Resets the state shared by all tests, so a test may change the two connection intervals without
// restoring them. CDbAbstractGroupConnectionHandler::turnAwayReportMs is not among the values
// reset; a test that changes it must put it back itself.
void TestDbFramework::init()
{
    dbTestLog().clear();
    QMutexLocker locker(&debugMutex);
    debugLines.clear();
    // One second between attempts to reopen a connection. The waits in invalidSettingsGiveUp (1200
    // ms) and postgresLossAndReconnect (2500 ms) are chosen against this value, so change them
    // together.
    CDbAbstractConnection::restartIntervalMs = 1000;
    // Ten minutes, longer than a test is meant to run, so no keepalive interferes.
    // postgresLossAndReconnect shortens it to 200 ms because there the keepalive is what must
    // notice the loss.
    CDbAbstractConnection::keepaliveIntervalMs = 600000;
}

// Criteria 0 to 3 have a level word each. The rows with 4 and -1 step just outside the range on
// both sides and must give the fallback word.
void TestDbFramework::dbLogLine_data()
{
    QTest::addColumn<int>("criteria");
    QTest::addColumn<QString>("level");
    QTest::newRow("info") << 0 << "INFO";
    QTest::newRow("warn") << 1 << "WARN";
    QTest::newRow("err") << 2 << "ERR";
    QTest::newRow("debug") << 3 << "DEBUG";
    QTest::newRow("unknown") << 4 << "UNCK";
    QTest::newRow("negative") << -1 << "UNCK";
}

// Checks the whole text of one line, for example "INFO: [03-07 14:05:09.123](signature:83) - x %1
// y", with signature and line taken from the probe.
void TestDbFramework::dbLogLine()
{
    QFETCH(int, criteria);
    QFETCH(QString, level);
    CLogProbe probe;
    QSignalSpy spy(&probe, &CCommonDbClass::logMessage);
    const int line = __LINE__ + 1;
    // The %1 is there on purpose: the message must come through untouched, which it would not if
    // it were put into the line as a pattern and filled in by a later arg().
    probe.logIt(criteria, QStringLiteral("x %1 y"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(1).toInt(), criteria);
    const QString text = spy.at(0).at(0).toString();
    Q_UNUSED(line);
    QVERIFY(probe.signature.contains(QStringLiteral("CLogProbe::logIt(")));
    // The signature is escaped because its parentheses would otherwise act as groups in the
    // expression. Both anchors make sure nothing stands before the level or after the message.
    const QRegularExpression pattern(
        QStringLiteral("^") + level + QStringLiteral(": \\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\(") +
        QRegularExpression::escape(probe.signature) + QLatin1Char(':') + QString::number(probe.line) +
        QStringLiteral("\\) - x %1 y$"));
    QVERIFY2(pattern.match(text).hasMatch(), qPrintable(text));
    // Month first, no year: the time is the current one.
    QCOMPARE(text.mid(level.size() + 3, 5), QDateTime::currentDateTime().toString(QStringLiteral("MM-dd")));
}

// Shows both ways a line reaches processLogMessage. Emitted in the object's own thread it is
// handled before logIt returns; emitted elsewhere it waits until the object's thread runs its
// event loop.
void TestDbFramework::dbLogDelivery()
{
    CLogProbe probe;
    probe.logIt(0, QStringLiteral("own thread"));
    QCOMPARE(probe.handled.size(), 1);  // handled inside the emitting call

    QThread other;
    QObject helper;
    helper.moveToThread(&other);
    other.start();
    // The helper lives in the other thread, so the lambda runs there. Blocking until it is done
    // means the line has been emitted when the next check runs, while this thread's event loop has
    // not yet had a turn to handle it.
    QMetaObject::invokeMethod(&helper, [&probe]() { probe.logIt(1, QStringLiteral("other thread")); },
                              Qt::BlockingQueuedConnection);
    QCOMPARE(probe.handled.size(), 1);  // queued to the probe's thread
    // QTRY_COMPARE runs the event loop between its checks, and that is what delivers the queued
    // line.
    QTRY_COMPARE(probe.handled.size(), 2);
    QVERIFY(probe.handled.at(1).endsWith(QStringLiteral(" - other thread")));
    // The thread must have finished before its QThread object goes out of scope, since destroying
    // a running QThread aborts the program.
    other.quit();
    QVERIFY(other.wait(10000));
}

// Type names match exactly: lower case, a leading space, a product's usual spelling or an empty
// text all give DbType_none.
void TestDbFramework::typeNames()
{
    bool ok = false;
    QCOMPARE(dbTypeFromString(QStringLiteral("MYSQL"), &ok), DbType_MYSQL);
    QVERIFY(ok);
    QCOMPARE(dbTypeFromString(QStringLiteral("TDS"), &ok), DbType_TDS);
    QVERIFY(ok);
    for (const QString &text : {QStringLiteral("mysql"), QStringLiteral(" MYSQL"), QStringLiteral("PostgreSQL"), QString()}) {
        // Set to true before each call, so the check below proves that the function writes false
        // and does not merely leave the variable as it was.
        ok = true;
        QCOMPARE(dbTypeFromString(text, &ok), DbType_none);
        QVERIFY(!ok);
    }
    QCOMPARE(dbDriverName(DbType_POSTGRESQL), QStringLiteral("QPSQL"));
    QCOMPARE(dbDriverName(DbType_MYSQL), QStringLiteral("QMYSQL"));
    QCOMPARE(dbDriverName(DbType_SQLITE), QStringLiteral("QSQLITE"));
    // For no type the result is the bare prefix and not an empty string, so a caller cannot detect
    // a missing type with isEmpty().
    QCOMPARE(dbDriverName(DbType_none), QStringLiteral("Q"));
    QCOMPARE(dbTypeToString(DbType_SQLITE2), QStringLiteral("SQLITE2"));
    const SDbGroupConnectionInfo info;
    QCOMPARE(info.priority, 0);
    QCOMPARE(info.minConnections, 0);
    QCOMPARE(info.maxConnections, 1);
    QCOMPARE(info.aliveTimeout, 60);
}

// The types are plain numbers that settingsValidity casts to EDbTypes; by the row names, 3 is
// MySQL, 5 ODBC, 6 PostgreSQL, 7 SQLite and 0 no type. The errors column is the exact text
// appended, including the order of its parts.
void TestDbFramework::settingsValidity_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("errors");
    // The complaints come in a fixed order (name, IP, port, user, password) and are joined without
    // a separator. The last is a warning: on its own it leaves the settings valid, as the row
    // without a password shows.
    const QString all = QStringLiteral(
        "CRITICAL_ERROR! External database: empty database name!CRITICAL_ERROR! External database: empty database "
        "IP!CRITICAL_ERROR! External database: port is NULL!CRITICAL_ERROR! External database: empty database "
        "user!WARNING! External database: empty database password");
    QTest::newRow("empty mysql") << 3 << "" << "" << 0 << "" << "" << false << all;
    QTest::newRow("empty postgresql") << 6 << "" << "" << 0 << "" << "" << false << all;
    QTest::newRow("postgresql without password")
        << 6 << "db" << "127.0.0.1" << 5432 << "u" << "" << true
        << "WARNING! External database: empty database password";
    // A port the settings named outside 1..65535 is refused as such, not as a missing one.
    QTest::newRow("mysql port out of range")
        << 3 << "db" << "127.0.0.1" << 70000 << "u" << "p" << false
        << "CRITICAL_ERROR! External database: port is out of range 1..65535!";
    // With the database name present SQLite is valid and gets no text at all, not even the
    // password warning.
    QTest::newRow("sqlite ignores server fields") << 7 << "a.db" << "" << 0 << "" << "" << true << "";
    QTest::newRow("sqlite ignores a port out of range") << 7 << "a.db" << "" << 70000 << "" << "" << true << "";
    QTest::newRow("sqlite without name")
        << 7 << "" << "h" << 1 << "u" << "p" << false << "CRITICAL_ERROR! External database: empty database name!";
    // ODBC passes with every field empty, so a true result for that type says nothing about its
    // fields.
    QTest::newRow("odbc") << 5 << "" << "" << 0 << "" << "" << true << "";
    QTest::newRow("no type") << 0 << "" << "" << 0 << "" << "" << false
                             << "CRITICAL_ERROR! External database: invalid type!";
}

// Builds the settings from one row and checks both the verdict and the text, because settings can
// be valid and still carry a warning.
void TestDbFramework::settingsValidity()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, valid);
    QFETCH(QString, errors);
    SDbConnectionSettings settings;
    settings.type = static_cast<EDbTypes>(type);
    settings.databaseName = name;
    settings.host = host;
    // Port 70000 sets this flag, and the port itself then becomes 0. Casting it instead would give
    // 70000 - 65536 = 4464, a believable but wrong port. With the flag set, the expected text is
    // the range error and not "port is NULL".
    settings.portOutOfRange = port < 0 || port > 0xFFFF;
    settings.port = settings.portOutOfRange ? 0 : static_cast<uint16_t>(port);
    settings.userName = user;
    settings.password = password;
    // The text starts non-empty to show that isValid() appends to what the caller already has. A
    // caller reusing one string therefore collects the messages of several calls.
    QString errText = QStringLiteral("before:");
    QCOMPARE(settings.isValid(errText), valid);
    QCOMPARE(errText, QStringLiteral("before:") + errors);
}

// Covers what a request needs to be passed around and kept for later: a copy that shares no text
// with its source, and a receiver that may disappear in the meantime.
void TestDbFramework::requestRecord()
{
    QObject receiver;
    SDbRequstParams source(&receiver, QStringLiteral("slotName"), 2, 30, {QStringLiteral("a")}, {7, QStringLiteral("abc")});
    SDbRequstParams copy(source);
    // Different buffers show a real copy. An ordinary QString copy would share the data, and the
    // content check after the next change would still pass then, because writing detaches; so this
    // pointer comparison is the one that counts.
    QVERIFY(copy.method.constData() != source.method.constData());
    source.method[0] = QLatin1Char('X');
    QCOMPARE(copy.method, QStringLiteral("slotName"));
    QVERIFY(copy.isReceiverValid());
    // A living receiver is not enough: without a method name there is nothing to call, and the
    // request counts as having no valid receiver.
    copy.method.clear();
    QVERIFY(!copy.isReceiverValid());
    const SDbRequstParams empty;
    QVERIFY(empty.receiver.isNull());
    QCOMPARE(empty.connectionType, 0);
    QCOMPARE(empty.reqType, 0);
    {
        QObject shortLived;
        // The receiver is destroyed at the end of this block. The check after it must notice that
        // without touching the dead object, so the field has to be a pointer that clears itself.
        source.receiver = &shortLived;
        QVERIFY(source.isReceiverValid());
    }
    QVERIFY(!source.isReceiverValid());
}

// Keeps three things in step: the enum, the table of kinds and requestConditions. A kind added to
// the enum without its row, or given a row under another name, fails here.
void TestDbFramework::conditionTable()
{
    // Every kind of the enum has its row under its own name, and the table holds no other.
    const QMetaEnum kinds = QMetaEnum::fromType<EDbRequestTypes>();
    QVERIFY(kinds.keyCount() > 0);
    int highest = 0;
    for (int i = 0; i < kinds.keyCount(); ++i) {
        const int kind = kinds.value(i);
        highest = qMax(highest, kind);
        const SDbRequestKind *row = CCustomDbConnectionRoutine::requestKinds().find(kind);
        QVERIFY2(row, kinds.key(i));
        // Rows carry the enum key without its prefix, so the row for DbReq_getUsersList must be
        // named getUsersList.
        QCOMPARE(QByteArray("DbReq_") + row->name, QByteArray(kinds.key(i)));
    }
    // Each enum kind was found above, so equal sizes also rule out extra rows.
    QCOMPARE(CCustomDbConnectionRoutine::requestKinds().kinds().size(), kinds.keyCount());
    QCOMPARE(requestConditions.size(), kinds.keyCount());
    // From one below the first number to two above the highest, so that gaps and both outer edges
    // are tried. valueToKey() returns null for a number that is no kind, and the conditions must
    // then lack it as well.
    for (int kind = -1; kind <= highest + 2; ++kind)
        QCOMPARE(requestConditions.contains(kind), kinds.valueToKey(kind) != nullptr);
    // The kinds whose requester gets no answer; a kind moved to or from them by mistake fails here.
    const QSet<int> silent = {DbReq_addDevicesToUser,       DbReq_appendDataForTx,         DbReq_deleteDeviceDataForTx,
                              DbReq_applyMacDataForTx,      DbReq_appendDevicePacket,      DbReq_updateDeviceRxParam,
                              DbReq_updateDeviceDownCounter, DbReq_updateDeviceOtaaParameters,
                              DbReq_updateGatewayParameters, DbReq_updateGatewayLatency,    DbReq_gatewayIsInactive,
                              DbReq_updateCoverageMap,      DbReq_startOptimizeDatabase,  DbReq_markDownlinkSent};
    // The two must differ: a kind in the list has needResponse false, any other kind has it true.
    // A silent kind that asks for a response compares true with true and fails.
    for (auto it = requestConditions.constBegin(); it != requestConditions.constEnd(); ++it)
        QVERIFY2(it.value().needResponse != silent.contains(it.key()), qPrintable(QString::number(it.key())));
}

// Each row gives a request, whether it passes and the exact text appended. Type numbers in the
// messages are Qt meta type ids: 0 for an invalid variant, 2 int, 3 unsigned int, 6 double, 10
// QString, and 65536, where user-defined types begin.
void TestDbFramework::verification_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<bool>("withReceiver");
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QString>("errors");
    const QVariant record = QVariant::fromValue(SDbGetDeviceDataReq());
    const QMetaEnum kinds = QMetaEnum::fromType<EDbRequestTypes>();
    int highest = 0;
    for (int i = 0; i < kinds.keyCount(); ++i)
        highest = qMax(highest, kinds.value(i));
    // Derived from the enum, so the row for a number past the end stays right when kinds are
    // added.
    const QString above = QString::number(highest + 1);
    QTest::newRow("kind 0") << 0 << QVariantList{} << false << "" << false << "ERROR! Invalid type of request [0]!";
    QTest::newRow("kind above the highest")
        << highest + 1 << QVariantList{} << false << "" << false << "ERROR! Invalid type of request [" + above + "]!";
    QTest::newRow("kind -1") << -1 << QVariantList{} << false << "" << false << "ERROR! Invalid type of request [-1]!";
    // A number left out between the kinds.
    for (int kind = 1; kind < highest; ++kind) {
        // Real kinds are skipped. A gap inside the range is refused with a different message from
        // a number outside it, so each gap gets a row of its own.
        if (kinds.valueToKey(kind))
            continue;
        QTest::addRow("kind %d, not one", kind)
            << kind << QVariantList{} << false << "" << false
            << "ERROR! List of verifying conditions is not contain condition for type: [" + QString::number(kind) + "]!";
    }
    QTest::newRow("25 with an argument")
        << 25 << QVariantList{1} << true << "m" << false
        << "ERROR! Invalid size of argumets reqType [25]: have [1], should have [0]!";
    QTest::newRow("25 without") << 25 << QVariantList{} << true << "m" << true << "";
    // Both arguments are of the wrong type and both are reported: checking goes on after the first
    // error, so the text lists every mismatch by position.
    QTest::newRow("15 wrong order")
        << 15 << QVariantList{1, QStringLiteral("x")} << true << "m" << false
        << "ERROR! Invalid argument reqType [15] type num[0]: have [2], should be [10]"
           "ERROR! Invalid argument reqType [15] type num[1]: have [10], should be [2]";
    QTest::newRow("12 untyped") << 12 << QVariantList{QVariant()} << true << "m" << false
                                << "ERROR! Invalid argument reqType [12] type num[0]: have [0], should be [65536]";
    // Another record type passes for kind 12: arguments expected as 65536 are only checked for
    // being some user-defined type. Passing verification therefore does not prove that the right
    // record was sent.
    QTest::newRow("12 any record") << 12 << QVariantList{QVariant::fromValue(DB::SDbCoverMap())} << true << "m"
                                   << true << "";
    QTest::newRow("12 its record") << 12 << QVariantList{record} << true << "m" << true << "";
    QTest::newRow("12 text") << 12 << QVariantList{QStringLiteral("x")} << true << "m" << false
                             << "ERROR! Invalid argument reqType [12] type num[0]: have [10], should be [65536]";
    // A missing receiver gives two complaints, one for the object and one for the method name, and
    // they come after those about arguments, as the next row shows.
    QTest::newRow("1 no receiver")
        << 1 << QVariantList{QStringLiteral("login")} << false << "" << false
        << "ERROR! Invalid response object pointer reqType [1]!ERROR! Empty object's method name for response reqType [1]!";
    QTest::newRow("1 count and receiver")
        << 1 << QVariantList{} << false << "" << false
        << "ERROR! Invalid size of argumets reqType [1]: have [0], should have [1]!"
           "ERROR! Invalid response object pointer reqType [1]!ERROR! Empty object's method name for response reqType [1]!";
    // The inner list is wrapped in QVariant explicitly so that it stays one argument. A list in
    // braces directly inside another could be taken as a copy of it, and its elements would then
    // count as the arguments.
    QTest::newRow("13 without receiver")
        << 13 << QVariantList{QVariant(QVariantList{QVariant::fromValue(SDbDataForTransmit())})} << false << "" << true
        << "";
    // Unlike kind 13 in the row above, this kind must have someone to answer, so the same lack of
    // a receiver refuses it.
    QTest::newRow("14 without receiver") << 14 << QVariantList{QStringList()} << false << "" << false
                                         << "ERROR! Invalid response object pointer reqType [14]!"
                                            "ERROR! Empty object's method name for response reqType [14]!";
    QTest::newRow("3 list of records") << 3 << QVariantList{QVariant(QVariantList{QVariant::fromValue(SDbUserParam())})}
                                       << true << "m" << true << "";
    // Types are compared exactly, with no conversion: int and unsigned int are both refused where
    // a double is expected, and only 1.0 passes. Callers must build the arguments with the precise
    // type.
    QTest::newRow("5 int id") << 5 << QVariantList{1, QStringList()} << false << "" << false
                              << "ERROR! Invalid argument reqType [5] type num[0]: have [2], should be [6]";
    QTest::newRow("5 uint id") << 5 << QVariantList{1u, QStringList()} << false << "" << false
                               << "ERROR! Invalid argument reqType [5] type num[0]: have [3], should be [6]";
    QTest::newRow("5 double id") << 5 << QVariantList{1.0, QStringList()} << false << "" << true << "";
    QTest::newRow("33") << 33 << QVariantList{QStringList(), 0, true} << true << "m" << true << "";
    const QVariant lookup = QVariant::fromValue(SDbDevValidRequest());
    // The slot is looked up during verification, so a misspelt name is refused when the request is
    // made and not discovered when the answer is due. The message spells out the full signature
    // that was sought.
    QTest::newRow("18 misnamed slot")
        << 18 << QVariantList{lookup} << true << "validateDeviceResult" << false
        << "ERROR! No answer slot [CVerifiedReceiver::validateDeviceResult(bool,DB::SDbDevValidResponse,QVariantList)] "
           "for reqType [18]!";
    // The name exists here but takes one value fewer. Qt itself would accept a slot with fewer
    // parameters in a connection; this lookup does not.
    QTest::newRow("18 slot of another signature")
        << 18 << QVariantList{lookup} << true << "shortOfOne" << false
        << "ERROR! No answer slot [CVerifiedReceiver::shortOfOne(bool,DB::SDbDevValidResponse,QVariantList)] "
           "for reqType [18]!";
    QTest::newRow("25 slot of another kind's signature")
        << 25 << QVariantList{} << true << "shortOfOne" << false
        << "ERROR! No answer slot [CVerifiedReceiver::shortOfOne(QList<SDbGatewayParams>,QVariantList)] "
           "for reqType [25]!";
}

// Calls the static check directly, with no pool or worker, so the rows cover nothing but the rules
// for accepting a request.
void TestDbFramework::verification()
{
    static CVerifiedReceiver receiver;
    QFETCH(int, kind);
    QFETCH(QVariantList, args);
    QFETCH(bool, withReceiver);
    QFETCH(QString, method);
    QFETCH(bool, passes);
    QFETCH(QString, errors);
    SDbRequstParams request(withReceiver ? &receiver : nullptr, method, 2, kind, args, {});
    // Shows that errors are appended, and also that a request which passes leaves the caller's
    // text unchanged.
    QString errText = QStringLiteral("kept");
    QCOMPARE(CCustomDbConnectionRoutine::verifRequestParams(request, errText), passes);
    QCOMPARE(errText, QStringLiteral("kept") + errors);
}

// The rows come from the enum at run time, so a new kind with an answer is tested without touching
// this function, provided CAnswerSink has a slot of its signature.
void TestDbFramework::defaultAnswers_data()
{
    // Every answered kind, on the sink's slot of its answer's signature.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("method");
    const QMetaObject &sink = CAnswerSink::staticMetaObject;
    const QMetaEnum kinds = QMetaEnum::fromType<EDbRequestTypes>();
    for (int i = 0; i < kinds.keyCount(); ++i) {
        const SDbRequestKind *row = CCustomDbConnectionRoutine::requestKinds().find(kinds.value(i));
        // Kinds without answer types have nothing to deliver and get no row.
        if (!row || !row->answer.types)
            continue;
        QString method;
        // Starts at methodOffset() to leave out what QObject itself declares, and stops at the
        // first slot that fits. Several kinds may end up on the same slot. If none fits, the row
        // is still added with an empty method, and defaultAnswers fails on it with a clear
        // message.
        for (int m = sink.methodOffset(); m < sink.methodCount() && method.isEmpty(); ++m) {
            const QString name = QString::fromLatin1(sink.method(m).name());
            if (answerSlotIndex(&sink, name, row->answer.types()) >= 0)
                method = name;
        }
        QTest::addRow("%s", kinds.key(i)) << kinds.value(i) << method;
    }
}

// Feeds each kind straight to processBadRequest on a worker that is never started and has no
// usable settings: default answers need no database.
void TestDbFramework::defaultAnswers()
{
    QFETCH(int, kind);
    QFETCH(QString, method);
    QVERIFY2(!method.isEmpty(), "CAnswerSink has no slot of this kind's answer");
    CAnswerSink sink;
    CTestDbWorker worker(1000, SDbTestConfig());
    // The kind doubles as the first extra, so the answer names its request: kind 19 must come back
    // as "19:0:default:ctx". The argument list is empty because nothing is run or verified here.
    SDbRequstParams request(&sink, method, Qt::QueuedConnection, kind, {}, {kind, QStringLiteral("ctx")});
    worker.processBadRequest(request);
    QVERIFY(sink.answers.isEmpty());  // queued: never inside processBadRequest
    QTRY_COMPARE(sink.answers.size(), 1);
    QCOMPARE(sink.answers.at(0), QStringLiteral("%1:0:default:ctx").arg(kind));
    // A requester that asks for it (a user's command) can tell the default answer from a result.
    request.markNotRun = true;
    worker.processBadRequest(request);
    QTRY_COMPARE(sink.answers.size(), 2);
    QCOMPARE(sink.answers.at(1), QStringLiteral("%1:0:default:ctx:not run").arg(kind));
}

// Three requests that must produce no answer, each for another reason: no receiver, a kind that is
// not answered, and a number that is no kind. They differ in where, if anywhere, they leave a
// line.
void TestDbFramework::defaultAnswerWithoutReceiver()
{
    CAnswerSink sink;
    CTestDbWorker worker(1000, SDbTestConfig());
    QSignalSpy logSpy(&worker, &CCommonDbClass::logMessage);
    // The complaint about a missing receiver goes through Qt's message handler and not through
    // logMessage, so it is looked for in debugLines and must not add to logSpy.
    worker.processBadRequest(SDbRequstParams(nullptr, QString(), 2, DbReq_startOptimizeDatabase, {}, {}));
    QTRY_COMPARE(debugContaining(QStringLiteral("Invalid request obj parameters for invoke!")).size(), 1);
    const QString line = debugContaining(QStringLiteral("Invalid request obj parameters for invoke!")).at(0);
    QVERIFY2(line.contains(QStringLiteral("DEBUG-WARN[")) &&
                 ZTEST::namesFunction(line, QStringLiteral("CCustomDbConnectionRoutine::processBadRequest")),
             qPrintable(line));
    // The maintenance is never answered; a number beyond every kind is refused.
    const QMetaEnum kinds = QMetaEnum::fromType<EDbRequestTypes>();
    int beyond = 0;
    for (int i = 0; i < kinds.keyCount(); ++i)
        beyond = qMax(beyond, kinds.value(i) + 2);
    // Receiver and slot are valid here, so the kind alone is the reason for the silence. It leaves
    // no log line either.
    worker.processBadRequest(SDbRequstParams(&sink, QStringLiteral("boolOnly"), 2, DbReq_startOptimizeDatabase, {},
                                             {int(DbReq_startOptimizeDatabase)}));
    worker.processBadRequest(SDbRequstParams(&sink, QStringLiteral("boolOnly"), 2, beyond, {}, {beyond}));
    // Three bad requests but one line: only the unknown number is logged through the signal.
    QCOMPARE(logSpy.count(), 1);
    QVERIFY(logSpy.at(0).at(0).toString().startsWith(QStringLiteral("WARN: [")));
    QVERIFY2(ZTEST::namesFunction(logSpy.at(0).at(0).toString(), QStringLiteral("CCustomDbConnectionRoutine::processBadRequest")),
             qPrintable(logSpy.at(0).at(0).toString()));
    QVERIFY(logSpy.at(0).at(0).toString().endsWith(QStringLiteral(" - Invalid value [%1]").arg(beyond)));
    // Negative check: an answer would be queued; a short bounded wait lets a stray one arrive.
    QTest::qWait(50);
    QVERIFY(sink.answers.isEmpty());
}

// Requests failing verification are turned down by makeRequest itself: it returns false, logs one
// ERR line with the reasons and leaves the queue empty. The requester gets no default answer, so
// the return value is its only sign.
void TestDbFramework::refusedRequest()
{
    auto *pool = new CTestDbPool(oneWorker(), sqliteConfig(dbFile(), uniqueName()));
    // Called directly because the pool lives in this thread; when it returns, the first worker has
    // been set up and requests can be made.
    pool->threadStartedSlot();
    CAnswerSink sink;
    // A number above every kind.
    const QMetaEnum kinds = QMetaEnum::fromType<EDbRequestTypes>();
    int above = 0;
    for (int i = 0; i < kinds.keyCount(); ++i)
        above = qMax(above, kinds.value(i) + 1);
    QVERIFY(!pool->makeRequest(SDbRequstParams(&sink, QStringLiteral("boolOnly"), 2, above, {}, {1})));
    QVERIFY(!pool->makeRequest(SDbRequstParams(nullptr, QString(), 2, 31, {QByteArray()}, {2})));
    QCOMPARE(pool->getQueueSize(), 0);
    const QStringList refused = dbTestLog().linesContaining(QStringLiteral("Invalid request params: "));
    QCOMPARE(refused.size(), 2);
    QVERIFY(refused.at(0).startsWith(QStringLiteral("ERR: [")));
    QVERIFY2(ZTEST::namesFunction(refused.at(0), QStringLiteral("CDbAbstractGroupConnectionHandler::makeRequest")),
             qPrintable(refused.at(0)));
    QVERIFY(refused.at(0).endsWith(
        QStringLiteral(" - Invalid request params: ERROR! Invalid type of request [%1]!").arg(above)));
    QVERIFY(refused.at(1).endsWith(QStringLiteral("ERROR! Invalid response object pointer reqType [31]!"
                                                  "ERROR! Empty object's method name for response reqType [31]!")));
    // Negative check: nothing was queued; a short bounded wait lets a stray answer arrive.
    QTest::qWait(100);
    QVERIFY(sink.answers.isEmpty());
    QVERIFY(dbTestLog().processedCopy().isEmpty());
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

namespace {
// The ordinary request of these tests. The id comes back both in the processed list and as the
// first field of the answer, which lets a test follow one request among hundreds. The zero is
// written as qint64 because argument types must match exactly.
SDbRequstParams gatewayRequest(QObject *receiver, int id)
{
    return SDbRequstParams(receiver, QStringLiteral("boolOnly"), Qt::QueuedConnection, DbReq_gatewayIsInactive,
                           {QStringLiteral("0102030405060708"), qint64(0)}, {id, QStringLiteral("ctx")});
}

// Reads the variables named by the prefix, for instance ZELO_TEST_PG_HOST for "ZELO_TEST_PG_". A
// port that is unset or not a number becomes 0, so callers check that the host is set before using
// this.
SDbTestConfig serverConfig(const char *prefix, EDbTypes type, const QString &name)
{
    const QString p = QString::fromLatin1(prefix);
    SDbTestConfig config;
    config.settings.type = type;
    config.settings.connectionName = name;
    config.settings.host = qEnvironmentVariable(qPrintable(p + QStringLiteral("HOST")));
    config.settings.port = static_cast<uint16_t>(qEnvironmentVariable(qPrintable(p + QStringLiteral("PORT"))).toUInt());
    config.settings.userName = qEnvironmentVariable(qPrintable(p + QStringLiteral("USER")));
    config.settings.password = qEnvironmentVariable(qPrintable(p + QStringLiteral("PASSWORD")));
    config.settings.databaseName = qEnvironmentVariable(qPrintable(p + QStringLiteral("DB")));
    return config;
}

// Blocks until the script ends and returns its exit code. QProcess::execute gives a negative
// number if the process cannot be started or crashes, so comparing with 0 covers those cases too.
int runDbScript(const QString &command)
{
    return QProcess::execute(QStringLiteral("bash"), {envOf("ZELO_TEST_DB_SCRIPT"), command});
}
}  // namespace

// The queue holds 499 waiting requests. One more is still accepted, but the oldest waiting one is
// cancelled for it, logged and given its default answer. The request already in the worker does
// not count.
void TestDbFramework::queueBound()
{
    auto *pool = new CTestDbPool(oneWorker(), sqliteConfig(dbFile(), uniqueName()));
    pool->threadStartedSlot();
    CAnswerSink sink;
    SDbTestLog &log = dbTestLog();
    // Must be set before the request is made, so that the worker stops inside request 0. From then
    // on nothing leaves the queue by being run, and the sizes below are exact.
    log.holdNext = true;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 0)));
    // Waiting in a loop keeps this thread's event loop alive, which the pool living here may need
    // in order to hand out the request. acquire() comes afterwards, when it can no longer block.
    QTRY_VERIFY(log.entered.available() > 0);
    log.entered.acquire();

    // The three oldest waiting requests are of kinds with answers of their own.
    QVERIFY(pool->makeRequest(SDbRequstParams(&sink, QStringLiteral("a19"), 2, DbReq_getUniqueDeviceAddresOtaa,
                                              {0u, QStringLiteral("x")}, {1, QStringLiteral("ctx")})));
    QVERIFY(pool->makeRequest(SDbRequstParams(&sink, QStringLiteral("a33"), 2, DbReq_getCoverageMap,
                                              {QStringList(), 0, true}, {2, QStringLiteral("ctx")})));
    QVERIFY(pool->makeRequest(SDbRequstParams(&sink, QStringLiteral("a2"), 2, DbReq_getUsersList, {true},
                                              {3, QStringLiteral("ctx")})));
    // Ids 4 to 499 are 496 requests; with the three above that makes 499 waiting, the most that
    // fit without a cancellation.
    for (int id = 4; id <= 499; ++id)
        QVERIFY(pool->makeRequest(gatewayRequest(&sink, id)));
    QCOMPARE(pool->getQueueSize(), 499);
    QVERIFY(log.linesContaining(QStringLiteral("Request queue is too big")).isEmpty());

    // Each of these pushes out one old request: 500 takes the place of id 1, 501 of id 2 and 502
    // of id 3. makeRequest still returns true, so the new requester sees no difference.
    for (int id = 500; id <= 502; ++id)
        QVERIFY(pool->makeRequest(gatewayRequest(&sink, id)));
    QCOMPARE(pool->getQueueSize(), 499);
    const QStringList cancelled = log.linesContaining(QStringLiteral("Request queue is too big"));
    QCOMPARE(cancelled.size(), 3);
    QVERIFY(cancelled.at(0).startsWith(QStringLiteral("WARN: [")));
    // The number in brackets is the kind of the cancelled request and not its id. The order 19,
    // 33, 2 is the order in which they were queued, which shows that the oldest goes first.
    QVERIFY(cancelled.at(0).endsWith(QStringLiteral(" - Request queue is too big, cancelling old request[19]")));
    QVERIFY(cancelled.at(1).endsWith(QStringLiteral("cancelling old request[33]")));
    QVERIFY(cancelled.at(2).endsWith(QStringLiteral("cancelling old request[2]")));

    log.gate.release();
    // Request 0, ids 4 to 499 and ids 500 to 502 make 1 + 496 + 3 = 500 requests run.
    QTRY_COMPARE_WITH_TIMEOUT(log.processedCopy().size(), 500, 20000);
    QList<int> expected{0};
    for (int id = 4; id <= 502; ++id)
        expected.append(id);
    QCOMPARE(log.processedCopy(), expected);
    // The 500 that ran plus the three cancelled ones. The cancelled answers stand first because
    // they were posted while the worker was still held.
    QTRY_COMPARE(sink.answers.size(), 503);
    QCOMPARE(sink.answers.mid(0, 3), (QStringList{QStringLiteral("1:0:default:ctx"), QStringLiteral("2:0:default:ctx"),
                                                  QStringLiteral("3:0:default:ctx")}));
    QCOMPARE(sink.answers.at(3), QStringLiteral("0:1:default:ctx"));
    QCOMPARE(sink.answers.last(), QStringLiteral("502:1:default:ctx"));
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

// Work for a sender not vouched for runs after everything else waiting, and makes room first
// when the queue is full, answered by default.
void TestDbFramework::servedLastAfterEverythingElse()
{
    auto *pool = new CTestDbPool(oneWorker(), sqliteConfig(dbFile(), uniqueName()));
    pool->threadStartedSlot();
    CAnswerSink sink;
    SDbTestLog &log = dbTestLog();
    // An ordinary request with just the flag set, so any difference in treatment comes from
    // servedLast.
    const auto last = [&sink](int id) {
        SDbRequstParams request = gatewayRequest(&sink, id);
        request.servedLast = true;
        return request;
    };
    log.holdNext = true;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 0)));
    QTRY_VERIFY(log.entered.available() > 0);
    log.entered.acquire();
    // Queued ahead of 4 to 6 but run after them. Within each group the order of arrival is kept,
    // hence 0, 4, 5, 6, 1, 2, 3.
    for (int id = 1; id <= 3; ++id)
        QVERIFY(pool->makeRequest(last(id)));
    for (int id = 4; id <= 6; ++id)
        QVERIFY(pool->makeRequest(gatewayRequest(&sink, id)));
    log.gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(log.processedCopy().size(), 7, 20000);
    QCOMPARE(log.processedCopy(), (QList<int>{0, 4, 5, 6, 1, 2, 3}));

    // Full: the requests served last go first, whatever their age, and no line per request.
    QTRY_COMPARE(sink.answers.size(), 7);
    log.clear();
    sink.answers.clear();
    log.holdNext = true;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 100)));
    QTRY_VERIFY(log.entered.available() > 0);
    log.entered.acquire();
    QVERIFY(pool->makeRequest(last(101)));
    QVERIFY(pool->makeRequest(last(102)));
    // Ids 103 to 601 fill all 499 places by themselves, so with 101 and 102 waiting two requests
    // too many arrive. Those two give way although ordinary requests are dropped by age.
    for (int id = 103; id <= 601; ++id)
        QVERIFY(pool->makeRequest(gatewayRequest(&sink, id)));
    QCOMPARE(pool->getQueueSize(), 499);
    QTRY_COMPARE(sink.answers.size(), 2);
    QVERIFY(sink.answers.at(0).startsWith(QStringLiteral("101:")));
    QVERIFY(sink.answers.at(1).startsWith(QStringLiteral("102:")));
    QVERIFY(log.linesContaining(QStringLiteral("Request queue is too big")).isEmpty());
    log.gate.release();
    // Request 100, held in the worker, and the 499 ordinary ones; the two displaced requests got
    // their answers above and must not run as well.
    QTRY_COMPARE_WITH_TIMEOUT(log.processedCopy().size(), 500, 20000);
    QVERIFY(!log.processedCopy().contains(101) && !log.processedCopy().contains(102));
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

// A cancelled request may be answered by a direct call, and the receiver may then use the pool
// again at once. This must neither deadlock nor push the queue over its bound.
void TestDbFramework::cancelledAnswerMayRequestAgain()
{
    auto *pool = new CTestDbPool(oneWorker(), sqliteConfig(dbFile(), uniqueName()));
    pool->threadStartedSlot();
    CAnswerSink sink;
    CResendingReceiver resender;
    resender.pool = pool;
    resender.sink = &sink;
    SDbTestLog &log = dbTestLog();
    log.holdNext = true;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 0)));
    QTRY_VERIFY(log.entered.available() > 0);
    log.entered.acquire();

    // The oldest waiting request is answered directly; the rest through the sink's queue.
    QVERIFY(pool->makeRequest(SDbRequstParams(&resender, QStringLiteral("boolOnly"), Qt::DirectConnection,
                                              DbReq_gatewayIsInactive, {QStringLiteral("0102030405060708"), qint64(0)},
                                              {1, QStringLiteral("ctx")})));
    for (int id = 2; id <= 499; ++id)
        QVERIFY(pool->makeRequest(gatewayRequest(&sink, id)));
    QCOMPARE(pool->getQueueSize(), 499);

    // The 500th cancels the direct one, whose receiver queues another request at once.
    std::atomic<bool> queued{false};
    // Made from a thread of its own so that a deadlock shows up as a timeout here instead of
    // hanging the whole run.
    QThread *requester = QThread::create([&] { queued = pool->makeRequest(gatewayRequest(&sink, 500)); });
    requester->start();
    // A failed check would return and destroy locals that the stuck thread still refers to, so the
    // process is ended instead.
    if (!requester->wait(10000))
        qFatal("The cancelled request's answer deadlocked the pool");
    delete requester;
    QVERIFY(queued.load());
    QCOMPARE(resender.answered.load(), 1);
    // Still 499 after two additions: request 500 displaced id 1, and the nested 9000 displaced id
    // 2. That also accounts for the two log lines expected below.
    QCOMPARE(pool->getQueueSize(), 499);
    // The lines were logged in the requester's thread: they come through the pool's thread.
    QTRY_COMPARE(log.linesContaining(QStringLiteral("Request queue is too big")).size(), 2);

    log.gate.release();
    // Request 0, ids 3 to 499, then 500 and 9000: 1 + 497 + 2 = 500. The nested request comes last
    // because it was queued after the one that caused it.
    QTRY_COMPARE_WITH_TIMEOUT(log.processedCopy().size(), 500, 20000);
    QCOMPARE(log.processedCopy().constLast(), 9000);
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

// Follow-ups of admitted uplinks cancelled at the bound (the queue full of admitted work, as during
// a long outage) are counted by kind in the totals line, beside the uplinks turned away.
void TestDbFramework::cancelledFollowUpsInTotals()
{
    // The interval is static and init() does not reset it. The scope guard puts it back even when
    // a failed check leaves the function early.
    const int period = CDbAbstractGroupConnectionHandler::turnAwayReportMs;
    auto restorePeriod = qScopeGuard([period] { CDbAbstractGroupConnectionHandler::turnAwayReportMs = period; });
    // Set before the pool exists, so the pool works with the short interval from its start. The
    // same 100 ms appears as "0.1 s" in the expected lines.
    CDbAbstractGroupConnectionHandler::turnAwayReportMs = 100;
    auto *pool = new CTestDbPool(oneWorker(), sqliteConfig(dbFile(), uniqueName()));
    pool->threadStartedSlot();
    CAnswerSink sink;
    SDbTestLog &log = dbTestLog();
    log.holdNext = true;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 0)));
    QTRY_VERIFY(log.entered.available() > 0);
    log.entered.acquire();

    // The oldest waiting: two packet rows and a radio state of admitted uplinks.
    SDbFullPacketInfo packet;
    packet.session.devEui = QByteArray::fromHex("0102030405060708");
    // No receiver is needed, as both kinds used with it are among those that get no answer. The
    // packet is copied into the variant each time the lambda is called.
    auto followUp = [&packet](int kind, int id) {
        return SDbRequstParams(nullptr, QString(), Qt::QueuedConnection, kind, {QVariant::fromValue(packet)}, {id});
    };
    QVERIFY(pool->makeRequest(followUp(DbReq_appendDevicePacket, 1)));
    QVERIFY(pool->makeRequest(followUp(DbReq_updateDeviceRxParam, 2)));
    QVERIFY(pool->makeRequest(followUp(DbReq_appendDevicePacket, 3)));
    for (int id = 4; id <= 499; ++id)
        QVERIFY(pool->makeRequest(gatewayRequest(&sink, id)));
    QCOMPARE(pool->getQueueSize(), 499);
    // A full queue has cancelled nothing yet; counting starts with the first request beyond the
    // bound.
    QCOMPARE(pool->cancelledAtBound(), 0);

    for (int id = 500; id <= 502; ++id)
        QVERIFY(pool->makeRequest(gatewayRequest(&sink, id)));
    QCOMPARE(log.linesContaining(QStringLiteral("Request queue is too big, cancelling old request[")).size(), 3);
    QCOMPARE(pool->cancelledAtBound(), 3);
    // Ids 1 to 3 were the oldest, two packet rows and one radio state, so the sum by kind is 2 + 1
    // = 3.
    QCOMPARE(pool->cancelledAtBoundByKind(),
             (QMap<int, qint64>{{DbReq_appendDevicePacket, 2}, {DbReq_updateDeviceRxParam, 1}}));
    const QString totals = QStringLiteral(
        "Uplinks turned away at the database queue: 0 in the last 0.1 s (0 copies, 0 gateway checks answered from "
        "the last one, 0 link samples dropped); since start 0 turned away, 0 admitted; admitted requests cancelled at "
        "the bound: 3 in the last 0.1 s, since start 3 (appendDevicePacket 2, updateDeviceRxParam 1)");
    // Exactly one line may report the three as new. The line after it must say 0 for the interval
    // while keeping 3 since start, which shows that the two counts are held apart.
    QTRY_COMPARE_WITH_TIMEOUT(log.linesContaining(totals).size(), 1, 5000);
    // The next interval closes the episode: nothing new, the totals since start kept.
    QTRY_VERIFY_WITH_TIMEOUT(!log.linesContaining(QStringLiteral("cancelled at the bound: 0 in the last 0.1 s, since start 3 "
                                                                 "(appendDevicePacket 2, updateDeviceRxParam 1)")).isEmpty(),
                             5000);

    log.gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(log.processedCopy().size(), 500, 20000);
    // Request 0 was in the worker and 1 to 3 were cancelled, so 4 is the next to run.
    QCOMPARE(log.processedCopy().mid(0, 2), (QList<int>{0, 4}));
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

// With a worker that has no connection object, a request is still accepted, but running it ends in
// a log line and no answer. The state is DbState_noConnection, which is distinct from a connection
// that exists and is down.
void TestDbFramework::workerWithoutConnection()
{
    SDbTestConfig config = sqliteConfig(dbFile(), uniqueName());
    config.noConnection = true;
    auto *pool = new CTestDbPool(oneWorker(), config);
    pool->threadStartedSlot();
    QCOMPARE(pool->getConnectionState(), DbState_noConnection);
    CAnswerSink sink;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 1)));
    QTRY_COMPARE(dbTestLog().linesContaining(QStringLiteral(" - Connection entry is empty!")).size(), 1);
    // Negative check: a short bounded wait lets a stray answer arrive.
    QTest::qWait(50);
    QVERIFY(sink.answers.isEmpty());
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

// Two ways in which opening stops early: settings that fail their own check, and a refusal by the
// step before connecting. Both leave the pool disconnected.
void TestDbFramework::invalidSettingsGiveUp()
{
    const QString name = uniqueName();
    SDbTestConfig config;
    config.settings.type = DbType_POSTGRESQL;
    config.settings.connectionName = name;
    auto *pool = new CTestDbPool(oneWorker(), config);
    pool->threadStartedSlot();
    // Read without waiting: the attempt to connect and its log line are finished when
    // threadStartedSlot() returns.
    const QStringList lines = dbTestLog().linesContaining(QStringLiteral("Invalid settings for DB: "));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.at(0).endsWith(QStringLiteral(
        " - Invalid settings for DB: CRITICAL_ERROR! External database: empty database name!CRITICAL_ERROR! External "
        "database: empty database IP!CRITICAL_ERROR! External database: port is NULL!CRITICAL_ERROR! External "
        "database: empty database user!WARNING! External database: empty database password")));
    QCOMPARE(pool->getConnectionState(), DbState_disconnected);
    CAnswerSink sink;
    // Bad settings do not close the queue. The request is accepted and waits, without an answer,
    // for a connection that does not come.
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 1)));
    QTRY_COMPARE(dbTestLog().linesContaining(QStringLiteral(" - Connection to DB is lost, requests wait for it")).size(), 1);
    // Negative check: no retry after a settings failure; retries come about every second, so the
    // bounded wait is a little longer than one period.
    QTest::qWait(1200);
    QCOMPARE(dbTestLog().linesContaining(QStringLiteral("Invalid settings for DB: ")).size(), 1);
    QVERIFY(sink.answers.isEmpty());
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);

    SDbTestConfig refused = sqliteConfig(dbFile(), uniqueName());
    // The settings are valid this time, so the refusal alone keeps the connection from opening,
    // and the step after connecting must not have run.
    refused.preConnectOk = false;
    pool = new CTestDbPool(oneWorker(), refused);
    pool->threadStartedSlot();
    QCOMPARE(pool->getConnectionState(), DbState_disconnected);
    QCOMPARE(dbTestLog().postConnectCount.load(), 0);
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

// First a pool with a minimum of one worker, which must survive being idle; then one without a
// minimum, which makes workers as needed and lets them go.
void TestDbFramework::idleWorkerKeptAndOnDemandWorkers()
{
    auto *pool = new CTestDbPool(SDbGroupConnectionInfo{0, 1, 1, 100}, sqliteConfig(dbFile(), uniqueName()));
    pool->threadStartedSlot();
    QCOMPARE(pool->workers().size(), 1);
    // A QPointer becomes null when the worker is deleted, so it serves to show both that the
    // worker outlives its idle periods and that destroyHandler() has deleted it on return.
    QPointer<CDbAbstractConnectionRoutine> kept = pool->workers().at(0);
    QSignalSpy freed(kept.data(), &CDbAbstractConnectionRoutine::free);
    QTRY_VERIFY_WITH_TIMEOUT(freed.count() >= 3, 3000);  // one free() per idle period
    QVERIFY(kept);
    CAnswerSink sink;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 1)));
    QTRY_COMPARE(sink.answers.size(), 1);
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
    QVERIFY(!kept);

    // No minimum, two at most: made on demand, removed when idle.
    pool = new CTestDbPool(SDbGroupConnectionInfo{0, 0, 2, 300}, sqliteConfig(dbFile(), uniqueName()));
    pool->threadStartedSlot();
    QCOMPARE(pool->workers().size(), 0);
    QCOMPARE(pool->getConnectionState(), DbState_noConnection);
    // Holding the first worker inside request 2 leaves request 3 without a free one, which makes
    // the pool create its second. Without the hold a single worker might serve both.
    dbTestLog().holdNext = true;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 2)));
    QTRY_VERIFY(dbTestLog().entered.available() > 0);
    dbTestLog().entered.acquire();
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 3)));
    QTRY_COMPARE(pool->workers().size(), 2);
    // Id 1 is left from the first pool, as the log is not cleared in between. Id 2 is missing
    // because a held request is not yet recorded as processed.
    QTRY_COMPARE(dbTestLog().processedCopy(), (QList<int>{1, 3}));  // the second worker ran 3
    dbTestLog().gate.release();
    QTRY_COMPARE(sink.answers.size(), 3);
    // Keeps guarded pointers to the two workers, so their deletion can be seen later without
    // asking the pool.
    const auto made = pool->workers();
    QTRY_VERIFY_WITH_TIMEOUT(!made.at(0) && !made.at(1), 5000);
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

// Skipped unless a server is configured. Connecting is finished when threadStartedSlot() returns,
// with the step after connecting run once.
void TestDbFramework::mysqlConnects()
{
    if (envOf("ZELO_TEST_MYSQL_HOST").isEmpty())
        QSKIP("ZELO_TEST_MYSQL_* not set: start the servers with scripts/test-db-servers.sh start and source build/test-db/env");
    auto *pool = new CTestDbPool(oneWorker(), serverConfig("ZELO_TEST_MYSQL_", DbType_MYSQL, uniqueName()));
    pool->threadStartedSlot();
    QCOMPARE(pool->getConnectionState(), DbState_connected);
    QCOMPARE(dbTestLog().postConnectCount.load(), 1);
    CAnswerSink sink;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 7)));
    QTRY_COMPARE(sink.answers, QStringList{QStringLiteral("7:1:default:ctx")});
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

// Follows one pool through an outage: connected, server stopped, loss noticed without a request,
// requests kept waiting, server started again, and the waiting request served. The log must report
// the outage once and its end once.
void TestDbFramework::postgresLossAndReconnect()
{
    if (envOf("ZELO_TEST_PG_HOST").isEmpty() || envOf("ZELO_TEST_DB_SCRIPT").isEmpty())
        QSKIP("ZELO_TEST_PG_* not set: start the servers with scripts/test-db-servers.sh start and source build/test-db/env");
    // Must come before the pool is created. No request is made while the loss is awaited, so the
    // check every 200 ms is what brings it to light within the five seconds allowed.
    CDbAbstractConnection::keepaliveIntervalMs = 200;
    const QString name = uniqueName();
    auto *pool = new CTestDbPool(oneWorker(), serverConfig("ZELO_TEST_PG_", DbType_POSTGRESQL, name));
    QList<bool> states;
    connect(pool, &CDbAbstractGroupConnectionHandler::connectStateChanged, this, [&states](bool s) { states.append(s); });
    pool->threadStartedSlot();
    QCOMPARE(pool->getConnectionState(), DbState_connected);
    QCOMPARE(dbTestLog().postConnectCount.load(), 1);
    CAnswerSink sink;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 1)));
    QTRY_COMPARE(sink.answers.size(), 1);

    // The shared server must come back whatever happens below, or every later test loses it.
    struct SRestartGuard
    {
        bool stopped = false;
        // A failed QVERIFY or QCOMPARE returns from the test function, and the destructor then
        // starts the server again. The flag is cleared after a normal start so that this is not
        // done twice.
        ~SRestartGuard()
        {
            if (stopped)
                runDbScript(QStringLiteral("pg-start"));
        }
    } guard;
    QCOMPARE(runDbScript(QStringLiteral("pg-stop")), 0);
    guard.stopped = true;
    // The keepalive notices the loss; a lost server is the outage's, not a statement's fault.
    QTRY_VERIFY_WITH_TIMEOUT(states.contains(false), 5000);
    QCOMPARE(pool->getConnectionState(), DbState_disconnected);
    const QString gone = QStringLiteral("Writes to the database fail: the database server is gone");
    QTRY_COMPARE_WITH_TIMEOUT(dbTestLog().linesContaining(gone).size(), 1, 5000);
    QVERIFY(dbTestLog().linesContaining(gone).first().startsWith(QStringLiteral("ERR: [")));
    // The keepalive's own statement fails when the server is gone, but it must not be reported as
    // a faulty SQL request.
    QVERIFY(dbTestLog().linesContaining(QStringLiteral("Invalid SQL request [SELECT CURRENT_TIMESTAMP;]")).isEmpty());

    // Requests in the meantime wait for the connection; the reopenings go on without a line each.
    const int answersBefore = sink.answers.size();
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 2)));
    // Longer than two of the one-second reopening intervals, so failed attempts do happen in this
    // time and the checks below show that they stay quiet.
    QTest::qWait(2500);
    QCOMPARE(sink.answers.size(), answersBefore);
    QCOMPARE(dbTestLog().linesContaining(QStringLiteral("Unsuccess try to connect to DB! Error[")).size(), 0);
    QCOMPARE(dbTestLog().linesContaining(gone).size(), 1);

    // Remembered so that only state changes after the restart are examined; from there the pool
    // must report being connected exactly once.
    const int statesBefore = states.size();
    QCOMPARE(runDbScript(QStringLiteral("pg-start")), 0);
    guard.stopped = false;
    QTRY_COMPARE_WITH_TIMEOUT(pool->getConnectionState(), DbState_connected, 5000);
    QTRY_VERIFY(states.size() > statesBefore && states.last());
    QCOMPARE(states.mid(statesBefore).count(true), 1);
    // Still 1: the step run after the first connection is not repeated when the connection is
    // reopened.
    QCOMPARE(dbTestLog().postConnectCount.load(), 1);
    // The waiting request runs once the connection is back; nothing waited to be written, so the
    // connection's return ends the outage.
    QTRY_COMPARE(sink.answers.size(), answersBefore + 1);
    QCOMPARE(sink.answers.last(), QStringLiteral("2:1:default:ctx"));
    QTRY_COMPARE(dbTestLog().linesContaining(QStringLiteral("Writes to the database succeed again")).size(), 1);
    QVERIFY(dbTestLog().linesContaining(QStringLiteral("Connection to DB is")).isEmpty());
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 3)));
    QTRY_COMPARE(sink.answers.size(), answersBefore + 2);
    QCOMPARE(sink.answers.last(), QStringLiteral("3:1:default:ctx"));
    // Request 2, made during the outage, ran once and before the later request 3, so nothing was
    // lost, repeated or reordered.
    QCOMPARE(dbTestLog().processedCopy(), (QList<int>{1, 2, 3}));
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
}

void TestDbFramework::teardownFromAnotherThread()
{
    // Queued requests of a stopping pool are dropped without an answer.
    auto *pool = new CTestDbPool(oneWorker(5), sqliteConfig(dbFile(), uniqueName()));
    pool->threadStartedSlot();
    QPointer<CDbAbstractConnectionRoutine> worker = pool->workers().at(0);
    CAnswerSink sink;
    dbTestLog().holdNext = true;
    QVERIFY(pool->makeRequest(gatewayRequest(&sink, 1)));
    QTRY_VERIFY(dbTestLog().entered.available() > 0);
    dbTestLog().entered.acquire();
    for (int id = 2; id <= 4; ++id)
        QVERIFY(pool->makeRequest(gatewayRequest(&sink, id)));
    // Released first so that the worker can finish request 1. This thread does not return to its
    // event loop between here and destroyHandler(), while ids 2 to 4 are still waiting.
    dbTestLog().gate.release();
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
    QVERIFY(!worker);
    // Negative check: dropped requests must not run later; a short bounded wait for a stray one.
    QTest::qWait(100);
    // Request 1 was already running, so it is completed and answered. The waiting ones vanish, and
    // unlike requests cancelled at the bound they get no default answer.
    QCOMPARE(dbTestLog().processedCopy(), QList<int>{1});
    QCOMPARE(sink.answers.size(), 1);
    QVERIFY(!debugContaining(QStringLiteral("DB connection for group[5] destroyed")).isEmpty());

    // A pool living in another thread is stopped there; its thread stays the owner's.
    {
        QMutexLocker locker(&debugMutex);
        debugLines.clear();
    }
    QThread poolThread;
    pool = new CTestDbPool(oneWorker(6), sqliteConfig(dbFile(), uniqueName()));
    // Done before the thread starts and before any worker exists, so everything
    // threadStartedSlot() creates is made in the pool's own thread.
    pool->moveToThread(&poolThread);
    poolThread.start();
    // Blocks until the slot has run in the other thread, so the worker list can be read from here
    // afterwards.
    QVERIFY(QMetaObject::invokeMethod(pool, "threadStartedSlot", Qt::BlockingQueuedConnection));
    worker = pool->workers().at(0);
    QVERIFY(worker);
    // Taken while the pool still exists. Afterwards the number is used just as text, in
    // hexadecimal as the log line prints it.
    const QString address = QString::number(reinterpret_cast<quintptr>(pool), 16);
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
    QVERIFY(!worker);
    const QStringList lines = debugContaining(QStringLiteral("DB connection for group[6] destroyed"));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.at(0).startsWith(QStringLiteral("DEBUG- \"INFO: [")));
    QCOMPARE(debugContaining(QStringLiteral("[destroy] For obj[") + address + QStringLiteral("]")).size(), 1);
    // Stopping the pool must not stop a thread it did not create. The owner ends it with quit()
    // and wait().
    QVERIFY(poolThread.isRunning());
    poolThread.quit();
    QVERIFY(poolThread.wait(5000));
    // Both functions accept a null pointer, so a caller may pass on a handler that was never
    // created.
    CDbAbstractGroupConnectionHandler::destroyHandler(nullptr);
    CDbAbstractConnectionRoutine::destroyHandler(nullptr);
}

// The router is a single instance that passes requests to one pool per priority. Until a pool is
// added its state is DbState_noConnection, and creating it again returns the same object.
void TestDbFramework::priorityRouter()
{
    CDbHandler *router = CDbHandler::createInstance();
    QCOMPARE(CDbHandler::createInstance(), router);
    QCOMPARE(router->getConnectionState(), int(DbState_noConnection));
    QPointer<CDbAbstractGroupConnectionHandler> first = new CTestDbPool(oneWorker(0), sqliteConfig(dbFile(), uniqueName()));
    first->threadStartedSlot();
    QPointer<CDbAbstractGroupConnectionHandler> second = new CTestDbPool(oneWorker(0), sqliteConfig(dbFile(), uniqueName()));
    QSignalSpy logSpy(router, &CCommonDbClass::logMessage);
    QVERIFY(router->appendGroupConnection(oneWorker(0), first));
    // A second pool for a taken priority is refused with one log line. The refused pool is not
    // adopted and stays with the caller, which is why it is deleted by hand at the end.
    QVERIFY(!router->appendGroupConnection(oneWorker(0), second));
    QCOMPARE(logSpy.count(), 1);
    QVERIFY(logSpy.at(0).at(0).toString().endsWith(QStringLiteral(" - DB connection group with priority [0] already exist!")));
    QVERIFY(router->isGroupPriorityExist(0));
    QVERIFY(!router->isGroupPriorityExist(3));
    CAnswerSink sink;
    // No pool has priority 3, so the request is turned down and not passed to another one. The
    // answer list checked below holds just request 2.
    QVERIFY(!router->makeRequest(3, gatewayRequest(&sink, 1)));
    QVERIFY(router->makeRequest(0, gatewayRequest(&sink, 2)));
    QTRY_COMPARE(sink.answers, QStringList{QStringLiteral("2:1:default:ctx")});
    QCOMPARE(router->getConnectionState(), int(DbState_connected));
    // Also destroys the pool the router accepted, as the guarded pointer shows; deleting first
    // here as well would be a mistake.
    CDbHandler::deinitInstance();
    QVERIFY(!CDbHandler::getInstance());
    QVERIFY(!first);
    delete second.data();
}

QTEST_GUILESS_MAIN(TestDbFramework)
#include "tst_db_framework.moc"
