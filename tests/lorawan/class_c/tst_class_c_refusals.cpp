// Class C downlinks that fail again and again, end to end on the running test server with
// simulated gateways on loopback, frames checked with OpenSSL: a gateway that refuses the RX2
// frequency for good is not tried again by the class C cycle, the refused MAC command goes out
// through another gateway or with the device's next uplink; a downlink the socket does not write
// is tried again only after its whole growing wait, and data queued (through the user API) while
// the other gateway is busy goes out through it once it is free. The server's watchdog and first
// growing wait are shortened here, so that a few seconds show what a minute would.
#include "class_a_frames.h"

#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"
#include "support/websocket_client.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
// Sends everything, but acknowledges each downlink only a while after it came: busy meanwhile.
const QByteArray slowEui = QByteArray::fromHex("AA555A00000000E4");
constexpr int slowAckMs = 2500;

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
    void busyGatewayTakesRefusedDataOnceFree();

private:
    void addClassC(const QString &eui, uint32_t devAddr, uint32_t fcntDown, int useQueue = 0);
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
    quint16 wsPort = 0;
    QSqlDatabase db;
    std::unique_ptr<CGatewaySimulator> refusing;
    std::unique_ptr<CGatewaySimulator> good;
    std::unique_ptr<CGatewaySimulator> unwritten;
    std::unique_ptr<CGatewaySimulator> slow;
};

void TestClassCRefusals::initTestCase()
{
    QVERIFY(server.isValid());
    server.useTestServer();
    server.setEnvironmentValue(QStringLiteral("ZELO_TEST_REFUSED_PORT_FILE"), server.filePath(QStringLiteral("refused_port")));
    server.setEnvironmentValue(QStringLiteral("ZELO_TEST_SELF_TEST_MS"), QString::number(watchdogMs));
    server.setEnvironmentValue(QStringLiteral("ZELO_TEST_REPEAT_WAIT_FIRST_MS"), QString::number(firstRepeatWaitMs));
    server.setEnvironmentValue(QStringLiteral("ZELO_TEST_PBKDF2_ITERATIONS"), QStringLiteral("1000"));
    port = CServerProcess::freeUdpPort();
    QVERIFY(server.writeSettings({{"host/udpPort", QString::number(port)},
                                  {"host/ip", "127.0.0.1"},
                                  {"host/tcpPort", "0"},
                                  {"root/root", "root"},
                                  {"root/password", "s3cret"}}));
    QVERIFY(server.start());
    QVERIFY(server.waitUntilUdpOpen());
    static const QRegularExpression opened(QStringLiteral("WebSocketServer has opened\\. Port\\[(\\d+)\\]"));
    const int wsLine = server.waitForLine(opened, 20000);
    QVERIFY(wsLine >= 0);
    wsPort = quint16(opened.match(server.lines().at(wsLine)).captured(1).toUInt());
    QVERIFY(server.waitForLine(QStringLiteral("Started controller"), 20000) >= 0);
    db = openServerDb(server);
    QVERIFY(db.isOpen());
    for (const QByteArray &eui : {refusingEui, goodEui, unwrittenEui, slowEui})
        QVERIFY(sqlQuery(db, "INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(eui)}).isEmpty());
    refusing = std::make_unique<CGatewaySimulator>(refusingEui, port);
    good = std::make_unique<CGatewaySimulator>(goodEui, port);
    unwritten = std::make_unique<CGatewaySimulator>(unwrittenEui, port);
    slow = std::make_unique<CGatewaySimulator>(slowEui, port);
    for (CGatewaySimulator *gw : {refusing.get(), good.get(), unwritten.get(), slow.get()})
        QVERIFY(bringOnline(*gw, server));
}

void TestClassCRefusals::cleanupTestCase()
{
    refusing.reset();
    good.reset();
    unwritten.reset();
    slow.reset();
    if (db.isOpen())
        db.close();
    QCOMPARE(server.stop(), 0);
}

void TestClassCRefusals::addClassC(const QString &eui, uint32_t devAddr, uint32_t fcntDown, int useQueue)
{
    sqlInsert(db, QStringLiteral("devices"),
              {{"deveui", eui},        {"devaddrabp", devAddr}, {"nwkskeyabp", keys.nwk}, {"appskeyabp", keys.app},
               {"class", 3},           {"rxwinnum", 1},         {"fcntup", 0},            {"fcntdown", fcntDown},
               {"rx1delay", 1},        {"rx2delay", 2},         {"rx2dr", 0},             {"rx2freq", 869525000},
               {"lastpower", 255},     {"lastactivatside", 0},  {"usedownqueue", useQueue}, {"reactiontime", 0}});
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

void TestClassCRefusals::busyGatewayTakesRefusedDataOnceFree()
{
    // A class C device with the class C queue, heard well by the refusing gateway and poorly by
    // the slow one; three other class C devices heard by the slow one only keep it busy.
    const QString eui = QStringLiteral("00000000000E0004");
    const uint32_t addr = 0x260E0004;
    addClassC(eui, addr, 0, 1);
    QVERIFY(uplink(eui, addr, 1, 8100000, {{refusing.get(), 9.0}, {slow.get(), -5.0}}));
    QStringList others;
    for (int i = 0; i < 3; ++i) {
        others << QStringLiteral("00000000000E001%1").arg(i);
        addClassC(others.last(), 0x260E0010 + uint32_t(i), 0, 1);
        QVERIFY(uplink(others.last(), 0x260E0010 + uint32_t(i), 1, 8000000 + uint32_t(i), {{slow.get(), 3.0}}));
        addQueued(others.last(), QByteArray("other"), 3, 10010 + i);
    }
    CTestWsClient user;
    QVERIFY(user.open(wsPort));
    QVERIFY(user.login(QStringLiteral("root"), QStringLiteral("s3cret")).value("status").toBool());

    // The slow gateway acknowledges each downlink slowAckMs after it came, inside its wait; the
    // first not before the device's next try after the refusal has found it busy, however slow
    // the machine is. The data is queued once the slow gateway is busy.
    const int from = server.lineCount();
    auto triedBusy = [&] {
        return server.hasLine(QStringLiteral("%1 CLASS_C Go to next attemp").arg(eui), from) ||
               server.hasLine(QStringLiteral("%1 CLASS_C no gateway but").arg(eui), from);
    };
    struct SAckDue
    {
        qint64 atMs;
        uint16_t token;
    };
    QList<SAckDue> due;
    bool firstHeld = true;
    QList<SSeen> throughRefusing;
    QList<SSeen> throughSlow;
    QElapsedTimer clock;
    clock.start();
    qint64 queuedAtMs = -1;
    QJsonObject answer;
    qint64 deliveredMs = -1;
    const QByteArray data("for C");
    while (clock.elapsed() < 45000) {
        const STxpk fromRefusing = anyPullResp(*refusing, 10);
        if (fromRefusing.ok) {
            if (isLatencyProbe(fromRefusing)) {
                txAck(*refusing, fromRefusing.token);
            } else {
                const bool onRx2 = qFuzzyCompare(fromRefusing.txpk.value("freq").toDouble(), rx2Freq);
                txAck(*refusing, fromRefusing.token, onRx2 ? QStringLiteral("TX_FREQ") : QStringLiteral("NONE"));
                if (readDownlink(fromRefusing.phy, keys, 0).devAddr == addr)
                    throughRefusing.append({clock.elapsed(), fromRefusing});
            }
        }
        const STxpk fromSlow = anyPullResp(*slow, 10);
        if (fromSlow.ok) {
            if (isLatencyProbe(fromSlow)) {
                txAck(*slow, fromSlow.token);
            } else {
                due.append({clock.elapsed() + slowAckMs, fromSlow.token});
                if (readDownlink(fromSlow.phy, keys, 0).devAddr == addr)
                    throughSlow.append({clock.elapsed(), fromSlow});
            }
        }
        if (queuedAtMs < 0 && !due.isEmpty()) {
            user.send(QJsonObject{{"cmd", "send_data_req"},
                                  {"uuid", "q1"},
                                  {"data_list", QJsonArray{QJsonObject{{"devEui", eui},
                                                                       {"data", QString::fromLatin1(data.toHex())},
                                                                       {"port", 5}}}}});
            queuedAtMs = clock.elapsed();
            answer = user.waitForCmd(QStringLiteral("send_data_resp"));
        }
        if (firstHeld && !due.isEmpty() && triedBusy())
            firstHeld = false;
        while (!due.isEmpty() && !firstHeld && due.first().atMs <= clock.elapsed())
            txAck(*slow, due.takeFirst().token);
        if (deliveredMs < 0 && !throughSlow.isEmpty() && queued(eui) == 0)
            deliveredMs = clock.elapsed();
        // Once delivered, a while longer for a second frame that must not come.
        if (deliveredMs >= 0 && clock.elapsed() > deliveredMs + 4000)
            break;
    }
    for (const SAckDue &left : std::as_const(due))
        txAck(*slow, left.token);
    qInfo() << "frames through the refusing gateway:" << throughRefusing.size() << "through the busy one:"
            << throughSlow.size() << "delivered" << (deliveredMs < 0 ? -1 : deliveredMs - queuedAtMs)
            << "ms after queueing; rows" << statuses(eui) << "queued" << queued(eui);
    QVERIFY(queuedAtMs >= 0);
    QVERIFY2(answer.value("append_status").toArray().first().toObject().value("status").toBool(),
             QJsonDocument(answer).toJson().constData());
    QVERIFY2(triedBusy(), "the device's next try never found the gateway busy");
    QCOMPARE(throughRefusing.size(), 1);
    QCOMPARE(throughSlow.size(), 1);
    QVERIFY(throughRefusing.first().atMs < throughSlow.first().atMs);
    const STxpk &out = throughSlow.first().txpk;
    QCOMPARE(out.txpk.value("imme").toBool(), true);
    const SDownlink down = readDownlink(out.phy, keys, readDownlink(out.phy, keys, 0).fCnt);
    QVERIFY(down.micOk);
    QCOMPARE(down.port, 5);
    QCOMPARE(down.payload, data);
    QVERIFY(deliveredMs >= 0);
    QCOMPARE(queued(eui), 0);
    QTRY_COMPARE(statuses(eui), (QStringList{QStringLiteral("FREQ_ERR"), QStringLiteral("SUCCESS")}));
    QVERIFY(!server.hasLine(QStringLiteral("%1 CLASS_C no gateway but").arg(eui), from));
}

QTEST_MAIN(TestClassCRefusals)
#include "tst_class_c_refusals.moc"
