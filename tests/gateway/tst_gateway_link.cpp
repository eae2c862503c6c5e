// The gateway link inside a started controller (real UDP datagrams on loopback, the internal
// database): acknowledgements, gateway rows, latency probes, repetitions, body dispatch,
// reception statistics, the downlink gateway choice, TX_ACK results and keepalive.
#include "app/app_controller.h"
#include "common/clock.h"
#include "db/db_test_support.h"
#include "db/schema/custom_db_connection.h"
#include "gateway/gateway_handler.h"
#include "gateway/gateway_pool.h"
#include "gateway/udp_server.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

using ZTEST::CGatewaySimulator;

namespace {

const QByteArray euiG1 = "AA555A0000000001";
const QByteArray euiG2 = "AA555A0000000002";
const QByteArray devEuiHex = "70B3D57ED0000001";

// What the pool and the UDP server emit, received in the test thread.
class CRecorder : public QObject
{
    Q_OBJECT
public:
    struct SStatus
    {
        QByteArray gw;
        QByteArray dev;
        QString word;
    };
    QList<SStatus> statuses;
    QList<QByteArray> freed;
    QList<QJsonObject> rxpk;
    QList<QJsonObject> stat;
    QList<QJsonObject> txAck;

public slots:
    void onStatus(QByteArray gw, QByteArray dev, QString word) { statuses.append({gw, dev, word}); }
    void onFree(QByteArray gw) { freed.append(gw); }
    void onRxpk(QByteArray, QJsonObject o) { rxpk.append(o); }
    void onStat(QByteArray, QJsonObject o) { stat.append(o); }
    void onTxAck(QByteArray, QJsonObject o) { txAck.append(o); }
};

PF::SPfPrepareTxpk downlink(bool imme, int64_t tmstOffset = 1000000)
{
    PF::SPfPrepareTxpk txpk;
    txpk.imme = imme;
    txpk.tmstOffset = tmstOffset;
    txpk.freq = 869525000;
    txpk.sf = 12;
    txpk.size = 3;
    txpk.data = QStringLiteral("AAEC");
    return txpk;
}

// The seconds count the pool's random engine is seeded from in a test.
qint64 fixedSeedSeconds = 0;
qint64 fixedSeconds()
{
    return fixedSeedSeconds;
}

// One step of the Park-Miller generator, in plain 64-bit arithmetic.
uint32_t lehmerStep(uint32_t x)
{
    return uint32_t(uint64_t(x) * 16807u % 2147483647u);
}

QJsonObject txpkOf(const CGatewaySimulator::SDatagram &d)
{
    return QJsonDocument::fromJson(d.body).object().value(QStringLiteral("txpk")).toObject();
}

}  // namespace

class TestGatewayLink : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir workDir;
    QString startDir;
    uint16_t port = 0;
    CAppController *controller = nullptr;
    ZTEST::CLineCollector *collector = nullptr;
    CRecorder *recorder = nullptr;
    QSqlDatabase direct;

    // A fresh controller on port `port`; `keepDatabase` keeps server.db of the previous run.
    bool startServer(const QString &extraSettings = QString(), bool keepDatabase = false)
    {
        port = ZTEST::CServerProcess::freeUdpPort();
        QFile f(QStringLiteral("settings.conf"));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(QStringLiteral("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n[host]\nip=127.0.0.1\nudpPort=%1\n")
                    .arg(port)
                    .toUtf8());
        f.write(extraSettings.toUtf8());
        f.close();
        if (!keepDatabase)
            QFile::remove(QStringLiteral("server.db"));
        CCustomDbConnection::resetSchemaChecked();
        controller = new CAppController(nullptr);
        if (controller->attach() != 0)
            return false;
        if (!ZTEST::waitUntilBound(CUdpServer::getInstance()))
            return false;
        collector = new ZTEST::CLineCollector();
        collector->attach();
        recorder = new CRecorder();
        CAllBsHandler *pool = CAllBsHandler::getInstance();
        CUdpServer *udp = CUdpServer::getInstance();
        connect(pool, &CAllBsHandler::packetSendStatus, recorder, &CRecorder::onStatus, Qt::QueuedConnection);
        connect(pool, &CAllBsHandler::baseStationIsFree, recorder, &CRecorder::onFree, Qt::QueuedConnection);
        connect(udp, &CUdpServer::newGwRxpkPacket, recorder, &CRecorder::onRxpk, Qt::QueuedConnection);
        connect(udp, &CUdpServer::newGwStatPacket, recorder, &CRecorder::onStat, Qt::QueuedConnection);
        connect(udp, &CUdpServer::newGwTxAckPacket, recorder, &CRecorder::onTxAck, Qt::QueuedConnection);
        direct = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test_direct"));
        direct.setDatabaseName(QStringLiteral("server.db"));
        return direct.open();
    }

    void stopServer()
    {
        if (!controller)
            return;
        direct.close();
        direct = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("test_direct"));
        delete recorder;
        recorder = nullptr;
        controller->detach();
        delete controller;
        controller = nullptr;
        delete collector;
        collector = nullptr;
    }

    bool exec(const QString &sql)
    {
        QSqlQuery q(direct);
        if (!q.exec(sql)) {
            qWarning() << sql << q.lastError().text();
            return false;
        }
        return true;
    }

    QVariant scalar(const QString &sql)
    {
        QSqlQuery q(direct);
        if (!q.exec(sql) || !q.next())
            return QVariant();
        return q.value(0);
    }

    bool addGateway(const QByteArray &euiHex, int latency = 9999)
    {
        return exec(QStringLiteral("INSERT INTO bs (mac, comment, latency, downlinkchannel, maxpower) "
                                   "VALUES ('%1', 'test', %2, 0, 14);")
                        .arg(QString::fromLatin1(euiHex))
                        .arg(latency));
    }

    // PULL_DATA, the latency probe that follows and its TX_ACK (ackDelayMs after the probe, the
    // round trip the server measures): the gateway is then online, alive and free.
    // probeToken: where the token of the probe answered goes.
    bool bringOnline(CGatewaySimulator &gw, int ackDelayMs = 0, uint16_t *probeToken = nullptr)
    {
        const uint16_t token = gw.sendPullData();
        if (!gw.waitFor(CGatewaySimulator::PullAck, token))
            return false;
        CGatewaySimulator::SDatagram probe;
        if (!gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe))
            return false;
        QTest::qWait(ackDelayMs);
        const uint16_t answered = gw.sendTxAck();
        if (probeToken)
            *probeToken = answered;
        const QString line = QStringLiteral(">> %1 | LATENCY ").arg(gw.euiText());
        if (!QTest::qWaitFor([&] { return collector->has(line); }, 5000))
            return false;
        // The pool has handled the TX_ACK once the gateway is free again.
        return QTest::qWaitFor([&] { return recorder->freed.contains(gw.eui()); }, 5000);
    }

    // Online, with a reception statistic of the test device: a receive-window downlink may go.
    bool onlineWithStatistic(CGatewaySimulator &gw)
    {
        if (!bringOnline(gw))
            return false;
        addSample(gw.euiText(), -1.0, 3);
        return syncPool();
    }

    void addSample(const QString &gwId, double snr, uint32_t pnum)
    {
        SDeviceGwQualityInfo sample;
        sample.devEui = QString::fromLatin1(devEuiHex);
        sample.gatewayId = gwId;
        sample.snr = snr;
        sample.pnum = pnum;
        QMetaObject::invokeMethod(CAllBsHandler::getInstance(), "newStatisticPacketSlot", Qt::QueuedConnection,
                                  Q_ARG(SDeviceGwQualityInfo, sample));
    }

    // Waits until the pool's queue has run up to here.
    // Returns once the pool has run what was queued to it before.
    bool syncPool()
    {
        CAllBsHandler *pool = CAllBsHandler::getInstance();
        return pool && QMetaObject::invokeMethod(pool, []() {}, Qt::BlockingQueuedConnection);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(workDir.isValid());
        startDir = QDir::currentPath();
        QDir::setCurrent(workDir.path());
    }

    void cleanup()
    {
        stopServer();
        CBsHandler::keepaliveIntervalMs = 300000;
        CBsHandler::threadStackSize = 0;
        CBsHandler::threadStartReportDelayMs = 0;
        CAllBsHandler::choiceTimeoutMs = 10000;
        CAllBsHandler::seedSeconds = &QDateTime::currentSecsSinceEpoch;
    }

    void cleanupTestCase() { QDir::setCurrent(startDir); }

    void pullDataAcknowledgedProbedAndStored()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1, 9999));
        CGatewaySimulator gw(euiG1, port);
        QVERIFY(gw.isBound());

        gw.sendPullData(0x5678);
        CGatewaySimulator::SDatagram ack;
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, 0x5678, 5000, &ack));
        QCOMPARE(ack.raw, QByteArray::fromHex("02785604"));
        QTRY_COMPARE(scalar("SELECT active FROM bs WHERE mac='AA555A0000000001'").toInt(), 1);
        QCOMPARE(scalar("SELECT hostaddress FROM bs WHERE mac='AA555A0000000001'").toString(),
                 QStringLiteral("127.0.0.1"));
        QCOMPARE(scalar("SELECT downport FROM bs WHERE mac='AA555A0000000001'").toInt(), int(gw.localPort()));

        // The gateway is not online yet: a latency probe for timestamp 1 follows.
        CGatewaySimulator::SDatagram probe;
        QVERIFY(gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe));
        QCOMPARE(probe.version, uint8_t(2));
        const QByteArray probeText = QStringLiteral("ОЛЯРМ! ГОЛАКТЕКО ОПАСНОСТИ!!1").toUtf8();
        QCOMPARE(probe.body, QByteArray("{\"txpk\":{\"tmst\":1,\"freq\":0,\"rfch\":0,\"powe\":0,\"modu\":\"LORA\","
                                        "\"datr\":\"SF12BW125\",\"codr\":\"4/5\",\"ipol\":true,\"size\":52,\"data\":\"") +
                                 probeText.toBase64() + "\",\"ncrc\":false}}");

        QTest::qWait(40);  // a round trip of at least 40 ms for the latency to measure
        gw.sendTxAck();
        QTRY_VERIFY(collector->has(QStringLiteral(">> AA555A0000000001 | LATENCY ")));
        QTRY_VERIFY(scalar("SELECT latency FROM bs WHERE mac='AA555A0000000001'").toInt() != 9999);
        const int latency = scalar("SELECT latency FROM bs WHERE mac='AA555A0000000001'").toInt();
        QVERIFY2(latency >= 20 && latency < 2000, qPrintable(QString::number(latency)));
    }

    void repeatedTokenDropped()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator gw(euiG1, port);
        gw.sendPushData("{}", 77);
        QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, 77));
        QTRY_VERIFY(CAllBsHandler::getInstance()->repetitionPacketValidate(gw.eui(), 77));

        gw.sendPushData("{}", 77);
        gw.sendPullData(77);  // across identifiers too
        QTRY_COMPARE(collector->matching(QStringLiteral("Repetition packet from GW [aa555a0000000001]")).size(), 2);
        QVERIFY(gw.drain(300).isEmpty());

        gw.sendPushData("{}", 78);
        QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, 78));
    }

    void pushDataAcknowledgedAndRxpkDeduplicated()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator gw(euiG1, port);
        const QByteArray x = QByteArray::fromHex("40AABBCCDD0001");
        const QByteArray y = QByteArray::fromHex("40AABBCCDD0000FF");
        const QByteArray z = QByteArray::fromHex("40AABBCC");
        const QByteArray body = CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(x, -5.0, 1),
                                                             CGatewaySimulator::rxpkEntry(y, 1.0, 2),
                                                             CGatewaySimulator::rxpkEntry(x, -2.5, 3),
                                                             CGatewaySimulator::rxpkEntry(z, 0.0, 4),
                                                             CGatewaySimulator::rxpkEntry(z, 0.0, 5)});
        gw.sendPushData(body, 0xABCD);
        CGatewaySimulator::SDatagram ack;
        QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, 0xABCD, 5000, &ack));
        QCOMPARE(ack.raw, QByteArray::fromHex("02CDAB01"));
        QTRY_COMPARE(recorder->rxpk.size(), 3);
        // Negative check: a short bounded wait for a stray fourth entry.
        QTest::qWait(100);
        QCOMPARE(recorder->rxpk.size(), 3);
        // Ascending payload order; the better lsnr of equal payloads; the earlier of equal lsnr.
        QCOMPARE(recorder->rxpk.at(0).value("tmst").toInt(), 4);
        QCOMPARE(recorder->rxpk.at(1).value("tmst").toInt(), 2);
        QCOMPARE(recorder->rxpk.at(2).value("tmst").toInt(), 3);

        // "rxpk" wins over "stat"; a "stat" array gives one body per element.
        gw.sendPushData("{\"stat\":{\"lati\":1},\"rxpk\":[" + CGatewaySimulator::rxpkEntry(x, 0, 9) + "]}");
        gw.sendPushData("{\"stat\":[{\"lati\":1},{\"lati\":2}]}");
        QTRY_COMPARE(recorder->stat.size(), 2);
        QTRY_COMPARE(recorder->rxpk.size(), 4);
        QCOMPARE(recorder->rxpk.at(3).value("tmst").toInt(), 9);
        QCOMPARE(recorder->stat.at(1).value("lati").toInt(), 2);
    }

    void invalidBodiesStillAcknowledged()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator gw(euiG1, port);
        // TX_ACKs count only from where the gateway's PULL_DATA came from.
        const uint16_t pull = gw.sendPullData();
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, pull));
        const uint16_t t1 = gw.sendPushData("{\"rxpk\":[{\"data\":");
        QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, t1));
        const uint16_t t2 = gw.sendPushData("[1,2]");
        QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, t2));
        // A TX_ACK without body counts as an empty acknowledgement; one without "txpk_ack" as nothing.
        gw.sendTxAck("{\"other\":1}");
        gw.sendTxAck();
        QTRY_COMPARE(recorder->txAck.size(), 1);
        QVERIFY(recorder->txAck.at(0).isEmpty());
        // Negative check: a short bounded wait for a stray second acknowledgement.
        QTest::qWait(200);
        QCOMPARE(recorder->txAck.size(), 1);
        QVERIFY(recorder->rxpk.isEmpty());
        QVERIFY(recorder->stat.isEmpty());
    }

    void statReachesItsGatewayHandler()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        QVERIFY(addGateway(euiG2));
        CGatewaySimulator g1(euiG1, port);
        CGatewaySimulator g2(euiG2, port);
        QVERIFY(bringOnline(g1));
        QVERIFY(g2.sendPullData() > 0);
        QVERIFY(g2.waitFor(CGatewaySimulator::PullAck));

        // An online gateway reports its position with its latency; southern and western count.
        g1.sendPushData(CGatewaySimulator::statJson(-33.9, -70.6, 520));
        QTRY_COMPARE(scalar("SELECT latitude FROM bs WHERE mac='AA555A0000000001'").toDouble(), -33.9);
        QCOMPARE(scalar("SELECT longitude FROM bs WHERE mac='AA555A0000000001'").toDouble(), -70.6);
        QCOMPARE(scalar("SELECT altitude FROM bs WHERE mac='AA555A0000000001'").toInt(), 520);
        QCOMPARE(scalar("SELECT latitude FROM bs WHERE mac='AA555A0000000002'").toDouble(), 0.0);
        // (0, 0) is no position: the stored one stays.
        g1.sendPushData(CGatewaySimulator::statJson(0, 0, 1));
        QTRY_COMPARE(scalar("SELECT altitude FROM bs WHERE mac='AA555A0000000001'").toInt(), 520);
        // Negative check: nothing tells that the body was dropped; a bounded wait before the check.
        QTest::qWait(300);
        QCOMPARE(scalar("SELECT latitude FROM bs WHERE mac='AA555A0000000001'").toDouble(), -33.9);
    }

    void fifthStatSendsProbe()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(bringOnline(g1));
        // Of five "stat" bodies of an online gateway, four report the latency and the fifth probes.
        for (int i = 1; i <= 4; ++i) {
            g1.sendPushData(CGatewaySimulator::statJson(10, 20, i));
            QTRY_COMPARE(scalar("SELECT altitude FROM bs WHERE mac='AA555A0000000001'").toInt(), i);
        }
        const QList<CGatewaySimulator::SDatagram> early = g1.drain(100);
        for (const auto &d : early)
            QVERIFY(d.type != CGatewaySimulator::PullResp);
        g1.sendPushData(CGatewaySimulator::statJson(10, 20, 5));
        CGatewaySimulator::SDatagram probe;
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp, -1, 3000, &probe));
        QCOMPARE(txpkOf(probe).value("tmst").toInt(), 1);
        // Negative check: the probing body stores nothing; a short bounded wait before the check.
        QTest::qWait(200);
        QCOMPARE(scalar("SELECT altitude FROM bs WHERE mac='AA555A0000000001'").toInt(), 4);
    }

    void unknownGatewayIgnored()
    {
        QVERIFY(startServer());
        CGatewaySimulator gw("0011223344556677", port);
        gw.sendPullData();
        gw.sendPushData("{}");
        QTRY_COMPARE(collector->matching(QStringLiteral("invalid or unknown GwID received [0011223344556677]")).size(), 2);
        QVERIFY(gw.drain(300).isEmpty());
        QCOMPARE(scalar("SELECT COUNT(*) FROM bs").toInt(), 0);
    }

    void plugAndPlayGatewayRegistered()
    {
        QVERIFY(startServer(QStringLiteral("[lora]\nusePnPGateway=1\n")));
        CGatewaySimulator gw("00112233445566AB", port);
        const uint16_t token = gw.sendPushData("{}");
        QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, token));
        QCOMPARE(scalar("SELECT comment FROM bs WHERE mac='00112233445566AB'").toString(),
                 QStringLiteral("PnP_GW_00112233445566AB"));
        QTRY_VERIFY(collector->has(QStringLiteral("INFO: New Plug_and_Play gateway [00112233445566AB] has been registered")));
        // Later datagrams take the one lookup.
        const uint16_t next = gw.sendPullData();
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, next));
        QCOMPARE(collector->matching(QStringLiteral("New Plug_and_Play gateway")).size(), 1);
    }

    void statisticsRebuiltAndBestGatewayChosen()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        QVERIFY(addGateway(euiG2));
        QVERIFY(exec("INSERT INTO devices (deveui) VALUES ('70B3D57ED0000001');"));
        QVERIFY(exec("INSERT INTO rawdata (macbs, deveui, snr, fcntup, direction, time) VALUES "
                     "('AA555A0000000001', '70B3D57ED0000001', -2.0, 10, 0, 1000), "
                     "('aa555a0000000002', '70B3D57ED0000001', -9.0, 10, 0, 1001), "
                     "('AA555A0000000002', '70B3D57ED0000001', 5.0, 11, 1, 1002);"));
        stopServer();
        QVERIFY(startServer(QString(), true));
        QCOMPARE(scalar("SELECT COUNT(*) FROM devices").toInt(), 1);
        // The stored uplinks were loaded into the pool's own file.
        {
            QSqlDatabase stats = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test_stats"));
            stats.setDatabaseName(QStringLiteral("temp_gw.db"));
            QVERIFY(stats.open());
            auto rows = [&stats]() {
                QSqlQuery q(stats);
                q.exec(QStringLiteral("SELECT cur_gw, cur_snr, cur_pnum FROM statisticv2 WHERE deveui='70B3D57ED0000001'"));
                return q.next() ? QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString()}
                                : QStringList();
            };
            QTRY_COMPARE(rows(), QStringList({"AA555A0000000002+AA555A0000000001", "-9.0+-2.0", "10"}));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("test_stats"));

        CGatewaySimulator g1(euiG1, port);
        CGatewaySimulator g2(euiG2, port);
        QVERIFY(bringOnline(g1));
        QVERIFY(bringOnline(g2));
        CAllBsHandler *pool = CAllBsHandler::getInstance();
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        const LocalQMap heardBoth{{QString::fromLatin1(euiG1), 5000}, {QString::fromLatin1(euiG2), 6000}};

        // The best gateway takes the downlink at its own timestamp.
        QCOMPARE(pool->tryToTxPacket(downlink(false), heardBoth, dev, QString()), QByteArray::fromHex(euiG1));
        CGatewaySimulator::SDatagram resp;
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp, -1, 3000, &resp));
        QCOMPARE(txpkOf(resp).value("tmst").toInteger(), 1005000);
        QCOMPARE(txpkOf(resp).value("data").toString(), QStringLiteral("AAEC"));

        // The best one is busy now: the next falls back to the poor gateway.
        QCOMPARE(pool->tryToTxPacket(downlink(false), heardBoth, dev, QString()), QByteArray::fromHex(euiG2));
        QVERIFY(g2.waitFor(CGatewaySimulator::PullResp, -1, 3000, &resp));
        QCOMPARE(txpkOf(resp).value("tmst").toInteger(), 1006000);

        // Both busy: nobody.
        QCOMPARE(pool->tryToTxPacket(downlink(false), heardBoth, dev, QString()), QByteArray());
        QTRY_VERIFY(collector->has(QStringLiteral("gateway for transmitting to devEui 70B3D57ED0000001 was not found")));

        // Their TX_ACKs free them and report the device's result.
        g1.sendTxAck("{\"txpk_ack\":{\"error\":\"NONE\"}}");
        g2.sendTxAck("{\"txpk_ack\":{\"error\":\"NONE\"}}");
        QTRY_COMPARE(recorder->statuses.size(), 2);
        for (const auto &s : std::as_const(recorder->statuses)) {
            QCOMPARE(s.dev, dev);
            QCOMPARE(s.word, QStringLiteral("SUCCESS"));
        }
        QTRY_COMPARE(recorder->freed.count(QByteArray::fromHex(euiG1)), 2);
        QTRY_COMPARE(recorder->freed.count(QByteArray::fromHex(euiG2)), 2);
        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, dev, QString()), QByteArray::fromHex(euiG1));
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp, -1, 3000, &resp));
        QVERIFY(txpkOf(resp).value("imme").toBool());
        g1.sendTxAck();

        // Only the gateways that heard the uplink count for a receive window.
        QTRY_COMPARE(recorder->statuses.size(), 3);
        QTRY_COMPARE(recorder->freed.count(QByteArray::fromHex(euiG1)), 3);
        QCOMPARE(pool->tryToTxPacket(downlink(false), LocalQMap{{QString::fromLatin1(euiG2), 7}}, dev, QString()),
                 QByteArray::fromHex(euiG2));
        QVERIFY(g2.waitFor(CGatewaySimulator::PullResp, -1, 3000, &resp));
        QCOMPARE(txpkOf(resp).value("tmst").toInteger(), 1000007);
    }

    void noStatisticAnswersAtOnce()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(bringOnline(g1));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(downlink(false), {{QString::fromLatin1(euiG1), 1}},
                                                             QByteArray::fromHex(devEuiHex), QString()),
                 QByteArray());
        QVERIFY(timer.elapsed() < 2000);
        QTRY_VERIFY(collector->has(QStringLiteral("Not enough info for transmit packet! Waiting")));
        QVERIFY(g1.drain(200).isEmpty());

        // Samples build the statistic; a deleted device loses it again.
        addSample(QString::fromLatin1(euiG1), -1.0, 3);
        QVERIFY(syncPool());
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(downlink(false), {{QString::fromLatin1(euiG1), 1}},
                                                             QByteArray::fromHex(devEuiHex), QString()),
                 QByteArray::fromHex(euiG1));
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp));
        g1.sendTxAck();
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QMetaObject::invokeMethod(CAllBsHandler::getInstance(), "deviceDeletedSlot", Qt::QueuedConnection,
                                  Q_ARG(QStringList, QStringList{QStringLiteral("70b3d57ed0000001")}));
        QVERIFY(syncPool());
        collector->clear();
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(downlink(false), {{QString::fromLatin1(euiG1), 1}},
                                                             QByteArray::fromHex(devEuiHex), QString()),
                 QByteArray());
        QTRY_VERIFY(collector->has(QStringLiteral("Not enough info for transmit packet! Waiting")));
    }

    void timedOutChoiceNeverSends()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(bringOnline(g1));
        CAllBsHandler *pool = CAllBsHandler::getInstance();
        CAllBsHandler::choiceTimeoutMs = 300;
        // The pool thread is held up longer than the caller waits.
        QMetaObject::invokeMethod(pool, []() { QThread::msleep(1200); }, Qt::QueuedConnection);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, QByteArray::fromHex(devEuiHex), QString::fromLatin1(euiG1)),
                 QByteArray());
        QVERIFY(timer.elapsed() < 1100);
        QTRY_VERIFY(collector->has(QStringLiteral("Waiting timeout!")));
        QVERIFY(syncPool());
        QVERIFY(g1.drain(500).isEmpty());

        // The gateway was never claimed by the cancelled call.
        CAllBsHandler::choiceTimeoutMs = 10000;
        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, QByteArray::fromHex(devEuiHex), QString::fromLatin1(euiG1)),
                 QByteArray::fromHex(euiG1));
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp));
        QVERIFY(g1.drain(300).isEmpty());
    }

    void forcedGatewayOnlyForImmediate()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(bringOnline(g1));
        CAllBsHandler *pool = CAllBsHandler::getInstance();
        // A receive-window downlink ignores the forced gateway and has no statistic here.
        QCOMPARE(pool->tryToTxPacket(downlink(false), {{QString::fromLatin1(euiG1), 1}},
                                     QByteArray::fromHex(devEuiHex), QString::fromLatin1(euiG1)),
                 QByteArray());
        QTRY_VERIFY(collector->has(
            QStringLiteral("Try to send data to force GW, but packet is not IMMEDIATE type! Use common case")));
        // An unknown forced gateway: nobody, and no fallback.
        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, QByteArray::fromHex(devEuiHex),
                                     QStringLiteral("0102030405060708")),
                 QByteArray());
        QVERIFY(g1.drain(200).isEmpty());
    }

    void emptyTxpkFailsWithLatencyError()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(onlineWithStatistic(g1));
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        // No time reference: nothing goes out, and the attempt ends as failed.
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(downlink(false, 0), {{QString::fromLatin1(euiG1), 1}},
                                                             dev, QString()),
                 QByteArray::fromHex(euiG1));
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("LATENCY_ERR"));
        QCOMPARE(recorder->statuses.at(0).dev, dev);
        QCOMPARE(recorder->statuses.at(0).gw, QByteArray::fromHex(euiG1));
        QVERIFY(g1.drain(200).isEmpty());
        QTRY_VERIFY(collector->has(QStringLiteral("WARNING! [prepare_txpkJson] Invalid time reference!")));
    }

    void sendByCheckedAtTheSend_data()
    {
        QTest::addColumn<int>("sendByInMs");
        QTest::addColumn<bool>("sent");
        QTest::newRow("passed while queued") << 100 << false;
        QTest::newRow("still ahead") << 5000 << true;
    }

    // The UDP thread is held up after the gateway was chosen: a downlink whose send-by moment
    // passed meanwhile stays here and ends as a late attempt.
    void sendByCheckedAtTheSend()
    {
        QFETCH(int, sendByInMs);
        QFETCH(bool, sent);
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(onlineWithStatistic(g1));
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        PF::SPfPrepareTxpk txpk = downlink(false);
        txpk.sendByMs = CLK::monotonicMs() + sendByInMs;
        QMetaObject::invokeMethod(CUdpServer::getInstance(), []() { QThread::msleep(400); }, Qt::QueuedConnection);
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(txpk, {{QString::fromLatin1(euiG1), 1}}, dev, QString()),
                 QByteArray::fromHex(euiG1));
        if (sent) {
            QVERIFY(g1.waitFor(CGatewaySimulator::PullResp));
            g1.sendTxAck();
            QTRY_COMPARE(recorder->statuses.size(), 1);
            QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("SUCCESS"));
            return;
        }
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("LATENCY_ERR"));
        QCOMPARE(recorder->statuses.at(0).dev, dev);
        QVERIFY(g1.drain(300).isEmpty());
        // The gateway is free for the next downlink at once, not after the TX_ACK wait.
        QTRY_VERIFY_WITH_TIMEOUT(recorder->freed.count(g1.eui()) >= 2, 1000);
    }

    void sendByCountsTheGatewaysLatency_data()
    {
        QTest::addColumn<int>("sendByInMs");
        QTest::addColumn<bool>("sent");
        // The gateway acknowledges 600 ms after a send: about 300 ms each way, so its window's
        // moment lies 600 ms closer than it looks from here.
        QTest::newRow("inside the round trip") << 400 << false;
        QTest::newRow("beyond the round trip") << 1500 << true;
    }

    void sendByCountsTheGatewaysLatency()
    {
        QFETCH(int, sendByInMs);
        QFETCH(bool, sent);
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(bringOnline(g1, 600));
        addSample(g1.euiText(), -1.0, 3);
        QVERIFY(syncPool());
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        PF::SPfPrepareTxpk txpk = downlink(false);
        txpk.sendByMs = CLK::monotonicMs() + sendByInMs;
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(txpk, {{QString::fromLatin1(euiG1), 1}}, dev, QString()),
                 QByteArray::fromHex(euiG1));
        if (sent) {
            QVERIFY(g1.waitFor(CGatewaySimulator::PullResp));
            g1.sendTxAck();
            QTRY_COMPARE(recorder->statuses.size(), 1);
            QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("SUCCESS"));
            return;
        }
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("LATENCY_ERR"));
        QCOMPARE(recorder->statuses.at(0).dev, dev);
        // No downlink; the gateway refused as late for its latency is measured again at once.
        const QList<CGatewaySimulator::SDatagram> sentAfter = g1.drain(300);
        QCOMPARE(sentAfter.size(), 1);
        QCOMPARE(sentAfter.at(0).type, int(CGatewaySimulator::PullResp));
        QCOMPARE(txpkOf(sentAfter.at(0)).value("tmst").toInt(), 1);
        QCOMPARE(txpkOf(sentAfter.at(0)).value("freq").toInt(), 0);
    }

    // A gateway whose thread cannot start is tried again only after a wait that grows, each try one
    // ERROR line that counts what asked for the gateway meanwhile. The pool answers at once
    // meanwhile, and waits for a thread that starts without reporting no longer than its short
    // bound; an update of several gateways reaches those after the refused one.
    void gatewayThreadRetriesBackedOff()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        QVERIFY(addGateway(euiG2));
        CGatewaySimulator g1(euiG1, port);
        CGatewaySimulator g2(euiG2, port);
        QVERIFY(bringOnline(g1));
        const QString refusedLine = QStringLiteral("GW[AA555A0000000002]: its thread could not start");
        // The longest the pool took to run a call queued to it, while the gateway sends.
        const auto sendAndTimePool = [&](int forMs) {
            qint64 longest = 0;
            QElapsedTimer running;
            running.start();
            while (running.elapsed() < forMs) {
                g2.sendPullData();
                QElapsedTimer call;
                call.start();
                if (!syncPool())
                    return qint64(-1);
                longest = qMax(longest, call.elapsed());
                QTest::qWait(50);
            }
            return longest;
        };

        CBsHandler::threadStackSize = 1;  // below any system's minimum: no thread starts
        const qint64 refusedLongest = sendAndTimePool(3500);
        QVERIFY2(refusedLongest >= 0 && refusedLongest < 500, qPrintable(QString::number(refusedLongest)));
        // Tries at 0, 1 and 3 s, not one per datagram.
        const QStringList tries = collector->matching(refusedLine);
        QVERIFY2(tries.size() >= 2 && tries.size() <= 4, qPrintable(tries.join(QLatin1Char('\n'))));
        const QRegularExpression counted(QStringLiteral("try (\\d+); the next in (\\d+) s; asked for (\\d+) times"));
        const QRegularExpressionMatch second = counted.match(tries.at(1));
        QVERIFY2(second.hasMatch(), qPrintable(tries.at(1)));
        QCOMPARE(second.captured(1).toInt(), 2);
        QCOMPARE(second.captured(2).toInt(), 2);
        QVERIFY(second.captured(3).toInt() > 5);

        // An update naming the refused gateway first still reaches the one after it.
        SDbGatewayParams refused;
        refused.gatewayId = QString::fromLatin1(euiG2);
        refused.maxPower = 17;
        refused.updateMask = SDbGatewayParams::UpdateMaxPower;
        SDbGatewayParams served = refused;
        served.gatewayId = QString::fromLatin1(euiG1);
        served.maxPower = 20;
        CAllBsHandler *pool = CAllBsHandler::getInstance();
        QVERIFY(QMetaObject::invokeMethod(pool, "needToRefreshBsTxParam", Qt::QueuedConnection,
                                          Q_ARG(QList<SDbGatewayParams>, (QList<SDbGatewayParams>{refused, served}))));
        QVERIFY(syncPool());
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, dev, QString::fromLatin1(euiG1)), QByteArray::fromHex(euiG1));
        CGatewaySimulator::SDatagram sent;
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp, -1, 5000, &sent));
        QCOMPARE(txpkOf(sent).value("powe").toInt(), 20);

        // A thread that starts but reports only later holds the pool no longer than the bound.
        CBsHandler::threadStackSize = 0;
        CBsHandler::threadStartReportDelayMs = 4000;
        const int before = collector->matching(refusedLine).size();
        const qint64 lateLongest = sendAndTimePool(4500);  // the next try is due 4 s after the third
        QVERIFY2(lateLongest >= 0 && lateLongest < CBsHandler::threadStartWaitMs + 1000,
                 qPrintable(QString::number(lateLongest)));
        QVERIFY2(lateLongest >= CBsHandler::threadStartWaitMs / 2, qPrintable(QString::number(lateLongest)));
        QCOMPARE(collector->matching(refusedLine).size(), before + 1);
    }

    // A gateway whose thread cannot start is refused with an ERROR line; the pool goes on serving
    // the others and takes the gateway in once a thread can start again.
    void gatewayThreadThatCannotStart()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        QVERIFY(addGateway(euiG2));
        CGatewaySimulator g1(euiG1, port);
        CGatewaySimulator g2(euiG2, port);
        QVERIFY(bringOnline(g1));
        CBsHandler::threadStackSize = 1;  // below any system's minimum: no thread starts
        const uint16_t token = g2.sendPullData();
        QVERIFY(g2.waitFor(CGatewaySimulator::PullAck, token));
        QTRY_VERIFY(collector->has(QStringLiteral("GW[AA555A0000000002]: its thread could not start")));
        QVERIFY(!collector->has(QStringLiteral("GW[AA555A0000000001]: its thread could not start")));

        // The pool thread is not held: a downlink goes out through the first gateway and its
        // TX_ACK is handled.
        auto pool = CAllBsHandler::getInstance();
        auto answered = std::make_shared<QSemaphore>(0);
        QMetaObject::invokeMethod(pool, [answered]() { answered->release(); }, Qt::QueuedConnection);
        QVERIFY(answered->tryAcquire(1, 2000));
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, dev, QString::fromLatin1(euiG1)), QByteArray::fromHex(euiG1));
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp));
        g1.sendTxAck("{\"txpk_ack\":{\"error\":\"NONE\"}}");
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("SUCCESS"));
        // The refused gateway has no handler: nothing is sent to it.
        QVERIFY(g2.drain(300).isEmpty());

        // Taken in with its first datagram once the wait before its next try is over.
        CBsHandler::threadStackSize = 0;
        CGatewaySimulator::SDatagram probe;
        bool probed = false;
        for (int i = 0; i < 20 && !probed; ++i) {
            g2.sendPullData();
            probed = g2.waitFor(CGatewaySimulator::PullResp, -1, 300, &probe);
        }
        QVERIFY(probed);
        QCOMPARE(txpkOf(probe).value("tmst").toInt(), 1);
        QTRY_VERIFY(collector->has(QStringLiteral("GW[AA555A0000000002]: its thread started after")));
    }

    // Waits for the gateway's next downlink, answering nothing; latency probes are kept aside.
    static bool nextDownlink(CGatewaySimulator &gw, CGatewaySimulator::SDatagram *out,
                             QList<CGatewaySimulator::SDatagram> *probes = nullptr, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        CGatewaySimulator::SDatagram d;
        while (gw.waitFor(CGatewaySimulator::PullResp, -1, int(qMax<qint64>(1, deadline.remainingTime())), &d)) {
            if (txpkOf(d).value("tmst").toInt() == 1 && txpkOf(d).value("freq").toInt() == 0) {
                if (probes)
                    probes->append(d);
                continue;
            }
            *out = d;
            return true;
        }
        return false;
    }

    static QByteArray ackBody(const QString &error)
    {
        return QStringLiteral("{\"txpk_ack\":{\"error\":\"%1\"}}").arg(error).toUtf8();
    }

    // A gateway that acknowledges downlinks, but one TX_ACK comes after its wait: the wait ends
    // without "SUCCESS" (the gateway may have refused it); the late TX_ACK ends nothing of the
    // downlink sent next, which gets its own result, and its round trip is learned.
    void lateTxAckDecidesNothingElse()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(bringOnline(g1));
        CAllBsHandler *pool = CAllBsHandler::getInstance();
        const QByteArray dev1 = QByteArray::fromHex(devEuiHex);
        const QByteArray dev2 = QByteArray::fromHex("70B3D57ED0000002");
        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, dev1, QString::fromLatin1(euiG1)), QByteArray::fromHex(euiG1));
        CGatewaySimulator::SDatagram first;
        QVERIFY(nextDownlink(g1, &first));
        // No TX_ACK within the wait (twice the latency, 2 s and the air time).
        QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses.size(), 1, 8000);
        QCOMPARE(recorder->statuses.at(0).dev, dev1);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("LATENCY_ERR"));
        QTRY_VERIFY(recorder->freed.count(g1.eui()) >= 2);

        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, dev2, QString::fromLatin1(euiG1)), QByteArray::fromHex(euiG1));
        CGatewaySimulator::SDatagram second;
        QList<CGatewaySimulator::SDatagram> probes;
        QVERIFY(nextDownlink(g1, &second, &probes));
        QVERIFY(second.token != first.token);
        const QString latencyLine = QStringLiteral(">> %1 | LATENCY ").arg(g1.euiText());
        const int measuredBefore = collector->matching(latencyLine).size();
        g1.sendTxAck(ackBody(QStringLiteral("NONE")), first.token);
        QTRY_COMPARE(collector->matching(latencyLine).size(), measuredBefore + 1);
        QVERIFY(syncPool());
        QTest::qWait(100);
        QCOMPARE(recorder->statuses.size(), 1);
        g1.sendTxAck(ackBody(QStringLiteral("TOO_LATE")), second.token);
        QTRY_COMPARE(recorder->statuses.size(), 2);
        QCOMPARE(recorder->statuses.at(1).dev, dev2);
        QCOMPARE(recorder->statuses.at(1).word, QStringLiteral("TOO_LARGE_GW_PING_ERR"));
    }

    void probeAndDownlinkAnsweredApart_data()
    {
        QTest::addColumn<bool>("probeFirst");
        QTest::newRow("the downlink's TX_ACK first") << false;
        QTest::newRow("the probe's TX_ACK first") << true;
    }

    // A latency probe and a downlink out together: each TX_ACK ends its own, whatever their order;
    // the probe's refusal never becomes the downlink's result, and a TX_ACK of a token given
    // before and answered already ends nothing.
    void probeAndDownlinkAnsweredApart()
    {
        QFETCH(bool, probeFirst);
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        uint16_t answeredBefore = 0;
        QVERIFY(bringOnline(g1, 0, &answeredBefore));
        for (int i = 1; i <= 5; ++i)
            g1.sendPushData(CGatewaySimulator::statJson(10, 20, i));
        CGatewaySimulator::SDatagram probe;
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp, -1, 3000, &probe));
        QCOMPARE(txpkOf(probe).value("tmst").toInt(), 1);
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(downlink(true), {}, dev, QString::fromLatin1(euiG1)),
                 QByteArray::fromHex(euiG1));
        CGatewaySimulator::SDatagram sent;
        QVERIFY(nextDownlink(g1, &sent));
        g1.sendTxAck(ackBody(QStringLiteral("NONE")), answeredBefore);
        if (probeFirst) {
            g1.sendTxAck(ackBody(QStringLiteral("TX_FREQ")), probe.token);
            QVERIFY(syncPool());
            QTest::qWait(150);
            QCOMPARE(recorder->statuses.size(), 0);
            g1.sendTxAck(ackBody(QStringLiteral("NONE")), sent.token);
        } else {
            g1.sendTxAck(ackBody(QStringLiteral("NONE")), sent.token);
            g1.sendTxAck(ackBody(QStringLiteral("TX_FREQ")), probe.token);
        }
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("SUCCESS"));
        QTest::qWait(150);
        QCOMPARE(recorder->statuses.size(), 1);
    }

    void ownTokensAnswerWhatIsPending_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("status");
        QTest::newRow("NONE") << QStringLiteral("NONE") << QStringLiteral("SUCCESS");
        QTest::newRow("TOO_LATE") << QStringLiteral("TOO_LATE") << QStringLiteral("TOO_LARGE_GW_PING_ERR");
    }

    // A forwarder that puts tokens of its own in its TX_ACKs: each answers what is pending there,
    // the probe that brings it online, then each downlink, at once, and a probe and a downlink out
    // together in the order they were sent; it is told once.
    void ownTokensAnswerWhatIsPending()
    {
        QFETCH(QString, error);
        QFETCH(QString, status);
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        const uint16_t pull = g1.sendPullData();
        QVERIFY(g1.waitFor(CGatewaySimulator::PullAck, pull));
        CGatewaySimulator::SDatagram probe;
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe));
        g1.sendTxAck(QByteArray(), uint16_t(probe.token ^ 0x5A5A));
        QTRY_VERIFY(collector->has(QStringLiteral(">> %1 | LATENCY ").arg(g1.euiText())));
        QTRY_VERIFY(recorder->freed.contains(g1.eui()));

        CAllBsHandler *pool = CAllBsHandler::getInstance();
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        QElapsedTimer clock;
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(pool->tryToTxPacket(downlink(true), {}, dev, QString::fromLatin1(euiG1)), QByteArray::fromHex(euiG1));
            CGatewaySimulator::SDatagram sent;
            QVERIFY(nextDownlink(g1, &sent));
            clock.start();
            g1.sendTxAck(ackBody(error), uint16_t(sent.token + 1));
            QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses.size(), k + 1, 1500);
            QVERIFY2(clock.elapsed() < 1000, "the TX_ACK did not end the downlink: its wait did");
            QCOMPARE(recorder->statuses.at(k).word, status);
            // Free again: the probe's TX_ACK freed it once, each downlink's once more.
            QTRY_VERIFY(recorder->freed.count(g1.eui()) >= k + 2);
        }
        // A probe out before a downlink: the forwarder answers them in that order.
        for (int i = 1; i <= 5; ++i)
            g1.sendPushData(CGatewaySimulator::statJson(10, 20, i));
        CGatewaySimulator::SDatagram probe2;
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp, -1, 3000, &probe2));
        QCOMPARE(txpkOf(probe2).value("tmst").toInt(), 1);
        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, dev, QString::fromLatin1(euiG1)), QByteArray::fromHex(euiG1));
        CGatewaySimulator::SDatagram sent;
        QVERIFY(nextDownlink(g1, &sent));
        g1.sendTxAck(ackBody(QStringLiteral("TX_FREQ")), uint16_t(probe2.token + 1));
        g1.sendTxAck(ackBody(error), uint16_t(sent.token + 1));
        QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses.size(), 4, 1500);
        QCOMPARE(recorder->statuses.at(3).word, status);
        QCOMPARE(collector->matching(QStringLiteral("GW[%1] does not echo the PULL_RESP token").arg(g1.euiText())).size(),
                 1);
    }

    // PULL_DATA and its probe answered with a token of the forwarder's own: the gateway is read as
    // one with tokens of its own. probeToken: the probe's.
    bool onlineWithOwnTokens(CGatewaySimulator &gw, uint16_t *probeToken = nullptr)
    {
        const uint16_t pull = gw.sendPullData();
        CGatewaySimulator::SDatagram probe;
        if (!gw.waitFor(CGatewaySimulator::PullAck, pull) || !gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe))
            return false;
        if (probeToken)
            *probeToken = probe.token;
        gw.sendTxAck(QByteArray(), uint16_t(probe.token ^ 0x5A5A));
        return QTest::qWaitFor([&] { return recorder->freed.contains(gw.eui()); }, 5000) &&
               collector->has(QStringLiteral("GW[%1] does not echo the PULL_RESP token").arg(gw.euiText()));
    }

    // Sends a downlink through g1 and waits for it there.
    bool downlinkOut(CGatewaySimulator &g1, CGatewaySimulator::SDatagram *sent,
                     QList<CGatewaySimulator::SDatagram> *probes = nullptr)
    {
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        return CAllBsHandler::getInstance()->tryToTxPacket(downlink(true), {}, dev, QString::fromLatin1(euiG1)) ==
                   QByteArray::fromHex(euiG1) &&
               nextDownlink(g1, sent, probes);
    }

    // The gateway's NAT gives it a new port: from its PULL_DATA through that port on, downlinks go
    // there and only TX_ACKs from there count; one from the old port decides nothing and is
    // counted in the interval's line.
    void txAckCountsFromTheLatestPullData()
    {
        QVERIFY(startServer(QStringLiteral("[lora]\nunknownGatewayReportMs=500\n")));
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator before(euiG1, port);
        QVERIFY(bringOnline(before));
        CGatewaySimulator after(euiG1, port);
        const uint16_t pull = after.sendPullData();
        QVERIFY(after.waitFor(CGatewaySimulator::PullAck, pull));
        QVERIFY(syncPool());
        CGatewaySimulator::SDatagram sent;
        QVERIFY(downlinkOut(after, &sent));
        before.sendTxAck(ackBody(QStringLiteral("NONE")), sent.token);
        QVERIFY(syncPool());
        QTest::qWait(150);
        QCOMPARE(recorder->statuses.size(), 0);
        after.sendTxAck(ackBody(QStringLiteral("TOO_LATE")), sent.token);
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("TOO_LARGE_GW_PING_ERR"));
        QTRY_VERIFY(collector->has(QStringLiteral("1 TX_ACKs ignored in the last 0.5 s: not from the address and port "
                                                  "of their gateway's latest PULL_DATA, e.g. [aa555a0000000001 from "
                                                  "127.0.0.1:%1]")
                                       .arg(before.localPort())));
    }

    // A forwarder with tokens of its own whose counter once equals a token given to it (the
    // probe's): its TX_ACK still answers the downlink out, at once, and so does the next one.
    void ownTokensNotTurnedByOneCoincidence()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        uint16_t probeToken = 0;
        QVERIFY(onlineWithOwnTokens(g1, &probeToken));
        QElapsedTimer clock;
        for (int k = 0; k < 2; ++k) {
            CGatewaySimulator::SDatagram sent;
            QVERIFY(downlinkOut(g1, &sent));
            clock.start();
            g1.sendTxAck(ackBody(QStringLiteral("NONE")), k == 0 ? probeToken : uint16_t(sent.token ^ 0x5A5A));
            QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses.size(), k + 1, 1500);
            QVERIFY2(clock.elapsed() < 1000, "the TX_ACK did not end the downlink: its wait did");
            QCOMPARE(recorder->statuses.at(k).word, QStringLiteral("SUCCESS"));
            QTRY_VERIFY(recorder->freed.count(g1.eui()) >= k + 2);
        }
        QCOMPARE(collector->matching(QStringLiteral("does not echo the PULL_RESP token")).size(), 1);
        QVERIFY(!collector->has(QStringLiteral("echoes the PULL_RESP token")));
    }

    // A gateway that echoes tokens: a TX_ACK from it with a token never given to it decides
    // nothing; its echoed answer does. Three such TX_ACKs in a row (a forwarder that stopped
    // echoing) turn it into one with tokens of its own.
    void echoingGatewayReadsOnlyItsTokens()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(bringOnline(g1));
        CGatewaySimulator::SDatagram sent;
        QVERIFY(downlinkOut(g1, &sent));
        g1.sendTxAck(ackBody(QStringLiteral("NONE")), uint16_t(sent.token ^ 0x5A5A));
        QVERIFY(syncPool());
        QTest::qWait(150);
        QCOMPARE(recorder->statuses.size(), 0);
        g1.sendTxAck(ackBody(QStringLiteral("TOO_LATE")), sent.token);
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("TOO_LARGE_GW_PING_ERR"));
        QTRY_VERIFY(recorder->freed.count(g1.eui()) >= 2);

        QVERIFY(downlinkOut(g1, &sent));
        for (int k = 1; k <= CBsHandler::tokenReadingTurnsAfter; ++k) {
            g1.sendTxAck(ackBody(QStringLiteral("NONE")), uint16_t(sent.token ^ (0x5A5A + k)));
            QVERIFY(syncPool());
            QTest::qWait(150);
            QCOMPARE(recorder->statuses.size(), k < CBsHandler::tokenReadingTurnsAfter ? 1 : 2);
        }
        QTRY_COMPARE(recorder->statuses.size(), 2);
        QCOMPARE(recorder->statuses.at(1).word, QStringLiteral("SUCCESS"));
        QTRY_VERIFY(collector->has(QStringLiteral("GW[%1] does not echo the PULL_RESP token").arg(g1.euiText())));
    }

    // A forwarder with tokens of its own; a downlink's TX_ACK comes after its wait, once the next
    // downlink is out: it decides nothing of that one, which gets its own answer.
    void ownTokenLateTxAckDecidesNothingNext()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(onlineWithOwnTokens(g1));
        CGatewaySimulator::SDatagram first;
        QVERIFY(downlinkOut(g1, &first));
        QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses.size(), 1, 8000);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("LATENCY_ERR"));
        // The probe that follows is answered as a forwarder answers one: it has no frequency.
        CGatewaySimulator::SDatagram probe;
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp, -1, 3000, &probe));
        QCOMPARE(txpkOf(probe).value("tmst").toInt(), 1);
        g1.sendTxAck(ackBody(QStringLiteral("TX_FREQ")), uint16_t(probe.token ^ 0x5A5A));
        QTRY_VERIFY(recorder->freed.count(g1.eui()) >= 3);

        CGatewaySimulator::SDatagram second;
        QVERIFY(downlinkOut(g1, &second));
        g1.sendTxAck(ackBody(QStringLiteral("NONE")), uint16_t(first.token ^ 0x5A5A));
        QVERIFY(syncPool());
        QTest::qWait(150);
        QCOMPARE(recorder->statuses.size(), 1);
        g1.sendTxAck(ackBody(QStringLiteral("TOO_LATE")), uint16_t(second.token ^ 0x5A5A));
        QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses.size(), 2, 1500);
        QCOMPARE(recorder->statuses.at(1).word, QStringLiteral("TOO_LARGE_GW_PING_ERR"));
    }

    // A PULL_RESP the socket cannot write (an IPv6 peer of an IPv4 socket): the downlink fails at
    // once, never "SUCCESS" after the TX_ACK wait.
    void unwrittenDownlinkFailsAtOnce()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(bringOnline(g1));
        SDbBsParameters moved;
        moved.id = scalar("SELECT id FROM bs WHERE mac='AA555A0000000001'").toInt();
        moved.mac = QByteArray::fromHex(euiG1);
        moved.hostAddress = QStringLiteral("::1");
        moved.downPort = g1.localPort();
        QMetaObject::invokeMethod(CAllBsHandler::getInstance(), "refreshBsParameters", Qt::QueuedConnection,
                                  Q_ARG(SDbBsParameters, moved));
        QVERIFY(syncPool());
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(downlink(true), {}, dev, QString::fromLatin1(euiG1)),
                 QByteArray::fromHex(euiG1));
        QTRY_COMPARE_WITH_TIMEOUT(recorder->statuses.size(), 1, 5000);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("NO_VACANT_GW"));
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QTRY_VERIFY(collector->has(QStringLiteral("PULL_RESP to GW-AA555A0000000001 not sent")));
    }

    // The better gateway is in time but busy, the other too late for its latency: the attempt is
    // not given up as late; once the busy gateway is free, the downlink goes through it.
    void busyGatewayInTimeIsWaitedFor()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        QVERIFY(addGateway(euiG2));
        CGatewaySimulator g1(euiG1, port);
        CGatewaySimulator g2(euiG2, port);
        QVERIFY(onlineWithStatistic(g1));
        QVERIFY(bringOnline(g2, 1200));
        addSample(g2.euiText(), -5.0, 3);
        QVERIFY(syncPool());
        CAllBsHandler *pool = CAllBsHandler::getInstance();
        const QByteArray other = QByteArray::fromHex("70B3D57ED0000009");
        QCOMPARE(pool->tryToTxPacket(downlink(true), {}, other, QString::fromLatin1(euiG1)), QByteArray::fromHex(euiG1));
        CGatewaySimulator::SDatagram busyWith;
        QVERIFY(nextDownlink(g1, &busyWith));

        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        const LocalQMap heard{{QString::fromLatin1(euiG1), 1000}, {QString::fromLatin1(euiG2), 2000}};
        PF::SPfPrepareTxpk txpk = downlink(false);
        // g2's latency (600 ms each way) puts it 100 ms too late; g1's leaves a second.
        txpk.sendByMs = CLK::monotonicMs() + 1100;
        QCOMPARE(pool->tryToTxPacket(txpk, heard, dev, QString()), QByteArray());
        QVERIFY(syncPool());
        QTest::qWait(100);
        QCOMPARE(recorder->statuses.size(), 0);

        g1.sendTxAck(ackBody(QStringLiteral("NONE")), busyWith.token);
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).dev, other);
        QCOMPARE(pool->tryToTxPacket(txpk, heard, dev, QString()), QByteArray::fromHex(euiG1));
        CGatewaySimulator::SDatagram sent;
        QVERIFY(nextDownlink(g1, &sent));
        QCOMPARE(txpkOf(sent).value("tmst").toVariant().toLongLong(), qint64(1000 + 1000000));
    }

    void txAckResults_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("line");
        QTest::newRow("no body") << QByteArray() << "SUCCESS" << QString();
        QTest::newRow("no error member") << QByteArray("{\"txpk_ack\":{}}") << "SUCCESS" << QString();
        QTest::newRow("NONE") << QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}") << "SUCCESS" << QString();
        QTest::newRow("TOO_EARLY") << QByteArray("{\"txpk_ack\":{\"error\":\"TOO_EARLY\"}}") << "TOO_LARGE_GW_PING_ERR"
                                   << QString();
        QTest::newRow("COLLISION_BEACON") << QByteArray("{\"txpk_ack\":{\"error\":\"COLLISION_BEACON\"}}")
                                          << "BEACON_COLLISION_ERR" << QString();
        QTest::newRow("TX_FREQ") << QByteArray("{\"txpk_ack\":{\"error\":\"TX_FREQ\"}}") << "FREQ_ERR" << QString();
        QTest::newRow("TX_POWER") << QByteArray("{\"txpk_ack\":{\"error\":\"TX_POWER\"}}") << "POWER_ERR" << QString();
        QTest::newRow("unknown word") << QByteArray("{\"txpk_ack\":{\"error\":\"GPS_UNLOCKED\"}}") << "COLLISION_ERR"
                                      << "Unknown state: [GPS_UNLOCKED]";
    }

    void txAckResults()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, result);
        QFETCH(QString, line);
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        QVERIFY(bringOnline(g1));
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(downlink(true), {}, dev, QString::fromLatin1(euiG1)),
                 QByteArray::fromHex(euiG1));
        QVERIFY(g1.waitFor(CGatewaySimulator::PullResp));
        g1.sendTxAck(body);
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).word, result);
        QCOMPARE(recorder->statuses.at(0).dev, dev);
        if (!line.isEmpty())
            QTRY_VERIFY(collector->has(line));
    }

    void removedGatewayReportsNoVacantGateway()
    {
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        QVERIFY(addGateway(euiG2));
        CGatewaySimulator g1(euiG1, port);
        CGatewaySimulator g2(euiG2, port);
        QVERIFY(bringOnline(g1));
        QVERIFY(bringOnline(g2));
        const QByteArray dev = QByteArray::fromHex(devEuiHex);
        QCOMPARE(CAllBsHandler::getInstance()->tryToTxPacket(downlink(true), {}, dev, QString::fromLatin1(euiG1)),
                 QByteArray::fromHex(euiG1));
        recorder->freed.clear();
        QMetaObject::invokeMethod(CAllBsHandler::getInstance(), "removeGwList", Qt::QueuedConnection,
                                  Q_ARG(QStringList, QStringList({QString::fromLatin1(euiG1), QString::fromLatin1(euiG2),
                                                                  QStringLiteral("0102030405060708")})));
        QTRY_COMPARE(recorder->statuses.size(), 1);
        QCOMPARE(recorder->statuses.at(0).word, QStringLiteral("NO_VACANT_GW"));
        QCOMPARE(recorder->statuses.at(0).dev, dev);
        QVERIFY(syncPool());
        // Both handlers are gone; the next datagram makes a new one.
        collector->clear();
        const uint16_t token = g2.sendPushData("{}");
        QVERIFY(g2.waitFor(CGatewaySimulator::PushAck, token));
        QTRY_VERIFY(collector->has(QStringLiteral("GW[aa555a0000000002] is not created yet")));
    }

    void randomDrawsFollowMinimalStandard_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<uint>("seed");
        QTest::newRow("seed 1") << qint64(1) << 1u;
        QTest::newRow("a present-day count") << qint64(1765650000) << 1765650000u;
        QTest::newRow("above 2^31-1") << qint64(4000000000) << uint(4000000000u - 2147483647u);
        QTest::newRow("only the low 32 bits") << (qint64(1) << 32) + 12345 << 12345u;
        // A multiple of the modulus would stop the generator at 0: the seed becomes 1.
        QTest::newRow("multiple of the modulus") << qint64(4294967294) << 1u;
    }

    void randomDrawsFollowMinimalStandard()
    {
        QFETCH(qint64, seconds);
        QFETCH(uint, seed);
        fixedSeedSeconds = seconds;
        CAllBsHandler::seedSeconds = &fixedSeconds;
        QVERIFY(startServer());
        CAllBsHandler *pool = CAllBsHandler::getInstance();

        QList<uint32_t> draws;
        for (int i = 0; i < 9999; ++i)
            draws.append(pool->getRandom());
        // The first output after seeding is discarded.
        uint32_t x = lehmerStep(seed);
        for (int i = 0; i < draws.size(); ++i) {
            x = lehmerStep(x);
            QVERIFY2(draws.at(i) == x, qPrintable(QStringLiteral("draw %1: %2, expected %3").arg(i).arg(draws.at(i)).arg(x)));
            QVERIFY(draws.at(i) >= 1 && draws.at(i) <= 2147483646u);
        }
        if (seed == 1) {
            // Published values of the generator started from 1: its 2nd to 5th outputs, and the
            // 10000th, which the C++ standard gives for minstd_rand0.
            QCOMPARE(draws.mid(0, 4), (QList<uint32_t>{282475249u, 1622650073u, 984943658u, 1144108930u}));
            QCOMPARE(draws.last(), 1043618065u);
        }
    }

    void keepaliveMarksGatewayInactive()
    {
        CBsHandler::keepaliveIntervalMs = 800;
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        const uint16_t token = g1.sendPullData();
        QVERIFY(g1.waitFor(CGatewaySimulator::PullAck, token));
        QTRY_COMPARE(scalar("SELECT active FROM bs WHERE mac='AA555A0000000001'").toInt(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(collector->has(QStringLiteral("GW[AA555A0000000001] is inactive!")), 5000);
        QTRY_COMPARE(scalar("SELECT active FROM bs WHERE mac='AA555A0000000001'").toInt(), 0);
        QCOMPARE(scalar("SELECT latency FROM bs WHERE mac='AA555A0000000001'").toInt(), 30000);
        QCOMPARE(collector->matching(QStringLiteral("is inactive!")).size(), 1);
    }

    // The gateway falls silent while another program holds the database: its row gets the time
    // of the silence, not of the write that runs once the lock is gone.
    void silenceStoredWithItsTime()
    {
        CBsHandler::keepaliveIntervalMs = 800;
        QVERIFY(startServer());
        QVERIFY(addGateway(euiG1));
        CGatewaySimulator g1(euiG1, port);
        const qint64 pulled = QDateTime::currentMSecsSinceEpoch();
        const uint16_t token = g1.sendPullData();
        QVERIFY(g1.waitFor(CGatewaySimulator::PullAck, token));
        QTRY_COMPARE(scalar("SELECT active FROM bs WHERE mac='AA555A0000000001'").toInt(), 1);
        QVERIFY(exec(QStringLiteral("BEGIN IMMEDIATE")));
        QTRY_VERIFY_WITH_TIMEOUT(collector->has(QStringLiteral("Writes to the database fail")), 10000);
        const qint64 waiting = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(exec(QStringLiteral("ROLLBACK")));
        QTRY_VERIFY_WITH_TIMEOUT(collector->has(QStringLiteral("GW[AA555A0000000001] is inactive!")), 10000);
        QCOMPARE(scalar("SELECT active FROM bs WHERE mac='AA555A0000000001'").toInt(), 0);
        // Stored: one keepalive period (300000 ms) before the silence was noticed.
        // The keepalive timer is coarse: it may end up to 5 % early.
        const qint64 silentAt = scalar("SELECT lastonline FROM bs WHERE mac='AA555A0000000001'").toLongLong() + 300000;
        QVERIFY2(silentAt >= pulled + 760 && silentAt <= waiting,
                 qPrintable(QStringLiteral("%1 not in [%2, %3]").arg(silentAt).arg(pulled + 760).arg(waiting)));
    }
};

QTEST_GUILESS_MAIN(TestGatewayLink)
#include "tst_gateway_link.moc"
