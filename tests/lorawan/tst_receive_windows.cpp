// Receive windows and late copies end to end: the running server, simulated gateways on
// loopback, frames built with OpenSSL. Windows count from the datagram's arrival on a monotonic
// clock; a copy handled late is never stored or answered a second time; a join accept goes out
// only with its stored session.
#include "class_a_frames.h"

#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace ZTEST;

namespace {

const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray appKey = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
const QByteArray appEui = QByteArray::fromHex("70B3D57ED0000001");

const QByteArray gwEui1 = QByteArray::fromHex("AA555A0000000011");
const QByteArray gwEui2 = QByteArray::fromHex("AA555A0000000012");

// Every gateway of these tests; each test brings its own online.
const QList<QByteArray> registeredGateways = {gwEui1,
                                              gwEui2,
                                              QByteArray::fromHex("AA555A0000000021"),
                                              QByteArray::fromHex("AA555A0000000022"),
                                              QByteArray::fromHex("AA555A0000000023"),
                                              QByteArray::fromHex("AA555A0000000024"),
                                              QByteArray::fromHex("AA555A0000000025"),
                                              QByteArray::fromHex("AA555A0000000026"),
                                              QByteArray::fromHex("AA555A0000000027"),
                                              QByteArray::fromHex("AA555A0000000028"),
                                              QByteArray::fromHex("AA555A0000000029")};

// One running server with its database and two online gateways.
class CRoad
{
public:
    // holdMs: how long after its datagram arrived a data uplink reaches its session (0: at once).
    // pushHoldMs: how long the UDP thread sleeps after each PUSH_DATA before its next read (0: never).
    bool start(int holdMs, const QString &wallOffsetFile, int pushHoldMs = 0)
    {
        if (!server.isValid())
            return false;
        server.useTestServer();
        // The gateways are registered before the server the tests use starts: it loads them before
        // its socket opens and acknowledges their datagrams at once. A gateway added to a running
        // server's database behind its back is one it does not know: its first PULL_DATA waits for
        // a database check served after all other work, as long as the disk keeps that waiting.
        if (!launch(0, QString(), 0))
            return false;
        db = openServerDb(server);
        if (!db.isOpen())
            return false;
        for (const QByteArray &eui : registeredGateways) {
            if (!sqlExec(db, QStringLiteral("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)"), {hex(eui)}))
                return false;
        }
        if (server.stop() != 0 || !launch(holdMs, wallOffsetFile, pushHoldMs))
            return false;
        gw1 = std::make_unique<CGatewaySimulator>(gwEui1, port);
        gw2 = std::make_unique<CGatewaySimulator>(gwEui2, port);
        return bringOnline(*gw1, server) && bringOnline(*gw2, server);
    }

    int stop()
    {
        gw1.reset();
        gw2.reset();
        if (db.isOpen())
            db.close();
        return server.stop();
    }

    QList<QVariantList> query(const QString &sql, const QVariantList &bind = {}) { return sqlQuery(db, sql, bind); }
    QVariant value(const QString &sql, const QVariantList &bind = {}) { return sqlValue(db, sql, bind); }

    bool addAbp(const QString &eui, uint32_t devAddr, int rx1Delay, int rx2Delay)
    {
        query("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, fcntdown, "
              "rx1delay, rx2delay, rx2dr, rx2freq, lastpower) VALUES (?, ?, ?, ?, 1, 1, 0, 0, ?, ?, 0, 869525000, 255)",
              {eui, devAddr, abpKeys.nwk, abpKeys.app, rx1Delay, rx2Delay});
        return value("SELECT COUNT(*) FROM devices WHERE deveui=?", {eui}).toInt() == 1;
    }

    bool addOtaa(const QByteArray &devEui)
    {
        query("INSERT INTO devices (deveui, appeui, appkey, class, rxwinnum, join1delay, join2delay, rx2dr, rx2freq) "
              "VALUES (?, ?, ?, 1, 1, 5, 6, 3, 869100000)",
              {hex(devEui), hex(appEui), appKey});
        return value("SELECT COUNT(*) FROM devices WHERE deveui=?", {hex(devEui)}).toInt() == 1;
    }

    static void uplink(CGatewaySimulator &gw, const QByteArray &phy, uint32_t tmst, double lsnr = 5.0)
    {
        gw.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, lsnr, tmst, 868.1, 7)}));
    }

    int rows(const QString &eui, const QString &type)
    {
        return value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type=?", {eui, type}).toInt();
    }

    CServerProcess server;
    uint16_t port = 0;
    QSqlDatabase db;
    std::unique_ptr<CGatewaySimulator> gw1;
    std::unique_ptr<CGatewaySimulator> gw2;

private:
    // Starts the server on a free port and waits until its socket is open.
    bool launch(int holdMs, const QString &wallOffsetFile, int pushHoldMs)
    {
        port = CServerProcess::freeUdpPort();
        if (!server.writeSettings({{"host/udpPort", QString::number(port)}, {"host/ip", "127.0.0.1"}}))
            return false;
        qputenv("ZELO_TEST_SESSION_HOLD_MS", QByteArray::number(holdMs));
        qputenv("ZELO_TEST_UDP_PUSH_HOLD_MS", QByteArray::number(pushHoldMs));
        if (!wallOffsetFile.isEmpty())
            qputenv("ZELO_TEST_WALL_OFFSET_FILE", wallOffsetFile.toUtf8());
        const bool started = server.start();
        qunsetenv("ZELO_TEST_SESSION_HOLD_MS");
        qunsetenv("ZELO_TEST_UDP_PUSH_HOLD_MS");
        qunsetenv("ZELO_TEST_WALL_OFFSET_FILE");
        return started && server.waitForLine(QStringLiteral("UDP socket has opened"), 20000) >= 0;
    }
};

}  // namespace

class TestReceiveWindows : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void wallClockStepMovesNoWindow_data();
    void wallClockStepMovesNoWindow();
    void lateDataCopyHandledOnce_data();
    void lateDataCopyHandledOnce();
    void lateJoinCopyAnsweredOnce();
    void joinAcceptOnlyWithStoredSession();
    void sessionStartedLateSendsNoRx1();
    void socketBacklogCountsAgainstWindows();
    void slowGatewayLinkNeverLate_data();
    void slowGatewayLinkNeverLate();
    void slowTxAckLocksNoGateway_data();
    void slowTxAckLocksNoGateway();
    void lateGatewayPassedForAnother();
    void backhaulSpikeKeepsQueuedData();

private:
    bool setWallOffset(qint64 ms);

    CRoad road;
    QTemporaryDir offsetDir;
    uint32_t nextAddr = 0x26021C00;
};

void TestReceiveWindows::initTestCase()
{
    QVERIFY(offsetDir.isValid());
    QVERIFY(setWallOffset(0));
    QVERIFY(road.start(0, offsetDir.filePath(QStringLiteral("wall_offset"))));
}

void TestReceiveWindows::cleanupTestCase()
{
    QCOMPARE(road.stop(), 0);
}

void TestReceiveWindows::init()
{
    QVERIFY(setWallOffset(0));
    road.gw1->drain(50);
    road.gw2->drain(50);
}

bool TestReceiveWindows::setWallOffset(qint64 ms)
{
    QFile file(offsetDir.filePath(QStringLiteral("wall_offset")));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QByteArray::number(ms)) > 0;
}

void TestReceiveWindows::wallClockStepMovesNoWindow_data()
{
    QTest::addColumn<qint64>("stepMs");
    // Measured on the wall clock, RX1 (1 s) would look missed and RX2 (2 s) still open...
    QTest::newRow("1.5 s ahead") << qint64(1500);
    // ... or both would look missed.
    QTest::newRow("3 s ahead") << qint64(3000);
}

void TestReceiveWindows::wallClockStepMovesNoWindow()
{
    QFETCH(qint64, stepMs);
    const QString eui = QStringLiteral("00000000000031%1").arg(stepMs == 1500 ? "01" : "02");
    const uint32_t addr = ++nextAddr;
    QVERIFY(road.addAbp(eui, addr, 1, 2));
    const int from = road.server.lineCount();
    const uint32_t tmst = 7000000;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    CRoad::uplink(*road.gw1, dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("step"), abpKeys), tmst);
    // The wall clock steps while the copies are being collected.
    QTest::qWait(80);
    QVERIFY(setWallOffset(stepMs));

    const STxpk resp = pullResp(*road.gw1, 3000);
    QVERIFY(resp.ok);
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    QCOMPARE(resp.txpk.value("freq").toDouble(), 868.1);
    txAck(*road.gw1, resp.token);
    QTRY_COMPARE_WITH_TIMEOUT(road.rows(eui, QStringLiteral("UNCONF_DOWN")), 1, 5000);
    QVERIFY(!road.server.hasLine(QStringLiteral("LATENCY_ERR"), from));
    QVERIFY(!road.server.hasLine(QStringLiteral("Is too late for RX1"), from));
    // What is stored stays on the wall clock, step included.
    QVERIFY(road.value("SELECT time FROM rawdata WHERE deveui=? AND direction=1", {eui}).toLongLong() >=
            before + stepMs);
}

void TestReceiveWindows::lateDataCopyHandledOnce_data()
{
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("unconfirmed") << false;
    QTest::newRow("confirmed, its downlink pending") << true;
}

void TestReceiveWindows::lateDataCopyHandledOnce()
{
    QFETCH(bool, confirmed);
    const QString eui = QStringLiteral("00000000000032%1").arg(confirmed ? "02" : "01");
    const uint32_t addr = ++nextAddr;
    QVERIFY(road.addAbp(eui, addr, 1, 2));
    const QByteArray phy = dataUplink(confirmed ? 0x80 : 0x40, addr, 0x00, 1, 1, QByteArray("late"), abpKeys);
    const int from = road.server.lineCount();
    CRoad::uplink(*road.gw1, phy, 11000000);
    STxpk resp;
    if (confirmed) {
        resp = pullResp(*road.gw1, 3000);
        QVERIFY(resp.ok);
        QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(11000000) + 1000000);
    } else {
        QTest::qWait(600);
    }
    // The second gateway's copy of the same reception, 1.2 s late: the window closed long ago,
    // and the device cannot have sent its frame again before its RX2 window (2 s).
    QTest::qWait(600);
    CRoad::uplink(*road.gw2, phy, 99000000, 3.0);
    QVERIFY(road.server.waitForLine(QStringLiteral("Late copy of a frame already handled is dropped"), 5000, from) >= 0);
    if (confirmed)
        txAck(*road.gw1, resp.token);
    // No second row, no second downlink.
    QVERIFY(!pullResp(*road.gw1, 1500).ok);
    QVERIFY(!pullResp(*road.gw2, 10).ok);
    const QString upType = confirmed ? QStringLiteral("CONF_UP") : QStringLiteral("UNCONF_UP");
    QTRY_COMPARE_WITH_TIMEOUT(road.rows(eui, upType), 1, 5000);
    QCOMPARE(road.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=0", {eui}).toInt(), 1);
    QCOMPARE(road.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1", {eui}).toInt(),
             confirmed ? 1 : 0);
    QCOMPARE(road.value("SELECT macbs FROM rawdata WHERE deveui=? AND direction=0", {eui}).toString(), hex(gwEui1));
}

void TestReceiveWindows::lateJoinCopyAnsweredOnce()
{
    const QByteArray devEui = QByteArray::fromHex("0000000000003301");
    QVERIFY(road.addOtaa(devEui));
    const uint16_t devNonce = 0x3301;
    const QByteArray request = joinRequest(appEui, devEui, devNonce, appKey);
    const int from = road.server.lineCount();
    const uint32_t tmst = 20000000;
    CRoad::uplink(*road.gw1, request, tmst);
    // Copies after the collection window: while the address is being given, and later.
    QTest::qWait(260);
    CRoad::uplink(*road.gw2, request, 55000000, 3.0);
    QTest::qWait(1300);
    CRoad::uplink(*road.gw2, request, 55000000, 3.0);

    const STxpk resp = pullResp(*road.gw1, 8000);
    QVERIFY(resp.ok);
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 5000000);
    const SJoinAccept accept = readJoinAccept(resp.phy, appKey, devNonce);
    QVERIFY(accept.micOk);
    txAck(*road.gw1, resp.token);
    // One more, long after the accept.
    CRoad::uplink(*road.gw1, request, tmst);
    QVERIFY(road.server.waitForLine(QStringLiteral("Late copy of a frame already handled is dropped"), 5000, from) >= 0);

    QVERIFY(!pullResp(*road.gw1, 2000).ok);
    QVERIFY(!pullResp(*road.gw2, 10).ok);
    const QString eui = hex(devEui);
    QTRY_COMPARE_WITH_TIMEOUT(road.rows(eui, QStringLiteral("JOIN_ACC")), 1, 5000);
    QCOMPARE(road.rows(eui, QStringLiteral("JOIN_REQ")), 1);
    QCOMPARE(road.value("SELECT devaddrotaa FROM devices WHERE deveui=?", {eui}).toUInt(), accept.devAddr);
    QCOMPARE(road.value("SELECT nwkskeyotaa FROM devices WHERE deveui=?", {eui}).toByteArray(), accept.keys.nwk);
    // The device's first uplink with the keys it holds is taken.
    CRoad::uplink(*road.gw1, dataUplink(0x40, accept.devAddr, 0x00, 1, 3, QByteArray("joined"), accept.keys), 40000000);
    QTRY_COMPARE_WITH_TIMEOUT(road.rows(eui, QStringLiteral("UNCONF_UP")), 1, 5000);
}

void TestReceiveWindows::joinAcceptOnlyWithStoredSession()
{
    const QByteArray devEui = QByteArray::fromHex("0000000000003401");
    QVERIFY(road.addOtaa(devEui));
    const QString eui = hex(devEui);
    // The session store alone fails: the address is given, the keys cannot be written.
    QSqlQuery trigger(road.db);
    QVERIFY2(trigger.exec(QStringLiteral("CREATE TRIGGER zfail BEFORE UPDATE OF nwkskeyotaa ON devices WHEN "
                                         "OLD.deveui='%1' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                              .arg(eui)),
             qPrintable(trigger.lastError().text()));
    const int from = road.server.lineCount();
    CRoad::uplink(*road.gw1, joinRequest(appEui, devEui, 0x3401, appKey), 30000000);
    QVERIFY(road.server.waitForLine(QStringLiteral("[") + eui + QStringLiteral("] Join session is not stored: no join accept"),
                                    8000, from) >= 0);
    QVERIFY(!pullResp(*road.gw1, 1000).ok);
    // Nothing went to a gateway (a given-up record carries no gateway).
    QCOMPARE(road.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='JOIN_ACC' AND COALESCE(macbs, '')<>''",
                        {eui})
                 .toInt(),
             0);
    QVERIFY(road.value("SELECT nwkskeyotaa FROM devices WHERE deveui=?", {eui}).toByteArray().isEmpty());
    QVERIFY(QSqlQuery(road.db).exec(QStringLiteral("DROP TRIGGER zfail")));
}

void TestReceiveWindows::sessionStartedLateSendsNoRx1()
{
    // A server whose sessions start 980 ms after their datagram arrived, as behind a backlog.
    CRoad late;
    QVERIFY(late.start(980, QString()));
    const QString reachable = QStringLiteral("0000000000003501");
    const QString missed = QStringLiteral("0000000000003502");
    const uint32_t addrReachable = 0x26023501, addrMissed = 0x26023502;
    QVERIFY(late.addAbp(reachable, addrReachable, 1, 2));
    QVERIFY(late.addAbp(missed, addrMissed, 1, 1));

    // RX1 (1 s) cannot be reached 30 ms ahead any more: RX2 (2 s) takes the downlink in time.
    int from = late.server.lineCount();
    QElapsedTimer sent;
    sent.start();
    CRoad::uplink(*late.gw1, dataUplink(0x80, addrReachable, 0x00, 1, 1, QByteArray("r"), abpKeys), 5000000);
    const STxpk resp = pullResp(*late.gw1, 3000);
    const qint64 receivedMs = sent.elapsed();
    QVERIFY(resp.ok);
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(5000000) + 2000000);
    QCOMPARE(resp.txpk.value("freq").toDouble(), 869.525);
    QVERIFY2(receivedMs < 2000 - 30, qPrintable(QString::number(receivedMs)));
    QVERIFY(late.server.waitForLine(QStringLiteral("Is too late for RX1. Try to send via RX2"), 3000, from) >= 0);
    txAck(*late.gw1, resp.token);
    QVERIFY(!pullResp(*late.gw1, 500).ok);

    // Neither window can be reached: given up, nothing sent.
    from = late.server.lineCount();
    CRoad::uplink(*late.gw1, dataUplink(0x80, addrMissed, 0x00, 1, 1, QByteArray("m"), abpKeys), 6000000);
    QVERIFY(late.server.waitForLine(QRegularExpression(QStringLiteral(">>GW-:.*") + missed +
                                                       QStringLiteral(".*\\| LATENCY_ERR \\[RX1\\] \\|<<")),
                                    5000, from) >= 0);
    QVERIFY(!pullResp(*late.gw1, 1500).ok);
    QTRY_COMPARE_WITH_TIMEOUT(late.rows(missed, QStringLiteral("CONF_UP")), 1, 5000);
    QCOMPARE(late.stop(), 0);
}

void TestReceiveWindows::socketBacklogCountsAgainstWindows()
{
    // A server whose UDP thread is busy 900 ms after each PUSH_DATA: the uplink behind one waits
    // that long in the socket's buffer before it is read.
    CRoad busy;
    QVERIFY(busy.start(0, QString(), 900));
    const QString eui = QStringLiteral("0000000000003701");
    const uint32_t addr = 0x26023701;
    QVERIFY(busy.addAbp(eui, addr, 1, 2));

    QElapsedTimer sent;
    sent.start();
    busy.gw1->sendPushData(CGatewaySimulator::rxpkJson({}));
    CRoad::uplink(*busy.gw1, dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("b"), abpKeys), 5000000);
    const STxpk resp = pullResp(*busy.gw1, 3000);
    const qint64 receivedMs = sent.elapsed();
    QVERIFY(resp.ok);
    // RX1 (1 s) counted from the gateway's reception is out of reach after the wait: RX2 (2 s)
    // takes the downlink, and it reaches the gateway in time.
    const qint64 tmstMs = (resp.txpk.value("tmst").toVariant().toLongLong() - 5000000) / 1000;
    QVERIFY2(tmstMs - receivedMs >= 30,
             qPrintable(QStringLiteral("tmst +%1 ms, reached at +%2 ms").arg(tmstMs).arg(receivedMs)));
    QCOMPARE(tmstMs, qint64(2000));
    QCOMPARE(resp.txpk.value("freq").toDouble(), 869.525);
    txAck(*busy.gw1, resp.token);
    QTRY_COMPARE_WITH_TIMEOUT(
        busy.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND status='SUCCESS'", {eui}).toInt(), 1,
        5000);
    QCOMPARE(busy.stop(), 0);
}

void TestReceiveWindows::slowGatewayLinkNeverLate_data()
{
    QTest::addColumn<int>("linkMs");
    QTest::addColumn<bool>("rx2");
    // Each way of the gateway's link takes linkMs; the server learns it from the TX_ACK round trip.
    // RX1 (1 s) cannot be reached 30 ms ahead after two legs and the collection window; RX2 (2 s)
    // can.
    QTest::newRow("RX2 in reach") << 450 << true;
    // Not even RX2.
    QTest::newRow("neither window") << 1100 << false;
}

void TestReceiveWindows::slowGatewayLinkNeverLate()
{
    QFETCH(int, linkMs);
    QFETCH(bool, rx2);
    const QByteArray gwEui = QByteArray::fromHex(rx2 ? "AA555A0000000021" : "AA555A0000000022");
    CGatewaySimulator gw(gwEui, road.port);
    QVERIFY(bringOnline(gw, road.server, 2 * linkMs));
    const QString eui = QStringLiteral("00000000000036%1").arg(rx2 ? "01" : "02");
    const uint32_t addr = ++nextAddr;
    QVERIFY(road.addAbp(eui, addr, 1, 2));
    const int from = road.server.lineCount();

    // The gateway's tmst counts microseconds on the test's clock from heardAt.
    QElapsedTimer clock;
    clock.start();
    const uint32_t tmstBase = 60000000;
    const qint64 heardAt = clock.elapsed();
    QTest::qWait(linkMs);
    CRoad::uplink(gw, dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("slow"), abpKeys), tmstBase);

    const STxpk resp = pullResp(gw, 3500);
    if (!rx2) {
        // Given up, nothing sent: a late PULL_RESP would be refused by the gateway anyway.
        QVERIFY2(!resp.ok, qPrintable(QString::fromUtf8(QJsonDocument(resp.txpk).toJson(QJsonDocument::Compact))));
        QVERIFY(road.server.waitForLine(QStringLiteral("LATENCY_ERR"), 3000, from) >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(road.rows(eui, QStringLiteral("CONF_UP")), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(
            road.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND status='LATENCY_ERR'", {eui})
                    .toInt() >= 1,
            5000);
        QCOMPARE(road.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND status='SUCCESS'", {eui})
                     .toInt(),
                 0);
        return;
    }
    QVERIFY(resp.ok);
    // The PULL_RESP reaches the gateway one leg after it left here.
    const qint64 reachesGatewayMs = clock.elapsed() + linkMs - heardAt;
    const qint64 tmstMs = (resp.txpk.value("tmst").toVariant().toLongLong() - tmstBase) / 1000;
    QVERIFY2(tmstMs - reachesGatewayMs >= 30,
             qPrintable(QStringLiteral("tmst +%1 ms, reached at +%2 ms").arg(tmstMs).arg(reachesGatewayMs)));
    QCOMPARE(tmstMs, qint64(2000));
    QCOMPARE(resp.txpk.value("freq").toDouble(), 869.525);
    // Its TX_ACK comes back after both legs.
    QTest::qWait(2 * linkMs);
    txAck(gw, resp.token);
    QVERIFY(!pullResp(gw, 300).ok);
    QTRY_COMPARE_WITH_TIMEOUT(
        road.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND status='SUCCESS'", {eui}).toInt(), 1,
        5000);
}

void TestReceiveWindows::slowTxAckLocksNoGateway_data()
{
    QTest::addColumn<bool>("probeSlow");
    // The TX_ACK of one downlink comes 1.9 s late, after a quick probe.
    QTest::newRow("one downlink's TX_ACK late") << false;
    // The probe that brought the gateway online was answered 1.9 s late: its only round trip.
    QTest::newRow("the only round trip late") << true;
}

// One slow TX_ACK: the gateway answers its device again from the second uplink after it on, in
// time for the window. The gateway answers every latency probe at once.
void TestReceiveWindows::slowTxAckLocksNoGateway()
{
    QFETCH(bool, probeSlow);
    const QByteArray gwEui = QByteArray::fromHex(probeSlow ? "AA555A0000000024" : "AA555A0000000023");
    CGatewaySimulator gw(gwEui, road.port);
    const int hiccupMs = 1900;
    QVERIFY(bringOnline(gw, road.server, probeSlow ? hiccupMs : 0));
    const QString eui = QStringLiteral("00000000000038%1").arg(probeSlow ? "02" : "01");
    const uint32_t addr = ++nextAddr;
    QVERIFY(road.addAbp(eui, addr, 1, 2));

    // The first downlink of the uplink sent at `sent`, answering probes on the way; when it came.
    auto downlinkOf = [&gw](const QElapsedTimer &sent, int timeoutMs, qint64 *receivedMs) {
        QDeadlineTimer deadline(timeoutMs);
        CGatewaySimulator::SDatagram d;
        while (gw.waitFor(CGatewaySimulator::PullResp, -1, int(deadline.remainingTime()), &d)) {
            const STxpk txpk = txpkOf(d);
            if (!isLatencyProbe(txpk)) {
                *receivedMs = sent.elapsed();
                return txpk;
            }
            txAck(gw, txpk.token, QStringLiteral("TOO_LATE"));
        }
        return STxpk();
    };

    uint32_t fcnt = 0;
    if (!probeSlow) {
        QElapsedTimer sent;
        sent.start();
        CRoad::uplink(gw, dataUplink(0x80, addr, 0x00, ++fcnt, 1, QByteArray("h"), abpKeys), 10000000);
        qint64 receivedMs = 0;
        const STxpk resp = downlinkOf(sent, 3000, &receivedMs);
        QVERIFY(resp.ok);
        QTest::qWait(hiccupMs);
        txAck(gw, resp.token);
        QTest::qWait(1000);
    }
    for (int k = 1; k <= 4; ++k) {
        QElapsedTimer sent;
        sent.start();
        const uint32_t tmstBase = 10000000u * uint32_t(k + 1);
        CRoad::uplink(gw, dataUplink(0x80, addr, 0x00, ++fcnt, 1, QByteArray("s"), abpKeys), tmstBase);
        qint64 receivedMs = 0;
        const STxpk resp = downlinkOf(sent, 2500, &receivedMs);
        if (resp.ok)
            txAck(gw, resp.token);
        if (k >= 2) {
            QVERIFY2(resp.ok, qPrintable(QStringLiteral("uplink %1 after the slow TX_ACK unanswered").arg(k)));
            const qint64 tmstMs = (resp.txpk.value("tmst").toVariant().toLongLong() - tmstBase) / 1000;
            QVERIFY2(tmstMs == 1000 || tmstMs == 2000, qPrintable(QString::number(tmstMs)));
            QVERIFY2(tmstMs - receivedMs >= 30,
                     qPrintable(QStringLiteral("tmst +%1 ms, reached at +%2 ms").arg(tmstMs).arg(receivedMs)));
        }
        QTest::qWait(int(qMax<qint64>(0, 3000 - sent.elapsed())));
    }
    QTRY_COMPARE_WITH_TIMEOUT(
        road.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND status='SUCCESS'", {eui}).toInt() >= 3,
        true, 5000);
}

// Two gateways hear the device; the better one's link is slow (its TX_ACKs come 1.2 s after its
// PULL_RESPs), too slow for RX1: the other one takes the downlink.
void TestReceiveWindows::lateGatewayPassedForAnother()
{
    const QByteArray slowEui = QByteArray::fromHex("AA555A0000000025");
    const QByteArray quickEui = QByteArray::fromHex("AA555A0000000026");
    CGatewaySimulator slow(slowEui, road.port);
    CGatewaySimulator quick(quickEui, road.port);
    QVERIFY(bringOnline(slow, road.server, 1200));
    QVERIFY(bringOnline(quick, road.server));
    const QString eui = QStringLiteral("0000000000003901");
    const uint32_t addr = ++nextAddr;
    QVERIFY(road.addAbp(eui, addr, 1, 2));
    // The device's statistics: the slow gateway hears it far better.
    for (uint32_t n = 1; n <= 3; ++n) {
        const QByteArray phy = dataUplink(0x40, addr, 0x00, n, 1, QByteArray(1, char(n)), abpKeys);
        CRoad::uplink(slow, phy, 100 + n, 9.0);
        CRoad::uplink(quick, phy, 200 + n, -5.0);
        QTRY_COMPARE_WITH_TIMEOUT(road.rows(eui, QStringLiteral("UNCONF_UP")), int(n), 5000);
    }
    QTest::qWait(300);

    const QByteArray phy = dataUplink(0x80, addr, 0x00, 4, 1, QByteArray("pass"), abpKeys);
    QElapsedTimer sent;
    sent.start();
    CRoad::uplink(slow, phy, 70000000, 9.0);
    CRoad::uplink(quick, phy, 80000000, -5.0);
    const STxpk resp = pullResp(quick, 3000);
    const qint64 receivedMs = sent.elapsed();
    QVERIFY(resp.ok);
    // RX1, unless this machine was too slow even for the quick gateway.
    const qint64 tmstMs = (resp.txpk.value("tmst").toVariant().toLongLong() - 80000000) / 1000;
    QVERIFY2(tmstMs == 1000 || tmstMs == 2000, qPrintable(QString::number(tmstMs)));
    QVERIFY2(tmstMs - receivedMs >= 30,
             qPrintable(QStringLiteral("tmst +%1 ms, reached at +%2 ms").arg(tmstMs).arg(receivedMs)));
    txAck(quick, resp.token);
    // No downlink through the slow gateway (it is probed again, which sends nothing on air).
    QVERIFY(!pullResp(slow, 1500).ok);
    QTRY_COMPARE_WITH_TIMEOUT(
        road.value("SELECT macbs FROM rawdata WHERE deveui=? AND direction=1 AND status='SUCCESS'", {eui}).toString(),
        hex(quickEui), 5000);
}

namespace {

// A gateway behind a backhaul whose one-way time the test sets: each uplink leaves the gateway
// `linkMs` after it was heard, and a PULL_RESP reaches the gateway `linkMs` after the server sent
// it. As a packet forwarder, the gateway refuses TOO_LATE a downlink reaching it less than 30 ms
// before its "tmst" (latency probes, with no frequency, TX_FREQ) and sends each TX_ACK back over
// the same link.
class CSlowLinkGateway
{
public:
    struct SDownlink
    {
        int phase = 0;
        bool accepted = false;
        QByteArray phy;
    };

    explicit CSlowLinkGateway(CGatewaySimulator &gateway) : gw(gateway) { t0Us = CGatewaySimulator::monotonicUs(); }

    int linkMs = 20;
    int phase = 0;
    QList<SDownlink> downlinks;
    int probes = 0;

    // Heard now, sent over the link; the gateway goes on answering meanwhile.
    void uplink(const QByteArray &phy)
    {
        const uint32_t tmst = tmstAt(CGatewaySimulator::monotonicUs());
        pumpFor(linkMs);
        gw.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 5.0, tmst, 868.1, 7)}));
    }

    void pumpFor(int ms)
    {
        const qint64 until = CGatewaySimulator::monotonicUs() + qint64(ms) * 1000;
        while (CGatewaySimulator::monotonicUs() < until) {
            for (const CGatewaySimulator::SDatagram &d : gw.drain(2)) {
                if (d.type == CGatewaySimulator::PullResp)
                    take(d);
            }
            const qint64 now = CGatewaySimulator::monotonicUs();
            for (int i = 0; i < acks.size();) {
                if (acks.at(i).dueUs <= now) {
                    txAck(gw, acks.at(i).token, acks.at(i).error);
                    acks.removeAt(i);
                } else {
                    ++i;
                }
            }
        }
    }

private:
    struct SAck
    {
        qint64 dueUs;
        uint16_t token;
        QString error;
    };

    uint32_t tmstAt(qint64 us) const { return uint32_t(us - t0Us + 1000000); }

    void take(const CGatewaySimulator::SDatagram &d)
    {
        const STxpk txpk = txpkOf(d);
        const qint64 reachesUs = d.arrivalUs + qint64(linkMs) * 1000;
        QString error = QStringLiteral("NONE");
        if (isLatencyProbe(txpk)) {
            ++probes;
            error = QStringLiteral("TX_FREQ");
        } else {
            const uint32_t tmst = uint32_t(txpk.txpk.value("tmst").toVariant().toLongLong());
            const bool accepted = int32_t(tmst - tmstAt(reachesUs)) >= 30000;
            downlinks.append({phase, accepted, txpk.phy});
            if (!accepted)
                error = QStringLiteral("TOO_LATE");
        }
        acks.append({reachesUs + qint64(linkMs) * 1000, txpk.token, error});
    }

    CGatewaySimulator &gw;
    qint64 t0Us = 0;
    QList<SAck> acks;
};

}  // namespace

// The backhaul slows from 20 ms to 1.3 s each way (a round trip of 2.6 s, beyond RX1 and RX2) and
// comes back. The server learns the slow round trips from the late TX_ACKs: after the first few
// it sends nothing for windows out of reach; no refused downlink is stored as sent; the queued
// item stays queued through the spike and goes out in time once the link is quick again.
void TestReceiveWindows::backhaulSpikeKeepsQueuedData()
{
    const QByteArray gwEui = QByteArray::fromHex("AA555A0000000027");
    CGatewaySimulator gw(gwEui, road.port);
    QVERIFY(bringOnline(gw, road.server, 40));
    const QString eui = QStringLiteral("0000000000003A01");
    const uint32_t addr = ++nextAddr;
    QVERIFY(road.addAbp(eui, addr, 1, 2));
    CSlowLinkGateway link(gw);
    uint32_t fcnt = 0;
    auto confirmed = [&]() { return dataUplink(0x80, addr, 0x00, ++fcnt, 1, QByteArray("sp"), abpKeys); };

    for (int k = 0; k < 3; ++k) {
        link.uplink(confirmed());
        link.pumpFor(2800);
    }
    const QByteArray queued = QByteArray::fromHex("CAFE0112");
    road.query("INSERT INTO queuetransmit (deveui, timerx, data, port, ack) VALUES (?, ?, ?, 12, 0)",
               {eui, QDateTime::currentMSecsSinceEpoch(), QString::fromLatin1(queued.toHex())});

    link.phase = 1;
    link.linkMs = 1300;
    for (int k = 0; k < 8; ++k) {
        if (k == 3)
            link.phase = 2;  // from here on the slow link is known
        link.uplink(confirmed());
        link.pumpFor(2700);
    }
    link.pumpFor(3000);
    int spikeSent = 0;
    int sentOutOfReach = 0;
    int takenInSpike = 0;
    for (const auto &d : std::as_const(link.downlinks)) {
        spikeSent += d.phase == 1 || d.phase == 2;
        sentOutOfReach += d.phase == 2;
        takenInSpike += d.phase != 0 && d.accepted;
    }
    const int queuedAfterSpike = road.value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt();
    QStringList statuses;
    for (const QVariantList &row :
         road.query("SELECT status, COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 GROUP BY status", {eui}))
        statuses << QStringLiteral("%1 %2").arg(row.value(0).toString()).arg(row.value(1).toInt());
    qInfo("spike: %d downlinks sent too late (%d after the third uplink), queued item %s; downlink rows so far "
          "(3 sent before the spike): %s",
          spikeSent, sentOutOfReach, queuedAfterSpike ? "still queued" : "gone",
          qPrintable(statuses.join(QStringLiteral(", "))));
    QCOMPARE(takenInSpike, 0);
    QVERIFY2(sentOutOfReach == 0, "a downlink sent for a window the learned latency put out of reach");
    QVERIFY(spikeSent <= 3);
    QCOMPARE(queuedAfterSpike, 1);

    link.phase = 3;
    link.linkMs = 20;
    bool delivered = false;
    for (int k = 0; k < 6 && !delivered; ++k) {
        link.uplink(confirmed());
        link.pumpFor(2800);
        for (const auto &d : std::as_const(link.downlinks)) {
            if (d.phase != 3)
                continue;
            QVERIFY2(d.accepted, "a downlink reached the gateway late after the link came back");
            const SDownlink frame = readDownlink(d.phy, abpKeys, 0);
            if (frame.port == 12) {
                const SDownlink data = readDownlink(d.phy, abpKeys, frame.fCnt);
                QCOMPARE(data.payload, queued);
                delivered = true;
            }
        }
    }
    QVERIFY2(delivered, "the queued item never went out after the spike");
    QTRY_COMPARE_WITH_TIMEOUT(road.value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt(), 0, 5000);
    int accepted = 0;
    for (const auto &d : std::as_const(link.downlinks))
        accepted += d.accepted;
    // Every downlink stored as sent was taken by the gateway.
    QTRY_COMPARE_WITH_TIMEOUT(
        road.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND status='SUCCESS'", {eui}).toInt(),
        accepted, 5000);
}

QTEST_MAIN(TestReceiveWindows)
#include "tst_receive_windows.moc"
