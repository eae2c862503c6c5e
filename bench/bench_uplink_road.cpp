// The end-to-end uplink road: the real zelo-server as a child process, G simulated gateways on
// loopback and M ABP devices; 1 to 3 copies per uplink, 10 % confirmed, 5 % with a LinkCheckReq
// (both owe a downlink). Reports stored uplinks/s and gateway datagrams/s, PUSH_ACK p50/p99, the
// owed downlinks in RX1, RX2 or lost with their lateness against the RX1 deadline, uplinks stored
// twice, the uplinks the database queue turned away, the gateways' latency as stored at the end, CPU
// per server thread and memory. Frames are built with OpenSSL. Runs in the main thread, without
// event loop.
//
//   bench_uplink_road [--gateways G] [--devices M] [--rate R] [--seconds S] [--smoke]
//                     [--backend sqlite|postgresql|mysql] [--join-storm] [--copies C] [--flood F]
//                     [--flood-before-start] [--confirmed-from S]
// PostgreSQL comes from the ZELO_TEST_PG_* variables, MariaDB from ZELO_TEST_MYSQL_*.
// PULL_RESPs that reach the gateway (by its system's receive stamp) less than 30 ms before their
// tmst count as too late; the smallest margin is shown.
// --join-storm: OTAA devices each join once (R joins/s for S s, half heard by two gateways),
// then send one confirmed uplink with their new keys (bench_join_storm.cpp).
// --copies: every uplink heard by C gateways (default 1 to 3 at random).
// --confirmed-from: from S s of the load on every uplink is confirmed, before it none is (and none
// carries a LinkCheckReq); 0 confirms them all. Reports the confirmed uplinks stored and answered in
// RX1 with their margins, the database thread's CPU per uplink and the database queue's deepest
// point (the line of the server at its stop).
// --flood: F PULL_DATA/s from random gateway EUIs beside the load (a spoofed-gateway flood, sent
// from a thread of its own); reports what the server answered them and its "unknown GwID" lines.
// --flood-before-start: the flood begins before the server starts (the server is restarted under
// it once the gateways are registered); each gateway's first PULL_DATA must then be acknowledged
// within its usual wait, and the time it took is shown.
#include "bench_join_storm.h"
#include "lorawan/class_a_frames.h"
#include "support/gateway_flood.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ZTEST;

namespace {

const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
constexpr uint32_t firstAddress = 0x26030000;

struct SOptions
{
    int gateways = 10;
    int devices = 1000;
    double rate = 200;  // uplinks per second offered
    int seconds = 20;
    QString backend = QStringLiteral("sqlite");
    int copies = 0;    // 0: 1 to 3 at random
    double flood = 0;  // spoofed PULL_DATA per second
    bool floodBeforeStart = false;
    double confirmedFrom = -1;  // < 0: 10 % confirmed and 5 % with a LinkCheckReq throughout
};

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readAll().trimmed()).section(QLatin1Char(' '), 0, 2);
}

struct SOwed
{
    qint64 sentUs = 0;
    uint32_t tmst = 0;
    bool confirmed = false;
};

struct SThreadCpu
{
    QString name;
    double seconds = 0;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// utime + stime of every thread of `pid`, by thread id.
QHash<QString, SThreadCpu> threadCpu(qint64 pid)
{
    QHash<QString, SThreadCpu> out;
    const double tick = 100.0;  // USER_HZ on Linux
    const QDir dir(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(dir.filePath(tid + QStringLiteral("/stat")));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = f.readAll();
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (open < 0 || close < 0 || rest.size() < 13)
            continue;
        out.insert(tid, {QString::fromUtf8(line.mid(open + 1, close - open - 1)),
                         (rest.at(11).toDouble() + rest.at(12).toDouble()) / tick});
    }
    return out;
}

QString statusValue(qint64 pid, const char *key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return QString::fromLatin1(line.mid(qstrlen(key))).simplified();
    return QString();
}

bool exec(QSqlDatabase &db, const QString &sql, const QVariantList &bind = {})
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        std::fprintf(stderr, "prepare: %s\n", qPrintable(q.lastError().text()));
        return false;
    }
    for (const QVariant &v : bind)
        q.addBindValue(v);
    if (!q.exec()) {
        std::fprintf(stderr, "exec: %s\n", qPrintable(q.lastError().text()));
        return false;
    }
    return true;
}

qint64 count(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    return q.exec(sql) && q.next() ? q.value(0).toLongLong() : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({{"gateways", "Simulated gateways.", "G", "10"},
                       {"devices", "ABP devices.", "M", "1000"},
                       {"rate", "Uplinks per second offered.", "R", "200"},
                       {"seconds", "Length of the load.", "S", "20"},
                       {"backend", "sqlite, postgresql or mysql.", "name", "sqlite"},
                       {"join-storm", "Joins of OTAA devices instead of ABP uplinks."},
                       {"copies", "Gateways hearing each uplink (0: 1 to 3 at random).", "C", "0"},
                       {"flood", "Spoofed PULL_DATA per second from random gateway EUIs.", "F", "0"},
                       {"flood-before-start", "The flood begins before the server starts (a restart under it)."},
                       {"confirmed-from", "From S s on every uplink is confirmed, before it none.", "S", "-1"},
                       {"smoke", "A few seconds with 2 gateways and 50 devices."}});
    parser.process(app);
    SOptions o;
    o.gateways = std::max(1, parser.value("gateways").toInt());
    o.devices = std::max(1, parser.value("devices").toInt());
    o.rate = std::max(1.0, parser.value("rate").toDouble());
    o.seconds = std::max(1, parser.value("seconds").toInt());
    o.backend = parser.value("backend");
    o.copies = std::max(0, parser.value("copies").toInt());
    o.flood = std::max(0.0, parser.value("flood").toDouble());
    o.floodBeforeStart = parser.isSet("flood-before-start");
    o.confirmedFrom = parser.value("confirmed-from").toDouble();
    if (parser.isSet("smoke")) {
        o.gateways = 2;
        o.devices = 50;
        o.rate = 15;
        o.seconds = 3;
    }
    // A device sends again only after its previous downlink can have gone (RX2 at 2 s).
    const double deviceIntervalS = o.devices / o.rate;
    if (deviceIntervalS < 3.0)
        std::fprintf(stderr, "warning: each device sends every %.2f s; fewer than 3 s overlaps its sessions\n",
                     deviceIntervalS);

    CServerProcess server;
    const uint16_t port = CServerProcess::freeUdpPort();
    QList<QPair<QString, QString>> settings = {{"host/udpPort", QString::number(port)},
                                               {"host/ip", "127.0.0.1"},
                                               {"console/maxMsgLevel", "4"}};
    // A database of its own on the test PostgreSQL server, made by the server and dropped at the end.
    const QString pgName = QStringLiteral("zelo_bench_road_%1").arg(QCoreApplication::applicationPid());
    const bool pg = o.backend == QLatin1String("postgresql");
    const bool mysql = o.backend == QLatin1String("mysql");
    if (!pg && !mysql && o.backend != QLatin1String("sqlite")) {
        std::fprintf(stderr, "unknown backend %s\n", qPrintable(o.backend));
        return 2;
    }
    // The server's variables of the chosen server backend.
    const QString envPrefix = mysql ? QStringLiteral("ZELO_TEST_MYSQL_") : QStringLiteral("ZELO_TEST_PG_");
    const auto envValue = [&envPrefix](const char *name) { return qEnvironmentVariable(qPrintable(envPrefix + QLatin1String(name))); };
    const auto &env = envValue;
    if (pg || mysql) {
        settings += {{"external_db/useExternalDb", "1"},
                     {"external_db/typeExternalDb", pg ? "POSTGRESQL" : "MYSQL"},
                     {"external_db/nameExternalDb", pgName},
                     {"external_db/ipExternalDb", envValue("HOST")},
                     {"external_db/portExternalDb", envValue("PORT")},
                     {"external_db/userExternalDb", envValue("USER")},
                     {"external_db/passwordExternalDb", envValue("PASSWORD")}};
    }
    if (!server.writeSettings(settings) || !server.start() || !server.waitUntilUdpOpen()) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }

    const auto pgConnection = [&](const QString &name) {
        QSqlDatabase c = QSqlDatabase::addDatabase(mysql ? QStringLiteral("QMYSQL") : QStringLiteral("QPSQL"),
                                                   QUuid::createUuid().toString());
        c.setHostName(envValue("HOST"));
        c.setPort(envValue("PORT").toInt());
        c.setUserName(envValue("USER"));
        c.setPassword(envValue("PASSWORD"));
        c.setDatabaseName(name);
        return c;
    };
    const auto dropExternal = [&]() {
        QSqlDatabase admin = pgConnection(env("DB"));
        if (admin.open())
            QSqlQuery(admin).exec(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(pgName));
    };
    QSqlDatabase db;
    if (pg || mysql) {
        // The schema is ready once the devices table answers.
        db = pgConnection(pgName);
        for (int i = 0; i < 100 && !(db.open() && QSqlQuery(db).exec("SELECT COUNT(*) FROM devices")); ++i) {
            db.close();
            server.poll();
            QThread::msleep(200);
        }
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString());
        db.setDatabaseName(server.filePath(QStringLiteral("server.db")));
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
    }
    if (!db.open()) {
        std::fprintf(stderr, "database: %s\n", qPrintable(db.lastError().text()));
        return 1;
    }
    if (parser.isSet("join-storm")) {
        const bool ok = runJoinStorm(server, db, port, o.backend, std::max(1, parser.isSet("gateways") ? o.gateways : 4),
                                     parser.isSet("rate") ? o.rate : 400.0, parser.isSet("seconds") ? o.seconds : 20);
        db.close();
        const int rc = server.stop();
        if (pg || mysql)
            dropExternal();
        return ok && rc == 0 ? 0 : 1;
    }

    // Fixture: gateways and ABP devices, one transaction.
    std::vector<QByteArray> gwEuis;
    db.transaction();
    for (int g = 0; g < o.gateways; ++g) {
        gwEuis.push_back(QByteArray::fromHex(QByteArray::number(0xBB00000000000000ULL + uint64_t(g), 16)));
        exec(db, "INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)",
             {QString::fromLatin1(gwEuis.back().toHex().toUpper())});
    }
    for (int d = 0; d < o.devices; ++d) {
        exec(db,
             "INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, fcntdown, "
             "rx1delay, rx2delay, rx2dr, rx2freq, lastpower, chanmask) VALUES (?, ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, "
             "869525000, 14, 7)",
             {QStringLiteral("00000000%1").arg(d, 8, 16, QLatin1Char('0')).toUpper(), firstAddress + uint32_t(d),
              keys.nwk, keys.app});
    }
    db.commit();

    CGatewayFlood flood(port, o.flood);
    QElapsedTimer sinceRestart;
    if (o.floodBeforeStart && o.flood > 0) {
        // A restart under the flood: the gateways registered above are known before the socket opens.
        if (server.stop() != 0) {
            std::fprintf(stderr, "the server did not stop\n");
            return 1;
        }
        flood.start();
        QThread::msleep(500);
        sinceRestart.start();
        if (!server.start() || !server.waitUntilUdpOpen()) {
            std::fprintf(stderr, "the server did not start again under the flood\n");
            return 1;
        }
        std::printf("restart under the flood: UDP socket open %lld ms after the start\n",
                    qint64(sinceRestart.elapsed()));
    }

    std::vector<std::unique_ptr<CGatewaySimulator>> gws;
    std::vector<double> firstAckMs;
    for (int g = 0; g < o.gateways; ++g) {
        gws.push_back(std::make_unique<CGatewaySimulator>(gwEuis[size_t(g)], port));
        CGatewaySimulator &gw = *gws.back();
        QElapsedTimer waited;
        waited.start();
        const uint16_t token = gw.sendPullData();
        if (!gw.waitFor(CGatewaySimulator::PullAck, token)) {
            std::fprintf(stderr, "gateway %d: no PULL_ACK\n", g);
            return 1;
        }
        firstAckMs.push_back(double(waited.nsecsElapsed()) / 1e6);
        CGatewaySimulator::SDatagram probe;
        if (gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe))
            gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), probe.token);
    }
    QThread::msleep(300);
    for (auto &gw : gws)
        gw->drain(0);
    server.poll();

    const qint64 pid = server.pid();
    const QHash<QString, SThreadCpu> cpuBefore = threadCpu(pid);
    const qint64 storedBefore = count(db, "SELECT COUNT(*) FROM rawdata WHERE direction=0");

    QRandomGenerator random(18);
    std::vector<uint32_t> fcnt(size_t(o.devices), 0);
    QHash<quint64, qint64> pushSent;        // gateway index << 16 | token -> send time (us)
    QHash<uint32_t, SOwed> owed;            // device address -> the uplink that owes a downlink
    std::vector<double> pushAckMs, rx1LatenessMs;
    qint64 datagrams = 0, uplinks = 0, owedCount = 0, inRx1 = 0, inRx2 = 0, otherWindow = 0;
    qint64 confirmedCount = 0, confirmedInRx1 = 0;
    std::vector<double> confirmedMarginMs;  // RX1 PULL_RESPs of confirmed uplinks: tmst - arrival
    QSet<QPair<uint32_t, uint32_t>> confirmedSent;  // device address, counter
    qint64 pullResps = 0, tooLate = 0;  // PULL_RESPs of the devices; those less than 30 ms before their tmst
    qint64 tooLateAsRead = 0;           // the same, by the moment this loop read them
    qint64 smallestMarginUs = std::numeric_limits<qint64>::max();
    qint64 tooLateInRx2 = 0;  // of those too late, the owed downlinks sent in RX2
    int nextDevice = 0;
    const QString loadAtStart = loadAverage();
    const QString unknownLine = QStringLiteral("invalid or unknown GwID");
    const int linesBefore = server.lineCount();
    flood.start();

    QElapsedTimer clock;
    clock.start();
    const auto nowUs = [&clock] { return clock.nsecsElapsed() / 1000; };
    const auto pollAll = [&] {
        for (size_t g = 0; g < gws.size(); ++g) {
            for (const CGatewaySimulator::SDatagram &d : gws[g]->drain(0)) {
                if (d.type == CGatewaySimulator::PushAck) {
                    const auto it = pushSent.find(quint64(g) << 16 | d.token);
                    if (it != pushSent.end()) {
                        pushAckMs.push_back(double(nowUs() - it.value()) / 1000.0);
                        pushSent.erase(it);
                    }
                } else if (d.type == CGatewaySimulator::PullResp) {
                    // When the gateway's system received it: this loop, busy sending uplinks, may
                    // read it later, which a packet forwarder of its own would not.
                    const qint64 readUs = nowUs();
                    const qint64 arrived = readUs - (CGatewaySimulator::monotonicUs() - d.arrivalUs);
                    const QJsonObject txpk = QJsonDocument::fromJson(d.body).object().value("txpk").toObject();
                    const QByteArray phy = QByteArray::fromBase64(txpk.value("data").toString().toLatin1());
                    gws[g]->sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), d.token);
                    ++datagrams;
                    if (phy.size() < 5)
                        continue;
                    const qint64 marginUs = qint64(txpk.value("tmst").toDouble()) - arrived;
                    const auto *b = reinterpret_cast<const uint8_t *>(phy.constData());
                    const uint32_t addr = b[1] | b[2] << 8 | b[3] << 16 | uint32_t(b[4]) << 24;
                    if (addr - firstAddress < uint32_t(o.devices) && !txpk.value("imme").toBool()) {
                        // The gateways' tmst runs on this clock (microseconds).
                        ++pullResps;
                        smallestMarginUs = std::min(smallestMarginUs, marginUs);
                        if (marginUs < 30000)
                            ++tooLate;
                        if (qint64(txpk.value("tmst").toDouble()) - readUs < 30000)
                            ++tooLateAsRead;
                    }
                    const auto it = owed.find(addr);
                    if (it == owed.end())
                        continue;
                    const qint64 offset = qint64(txpk.value("tmst").toDouble()) - qint64(it->tmst);
                    if (offset == 1000000) {
                        ++inRx1;
                        if (it->confirmed && arrived <= qint64(txpk.value("tmst").toDouble()) - 30000)
                            ++confirmedInRx1;
                        if (it->confirmed)
                            confirmedMarginMs.push_back(double(marginUs) / 1000.0);
                    }
                    else if (offset == 2000000)
                        ++inRx2, tooLateInRx2 += marginUs < 30000 ? 1 : 0;
                    else
                        ++otherWindow;
                    // The RX1 window opens 1 s after the uplink left the device (its send time here).
                    rx1LatenessMs.push_back(double(arrived - it->sentUs - 1000000) / 1000.0);
                    owed.erase(it);
                }
            }
        }
        server.poll();
    };

    const qint64 loadUs = qint64(o.seconds) * 1000000;
    const double periodUs = 1e6 / o.rate;
    qint64 nextPullUs = 5000000;
    while (nowUs() < loadUs) {
        const qint64 due = qint64(double(uplinks) * periodUs);
        if (nowUs() >= due) {
            const int d = nextDevice;
            nextDevice = (nextDevice + 1) % o.devices;
            const uint32_t addr = firstAddress + uint32_t(d);
            const uint32_t f = ++fcnt[size_t(d)];
            const double roll = random.generateDouble();
            const bool phased = o.confirmedFrom >= 0;
            const bool confirmed = phased ? nowUs() >= qint64(o.confirmedFrom * 1e6) : roll < 0.10;
            const bool mac = !phased && roll >= 0.10 && roll < 0.15;
            if (confirmed)
                confirmedSent.insert({addr, f});
            const QByteArray phy = dataUplink(confirmed ? 0x80 : 0x40, addr, 0x00, f, 1, QByteArray("bench-payload"),
                                              keys, mac ? QByteArray::fromHex("02") : QByteArray());
            const int copies = std::min(o.gateways, o.copies > 0 ? o.copies : 1 + int(random.bounded(3)));
            const int first = int(random.bounded(o.gateways));
            const uint32_t tmst = uint32_t(nowUs());
            for (int c = 0; c < copies; ++c) {
                const size_t g = size_t((first + c) % o.gateways);
                const QByteArray json = CGatewaySimulator::rxpkJson(
                    {CGatewaySimulator::rxpkEntry(phy, 5.0 - c, tmst, 868.1, 7, -60 - 5 * c)});
                const uint16_t token = gws[g]->sendPushData(json);
                pushSent.insert(quint64(g) << 16 | token, nowUs());
                ++datagrams;
            }
            if (confirmed || mac) {
                owed.insert(addr, {nowUs(), tmst, confirmed});
                confirmedCount += confirmed ? 1 : 0;
                ++owedCount;
            }
            ++uplinks;
        }
        if (nowUs() >= nextPullUs) {
            for (auto &gw : gws)
                gw->sendPullData();
            datagrams += qint64(gws.size());
            nextPullUs += 5000000;
        }
        pollAll();
        if (nowUs() < qint64(double(uplinks) * periodUs))
            QThread::usleep(200);
    }
    const double offeredSeconds = double(nowUs()) / 1e6;
    flood.stop();
    const QString loadAtEnd = loadAverage();
    // Late downlinks and the store catch up.
    QElapsedTimer settle;
    settle.start();
    qint64 stored = 0, lastStored = -1;
    qint64 lastChangeUs = nowUs();
    qint64 nextSampleMs = 0;
    while (settle.elapsed() < 30000) {
        pollAll();
        QThread::msleep(20);
        if (settle.elapsed() >= nextSampleMs) {
            nextSampleMs = settle.elapsed() + 500;
            stored = count(db, "SELECT COUNT(*) FROM rawdata WHERE direction=0") - storedBefore;
            if (stored != lastStored) {
                lastStored = stored;
                lastChangeUs = nowUs();
            } else if (stored >= uplinks && owed.isEmpty()) {
                break;
            } else if (nowUs() - lastChangeUs > 4000000 && settle.elapsed() > 4000) {
                break;
            }
        }
    }
    stored = count(db, "SELECT COUNT(*) FROM rawdata WHERE direction=0") - storedBefore;
    const double storeSeconds = double(lastChangeUs) / 1e6;
    const qint64 storedTwice = count(db, "SELECT COUNT(*) FROM (SELECT deveui, fcntup FROM rawdata WHERE direction=0 "
                                         "GROUP BY deveui, fcntup HAVING COUNT(*) > 1) d");
    qint64 confirmedStored = 0;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!confirmedSent.isEmpty() && q.exec(QStringLiteral("SELECT deveui, fcntup FROM rawdata WHERE direction=0")))
            while (q.next()) {
                const uint32_t addr = firstAddress + q.value(0).toString().right(8).toUInt(nullptr, 16);
                confirmedStored += confirmedSent.contains({addr, q.value(1).toUInt()}) ? 1 : 0;
            }
    }
    // What the server believes of its gateways' latency at the end (each set to 100 ms above): on
    // loopback the network adds well under a millisecond, the rest would be the server's own queues.
    std::vector<qint64> latencies;
    {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("SELECT latency FROM bs WHERE mac LIKE 'BB%'")))
            while (q.next())
                latencies.push_back(q.value(0).toLongLong());
        std::sort(latencies.begin(), latencies.end());
    }
    // The server totals the uplinks it turned away once per interval: the last total after the load.
    const QString turnedAwayLine = QStringLiteral("Uplinks turned away at the database queue: ");
    server.poll();
    if (server.countLines(turnedAwayLine) > 0)
        server.waitForLine(turnedAwayLine, 11000, server.lineCount());
    const QStringList turnedAwayLines = server.matching(turnedAwayLine);
    const QString lastTurnedAway = turnedAwayLines.isEmpty() ? QString() : turnedAwayLines.last();
    const qsizetype totalsAt = lastTurnedAway.indexOf(QStringLiteral("since start "));
    const QString turnedAwayTotals = totalsAt < 0 ? QStringLiteral("none turned away") : lastTurnedAway.mid(totalsAt);
    const qint64 lateResp = std::count_if(rx1LatenessMs.begin(), rx1LatenessMs.end(), [](double ms) { return ms > -30; });
    const QHash<QString, SThreadCpu> cpuAfter = threadCpu(pid);
    // The radio side's database worker(s), and the deepest point of the database queue.
    double dbThreadCpu = 0;
    for (auto it = cpuAfter.cbegin(); it != cpuAfter.cend(); ++it)
        if (it->name.startsWith(QLatin1String("zelo-db-main")))
            dbThreadCpu += it->seconds - cpuBefore.value(it.key()).seconds;
    std::printf("backend %s, %d gateways, %d devices, %.0f uplinks/s offered for %.1f s, %s copies\n",
                qPrintable(o.backend), o.gateways, o.devices, o.rate, offeredSeconds,
                o.copies > 0 ? qPrintable(QString::number(o.copies)) : "1-3");
    std::printf("load average           %s at the start, %s at the end of the load\n", qPrintable(loadAtStart),
                qPrintable(loadAtEnd));
    if (o.floodBeforeStart && o.flood > 0)
        std::printf("first PULL_ACK         after the restart under the flood: p50 %.2f ms, max %.2f ms\n",
                    percentile(firstAckMs, 0.5), *std::max_element(firstAckMs.begin(), firstAckMs.end()));
    if (o.flood > 0) {
        qint64 unknownBytes = 0;
        const QStringList unknownLines = server.matching(unknownLine, linesBefore);
        for (const QString &line : unknownLines)
            unknownBytes += line.size() + 1;
        std::printf("spoofed PULL_DATA      %lld sent (%.0f/s), %lld answered; %d \"%s\" lines (%lld bytes)\n",
                    static_cast<long long>(flood.sentCount()),
                    double(flood.sentCount()) / std::max(1e-3, flood.seconds()),
                    static_cast<long long>(flood.answeredCount()),
                    int(unknownLines.size()), qPrintable(unknownLine), unknownBytes);
        for (int i = 0; i < std::min<int>(3, int(unknownLines.size())); ++i)
            std::printf("  %s\n", qPrintable(unknownLines.at(i).left(300)));
        // The interval totals, added up: how the refused datagrams were refused.
        static const QRegularExpression totals(QStringLiteral(
            "(\\d+) datagrams refused in the last [0-9.]+ s \\((\\d+) found unknown, (\\d+) refused from the memory "
            "of unknown gateways, (\\d+) not checked as too many checks waited, (\\d+) waiting"));
        qint64 sums[5] = {};
        int totalLines = 0;
        for (const QString &line : unknownLines) {
            const QRegularExpressionMatch m = totals.match(line);
            if (!m.hasMatch())
                continue;
            ++totalLines;
            for (int k = 0; k < 5; ++k)
                sums[k] += m.captured(k + 1).toLongLong();
        }
        std::printf("  %d totals lines: %lld refused (%lld found unknown by a check, %lld from the memory of unknown "
                    "gateways, %lld not checked, %lld waiting for plug-and-play)\n",
                    totalLines, sums[0], sums[1], sums[2], sums[3], sums[4]);
    }
    std::printf("uplinks sent           %lld (%lld gateway datagrams, %.0f/s)\n", uplinks, datagrams,
                double(datagrams) / offeredSeconds);
    std::printf("uplinks stored         %lld (%.1f %%), %.0f/s until the store caught up at %.1f s\n", stored,
                uplinks ? 100.0 * double(stored) / double(uplinks) : 0.0, double(stored) / storeSeconds, storeSeconds);
    std::printf("PUSH_ACK               %zu, p50 %.2f ms, p99 %.2f ms, missing %lld\n", pushAckMs.size(),
                percentile(pushAckMs, 0.5), percentile(pushAckMs, 0.99), qint64(pushSent.size()));
    std::printf("owed downlinks         %lld: RX1 %lld, RX2 %lld, other %lld, lost %lld (confirmed: %lld of %lld "
                "in RX1)\n",
                owedCount, inRx1, inRx2, otherWindow, qint64(owed.size()), confirmedInRx1, confirmedCount);
    std::printf("PULL_RESP too late     %lld of %lld (less than 30 ms before their tmst; %lld in RX2), smallest "
                "margin %.1f ms\n",
                tooLate, pullResps, tooLateInRx2, pullResps ? double(smallestMarginUs) / 1000.0 : 0.0);
    std::printf("PULL_RESP read late    %lld less than 30 ms before their tmst when this loop read them\n",
                tooLateAsRead);
    std::printf("PULL_RESP vs RX1 open  p50 %.0f ms, p99 %.0f ms, max %.0f ms (negative: ahead of the window)\n",
                percentile(rx1LatenessMs, 0.5), percentile(rx1LatenessMs, 0.99),
                rx1LatenessMs.empty() ? 0.0 : *std::max_element(rx1LatenessMs.begin(), rx1LatenessMs.end()));
    std::printf("PULL_RESP too late     %lld less than 30 ms ahead of the RX1 window\n", lateResp);
    std::printf("uplinks stored twice   %lld\n", storedTwice);
    if (!confirmedSent.isEmpty())
        std::printf("confirmed uplinks      %lld sent, %lld stored, %lld answered in RX1; RX1 margin p50 %.0f ms, "
                    "p1 %.0f ms\n",
                    qint64(confirmedSent.size()), confirmedStored, confirmedInRx1,
                    percentile(confirmedMarginMs, 0.5), percentile(confirmedMarginMs, 0.01));
    std::printf("database thread        %.1f us CPU per uplink sent (%.2f s)\n",
                uplinks ? dbThreadCpu * 1e6 / double(uplinks) : 0.0, dbThreadCpu);
    if (!latencies.empty())
        std::printf("gateway latency        stored at the end: min %lld ms, median %lld ms, max %lld ms (%zu gateways, "
                    "100 ms before the load)\n",
                    latencies.front(), latencies[latencies.size() / 2], latencies.back(), latencies.size());
    std::printf("turned away            %s (%d report lines)\n", qPrintable(turnedAwayTotals),
                int(turnedAwayLines.size()));
    std::printf("database queue         %d requests cancelled as too old, %d refused\n",
                server.countLines(QStringLiteral("Request queue is too big, cancelling old request")),
                server.countLines(QStringLiteral("Invalid DB request!")));
    std::printf("server memory          VmHWM %s, VmRSS %s\n", qPrintable(statusValue(pid, "VmHWM:")),
                qPrintable(statusValue(pid, "VmRSS:")));
    std::printf("server CPU per thread during the run (s):\n");
    QList<QPair<double, QString>> cpu;
    for (auto it = cpuAfter.cbegin(); it != cpuAfter.cend(); ++it) {
        const double used = it->seconds - cpuBefore.value(it.key()).seconds;
        if (used >= 0.01)
            cpu.append({used, it->name + QLatin1Char('/') + it.key()});
    }
    std::sort(cpu.begin(), cpu.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &c : cpu)
        std::printf("  %-28s %.2f\n", qPrintable(c.second), c.first);

    for (auto &gw : gws)
        gw.reset();
    db.close();
    const int rc = server.stop();
    // The server's line at its stop: the most requests that waited in its database queue at once.
    static const QRegularExpression deepestLine(QStringLiteral("Database queue: at most (\\d+) requests waited"));
    int deepestQueue = 0;
    for (const QString &line : server.matching(QStringLiteral("Database queue: at most "), linesBefore)) {
        const QRegularExpressionMatch m = deepestLine.match(line);
        if (m.hasMatch())
            deepestQueue = std::max(deepestQueue, m.captured(1).toInt());
    }
    std::printf("database queue         deepest %d requests waiting at once (the server's line at its stop)\n",
                deepestQueue);
    if (pg || mysql)
        dropExternal();
    const bool ok = rc == 0 && stored > 0;
    if (!ok)
        std::fprintf(stderr, "server exit %d, stored %lld\n", rc, stored);
    return ok ? 0 : 1;
}
