// The class C road end to end: the running server, simulated gateways on loopback, frames checked
// with OpenSSL. A class C device's uplink opens its session; rows queued for it afterwards go out
// at once on its RX2 channel, one per cycle, checked against the payload limit, with their MAC
// commands, with back-off or give-up while no gateway is free (MAC rows that went out in no
// frame stay queued, for the next uplink when the only gateway refused them for good), with a
// growing wait while downlinks fail again at once (a socket that refuses the gateway's PULL_RESPs,
// through the test server), and the session ends on a class change.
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

// Stored in each device row by addClassC and used again to build uplinks and read downlinks. A
// passing MIC check therefore shows that the server took the keys from the row.
const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};

// Kept as raw bytes for the simulator. Where the database or a console line needs text, the tests
// convert it with hex().
const QByteArray gwEui1 = QByteArray::fromHex("AA555A00000000C1");
// Registered, but silent until a test brings it up.
const QByteArray gwEui2 = QByteArray::fromHex("AA555A00000000C2");
// Registered; a test makes the server's socket refuse its PULL_RESPs.
const QByteArray gwEui3 = QByteArray::fromHex("AA555A00000000C3");
// Never heard of.
const QString absentGateway = QStringLiteral("AA555A00000000CF");

}  // namespace

// The tests share one running server and one database, and nothing is deleted between them. They
// stay apart by using their own EUI and address for each device, and by searching the console from
// a line number taken within the test.
class TestClassCRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void queuedRowsGoOutAtOnce_data();
    void queuedRowsGoOutAtOnce();
    void uplinkAnswerTimedToRx1();
    void acknowledgementOwedIsResent();
    void payloadLimit_data();
    void payloadLimit();
    void queuedMacCommandsAsFOpts_data();
    void queuedMacCommandsAsFOpts();
    void refusedPayloadKeepsMacRows();
    void noVacantGatewayGivesUp();
    void noVacantGatewayRetriesUntilBack();
    void noVacantGatewayKeepsMacRows();
    void refusalForGoodKeepsMacRows();
    void unwrittenDownlinkRetriedLessOften_data();
    void unwrittenDownlinkRetriedLessOften();
    void classChangeEndsSession();

private:
    // Values in extra replace the defaults of the same column, so a test names just what differs,
    // such as usedownqueue or rx2dr.
    void addClassC(const QString &eui, uint32_t devAddr, uint32_t fcntDown, const QVariantMap &extra = {});
    void addQueued(const QString &eui, const QByteArray &data, int port, int ack, qint64 timeRx,
                   const QString &gateway = QString());
    // An uplink of the device through the first gateway; returns once it is stored, which is
    // after its own answer was decided: rows queued from then on are the class C cycle's.
    bool openSession(const QString &eui, uint32_t devAddr, uint32_t fcnt, uint8_t mhdr = 0x40);
    // Reads and changes the server's database directly while the server runs, so a test sees
    // stored results and can alter a device without going through the server.
    QList<QVariantList> query(const QString &sql, const QVariantList &bind = {}) { return sqlQuery(db, sql, bind); }
    QVariant value(const QString &sql, const QVariantList &bind = {}) { return sqlValue(db, sql, bind); }
    int countRows(const QString &eui, int direction);
    int queued(const QString &eui);

    CServerProcess server;
    uint16_t port = 0;
    QSqlDatabase db;
    std::unique_ptr<CGatewaySimulator> gw1;
    std::unique_ptr<CGatewaySimulator> gw3;  // made by the first test that needs it
    // Incremented before use, so the first device gets 0x260C0001. Device rows outlive their
    // tests, and a repeated address would leave two devices with the same keys.
    uint32_t nextAddr = 0x260C0000;
};

// The order matters: port, settings and environment are set before the process starts, the
// database is opened after it is up, and the gateway rows exist before a simulator first speaks.
void TestClassCRoad::initTestCase()
{
    QVERIFY(server.isValid());
    server.useTestServer();
    // Must be set before start(), since a process takes its environment when it is launched. The
    // file is not created here: unwrittenDownlinkRetriedLessOften writes a port into it and
    // removes it again.
    server.setEnvironmentValue(QStringLiteral("ZELO_TEST_REFUSED_PORT_FILE"), server.filePath(QStringLiteral("refused_port")));
    port = CServerProcess::freeUdpPort();
    QVERIFY(server.writeSettings({{"host/udpPort", QString::number(port)}, {"host/ip", "127.0.0.1"}}));
    QVERIFY(server.start());
    // A datagram sent before the socket is open is lost without an error, so no simulator may be
    // made earlier.
    QVERIFY(server.waitUntilUdpOpen());

    db = openServerDb(server);
    QVERIFY(db.isOpen());
    // All three gateways are registered, but registration alone does not bring one online. Only
    // the first is answered for here.
    for (const QByteArray &eui : {gwEui1, gwEui2, gwEui3})
        QVERIFY(query("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(eui)}).isEmpty());

    gw1 = std::make_unique<CGatewaySimulator>(gwEui1, port);
    // The probe downlink's TX_ACK makes the gateway online.
    QVERIFY(answerProbe(*gw1));
}

void TestClassCRoad::cleanupTestCase()
{
    gw1.reset();
    gw3.reset();
    if (db.isOpen())
        db.close();
    // The exit code is part of the test: a server that ends with an error after the last case
    // makes the run fail.
    QCOMPARE(server.stop(), 0);
}

void TestClassCRoad::init()
{
    // Drops frames left over from the previous test. Just the first gateway is drained: the second
    // lives inside one test, and the third is made by the test that uses it.
    gw1->drain(50);
}

// The value 3 in class makes the device class C. fcntdown is the last counter used, so 10 makes
// the next downlink carry 11. RX1 opens after 1 s and RX2 after 2 s, and fcntup at 0 lets the
// first uplink use counter 1.
void TestClassCRoad::addClassC(const QString &eui, uint32_t devAddr, uint32_t fcntDown, const QVariantMap &extra)
{
    QVariantMap row{{"deveui", eui},       {"devaddrabp", devAddr},   {"nwkskeyabp", keys.nwk},
                    {"appskeyabp", keys.app}, {"class", 3},          {"rxwinnum", 1},
                    {"fcntup", 0},         {"fcntdown", fcntDown},    {"rx1delay", 1},
                    {"rx2delay", 2},       {"rx2dr", 0},              {"rx2freq", 869525000},
                    {"lastpower", 255},    {"lastactivatside", 0},    {"usedownqueue", 0},
                    {"reactiontime", 0}};
    // Inserting an existing key into the map replaces its value, so {"usedownqueue", 1} turns the
    // default 0 into 1 and no column appears twice in the statement.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        row.insert(it.key(), it.value());
    sqlInsert(db, QStringLiteral("devices"), row);
    // The result of the insert is not looked at, so this count is what shows that the row is
    // there, and that the EUI was not used before.
    QCOMPARE(value("SELECT COUNT(*) FROM devices WHERE deveui=?", {eui}).toInt(), 1);
}

// Port 0 marks a row of MAC commands and other ports mark user data. An ack of 1 asks for a
// confirmed downlink. Callers give rising timeRx values, which the tests use to tell rows apart
// and to set their order.
void TestClassCRoad::addQueued(const QString &eui, const QByteArray &data, int port_, int ack, qint64 timeRx,
                               const QString &gateway)
{
    query("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, ?, ?, ?)",
          {eui, timeRx, QString::fromLatin1(data.toHex()), port_, ack, gateway.isNull() ? QStringLiteral("") : gateway});
}

bool TestClassCRoad::openSession(const QString &eui, uint32_t devAddr, uint32_t fcnt, uint8_t mhdr)
{
    // Taken before sending, so the wait below is for an increase. It works for a device that
    // already has stored uplinks too.
    const int before = countRows(eui, 0);
    gw1->sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(mhdr, devAddr, 0x00, fcnt, 1, QByteArray("up"), keys), 5.0,
                                      3000000 + fcnt)}));
    return QTest::qWaitFor([&] { return countRows(eui, 0) > before; }, 5000);
}

// Direction 0 counts stored uplinks and 1 counts stored downlinks. Failed downlinks are counted as
// well, so tests that need a success read the status too.
int TestClassCRoad::countRows(const QString &eui, int direction)
{
    return value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=?", {eui, direction}).toInt();
}

// Counts MAC rows and data rows alike. Tests that must tell them apart query by port instead.
int TestClassCRoad::queued(const QString &eui)
{
    return value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt();
}

void TestClassCRoad::queuedRowsGoOutAtOnce_data()
{
    QTest::addColumn<int>("useQueue");
    QTest::newRow("without class C queue") << 0;
    QTest::newRow("with class C queue") << 1;
}

void TestClassCRoad::queuedRowsGoOutAtOnce()
{
    QFETCH(int, useQueue);
    // The option gives the EUI its last digit, 1 without the queue and 2 with it, so the two data
    // rows use separate devices.
    const QString eui = QStringLiteral("00000000000C000%1").arg(useQueue + 1);
    const uint32_t addr = ++nextAddr;
    addClassC(eui, addr, 10, {{"usedownqueue", useQueue}});
    QVERIFY(openSession(eui, addr, 1));
    // Nothing was queued for the uplink: no answer in its receive windows.
    QVERIFY(!pullResp(*gw1, 300).ok);

    // Taken before the rows are queued. Searches start from here, so a line printed while the
    // session was opening cannot satisfy them.
    const int from = server.lineCount();
    const QByteArray first = QByteArray::fromHex("c1a55c01");
    const QByteArray second = QByteArray::fromHex("c1a55c0202");
    addQueued(eui, first, 5, 0, 1001);
    addQueued(eui, second, 6, 1, 1002);

    // Both rows are waiting by now, and the frame must hold just the first: a cycle sends one data
    // row.
    const STxpk a = pullResp(*gw1, 8000);
    QVERIFY(a.ok);
    QCOMPARE(a.txpk.value("imme").toBool(), true);
    QVERIFY(!a.txpk.contains("tmst"));
    QCOMPARE(a.txpk.value("freq").toDouble(), 869.525);
    QCOMPARE(a.txpk.value("datr").toString(), QStringLiteral("SF12BW125"));
    // The stored downlink counter 10, plus one.
    const SDownlink downA = readDownlink(a.phy, keys, 11);
    QVERIFY(downA.micOk);
    QCOMPARE(downA.devAddr, addr);
    QCOMPARE(downA.fCnt, uint16_t(11));
    // 0x60 is the header of an unconfirmed downlink, as the first row has ack 0. The second row
    // has ack 1 and comes out as 0xA0, a confirmed one.
    QCOMPARE(downA.mhdr, uint8_t(0x60));
    // Bit 0x20 is the ACK flag. The uplink was unconfirmed, so there is nothing to acknowledge.
    QCOMPARE(downA.fCtrl & 0x20, 0);
    QCOMPARE(downA.fOpts, QByteArray());
    QCOMPARE(downA.port, 5);
    QCOMPARE(downA.payload, first);
    QVERIFY(server.waitForLine(QStringLiteral("DEV[%1] Data queue is not empty. Continue").arg(eui), 1000, from) >= 0);

    // Started before the TX_ACK is sent, so the measured gap can come out slightly longer than the
    // server's own wait but not shorter.
    QElapsedTimer sinceAck;
    sinceAck.start();
    txAck(*gw1, a.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 10000);
    const auto row = query("SELECT status, data, port, fcntup, macbs, type FROM rawdata WHERE deveui=? AND direction=1",
                           {eui})
                         .first();
    QCOMPARE(row.at(0).toString(), QStringLiteral("SUCCESS"));
    QCOMPARE(row.at(1).toByteArray(), first);
    QCOMPARE(row.at(2).toInt(), 5);
    QCOMPARE(row.at(3).toUInt(), 11u);
    QCOMPARE(row.at(4).toString(), hex(gwEui1));
    QCOMPARE(row.at(5).toString(), QStringLiteral("UNCONF_DOWN"));
    QTRY_COMPARE(value("SELECT fcntdown FROM devices WHERE deveui=?", {eui}).toUInt(), 11u);
    // The sent row leaves the queue after its acknowledgement, while the second stays for the next
    // cycle.
    QTRY_COMPARE(queued(eui), 1);

    // The next row follows after the class C interval: at once with the queue option (1000 ms
    // + reaction time + 450 ms), after the 5000 ms status limit without it.
    const STxpk b = pullResp(*gw1, 12000);
    QVERIFY(b.ok);
    const qint64 gap = sinceAck.elapsed();
    qInfo() << "next class C row" << gap << "ms after the TX_ACK";
    if (useQueue) {
        // The reaction time is 0, so the interval is 1000 + 0 + 450 = 1450 ms. The lower bound of
        // 1400 leaves 50 ms of slack, and the upper one tells this case from the wait without the
        // option.
        QVERIFY2(gap >= 1400 && gap < 5000, qPrintable(QString::number(gap)));
    } else {
        QVERIFY2(gap >= 5500, qPrintable(QString::number(gap)));
    }
    QCOMPARE(b.txpk.value("imme").toBool(), true);
    const SDownlink downB = readDownlink(b.phy, keys, 12);
    QVERIFY(downB.micOk);
    QCOMPARE(downB.fCnt, uint16_t(12));
    QCOMPARE(downB.mhdr, uint8_t(0xA0));
    QCOMPARE(downB.port, 6);
    QCOMPARE(downB.payload, second);
    txAck(*gw1, b.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 2, 10000);
    // Sorted newest first, because value() gives a single value and the first frame's row is
    // stored too.
    QCOMPARE(value("SELECT type FROM rawdata WHERE deveui=? AND direction=1 ORDER BY id DESC", {eui}).toString(),
             QStringLiteral("CONF_DOWN"));
    QTRY_COMPARE(value("SELECT fcntdown FROM devices WHERE deveui=?", {eui}).toUInt(), 12u);
    QTRY_COMPARE(queued(eui), 0);
    QVERIFY(server.waitForLine(QStringLiteral("DEV[%1] Empty data queue").arg(eui), 10000, from) >= 0);
    QVERIFY(!pullResp(*gw1, 300).ok);
}

void TestClassCRoad::uplinkAnswerTimedToRx1()
{
    // Data queued before the uplink answers it in RX1, on the uplink's channel and rate.
    const QString eui = QStringLiteral("00000000000C0011");
    const uint32_t addr = ++nextAddr;
    addClassC(eui, addr, 0);
    const QByteArray data = QByteArray::fromHex("0011223344");
    // Queued before the uplink, so openSession is not used here: the row has to be waiting when
    // the server decides the uplink's answer.
    addQueued(eui, data, 9, 0, 2001);
    const uint32_t tmst = 7000000;
    const int from = server.lineCount();
    gw1->sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addr, 0x00, 1, 1, QByteArray("up"), keys), 5.0, tmst, 868.3, 9)}));
    const STxpk resp = pullResp(*gw1, 5000);
    QVERIFY(resp.ok);
    QCOMPARE(resp.txpk.value("imme").toBool(), false);
    // 7000000 plus the 1 s RX1 delay in microseconds gives 8000000, so the gateway sends when the
    // device starts to listen.
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    QCOMPARE(resp.txpk.value("freq").toDouble(), 868.3);
    QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF9BW125"));
    const SDownlink down = readDownlink(resp.phy, keys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.port, 9);
    QCOMPARE(down.payload, data);
    QVERIFY(server.waitForLine(QStringLiteral("%1 CLASS_C To RX1 less 1000ms. Tx with time reference.").arg(eui), 1000,
                               from) >= 0);
    txAck(*gw1, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 10000);
    QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {eui}).toString(),
             QStringLiteral("SUCCESS"));
    QTRY_COMPARE(queued(eui), 0);
    QVERIFY(server.waitForLine(QStringLiteral("DEV[%1] Empty data queue").arg(eui), 12000, from) >= 0);
}

void TestClassCRoad::acknowledgementOwedIsResent()
{
    // A confirmed uplink's acknowledgement that the gateway failed to send goes out again at
    // once, on RX2, with the same counter, although nothing is queued.
    const QString eui = QStringLiteral("00000000000C0012");
    const uint32_t addr = ++nextAddr;
    addClassC(eui, addr, 0);
    const uint32_t tmst = 8000000;
    const int from = server.lineCount();
    // Header 0x80 is a confirmed uplink, so the server owes an acknowledgement even with an empty
    // queue. The other tests mostly use 0x40, which asks for none.
    gw1->sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("ack?"), keys), 5.0, tmst, 868.5, 8)}));
    const STxpk first = pullResp(*gw1, 5000);
    QVERIFY(first.ok);
    QCOMPARE(first.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    const SDownlink answer = readDownlink(first.phy, keys, 1);
    QVERIFY(answer.micOk);
    QVERIFY(answer.fCtrl & 0x20);
    // The reader gives -1 when the frame has no port field: this answer carries the
    // acknowledgement and no data.
    QCOMPARE(answer.port, -1);
    // The gateway reports that it could not send the frame. The device has received nothing, so
    // the acknowledgement is still owed.
    txAck(*gw1, first.token, QStringLiteral("COLLISION_PACKET"));

    const STxpk again = pullResp(*gw1, 8000);
    QVERIFY(again.ok);
    QVERIFY(server.waitForLine(QStringLiteral("DEV[%1] Data queue is empty and ACK is needed. Continue").arg(eui), 1000,
                               from) >= 0);
    QCOMPARE(again.txpk.value("imme").toBool(), true);
    QCOMPARE(again.txpk.value("freq").toDouble(), 869.525);
    QCOMPARE(again.txpk.value("datr").toString(), QStringLiteral("SF12BW125"));
    // Reading with counter 1 again checks that the failed try did not use the counter up. A frame
    // with counter 2 would fail the MIC check.
    const SDownlink resent = readDownlink(again.phy, keys, 1);
    QVERIFY(resent.micOk);
    QCOMPARE(resent.devAddr, addr);
    QCOMPARE(resent.fCnt, uint16_t(1));
    QVERIFY(resent.fCtrl & 0x20);
    txAck(*gw1, again.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 2, 10000);
    // Sorted by id, so the failed try comes first and the resent frame second: both are kept in
    // the history.
    const auto statuses = query("SELECT status FROM rawdata WHERE deveui=? AND direction=1 ORDER BY id", {eui});
    QCOMPARE(statuses.at(0).at(0).toString(), QStringLiteral("COLLISION_ERR"));
    QCOMPARE(statuses.at(1).at(0).toString(), QStringLiteral("SUCCESS"));
    QVERIFY(server.waitForLine(QStringLiteral("DEV[%1] Empty data queue").arg(eui), 12000, from) >= 0);
}

void TestClassCRoad::payloadLimit_data()
{
    // The first two rows sit on either side of the DR0 limit: 51 bytes pass and 52 do not. On DR9
    // a single byte is already refused, so a rate without a limit blocks the data instead of
    // letting any size through.
    QTest::addColumn<int>("rx2dr");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("sent");
    QTest::newRow("DR0 51 bytes") << 0 << 51 << true;
    QTest::newRow("DR0 52 bytes") << 0 << 52 << false;
    QTest::newRow("DR3 116 bytes") << 3 << 116 << false;
    QTest::newRow("DR9 has no limit") << 9 << 1 << false;
}

void TestClassCRoad::payloadLimit()
{
    QFETCH(int, rx2dr);
    QFETCH(int, size);
    QFETCH(bool, sent);
    // Static, so the number goes on across the data rows and each case gets its own device, with
    // EUIs ending in 21 to 24.
    static int serial = 0;
    const QString eui = QStringLiteral("00000000000C002%1").arg(++serial);
    const uint32_t addr = ++nextAddr;
    addClassC(eui, addr, 0, {{"rx2dr", rx2dr}});
    QVERIFY(openSession(eui, addr, 1));
    const int from = server.lineCount();
    QByteArray data(size, '\0');
    // Each byte differs from its neighbours, so a payload that was cut or shifted would not
    // compare equal.
    for (int i = 0; i < size; ++i)
        data[i] = char(i);
    addQueued(eui, data, 3, 0, 3001);

    if (sent) {
        const STxpk resp = pullResp(*gw1, 8000);
        QVERIFY(resp.ok);
        // One data rate step is one spreading factor down from 12. The row that is sent has DR0,
        // so this expects SF12BW125.
        QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF%1BW125").arg(12 - rx2dr));
        const SDownlink down = readDownlink(resp.phy, keys, 1);
        QVERIFY(down.micOk);
        QCOMPARE(down.payload, data);
        txAck(*gw1, resp.token, QStringLiteral("NONE"));
        QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 10000);
        QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {eui}).toString(),
                 QStringLiteral("SUCCESS"));
    } else {
        QVERIFY(server.waitForLine(QStringLiteral("%1 too large payload for transfer on DR%2").arg(eui).arg(rx2dr), 8000,
                                   from) >= 0);
        // A downlink that no gateway carried is reported to the users and on the console, and
        // kept in the history with its status and no gateway.
        const QRegularExpression given(QStringLiteral("\\| %1 \\|.*\\| PAYLOAD_SIZE_ERR \\|<<").arg(eui));
        QVERIFY(server.waitForLine(given, 3000, from) >= 0);
        QVERIFY(!pullResp(*gw1, 300).ok);
        QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 5000);
        const auto row = query("SELECT status, macbs FROM rawdata WHERE deveui=? AND direction=1", {eui}).first();
        QCOMPARE(row.at(0).toString(), QStringLiteral("PAYLOAD_SIZE_ERR"));
        QVERIFY(!row.at(1).isNull());
        QCOMPARE(row.at(1).toString(), QString());
    }
    // Holds for both outcomes: a refused payload leaves the queue as a sent one does. If it
    // stayed, each later cycle would refuse it again.
    QTRY_COMPARE(queued(eui), 0);
    QVERIFY(server.waitForLine(QStringLiteral("DEV[%1] Empty data queue").arg(eui), 12000, from) >= 0);
}

void TestClassCRoad::queuedMacCommandsAsFOpts_data()
{
    QTest::addColumn<QStringList>("macRows");
    QTest::addColumn<QByteArray>("fOpts");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("line");
    // The commands are joined in queue order with nothing between them: 06 followed by 0350ff0001
    // gives 060350ff0001. The type names them in the same order.
    QTest::newRow("two commands") << QStringList{"06", "0350ff0001"} << QByteArray::fromHex("060350ff0001")
                                  << "UNCONF_DOWN+MAC_DEVSTATUS_REQ+MAC_LINKADR_REQ"
                                  << "mac data 060350ff0001";
    // The first row is dropped and the second still goes out, so the frame options hold 06 alone.
    QTest::newRow("DeviceTimeAns left out")
        << QStringList{"0d0000000000", "06"} << QByteArray::fromHex("06") << "UNCONF_DOWN+MAC_DEVSTATUS_REQ"
        << " DeviceTimeAns from database is ignored: it must be answer to DeviceTimeReq";
    QTest::newRow("proprietary") << QStringList{"80aabb"} << QByteArray::fromHex("80aabb")
                                 << "UNCONF_DOWN+MAC_PROPRIETARY"
                                 << "receive Proprietary MAC command. Skip analys of MAC commands";
    // Reading stops at the unknown first byte, so the 06 behind it in the same row is not sent
    // either. The data row still goes out, with empty frame options.
    QTest::newRow("invalid identifier") << QStringList{"0b06"} << QByteArray() << "UNCONF_DOWN"
                                        << "invalid MAC command for [%1] device";
    // The rows around one that cannot go out still go, and it is reported by its bytes.
    QTest::newRow("unknown row between good ones")
        << QStringList{"06", "0e01", "0801"} << QByteArray::fromHex("060801")
        << "UNCONF_DOWN+MAC_DEVSTATUS_REQ+MAC_RXTIMING_REQ"
        << "%1 queued MAC row [0e01] holds nothing a downlink can carry: it leaves the queue unsent";
}

// MAC rows and one data row are queued together and must leave in a single frame, the commands as
// frame options and the data as payload.
void TestClassCRoad::queuedMacCommandsAsFOpts()
{
    QFETCH(QStringList, macRows);
    QFETCH(QByteArray, fOpts);
    QFETCH(QString, type);
    QFETCH(QString, line);
    static int serial = 0;
    const QString eui = QStringLiteral("00000000000C003%1").arg(++serial);
    const uint32_t addr = ++nextAddr;
    addClassC(eui, addr, 0);
    QVERIFY(openSession(eui, addr, 1));
    const int from = server.lineCount();
    qint64 timeRx = 4001;
    for (const QString &mac : std::as_const(macRows))
        addQueued(eui, QByteArray::fromHex(mac.toLatin1()), 0, 0, timeRx++);
    const QByteArray data = QByteArray::fromHex("abcd");
    addQueued(eui, data, 7, 0, timeRx);

    const STxpk resp = pullResp(*gw1, 8000);
    QVERIFY(resp.ok);
    const SDownlink down = readDownlink(resp.phy, keys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.fOpts, fOpts);
    QCOMPARE(down.port, 7);
    QCOMPARE(down.payload, data);
    // Some expected lines name the device and some do not. arg() is called just for those with a
    // place marker, since Qt warns when there is none to replace.
    QVERIFY(server.waitForLine(line.contains("%1") ? line.arg(eui) : line, 1000, from) >= 0);
    txAck(*gw1, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 10000);
    const auto row = query("SELECT type, macdata, status FROM rawdata WHERE deveui=? AND direction=1", {eui}).first();
    QCOMPARE(row.at(0).toString(), type);
    // The history keeps the bytes that were sent, not those that were queued, so a dropped command
    // does not show here.
    QCOMPARE(row.at(1).toByteArray(), fOpts);
    QCOMPARE(row.at(2).toString(), QStringLiteral("SUCCESS"));
    // The data row and the MAC rows the downlink was built from leave the queue.
    QTRY_COMPARE(queued(eui), 0);
}

void TestClassCRoad::refusedPayloadKeepsMacRows()
{
    const QString eui = QStringLiteral("00000000000C0071");
    const uint32_t addr = ++nextAddr;
    addClassC(eui, addr, 0, {{"usedownqueue", 1}});
    QVERIFY(openSession(eui, addr, 1));
    const int from = server.lineCount();
    addQueued(eui, QByteArray::fromHex("06"), 0, 0, 8001);
    // 52 bytes are one more than DR0 allows, so the server refuses this row before a gateway is
    // involved.
    addQueued(eui, QByteArray(52, 'x'), 3, 0, 8002);

    // The payload too large for DR0 is refused and leaves the queue; the MAC row went out in no
    // frame, so it stays and goes out in the next one.
    QVERIFY(server.waitForLine(QStringLiteral("%1 too large payload for transfer on DR0").arg(eui), 8000, from) >= 0);
    const STxpk resp = pullResp(*gw1, 8000);
    QVERIFY(resp.ok);
    // Counter 1 shows that the refused payload used none: the first frame to leave is the first
    // after the stored 0.
    const SDownlink down = readDownlink(resp.phy, keys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.fOpts, QByteArray::fromHex("06"));
    QVERIFY(down.payload.isEmpty());
    txAck(*gw1, resp.token, QStringLiteral("NONE"));
    // Two rows: the refused payload, then the frame with the MAC command. The status below is read
    // newest first, so it is the second one's.
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 2, 10000);
    QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1 ORDER BY id DESC", {eui}).toString(),
             QStringLiteral("SUCCESS"));
    QTRY_COMPARE(queued(eui), 0);
}

void TestClassCRoad::noVacantGatewayGivesUp()
{
    const QString eui = QStringLiteral("00000000000C0041");
    const uint32_t addr = ++nextAddr;
    // The queue option stays at 0. With it off, an item that finds no gateway is given up;
    // noVacantGatewayRetriesUntilBack covers the option switched on.
    addClassC(eui, addr, 0);
    QVERIFY(openSession(eui, addr, 1));
    const int from = server.lineCount();
    addQueued(eui, QByteArray("lost"), 4, 0, 5001, absentGateway);

    // The line names the row by its timerx value, 5001, so this is the queued item itself and not
    // just any deletion for the device.
    QVERIFY(server.waitForLine(QStringLiteral("Delete data: ts[5001], EUI[%1]").arg(eui), 8000, from) >= 0);
    const QRegularExpression given(QStringLiteral("\\| %1 \\|.*\\| NO_VACANT_GW").arg(eui));
    QVERIFY(server.waitForLine(given, 3000, from) >= 0);
    // Kept in the history with its status and no gateway.
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 5000);
    const auto row = query("SELECT status, macbs, data, port FROM rawdata WHERE deveui=? AND direction=1", {eui}).first();
    QCOMPARE(row.at(0).toString(), QStringLiteral("NO_VACANT_GW"));
    QVERIFY(!row.at(1).isNull());
    QCOMPARE(row.at(1).toString(), QString());
    QCOMPARE(row.at(2).toByteArray(), QByteArray("lost"));
    QCOMPARE(row.at(3).toInt(), 4);
    QTRY_COMPARE(queued(eui), 0);
    // The first gateway is online, yet must receive nothing: a row bound to one gateway is not
    // sent through another.
    QVERIFY(!pullResp(*gw1, 300).ok);
    // The counter is not advanced for a downlink that never left.
    QCOMPARE(value("SELECT fcntdown FROM devices WHERE deveui=?", {eui}).toUInt(), 0u);
}

void TestClassCRoad::noVacantGatewayRetriesUntilBack()
{
    const QString eui = QStringLiteral("00000000000C0051");
    const uint32_t addr = ++nextAddr;
    // With the queue option on, the item is kept and tried again until its gateway is available.
    addClassC(eui, addr, 20, {{"usedownqueue", 1}});
    QVERIFY(openSession(eui, addr, 1));
    const int from = server.lineCount();
    const QByteArray data("kept");
    addQueued(eui, data, 4, 0, 6001, hex(gwEui2));

    // Attempts every 1 to 3 s, each after a new check of the device.
    const QString attemptLine = QStringLiteral("%1 CLASS_C next attempt is begin").arg(eui);
    int at = server.waitForLine(attemptLine, 8000, from);
    QVERIFY(at >= 0);
    // The search resumes one line past the first match. Starting at the match itself would find
    // the same line again and prove one attempt, not two.
    at = server.waitForLine(attemptLine, 5000, at + 1);
    QVERIFY(at >= 0);
    const QRegularExpression backoff(QStringLiteral("%1 CLASS_C Go to next attemp \\[(\\d+)\\]").arg(eui));
    const QStringList lines = server.lines();
    int backoffs = 0;
    // Starts at the saved line and checks each printed wait against the 1000 to 3000 ms range. The
    // count after the loop guards against passing because no such line was found.
    for (int i = from; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = backoff.match(lines.at(i));
        if (!m.hasMatch())
            continue;
        ++backoffs;
        const int wait = m.captured(1).toInt();
        QVERIFY2(wait >= 1000 && wait <= 3000, qPrintable(lines.at(i)));
    }
    QVERIFY(backoffs >= 2);
    QCOMPARE(queued(eui), 1);
    QCOMPARE(countRows(eui, 1), 0);

    // The gateway comes up: its probe first, then the waiting downlink.
    CGatewaySimulator gw2(gwEui2, port);
    // PULL_DATA tells the server which address to send this gateway's downlinks to. Without it no
    // PULL_RESP could arrive.
    const uint16_t token = gw2.sendPullData();
    QVERIFY(gw2.waitFor(CGatewaySimulator::PullAck, token));
    STxpk mine;
    QElapsedTimer clock;
    clock.start();
    // The probe and the waiting item both arrive as PULL_RESPs, so frames are told apart by MIC
    // and address. A frame that is not the device's is acknowledged at once, because the gateway
    // counts as online only after its probe is answered.
    while (!mine.ok && clock.elapsed() < 10000) {
        const STxpk resp = anyPullResp(gw2, 1000);
        if (!resp.ok)
            continue;
        const SDownlink down = readDownlink(resp.phy, keys, 21);
        if (down.micOk && down.devAddr == addr)
            mine = resp;
        else
            txAck(gw2, resp.token, QStringLiteral("NONE"));
    }
    // The loop also ends on its 10 s limit, so this tells a found frame from a timeout before its
    // fields are read.
    QVERIFY(mine.ok);
    QCOMPARE(mine.txpk.value("imme").toBool(), true);
    QCOMPARE(readDownlink(mine.phy, keys, 21).payload, data);
    txAck(gw2, mine.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 10000);
    const auto row = query("SELECT status, macbs FROM rawdata WHERE deveui=? AND direction=1", {eui}).first();
    QCOMPARE(row.at(0).toString(), QStringLiteral("SUCCESS"));
    QCOMPARE(row.at(1).toString(), hex(gwEui2));
    QTRY_COMPARE(queued(eui), 0);
    // The stored 20 becomes 21: the attempts made without a gateway used no counter.
    QTRY_COMPARE(value("SELECT fcntdown FROM devices WHERE deveui=?", {eui}).toUInt(), 21u);
    QVERIFY(!pullResp(*gw1, 200).ok);
}

void TestClassCRoad::noVacantGatewayKeepsMacRows()
{
    const QString eui = QStringLiteral("00000000000C0081");
    const uint32_t addr = ++nextAddr;
    addClassC(eui, addr, 0);
    QVERIFY(openSession(eui, addr, 1));
    const int from = server.lineCount();
    // The MAC row is bound to no gateway and only the data row names the absent one, yet the two
    // are handled in one cycle.
    addQueued(eui, QByteArray::fromHex("06"), 0, 0, 8101);
    addQueued(eui, QByteArray("lost"), 4, 0, 8102, absentGateway);

    // The data is given up; the MAC row went out in no frame and stays.
    QVERIFY(server.waitForLine(QStringLiteral("Delete data: ts[8102], EUI[%1]").arg(eui), 8000, from) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 5000);
    QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {eui}).toString(),
             QStringLiteral("NO_VACANT_GW"));
    // Split by port: the data row must be gone while the MAC row, known by its time 8101, must
    // remain. A plain count could not tell which of the two was left.
    QTRY_COMPARE(value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=? AND port!=0", {eui}).toInt(), 0);
    QCOMPARE(value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=? AND port=0 AND timerx=8101", {eui}).toInt(), 1);
    QVERIFY(!pullResp(*gw1, 300).ok);

    // It goes out with the device's next uplink.
    const uint32_t tmst = 9500000;
    gw1->sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addr, 0x00, 2, 1, QByteArray("b"), keys), 5.0, tmst)}));
    const STxpk resp = pullResp(*gw1, 5000);
    QVERIFY(resp.ok);
    // Still counter 1, since the downlink that was given up never left the server.
    const SDownlink down = readDownlink(resp.phy, keys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.fOpts, QByteArray::fromHex("06"));
    txAck(*gw1, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(queued(eui), 0, 8000);
}

void TestClassCRoad::refusalForGoodKeepsMacRows()
{
    const QString eui = QStringLiteral("00000000000C00A1");
    const uint32_t addr = ++nextAddr;
    addClassC(eui, addr, 0);
    QVERIFY(openSession(eui, addr, 1));
    addQueued(eui, QByteArray::fromHex("06"), 0, 0, 8201);
    addQueued(eui, QByteArray("refused"), 4, 0, 8202);

    // Here the gateway does get the frame, with the MAC command and the data together, and refuses
    // it in its TX_ACK. In noVacantGatewayKeepsMacRows no frame is made at all.
    STxpk resp = pullResp(*gw1, 8000);
    QVERIFY(resp.ok);
    SDownlink down = readDownlink(resp.phy, keys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.fOpts, QByteArray::fromHex("06"));
    QCOMPARE(down.payload, QByteArray("refused"));
    txAck(*gw1, resp.token, QStringLiteral("TX_FREQ"));

    // The refused item is given up; its MAC row went out in no frame. The only gateway would refuse
    // it again: the row waits for the next uplink, whose RX1 reply carries it.
    const int from = server.lineCount();
    QTRY_COMPARE_WITH_TIMEOUT(value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=? AND port!=0", {eui}).toInt(), 0,
                              5000);
    // One row left: the refusal removed the data and kept the MAC command, which did not reach the
    // device.
    QCOMPARE(queued(eui), 1);
    QVERIFY(server.waitForLine(QStringLiteral("%1 CLASS_C no gateway but [%2], which refused its downlink for good: the "
                                              "queued rows wait for the device's next uplink")
                                   .arg(eui, hex(gwEui1)),
                               15000, from) >= 0);
    QVERIFY(!pullResp(*gw1, 300).ok);
    const uint32_t tmst = 9700000;
    gw1->sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addr, 0x00, 2, 1, QByteArray("c"), keys), 5.0, tmst)}));
    resp = pullResp(*gw1, 5000);
    QVERIFY(resp.ok);
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    // Counter 2, not 1: this reply is a new frame after the refused one, unlike the resent
    // acknowledgement in acknowledgementOwedIsResent, which repeats its counter.
    down = readDownlink(resp.phy, keys, 2);
    QVERIFY(down.micOk);
    QCOMPARE(down.fOpts, QByteArray::fromHex("06"));
    QVERIFY(down.payload.isEmpty());
    txAck(*gw1, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(queued(eui), 0, 8000);
    const auto statuses = query("SELECT status FROM rawdata WHERE deveui=? AND direction=1 ORDER BY id", {eui});
    QCOMPARE(statuses.size(), 2);
    // The gateway's TX_FREQ answer is stored under the server's own name, FREQ_ERR.
    QCOMPARE(statuses.at(0).first().toString(), QStringLiteral("FREQ_ERR"));
    QCOMPARE(statuses.at(1).first().toString(), QStringLiteral("SUCCESS"));
}

void TestClassCRoad::unwrittenDownlinkRetriedLessOften_data()
{
    QTest::addColumn<int>("useQueue");
    QTest::newRow("without class C queue") << 0;
    QTest::newRow("with class C queue") << 1;
}

void TestClassCRoad::unwrittenDownlinkRetriedLessOften()
{
    QFETCH(int, useQueue);
    const QString eui = QStringLiteral("00000000000C009%1").arg(useQueue);
    const uint32_t addr = ++nextAddr;
    addClassC(eui, addr, 0, {{"usedownqueue", useQueue}});
    // Made once and kept for the second data row. Its probe must be answered before the port is
    // refused, since the probe is a PULL_RESP too and would not get through.
    if (!gw3) {
        gw3 = std::make_unique<CGatewaySimulator>(gwEui3, port);
        QVERIFY(answerProbe(*gw3));
    }
    // The uplink goes through the first gateway, whose port is not refused, so the session opens
    // normally. The queued row then names the third.
    QVERIFY(openSession(eui, addr, 1));
    QFile refused(server.filePath(QStringLiteral("refused_port")));
    QVERIFY(refused.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file holds the simulator's local UDP port as decimal text, so sending fails towards that
    // one gateway and goes on working for the first.
    refused.write(QByteArray::number(gw3->localPort()));
    refused.close();
    const int from = server.lineCount();
    const QByteArray data("waits");
    addQueued(eui, data, 4, 0, 9001 + useQueue, hex(gwEui3));

    // Each try is stored as NO_VACANT_GW; the wait after each is longer than the one before: in
    // 25 s from the first, tries at about 0, 3.5, 9 and 18.5 s (waits of 1.5 s each would give 17).
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 8000);
    QList<qint64> tries;
    QElapsedTimer clock;
    // Started once the first failed try is in the database, so the first entry in the list is
    // close to 0 and the others are measured from it.
    clock.start();
    int seen = 0;
    while (clock.elapsed() < 25000) {
        const int rows = countRows(eui, 1);
        // Each new row is noted once, with the time it was seen. Polling every 50 ms makes a time
        // late by about that much, little against waits of seconds.
        for (; seen < rows; ++seen)
            tries << clock.elapsed();
        QTest::qWait(50);
    }
    QStringList shown;
    for (const qint64 at : std::as_const(tries))
        shown << QString::number(at);
    QVERIFY2(tries.size() >= 3 && tries.size() <= 4, qPrintable(QStringLiteral("tries at ") + shown.join(", ")));
    // Compares neighbouring waits and asks for at least 1000 ms of growth. Tries at 0, 3.5, 9 and
    // 18.5 s give waits of 3.5, 5.5 and 9.5 s, which pass: 5.5 is over 4.5 and 9.5 is over 6.5.
    for (int i = 2; i < tries.size(); ++i)
        QVERIFY2(tries.at(i) - tries.at(i - 1) >= tries.at(i - 1) - tries.at(i - 2) + 1000,
                 qPrintable(QStringLiteral("tries at %1, %2, %3 ms").arg(tries.at(i - 2)).arg(tries.at(i - 1)).arg(tries.at(i))));
    QCOMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND status!='NO_VACANT_GW'", {eui}).toInt(),
             0);
    // One line per try says when the next comes.
    const QRegularExpression told(QStringLiteral("%1 CLASS_C downlink through \\[%2\\] ended as NO_VACANT_GW, which repeats "
                                                 "at once: next attempt in \\d+ ms")
                                      .arg(eui, hex(gwEui3)));
    int lines = 0;
    for (const QString &line : server.lines().mid(from))
        lines += told.match(line).hasMatch() ? 1 : 0;
    QCOMPARE(lines, tries.size());
    // The failed tries fill the history but do not use up the item, even with the queue option
    // off.
    QCOMPARE(queued(eui), 1);

    // Writable again: the waiting item goes out at the next try.
    QVERIFY(refused.remove());
    // The wait has grown with the failures, so the next try can be many seconds away and the limit
    // is far longer than in the other tests.
    const STxpk resp = pullResp(*gw3, 30000);
    // The size is checked first because the next line reads bytes 6 and 7.
    QVERIFY(resp.ok && resp.phy.size() > 8);
    // The counter is read from the frame instead of being fixed in the test. It follows one header
    // byte, four address bytes and one control byte, low byte first: 05 00 gives 5. The casts to
    // uint8_t keep a byte of 0x80 or more from becoming negative.
    const uint32_t fcnt = uint8_t(resp.phy.at(6)) | uint32_t(uint8_t(resp.phy.at(7))) << 8;
    const SDownlink down = readDownlink(resp.phy, keys, fcnt);
    QVERIFY(down.micOk);
    QCOMPARE(down.payload, data);
    txAck(*gw3, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(queued(eui), 0, 8000);
    QTRY_COMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND status='SUCCESS'", {eui}).toInt(),
                 1);
}

void TestClassCRoad::classChangeEndsSession()
{
    const QString eui = QStringLiteral("00000000000C0061");
    const uint32_t addr = ++nextAddr;
    // The queue option and the absent gateway together keep the session trying, so it is still
    // running when the class is changed.
    addClassC(eui, addr, 0, {{"usedownqueue", 1}});
    QVERIFY(openSession(eui, addr, 1));
    const int from = server.lineCount();
    const QByteArray data("stays");
    addQueued(eui, data, 8, 0, 7001, absentGateway);
    const QString attemptLine = QStringLiteral("%1 CLASS_C next attempt is begin").arg(eui);
    QVERIFY(server.waitForLine(attemptLine, 8000, from) >= 0);

    // Changed in the database alone, with no signal to the server. The session has to notice it
    // when it checks the device again before an attempt.
    query("UPDATE devices SET class=1 WHERE deveui=?", {eui});
    const int changed = server.waitForLine(
        QStringLiteral("device class changed from C to A [%1]. Handler is stoped!").arg(eui), 6000, from);
    QVERIFY(changed >= 0);
    // No further attempt: the next one would come within 3 s.
    QVERIFY(server.waitForLine(attemptLine, 3500, changed + 1) < 0);
    QCOMPARE(queued(eui), 1);
    QCOMPARE(countRows(eui, 1), 0);

    // The device is class A now: its next confirmed uplink gets the row in RX1 (a forced gateway
    // binds only downlinks sent at once).
    const uint32_t tmst = 9000000;
    gw1->sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x80, addr, 0x00, 2, 1, QByteArray("a"), keys), 5.0, tmst)}));
    const STxpk resp = pullResp(*gw1, 5000);
    QVERIFY(resp.ok);
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    // Counter 1: the attempts made as class C produced no frame and left the stored 0 as it was.
    const SDownlink down = readDownlink(resp.phy, keys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.payload, data);
    // The uplink was confirmed, so the frame that carries the waiting row has to carry the
    // acknowledgement as well.
    QVERIFY(down.fCtrl & 0x20);
    txAck(*gw1, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 10000);
    QTRY_COMPARE(queued(eui), 0);
}

// Supplies main and the application object whose event loop the waits run. The moc output follows
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestClassCRoad)
#include "tst_class_c_road.moc"
