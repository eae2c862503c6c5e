// Class C downlinks that fail again and again, end to end on the running test server with
// simulated gateways on loopback, frames checked with OpenSSL: a gateway that refuses the RX2
// frequency for good is not tried again by the class C cycle, the refused MAC command goes out
// through another gateway or with the device's next uplink; a downlink the socket does not write
// is tried again only after its whole growing wait. The server's watchdog and first growing wait
// are shortened here, so that a few seconds show what a minute would.
#include "class_a_frames.h"

#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QtTest>

#include <functional>
#include <memory>

using namespace ZTEST;

namespace {

const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};

// Cannot send on the RX2 frequency: refuses it as a packet forwarder does ("TX_FREQ").
const QByteArray refusingEui = QByteArray::fromHex("AA555A00000000E1");
const QByteArray goodEui = QByteArray::fromHex("AA555A00000000E2");
// The server's socket does not write its PULL_RESPs.
const QByteArray unwrittenEui = QByteArray::fromHex("AA555A00000000E3");

constexpr double rx2Freq = 869.525;
constexpr int watchdogMs = 8000;      // 20000 in zelo-server
constexpr int firstRepeatWaitMs = 30000;  // 2000 in zelo-server
const QByteArray devStatusReq = QByteArray::fromHex("06");

// A downlink a gateway received, and when.
struct SSeen
{
    qint64 atMs = 0;
    STxpk txpk;
};

}  // namespace

class TestClassCRefusals : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void refusedCommandWaitsForUplink();
    void otherGatewayTakesRefusedCommand();
    void unwrittenWaitRunsItsLength();

private:
    void addClassC(const QString &eui, uint32_t devAddr, uint32_t fcntDown);
    void addQueued(const QString &eui, const QByteArray &data, int port, qint64 timeRx, const QString &gateway = {});
    // The device's uplink through each of `gateways`, with its SNR there; true once it is stored.
    bool uplink(const QString &eui, uint32_t devAddr, uint32_t fcnt, uint32_t tmst,
                const QList<std::pair<CGatewaySimulator *, double>> &gateways);
    // For `ms`, every PULL_RESP of the gateways is answered as a forwarder that cannot send on the
    // RX2 frequency (when `refuses` says so for it) would; the downlinks to `devAddr` are kept by
    // gateway.
    QList<QList<SSeen>> serve(const QList<CGatewaySimulator *> &gateways, int ms, uint32_t devAddr,
                              const std::function<bool(int)> &refuses, const QElapsedTimer &clock);
    QVariant value(const QString &sql, const QVariantList &bind = {}) { return sqlValue(db, sql, bind); }
    int queued(const QString &eui) { return value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt(); }
    QStringList statuses(const QString &eui);

    CServerProcess server;
    uint16_t port = 0;
    QSqlDatabase db;
    std::unique_ptr<CGatewaySimulator> refusing;
    std::unique_ptr<CGatewaySimulator> good;
    std::unique_ptr<CGatewaySimulator> unwritten;
};

void TestClassCRefusals::initTestCase()
{
    QVERIFY(server.isValid());
    server.useTestServer();
    server.setEnvironmentValue(QStringLiteral("ZELO_TEST_REFUSED_PORT_FILE"), server.filePath(QStringLiteral("refused_port")));
    server.setEnvironmentValue(QStringLiteral("ZELO_TEST_SELF_TEST_MS"), QString::number(watchdogMs));
    server.setEnvironmentValue(QStringLiteral("ZELO_TEST_REPEAT_WAIT_FIRST_MS"), QString::number(firstRepeatWaitMs));
    port = CServerProcess::freeUdpPort();
    QVERIFY(server.writeSettings({{"host/udpPort", QString::number(port)}, {"host/ip", "127.0.0.1"}}));
    QVERIFY(server.start());
    QVERIFY(server.waitUntilUdpOpen());
    db = openServerDb(server);
    QVERIFY(db.isOpen());
    for (const QByteArray &eui : {refusingEui, goodEui, unwrittenEui})
        QVERIFY(sqlQuery(db, "INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(eui)}).isEmpty());
    refusing = std::make_unique<CGatewaySimulator>(refusingEui, port);
    good = std::make_unique<CGatewaySimulator>(goodEui, port);
    unwritten = std::make_unique<CGatewaySimulator>(unwrittenEui, port);
    for (CGatewaySimulator *gw : {refusing.get(), good.get(), unwritten.get()})
        QVERIFY(bringOnline(*gw, server));
}

void TestClassCRefusals::cleanupTestCase()
{
    refusing.reset();
    good.reset();
    unwritten.reset();
    if (db.isOpen())
        db.close();
    QCOMPARE(server.stop(), 0);
}

void TestClassCRefusals::addClassC(const QString &eui, uint32_t devAddr, uint32_t fcntDown)
{
    sqlInsert(db, QStringLiteral("devices"),
              {{"deveui", eui},        {"devaddrabp", devAddr}, {"nwkskeyabp", keys.nwk}, {"appskeyabp", keys.app},
               {"class", 3},           {"rxwinnum", 1},         {"fcntup", 0},            {"fcntdown", fcntDown},
               {"rx1delay", 1},        {"rx2delay", 2},         {"rx2dr", 0},             {"rx2freq", 869525000},
               {"lastpower", 255},     {"lastactivatside", 0},  {"usedownqueue", 0},      {"reactiontime", 0}});
    QCOMPARE(value("SELECT COUNT(*) FROM devices WHERE deveui=?", {eui}).toInt(), 1);
}

void TestClassCRefusals::addQueued(const QString &eui, const QByteArray &data, int port_, qint64 timeRx,
                                   const QString &gateway)
{
    sqlQuery(db, "INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, ?, 0, ?)",
             {eui, timeRx, QString::fromLatin1(data.toHex()), port_, gateway.isNull() ? QStringLiteral("") : gateway});
}

bool TestClassCRefusals::uplink(const QString &eui, uint32_t devAddr, uint32_t fcnt, uint32_t tmst,
                                const QList<std::pair<CGatewaySimulator *, double>> &gateways)
{
    const int before = value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=0", {eui}).toInt();
    const QByteArray phy = dataUplink(0x40, devAddr, 0x00, fcnt, 1, QByteArray("up"), keys);
    for (const auto &[gw, snr] : gateways)
        gw->sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, snr, tmst, 868.3, 9)}));
    return QTest::qWaitFor(
        [&] { return value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=0", {eui}).toInt() > before; },
        5000);
}

QList<QList<SSeen>> TestClassCRefusals::serve(const QList<CGatewaySimulator *> &gateways, int ms, uint32_t devAddr,
                                              const std::function<bool(int)> &refuses, const QElapsedTimer &clock)
{
    QList<QList<SSeen>> seen(gateways.size());
    QElapsedTimer serving;
    serving.start();
    while (serving.elapsed() < ms) {
        for (int i = 0; i < gateways.size(); ++i) {
            const STxpk resp = anyPullResp(*gateways.at(i), 20);
            if (!resp.ok)
                continue;
            if (isLatencyProbe(resp)) {
                txAck(*gateways.at(i), resp.token);
                continue;
            }
            const bool onRx2 = qFuzzyCompare(resp.txpk.value("freq").toDouble(), rx2Freq);
            txAck(*gateways.at(i), resp.token, onRx2 && refuses(i) ? QStringLiteral("TX_FREQ") : QStringLiteral("NONE"));
            if (readDownlink(resp.phy, keys, 0).devAddr == devAddr)
                seen[i].append({clock.elapsed(), resp});
        }
    }
    return seen;
}

QStringList TestClassCRefusals::statuses(const QString &eui)
{
    QStringList out;
    for (const QVariantList &row : sqlQuery(db, "SELECT status FROM rawdata WHERE deveui=? AND direction=1 ORDER BY id", {eui}))
        out << row.first().toString();
    return out;
}

void TestClassCRefusals::refusedCommandWaitsForUplink()
{
    // The device's only gateway refuses the RX2 frequency. Tried again and again, each try would
    // take a counter and store a row; a 20 s watchdog would bring a try at least every 21 s.
    const QString eui = QStringLiteral("00000000000E0001");
    const uint32_t addr = 0x260E0001;
    addClassC(eui, addr, 0);
    QVERIFY(uplink(eui, addr, 1, 4000000, {{refusing.get(), 7.0}}));
    addQueued(eui, devStatusReq, 0, 10001);

    // Four watchdog periods (a hundred seconds of the real one).
    QElapsedTimer clock;
    clock.start();
    const QList<SSeen> tries = serve({refusing.get()}, 4 * watchdogMs, addr, [](int) { return true; }, clock).first();
    QStringList at;
    for (const SSeen &s : tries)
        at << QString::number(s.atMs);
    qInfo() << "class C frames at" << at.join(QStringLiteral(", ")) << "ms; stored" << statuses(eui);
    QVERIFY2(!tries.isEmpty() && tries.size() <= 2, qPrintable(QStringLiteral("frames at ") + at.join(", ")));
    for (const SSeen &s : tries) {
        const SDownlink down = readDownlink(s.txpk.phy, keys, readDownlink(s.txpk.phy, keys, 0).fCnt);
        QVERIFY(down.micOk);
        QCOMPARE(down.fOpts, devStatusReq);
    }
    QCOMPARE(queued(eui), 1);
    for (const QString &status : statuses(eui))
        QCOMPARE(status, QStringLiteral("FREQ_ERR"));

    // The next uplink's RX1 reply, on the uplink's own channel, carries it; then it leaves.
    const uint32_t tmst = 5000000;
    QVERIFY(uplink(eui, addr, 2, tmst, {{refusing.get(), 7.0}}));
    const STxpk reply = pullResp(*refusing, 3000);
    QVERIFY(reply.ok);
    QCOMPARE(reply.txpk.value("imme").toBool(), false);
    QCOMPARE(reply.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    QCOMPARE(reply.txpk.value("freq").toDouble(), 868.3);
    const SDownlink down = readDownlink(reply.phy, keys, readDownlink(reply.phy, keys, 0).fCnt);
    QVERIFY(down.micOk);
    QCOMPARE(down.devAddr, addr);
    QCOMPARE(down.fOpts, devStatusReq);
    txAck(*refusing, reply.token);
    QTRY_COMPARE_WITH_TIMEOUT(queued(eui), 0, 8000);
    QTRY_COMPARE(statuses(eui).last(), QStringLiteral("SUCCESS"));
}

void TestClassCRefusals::otherGatewayTakesRefusedCommand()
{
    // Both gateways heard the device, the refusing one better: it is tried first, once.
    const QString eui = QStringLiteral("00000000000E0002");
    const uint32_t addr = 0x260E0002;
    addClassC(eui, addr, 0);
    QVERIFY(uplink(eui, addr, 1, 6000000, {{refusing.get(), 9.0}, {good.get(), -5.0}}));
    addQueued(eui, devStatusReq, 0, 10002);

    QElapsedTimer clock;
    clock.start();
    const QList<QList<SSeen>> seen =
        serve({refusing.get(), good.get()}, 12000, addr, [](int gw) { return gw == 0; }, clock);
    qInfo() << "frames through the refusing gateway:" << seen.at(0).size() << "through the other:" << seen.at(1).size();
    QCOMPARE(seen.at(0).size(), 1);
    QCOMPARE(seen.at(1).size(), 1);
    QVERIFY(seen.at(0).first().atMs < seen.at(1).first().atMs);
    const STxpk &out = seen.at(1).first().txpk;
    QCOMPARE(out.txpk.value("imme").toBool(), true);
    const SDownlink down = readDownlink(out.phy, keys, readDownlink(out.phy, keys, 0).fCnt);
    QVERIFY(down.micOk);
    QCOMPARE(down.fOpts, devStatusReq);
    QTRY_COMPARE_WITH_TIMEOUT(queued(eui), 0, 5000);
    QCOMPARE(statuses(eui), (QStringList{QStringLiteral("FREQ_ERR"), QStringLiteral("SUCCESS")}));
}

void TestClassCRefusals::unwrittenWaitRunsItsLength()
{
    const QString eui = QStringLiteral("00000000000E0003");
    const uint32_t addr = 0x260E0003;
    addClassC(eui, addr, 0);
    QVERIFY(uplink(eui, addr, 1, 7000000, {{unwritten.get(), 7.0}}));
    QFile refused(server.filePath(QStringLiteral("refused_port")));
    QVERIFY(refused.open(QIODevice::WriteOnly | QIODevice::Truncate));
    refused.write(QByteArray::number(unwritten->localPort()));
    refused.close();
    const int from = server.lineCount();
    addQueued(eui, QByteArray("waits"), 4, 10003, hex(unwrittenEui));

    auto tries = [&] {
        return value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND status='NO_VACANT_GW'", {eui}).toInt();
    };
    QTRY_COMPARE_WITH_TIMEOUT(tries(), 1, 8000);
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    const QRegularExpression told(
        QStringLiteral("%1 CLASS_C downlink through \\[%2\\] ended as NO_VACANT_GW, which repeats at once: next attempt in "
                       "(\\d+) ms")
            .arg(eui, hex(unwrittenEui)));
    const int line = server.waitForLine(told, 3000, from);
    QVERIFY(line >= 0);
    const qint64 wait = told.match(server.lines().at(line)).captured(1).toLongLong();
    QVERIFY2(wait >= firstRepeatWaitMs, qPrintable(QString::number(wait)));

    // The watchdog fires several times meanwhile; no try comes before the wait ends, and one
    // comes soon after.
    while (sinceFirst.elapsed() < wait - 500) {
        QVERIFY2(tries() == 1, qPrintable(QStringLiteral("a try %1 ms into a wait of %2 ms").arg(sinceFirst.elapsed()).arg(wait)));
        QTest::qWait(100);
    }
    QTRY_COMPARE_WITH_TIMEOUT(tries(), 2, 5000);
    qInfo() << "second try" << sinceFirst.elapsed() << "ms after the first; announced wait" << wait << "ms";
    QVERIFY(refused.remove());
}

QTEST_MAIN(TestClassCRefusals)
#include "tst_class_c_refusals.moc"
