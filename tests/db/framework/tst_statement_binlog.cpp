// A MariaDB server whose binary log is in STATEMENT format keeps REPEATABLE READ: there a pool made
// for several workers runs one request at a time, each alone, and says so; a storm of joins still
// gets one address per device. On any MariaDB the allocation lock lasts until the address is
// committed: two servers on one database allocating at once never hand out one address twice.
#include "../requests/handler_fixture.h"

#include "db/requests/custom_db_pool.h"
#include "db/requests/request_types.h"
#include "db/requests/network/network_records.h"

#include <QSet>

using namespace ZTEST;
using DB_UNI::SDbRequstParams;

namespace {

// The test MariaDB started with --log-bin --binlog-format=STATEMENT (scripts/test-db-servers.sh).
SServer statementServer()
{
    SServer s;
    s.type = QStringLiteral("MYSQL");
    s.host = QString::fromLocal8Bit(qgetenv("ZELO_TEST_MYSQL_STMT_HOST"));
    s.port = qEnvironmentVariableIntValue("ZELO_TEST_MYSQL_STMT_PORT");
    s.user = QString::fromLocal8Bit(qgetenv("ZELO_TEST_MYSQL_STMT_USER"));
    s.password = QString::fromLocal8Bit(qgetenv("ZELO_TEST_MYSQL_STMT_PASSWORD"));
    s.database = QString::fromLocal8Bit(qgetenv("ZELO_TEST_MYSQL_STMT_DB"));
    if (s.host.isEmpty())
        s.port = 0;
    return s;
}

QString deviceEui(int round, int device)
{
    return QStringLiteral("00000000CD%1%2").arg(round, 2, 16, QLatin1Char('0')).arg(device, 4, 16, QLatin1Char('0')).toUpper();
}

class CJoinAnswers : public QObject
{
    Q_OBJECT
public:
    QList<qint64> addresses;  // -1 for an allocation that failed
    int lookups = 0;
public slots:
    void joinLookup(bool, SDbDevRegisterResponseValidate, QVariantList) { ++lookups; }
    void address(bool ok, uint32_t devAddr, QVariantList) { addresses << (ok ? qint64(devAddr) : -1); }
};

}  // namespace

class TestStatementBinlog : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(setUpEnvironment()); }
    void init()
    {
        resetEnvironment();
        CCustomDbConnectionRoutine::groupMaxRequests = 256;
    }
    void cleanupTestCase() { tearDownEnvironment(); }

    void joinStormGivesEachAddressOnce();
    void twoServersAllocateAtOnce();

private:
    void sendJoins(CCustomDbGroupConnectionHandler *pool, CJoinAnswers &answers, int round, int devices);
};

void TestStatementBinlog::sendJoins(CCustomDbGroupConnectionHandler *pool, CJoinAnswers &answers, int round, int devices)
{
    for (int d = 0; d < devices; ++d) {
        const QString eui = deviceEui(round, d);
        SDbDevRegisterRequestValidate join;
        join.devEui = QByteArray::fromHex(eui.toLatin1());
        join.appEui = QByteArray::fromHex("70B3D57ED0000000");
        join.gatewayId = QByteArray::fromHex("AA555A0000000101");
        join.devNonce = uint16_t(d + 1);
        QVERIFY(pool->makeRequest(SDbRequstParams(&answers, QStringLiteral("joinLookup"), Qt::QueuedConnection,
                                                  DB_UNI::DbReq_getRegisterInfoForJoin, {QVariant::fromValue(join)},
                                                  {d})));
        QVERIFY(pool->makeRequest(SDbRequstParams(&answers, QStringLiteral("address"), Qt::QueuedConnection,
                                                  DB_UNI::DbReq_getUniqueDeviceAddresOtaa,
                                                  {QVariant::fromValue<uint32_t>(1), eui}, {d})));
    }
}

// Joins of many devices at once, as the radio side sends them: each device's registration lookup,
// then its address. The lookups of one worker's transaction would read a snapshot taken before
// another worker's allocation was committed.
void TestStatementBinlog::joinStormGivesEachAddressOnce()
{
    CHandlerBackend fixture;
    fixture.type = QStringLiteral("MYSQL");
    fixture.srv = statementServer();
    if (!fixture.srv.available())
        QSKIP("No STATEMENT-binlog test server: ZELO_TEST_MYSQL_STMT_* variables are not set (scripts/test-db-servers.sh)");
    fixture.dbName = QStringLiteral("zelo_s%1").arg(QRandomGenerator::global()->generate() % 100000000);
    writeSettings(externalSettings(fixture.srv, fixture.dbName));
    auto backendTearDown = qScopeGuard([&] { fixture.tearDown(); });

    // As the main pool on a database server: one worker at first, up to four.
    CCustomDbConnection::resetSchemaChecked();
    auto *pool = CCustomDbGroupConnectionHandler::createHandler({0, 1, 4, 600000});
    pool->threadStartedSlot();
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(QTest::qWaitFor([pool] { return pool->getConnectionState() == DB_UNI::DbState_connected; }, 15000));

    QSqlDatabase direct = fixture.direct();
    QVERIFY(direct.isOpen());
    constexpr int rounds = 5;
    constexpr int devices = 100;
    for (int round = 0; round < rounds; ++round) {
        for (int d = 0; d < devices; ++d) {
            QSqlQuery q(direct);
            q.prepare(QStringLiteral("INSERT INTO devices (deveui, appeui) VALUES (?, ?)"));
            q.addBindValue(deviceEui(round, d));
            q.addBindValue(QStringLiteral("70B3D57ED0000000"));
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
    }

    CJoinAnswers answers;
    for (int round = 0; round < rounds; ++round) {
        sendJoins(pool, answers, round, devices);
        QTRY_COMPARE_WITH_TIMEOUT(answers.addresses.size(), (round + 1) * devices, 60000);
    }
    QTRY_COMPARE(answers.lookups, rounds * devices);

    QSet<qint64> distinct;
    for (const qint64 address : std::as_const(answers.addresses)) {
        QVERIFY(address > 0);
        distinct.insert(address);
    }
    QCOMPARE(distinct.size(), rounds * devices);
    QSqlQuery stored(direct);
    QVERIFY(stored.exec(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT devaddrotaa) FROM devices WHERE devaddrotaa > 0")));
    QVERIFY(stored.next());
    QCOMPARE(stored.value(0).toInt(), rounds * devices);
    QCOMPARE(stored.value(1).toInt(), rounds * devices);
    const QStringList warnings = collector.matching(QStringLiteral("WARNING: the binary log is in STATEMENT format"));
    QVERIFY2(!warnings.isEmpty(), "no WARNING about the STATEMENT binary log");
    QVERIFY2(warnings.first().contains(QLatin1String("one at a time")), qPrintable(warnings.first()));
    // The requests ran one at a time: each alone, on one connection.
    QCOMPARE(pool->peakParallelWorkers(), 1);
    QCOMPARE(collector.matching(QStringLiteral("Invalid SQL request")), QStringList());
}

// Two pools on one database, as two server processes: the groups of one hold the allocation lock
// until their COMMIT, so the other's allocation reads the addresses they wrote.
void TestStatementBinlog::twoServersAllocateAtOnce()
{
    CHandlerBackend fixture;
    fixture.type = QStringLiteral("MYSQL");
    fixture.srv = server(QStringLiteral("MYSQL"));
    ZTEST_REQUIRE_SERVER(fixture.srv);
    fixture.dbName = QStringLiteral("zelo_s%1").arg(QRandomGenerator::global()->generate() % 100000000);
    writeSettings(externalSettings(fixture.srv, fixture.dbName));
    auto backendTearDown = qScopeGuard([&] { fixture.tearDown(); });

    CCustomDbConnection::resetSchemaChecked();
    CCustomDbGroupConnectionHandler *pools[2] = {};
    auto poolGuard = qScopeGuard([&] {
        for (auto *pool : pools)
            CDbAbstractGroupConnectionHandler::destroyHandler(pool);
    });
    for (auto *&pool : pools) {
        pool = CCustomDbGroupConnectionHandler::createHandler({0, 1, 4, 600000});
        pool->threadStartedSlot();
        QVERIFY(QTest::qWaitFor([pool] { return pool->getConnectionState() == DB_UNI::DbState_connected; }, 15000));
    }
    QSqlDatabase direct = fixture.direct();
    QVERIFY(direct.isOpen());
    constexpr int devices = 150;
    for (int round = 0; round < 2; ++round) {
        for (int d = 0; d < devices; ++d) {
            QSqlQuery q(direct);
            q.prepare(QStringLiteral("INSERT INTO devices (deveui, appeui) VALUES (?, ?)"));
            q.addBindValue(deviceEui(round, d));
            q.addBindValue(QStringLiteral("70B3D57ED0000000"));
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
    }
    CJoinAnswers answers[2];
    sendJoins(pools[0], answers[0], 0, devices);
    sendJoins(pools[1], answers[1], 1, devices);
    QTRY_COMPARE_WITH_TIMEOUT(answers[0].addresses.size() + answers[1].addresses.size(), 2 * devices, 60000);
    QSet<qint64> distinct;
    for (const CJoinAnswers &a : answers) {
        for (const qint64 address : a.addresses) {
            QVERIFY(address > 0);
            distinct.insert(address);
        }
    }
    QCOMPARE(distinct.size(), 2 * devices);
    QSqlQuery stored(direct);
    QVERIFY(stored.exec(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT devaddrotaa) FROM devices WHERE devaddrotaa > 0")));
    QVERIFY(stored.next());
    QCOMPARE(stored.value(1).toInt(), stored.value(0).toInt());
}

QTEST_MAIN(TestStatementBinlog)
#include "tst_statement_binlog.moc"
