// The running server through restarts of its PostgreSQL or MariaDB database: uplinks from a
// simulated gateway (frames built with OpenSSL) are acknowledged throughout, wait for the
// database and are stored once it is back; a longer outage cancels the oldest requests only;
// a WebSocket command sent meanwhile is answered afterwards. The internal SQLite database never
// makes anything wait.
#include "../db_test_support.h"
#include "../../lorawan/class_a_frames.h"
#include "../../webapi/api_backend.h"
#include "support/gateway_simulator.h"
#include "support/progress_wait.h"
#include "support/websocket_client.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <functional>
#include <map>
#include <memory>

using namespace ZTEST;

namespace {

const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray gwEui = QByteArray::fromHex("AA555A00000000E1");
constexpr uint32_t firstAddr = 0x26020000;
constexpr int deviceCount = 1400;

QString devEui(int i)
{
    return QStringLiteral("00000000%1").arg(i, 8, 16, QLatin1Char('0')).toUpper();
}

qint64 residentKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// One running server on one backend with its simulated gateway, kept for the whole run.
struct SOutageServer
{
    CApiBackend b;
    std::unique_ptr<CGatewaySimulator> gw;
    QString stopCommand;   // of scripts/test-db-servers.sh
    QString startCommand;
    bool stopped = false;
};

// What one run of uplinks saw.
struct SDriveResult
{
    int sent = 0;
    int acked = 0;
    qint64 longestAckGapMs = 0;  // while datagrams were being sent
    bool scriptsOk = true;
};

}  // namespace

class TestDbOutage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void uplinksKeptThroughRestart_data();
    void uplinksKeptThroughRestart();
    void longOutageCancelsOldest_data();
    void longOutageCancelsOldest();
    void internalDatabaseNeverWaits();

private:
    static void backendRows();
    // The server on `backend` ("postgres" or "mariadb"), started and seeded at its first use.
    SOutageServer *serverFor(const QString &backend);
    bool seed(CApiBackend &b, int devices);
    bool reopenDirect(SOutageServer &s);
    int script(const QString &command) { return QProcess::execute("bash", {scriptPath, command}); }
    // Sends `count` uplinks at `perSecond`, devices from `firstDevice` on, each with counter
    // `fcnt`; the database is stopped after `stopAfterMs` (already when negative) and started
    // `downMs` after that; `whileDown` runs once the stop has finished.
    SDriveResult drive(SOutageServer &s, int firstDevice, int count, int perSecond, uint32_t fcnt, int stopAfterMs,
                       int downMs, std::function<void()> whileDown = {});
    // Adds the acknowledgements that came meanwhile to `acked`; returns it.
    int countAcks(SOutageServer &s, int &acked);
    static QString cancelledKinds(CWsServer &ws, int from);

    QString scriptPath;
    std::map<QString, std::unique_ptr<SOutageServer>> servers;
};

void TestDbOutage::initTestCase()
{
    scriptPath = qEnvironmentVariable("ZELO_TEST_DB_SCRIPT");
}

void TestDbOutage::cleanupTestCase()
{
    for (auto &entry : servers) {
        if (entry.second->stopped)
            script(entry.second->startCommand);
        entry.second->gw.reset();
    }
    servers.clear();
}

void TestDbOutage::cleanup()
{
    // A failed case leaves the servers' logs where ZELO_TEST_OUTAGE_LOGS points.
    const QString dir = qEnvironmentVariable("ZELO_TEST_OUTAGE_LOGS");
    if (!QTest::currentTestFailed() || dir.isEmpty())
        return;
    for (auto &entry : servers) {
        QFile f(QDir(dir).filePath(entry.first + QStringLiteral(".log")));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(entry.second->b.ws.output().toUtf8());
    }
}

void TestDbOutage::backendRows()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("postgres") << QStringLiteral("postgres");
    QTest::newRow("mariadb") << QStringLiteral("mariadb");
}

bool TestDbOutage::seed(CApiBackend &b, int devices)
{
    if (!b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {QString::fromLatin1(gwEui.toHex().toUpper())}))
        return false;
    if (!insertAbpDevices(b.db, devices, devEui, firstAddr, abpKeys.nwk, abpKeys.app))
        return false;
    return b.exec("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, "
                  "consoleen) VALUES ('alice', ?, 'get_data', 1, 0, 0, 0, 0)",
                  {QString::fromLatin1(QCryptographicHash::hash("a", QCryptographicHash::Md5).toHex())});
}

SOutageServer *TestDbOutage::serverFor(const QString &backend)
{
    auto it = servers.find(backend);
    if (it != servers.end())
        return it->second.get();
    auto s = std::make_unique<SOutageServer>();
    const bool pg = backend == QLatin1String("postgres");
    s->stopCommand = pg ? QStringLiteral("pg-stop") : QStringLiteral("mysql-stop");
    s->startCommand = pg ? QStringLiteral("pg-start") : QStringLiteral("mysql-start");
    if (!s->b.start(backend) || !seed(s->b, deviceCount))
        return nullptr;
    s->gw = std::make_unique<CGatewaySimulator>(gwEui, s->b.udpPort);
    // The gateway is checked once with the database up.
    const uint16_t pull = s->gw->sendPullData();
    if (!s->gw->waitFor(CGatewaySimulator::PullAck, pull))
        return nullptr;
    return servers.emplace(backend, std::move(s)).first->second.get();
}

bool TestDbOutage::reopenDirect(SOutageServer &s)
{
    if (s.b.db.isValid())
        closeDirect(s.b.db);
    s.b.db = openDirect(s.b.external, s.b.dbName);
    return s.b.db.isOpen();
}

SDriveResult TestDbOutage::drive(SOutageServer &s, int firstDevice, int count, int perSecond, uint32_t fcnt,
                                 int stopAfterMs, int downMs, std::function<void()> whileDown)
{
    SDriveResult r;
    QProcess stopper, starter;
    QElapsedTimer clock;
    clock.start();
    qint64 downSince = stopAfterMs < 0 ? 0 : -1;
    bool started = false;
    qint64 lastAck = 0;
    auto takeAcks = [&](int waitMs) {
        for (const auto &d : s.gw->drain(waitMs)) {
            if (d.type != CGatewaySimulator::PushAck)
                continue;
            ++r.acked;
            const qint64 now = clock.elapsed();
            if (r.sent < count)
                r.longestAckGapMs = qMax(r.longestAckGapMs, now - lastAck);
            lastAck = now;
        }
    };
    for (int i = 0; i < count || (downSince >= 0 && !started) || starter.state() != QProcess::NotRunning;) {
        const qint64 now = clock.elapsed();
        if (i < count && now >= qint64(i) * 1000 / perSecond) {
            const QByteArray phy = dataUplink(0x40, firstAddr + uint32_t(firstDevice + i), 0x00, fcnt, 1,
                                              QByteArray::number(i), abpKeys);
            s.gw->sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 5.0, 1000000 + i * 1000)}));
            if (r.sent == 0)
                lastAck = now;
            ++r.sent;
            ++i;
        }
        if (!s.stopped && downSince < 0 && now >= stopAfterMs) {
            stopper.start("bash", {scriptPath, s.stopCommand});
            s.stopped = true;
            downSince = now;
        }
        if (downSince >= 0 && stopper.state() == QProcess::NotRunning && whileDown) {
            whileDown();
            whileDown = {};
        }
        if (downSince >= 0 && !started && stopper.state() == QProcess::NotRunning && now - downSince >= downMs) {
            starter.start("bash", {scriptPath, s.startCommand});
            started = true;
        }
        takeAcks(0);
        QTest::qWait(2);
        if (clock.elapsed() > 120000)
            break;
    }
    stopper.waitForFinished(30000);
    starter.waitForFinished(30000);
    r.scriptsOk = (stopAfterMs < 0 || stopper.exitCode() == 0) && starter.exitCode() == 0;
    s.stopped = false;
    return r;
}

int TestDbOutage::countAcks(SOutageServer &s, int &acked)
{
    for (const auto &d : s.gw->drain(20))
        acked += d.type == CGatewaySimulator::PushAck;
    return acked;
}

QString TestDbOutage::cancelledKinds(CWsServer &ws, int from)
{
    static const QRegularExpression kind(QStringLiteral("cancelling old request\\[(\\d+)\\]"));
    QMap<int, int> counts;
    const QStringList lines = ws.proc.lines();
    for (int i = from; i < lines.size(); ++i) {
        const auto m = kind.match(lines.at(i));
        if (m.hasMatch())
            ++counts[m.captured(1).toInt()];
    }
    QStringList out;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        out << QStringLiteral("kind %1: %2").arg(it.key()).arg(it.value());
    return out.join(QStringLiteral(", "));
}

// The outage server of the row's backend; skips when no database servers run.
#define OUTAGE_SERVER_OR_SKIP(s)                                                                          \
    QFETCH(QString, backend);                                                                             \
    if (scriptPath.isEmpty())                                                                             \
        QSKIP("ZELO_TEST_DB_SCRIPT is not set (scripts/test-db-servers.sh)");                             \
    SOutageServer *s = serverFor(backend);                                                                \
    if (!s && !server(backend == QLatin1String("postgres") ? "POSTGRESQL" : "MYSQL").available())         \
        QSKIP("No test database server (scripts/test-db-servers.sh)");                                    \
    QVERIFY(s)

void TestDbOutage::uplinksKeptThroughRestart_data()
{
    backendRows();
}

void TestDbOutage::uplinksKeptThroughRestart()
{
    OUTAGE_SERVER_OR_SKIP(s);
    CWsServer &ws = s->b.ws;
    const int from = ws.mark();
    CTestWsClient alice;
    QVERIFY(alice.open(ws.wsPort));

    // 500 uplinks at 50/s, one per device; the database is down for 5 s after 2 s. A login of a
    // database user is sent while it is down.
    SDriveResult r = drive(*s, 0, 500, 50, 7, 2000, 5000, [&] {
        alice.send(QJsonObject{{"cmd", "auth_req"}, {"login", "alice"}, {"password", "a"}, {"uuid", "during"}});
    });
    QVERIFY(r.scriptsOk);
    QVERIFY2(ws.waitForText("Connection to DB is lost, requests wait for it", 10000, from), qPrintable(ws.output().right(3000)));
    QVERIFY(ws.waitForText("Connection to DB is back, ", 30000, from));

    // The command sent while the database was down is answered now.
    const QJsonObject late = alice.waitForCmd("auth_resp", 30000);
    QVERIFY2(late.value("status").toBool(), qPrintable(QJsonDocument(late).toJson()));
    QCOMPARE(late.value("uuid").toString(), QStringLiteral("during"));

    // Every datagram was acknowledged, without a pause while the database was down.
    QTRY_COMPARE_WITH_TIMEOUT(countAcks(*s, r.acked), r.sent, 30000);
    QVERIFY2(r.longestAckGapMs < 1500, qPrintable(QString::number(r.longestAckGapMs)));

    QVERIFY(reopenDirect(*s));
    QTRY_COMPARE_WITH_TIMEOUT(s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=7").toInt(), 500, 60000);
    QCOMPARE(s->b.value("SELECT COUNT(DISTINCT deveui) FROM rawdata WHERE fcntup=7").toInt(), 500);
    QVERIFY2(ws.proc.countLines("Request queue is too big", from) == 0, qPrintable(cancelledKinds(ws, from)));
    QCOMPARE(ws.proc.countLines("Invalid connection to DB", from), 0);
    // Every connection that was lost says it is back (the last of them may still be reconnecting,
    // slowly on a machine full of other tests).
    QTRY_COMPARE_WITH_TIMEOUT(ws.proc.countLines("Connection to DB is lost, requests wait for it", from),
                              ws.proc.countLines("Connection to DB is back, ", from), 30000);
    // Nothing more comes in later (no line marks it: a pause): stored exactly once.
    QTest::qWait(1000);
    QCOMPARE(s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=7").toInt(), 500);
}

void TestDbOutage::longOutageCancelsOldest_data()
{
    backendRows();
}

void TestDbOutage::longOutageCancelsOldest()
{
    OUTAGE_SERVER_OR_SKIP(s);
    CWsServer &ws = s->b.ws;
    const int from = ws.mark();
    const qint64 before = residentKb(ws.pid());
    // 800 uplinks of devices not seen yet at 100/s while the database is down for 9 s: more
    // lookups wait than the queue holds.
    QCOMPARE(script(s->stopCommand), 0);
    s->stopped = true;
    SDriveResult r = drive(*s, 600, 800, 100, 9, -1, 9000, {});
    QVERIFY(r.scriptsOk);
    const qint64 peak = residentKb(ws.pid());
    QVERIFY(ws.waitForText("Connection to DB is back, ", 30000, from));
    // The datagrams were acknowledged all the same.
    QTRY_COMPARE_WITH_TIMEOUT(countAcks(*s, r.acked), r.sent, 30000);
    QVERIFY(ws.proc.countLines("Request queue is too big, cancelling old request[", from) >= r.sent - 499);
    QCOMPARE(ws.proc.countLines("Invalid connection to DB", from), 0);

    QVERIFY(reopenDirect(*s));
    // The newest uplinks are stored; the oldest lookups were cancelled.
    QTRY_VERIFY_WITH_TIMEOUT(s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=9").toInt() >= 100, 60000);
    // Later lookups may still be stored, at the pace of the machine; no line marks the last one:
    // the rows and the server's lines are read until they have stood still for 3 s.
    const SProgressOutcome settled = waitWhileProgressing(
        [] { return false; },
        [&] {
            return s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=9").toString() + QLatin1Char('/') +
                   QString::number(ws.proc.lines().size());
        },
        SProgressLimits{3000, 120000, 250});
    QVERIFY2(settled.stalled, qPrintable(settled.verdict()));
    const int stored = s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=9").toInt();
    QVERIFY2(stored < 800, qPrintable(QString::number(stored)));
    // The newest hundred are stored, the oldest hundred are not (but for the few whose gateway
    // check, queued before the loss was seen, was cancelled and replaced by the gateway's last one).
    const int newest = s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=9 AND deveui>=?", {devEui(1300)}).toInt();
    const int oldest = s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=9 AND deveui<?", {devEui(700)}).toInt();
    QVERIFY2(newest > 0 && oldest < 10, qPrintable(QStringLiteral("newest %1, oldest %2").arg(newest).arg(oldest)));
    QCOMPARE(s->b.value("SELECT COUNT(*) FROM (SELECT deveui FROM rawdata WHERE fcntup=9 GROUP BY deveui "
                        "HAVING COUNT(*) > 1) d").toInt(), 0);
    QVERIFY2(peak - before < 200 * 1024, qPrintable(QStringLiteral("%1 -> %2 kB").arg(before).arg(peak)));
}

void TestDbOutage::internalDatabaseNeverWaits()
{
    // The internal SQLite database: its connection never goes down, so nothing ever waits.
    SOutageServer s;
    QVERIFY(s.b.start(QStringLiteral("sqlite")));
    QVERIFY(seed(s.b, 50));
    s.gw = std::make_unique<CGatewaySimulator>(gwEui, s.b.udpPort);
    const int from = s.b.ws.mark();
    const uint16_t pull = s.gw->sendPullData();
    QVERIFY(s.gw->waitFor(CGatewaySimulator::PullAck, pull));
    SDriveResult r = drive(s, 0, 50, 50, 3, 1 << 30, 0, {});
    QTRY_COMPARE_WITH_TIMEOUT(countAcks(s, r.acked), 50, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(s.b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=3").toInt(), 50, 20000);
    QCOMPARE(s.b.ws.proc.countLines("Connection to DB is lost", from), 0);
    QCOMPARE(s.b.ws.proc.countLines("Request queue is too big", from), 0);
    QCOMPARE(s.b.ws.proc.countLines("Unsuccess try to connect to DB", from), 0);
}

QTEST_MAIN(TestDbOutage)
#include "tst_db_outage.moc"
