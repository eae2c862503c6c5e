// What a gateway's TX_ACK says about a downlink, end to end on the running server: a forwarder
// that puts tokens of its own in its TX_ACKs still gets its downlinks decided at once, and a TX_ACK
// that comes after its downlink's wait is the truth about that frame, for the queue and the
// history alike.
#include "class_a_frames.h"

#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"

#include <QDateTime>
#include <QSet>
#include <QSqlDatabase>
#include <QtTest>

#include <functional>

using namespace ZTEST;

namespace {

const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray queuedPayload = QByteArray::fromHex("CAFE0112");
constexpr int queuedPort = 12;

// A packet forwarder on loopback: it answers every PULL_RESP with a TX_ACK, echoing its token or
// with a token of its own, at once or, for the frames `lateFor` picks, that many ms later.
class CForwarder
{
public:
    struct SFrame
    {
        STxpk txpk;
        qint64 arrivalUs = 0;
    };

    CForwarder(const QByteArray &eui, uint16_t serverPort) : gw(eui, serverPort) {}

    CGatewaySimulator gw;
    bool ownTokens = false;
    // ms after its arrival that a downlink's TX_ACK leaves, and the word it carries (none: at once,
    // "NONE").
    std::function<int(const STxpk &)> lateFor;
    QString lateWord = QStringLiteral("NONE");
    // Called as each downlink arrives, before its TX_ACK is planned.
    std::function<void(const STxpk &)> onDownlink;
    // Latency probes: answered (with probeWord, probeDelayMs after their arrival) or not at all.
    bool answerProbes = true;
    int probeDelayMs = 0;
    QString probeWord = QStringLiteral("NONE");
    int probesSeen = 0;
    QList<SFrame> downlinks;  // latency probes left out

    // Heard now: returns the moment (monotonic µs) and sends it with the matching tmst.
    qint64 uplink(const QByteArray &phy)
    {
        const qint64 heardUs = CGatewaySimulator::monotonicUs();
        gw.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 5.0, tmstAt(heardUs), 868.1, 7)}));
        return heardUs;
    }

    uint32_t tmstAt(qint64 us) const { return uint32_t(us - t0Us + 1000000); }

    void pumpFor(int ms)
    {
        const qint64 until = CGatewaySimulator::monotonicUs() + qint64(ms) * 1000;
        do {
            for (const CGatewaySimulator::SDatagram &d : gw.drain(2)) {
                if (d.type == CGatewaySimulator::PullResp)
                    take(d);
            }
            const qint64 now = CGatewaySimulator::monotonicUs();
            for (int i = 0; i < acks.size();) {
                if (acks.at(i).dueUs <= now) {
                    answer(acks.at(i).token, acks.at(i).error);
                    acks.removeAt(i);
                } else {
                    ++i;
                }
            }
        } while (CGatewaySimulator::monotonicUs() < until);
    }

    // Five "stat" reports: the server probes the gateway; true once the probe arrived.
    bool probed()
    {
        const int before = probesSeen;
        for (int i = 1; i <= 5; ++i)
            gw.sendPushData(CGatewaySimulator::statJson(10, 20, i));
        for (int k = 0; k < 30 && probesSeen == before; ++k)
            pumpFor(100);
        return probesSeen > before;
    }

    // PULL_DATA, and its probe answered: true once the server has measured the gateway.
    bool bringOnline(CServerProcess &server)
    {
        const int from = server.lineCount();
        gw.sendPullData();
        for (int k = 0; k < 50; ++k) {
            pumpFor(100);
            if (server.hasLine(QStringLiteral(">> %1 | LATENCY ").arg(gw.euiText()), from))
                return true;
        }
        return false;
    }

private:
    struct SAck
    {
        qint64 dueUs;
        uint16_t token;
        QString error;
    };

    void take(const CGatewaySimulator::SDatagram &d)
    {
        const STxpk txpk = txpkOf(d);
        given.insert(txpk.token);
        int delayMs = 0;
        QString error = QStringLiteral("NONE");
        if (!isLatencyProbe(txpk)) {
            downlinks.append({txpk, d.arrivalUs});
            if (onDownlink)
                onDownlink(txpk);
            if (lateFor && (delayMs = lateFor(txpk)) > 0)
                error = lateWord;
            // Held back: the test answers it itself, if ever.
            if (delayMs < 0)
                return;
        } else {
            ++probesSeen;
            if (!answerProbes)
                return;
            delayMs = probeDelayMs;
            error = probeWord;
        }
        acks.append({d.arrivalUs + qint64(delayMs) * 1000, txpk.token, error});
    }

    void answer(uint16_t token, const QString &error)
    {
        if (!ownTokens) {
            txAck(gw, token, error);
            return;
        }
        // The forwarder's own next token: never one the server gave it.
        do
            ++ownToken;
        while (given.contains(ownToken));
        gw.sendTxAck(QStringLiteral("{\"txpk_ack\":{\"error\":\"%1\"}}").arg(error).toUtf8(), ownToken);
    }

    qint64 t0Us = CGatewaySimulator::monotonicUs();
    QList<SAck> acks;
    QSet<uint16_t> given;
    uint16_t ownToken = 0x8000;
};

// The frame's port and payload, decrypted with its own counter.
SDownlink opened(const STxpk &txpk)
{
    const SDownlink header = readDownlink(txpk.phy, keys, 0);
    return readDownlink(txpk.phy, keys, header.fCnt);
}

bool carriesQueued(const STxpk &txpk)
{
    const SDownlink frame = opened(txpk);
    return frame.port == queuedPort && frame.payload == queuedPayload;
}

}  // namespace

class TestTxAckAnswers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void ownTokenForwarderServed();
    void txAckAfterWaitDecides_data();
    void txAckAfterWaitDecides();
    void txAckFromElsewhereDecidesNothing_data();
    void txAckFromElsewhereDecidesNothing();
    void echoedTxAckLongAfterDecidesNothing();
    void ownTokenProbeNeverDecidesDownlink_data();
    void ownTokenProbeNeverDecidesDownlink();

private:
    // A class A device behind `fwd` with the queued item, whose frame the gateway refuses
    // ("TOO_LATE", 300 ms after it arrived); `atRefused` runs as that frame arrives. Returns the
    // refused frame's downlink counter.
    struct SRefusal
    {
        int queuedSent = 0;
        uint16_t refusedFcnt = 0;
        QString refusedRow;
    };
    SRefusal refusedOnce(CForwarder &fwd, const QString &eui, uint32_t addr, uint32_t &fcnt,
                         const std::function<void(const STxpk &)> &atRefused);
    void checkRefusalKept(const SRefusal &seen, const QString &eui);

    bool addClassA(const QString &eui, uint32_t devAddr);
    bool addClassC(const QString &eui, uint32_t devAddr);
    void queue(const QString &eui);
    int queued(const QString &eui) { return value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt(); }
    QStringList statuses(const QString &eui);
    QList<QVariantList> query(const QString &sql, const QVariantList &bind = {}) { return sqlQuery(db, sql, bind); }
    QVariant value(const QString &sql, const QVariantList &bind = {}) { return sqlValue(db, sql, bind); }

    CServerProcess server;
    uint16_t port = 0;
    QSqlDatabase db;
    uint32_t nextAddr = 0x26077000;
};

void TestTxAckAnswers::initTestCase()
{
    QVERIFY(server.isValid());
    port = CServerProcess::freeUdpPort();
    QVERIFY(server.writeSettings({{"host/udpPort", QString::number(port)},
                                  {"host/ip", "127.0.0.1"},
                                  {"lora/unknownGatewayReportMs", "1000"}}));
    QVERIFY(server.start());
    QVERIFY(server.waitUntilUdpOpen());
    db = openServerDb(server);
    QVERIFY(db.isOpen());
}

void TestTxAckAnswers::cleanupTestCase()
{
    if (db.isOpen())
        db.close();
    QCOMPARE(server.stop(), 0);
}

bool TestTxAckAnswers::addClassA(const QString &eui, uint32_t devAddr)
{
    query("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, fcntdown, "
          "rx1delay, rx2delay, rx2dr, rx2freq, lastpower) VALUES (?, ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)",
          {eui, devAddr, keys.nwk, keys.app});
    return value("SELECT COUNT(*) FROM devices WHERE deveui=?", {eui}).toInt() == 1;
}

bool TestTxAckAnswers::addClassC(const QString &eui, uint32_t devAddr)
{
    sqlInsert(db, QStringLiteral("devices"),
              {{"deveui", eui},      {"devaddrabp", devAddr}, {"nwkskeyabp", keys.nwk}, {"appskeyabp", keys.app},
               {"class", 3},         {"rxwinnum", 1},         {"fcntup", 0},            {"fcntdown", 0},
               {"rx1delay", 1},      {"rx2delay", 2},         {"rx2dr", 0},             {"rx2freq", 869525000},
               {"lastpower", 255},   {"lastactivatside", 0},  {"usedownqueue", 0},      {"reactiontime", 0}});
    return value("SELECT COUNT(*) FROM devices WHERE deveui=?", {eui}).toInt() == 1;
}

void TestTxAckAnswers::queue(const QString &eui)
{
    query("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, ?, 0, '')",
          {eui, QDateTime::currentMSecsSinceEpoch(), QString::fromLatin1(queuedPayload.toHex()), queuedPort});
}

QStringList TestTxAckAnswers::statuses(const QString &eui)
{
    QStringList out;
    for (const QVariantList &row :
         query("SELECT status, COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 GROUP BY status ORDER BY status", {eui}))
        out << QStringLiteral("%1 %2").arg(row.value(0).toString()).arg(row.value(1).toInt());
    return out;
}

// A forwarder whose TX_ACKs carry tokens of its own, each "NONE" at once: every confirmed uplink
// is answered in its RX1, the queued item goes out once and leaves the queue, a class C downlink
// goes out once, and every downlink row says "SUCCESS".
void TestTxAckAnswers::ownTokenForwarderServed()
{
    const QByteArray gwEui = QByteArray::fromHex("AA555A00000000F1");
    query("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(gwEui)});
    CForwarder fwd(gwEui, port);
    fwd.ownTokens = true;
    // Asserted last, so that what follows is seen either way.
    const bool probeMeasured = fwd.bringOnline(server);

    const QString euiA = QStringLiteral("00000000000F7A01");
    const uint32_t addrA = ++nextAddr;
    QVERIFY(addClassA(euiA, addrA));
    queue(euiA);
    QList<qint64> heard;
    for (uint32_t fcnt = 1; fcnt <= 3; ++fcnt) {
        heard << fwd.uplink(dataUplink(0x80, addrA, 0x00, fcnt, 1, QByteArray("ot"), keys));
        fwd.pumpFor(2500);
    }
    int answeredInTime = 0;
    int queuedSent = 0;
    for (const CForwarder::SFrame &f : std::as_const(fwd.downlinks)) {
        const SDownlink frame = readDownlink(f.txpk.phy, keys, 0);
        if (frame.devAddr != addrA)
            continue;
        queuedSent += carriesQueued(f.txpk);
        const uint32_t tmst = uint32_t(f.txpk.txpk.value("tmst").toVariant().toLongLong());
        for (const qint64 h : std::as_const(heard)) {
            // For RX1 of that uplink, and at the gateway before it opens.
            if (tmst == fwd.tmstAt(h) + 1000000 && f.arrivalUs < h + 1000000 && (frame.fCtrl & 0x20))
                ++answeredInTime;
        }
    }
    const QString euiC = QStringLiteral("00000000000F7C01");
    const uint32_t addrC = ++nextAddr;
    QVERIFY(addClassC(euiC, addrC));
    fwd.uplink(dataUplink(0x40, addrC, 0x00, 1, 1, QByteArray("up"), keys));
    fwd.pumpFor(1500);
    queue(euiC);
    fwd.pumpFor(8000);
    int classCSent = 0;
    for (const CForwarder::SFrame &f : std::as_const(fwd.downlinks))
        classCSent += readDownlink(f.txpk.phy, keys, 0).devAddr == addrC && carriesQueued(f.txpk);
    qInfo("class C: queued payload sent %d times, rows: %s", classCSent,
          qPrintable(statuses(euiC).join(QStringLiteral(", "))));
    qInfo("class A: %d of 3 confirmed uplinks answered in RX1, queued payload sent %d times, rows: %s", answeredInTime,
          queuedSent, qPrintable(statuses(euiA).join(QStringLiteral(", "))));
    QCOMPARE(answeredInTime, 3);
    QCOMPARE(queuedSent, 1);
    QTRY_COMPARE_WITH_TIMEOUT(queued(euiA), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(statuses(euiA), QStringList{QStringLiteral("SUCCESS 3")}, 5000);

    QCOMPARE(classCSent, 1);
    QTRY_COMPARE_WITH_TIMEOUT(queued(euiC), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(statuses(euiC), QStringList{QStringLiteral("SUCCESS 1")}, 5000);
    QVERIFY2(probeMeasured, "the probe's TX_ACK measured nothing");
    QCOMPARE(server.countLines(QStringLiteral("GW[%1] does not echo the PULL_RESP token").arg(hex(gwEui))), 1);
}

void TestTxAckAnswers::txAckAfterWaitDecides_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("gatewayId");
    QTest::newRow("NONE: it went out") << QStringLiteral("NONE") << true << QStringLiteral("AA555A00000000F2");
    QTest::newRow("TOO_LATE: it did not") << QStringLiteral("TOO_LATE") << false << QStringLiteral("AA555A00000000F3");
}

// A forwarder that echoes tokens; the TX_ACK of the frame with the queued item comes 3 s after the
// frame, after its wait. "NONE": the item left the queue with that frame, no later frame carries
// it, and the frame's row says "SUCCESS". An error word: the item stays queued and goes out later.
void TestTxAckAnswers::txAckAfterWaitDecides()
{
    QFETCH(QString, word);
    QFETCH(bool, sent);
    QFETCH(QString, gatewayId);
    const QByteArray gwEui = QByteArray::fromHex(gatewayId.toLatin1());
    query("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {gatewayId});
    CForwarder fwd(gwEui, port);
    QVERIFY(fwd.bringOnline(server));
    const QString eui = QStringLiteral("00000000000F7B0%1").arg(sent ? 1 : 2);
    const uint32_t addr = ++nextAddr;
    QVERIFY(addClassA(eui, addr));
    uint32_t fcnt = 0;
    auto confirmed = [&]() { return dataUplink(0x80, addr, 0x00, ++fcnt, 1, QByteArray("la"), keys); };

    fwd.uplink(confirmed());
    fwd.pumpFor(2500);
    queue(eui);
    int lateFrames = 0;
    uint16_t lateFcnt = 0;
    fwd.lateWord = word;
    fwd.lateFor = [&](const STxpk &txpk) {
        if (lateFrames > 0 || !carriesQueued(txpk))
            return 0;
        ++lateFrames;
        lateFcnt = readDownlink(txpk.phy, keys, 0).fCnt;
        return 3000;
    };
    const int from = server.lineCount();
    fwd.uplink(confirmed());
    fwd.pumpFor(3500);
    QCOMPARE(lateFrames, 1);
    for (int k = 0; k < 3; ++k) {
        fwd.uplink(confirmed());
        fwd.pumpFor(2500);
    }
    int queuedSent = 0;
    for (const CForwarder::SFrame &f : std::as_const(fwd.downlinks))
        queuedSent += readDownlink(f.txpk.phy, keys, 0).devAddr == addr && carriesQueued(f.txpk);
    const QString lateRow = value("SELECT status FROM rawdata WHERE deveui=? AND direction=1 AND fcntup=?", {eui, lateFcnt})
                                .toString();
    qInfo("TX_ACK \"%s\" after the wait: queued payload sent %d times, that frame's row %s, rows: %s", qPrintable(word),
          queuedSent, qPrintable(lateRow), qPrintable(statuses(eui).join(QStringLiteral(", "))));
    QTRY_COMPARE_WITH_TIMEOUT(queued(eui), 0, 5000);
    QCOMPARE(value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1 AND fcntup=?", {eui, lateFcnt}).toInt(), 1);
    if (sent) {
        QCOMPARE(queuedSent, 1);
        QTRY_COMPARE_WITH_TIMEOUT(
            value("SELECT status FROM rawdata WHERE deveui=? AND direction=1 AND fcntup=?", {eui, lateFcnt}).toString(),
            QStringLiteral("SUCCESS"), 5000);
        QCOMPARE(statuses(eui), QStringList{QStringLiteral("SUCCESS 5")});
    } else {
        QCOMPARE(queuedSent, 2);
        QCOMPARE(lateRow, QStringLiteral("LATENCY_ERR"));
        QCOMPARE(statuses(eui), (QStringList{QStringLiteral("LATENCY_ERR 1"), QStringLiteral("SUCCESS 4")}));
    }
    QCOMPARE(server.hasLine(QStringLiteral("DEV[%1] downlink FCnt %2 via GW[%3]: its TX_ACK came after its wait")
                                .arg(eui)
                                .arg(lateFcnt)
                                .arg(gatewayId),
                            from),
             sent);
}

TestTxAckAnswers::SRefusal TestTxAckAnswers::refusedOnce(CForwarder &fwd, const QString &eui, uint32_t addr,
                                                         uint32_t &fcnt,
                                                         const std::function<void(const STxpk &)> &atRefused)
{
    SRefusal seen;
    auto confirmed = [&]() { return dataUplink(0x80, addr, 0x00, ++fcnt, 1, QByteArray("rf"), keys); };
    queue(eui);
    int refused = 0;
    fwd.lateWord = QStringLiteral("TOO_LATE");
    fwd.lateFor = [&](const STxpk &txpk) {
        if (refused > 0 || !carriesQueued(txpk))
            return 0;
        ++refused;
        seen.refusedFcnt = readDownlink(txpk.phy, keys, 0).fCnt;
        return 300;
    };
    fwd.onDownlink = [&](const STxpk &txpk) {
        if (refused == 0 && carriesQueued(txpk))
            atRefused(txpk);
    };
    fwd.uplink(confirmed());
    fwd.pumpFor(2500);
    for (int k = 0; k < 2; ++k) {
        fwd.uplink(confirmed());
        fwd.pumpFor(2500);
    }
    fwd.lateFor = nullptr;
    fwd.onDownlink = nullptr;
    for (const CForwarder::SFrame &f : std::as_const(fwd.downlinks))
        seen.queuedSent += readDownlink(f.txpk.phy, keys, 0).devAddr == addr && carriesQueued(f.txpk);
    seen.refusedRow = value("SELECT status FROM rawdata WHERE deveui=? AND direction=1 AND fcntup=?",
                            {eui, seen.refusedFcnt})
                          .toString();
    qInfo("refused frame FCnt %u: queued payload sent %d times, that frame's row %s, rows: %s, still queued: %d",
          seen.refusedFcnt, seen.queuedSent, qPrintable(seen.refusedRow),
          qPrintable(statuses(eui).join(QStringLiteral(", "))), queued(eui));
    return seen;
}

// The refusal stood: the refused frame's row keeps it, the item went out once more later and
// left the queue then.
void TestTxAckAnswers::checkRefusalKept(const SRefusal &seen, const QString &eui)
{
    QVERIFY(seen.refusedFcnt != 0);
    QCOMPARE(seen.refusedRow, QStringLiteral("TOO_LARGE_GW_PING_ERR"));
    QCOMPARE(seen.queuedSent, 2);
    QTRY_COMPARE_WITH_TIMEOUT(queued(eui), 0, 5000);
}

void TestTxAckAnswers::txAckFromElsewhereDecidesNothing_data()
{
    QTest::addColumn<bool>("ownTokens");
    QTest::addColumn<QString>("gatewayId");
    QTest::newRow("a gateway that echoes tokens") << false << QStringLiteral("AA555A00000000F4");
    QTest::newRow("a forwarder with tokens of its own") << true << QStringLiteral("AA555A00000000F5");
}

// While the gateway's downlink is out, a TX_ACK "NONE" with its EUI comes from another port of
// the same host: it decides nothing. The gateway's own "TOO_LATE" does.
void TestTxAckAnswers::txAckFromElsewhereDecidesNothing()
{
    QFETCH(bool, ownTokens);
    QFETCH(QString, gatewayId);
    const QByteArray gwEui = QByteArray::fromHex(gatewayId.toLatin1());
    query("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {gatewayId});
    CForwarder fwd(gwEui, port);
    fwd.ownTokens = ownTokens;
    QVERIFY(fwd.bringOnline(server));
    CGatewaySimulator elsewhere(gwEui, port);
    QVERIFY(elsewhere.localPort() != fwd.gw.localPort());
    const QString eui = QStringLiteral("00000000000F7D0%1").arg(ownTokens ? 2 : 1);
    const uint32_t addr = ++nextAddr;
    QVERIFY(addClassA(eui, addr));
    uint32_t fcnt = 0;
    fwd.uplink(dataUplink(0x80, addr, 0x00, ++fcnt, 1, QByteArray("rf"), keys));
    fwd.pumpFor(2500);
    const int from = server.lineCount();
    const SRefusal seen = refusedOnce(fwd, eui, addr, fcnt, [&](const STxpk &txpk) {
        elsewhere.sendTxAck("{\"txpk_ack\":{\"error\":\"NONE\"}}", uint16_t(txpk.token ^ 0x5A5A));
    });
    checkRefusalKept(seen, eui);
    QTRY_VERIFY_WITH_TIMEOUT(server.hasLine(QStringLiteral("TX_ACKs ignored in the last"), from), 5000);
    QVERIFY(server.hasLine(QStringLiteral("%1 from 127.0.0.1:%2").arg(gatewayId.toLower()).arg(elsewhere.localPort()),
                           from));
}

// A gateway that echoes tokens; one downlink's TX_ACK is held back by its backhaul and arrives
// 35 s later, just as a new downlink arrives that the gateway then refuses: the old TX_ACK is
// late, not an answer to the new one.
void TestTxAckAnswers::echoedTxAckLongAfterDecidesNothing()
{
    const QString gatewayId = QStringLiteral("AA555A00000000F6");
    const QByteArray gwEui = QByteArray::fromHex(gatewayId.toLatin1());
    query("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {gatewayId});
    CForwarder fwd(gwEui, port);
    QVERIFY(fwd.bringOnline(server));
    const QString eui = QStringLiteral("00000000000F7E01");
    const uint32_t addr = ++nextAddr;
    QVERIFY(addClassA(eui, addr));
    uint32_t fcnt = 0;
    int held = -1;
    fwd.lateFor = [&](const STxpk &txpk) {
        if (held >= 0)
            return 0;
        held = txpk.token;
        return -1;
    };
    fwd.uplink(dataUplink(0x80, addr, 0x00, ++fcnt, 1, QByteArray("hb"), keys));
    fwd.pumpFor(35000);
    QVERIFY(held >= 0);
    const SRefusal seen = refusedOnce(fwd, eui, addr, fcnt, [&](const STxpk &) {
        fwd.gw.sendTxAck("{\"txpk_ack\":{\"error\":\"NONE\"}}", held);
    });
    checkRefusalKept(seen, eui);
}

void TestTxAckAnswers::ownTokenProbeNeverDecidesDownlink_data()
{
    QTest::addColumn<bool>("probeAnswered");
    QTest::addColumn<QString>("gatewayId");
    QTest::newRow("its TX_ACK lost") << false << QStringLiteral("AA555A00000000F7");
    QTest::newRow("TX_FREQ, after the downlink's") << true << QStringLiteral("AA555A00000000F8");
}

// A forwarder with tokens of its own: a latency probe is out when a downlink with the queued item
// goes, and the probe's TX_ACK is lost, or says "TX_FREQ" after the downlink's "NONE". The
// downlink went out: its "NONE" decides it, the probe's answer never does.
void TestTxAckAnswers::ownTokenProbeNeverDecidesDownlink()
{
    QFETCH(bool, probeAnswered);
    QFETCH(QString, gatewayId);
    const QByteArray gwEui = QByteArray::fromHex(gatewayId.toLatin1());
    query("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {gatewayId});
    CForwarder fwd(gwEui, port);
    fwd.ownTokens = true;
    QVERIFY(fwd.bringOnline(server));
    const QString eui = QStringLiteral("00000000000F7F0%1").arg(probeAnswered ? 2 : 1);
    const uint32_t addr = ++nextAddr;
    QVERIFY(addClassA(eui, addr));
    uint32_t fcnt = 0;
    auto confirmed = [&]() { return dataUplink(0x80, addr, 0x00, ++fcnt, 1, QByteArray("pr"), keys); };
    fwd.uplink(confirmed());
    fwd.pumpFor(2500);
    queue(eui);
    fwd.answerProbes = probeAnswered;
    fwd.probeWord = QStringLiteral("TX_FREQ");
    // After the downlink's TX_ACK, yet a round trip the timing still meets RX1 with.
    fwd.probeDelayMs = 600;
    QVERIFY(fwd.probed());
    fwd.uplink(confirmed());
    fwd.pumpFor(3000);
    fwd.answerProbes = true;
    fwd.probeDelayMs = 0;
    for (int k = 0; k < 2; ++k) {
        fwd.uplink(confirmed());
        fwd.pumpFor(2500);
    }
    int queuedSent = 0;
    for (const CForwarder::SFrame &f : std::as_const(fwd.downlinks))
        queuedSent += readDownlink(f.txpk.phy, keys, 0).devAddr == addr && carriesQueued(f.txpk);
    qInfo("probe %s: queued payload sent %d times, rows: %s", probeAnswered ? "answered TX_FREQ late" : "lost",
          queuedSent, qPrintable(statuses(eui).join(QStringLiteral(", "))));
    QCOMPARE(queuedSent, 1);
    QTRY_COMPARE_WITH_TIMEOUT(queued(eui), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(statuses(eui), QStringList{QStringLiteral("SUCCESS 4")}, 5000);
}

QTEST_MAIN(TestTxAckAnswers)
#include "tst_tx_ack_answers.moc"
