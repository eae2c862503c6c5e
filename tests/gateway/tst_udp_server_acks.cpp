// Acknowledgements from the running zelo-server's memory of each gateway's last check, seen from
// simulated gateways and a WebSocket user: a registered gateway is answered while the database
// is held busy, a gateway deleted or changed through the user API is not, one whose check
// answers "not found" is dropped, and a gateway not checked yet still waits for the database.
// Registered gateways are known from the start, ahead of a flood of made-up EUIs, also when their
// first load fails; a check that fails leaves a gateway neither registered nor unknown.
#include "../webapi/api_backend.h"
#include "support/gateway_flood.h"
#include "support/gateway_simulator.h"
#include "support/progress_wait.h"
#include "support/sanitizer_build.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace ZTEST;

namespace {

const QByteArray euiKept = "AA555A00000000C1";
const QByteArray euiDeleted = "AA555A00000000C2";
const QByteArray euiUnknown = "AA555A00000000C3";
const QByteArray euiNotSeen = "AA555A00000000C4";

// A gateway row of the server's database, as the user API would leave it.
bool registerGateway(CApiBackend &b, const QByteArray &euiHex)
{
    return b.exec(QStringLiteral("INSERT INTO bs (mac, comment, latency) VALUES (?, 'test', 100)"),
                  {QString::fromLatin1(euiHex)});
}

// Not prepared: PostgreSQL prepares no ALTER statement.
bool runUnprepared(CApiBackend &b, const QString &sql)
{
    QSqlQuery q(b.db);
    if (q.exec(sql))
        return true;
    qWarning() << sql << q.lastError().text();
    return false;
}

QString unknownLine(const QByteArray &euiHex)
{
    return QStringLiteral("invalid or unknown GwID received [%1]").arg(QString::fromLatin1(euiHex.toLower()));
}

// Nanoseconds the server's UDP thread has spent on a CPU, -1 when it cannot be read.
qint64 udpThreadCpuNs(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task/").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + task + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "zelo-udp")
            continue;
        QFile schedstat(tasks + task + QStringLiteral("/schedstat"));
        if (!schedstat.open(QIODevice::ReadOnly))
            return -1;
        return schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Nanoseconds the server's threads other than the UDP one have spent on a CPU, -1 when they cannot
// be read: what the user side was given of the machine beside a flood the UDP thread reads.
qint64 cpuNsBesideUdpThread(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task/").arg(pid);
    qint64 total = 0;
    bool any = false;
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + task + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() == "zelo-udp")
            continue;
        QFile schedstat(tasks + task + QStringLiteral("/schedstat"));
        if (!schedstat.open(QIODevice::ReadOnly))
            continue;
        total += schedstat.readAll().split(' ').value(0).toLongLong();
        any = true;
    }
    return any ? total : -1;
}

// A client logged in as root beside a flood: its waits run out only once the server's user side
// (every thread but the UDP one) has had 2 s of a CPU meanwhile, so that a machine that gives
// the server little time makes the login slow, not failed. Null when it failed (with a warning).
std::unique_ptr<CTestWsClient> rootBesideFlood(CApiBackend &b)
{
    auto c = std::make_unique<CTestWsClient>();
    const qint64 pid = b.ws.pid();
    c->setPatience([pid] { return cpuNsBesideUdpThread(pid); }, qint64(2000) * 1000 * 1000 * sanitizerSlowdown);
    if (!c->open(b.ws.wsPort)) {
        qWarning() << "no WebSocket connection beside the flood";
        return nullptr;
    }
    const QJsonObject answer = c->login(QStringLiteral("root"), QStringLiteral("s3cret"));
    if (!answer.value("status").toBool()) {
        qWarning() << "root not logged in beside the flood:" << answer;
        return nullptr;
    }
    return c;
}

// The summary lines of refused gateways: the UDP thread's timer writes one per
// lora/unknownGatewayReportMs while datagrams are refused, each time its event loop runs. The
// answers of the database (a gateway's check, its registration) wait for that loop too, which a
// flood the thread cannot outpace holds in its read loop: a wait for them is counted in these
// turns, not in the wall clock.
int refusalTurns(CServerProcess &server)
{
    return server.countLines(QStringLiteral("datagrams refused in the last"));
}

// Waits until `done` holds, at most `turns` turns of the UDP thread's event loop (see
// refusalTurns); false after them, or when no turn came for 2 minutes.
bool waitForTurns(CServerProcess &server, int turns, const std::function<bool()> &done, const QString &what)
{
    const int first = refusalTurns(server);
    bool held = false;
    const SProgressOutcome outcome = waitWhileProgressing(
        [&] {
            held = done();
            return held || refusalTurns(server) - first >= turns;
        },
        [&] { return QString::number(refusalTurns(server)); }, {120000, 900000, 200});
    if (!held)
        qWarning().noquote() << what << "not within" << turns << "turns of the UDP thread's loop:" << outcome.verdict();
    else
        qInfo().noquote() << what << "after" << refusalTurns(server) - first << "turns of the UDP thread's loop,"
                          << outcome.elapsedMs << "ms";
    return held;
}

// Lets `turns` turns of the UDP thread's event loop go by; false when none came for 2 minutes.
bool turnsPass(CServerProcess &server, int turns)
{
    const int first = refusalTurns(server);
    const SProgressOutcome outcome = waitWhileProgressing([&] { return refusalTurns(server) - first >= turns; },
                                                          [&] { return QString::number(refusalTurns(server)); },
                                                          {120000, 900000, 200});
    if (!outcome.done)
        qWarning().noquote() << "the UDP thread's loop did not turn:" << outcome.verdict();
    return outcome.done;
}

// Datagrams the system dropped at the server's UDP socket on 127.0.0.1:`port` because its buffer
// was full; -1 when the socket is not found.
qint64 socketDrops(uint16_t port)
{
    QFile table(QStringLiteral("/proc/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 12 && fields.at(1) == local)
            return fields.last().toLongLong();
    }
    return -1;
}

// A PULL_DATA of a registered gateway beside the flood, acknowledged from memory: the datagrams
// queued ahead of it in the socket are read first, and on a busy machine that takes the UDP thread
// a while of the wall clock. So the answer is owed within a share of that thread's own time on a
// CPU, the time it takes to read a socket buffer full of the flood many times over; waiting for a
// check in the database, the thread would spend that on the flood's datagrams meanwhile. A thread
// given too little of the machine to keep up lets the system drop datagrams at its full socket,
// this one perhaps among them: then it is sent again, as a packet forwarder does, a few times.
bool acknowledgedBesideFlood(CGatewaySimulator &gw, CServerProcess &server, uint16_t serverPort, const QString &what)
{
    const qint64 budgetNs = qint64(250) * 1000 * 1000 * sanitizerSlowdown;
    QElapsedTimer wall;
    wall.start();
    for (int sent = 1; sent <= 5; ++sent) {
        const qint64 before = udpThreadCpuNs(server.pid());
        const qint64 dropsBefore = socketDrops(serverPort);
        if (before < 0 || dropsBefore < 0) {
            qWarning() << "no UDP thread or socket to follow";
            return false;
        }
        const uint16_t token = gw.sendPullData();
        bool acknowledged = false;
        qint64 spent = 0;
        const SProgressOutcome outcome = waitWhileProgressing(
            [&] {
                acknowledged = gw.waitFor(CGatewaySimulator::PullAck, token, 20);
                spent = udpThreadCpuNs(server.pid()) - before;
                return acknowledged || spent > budgetNs;
            },
            [&] { return QString::number(udpThreadCpuNs(server.pid()) / 1000000); }, {10000, 120000, 20});
        if (acknowledged)
            return true;
        const qint64 dropped = socketDrops(serverPort) - dropsBefore;
        qWarning().noquote() << what << "(sent" << sent << "times) not acknowledged within" << budgetNs / 1000000
                             << "ms of the UDP thread's time (it spent" << spent / 1000000 << "ms in" << wall.elapsed()
                             << "ms;" << dropped << "datagrams dropped at its full socket meanwhile;" << outcome.verdict()
                             << ")";
        if (dropped <= 0)
            return false;
    }
    return false;
}

// Holds the server's database busy through the test's own connection: on PostgreSQL and MariaDB
// the gateway table is locked against every read; on SQLite the write lock is taken, on which
// the worker's next write (the gateway update of a PULL_DATA) waits.
class CDatabaseHold
{
public:
    CDatabaseHold(CApiBackend &backend, const QString &kind) : b(backend), kind(kind) {}
    ~CDatabaseHold() { release(); }

    bool take()
    {
        if (kind == QLatin1String("postgres"))
            held = b.db.transaction() && run("LOCK TABLE bs IN ACCESS EXCLUSIVE MODE");
        else if (kind == QLatin1String("mariadb"))
            held = run("LOCK TABLES bs WRITE");
        else
            held = run("BEGIN IMMEDIATE");
        return held;
    }

    void release()
    {
        if (!held)
            return;
        held = false;
        if (kind == QLatin1String("postgres"))
            QVERIFY(b.db.commit());
        else if (kind == QLatin1String("mariadb"))
            QVERIFY(run("UNLOCK TABLES"));
        else
            QVERIFY(run("COMMIT"));
    }

private:
    // Not prepared: PostgreSQL prepares no LOCK statement.
    bool run(const char *sql)
    {
        QSqlQuery q(b.db);
        if (q.exec(QString::fromLatin1(sql)))
            return true;
        qWarning() << sql << q.lastError().text();
        return false;
    }

    CApiBackend &b;
    QString kind;
    bool held = false;
};

}  // namespace

class TestUdpServerAcks : public QObject
{
    Q_OBJECT
private slots:
    void answeredFromMemory_data() { apiBackendRows(); }
    void answeredFromMemory();
    void memoryFollowsTheRecord_data() { apiBackendRows(); }
    void memoryFollowsTheRecord();
    void unknownRefusedFromMemoryUntilRegistered_data() { apiBackendRows(); }
    void unknownRefusedFromMemoryUntilRegistered();
    void registeredServedBesideFloodFromBeforeStart_data() { apiBackendRows(); }
    void registeredServedBesideFloodFromBeforeStart();
    void registeredServedOnceFailedLoadSucceeds_data() { apiBackendRows(); }
    void registeredServedOnceFailedLoadSucceeds();
    void failedCheckLeavesGatewayUnjudged_data() { apiBackendRows(); }
    void failedCheckLeavesGatewayUnjudged();
    void threadsNamed();
};

void TestUdpServerAcks::answeredFromMemory()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    CServerProcess &server = b.ws.proc;
    QVERIFY(server.waitUntilUdpOpen());
    for (const QByteArray &eui : {euiKept, euiDeleted, euiNotSeen})
        QVERIFY(registerGateway(b, eui));
    auto root = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);

    CGatewaySimulator kept(euiKept, b.udpPort);
    CGatewaySimulator deleted(euiDeleted, b.udpPort);
    CGatewaySimulator unknown(euiUnknown, b.udpPort);
    CGatewaySimulator notSeen(euiNotSeen, b.udpPort);
    for (CGatewaySimulator *gw : {&kept, &deleted}) {
        QVERIFY(gw->waitFor(CGatewaySimulator::PullAck, gw->sendPullData()));
        QVERIFY(gw->waitFor(CGatewaySimulator::PushAck, gw->sendPushData("{}")));
    }

    // Deleted through the API: its next datagram is refused, not answered from memory.
    const QJsonObject removed = b.ask(*root, jsonObj(R"({"cmd":"delete_gateways_req","gateway_list":["AA555A00000000C2"]})"),
                                      QStringLiteral("delete_gateways_resp"));
    QCOMPARE(jsonTexts(removed.value("gateway_list").toArray()), QStringList{"AA555A00000000C2"});
    int from = server.lineCount();
    deleted.sendPushData("{}");
    QVERIFY(server.waitForLine(unknownLine(euiDeleted), 10000, from) >= 0);
    QVERIFY(!deleted.waitFor(CGatewaySimulator::PushAck, -1, 300));

    const bool readsBlock = backend != QLatin1String("sqlite");
    CDatabaseHold hold(b, backend);
    QVERIFY(hold.take());
    from = server.lineCount();
    // The gateway update of this PULL_DATA is a write: on SQLite it holds the worker.
    QElapsedTimer held;
    held.start();
    QVERIFY(kept.waitFor(CGatewaySimulator::PullAck, kept.sendPullData(), 1500));
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer waited;
        waited.start();
        QVERIFY(kept.waitFor(CGatewaySimulator::PushAck, kept.sendPushData("{}"), 1500));
        QVERIFY2(waited.elapsed() < 1500, qPrintable(QString::number(waited.elapsed())));
    }
    // Not answered from the memory of checked gateways: found unknown a moment ago, it is refused
    // from the memory of unknown ones, without the database.
    deleted.sendPushData("{}");
    if (readsBlock) {
        QVERIFY(server.waitForLine(unknownLine(euiDeleted), 2000, from) >= 0);
        // A gateway not checked since the start, and one that is not registered, wait for the
        // database.
        const uint16_t waiting = notSeen.sendPushData("{}");
        unknown.sendPushData("{}");
        QVERIFY(!notSeen.waitFor(CGatewaySimulator::PushAck, waiting, 1000));
        QVERIFY(!server.hasLine(unknownLine(euiUnknown), from));
        hold.release();
        QVERIFY(notSeen.waitFor(CGatewaySimulator::PushAck, waiting, 10000));
        QVERIFY(server.waitForLine(unknownLine(euiUnknown), 10000, from) >= 0);
    } else {
        QVERIFY(held.elapsed() < 4000);  // inside the worker's 5 s wait for the write lock
        hold.release();
    }
    QVERIFY(server.waitForLine(unknownLine(euiDeleted), 10000, from) >= 0);
    QVERIFY(!deleted.waitFor(CGatewaySimulator::PushAck, -1, 300));

    // Changed through the API: it stays served from its last check while its row is read again.
    const QJsonObject changed = b.ask(
        *root, jsonObj(R"({"cmd":"manage_gateways_req","gateway_list":[{"gatewayId":"AA555A00000000C1","maxPower":20}]})"),
        QStringLiteral("manage_gateways_resp"));
    QVERIFY(changed.value("status").toBool());
    if (readsBlock) {
        QVERIFY(hold.take());
        const uint16_t token = kept.sendPushData("{}");
        QVERIFY(kept.waitFor(CGatewaySimulator::PushAck, token, 1000));
        hold.release();
    }
    // And is answered from memory again once checked.
    for (int i = 0; i < 3; ++i)
        QVERIFY(kept.waitFor(CGatewaySimulator::PushAck, kept.sendPushData("{}"), 5000));
    QCOMPARE(server.stop(), 0);
}

// A gateway removed from the database behind the server's back (not through the API) is
// answered from memory only until a check behind its datagrams answers "not found": then it is
// dropped, and its datagrams wait for the database, which refuses them.
void TestUdpServerAcks::memoryFollowsTheRecord()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    CServerProcess &server = b.ws.proc;
    QVERIFY(server.waitUntilUdpOpen());
    QVERIFY(registerGateway(b, euiKept));
    CGatewaySimulator gw(euiKept, b.udpPort);
    QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, gw.sendPullData()));
    for (int i = 0; i < 5; ++i)
        QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, gw.sendPushData("{}"), 1000));

    const int from = server.lineCount();
    QVERIFY(b.exec(QStringLiteral("DELETE FROM bs WHERE mac=?"), {QString::fromLatin1(euiKept)}));
    QElapsedTimer clock;
    clock.start();
    bool refused = false;
    while (!refused && clock.elapsed() < 10000) {
        gw.sendPushData("{}");
        QTest::qWait(50);
        refused = server.hasLine(unknownLine(euiKept), from);
    }
    QVERIFY2(refused, "the gateway's removal never reached the server's memory");
    // Forgotten now: its datagrams wait for the database, which does not know it.
    gw.drain(200);
    QVERIFY(!gw.waitFor(CGatewaySimulator::PushAck, gw.sendPushData("{}"), 500));
    QCOMPARE(server.stop(), 0);
}

// A gateway a check has just found unknown is refused again from memory, its refusals totalled in
// the interval's line; registered through the API it is accepted at once.
void TestUdpServerAcks::unknownRefusedFromMemoryUntilRegistered()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend, {{"lora/unknownGatewayReportMs", "1000"}, {"lora/unknownGatewayMemoryMs", "60000"}}))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    CServerProcess &server = b.ws.proc;
    QVERIFY(server.waitUntilUdpOpen());
    auto root = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);

    CGatewaySimulator gw(euiUnknown, b.udpPort);
    const int from = server.lineCount();
    gw.sendPullData();
    QVERIFY(server.waitForLine(unknownLine(euiUnknown), 10000, from) >= 0);
    for (int i = 0; i < 8; ++i) {
        gw.sendPullData();
        QTest::qWait(20);
    }
    const QRegularExpression totals(QStringLiteral("invalid or unknown GwID received: (\\d+) datagrams refused in the "
                                                   "last 1 s \\(\\d+ found unknown, (\\d+) refused from the memory "
                                                   "of unknown gateways.*e\\.g\\. \\[aa555a00000000c3\\]"));
    const int line = server.waitForLine(totals, 5000, from);
    QVERIFY2(line >= 0, qPrintable(server.lines().mid(from).join(QLatin1Char('\n')).right(3000)));
    const QRegularExpressionMatch m = totals.match(server.lines().at(line));
    QVERIFY(m.captured(2).toInt() > 0);
    // Told at once or totalled, each refusal shows, and none was acknowledged.
    QVERIFY(gw.drain(100).isEmpty());
    QVERIFY(server.countLines(unknownLine(euiUnknown), from) + m.captured(1).toInt() <= 9);

    const QJsonObject added = b.ask(
        *root, jsonObj(R"({"cmd":"manage_gateways_req","gateway_list":[{"gatewayId":"AA555A00000000C3","maxPower":20}]})"),
        QStringLiteral("manage_gateways_resp"));
    QVERIFY(added.value("status").toBool());
    QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, gw.sendPullData(), 2000));
    QCOMPARE(server.stop(), 0);
}

// A flood of made-up EUIs that began before the server started never stands before a registered
// gateway: its PULL_DATA is acknowledged from memory from the start, and again right after a
// change through the user API.
void TestUdpServerAcks::registeredServedBesideFloodFromBeforeStart()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend, {{"console/maxMsgLevel", "4"}, {"lora/unknownGatewayReportMs", "1000"}}))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    CServerProcess &server = b.ws.proc;
    QVERIFY(server.waitUntilUdpOpen());
    QVERIFY(registerGateway(b, euiKept));
    QCOMPARE(b.ws.stop(), 0);

    CGatewayFlood flood(b.udpPort, 20000);
    flood.start();
    QTest::qWait(300);
    QVERIFY(b.ws.restart());
    QVERIFY(server.waitUntilUdpOpen());
    CGatewaySimulator gw(euiKept, b.udpPort);
    const auto acknowledgedThrice = [&gw, &server, &b](const char *when) {
        for (int i = 0; i < 3; ++i) {
            if (!acknowledgedBesideFlood(gw, server, b.udpPort,
                                         QStringLiteral("PULL_DATA %1 %2").arg(i).arg(QLatin1String(when))))
                return false;
            QTest::qWait(100);
        }
        return true;
    };
    QVERIFY(acknowledgedThrice("after the start"));

    auto root = rootBesideFlood(b);
    QVERIFY(root);
    const QJsonObject changed = b.ask(
        *root, jsonObj(R"({"cmd":"manage_gateways_req","gateway_list":[{"gatewayId":"AA555A00000000C1","maxPower":20}]})"),
        QStringLiteral("manage_gateways_resp"));
    QVERIFY(changed.value("status").toBool());
    QVERIFY(acknowledgedThrice("after the change"));
    // At least a second of the flood went by, however quick the steps above.
    QTRY_VERIFY_WITH_TIMEOUT(flood.sentCount() > 20000, 5000);
    flood.stop();
    QVERIFY2(flood.sentCount() > 20000, qPrintable(QString::number(flood.sentCount())));
    QCOMPARE(flood.answeredCount(), 0);
    QCOMPARE(b.value(QStringLiteral("SELECT COUNT(*) FROM bs")).toInt(), 1);
    QCOMPARE(server.stop(), 0);
}

// The load of the registered gateways fails at the start (a column of the gateway table is away)
// while a flood of made-up EUIs runs; once the column is back, the load is tried again and the
// socket opens: the registered gateway is acknowledged from memory, and plug-and-play
// registers gateways only up to its limit counted in the table, a row the memory skips included.
void TestUdpServerAcks::registeredServedOnceFailedLoadSucceeds()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend, {{"console/maxMsgLevel", "4"},
                           {"lora/unknownGatewayReportMs", "1000"},
                           {"lora/usePnPGateway", "1"},
                           {"lora/pnpGatewayLimit", "4"},
                           {"lora/pnpGatewayIntervalMs", "100"}}))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    CServerProcess &server = b.ws.proc;
    QVERIFY(server.waitUntilUdpOpen());
    QVERIFY(registerGateway(b, euiKept));
    // Lower case: no check finds it, so the memory skips it; the table holds it all the same.
    QVERIFY(registerGateway(b, "aa555a00000000c5"));
    QCOMPARE(b.ws.stop(), 0);
    // The load reads "comment"; the gateway checks do not.
    QVERIFY(runUnprepared(b, QStringLiteral("ALTER TABLE bs RENAME COLUMN comment TO comment_away")));
    auto restore = qScopeGuard(
        [&b] { runUnprepared(b, QStringLiteral("ALTER TABLE bs RENAME COLUMN comment_away TO comment")); });

    CGatewayFlood flood(b.udpPort, 20000);
    flood.start();
    QTest::qWait(300);
    QVERIFY(b.ws.restart());
    QVERIFY(server.waitForLine(QStringLiteral("Invalid SQL request [SELECT id, mac, comment"), 10000) >= 0);
    QTest::qWait(1500);
    restore.dismiss();
    QVERIFY(runUnprepared(b, QStringLiteral("ALTER TABLE bs RENAME COLUMN comment_away TO comment")));
    QVERIFY(server.waitUntilUdpOpen());
    QVERIFY2(server.hasLine(QStringLiteral("1 registered gateways loaded (after ")),
             qPrintable(server.lines().join(QLatin1Char('\n')).right(3000)));

    CGatewaySimulator gw(euiKept, b.udpPort);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(acknowledgedBesideFlood(gw, server, b.udpPort, QStringLiteral("PULL_DATA %1").arg(i)));
        QTest::qWait(100);
    }
    // Made-up gateways found unknown come every moment: plug-and-play reaches its limit however
    // slowly the machine lets it (its line comes when the registration's answer reaches the UDP
    // thread, which may be well after the row), and then has time for many more.
    const auto rows = [&b] { return b.value(QStringLiteral("SELECT COUNT(*) FROM bs")).toInt(); };
    const QString pnpLine = QStringLiteral("New Plug_and_Play gateway");
    QElapsedTimer waited;
    waited.start();
    qint64 rowsAtMs = -1;
    qint64 linesAtMs = -1;
    const auto registered = [&] {
        if (rowsAtMs < 0 && rows() >= 4)
            rowsAtMs = waited.elapsed();
        if (linesAtMs < 0 && server.countLines(pnpLine) >= 2)
            linesAtMs = waited.elapsed();
        return rowsAtMs >= 0 && linesAtMs >= 0;
    };
    QVERIFY(waitForTurns(server, 60, registered, QStringLiteral("4 rows and 2 plug-and-play lines")));
    qInfo() << "4 rows seen at" << rowsAtMs << "ms, 2 plug-and-play lines at" << linesAtMs << "ms";
    QVERIFY(turnsPass(server, 2));
    flood.stop();
    // Read behind every datagram of the flood: each check it started was answered by now or is
    // counted as one in flight, so no registration beyond the limit can still be on its way.
    QVERIFY(acknowledgedBesideFlood(gw, server, b.udpPort, QStringLiteral("PULL_DATA after the flood")));
    QCOMPARE(rows(), 4);
    QCOMPARE(server.countLines(pnpLine), 2);
    QCOMPARE(server.stop(), 0);
}

// A check whose statement fails says neither "registered" nor "unknown": the datagram is dropped
// and totalled under its own cause, the gateway is not remembered as unknown, and its next
// datagram once the database is back is checked and served.
void TestUdpServerAcks::failedCheckLeavesGatewayUnjudged()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend, {{"lora/unknownGatewayReportMs", "1000"}, {"lora/unknownGatewayMemoryMs", "60000"}}))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    CServerProcess &server = b.ws.proc;
    QVERIFY(server.waitUntilUdpOpen());
    // Registered behind the server's back: not known until a check finds it.
    QVERIFY(registerGateway(b, euiNotSeen));
    // The check's statement fails while the gateway table is away.
    QVERIFY(runUnprepared(b, QStringLiteral("ALTER TABLE bs RENAME TO bs_away")));
    auto restore = qScopeGuard([&b] { runUnprepared(b, QStringLiteral("ALTER TABLE bs_away RENAME TO bs")); });
    CGatewaySimulator gw(euiNotSeen, b.udpPort);
    const int from = server.lineCount();
    QVERIFY(!gw.waitFor(CGatewaySimulator::PushAck, gw.sendPushData("{}"), 1000));
    const QRegularExpression totals(QStringLiteral("invalid or unknown GwID received: \\d+ datagrams refused .* (\\d+) "
                                                   "whose check failed\\), e\\.g\\. \\[aa555a00000000c4\\]"));
    const int line = server.waitForLine(totals, 5000, from);
    QVERIFY2(line >= 0, qPrintable(server.lines().mid(from).join(QLatin1Char('\n')).right(3000)));
    QCOMPARE(totals.match(server.lines().at(line)).captured(1).toInt(), 1);
    QVERIFY(!server.hasLine(unknownLine(euiNotSeen), from));

    restore.dismiss();
    QVERIFY(runUnprepared(b, QStringLiteral("ALTER TABLE bs_away RENAME TO bs")));
    QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, gw.sendPushData("{}"), 5000));
    QVERIFY(!server.hasLine(unknownLine(euiNotSeen), from));
    QCOMPARE(server.stop(), 0);
}

// Every long-lived thread of the server carries a name of its own (what `top -H` shows).
void TestUdpServerAcks::threadsNamed()
{
    CApiBackend b;
    QVERIFY(b.start(QStringLiteral("sqlite")));
    QVERIFY(b.ws.proc.waitUntilUdpOpen());
    QVERIFY(registerGateway(b, euiKept));
    auto root = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);
    CGatewaySimulator gw(euiKept, b.udpPort);
    QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, gw.sendPullData()));
    QVERIFY(gw.waitFor(CGatewaySimulator::PullResp));  // the gateway's own thread probes it

    const QString tasks = QStringLiteral("/proc/%1/task").arg(b.ws.pid());
    QStringList names;
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            names.append(QString::fromUtf8(comm.readAll().trimmed()));
    }
    for (const char *expected : {"zelo-console", "zelo-log-file", "zelo-db", "zelo-db-main-",
                                 "zelo-maint", "zelo-gw-pool", "zelo-udp", "zelo-uplink", "zelo-users",
                                 "gw-5A00000000C1"}) {
        const QString name = QString::fromLatin1(expected);
        const bool found = name.endsWith(QLatin1Char('-'))
                               ? std::any_of(names.cbegin(), names.cend(), [&](const QString &n) { return n.startsWith(name); })
                               : names.contains(name);
        QVERIFY2(found, qPrintable(name + QStringLiteral(" not in ") + names.join(QLatin1Char(' '))));
    }
    QVERIFY2(!names.contains(QStringLiteral("QThread")), qPrintable(names.join(QLatin1Char(' '))));
    QCOMPARE(b.ws.stop(), 0);
}

QTEST_GUILESS_MAIN(TestUdpServerAcks)
#include "tst_udp_server_acks.moc"
