// The class A road under load: the Release server as a child process on the internal SQLite
// database, simulated gateways on loopback. Reports stored uplinks per second at saturation and,
// for confirmed uplinks at 10, 100 and 1000 uplinks/s, the time from PUSH_DATA to PULL_RESP
// (p50/p99) against the RX1 deadline and the share of downlinks sent in RX1, in RX2 and lost.
//
//   bench_class_a_road [--devices N] [--gateways G] [--saturation N] [--seconds S]
#include "../tests/lorawan/class_a_frames.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace ZTEST;

namespace {

// One pair of session keys serves the whole bench: it goes into each device row below and signs
// each uplink, so frames differ by address and counter but not by key.
const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
// Device i has the address firstAddr + i, both in its row and in the frames built for it; the two
// places have to agree or the server cannot assign an uplink to its device.
constexpr uint32_t firstAddr = 0x26100000;
// RX1 opens 1 s after the uplink; the gateway needs the PULL_RESP 30 ms before its air time.
constexpr qint64 rx1DeadlineUs = 970000;

struct SPending
{
    // Microseconds on the clock of the current rate run, which starts again for each rate, so
    // values of two runs cannot be compared.
    qint64 sentUs = 0;
};

// Nearest rank on a sorted copy; the vector is passed by value, so the caller's order stays as it
// was. With 10 values p 0.5 takes index 5 and p 0.99 takes index 9 (9.9 cut off); the clamp keeps
// p 1.0 inside the vector. An empty vector gives -1.
qint64 percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"devices", "devices", "n", "2000"});
    parser.addOption({"gateways", "gateways", "n", "4"});
    parser.addOption({"saturation", "unconfirmed uplinks for the saturation run", "n", "20000"});
    parser.addOption({"seconds", "seconds per confirmed rate", "s", "5"});
    parser.process(app);
    // devices and gateways are used as moduli when uplinks are spread below, so both have to be at
    // least 1.
    const int devices = parser.value("devices").toInt();
    const int gateways = parser.value("gateways").toInt();
    const int saturation = parser.value("saturation").toInt();
    const int seconds = parser.value("seconds").toInt();

    CServerProcess server;
    // The port is picked here because both sides need it: the server reads it from the settings
    // written before its start, the simulators send to it.
    const uint16_t port = CServerProcess::freeUdpPort();
    server.writeSettings({{"console/maxMsgLevel", "4"}, {"host/udpPort", QString::number(port)}, {"host/ip", "127.0.0.1"}});
    if (!server.start() || !server.waitUntilUdpOpen()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    // A second connection to the database file of the running server, opened after its start
    // because the inserts below need existing tables.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", QUuid::createUuid().toString());
    db.setDatabaseName(server.filePath("server.db"));
    // Both processes write to this file and SQLite admits one writer at a time, so a locked
    // database is waited for up to 30 s. The option takes effect at open(), hence the order.
    db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=30000");
    db.open();
    {
        QSqlQuery q(db);
        // One transaction for all rows spares a commit per device.
        db.transaction();
        q.prepare("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, rx1delay, "
                  "rx2delay, lastpower) VALUES (?, ?, ?, ?, 1, 1, 1, 2, 255)");
        for (int i = 0; i < devices; ++i) {
            // The index fills the last eight hex digits: device 255 becomes 70000000000000FF.
            q.addBindValue(QStringLiteral("70000000%1").arg(i, 8, 16, QLatin1Char('0')).toUpper());
            q.addBindValue(firstAddr + uint32_t(i));
            q.addBindValue(keys.nwk);
            q.addBindValue(keys.app);
            q.exec();
        }
        // The simulators below build their EUI from the same pattern, so each matches its row. Two
        // hex digits hold the index, which keeps the id at 16 digits for up to 256 gateways.
        // toUpper changes the whole statement, which SQL keywords and SQLite's table names
        // tolerate.
        for (int g = 0; g < gateways; ++g)
            q.exec(QStringLiteral("INSERT INTO bs (mac, active, latency) VALUES ('BB555A00000000%1', 1, 10)")
                       .arg(g, 2, 16, QLatin1Char('0'))
                       .toUpper());
        // The server's own connection sees the rows once they are committed, so this comes before
        // the first gateway datagram.
        db.commit();
    }
    std::vector<std::unique_ptr<CGatewaySimulator>> gws;
    for (int g = 0; g < gateways; ++g) {
        gws.push_back(std::make_unique<CGatewaySimulator>(
            QByteArray::fromHex(QStringLiteral("BB555A00000000%1").arg(g, 2, 16, QLatin1Char('0')).toLatin1()), port));
        CGatewaySimulator &gw = *gws.back();
        // PULL_DATA opens the way for downlinks to this gateway. A PULL_RESP that follows is
        // answered with its own token; if none comes, the run goes on.
        gw.waitFor(CGatewaySimulator::PullAck, gw.sendPullData());
        CGatewaySimulator::SDatagram probe;
        if (gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe))
            gw.sendTxAck("{\"txpk_ack\":{\"error\":\"NONE\"}}", probe.token);
    }
    QThread::msleep(300);
    // The last uplink counter of each device, raised before use, so the first frame carries 1.
    // Both parts of the bench share it, because LoRaWAN counters must keep rising within a
    // session.
    std::vector<uint32_t> fcnt(size_t(devices), 0);
    auto countStored = [&] {
        QSqlQuery q(db);
        q.exec("SELECT COUNT(*) FROM rawdata WHERE direction=0");
        return q.next() ? q.value(0).toLongLong() : -1;
    };

    // Saturation: unconfirmed uplinks with at most `window` not yet stored (the database pool
    // cancels requests beyond its queue limit), over `saturation` uplinks.
    {
        // Rows stored earlier are taken off each later count, so the result covers this run alone.
        const qint64 before = countStored();
        const int window = 100;
        QElapsedTimer clock;
        clock.start();
        int sent = 0;
        qint64 stored = 0;
        qint64 lastChange = 0;
        // Ends when everything is stored or when the count has not moved for 10 s, so lost uplinks
        // cannot hold the bench forever.
        while (stored < saturation && clock.elapsed() - lastChange < 10000) {
            // The window is checked before a batch, not before each uplink: with 99 outstanding a
            // full batch of ten still goes out, so up to 109 can be open.
            while (sent < saturation && sent - stored < window) {
                QList<QByteArray> entries;
                for (int k = 0; k < 10 && sent < saturation; ++k, ++sent) {
                    const int d = sent % devices;
                    const QByteArray phy =
                        dataUplink(0x40, firstAddr + uint32_t(d), 0, ++fcnt[size_t(d)], 1, "sat", keys);
                    entries.append(CGatewaySimulator::rxpkEntry(phy, 5.0, uint32_t(sent)));
                }
                gws[size_t(sent % gateways)]->sendPushData(CGatewaySimulator::rxpkJson(entries));
            }
            QThread::msleep(50);
            server.poll();  // keeps the server's output pipe from filling
            // The replies are read and dropped here, which keeps the sockets' receive buffers from
            // filling.
            for (auto &gw : gws)
                gw->drain(0);
            const qint64 now = countStored() - before;
            if (now != stored) {
                stored = now;
                lastChange = clock.elapsed();
            }
        }
        // Divides by the moment of the last progress, so the 10 s wait of a stalled run does not
        // lower the rate: 20000 uplinks stored by 8 s give 2500/s.
        const double secs = double(lastChange) / 1000.0;
        std::printf("saturation: %lld of %d unconfirmed uplinks stored in %.2f s: %.0f stored uplinks/s\n", stored,
                    saturation, secs, double(stored) / secs);
        std::fflush(stdout);
    }

    // Confirmed uplinks at fixed rates.
    for (int rate : {10, 100, 1000}) {
        // What is still in here at the end of a run counts as lost. The key is the tmst because a
        // PULL_RESP names its uplink by nothing but that number plus the window's delay.
        QHash<uint32_t, SPending> pending;  // uplink tmst -> send time
        std::vector<qint64> latencies;
        int rx1 = 0, rx2 = 0, lateRx1 = 0;
        const int total = rate * seconds;
        QElapsedTimer clock;
        clock.start();
        int sent = 0;
        // Keeps the numbers of the three runs far apart, so a straggler of one run finds no entry
        // in the next. At 1000/s the product exceeds 32 bits and wraps to 1410065408, which is
        // still clear of the other two bases.
        uint32_t tmstBase = uint32_t(rate) * 10000000u;
        auto poll = [&] {
            server.poll();
            for (auto &gw : gws) {
                for (const CGatewaySimulator::SDatagram &d : gw->drain(0)) {
                    if (d.type != CGatewaySimulator::PullResp)
                        continue;
                    const qint64 nowUs = clock.nsecsElapsed() / 1000;
                    gw->sendTxAck("{\"txpk_ack\":{\"error\":\"NONE\"}}", d.token);
                    const QJsonObject txpk = QJsonDocument::fromJson(d.body).object().value("txpk").toObject();
                    // Read as a double because a tmst above 2147483647 does not fit the int of
                    // toInt, while a double holds any 32-bit value exactly.
                    const uint32_t tmst = uint32_t(txpk.value("tmst").toDouble());
                    // The offsets are the rx1delay of 1 s and rx2delay of 2 s from the device
                    // rows. Uplink numbers within a run are consecutive, so with fewer than a
                    // million of them one PULL_RESP cannot fit two uplinks.
                    for (uint32_t offset : {1000000u, 2000000u}) {
                        auto it = pending.find(tmst - offset);
                        if (it == pending.end())
                            continue;
                        const qint64 latency = nowUs - it->sentUs;
                        latencies.push_back(latency);
                        if (offset == 1000000u) {
                            ++rx1;
                            // A late RX1 downlink stays in the RX1 share and is reported beside it
                            // as well.
                            if (latency > rx1DeadlineUs)
                                ++lateRx1;
                        } else {
                            ++rx2;
                        }
                        // Removing the entry makes a second PULL_RESP for the same uplink count
                        // for nothing.
                        pending.erase(it);
                        break;
                    }
                }
            }
        };
        while (sent < total) {
            // Due times are reckoned from the start of the run, not from the last send, so a delay
            // is caught up: at 100/s uplink 250 is due at 2500000 us. Overdue uplinks go out back
            // to back, without a poll between them.
            const qint64 due = qint64(sent) * 1000000 / rate;
            if (clock.nsecsElapsed() / 1000 >= due) {
                const int d = sent % devices;
                // A running number, not a time: the server returns it plus the delay, and the
                // latency comes from sentUs.
                const uint32_t tmst = tmstBase + uint32_t(sent);
                const QByteArray phy = dataUplink(0x80, firstAddr + uint32_t(d), 0, ++fcnt[size_t(d)], 1, "c", keys);
                pending.insert(tmst, SPending{clock.nsecsElapsed() / 1000});
                gws[size_t(d % gateways)]->sendPushData(
                    CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 5.0, tmst)}));
                ++sent;
                continue;
            }
            poll();
            QThread::usleep(200);
        }
        // The last uplinks get up to 4 s, past their RX2 at 2 s; the wait ends early once nothing
        // is pending.
        QElapsedTimer tail;
        tail.start();
        while (!pending.isEmpty() && tail.elapsed() < 4000) {
            poll();
            QThread::usleep(500);
        }
        std::printf("confirmed %4d/s: %d uplinks, PUSH_DATA->PULL_RESP p50 %.1f ms p99 %.1f ms (RX1 deadline 970 ms); "
                    "RX1 %.1f%% (late %d), RX2 %.1f%%, lost %.1f%%\n",
                    rate, total, percentile(latencies, 0.5) / 1000.0, percentile(latencies, 0.99) / 1000.0,
                    100.0 * rx1 / total, lateRx1, 100.0 * rx2 / total, 100.0 * double(pending.size()) / total);
        std::fflush(stdout);
        // The next rate starts once the server has worked off this one.
        qint64 last = -2;
        // Waits until two counts 5 s apart agree. Starting from -2 forces at least one round,
        // since countStored gives -1 on failure and never -2. Polling goes on so that downlinks
        // are still acknowledged.
        for (qint64 now = countStored(); now != last; now = countStored()) {
            last = now;
            for (int i = 0; i < 50; ++i) {
                poll();
                QThread::msleep(100);
            }
        }
        for (auto &gw : gws) {
            gw->sendPullData();
            gw->drain(0);
        }
    }
    if (qEnvironmentVariableIsSet("BENCH_SERVER_LINES"))
        for (const QString &l : server.lines().mid(0, 200))
            std::fprintf(stderr, "%s\n", qPrintable(l));
    db.close();
    server.stop(60000);
    return 0;
}
