// The running server through faults of its PostgreSQL or MariaDB database: uplinks from
// simulated gateways (frames built with OpenSSL) are acknowledged throughout, wait for the
// database and are stored exactly once when it answers again, however long the outage; devices
// seen before a fault get their confirmed uplinks answered in RX1 all along; a user's commands
// are answered within a second meanwhile; the server says once that writes fail, and why, and
// once that they succeed again. The faults: the database server stopped, a table locked by
// another session, every process of the database server stopped with SIGSTOP. The internal SQLite
// database never makes anything wait.
#include "../db_test_support.h"
#include "../../lorawan/class_a_frames.h"
#include "../../webapi/api_backend.h"
#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/progress_wait.h"
#include "support/websocket_client.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

using namespace ZTEST;

namespace {

const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray gwEui = QByteArray::fromHex("AA555A00000000E1");
const QByteArray secondGwEui = QByteArray::fromHex("AA555A00000000E2");
constexpr uint32_t firstAddr = 0x26020000;
constexpr int deviceCount = 1400;

// The faults' traffic: 50 devices, one uplink each per second, every tenth device's confirmed; the
// last device sends nothing before the fault (the server has no copy of it then).
constexpr int faultDevices = 50;
constexpr int faultRate = 50;
constexpr int confirmedEvery = 10;
constexpr int unseenDevice = faultDevices - 1;
// Every device has sent a few times before the fault; traffic goes on this long after it.
constexpr int leadInMs = 4000;
constexpr int afterMs = 3000;
// How long each fault lasts.
constexpr int stoppedMs = 60000;
constexpr int lockedMs = 60000;
constexpr int frozenMs = 30000;
// A user's command sent during a fault is answered within this.
constexpr qint64 userAnswerMs = 1000;

constexpr uint32_t rx1DelayUs = 1000000;
// Uplink n has tmst firstTmst + n * tmstStep on the first gateway, gatewayTmstStep more on each next.
constexpr uint32_t firstTmst = 1000000;
constexpr uint32_t tmstStep = 1000;
constexpr uint32_t gatewayTmstStep = 100;

// A stop tries the waiting writes for at most 5 s; the other components stop in far less.
constexpr qint64 stopLimitMs = 5000;
constexpr qint64 stopMarginMs = 2000;
const QRegularExpression journalLine(QStringLiteral("(\\d+) writes wait in the write journal \\((\\d+) uplinks among them\\)"));
const QString failLine = QStringLiteral("Writes to the database fail");
const QString succeedLine = QStringLiteral("Writes to the database succeed again");
// The outage's lines before writes had their own; either is accepted where only the data counts.
const QRegularExpression outageBegins(QStringLiteral("Connection to DB is lost, requests wait for it|") + failLine);
const QRegularExpression outageEnds(QStringLiteral("Connection to DB is back, |") + succeedLine);

QString devEui(int i)
{
    return QStringLiteral("00000000%1").arg(i, 8, 16, QLatin1Char('0')).toUpper();
}

qint64 residentKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// One running server on one backend with its simulated gateway, kept for the whole run.
struct SOutageServer
{
    CApiBackend b;
    std::unique_ptr<CGatewaySimulator> gw;
    QString stopCommand;   // of scripts/test-db-servers.sh
    QString startCommand;
    bool stopped = false;
};

// One uplink as the simulated gateways sent it, and what came of it.
struct SUplink
{
    int device = 0;
    uint32_t fcnt = 0;
    bool confirmed = false;
    qint64 sentUs = 0;     // CGatewaySimulator::monotonicUs()
    qint64 ackUs = -1;     // the first PUSH_ACK's arrival
    int answers = 0;       // downlinks in its RX1
    qint64 answerUs = -1;  // the first one's arrival
};

// Slot n of a steady rate is due n / perSecond s after the start.
struct SRate
{
    int perSecond;
    int next = 0;
    // The next slot when it is due at `nowMs`, else -1.
    int take(qint64 nowMs) { return nowMs >= qint64(next) * 1000 / perSecond ? next++ : -1; }
};

// Uplinks that every one of a few simulated gateways receives, each gateway with a tmst of its
// own; their PUSH_ACKs and the downlinks in their RX1 (txpk tmst = the uplink's + 1 s on the
// gateway that sends it). Probes and downlinks get their TX_ACK and PULL_DATA is repeated, as a
// packet forwarder does.
class CUplinkSender
{
public:
    explicit CUplinkSender(QList<CGatewaySimulator *> gateways) : gws(std::move(gateways)) {}

    // Uplink number uplinks.size(); its index.
    int send(int device, uint32_t fcnt, bool confirmed)
    {
        const int n = int(uplinks.size());
        const uint32_t tmst = firstTmst + uint32_t(n) * tmstStep;
        const QByteArray phy = dataUplink(confirmed ? 0x80 : 0x40, firstAddr + uint32_t(device), 0x00, fcnt, 1,
                                          QByteArray::number(n), abpKeys);
        SUplink u;
        u.device = device;
        u.fcnt = fcnt;
        u.confirmed = confirmed;
        u.sentUs = CGatewaySimulator::monotonicUs();
        uplinks.append(u);
        for (int g = 0; g < gws.size(); ++g) {
            const uint32_t own = tmst + uint32_t(g) * gatewayTmstStep;
            const uint16_t token = gws.at(g)->sendPushData(
                CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 5.0 - g, own)}));
            pushes.insert(key(g, token), n + 1);
            byTmst.insert(key(g, own + rx1DelayUs), n + 1);
        }
        return n;
    }

    // Takes what the gateways received, reading for `waitMs`.
    void take(int waitMs = 0)
    {
        const qint64 now = CGatewaySimulator::monotonicUs();
        for (int g = 0; g < gws.size(); ++g) {
            CGatewaySimulator &gw = *gws.at(g);
            if (!lastPullUs.contains(g) || now - lastPullUs.value(g) > 5000000) {
                gw.sendPullData();
                lastPullUs.insert(g, now);
            }
            for (const CGatewaySimulator::SDatagram &d : gw.drain(g == 0 ? waitMs : 0)) {
                if (d.type == CGatewaySimulator::PushAck) {
                    const int n = pushes.take(key(g, d.token)) - 1;
                    if (n >= 0 && uplinks[n].ackUs < 0)
                        uplinks[n].ackUs = d.arrivalUs;
                } else if (d.type == CGatewaySimulator::PullResp) {
                    const STxpk txpk = txpkOf(d);
                    txAck(gw, d.token);
                    if (isLatencyProbe(txpk))
                        continue;
                    const int n = byTmst.value(key(g, uint32_t(txpk.txpk.value("tmst").toInteger())), 0) - 1;
                    if (n < 0) {
                        ++otherDownlinks;
                        continue;
                    }
                    if (uplinks[n].answers++ == 0)
                        uplinks[n].answerUs = d.arrivalUs;
                }
            }
        }
    }

    // The gateways say where they are again at once (a restarted server knows no gateway's address).
    void pullAgain() { lastPullUs.clear(); }

    int acked() const
    {
        return int(std::count_if(uplinks.cbegin(), uplinks.cend(), [](const SUplink &u) { return u.ackUs >= 0; }));
    }

    // The longest time without a PUSH_ACK from the first uplink's sending to the last one's.
    qint64 longestAckGapMs() const
    {
        if (uplinks.isEmpty())
            return 0;
        QList<qint64> at{uplinks.first().sentUs};
        for (const SUplink &u : uplinks)
            if (u.ackUs >= 0 && u.ackUs <= uplinks.last().sentUs)
                at.append(u.ackUs);
        std::sort(at.begin(), at.end());
        qint64 longest = 0;
        for (int i = 1; i < at.size(); ++i)
            longest = qMax(longest, at.at(i) - at.at(i - 1));
        return longest / 1000;
    }

    QList<SUplink> uplinks;
    int otherDownlinks = 0;  // downlinks that answer none of the uplinks

private:
    // The hashes hold the uplink + 1: 0 is none.
    static quint64 key(int gateway, uint32_t value) { return (quint64(gateway) << 32) | value; }

    QList<CGatewaySimulator *> gws;
    QHash<quint64, int> pushes;  // gateway and PUSH_DATA token -> uplink + 1
    QHash<quint64, int> byTmst;  // gateway and RX1 tmst -> uplink + 1
    QHash<int, qint64> lastPullUs;
};

// Rows of rawdata per uplink: "deveui/fcnt" -> uplink rows.
QHash<QString, int> storedUplinks(CApiBackend &b)
{
    QHash<QString, int> out;
    for (const QVariantList &row :
         b.query("SELECT deveui, fcntup, COUNT(*) FROM rawdata WHERE direction=0 GROUP BY deveui, fcntup"))
        out.insert(row.value(0).toString().toUpper() + QLatin1Char('/') + row.value(1).toString(), row.value(2).toInt());
    return out;
}

QString uplinkKey(int device, uint32_t fcnt)
{
    return devEui(device) + QLatin1Char('/') + QString::number(fcnt);
}

// The acknowledged uplinks of `sender` that have no row.
int missingUplinks(CApiBackend &b, const CUplinkSender &sender)
{
    const QHash<QString, int> rows = storedUplinks(b);
    int missing = 0;
    for (const SUplink &u : std::as_const(sender.uplinks))
        missing += u.ackUs >= 0 && rows.value(uplinkKey(u.device, u.fcnt)) == 0;
    return missing;
}

// Uplinks stored more than once.
int storedTwice(CApiBackend &b)
{
    int twice = 0;
    for (const int times : storedUplinks(b))
        twice += times > 1;
    return twice;
}

// A logged-in user's WebSocket read without waiting: the commands sent on it and when each was
// answered, and the "rx" packets that came.
class CUserWatch
{
public:
    struct SAsk
    {
        QString what;
        QString answerCmd;
        QString uuid;
        qint64 sentMs = 0;
        qint64 answeredMs = -1;
        QJsonObject answer;
    };

    explicit CUserWatch(CTestWsClient &client) : c(client) { clock.start(); }

    void ask(const QString &what, QJsonObject request, const QString &answerCmd)
    {
        SAsk a;
        a.what = what;
        a.answerCmd = answerCmd;
        a.uuid = QStringLiteral("%1-%2").arg(what).arg(asks.size());
        a.sentMs = clock.elapsed();
        request.insert(QStringLiteral("uuid"), a.uuid);
        asks.append(a);
        c.send(request);
    }

    void poll()
    {
        while (!c.received().isEmpty()) {
            const QJsonObject o = c.received().takeFirst();
            const QString cmd = o.value(QStringLiteral("cmd")).toString();
            if (cmd == QLatin1String("rx")) {
                rx.insert(o.value(QStringLiteral("devEui")).toString().toUpper() + QLatin1Char('/') +
                          QString::number(o.value(QStringLiteral("fcnt")).toInteger()));
                continue;
            }
            for (SAsk &a : asks)
                if (a.answeredMs < 0 && cmd == a.answerCmd && o.value(QStringLiteral("uuid")).toString() == a.uuid) {
                    a.answeredMs = clock.elapsed();
                    a.answer = o;
                }
        }
    }

    // "read 5 s into the fault: 12 ms, {answer}" for each command.
    QString answers() const
    {
        QStringList out;
        for (const SAsk &a : asks)
            out << a.what + QStringLiteral(": ") +
                       (a.answeredMs < 0 ? QStringLiteral("no answer")
                                         : QString::number(a.answeredMs - a.sentMs) + QStringLiteral(" ms, ") +
                                               QString::fromUtf8(QJsonDocument(a.answer).toJson(QJsonDocument::Compact)).left(160));
        return out.join(QStringLiteral("; "));
    }

    bool allAnsweredWithin(qint64 ms) const
    {
        return std::all_of(asks.cbegin(), asks.cend(),
                           [ms](const SAsk &a) { return a.answeredMs >= 0 && a.answeredMs - a.sentMs <= ms; });
    }

    QList<SAsk> asks;
    QSet<QString> rx;  // "deveui/fcnt"

private:
    CTestWsClient &c;
    QElapsedTimer clock;
};

// One fault of the database of `b`: the server stopped ("stopped"), a table (rawdata by default)
// locked by a session of the test ("locked"), or every process of the server stopped with SIGSTOP ("frozen"). The
// script's commands run as processes of their own, so the test's traffic goes on meanwhile; the
// destructor ends a fault still in effect.
class CDbFault
{
public:
    CDbFault(const QString &kind, CApiBackend &backend, const QString &scriptPath,
             const QString &lockedTable = QStringLiteral("rawdata"))
        : b(backend), script(scriptPath), table(lockedTable)
    {
        const QString prefix = b.external.type == QLatin1String("MYSQL") ? QStringLiteral("mysql-") : QStringLiteral("pg-");
        if (kind == QLatin1String("stopped")) {
            beginCommand = prefix + QStringLiteral("stop");
            endCommand = prefix + QStringLiteral("start");
        } else if (kind == QLatin1String("frozen")) {
            beginCommand = prefix + QStringLiteral("freeze");
            endCommand = prefix + QStringLiteral("thaw");
        }
    }
    ~CDbFault()
    {
        if (begun && !ending)
            end();
        process.waitForFinished(60000);
        if (lockDb.isValid())
            closeDirect(lockDb);
    }

    void begin()
    {
        begun = true;
        if (!beginCommand.isEmpty()) {
            process.start(QStringLiteral("bash"), {script, beginCommand});
            return;
        }
        // Another session holds the table the whole time; its lock waits only for the server's
        // transactions under way.
        lockDb = openDirect(b.external, b.dbName);
        const bool pg = b.external.type != QLatin1String("MYSQL");
        QSqlQuery q(lockDb);
        if (!lockDb.isOpen() || (pg && !lockDb.transaction()) ||
            !q.exec(pg ? QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(table)
                       : QStringLiteral("LOCK TABLES %1 WRITE").arg(table)))
            failure = QStringLiteral("the lock was not taken: ") + q.lastError().text() + lockDb.lastError().text();
    }
    // Once the fault has been made.
    bool inEffect() const { return begun && process.state() == QProcess::NotRunning; }
    void end()
    {
        if (!beginCommand.isEmpty()) {
            process.waitForFinished(60000);
            if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
                failure = beginCommand + QStringLiteral(" failed");
        }
        ending = true;
        if (!endCommand.isEmpty()) {
            process.start(QStringLiteral("bash"), {script, endCommand});
            return;
        }
        const bool pg = b.external.type != QLatin1String("MYSQL");
        QSqlQuery q(lockDb);
        if (pg ? !lockDb.commit() : !q.exec(QStringLiteral("UNLOCK TABLES")))
            failure = QStringLiteral("the lock was not released: ") + q.lastError().text() + lockDb.lastError().text();
        closeDirect(lockDb);
    }
    bool ended() const { return ending && process.state() == QProcess::NotRunning; }
    // Empty when every step worked.
    QString failed()
    {
        if (ending && !endCommand.isEmpty() && ended() &&
            (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) && failure.isEmpty())
            failure = endCommand + QStringLiteral(" failed");
        return failure;
    }

private:
    CApiBackend &b;
    QString script;
    QString table;
    QString beginCommand, endCommand;
    QProcess process;
    QSqlDatabase lockDb;
    bool begun = false;
    bool ending = false;
    QString failure;
};

// What one run of uplinks saw.
struct SDriveResult
{
    std::unique_ptr<CUplinkSender> sender;
    int sent = 0;
    int acked = 0;
    qint64 longestAckGapMs = 0;  // while datagrams were being sent
    bool scriptsOk = true;
};

}  // namespace

class TestDbOutage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void uplinksKeptThroughRestart_data();
    void uplinksKeptThroughRestart();
    void longOutageKeepsAll_data();
    void longOutageKeepsAll();
    void faultLosesNothing_data();
    void faultLosesNothing();
    void stopDuringOutage_data();
    void stopDuringOutage();
    void lockOfOneTableEnds_data();
    void lockOfOneTableEnds();
    void changeAnsweredAsStored_data();
    void changeAnsweredAsStored();
    void frameOutlivesWatchdog_data();
    void frameOutlivesWatchdog();
    void restartServesRegisteredGateways_data();
    void restartServesRegisteredGateways();
    void restartServesKnownUsers_data();
    void restartServesKnownUsers();
    void userChangesReachCopy_data();
    void userChangesReachCopy();
    void restartDuringOutage_data();
    void restartDuringOutage();
    void longStopByHand();
    void internalDatabaseNeverWaits();

private:
    static void backendRows();
    // The server on `backend` ("postgres" or "mariadb"), started and seeded at its first use.
    SOutageServer *serverFor(const QString &backend);
    static bool seed(CApiBackend &b, int devices, const QList<QByteArray> &gateways = {gwEui});
    static bool reopenDirect(CApiBackend &b);
    int script(const QString &command) { return QProcess::execute("bash", {scriptPath, command}); }
    // Sends `count` uplinks at `perSecond`, devices from `firstDevice` on, each with counter
    // `fcnt`; the database is stopped after `stopAfterMs` (already when negative) and started
    // `downMs` after that; `whileDown` runs once the stop has finished.
    SDriveResult drive(SOutageServer &s, int firstDevice, int count, int perSecond, uint32_t fcnt, int stopAfterMs,
                       int downMs, std::function<void()> whileDown = {});
    // The acknowledgements of `r`'s uplinks so far.
    static int countAcks(SDriveResult &r);
    // Waits until `expected` uplink rows (`where` they match, when given) are stored and `also`
    // holds, or nothing moved for 10 s.
    static SProgressOutcome waitForRows(CApiBackend &b, const QString &where, int expected,
                                        const std::function<bool()> &also = {});
    static int rowCount(CApiBackend &b, const QString &where);
    static QString cancelledKinds(CWsServer &ws, int from);
    // A failed case leaves the output of `b` where ZELO_TEST_OUTAGE_LOGS points, as `name`.log.
    static void keepLog(const QString &name, CApiBackend &b);

    QString scriptPath;
    std::map<QString, std::unique_ptr<SOutageServer>> servers;
};

void TestDbOutage::initTestCase()
{
    scriptPath = qEnvironmentVariable("ZELO_TEST_DB_SCRIPT");
}

void TestDbOutage::cleanupTestCase()
{
    for (auto &entry : servers) {
        if (entry.second->stopped)
            script(entry.second->startCommand);
        entry.second->gw.reset();
    }
    servers.clear();
}

void TestDbOutage::keepLog(const QString &name, CApiBackend &b)
{
    const QString dir = qEnvironmentVariable("ZELO_TEST_OUTAGE_LOGS");
    if (!QTest::currentTestFailed() || dir.isEmpty())
        return;
    QFile f(QDir(dir).filePath(name + QStringLiteral(".log")));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(b.ws.output().toUtf8());
}

void TestDbOutage::cleanup()
{
    for (auto &entry : servers)
        keepLog(entry.first, entry.second->b);
}

void TestDbOutage::backendRows()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("postgres") << QStringLiteral("postgres");
    QTest::newRow("mariadb") << QStringLiteral("mariadb");
}

bool TestDbOutage::seed(CApiBackend &b, int devices, const QList<QByteArray> &gateways)
{
    for (const QByteArray &eui : gateways)
        if (!b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(eui)}))
            return false;
    if (!insertAbpDevices(b.db, devices, devEui, firstAddr, abpKeys.nwk, abpKeys.app))
        return false;
    return b.exec("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, "
                  "consoleen) VALUES ('alice', ?, 'get_data', 1, 0, 0, 0, 0)",
                  {QString::fromLatin1(QCryptographicHash::hash("a", QCryptographicHash::Md5).toHex())});
}

SOutageServer *TestDbOutage::serverFor(const QString &backend)
{
    auto it = servers.find(backend);
    if (it != servers.end())
        return it->second.get();
    auto s = std::make_unique<SOutageServer>();
    const bool pg = backend == QLatin1String("postgres");
    s->stopCommand = pg ? QStringLiteral("pg-stop") : QStringLiteral("mysql-stop");
    s->startCommand = pg ? QStringLiteral("pg-start") : QStringLiteral("mysql-start");
    if (!s->b.start(backend) || !seed(s->b, deviceCount))
        return nullptr;
    s->gw = std::make_unique<CGatewaySimulator>(gwEui, s->b.udpPort);
    // The gateway is checked once with the database up.
    const uint16_t pull = s->gw->sendPullData();
    if (!s->gw->waitFor(CGatewaySimulator::PullAck, pull))
        return nullptr;
    return servers.emplace(backend, std::move(s)).first->second.get();
}

bool TestDbOutage::reopenDirect(CApiBackend &b)
{
    if (b.db.isValid())
        closeDirect(b.db);
    b.db = openDirect(b.external, b.dbName);
    return b.db.isOpen();
}

SDriveResult TestDbOutage::drive(SOutageServer &s, int firstDevice, int count, int perSecond, uint32_t fcnt,
                                 int stopAfterMs, int downMs, std::function<void()> whileDown)
{
    SDriveResult r;
    r.sender = std::make_unique<CUplinkSender>(QList<CGatewaySimulator *>{s.gw.get()});
    QProcess stopper, starter;
    QElapsedTimer clock;
    clock.start();
    qint64 downSince = stopAfterMs < 0 ? 0 : -1;
    bool started = false;
    SRate rate{perSecond};
    while (rate.next < count || (downSince >= 0 && !started) || starter.state() != QProcess::NotRunning) {
        const qint64 now = clock.elapsed();
        if (const int i = rate.next < count ? rate.take(now) : -1; i >= 0)
            r.sender->send(firstDevice + i, fcnt, false);
        if (!s.stopped && downSince < 0 && now >= stopAfterMs) {
            stopper.start("bash", {scriptPath, s.stopCommand});
            s.stopped = true;
            downSince = now;
        }
        if (downSince >= 0 && stopper.state() == QProcess::NotRunning && whileDown) {
            whileDown();
            whileDown = {};
        }
        if (downSince >= 0 && !started && stopper.state() == QProcess::NotRunning && now - downSince >= downMs) {
            starter.start("bash", {scriptPath, s.startCommand});
            started = true;
        }
        r.sender->take(0);
        QTest::qWait(2);
        if (clock.elapsed() > 120000)
            break;
    }
    stopper.waitForFinished(30000);
    starter.waitForFinished(30000);
    r.scriptsOk = (stopAfterMs < 0 || stopper.exitCode() == 0) && starter.exitCode() == 0;
    s.stopped = false;
    r.sent = int(r.sender->uplinks.size());
    r.acked = r.sender->acked();
    r.longestAckGapMs = r.sender->longestAckGapMs();
    return r;
}

int TestDbOutage::countAcks(SDriveResult &r)
{
    r.sender->take(20);
    return r.acked = r.sender->acked();
}

int TestDbOutage::rowCount(CApiBackend &b, const QString &where)
{
    return b.value(QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE direction=0") +
                   (where.isEmpty() ? QString() : QStringLiteral(" AND ") + where))
        .toInt();
}

SProgressOutcome TestDbOutage::waitForRows(CApiBackend &b, const QString &where, int expected,
                                           const std::function<bool()> &also)
{
    // The waiting writes drain at the pace of the machine: read until all are there, or nothing
    // moved for 10 s.
    return waitWhileProgressing(
        [&] { return rowCount(b, where) >= expected && (!also || also()); },
        [&] { return QString::number(rowCount(b, where)) + QLatin1Char('/') + QString::number(b.ws.proc.lineCount()); },
        SProgressLimits{10000, 120000, 250});
}

QString TestDbOutage::cancelledKinds(CWsServer &ws, int from)
{
    static const QRegularExpression kind(QStringLiteral("cancelling old request\\[(\\d+)\\]"));
    QMap<int, int> counts;
    const QStringList lines = ws.proc.lines();
    for (int i = from; i < lines.size(); ++i) {
        const auto m = kind.match(lines.at(i));
        if (m.hasMatch())
            ++counts[m.captured(1).toInt()];
    }
    QStringList out;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        out << QStringLiteral("kind %1: %2").arg(it.key()).arg(it.value());
    return out.join(QStringLiteral(", "));
}

// The test database script, and a skip when there is none.
#define SCRIPT_OR_SKIP()                                                                                   \
    if (scriptPath.isEmpty())                                                                              \
        QSKIP("ZELO_TEST_DB_SCRIPT is not set (scripts/test-db-servers.sh)");                              \
    if (!server(backend == QLatin1String("postgres") ? "POSTGRESQL" : "MYSQL").available())               \
        QSKIP("No test database server (scripts/test-db-servers.sh)")

// The outage server of the row's backend; skips when no database servers run.
#define OUTAGE_SERVER_OR_SKIP(s)                                                                          \
    QFETCH(QString, backend);                                                                             \
    SCRIPT_OR_SKIP();                                                                                     \
    SOutageServer *s = serverFor(backend);                                                                \
    QVERIFY(s)

void TestDbOutage::uplinksKeptThroughRestart_data()
{
    backendRows();
}

void TestDbOutage::uplinksKeptThroughRestart()
{
    OUTAGE_SERVER_OR_SKIP(s);
    CWsServer &ws = s->b.ws;
    const int from = ws.mark();
    CTestWsClient alice;
    QVERIFY(alice.open(ws.wsPort));

    // 500 uplinks at 50/s, one per device; the database is down for 5 s after 2 s. A login of a
    // database user is sent while it is down.
    SDriveResult r = drive(*s, 0, 500, 50, 7, 2000, 5000, [&] {
        alice.send(QJsonObject{{"cmd", "auth_req"}, {"login", "alice"}, {"password", "a"}, {"uuid", "during"}});
    });
    QVERIFY(r.scriptsOk);
    QVERIFY2(ws.proc.waitForLine(outageBegins, 10000, from) >= 0, qPrintable(ws.output().right(3000)));
    QVERIFY(ws.proc.waitForLine(outageEnds, 30000, from) >= 0);

    // The login sent while the database was down is answered: at once with a failure when the
    // server already knew that it could not be checked, else once the database is back.
    const QJsonObject late = alice.waitForCmd("auth_resp", 30000);
    if (late.value("status").toBool())
        QCOMPARE(late.value("uuid").toString(), QStringLiteral("during"));
    else
        QCOMPARE(late.value("err_string").toString(), QStringLiteral("server_internal_error"));

    // Every datagram was acknowledged, without a pause while the database was down.
    QTRY_COMPARE_WITH_TIMEOUT(countAcks(r), r.sent, 30000);
    QVERIFY2(r.longestAckGapMs < 1500, qPrintable(QString::number(r.longestAckGapMs)));

    QVERIFY(reopenDirect(s->b));
    QTRY_COMPARE_WITH_TIMEOUT(s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=7").toInt(), 500, 60000);
    QCOMPARE(s->b.value("SELECT COUNT(DISTINCT deveui) FROM rawdata WHERE fcntup=7").toInt(), 500);
    QVERIFY2(ws.proc.countLines("Request queue is too big", from) == 0, qPrintable(cancelledKinds(ws, from)));
    QCOMPARE(ws.proc.countLines("Invalid connection to DB", from), 0);
    // Every outage that was seen says it is over (the last connection may still be reconnecting,
    // slowly on a machine full of other tests).
    QTRY_COMPARE_WITH_TIMEOUT(ws.proc.countLines("Connection to DB is lost, requests wait for it", from),
                              ws.proc.countLines("Connection to DB is back, ", from), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(ws.proc.countLines(failLine, from), ws.proc.countLines(succeedLine, from), 30000);
    // Nothing more comes in later (no line marks it: a pause): stored exactly once.
    QTest::qWait(1000);
    QCOMPARE(s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=7").toInt(), 500);
}

void TestDbOutage::longOutageKeepsAll_data()
{
    backendRows();
}

void TestDbOutage::longOutageKeepsAll()
{
    OUTAGE_SERVER_OR_SKIP(s);
    CWsServer &ws = s->b.ws;
    const int from = ws.mark();
    const qint64 before = residentKb(ws.pid());
    // 800 uplinks of devices not seen yet at 100/s while the database is down for 9 s: more
    // lookups wait than the old request queue held, and every one is stored once it is back.
    QCOMPARE(script(s->stopCommand), 0);
    s->stopped = true;
    SDriveResult r = drive(*s, 600, 800, 100, 9, -1, 9000, {});
    QVERIFY(r.scriptsOk);
    const qint64 peak = residentKb(ws.pid());
    QVERIFY(ws.proc.waitForLine(outageEnds, 30000, from) >= 0);
    // The datagrams were acknowledged all the same.
    QTRY_COMPARE_WITH_TIMEOUT(countAcks(r), r.sent, 30000);

    QVERIFY(reopenDirect(s->b));
    const SProgressOutcome settled = waitForRows(s->b, QStringLiteral("fcntup=9"), r.sent);
    const int stored = rowCount(s->b, QStringLiteral("fcntup=9"));
    const QString figures = QStringLiteral("%1 sent, %2 acknowledged, %3 stored; %4 requests cancelled (%5); %6")
                                .arg(r.sent)
                                .arg(r.acked)
                                .arg(stored)
                                .arg(ws.proc.countLines("Request queue is too big", from))
                                .arg(cancelledKinds(ws, from), settled.verdict());
    qInfo().noquote() << figures;
    QVERIFY2(stored == r.sent, qPrintable(figures));
    QCOMPARE(s->b.value("SELECT COUNT(DISTINCT deveui) FROM rawdata WHERE fcntup=9").toInt(), r.sent);
    QVERIFY2(ws.proc.countLines("Request queue is too big", from) == 0, qPrintable(figures));
    QCOMPARE(ws.proc.countLines("Invalid connection to DB", from), 0);
    // Nothing more comes in later (no line marks it: a pause): stored exactly once.
    QTest::qWait(1000);
    QCOMPARE(s->b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=9").toInt(), r.sent);
    QVERIFY2(peak - before < 200 * 1024, qPrintable(QStringLiteral("%1 -> %2 kB").arg(before).arg(peak)));
}

void TestDbOutage::faultLosesNothing_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("faultMs");
    // What the line that says writes fail names as the cause.
    QTest::addColumn<QString>("cause");
    for (const char *backend : {"postgres", "mariadb"}) {
        QTest::addRow("%s-stopped", backend) << backend << "stopped" << stoppedMs << "gone";
        QTest::addRow("%s-locked", backend) << backend << "locked" << lockedMs << "lock";
        QTest::addRow("%s-frozen", backend) << backend << "frozen" << frozenMs << "not answering";
    }
}

// A fresh server on the row's database with two gateways and a logged-in user; 50 ABP devices
// send 50 uplinks/s in all, which both gateways receive, every tenth device's confirmed; the
// fault comes after every device but one has sent. Throughout: every uplink acknowledged, the
// confirmed ones of devices seen before answered in RX1, a user's read and change answered within
// a second. Once the database answers: every acknowledged uplink stored exactly once, also those
// of the device first heard during the fault (and forwarded to the user); one line when writes
// begin to fail, with the cause, and one when they succeed again; no request cancelled or turned
// away.
void TestDbOutage::faultLosesNothing()
{
    QFETCH(QString, backend);
    QFETCH(QString, fault);
    QFETCH(int, faultMs);
    QFETCH(QString, cause);
    SCRIPT_OR_SKIP();
    QElapsedTimer total;
    total.start();
    CApiBackend b;
    const auto kept = qScopeGuard([&] { keepLog(QString::fromLatin1(QTest::currentDataTag()), b); });
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b, faultDevices, {gwEui, secondGwEui}));
    CServerProcess &server = b.ws.proc;
    CGatewaySimulator gwA(gwEui, b.udpPort), gwB(secondGwEui, b.udpPort);
    QVERIFY(bringOnline(gwA, server));
    QVERIFY(bringOnline(gwB, server));
    auto root = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);
    CUserWatch user(*root);
    const int from = server.lineCount();
    const qint64 startMs = total.elapsed();

    CUplinkSender sender({&gwA, &gwB});
    CDbFault dbFault(fault, b, scriptPath);
    QElapsedTimer clock;
    clock.start();
    // Slot n: device n % faultDevices, its counter n / faultDevices + 1.
    SRate rate{faultRate};
    bool begun = false;
    qint64 beganMs = -1, endedMs = -1, beganUs = 0, endedUs = 0;
    // The user's read and change, soon after the fault began and shortly before it ends.
    const QList<qint64> askAt{5000, faultMs - 5000};
    int asked = 0;
    for (;;) {
        const qint64 now = clock.elapsed();
        if (now >= leadInMs && !begun) {
            dbFault.begin();
            begun = true;
        }
        if (begun && beganMs < 0 && dbFault.inEffect()) {
            beganMs = clock.elapsed();
            beganUs = CGatewaySimulator::monotonicUs();
        }
        if (beganMs >= 0 && endedMs < 0 && now - beganMs >= faultMs) {
            dbFault.end();
            endedMs = clock.elapsed();
            endedUs = CGatewaySimulator::monotonicUs();
        }
        if (beganMs >= 0 && asked < askAt.size() && now - beganMs >= askAt.at(asked)) {
            user.ask(QStringLiteral("read %1 s into the fault").arg(askAt.at(asked) / 1000),
                     QJsonObject{{"cmd", "get_data_req"}, {"devEui", devEui(1)}}, QStringLiteral("get_data_resp"));
            user.ask(QStringLiteral("change %1 s into the fault").arg(askAt.at(asked) / 1000),
                     QJsonObject{{"cmd", "send_data_req"},
                                 {"data_list", QJsonArray{QJsonObject{{"devEui", devEui(1)}, {"data", "0102"}, {"port", 5}}}}},
                     QStringLiteral("send_data_resp"));
            ++asked;
        }
        const bool sending = endedMs < 0 || now < endedMs + afterMs;
        for (int slot = sending ? rate.take(now) : -1; slot >= 0; slot = rate.take(now)) {
            const int device = slot % faultDevices;
            if (device != unseenDevice || beganMs >= 0)
                sender.send(device, uint32_t(slot / faultDevices + 1), device % confirmedEvery == 0);
        }
        sender.take(0);
        user.poll();
        // A script that hangs ends the traffic too.
        if ((!sending && dbFault.ended()) || now > leadInMs + faultMs + 120000)
            break;
        QTest::qWait(2);
    }
    const qint64 trafficMs = clock.elapsed();
    // The last acknowledgements and downlinks.
    sender.take(1500);
    user.poll();
    const QString faultFailed = dbFault.failed();
    QVERIFY2(faultFailed.isEmpty(), qPrintable(faultFailed));
    QVERIFY2(dbFault.ended(), "the fault did not end");

    // Every acknowledged uplink stored and the server says writes succeed.
    QVERIFY(reopenDirect(b));
    const int acked = sender.acked();
    const SProgressOutcome settled =
        waitForRows(b, QString(), acked, [&] { return server.countLines(succeedLine, from) > 0; });
    const qint64 drainMs = clock.elapsed() - trafficMs;

    // Each uplink against its rows, its RX1 downlink and its "rx" packet.
    const QHash<QString, int> rows = storedUplinks(b);
    const auto phase = [&](const SUplink &u) { return u.sentUs < beganUs ? 0 : u.sentUs < endedUs ? 1 : 2; };
    int lost = 0, twice = 0, lostInPhase[3] = {0, 0, 0};
    int confirmed[3] = {0, 0, 0}, answered[3] = {0, 0, 0}, answeredLate = 0, answeredTwice = 0;
    qint64 slowestAnswerMs = 0;
    QStringList lostOnes;
    QList<const SUplink *> unseen;
    for (const SUplink &u : std::as_const(sender.uplinks)) {
        if (u.ackUs < 0)
            continue;
        const int times = rows.value(uplinkKey(u.device, u.fcnt));
        if (times == 0) {
            ++lost;
            ++lostInPhase[phase(u)];
            if (lostOnes.size() < 10)
                lostOnes << uplinkKey(u.device, u.fcnt);
        }
        twice += times > 1;
        if (u.device == unseenDevice)
            unseen.append(&u);
        if (!u.confirmed)
            continue;
        ++confirmed[phase(u)];
        if (u.answers > 0) {
            const qint64 inMs = (u.answerUs - u.sentUs) / 1000;
            slowestAnswerMs = qMax(slowestAnswerMs, inMs);
            // Sent in time for the RX1 moment, a second after the uplink.
            if (inMs < rx1DelayUs / 1000)
                ++answered[phase(u)];
            else
                ++answeredLate;
            answeredTwice += u.answers > 1;
        }
    }
    const auto missingRx = [&] {
        user.poll();
        return int(std::count_if(unseen.cbegin(), unseen.cend(),
                                 [&](const SUplink *u) { return !user.rx.contains(uplinkKey(u->device, u->fcnt)); }));
    };
    QDeadlineTimer rxDeadline(10000);
    while (missingRx() > 0 && !rxDeadline.hasExpired())
        QTest::qWait(50);
    const int unseenStored = int(std::count_if(unseen.cbegin(), unseen.cend(),
                                               [&](const SUplink *u) { return rows.value(uplinkKey(u->device, u->fcnt)) > 0; }));
    const QStringList failing = server.matching(failLine, from);
    const QStringList succeeding = server.matching(succeedLine, from);
    const QStringList forbidden{QStringLiteral("Request queue is too big"), QStringLiteral("Uplinks turned away"),
                                QStringLiteral("Invalid request params for type"),
                                QStringLiteral("is prepared for deletion - skip makeRequest")};
    QStringList forbiddenSeen;
    for (const QString &line : forbidden)
        if (const int n = server.countLines(line, from))
            forbiddenSeen << QStringLiteral("%1 \"%2\"").arg(n).arg(line);
    // Built by concatenation: the lines and answers quoted may hold '%'.
    const auto n = [](qint64 v) { return QString::number(v); };
    const QString figures =
        QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(": ") + n(sender.uplinks.size()) +
        QStringLiteral(" uplinks (") + n(trafficMs) + QStringLiteral(" ms of traffic, fault ") + n(endedMs - beganMs) +
        QStringLiteral(" ms from ") + n(beganMs) + QStringLiteral(" ms), ") + n(acked) + QStringLiteral(" acknowledged, ") +
        n(rowCount(b, QString())) + QStringLiteral(" stored; of the acknowledged ") + n(lost) +
        QStringLiteral(" lost (before/during/after the fault ") + n(lostInPhase[0]) + QLatin1Char('/') + n(lostInPhase[1]) +
        QLatin1Char('/') + n(lostInPhase[2]) + QStringLiteral("; ") + lostOnes.join(QLatin1Char(' ')) + QStringLiteral("), ") +
        n(twice) + QStringLiteral(" stored twice\n  RX1 answers of confirmed uplinks before/during/after the fault: ") +
        n(answered[0]) + QLatin1Char('/') + n(confirmed[0]) + QStringLiteral(", ") + n(answered[1]) + QLatin1Char('/') +
        n(confirmed[1]) + QStringLiteral(", ") + n(answered[2]) + QLatin1Char('/') + n(confirmed[2]) + QStringLiteral(" (") +
        n(answeredLate) + QStringLiteral(" too late, ") + n(answeredTwice) + QStringLiteral(" twice, slowest ") +
        n(slowestAnswerMs) + QStringLiteral(" ms, ") + n(sender.otherDownlinks) +
        QStringLiteral(" other downlinks)\n  device first heard in the fault: ") + n(unseen.size()) +
        QStringLiteral(" uplinks acknowledged, ") + n(unseenStored) + QStringLiteral(" stored, ") +
        n(unseen.size() - missingRx()) + QStringLiteral(" sent to the user\n  user: ") + user.answers() +
        QStringLiteral("\n  lines: ") + n(failing.size()) + QStringLiteral(" fail, ") + n(succeeding.size()) +
        QStringLiteral(" succeed again; ") +
        (forbiddenSeen.isEmpty() ? QStringLiteral("none of the refused ones") : forbiddenSeen.join(QStringLiteral(", "))) +
        QStringLiteral("\n    ") + failing.value(0, QStringLiteral("(no line: writes fail)")) + QStringLiteral("\n    ") +
        succeeding.value(0, QStringLiteral("(no line: writes succeed again)")) + QStringLiteral("\n  server start ") +
        n(startMs) + QStringLiteral(" ms, drain ") + n(drainMs) + QStringLiteral(" ms (") + settled.verdict() +
        QStringLiteral("), all ") + n(total.elapsed()) + QStringLiteral(" ms");
    qInfo().noquote() << figures;

    QVERIFY2(acked == sender.uplinks.size(), qPrintable(figures));
    QVERIFY2(lost == 0 && twice == 0, qPrintable(figures));
    QVERIFY2(!unseen.isEmpty() && unseenStored == unseen.size() && missingRx() == 0, qPrintable(figures));
    // The one confirmed uplink whose lookup is under way on a connection the server ends as it
    // stops may miss its RX1 (it is answered in RX2): one is allowed during the fault, none else.
    QVERIFY2(answered[0] == confirmed[0] && answered[1] >= confirmed[1] - 1 && answered[2] == confirmed[2] &&
                 confirmed[1] > 0,
             qPrintable(figures));
    QVERIFY2(user.asks.size() == 4 && user.allAnsweredWithin(userAnswerMs), qPrintable(figures));
    QVERIFY2(failing.size() == 1 && failing.first().startsWith(QLatin1String("ERR")) &&
                 failing.first().contains(cause, Qt::CaseInsensitive),
             qPrintable(figures));
    QVERIFY2(succeeding.size() == 1 && succeeding.first().startsWith(QLatin1String("INFO")), qPrintable(figures));
    QVERIFY2(forbiddenSeen.isEmpty(), qPrintable(figures));
}

void TestDbOutage::lockOfOneTableEnds_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("lockMs");
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("perSecond");
    // A user's change sent as the lock begins: it waits for the lock and is refused.
    QTest::addColumn<bool>("changeInLock");
    // Data the user queues once the outage is over goes out at device 0's next uplink.
    QTest::addColumn<bool>("deliver");
    // The outage's end line comes within this of the lock's end.
    QTest::addColumn<int>("endLimitMs");
    for (const char *backend : {"postgres", "mariadb"}) {
        // A quiet network: 4 devices, an uplink every 2 s each.
        QTest::addRow("%s-queue", backend) << backend << "queuetransmit" << 15000 << 4 << 2 << false << true << 2000;
        // The outage a refused change began ends with the next stored write: the network's next
        // uplink's (every 0.5 s) after the next try (every 1 s).
        QTest::addRow("%s-refused-change", backend)
            << backend << "queuetransmit" << 2500 << 4 << 2 << true << true << 4000;
        QTest::addRow("%s-devices", backend) << backend << "devices" << 20000 << 50 << 50 << false << false << 2000;
    }
}

// Another session locks one table while uplinks come; once it lets go, the outage the server saw
// ends within 2 s with one line, every uplink held back is stored by then, and a user's data queued
// afterwards goes out at the device's next uplink.
void TestDbOutage::lockOfOneTableEnds()
{
    QFETCH(QString, backend);
    QFETCH(QString, table);
    QFETCH(int, lockMs);
    QFETCH(int, devices);
    QFETCH(int, perSecond);
    QFETCH(bool, changeInLock);
    QFETCH(bool, deliver);
    QFETCH(int, endLimitMs);
    SCRIPT_OR_SKIP();
    CApiBackend b;
    const auto kept = qScopeGuard([&] { keepLog(QString::fromLatin1(QTest::currentDataTag()), b); });
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b, devices, {gwEui}));
    CServerProcess &server = b.ws.proc;
    CGatewaySimulator gw(gwEui, b.udpPort);
    QVERIFY(bringOnline(gw, server));
    auto root = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);
    CUserWatch user(*root);
    const QJsonObject change{{"cmd", "send_data_req"},
                             {"data_list", QJsonArray{QJsonObject{{"devEui", devEui(0)}, {"data", "0A0B"}, {"port", 7}}}}};
    const int from = server.lineCount();

    CUplinkSender sender({&gw});
    CDbFault lock(QStringLiteral("locked"), b, scriptPath, table);
    QElapsedTimer clock;
    clock.start();
    SRate rate{perSecond};
    qint64 beganMs = -1, endedMs = -1, endedUs = 0, infoMs = -1, storedMs = -1, changedMs = -1, lastCheckMs = 0;
    int firstAfterChange = -1;
    qint64 changeAnsweredUs = -1;
    bool begun = false;
    for (;;) {
        const qint64 now = clock.elapsed();
        if (now >= leadInMs && !begun) {
            lock.begin();
            begun = true;
            beganMs = clock.elapsed();
            if (changeInLock)
                user.ask(QStringLiteral("change in the lock"), change, QStringLiteral("send_data_resp"));
        }
        if (beganMs >= 0 && endedMs < 0 && now - beganMs >= lockMs) {
            lock.end();
            endedMs = clock.elapsed();
            endedUs = CGatewaySimulator::monotonicUs();
        }
        for (int slot = rate.take(now); slot >= 0; slot = rate.take(now))
            sender.send(slot % devices, uint32_t(slot / devices + 1), false);
        sender.take(0);
        user.poll();
        if (endedMs >= 0 && infoMs < 0 && server.countLines(succeedLine, from) > 0)
            infoMs = clock.elapsed();
        // Every uplink acknowledged before the lock's end stored.
        if (endedMs >= 0 && storedMs < 0 && now - lastCheckMs >= 100) {
            lastCheckMs = now;
            const QHash<QString, int> rows = storedUplinks(b);
            if (std::all_of(sender.uplinks.cbegin(), sender.uplinks.cend(), [&](const SUplink &u) {
                    return u.sentUs >= endedUs || u.ackUs < 0 || rows.contains(uplinkKey(u.device, u.fcnt));
                }))
                storedMs = clock.elapsed();
        }
        // Once the outage is over, the user queues data for device 0.
        if (infoMs >= 0 && changedMs < 0 && deliver) {
            user.ask(QStringLiteral("change after the lock"), change, QStringLiteral("send_data_resp"));
            changedMs = clock.elapsed();
        }
        if (changedMs >= 0 && changeAnsweredUs < 0 && user.asks.last().answeredMs >= 0)
            changeAnsweredUs = CGatewaySimulator::monotonicUs();
        for (qsizetype i = 0; changeAnsweredUs >= 0 && firstAfterChange < 0 && i < sender.uplinks.size(); ++i)
            if (sender.uplinks.at(i).device == 0 && sender.uplinks.at(i).sentUs > changeAnsweredUs)
                firstAfterChange = int(i);
        const bool done = (!deliver || (firstAfterChange >= 0 && sender.uplinks.at(firstAfterChange).answers > 0)) &&
                          storedMs >= 0 && infoMs >= 0;
        if (done || (endedMs >= 0 && now - endedMs > 30000))
            break;
        QTest::qWait(2);
    }
    sender.take(1200);
    const QString lockFailed = lock.failed();
    QVERIFY2(lockFailed.isEmpty(), qPrintable(lockFailed));
    const QStringList failing = server.matching(failLine, from);
    const QStringList succeeding = server.matching(succeedLine, from);
    const auto n = [](qint64 v) { return QString::number(v); };
    QStringList missing;
    const QHash<QString, int> rows = storedUplinks(b);
    for (const SUplink &u : std::as_const(sender.uplinks))
        if (u.sentUs < endedUs && !rows.contains(uplinkKey(u.device, u.fcnt)))
            missing << uplinkKey(u.device, u.fcnt);
    const QString figures = QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(": lock ") + n(endedMs - beganMs) +
                            QStringLiteral(" ms; after its end: line ") + n(infoMs < 0 ? -1 : infoMs - endedMs) +
                            QStringLiteral(" ms, uplinks stored ") + n(storedMs < 0 ? -1 : storedMs - endedMs) +
                            QStringLiteral(" ms (") + n(missing.size()) + QStringLiteral(" missing: ") +
                            missing.mid(0, 8).join(QLatin1Char(' ')) + QStringLiteral("); ") + n(sender.acked()) +
                            QLatin1Char('/') + n(sender.uplinks.size()) + QStringLiteral(" acknowledged; device 0's uplink after the change ") +
                            (firstAfterChange < 0 ? QStringLiteral("none")
                                                  : n(sender.uplinks.at(firstAfterChange).answers) + QStringLiteral(" downlinks")) +
                            QStringLiteral("\n  user: ") + user.answers() + QStringLiteral("\n  lines: ") +
                            failing.join(QStringLiteral(" | ")) + QStringLiteral(" || ") + succeeding.join(QStringLiteral(" | "));
    qInfo().noquote() << figures;
    QVERIFY2(sender.acked() == sender.uplinks.size(), qPrintable(figures));
    QVERIFY2(failing.size() == 1 && succeeding.size() == 1, qPrintable(figures));
    QVERIFY2(infoMs >= 0 && infoMs - endedMs <= endLimitMs, qPrintable(figures));
    QVERIFY2(storedMs >= 0 && storedMs - endedMs <= 2000, qPrintable(figures));
    const auto stored = [](const CUserWatch::SAsk &a) {
        return a.answer.value(QStringLiteral("append_status")).toArray().at(0).toObject().value(QStringLiteral("status")).toBool();
    };
    if (changeInLock)
        QVERIFY2(user.asks.first().answeredMs >= 0 && !stored(user.asks.first()), qPrintable(figures));
    if (!deliver)
        return;
    QVERIFY2(stored(user.asks.last()), qPrintable(figures));
    QVERIFY2(firstAfterChange >= 0 && sender.uplinks.at(firstAfterChange).answers > 0, qPrintable(figures));
}

void TestDbOutage::frameOutlivesWatchdog_data()
{
    backendRows();
}

// A device the server has no copy of sends while another session holds the downlink queue's lock
// for longer than a frame's handling may last: each frame's lookup of the queue waits for the lock,
// and the device's next frame ends it by the watchdog. Every acknowledged uplink is stored once
// all the same, none answered late by a lookup that ends after its frame.
void TestDbOutage::frameOutlivesWatchdog()
{
    QFETCH(QString, backend);
    SCRIPT_OR_SKIP();
    constexpr int watchdogMs = 1500;
    constexpr int lockMs = 7000;
    CApiBackend b;
    const auto kept = qScopeGuard([&] { keepLog(QString::fromLatin1(QTest::currentDataTag()), b); });
    b.ws.proc.setEnvironmentValue(QStringLiteral("ZELO_TEST_SELF_TEST_MS"), QString::number(watchdogMs));
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b, 2, {gwEui}));
    CServerProcess &server = b.ws.proc;
    CGatewaySimulator gw(gwEui, b.udpPort);
    QVERIFY(bringOnline(gw, server));
    const int from = server.lineCount();

    CUplinkSender sender({&gw});
    CDbFault lock(QStringLiteral("locked"), b, scriptPath, QStringLiteral("queuetransmit"));
    lock.begin();
    QElapsedTimer clock;
    clock.start();
    // Device 1, never heard before, sends once a second while the lock lasts.
    SRate rate{1};
    for (qint64 now = 0; now < lockMs; now = clock.elapsed()) {
        for (int slot = rate.take(now); slot >= 0; slot = rate.take(now))
            sender.send(1, uint32_t(slot + 1), false);
        sender.take(0);
        QTest::qWait(5);
    }
    const int ended = server.matching(QStringLiteral("did not end in")).size();
    lock.end();
    const QString lockFailed = lock.failed();
    QVERIFY2(lockFailed.isEmpty(), qPrintable(lockFailed));
    sender.take(1500);
    QVERIFY(reopenDirect(b));
    const int acked = sender.acked();
    const SProgressOutcome settled = waitForRows(b, QString(), acked);
    QTest::qWait(1500);  // a late lookup's row, should one come
    const QHash<QString, int> rows = storedUplinks(b);
    QStringList missing, twice;
    for (const SUplink &u : std::as_const(sender.uplinks)) {
        const int times = rows.value(uplinkKey(u.device, u.fcnt));
        if (u.ackUs >= 0 && times == 0)
            missing << uplinkKey(u.device, u.fcnt);
        if (times > 1)
            twice << uplinkKey(u.device, u.fcnt);
    }
    const QString figures = QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(": ") +
                            QString::number(sender.uplinks.size()) + QStringLiteral(" uplinks, ") + QString::number(acked) +
                            QStringLiteral(" acknowledged, ") + QString::number(ended) +
                            QStringLiteral(" frames ended by the watchdog; missing: ") + missing.join(QLatin1Char(' ')) +
                            QStringLiteral("; twice: ") + twice.join(QLatin1Char(' ')) + QStringLiteral(" (") +
                            settled.verdict() + QStringLiteral(")\n  ") +
                            server.matching(QStringLiteral("Internal error for device"), from).join(QStringLiteral("\n  "));
    qInfo().noquote() << figures;
    QVERIFY2(acked == sender.uplinks.size() && acked >= 5, qPrintable(figures));
    QVERIFY2(ended >= 1, qPrintable(figures));
    QVERIFY2(missing.isEmpty() && twice.isEmpty(), qPrintable(figures));
}

void TestDbOutage::restartServesRegisteredGateways_data()
{
    backendRows();
}

// A server restarted while its database server is stopped acknowledges the gateways registered
// when it last ran at once, from its copy of them on disk, and refuses others; once the database
// is back its list holds again.
void TestDbOutage::restartServesRegisteredGateways()
{
    QFETCH(QString, backend);
    SCRIPT_OR_SKIP();
    CApiBackend b;
    const auto kept = qScopeGuard([&] { keepLog(QString::fromLatin1(QTest::currentDataTag()), b); });
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b, 1, {gwEui}));
    CServerProcess &server = b.ws.proc;
    {
        CGatewaySimulator gw(gwEui, b.udpPort);
        QVERIFY(bringOnline(gw, server));
    }
    const QString copy = server.filePath(QStringLiteral("gateways.copy"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(copy), 5000);
    QCOMPARE(server.stop(), 0);

    CDbFault stopped(QStringLiteral("stopped"), b, scriptPath);
    stopped.begin();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.inEffect(), 60000);
    QVERIFY(server.start());
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY2(server.waitForLine(QStringLiteral("UDP socket has opened"), 5000) >= 0,
             qPrintable(server.lines().join('\n').right(3000)));
    const qint64 openedMs = sinceStart.elapsed();
    CGatewaySimulator gw(gwEui, b.udpPort);
    const uint16_t pull = gw.sendPullData();
    const bool pullAcked = gw.waitFor(CGatewaySimulator::PullAck, pull, 2000);
    const QByteArray phy = dataUplink(0x40, firstAddr, 0x00, 1, 1, QByteArray("r"), abpKeys);
    const uint16_t push = gw.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 5.0, firstTmst)}));
    const bool pushAcked = gw.waitFor(CGatewaySimulator::PushAck, push, 2000);
    CGatewaySimulator stranger(secondGwEui, b.udpPort);
    const uint16_t strangerPull = stranger.sendPullData();
    const bool strangerAcked = stranger.waitFor(CGatewaySimulator::PullAck, strangerPull, 1500);
    const QString figures = QString::fromLatin1(QTest::currentDataTag()) +
                            QStringLiteral(": socket open %1 ms after the start; PULL_ACK %2, PUSH_ACK %3, unregistered %4")
                                .arg(openedMs)
                                .arg(pullAcked ? "yes" : "no", pushAcked ? "yes" : "no", strangerAcked ? "acknowledged" : "refused");
    qInfo().noquote() << figures;
    QVERIFY2(pullAcked && pushAcked && !strangerAcked, qPrintable(figures + QLatin1Char('\n') + server.lines().join('\n').right(3000)));

    stopped.end();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.ended(), 60000);
    QCOMPARE(stopped.failed(), QString());
    QVERIFY2(server.waitForLine(QStringLiteral("registered gateways loaded"), 60000) >= 0,
             qPrintable(server.lines().join('\n').right(3000)));
    QCOMPARE(server.stop(), 0);
}

void TestDbOutage::restartServesKnownUsers_data()
{
    backendRows();
}

// A server restarted while its database server is stopped logs in at once a user who logged in
// when it last ran, from its copy of the accounts on disk; a wrong password and a login it never
// saw fail at once. Once the database is back a login reads it again.
void TestDbOutage::restartServesKnownUsers()
{
    QFETCH(QString, backend);
    SCRIPT_OR_SKIP();
    CApiBackend b;
    const auto kept = qScopeGuard([&] { keepLog(QString::fromLatin1(QTest::currentDataTag()), b); });
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b, 1, {gwEui}));
    QVERIFY(b.exec("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, "
                   "consoleen) VALUES ('bob', ?, 'get_data', 1, 0, 0, 0, 0)",
                   {QString::fromLatin1(QCryptographicHash::hash("b", QCryptographicHash::Md5).toHex())}));
    CServerProcess &server = b.ws.proc;
    // A login of its own on each connection, timed from its request to its answer.
    const auto login = [&](const QString &name, const QString &password, qint64 *ms = nullptr) {
        CTestWsClient c;
        if (!c.open(b.ws.wsPort))
            return QJsonObject();
        QElapsedTimer t;
        t.start();
        const QJsonObject answer = c.login(name, password);
        if (ms)
            *ms = t.elapsed();
        return answer;
    };
    QVERIFY(login(QStringLiteral("alice"), QStringLiteral("a")).value("status").toBool());
    const QString copy = server.filePath(QStringLiteral("users.copy"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(copy), 5000);
    QCOMPARE(server.stop(), 0);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    QCOMPARE(QFile::permissions(copy) & others, QFileDevice::Permissions());

    CDbFault stopped(QStringLiteral("stopped"), b, scriptPath);
    stopped.begin();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.inEffect(), 60000);
    QVERIFY2(b.ws.restart(30000), qPrintable(server.lines().join('\n').right(3000)));
    qint64 knownMs = -1, wrongMs = -1, unknownMs = -1;
    const QJsonObject known = login(QStringLiteral("alice"), QStringLiteral("a"), &knownMs);
    const QJsonObject wrong = login(QStringLiteral("alice"), QStringLiteral("b"), &wrongMs);
    const QJsonObject unknown = login(QStringLiteral("bob"), QStringLiteral("b"), &unknownMs);
    const QString figures = QString::fromLatin1(QTest::currentDataTag()) +
                            QStringLiteral(": database stopped, login from the copy answered in %1 ms; wrong password "
                                           "in %2 ms; a login never seen in %3 ms")
                                .arg(knownMs)
                                .arg(wrongMs)
                                .arg(unknownMs);
    qInfo().noquote() << figures;
    const QString context = figures + QLatin1Char('\n') + server.lines().join('\n').right(3000);
    QVERIFY2(known.value("status").toBool(), qPrintable(context));
    QVERIFY2(knownMs < 1000, qPrintable(context));
    QCOMPARE(wrong.value("status"), QJsonValue(false));
    QCOMPARE(wrong.value("err_string").toString(), QStringLiteral("invalid_login_or_password"));
    QCOMPARE(unknown.value("status"), QJsonValue(false));
    QCOMPARE(unknown.value("err_string").toString(), QStringLiteral("server_internal_error"));
    QVERIFY2(unknownMs < 1000, qPrintable(context));

    stopped.end();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.ended(), 60000);
    QCOMPARE(stopped.failed(), QString());
    // Bob, read from the database, logs in once the server reaches it again.
    QDeadlineTimer back(60000);
    bool bobIn = false;
    while (!bobIn && !back.hasExpired()) {
        bobIn = login(QStringLiteral("bob"), QStringLiteral("b")).value("status").toBool();
        if (!bobIn)
            QTest::qWait(200);
    }
    QVERIFY2(bobIn, qPrintable(server.lines().join('\n').right(3000)));
    QCOMPARE(server.stop(), 0);
}

void TestDbOutage::changeAnsweredAsStored_data()
{
    backendRows();
}

// A user's change sent while another session holds the downlink queue's lock for 700 to 1,100 ms
// (around the server's own lock wait), with an outage open: in every trial it is answered true
// exactly when its data is stored.
void TestDbOutage::changeAnsweredAsStored()
{
    QFETCH(QString, backend);
    SCRIPT_OR_SKIP();
    CApiBackend b;
    const auto kept = qScopeGuard([&] { keepLog(QString::fromLatin1(QTest::currentDataTag()), b); });
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b, 4, {gwEui}));
    auto root = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);
    CUserWatch user(*root);
    const int from = b.ws.proc.lineCount();
    QStringList trials;
    int mismatches = 0;
    const QList<int> lockMs{700, 800, 900, 1000, 1100, 700, 800, 900, 1000, 1100};
    const auto change = [&](const QString &what, int port) {
        user.ask(what, QJsonObject{{"cmd", "send_data_req"},
                                   {"data_list", QJsonArray{QJsonObject{{"devEui", devEui(1)}, {"data", "0A0B"}, {"port", port}}}}},
                 QStringLiteral("send_data_resp"));
    };
    for (qsizetype t = 0; t < lockMs.size(); ++t) {
        const int port = 10 + int(t);
        // The outage is opened by a change refused under a longer lock; the trial's lock follows at once.
        {
            CDbFault opening(QStringLiteral("locked"), b, scriptPath, QStringLiteral("queuetransmit"));
            opening.begin();
            change(QStringLiteral("opening %1").arg(t), 100 + int(t));
            QDeadlineTimer refusedBy(10000);
            while (user.asks.last().answeredMs < 0 && !refusedBy.hasExpired()) {
                user.poll();
                QTest::qWait(5);
            }
        }
        CDbFault lock(QStringLiteral("locked"), b, scriptPath, QStringLiteral("queuetransmit"));
        lock.begin();
        QElapsedTimer held;
        held.start();
        change(QStringLiteral("change %1").arg(t), port);
        while (held.elapsed() < lockMs.at(t)) {
            user.poll();
            QTest::qWait(5);
        }
        lock.end();
        const QString lockFailed = lock.failed();
        QVERIFY2(lockFailed.isEmpty(), qPrintable(lockFailed));
        QDeadlineTimer answerDeadline(10000);
        while (user.asks.last().answeredMs < 0 && !answerDeadline.hasExpired()) {
            user.poll();
            QTest::qWait(5);
        }
        QVERIFY2(user.asks.last().answeredMs >= 0, qPrintable(user.answers()));
        const bool answeredStored = user.asks.last()
                                        .answer.value(QStringLiteral("append_status"))
                                        .toArray()
                                        .at(0)
                                        .toObject()
                                        .value(QStringLiteral("status"))
                                        .toBool();
        // Whatever the server still runs of it has run by then.
        QTest::qWait(2000);
        const int rows = b.value(QStringLiteral("SELECT COUNT(*) FROM queuetransmit WHERE port=%1").arg(port)).toInt();
        mismatches += answeredStored != (rows == 1) ? 1 : 0;
        trials << QStringLiteral("%1 ms: %2 after %3 ms, %4 rows")
                      .arg(lockMs.at(t))
                      .arg(answeredStored ? QStringLiteral("true") : QStringLiteral("false"))
                      .arg(user.asks.last().answeredMs - user.asks.last().sentMs)
                      .arg(rows);
    }
    const QString figures = QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(": ") +
                            trials.join(QStringLiteral("; ")) + QStringLiteral("\n  lines: ") +
                            QString::number(b.ws.proc.matching(failLine, from).size()) + QStringLiteral(" fail");
    qInfo().noquote() << figures;
    QVERIFY2(mismatches == 0, qPrintable(figures));
}

void TestDbOutage::userChangesReachCopy_data()
{
    backendRows();
}

// Devices a user changed shortly before the database stops are never answered from what the
// server read of them before, though lookups are answered from its copy while the database is
// gone: D1, deleted and added again with its address and new keys, has its uplinks of the outage
// (new keys) stored once each when the database is back; D2, deleted, has none of its uplinks
// (old keys) stored.
void TestDbOutage::userChangesReachCopy()
{
    OUTAGE_SERVER_OR_SKIP(s);
    CWsServer &ws = s->b.ws;
    const int from = ws.mark();
    const auto stopped = qScopeGuard([&] {
        if (s->stopped && script(s->startCommand) == 0)
            s->stopped = false;
    });
    constexpr int d1 = 0;
    constexpr int d2 = 1;
    constexpr int d3 = 2;
    const SKeys newKeys{QByteArray::fromHex("00112233445566778899AABBCCDDEEFF"),
                        QByteArray::fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F")};
    CGatewaySimulator &gw = *s->gw;
    uint32_t tmst = firstTmst;
    QSet<uint16_t> unacked;
    const auto uplink = [&](int device, uint32_t fcnt, const SKeys &keys) {
        const QByteArray phy = dataUplink(0x40, firstAddr + uint32_t(device), 0x00, fcnt, 1, QByteArray("u"), keys);
        tmst += 100000;
        unacked.insert(gw.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 5.0, tmst)})));
    };
    const auto takeAcks = [&](int waitMs) {
        for (const CGatewaySimulator::SDatagram &d : gw.drain(waitMs))
            if (d.type == CGatewaySimulator::PushAck)
                unacked.remove(d.token);
            else if (d.type == CGatewaySimulator::PullResp)
                gw.sendTxAck();
        return unacked.isEmpty();
    };
    const QString d1Eui = QStringLiteral("'") + devEui(d1) + QLatin1Char('\'');
    const QString d2Eui = QStringLiteral("'") + devEui(d2) + QLatin1Char('\'');

    // Both send with their keys: the server reads them, and keeps a copy of each.
    for (uint32_t fcnt = 1; fcnt <= 3; ++fcnt) {
        uplink(d1, fcnt, abpKeys);
        uplink(d2, fcnt, abpKeys);
        takeAcks(200);
    }
    QVERIFY(reopenDirect(s->b));
    QTRY_COMPARE_WITH_TIMEOUT(rowCount(s->b, QStringLiteral("deveui IN (%1, %2)").arg(d1Eui, d2Eui)), 6, 20000);

    // The user deletes D2, deletes D1 and adds it again: the same address, new keys.
    auto root = s->b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);
    for (int device : {d2, d1}) {
        const QJsonObject removed = s->b.ask(
            *root, QJsonObject{{"cmd", "delete_devices_req"}, {"devices_list", QJsonArray{devEui(device)}}},
            QStringLiteral("delete_devices_resp"));
        QVERIFY2(removed.value("status").toBool(), qPrintable(QJsonDocument(removed).toJson()));
    }
    const QJsonObject d1Again{{"devEui", devEui(d1)},
                              {"ABP", QJsonObject{{"devAddress", double(firstAddr + d1)},
                                                  {"appsKey", QString::fromLatin1(newKeys.app.toHex())},
                                                  {"nwksKey", QString::fromLatin1(newKeys.nwk.toHex())}}}};
    const QJsonObject added = s->b.ask(
        *root, QJsonObject{{"cmd", "manage_devices_req"}, {"devices_list", QJsonArray{d1Again}}},
        QStringLiteral("manage_devices_resp"));
    QCOMPARE(added.value("device_add_status").toArray().first().toObject().value("status").toString(),
             QStringLiteral("added"));

    // Shortly after, the database stops. A third device's uplink finds it gone (lookups are then
    // answered from the copy at once); then both send, D1 with its new keys, D2 with the keys it
    // had. Every uplink is acknowledged.
    QTest::qWait(2000);
    QCOMPARE(script(s->stopCommand), 0);
    s->stopped = true;
    for (uint32_t fcnt = 1; fcnt <= 20; ++fcnt) {
        uplink(d3, fcnt, abpKeys);
        if (ws.proc.waitForLine(outageBegins, 500, from) >= 0)
            break;
    }
    QVERIFY2(ws.proc.waitForLine(outageBegins, 10000, from) >= 0, qPrintable(ws.output().right(3000)));
    for (uint32_t i = 0; i < 5; ++i) {
        uplink(d1, 10 + i, newKeys);
        uplink(d2, 4 + i, abpKeys);
        takeAcks(300);
    }
    QTRY_VERIFY_WITH_TIMEOUT(takeAcks(50), 10000);
    QCOMPARE(script(s->startCommand), 0);
    s->stopped = false;
    QVERIFY2(ws.proc.waitForLine(outageEnds, 60000, from) >= 0, qPrintable(ws.output().right(3000)));

    // D1's uplinks of the outage are stored, each once; nothing of D2's is.
    QVERIFY(reopenDirect(s->b));
    const QString d1Outage = QStringLiteral("deveui=%1 AND fcntup>=10").arg(d1Eui);
    const SProgressOutcome settled = waitForRows(s->b, d1Outage, 5);
    QTest::qWait(1000);
    const QString figures = QStringLiteral("D1: %1 rows of 5 (%2 distinct), D2: %3 rows; %4")
                                .arg(rowCount(s->b, d1Outage))
                                .arg(s->b.value(QStringLiteral("SELECT COUNT(DISTINCT fcntup) FROM rawdata WHERE "
                                                               "direction=0 AND ") + d1Outage).toInt())
                                .arg(rowCount(s->b, QStringLiteral("deveui=%1").arg(d2Eui)))
                                .arg(settled.verdict());
    qInfo().noquote() << figures;
    QVERIFY2(rowCount(s->b, d1Outage) == 5, qPrintable(figures));
    QVERIFY2(s->b.value(QStringLiteral("SELECT COUNT(DISTINCT fcntup) FROM rawdata WHERE direction=0 AND ") + d1Outage)
                     .toInt() == 5,
             qPrintable(figures));
    QVERIFY2(rowCount(s->b, QStringLiteral("deveui=%1").arg(d2Eui)) == 0, qPrintable(figures));
}

void TestDbOutage::stopDuringOutage_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("fault");
    for (const char *backend : {"postgres", "mariadb"})
        for (const char *fault : {"frozen", "stopped"})
            QTest::addRow("%s-%s", backend, fault) << backend << fault;
}

// A fresh server whose database server freezes (every process SIGSTOPped) or stops while 50
// devices send 50 uplinks/s; once writes wait, the server gets SIGTERM with the traffic still
// going. It ends within the stop's limit, and once the database server goes on, its stop line
// names exactly the acknowledged uplinks that are not stored; no line says that writes succeed
// again.
void TestDbOutage::stopDuringOutage()
{
    QFETCH(QString, backend);
    QFETCH(QString, fault);
    SCRIPT_OR_SKIP();
    CApiBackend b;
    const auto kept = qScopeGuard([&] { keepLog(QStringLiteral("stop-") + QString::fromLatin1(QTest::currentDataTag()), b); });
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b, faultDevices));
    CServerProcess &server = b.ws.proc;
    CGatewaySimulator gw(gwEui, b.udpPort);
    QVERIFY(bringOnline(gw, server));
    const int from = server.lineCount();

    CUplinkSender sender({&gw});
    CDbFault dbFault(fault, b, scriptPath);
    const auto thawed = qScopeGuard([&] {
        if (!dbFault.ended())
            dbFault.end();
    });
    QElapsedTimer clock;
    clock.start();
    SRate rate{faultRate};
    bool begun = false;
    int stopFrom = -1;
    qint64 failingMs = -1, termMs = -1, endedMs = -1, termUs = 0;
    for (;;) {
        const qint64 now = clock.elapsed();
        if (now >= leadInMs && !begun) {
            dbFault.begin();
            begun = true;
        }
        if (failingMs < 0 && server.countLines(failLine, from) > 0)
            failingMs = now;
        // Writes wait for a few seconds, then the stop comes in the middle of the traffic.
        if (failingMs >= 0 && termMs < 0 && now - failingMs >= 3000) {
            stopFrom = server.lineCount();
            server.beginStop();
            termMs = clock.elapsed();
            termUs = CGatewaySimulator::monotonicUs();
        }
        for (int slot = rate.take(now); slot >= 0; slot = rate.take(now))
            sender.send(slot % faultDevices, uint32_t(slot / faultDevices + 1), false);
        sender.take(0);
        if (termMs >= 0 && !server.isRunning()) {
            endedMs = clock.elapsed();
            break;
        }
        if (now > leadInMs + 60000 && (termMs < 0 || now > termMs + 15000))
            break;
        QTest::qWait(2);
    }
    // What a server that would not end was doing.
    const QString stacks = termMs >= 0 && endedMs < 0 ? server.threadStacks() : QString();
    // What the gateway still had (acknowledgements that came before the end).
    sender.take(200);
    const int exitCode = server.stop(30000);
    QVERIFY2(termMs >= 0, qPrintable(QStringLiteral("writes never failed: ") + server.lines().mid(from).join('\n').right(3000)));
    if (!stacks.isEmpty())
        qInfo().noquote() << stacks;
    QVERIFY2(endedMs >= 0, qPrintable(server.lines().mid(stopFrom).join('\n').right(3000)));

    // The database server goes on: what the server sent before it ended is stored now.
    dbFault.end();
    QTRY_VERIFY_WITH_TIMEOUT(dbFault.ended(), 60000);
    QCOMPARE(dbFault.failed(), QString());
    QVERIFY(reopenDirect(b));
    const QStringList stopLines = server.matching(QStringLiteral("could not be stored"), stopFrom);
    const QStringList journalLines = server.matching(QStringLiteral("wait in the write journal"), stopFrom);
    const QRegularExpressionMatch m = journalLine.match(journalLines.value(0));
    const int toldMissing = m.hasMatch() ? m.captured(2).toInt() : 0;
    const auto missingNow = [&] { return missingUplinks(b, sender); };
    // The statements the server had sent run as the database server goes on: wait until those
    // rows are in (or nothing changes for a while).
    const SProgressOutcome settled = waitWhileProgressing([&] { return missingNow() <= toldMissing; },
                                                          [&] { return QString::number(rowCount(b, QString())); },
                                                          SProgressLimits{5000, 60000, 250});
    const int missing = missingNow();
    const int twice = storedTwice(b);
    const QStringList succeeding = server.matching(succeedLine, stopFrom);
    // A start stores what the journal kept, each uplink once.
    const int startFrom = 0;
    QVERIFY(server.start());
    const SProgressOutcome stored = waitWhileProgressing([&] { return missingNow() == 0; },
                                                         [&] { return QString::number(rowCount(b, QString())); },
                                                         SProgressLimits{10000, 60000, 250});
    const int missingAfterStart = missingNow();
    const int twiceAfterStart = storedTwice(b);
    const QStringList startLines = server.matching(QStringLiteral("The write journal"), startFrom);
    const QString figures = QStringLiteral("%1: %2 uplinks sent, %3 acknowledged (%4 after SIGTERM), %5 missing, %6 "
                                           "stored twice; stop took %7 ms (exit %8); stop lines: %9; succeed lines: "
                                           "%10; %11; after a start: %12 missing, %13 stored twice, %14 (%15)")
                                .arg(QString::fromLatin1(QTest::currentDataTag()))
                                .arg(sender.uplinks.size())
                                .arg(sender.acked())
                                .arg(std::count_if(sender.uplinks.cbegin(), sender.uplinks.cend(),
                                                   [&](const SUplink &u) { return u.ackUs >= termUs; }))
                                .arg(missing)
                                .arg(twice)
                                .arg(endedMs - termMs)
                                .arg(exitCode)
                                .arg((stopLines + journalLines).isEmpty() ? QStringLiteral("none")
                                                                          : (stopLines + journalLines).join(QStringLiteral(" / ")))
                                .arg(succeeding.isEmpty() ? QStringLiteral("none") : succeeding.join(QStringLiteral(" / ")))
                                .arg(settled.verdict())
                                .arg(missingAfterStart)
                                .arg(twiceAfterStart)
                                .arg(startLines.join(QStringLiteral(" / ")))
                                .arg(stored.verdict());
    qInfo().noquote() << figures;
    QCOMPARE(exitCode, 0);
    QVERIFY2(endedMs - termMs <= stopLimitMs + stopMarginMs, qPrintable(figures));
    QVERIFY2(succeeding.isEmpty(), qPrintable(figures));
    // Nothing is lost: what still waited is in the journal, and the line counts it.
    QVERIFY2(stopLines.isEmpty() && journalLines.size() == 1 && m.hasMatch(), qPrintable(figures));
    QVERIFY2(m.captured(1).toInt() >= m.captured(2).toInt(), qPrintable(figures));
    // A statement a frozen server had when the stop cut its connection may run as it goes on.
    if (fault == QLatin1String("stopped"))
        QVERIFY2(missing > 0 && missing == toldMissing, qPrintable(figures));
    else
        QVERIFY2(missing > 0 && missing <= toldMissing, qPrintable(figures));
    QCOMPARE(twice, 0);
    QVERIFY2(missingAfterStart == 0 && twiceAfterStart == 0, qPrintable(figures));
    QVERIFY2(startLines.size() == 1 && !startLines.first().contains(QLatin1String("without its stop")),
             qPrintable(figures));
    QCOMPARE(server.stop(), 0);
}

void TestDbOutage::restartDuringOutage_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("killed");
    for (const char *backend : {"postgres", "mariadb"}) {
        QTest::addRow("%s-term", backend) << backend << false;
        QTest::addRow("%s-kill", backend) << backend << true;
    }
}

// 20 devices send 20 uplinks/s, two of them confirmed ones; the database server stops for 90 s
// and 30 s into it the server gets SIGTERM (or SIGKILL, 15 s into a 40 s stop) and is started
// again at once. The restarted server acknowledges its registered gateway and the uplinks, and
// answers the confirmed ones in RX1, while the database server is still stopped; once it is back,
// every acknowledged uplink is stored once (killed: all but those of the last second).
void TestDbOutage::restartDuringOutage()
{
    QFETCH(QString, backend);
    QFETCH(bool, killed);
    SCRIPT_OR_SKIP();
    constexpr int devices = 20;
    constexpr int perSecond = 20;
    constexpr int confirmedDevices = 2;
    // By hand, longer: ZELO_TEST_RESTART_AT_S and ZELO_TEST_RESTART_DOWN_S.
    const int atS = qEnvironmentVariableIntValue("ZELO_TEST_RESTART_AT_S");
    const int downS = qEnvironmentVariableIntValue("ZELO_TEST_RESTART_DOWN_S");
    const qint64 signalAtMs = atS > 0 ? atS * 1000ll : (killed ? 15000 : 30000);
    const qint64 downMs = downS > 0 ? downS * 1000ll : (killed ? 40000 : 90000);
    CApiBackend b;
    const auto kept = qScopeGuard([&] { keepLog(QStringLiteral("restart-") + QString::fromLatin1(QTest::currentDataTag()), b); });
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b, devices));
    CServerProcess &server = b.ws.proc;
    CGatewaySimulator gw(gwEui, b.udpPort);
    QVERIFY(bringOnline(gw, server));

    CUplinkSender sender({&gw});
    CDbFault dbFault(QStringLiteral("stopped"), b, scriptPath);
    const auto backOn = qScopeGuard([&] {
        if (!dbFault.ended())
            dbFault.end();
    });
    QElapsedTimer clock;
    clock.start();
    SRate rate{perSecond};
    qint64 downSinceMs = -1, signalMs = -1, restartedMs = -1, upAgainMs = -1, signalUs = 0;
    QStringList firstRun;  // the lines of the run that got the signal
    bool pullAcked = false;
    qint64 journalBytes = -1;
    const QString journal = server.filePath(QStringLiteral("writes.journal"));
    const auto sendDue = [&](qint64 now) {
        for (int slot = rate.take(now); slot >= 0; slot = rate.take(now)) {
            const int device = slot % devices;
            sender.send(device, uint32_t(slot / devices + 1), device < confirmedDevices);
        }
    };
    for (;;) {
        const qint64 now = clock.elapsed();
        if (now >= leadInMs && downSinceMs < 0 && !dbFault.inEffect()) {
            dbFault.begin();
            downSinceMs = now;
        }
        if (downSinceMs >= 0 && signalMs < 0 && now - downSinceMs >= signalAtMs) {
            sender.take(0);
            signalMs = now;
            signalUs = CGatewaySimulator::monotonicUs();
            if (killed) {
                QVERIFY(server.kill());
            } else {
                const int code = server.stop(30000);
                QVERIFY2(code == 0, qPrintable(server.lines().join('\n').right(3000)));
            }
            firstRun = server.lines();
            journalBytes = QFileInfo(journal).size();
            QVERIFY(server.start());
            QVERIFY2(server.waitForLine(QStringLiteral("UDP socket has opened"), 5000) >= 0,
                     qPrintable(server.lines().join('\n').right(3000)));
            restartedMs = clock.elapsed();
            const uint16_t pull = gw.sendPullData();
            pullAcked = gw.waitFor(CGatewaySimulator::PullAck, pull, 2000);
            sender.pullAgain();
        }
        if (downSinceMs >= 0 && upAgainMs < 0 && now - downSinceMs >= downMs) {
            dbFault.end();
            upAgainMs = now;
        }
        if (upAgainMs >= 0 && now - upAgainMs >= afterMs)
            break;
        sendDue(now);
        sender.take(0);
        QTest::qWait(2);
    }
    sender.take(500);
    QTRY_VERIFY_WITH_TIMEOUT(dbFault.ended(), 60000);
    QCOMPARE(dbFault.failed(), QString());
    QVERIFY(reopenDirect(b));

    // While the database was still down after the restart: acknowledged, and the confirmed ones
    // answered (those of the first second after the start aside: the gateway is new to it).
    const qint64 restartUs = signalUs + (restartedMs - signalMs) * 1000;
    const qint64 upAgainUs = signalUs + (upAgainMs - signalMs) * 1000;
    int sentDown = 0, ackedDown = 0, confirmedDown = 0, answeredDown = 0, ackedAfterSignal = 0;
    int ackedLastSecond = 0;
    for (const SUplink &u : std::as_const(sender.uplinks)) {
        if (u.sentUs < signalUs && u.sentUs >= signalUs - 1000000 && u.ackUs >= 0)
            ++ackedLastSecond;
        if (u.sentUs >= signalUs && u.sentUs < restartUs && u.ackUs >= 0)
            ++ackedAfterSignal;
        if (u.sentUs < restartUs + 1000000 || u.sentUs >= upAgainUs - 2000000)
            continue;
        ++sentDown;
        ackedDown += u.ackUs >= 0;
        if (u.confirmed) {
            ++confirmedDown;
            answeredDown += u.answers > 0;
        }
    }
    // Every acknowledged uplink is stored, once.
    const auto missingNow = [&] { return missingUplinks(b, sender); };
    const SProgressOutcome settled = waitWhileProgressing([&] { return missingNow() == 0; },
                                                          [&] { return QString::number(rowCount(b, QString())); },
                                                          SProgressLimits{10000, 120000, 500});
    const int missing = missingNow();
    const int twice = storedTwice(b);
    const QStringList journalLines = server.matching(QStringLiteral("The write journal"));
    // Which uplinks are missing, by when they were sent (ms from the signal).
    QStringList missingSent;
    {
        const QHash<QString, int> rows = storedUplinks(b);
        for (const SUplink &u : std::as_const(sender.uplinks))
            if (u.ackUs >= 0 && rows.value(uplinkKey(u.device, u.fcnt)) == 0 && missingSent.size() < 20)
                missingSent << QStringLiteral("%1/%2 at %3 ms").arg(u.device).arg(u.fcnt).arg((u.sentUs - signalUs) / 1000);
    }
    const QStringList keptLines = [&] {
        QStringList out;
        for (const QString &line : std::as_const(firstRun))
            if (line.contains(QLatin1String("wait in the write journal")) || line.contains(QLatin1String("could not be stored")))
                out << line;
        return out;
    }();
    const QString figures =
        QStringLiteral("%1: %2 uplinks sent, %3 acknowledged, %4 missing at the end (%5 acknowledged in the last "
                       "second before the signal), %6 stored twice; after the restart without database: PULL_ACK %7, "
                       "%8 of %9 acknowledged, %10 of %11 confirmed answered in RX1; acknowledged between signal and "
                       "restart: %12; journal %13 bytes at the signal; stop lines: %14; start lines: %15; %16")
            .arg(QString::fromLatin1(QTest::currentDataTag()))
            .arg(sender.uplinks.size())
            .arg(sender.acked())
            .arg(missing)
            .arg(ackedLastSecond)
            .arg(twice)
            .arg(pullAcked ? "yes" : "no")
            .arg(ackedDown)
            .arg(sentDown)
            .arg(answeredDown)
            .arg(confirmedDown)
            .arg(ackedAfterSignal)
            .arg(journalBytes)
            .arg(keptLines.isEmpty() ? QStringLiteral("none") : keptLines.join(QStringLiteral(" / ")))
            .arg(journalLines.isEmpty() ? QStringLiteral("none") : journalLines.join(QStringLiteral(" / ")))
            .arg(settled.verdict() + (missingSent.isEmpty() ? QString() : QStringLiteral("; missing: ") + missingSent.join(QStringLiteral(", "))));
    qInfo().noquote() << figures;
    QVERIFY2(pullAcked, qPrintable(figures));
    // The restarted server served from its copy as in an outage, not as a start that waits.
    QVERIFY2(server.countLines(QStringLiteral("Writes to the database fail: the database server is gone")) == 1,
             qPrintable(figures + QLatin1Char('\n') + server.lines().join('\n').left(3000)));
    QVERIFY2(sentDown > 0 && ackedDown == sentDown, qPrintable(figures));
    QVERIFY2(confirmedDown > 0 && answeredDown == confirmedDown, qPrintable(figures));
    QCOMPARE(ackedAfterSignal, 0);
    QCOMPARE(twice, 0);
    if (killed) {
        QVERIFY2(missing <= ackedLastSecond, qPrintable(figures));
        QVERIFY2(std::any_of(journalLines.cbegin(), journalLines.cend(),
                             [](const QString &l) { return l.contains(QLatin1String("ended without its stop")); }),
                 qPrintable(figures));
    } else {
        QVERIFY2(missing == 0, qPrintable(figures));
        QVERIFY2(keptLines.size() == 1 && keptLines.first().contains(QLatin1String("wait in the write journal")),
                 qPrintable(figures));
    }
    QCOMPARE(server.stop(), 0);
}

// Run by hand (ZELO_TEST_LONG_STOP_S, e.g. 3600): 50 devices send 50 uplinks/s through a stop of
// the PostgreSQL server that long. Every acknowledged uplink is stored once after it; the
// server's memory and the journal's size are reported each minute.
void TestDbOutage::longStopByHand()
{
    const int stopS = qEnvironmentVariableIntValue("ZELO_TEST_LONG_STOP_S");
    if (stopS <= 0)
        QSKIP("Run by hand: ZELO_TEST_LONG_STOP_S seconds of a stopped database server");
    const QString backend = QStringLiteral("postgres");
    SCRIPT_OR_SKIP();
    CApiBackend b;
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b, faultDevices));
    CServerProcess &server = b.ws.proc;
    CGatewaySimulator gw(gwEui, b.udpPort);
    QVERIFY(bringOnline(gw, server));
    CUplinkSender sender({&gw});
    CDbFault dbFault(QStringLiteral("stopped"), b, scriptPath);
    QElapsedTimer clock;
    clock.start();
    SRate rate{faultRate};
    qint64 downSinceMs = -1, upAgainMs = -1, nextReportMs = 0;
    qint64 firstKb = -1, mostKb = 0;
    const QString journal = server.filePath(QStringLiteral("writes.journal"));
    for (;;) {
        const qint64 now = clock.elapsed();
        if (now >= leadInMs && downSinceMs < 0) {
            dbFault.begin();
            downSinceMs = now;
        }
        if (downSinceMs >= 0 && upAgainMs < 0 && now - downSinceMs >= stopS * 1000ll) {
            dbFault.end();
            upAgainMs = now;
        }
        if (upAgainMs >= 0 && now - upAgainMs >= afterMs)
            break;
        if (now >= nextReportMs) {
            const qint64 kb = residentKb(server.pid());
            if (downSinceMs >= 0 && now - downSinceMs >= 60000 && firstKb < 0)
                firstKb = kb;
            mostKb = qMax(mostKb, kb);
            qInfo().noquote() << QStringLiteral("%1 s: %2 uplinks sent, %3 acknowledged, resident %4 kB, journal %5 bytes")
                                     .arg(now / 1000)
                                     .arg(sender.uplinks.size())
                                     .arg(sender.acked())
                                     .arg(kb)
                                     .arg(QFileInfo(journal).size());
            nextReportMs += 60000;
        }
        for (int slot = rate.take(now); slot >= 0; slot = rate.take(now))
            sender.send(slot % faultDevices, uint32_t(slot / faultDevices + 1), slot % confirmedEvery == 0);
        sender.take(0);
        QTest::qWait(2);
    }
    sender.take(500);
    QTRY_VERIFY_WITH_TIMEOUT(dbFault.ended(), 60000);
    QVERIFY(reopenDirect(b));
    const auto missingNow = [&] { return missingUplinks(b, sender); };
    const SProgressOutcome settled = waitWhileProgressing([&] { return missingNow() == 0; },
                                                          [&] { return QString::number(rowCount(b, QString())); },
                                                          SProgressLimits{30000, 1800000, 5000});
    const int twice = storedTwice(b);
    const QString figures = QStringLiteral("%1 s stopped: %2 uplinks sent, %3 acknowledged, %4 missing, %5 stored twice; "
                                           "resident %6 kB a minute into the stop, at most %7 kB; lines: %8; %9")
                                .arg(stopS)
                                .arg(sender.uplinks.size())
                                .arg(sender.acked())
                                .arg(missingNow())
                                .arg(twice)
                                .arg(firstKb)
                                .arg(mostKb)
                                .arg(server.matching(QStringLiteral("still fail")).join(QStringLiteral(" / ")).right(1500))
                                .arg(settled.verdict());
    qInfo().noquote() << figures;
    QVERIFY2(missingNow() == 0 && twice == 0, qPrintable(figures));
    QCOMPARE(server.stop(), 0);
}

void TestDbOutage::internalDatabaseNeverWaits()
{
    // The internal SQLite database: its connection never goes down, so nothing ever waits.
    SOutageServer s;
    QVERIFY(s.b.start(QStringLiteral("sqlite")));
    QVERIFY(seed(s.b, 50));
    s.gw = std::make_unique<CGatewaySimulator>(gwEui, s.b.udpPort);
    const int from = s.b.ws.mark();
    const uint16_t pull = s.gw->sendPullData();
    QVERIFY(s.gw->waitFor(CGatewaySimulator::PullAck, pull));
    SDriveResult r = drive(s, 0, 50, 50, 3, 1 << 30, 0, {});
    QTRY_COMPARE_WITH_TIMEOUT(countAcks(r), 50, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(s.b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=3").toInt(), 50, 20000);
    QCOMPARE(s.b.ws.proc.countLines("Connection to DB is lost", from), 0);
    QCOMPARE(s.b.ws.proc.countLines(failLine, from), 0);
    QCOMPARE(s.b.ws.proc.countLines("Request queue is too big", from), 0);
    QCOMPARE(s.b.ws.proc.countLines("Unsuccess try to connect to DB", from), 0);
}

QTEST_MAIN(TestDbOutage)
#include "tst_db_outage.moc"
