// MAC commands and adaptive data rate end to end: the running server, simulated gateways on
// loopback, frames built with OpenSSL. LinkCheckReq and DeviceTimeReq answered in the downlink,
// acknowledged parameters, the LinkADRReq decision, queued MAC rows behind the server's own
// commands, and MAC bytes that are cut short, unknown or too long.
#include "class_a_frames.h"

#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QtTest>

#include <memory>

using namespace ZTEST;

namespace {

// One key pair serves every device of these tests: addAbp() stores it in the device row, and the
// same pair encrypts uplinks and checks downlinks. Frames therefore belong to a device by address
// alone.
const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};

// The index is the gateway's number throughout: gws[i] is built from gwEuis[i], uplink() takes it
// as `gw`, and pullResp() reports it in STxpk::gateway.
const QByteArray gwEuis[3] = {QByteArray::fromHex("AA555A0000000011"), QByteArray::fromHex("AA555A0000000012"),
                              QByteArray::fromHex("AA555A0000000013")};

// First byte of the frame: the top three bits are the message type, 010 for unconfirmed and 100
// for confirmed data up.
constexpr uint8_t unconfirmedUp = 0x40;
constexpr uint8_t confirmedUp = 0x80;
// Bit 7 of FCtrl. It equals confirmedUp in value but goes into another byte, so the two must not
// be swapped in dataUplink() calls.
constexpr uint8_t adrBit = 0x80;

// GPS time in ms computed from the calendar, apart from the server's constants.
qint64 gpsNowMs(qint64 unixMs)
{
    const QDateTime gpsEpoch(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC);
    // The calendar difference ignores leap seconds, while GPS time counts them: it has run 18 s
    // ahead of UTC since 2017. A further leap second would change this number.
    return gpsEpoch.msecsTo(QDateTime::fromMSecsSinceEpoch(unixMs, Qt::UTC)) + 18000;
}

}  // namespace

// All tests share one server process, one database connection and three gateways, set up once.
// They stay independent because each takes a fresh device from addAbp(), searches the log only
// from a line count taken before its uplink, and starts with drained gateways.
class TestMacAdrRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void linkCheckFromThreeGateways();
    void deviceTimeIsGpsTime();
    void linkAdrAnsChangesNothing();
    void adrFirstUplinkSetsPower();
    void adrPreferredRateCaps();
    void adrKnownFrequencyPlan();
    void noLinkAdrReq_data();
    void noLinkAdrReq();
    void queuedMacRowsFollowServerCommands_data();
    void queuedMacRowsFollowServerCommands();
    void badMacBytesNeverCrash_data();
    void badMacBytesNeverCrash();
    void portZeroOverLimitDropped();
    void overlongAnswersLeaveFOptsOut();

private:
    // Inserts an ABP device and returns its EUI; the address comes back through devAddr. Entries
    // of `extra` replace the defaults or add columns.
    QString addAbp(uint32_t &devAddr, const QVariantMap &extra = {});
    QList<QVariantList> query(const QString &sql, const QVariantList &bind = {}) { return sqlQuery(db, sql, bind); }
    QVariant value(const QString &sql, const QVariantList &bind = {}) { return sqlValue(db, sql, bind); }
    QVariantList deviceRow(const QString &eui, const QString &columns);
    // The defaults describe a good reception at SF7, which the ADR tests expect to see as DR5.
    void uplink(int gw, const QByteArray &phy, double lsnr = 5.0, uint32_t tmst = 1000000, int sf = 7);
    // Returns the first PULL_RESP on any gateway. On a timeout the result has ok false, which
    // tests of silence rely on.
    STxpk pullResp(int timeoutMs = 5000);
    void txAck(const STxpk &resp);
    QString storedType(const QString &eui, int direction);

    CServerProcess server;
    uint16_t port = 0;
    QSqlDatabase db;
    std::unique_ptr<CGatewaySimulator> gws[3];
    // Incremented before use, so no two devices share an address; with common keys, a shared
    // address would make their frames indistinguishable.
    uint32_t nextAddr = 0x26022000;
    int nextEui = 0;
};

void TestMacAdrRoad::initTestCase()
{
    QVERIFY(server.isValid());
    port = CServerProcess::freeUdpPort();
    // Settings and frequency plan are written before start(), so that the process finds them when
    // it comes up.
    QVERIFY(server.writeSettings({{"host/udpPort", QString::number(port)}, {"host/ip", "127.0.0.1"}}));
    // One registered frequency plan, for the lookup that goes with a LinkADRReq.
    QFile plan(server.filePath(QStringLiteral("eu868.freq")));
    QVERIFY(plan.open(QIODevice::WriteOnly));
    plan.write("[freqPlan]\nfreq1=868100000\nfreq2=868300000\nfreq3=868500000\nfreq4=867100000\n"
               "freq5=867300000\nfreq6=867500000\nfreq7=867700000\nfreq8=867900000\n");
    plan.close();
    QVERIFY(server.start());
    QVERIFY(server.waitUntilUdpOpen());

    // Opened only once the server is up: the inserts below create no tables and need them to be
    // there.
    db = openServerDb(server);
    QVERIFY(db.isOpen());
    // Each gateway gets its row in bs before it comes online, so the server can already know it
    // when its first datagram arrives.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(query("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(gwEuis[i])}).isEmpty());
        gws[i] = std::make_unique<CGatewaySimulator>(gwEuis[i], port);
        QVERIFY(bringOnline(*gws[i], server, 0, 150));
    }
}

void TestMacAdrRoad::cleanupTestCase()
{
    // Gateways and the database connection go first, so nothing of the test still uses the
    // server's port or database when it is stopped. The exit code must be 0, so a crash at
    // shutdown fails the run too.
    for (auto &gw : gws)
        gw.reset();
    if (db.isOpen())
        db.close();
    QCOMPARE(server.stop(), 0);
}

void TestMacAdrRoad::init()
{
    // Discards datagrams left from the previous test; a late PULL_RESP would otherwise be taken
    // for the answer to this test's uplink.
    for (auto &gw : gws)
        gw->drain(50);
}

QVariantList TestMacAdrRoad::deviceRow(const QString &eui, const QString &columns)
{
    // Column names cannot be bound, so they are put into the text; the EUI is bound. A missing
    // device gives an empty list, which a caller comparing two snapshots has to rule out first.
    const auto r = query(QStringLiteral("SELECT %1 FROM devices WHERE deveui=?").arg(columns), {eui});
    return r.isEmpty() ? QVariantList() : r.first();
}

QString TestMacAdrRoad::addAbp(uint32_t &devAddr, const QVariantMap &extra)
{
    // Fourteen fixed digits and two from the counter make the 16 of an EUI: the first device is
    // 0000000000001801. Two hex digits suffice for 255 devices.
    const QString eui = QStringLiteral("00000000000018%1").arg(++nextEui, 2, 16, QLatin1Char('0')).toUpper();
    devAddr = ++nextAddr;
    // These defaults make the first uplink with the ADR bit draw a LinkADRReq: lastpower 255
    // differs from preferpower 14. With chanmask 7, three channels are enabled, which appears in
    // the request as the mask bytes 07 00.
    QVariantMap row{{"deveui", eui},     {"devaddrabp", devAddr}, {"nwkskeyabp", abpKeys.nwk},
                    {"appskeyabp", abpKeys.app}, {"class", 1},   {"rxwinnum", 1},
                    {"fcntup", 0},       {"fcntdown", 0},        {"rx1delay", 1},
                    {"rx2delay", 2},     {"rx2dr", 0},           {"rx2freq", 869525000},
                    {"lastpower", 255},  {"preferdr", 5},        {"preferpower", 14},
                    {"adrthrescounter", 0}, {"serveradrenable", 1}, {"chanmask", 7}};
    // QVariantMap::insert() replaces an existing key, so the caller's value wins over the default.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        row.insert(it.key(), it.value());
    sqlInsert(db, QStringLiteral("devices"), row);
    return eui;
}

void TestMacAdrRoad::uplink(int gw, const QByteArray &phy, double lsnr, uint32_t tmst, int sf)
{
    gws[gw]->sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, lsnr, tmst, 868.1, sf)}));
}

STxpk TestMacAdrRoad::pullResp(int timeoutMs)
{
    // The gateway choice may pick any gateway that heard the uplink.
    STxpk out;
    QElapsedTimer timer;
    timer.start();
    // The gateways are polled in turn, 20 ms each. The deadline is checked only between rounds, so
    // a call can overrun its timeout by about one round.
    while (timer.elapsed() < timeoutMs) {
        for (int i = 0; i < 3; ++i) {
            CGatewaySimulator::SDatagram d;
            if (!gws[i]->waitFor(CGatewaySimulator::PullResp, -1, 20, &d))
                continue;
            out = txpkOf(d);
            // Kept so that txAck() answers through the gateway that was given the frame, with that
            // gateway's token.
            out.gateway = i;
            return out;
        }
    }
    return out;
}

void TestMacAdrRoad::txAck(const STxpk &resp)
{
    // The qualification is needed: inside the class, the member of the same name hides the helper
    // from ZTEST.
    ZTEST::txAck(*gws[resp.gateway], resp.token);
}

QString TestMacAdrRoad::storedType(const QString &eui, int direction)
{
    // The highest id is the newest row; direction 0 is up, 1 is down. Without a row the result is
    // an empty string, so the QTRY comparisons keep polling until the server has stored the
    // packet.
    return value("SELECT type FROM rawdata WHERE deveui=? AND direction=? ORDER BY id DESC", {eui, direction})
        .toString();
}

void TestMacAdrRoad::linkCheckFromThreeGateways()
{
    uint32_t addr = 0;
    const QString eui = addAbp(addr);
    // All three gateways send the very same bytes, so the server can merge the copies into one
    // uplink.
    const QByteArray phy = dataUplink(unconfirmedUp, addr, 0x00, 1, 1, QByteArray("lc"), abpKeys, QByteArray::fromHex("02"));
    // The merged uplink keeps the first copy's SNR: -7.5 rounds to -8, margin 12.
    uplink(0, phy, -7.5, 1000000);
    uplink(1, phy, 9.0, 1000100);
    uplink(2, phy, 2.0, 1000200);

    const STxpk resp = pullResp();
    QVERIFY(resp.ok);
    // The device row starts with fcntdown 0 and its first downlink carries counter 1. The counter
    // enters the MIC, so any other number here would make micOk false.
    const SDownlink down = readDownlink(resp.phy, abpKeys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.devAddr, addr);
    // CID 02, margin 0x0C = 12, three gateways. The margin is the SNR plus 20: -8 gives 12, where
    // the best copy's 9 would give 29 (0x1D).
    QCOMPARE(down.fOpts.toHex(' '), QByteArray("02 0c 03"));
    // No FPort at all: the answer travels in FOpts and the frame has no payload.
    QCOMPARE(down.port, -1);
    txAck(resp);

    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 0), QStringLiteral("UNCONF_UP+MAC_LINKCHECK_REQ"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 1), QStringLiteral("UNCONF_DOWN+MAC_LINKCHECK_ANS"), 5000);
    QCOMPARE(value("SELECT macdata FROM rawdata WHERE deveui=? AND direction=1", {eui}).toByteArray().toHex(' '),
             QByteArray("02 0c 03"));
}

void TestMacAdrRoad::deviceTimeIsGpsTime()
{
    uint32_t addr = 0;
    const QString eui = addAbp(addr);
    // Clock readings on both sides of the exchange bound the time that the answer may name.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    uplink(0, dataUplink(unconfirmedUp, addr, 0x00, 1, 1, QByteArray("t"), abpKeys, QByteArray::fromHex("0D")));
    const STxpk resp = pullResp();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(resp.ok);
    const SDownlink down = readDownlink(resp.phy, abpKeys, 1);
    QVERIFY(down.micOk);
    // One byte of CID, four of seconds and one for the fraction of a second.
    QCOMPARE(down.fOpts.size(), 6);
    QCOMPARE(uint8_t(down.fOpts[0]), uint8_t(0x0D));
    const auto *b = reinterpret_cast<const uint8_t *>(down.fOpts.constData());
    // Seconds are little-endian. Each byte is widened before its shift, so that a top byte of 0x80
    // or more does not overflow an int.
    const qint64 seconds = qint64(b[1]) | qint64(b[2]) << 8 | qint64(b[3]) << 16 | qint64(b[4]) << 24;
    // The fraction byte is scaled to milliseconds, 51 giving 200 ms. The second of slack on either
    // side of the check covers rounding.
    const qint64 answerMs = seconds * 1000 + qint64(b[5]) * 1000 / 255;
    // The answer is the moment the collection window closed, between sending and receiving.
    QVERIFY2(answerMs >= gpsNowMs(before) - 1000 && answerMs <= gpsNowMs(after) + 1000,
             qPrintable(QStringLiteral("%1 not in [%2, %3]").arg(answerMs).arg(gpsNowMs(before)).arg(gpsNowMs(after))));
    txAck(resp);
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 0), QStringLiteral("UNCONF_UP+MAC_DEVICETIME_REQ"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 1), QStringLiteral("UNCONF_DOWN+MAC_DEVICETIME_ANS"), 5000);
}

void TestMacAdrRoad::linkAdrAnsChangesNothing()
{
    uint32_t addr = 0;
    const QString eui = addAbp(addr, {{"freq4", 867100000}, {"rx2freq", 869525000}});
    // The radio parameters that an answer from the device might be mistaken as changing; they are
    // read before and after and must be identical.
    const QString columns = QStringLiteral("rx1delay, rx2delay, rx2dr, rx2freq, chanmask, freq4, freq5, freq6, "
                                           "freq7, freq8, preferdr, preferpower");
    const QVariantList before = deviceRow(eui, columns);
    QVERIFY(!before.isEmpty());
    // Every status bit set: the server evaluates none of them.
    uplink(0, dataUplink(unconfirmedUp, addr, 0x00, 3, 1, QByteArray("a"), abpKeys, QByteArray::fromHex("0307")));
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 0), QStringLiteral("UNCONF_UP+MAC_LINKADR_ANS"), 5000);
    // The counter reaching 3 shows that the device row has been updated for this uplink, so the
    // comparison below does not merely see the row before processing.
    QTRY_COMPARE(value("SELECT fcntup FROM devices WHERE deveui=?", {eui}).toUInt(), 3u);
    QCOMPARE(deviceRow(eui, columns), before);
    // Nothing owed to an unconfirmed uplink whose commands need no answer.
    QVERIFY(!pullResp(1200).ok);
}

void TestMacAdrRoad::adrFirstUplinkSetsPower()
{
    uint32_t addr = 0;
    const QString eui = addAbp(addr, {{"chanmask", 0x01FF}});
    // Log searches begin here, since the shared server's log still holds similar lines from
    // earlier tests.
    const int from = server.lineCount();
    uplink(0, dataUplink(unconfirmedUp, addr, adrBit, 1, 1, QByteArray("p"), abpKeys), 5.0, 1000000, 7);
    const STxpk resp = pullResp();
    QVERIFY(resp.ok);
    const SDownlink down = readDownlink(resp.phy, abpKeys, 1);
    QVERIFY(down.micOk);
    // DR5 with power index 1 (14 dBm); channels 1..8 of the mask, channel 9 is not requested.
    QCOMPARE(down.fOpts.toHex(' '), QByteArray("03 51 ff 00 01"));
    QVERIFY(server.waitForLine(QStringLiteral("Change power: from 255dBm to 14dBm"), 3000, from) >= 0);
    // The mask enables channels 4 to 8, but the row gives no frequencies for them, so no plan
    // matches. The request is sent all the same.
    QVERIFY(server.waitForLine(QStringLiteral("Frequency plan for dev[%1] is NOT found").arg(eui), 3000, from) >= 0);
    txAck(resp);
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 1), QStringLiteral("UNCONF_DOWN+MAC_LINKADR_REQ"), 5000);
    // The new power is recorded although the device never sends a LinkADRAns here. That is why the
    // second uplink below finds nothing to change.
    QTRY_COMPARE(value("SELECT lastpower FROM devices WHERE deveui=?", {eui}).toInt(), 14);
    QCOMPARE(value("SELECT adrthrescounter FROM devices WHERE deveui=?", {eui}).toInt(), 1);

    // The same values again: the power is known now, the counter counts on, nothing to send.
    uplink(0, dataUplink(unconfirmedUp, addr, adrBit, 2, 1, QByteArray("p"), abpKeys), 5.0, 3000000, 7);
    QTRY_COMPARE(value("SELECT adrthrescounter FROM devices WHERE deveui=?", {eui}).toInt(), 2);
    QVERIFY(!pullResp(1200).ok);
}

void TestMacAdrRoad::adrPreferredRateCaps()
{
    uint32_t addr = 0;
    // The power already equals preferpower, so only the rate can cause a request: SF7 is DR5,
    // above the preferred DR3.
    const QString eui = addAbp(addr, {{"preferdr", 3}, {"lastpower", 14}, {"adrthrescounter", 3}});
    const int from = server.lineCount();
    uplink(0, dataUplink(unconfirmedUp, addr, adrBit, 1, 1, QByteArray("c"), abpKeys), -15.0, 1000000, 7);
    const STxpk resp = pullResp();
    QVERIFY(resp.ok);
    const SDownlink down = readDownlink(resp.phy, abpKeys, 1);
    QVERIFY(down.micOk);
    // 0x31 is DR3 with power index 1, and 07 00 is the default mask of three channels.
    QCOMPARE(down.fOpts.toHex(' '), QByteArray("03 31 07 00 01"));
    QVERIFY(server.waitForLine(
                QStringLiteral("Current DR is bigger then prefered value. Correct DR from DR5 to DR3"), 3000, from) >= 0);
    // Checked after the wait above, when this uplink's ADR lines are in the log; earlier, the
    // absence of the line would prove nothing.
    QVERIFY(!server.hasLine(QStringLiteral("Change power:"), from));
    txAck(resp);
    // A rate change sets the counter back, from 3 to 0, whereas the power change in
    // adrFirstUplinkSetsPower() leaves it at 1.
    QTRY_COMPARE(value("SELECT adrthrescounter FROM devices WHERE deveui=?", {eui}).toInt(), 0);
}

void TestMacAdrRoad::adrKnownFrequencyPlan()
{
    uint32_t addr = 0;
    // Frequencies 4 to 8 equal those in the plan file written by initTestCase(), so the lookup
    // succeeds and the "NOT found" line must stay away.
    const QString eui = addAbp(addr, {{"freq4", 867100000}, {"freq5", 867300000}, {"freq6", 867500000},
                                      {"freq7", 867700000}, {"freq8", 867900000}, {"chanmask", 0xFF}});
    const int from = server.lineCount();
    uplink(0, dataUplink(unconfirmedUp, addr, adrBit, 1, 1, QByteArray("f"), abpKeys), 5.0, 1000000, 8);
    const STxpk resp = pullResp();
    QVERIFY(resp.ok);
    const SDownlink down = readDownlink(resp.phy, abpKeys, 1);
    QVERIFY(down.micOk);
    // The uplink came at SF8, which is DR4, hence 0x41 rather than the 0x51 of an SF7 uplink.
    QCOMPARE(down.fOpts.toHex(' '), QByteArray("03 41 ff 00 01"));
    txAck(resp);
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 1), QStringLiteral("UNCONF_DOWN+MAC_LINKADR_REQ"), 5000);
    QVERIFY(server.hasLine(QStringLiteral("Change power: from 255dBm to 14dBm"), from));
    QVERIFY(!server.hasLine(QStringLiteral("Frequency plan for dev["), from));
}

void TestMacAdrRoad::noLinkAdrReq_data()
{
    // Each row takes away one condition for a LinkADRReq and keeps the others, so a request in the
    // downlink points to the condition that was ignored.
    QTest::addColumn<uint8_t>("fCtrl");
    QTest::addColumn<int>("serverAdr");
    QTest::addColumn<bool>("repeated");
    QTest::newRow("ADR bit clear") << uint8_t(0x00) << 1 << false;
    QTest::newRow("server ADR off") << adrBit << 0 << false;
    QTest::newRow("repeated frame") << adrBit << 1 << true;
}

void TestMacAdrRoad::noLinkAdrReq()
{
    QFETCH(uint8_t, fCtrl);
    QFETCH(int, serverAdr);
    QFETCH(bool, repeated);

    // Defaults that would otherwise ask for a power change at once.
    uint32_t addr = 0;
    // For the repeated case the stored fcntup is already 1, the counter that the uplink below
    // carries.
    const QString eui =
        addAbp(addr, {{"serveradrenable", serverAdr}, {"adrthrescounter", 2}, {"fcntup", repeated ? 1 : 0}});
    const int from = server.lineCount();
    // A confirmed uplink is always answered, so the downlink shows what ADR added.
    uplink(0, dataUplink(confirmedUp, addr, fCtrl, 1, 1, QByteArray("n"), abpKeys), 5.0, 1000000, 7);
    const STxpk resp = pullResp();
    QVERIFY(resp.ok);
    const SDownlink down = readDownlink(resp.phy, abpKeys, 1);
    QVERIFY(down.micOk);
    // The ACK bit of FCtrl: the downlink acknowledges the uplink, also when the frame is a repeat.
    QVERIFY(down.fCtrl & 0x20);
    QCOMPARE(down.fOpts, QByteArray());
    txAck(resp);
    QTRY_COMPARE_WITH_TIMEOUT(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1", {eui}).toInt(), 1,
                              5000);
    QCOMPARE(storedType(eui, 1), QStringLiteral("UNCONF_DOWN"));
    QCOMPARE(storedType(eui, 0), repeated ? QStringLiteral("REPEATCONFUP") : QStringLiteral("CONF_UP"));
    QVERIFY(!server.hasLine(QStringLiteral("Change power:"), from));
    // Counter and power keep their starting values, so ADR was skipped altogether and did not just
    // withhold its command.
    QCOMPARE(value("SELECT adrthrescounter FROM devices WHERE deveui=?", {eui}).toInt(), 2);
    QCOMPARE(value("SELECT lastpower FROM devices WHERE deveui=?", {eui}).toInt(), 255);
}

void TestMacAdrRoad::queuedMacRowsFollowServerCommands_data()
{
    QTest::addColumn<QByteArray>("fOpts");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("downType");

    // DR5 with power index 1, mask 0x0007, one transmission: what the default device is asked for
    // after an SF7 uplink.
    const QByteArray adr = QByteArray::fromHex("0351070001");
    // LinkADRReq leaves 10 bytes: DevStatusReq and RXParamSetupReq fit, NewChannelReq does not.
    QTest::newRow("behind LinkADRReq") << QByteArray() << adr + QByteArray::fromHex("06" "0500D2AD84")
                                       << "UNCONF_DOWN+MAC_LINKADR_REQ+MAC_DEVSTATUS_REQ+MAC_RXPARAMSETUP_REQ";
    // LinkCheckAns and LinkADRReq leave 7: the NewChannelReq row (6 bytes) stops the packing.
    QTest::newRow("behind LinkCheckAns and LinkADRReq")
        << QByteArray::fromHex("02") << QByteArray::fromHex("021401") + adr + QByteArray::fromHex("06" "0500D2AD84")
        << "UNCONF_DOWN+MAC_LINKCHECK_ANS+MAC_LINKADR_REQ+MAC_DEVSTATUS_REQ+MAC_RXPARAMSETUP_REQ";
    // DeviceTimeAns, LinkCheckAns and LinkADRReq take 14 bytes: one is left, for DevStatusReq.
    QTest::newRow("room for one byte")
        << QByteArray::fromHex("0D02") << QByteArray::fromHex("0D") + QByteArray(5, '?') + QByteArray::fromHex("021401") + adr +
               QByteArray::fromHex("06")
        << "UNCONF_DOWN+MAC_DEVICETIME_ANS+MAC_LINKCHECK_ANS+MAC_LINKADR_REQ+MAC_DEVSTATUS_REQ";
}

void TestMacAdrRoad::queuedMacRowsFollowServerCommands()
{
    QFETCH(QByteArray, fOpts);
    QFETCH(QByteArray, expected);
    QFETCH(QString, downType);

    uint32_t addr = 0;
    const QString eui = addAbp(addr);
    // Rows hold the commands as hex text, not raw bytes. The last one, a single byte, would still
    // fit after the NewChannelReq that does not; its absence from the expected bytes shows that
    // packing stops there instead of skipping ahead.
    const QList<QByteArray> rows = {QByteArray("06"), QByteArray("0500d2ad84"), QByteArray("0703184f8450"),
                                    QByteArray("06")};
    for (int i = 0; i < rows.size(); ++i)
        query("INSERT INTO queuetransmit (deveui, timerx, data, port, ack) VALUES (?, ?, ?, 0, 0)",
              {eui, 5000 + i, QString::fromLatin1(rows[i])});
    // SNR 0 from a single gateway makes the LinkCheckAns 02 14 01: margin 20, one gateway.
    uplink(0, dataUplink(unconfirmedUp, addr, adrBit, 1, 1, QByteArray("q"), abpKeys, fOpts), 0.0, 1000000, 7);
    const STxpk resp = pullResp();
    QVERIFY(resp.ok);
    const SDownlink down = readDownlink(resp.phy, abpKeys, 1);
    QVERIFY(down.micOk);
    // '?' stands for the time bytes of a DeviceTimeAns, checked elsewhere.
    QByteArray got = down.fOpts;
    // Bounded by the shorter array, so an answer of the wrong length is still read within range
    // and then fails the comparison. No real byte in the expected answers has the value of '?'.
    for (qsizetype i = 0; i < qMin(got.size(), expected.size()); ++i)
        if (expected.at(i) == '?')
            got[i] = '?';
    QCOMPARE(got.toHex(' '), expected.toHex(' '));
    // The FOpts length has four bits in FCtrl, hence at most 15 bytes.
    QVERIFY(down.fOpts.size() <= 15);
    txAck(resp);
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 1), downType, 5000);
}

void TestMacAdrRoad::badMacBytesNeverCrash_data()
{
    QTest::addColumn<QByteArray>("fOpts");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("portZeroPayload");
    QTest::addColumn<QString>("upType");

    // The command lacks its status byte, yet its name is still recorded in the type.
    QTest::newRow("RXParamSetupAns cut short") << QByteArray::fromHex("05") << 1 << QByteArray()
                                               << "UNCONF_UP+MAC_RXPARAMSETUP_ANS";
    // A DevStatusAns carries battery and margin; only one of these two bytes is there.
    QTest::newRow("DevStatusAns cut short") << QByteArray::fromHex("0602") << 1 << QByteArray()
                                            << "UNCONF_UP+MAC_DEVSTATUS_ANS";
    // The length of an unknown command is not known, so the 02 behind it cannot be read as a
    // LinkCheckReq, and no answer may come.
    QTest::newRow("unknown CID hides what follows") << QByteArray::fromHex("0B02") << 1 << QByteArray()
                                                    << "UNCONF_UP+MAC_PROPRIETARY";
    // A single MAC_PROPRIETARY stands for all fifteen bytes, as parsing ends at the first.
    QTest::newRow("fifteen unknown bytes") << QByteArray(15, '\xEE') << 1 << QByteArray()
                                           << "UNCONF_UP+MAC_PROPRIETARY";
    // 08 has no payload as an uplink command, so fifteen bytes are fifteen commands, the longest
    // list accepted on FPort 0. FOpts stays empty because MAC commands may not be in both places.
    QTest::newRow("FPort 0, fifteen commands") << QByteArray() << 0 << QByteArray(15, '\x08')
                                               << "UNCONF_UP" + QString("+MAC_RXTIMING_ANS").repeated(15);
}

void TestMacAdrRoad::badMacBytesNeverCrash()
{
    QFETCH(QByteArray, fOpts);
    QFETCH(int, port);
    QFETCH(QByteArray, portZeroPayload);
    QFETCH(QString, upType);

    uint32_t addr = 0;
    const QString eui = addAbp(addr);
    // On port 0 the payload is itself the MAC commands; otherwise a plain byte accompanies the
    // FOpts under test.
    const QByteArray payload = port == 0 ? portZeroPayload : QByteArray("x");
    uplink(0, dataUplink(unconfirmedUp, addr, 0x00, 1, port, payload, abpKeys, fOpts));
    // The stored type shows that the frame was accepted and parsed, so the silence checked next is
    // not that of a dropped frame.
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 0), upType, 5000);
    // None of these owes an answer.
    QVERIFY(!pullResp(1000).ok);
    QVERIFY(server.isRunning());
}

void TestMacAdrRoad::portZeroOverLimitDropped()
{
    uint32_t addr = 0;
    const QString eui = addAbp(addr);
    const int from = server.lineCount();
    // Sixteen bytes are one more than the limit; overlongAnswersLeaveFOptsOut() sends fifteen,
    // which are accepted.
    uplink(0, dataUplink(unconfirmedUp, addr, 0x00, 1, 0, QByteArray(16, '\x02'), abpKeys));
    // Waiting for the refusal first gives the checks below their meaning: no answer and no stored
    // row, because the frame was handled and dropped, not because it is still on its way.
    QVERIFY(server.waitForLine(QStringLiteral("Invalid size of packet for FPort == 0"), 5000, from) >= 0);
    QVERIFY(!pullResp(1000).ok);
    QCOMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=?", {eui}).toInt(), 0);
    QVERIFY(server.isRunning());
}

void TestMacAdrRoad::overlongAnswersLeaveFOptsOut()
{
    // Fifteen LinkCheckReq owe 45 answer bytes: more than FOpts holds, so the frame carries none,
    // and the record keeps the five answers that fit.
    uint32_t addr = 0;
    const QString eui = addAbp(addr);
    const int from = server.lineCount();
    uplink(0, dataUplink(unconfirmedUp, addr, 0x00, 1, 0, QByteArray(15, '\x02'), abpKeys), 0.0);
    const STxpk resp = pullResp();
    QVERIFY(resp.ok);
    const SDownlink down = readDownlink(resp.phy, abpKeys, 1);
    QVERIFY(down.micOk);
    // The device still gets a valid frame, but without any of the answers rather than with a
    // truncated list.
    QCOMPARE(down.fOpts, QByteArray());
    // Two limits are met separately: this line comes from filling the database record, the next
    // from building the frame.
    QVERIFY(server.waitForLine(QStringLiteral("[SDbMacPacketInfo] MAC data is full! Skip appending!"), 3000, from) >= 0);
    QVERIFY(server.waitForLine(QStringLiteral("too big size of MAC packet"), 3000, from) >= 0);
    txAck(resp);
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 0), "UNCONF_UP" + QString("+MAC_LINKCHECK_REQ").repeated(15), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(storedType(eui, 1), "UNCONF_DOWN" + QString("+MAC_LINKCHECK_ANS").repeated(15), 5000);
    // Five answers of three bytes fill the 15 bytes of the record, although the type above names
    // all fifteen.
    QCOMPARE(value("SELECT macdata FROM rawdata WHERE deveui=? AND direction=1", {eui}).toByteArray(),
             QByteArray::fromHex("021401").repeated(5));
    QVERIFY(server.isRunning());
}

// Sockets, timers and the child process need an event loop but no display, so the test runs on a
// QCoreApplication.
QTEST_GUILESS_MAIN(TestMacAdrRoad)
#include "tst_mac_adr_road.moc"
