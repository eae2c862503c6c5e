// The class A road end to end: the running server, simulated gateways on loopback, frames built
// with OpenSSL. Uplinks stored and merged, joins answered, downlinks timed for RX1 and RX2 and
// followed to their TX_ACK.
#include "class_a_frames.h"

#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QtTest>

#include <memory>

using namespace ZTEST;

namespace {

// Published downlink vector keys, used for the ABP devices.
const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
// Published join vector.
const QByteArray appKey = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
// EUIs are written here with the high byte first, while a frame carries them reversed: this one
// appears in the join request below as 010000d07ed5b370.
const QByteArray appEui = QByteArray::fromHex("70B3D57ED0000001");
const QByteArray joinDevEui = QByteArray::fromHex("0004A30B001C0530");
// The fields are 00 for a join request, the two EUIs reversed, the DevNonce b2a1 (0xA1B2, low byte
// first) and the four-byte integrity code cab6919e.
const QByteArray publishedJoinRequest = QByteArray::fromHex("00010000d07ed5b37030051c000ba30400b2a1cab6919e");

const QByteArray gwEui1 = QByteArray::fromHex("AA555A0000000001");
const QByteArray gwEui2 = QByteArray::fromHex("AA555A0000000002");
const QByteArray gwEui3 = QByteArray::fromHex("AA555A0000000003");
// The gateway of the busy-gateway tests: they hold its TX_ACKs back, which its latency estimate
// remembers, so the quick gw1 of the timing tests is not it.
const QByteArray gwEui4 = QByteArray::fromHex("AA555A0000000004");

}  // namespace

// The tests share one running server, one database connection and four gateways. They keep apart
// by using devices of their own, and they count rows per device. Most follow one path: insert a
// device, send an uplink, take the server's reply from the gateway, return a TX_ACK and then poll
// the database for the outcome. A reply left without its TX_ACK can keep the gateway taken, which
// would disturb whatever test runs next.
class TestClassARoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void unconfirmedUplinkStoredOnce();
    void confirmedUplinkAnswered_data();
    void confirmedUplinkAnswered();
    void copiesFromTwoGateways();
    void copiesAtOnce_data();
    void copiesAtOnce();
    void badIntegrityCodeAndCounterRollover();
    void joinAccepted_data();
    void joinAccepted();
    void unknownJoinDevice();
    void collisionInRx1RetriedInRx2();
    void powerErrorNotRetried();
    void noTxAckEnds_data();
    void noTxAckEnds();
    void busyGatewayThenFree();
    void freeGatewayOfferedInTurn();
    void windowFallbackAndLatency();
    void malformedFramesNeverCrash();
    void radioValuesOfRxpk();
    void collectionWindowCap();
    void framesCloserThanWindows();
    void downlinkCounterRules_data();
    void downlinkCounterRules();
    void replayedOlderJoinRefused();

private:
    // The server reads the counter-reset settings at every downlink.
    bool writeSettings(bool resetFcnt)
    {
        // Uses the port member, which must be set before the first call. The threshold of 3 is
        // what the counter rows of downlinkCounterRules_data() are chosen around.
        return server.writeSettings({{"host/udpPort", QString::number(port)},
                                     {"host/ip", "127.0.0.1"},
                                     {"lora/resetFcntEnable", resetFcnt ? "1" : "0"},
                                     {"lora/resetFcntThreshold", "3"}});
    }
    // Columns named in extra replace the defaults, so a test passes just the values it is about,
    // such as its window delays.
    void addAbp(const QString &eui, uint32_t devAddr, int rxWindow, uint32_t fcntUp = 0, uint32_t fcntDown = 0,
                const QVariantMap &extra = {});
    // A device that joins with appKey, registered anew: join delays 5 and 6 s, RX2 at DR3 on 869.1 MHz.
    void addOtaa(const QString &eui, int rxWindow)
    {
        // Removing the old row drops its session, counters and DevNonce, so a device can be
        // registered again under the same EUI. Its rawdata history is left alone.
        query("DELETE FROM devices WHERE deveui=?", {eui});
        query("INSERT INTO devices (deveui, appeui, appkey, class, rxwinnum, join1delay, join2delay, rx2dr, rx2freq) "
              "VALUES (?, ?, ?, 1, ?, 5, 6, 3, 869100000)",
              {eui, hex(appEui), appKey, rxWindow});
    }
    // Puts a downlink in the queue, to go out with the reply to the device's next uplink. The port
    // here is the LoRaWAN port, not the server's UDP port.
    void addQueued(const QString &eui, const QByteArray &data, int port, int ack, qint64 timeRx);
    QList<QVariantList> query(const QString &sql, const QVariantList &bind = {}) { return sqlQuery(db, sql, bind); }
    QVariant value(const QString &sql, const QVariantList &bind = {}) { return sqlValue(db, sql, bind); }
    void uplink(CGatewaySimulator &gw, const QByteArray &phy, double lsnr = 5.0, uint32_t tmst = 1000000,
                double freq = 868.1, int sf = 7);
    // Direction 0 counts uplinks and 1 counts downlinks, join accepts among them.
    int countRows(const QString &eui, int direction);

    CServerProcess server;
    uint16_t port = 0;
    QSqlDatabase db;
    // Pointers, because a simulator needs the UDP port, which is not known until initTestCase()
    // runs.
    std::unique_ptr<CGatewaySimulator> gw1;
    std::unique_ptr<CGatewaySimulator> gw2;
    std::unique_ptr<CGatewaySimulator> gw3;
    std::unique_ptr<CGatewaySimulator> gw4;
    // Incremented before use, so the first device gets 0x26011B01. The top seven bits of these
    // addresses are 0x13, while joinAccepted() expects 1 there for addresses the server hands out,
    // so the two kinds cannot collide.
    uint32_t nextAddr = 0x26011B00;
};

// The order matters: the port goes into the settings before the server starts, the server must be
// listening before a gateway sends, and the gateways must be rows of the bs table before they come
// online.
void TestClassARoad::initTestCase()
{
    QVERIFY(server.isValid());
    port = CServerProcess::freeUdpPort();
    QVERIFY(writeSettings(false));
    QVERIFY(server.start());
    // UDP reports no loss to the sender, so a datagram sent before the server's socket is open
    // would simply vanish.
    QVERIFY(server.waitUntilUdpOpen());

    db = openServerDb(server);
    QVERIFY(db.isOpen());
    for (const QByteArray &eui : {gwEui1, gwEui2, gwEui3, gwEui4})
        QVERIFY(query("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(eui)}).isEmpty());

    gw1 = std::make_unique<CGatewaySimulator>(gwEui1, port);
    gw2 = std::make_unique<CGatewaySimulator>(gwEui2, port);
    QVERIFY(bringOnline(*gw1, server));
    QVERIFY(bringOnline(*gw2, server));
    // A slow gateway: its measured latency (about 1.3 s) makes its own status wait longer than
    // the session's.
    gw3 = std::make_unique<CGatewaySimulator>(gwEui3, port);
    // probeDelayMs: how late the gateway acknowledges the server's latency probe.
    QVERIFY(bringOnline(*gw3, server, 2600));
    gw4 = std::make_unique<CGatewaySimulator>(gwEui4, port);
    QVERIFY(bringOnline(*gw4, server));
}

// Qt Test calls this even when initTestCase() failed, so it must cope with gateways that were
// never made and a database that was never opened.
void TestClassARoad::cleanupTestCase()
{
    gw1.reset();
    gw2.reset();
    gw3.reset();
    gw4.reset();
    if (db.isOpen())
        db.close();
    // The server must still be able to end in an orderly way after all the tests: an exit code
    // other than 0 fails the run.
    QCOMPARE(server.stop(), 0);
}

// Runs before each test and each data row. The gateway pointers are set by then, since Qt Test
// runs no test once initTestCase() has failed.
void TestClassARoad::init()
{
    // Every test starts from gateways with nothing pending.
    gw1->drain(50);
    gw2->drain(50);
    gw3->drain(50);
    gw4->drain(50);
}

void TestClassARoad::addAbp(const QString &eui, uint32_t devAddr, int rxWindow, uint32_t fcntUp, uint32_t fcntDown,
                            const QVariantMap &extra)
{
    // The defaults give RX1 after 1 s and RX2 after 2 s. RX2 data rate 0 is the SF12BW125 and
    // 869525000 Hz the 869.525 MHz that the tests expect in a reply.
    QVariantMap row{{"deveui", eui},          {"devaddrabp", devAddr}, {"nwkskeyabp", abpKeys.nwk},
                    {"appskeyabp", abpKeys.app}, {"class", 1},        {"rxwinnum", rxWindow},
                    {"fcntup", fcntUp},       {"fcntdown", fcntDown}, {"rx1delay", 1},
                    {"rx2delay", 2},          {"rx2dr", 0},           {"rx2freq", 869525000},
                    {"lastpower", 255}};
    // Inserting under a key that is already there replaces its value: an extra of rx1delay 3 takes
    // the place of the 1 above.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        row.insert(it.key(), it.value());
    sqlInsert(db, QStringLiteral("devices"), row);
    // A failed QCOMPARE returns from this helper alone. The test is marked as failed, but the
    // calling function goes on running.
    QCOMPARE(value("SELECT COUNT(*) FROM devices WHERE deveui=?", {eui}).toInt(), 1);
}

void TestClassARoad::addQueued(const QString &eui, const QByteArray &data, int port_, int ack, qint64 timeRx)
{
    // The data goes in as hexadecimal text, so cafe0102 is stored as those eight characters.
    query("INSERT INTO queuetransmit (deveui, timerx, data, port, ack) VALUES (?, ?, ?, ?, ?)",
          {eui, timeRx, QString::fromLatin1(data.toHex()), port_, ack});
}

// Sends one frame as a PUSH_DATA with a single rxpk entry. tmst is the gateway's own microsecond
// counter at reception, and the server times its reply on that counter: a reply in RX1 after 1 s
// must carry tmst + 1000000.
void TestClassARoad::uplink(CGatewaySimulator &gw, const QByteArray &phy, double lsnr, uint32_t tmst, double freq,
                            int sf)
{
    gw.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, lsnr, tmst, freq, sf)}));
}

int TestClassARoad::countRows(const QString &eui, int direction)
{
    return value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=?", {eui, direction}).toInt();
}

void TestClassARoad::unconfirmedUplinkStoredOnce()
{
    const QString eui = QStringLiteral("00000000000000A1");
    const uint32_t addr = ++nextAddr;
    // The stored uplink counter is 4, so the frame with counter 5 is simply the next one.
    addAbp(eui, addr, 1, 4, 0);
    // The first argument is the MHDR byte: 0x40 is an unconfirmed uplink and 0x80, in other tests,
    // a confirmed one that calls for an answer.
    const QByteArray phy = dataUplink(0x40, addr, 0x00, 5, 1, QByteArray("hello"), abpKeys);
    // Remembered before sending, so that the later search skips the log lines of earlier tests.
    const int from = server.lineCount();
    uplink(*gw1, phy, 6.5, 2000000, 868.3, 9);

    // The server stores the frame after its collection window and in its own process, so the row
    // has to be polled for.
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 0), 1, 5000);
    const auto row = query("SELECT data, macbs, rssi, snr, freq, sf, fcntup, port, type, status, activationside "
                           "FROM rawdata WHERE deveui=?",
                           {eui})
                         .first();
    QCOMPARE(row.at(0).toByteArray(), QByteArray("hello"));
    QCOMPARE(row.at(1).toString(), hex(gwEui1));
    // uplink() takes no signal strength, so -50 is the value the simulator puts in the entry.
    QCOMPARE(row.at(2).toInt(), -50);
    QCOMPARE(row.at(3).toDouble(), 6.5);
    QCOMPARE(row.at(4).toUInt(), 868300000u);
    QCOMPARE(row.at(5).toInt(), 9);
    QCOMPARE(row.at(6).toUInt(), 5u);
    QCOMPARE(row.at(7).toInt(), 1);
    QCOMPARE(row.at(8).toString(), QStringLiteral("UNCONF_UP"));
    // 0 marks a frame received under ABP keys; joinAccepted() expects 1 for a session made by a
    // join.
    QCOMPARE(row.at(10).toInt(), 0);
    QTRY_COMPARE(value("SELECT fcntup FROM devices WHERE deveui=?", {eui}).toUInt(), 5u);
    QCOMPARE(value("SELECT lastsf FROM devices WHERE deveui=?", {eui}).toInt(), 9);
    QCOMPARE(value("SELECT macbs FROM devices WHERE deveui=?", {eui}).toString(), hex(gwEui1));
    QTRY_COMPARE(value("SELECT COUNT(*) FROM coveragemap WHERE deveui=? AND macbs=?", {eui, hex(gwEui1)}).toInt(), 1);
    QVERIFY(server.waitForLine(QStringLiteral(">> GW-") + hex(gwEui1), 3000, from) >= 0);
    // An unconfirmed uplink with nothing queued gets no reply. The wait goes past the device's RX1
    // at 1 s.
    QVERIFY(!pullResp(*gw1, 1500).ok);

    // The same frame again repeats the stored counter.
    const int again = server.lineCount();
    uplink(*gw1, phy, 6.5, 3000000, 868.3, 9);
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 0), 2, 5000);
    // Newest row first, so the type compared is that of the repeat and not of the original.
    QCOMPARE(value("SELECT type FROM rawdata WHERE deveui=? ORDER BY id DESC", {eui}).toString(),
             QStringLiteral("REPEATUNCONFUP"));
    QVERIFY(server.waitForLine(QStringLiteral("| REPETITION PACKET"), 3000, again) >= 0);
    QVERIFY(!pullResp(*gw1, 1000).ok);
}

void TestClassARoad::confirmedUplinkAnswered_data()
{
    QTest::addColumn<int>("rxWindow");
    QTest::newRow("rx1") << 1;
    QTest::newRow("rx2") << 2;
}

// The device differs per data row (...B1 and ...B2), so the row counts and counters of one run do
// not reach the other.
void TestClassARoad::confirmedUplinkAnswered()
{
    QFETCH(int, rxWindow);
    const QString eui = QStringLiteral("00000000000000B%1").arg(rxWindow);
    const uint32_t addr = ++nextAddr;
    addAbp(eui, addr, rxWindow, 8, 7);
    const QByteArray queued = QByteArray::fromHex("cafe0102");
    // Queued without asking for an acknowledgement, so the reply is an unconfirmed downlink that
    // carries both this data and the ACK for the uplink.
    addQueued(eui, queued, 42, 0, 1111);
    const uint32_t tmst = 4000000;
    uplink(*gw1, dataUplink(0x80, addr, 0x00, 9, 2, QByteArray("ping"), abpKeys), 3.0, tmst, 868.5, 8);

    const STxpk resp = pullResp(*gw1);
    QVERIFY(resp.ok);
    // RX1 answers on the uplink's own frequency and data rate. RX2 uses the device's rx2freq and
    // rx2dr, whatever the uplink was sent with, and opens a second later.
    if (rxWindow == 1) {
        QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
        QCOMPARE(resp.txpk.value("freq").toDouble(), 868.5);
        QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF8BW125"));
    } else {
        QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 2000000);
        QCOMPARE(resp.txpk.value("freq").toDouble(), 869.525);
        QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF12BW125"));
    }
    // fcntdown 7 and uplink 9 are within the threshold: the next downlink counter is 8.
    const SDownlink down = readDownlink(resp.phy, abpKeys, 8);
    QVERIFY(down.micOk);
    QCOMPARE(down.devAddr, addr);
    QCOMPARE(down.fCnt, uint16_t(8));
    // 0x20 is the ACK bit of FCtrl, which answers the confirmed uplink.
    QVERIFY(down.fCtrl & 0x20);
    // 0x60 is the MHDR of an unconfirmed downlink.
    QCOMPARE(down.mhdr, uint8_t(0x60));
    QCOMPARE(down.port, 42);
    QCOMPARE(down.payload, queued);

    // A TX_ACK without "error" counts as "NONE".
    if (rxWindow == 1)
        txAck(*gw1, resp.token, QStringLiteral("NONE"));
    else
        gw1->sendTxAck(QByteArray("{\"txpk_ack\":{}}"), resp.token);
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 5000);
    const auto row = query("SELECT status, data, port, fcntup, macbs, type FROM rawdata WHERE deveui=? AND direction=1",
                           {eui})
                         .first();
    QCOMPARE(row.at(0).toString(), QStringLiteral("SUCCESS"));
    QCOMPARE(row.at(1).toByteArray(), queued);
    QCOMPARE(row.at(2).toInt(), 42);
    // In a downlink's row the fcntup column holds the downlink counter, so 8 is expected here and
    // not the uplink's 9.
    QCOMPARE(row.at(3).toUInt(), 8u);
    QCOMPARE(row.at(4).toString(), hex(gwEui1));
    QCOMPARE(row.at(5).toString(), QStringLiteral("UNCONF_DOWN"));
    QTRY_COMPARE(value("SELECT fcntdown FROM devices WHERE deveui=?", {eui}).toUInt(), 8u);
    // Success removes the item from the queue; noTxAckEnds() checks that it stays when delivery is
    // not confirmed.
    QTRY_COMPARE(value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt(), 0);
    QCOMPARE(value("SELECT type FROM rawdata WHERE deveui=? AND direction=0", {eui}).toString(),
             QStringLiteral("CONF_UP"));
}

void TestClassARoad::copiesFromTwoGateways()
{
    const QString eui = QStringLiteral("00000000000000C1");
    const uint32_t addr = ++nextAddr;
    addAbp(eui, addr, 1, 0, 0);
    // Statistics first: the second gateway hears this device far better.
    for (uint32_t n = 1; n <= 3; ++n) {
        const QByteArray phy = dataUplink(0x40, addr, 0x00, n, 1, QByteArray(1, char(n)), abpKeys);
        uplink(*gw1, phy, -12.0, 100 + n);
        uplink(*gw2, phy, 9.0, 200 + n);
        QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 0), int(n), 5000);
    }
    const QByteArray phy = dataUplink(0x80, addr, 0x00, 4, 1, QByteArray("two"), abpKeys);
    // The two gateways get different tmst values, so the tmst of the reply tells whose reception
    // it was timed on.
    uplink(*gw1, phy, -12.0, 7000000);
    QTest::qWait(50);  // the better copy arrives later within the window
    uplink(*gw2, phy, 9.0, 8000000);

    const STxpk resp = pullResp(*gw2);
    QVERIFY(resp.ok);
    // 9000000 is RX1 on the second gateway's counter. On the first gateway's it would be 8000000,
    // which would be the wrong time there.
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(8000000) + 1000000);
    QVERIFY(!pullResp(*gw1, 300).ok);
    txAck(*gw2, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 0), 4, 5000);
    // The merged row lists its gateways in the order their copies came, joined by a plus sign. Its
    // SNR is still that of the first copy, -12, although the other gateway was chosen to answer.
    QCOMPARE(value("SELECT macbs FROM rawdata WHERE deveui=? AND direction=0 ORDER BY id DESC", {eui}).toString(),
             hex(gwEui1) + QLatin1Char('+') + hex(gwEui2));
    QCOMPARE(value("SELECT snr FROM rawdata WHERE deveui=? AND direction=0 ORDER BY id DESC", {eui}).toDouble(), -12.0);
    QTRY_COMPARE(value("SELECT macbs FROM rawdata WHERE deveui=? AND direction=1", {eui}).toString(), hex(gwEui2));
}

void TestClassARoad::copiesAtOnce_data()
{
    QTest::addColumn<bool>("join");
    QTest::newRow("data frame") << false;
    QTest::newRow("join request") << true;
}

// Copies that come together, the second while the first is still being looked up, each count:
// one frame handled, both gateways heard, the better one answers.
void TestClassARoad::copiesAtOnce()
{
    QFETCH(bool, join);
    QString eui = QStringLiteral("00000000000000C2");
    QByteArray phy;
    uint16_t devNonce = 0x0C0C;
    // A DevEUI of its own, so the row counts below are not mixed up with the joins of other tests.
    const QByteArray copiedJoinEui = QByteArray::fromHex("0004A30B001C0531");
    if (join) {
        eui = hex(copiedJoinEui);
        addOtaa(eui, 1);
        phy = joinRequest(appEui, copiedJoinEui, devNonce, appKey);
    } else {
        const uint32_t addr = ++nextAddr;
        addAbp(eui, addr, 1, 0, 0);
        phy = dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("both"), abpKeys);
    }
    // Without earlier reception statistics the choice of gateway rests on these two copies, and
    // the count of 2 further down can come from nothing else.
    query("DELETE FROM coveragemap WHERE deveui=?", {eui});
    uplink(*gw1, phy, -12.0, 7000000);
    uplink(*gw2, phy, 9.0, 8000000);

    const STxpk resp = pullResp(*gw2);
    QVERIFY(resp.ok);
    // A join accept goes out 5 s after the request, as addOtaa() sets it, while a data reply goes
    // out after 1 s.
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(8000000) + (join ? 5000000 : 1000000));
    QVERIFY(!pullResp(*gw1, 300).ok);
    txAck(*gw2, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE(value("SELECT COUNT(*) FROM coveragemap WHERE deveui=?", {eui}).toInt(), 2);
    if (join) {
        const SJoinAccept accept = readJoinAccept(resp.phy, appKey, devNonce);
        QVERIFY(accept.micOk);
        QTRY_COMPARE_WITH_TIMEOUT(value("SELECT devaddrotaa FROM devices WHERE deveui=?", {eui}).toUInt(),
                                  accept.devAddr, 5000);
        // Two copies of the request came in, yet one request and one accept are recorded: the
        // device must not be given two sessions.
        QTRY_COMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='JOIN_ACC'", {eui}).toInt(), 1);
        QCOMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='JOIN_REQ'", {eui}).toInt(), 1);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 0), 1, 5000);
        QCOMPARE(value("SELECT macbs FROM rawdata WHERE deveui=? AND direction=0", {eui}).toString(),
                 hex(gwEui1) + QLatin1Char('+') + hex(gwEui2));
        QTRY_COMPARE(countRows(eui, 1), 1);
    }
}

void TestClassARoad::badIntegrityCodeAndCounterRollover()
{
    const QString eui = QStringLiteral("00000000000000D1");
    const uint32_t addr = ++nextAddr;
    // The database holds the full 32-bit counter, while a frame carries just its low 16 bits, here
    // 0xFFF0. The integrity code is computed over the full value.
    addAbp(eui, addr, 1, 0x0001FFF0, 0);
    QByteArray bad = dataUplink(0x80, addr, 0x00, 0x0001FFF1, 1, QByteArray("x"), abpKeys);
    // Flips one bit in the last byte of the integrity code and leaves the rest of the frame
    // correct.
    bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 0x01);
    uplink(*gw1, bad);
    QVERIFY(!pullResp(*gw1, 1500).ok);
    QCOMPARE(countRows(eui, 0), 0);
    // A frame that fails its check must leave no trace in the reception statistics either, since
    // these steer the choice of gateway.
    QCOMPARE(value("SELECT COUNT(*) FROM coveragemap WHERE deveui=?", {eui}).toInt(), 0);

    // Counter 5 after 0x0001FFF0: the device's counter has rolled over its 16 bits.
    uplink(*gw1, dataUplink(0x40, addr, 0x00, 0x00020005, 1, QByteArray("roll"), abpKeys));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 0), 1, 5000);
    // The frame shows 0x0005, which is less than 0xFFF0, so the upper half must go from 1 to 2:
    // 0x00020005. With the old upper half the integrity code would not match.
    QCOMPARE(value("SELECT fcntup FROM rawdata WHERE deveui=?", {eui}).toUInt(), 0x00020005u);
    QCOMPARE(value("SELECT data FROM rawdata WHERE deveui=?", {eui}).toByteArray(), QByteArray("roll"));
    QTRY_COMPARE(value("SELECT fcntup FROM devices WHERE deveui=?", {eui}).toUInt(), 0x00020005u);
}

void TestClassARoad::joinAccepted_data()
{
    QTest::addColumn<int>("rxWindow");
    QTest::newRow("rx1") << 1;
    QTest::newRow("rx2") << 2;
}

void TestClassARoad::joinAccepted()
{
    QFETCH(int, rxWindow);
    const QString eui = hex(joinDevEui);
    addOtaa(eui, rxWindow);
    // The first row replays the published request, whose DevNonce is fixed at 0xA1B2. The second
    // registers the same device again and needs a different nonce, so its request is computed.
    const uint16_t devNonce = rxWindow == 1 ? 0xA1B2 : 0x0777;
    const QByteArray request =
        rxWindow == 1 ? publishedJoinRequest : joinRequest(appEui, joinDevEui, devNonce, appKey);
    const int from = server.lineCount();
    const uint32_t tmst = 10000000;
    uplink(*gw1, request, 4.0, tmst, 867.1, 10);

    const STxpk resp = pullResp(*gw1);
    QVERIFY(resp.ok);
    if (rxWindow == 1) {
        QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 5000000);
        QCOMPARE(resp.txpk.value("freq").toDouble(), 867.1);
        QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF10BW125"));
    } else {
        QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 6000000);
        // RX2 values come from addOtaa(): 869100000 Hz, and data rate 3, which is SF9.
        QCOMPARE(resp.txpk.value("freq").toDouble(), 869.1);
        QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF9BW125"));
    }
    const SJoinAccept accept = readJoinAccept(resp.phy, appKey, devNonce);
    QVERIFY(accept.micOk);
    QCOMPARE(uint8_t(accept.plain.at(0)), uint8_t(0x20));
    // In the decrypted accept the MHDR takes byte 0 and the AppNonce bytes 1 to 3, so the NetID
    // starts at byte 4. Low byte first, 81cde5 is 0xE5CD81.
    QCOMPARE(accept.plain.mid(4, 3), QByteArray::fromHex("81cde5"));
    // After the NetID come four address bytes, 7 to 10, so byte 11 is DLSettings. Its low four
    // bits tell the device the RX2 data rate, the 3 stored for it.
    QCOMPARE(uint8_t(accept.plain.at(11)), uint8_t(3));
    txAck(*gw1, resp.token, QStringLiteral("NONE"));

    // The session is stored when the accept is handed to the gateway.
    QTRY_COMPARE_WITH_TIMEOUT(value("SELECT nwkskeyotaa FROM devices WHERE deveui=?", {eui}).toByteArray(),
                              accept.keys.nwk, 5000);
    QCOMPARE(value("SELECT appskeyotaa FROM devices WHERE deveui=?", {eui}).toByteArray(), accept.keys.app);
    QCOMPARE(value("SELECT devaddrotaa FROM devices WHERE deveui=?", {eui}).toUInt(), accept.devAddr);
    // The top seven bits of a device address are the low seven bits of the NetID: 0xE5CD81 & 0x7F
    // is 1.
    QCOMPARE(accept.devAddr >> 25, 1u);
    QCOMPARE(value("SELECT devnonce FROM devices WHERE deveui=?", {eui}).toUInt(), uint(devNonce));
    QVERIFY(server.waitForLine(QStringLiteral("| VALIDATED"), 3000, from) >= 0);
    // Both data rows use the same DevEUI and the history survives the new registration, so the
    // first run finds 1 row and the second 2. The rows therefore have to run in their present
    // order.
    QTRY_COMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='JOIN_REQ'", {eui}).toInt(), rxWindow);
    QTRY_COMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='JOIN_ACC'", {eui}).toInt(), rxWindow);

    // The new session keys carry the device's next uplink.
    uplink(*gw1, dataUplink(0x40, accept.devAddr, 0x00, 1, 3, QByteArray("joined"), accept.keys));
    QTRY_COMPARE_WITH_TIMEOUT(
        value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='UNCONF_UP' AND data=?", {eui, QByteArray("joined")})
            .toInt(),
        1, 5000);
    // 1 marks a frame received under the keys of a join; an ABP frame has 0.
    QCOMPARE(value("SELECT activationside FROM rawdata WHERE deveui=? AND type='UNCONF_UP' AND data=?",
                   {eui, QByteArray("joined")})
                 .toInt(),
             1);
}

void TestClassARoad::unknownJoinDevice()
{
    const QByteArray stranger = QByteArray::fromHex("0102030405060708");
    const int from = server.lineCount();
    // The request is well formed and signed, so what gets it refused is that its DevEUI is in no
    // device row.
    uplink(*gw1, joinRequest(appEui, stranger, 0xBEEF, appKey));
    QVERIFY(server.waitForLine(QStringLiteral("| UNKNOWN DEVICE | DEVNONCE=0xbeef"), 5000, from) >= 0);
    QVERIFY(!pullResp(*gw1, 500).ok);
}

void TestClassARoad::collisionInRx1RetriedInRx2()
{
    const QString eui = QStringLiteral("00000000000000E1");
    const uint32_t addr = ++nextAddr;
    addAbp(eui, addr, 1, 0, 0);
    const uint32_t tmst = 20000000;
    uplink(*gw1, dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("c"), abpKeys), 5.0, tmst, 868.1, 7);
    const STxpk first = pullResp(*gw1);
    QVERIFY(first.ok);
    QCOMPARE(first.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    // The gateway reports that it could not send because another packet holds that time. RX2 is
    // still ahead, so a second try makes sense.
    txAck(*gw1, first.token, QStringLiteral("COLLISION_PACKET"));

    const STxpk second = pullResp(*gw1);
    QVERIFY(second.ok);
    // The retry is timed from the same uplink, 2 s after it, and not from the moment of the error.
    QCOMPARE(second.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 2000000);
    QCOMPARE(second.txpk.value("freq").toDouble(), 869.525);
    QCOMPARE(second.txpk.value("datr").toString(), QStringLiteral("SF12BW125"));
    // The bytes are the same, downlink counter included: the retry repeats the frame and does not
    // use up another counter.
    QCOMPARE(second.phy, first.phy);
    txAck(*gw1, second.token, QStringLiteral("NONE"));
    // Each try gets a history row of its own, with its own status.
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 2, 5000);
    const auto statuses = query("SELECT status FROM rawdata WHERE deveui=? AND direction=1 ORDER BY id", {eui});
    QCOMPARE(statuses.at(0).at(0).toString(), QStringLiteral("COLLISION_ERR"));
    QCOMPARE(statuses.at(1).at(0).toString(), QStringLiteral("SUCCESS"));
}

// Unlike a collision, a refused transmit power ends the downlink after the first try, with a
// single history row.
void TestClassARoad::powerErrorNotRetried()
{
    const QString eui = QStringLiteral("00000000000000E2");
    const uint32_t addr = ++nextAddr;
    addAbp(eui, addr, 1, 0, 0);
    uplink(*gw1, dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("p"), abpKeys));
    const STxpk first = pullResp(*gw1);
    QVERIFY(first.ok);
    txAck(*gw1, first.token, QStringLiteral("TX_POWER"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 5000);
    QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {eui}).toString(),
             QStringLiteral("POWER_ERR"));
    // The counter is stored whatever the status.
    QTRY_COMPARE(value("SELECT fcntdown FROM devices WHERE deveui=?", {eui}).toUInt(), 1u);
    // A retry would have to reach the gateway before RX2, 2 s after the uplink, so it would show
    // up within this wait.
    QVERIFY(!pullResp(*gw1, 2000).ok);
}

void TestClassARoad::noTxAckEnds_data()
{
    QTest::addColumn<bool>("slowGateway");
    // Small measured latency: the gateway's tx-status expiry (2 x latency + 2 s) comes first. The
    // gateway acknowledged its probe, so a missing TX_ACK is no proof the downlink went out: it is
    // reported late and the queued item stays.
    QTest::newRow("gateway expiry") << false;
    // Latency of about 1.3 s: RX1 (1 s) is out of the gateway's reach, so the downlink goes in
    // RX2 (4 s), and the session's limit for that retry (5000 ms) comes before the gateway's
    // expiry (2 x latency + 2 s + the time on air at SF12).
    QTest::newRow("session timer") << true;
}

void TestClassARoad::noTxAckEnds()
{
    QFETCH(bool, slowGateway);
    CGatewaySimulator &gw = slowGateway ? *gw3 : *gw1;
    const QString eui = QStringLiteral("00000000000000E%1").arg(slowGateway ? 4 : 3);
    const uint32_t addr = ++nextAddr;
    // The slow gateway needs RX2 at 4 s, since the default of 2 s would leave too little time at
    // its latency.
    addAbp(eui, addr, 1, 0, 0, slowGateway ? QVariantMap{{"rx2delay", 4}} : QVariantMap());
    addQueued(eui, QByteArray("q"), 5, 0, 2222);
    QElapsedTimer clock;
    const int from = server.lineCount();
    clock.start();
    uplink(gw, dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("n"), abpKeys));
    // The reply is taken but deliberately never acknowledged; the rest of the test watches how the
    // server gives up.
    QVERIFY(pullResp(gw).ok);
    if (!slowGateway) {
        QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 10000);
        QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {eui}).toString(),
                 QStringLiteral("LATENCY_ERR"));
        // 3400 ms separates the two ways to end: the gateway's expiry must come before it and the
        // session's limit after it.
        QVERIFY(clock.elapsed() < 3400);
        // Not known to be delivered: the queued item stays for the next downlink.
        QTest::qWait(300);
        QCOMPARE(value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt(), 1);
        return;
    }
    QVERIFY(server.waitForLine(QStringLiteral("Invalid waiting of receiving status of transmition [CLASS_A]"), 10000,
                               from) >= 0);
    // An earlier end would mean that the gateway's shorter expiry had struck instead of the
    // session's limit.
    QVERIFY(clock.elapsed() >= 3400);
    QVERIFY(server.waitForLine(QRegularExpression(QStringLiteral(">>GW-:.*") + eui + QStringLiteral(".*\\| NO_VACANT_GW \\|<<")),
                               3000, from) >= 0);
    // Not delivered: the queued item stays.
    QCOMPARE(value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt(), 1);
}

void TestClassARoad::busyGatewayThenFree()
{
    // Only the first gateway heard these devices; it is busy with the first downlink.
    const QString euiA = QStringLiteral("00000000000000F1");
    const QString euiB = QStringLiteral("00000000000000F2");
    const uint32_t addrA = ++nextAddr;
    const uint32_t addrB = ++nextAddr;
    // RX1 after 3 s leaves time for the second downlink to find the gateway busy, wait, and still
    // be sent in its first window.
    addAbp(euiA, addrA, 1, 0, 0, {{"rx1delay", 3}, {"rx2delay", 4}});
    addAbp(euiB, addrB, 1, 0, 0, {{"rx1delay", 3}, {"rx2delay", 4}});
    uplink(*gw4, dataUplink(0x80, addrA, 0x00, 1, 1, QByteArray("a"), abpKeys), 5.0, 30000000);
    // Until its TX_ACK is sent below, this reply keeps the gateway taken.
    const STxpk a = pullResp(*gw4);
    QVERIFY(a.ok);
    const int from = server.lineCount();
    uplink(*gw4, dataUplink(0x80, addrB, 0x00, 1, 1, QByteArray("b"), abpKeys), 5.0, 31000000);
    // This line shows that the second downlink is already waiting, so the TX_ACK below really does
    // release a waiting one.
    QVERIFY(server.waitForLine(QStringLiteral("Can't tx now. Trace baseStationIsFree signal"), 5000, from) >= 0);
    QVERIFY(!pullResp(*gw4, 200).ok);
    // The gateway frees: the waiting downlink goes out in its RX1.
    txAck(*gw4, a.token, QStringLiteral("NONE"));
    const STxpk b = pullResp(*gw4);
    QVERIFY(b.ok);
    // Timed on the second uplink's own tmst: 31000000 + 3000000 is 34000000, however long it had
    // to wait.
    QCOMPARE(b.txpk.value("tmst").toVariant().toULongLong(), quint64(31000000) + 3000000);
    // The device's stored downlink counter is 0, so its first downlink has counter 1.
    QCOMPARE(readDownlink(b.phy, abpKeys, 1).devAddr, addrB);
    txAck(*gw4, b.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(euiB, 1), 1, 5000);
    QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {euiB}).toString(),
             QStringLiteral("SUCCESS"));

    // A gateway that never frees: RX1 and RX2 pass, the downlink is given up.
    const QString euiC = QStringLiteral("00000000000000F3");
    const QString euiD = QStringLiteral("00000000000000F4");
    const uint32_t addrC = ++nextAddr;
    const uint32_t addrD = ++nextAddr;
    // The first device's RX1 lies 5 s ahead and the second's windows close after 1 and 2 s, so the
    // second runs out of time while the first still holds the gateway.
    addAbp(euiC, addrC, 1, 0, 0, {{"rx1delay", 5}, {"rx2delay", 6}});
    addAbp(euiD, addrD, 1, 0, 0, {{"rx1delay", 1}, {"rx2delay", 2}});
    // At SF12 the first downlink's air time keeps the gateway taken well past the second's RX2.
    uplink(*gw4, dataUplink(0x80, addrC, 0x00, 1, 1, QByteArray("c"), abpKeys), 5.0, 40000000, 868.1, 12);
    const STxpk c = pullResp(*gw4);
    QVERIFY(c.ok);
    const int dFrom = server.lineCount();
    uplink(*gw4, dataUplink(0x80, addrD, 0x00, 1, 1, QByteArray("d"), abpKeys), 5.0, 41000000);
    QVERIFY(server.waitForLine(QStringLiteral("RX1 window is timeout! Try send via RX2"), 5000, dFrom) >= 0);
    QVERIFY(server.waitForLine(QRegularExpression(QStringLiteral(">>GW-:.*") + euiD + QStringLiteral(".*\\| NO_VACANT_GW \\|<<")),
                               8000, dFrom) >= 0);
    QVERIFY(!pullResp(*gw4, 200).ok);
    // Comes long after the second downlink was given up. It completes the first one and leaves the
    // gateway free for the next test.
    txAck(*gw4, c.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(euiC, 1), 1, 5000);
}

// Several downlinks wait for one busy gateway: each time it frees, the one that began to wait
// first takes it and the others wait on without asking the pool (a futile ask is a blocking call
// in the uplink thread and logs "<device> Can't tx now").
void TestClassARoad::freeGatewayOfferedInTurn()
{
    const QString euiA = QStringLiteral("00000000000000F5");
    const uint32_t addrA = ++nextAddr;
    // Three more downlinks have to begin waiting before this one is released, and each must still
    // make its own RX1, hence the 4 s.
    addAbp(euiA, addrA, 1, 0, 0, {{"rx1delay", 4}, {"rx2delay", 5}});
    uplink(*gw4, dataUplink(0x80, addrA, 0x00, 1, 1, QByteArray("a"), abpKeys), 5.0, 60000000);
    STxpk held = pullResp(*gw4);
    QVERIFY(held.ok);
    const int from = server.lineCount();
    QList<uint32_t> waiting;
    for (int i = 0; i < 3; ++i) {
        const QString eui = QStringLiteral("00000000000000F%1").arg(6 + i);
        const uint32_t addr = ++nextAddr;
        addAbp(eui, addr, 1, 0, 0, {{"rx1delay", 4}, {"rx2delay", 5}});
        // The uplinks are 100000 counter ticks apart, so the tmst of each reply shows which one it
        // answers.
        uplink(*gw4, dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("w"), abpKeys), 5.0, 61000000 + 100000 * i);
        // In the order they began to wait.
        QTRY_COMPARE_WITH_TIMEOUT(server.countLines(QStringLiteral("Can't tx now. Trace baseStationIsFree signal"), from),
                                  i + 1, 5000);
        // Keeps the devices in waiting order, which is the order in which the replies must come
        // out below.
        waiting.append(addr);
    }
    // Counts the lines that tell of a refused request but are not the one written when a downlink
    // begins to wait. It counts from the same mark each time, so the total has to stay at 0
    // through all rounds.
    auto futileAsks = [&]() {
        int count = 0;
        for (const QString &line : server.matching(QStringLiteral("Can't tx now"), from))
            count += line.contains(QStringLiteral("Trace baseStationIsFree")) ? 0 : 1;
        return count;
    };
    // Each TX_ACK releases one waiting downlink, which then becomes the one that holds the gateway
    // in the next round.
    for (int i = 0; i < waiting.size(); ++i) {
        txAck(*gw4, held.token, QStringLiteral("NONE"));
        held = pullResp(*gw4);
        QVERIFY(held.ok);
        QCOMPARE(readDownlink(held.phy, abpKeys, 1).devAddr, waiting.at(i));
        // For the third device this is 61200000 + 4000000 = 65200000.
        QCOMPARE(held.txpk.value("tmst").toVariant().toULongLong(), quint64(61000000 + 100000 * i) + 4000000);
        // One free gateway, one downlink: nobody else asked, nothing else went out.
        QVERIFY(!pullResp(*gw4, 200).ok);
        QCOMPARE(futileAsks(), 0);
    }
    // The last reply is acknowledged too, so the gateway is not left busy.
    txAck(*gw4, held.token, QStringLiteral("NONE"));
}

void TestClassARoad::windowFallbackAndLatency()
{
    // RX1 at 0 s cannot be reached after the collection window: RX2 takes the downlink.
    const QString eui = QStringLiteral("0000000000000101");
    const uint32_t addr = ++nextAddr;
    // RX2 is set to data rate 2, which is SF10, so the reply can be told from one sent with the
    // default SF12.
    addAbp(eui, addr, 1, 0, 0, {{"rx1delay", 0}, {"rx2delay", 1}, {"rx2dr", 2}});
    const int from = server.lineCount();
    uplink(*gw1, dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("f"), abpKeys), 5.0, 50000000);
    const STxpk resp = pullResp(*gw1);
    QVERIFY(resp.ok);
    // One second after the uplink is RX2 here, since this device's rx2delay is 1.
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(50000000) + 1000000);
    QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF10BW125"));
    QCOMPARE(resp.txpk.value("freq").toDouble(), 869.525);
    QVERIFY(server.waitForLine(QStringLiteral("Is too late for RX1. Try to send via RX2"), 3000, from) >= 0);
    txAck(*gw1, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 5000);

    // Neither window reachable.
    const QString late = QStringLiteral("0000000000000102");
    const uint32_t lateAddr = ++nextAddr;
    // With both windows at 0 s the time has passed before the collection window ends, so no
    // gateway is ever asked to send.
    addAbp(late, lateAddr, 1, 0, 0, {{"rx1delay", 0}, {"rx2delay", 0}});
    const int lateFrom = server.lineCount();
    uplink(*gw1, dataUplink(0x80, lateAddr, 0x00, 1, 1, QByteArray("l"), abpKeys));
    // A downlink given up before any gateway took it is reported with its status and kept in
    // the history without gateway.
    QVERIFY(server.waitForLine(late + QStringLiteral(" | "), 5000, lateFrom) >= 0);
    QVERIFY(server.waitForLine(QRegularExpression(QStringLiteral(">>GW-:.*") + late + QStringLiteral(".*\\| LATENCY_ERR \\[RX1\\] \\|<<")),
                               5000, lateFrom) >= 0);
    QVERIFY(!pullResp(*gw1, 500).ok);
    QTRY_COMPARE(countRows(late, 0), 1);
    QTRY_COMPARE(countRows(late, 1), 1);
    QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {late}).toString(),
             QStringLiteral("LATENCY_ERR"));
    QCOMPARE(value("SELECT macbs FROM rawdata WHERE deveui=? AND direction=1", {late}).toString(), QString());
}

void TestClassARoad::malformedFramesNeverCrash()
{
    const QString eui = QStringLiteral("0000000000000201");
    const uint32_t addr = ++nextAddr;
    addAbp(eui, addr, 2, 0, 0);
    // The flood names no device that could be counted, so the size of the whole table is the
    // baseline.
    const qint64 storedBefore = value("SELECT COUNT(*) FROM rawdata").toLongLong();
    // A fixed seed gives the same frames in each run, so a failure can be repeated.
    QRandomGenerator rng(20261213);
    const QByteArray good = dataUplink(0x40, addr, 0x00, 1, 1, QByteArray("ok"), abpKeys);
    QList<QByteArray> entries;
    for (int i = 0; i < 10000; ++i) {
        QByteArray phy;
        switch (i % 6) {
        case 0:  // too long
            phy = good + QByteArray(300, char(i));
            break;
        case 1:  // wrong MType
            phy = good;
            // The top three bits become 001, the type of a join accept, which goes to devices and
            // never comes from them. The low five bits vary with i.
            phy[0] = char(0x20 | (i & 0x1F));
            break;
        case 2:  // short
            // Lengths from 0 to 11: even a data frame without port or payload takes 12 bytes, 8 of
            // header and 4 of integrity code.
            phy = good.left(int(rng.bounded(12)));
            break;
        case 3: {  // bad integrity code
            phy = good;
            // The byte is XORed with 1 to 255 and never with 0, so it is certain to change.
            phy[phy.size() - 1] = char(phy.at(phy.size() - 1) ^ (1 + rng.bounded(255)));
            break;
        }
        case 4:  // FOpts longer than the frame
            phy = good;
            // Byte 5 is FCtrl, after the MHDR and four address bytes. Its low four bits announce
            // 15 bytes of options, which would need 8 + 15 + 4 = 27 bytes, while the frame has 15.
            phy[5] = char(0x0F);
            break;
        default:  // random bytes
            phy.resize(int(rng.bounded(64)));
            for (char &c : phy)
                c = char(rng.bounded(256));
        }
        entries.append(CGatewaySimulator::rxpkEntry(phy, 1.0, uint32_t(i)));
        // Ten frames travel in one datagram. 10000 is a multiple of ten, so nothing is left over
        // after the loop.
        if (entries.size() == 10) {
            gw2->sendPushData(CGatewaySimulator::rxpkJson(entries));
            entries.clear();
            if (i % 500 == 499)
                QTest::qWait(20);  // bursts of 500: the sockets' buffers stay within bounds
        }
    }
    // A genuine frame behind them all is still taken. On a slow build the flood's lookups can
    // still fill the database queue when it comes, and it is turned away as any uplink would be:
    // the device's next frame (its next counter) then comes, until one is stored.
    QDeadlineTimer deadline(30000);
    // Each new try uses the next counter, as a real device would. The first reuses the genuine
    // frame with counter 1, from which the bad ones were made.
    for (uint32_t fcnt = 1;; ++fcnt) {
        QVERIFY2(!deadline.hasExpired(), "no genuine frame taken after the flood");
        uplink(*gw2, fcnt == 1 ? good : dataUplink(0x40, addr, 0x00, fcnt, 1, QByteArray("ok"), abpKeys));
        if (QTest::qWaitFor([&] { return countRows(eui, 0) > 0; }, 3000))
            break;
    }
    QVERIFY(server.isRunning());
    // Nothing of the flood was stored: every new row is a genuine frame of the device.
    QTest::qWait(500);
    // Compares the growth of the whole table with this device's rows, so a flood frame stored
    // under some other device would show as well.
    QCOMPARE(value("SELECT COUNT(*) FROM rawdata").toLongLong(), storedBefore + countRows(eui, 0));
    for (const auto &row : query("SELECT data FROM rawdata WHERE deveui=?", {eui}))
        QCOMPARE(row.at(0).toByteArray(), QByteArray("ok"));
}

void TestClassARoad::radioValuesOfRxpk()
{
    const QString eui = QStringLiteral("0000000000000301");
    const uint32_t addr = ++nextAddr;
    addAbp(eui, addr, 2, 0, 0);
    // One genuine frame with counter 1 serves all the entries below. The refused ones must not
    // advance the device's counter, so it is still a new frame when the last entry brings it.
    const QString data = QString::fromLatin1(dataUplink(0x40, addr, 0x00, 1, 1, QByteArray("r"), abpKeys).toBase64());
    const int from = server.lineCount();
    // Writes the JSON by hand, because the entries below need wrong types and left-out fields.
    auto send = [&](const QString &entry) { gw1->sendPushData(QStringLiteral("{\"rxpk\":[%1]}").arg(entry).toUtf8()); };
    // tmst is given as text instead of a number.
    send(QStringLiteral("{\"tmst\":\"123\",\"freq\":868.1,\"datr\":\"SF7BW125\",\"rssi\":-50,\"lsnr\":1,\"data\":\"%1\"}").arg(data));
    QVERIFY(server.waitForLine(QStringLiteral("WARNING: wrong \"rxpk\"  from a gateway: \"tmst\" is not a number"), 3000,
                               from) >= 0);
    // Only LoRa SF7..SF12 can be answered: FSK and SF0 are refused.
    send(QStringLiteral("{\"tmst\":1,\"freq\":868.1,\"datr\":50000,\"rssi\":-50,\"lsnr\":1,\"data\":\"%1\"}").arg(data));
    send(QStringLiteral("{\"tmst\":1,\"freq\":868.1,\"datr\":\"SF0BW125\",\"rssi\":-50,\"lsnr\":1,\"data\":\"%1\"}").arg(data));
    QVERIFY(server.waitForLine(QStringLiteral("unsupported \"datr\" [SF0BW125]"), 3000, from) >= 0);
    QVERIFY(server.waitForLine(QStringLiteral("unsupported \"datr\" [not a text]"), 3000, from) >= 0);
    // The signal strength is there but lsnr is left out.
    send(QStringLiteral("{\"tmst\":1,\"freq\":868.1,\"datr\":\"SF7BW125\",\"rssi\":-50,\"data\":\"%1\"}").arg(data));
    QVERIFY(server.waitForLine(QStringLiteral("WARNING: invalid gateway packet - incomplete quality values"), 3000, from) >= 0);
    // Negative check: none of these is stored; a bounded wait for a stray row.
    QTest::qWait(500);
    QCOMPARE(countRows(eui, 0), 0);

    // Antennas: a pair is taken only when both its strength and its SNR are better.
    send(QStringLiteral("{\"tmst\":1,\"freq\":868.1,\"datr\":\"SF7BW125\",\"rsig\":["
                        "{\"ant\":0,\"rssic\":-100,\"lsnr\":-10},{\"ant\":1,\"rssic\":-90,\"lsnr\":-15}],"
                        "\"data\":\"%1\"}")
             .arg(data));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 0), 1, 5000);
    const auto row = query("SELECT rssi, snr, freq, sf FROM rawdata WHERE deveui=?", {eui}).first();
    // Antenna 1 is stronger (-90 against -100) but has the worse SNR (-15 against -10), so antenna
    // 0 keeps its place with both of its values.
    QCOMPARE(row.at(0).toInt(), -100);
    QCOMPARE(row.at(1).toDouble(), -10.0);
    QCOMPARE(row.at(2).toUInt(), 868100000u);
    QCOMPARE(row.at(3).toInt(), 7);
}

void TestClassARoad::framesCloserThanWindows()
{
    // Six frames of one device 150 ms apart, the third confirmed: none is folded into another's
    // window or lost while another is handled; each is stored once, and the confirmed one is
    // answered in its own RX1.
    const QString eui = QStringLiteral("0000000000000402");
    const uint32_t addr = ++nextAddr;
    addAbp(eui, addr, 1, 0, 0);
    QElapsedTimer clock;
    clock.start();
    // 70300000: the third frame has index 2, at 150000 ticks per frame. Its RX1 must then be at
    // 71300000.
    const uint32_t confirmedTmst = 70000000 + 2 * 150000;
    for (uint32_t i = 0; i < 6; ++i) {
        // Waits against the clock from the start and not for a fixed 150 ms after each send, so
        // delays do not add up.
        while (clock.elapsed() < qint64(i) * 150)
            QTest::qWait(5);
        // Counters run from 1 to 6, and the payload's digit is one less: counter 3, the confirmed
        // frame, carries n2.
        uplink(*gw1, dataUplink(i == 2 ? 0x80 : 0x40, addr, 0x00, i + 1, 1, QByteArray("n") + char('0' + i), abpKeys),
               5.0, 70000000 + i * 150000);
    }
    const STxpk resp = pullResp(*gw1, 5000);
    QVERIFY(resp.ok);
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(confirmedTmst) + 1000000);
    const SDownlink down = readDownlink(resp.phy, abpKeys, 1);
    QVERIFY(down.micOk);
    QVERIFY(down.fCtrl & 0x20);
    txAck(*gw1, resp.token, QStringLiteral("NONE"));

    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 0), 6, 10000);
    for (int i = 0; i < 6; ++i) {
        const auto rows = query("SELECT data FROM rawdata WHERE deveui=? AND direction=0 AND fcntup=?", {eui, i + 1});
        // Exactly one row per counter: none would mean a lost frame and two a frame handled twice.
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().at(0).toByteArray(), QByteArray("n") + char('0' + i));
    }
    QCOMPARE(value("SELECT type FROM rawdata WHERE deveui=? AND direction=0 AND fcntup=3", {eui}).toString(),
             QStringLiteral("CONF_UP"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 5000);
    QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {eui}).toString(),
             QStringLiteral("SUCCESS"));
    QTRY_COMPARE(value("SELECT fcntup FROM devices WHERE deveui=?", {eui}).toUInt(), 6u);
    // No second reply.
    QVERIFY(!pullResp(*gw1, 300).ok);
}

void TestClassARoad::collectionWindowCap()
{
    // Copies at 0, 150, 300 and 450 ms: the fourth closes the window at once, and only once, so
    // the downlink in flight is followed to its status.
    const QString eui = QStringLiteral("0000000000000401");
    const uint32_t addr = ++nextAddr;
    // RX1 comes 1 s after the uplink. Four copies over 450 ms use up almost half of it, so a
    // window that kept growing with each copy would endanger the reply.
    addAbp(eui, addr, 1, 0, 0);
    const QByteArray phy = dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("w"), abpKeys);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 4; ++i) {
        while (clock.elapsed() < i * 150)
            QTest::qWait(5);
        // The gateways take turns, the first with copies 0 and 2, the second with 1 and 3. The
        // tmst differs by one tick per copy.
        uplink(i % 2 ? *gw2 : *gw1, phy, i % 2 ? 2.0 : 1.0, 60000000 + uint32_t(i));
    }
    // Whichever gateway gets the reply must also send the TX_ACK, so it is remembered here.
    CGatewaySimulator *sender = nullptr;
    STxpk resp;
    while (!resp.ok && clock.elapsed() < 3000) {
        for (CGatewaySimulator *gw : {gw1.get(), gw2.get()}) {
            // Short looks at each gateway in turn: a long wait on one would hide how soon the
            // reply reached the other and spoil the time check below.
            resp = pullResp(*gw, 20);
            if (resp.ok) {
                sender = gw;
                break;
            }
        }
    }
    QVERIFY(resp.ok);
    // Sent within the RX1 of the last copy: nothing waited for a window that closed again.
    QVERIFY(clock.elapsed() < 1000);
    // Negative check: a second close of the window would send again meanwhile (checked below).
    QTest::qWait(400);
    txAck(*sender, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1), 1, 5000);
    QCOMPARE(value("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {eui}).toString(),
             QStringLiteral("SUCCESS"));
    QCOMPARE(countRows(eui, 0), 1);
    const QString both = hex(gwEui1) + QLatin1Char('+') + hex(gwEui2);
    // The list has one entry per copy and not per gateway, so each of the two names appears twice.
    QCOMPARE(value("SELECT macbs FROM rawdata WHERE deveui=? AND direction=0", {eui}).toString(),
             both + QLatin1Char('+') + both);
    QVERIFY(!pullResp(*gw1, 300).ok);
    QVERIFY(!pullResp(*gw2, 100).ok);
}

void TestClassARoad::downlinkCounterRules_data()
{
    QTest::addColumn<bool>("resetEnable");
    QTest::addColumn<uint>("fcntDown");
    QTest::addColumn<uint>("uplinkFcnt");
    QTest::addColumn<uint>("expected");
    // Far apart (more than the threshold): the uplink's counter + 1.
    QTest::newRow("follows uplink") << false << 10u << 1000u << 1001u;
    // 998 and 1000 are 2 apart, within the threshold of 3, so the stored counter goes on to 999.
    // In the row above, 10 and 1000 are 990 apart and the downlink takes 1000 + 1.
    QTest::newRow("follows stored") << false << 998u << 1000u << 999u;
    // A restarted ABP device gets its downlink counter restarted when the setting allows it.
    QTest::newRow("restart allowed") << true << 3u << 1u << 0u;
    // Even with the setting on, a stored counter of 2 goes on to 3 after uplink 1, while the
    // stored 3 of the row above starts again at 0.
    QTest::newRow("restart, close counters") << true << 2u << 1u << 3u;
    // The same counters as in the restart row, but with the setting off: the downlink just goes on
    // from 3 to 4.
    QTest::newRow("restart not allowed") << false << 3u << 1u << 4u;
}

void TestClassARoad::downlinkCounterRules()
{
    QFETCH(bool, resetEnable);
    QFETCH(uint, fcntDown);
    QFETCH(uint, uplinkFcnt);
    QFETCH(uint, expected);
    QVERIFY(writeSettings(resetEnable));
    // A failing check leaves the function at once. The guard puts the setting back on that path
    // too, so later tests do not run with restarts allowed.
    auto restore = qScopeGuard([this] { writeSettings(false); });
    // Static, so it goes on counting over the data rows and each row gets a device of its own:
    // ...0501, ...0502 and so on.
    static int n = 0;
    const QString eui = QStringLiteral("00000000000005%1").arg(++n, 2, 10, QLatin1Char('0'));
    const uint32_t addr = ++nextAddr;
    addAbp(eui, addr, 1, 0, fcntDown);
    uplink(*gw1, dataUplink(0x80, addr, 0x00, uplinkFcnt, 1, QByteArray("k"), abpKeys));
    const STxpk resp = pullResp(*gw1);
    QVERIFY(resp.ok);
    // The full 32-bit counter goes into the integrity code, so micOk holds just when the server
    // used the expected one.
    const SDownlink down = readDownlink(resp.phy, abpKeys, expected);
    QVERIFY(down.micOk);
    // The frame itself carries only the low 16 bits, hence the mask.
    QCOMPARE(uint(down.fCnt), expected & 0xFFFF);
    txAck(*gw1, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(value("SELECT fcntdown FROM devices WHERE deveui=?", {eui}).toUInt(), expected, 5000);
}

// A join request captured earlier and sent again byte for byte through a known gateway: refused
// like a repeated DevNonce, and the device's live session keeps its address and keys.
void TestClassARoad::replayedOlderJoinRefused()
{
    const QByteArray devEui = QByteArray::fromHex("0004A30B001C0540");
    const QString eui = hex(devEui);
    addOtaa(eui, 1);
    QByteArray firstRequest;
    SJoinAccept live;
    uint32_t tmst = 30000000;
    for (uint16_t devNonce = 1; devNonce <= 6; ++devNonce) {
        const QByteArray request = joinRequest(appEui, devEui, devNonce, appKey);
        // Kept to be sent again after five newer joins, so its DevNonce is no longer the last one
        // stored.
        if (devNonce == 1)
            firstRequest = request;
        // Moves the gateway's counter on by 10 s per join, past the 5 s and 6 s windows of the one
        // before.
        tmst += 10000000;
        uplink(*gw1, request, 4.0, tmst, 867.1, 10);
        const STxpk resp = pullResp(*gw1);
        QVERIFY2(resp.ok, qPrintable(QStringLiteral("join %1").arg(devNonce)));
        live = readJoinAccept(resp.phy, appKey, devNonce);
        QVERIFY(live.micOk);
        txAck(*gw1, resp.token, QStringLiteral("NONE"));
        // The next request must not go out before this session is stored, or the keys compared
        // could belong to either join.
        QTRY_COMPARE_WITH_TIMEOUT(value("SELECT nwkskeyotaa FROM devices WHERE deveui=?", {eui}).toByteArray(),
                                  live.keys.nwk, 5000);
        QTRY_COMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='JOIN_ACC'", {eui}).toInt(),
                     int(devNonce));
    }
    const uint32_t address = live.devAddr;
    QCOMPARE(value("SELECT devaddrotaa FROM devices WHERE deveui=?", {eui}).toUInt(), address);

    const int from = server.lineCount();
    tmst += 10000000;
    uplink(*gw1, firstRequest, 4.0, tmst, 867.1, 10);
    QVERIFY(!pullResp(*gw1, 2000).ok);
    QVERIFY(server.waitForLine(QStringLiteral("| REPETITION DEVNONCE"), 5000, from) >= 0);
    QCOMPARE(value("SELECT devaddrotaa FROM devices WHERE deveui=?", {eui}).toUInt(), address);
    // The stored nonce stays at 6. Had the old request been accepted, it would be 1 again.
    QCOMPARE(value("SELECT devnonce FROM devices WHERE deveui=?", {eui}).toUInt(), 6u);
    QCOMPARE(value("SELECT nwkskeyotaa FROM devices WHERE deveui=?", {eui}).toByteArray(), live.keys.nwk);
    QCOMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='JOIN_ACC'", {eui}).toInt(), 6);

    // The live session: a confirmed uplink is stored and acknowledged.
    tmst += 10000000;
    uplink(*gw1, dataUplink(0x80, address, 0x00, 1, 3, QByteArray("alive"), live.keys), 5.0, tmst);
    const STxpk resp = pullResp(*gw1);
    QVERIFY(resp.ok);
    QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    // Read twice: the first pass with counter 0 serves to get the counter from the header, and the
    // second uses that counter to check the integrity code and decrypt.
    const SDownlink header = readDownlink(resp.phy, live.keys, 0);
    const SDownlink down = readDownlink(resp.phy, live.keys, header.fCnt);
    QVERIFY(down.micOk);
    QCOMPARE(down.devAddr, address);
    QVERIFY(down.fCtrl & 0x20);
    txAck(*gw1, resp.token, QStringLiteral("NONE"));
    QTRY_COMPARE_WITH_TIMEOUT(
        value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='CONF_UP' AND data=?", {eui, QByteArray("alive")})
            .toInt(),
        1, 5000);
    // Six of the device's downlink rows are its join accepts, so what is left is the one answer to
    // the live uplink.
    QTRY_COMPARE_WITH_TIMEOUT(countRows(eui, 1) - 6, 1, 5000);
}

// Supplies main() and runs the slots. The .moc include below is needed because a class with
// Q_OBJECT is defined in a source file.
QTEST_MAIN(TestClassARoad)
#include "tst_class_a_road.moc"
