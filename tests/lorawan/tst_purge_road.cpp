// The daily maintenance on a large packet table, end to end: while the running server purges and
// defragments its database, a registered gateway is still acknowledged at once and a confirmed
// uplink still gets its downlink in RX1.
#include "class_a_frames.h"

#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QTime>
#include <QUuid>
#include <QtTest>

using namespace ZTEST;

namespace {

const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray gwEui = QByteArray::fromHex("AA555A0000000035");
constexpr qint64 dayMs = 86400000;
constexpr int devices = 1000;
constexpr int expiredPerDevice = 300;
constexpr int recentPerDevice = 100;

// -1 when the statement fails or has no row.
qint64 scalar(QSqlDatabase &db, const QString &sql)
{
    const QVariant v = sqlValue(db, sql);
    return v.isValid() ? v.toLongLong() : -1;
}

}  // namespace

class TestPurgeRoad : public QObject
{
    Q_OBJECT
private slots:
    void radioServedDuringMaintenance();

private:
    bool settings(const QString &taskTime)
    {
        return server.writeSettings({{"host/udpPort", QString::number(port)},
                                     {"host/ip", "127.0.0.1"},
                                     {"database/taskOptimizationTime", taskTime}});
    }

    CServerProcess server;
    uint16_t port = 0;
};

void TestPurgeRoad::radioServedDuringMaintenance()
{
    QVERIFY(server.isValid());
    port = CServerProcess::freeUdpPort();
    // A first start makes the database; its maintenance is hours away.
    QVERIFY(settings(QTime::currentTime().addSecs(-3600).toString(QStringLiteral("hh:mm:ss"))));
    QVERIFY(server.start());
    QVERIFY(server.waitUntilUdpOpen());
    QCOMPARE(server.stop(), 0);

    // A large packet table: 1000 devices kept 30 days, each with 300 packets of 60 days ago and
    // 100 of yesterday; the gateway and a class A device of the test.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const uint32_t devAddr = 0x26013500;
    const QString devEui = QStringLiteral("0000000000003501");
    const QString fillConnection = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), fillConnection);
        db.setDatabaseName(server.filePath(QStringLiteral("server.db")));
        QVERIFY(db.open());
        QVERIFY(sqlExec(db, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < %1) "
                                        "INSERT INTO devices (deveui, datastorageperiod) SELECT printf(%2, x), 30 FROM c")
                                 .arg(devices - 1)
                                 .arg(QStringLiteral("'%016X'"))));
        const int perDevice = expiredPerDevice + recentPerDevice;
        QVERIFY(sqlExec(db, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < %1) "
                                        "INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, "
                                        "port, ack, direction, status) SELECT x'0102', 'AA555A0000000101', "
                                        "printf(%6, x % %2), -90, 5.5, 868100000, 7, "
                                        "CASE WHEN x / %2 < %3 THEN %4 ELSE %5 END - x, x, 1, 0, 0, 'SUCCESS' FROM c")
                                 .arg(devices * perDevice - 1)
                                 .arg(devices)
                                 .arg(expiredPerDevice)
                                 .arg(now - 60 * dayMs)
                                 .arg(now - dayMs)
                                 .arg(QStringLiteral("'%016X'"))));
        QVERIFY(sqlExec(db, QStringLiteral("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)"),
                     {QString::fromLatin1(gwEui.toHex().toUpper())}));
        QVERIFY(sqlExec(db,
                     QStringLiteral("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, "
                                    "fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                                    "VALUES (?, ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)"),
                     {devEui, devAddr, keys.nwk, keys.app}));
        QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata")),
                 qint64(devices) * (expiredPerDevice + recentPerDevice));
        db.close();
    }
    QSqlDatabase::removeDatabase(fillConnection);

    // Second start: the maintenance runs some seconds later, with its defragmentation (the
    // countdown is at its last day).
    {
        QFile tmp(server.filePath(QStringLiteral("tmpsettings.conf")));
        QVERIFY(tmp.open(QIODevice::WriteOnly));
        tmp.write("[common]\ncounter1=1\n");
    }
    QVERIFY(settings(QTime::currentTime().addSecs(12).toString(QStringLiteral("hh:mm:ss"))));
    QVERIFY(server.start());
    QVERIFY(server.waitUntilUdpOpen());

    CGatewaySimulator gw(gwEui, port);
    {
        const uint16_t token = gw.sendPullData();
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, token, 10000));
        CGatewaySimulator::SDatagram probe;
        QVERIFY(gw.waitFor(CGatewaySimulator::PullResp, -1, 10000, &probe));
        const int from = server.lineCount();
        gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), probe.token);
        QVERIFY(server.waitForLine(QStringLiteral(">> %1 | LATENCY ").arg(gw.euiText()), 10000, from) >= 0);
        gw.drain(50);
    }

    // The same keep-alives before the maintenance, for comparison in the output.
    QList<qint64> idleAcks;
    for (int i = 0; i < 10 && !server.hasLine(QStringLiteral("Database optimization started!")); ++i) {
        QElapsedTimer clock;
        clock.start();
        const uint16_t token = gw.sendPullData();
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, token, 5000));
        idleAcks << clock.elapsed();
        QTest::qWait(20);
        server.poll();
    }
    const int started = server.waitForLine(QStringLiteral("Database optimization started!"), 120000);
    QVERIFY(started >= 0);

    // The gateway's keep-alives while the purge runs: each acknowledged well within 100 ms.
    qint64 longestAckMs = 0;
    QList<qint64> purgeAcks;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer clock;
        clock.start();
        const uint16_t token = gw.sendPullData();
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, token, 5000));
        purgeAcks << clock.elapsed();
        longestAckMs = qMax(longestAckMs, clock.elapsed());
        QTest::qWait(20);
    }
    qInfo() << "PULL_ACK after (ms) before the maintenance:" << idleAcks << "during the purge:" << purgeAcks;
    // A confirmed uplink: its acknowledgement goes out in RX1, one second after the uplink.
    const uint32_t tmst = 7000000;
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x80, devAddr, 0x00, 1, 2, QByteArray("purge"), keys), 5.0, tmst)}));
    CGatewaySimulator::SDatagram resp;
    QVERIFY(gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &resp));
    server.poll();
    // All of it happened while the purge ran.
    QVERIFY2(!server.hasLine(QStringLiteral("Database optimization ended!"), started),
             "the purge ended before the radio checks; the table is too small for this machine");
    QVERIFY2(longestAckMs < 100, qPrintable(QStringLiteral("PULL_ACK after %1 ms").arg(longestAckMs)));
    const QJsonObject txpk = QJsonDocument::fromJson(resp.body).object().value(QStringLiteral("txpk")).toObject();
    QCOMPARE(txpk.value(QStringLiteral("tmst")).toVariant().toULongLong(), quint64(tmst) + 1000000);
    const SDownlink down =
        readDownlink(QByteArray::fromBase64(txpk.value(QStringLiteral("data")).toString().toLatin1()), keys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.devAddr, devAddr);
    QVERIFY(down.fCtrl & 0x20);
    gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), resp.token);

    // The maintenance ends as before: every expired packet gone, one line per device, then the
    // defragmentation.
    const int ended = server.waitForLine(QStringLiteral("Database optimization ended!"), 300000, started);
    QVERIFY(ended >= 0);
    QVERIFY(server.waitForLine(QStringLiteral("Database defragmentation ended!"), 120000, ended) >= 0);
    // The test's own device keeps its packets 365 days (the default).
    const QStringList lines = server.matching(QStringLiteral("OPTIMIZE_DB_INFO: for device ["), started);
    QCOMPARE(lines.size(), devices + 1);
    QCOMPARE(lines.filter(QStringLiteral("] has been deleted [%1] data packets. Days[30]").arg(expiredPerDevice)).size(),
             devices);
    QCOMPARE(lines.filter(QStringLiteral("for device [%1] has been deleted [0] data packets. Days[365]").arg(devEui)).size(),
             1);
    QCOMPARE(server.countLines(QStringLiteral("Database defragmentation started! Stay Awhile and Wait"), ended), 1);
    QCOMPARE(server.countLines(QStringLiteral("Database defragmentation ended!"), ended), 1);
    QCOMPARE(server.countLines(QStringLiteral("Invalid SQL request"), started), 0);
    QCOMPARE(server.stop(), 0);

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString());
    db.setDatabaseName(server.filePath(QStringLiteral("server.db")));
    QVERIFY(db.open());
    QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE port = 1")), qint64(devices) * recentPerDevice);
    QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE port = 1 AND time < %1").arg(now - 30 * dayMs)),
             0);
    QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui = '%1' AND direction = 0").arg(devEui)),
             1);
    QCOMPARE(scalar(db, QStringLiteral("PRAGMA auto_vacuum")), 2);
    db.close();
}

QTEST_MAIN(TestPurgeRoad)
#include "tst_purge_road.moc"
