// Downlinks that no gateway took, end to end on the running server with SQLite, PostgreSQL and
// MariaDB: a class C item sent while no gateway is online, and class A answers to confirmed
// uplinks that fit in neither receive window, stay in the packet history with their status
// word and an empty gateway id, so that "get_data_req" shows them later.
#include "../webapi/api_backend.h"
#include "class_a_frames.h"
#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/websocket_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace ZTEST;

namespace {

const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray gwEui = QByteArray::fromHex("AA555A00000000E1");

class CBackend : public CApiBackend
{
public:
    // Class 1 is A, 3 is C.
    bool addDevice(const QString &eui, uint32_t addr, int devClass, int rx1Delay = 1, int rx2Delay = 2)
    {
        return exec(QStringLiteral("INSERT INTO devices (deveui, appeui, devaddrabp, nwkskeyabp, appskeyabp, class, "
                                   "rxwinnum, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower, "
                                   "usedownqueue) VALUES (?, ?, ?, ?, ?, ?, 1, 0, 0, ?, ?, 0, 869525000, 255, 0)"),
                    {eui, QStringLiteral("70B3D57ED00000AA"), addr, abpKeys.nwk, abpKeys.app, devClass, rx1Delay,
                     rx2Delay});
    }

    int queued(const QString &eui)
    {
        const auto r = query(QStringLiteral("SELECT COUNT(*) FROM queuetransmit WHERE deveui = ?"), {eui});
        return r.isEmpty() ? -1 : r.first().first().toInt();
    }

    // The device's stored downlinks as "get_data_req" shows them.
    QJsonObject storedDownlinks(CTestWsClient &c, const QString &eui)
    {
        return ask(c,
                   QJsonObject{{"cmd", "get_data_req"},
                               {"devEui", eui.toLower()},
                               {"select", QJsonObject{{"direction", "DOWNLINK"}, {"withMacCommands", true}}}},
                   QStringLiteral("get_data_resp"));
    }

    bool queue(CTestWsClient &c, const QString &eui, const QString &hexData, int port)
    {
        const QJsonObject answer =
            ask(c,
                QJsonObject{{"cmd", "send_data_req"},
                            {"data_list", QJsonArray{QJsonObject{{"devEui", eui}, {"data", hexData}, {"port", port}}}}},
                QStringLiteral("send_data_resp"));
        return answer.value("append_status").toArray().first().toObject().value("status").toBool();
    }

    // The gateway's PULL_DATA and the TX_ACK of its latency probe: online and free.
    bool bringOnline(CGatewaySimulator &gw)
    {
        return answerProbe(gw) && ws.waitForText(QStringLiteral("| LATENCY "), 5000);
    }

    // The stored row's gateway column holds an empty text, not NULL, and its status word.
    void checkRow(const QString &eui, const QString &status)
    {
        const auto rows = query(QStringLiteral("SELECT macbs, status FROM rawdata WHERE deveui = ? AND direction = 1"), {eui});
        QCOMPARE(rows.size(), 1);
        QVERIFY(!rows.first().at(0).isNull());
        QCOMPARE(rows.first().at(0).toString(), QString());
        QCOMPARE(rows.first().at(1).toString(), status);
    }
};

// The one stored downlink of a "get_data_req" answer, checked against what was queued.
void checkShown(const QJsonObject &answer, const QString &status, const QString &hexData, int port)
{
    QCOMPARE(answer.value("status").toBool(), true);
    QCOMPARE(answer.value("direction").toString(), QStringLiteral("DOWNLINK"));
    QCOMPARE(answer.value("totalNum").toInt(), 1);
    const QJsonArray list = answer.value("data_list").toArray();
    QCOMPARE(list.size(), 1);
    const QJsonObject item = list.first().toObject();
    QCOMPARE(item.value("packetStatus").toString(), status);
    QVERIFY(item.contains("gatewayId"));
    QCOMPARE(item.value("gatewayId").toString(), QString());
    QCOMPARE(item.value("data").toString(), hexData);
    QCOMPARE(item.value("port").toInt(), port);
    QVERIFY(!item.contains("rssi"));
}

}  // namespace

class TestGivenUpDownlinks : public QObject
{
    Q_OBJECT
private slots:
    void classCItemWithoutGatewayOnline_data() { apiBackendRows(); }
    void classCItemWithoutGatewayOnline();
    void classAAnswerWithoutWindow_data() { apiBackendRows(); }
    void classAAnswerWithoutWindow();
};

void TestGivenUpDownlinks::classCItemWithoutGatewayOnline()
{
    QFETCH(QString, backend);
    CBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    const QString dev = QStringLiteral("00000000000000C7");
    QVERIFY(b.addDevice(dev, 0x26011E07, 3));
    QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 0, 100)",
                   {QString::fromLatin1(gwEui.toHex().toUpper())}));
    auto root = b.client("root", "s3cret");
    QVERIFY(root);

    // The device does not use the class C queue: with no gateway online the item is given up.
    const int from = b.ws.mark();
    QVERIFY(b.queue(*root, dev, "c0ffee", 7));
    QVERIFY(b.ws.proc.waitForLine(QRegularExpression(dev + QStringLiteral(".*\\| NO_VACANT_GW")), 10000, from) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(b.queued(dev), 0, 8000);

    // A user who was not connected learns its fate from the history.
    auto later = b.client("root", "s3cret");
    QVERIFY(later);
    QTRY_COMPARE_WITH_TIMEOUT(b.storedDownlinks(*later, dev).value("totalNum").toInt(), 1, 8000);
    checkShown(b.storedDownlinks(*later, dev), QStringLiteral("NO_VACANT_GW"), QStringLiteral("c0ffee"), 7);
    b.checkRow(dev, QStringLiteral("NO_VACANT_GW"));
    QVERIFY(!b.ws.proc.hasLine(QStringLiteral("Empty inputs!"), from));
    QCOMPARE(b.ws.stop(), 0);
}

void TestGivenUpDownlinks::classAAnswerWithoutWindow()
{
    QFETCH(QString, backend);
    CBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)",
                   {QString::fromLatin1(gwEui.toHex().toUpper())}));
    const QString busyDev = QStringLiteral("00000000000000A7");
    const QString waitingDev = QStringLiteral("00000000000000A8");
    const QString lateDev = QStringLiteral("00000000000000A9");
    const uint32_t busyAddr = 0x26011E17, waitingAddr = 0x26011E18, lateAddr = 0x26011E19;
    QVERIFY(b.addDevice(busyDev, busyAddr, 1));
    QVERIFY(b.addDevice(waitingDev, waitingAddr, 1));
    // Receive delays of 0 s: both windows are over before any answer can be placed.
    QVERIFY(b.addDevice(lateDev, lateAddr, 1, 0, 0));
    auto root = b.client("root", "s3cret");
    QVERIFY(root);
    CGatewaySimulator gw(gwEui, b.udpPort);
    QVERIFY(b.bringOnline(gw));
    gw.drain(200);

    // Neither window reachable: "LATENCY_ERR".
    QVERIFY(b.queue(*root, lateDev, "0a0b", 3));
    int from = b.ws.mark();
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x80, lateAddr, 0x00, 1, 2, "l", abpKeys), 5.0, 5000000, 868.1, 7)}));
    QVERIFY(b.ws.proc.waitForLine(QRegularExpression(lateDev + QStringLiteral(".*\\| LATENCY_ERR \\[RX1\\]")), 8000, from) >= 0);
    QVERIFY(!gw.waitFor(CGatewaySimulator::PullResp, -1, 300));

    // The only gateway that heard the device stays busy with another device's long SF12
    // downlink (no TX_ACK comes) through both windows: "NO_VACANT_GW".
    QVERIFY(b.queue(*root, busyDev, QString(80, QLatin1Char('5')), 8));
    QVERIFY(b.queue(*root, waitingDev, "0102", 9));
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x80, busyAddr, 0x00, 1, 2, "b", abpKeys), 5.0, 20000000, 868.3, 12)}));
    CGatewaySimulator::SDatagram taken;
    QVERIFY(gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &taken));
    QCOMPARE(readDownlink(QByteArray::fromBase64(QJsonDocument::fromJson(taken.body)
                                                     .object().value("txpk").toObject().value("data").toString().toLatin1()),
                          abpKeys, 1)
                 .devAddr,
             busyAddr);
    from = b.ws.mark();
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x80, waitingAddr, 0x00, 1, 2, "w", abpKeys), 5.0, 21000000, 868.1, 7)}));
    QVERIFY(b.ws.waitForText(QStringLiteral("RX1 window is timeout! Try send via RX2"), 5000, from));
    QVERIFY(b.ws.proc.waitForLine(QRegularExpression(waitingDev + QStringLiteral(".*\\| NO_VACANT_GW")), 8000, from) >= 0);
    QVERIFY(!gw.waitFor(CGatewaySimulator::PullResp, -1, 200));
    // Not delivered: the queued item stays for the next uplink.
    QCOMPARE(b.queued(waitingDev), 1);

    auto later = b.client("root", "s3cret");
    QVERIFY(later);
    QTRY_COMPARE_WITH_TIMEOUT(b.storedDownlinks(*later, lateDev).value("totalNum").toInt(), 1, 8000);
    checkShown(b.storedDownlinks(*later, lateDev), QStringLiteral("LATENCY_ERR"), QStringLiteral("0a0b"), 3);
    b.checkRow(lateDev, QStringLiteral("LATENCY_ERR"));
    QTRY_COMPARE_WITH_TIMEOUT(b.storedDownlinks(*later, waitingDev).value("totalNum").toInt(), 1, 8000);
    const QJsonObject waiting = b.storedDownlinks(*later, waitingDev);
    checkShown(waiting, QStringLiteral("NO_VACANT_GW"), QStringLiteral("0102"), 9);
    // The answer acknowledged the confirmed uplink.
    QCOMPARE(waiting.value("data_list").toArray().first().toObject().value("ack").toBool(), true);
    b.checkRow(waitingDev, QStringLiteral("NO_VACANT_GW"));
    QCOMPARE(b.ws.stop(), 0);
}

QTEST_GUILESS_MAIN(TestGivenUpDownlinks)
#include "tst_given_up_downlinks.moc"
