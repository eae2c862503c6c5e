// Storage durability and group commit of the database worker: WAL journal of the internal
// database (no WAL file after a clean stop), answers of a group only after its COMMIT, a failing
// request inside a group with the outcome it has alone, nothing answered lost when the process is
// killed, the take-over of a database left with a WAL file, and a connection lost in mid-group.
#include "../requests/handler_fixture.h"

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "db/requests/custom_db_pool.h"
#include "db/schema/custom_db_connection.h"
#include "db/requests/request_types.h"
#include "db/requests/network/network_records.h"

#include <QElapsedTimer>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <thread>

using namespace ZTEST;
using DB_UNI::SDbRequstParams;

namespace {

const QString serverProgram = QStringLiteral(ZELO_SERVER_BINARY);
constexpr uint32_t blockedFcnt = 777;

SDbFullPacketInfo packetOf(uint32_t fcnt)
{
    SDbFullPacketInfo p;
    p.fcnt = fcnt;
    p.type = QStringLiteral("UNCONF_DATA_UP");
    p.packetStatus = QStringLiteral("SUCCESS");
    p.data = QByteArray(8, 'p');
    p.port = 2;
    p.gatewayId = QStringLiteral("AA555A0000000101");
    p.ts = 1800000000000LL + fcnt;
    p.session.devEui = QByteArray::fromHex("0102030405060708");
    return p;
}

class CReceiver : public QObject
{
    Q_OBJECT
public:
    QStringList answers;
    std::function<void(int)> onAnswer;

public slots:
    void ack(bool ok, QVariantList extra)
    {
        answers << QStringLiteral("%1:%2").arg(extra.value(0).toInt()).arg(ok);
        if (onAnswer)
            onAnswer(extra.value(0).toInt());
    }
    void address(bool ok, uint32_t devAddr, QVariantList extra)
    {
        answers << QStringLiteral("%1:%2").arg(extra.value(0).toInt()).arg(ok ? qint64(devAddr) : -1);
        if (onAnswer)
            onAnswer(extra.value(0).toInt());
    }
    void gateway(SDbBsParameters value, QVariantList extra)
    {
        answers << QStringLiteral("%1:gw%2").arg(extra.value(0).toInt()).arg(value.id);
    }
    void session(bool ok, DB::SDbDevValidResponse value, QVariantList extra)
    {
        answers << QStringLiteral("%1:%2").arg(extra.value(0).toInt()).arg(ok && value.found ? "found" : "missing");
    }
};

SDbRequstParams sessionLookup(QObject *receiver, uint32_t devAddress, int tag)
{
    SDbDevValidRequest lookup;
    lookup.devAddress = devAddress;
    lookup.fcnt = 1;
    return SDbRequstParams(receiver, QStringLiteral("session"), Qt::QueuedConnection, DB_UNI::DbReq_validateDevice,
                           {QVariant::fromValue(lookup)}, {tag});
}

bool addAbpDevice(QSqlDatabase direct, const QString &eui, uint32_t devAddress)
{
    QSqlQuery q(direct);
    q.prepare(QStringLiteral("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, "
                             "fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                             "VALUES (?, ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)"));
    q.addBindValue(eui);
    q.addBindValue(devAddress);
    q.addBindValue(QByteArray(16, '\x11'));
    q.addBindValue(QByteArray(16, '\x22'));
    return q.exec();
}

SDbRequstParams storeRequest(QObject *receiver, uint32_t fcnt)
{
    return SDbRequstParams(receiver, QStringLiteral("ack"), Qt::QueuedConnection, DB_UNI::DbReq_appendDevicePacket,
                           {QVariant::fromValue(packetOf(fcnt))}, {int(fcnt)});
}

QString blockStatement(const QString &backend)
{
    if (backend == QLatin1String("SQLITE"))
        return QStringLiteral("CREATE TRIGGER zt_block BEFORE INSERT ON rawdata WHEN NEW.fcntup = 777 "
                              "BEGIN SELECT RAISE(ABORT, 'packet refused'); END");
    return QStringLiteral("ALTER TABLE rawdata ADD CONSTRAINT zt_block CHECK (fcntup <> 777)");
}

QList<int> storedFcnts(QSqlDatabase db)
{
    QList<int> out;
    QSqlQuery q(QStringLiteral("SELECT fcntup FROM rawdata ORDER BY fcntup"), db);
    while (q.next())
        out << q.value(0).toInt();
    return out;
}

// The writer child of killedProcessLosesNoAnswer: stores packets without end on the internal
// database in `dir` and prints the number of each one whose answer has arrived.
int runWriter(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerSharedMetaTypes();
    QDir::setCurrent(QString::fromLocal8Bit(argv[2]));
    CCustomDbGroupConnectionHandler *pool = CCustomDbGroupConnectionHandler::createHandler({0, 1, 1, 20000});
    pool->threadStartedSlot();
    CReceiver receiver;
    receiver.onAnswer = [](int fcnt) {
        printf("stored %d\n", fcnt);
        fflush(stdout);
    };
    uint32_t next = 1;
    for (;;) {
        while (pool->getQueueSize() < 200)
            pool->makeRequest(storeRequest(&receiver, next++));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// Starts the writer in `dir`, kills it with SIGKILL once `answers` answers are out; `answered`
// gets the numbers answered before the kill. False when the writer did not start or did not end.
bool killWriterAfter(const QString &dir, int answers, QList<int> *answered)
{
    QProcess writer;
    writer.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--writer"), dir});
    if (!writer.waitForStarted())
        return false;
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (out.count("stored ") < answers && clock.elapsed() < 60000 && writer.state() == QProcess::Running) {
        writer.waitForReadyRead(50);
        out += writer.readAllStandardOutput();
    }
    ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
    if (!writer.waitForFinished(10000))
        return false;
    out += writer.readAllStandardOutput();
    for (const QByteArray &line : out.split('\n'))
        if (line.startsWith("stored ") && line.endsWith(QByteArray::number(line.mid(7).toInt())))
            *answered << line.mid(7).toInt();
    return true;
}

// Runs the server in `dir` and stops it once `until` has appeared; `out` gets its console output.
// False when it did not start, `until` never came or it did not end after SIGTERM.
bool runServerUntil(const QString &dir, const QString &until, QString *out)
{
    QProcess proc;
    proc.setWorkingDirectory(dir);
    proc.start(serverProgram, {});
    if (!proc.waitForStarted()) {
        *out = QStringLiteral("server did not start");
        return false;
    }
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    while (!err.contains(until.toUtf8()) && timer.elapsed() < 60000 && proc.state() == QProcess::Running) {
        proc.waitForReadyRead(100);
        err += proc.readAllStandardError();
    }
    const bool seen = err.contains(until.toUtf8());
    ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
    const bool ended = proc.waitForFinished(15000);
    if (!ended)
        proc.kill();
    err += proc.readAllStandardError();
    *out = QString::fromUtf8(err);
    if (!ended)
        *out += QStringLiteral("\nserver did not end after SIGTERM");
    return seen && ended;
}

QVariant scalarOf(QSqlDatabase db, const QString &statement)
{
    QSqlQuery q(statement, db);
    return q.next() ? q.value(0) : QVariant();
}

int runDbScript(const QString &command)
{
    return QProcess::execute(QStringLiteral("bash"), {qEnvironmentVariable("ZELO_TEST_DB_SCRIPT"), command});
}

}  // namespace

class TestGroupCommit : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(setUpEnvironment()); }
    void init()
    {
        resetEnvironment();
        CCustomDbConnectionRoutine::groupMaxRequests = 256;
        CDbAbstractConnection::restartIntervalMs = 1000;
    }
    void cleanupTestCase() { tearDownEnvironment(); }

    void walJournalAndCleanStop();
    void failingRequestInGroup_data() { addBackendRows(); }
    void failingRequestInGroup();
    void answerAfterCommit_data() { addBackendRows(); }
    void answerAfterCommit();
    void lookupSeesEarlierCommits_data() { addBackendRows(); }
    void lookupSeesEarlierCommits();
    void otherCommitsMarkOnSqlite();
    void allocationsShareTheCommit_data() { addBackendRows(); }
    void allocationsShareTheCommit();
    void undoneGroupFreesItsAddress_data() { addBackendRows(); }
    void undoneGroupFreesItsAddress();
    void rerunOfUnknownOutcomeStoresOnce_data() { addBackendRows(); }
    void rerunOfUnknownOutcomeStoresOnce();
    void killedProcessLosesNoAnswer();
    void takeOverOfWalFile_data() { addServerBackendRows(); }
    void takeOverOfWalFile();
    void connectionLostInGroup();
    void groupFailingTwice_data();
    void groupFailingTwice();
    void endsWhileAWorkerIsInItsGroup_data() { addServerBackendRows(); }
    void endsWhileAWorkerIsInItsGroup();
    void purgeInSlices_data() { addBackendRows(); }
    void purgeInSlices();
    void purgeBesideOtherWorkers_data() { addServerBackendRows(); }
    void purgeBesideOtherWorkers();
    void restartReadsNoPacketRows();

private:
    CCustomDbGroupConnectionHandler *startPool(CHandlerBackend &backend, int workers = 1)
    {
        Q_UNUSED(backend);
        CCustomDbConnection::resetSchemaChecked();
        auto *pool = CCustomDbGroupConnectionHandler::createHandler({0, workers, workers, 600000});
        pool->threadStartedSlot();
        return pool;
    }
    // Rows of devices with nothing but their EUI.
    static bool addDevices(QSqlDatabase direct, const QStringList &euis)
    {
        for (const QString &eui : euis) {
            QSqlQuery q(direct);
            q.prepare(QStringLiteral("INSERT INTO devices (deveui) VALUES (?)"));
            q.addBindValue(eui);
            if (!q.exec()) {
                qWarning() << q.lastError().text();
                return false;
            }
        }
        return true;
    }
    static bool waitConnected(CCustomDbGroupConnectionHandler *pool)
    {
        return QTest::qWaitFor([pool] { return pool->getConnectionState() == DB_UNI::DbState_connected; }, 15000);
    }
    // `kept` devices kept 30 days, each with 4 expired and 3 recent packets (counters from 1 on);
    // with `unkept`, one more device without a period and 7 packets.
    static void seedExpiringPackets(QSqlDatabase direct, int kept, bool unkept);
    // The purge first, 20 packet rows (counters 100001 on) right behind it; waits for the purge's
    // end and the 20 answers. `linesAtAnswer`: the purge's device lines seen at each answer.
    void purgeWithRowsBehind(CCustomDbGroupConnectionHandler *pool, CReceiver &receiver, QList<int> &linesAtAnswer,
                             int timeoutMs);
};

void TestGroupCommit::seedExpiringPackets(QSqlDatabase direct, int kept, bool unkept)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 day = 86400000;
    QVERIFY(direct.transaction());
    QSqlQuery device(direct);
    QVERIFY(device.prepare(QStringLiteral("INSERT INTO devices (deveui, datastorageperiod) VALUES (?, ?)")));
    QSqlQuery packet(direct);
    QVERIFY(packet.prepare(QStringLiteral("INSERT INTO rawdata (macbs, deveui, time, fcntup) VALUES ('AA', ?, ?, ?)")));
    int fcnt = 0;
    for (int d = 0; d < kept + (unkept ? 1 : 0); ++d) {
        const QString eui = QStringLiteral("%1").arg(d, 16, 16, QLatin1Char('0')).toUpper();
        device.addBindValue(eui);
        device.addBindValue(d == kept ? 0 : 30);
        QVERIFY2(device.exec(), qPrintable(device.lastError().text()));
        for (int i = 0; i < 7; ++i) {
            packet.addBindValue(eui);
            packet.addBindValue(i < 4 ? now - 40 * day - i : now - day - i);
            packet.addBindValue(++fcnt);
            QVERIFY2(packet.exec(), qPrintable(packet.lastError().text()));
        }
    }
    QVERIFY(direct.commit());
}

void TestGroupCommit::purgeWithRowsBehind(CCustomDbGroupConnectionHandler *pool, CReceiver &receiver,
                                          QList<int> &linesAtAnswer, int timeoutMs)
{
    receiver.onAnswer = [&](int) { linesAtAnswer << collector.matching(QStringLiteral("OPTIMIZE_DB_INFO")).size(); };
    QVERIFY(pool->makeRequest(SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                              DB_UNI::DbReq_startOptimizeDatabase, {false}, {})));
    for (uint32_t i = 1; i <= 20; ++i)
        QVERIFY(pool->makeRequest(storeRequest(&receiver, 100000 + i)));
    QTRY_VERIFY_WITH_TIMEOUT(collector.has(QStringLiteral("Database optimization ended!")), timeoutMs);
    QTRY_COMPARE(receiver.answers.size(), 20);
}

void TestGroupCommit::walJournalAndCleanStop()
{
    QTemporaryDir work;
    QFile settings(work.filePath("settings.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n");
    settings.close();
    QProcess proc;
    proc.setWorkingDirectory(work.path());
    proc.start(serverProgram, {});
    QVERIFY(proc.waitForStarted());
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    while (!err.contains("Started controller") && timer.elapsed() < 60000 && proc.state() == QProcess::Running) {
        proc.waitForReadyRead(100);
        err += proc.readAllStandardError();
    }
    QVERIFY2(err.contains("Started controller"), err.constData());
    // While the server runs, its file is in WAL mode and the WAL file is there.
    QVERIFY(QFile::exists(work.filePath("server.db-wal")));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("walcheck"));
        db.setDatabaseName(work.filePath("server.db"));
        QVERIFY(db.open());
        QCOMPARE(scalarOf(db, QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("walcheck"));
    ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
    QVERIFY(proc.waitForFinished(15000));
    QVERIFY(QFile::exists(work.filePath("server.db")));
    QVERIFY(!QFile::exists(work.filePath("server.db-wal")));
    QVERIFY(!QFile::exists(work.filePath("server.db-shm")));
}

void TestGroupCommit::failingRequestInGroup()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    CDbAbstractConnection::restartIntervalMs = 200;
    auto *pool = startPool(fixture);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(waitConnected(pool));
    QSqlDatabase direct = fixture.direct();
    QSqlQuery q(direct);
    QVERIFY2(q.exec(blockStatement(fixture.type)), qPrintable(q.lastError().text()));

    // The same requests alone (one transaction each) and in one group: the same outcome.
    QStringList outcomes[2];
    for (int mode = 0; mode < 2; ++mode) {
        CCustomDbConnectionRoutine::groupMaxRequests = mode == 0 ? 1 : 256;
        const uint32_t base = 1000 * uint32_t(mode + 1);
        collector.clear();
        const qint64 groupedBefore = CCustomDbConnectionRoutine::groupedRequests.load();
        CReceiver receiver;
        // Queued without the event loop running, so the worker finds them all waiting.
        QVERIFY(pool->makeRequest(storeRequest(&receiver, base + 1)));
        QVERIFY(pool->makeRequest(SDbRequstParams(&receiver, QStringLiteral("gateway"), Qt::QueuedConnection,
                                                  DB_UNI::DbReq_validateGateway, {QByteArray::fromHex("0011223344556677")},
                                                  {int(base + 2)})));
        QVERIFY(pool->makeRequest(storeRequest(&receiver, blockedFcnt)));
        QVERIFY(pool->makeRequest(storeRequest(&receiver, base + 4)));
        // The request behind the failed one waits for the reconnect and is stored then.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.answers.size(), 4, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(pool->getConnectionState(), DB_UNI::DbState_connected, 5000);
        QVERIFY(pool->makeRequest(storeRequest(&receiver, base + 5)));
        QTRY_COMPARE(receiver.answers.size(), 5);
        if (mode == 1)
            QVERIFY(CCustomDbConnectionRoutine::groupedRequests.load() - groupedBefore >= 2);

        QStringList outcome;
        for (const QString &a : std::as_const(receiver.answers)) {
            const int n = a.section(QLatin1Char(':'), 0, 0).toInt();
            const QString id = n >= int(base) ? QStringLiteral("B+%1").arg(n - int(base)) : QString::number(n);
            outcome << id + QLatin1Char(':') + a.section(QLatin1Char(':'), 1);
        }
        for (int fcnt : storedFcnts(direct))
            if (fcnt >= int(base) && fcnt < int(base) + 1000)
                outcome << QStringLiteral("row B+%1").arg(fcnt - int(base));
        outcome << QStringLiteral("failed statements %1").arg(collector.matching(QStringLiteral("Invalid SQL request [INSERT")).size());
        outcome << QStringLiteral("refused %1").arg(collector.matching(QStringLiteral("] Invalid connection to DB")).size());
        outcomes[mode] = outcome;
    }
    QCOMPARE(outcomes[1], outcomes[0]);
    QCOMPARE(outcomes[0], (QStringList{"B+1:1", "B+2:gw0", "777:1", "B+4:1", "B+5:1", "row B+1", "row B+4", "row B+5",
                                       "failed statements 1", "refused 0"}));
    QVERIFY(!storedFcnts(direct).contains(int(blockedFcnt)));
}

void TestGroupCommit::answerAfterCommit()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    auto *pool = startPool(fixture);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(waitConnected(pool));
    QSqlDatabase direct = fixture.direct();
    CReceiver receiver;
    QList<int> unseen;
    receiver.onAnswer = [&](int fcnt) {
        // Read by another connection the moment the answer arrives.
        QSqlQuery q(direct);
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE fcntup = ?"));
        q.addBindValue(fcnt);
        if (!q.exec() || !q.next() || q.value(0).toInt() != 1)
            unseen << fcnt;
    };
    const qint64 groupedBefore = CCustomDbConnectionRoutine::groupedRequests.load();
    for (uint32_t round = 0; round < 3; ++round) {
        for (uint32_t i = 1; i <= 100; ++i)
            QVERIFY(pool->makeRequest(storeRequest(&receiver, round * 100 + i)));
        QTRY_COMPARE(receiver.answers.size(), int(round + 1) * 100);
    }
    QVERIFY(CCustomDbConnectionRoutine::groupedRequests.load() - groupedBefore >= 100);
    QCOMPARE(unseen, QList<int>());
    QCOMPARE(storedFcnts(direct).size(), 300);
}

// A device added by another connection (the users' pool, another program) is found by a lookup
// queued after its commit, though groups of lookups run back to back all the while.
void TestGroupCommit::lookupSeesEarlierCommits()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    const int maxRequests = CCustomDbConnectionRoutine::groupMaxRequests;
    auto limits = qScopeGuard([&] { CCustomDbConnectionRoutine::groupMaxRequests = maxRequests; });
    // Only their time ends the groups.
    CCustomDbConnectionRoutine::groupMaxRequests = 1000000;
    auto *pool = startPool(fixture);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(waitConnected(pool));
    QSqlDatabase direct = fixture.direct();
    constexpr uint32_t seen = 0x26000001;
    QVERIFY(addAbpDevice(direct, QStringLiteral("0000000000000A01"), seen));
    CReceiver receiver;
    const qint64 groupedBefore = CCustomDbConnectionRoutine::groupedRequests.load();
    // Lookups of the known device keep the queue from running dry: a group could go on.
    int queued = 0;
    bool accepted = true;
    const auto feed = [&](int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            for (int i = 0; accepted && i < 20 && pool->getQueueSize() < 100; ++i)
                accepted = pool->makeRequest(sessionLookup(&receiver, seen, ++queued));
            QCoreApplication::processEvents();
        }
    };
    constexpr int added = 10;
    for (int k = 1; k <= added; ++k) {
        feed(30);
        QVERIFY(addAbpDevice(direct, QStringLiteral("0000000000000B%1").arg(k, 2, 10, QLatin1Char('0')), seen + k));
        QVERIFY(pool->makeRequest(sessionLookup(&receiver, seen + k, -k)));
    }
    feed(30);
    QVERIFY(accepted);
    QTRY_COMPARE_WITH_TIMEOUT(receiver.answers.size(), queued + added, 30000);
    QVERIFY(CCustomDbConnectionRoutine::groupedRequests.load() - groupedBefore >= 100);
    for (int k = 1; k <= added; ++k)
        QVERIFY2(receiver.answers.contains(QStringLiteral("%1:found").arg(-k)), qPrintable(QString::number(k)));
    QCOMPARE(receiver.answers.filter(QStringLiteral(":missing")), QStringList());
}

// On SQLite a group goes on taking requests while the mark it read before its BEGIN stands: the
// mark must move with every commit of another connection (which the group's snapshot may miss) and
// never with the group's own open transaction.
void TestGroupCommit::otherCommitsMarkOnSqlite()
{
    CHandlerBackend backend;
    QVERIFY(backend.setUp(QStringLiteral("SQLITE")));
    auto tearDown = qScopeGuard([&] { backend.tearDown(); });
    CCustomDbConnection::resetSchemaChecked();
    CCustomDbConnection connection;
    auto stop = qScopeGuard([&] { connection.threadStoppedSlot(); });
    connection.threadStartedSlot();
    QVERIFY(QTest::qWaitFor([&] { return connection.isDbActive(); }, 15000));
    QSqlDatabase &own = connection.getDb();
    QSqlDatabase direct = backend.direct();
    QVERIFY(direct.open());

    const qint64 start = connection.otherCommitsMark();
    QVERIFY(start >= 0);
    QCOMPARE(connection.otherCommitsMark(), start);
    // Its own writes, not yet committed, move nothing; their commit does (it comes before a BEGIN).
    // Once it has written it holds the write lock: then no other connection can commit at all.
    QVERIFY(own.transaction());
    QVERIFY(!connection.transactionHoldsWriteLock());
    QVERIFY(addDevices(own, {QStringLiteral("0000000000000C01")}));
    QVERIFY(connection.transactionHoldsWriteLock());
    QCOMPARE(connection.otherCommitsMark(), start);
    QVERIFY(own.commit());
    QVERIFY(!connection.transactionHoldsWriteLock());
    const qint64 afterOwn = connection.otherCommitsMark();
    QVERIFY(afterOwn != start);

    // Another connection commits while this one's transaction reads its snapshot.
    QVERIFY(own.transaction());
    const auto devices = [&own] {
        QSqlQuery q(own);
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM devices")) && q.next() ? q.value(0).toInt() : -1;
    };
    const int seen = devices();
    QVERIFY(seen >= 1);
    QCOMPARE(connection.otherCommitsMark(), afterOwn);
    QVERIFY(addDevices(direct, {QStringLiteral("0000000000000C02")}));
    const qint64 afterOther = connection.otherCommitsMark();
    QVERIFY(afterOther != afterOwn);
    QCOMPARE(devices(), seen);  // the snapshot misses it: what the moved mark warns of
    QVERIFY(!connection.transactionHoldsWriteLock());
    QVERIFY(own.rollback());
    QCOMPARE(devices(), seen + 1);
    QCOMPARE(connection.otherCommitsMark(), afterOther);
}

// Address allocations queued together share a group's commit; each answer comes once its address
// is stored, and no address is handed out twice.
void TestGroupCommit::allocationsShareTheCommit()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    constexpr int devices = 60;
    // One worker, then (on the server databases) several: an allocation waits for the COMMIT of
    // the one before it on any worker.
    for (const int workers : {1, 4}) {
        if (workers > 1 && backend == QLatin1String("SQLITE"))
            break;
        // Small groups that leave new lanes to idle workers: every worker takes allocations.
        const int oldShare = CDbAbstractGroupConnectionHandler::takeAlongLaneShare;
        auto shareGuard = qScopeGuard([oldShare] { CDbAbstractGroupConnectionHandler::takeAlongLaneShare = oldShare; });
        if (workers > 1) {
            CDbAbstractGroupConnectionHandler::takeAlongLaneShare = 2;
            CCustomDbConnectionRoutine::groupMaxRequests = 4;
        }
        auto *pool = startPool(fixture, workers);
        auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
        QVERIFY(waitConnected(pool));
        QSqlDatabase direct = fixture.direct();
        const int offset = workers == 1 ? 0 : devices;
        auto euiOf = [offset](int i) {
            return QStringLiteral("0000000000000%1").arg(0x200 + offset + i, 3, 16, QLatin1Char('0')).toUpper();
        };
        QStringList euis;
        for (int i = 0; i < devices; ++i)
            euis << euiOf(i);
        QVERIFY(addDevices(direct, euis));
        CReceiver receiver;
        QList<int> unseen;
        receiver.onAnswer = [&](int i) {
            // Read by another connection the moment the answer arrives.
            QSqlQuery q(direct);
            q.prepare(QStringLiteral("SELECT devaddrotaa FROM devices WHERE deveui = ?"));
            q.addBindValue(euiOf(i));
            if (!q.exec() || !q.next() ||
                QStringLiteral("%1:%2").arg(i).arg(q.value(0).toLongLong()) != receiver.answers.constLast())
                unseen << i;
        };
        const qint64 groupedBefore = CCustomDbConnectionRoutine::groupedRequests.load();
        for (int i = 0; i < devices; ++i) {
            QVERIFY(pool->makeRequest(SDbRequstParams(&receiver, QStringLiteral("address"), Qt::QueuedConnection,
                                                      DB_UNI::DbReq_getUniqueDeviceAddresOtaa,
                                                      {QVariant::fromValue<uint32_t>(1), euiOf(i)}, {i})));
        }
        QTRY_COMPARE(receiver.answers.size(), devices);
        QCOMPARE(unseen, QList<int>());
        QSet<QString> addresses;
        for (const QString &answer : std::as_const(receiver.answers))
            addresses.insert(answer.section(QLatin1Char(':'), 1));
        QCOMPARE(addresses.size(), devices);
        QCOMPARE(scalarOf(direct, QStringLiteral("SELECT COUNT(DISTINCT devaddrotaa), MAX(devaddrotaa) FROM devices "
                                                 "WHERE devaddrotaa > 0"))
                     .toLongLong(),
                 qint64(offset + devices));
        QCOMPARE(scalarOf(direct, QStringLiteral("SELECT MAX(devaddrotaa) FROM devices")).toLongLong(),
                 0x020000FFLL + offset + devices - 1);
        const qint64 grouped = CCustomDbConnectionRoutine::groupedRequests.load() - groupedBefore;
        QVERIFY2(grouped >= devices / 2, qPrintable(QString::number(grouped)));
    }
}

// A group undone by a failing member takes back the address one of its allocations handed out:
// run again, that allocation gets the same lowest free address, and the next one the address after.
void TestGroupCommit::undoneGroupFreesItsAddress()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    CDbAbstractConnection::restartIntervalMs = 200;
    auto *pool = startPool(fixture);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(waitConnected(pool));
    QSqlDatabase direct = fixture.direct();
    const QStringList euis{QStringLiteral("00000000000003A0"), QStringLiteral("00000000000003A1")};
    QVERIFY(addDevices(direct, euis));
    QSqlQuery block(direct);
    QVERIFY2(block.exec(blockStatement(fixture.type)), qPrintable(block.lastError().text()));
    CReceiver receiver;
    const auto allocation = [&](int i) {
        return SDbRequstParams(&receiver, QStringLiteral("address"), Qt::QueuedConnection,
                               DB_UNI::DbReq_getUniqueDeviceAddresOtaa, {QVariant::fromValue<uint32_t>(1), euis.at(i)}, {i});
    };
    // Queued without the event loop running, so the worker finds them all waiting.
    QVERIFY(pool->makeRequest(allocation(0)));
    QVERIFY(pool->makeRequest(storeRequest(&receiver, blockedFcnt)));
    QVERIFY(pool->makeRequest(allocation(1)));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.answers.size(), 3, 5000);
    QCOMPARE(receiver.answers.at(0), QStringLiteral("0:%1").arg(0x020000FF));
    QVERIFY(receiver.answers.contains(QStringLiteral("1:%1").arg(0x02000100)));
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT COUNT(*) FROM devices WHERE devaddrotaa IN (%1, %2)")
                                  .arg(0x020000FF).arg(0x02000100)).toInt(), 2);
}

void TestGroupCommit::rerunOfUnknownOutcomeStoresOnce()
{
    // A packet whose COMMIT's reply was lost runs again marked as perhaps stored: a row already
    // there is not written twice, a missing one is written; alone and inside a group.
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    auto *pool = startPool(fixture);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QSqlDatabase direct = fixture.direct();
    CReceiver receiver;
    QVERIFY(pool->makeRequest(storeRequest(&receiver, 601)));
    QVERIFY(pool->makeRequest(storeRequest(&receiver, 602)));
    QTRY_COMPARE(receiver.answers.size(), 2);
    auto again = [&](uint32_t fcnt) {
        SDbRequstParams r = storeRequest(&receiver, fcnt);
        r.mayHaveRun = true;
        return r;
    };
    QVERIFY(pool->makeRequest(again(601)));
    QTRY_COMPARE(receiver.answers.size(), 3);
    // Queued together: one group of a stored, a missing and a plain packet.
    QVERIFY(pool->makeRequest(again(602)));
    QVERIFY(pool->makeRequest(again(603)));
    QVERIFY(pool->makeRequest(storeRequest(&receiver, 604)));
    QTRY_COMPARE(receiver.answers.size(), 6);
    QCOMPARE(receiver.answers, (QStringList{"601:1", "602:1", "601:1", "602:1", "603:1", "604:1"}));
    QCOMPARE(storedFcnts(direct), (QList<int>{601, 602, 603, 604}));
}

void TestGroupCommit::killedProcessLosesNoAnswer()
{
    QTemporaryDir work;
    QFile settings(work.filePath("settings.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.close();
    QList<int> answered;
    QVERIFY(killWriterAfter(work.path(), 1500, &answered));
    QVERIFY2(answered.size() >= 1500, qPrintable(QString::number(answered.size())));
    // The process died without closing its database: the WAL file is still there.
    QVERIFY(QFile::exists(work.filePath("server.db-wal")));
    QList<int> stored;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("killcheck"));
        db.setDatabaseName(work.filePath("server.db"));
        QVERIFY(db.open());
        stored = storedFcnts(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("killcheck"));
    const QSet<int> storedSet(stored.begin(), stored.end());
    QList<int> lost;
    for (int fcnt : answered)
        if (!storedSet.contains(fcnt))
            lost << fcnt;
    QCOMPARE(lost, QList<int>());
}

void TestGroupCommit::takeOverOfWalFile()
{
    QFETCH(QString, backend);
    const SServer srv = server(backend);
    ZTEST_REQUIRE_SERVER(srv);
    QTemporaryDir work;
    QFile settings(work.filePath("settings.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.close();
    // An internal database whose last writes are still in its WAL file.
    QList<int> answered;
    QVERIFY(killWriterAfter(work.path(), 800, &answered));
    QVERIFY(answered.size() >= 800);
    QVERIFY(QFile::exists(work.filePath("server.db-wal")));
    int packets = 0;
    {
        // Counted on a copy, so that the original keeps its WAL file.
        QTemporaryDir copy;
        QVERIFY(QFile::copy(work.filePath("server.db"), copy.filePath("server.db")));
        QVERIFY(QFile::copy(work.filePath("server.db-wal"), copy.filePath("server.db-wal")));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("copycheck"));
        db.setDatabaseName(copy.filePath("server.db"));
        QVERIFY(db.open());
        packets = scalarOf(db, QStringLiteral("SELECT COUNT(*) FROM rawdata")).toInt();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("copycheck"));
    QVERIFY(packets >= 800);

    const QString dbName = QStringLiteral("zelo_wal%1").arg(QRandomGenerator::global()->generate() % 100000000);
    auto dropGuard = qScopeGuard([&] { dropDatabases(srv, {dbName}); });
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n");
    settings.write(externalSettings(srv, dbName).toUtf8());
    settings.close();
    QString out;
    QVERIFY2(runServerUntil(work.path(), QStringLiteral("Data migration is finished"), &out), qPrintable(out));
    QVERIFY2(out.contains("INFO: local database detected. Data migration is finished"), qPrintable(out));
    QVERIFY2(!out.contains("unsuccessfully"), qPrintable(out));
    QVERIFY(!QFile::exists(work.filePath("server.db")));
    QVERIFY(!QFile::exists(work.filePath("server.db-wal")));
    QVERIFY(!QFile::exists(work.filePath("server.db-shm")));
    QVERIFY(QFile::exists(work.filePath("server_backup.db")));
    QVERIFY(!QFile::exists(work.filePath("server_backup.db-wal")));
    QVERIFY(!QFile::exists(work.filePath("server_backup.db-shm")));
    QSqlDatabase dest = openDirect(srv, dbName);
    QCOMPARE(scalarOf(dest, QStringLiteral("SELECT COUNT(*) FROM rawdata")).toInt(), packets);
    QCOMPARE(scalarOf(dest, QStringLiteral("SELECT COUNT(DISTINCT fcntup) FROM rawdata")).toInt(), packets);
    closeDirect(dest);
}

void TestGroupCommit::connectionLostInGroup()
{
    if (qEnvironmentVariableIsEmpty("ZELO_TEST_DB_SCRIPT"))
        QSKIP("ZELO_TEST_DB_SCRIPT not set (scripts/test-db-servers.sh)");
    CHandlerBackend backend;
    if (!backend.setUp(QStringLiteral("POSTGRESQL")))
        QSKIP("No test database server: ZELO_TEST_* variables are not set (scripts/test-db-servers.sh)");
    auto backendTearDown = qScopeGuard([&] { backend.tearDown(); });
    CDbAbstractConnection::restartIntervalMs = 200;
    auto *pool = startPool(backend);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(waitConnected(pool));
    struct SRestartGuard
    {
        bool stopped = false;
        ~SRestartGuard()
        {
            if (stopped)
                runDbScript(QStringLiteral("pg-start"));
        }
    } guard;

    CReceiver receiver;
    QList<int> answered;
    receiver.onAnswer = [&](int fcnt) { answered << fcnt; };
    std::atomic<bool> stopDone{false};
    std::thread stopper;
    uint32_t next = 1;
    QElapsedTimer clock;
    clock.start();
    // Requests keep coming while the server is stopped under the worker.
    while (clock.elapsed() < 30000) {
        while (pool->getQueueSize() < 300 && next <= 6000)
            pool->makeRequest(storeRequest(&receiver, next++));
        if (answered.size() >= 500 && !guard.stopped) {
            guard.stopped = true;
            stopper = std::thread([&stopDone] {
                runDbScript(QStringLiteral("pg-stop"));
                stopDone.store(true);
            });
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (stopDone.load() && next > 6000)
            break;
    }
    if (stopper.joinable())
        stopper.join();
    QVERIFY(guard.stopped);
    QTRY_VERIFY_WITH_TIMEOUT(pool->getConnectionState() != DB_UNI::DbState_connected, 5000);
    const int failedAlone = collector.matching(QStringLiteral("Invalid SQL request [INSERT")).size();
    QCOMPARE(runDbScript(QStringLiteral("pg-start")), 0);
    guard.stopped = false;

    // The worker reconnects and stores again.
    QTRY_COMPARE_WITH_TIMEOUT(pool->getConnectionState(), DB_UNI::DbState_connected, 10000);
    QVERIFY(pool->makeRequest(storeRequest(&receiver, 999999)));
    QTRY_VERIFY_WITH_TIMEOUT(answered.contains(999999), 10000);

    QSqlDatabase direct = backend.direct();
    const QList<int> stored = storedFcnts(direct);
    QVERIFY(stored.contains(999999));
    const QSet<int> storedSet(stored.begin(), stored.end());
    int answeredNotStored = 0;
    for (int fcnt : std::as_const(answered))
        if (!storedSet.contains(fcnt))
            ++answeredNotStored;
    // Only a request that ran alone after its statement failed is answered without its row.
    QVERIFY2(answeredNotStored <= failedAlone,
             qPrintable(QStringLiteral("%1 answered without their row, %2 failed alone").arg(answeredNotStored).arg(failedAlone)));
    QVERIFY(answered.size() > 500);
}

void TestGroupCommit::groupFailingTwice_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("lostInRerun");
    for (const char *backend : {"MYSQL", "POSTGRESQL"}) {
        QTest::addRow("%s, connection lost in the rerun", backend) << QString::fromLatin1(backend) << true;
        QTest::addRow("%s, connection lost in the failing one's lone run", backend) << QString::fromLatin1(backend)
                                                                                  << false;
    }
}

// A member fails, so the group runs again without it and then the failing one alone; the
// connection is lost in the rerun (the group fails twice) or in that lone run. Whatever did not
// run goes back to the queue in its order, and after the reconnect each is stored once, in that
// order: the failing one too, and the link sample among them as one row.
void TestGroupCommit::groupFailingTwice()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    QFETCH(bool, lostInRerun);
    CDbAbstractConnection::restartIntervalMs = 200;
    // The group must reach 777 however slowly its statements run (a sanitizer build): its time
    // limit would otherwise end it early, and 702 would never run twice.
    CCustomDbConnectionRoutine::groupMaxMs = 5000;
    auto restoreGroupTime = qScopeGuard([] { CCustomDbConnectionRoutine::groupMaxMs = 20; });
    auto *pool = startPool(fixture);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(waitConnected(pool));
    QSqlDatabase direct = fixture.direct();
    // Counted outside the transactions: 777 is refused the first time, and the connection kills
    // itself at 702's second insert or at 777's second one.
    const int rerunKill = lostInRerun ? 2 : 0;
    const int failingKill = lostInRerun ? 0 : 2;
    QStringList setup;
    if (fixture.type == QLatin1String("POSTGRESQL")) {
        setup << QStringLiteral("CREATE SEQUENCE zt_rerun") << QStringLiteral("CREATE SEQUENCE zt_failing")
              << QStringLiteral("CREATE FUNCTION zt_guard() RETURNS trigger AS $$ DECLARE n bigint; BEGIN "
                                "IF NEW.fcntup = 702 THEN n := nextval('zt_rerun'); IF n = %1 THEN "
                                "PERFORM pg_terminate_backend(pg_backend_pid()); END IF; END IF; "
                                "IF NEW.fcntup = 777 THEN n := nextval('zt_failing'); IF n = 1 THEN "
                                "RAISE EXCEPTION 'packet refused'; END IF; IF n = %2 THEN "
                                "PERFORM pg_terminate_backend(pg_backend_pid()); END IF; END IF; "
                                "RETURN NEW; END $$ LANGUAGE plpgsql")
                     .arg(rerunKill)
                     .arg(failingKill)
              << QStringLiteral("CREATE TRIGGER zt_guard BEFORE INSERT ON rawdata FOR EACH ROW EXECUTE FUNCTION zt_guard()");
    } else {
        setup << QStringLiteral("CREATE SEQUENCE zt_rerun") << QStringLiteral("CREATE SEQUENCE zt_failing")
              << QStringLiteral("CREATE TRIGGER zt_guard BEFORE INSERT ON rawdata FOR EACH ROW BEGIN DECLARE n BIGINT; "
                                "IF NEW.fcntup = 702 THEN SET n = NEXTVAL(zt_rerun); IF n = %1 THEN "
                                "KILL CONNECTION_ID(); END IF; END IF; "
                                "IF NEW.fcntup = 777 THEN SET n = NEXTVAL(zt_failing); IF n = 1 THEN "
                                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'packet refused'; END IF; IF n = %2 THEN "
                                "KILL CONNECTION_ID(); END IF; END IF; END")
                     .arg(rerunKill)
                     .arg(failingKill);
    }
    for (const QString &statement : std::as_const(setup)) {
        QSqlQuery q(direct);
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));
    }

    QSignalSpy states(pool, &CDbAbstractGroupConnectionHandler::connectStateChanged);
    CReceiver receiver;
    SDeviceGwQualityInfo sample;
    sample.devEui = QStringLiteral("0102030405060708");
    sample.gatewayId = QStringLiteral("AA555A0000000101");
    sample.rssi = -70;
    sample.snr = 4.5;
    sample.ts = 1800000000000LL;
    // Queued without the event loop running, so the worker finds them all waiting: one group of
    // the sample and 701..703, ended by 777; 704 waits behind it.
    QVERIFY(pool->makeRequest(SDbRequstParams(&receiver, QStringLiteral("ack"), Qt::QueuedConnection,
                                              DB_UNI::DbReq_updateCoverageMap, {QVariant::fromValue(sample)}, {700})));
    for (uint32_t fcnt : {701u, 702u, 703u, blockedFcnt, 704u})
        QVERIFY(pool->makeRequest(storeRequest(&receiver, fcnt)));

    QTRY_COMPARE_WITH_TIMEOUT(receiver.answers.size(), 6, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(pool->getConnectionState(), DB_UNI::DbState_connected, 5000);
    // The connection was lost on the way.
    bool lost = false;
    for (const QList<QVariant> &state : std::as_const(states))
        lost = lost || !state.value(0).toBool();
    QVERIFY(lost);
    // Nothing more comes later (no line marks it: a pause).
    QTest::qWait(500);
    QCOMPARE(receiver.answers, (QStringList{"700:1", "701:1", "702:1", "703:1", "777:1", "704:1"}));
    QList<int> byInsertion;
    QSqlQuery rows(QStringLiteral("SELECT fcntup FROM rawdata ORDER BY id"), direct);
    while (rows.next())
        byInsertion << rows.value(0).toInt();
    QCOMPARE(byInsertion, (QList<int>{701, 702, 703, 777, 704}));
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT COUNT(*) FROM coveragemap")).toInt(), 1);
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT rssi FROM coveragemap")).toInt(), -70);
}

// The pool ends while its worker is in a group: after a member the worker looks up the pool's
// list of workers to take the next one, and the pool, ending, waits for the worker.
void TestGroupCommit::endsWhileAWorkerIsInItsGroup()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    // The group goes on past 801's slow statement.
    CCustomDbConnectionRoutine::groupMaxMs = 5000;
    auto restoreGroupTime = qScopeGuard([] { CCustomDbConnectionRoutine::groupMaxMs = 20; });
    auto *pool = startPool(fixture);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(waitConnected(pool));
    QSqlDatabase direct = fixture.direct();
    QStringList setup;
    if (fixture.type == QLatin1String("POSTGRESQL")) {
        setup << QStringLiteral("CREATE FUNCTION zt_slow() RETURNS trigger AS $$ BEGIN IF NEW.fcntup = 801 THEN "
                                "PERFORM pg_sleep(1); END IF; RETURN NEW; END $$ LANGUAGE plpgsql")
              << QStringLiteral("CREATE TRIGGER zt_slow BEFORE INSERT ON rawdata FOR EACH ROW EXECUTE FUNCTION zt_slow()");
    } else {
        setup << QStringLiteral("CREATE TRIGGER zt_slow BEFORE INSERT ON rawdata FOR EACH ROW BEGIN "
                                "IF NEW.fcntup = 801 THEN DO SLEEP(1); END IF; END");
    }
    for (const QString &statement : std::as_const(setup)) {
        QSqlQuery q(direct);
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));
    }
    CReceiver receiver;
    for (uint32_t fcnt : {801u, 802u, 803u})
        QVERIFY(pool->makeRequest(storeRequest(&receiver, fcnt)));
    // The worker is in 801's statement; 802 and 803 wait behind it.
    QTest::qWait(300);
    QCOMPARE(pool->getQueueSize(), 2);

    // A pool that never ends leaves nothing to report to: the test process ends with the failure.
    std::atomic<bool> ended{false};
    std::thread watchdog([&ended] {
        for (int i = 0; i < 300 && !ended.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ended.load()) {
            std::fprintf(stderr, "FAIL: the pool did not end within 15 s while its worker was in a group\n");
            std::_Exit(1);
        }
    });
    poolGuard.dismiss();
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
    ended.store(true);
    watchdog.join();
}

void TestGroupCommit::purgeInSlices()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine::purgeSliceDevices = 10;
    auto restoreSlices = qScopeGuard([] { CCustomDbConnectionRoutine::purgeSliceDevices = 16; });
    auto *pool = startPool(fixture);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(waitConnected(pool));
    QSqlDatabase direct = fixture.direct();

    // 200 devices kept 30 days, each with 4 expired and 3 recent packets; one device without a period.
    seedExpiringPackets(direct, 200, true);
    if (QTest::currentTestFailed())
        return;

    // The purge first, radio requests right behind it: they are answered before it has ended.
    CReceiver receiver;
    QList<int> purgeLinesAtAnswer;
    purgeWithRowsBehind(pool, receiver, purgeLinesAtAnswer, 60000);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(purgeLinesAtAnswer.first() < 200, qPrintable(QString::number(purgeLinesAtAnswer.first())));

    // The outcome of the whole purge: every expired packet of a device with a period is gone.
    const QStringList lines = collector.matching(QStringLiteral("OPTIMIZE_DB_INFO"));
    QCOMPARE(lines.size(), 200);
    for (int d = 0; d < 200; ++d) {
        const QString expected = QStringLiteral("for device [") + QStringLiteral("%1").arg(d, 16, 16, QLatin1Char('0')).toUpper() +
                                 QStringLiteral("] has been deleted [4] data packets. Days[30]");
        QVERIFY2(lines.at(d).contains(expected), qPrintable(lines.at(d) + QStringLiteral(" / ") + expected));
    }
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE fcntup <= 100000")).toInt(), 200 * 3 + 7);
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE fcntup > 100000")).toInt(), 20);
    QVERIFY(collector.matching(QStringLiteral("Invalid SQL request")).isEmpty());
}

// With several workers the purge runs on one of them and the radio requests sent after it run on
// the others meanwhile, not one by one between the purge's steps.
void TestGroupCommit::purgeBesideOtherWorkers()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    auto *pool = startPool(fixture, 2);
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(waitConnected(pool));
    QSqlDatabase direct = fixture.direct();

    // 2,000 devices kept 30 days, each with 4 expired and 3 recent packets: a purge of 2,000 steps
    // or so of device batches, long enough to run beside.
    constexpr int devices = 2000;
    seedExpiringPackets(direct, devices, false);
    if (QTest::currentTestFailed())
        return;

    CReceiver receiver;
    QList<int> purgeLinesAtAnswer;
    purgeWithRowsBehind(pool, receiver, purgeLinesAtAnswer, 120000);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(purgeLinesAtAnswer.first() < devices, qPrintable(QString::number(purgeLinesAtAnswer.first())));
    // The second worker ran while the purge did (with the purge holding the group, only its own
    // worker ever ran: 1).
    QCOMPARE(pool->peakParallelWorkers(), 2);

    QCOMPARE(collector.matching(QStringLiteral("OPTIMIZE_DB_INFO")).size(), devices);
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE fcntup <= 100000")).toInt(), devices * 3);
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE fcntup > 100000")).toInt(), 20);
    QVERIFY(collector.matching(QStringLiteral("Invalid SQL request")).isEmpty());
}

// A start on an existing PostgreSQL database does not scan the packet table.
void TestGroupCommit::restartReadsNoPacketRows()
{
    CHandlerBackend fixture;
    if (!fixture.setUp(QStringLiteral("POSTGRESQL")))
        QSKIP("No test database server: ZELO_TEST_* variables are not set (scripts/test-db-servers.sh)");
    auto backendTearDown = qScopeGuard([&] { fixture.tearDown(); });
    CCustomDbConnectionRoutine *first = nullptr;
    QVERIFY(fixture.startWorker(&first));
    CDbAbstractConnectionRoutine::destroyHandler(first);
    fixture.workers.clear();
    QSqlDatabase direct = fixture.direct();
    QSqlQuery q(direct);
    QVERIFY(q.exec(QStringLiteral("INSERT INTO rawdata (macbs, deveui, time, fcntup) SELECT 'AA', 'BB', x, x FROM "
                                  "generate_series(1, 2000) x")));
    // Counters of ended sessions are published within a second or so.
    auto seqScans = [&direct]() {
        QSqlQuery s(direct);
        s.exec(QStringLiteral("SELECT pg_stat_clear_snapshot()"));
        s.exec(QStringLiteral("SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'rawdata'"));
        return s.next() ? s.value(0).toLongLong() : -1;
    };
    // PostgreSQL gives no notice when an ended session's counters are in: a bounded wait, so that
    // the baseline holds the first start's scans.
    QTest::qWait(1500);
    const qint64 before = seqScans();
    QVERIFY(before >= 0);
    // A restart: the schema is checked again by a new connection.
    CCustomDbConnection::resetSchemaChecked();
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QCOMPARE(worker->getConnectionState(), DB_UNI::DbState_connected);
    CDbAbstractConnectionRoutine::destroyHandler(worker);
    fixture.workers.clear();
    // Negative check: give the restart's counters the same bounded time to be published.
    QTest::qWait(1500);
    QCOMPARE(seqScans(), before);
}

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--writer") == 0)
        return runWriter(argc, argv);
    QCoreApplication app(argc, argv);
    TestGroupCommit test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_group_commit.moc"
