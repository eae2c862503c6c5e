// A class C frame out while an uplink comes, end to end on the running server with simulated
// gateways on loopback, frames checked with OpenSSL. Gateway A hears the device best and answers
// each PULL_RESP with its TX_ACK late; gateway B hears it weakly and answers at once. Data queued
// through the user API goes out at once through A (the first frame, F1), and an uplink of the
// device comes while F1's TX_ACK is on its way, or just after. The device is modelled: it takes a
// frame whose MIC holds and whose counter is above the last one it took. Each payload must reach
// it once, the counters must rise, every frame sent must have a row of its own with its own status
// and data, and the queue must end empty.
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

#include <algorithm>
#include <memory>

using namespace ZTEST;

namespace {

const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};

// A: the device's best gateway, on a slow backhaul. B: hears the device weakly, answers at once.
const QByteArray slowEui = QByteArray::fromHex("AA555A00000000B1");
const QByteArray quickEui = QByteArray::fromHex("AA555A00000000B2");
// A's TX_ACK of a frame other than F1, and of its latency probes (within 0.5 to 1 s).
constexpr int slowAckMs = 650;
constexpr int dataPort = 20;

enum EGateway { GatewayA = 0, GatewayB = 1 };

// A frame a gateway was handed for the device, as the device reads it.
struct SFrame
{
    qint64 atMs = 0;  // from F1's PULL_RESP
    int gateway = GatewayA;
    bool imme = false;
    SDownlink down;
    bool taken = false;
};

// A stored downlink row.
struct SRow
{
    uint32_t fcnt = 0;
    QString status;
    QString type;
    int port = 0;
    QByteArray data;
    QString gateway;
};

struct SDevice
{
    QString eui;
    uint32_t addr = 0;
    uint32_t counters = 0;  // the uplink and downlink counters it starts with
};

struct SRun
{
    QList<SFrame> frames;
    QList<SRow> rows;
    qint64 uplinkAtMs = -1;  // from F1's PULL_RESP
    bool ended = false;
};

}  // namespace

class TestClassCFrameOut : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    // The four timings; F1's TX_ACK "NONE" from A at the time given.
    void unconfirmedUplinkBeforeTxAck();
    void confirmedUplinkBeforeTxAck();
    void confirmedUplinkTxAckInItsWindow();
    void unconfirmedUplinkTxAckInItsWindowTwoItems();
    void timings_data();
    void timings();

private:
    SDevice addDevice(uint32_t counters);
    // The device's uplink through both gateways, A hearing it far better.
    void uplink(const SDevice &dev, uint8_t mhdr, uint32_t fcnt);
    int queued(const QString &eui) { return value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt(); }
    QVariant value(const QString &sql, const QVariantList &bind = {}) { return sqlValue(db, sql, bind); }
    QList<SRow> rows(const QString &eui);
    // Queues `items` through the user API and serves both gateways: F1's TX_ACK comes from A
    // ackAtMs after its PULL_RESP, the uplink (its counter the next after the device's last)
    // uplinkAtMs after it. Ends once the device's session has found the queue empty after the
    // uplink and the server stored a row for every frame.
    SRun run(const SDevice &dev, const QList<QByteArray> &items, bool confirmed, int uplinkAtMs, int ackAtMs);
    // What every timing must give; `name` heads the printed figures.
    void checkRun(const QString &name, const SDevice &dev, const SRun &r, const QList<QByteArray> &items,
                  bool confirmed);

    CServerProcess server;
    uint16_t port = 0;
    QSqlDatabase db;
    std::unique_ptr<CGatewaySimulator> slow;
    std::unique_ptr<CGatewaySimulator> quick;
    CTestWsClient user;
    QList<SDevice> devices;  // made in initTestCase, one per run, taken in order
    int nextDevice = 0;
};

void TestClassCFrameOut::initTestCase()
{
    QVERIFY(server.isValid());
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
    const quint16 wsPort = quint16(opened.match(server.lines().at(wsLine)).captured(1).toUInt());
    QVERIFY(server.waitForLine(QStringLiteral("Started controller"), 20000) >= 0);
    db = openServerDb(server);
    QVERIFY(db.isOpen());
    for (const QByteArray &eui : {slowEui, quickEui})
        QVERIFY(sqlQuery(db, "INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(eui)}).isEmpty());
    slow = std::make_unique<CGatewaySimulator>(slowEui, port);
    quick = std::make_unique<CGatewaySimulator>(quickEui, port);
    QVERIFY(bringOnline(*slow, server, slowAckMs));
    QVERIFY(bringOnline(*quick, server));
    QVERIFY(user.open(wsPort));
    QVERIFY(user.login(QStringLiteral("root"), QStringLiteral("s3cret")).value("status").toBool());

    // Every device is heard by both gateways first (the choice of an immediate downlink's gateway
    // rests on that), and its session has ended before its run: the first frame then goes out at
    // once. The counters start equal, as the device's own do.
    const int from = server.lineCount();
    constexpr int runs = 11;
    for (int i = 0; i < runs; ++i) {
        devices.append(addDevice(uint32_t(40 + 10 * i)));
        uplink(devices.last(), 0x40, devices.last().counters);
    }
    for (const SDevice &dev : std::as_const(devices)) {
        const bool ended = server.waitForLine(QStringLiteral("DEV[%1] Empty data queue").arg(dev.eui), 15000, from) >= 0;
        // What the server said of the device, and its errors: the only trace of a run that failed.
        QStringList told;
        if (!ended)
            for (const QString &line : server.lines().mid(from))
                if (line.contains(dev.eui) || line.contains(QString::number(dev.addr, 16), Qt::CaseInsensitive) ||
                    line.startsWith(QLatin1String("ERR")))
                    told.append(line);
        QVERIFY2(ended, qPrintable(dev.eui + QLatin1Char('\n') + told.join(QLatin1Char('\n')).right(6000)));
    }
    slow->drain(100);
    quick->drain(0);
}

void TestClassCFrameOut::cleanupTestCase()
{
    user.close();
    slow.reset();
    quick.reset();
    if (db.isOpen())
        db.close();
    QCOMPARE(server.stop(), 0);
}

SDevice TestClassCFrameOut::addDevice(uint32_t counters)
{
    SDevice dev;
    dev.addr = 0x26B00000 + uint32_t(devices.size() + 1);
    dev.eui = QStringLiteral("00000000000B%1").arg(devices.size() + 1, 4, 16, QLatin1Char('0')).toUpper();
    dev.counters = counters;
    sqlInsert(db, QStringLiteral("devices"),
              {{"deveui", dev.eui},  {"devaddrabp", dev.addr},  {"nwkskeyabp", keys.nwk}, {"appskeyabp", keys.app},
               {"class", 3},         {"rxwinnum", 1},           {"fcntup", counters - 1}, {"fcntdown", counters},
               {"rx1delay", 1},      {"rx2delay", 2},           {"rx2dr", 0},             {"rx2freq", 869525000},
               {"lastpower", 255},   {"lastactivatside", 0},    {"usedownqueue", 1},      {"reactiontime", 0}});
    return dev;
}

void TestClassCFrameOut::uplink(const SDevice &dev, uint8_t mhdr, uint32_t fcnt)
{
    static uint32_t tmst = 2000000;
    tmst += 3000000;
    const QByteArray phy = dataUplink(mhdr, dev.addr, 0x00, fcnt, 1, QByteArray("up"), keys);
    slow->sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 9.0, tmst, 868.3, 9)}));
    quick->sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, -6.0, tmst + 1234, 868.3, 9, -110)}));
}

QList<SRow> TestClassCFrameOut::rows(const QString &eui)
{
    QList<SRow> out;
    const auto found = sqlQuery(
        db, "SELECT fcntup, status, type, port, data, macbs FROM rawdata WHERE deveui=? AND direction=1 ORDER BY id", {eui});
    for (const QVariantList &row : found)
        out.append({row.at(0).toUInt(), row.at(1).toString(), row.at(2).toString(), row.at(3).toInt(),
                    row.at(4).toByteArray(), row.at(5).toString()});
    return out;
}

SRun TestClassCFrameOut::run(const SDevice &dev, const QList<QByteArray> &items, bool confirmed, int uplinkAtMs,
                             int ackAtMs)
{
    SRun r;
    QJsonArray list;
    for (const QByteArray &item : items)
        list.append(QJsonObject{{"devEui", dev.eui}, {"data", QString::fromLatin1(item.toHex())}, {"port", dataPort}});
    user.send(QJsonObject{{"cmd", "send_data_req"}, {"uuid", dev.eui}, {"data_list", list}});
    const QJsonObject answer = user.waitForCmd(QStringLiteral("send_data_resp"));
    if (!answer.value("status").toBool())
        qWarning() << "queueing failed:" << QJsonDocument(answer).toJson(QJsonDocument::Compact);

    struct SAckDue
    {
        qint64 atMs;
        uint16_t token;
    };
    QList<SAckDue> due;  // A's TX_ACKs still to come
    QElapsedTimer clock;
    clock.start();
    qint64 f1AtMs = -1;
    qint64 quietFromMs = -1;
    int from = -1;
    CGatewaySimulator *gateways[] = {slow.get(), quick.get()};
    while (clock.elapsed() < 30000) {
        for (int g : {GatewayA, GatewayB}) {
            const STxpk resp = anyPullResp(*gateways[g], 5);
            if (!resp.ok)
                continue;
            const SDownlink head = readDownlink(resp.phy, keys, 0);
            const bool mine = !isLatencyProbe(resp) && head.devAddr == dev.addr;
            if (mine) {
                if (f1AtMs < 0)
                    f1AtMs = clock.elapsed();
                SFrame frame{clock.elapsed() - f1AtMs, g, resp.txpk.value("imme").toBool(),
                             readDownlink(resp.phy, keys, head.fCnt), false};
                r.frames.append(frame);
            }
            if (g == GatewayB)
                txAck(*quick, resp.token);
            else
                due.append({clock.elapsed() + (mine && r.frames.size() == 1 ? ackAtMs : slowAckMs), resp.token});
        }
        std::sort(due.begin(), due.end(), [](const SAckDue &a, const SAckDue &b) { return a.atMs < b.atMs; });
        while (!due.isEmpty() && due.first().atMs <= clock.elapsed())
            txAck(*slow, due.takeFirst().token);
        if (f1AtMs >= 0 && r.uplinkAtMs < 0 && clock.elapsed() >= f1AtMs + uplinkAtMs) {
            from = server.lineCount();
            r.uplinkAtMs = clock.elapsed() - f1AtMs;
            uplink(dev, confirmed ? 0x80 : 0x40, dev.counters + 1);
        }
        // The session found the queue empty after the uplink: it has ended. A while longer for a
        // frame that must not come.
        if (quietFromMs < 0 && from >= 0 && due.isEmpty() &&
            server.hasLine(QStringLiteral("DEV[%1] Empty data queue").arg(dev.eui), from) && queued(dev.eui) == 0 &&
            rows(dev.eui).size() >= r.frames.size())
            quietFromMs = clock.elapsed();
        if (quietFromMs >= 0 && clock.elapsed() > quietFromMs + 400) {
            r.ended = true;
            break;
        }
    }
    for (const SAckDue &left : std::as_const(due))
        txAck(*slow, left.token);

    // The device: a frame whose MIC holds and whose counter is above the last one taken.
    int64_t last = -1;
    for (SFrame &frame : r.frames) {
        frame.taken = frame.down.micOk && int64_t(frame.down.fCnt) > last;
        if (frame.taken)
            last = frame.down.fCnt;
    }
    r.rows = rows(dev.eui);
    return r;
}

void TestClassCFrameOut::checkRun(const QString &name, const SDevice &dev, const SRun &r,
                                  const QList<QByteArray> &items, bool confirmed)
{
    QStringList shown{QStringLiteral("%1 (%2): uplink at +%3 ms").arg(name, dev.eui).arg(r.uplinkAtMs)};
    for (const SFrame &f : r.frames)
        shown << QStringLiteral("  sent +%1 ms via %2 %3: FCnt %4, %5 [%6]%7 -> %8")
                     .arg(f.atMs)
                     .arg(f.gateway == GatewayA ? "A" : "B")
                     .arg(f.imme ? "at once" : "RX1")
                     .arg(f.down.fCnt)
                     .arg(f.down.fCtrl & 0x20 ? "ACK" : "no ACK")
                     .arg(QString::fromLatin1(f.down.payload))
                     .arg(f.down.micOk ? QString() : QStringLiteral(", MIC wrong"))
                     .arg(f.taken ? "taken" : "dropped");
    for (const SRow &row : r.rows)
        shown << QStringLiteral("  row FCnt %1 %2 type [%3] port %4 data [%5] via %6")
                     .arg(row.fcnt)
                     .arg(row.status, row.type)
                     .arg(row.port)
                     .arg(QString::fromLatin1(row.data), row.gateway == hex(slowEui) ? "A" : "B");
    qInfo().noquote() << shown.join(QLatin1Char('\n'));
    const QByteArray all = shown.join(QStringLiteral("; ")).toUtf8();

    QVERIFY2(r.ended, all.constData());
    QVERIFY2(!r.frames.isEmpty() && r.uplinkAtMs >= 0, all.constData());
    // F1 goes out at once through A.
    QCOMPARE(r.frames.first().gateway, int(GatewayA));
    QVERIFY(r.frames.first().imme);
    QVERIFY2(items.contains(r.frames.first().down.payload), all.constData());
    QCOMPARE(r.frames.first().down.fCnt, uint16_t(dev.counters + 1));

    // Counters strictly rise, each frame's MIC holds: the device takes every frame.
    for (qsizetype i = 0; i < r.frames.size(); ++i) {
        QVERIFY2(r.frames.at(i).down.micOk, all.constData());
        QVERIFY2(r.frames.at(i).taken, all.constData());
        if (i > 0)
            QVERIFY2(r.frames.at(i).down.fCnt > r.frames.at(i - 1).down.fCnt, all.constData());
    }
    // Each item reaches the device once.
    for (const QByteArray &item : items) {
        int taken = 0;
        for (const SFrame &f : r.frames)
            taken += f.taken && f.down.payload == item ? 1 : 0;
        QVERIFY2(taken == 1, qPrintable(QStringLiteral("[%1] taken %2 times; ").arg(QString::fromLatin1(item)).arg(taken) +
                                        QString::fromUtf8(all)));
    }
    // A confirmed uplink is acknowledged by a frame the device takes, sent after it.
    if (confirmed) {
        bool acknowledged = false;
        for (const SFrame &f : r.frames)
            acknowledged = acknowledged || (f.taken && f.atMs >= r.uplinkAtMs && (f.down.fCtrl & 0x20));
        QVERIFY2(acknowledged, all.constData());
    }
    // One row per frame, its own: its counter, status, type, data and gateway.
    QCOMPARE(r.rows.size(), r.frames.size());
    for (const SFrame &f : r.frames) {
        int own = 0;
        for (const SRow &row : r.rows) {
            if (row.fcnt != f.down.fCnt)
                continue;
            ++own;
            QVERIFY2(row.status == QStringLiteral("SUCCESS"), all.constData());
            QVERIFY2(!row.type.isEmpty(), all.constData());
            QVERIFY2(row.type.startsWith(f.down.mhdr == 0xA0 ? QStringLiteral("CONF_DOWN") : QStringLiteral("UNCONF_DOWN")),
                     all.constData());
            QVERIFY2(row.data == f.down.payload, all.constData());
            QVERIFY2(row.port == (f.down.port < 0 ? 0 : f.down.port), all.constData());
            QVERIFY2(row.gateway == hex(f.gateway == GatewayA ? slowEui : quickEui), all.constData());
        }
        QVERIFY2(own == 1, all.constData());
    }
    QCOMPARE(queued(dev.eui), 0);
    // The device's stored counter is the last one sent: its next frame cannot take one it took.
    QTRY_COMPARE(value("SELECT fcntdown FROM devices WHERE deveui=?", {dev.eui}).toUInt(), uint(r.frames.last().down.fCnt));
}

void TestClassCFrameOut::unconfirmedUplinkBeforeTxAck()
{
    // F1's data once, its own row; no ACK owed, so F1 is the only frame.
    const SDevice dev = devices.at(nextDevice++);
    const QList<QByteArray> items{"item-1"};
    const SRun r = run(dev, items, false, 300, 1000);
    checkRun(QStringLiteral("1. unconfirmed uplink +300 ms, TX_ACK +1 s"), dev, r, items, false);
    QCOMPARE(r.frames.size(), 1);
}

void TestClassCFrameOut::confirmedUplinkBeforeTxAck()
{
    // A is busy with F1: the uplink's RX1 acknowledgement goes through B, with a counter of its own.
    const SDevice dev = devices.at(nextDevice++);
    const QList<QByteArray> items{"item-1"};
    const SRun r = run(dev, items, true, 300, 1000);
    checkRun(QStringLiteral("2. confirmed uplink +300 ms, TX_ACK +1 s"), dev, r, items, true);
    QCOMPARE(r.frames.size(), 2);
    QCOMPARE(r.frames.at(1).gateway, int(GatewayB));
    QVERIFY(!r.frames.at(1).imme);
}

void TestClassCFrameOut::confirmedUplinkTxAckInItsWindow()
{
    // F1's status comes while the uplink is collected: the acknowledgement still takes a counter
    // above F1's, though the uplink's lookup read the counter before F1's was stored.
    const SDevice dev = devices.at(nextDevice++);
    const QList<QByteArray> items{"item-1"};
    const SRun r = run(dev, items, true, 400, 500);
    checkRun(QStringLiteral("3. confirmed uplink +400 ms, TX_ACK +0.5 s"), dev, r, items, true);
    QCOMPARE(r.frames.size(), 2);
    QVERIFY(!r.frames.at(1).imme);
}

void TestClassCFrameOut::unconfirmedUplinkTxAckInItsWindowTwoItems()
{
    // The uplink's RX1 reply carries the second item, under a counter of its own.
    const SDevice dev = devices.at(nextDevice++);
    const QList<QByteArray> items{"item-1", "item-2"};
    const SRun r = run(dev, items, false, 400, 500);
    checkRun(QStringLiteral("4. unconfirmed uplink +400 ms, TX_ACK +0.5 s, two items"), dev, r, items, false);
    QCOMPARE(r.frames.size(), 2);
}

void TestClassCFrameOut::timings_data()
{
    QTest::addColumn<int>("uplinkAtMs");
    QTest::addColumn<int>("ackAtMs");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<int>("items");
    // Times from F1's PULL_RESP. The uplink's collection window is the 200 ms after it.
    QTest::newRow("uplink early in F1's wait, TX_ACK after its window") << 100 << 800 << true << 1;
    QTest::newRow("uplink early in F1's wait, TX_ACK after its window, two items") << 100 << 800 << false << 2;
    QTest::newRow("uplink inside F1's wait, TX_ACK inside its window") << 500 << 600 << true << 1;
    QTest::newRow("uplink inside F1's wait, TX_ACK inside its window, two items") << 500 << 600 << false << 2;
    QTest::newRow("uplink late in F1's wait, TX_ACK just after its window") << 700 << 950 << true << 2;
    QTest::newRow("uplink after F1's status") << 750 << 550 << true << 1;
    QTest::newRow("uplink after F1's status, two items") << 750 << 550 << false << 2;
}

void TestClassCFrameOut::timings()
{
    QFETCH(int, uplinkAtMs);
    QFETCH(int, ackAtMs);
    QFETCH(bool, confirmed);
    QFETCH(int, items);
    QVERIFY(nextDevice < devices.size());
    const SDevice dev = devices.at(nextDevice++);
    QList<QByteArray> queued{"item-1"};
    if (items == 2)
        queued.append("item-2");
    const SRun r = run(dev, queued, confirmed, uplinkAtMs, ackAtMs);
    checkRun(QString::fromLatin1(QTest::currentDataTag()), dev, r, queued, confirmed);
}

QTEST_MAIN(TestClassCFrameOut)
#include "tst_class_c_frame_out.moc"
