// The running server through a write outage of a real network's length on its SQLite database:
// many gateways with their keepalives and stats, class A devices with confirmed and unconfirmed
// uplinks (some heard twice), a class C device and a user, while the file system under server.db
// is full to its last byte or another program holds the write lock. Time is compressed by a
// higher uplink rate, so that the same pressure shows in seconds. Frames are built with OpenSSL.
// Every acknowledged uplink is stored once in the end, confirmed uplinks are answered in RX1
// throughout, the class C data goes out once, the user is answered at once, and the lines say
// what waits and what was lost; a stop during the outage names exactly what is missing after the
// restart (nothing when space came back just before it), a replay of a device's last frame stays a
// repeat, and a join storm keeps the memory within a small budget, its joins refused and counted.
// Devices joining over the air meanwhile are answered in their windows, and take the sessions
// stored in the end.
#include "../../lorawan/class_a_frames.h"
#include "../../webapi/api_backend.h"
#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/small_file_system.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QtTest>

#include <unistd.h>

#include <memory>
#include <vector>

using namespace ZTEST;

namespace {

const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
constexpr uint32_t firstAddr = 0x26013000;
constexpr uint32_t classCAddr = 0x26013F00;
const QString classCEui = QStringLiteral("00000000000030C0");
constexpr int classCItemHoldMs = 1500;
constexpr qint64 rx1Us = 1000000;

// What the lines say; the words are the server's, the figures are checked.
const QRegularExpression whatWaits(QStringLiteral("\\b(\\d+) (?:writes|requests) (?:\\w+ )?wait"));
const QRegularExpression waitedInAll(QStringLiteral("\\b(\\d+) (?:writes|requests) (?:\\w+ )*waited"));
const QRegularExpression droppedCount(QStringLiteral("\\b(\\d+|none|nothing|no) dropped\\b"));
const QRegularExpression stopLine(QStringLiteral("(\\d+) requests could not be stored \\((\\d+) uplinks among them\\)"));

QString deviceEui(int i)
{
    return QStringLiteral("000000000000%1").arg(0x3000 + i, 4, 16, QLatin1Char('0')).toUpper();
}

QString gatewayEui(int i)
{
    return QStringLiteral("AA555A0000003%1").arg(i, 3, 16, QLatin1Char('0')).toUpper();
}

enum EPhase { Before = 0, During = 1, After = 2 };

struct SUplink
{
    int device = 0;
    uint32_t fcnt = 0;
    bool confirmed = false;
    int phase = Before;
    qint64 sentUs = 0;
    uint32_t tmst = 0;
    QByteArray payload;
    bool acked = false;
};

struct SDownlink2
{
    int device = -1;
    uint16_t fCnt = 0;
    bool ackBit = false;
    bool micOk = false;
    qint64 tmst = -1;
    qint64 arrivalUs = 0;
    QByteArray payload;
};

// A join accept as the gateway got it, on the test's clock.
struct SAcceptSeen
{
    STxpk t;
    qint64 arrivalUs = 0;
    qint64 wallMs = 0;
};

struct SAsk
{
    QString answerCmd;
    qint64 sentUs = 0;
    qint64 answeredUs = -1;
    QJsonObject answer;
};

// The network: gateways sending keepalives and stats, class A devices sending on a schedule, a
// class C device, the root user; everything the server sends back is taken and kept.
class CNetwork
{
public:
    struct SGateway
    {
        std::unique_ptr<CGatewaySimulator> sim;
        QHash<uint16_t, int> pushTokens;  // PUSH_DATA of an uplink not acknowledged yet -> uplink
        QSet<uint16_t> statTokens;
        QSet<uint16_t> pullTokens;
        qint64 nextPullUs = 0;
        qint64 nextStatUs = 0;
    };

    CNetwork(int gateways, int devices, int uplinkPeriodMs) : gatewayCount(gateways), deviceCount(devices)
    {
        periodUs = qint64(uplinkPeriodMs) * 1000;
    }

    CApiBackend b;
    std::unique_ptr<CTestWsClient> root;
    int gatewayCount;
    int deviceCount;
    qint64 periodUs;
    qint64 pullUs = 1000000;
    qint64 statUs = 3000000;
    int phase = Before;
    // Devices from this index on send confirmed uplinks from the outage on; below `alwaysConfirmed`
    // every uplink is confirmed.
    int alwaysConfirmed = 0;
    int confirmedFromOutage = 0;
    // A device left out of the schedule (the test sends its frames itself); -1 for none.
    int unscheduled = -1;
    bool devicesSend = true;

    bool start()
    {
        b.ws.proc.setEnvironmentValue(QStringLiteral("ZELO_TEST_CLASS_C_ITEM_HOLD_MS"), QString::number(classCItemHoldMs));
        if (!b.start(QStringLiteral("sqlite")) || !seed())
            return false;
        clock.start();
        startMonoUs = CGatewaySimulator::monotonicUs();
        for (int i = 0; i < gatewayCount; ++i) {
            SGateway g;
            g.sim = std::make_unique<CGatewaySimulator>(QByteArray::fromHex(gatewayEui(i).toLatin1()), b.udpPort);
            if (!bringOnline(*g.sim, b.ws.proc))
                return false;
            g.nextPullUs = nowUs() + pullUs * i / gatewayCount;
            g.nextStatUs = nowUs() + statUs * i / gatewayCount;
            gateways.push_back(std::move(g));
        }
        root = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
        if (!root)
            return false;
        nextUplinkUs.resize(deviceCount);
        fcnt.fill(0, deviceCount + 1);
        for (int d = 0; d < deviceCount; ++d)
            nextUplinkUs[d] = nowUs() + periodUs * d / deviceCount;
        // The class C device is heard once, so that its gateway is known.
        sendUplink(deviceCount, false);
        return true;
    }

    bool seed()
    {
        for (int i = 0; i < gatewayCount; ++i)
            if (!b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {gatewayEui(i)}))
                return false;
        for (int d = 0; d < deviceCount; ++d)
            if (!b.exec("INSERT INTO devices (deveui, appeui, devname, devaddrabp, nwkskeyabp, appskeyabp, class, "
                        "rxwinnum, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower, preferdr, "
                        "preferpower, serveradrenable, adrthrescounter) "
                        "VALUES (?, '', '', ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 14, 5, 14, 1, 0)",
                        {deviceEui(d), firstAddr + uint32_t(d), abpKeys.nwk, abpKeys.app}))
                return false;
        return sqlInsert(b.db, QStringLiteral("devices"),
                         {{"deveui", classCEui},  {"devaddrabp", classCAddr}, {"nwkskeyabp", abpKeys.nwk},
                          {"appskeyabp", abpKeys.app}, {"class", 3},         {"rxwinnum", 1},
                          {"fcntup", 0},          {"fcntdown", 0},           {"rx1delay", 1},
                          {"rx2delay", 2},        {"rx2dr", 0},              {"rx2freq", 869525000},
                          {"lastpower", 255},     {"lastactivatside", 0},    {"usedownqueue", 0},
                          {"reactiontime", 0}});
    }

    qint64 nowUs() const { return clock.nsecsElapsed() / 1000; }
    int deviceOf(uint32_t addr) const
    {
        if (addr == classCAddr)
            return deviceCount;
        const int d = int(addr - firstAddr);
        return d >= 0 && d < deviceCount ? d : -1;
    }
    QString euiOf(int device) const { return device == deviceCount ? classCEui : deviceEui(device); }

    // The device's next frame from its gateway, and from a second one for a quarter of them.
    int sendUplink(int device, bool confirmed, uint8_t fCtrl = 0)
    {
        SUplink u;
        u.device = device;
        u.fcnt = ++fcnt[device];
        u.confirmed = confirmed;
        u.phase = phase;
        u.payload = QByteArray("u") + QByteArray::number(device) + '.' + QByteArray::number(u.fcnt);
        const uint32_t addr = device == deviceCount ? classCAddr : firstAddr + uint32_t(device);
        const QByteArray frame = dataUplink(confirmed ? 0x80 : 0x40, addr, fCtrl, u.fcnt, 2, u.payload, abpKeys);
        uplinks.append(u);
        return sendFrame(uplinks.size() - 1, frame);
    }
    // An uplink's frame (again), with a new time stamp.
    int sendFrame(int index, const QByteArray &frame)
    {
        SUplink &u = uplinks[index];
        u.sentUs = nowUs();
        // The gateways' counters: unique per frame, so that a downlink names the uplink it answers.
        lastTmst = qMax<uint32_t>(lastTmst + 1000, uint32_t(u.sentUs));
        u.tmst = lastTmst;
        QList<int> heardBy{u.device % gatewayCount};
        if (u.device % 4 == 0 && gatewayCount > 1)
            heardBy << (u.device + 1) % gatewayCount;
        for (int i = 0; i < heardBy.size(); ++i) {
            SGateway &g = gateways[heardBy.at(i)];
            const uint16_t token = g.sim->sendPushData(CGatewaySimulator::rxpkJson(
                {CGatewaySimulator::rxpkEntry(frame, i == 0 ? 7.0 : 2.0, u.tmst, 868.1, 7, i == 0 ? -60 : -90)}));
            g.pushTokens.insert(token, index);
        }
        return index;
    }

    // A frame of a device the test drives itself, heard by the first gateway: its tmst.
    uint32_t sendOwn(const QByteArray &frame, qint64 &sentUs)
    {
        sentUs = nowUs();
        lastTmst = qMax<uint32_t>(lastTmst + 1000, uint32_t(sentUs));
        gateways.front().sim->sendPushData(
            CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(frame, 7.0, lastTmst, 868.1, 7, -60)}));
        return lastTmst;
    }

    // Sends what is due and takes what came, for `ms` (or until `until` holds).
    void run(int ms, const std::function<bool()> &until = {})
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            pump();
            if (until && until())
                return;
            if (QTest::currentTestFailed())
                return;
            QTest::qWait(2);
        }
    }
    bool runUntil(const std::function<bool()> &done, int timeoutMs)
    {
        run(timeoutMs, done);
        return done();
    }

    // Whether the server's last word on writes is that they fail, from its lines read so far.
    bool writesFailNow()
    {
        CServerProcess &server = b.ws.proc;
        const QStringList lines = server.lines();
        for (; linesRead < lines.size(); ++linesRead) {
            if (lines.at(linesRead).contains(QLatin1String("Writes to the database fail")))
                failing = true;
            else if (lines.at(linesRead).contains(QLatin1String("Writes to the database succeed again")))
                failing = false;
        }
        return failing;
    }

    void pump()
    {
        const qint64 now = nowUs();
        for (SGateway &g : gateways) {
            if (now >= g.nextPullUs) {
                g.pullTokens.insert(g.sim->sendPullData());
                g.nextPullUs += pullUs;
            }
            if (now >= g.nextStatUs) {
                g.statTokens.insert(g.sim->sendPushData(CGatewaySimulator::statJson(52.1, 21.0, 100)));
                g.nextStatUs += statUs;
            }
        }
        for (int d = 0; d < deviceCount; ++d) {
            if (!devicesSend || d == unscheduled || now < nextUplinkUs[d])
                continue;
            const bool confirmed = d < alwaysConfirmed || (d < confirmedFromOutage && phase >= During);
            sendUplink(d, confirmed);
            nextUplinkUs[d] += periodUs;
        }
        for (SGateway &g : gateways)
            for (const CGatewaySimulator::SDatagram &d : g.sim->drain(0))
                take(g, d);
        if (root) {
            QList<QJsonObject> &inbox = root->received();
            for (const QJsonObject &o : std::as_const(inbox)) {
                const QString cmd = o.value("cmd").toString();
                if (cmd == QLatin1String("rx")) {
                    if (o.contains("rssi"))  // an uplink
                        rxTypes[o.value("devEui").toString().toUpper() + QLatin1Char('/') +
                                QString::number(o.value("fcnt").toInteger())]
                            << o.value("type").toString();
                    continue;
                }
                const QString uuid = o.value("uuid").toString();
                auto it = asks.find(uuid);
                if (it != asks.end() && it->answeredUs < 0 && cmd == it->answerCmd) {
                    it->answeredUs = nowUs();
                    it->answer = o;
                }
            }
            inbox.clear();
        }
    }

    void take(SGateway &g, const CGatewaySimulator::SDatagram &d)
    {
        switch (d.type) {
        case CGatewaySimulator::PushAck:
            if (auto it = g.pushTokens.find(d.token); it != g.pushTokens.end()) {
                uplinks[*it].acked = true;
                g.pushTokens.erase(it);
            } else {
                g.statTokens.remove(d.token);
            }
            break;
        case CGatewaySimulator::PullAck:
            g.pullTokens.remove(d.token);
            break;
        case CGatewaySimulator::PullResp: {
            const STxpk t = txpkOf(d);
            txAck(*g.sim, t.token);
            if (isLatencyProbe(t))
                break;
            if (!t.phy.isEmpty() && uint8_t(t.phy.at(0)) == 0x20) {
                joinAccepts.append({t, d.arrivalUs - startMonoUs, QDateTime::currentMSecsSinceEpoch()});
                break;
            }
            SDownlink2 down;
            const SDownlink head = readDownlink(t.phy, abpKeys, 0);
            down.device = deviceOf(head.devAddr);
            const SDownlink full = readDownlink(t.phy, abpKeys, head.fCnt);
            down.fCnt = full.fCnt;
            down.ackBit = full.fCtrl & 0x20;
            down.micOk = full.micOk;
            down.payload = full.payload;
            down.tmst = t.txpk.contains("tmst") ? t.txpk.value("tmst").toInteger() : -1;
            down.arrivalUs = d.arrivalUs - startMonoUs;
            downlinks.append(down);
            break;
        }
        default:
            break;
        }
    }
    // The index of the first server line from `cursor` on that matches; -1 while there is none,
    // the cursor then moved past the lines read (cheap to call at every turn of run()).
    template <typename Pattern>
    int lineFrom(const Pattern &pattern, int &cursor)
    {
        CServerProcess &server = b.ws.proc;
        const int end = server.lineCount();
        const int at = server.waitForLine(pattern, 0, cursor);
        if (at < 0)
            cursor = end;
        return at;
    }

    // A user request sent now; its answer is taken by pump().
    QString ask(QJsonObject request, const QString &answerCmd)
    {
        const QString uuid = QStringLiteral("n%1").arg(asks.size() + 1);
        request.insert("uuid", uuid);
        SAsk a;
        a.answerCmd = answerCmd;
        a.sentUs = nowUs();
        asks.insert(uuid, a);
        root->send(request);
        return uuid;
    }
    bool answered(const QString &uuid) const { return asks.value(uuid).answeredUs >= 0; }
    // The answer's delay in ms; -1 when none came within `timeoutMs` (traffic going on meanwhile).
    qint64 answerMs(const QString &uuid, int timeoutMs)
    {
        runUntil([&]() { return asks.value(uuid).answeredUs >= 0; }, timeoutMs);
        const SAsk a = asks.value(uuid);
        return a.answeredUs < 0 ? -1 : (a.answeredUs - a.sentUs) / 1000;
    }
    QString sendData(const QString &hexData)
    {
        return ask(QJsonObject{{"cmd", "send_data_req"},
                               {"data_list", QJsonArray{QJsonObject{{"devEui", classCEui}, {"data", hexData}, {"port", 5}}}}},
                   QStringLiteral("send_data_resp"));
    }

    // The class C downlinks that carried `payload`.
    int classCSent(const QByteArray &payload) const
    {
        int n = 0;
        for (const SDownlink2 &d : downlinks)
            n += d.device == deviceCount && d.payload == payload;
        return n;
    }

    // Rows of uplinks: (eui, counter) -> payload and type of each row.
    QHash<QString, QList<QPair<QByteArray, QString>>> uplinkRows()
    {
        QHash<QString, QList<QPair<QByteArray, QString>>> rows;
        for (const QVariantList &r : b.query("SELECT deveui, fcntup, data, type FROM rawdata WHERE direction=0"))
            rows[r.at(0).toString().toUpper() + QLatin1Char('/') + r.at(1).toString()].append(
                {r.at(2).toByteArray(), r.at(3).toString()});
        return rows;
    }
    QString keyOf(const SUplink &u) const { return euiOf(u.device) + QLatin1Char('/') + QString::number(u.fcnt); }
    // Acknowledged uplinks stored as sent (once, not as a repeat).
    int storedOnce(int phaseOnly = -1)
    {
        const auto rows = uplinkRows();
        int n = 0;
        for (const SUplink &u : std::as_const(uplinks))
            if (u.acked && (phaseOnly < 0 || u.phase == phaseOnly)) {
                const auto list = rows.value(keyOf(u));
                n += list.size() == 1 && list.first().first == u.payload && !list.first().second.startsWith("REPEAT");
            }
        return n;
    }
    int acked(int phaseOnly = -1) const
    {
        int n = 0;
        for (const SUplink &u : uplinks)
            n += u.acked && (phaseOnly < 0 || u.phase == phaseOnly);
        return n;
    }
    int sentIn(int phaseOnly) const
    {
        int n = 0;
        for (const SUplink &u : uplinks)
            n += u.phase == phaseOnly;
        return n;
    }
    // (device, counter) pairs with more than one row of their uplink.
    int storedTwice()
    {
        return b.value("SELECT COUNT(*) FROM (SELECT deveui, fcntup FROM rawdata WHERE direction=0 "
                       "GROUP BY deveui, fcntup HAVING COUNT(*) > 1)")
            .toInt();
    }
    // The acknowledged uplinks not stored once, for a failure message.
    QString notStored(int limit = 40)
    {
        const auto rows = uplinkRows();
        QStringList out;
        int count = 0;
        for (const SUplink &u : std::as_const(uplinks)) {
            const auto list = rows.value(keyOf(u));
            if (u.acked && !(list.size() == 1 && list.first().first == u.payload)) {
                if (++count <= limit)
                    out << QStringLiteral("%1 (phase %2, %3 rows)").arg(keyOf(u)).arg(u.phase).arg(list.size());
            }
        }
        return QStringLiteral("%1 acknowledged uplinks not stored once: ").arg(count) + out.join(QStringLiteral(", "));
    }
    // Pushes to the user of an uplink (device/counter) as a new frame, not as a repeat.
    int pushedAsNew(const QString &key) const
    {
        int n = 0;
        for (const QString &type : rxTypes.value(key))
            n += !type.startsWith(QLatin1String("REPEAT"));
        return n;
    }
    // How many of the phase's acknowledged uplinks were pushed to the user as new, once.
    int pushed(int phaseOnly) const
    {
        int n = 0;
        for (const SUplink &u : uplinks)
            n += u.acked && u.phase == phaseOnly && pushedAsNew(keyOf(u)) == 1;
        return n;
    }

    // Confirmed uplinks of `phaseOnly` answered in RX1 (tmst + 1 s, ACK set, MIC right, sent on
    // time), among devices [from, to).
    struct SAnswered
    {
        int confirmed = 0;
        int answered = 0;
        int late = 0;
    };
    SAnswered answered(int phaseOnly, int from, int to) const
    {
        QHash<qint64, const SDownlink2 *> byTmst;
        for (const SDownlink2 &d : downlinks)
            if (d.tmst >= 0)
                byTmst.insert(d.tmst, &d);
        SAnswered a;
        for (const SUplink &u : uplinks) {
            if (!u.confirmed || u.phase != phaseOnly || u.device < from || u.device >= to)
                continue;
            ++a.confirmed;
            const SDownlink2 *d = byTmst.value(qint64(uint32_t(u.tmst + rx1Us)));
            if (!d || d->device != u.device || !d->ackBit || !d->micOk)
                continue;
            if (d->arrivalUs - u.sentUs < rx1Us)
                ++a.answered;
            else
                ++a.late;
        }
        return a;
    }
    // Devices whose downlink counters did not strictly rise, in the order the downlinks came.
    QStringList counterRepeats() const
    {
        QHash<int, int> last;
        QStringList out;
        for (const SDownlink2 &d : downlinks) {
            if (d.device < 0)
                continue;
            if (last.contains(d.device) && int(d.fCnt) <= last.value(d.device))
                out << QStringLiteral("%1: %2 after %3").arg(euiOf(d.device)).arg(d.fCnt).arg(last.value(d.device));
            last[d.device] = d.fCnt;
        }
        return out;
    }
    // Takes what comes without sending anything more until every keepalive and stat sent so far is
    // answered, or `timeoutMs` has passed: those sent just before have their answers on the way.
    void settleKeepalives(int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (unansweredKeepalives() > 0 && t.elapsed() < timeoutMs)
            for (SGateway &g : gateways)
                for (const CGatewaySimulator::SDatagram &d : g.sim->drain(&g == &gateways.front() ? 5 : 0))
                    take(g, d);
    }
    int unansweredKeepalives() const
    {
        int n = 0;
        for (const SGateway &g : gateways)
            n += g.pullTokens.size() + g.statTokens.size();
        return n;
    }

    std::vector<SGateway> gateways;
    QList<SUplink> uplinks;
    QList<SDownlink2> downlinks;
    QList<SAcceptSeen> joinAccepts;
    QHash<QString, QStringList> rxTypes;  // the "type" of each uplink push, by device/counter
    QHash<QString, SAsk> asks;
    QList<qint64> nextUplinkUs;
    QList<uint32_t> fcnt;
    uint32_t lastTmst = 0;
    QElapsedTimer clock;
    qint64 startMonoUs = 0;  // the simulators' clock at clock's start
    int linesRead = 0;
    bool failing = false;
};

// An outage made either way: the file system full, or another program holding the write lock.
class COutage
{
public:
    explicit COutage(bool fullDisk) : disk(fullDisk) {}
    ~COutage() { end(); }
    // Before the server starts: mounts the small file system over its working folder.
    bool prepare(CServerProcess &server)
    {
        if (!disk)
            return true;
        if (::geteuid() != 0) {
            QTest::qSkip("Mounting a small file system needs root", __FILE__, __LINE__);
            return false;
        }
        filler = server.filePath(QStringLiteral("filler"));
        if (!fs.mount(server.workDir(), 64)) {
            QTest::qFail("mount -t tmpfs failed", __FILE__, __LINE__);
            return false;
        }
        return true;
    }
    bool begin(CServerProcess &server)
    {
        if (disk)
            return fs.fill(QStringLiteral("filler")) > 0 && fs.freeBytes() == 0;
        other = openSqliteFile(server.filePath(QStringLiteral("server.db")));
        QSqlQuery q(other);
        locked = q.exec(QStringLiteral("BEGIN IMMEDIATE"));
        return locked;
    }
    bool end()
    {
        if (disk)
            return filler.isEmpty() || !QFile::exists(filler) || QFile::remove(filler);
        if (locked) {
            QSqlQuery q(other);
            locked = !q.exec(QStringLiteral("ROLLBACK"));
            closeDirect(other);
        }
        return !locked;
    }
    QString cause() const
    {
        return disk ? QStringLiteral("disk is full") : QStringLiteral("another program holds the write lock");
    }

private:
    bool disk;
    CSmallFileSystem fs;
    QString filler;
    QSqlDatabase other;
    bool locked = false;
};

// The first number a pattern captures in a line; -1 when it does not match.
qint64 numberIn(const QRegularExpression &pattern, const QString &line, int group = 1)
{
    const QRegularExpressionMatch m = pattern.match(line);
    if (!m.hasMatch())
        return -1;
    const QString text = m.captured(group);
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok ? n : 0;  // "none", "nothing", "no"
}

// Console lines of uplinks (">> GW-...: ... | RSSI: ... | CNT:") between two line indexes.
int uplinkLines(const QStringList &lines, int from, int to)
{
    int n = 0;
    for (int i = qMax(0, from); i < qMin(int(lines.size()), to); ++i)
        n += lines.at(i).contains(QLatin1String(">> GW-")) && lines.at(i).contains(QLatin1String("| RSSI:")) &&
             lines.at(i).contains(QLatin1String("| CNT:"));
    return n;
}

}  // namespace

class TestLongWriteOutage : public QObject
{
    Q_OBJECT
private slots:
    void networkThroughLongOutage_data();
    void networkThroughLongOutage();
    void stopDuringOutage_data();
    void stopDuringOutage();
    void replayDuringOutage();
    void joinStormWithinBudget();
    void joinsDuringOutage();

private:
    void keepOutput(CNetwork &n);
};

void TestLongWriteOutage::keepOutput(CNetwork &n)
{
    const QString dir = qEnvironmentVariable("ZELO_TEST_OUTAGE_LOGS");
    if (!QTest::currentTestFailed() || dir.isEmpty())
        return;
    QString name = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        name += QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag());
    QFile f(QDir(dir).filePath(name + QStringLiteral(".log")));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(n.b.ws.output().toUtf8());
}

void TestLongWriteOutage::networkThroughLongOutage_data()
{
    QTest::addColumn<bool>("fullDisk");
    QTest::newRow("full disk") << true;
    QTest::newRow("write lock held") << false;
}

void TestLongWriteOutage::networkThroughLongOutage()
{
    QFETCH(bool, fullDisk);
    // 20 gateways, 40 devices each sending every 2 s (20 uplinks/s, five times the real network's
    // rate), keepalives every second and stats every 3 s; 30 s of outage hold ~600 uplinks.
    CNetwork n(20, 40, 2000);
    n.alwaysConfirmed = 10;
    n.confirmedFromOutage = 15;
    const auto kept = qScopeGuard([&]() { keepOutput(n); });
    COutage outage(fullDisk);
    if (!outage.prepare(n.b.ws.proc))
        return;
    QVERIFY(n.start());
    CServerProcess &server = n.b.ws.proc;
    const int from = server.lineCount();
    n.run(5000);

    // Class C data queued just before the outage: the server takes it during the outage.
    const QByteArray dataBefore = QByteArray::fromHex("c0ffee01");
    const QString queuedBefore = n.sendData(QStringLiteral("c0ffee01"));
    QVERIFY(n.answerMs(queuedBefore, 5000) >= 0);
    QCOMPARE(n.asks.value(queuedBefore).answer.value("status").toBool(), true);

    QElapsedTimer outageClock;
    outageClock.start();
    QVERIFY(outage.begin(server));
    n.phase = During;
    int cursor = from;
    QVERIFY2(n.runUntil([&]() { return n.lineFrom(QStringLiteral("Writes to the database fail"), cursor) >= 0; }, 10000),
             qPrintable(server.lines().mid(from).join('\n').right(3000)));
    // Past the point where a bound of 499 waiting requests fills at this rate.
    n.run(int(15000 - outageClock.elapsed()));
    // SQLite may take a write now and then in space its files already hold: the user comes while
    // the server says that writes fail.
    QVERIFY(n.runUntil([&]() { return n.writesFailNow(); }, 10000));

    // The user meanwhile: a read, a change of a gateway, data for the class C device.
    const QString read = n.ask(QJsonObject{{"cmd", "get_data_req"}, {"devEui", deviceEui(20)}}, QStringLiteral("get_data_resp"));
    const QString change = n.ask(QJsonObject{{"cmd", "manage_gateways_req"},
                                             {"gateway_list", QJsonArray{QJsonObject{{"gatewayId", "AA555A00000030F7"}}}}},
                                 QStringLiteral("manage_gateways_resp"));
    const QByteArray dataDuring = QByteArray::fromHex("c0ffee02");
    const QString queuedDuring = n.sendData(QStringLiteral("c0ffee02"));
    n.runUntil([&]() { return n.answered(read) && n.answered(change) && n.answered(queuedDuring); }, 5000);
    n.run(int(30000 - outageClock.elapsed()));

    QVERIFY(outage.end());
    n.phase = After;
    cursor = server.lineCount();
    n.runUntil([&]() { return n.lineFrom(QStringLiteral("Writes to the database succeed again"), cursor) >= 0; }, 20000);
    n.run(3000);
    const QByteArray dataAfter = QByteArray::fromHex("c0ffee03");
    const QString queuedAfter = n.sendData(QStringLiteral("c0ffee03"));
    const qint64 queuedAfterMs = n.answerMs(queuedAfter, 10000);
    n.run(5000);
    // Everything acknowledged is stored in the end: waited for while rows still come.
    n.devicesSend = false;
    const SProgressOutcome drained = waitWhileProgressing(
        [&]() {
            n.pump();
            return n.storedOnce() == n.acked();
        },
        [&]() { return QString::number(n.b.value("SELECT COUNT(*) FROM rawdata").toInt()); }, {10000, 60000, 500});
    n.run(classCItemHoldMs + 1000);
    n.settleKeepalives(3000);

    // Answers that came late count with their delay too.
    const qint64 readMs = n.answerMs(read, 0);
    const qint64 changeMs = n.answerMs(change, 0);
    const qint64 queuedDuringMs = n.answerMs(queuedDuring, 0);
    const QStringList lines = server.lines();
    const QStringList failing = server.matching(QStringLiteral("Writes to the database fail"), from);
    const QStringList succeeding = server.matching(QStringLiteral("Writes to the database succeed again"), from);
    const int failLine = server.waitForLine(QStringLiteral("Writes to the database fail"), 0, from);
    int backLine = -1;
    for (int at = from; (at = server.waitForLine(QStringLiteral("Writes to the database succeed again"), 0, at)) >= 0; ++at)
        backLine = at;
    const auto duringA = n.answered(During, 0, 10);
    const auto duringB = n.answered(During, 10, 15);
    const auto beforeA = n.answered(Before, 0, 10);
    const auto afterAll = n.answered(After, 0, 15);
    const QJsonObject changed = n.asks.value(change).answer;
    const QJsonObject refusedData = n.asks.value(queuedDuring).answer;
    qInfo().noquote() << QStringLiteral(
                             "%1: uplinks sent %2/%3/%4 (before/during/after), acknowledged %5, stored once %6 "
                             "(during the outage %7 of %8 acknowledged); printed during the outage %9; pushed to "
                             "the user during the outage %10\n"
                             "  confirmed answered in RX1: before %11/%12, during devices 0-9 %13/%14 (late %15), "
                             "10-14 %16/%17 (late %18), after %19/%20\n"
                             "  user: read %21 ms, change %22 ms %23, send_data %24 ms %25, after the outage %26 ms\n"
                             "  class C data: queued before sent %27x, refused during sent %28x, queued after sent %29x; "
                             "downlink counters not rising: %30; keepalives unanswered %31; drained: %32")
                             .arg(QString::fromLatin1(QTest::currentDataTag()))
                             .arg(n.sentIn(Before)).arg(n.sentIn(During)).arg(n.sentIn(After))
                             .arg(n.acked()).arg(n.storedOnce())
                             .arg(n.storedOnce(During)).arg(n.acked(During))
                             .arg(uplinkLines(lines, failLine, backLine < 0 ? int(lines.size()) : backLine))
                             .arg(n.pushed(During))
                             .arg(beforeA.answered).arg(beforeA.confirmed)
                             .arg(duringA.answered).arg(duringA.confirmed).arg(duringA.late)
                             .arg(duringB.answered).arg(duringB.confirmed).arg(duringB.late)
                             .arg(afterAll.answered).arg(afterAll.confirmed)
                             .arg(readMs).arg(changeMs)
                             .arg(QString::fromUtf8(QJsonDocument(changed).toJson(QJsonDocument::Compact)))
                             .arg(queuedDuringMs)
                             .arg(QString::fromUtf8(QJsonDocument(refusedData).toJson(QJsonDocument::Compact)))
                             .arg(queuedAfterMs)
                             .arg(n.classCSent(dataBefore)).arg(n.classCSent(dataDuring)).arg(n.classCSent(dataAfter))
                             .arg(n.counterRepeats().join(QStringLiteral("; ")))
                             .arg(n.unansweredKeepalives())
                             .arg(drained.verdict());
    qInfo().noquote() << "  lines:\n    " + (failing + succeeding).join(QStringLiteral("\n    ")) + "\n    " +
                             server.matching(QStringLiteral("Writes to the database still fail"), from).join("\n    ") +
                             QStringLiteral("\n    turned away: %1, cancelled: %2, negative waits: %3")
                                 .arg(server.countLines(QStringLiteral("turned away"), from))
                                 .arg(server.countLines(QStringLiteral("Request queue is too big"), from))
                                 .arg(server.countLines(QStringLiteral("Negative wait period"), from));

    // Every acknowledged uplink stored once, as sent; every datagram acknowledged.
    QVERIFY2(drained.done, qPrintable(n.notStored() + '\n' + drained.verdict()));
    QCOMPARE(n.storedTwice(), 0);
    QCOMPARE(n.acked(), int(n.uplinks.size()));
    QCOMPARE(n.unansweredKeepalives(), 0);
    QCOMPARE(n.b.value("SELECT COUNT(*) FROM rawdata WHERE freq=0 OR freq IS NULL").toInt(), 0);
    // Handled and forwarded live throughout.
    QVERIFY2(n.pushed(During) == n.acked(During),
             qPrintable(QStringLiteral("%1 of %2 pushed").arg(n.pushed(During)).arg(n.acked(During))));
    // Confirmed uplinks answered in RX1 throughout, counters rising.
    QCOMPARE(duringA.answered, duringA.confirmed);
    QCOMPARE(duringB.answered, duringB.confirmed);
    QCOMPARE(beforeA.answered, beforeA.confirmed);
    QCOMPARE(afterAll.answered, afterAll.confirmed);
    QVERIFY2(n.counterRepeats().isEmpty(), qPrintable(n.counterRepeats().join('\n')));
    // The user: answered at once, a change refused and not made, data refused for the device.
    QVERIFY2(readMs >= 0 && readMs <= 1000, qPrintable(QString::number(readMs)));
    QCOMPARE(n.asks.value(read).answer.value("status").toBool(), true);
    QVERIFY2(changeMs >= 0 && changeMs <= 1000, qPrintable(QString::number(changeMs)));
    QCOMPARE(changed.value("status").toBool(true), false);
    QCOMPARE(n.b.value("SELECT COUNT(*) FROM bs WHERE mac='AA555A00000030F7'").toInt(), 0);
    QVERIFY2(queuedDuringMs >= 0 && queuedDuringMs <= 1000, qPrintable(QString::number(queuedDuringMs)));
    const QJsonArray refusedStatus{QJsonObject{{"devEui", classCEui}, {"status", false}}};
    QCOMPARE(refusedData.value("append_status").toArray(), refusedStatus);
    QVERIFY(queuedAfterMs >= 0);
    QCOMPARE(n.asks.value(queuedAfter).answer.value("status").toBool(), true);
    // One frame per item; refused data never goes out.
    QCOMPARE(n.classCSent(dataBefore), 1);
    QCOMPARE(n.classCSent(dataDuring), 0);
    QTRY_COMPARE_WITH_TIMEOUT((n.pump(), n.classCSent(dataAfter)), 1, 10000);
    n.run(classCItemHoldMs + 1000);
    QCOMPARE(n.classCSent(dataAfter), 1);
    QCOMPARE(n.b.value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {classCEui}).toInt(), 0);

    // The lines: what waits (no promise), and when it ends how many waited and how many were dropped.
    // A write SQLite takes in space its files hold ends the outage for a moment: lines in pairs.
    QVERIFY(!failing.isEmpty());
    QCOMPARE(succeeding.size(), failing.size());
    for (const QString &line : failing) {
        QVERIFY2(line.contains(outage.cause()), qPrintable(line));
        QVERIFY2(!line.contains(QStringLiteral("Nothing is dropped")), qPrintable(line));
        QVERIFY2(numberIn(whatWaits, line) >= 0, qPrintable(line));
        QVERIFY2(line.contains(QStringLiteral("MiB")), qPrintable(line));
    }
    for (const QString &line : succeeding) {
        QVERIFY2(numberIn(waitedInAll, line) >= 0, qPrintable(line));
        QVERIFY2(numberIn(droppedCount, line) == 0, qPrintable(line));
    }
    QVERIFY(numberIn(waitedInAll, succeeding.last()) > 0);
    QCOMPARE(server.countLines(QStringLiteral("turned away"), from), 0);
    QCOMPARE(server.countLines(QStringLiteral("Request queue is too big"), from), 0);
    QCOMPARE(server.countLines(QStringLiteral("Negative wait period"), from), 0);
    QCOMPARE(server.countLines(QStringLiteral("Invalid SQL request"), from), 0);
    QCOMPARE(n.b.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    QCOMPARE(n.b.ws.stop(), 0);
}

void TestLongWriteOutage::stopDuringOutage_data()
{
    QTest::addColumn<bool>("spaceBack");
    QTest::newRow("disk still full") << false;
    QTest::newRow("space back 30 ms before") << true;
}

void TestLongWriteOutage::stopDuringOutage()
{
    QFETCH(bool, spaceBack);
    // 10 gateways, 20 devices each sending every second.
    CNetwork n(10, 20, 1000);
    n.alwaysConfirmed = 5;
    n.confirmedFromOutage = 8;
    const auto kept = qScopeGuard([&]() { keepOutput(n); });
    COutage outage(true);
    if (!outage.prepare(n.b.ws.proc))
        return;
    QVERIFY(n.start());
    CServerProcess &server = n.b.ws.proc;
    const int from = server.lineCount();
    n.run(4000);
    QVERIFY(outage.begin(server));
    n.phase = During;
    int cursor = from;
    QVERIFY(n.runUntil([&]() { return n.lineFrom(QStringLiteral("Writes to the database fail"), cursor) >= 0; }, 10000));
    n.run(15000);
    // Nothing sent in the last 1.5 s before the stop: every acknowledged uplink counts.
    n.devicesSend = false;
    n.run(1500);
    const int acked = n.acked();
    const int stopFrom = server.lineCount();
    if (spaceBack) {
        // An operator who frees space and restarts the service at once.
        QVERIFY(outage.end());
        QTest::qWait(30);
    }
    QElapsedTimer stopping;
    stopping.start();
    const int exitCode = n.b.ws.stop();
    const qint64 stopMs = stopping.elapsed();
    const QStringList stopLines = server.matching(QStringLiteral("could not be stored"), stopFrom);
    const int journalFull = server.countLines(QStringLiteral("takes no more writes (No space left on device)"), from);
    const int keptInJournal = server.countLines(QStringLiteral("wait in the write journal"), stopFrom);

    QVERIFY(outage.end());
    QVERIFY(n.b.ws.restart());
    const auto rows = n.uplinkRows();
    int missing = 0;
    for (const SUplink &u : std::as_const(n.uplinks))
        missing += u.acked && rows.value(n.keyOf(u)).isEmpty();
    const int twice = n.storedTwice();
    const int wrong = acked - missing - n.storedOnce();
    qInfo().noquote() << QStringLiteral("stop: exit %1 after %2 ms; %3 uplinks acknowledged (%4 during the outage), "
                                        "%5 missing after the restart, %6 stored twice, %7 stored otherwise; stop lines: %8")
                             .arg(exitCode)
                             .arg(stopMs)
                             .arg(acked)
                             .arg(n.acked(During))
                             .arg(missing)
                             .arg(twice)
                             .arg(wrong)
                             .arg(stopLines.isEmpty() ? QStringLiteral("none") : stopLines.join(QStringLiteral(" / ")));
    QCOMPARE(exitCode, 0);
    QCOMPARE(twice, 0);
    QCOMPARE(wrong, 0);
    if (spaceBack) {
        // The stop stored what waited: nothing is missing and no line says otherwise.
        QCOMPARE(missing, 0);
        QCOMPARE(stopLines, QStringList());
        QCOMPARE(n.b.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
        QCOMPARE(n.b.ws.stop(), 0);
        return;
    }
    QCOMPARE(stopLines.size(), 1);
    // The journal beside the database had no room either: a line said so, and what waited was
    // held in memory; what the stop could not keep in it is exactly what the stop line counts.
    QVERIFY2(journalFull >= 1, qPrintable(QStringLiteral("%1 lines; kept at the stop: %2").arg(journalFull).arg(keptInJournal)));
    const QRegularExpressionMatch m = stopLine.match(stopLines.first());
    QVERIFY2(m.hasMatch(), qPrintable(stopLines.first()));
    // The requests named include the uplinks; the uplinks named are exactly those missing.
    QVERIFY(m.captured(1).toInt() >= m.captured(2).toInt());
    QCOMPARE(m.captured(2).toInt(), missing);
    QCOMPARE(n.b.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    QCOMPARE(n.b.ws.stop(), 0);
}

void TestLongWriteOutage::replayDuringOutage()
{
    // 4 gateways and 8 devices every second around the device that is replayed (the ninth, sent by hand).
    CNetwork n(4, 9, 1000);
    n.unscheduled = 8;
    const auto kept = qScopeGuard([&]() { keepOutput(n); });
    COutage outage(true);
    if (!outage.prepare(n.b.ws.proc))
        return;
    QVERIFY(n.start());
    CServerProcess &server = n.b.ws.proc;
    const int from = server.lineCount();
    const int device = 8;
    const QString eui = deviceEui(device);
    constexpr uint8_t adrBit = 0x80;
    n.sendUplink(device, false, adrBit);
    QVERIFY(n.runUntil([&]() { return n.b.value("SELECT fcntup FROM devices WHERE deveui=?", {eui}).toInt() == 1; }, 10000));
    n.run(1000);

    QVERIFY(outage.begin(server));
    n.phase = During;
    int cursor = from;
    QVERIFY(n.runUntil([&]() { return n.lineFrom(QStringLiteral("Writes to the database fail"), cursor) >= 0; }, 10000));
    n.run(2000);
    const QRegularExpression handled(QStringLiteral("%1 .*\\| CNT:\\s+2 \\|").arg(eui));
    int firstAt = -1;
    cursor = server.lineCount();
    const int last = n.sendUplink(device, false, adrBit);
    const QByteArray frame = dataUplink(0x40, firstAddr + device, adrBit, 2, 2, n.uplinks.at(last).payload, abpKeys);
    QVERIFY2(n.runUntil([&]() { return (firstAt = n.lineFrom(handled, cursor)) >= 0; }, 10000),
             qPrintable(server.lines().mid(cursor).join('\n').right(3000)));
    const QString firstLine = server.lines().at(firstAt);
    // Well after the frame's collection window: the same bytes again, as a replay.
    n.run(1000);
    cursor = server.lineCount();
    int replayAt = -1;
    n.uplinks.append(n.uplinks.at(last));
    n.sendFrame(n.uplinks.size() - 1, frame);
    QVERIFY2(n.runUntil([&]() { return (replayAt = n.lineFrom(handled, cursor)) >= 0; }, 10000),
             qPrintable(server.lines().mid(cursor).join('\n').right(3000)));
    const QString replayLine = server.lines().at(replayAt);
    n.run(2000);

    QVERIFY(outage.end());
    n.phase = After;
    cursor = from;
    QVERIFY(n.runUntil([&]() { return n.lineFrom(QStringLiteral("Writes to the database succeed again"), cursor) >= 0; }, 20000));
    const SProgressOutcome drained = waitWhileProgressing(
        [&]() {
            n.pump();
            return n.b.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND fcntup=2", {eui}).toInt() >= 2 &&
                   n.b.value("SELECT fcntup FROM devices WHERE deveui=?", {eui}).toInt() == 2;
        },
        [&]() { return QString::number(n.b.value("SELECT COUNT(*) FROM rawdata").toInt()); }, {10000, 60000, 300});
    n.run(1000);
    QStringList types;
    for (const QVariantList &r : n.b.query("SELECT type FROM rawdata WHERE deveui=? AND fcntup=2 ORDER BY id", {eui}))
        types << r.first().toString();
    const int adrCounter = n.b.value("SELECT adrthrescounter FROM devices WHERE deveui=?", {eui}).toInt();
    const QStringList pushes = n.rxTypes.value(eui + QStringLiteral("/2"));
    qInfo().noquote() << QStringLiteral("replay: rows of the counter %1; ADR counter %2 (2 expected); pushes %3\n  %4\n  %5")
                             .arg(types.join(QLatin1Char(',')))
                             .arg(adrCounter)
                             .arg(pushes.join(QLatin1Char(',')))
                             .arg(firstLine, replayLine);
    QVERIFY2(drained.done, qPrintable(drained.verdict()));
    QVERIFY2(!firstLine.contains(QStringLiteral("REPETITION PACKET")), qPrintable(firstLine));
    QVERIFY2(replayLine.contains(QStringLiteral("REPETITION PACKET")), qPrintable(replayLine));
    QCOMPARE(types, (QStringList{QStringLiteral("UNCONF_UP"), QStringLiteral("REPEATUNCONFUP")}));
    QCOMPARE(n.pushedAsNew(eui + QStringLiteral("/2")), 1);
    QCOMPARE(adrCounter, 2);
    QCOMPARE(n.storedTwice(), 1);  // the replay's row, as a repeat
    QCOMPARE(n.b.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    QCOMPARE(n.b.ws.stop(), 0);
}

// A storm of joins during a full disk with a budget of 128 KiB: the address allocations that wait
// are never dropped, so once they fill the budget further joins are refused at once (unanswered);
// the memory the server reports stays within the budget, and the lines count the joins refused.
void TestLongWriteOutage::joinStormWithinBudget()
{
    constexpr int joiners = 400;
    const QByteArray appEui = QByteArray::fromHex("70B3D57ED0000001");
    const QByteArray appKey = QByteArray::fromHex("000102030405060708090A0B0C0D0E0F");
    const auto joinEuiOf = [](int d) { return QStringLiteral("0000000000%1").arg(0x400000 + d, 6, 16, QLatin1Char('0')).toUpper(); };
    CNetwork n(2, 0, 1000);
    const auto kept = qScopeGuard([&]() { keepOutput(n); });
    n.b.ws.proc.setEnvironmentValue(QStringLiteral("ZELO_TEST_OUTAGE_BUDGET_KIB"), QStringLiteral("128"));
    n.b.ws.proc.setEnvironmentValue(QStringLiteral("ZELO_TEST_WRITE_SUMMARY_MS"), QStringLiteral("1000"));
    COutage outage(true);
    if (!outage.prepare(n.b.ws.proc))
        return;
    QVERIFY(n.start());
    // The test's own transaction holds the write lock for a moment: a write of the server then
    // may begin the outage already, and its lines count from here.
    CServerProcess &server = n.b.ws.proc;
    const int from = server.lineCount();
    QVERIFY(n.b.db.transaction());
    for (int d = 0; d < joiners; ++d)
        QVERIFY(n.b.exec("INSERT INTO devices (deveui, appeui, appkey, class, rxwinnum, join1delay, join2delay, rx2dr, "
                         "rx2freq) VALUES (?, ?, ?, 1, 1, 5, 6, 3, 869100000)",
                         {joinEuiOf(d), QString::fromLatin1(appEui.toHex().toUpper()), appKey}));
    QVERIFY(n.b.db.commit());
    n.run(1000);
    QVERIFY(outage.begin(server));
    n.phase = During;
    int cursor = from;
    QVERIFY(n.runUntil([&]() { return n.lineFrom(QStringLiteral("Writes to the database fail"), cursor) >= 0; }, 10000));
    // Every device's join request, 200 a second.
    for (int d = 0; d < joiners; ++d) {
        const QByteArray frame = joinRequest(appEui, QByteArray::fromHex(joinEuiOf(d).toLatin1()), uint16_t(0x100 + d), appKey);
        n.gateways[size_t(d % 2)].sim->sendPushData(CGatewaySimulator::rxpkJson(
            {CGatewaySimulator::rxpkEntry(frame, 7.0, uint32_t(1000000 + d * 1000), 868.1, 7, -60)}));
        if (d % 20 == 19)
            n.run(100);
    }
    // The lookups answered and the summary lines of a few tries.
    n.run(4000);
    QVERIFY(outage.end());
    cursor = server.lineCount();
    QVERIFY(n.runUntil([&]() { return n.lineFrom(QStringLiteral("Writes to the database succeed again"), cursor) >= 0; },
                       20000));

    const QRegularExpression used(QStringLiteral("\\(([0-9.]+) of ([0-9.]+) MiB used"));
    const QRegularExpression refusedNow(QStringLiteral("refused since the last line as the memory budget is full: joins (\\d+)"));
    const QRegularExpression refusedAll(QStringLiteral("refused as the memory budget was full: joins (\\d+)"));
    const QStringList lines = server.lines().mid(from);
    int reports = 0;
    double mostUsed = 0;
    qint64 refusedInWarns = 0;
    qint64 refusedInInfo = -1;
    QString budgetText;
    for (const QString &line : lines) {
        if (const QRegularExpressionMatch m = used.match(line); m.hasMatch()) {
            ++reports;
            mostUsed = qMax(mostUsed, m.captured(1).toDouble());
            budgetText = m.captured(2);
        }
        if (const QRegularExpressionMatch m = refusedNow.match(line); m.hasMatch())
            refusedInWarns += m.captured(1).toLongLong();
        if (line.contains(QLatin1String("Writes to the database succeed again")))
            refusedInInfo = numberIn(refusedAll, line);
    }
    qInfo().noquote() << QStringLiteral("join storm: %1 joins, %2 memory reports, at most %3 of %4 MiB used, "
                                        "%5 joins refused in the WARN lines, %6 in the INFO line")
                             .arg(joiners)
                             .arg(reports)
                             .arg(mostUsed)
                             .arg(budgetText)
                             .arg(refusedInWarns)
                             .arg(refusedInInfo);
    // The ERR line and at least two WARN lines say what memory is used.
    QVERIFY2(reports >= 3, qPrintable(lines.join('\n').right(3000)));
    QCOMPARE(budgetText, QStringLiteral("0.1"));
    // Within the budget (0.125 MiB, shown rounded to 0.1) and one entry.
    QVERIFY2(mostUsed <= 0.15, qPrintable(QString::number(mostUsed)));
    // Most joins were refused, and the lines count them: the WARN lines as the INFO line does.
    QVERIFY2(refusedInInfo > joiners / 2 && refusedInInfo < joiners, qPrintable(QString::number(refusedInInfo)));
    QCOMPARE(refusedInWarns, refusedInInfo);
    QCOMPARE(n.b.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
}

// Devices joining over the air throughout a full disk, each sending a join request again (a new
// DevNonce) until one is answered in its windows: each is answered at its first, in a window; no
// accept comes after its windows; a device that joins again and again meanwhile has its first
// DevNonce refused once its frame is no longer remembered (its session waits in memory); after the
// outage each device's stored session is the one it took last, stamped with its join's time, and
// its uplinks are stored.
void TestLongWriteOutage::joinsDuringOutage()
{
    // 2 gateways and 4 devices every 2 s around 8 devices that join (join delays 2 and 3 s) and
    // one that joins 5 times in a row (more than the frames remembered per device).
    CNetwork n(2, 4, 2000);
    const auto kept = qScopeGuard([&]() { keepOutput(n); });
    COutage outage(true);
    if (!outage.prepare(n.b.ws.proc))
        return;
    QVERIFY(n.start());
    const QByteArray appKey = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
    const QByteArray appEui = QByteArray::fromHex("70B3D57ED0000001");
    constexpr int joiners = 8;
    constexpr int again = joiners;  // the device that joins again and again
    constexpr int joinsAgain = 5;
    constexpr qint64 rx1JoinUs = 2000000;
    constexpr qint64 rx2JoinUs = 3000000;
    constexpr qint64 retryUs = 3500000;  // past RX2
    constexpr qint64 againUs = 2500000;  // past RX1
    auto joinerEui = [](int j) { return QStringLiteral("00000000000031%1").arg(j, 2, 16, QLatin1Char('0')).toUpper(); };
    for (int j = 0; j <= again; ++j)
        QVERIFY(n.b.exec("INSERT INTO devices (deveui, appeui, appkey, class, rxwinnum, join1delay, join2delay, rx2dr, "
                         "rx2freq) VALUES (?, '', ?, 1, 1, 2, 3, 3, 869100000)",
                         {joinerEui(j), appKey}));
    struct SRequest
    {
        int joiner = 0;
        int attempt = 0;
        uint16_t devNonce = 0;
        qint64 sentUs = 0;
        qint64 wallMs = 0;
        uint32_t tmst = 0;
    };
    QList<SRequest> requests;
    QList<qint64> nextUs(joiners + 1, -1);
    QList<int> attempts(joiners + 1, 0);
    QHash<qint64, int> requestAtAcceptTmst;  // the RX1 and RX2 tmst of each request
    auto send = [&](int j) {
        SRequest r;
        r.joiner = j;
        r.attempt = attempts[j]++;
        r.devNonce = uint16_t(0x100 * (j + 1) + r.attempt);
        r.wallMs = QDateTime::currentMSecsSinceEpoch();
        r.tmst = n.sendOwn(joinRequest(appEui, QByteArray::fromHex(joinerEui(j).toLatin1()), r.devNonce, appKey), r.sentUs);
        requestAtAcceptTmst.insert(qint64(r.tmst) + rx1JoinUs, int(requests.size()));
        requestAtAcceptTmst.insert(qint64(r.tmst) + rx2JoinUs, int(requests.size()));
        requests.append(r);
        return r.sentUs;
    };
    auto answered = [&](int j) {
        for (const SAcceptSeen &a : std::as_const(n.joinAccepts)) {
            const int r = requestAtAcceptTmst.value(a.t.txpk.value("tmst").toInteger(), -1);
            if (r >= 0 && requests.at(r).joiner == j)
                return true;
        }
        return false;
    };

    CServerProcess &server = n.b.ws.proc;
    const int from = server.lineCount();
    n.run(2000);
    QVERIFY(outage.begin(server));
    n.phase = During;
    int cursor = from;
    QVERIFY(n.runUntil([&]() { return n.lineFrom(QStringLiteral("Writes to the database fail"), cursor) >= 0; }, 10000));
    const qint64 outageUs = n.nowUs();
    for (int j = 0; j < joiners; ++j)
        nextUs[j] = outageUs + qint64(j) * 1500000;
    nextUs[again] = outageUs + 500000;
    // Joins during the outage: each device again while unanswered past its windows.
    const auto joining = [&]() {
        const qint64 now = n.nowUs();
        bool done = attempts[again] == joinsAgain && now >= nextUs[again];
        if (attempts[again] < joinsAgain && now >= nextUs[again])
            nextUs[again] = send(again) + againUs;
        for (int j = 0; j < joiners; ++j) {
            if (answered(j))
                continue;
            done = false;
            if (now >= nextUs[j])
                nextUs[j] = send(j) + retryUs;
        }
        return done;
    };
    n.runUntil(joining, 20000);

    // The first join request of the device that joined again and again, no longer remembered as a
    // frame handled: its DevNonce is a waiting session's, refused, unanswered.
    int repeatCursor = server.lineCount();
    qint64 repeatSentUs = 0;
    n.sendOwn(joinRequest(appEui, QByteArray::fromHex(joinerEui(again).toLatin1()), uint16_t(0x100 * (again + 1)), appKey),
              repeatSentUs);
    const bool repeatRefused = n.runUntil(
        [&]() { return n.lineFrom(QStringLiteral("| REPETITION DEVNONCE"), repeatCursor) >= 0; }, 5000);
    n.run(int(qMax<qint64>(0, outageUs + 20000000 - n.nowUs()) / 1000));
    QVERIFY(outage.end());
    n.phase = After;
    cursor = server.lineCount();
    QVERIFY(n.runUntil([&]() { return n.lineFrom(QStringLiteral("Writes to the database succeed again"), cursor) >= 0; }, 20000));
    n.run(2000);

    // Each device's first request answered (each of the one that joined again), in a window and
    // before its time; nothing else answered.
    int firstAnswered = 0;
    int late = 0;
    int strays = 0;
    int inRx2 = 0;
    QHash<int, int> lastAnswered;  // device -> request
    for (const SAcceptSeen &a : std::as_const(n.joinAccepts)) {
        const qint64 tmst = a.t.txpk.value("tmst").toInteger();
        const int r = requestAtAcceptTmst.value(tmst, -1);
        if (r < 0) {
            ++strays;
            continue;
        }
        const SRequest &q = requests.at(r);
        const qint64 windowUs = tmst - q.tmst;
        inRx2 += windowUs == rx2JoinUs;
        if (a.arrivalUs >= q.sentUs + windowUs)
            ++late;
        if (q.attempt == 0 && q.joiner != again)
            ++firstAnswered;
        lastAnswered.insert(q.joiner, r);
    }
    qInfo().noquote() << QStringLiteral("joins: %1 requests from %2 devices during the outage, %3 accepts (%4 of %5 "
                                        "devices at their first request, %6 in RX2, %7 late, %8 to no request); a "
                                        "waiting session's DevNonce refused: %9")
                             .arg(requests.size()).arg(joiners + 1).arg(n.joinAccepts.size())
                             .arg(firstAnswered).arg(joiners).arg(inRx2).arg(late).arg(strays)
                             .arg(repeatRefused ? "yes" : "no");
    QCOMPARE(firstAnswered, joiners);
    QCOMPARE(int(requests.size()), joiners + joinsAgain);
    QCOMPARE(n.joinAccepts.size(), qsizetype(joiners + joinsAgain));
    QCOMPARE(late, 0);
    QCOMPARE(strays, 0);
    QVERIFY(repeatRefused);

    // The sessions as the devices took them last, each stamped with its join's time; then 3 uplinks each.
    QHash<int, SJoinAccept> taken;
    QSet<uint32_t> addresses;
    for (const SAcceptSeen &a : std::as_const(n.joinAccepts)) {
        const int r = requestAtAcceptTmst.value(a.t.txpk.value("tmst").toInteger());
        const SRequest &q = requests.at(r);
        const SJoinAccept accept = readJoinAccept(a.t.phy, appKey, q.devNonce);
        QVERIFY(accept.micOk);
        QVERIFY2(!addresses.contains(accept.devAddr), qPrintable(QString::number(accept.devAddr, 16)));
        addresses.insert(accept.devAddr);
        if (lastAnswered.value(q.joiner) != r)
            continue;
        taken.insert(q.joiner, accept);
        const QString eui = joinerEui(q.joiner);
        const SProgressOutcome stored = waitWhileProgressing(
            [&]() {
                n.pump();
                return n.b.value("SELECT devaddrotaa FROM devices WHERE deveui=?", {eui}).toUInt() == accept.devAddr;
            },
            [&]() { return QString::number(n.b.value("SELECT COUNT(*) FROM rawdata").toInt()); }, {10000, 60000, 300});
        QVERIFY2(stored.done, qPrintable(eui + QStringLiteral(": ") + stored.verdict()));
        QCOMPARE(n.b.value("SELECT nwkskeyotaa FROM devices WHERE deveui=?", {eui}).toByteArray(), accept.keys.nwk);
        QCOMPARE(n.b.value("SELECT appskeyotaa FROM devices WHERE deveui=?", {eui}).toByteArray(), accept.keys.app);
        QCOMPARE(n.b.value("SELECT devnonce FROM devices WHERE deveui=?", {eui}).toUInt(), uint(q.devNonce));
        const qint64 joinedAt = n.b.value("SELECT lastjoints FROM devices WHERE deveui=?", {eui}).toLongLong();
        QVERIFY2(joinedAt >= q.wallMs - 1000 && joinedAt <= a.wallMs,
                 qPrintable(QStringLiteral("%1: join stamped %2 ms after its request, its accept came %3 ms after it")
                                .arg(eui).arg(joinedAt - q.wallMs).arg(a.wallMs - q.wallMs)));
    }
    QCOMPARE(taken.size(), qsizetype(joiners + 1));
    for (uint32_t fcnt = 1; fcnt <= 3; ++fcnt) {
        for (auto it = taken.constBegin(); it != taken.constEnd(); ++it) {
            qint64 sentUs = 0;
            n.sendOwn(dataUplink(0x40, it->devAddr, 0x00, fcnt, 2, QByteArray("j") + QByteArray::number(it.key()),
                                 it->keys),
                      sentUs);
        }
        n.run(300);
    }
    auto uplinksStored = [&]() {
        int devices = 0;
        for (auto it = taken.constBegin(); it != taken.constEnd(); ++it)
            devices += n.b.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND type='UNCONF_UP' AND fcntup BETWEEN 1 AND 3",
                                 {joinerEui(it.key())})
                           .toInt() == 3;
        return devices;
    };
    QVERIFY(n.runUntil([&]() { return uplinksStored() == joiners + 1; }, 10000));
    QCOMPARE(n.b.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    QCOMPARE(n.b.ws.stop(), 0);
}

QTEST_MAIN(TestLongWriteOutage)
#include "tst_long_write_outage.moc"
