// Orderly stops after a run that used every kind of thread the server starts: logins (password
// digests in threads of their own), the user API, a gateway and its uplinks stored in the
// database (the database client libraries on PostgreSQL and MariaDB). Every stop ends with exit
// status 0. With the slow-exit library preloaded, each thread that used the crypto library frees
// its share of it slowly after its work: a thread still ending while exit() runs, as on a busy
// machine now and then, is then the rule, and the library's clean-up beside it aborts every time.
#include "../lorawan/class_a_frames.h"
#include "../webapi/api_backend.h"
#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/sanitizer_build.h"

#include <QtTest>

using namespace ZTEST;

namespace {

const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QString gatewayId = QStringLiteral("AA555A00000000D1");
const QString deviceEui = QStringLiteral("00000000000000D1");
constexpr uint32_t deviceAddr = 0x26011D51;

}  // namespace

class TestOrderlyStop : public QObject
{
    Q_OBJECT
private slots:
    void stopsAfterWork_data();
    void stopsAfterWork();
};

void TestOrderlyStop::stopsAfterWork_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("slowThreadExit");
    QTest::addColumn<int>("stops");
    for (const char *backend : {"sqlite", "postgres", "mariadb"}) {
        QTest::addRow("%s", backend) << QString::fromLatin1(backend) << false << 3;
        QTest::addRow("%s, slow thread exit", backend) << QString::fromLatin1(backend) << true << 2;
    }
}

void TestOrderlyStop::stopsAfterWork()
{
    QFETCH(QString, backend);
    QFETCH(bool, slowThreadExit);
    QFETCH(int, stops);
    if (slowThreadExit && sanitizerBuild)
        QSKIP("A sanitizer's runtime must be the first library loaded: nothing is preloaded before it");
    CApiBackend b;
    if (slowThreadExit)
        b.ws.proc.setEnvironmentValue(QStringLiteral("LD_PRELOAD"), QStringLiteral(ZELO_SLOW_THREAD_EXIT_LIBRARY));
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    CServerProcess &server = b.ws.proc;
    QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {gatewayId}));
    QVERIFY(b.exec("INSERT INTO devices (deveui, appeui, devname, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, "
                   "fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                   "VALUES (?, '', '', ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)",
                   {deviceEui, deviceAddr, abpKeys.nwk, abpKeys.app}));
    uint32_t fcnt = 0;
    for (int stop = 0; stop < stops; ++stop) {
        if (stop > 0)
            QVERIFY(b.ws.restart());
        QVERIFY(server.waitUntilUdpOpen());
        // Digests: root's login, a wrong password and an unknown login each cost one.
        auto root = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
        QVERIFY(root);
        for (const char *login : {"root", "nobody"}) {
            CTestWsClient refused;
            QVERIFY(refused.open(b.ws.wsPort));
            QCOMPARE(refused.login(QString::fromLatin1(login), QStringLiteral("wrong")).value("status").toBool(true), false);
        }
        // A gateway heard, its latency probe answered when it comes (its thread at work), and an
        // uplink stored. Only the stop is checked: the probe's time says nothing about it.
        CGatewaySimulator gw(QByteArray::fromHex(gatewayId.toLatin1()), b.udpPort);
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, gw.sendPullData()));
        CGatewaySimulator::SDatagram probe;
        if (gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe))
            txAck(gw, probe.token);
        ++fcnt;
        gw.sendPushData(CGatewaySimulator::rxpkJson(
            {CGatewaySimulator::rxpkEntry(dataUplink(0x40, deviceAddr, 0x00, fcnt, 2, "stop", abpKeys), 7.0, 1000000,
                                          868.1, 7)}));
        QTRY_COMPARE_WITH_TIMEOUT(
            b.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=0", {deviceEui}).toInt(), int(fcnt), 10000);
        root->send(jsonObj(R"({"cmd":"server_info_req"})"));
        QVERIFY(!root->waitForCmd(QStringLiteral("server_info_resp"), 8000).isEmpty());
        const int code = b.ws.stop();
        // Counted by scripts/stop-loop.sh.
        qInfo().noquote() << QStringLiteral("stop %1 of %2: %3").arg(stop + 1).arg(stops).arg(code);
        QVERIFY2(code == 0, qPrintable(QStringLiteral("stop %1 of %2 ended with %3: %4")
                                           .arg(stop + 1)
                                           .arg(stops)
                                           .arg(code)
                                           .arg(server.unexpectedEnd())));
    }
}

QTEST_GUILESS_MAIN(TestOrderlyStop)
#include "tst_orderly_stop.moc"
