// The daily maintenance on PostgreSQL and MariaDB over a packet table of a million rows, end to
// end, while a simulated gateway's traffic goes on and other sessions hold locks on what the
// maintenance touches: one holds some expired packets of a device (the purge would delete them),
// one has read the packet table in a transaction it keeps open (a table rebuild must wait for it).
// The maintenance waits for neither of them in a way that the radio side sees: no line says that
// the database does not answer or that writes fail, confirmed uplinks are answered in RX1 all
// along, every uplink is stored, and once the locks are gone what they held is purged and rebuilt.
// Frames are built with OpenSSL.
#include "class_a_frames.h"

#include "../db/db_test_support.h"

#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/progress_wait.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QTime>
#include <QUuid>
#include <QtTest>

#include <algorithm>
#include <functional>

using namespace ZTEST;

namespace {

const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray gwEui = QByteArray::fromHex("AA555A0000000071");
constexpr qint64 dayMs = 86400000;

// The packet table: a million rows of purgeDevices devices kept 30 days. Rows 0 .. deletedRows - 1
// were deleted since the last defragmentation (the test deletes them before the server starts),
// the next expiredRows are expired and purged by the maintenance, the others are of yesterday.
constexpr int purgeDevices = 1000;
constexpr int tableRows = 1000000;
constexpr int deletedRows = 300000;
constexpr int expiredRows = 50000;
constexpr int expiredPerDevice = expiredRows / purgeDevices;
// The device whose expired packets another session holds.
constexpr int lockedDevice = 7;
// How long each lock is held after the stage of the maintenance that meets it has begun: longer
// than the wait after which a statement counts as unanswered (1.25 s on PostgreSQL, 2 s on MariaDB).
constexpr int holdMs = 4000;

// The traffic: trafficDevices ABP devices, one uplink each per second, every fourth confirmed.
constexpr int trafficDevices = 20;
constexpr int uplinksPerSecond = 20;
constexpr int confirmedEvery = 4;
constexpr uint32_t firstAddr = 0x26017000;
constexpr uint32_t rx1DelayUs = 1000000;

// Waits on the maintenance go on while it moves, however slow the disk.
constexpr int stallMs = 120000;
constexpr int ceilingMs = 900000;

QString trafficEui(int i)
{
    return QStringLiteral("00000000AB00%1").arg(i, 4, 16, QLatin1Char('0')).toUpper();
}

QString purgeEui(int i)
{
    return QStringLiteral("%1").arg(i, 16, 16, QLatin1Char('0')).toUpper();
}

qint64 scalar(QSqlDatabase &db, const QString &sql, const QVariantList &bind = {})
{
    const QVariant v = sqlValue(db, sql, bind);
    return v.isValid() ? v.toLongLong() : -1;
}

// One uplink of the traffic and what came of it.
struct SUplink
{
    int device = 0;
    uint32_t fcnt = 0;
    bool confirmed = false;
    uint32_t tmst = 0;
    qint64 sentUs = 0;
    bool acked = false;
    int answers = 0;
    bool answerOk = false;  // its downlink acknowledges it, with a good MIC
    qint64 answerUs = -1;
};

// A gateway that hears the traffic devices at a steady rate, as a packet forwarder does: PUSH_DATA
// for each uplink, PULL_DATA every five seconds, a TX_ACK for every PULL_RESP.
class CTraffic
{
public:
    explicit CTraffic(CGatewaySimulator &gateway) : gw(gateway) { clock.start(); }

    // Sends the uplinks that are due (until stopSending) and takes what the server sent; call it often.
    void pump()
    {
        const qint64 dueCount = clock.elapsed() * uplinksPerSecond / 1000;
        while (sending && uplinks.size() < dueCount)
            send();
        if (!sincePull.isValid() || sincePull.elapsed() >= 5000) {
            gw.sendPullData();
            sincePull.start();
        }
        for (const CGatewaySimulator::SDatagram &d : gw.drain()) {
            if (d.type == CGatewaySimulator::PushAck) {
                const int n = byToken.take(d.token) - 1;
                if (n >= 0)
                    uplinks[n].acked = true;
            } else if (d.type == CGatewaySimulator::PullResp) {
                const STxpk txpk = txpkOf(d);
                txAck(gw, d.token);
                if (!isLatencyProbe(txpk))
                    takeDownlink(txpk, d.arrivalUs);
            }
        }
    }

    void stopSending() { sending = false; }
    // Every uplink acknowledged, every confirmed one answered.
    bool allAnswered() const
    {
        return std::all_of(uplinks.cbegin(), uplinks.cend(),
                           [](const SUplink &u) { return u.acked && (!u.confirmed || u.answers > 0); });
    }
    // The uplinks sent from `first` on.
    QList<SUplink> since(int first) const { return uplinks.mid(first); }
    int count() const { return int(uplinks.size()); }
    int otherDownlinks = 0;

private:
    void send()
    {
        const int n = int(uplinks.size());
        SUplink u;
        u.device = n % trafficDevices;
        u.fcnt = uint32_t(n / trafficDevices + 1);
        u.confirmed = n % confirmedEvery == 0;
        u.tmst = 5000000 + uint32_t(n) * 5000;
        const QByteArray phy = dataUplink(u.confirmed ? 0x80 : 0x40, firstAddr + uint32_t(u.device), 0x00, u.fcnt, 1,
                                          QByteArray::number(n), keys);
        u.sentUs = CGatewaySimulator::monotonicUs();
        const uint16_t token = gw.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 5.0, u.tmst)}));
        byToken.insert(token, n + 1);
        byTmst.insert(u.tmst + rx1DelayUs, n + 1);
        uplinks.append(u);
    }

    void takeDownlink(const STxpk &txpk, qint64 arrivalUs)
    {
        const int n = byTmst.value(uint32_t(txpk.txpk.value(QStringLiteral("tmst")).toInteger()), 0) - 1;
        if (n < 0 || txpk.phy.size() < 12) {
            ++otherDownlinks;
            return;
        }
        SUplink &u = uplinks[n];
        const uint16_t fCnt = uint16_t(uint8_t(txpk.phy.at(6)) | (uint8_t(txpk.phy.at(7)) << 8));
        const SDownlink down = readDownlink(txpk.phy, keys, fCnt);
        if (u.answers++ == 0) {
            u.answerUs = arrivalUs;
            u.answerOk = down.micOk && down.devAddr == firstAddr + uint32_t(u.device) && (down.fCtrl & 0x20);
        }
    }

    CGatewaySimulator &gw;
    bool sending = true;
    QElapsedTimer clock;
    QElapsedTimer sincePull;
    QList<SUplink> uplinks;
    QHash<uint16_t, int> byToken;  // PUSH_DATA token -> uplink + 1
    QHash<uint32_t, int> byTmst;   // RX1 tmst -> uplink + 1
};

}  // namespace

class TestMaintenanceLocks : public QObject
{
    Q_OBJECT
private slots:
    void maintenanceWaitsForNoLock_data();
    void maintenanceWaitsForNoLock();
    void cleanup();

private:
    bool settings(const QString &taskTime)
    {
        QList<QPair<QString, QString>> all{{"host/udpPort", QString::number(port)},
                                           {"host/ip", "127.0.0.1"},
                                           {"database/taskOptimizationTime", taskTime}};
        return server.writeSettings(all + externalSettingPairs(external, dbName));
    }
    void fillPacketTable(bool pg, bool my, qint64 now);
    // MariaDB: the deleted rows' pages are free once its purge has caught up; the maintenance
    // rebuilds only a table with a quarter of it free.
    void waitUntilFreeSpaceShows();
    // Waits for `fragment` from line `from` on while the traffic goes on and the maintenance moves;
    // `then` runs each time round (the locks' release).
    int waitForLine(const QString &fragment, int from, const std::function<void()> &then = {});

    CServerProcess server;
    uint16_t port = 0;
    SServer external;
    QString dbName;
    CTraffic *traffic = nullptr;
};

void TestMaintenanceLocks::maintenanceWaitsForNoLock_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("postgres") << QStringLiteral("POSTGRESQL");
    QTest::newRow("mariadb") << QStringLiteral("MYSQL");
}

void TestMaintenanceLocks::cleanup()
{
    traffic = nullptr;
    server.stop();
    if (!dbName.isEmpty())
        dropDatabases(external, {dbName});
    dbName.clear();
}

void TestMaintenanceLocks::fillPacketTable(bool pg, bool my, qint64 now)
{
    QSqlDatabase db = openDirect(external, dbName);
    QVERIFY(db.isOpen());
    auto numbers = [&](int n) {
        return pg ? QStringLiteral("WITH c(x) AS (SELECT generate_series(0, %1)) ").arg(n - 1)
                  : QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < %1) ")
                        .arg(n - 1);
    };
    auto eui = [&](const QString &x) {
        return pg ? QStringLiteral("lpad(upper(to_hex(%1)), 16, '0')").arg(x)
                  : QStringLiteral("LPAD(HEX(%1), 16, '0')").arg(x);
    };
    if (my)
        QVERIFY(sqlExec(db, QStringLiteral("SET SESSION max_recursive_iterations = %1").arg(tableRows)));
    // MariaDB takes the WITH after the INSERT, PostgreSQL before it.
    auto insert = [&](int n, const QString &into, const QString &select) {
        return my ? into + numbers(n) + select : numbers(n) + into + select;
    };
    QVERIFY(sqlExec(db, insert(purgeDevices, QStringLiteral("INSERT INTO devices (deveui, datastorageperiod) "),
                               QStringLiteral("SELECT %1, 30 FROM c").arg(eui(QStringLiteral("x"))))));
    // Port 2 marks the rows deleted before the maintenance.
    const QString expired = QString::number(now - 60 * dayMs);
    const QString recent = QString::number(now - dayMs);
    QVERIFY(sqlExec(db, insert(tableRows,
                               QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, "
                                              "fcntup, port, ack, direction, status) "),
                               QStringLiteral("SELECT %1, 'AA555A0000000101', %2, -90, 5.5, 868100000, 7, "
                                              "CASE WHEN x < %3 THEN %4 ELSE %5 END - x, x, "
                                              "CASE WHEN x < %6 THEN 2 ELSE 1 END, 0, 0, 'SUCCESS' FROM c")
                                   .arg(pg ? QStringLiteral("decode('0102', 'hex')") : QStringLiteral("x'0102'"),
                                        eui(QStringLiteral("x % ") + QString::number(purgeDevices)))
                                   .arg(deletedRows + expiredRows)
                                   .arg(expired, recent)
                                   .arg(deletedRows))));
    QVERIFY(sqlExec(db, QStringLiteral("DELETE FROM rawdata WHERE port = 2")));
    QVERIFY(sqlExec(db, QStringLiteral("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)"),
                    {QString::fromLatin1(gwEui.toHex().toUpper())}));
    QVERIFY(insertAbpDevices(db, trafficDevices, &trafficEui, firstAddr, keys.nwk, keys.app));
    QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata")), qint64(tableRows - deletedRows));
    closeDirect(db);
}

void TestMaintenanceLocks::waitUntilFreeSpaceShows()
{
    QSqlDatabase db = openDirect(external, dbName);
    QVERIFY(db.isOpen());
    const QString share = QStringLiteral("SELECT ROUND(100 * DATA_FREE / (DATA_LENGTH + INDEX_LENGTH)) FROM "
                                         "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                                         "TABLE_NAME = 'rawdata'");
    qint64 percent = -1;
    const SProgressOutcome outcome = waitWhileProgressing(
        [&] {
            percent = scalar(db, share);
            return percent >= 30;
        },
        [&] { return QString::number(percent); }, {stallMs, ceilingMs, 1000});
    closeDirect(db);
    QVERIFY2(outcome.done, qPrintable(outcome.verdict()));
}

int TestMaintenanceLocks::waitForLine(const QString &fragment, int from, const std::function<void()> &then)
{
    SProgressOutcome outcome;
    // The maintenance moves as long as it writes lines of its own (the traffic's do not count).
    int scanned = from;
    int moves = 0;
    const int found = waitForLineWhileProgressing(
        server, fragment, from,
        [&] {
            traffic->pump();
            if (then)
                then();
            const QStringList lines = server.lines();
            for (; scanned < lines.size(); ++scanned)
                for (const char *own : {"OPTIMIZE_DB_INFO", "Database optimization", "Database defragmentation",
                                        "Defragmentation"})
                    if (lines.at(scanned).contains(QLatin1String(own))) {
                        ++moves;
                        break;
                    }
            return QString::number(moves);
        },
        {stallMs, ceilingMs, 20}, &outcome);
    if (found < 0)
        qWarning().noquote() << fragment << outcome.verdict();
    return found;
}

void TestMaintenanceLocks::maintenanceWaitsForNoLock()
{
    QFETCH(QString, type);
    QVERIFY(server.isValid());
    external = ZTEST::server(type);
    ZTEST_REQUIRE_SERVER(external);
    dbName = QStringLiteral("zelo_mlock_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const bool pg = type == QLatin1String("POSTGRESQL");
    const bool my = !pg;
    port = CServerProcess::freeUdpPort();
    for (const char *name : {"server.db", "server.db-wal", "server.db-shm", "tmpsettings.conf"})
        QFile::remove(server.filePath(QString::fromLatin1(name)));

    // A first start makes the database; its maintenance is hours away.
    QVERIFY(settings(QTime::currentTime().addSecs(-3600).toString(QStringLiteral("hh:mm:ss"))));
    QElapsedTimer firstStart;
    firstStart.start();
    QVERIFY(server.start());
    QVERIFY(waitUntilUdpOpenWhileProgressing(server));
    const qint64 firstStartMs = firstStart.elapsed();
    QCOMPARE(server.stop(), 0);

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    fillPacketTable(pg, my, now);
    if (QTest::currentTestFailed())
        return;
    if (my) {
        waitUntilFreeSpaceShows();
        if (QTest::currentTestFailed())
            return;
    }

    // The start: the maintenance runs some seconds later, with its defragmentation (the countdown
    // is at its last day); its moment must still lie ahead once the start has armed its timer.
    {
        QFile tmp(server.filePath(QStringLiteral("tmpsettings.conf")));
        QVERIFY(tmp.open(QIODevice::WriteOnly));
        tmp.write("[common]\ncounter1=1\n");
    }
    const int startMarginS = qMax(8, int(3 * firstStartMs / 1000) + 3);
    QVERIFY(settings(QTime::currentTime().addSecs(startMarginS).toString(QStringLiteral("hh:mm:ss"))));
    QVERIFY(server.start());
    QVERIFY(waitUntilUdpOpenWhileProgressing(server));

    // The other sessions: one holds the locked device's expired packets, one has read the packet
    // table and keeps its transaction open.
    const qint64 cut = now - 30 * dayMs;
    QSqlDatabase rowHolder = openDirect(external, dbName);
    QSqlDatabase readHolder = openDirect(external, dbName);
    bool rowsHeld = false;
    bool tableHeld = false;
    const auto closeHolders = qScopeGuard([&] {
        if (rowsHeld)
            rowHolder.rollback();
        if (tableHeld)
            readHolder.rollback();
        closeDirect(rowHolder);
        closeDirect(readHolder);
    });
    if (my)
        for (QSqlDatabase *db : {&rowHolder, &readHolder})
            QVERIFY(sqlExec(*db, QStringLiteral("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED")));
    rowsHeld = rowHolder.transaction();
    QVERIFY(rowsHeld);
    QCOMPARE(sqlQuery(rowHolder, QStringLiteral("SELECT time FROM rawdata WHERE deveui = ? AND time < ? FOR UPDATE"),
                      {purgeEui(lockedDevice), cut})
                 .size(),
             expiredPerDevice);
    tableHeld = readHolder.transaction();
    QVERIFY(tableHeld);
    QVERIFY(scalar(readHolder, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui = ?"),
                   {purgeEui(lockedDevice)}) > 0);

    CGatewaySimulator gw(gwEui, port);
    QVERIFY(bringOnline(gw, server));
    CTraffic radio(gw);
    traffic = &radio;

    const int started = waitForLine(QStringLiteral("Database optimization started!"), 0);
    QVERIFY(started >= 0);
    const int firstDuring = radio.count();
    QElapsedTimer sinceStarted;
    sinceStarted.start();
    const int purged = waitForLine(QStringLiteral("Database optimization ended!"), started, [&] {
        if (rowsHeld && sinceStarted.elapsed() >= holdMs) {
            rowsHeld = false;
            rowHolder.rollback();
        }
    });
    QVERIFY(purged >= 0);
    const int defragmenting = waitForLine(QStringLiteral("Database defragmentation started!"), purged);
    QVERIFY(defragmenting >= 0);
    QElapsedTimer sinceDefragmenting;
    sinceDefragmenting.start();
    const int ended = waitForLine(QStringLiteral("Database defragmentation ended!"), defragmenting, [&] {
        if (rowsHeld && sinceStarted.elapsed() >= holdMs) {
            rowsHeld = false;
            rowHolder.rollback();
        }
        if (tableHeld && sinceDefragmenting.elapsed() >= holdMs) {
            tableHeld = false;
            readHolder.rollback();
        }
    });
    QVERIFY(ended >= 0);
    const int lastDuring = radio.count();
    qInfo().noquote() << QStringLiteral("the purge %1 s, the defragmentation %2 s")
                             .arg((sinceStarted.elapsed() - sinceDefragmenting.elapsed()) / 1000.0, 0, 'f', 1)
                             .arg(sinceDefragmenting.elapsed() / 1000.0, 0, 'f', 1);
    for (const QString &line : server.matching(QStringLiteral("Defragmentation"), started) +
                                   server.matching(QStringLiteral("Database optimization:"), started))
        qInfo().noquote() << line;
    // The answers to the last uplinks come within their RX1 delay.
    radio.stopSending();
    QElapsedTimer after;
    after.start();
    while (!radio.allAnswered() && after.elapsed() < 5000) {
        radio.pump();
        QTest::qWait(20);
    }

    // Neither lock made the database look silent or writes fail.
    server.poll();
    for (const QString &line : {QStringLiteral("not answering"), QStringLiteral("Writes to the database fail"),
                                QStringLiteral("lock held by another session"), QStringLiteral("Invalid SQL request")})
        QVERIFY2(!server.hasLine(line), qPrintable(server.matching(line).join(QLatin1Char('\n'))));

    // The radio side was served as always: every uplink acknowledged, every confirmed one of the
    // maintenance answered in its RX1 window.
    const QList<SUplink> during = radio.since(firstDuring).mid(0, lastDuring - firstDuring);
    int confirmed = 0;
    QStringList late;
    for (const SUplink &u : during) {
        if (!u.confirmed)
            continue;
        ++confirmed;
        if (u.answers != 1 || !u.answerOk || u.answerUs - u.sentUs > qint64(rx1DelayUs))
            late << QStringLiteral("%1/%2: %3 answers, %4 us")
                        .arg(trafficEui(u.device))
                        .arg(u.fcnt)
                        .arg(u.answers)
                        .arg(u.answerUs < 0 ? -1 : u.answerUs - u.sentUs);
    }
    qInfo().noquote() << QStringLiteral("the maintenance: %1 uplinks, %2 confirmed, %3 not answered in RX1")
                             .arg(during.size())
                             .arg(confirmed)
                             .arg(late.size());
    QVERIFY(confirmed > 0);
    QVERIFY2(late.isEmpty(), qPrintable(late.join(QStringLiteral("; "))));
    const QList<SUplink> all = radio.since(0);
    QVERIFY(std::all_of(all.cbegin(), all.cend(), [](const SUplink &u) { return u.acked; }));

    // What the locks held was done once they were gone: every device's expired packets purged,
    // and on MariaDB the packet table rebuilt.
    const QStringList purgeLines = server.matching(QStringLiteral("OPTIMIZE_DB_INFO: for device ["), started);
    QCOMPARE(purgeLines.filter(QStringLiteral("] has been deleted [%1] data packets. Days[30]").arg(expiredPerDevice)).size(),
             purgeDevices);
    QCOMPARE(purgeLines.filter(QStringLiteral("[%1]").arg(purgeEui(lockedDevice))).size(), 1);
    QCOMPARE(server.countLines(QStringLiteral("Database defragmentation ended!"), defragmenting), 1);
    QSqlDatabase db = openDirect(external, dbName);
    QVERIFY(db.isOpen());
    QCOMPARE(scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui = ? AND time < ?"),
                    {purgeEui(lockedDevice), cut}),
             0);
    if (my)
        QVERIFY(scalar(db, QStringLiteral("SELECT 100 * DATA_FREE / (DATA_LENGTH + INDEX_LENGTH) FROM "
                                          "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                                          "TABLE_NAME = 'rawdata'")) < 25);
    // Every uplink of the traffic is stored, once.
    const QString stored = QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui LIKE '00000000AB00%' AND direction = 0");
    QTRY_COMPARE_WITH_TIMEOUT(scalar(db, stored), qint64(radio.count()), 20000);
    closeDirect(db);
    traffic = nullptr;
    QCOMPARE(server.stop(), 0);
}

QTEST_MAIN(TestMaintenanceLocks)
#include "tst_maintenance_locks.moc"
