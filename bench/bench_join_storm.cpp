/*
 * Offers OTAA joins at a fixed rate through simulated gateways and prints how many were answered,
 * in which window and how early. After setup one thread loops: it sends the joins due, runDue
 * sends second copies and first uplinks from a time-ordered queue, and pollAll reads and
 * acknowledges PULL_RESPs. An accept in time gives a device its session and queues a confirmed
 * uplink, whose acknowledgement is found by address. One microsecond clock is both the bench's
 * time and the gateways' tmst, so lateness is a plain comparison. At the end the simulators'
 * counts are set beside the database's.
 */
#include "bench_join_storm.h"

#include "lorawan/class_a_frames.h"
#include "support/gateway_simulator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace ZTEST;

namespace {

// All devices share this key. Their session keys still differ, because LoRaWAN derives them from
// the nonces of each join as well.
const QByteArray appKey = QByteArray::fromHex("2B96DC16D895EAC5D16AA9E46EF442DD");
const QByteArray appEui = QByteArray::fromHex("70B3D57ED00000AA");
constexpr uint64_t firstDevEui = 0x00000000D0000000ULL;
constexpr qint64 marginUs = 30000;  // a gateway needs a downlink this long before its tmst

// Filled in stages: EUI and nonce at setup, joinTmst when the join is sent, address and keys by
// the first accept, uplinkTmst when the uplink goes out. The later fields mean nothing while
// accepts is 0.
struct SDevice
{
    QByteArray devEui;
    uint16_t devNonce = 0;
    // The send time on the run's clock, moved up where needed to be unique, because an accept is
    // traced to its device by this number.
    uint32_t joinTmst = 0;
    int accepts = 0;            // join accepts received
    bool acceptInTime = false;  // the first accept reached the gateway in its window
    uint32_t devAddr = 0;
    SKeys keys;
    bool uplinkSent = false;
    uint32_t uplinkTmst = 0;
    bool acked = false;
};

struct SDue
{
    // Equal to the item's key in the queue.
    qint64 atUs;
    int device;
    int gateway;  // second copy: the gateway; uplink: -1
};

// An empty text where /proc/loadavg cannot be read, so the report still prints.
QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).trimmed() : QString();
}

// First column of the first row, or -1 when the query fails, which keeps a failure apart from a
// true count of 0.
qint64 scalar(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    return q.exec(sql) && q.next() ? q.value(0).toLongLong() : -1;
}

}  // namespace

// False means the setup failed: a device row was refused or a gateway got no PULL_ACK. True means
// that the run was completed and printed, whatever its figures say. The rate has to be above 0,
// since the period is its reciprocal.
bool runJoinStorm(CServerProcess &server, QSqlDatabase &db, uint16_t port, const QString &backend, int gatewayCount,
                  double joinsPerSecond, int seconds)
{
    // One device per join, so no device joins twice: 50 joins/s for 60 s make 3000 devices. A
    // product below 1 is raised to one device.
    const int deviceCount = std::max(1, int(joinsPerSecond * seconds));
    std::vector<QByteArray> gwEuis;
    db.transaction();
    for (int g = 0; g < gatewayCount; ++g) {
        gwEuis.push_back(QByteArray::fromHex(QByteArray::number(0xCC00000000000000ULL + uint64_t(g), 16)));
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)"));
        q.addBindValue(QString::fromLatin1(gwEuis.back().toHex().toUpper()));
        if (!q.exec())
            std::fprintf(stderr, "gateway: %s\n", qPrintable(q.lastError().text()));
    }
    std::vector<SDevice> devices(static_cast<size_t>(deviceCount));
    // The fixed seed gives the same nonces, first gateways and copy delays in each run with the
    // same arguments, so two runs can be compared. An extra draw anywhere shifts all later ones.
    QRandomGenerator random(31);
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO devices (deveui, appeui, appkey, class, rxwinnum, join1delay, join2delay, "
                                 "rx1delay, rx2delay, rx2dr, rx2freq) VALUES (?, ?, ?, 1, 1, 5, 6, 1, 2, 0, 869525000)"));
        for (int d = 0; d < deviceCount; ++d) {
            SDevice &dev = devices[size_t(d)];
            // The number has only eight significant hex digits, so it is padded to 16; otherwise
            // fromHex would give four bytes instead of an EUI's eight.
            dev.devEui = QByteArray::fromHex(QByteArray::number(firstDevEui + uint64_t(d), 16).rightJustified(16, '0'));
            // Not 0: a device that has never joined has DevNonce 0 on record, and a first join
            // request with DevNonce 0 is refused as a repetition.
            dev.devNonce = uint16_t(1 + random.bounded(65535));
            q.addBindValue(QString::fromLatin1(dev.devEui.toHex().toUpper()));
            q.addBindValue(QString::fromLatin1(appEui.toHex().toUpper()));
            q.addBindValue(appKey);
            if (!q.exec()) {
                std::fprintf(stderr, "device: %s\n", qPrintable(q.lastError().text()));
                return false;
            }
        }
    }
    // Gateways and devices become visible to the server together, before the first PULL_DATA.
    db.commit();

    std::vector<std::unique_ptr<CGatewaySimulator>> gws;
    for (int g = 0; g < gatewayCount; ++g) {
        gws.push_back(std::make_unique<CGatewaySimulator>(gwEuis[size_t(g)], port));
        CGatewaySimulator &gw = *gws.back();
        const uint16_t token = gw.sendPullData();
        if (!gw.waitFor(CGatewaySimulator::PullAck, token)) {
            std::fprintf(stderr, "gateway %d: no PULL_ACK\n", g);
            return false;
        }
        CGatewaySimulator::SDatagram probe;
        // The PULL_RESP that follows coming online is acknowledged and taken out here; the drain
        // after the pause removes what else has arrived, so that it is not counted as stray.
        if (gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe))
            gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), probe.token);
    }
    QThread::msleep(300);
    for (auto &gw : gws)
        gw->drain(0);
    server.poll();
    const QString loadBefore = loadAverage();
    // The server's lines are counted after a poll and taken off the final count, so the report
    // shows those of the storm alone.
    const int invalidKeysBefore = server.countLines(QStringLiteral("Invalid OTAA keys"));

    QHash<uint32_t, int> byJoinTmst;  // join tmst -> device
    QHash<uint32_t, int> byAddress;   // devAddr of the first accept -> device
    qint64 acceptsTotal = 0, acceptsLate = 0, acceptsRx1 = 0, acceptsRx2 = 0, strayPullResps = 0;
    qint64 acksRx1 = 0, acksRx2 = 0, acksLate = 0, datagrams = 0, joinsSent = 0, uplinksSent = 0;
    std::vector<double> acceptLeadMs;  // how long before its tmst each accept reached the gateway
    // Ordered by time, so the front is the next item due; a multimap because two items can fall on
    // the same microsecond.
    std::multimap<qint64, SDue> due;

    QElapsedTimer clock;
    clock.start();
    // The 64-bit time is compared with 32-bit tmst values, so a run has to stay below 2^32 us,
    // about 71 minutes.
    const auto nowUs = [&clock] { return clock.nsecsElapsed() / 1000; };
    const auto sendCopy = [&](int d, int g, uint32_t tmst, const QByteArray &phy, double lsnr) {
        gws[size_t(g)]->sendPushData(
            CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, lsnr, tmst, 868.1, 7, -70)}));
        // Counts PUSH_DATA here and TX_ACK in pollAll; the periodic PULL_DATA is not included.
        ++datagrams;
        Q_UNUSED(d);
    };
    const auto pollAll = [&] {
        for (size_t g = 0; g < gws.size(); ++g) {
            for (const CGatewaySimulator::SDatagram &dg : gws[g]->drain(0)) {
                if (dg.type != CGatewaySimulator::PullResp)
                    continue;
                // Taken before the JSON and the frame are decoded, so that this work does not
                // shorten the measured lead.
                const qint64 arrived = nowUs();
                const QJsonObject txpk = QJsonDocument::fromJson(dg.body).object().value("txpk").toObject();
                const QByteArray phy = QByteArray::fromBase64(txpk.value("data").toString().toLatin1());
                gws[g]->sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), dg.token);
                ++datagrams;
                const uint32_t tmst = uint32_t(txpk.value("tmst").toDouble());
                // For a tmst of 7000000 a downlink is late when it arrives after 6970000.
                const bool late = arrived > qint64(tmst) - marginUs;
                // The two lengths of a join accept: header 1, fields 12 and MIC 4 make 17 bytes,
                // and the optional channel list adds 16. Data downlinks are told apart by length
                // alone; a bare acknowledgement has 12.
                if (phy.size() == 17 || phy.size() == 33) {
                    int d = -1;
                    int window = 0;
                    // 5 s and 6 s are the join1delay and join2delay of the device rows; changing
                    // one place means changing the other.
                    if (byJoinTmst.contains(tmst - 5000000u)) {
                        d = byJoinTmst.value(tmst - 5000000u);
                        window = 1;
                    } else if (byJoinTmst.contains(tmst - 6000000u)) {
                        d = byJoinTmst.value(tmst - 6000000u);
                        window = 2;
                    }
                    if (d < 0) {
                        ++strayPullResps;
                        continue;
                    }
                    SDevice &dev = devices[size_t(d)];
                    const SJoinAccept accept = readJoinAccept(phy, appKey, dev.devNonce);
                    // The MIC is checked with the nonce of the device found by tmst, so an accept
                    // meant for another join counts as stray.
                    if (!accept.micOk) {
                        ++strayPullResps;
                        continue;
                    }
                    ++acceptsTotal;
                    ++dev.accepts;
                    (window == 1 ? acceptsRx1 : acceptsRx2) += 1;
                    // Negative when the accept came after its own window had opened.
                    acceptLeadMs.push_back(double(qint64(tmst) - arrived) / 1000.0);
                    if (late)
                        ++acceptsLate;
                    // The first accept alone sets the session, as the device would have stopped
                    // listening by then; later ones are merely counted. If the first is late, no
                    // uplink is queued.
                    if (dev.accepts == 1) {
                        dev.acceptInTime = !late;
                        dev.devAddr = accept.devAddr;
                        dev.keys = accept.keys;
                        // If an address is given to a second device, that device replaces the
                        // first in this table; such addresses are counted separately at the end.
                        byAddress.insert(accept.devAddr, d);
                        // The device sends with its new session once its accept window is over.
                        if (!late)
                            due.insert({qint64(tmst) + 300000, SDue{qint64(tmst) + 300000, d, -1}});
                    }
                    continue;
                }
                // The shortest data frame: header 1, address 4, control 1, counter 2 and MIC 4.
                if (phy.size() < 12) {
                    ++strayPullResps;
                    continue;
                }
                const auto *b = reinterpret_cast<const uint8_t *>(phy.constData());
                // Lowest byte first. The top byte is widened to unsigned before the shift, because
                // from 0x80 up it would run into the sign bit of an int.
                const uint32_t addr = b[1] | b[2] << 8 | b[3] << 16 | uint32_t(b[4]) << 24;
                const auto it = byAddress.constFind(addr);
                if (it == byAddress.constEnd()) {
                    ++strayPullResps;
                    continue;
                }
                SDevice &dev = devices[size_t(it.value())];
                // The exact offsets follow from rx1delay 1 and rx2delay 2 in the rows. A downlink
                // in time at another offset marks the device as acknowledged but enters none of
                // the three counts.
                const qint64 offset = qint64(tmst) - qint64(dev.uplinkTmst);
                dev.acked = true;
                if (late)
                    ++acksLate;
                else if (offset == 1000000)
                    ++acksRx1;
                else if (offset == 2000000)
                    ++acksRx2;
            }
        }
        server.poll();
    };
    const auto runDue = [&] {
        while (!due.empty() && due.begin()->first <= nowUs()) {
            // Copied before the erase, which destroys the element in the queue.
            const SDue item = due.begin()->second;
            due.erase(due.begin());
            SDevice &dev = devices[size_t(item.device)];
            // The second copy repeats the first join's nonce and tmst with a weaker signal, so the
            // server sees one transmission heard by two gateways, not a new join.
            if (item.gateway >= 0) {
                sendCopy(item.device, item.gateway, dev.joinTmst, joinRequest(appEui, dev.devEui, dev.devNonce, appKey), 2.0);
                continue;
            }
            // The real send time, not the planned one, since the windows are reckoned from it. The
            // frame is of the confirmed type 0x80, so the server has to answer.
            dev.uplinkTmst = uint32_t(nowUs());
            const QByteArray phy = dataUplink(0x80, dev.devAddr, 0x00, 1, 1, QByteArray("storm"), dev.keys);
            sendCopy(item.device, int(uint32_t(item.device) % uint32_t(gatewayCount)), dev.uplinkTmst, phy, 5.0);
            dev.uplinkSent = true;
            ++uplinksSent;
        }
    };

    const qint64 loadUs = qint64(seconds) * 1000000;
    const double periodUs = 1e6 / joinsPerSecond;
    qint64 nextPullUs = 5000000;
    int next = 0;
    while (nowUs() < loadUs && next < deviceCount) {
        // Due times count from the start: at 50 joins/s join 150 is due at 3000000 us. A backlog
        // is worked off one join per turn, with queue and sockets served between.
        if (nowUs() >= qint64(double(next) * periodUs)) {
            SDevice &dev = devices[size_t(next)];
            dev.joinTmst = uint32_t(nowUs());
            // Two joins in the same microsecond would share a key and one would lose its accept,
            // so the second moves to the next free number.
            while (byJoinTmst.contains(dev.joinTmst))
                ++dev.joinTmst;
            byJoinTmst.insert(dev.joinTmst, next);
            const int first = int(random.bounded(gatewayCount));
            sendCopy(next, first, dev.joinTmst, joinRequest(appEui, dev.devEui, dev.devNonce, appKey), 6.0);
            // Half are heard by a second gateway, whose copy comes 5 to 40 ms later.
            if (next % 2 == 0 && gatewayCount > 1) {
                // The delay lies between 5000 and 39999 us, and the copy goes to the next gateway,
                // wrapping round: after 3 of four comes 0.
                const qint64 at = nowUs() + 5000 + qint64(random.bounded(35000));
                due.insert({at, SDue{at, next, (first + 1) % gatewayCount}});
            }
            ++joinsSent;
            ++next;
        }
        // Repeats PULL_DATA every 5 s, as a real gateway does to keep its downlink path open.
        if (nowUs() >= nextPullUs) {
            for (auto &gw : gws)
                gw->sendPullData();
            nextPullUs += 5000000;
        }
        runDue();
        pollAll();
        QThread::usleep(100);
    }
    // The time the load really took, which can be shorter than asked for when the last device has
    // joined.
    const double offeredSeconds = double(nowUs()) / 1e6;
    const QString loadAtEnd = loadAverage();

    // The last accepts (6 s windows) and uplinks, then the store catches up.
    QElapsedTimer settle;
    settle.start();
    qint64 storedUp = 0;
    qint64 lastCheckMs = -1000;
    while (settle.elapsed() < 40000) {
        runDue();
        pollAll();
        QThread::msleep(5);
        // No check in the first 8 s, because the last join's second window opens after 6 s and its
        // uplink follows 0.3 s later. From then on the database is asked at most once a second,
        // and only with an empty queue; 40 s is the limit.
        if (settle.elapsed() - lastCheckMs >= 1000 && due.empty() && settle.elapsed() > 8000) {
            lastCheckMs = settle.elapsed();
            storedUp = scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE direction=0 AND data='storm'"));
            if (storedUp >= uplinksSent)
                break;
        }
    }
    // Two more seconds of polling take in the last acknowledgements and the server's last output
    // before anything is totalled.
    for (int i = 0; i < 200; ++i) {
        pollAll();
        QThread::msleep(10);
    }
    QSqlQuery storedQuery(db);
    storedQuery.prepare(QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE direction=0 AND data=?"));
    // The payload is bound as bytes, and this count, not the loop's, is the one reported; -1 marks
    // a failed query.
    storedQuery.addBindValue(QByteArray("storm"));
    storedUp = storedQuery.exec() && storedQuery.next() ? storedQuery.value(0).toLongLong() : -1;
    const qint64 joinRows = scalar(db, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE type='JOIN_REQ'"));
    // Counts addresses held by more than one device. The subquery is named because some databases
    // demand a name there.
    const qint64 sharedInDb = scalar(db, QStringLiteral("SELECT COUNT(*) FROM (SELECT devaddrotaa FROM devices WHERE "
                                                        "devaddrotaa > 0 GROUP BY devaddrotaa HAVING COUNT(*) > 1) s"));

    qint64 answered = 0, answeredInTime = 0, twice = 0;
    for (const SDevice &dev : devices) {
        answered += dev.accepts > 0;
        answeredInTime += dev.acceptInTime;
        twice += dev.accepts > 1;
    }
    // Built from the first accepts as the devices saw them, to be set beside the database's view.
    // An address given to three devices counts once.
    QHash<uint32_t, int> addressUse;
    for (const SDevice &dev : devices)
        if (dev.accepts > 0)
            ++addressUse[dev.devAddr];
    qint64 addressesTwice = 0;
    for (auto it = addressUse.cbegin(); it != addressUse.cend(); ++it)
        addressesTwice += it.value() > 1;
    std::sort(acceptLeadMs.begin(), acceptLeadMs.end());
    // Low percentiles are the tight cases here, as the list rises from the shortest lead. With 101
    // accepts p1 is index 1 and p50 index 50; without any the lead prints as 0.
    const auto lead = [&acceptLeadMs](double p) {
        return acceptLeadMs.empty() ? 0.0 : acceptLeadMs[std::min(acceptLeadMs.size() - 1, size_t(p * double(acceptLeadMs.size() - 1)))];
    };

    std::printf("join storm: backend %s, %d gateways, %.0f joins/s offered for %.1f s (half heard twice)\n",
                qPrintable(backend), gatewayCount, joinsPerSecond, offeredSeconds);
    std::printf("load average           before %s, at the end of the load %s\n", qPrintable(loadBefore),
                qPrintable(loadAtEnd));
    std::printf("joins sent             %lld (%lld gateway datagrams in all), JOIN_REQ rows %lld\n", joinsSent, datagrams,
                joinRows);
    std::printf("joins answered         %lld, in their window at least 30 ms ahead %lld, unanswered %lld\n", answered,
                answeredInTime, joinsSent - answered);
    std::printf("join accepts           %lld: RX1 %lld, RX2 %lld, too late %lld; lead before tmst p1 %.0f ms, p50 %.0f ms\n",
                acceptsTotal, acceptsRx1, acceptsRx2, acceptsLate, lead(0.01), lead(0.5));
    std::printf("second accepts         %lld devices answered twice; addresses given twice %lld (database: %lld)\n", twice,
                addressesTwice, sharedInDb);
    std::printf("uplinks with new keys  %lld sent, %lld stored; \"Invalid OTAA keys\" lines %d\n", uplinksSent, storedUp,
                server.countLines(QStringLiteral("Invalid OTAA keys")) - invalidKeysBefore);
    std::printf("their acknowledgements RX1 %lld, RX2 %lld, too late %lld; stray PULL_RESPs %lld\n", acksRx1, acksRx2,
                acksLate, strayPullResps);
    std::printf("database queue         %d requests cancelled as too old, %d refused\n",
                server.countLines(QStringLiteral("Request queue is too big, cancelling old request")),
                server.countLines(QStringLiteral("Invalid DB request!")));
    // The server totals the uplinks (joins included) it turned away once per interval: the last total.
    const QStringList turnedAway = server.matching(QStringLiteral("Uplinks turned away at the database queue: "));
    // Cuts the last report line down to its running total, so earlier lines must not be added up.
    // With no line, or none of that wording in it, the position is -1 and the report says that
    // nothing was turned away.
    const qsizetype totalsAt = turnedAway.isEmpty() ? -1 : turnedAway.last().indexOf(QLatin1String("since start "));
    std::printf("turned away            %s (%d report lines)\n",
                totalsAt < 0 ? "none turned away" : qPrintable(turnedAway.last().mid(totalsAt)), int(turnedAway.size()));
    for (auto &gw : gws)
        gw.reset();
    return true;
}
