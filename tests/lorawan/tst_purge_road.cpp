// The daily maintenance on a large packet table, end to end on SQLite, PostgreSQL and MariaDB:
// while the running server purges and defragments its database, a registered gateway is still
// acknowledged at once, a confirmed uplink still gets its downlink in RX1 and a class C device's
// queued downlink still goes out at once.
#include "class_a_frames.h"

#include "../db/db_test_support.h"

#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/progress_wait.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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
// The purge and the defragmentation take as long as the disk makes them: the test waits while
// they move and fails only when nothing moved for this long. The ceilings stay below the
// function limit CTest gives the test (QTEST_FUNCTION_TIMEOUT, tests/lorawan/CMakeLists.txt).
constexpr int stallMs = 120000;
constexpr int purgeCeilingMs = 1500000;
constexpr int defragmentationCeilingMs = 600000;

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
    void radioServedDuringMaintenance_data();
    void radioServedDuringMaintenance();
    void cleanup();

private:
    // A confirmed uplink of the test's device: its acknowledgement goes out in RX1, one second
    // after the uplink.
    void confirmedInRx1(CGatewaySimulator &gw, uint32_t devAddr, uint32_t fcnt, uint32_t tmst)
    {
        gw.sendPushData(CGatewaySimulator::rxpkJson(
            {CGatewaySimulator::rxpkEntry(dataUplink(0x80, devAddr, 0x00, fcnt, 2, QByteArray("purge"), keys), 5.0, tmst)}));
        CGatewaySimulator::SDatagram resp;
        QVERIFY(gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &resp));
        const QJsonObject txpk = QJsonDocument::fromJson(resp.body).object().value(QStringLiteral("txpk")).toObject();
        QCOMPARE(txpk.value(QStringLiteral("tmst")).toVariant().toULongLong(), quint64(tmst) + 1000000);
        const SDownlink down =
            readDownlink(QByteArray::fromBase64(txpk.value(QStringLiteral("data")).toString().toLatin1()), keys, fcnt);
        QVERIFY(down.micOk);
        QCOMPARE(down.devAddr, devAddr);
        QVERIFY(down.fCtrl & 0x20);
        gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), resp.token);
    }

    // An uplink of the class C device opens its session; a downlink queued for it then goes out at
    // once (found by the session's lookups of queued data), with the next downlink counter.
    void classCQueuedGoesOut(CGatewaySimulator &gw, const QString &eui, uint32_t devAddr, uint32_t fcntUp,
                             uint32_t fcntDown, const QByteArray &payload)
    {
        gw.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(
            dataUplink(0x40, devAddr, 0x00, fcntUp, 3, QByteArray("c"), keys), 5.0, 3000000 + fcntUp)}));
        {
            QSqlDatabase db = openDb();
            const QString uplinks =
                QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui = '%1' AND direction = 0").arg(eui);
            QVERIFY(QTest::qWaitFor([&] { return scalar(db, uplinks) >= fcntUp; }, 10000));
            QVERIFY(sqlExec(db, QStringLiteral("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) "
                                               "VALUES (?, ?, ?, 5, 0, '')"),
                            {eui, qint64(fcntDown), QString::fromLatin1(payload.toHex())}));
            closeDirect(db);
        }
        const STxpk resp = pullResp(gw, 8000);
        QVERIFY2(resp.ok, "no class C downlink");
        QCOMPARE(resp.txpk.value(QStringLiteral("imme")).toBool(), true);
        const SDownlink down = readDownlink(resp.phy, keys, fcntDown);
        QVERIFY(down.micOk);
        QCOMPARE(down.devAddr, devAddr);
        QCOMPARE(down.fCnt, uint16_t(fcntDown));
        QCOMPARE(down.payload, payload);
        gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), resp.token);
        // Its row is stored after the TX_ACK: the test goes on only once it is there.
        QSqlDatabase db = openDb();
        const QString downlinks =
            QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui = '%1' AND direction = 1").arg(eui);
        QVERIFY(QTest::qWaitFor([&] { return scalar(db, downlinks) >= fcntUp; }, 10000));
        closeDirect(db);
    }

    bool settings(const QString &taskTime)
    {
        QList<QPair<QString, QString>> all{{"host/udpPort", QString::number(port)},
                                           {"host/ip", "127.0.0.1"},
                                           {"database/taskOptimizationTime", taskTime}};
        if (!dbName.isEmpty())
            all += externalSettingPairs(external, dbName);
        return server.writeSettings(all);
    }
    // The test's own connection to the server's database: its server.db, or the external one.
    QSqlDatabase openDb()
    {
        if (!dbName.isEmpty())
            return openDirect(external, dbName);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString());
        db.setDatabaseName(server.filePath(QStringLiteral("server.db")));
        db.open();
        return db;
    }

    // While the test waits on the maintenance the gateway lives on as a packet forwarder does: a
    // keep-alive every ten seconds (after five minutes without one the server would take it for
    // gone) and a TX_ACK for any downlink.
    void keepGatewayAlive(CGatewaySimulator &gw, QElapsedTimer &sinceKeepAlive)
    {
        for (const CGatewaySimulator::SDatagram &d : gw.drain())
            if (d.type == CGatewaySimulator::PullResp)
                gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), d.token);
        if (sinceKeepAlive.elapsed() >= 10000) {
            gw.sendPullData();
            sinceKeepAlive.restart();
        }
    }
    // How far the purge is: the devices done and the packets left.
    QString purgeProgress(QSqlDatabase &db, int started)
    {
        return QStringLiteral("%1 devices done, %2 packets left")
            .arg(server.countLines(QStringLiteral("OPTIMIZE_DB_INFO: for device ["), started))
            .arg(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata")));
    }
    // How far the defragmentation is, by what each backend shows of it without waiting on it:
    // PostgreSQL's progress of its VACUUM, MariaDB's stage of its OPTIMIZE TABLE and the sizes of
    // the database's tablespaces (a rebuild writes a new one), SQLite's files (its incremental
    // vacuum writes them in steps).
    QString defragmentationProgress(QSqlDatabase &db, bool pg, bool my)
    {
        QStringList parts;
        if (pg) {
            for (const QVariantList &row :
                 sqlQuery(db, QStringLiteral("SELECT relid, phase, heap_blks_scanned, heap_blks_vacuumed, "
                                             "index_vacuum_count, num_dead_tuples FROM pg_stat_progress_vacuum "
                                             "WHERE datname = current_database()")))
                for (const QVariant &v : row)
                    parts << v.toString();
        } else if (my) {
            for (const QString &sql :
                 {QStringLiteral("SELECT STAGE, MAX_STAGE, PROGRESS FROM information_schema.PROCESSLIST "
                                 "WHERE DB = DATABASE() AND INFO LIKE 'OPTIMIZE%'"),
                  QStringLiteral("SELECT NAME, FILE_SIZE, ALLOCATED_SIZE FROM information_schema.INNODB_SYS_TABLESPACES "
                                 "WHERE NAME LIKE CONCAT(DATABASE(), '/%') ORDER BY NAME")})
                for (const QVariantList &row : sqlQuery(db, sql))
                    for (const QVariant &v : row)
                        parts << v.toString();
        } else {
            for (const char *name : {"server.db", "server.db-wal"}) {
                const QFileInfo file(server.filePath(QString::fromLatin1(name)));
                parts << QStringLiteral("%1 %2 %3")
                             .arg(QString::fromLatin1(name))
                             .arg(file.size())
                             .arg(file.lastModified().toMSecsSinceEpoch());
            }
        }
        return parts.join(QLatin1Char(' '));
    }

    CServerProcess server;
    uint16_t port = 0;
    SServer external;
    QString dbName;
};

void TestPurgeRoad::radioServedDuringMaintenance_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("sqlite") << QStringLiteral("SQLITE");
    QTest::newRow("postgres") << QStringLiteral("POSTGRESQL");
    QTest::newRow("mariadb") << QStringLiteral("MYSQL");
}

void TestPurgeRoad::cleanup()
{
    server.stop();
    if (!dbName.isEmpty())
        dropDatabases(external, {dbName});
    dbName.clear();
}

void TestPurgeRoad::radioServedDuringMaintenance()
{
    QFETCH(QString, type);
    QVERIFY(server.isValid());
    if (type != QLatin1String("SQLITE")) {
        external = ZTEST::server(type);
        ZTEST_REQUIRE_SERVER(external);
        dbName = QStringLiteral("zelo_purge_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    }
    const bool pg = type == QLatin1String("POSTGRESQL");
    const bool my = type == QLatin1String("MYSQL");
    port = CServerProcess::freeUdpPort();
    // A server.db of an earlier row would be copied into a new external database at the start.
    for (const char *name : {"server.db", "server.db-wal", "server.db-shm", "tmpsettings.conf"})
        QFile::remove(server.filePath(QString::fromLatin1(name)));
    // A first start makes the database; its maintenance is hours away.
    QVERIFY(settings(QTime::currentTime().addSecs(-3600).toString(QStringLiteral("hh:mm:ss"))));
    QVERIFY(server.start());
    QVERIFY(waitUntilUdpOpenWhileProgressing(server));
    QCOMPARE(server.stop(), 0);

    // A large packet table: 1000 devices kept 30 days, each with 300 packets of 60 days ago and
    // 100 of yesterday; the gateway and a class A device of the test.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const uint32_t devAddr = 0x26013500;
    const QString devEui = QStringLiteral("0000000000003501");
    const uint32_t classCAddr = 0x26013600;
    const QString classCEui = QStringLiteral("0000000000003601");
    {
        QSqlDatabase db = openDb();
        QVERIFY(db.isOpen());
        // The numbers 0 .. n-1, a device's EUI of one, a blob and a whole quotient in each dialect.
        auto numbers = [&](int n) {
            return pg ? QStringLiteral("WITH c(x) AS (SELECT generate_series(0, %1)) ").arg(n - 1)
                      : QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < %1) ")
                            .arg(n - 1);
        };
        auto eui = [&](const QString &x) {
            return pg ? QStringLiteral("lpad(upper(to_hex(%1)), 16, '0')").arg(x)
                   : my ? QStringLiteral("LPAD(HEX(%1), 16, '0')").arg(x)
                        : QStringLiteral("printf('%1', %2)").arg(QStringLiteral("%016X"), x);
        };
        const QString blob = pg ? QStringLiteral("decode('0102', 'hex')") : QStringLiteral("x'0102'");
        const QString div = my ? QStringLiteral(" DIV ") : QStringLiteral(" / ");
        if (my)
            QVERIFY(sqlExec(db, QStringLiteral("SET SESSION max_recursive_iterations = 1000000")));
        // MariaDB takes the WITH after the INSERT, the others before it.
        auto insert = [&](int n, const QString &into, const QString &select) {
            return my ? into + numbers(n) + select : numbers(n) + into + select;
        };
        QVERIFY(sqlExec(db, insert(devices, QStringLiteral("INSERT INTO devices (deveui, datastorageperiod) "),
                                   QStringLiteral("SELECT %1, 30 FROM c").arg(eui(QStringLiteral("x"))))));
        const int perDevice = expiredPerDevice + recentPerDevice;
        QVERIFY(sqlExec(db, insert(devices * perDevice,
                                   QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, "
                                                  "fcntup, port, ack, direction, status) "),
                                // One pass: the format of printf() holds a '%'.
                                QStringLiteral("SELECT %1, 'AA555A0000000101', %2, -90, 5.5, 868100000, 7, "
                                               "CASE WHEN x%3%4 < %5 THEN %6 ELSE %7 END - x, x, 1, 0, 0, 'SUCCESS' FROM c")
                                    .arg(blob, eui(QStringLiteral("x % ") + QString::number(devices)), div,
                                         QString::number(devices), QString::number(expiredPerDevice),
                                         QString::number(now - 60 * dayMs), QString::number(now - dayMs)))));
        QVERIFY(sqlExec(db, QStringLiteral("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)"),
                     {QString::fromLatin1(gwEui.toHex().toUpper())}));
        QVERIFY(sqlExec(db,
                     QStringLiteral("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, "
                                    "fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                                    "VALUES (?, ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)"),
                     {devEui, devAddr, keys.nwk, keys.app}));
        QVERIFY(sqlExec(db,
                     QStringLiteral("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, "
                                    "fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower, lastactivatside, "
                                    "usedownqueue, reactiontime) "
                                    "VALUES (?, ?, ?, ?, 3, 1, 0, 10, 1, 2, 0, 869525000, 255, 0, 0, 0)"),
                     {classCEui, classCAddr, keys.nwk, keys.app}));
        QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata")),
                 qint64(devices) * (expiredPerDevice + recentPerDevice));
        closeDirect(db);
    }

    // A start on the large database, its maintenance hours away, shows how long such a start
    // takes on this disk right now.
    QVERIFY(settings(QTime::currentTime().addSecs(-3600).toString(QStringLiteral("hh:mm:ss"))));
    QElapsedTimer largeStart;
    largeStart.start();
    QVERIFY(server.start());
    QVERIFY(waitUntilUdpOpenWhileProgressing(server));
    const qint64 largeStartMs = largeStart.elapsed();
    QCOMPARE(server.stop(), 0);

    // The real start: the maintenance runs some seconds later, with its defragmentation (the
    // countdown is at its last day); its moment must still lie ahead once the start has armed the
    // timer, so the margin grows with the length of the start before.
    {
        QFile tmp(server.filePath(QStringLiteral("tmpsettings.conf")));
        QVERIFY(tmp.open(QIODevice::WriteOnly));
        tmp.write("[common]\ncounter1=1\n");
    }
    const int startMarginS = qMax(12, int(2 * largeStartMs / 1000) + 2);
    QVERIFY(settings(QTime::currentTime().addSecs(startMarginS).toString(QStringLiteral("hh:mm:ss"))));
    QElapsedTimer realStart;
    realStart.start();
    QVERIFY(server.start());
    QVERIFY(waitUntilUdpOpenWhileProgressing(server));
    // Each start has armed its timer once its UDP socket is open.
    qInfo().noquote() << QStringLiteral("the start before %1 ms, the real start %2 ms, margin %3 s")
                             .arg(largeStartMs)
                             .arg(realStart.elapsed())
                             .arg(startMarginS);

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
    const int started = server.waitForLine(QStringLiteral("Database optimization started!"), startMarginS * 1000 + 120000);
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
    confirmedInRx1(gw, devAddr, 1, 7000000);
    if (QTest::currentTestFailed())
        return;
    classCQueuedGoesOut(gw, classCEui, classCAddr, 1, 11, QByteArray::fromHex("c1a55c01"));
    if (QTest::currentTestFailed())
        return;
    // All of it happened while the purge ran.
    server.poll();
    QVERIFY2(!server.hasLine(QStringLiteral("Database optimization ended!"), started),
             "the purge ended before the radio checks; the table is too small for this machine");
    QVERIFY2(longestAckMs < 100, qPrintable(QStringLiteral("PULL_ACK after %1 ms").arg(longestAckMs)));

    // The maintenance ends as before: every expired packet gone, one line per device, then the
    // defragmentation, with the radio side served meanwhile as well (on the database servers it
    // rebuilds or vacuums the packet table of the 100,000 packets left).
    int ended = -1;
    QElapsedTimer sinceKeepAlive;
    sinceKeepAlive.start();
    {
        QSqlDatabase db = openDb();
        SProgressOutcome purge;
        ended = waitForLineWhileProgressing(
            server, QStringLiteral("Database optimization ended!"), started,
            [&] {
                keepGatewayAlive(gw, sinceKeepAlive);
                return purgeProgress(db, started);
            },
            {stallMs, purgeCeilingMs, 1000}, &purge);
        closeDirect(db);
        qInfo().noquote() << "the purge:" << purge.verdict();
        QVERIFY2(ended >= 0, qPrintable(purge.verdict()));
    }
    QVERIFY(server.waitForLine(QStringLiteral("Database defragmentation started! Stay Awhile and Wait"), 120000, ended) >= 0);
    QElapsedTimer ackClock;
    ackClock.start();
    const uint16_t defragToken = gw.sendPullData();
    QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, defragToken, 5000));
    QVERIFY2(ackClock.elapsed() < 100, qPrintable(QStringLiteral("PULL_ACK after %1 ms").arg(ackClock.elapsed())));
    confirmedInRx1(gw, devAddr, 2, 9000000);
    if (QTest::currentTestFailed())
        return;
    classCQueuedGoesOut(gw, classCEui, classCAddr, 2, 12, QByteArray::fromHex("c1a55c02"));
    if (QTest::currentTestFailed())
        return;
    server.poll();
    qInfo() << "the defragmentation still ran at the second downlink:"
            << !server.hasLine(QStringLiteral("Database defragmentation ended!"), ended);
    {
        QSqlDatabase db = openDb();
        SProgressOutcome defragmentation;
        const int defragmented = waitForLineWhileProgressing(
            server, QStringLiteral("Database defragmentation ended!"), ended,
            [&] {
                keepGatewayAlive(gw, sinceKeepAlive);
                return defragmentationProgress(db, pg, my);
            },
            {stallMs, defragmentationCeilingMs, 1000}, &defragmentation);
        closeDirect(db);
        qInfo().noquote() << "the defragmentation:" << defragmentation.verdict();
        QVERIFY2(defragmented >= 0, qPrintable(defragmentation.verdict()));
    }
    // The test's own device keeps its packets 365 days (the default).
    const QStringList lines = server.matching(QStringLiteral("OPTIMIZE_DB_INFO: for device ["), started);
    QCOMPARE(lines.size(), devices + 2);
    QCOMPARE(lines.filter(QStringLiteral("] has been deleted [%1] data packets. Days[30]").arg(expiredPerDevice)).size(),
             devices);
    for (const QString &eui : {devEui, classCEui})
        QCOMPARE(lines.filter(QStringLiteral("for device [%1] has been deleted [0] data packets. Days[365]").arg(eui)).size(),
                 1);
    QCOMPARE(server.countLines(QStringLiteral("Database defragmentation started! Stay Awhile and Wait"), ended), 1);
    QCOMPARE(server.countLines(QStringLiteral("Database defragmentation ended!"), ended), 1);
    QCOMPARE(server.countLines(QStringLiteral("Invalid SQL request"), started), 0);
    QCOMPARE(server.stop(), 0);

    QSqlDatabase db = openDb();
    QVERIFY(db.isOpen());
    QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE port = 1")), qint64(devices) * recentPerDevice);
    QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE port = 1 AND time < %1").arg(now - 30 * dayMs)),
             0);
    QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui = '%1' AND direction = 0").arg(devEui)),
             2);
    for (int direction : {0, 1})
        QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui = '%1' AND direction = %2")
                                .arg(classCEui)
                                .arg(direction)),
                 2);
    if (!pg && !my)
        QCOMPARE(scalar(db, QStringLiteral("PRAGMA auto_vacuum")), 2);
    closeDirect(db);
}

QTEST_MAIN(TestPurgeRoad)
#include "tst_purge_road.moc"
