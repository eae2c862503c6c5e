// One class C item is framed once, end to end on the running test server with simulated gateways
// on loopback, frames checked with OpenSSL: the class C cycle's answer for an item that comes after
// an uplink's reply took it frames nothing, and an uplink while a slow gateway still waits for the
// TX_ACK of the item's frame does not frame the item again. The cycle's item is taken a while
// after the database answered with it (a switch of the test server), so that an uplink comes first.
#include "class_a_frames.h"

#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QtTest>

#include <memory>

using namespace ZTEST;

namespace {

const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};

const QByteArray fastEui = QByteArray::fromHex("AA555A00000000F1");
// Its TX_ACKs come 3 s after each PULL_RESP: a latency of 1.5 s.
const QByteArray slowEui = QByteArray::fromHex("AA555A00000000F2");
constexpr int slowRoundTripMs = 3000;
constexpr int itemHoldMs = 2500;

// A downlink a gateway received, and when.
struct SSeen
{
    qint64 atMs = 0;
    int gateway = 0;
    STxpk txpk;
    SDownlink down;
};

}  // namespace

class TestClassCFramedOnce : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void cycleAnswerAfterUplinkFramesNothing();
    void uplinkWhileSlowGatewayWaitsLeavesItem_data();
    void uplinkWhileSlowGatewayWaitsLeavesItem();

private:
    void addClassC(const QString &eui, uint32_t devAddr, uint32_t fcntDown);
    void addQueued(const QString &eui, const QByteArray &data, int port, qint64 timeRx);
    // The device's uplink (mhdr 0x40 unconfirmed, 0x80 confirmed) through each of `gateways`.
    void sendUplink(uint8_t mhdr, uint32_t devAddr, uint32_t fcnt, uint32_t tmst,
                    const QList<std::pair<CGatewaySimulator *, double>> &gateways);
    bool uplinkStored(const QString &eui, int count);
    QVariant value(const QString &sql, const QVariantList &bind = {}) { return sqlValue(db, sql, bind); }
    int queued(const QString &eui) { return value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt(); }

    CServerProcess server;
    uint16_t port = 0;
    QSqlDatabase db;
    std::unique_ptr<CGatewaySimulator> fast;
    std::unique_ptr<CGatewaySimulator> slow;
};

void TestClassCFramedOnce::initTestCase()
{
    QVERIFY(server.isValid());
    server.useTestServer();
    server.setEnvironmentValue(QStringLiteral("ZELO_TEST_CLASS_C_ITEM_HOLD_MS"), QString::number(itemHoldMs));
    port = CServerProcess::freeUdpPort();
    QVERIFY(server.writeSettings({{"host/udpPort", QString::number(port)}, {"host/ip", "127.0.0.1"}}));
    QVERIFY(server.start());
    QVERIFY(server.waitUntilUdpOpen());
    db = openServerDb(server);
    QVERIFY(db.isOpen());
    for (const QByteArray &eui : {fastEui, slowEui})
        QVERIFY(sqlQuery(db, "INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(eui)}).isEmpty());
    fast = std::make_unique<CGatewaySimulator>(fastEui, port);
    slow = std::make_unique<CGatewaySimulator>(slowEui, port);
    QVERIFY(bringOnline(*fast, server));
    QVERIFY(bringOnline(*slow, server, slowRoundTripMs));
}

void TestClassCFramedOnce::cleanupTestCase()
{
    fast.reset();
    slow.reset();
    if (db.isOpen())
        db.close();
    QCOMPARE(server.stop(), 0);
}

void TestClassCFramedOnce::addClassC(const QString &eui, uint32_t devAddr, uint32_t fcntDown)
{
    sqlInsert(db, QStringLiteral("devices"),
              {{"deveui", eui},    {"devaddrabp", devAddr}, {"nwkskeyabp", keys.nwk}, {"appskeyabp", keys.app},
               {"class", 3},       {"rxwinnum", 1},         {"fcntup", 0},            {"fcntdown", fcntDown},
               {"rx1delay", 1},    {"rx2delay", 2},         {"rx2dr", 0},             {"rx2freq", 869525000},
               {"lastpower", 255}, {"lastactivatside", 0},  {"usedownqueue", 0},      {"reactiontime", 0}});
    QCOMPARE(value("SELECT COUNT(*) FROM devices WHERE deveui=?", {eui}).toInt(), 1);
}

void TestClassCFramedOnce::addQueued(const QString &eui, const QByteArray &data, int port_, qint64 timeRx)
{
    sqlQuery(db, "INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, ?, 0, '')",
             {eui, timeRx, QString::fromLatin1(data.toHex()), port_});
}

void TestClassCFramedOnce::sendUplink(uint8_t mhdr, uint32_t devAddr, uint32_t fcnt, uint32_t tmst,
                                      const QList<std::pair<CGatewaySimulator *, double>> &gateways)
{
    const QByteArray phy = dataUplink(mhdr, devAddr, 0x00, fcnt, 1, QByteArray("up"), keys);
    for (const auto &[gw, snr] : gateways)
        gw->sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, snr, tmst, 868.3, 9)}));
}

bool TestClassCFramedOnce::uplinkStored(const QString &eui, int count)
{
    return QTest::qWaitFor(
        [&] { return value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=0", {eui}).toInt() >= count; },
        5000);
}

void TestClassCFramedOnce::cycleAnswerAfterUplinkFramesNothing()
{
    // The cycle asks for the item; an uplink comes before the answer is taken, and its RX1 reply
    // frames the item. The cycle's answer, taken after, must frame it no more.
    const QString eui = QStringLiteral("00000000000F0001");
    const uint32_t addr = 0x260F0001;
    addClassC(eui, addr, 0);
    sendUplink(0x40, addr, 1, 3000000, {{fast.get(), 7.0}});
    QVERIFY(uplinkStored(eui, 1));
    const int from = server.lineCount();
    const QByteArray data("once");
    addQueued(eui, data, 6, 20001);
    QVERIFY(server.waitForLine(QStringLiteral("DEV[%1] Data queue is not empty. Continue").arg(eui), 10000, from) >= 0);
    QElapsedTimer clock;
    clock.start();
    const uint32_t tmst = 4000000;
    sendUplink(0x40, addr, 2, tmst, {{fast.get(), 7.0}});

    // Every frame is taken; until the session's held answer is long past and the queue empty.
    QList<SSeen> frames;
    while (clock.elapsed() < 20000) {
        const STxpk resp = anyPullResp(*fast, 50);
        if (resp.ok) {
            txAck(*fast, resp.token);
            if (!isLatencyProbe(resp) && readDownlink(resp.phy, keys, 0).devAddr == addr) {
                const uint16_t fCnt = readDownlink(resp.phy, keys, 0).fCnt;
                frames.append({clock.elapsed(), 0, resp, readDownlink(resp.phy, keys, fCnt)});
            }
        }
        if (clock.elapsed() > itemHoldMs + 4000 && queued(eui) == 0)
            break;
    }
    QStringList seen;
    for (const SSeen &f : std::as_const(frames))
        seen << QStringLiteral("%1 ms: counter %2, %3 bytes").arg(f.atMs).arg(f.down.fCnt).arg(f.down.payload.size());
    qInfo() << "frames after the uplink:" << seen;
    QVERIFY2(frames.size() == 1, qPrintable(seen.join(QStringLiteral("; "))));
    const SSeen &reply = frames.first();
    QVERIFY(reply.down.micOk);
    QCOMPARE(reply.txpk.txpk.value("imme").toBool(), false);
    QCOMPARE(reply.txpk.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    QCOMPARE(reply.down.port, 6);
    QCOMPARE(reply.down.payload, data);
    QCOMPARE(queued(eui), 0);
    QCOMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1", {eui}).toInt(), 1);
    QTRY_COMPARE(value("SELECT fcntdown FROM devices WHERE deveui=?", {eui}).toUInt(), uint(reply.down.fCnt));
}

void TestClassCFramedOnce::uplinkWhileSlowGatewayWaitsLeavesItem_data()
{
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("eui");
    // Its RX1 reply goes through the fast gateway.
    QTest::newRow("confirmed uplink") << true << QStringLiteral("00000000000F0002");
    // No reply: the item goes out again after the slow gateway's wait.
    QTest::newRow("unconfirmed uplink") << false << QStringLiteral("00000000000F0003");
}

void TestClassCFramedOnce::uplinkWhileSlowGatewayWaitsLeavesItem()
{
    // The item goes out through the slow gateway (the device's best), whose TX_ACK is lost. 5.5 s
    // later, while that gateway still waits for it (twice 1.5 s + 2 s + the air time), an uplink
    // comes through both gateways.
    QFETCH(bool, confirmed);
    QFETCH(QString, eui);
    // The slow gateway's measured latency is what makes its wait outlast the session's 5 s.
    const QStringList measured = server.matching(QStringLiteral(">> %1 | LATENCY ").arg(slow->euiText()));
    QVERIFY(!measured.isEmpty());
    static const QRegularExpression latency(QStringLiteral("LATENCY (\\d+)"));
    QVERIFY2(latency.match(measured.last()).captured(1).toInt() >= 1200, qPrintable(measured.last()));

    const uint32_t addr = 0x260F0000 + eui.right(4).toUInt(nullptr, 16);
    addClassC(eui, addr, 0);
    sendUplink(0x40, addr, 1, 5000000, {{slow.get(), 9.0}, {fast.get(), -5.0}});
    QVERIFY(uplinkStored(eui, 1));
    const QByteArray data("in flight");
    addQueued(eui, data, 8, 20002);

    QList<SSeen> frames;
    QElapsedTimer clock;
    clock.start();
    qint64 firstAtMs = -1;
    qint64 uplinkAtMs = -1;
    const uint32_t tmst = 6000000;
    struct SProbeDue
    {
        qint64 atMs;
        uint16_t token;
    };
    QList<SProbeDue> probes;
    while (clock.elapsed() < 40000) {
        for (int i = 0; i < 2; ++i) {
            CGatewaySimulator &gw = i == 0 ? *slow : *fast;
            const STxpk resp = anyPullResp(gw, 20);
            if (!resp.ok)
                continue;
            // The slow gateway keeps its round trip; its first frame of the item is never acknowledged.
            if (isLatencyProbe(resp)) {
                if (i == 0)
                    probes.append({clock.elapsed() + slowRoundTripMs, resp.token});
                else
                    txAck(gw, resp.token);
                continue;
            }
            const SDownlink head = readDownlink(resp.phy, keys, 0);
            if (head.devAddr != addr) {
                txAck(gw, resp.token);
                continue;
            }
            frames.append({clock.elapsed(), i, resp, readDownlink(resp.phy, keys, head.fCnt)});
            if (firstAtMs < 0)
                firstAtMs = clock.elapsed();
            else if (i == 0)
                probes.append({clock.elapsed() + slowRoundTripMs, resp.token});
            else
                txAck(gw, resp.token);
        }
        while (!probes.isEmpty() && probes.first().atMs <= clock.elapsed())
            txAck(*slow, probes.takeFirst().token);
        // The uplink comes on a schedule after the frame, not on anything the server says.
        if (firstAtMs >= 0 && uplinkAtMs < 0 && clock.elapsed() >= firstAtMs + 5500) {
            uplinkAtMs = clock.elapsed();
            sendUplink(confirmed ? 0x80 : 0x40, addr, 2, tmst, {{slow.get(), 9.0}, {fast.get(), -5.0}});
        }
        if (uplinkAtMs >= 0 && clock.elapsed() > uplinkAtMs + 4000 && queued(eui) == 0)
            break;
    }
    QStringList seen;
    for (const SSeen &f : std::as_const(frames))
        seen << QStringLiteral("%1 ms via %2: counter %3, %4 bytes")
                    .arg(f.atMs)
                    .arg(f.gateway == 0 ? "slow" : "fast")
                    .arg(f.down.fCnt)
                    .arg(f.down.payload.size());
    qInfo() << "frames:" << seen;
    QVERIFY2(firstAtMs >= 0 && uplinkAtMs >= 0, qPrintable(seen.join(QStringLiteral("; "))));
    const SSeen &first = frames.first();
    QCOMPARE(first.gateway, 0);
    QVERIFY(first.down.micOk);
    QCOMPARE(first.down.payload, data);
    const uint16_t inFlight = first.down.fCnt;

    // The RX1 reply: on the uplink's channel through the fast gateway, the acknowledgement alone.
    const SSeen *reply = nullptr;
    for (const SSeen &f : std::as_const(frames)) {
        if (f.atMs >= uplinkAtMs && f.gateway == 1 && !f.txpk.txpk.value("imme").toBool()) {
            reply = &f;
            break;
        }
    }
    if (confirmed) {
        QVERIFY2(reply, qPrintable(seen.join(QStringLiteral("; "))));
        QCOMPARE(reply->txpk.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
        QVERIFY(reply->down.micOk);
        QVERIFY(reply->down.fCtrl & 0x20);
        QVERIFY2(reply->down.payload.isEmpty(), qPrintable(seen.join(QStringLiteral("; "))));
        QVERIFY2(reply->down.fCnt != inFlight, qPrintable(seen.join(QStringLiteral("; "))));
    } else {
        QVERIFY2(!reply, qPrintable(seen.join(QStringLiteral("; "))));
    }
    // No later frame carries the item with the counter of the frame still out; a later one with a
    // counter of its own delivers it.
    for (const SSeen &f : frames.mid(1))
        QVERIFY2(!(f.down.payload == data && f.down.fCnt == inFlight), qPrintable(seen.join(QStringLiteral("; "))));
    QCOMPARE(queued(eui), 0);
}

QTEST_MAIN(TestClassCFramedOnce)
#include "tst_class_c_framed_once.moc"
