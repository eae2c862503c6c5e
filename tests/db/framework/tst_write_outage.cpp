// The running server on its SQLite database while writes fail for a while: its working folder on
// a small file system that fills up, and another program holding the database's write lock past
// the busy wait. Every acknowledged uplink (frames built with OpenSSL) is stored once, storing
// resumes by itself, one line says that writes fail and why and one that they succeed again, a
// user's write meanwhile is refused and changes nothing, and the database stays sound.
#include "../../lorawan/class_a_frames.h"
#include "../../webapi/api_backend.h"
#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/small_file_system.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>

#include <unistd.h>

using namespace ZTEST;

namespace {

const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QString gatewayId = QStringLiteral("AA555A00000000F1");
// One device sending faster than its receive windows, as a test sender does.
constexpr int deviceCount = 1;
constexpr uint32_t firstAddr = 0x26011F00;

QString deviceEui(int i)
{
    return QStringLiteral("00000000000000%1").arg(i + 0x20, 2, 16, QLatin1Char('0')).toUpper();
}

// One server on SQLite with a registered gateway (online) and an ABP device.
struct SRadioServer
{
    CApiBackend b;
    std::unique_ptr<CGatewaySimulator> gw;
    int acked = 0;
    int sent = 0;
    QList<uint16_t> pending;  // PUSH_DATA tokens not acknowledged yet

    bool seed()
    {
        if (!b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {gatewayId}))
            return false;
        for (int i = 0; i < deviceCount; ++i)
            if (!b.exec("INSERT INTO devices (deveui, appeui, devname, devaddrabp, nwkskeyabp, appskeyabp, class, "
                        "rxwinnum, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                        "VALUES (?, '', '', ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)",
                        {deviceEui(i), firstAddr + uint32_t(i), abpKeys.nwk, abpKeys.app}))
                return false;
        return true;
    }
    // The server on SQLite, seeded, its gateway online.
    bool start() { return b.start(QStringLiteral("sqlite")) && seed() && online(); }
    bool online()
    {
        gw = std::make_unique<CGatewaySimulator>(QByteArray::fromHex(gatewayId.toLatin1()), b.udpPort);
        return bringOnline(*gw, b.ws.proc);
    }
    // Uplink number n (from 1): device (n-1) % deviceCount, its counter the round.
    void uplink(uint32_t n, bool confirmed = false)
    {
        const uint32_t addr = firstAddr + (n - 1) % deviceCount;
        const uint32_t fcnt = (n - 1) / deviceCount + 1;
        const QByteArray frame = dataUplink(confirmed ? 0x80 : 0x40, addr, 0x00, fcnt, 2, "w", abpKeys);
        pending << gw->sendPushData(
            CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(frame, 7.0, 1000000 + n * 1000)}));
        ++sent;
    }
    // Counts the PUSH_ACKs that came; the others stay in `pending`.
    int countAcks()
    {
        for (const CGatewaySimulator::SDatagram &d : gw->drain(0)) {
            if (d.type == CGatewaySimulator::PushAck && pending.removeOne(d.token))
                ++acked;
            else if (d.type == CGatewaySimulator::PullResp && !isLatencyProbe(txpkOf(d))) {
                pullResps << d;
                txAck(*gw, d.token);  // sent
            }
        }
        return acked;
    }
    // `count` uplinks from counter `first` on, `gapMs` apart; `confirmedAt` is confirmed.
    void uplinks(uint32_t first, int count, int gapMs, int confirmedAt = -1)
    {
        for (int i = 0; i < count; ++i) {
            uplink(first + uint32_t(i), int(first) + i == confirmedAt);
            QTest::qWait(gapMs);
            countAcks();
        }
    }
    int stored() { return b.value("SELECT COUNT(*) FROM rawdata WHERE direction=0").toInt(); }
    int storedTwice()
    {
        return b.value("SELECT COUNT(*) FROM (SELECT deveui, fcntup FROM rawdata WHERE direction=0 "
                       "GROUP BY deveui, fcntup HAVING COUNT(*) > 1)")
            .toInt();
    }
    QString duplicates()
    {
        QString out;
        for (const QVariantList &row :
             b.query("SELECT deveui, fcntup, COUNT(*), GROUP_CONCAT(time), GROUP_CONCAT(type) FROM rawdata WHERE direction=0 "
                     "GROUP BY deveui, fcntup HAVING COUNT(*) > 1"))
            out += QStringLiteral("%1/%2 x%3 ts %4 %5\n")
                       .arg(row.value(0).toString(), row.value(1).toString(), row.value(2).toString(),
                            row.value(3).toString(), row.value(4).toString());
        return out;
    }
    // The uplinks of 1..count not stored, by number.
    QString missing(int count)
    {
        QStringList out;
        for (int n = 1; n <= count; ++n) {
            const int device = (n - 1) % deviceCount;
            const int fcnt = (n - 1) / deviceCount + 1;
            if (b.value("SELECT COUNT(*) FROM rawdata WHERE direction=0 AND deveui=? AND fcntup=?", {deviceEui(device), fcnt})
                    .toInt() == 0)
                out << QString::number(n);
        }
        return QStringLiteral("missing: ") + out.join(QLatin1Char(' ')) + QLatin1Char('\n');
    }
    QString integrity() { return b.value("PRAGMA integrity_check").toString(); }
    QList<CGatewaySimulator::SDatagram> pullResps;
};

// Waits until `count` rows are stored; the milliseconds it took, -1 after `timeoutMs`.
qint64 waitStored(SRadioServer &s, int count, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (s.stored() >= count)
            return clock.elapsed();
        s.countAcks();
        QTest::qWait(20);
        if (QTest::currentTestFailed())
            return -1;
    }
    return -1;
}

}  // namespace

class TestWriteOutage : public QObject
{
    Q_OBJECT
private slots:
    void fullDiskLosesNothing();
    void userWriteDuringFullDisk();
    void quietNetworkUserWriteFirst();
    void writeLockHeldByAnotherProgram();

private:
    // A failed case leaves the server's output where ZELO_TEST_OUTAGE_LOGS points.
    void keepOutput(SRadioServer &s);
    // Mounts a 64 MiB file system over the server's working folder; false (test skipped or failed).
    bool smallWorkDir(SRadioServer &s, CSmallFileSystem &fs);
};

void TestWriteOutage::keepOutput(SRadioServer &s)
{
    const QString dir = qEnvironmentVariable("ZELO_TEST_OUTAGE_LOGS");
    if (!QTest::currentTestFailed() || dir.isEmpty())
        return;
    QFile f(QDir(dir).filePath(QString::fromLatin1(QTest::currentTestFunction()) + QStringLiteral(".log")));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(s.b.ws.output().toUtf8());
}

bool TestWriteOutage::smallWorkDir(SRadioServer &s, CSmallFileSystem &fs)
{
    if (::geteuid() != 0) {
        QTest::qSkip("Mounting a small file system needs root", __FILE__, __LINE__);
        return false;
    }
    if (!fs.mount(s.b.ws.path(), 64)) {
        QTest::qFail("mount -t tmpfs failed", __FILE__, __LINE__);
        return false;
    }
    return true;
}

void TestWriteOutage::fullDiskLosesNothing()
{
    SRadioServer s;
    const auto kept = qScopeGuard([&]() { keepOutput(s); });
    CSmallFileSystem fs;
    if (!smallWorkDir(s, fs))
        return;
    QVERIFY(s.start());
    CServerProcess &server = s.b.ws.proc;
    const int from = server.lineCount();

    s.uplinks(1, 5, 150);
    QVERIFY(fs.fill(QStringLiteral("filler")) > 0);
    QCOMPARE(fs.freeBytes(), qint64(0));
    // The 11th of the 30 is confirmed.
    s.uplinks(6, 30, 200, 16);
    const int failLine = server.waitForLine(QStringLiteral("Writes to the database fail"), 10000, from);
    QVERIFY2(failLine >= 0, qPrintable(server.lines().mid(from).join('\n').right(4000)));
    QVERIFY(QFile::remove(server.filePath(QStringLiteral("filler"))));
    QElapsedTimer sinceSpace;
    sinceSpace.start();
    s.uplinks(36, 5, 150);
    QTRY_COMPARE_WITH_TIMEOUT(s.countAcks(), 40, 5000);
    QVERIFY2(waitStored(s, 40, 30000) >= 0,
             qPrintable(QStringLiteral("stored %1 of 40\n").arg(s.stored()) + s.missing(40) +
                        server.lines().mid(from).join('\n').right(4000)));
    const qint64 lastStoredMs = sinceSpace.elapsed();
    // Storing goes on without a restart.
    s.uplinks(41, 5, 150);
    QCOMPARE(waitStored(s, 45, 10000) >= 0, true);
    QCOMPARE(s.countAcks(), 45);
    QCOMPARE(s.storedTwice(), 0);
    QCOMPARE(s.stored(), 45);
    QCOMPARE(s.integrity(), QStringLiteral("ok"));
    // The confirmed uplink was answered while the disk was full (its session could be read), and
    // its downlink's row is stored once.
    QVERIFY2(s.pullResps.size() == 1, qPrintable(QStringLiteral("%1 downlinks").arg(s.pullResps.size())));
    QTRY_COMPARE_WITH_TIMEOUT(s.b.value("SELECT COUNT(*) FROM rawdata WHERE direction=1").toInt(), 1, 10000);
    QCOMPARE(s.b.value("SELECT status FROM rawdata WHERE direction=1").toString(), QStringLiteral("SUCCESS"));

    // One line when writes begin to fail, naming the file and the free space; one when they succeed.
    const QStringList failing = server.matching(QStringLiteral("Writes to the database fail"), from);
    QCOMPARE(failing.size(), 1);
    QVERIFY2(failing.first().contains(QStringLiteral("disk is full")), qPrintable(failing.first()));
    QVERIFY2(failing.first().contains(server.filePath(QStringLiteral("server.db"))), qPrintable(failing.first()));
    QVERIFY2(failing.first().contains(QStringLiteral(" free on its file system")), qPrintable(failing.first()));
    QCOMPARE(server.countLines(QStringLiteral("Writes to the database succeed again"), from), 1);
    QCOMPARE(server.countLines(QStringLiteral("Writes to the database still fail"), from), 0);
    QCOMPARE(server.countLines(QStringLiteral("Connection to DB is lost"), from), 0);
    QCOMPARE(server.countLines(QStringLiteral("Invalid SQL request"), from), 0);
    // The server's own log file goes on once there is space again (lines within a second of its
    // last failed write are dropped and counted, the success line among them at times).
    QTRY_VERIFY_WITH_TIMEOUT(
        [&]() {
            QString all;
            for (const QString &name : QDir(server.workDir()).entryList({QStringLiteral("history*.log")}))
                if (QFile f(server.filePath(name)); f.open(QIODevice::ReadOnly))
                    all += QString::fromUtf8(f.readAll());
            return all.contains(QStringLiteral("log lines were not written: the file could not be written"));
        }(),
        10000);
    qInfo().noquote() << QStringLiteral("full disk: %1 of %2 uplinks stored, the last %3 ms after space returned; "
                                        "confirmed uplink answered while full: %4\n  %5\n  %6")
                             .arg(s.stored())
                             .arg(s.sent)
                             .arg(lastStoredMs)
                             .arg(s.pullResps.isEmpty() ? QStringLiteral("no") : QStringLiteral("yes"))
                             .arg(failing.first(),
                                  server.matching(QStringLiteral("Writes to the database succeed again"), from).first());
    QCOMPARE(s.b.ws.stop(), 0);
}

void TestWriteOutage::userWriteDuringFullDisk()
{
    SRadioServer s;
    const auto kept = qScopeGuard([&]() { keepOutput(s); });
    CSmallFileSystem fs;
    if (!smallWorkDir(s, fs))
        return;
    QVERIFY(s.start());
    CServerProcess &server = s.b.ws.proc;
    auto root = s.b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);
    const int from = server.lineCount();
    s.uplinks(1, 2, 100);
    QVERIFY(fs.fill(QStringLiteral("filler")) > 0);
    s.uplinks(3, 5, 100);
    QVERIFY(server.waitForLine(QStringLiteral("Writes to the database fail"), 10000, from) >= 0);

    const QJsonObject add = jsonObj(R"({"cmd":"manage_gateways_req","gateway_list":[{"gatewayId":"AA555A00000000F7"}]})");
    const QJsonObject refused = s.b.ask(*root, add, QStringLiteral("manage_gateways_resp"));
    QVERIFY2(!refused.isEmpty(), "no answer to a write while the disk is full");
    const QByteArray said = QJsonDocument(refused).toJson(QJsonDocument::Compact);
    QVERIFY2(refused.value("status").toBool(true) == false, said.constData());
    QVERIFY2(refused.value("err_string").toString() == QStringLiteral("server_internal_error"), said.constData());
    QCOMPARE(refused.value("gateway_add_status").toArray(),
             QJsonDocument::fromJson(R"([{"gatewayId":"AA555A00000000F7","status":false}])").array());
    QCOMPARE(s.b.value("SELECT COUNT(*) FROM bs WHERE mac='AA555A00000000F7'").toInt(), 0);
    // Reads keep working meanwhile.
    const QJsonObject list = s.b.ask(*root, jsonObj(R"({"cmd":"get_gateways_req"})"), QStringLiteral("get_gateways_resp"));
    QCOMPARE(list.value("gateway_list").toArray().size(), 1);

    QVERIFY(QFile::remove(server.filePath(QStringLiteral("filler"))));
    QVERIFY(waitStored(s, 7, 20000) >= 0);
    const QJsonObject added = s.b.ask(*root, add, QStringLiteral("manage_gateways_resp"));
    QCOMPARE(added.value("gateway_add_status").toArray(),
             QJsonDocument::fromJson(R"([{"gatewayId":"AA555A00000000F7","status":true}])").array());
    QCOMPARE(s.b.value("SELECT COUNT(*) FROM bs WHERE mac='AA555A00000000F7'").toInt(), 1);
    QCOMPARE(s.storedTwice(), 0);
    QCOMPARE(s.integrity(), QStringLiteral("ok"));
    QCOMPARE(s.b.ws.stop(), 0);
}

// A quiet network (two gateways' keepalives every 2 s, an uplink every 8 s) when the disk fills:
// the first write that fails is a user's gateway add, refused, and the first uplink comes 8 s
// later. The keepalives' writes change no row and still succeed on the full disk; the outage lasts
// until space returns and uplinks are stored again, with one line when it begins and one when it
// ends.
void TestWriteOutage::quietNetworkUserWriteFirst()
{
    SRadioServer s;
    const auto kept = qScopeGuard([&]() { keepOutput(s); });
    CSmallFileSystem fs;
    if (!smallWorkDir(s, fs))
        return;
    QVERIFY(s.start());
    CServerProcess &server = s.b.ws.proc;
    const QString otherGateway = QStringLiteral("AA555A00000000F2");
    const uint32_t otherAddr = firstAddr + 1;
    QVERIFY(s.b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {otherGateway}));
    QVERIFY(s.b.exec("INSERT INTO devices (deveui, appeui, devname, devaddrabp, nwkskeyabp, appskeyabp, class, "
                     "rxwinnum, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                     "VALUES (?, '', '', ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)",
                     {deviceEui(1), otherAddr, abpKeys.nwk, abpKeys.app}));
    CGatewaySimulator other(QByteArray::fromHex(otherGateway.toLatin1()), s.b.udpPort);
    QVERIFY(bringOnline(other, server));
    auto root = s.b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);
    const int from = server.lineCount();

    // The network's traffic for `ms`: keepalives of both gateways every 2 s, an uplink every 8 s
    // (the two devices in turn, through the first gateway).
    uint32_t fcnt[2] = {0, 0};
    int sent = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 nextKeepalive = 0, nextUplink = 0;
    const auto quietNetwork = [&](int ms) {
        const qint64 until = clock.elapsed() + ms;
        while (clock.elapsed() < until) {
            if (clock.elapsed() >= nextKeepalive) {
                s.gw->sendPullData();
                other.sendPullData();
                nextKeepalive += 2000;
            }
            if (clock.elapsed() >= nextUplink) {
                const int device = sent % 2;
                const QByteArray frame = dataUplink(0x40, device ? otherAddr : firstAddr, 0x00, ++fcnt[device], 2, "q", abpKeys);
                s.pending << s.gw->sendPushData(CGatewaySimulator::rxpkJson(
                    {CGatewaySimulator::rxpkEntry(frame, 7.0, 1000000 + uint32_t(sent) * 1000)}));
                ++s.sent;
                ++sent;
                nextUplink += 8000;
            }
            s.countAcks();
            other.drain(0);
            QTest::qWait(50);
        }
    };
    const auto storedRows = [&]() { return s.stored(); };
    quietNetwork(3000);
    nextUplink = clock.elapsed();
    quietNetwork(1000);
    QTRY_COMPARE_WITH_TIMEOUT(storedRows(), sent, 10000);

    QVERIFY(fs.fill(QStringLiteral("filler")) > 0);
    QCOMPARE(fs.freeBytes(), qint64(0));
    const QJsonObject add = jsonObj(R"({"cmd":"manage_gateways_req","gateway_list":[{"gatewayId":"AA555A00000000F8"}]})");
    const QJsonObject refused = s.b.ask(*root, add, QStringLiteral("manage_gateways_resp"));
    const QByteArray said = QJsonDocument(refused).toJson(QJsonDocument::Compact);
    QVERIFY2(refused.value("status").toBool(true) == false, said.constData());
    QVERIFY2(refused.value("err_string").toString() == QStringLiteral("server_internal_error"), said.constData());
    QVERIFY(server.waitForLine(QStringLiteral("Writes to the database fail"), 10000, from) >= 0);
    const int storedBefore = storedRows();
    nextKeepalive = clock.elapsed();
    nextUplink = clock.elapsed() + 8000;

    // The disk stays full: the outage goes on, whatever else succeeds.
    quietNetwork(24000);
    const QString outageLines = server.lines().mid(from).filter(QStringLiteral("Writes to the database")).join('\n');
    QCOMPARE(storedRows(), storedBefore);
    QVERIFY2(server.countLines(QStringLiteral("Writes to the database succeed again"), from) == 0, qPrintable(outageLines));
    QVERIFY2(server.countLines(QStringLiteral("Writes to the database fail"), from) == 1, qPrintable(outageLines));

    QVERIFY(QFile::remove(server.filePath(QStringLiteral("filler"))));
    const int freeLine = server.lineCount();
    QElapsedTimer sinceSpace;
    sinceSpace.start();
    do
        quietNetwork(1000);
    while (storedRows() < sent && sinceSpace.elapsed() < 30000);
    QVERIFY2(storedRows() == sent, qPrintable(QStringLiteral("stored %1 of %2").arg(storedRows()).arg(sent)));
    quietNetwork(3000);
    const QJsonObject added = s.b.ask(*root, add, QStringLiteral("manage_gateways_resp"));
    QCOMPARE(added.value("gateway_add_status").toArray(),
             QJsonDocument::fromJson(R"([{"gatewayId":"AA555A00000000F8","status":true}])").array());
    quietNetwork(2000);
    const QStringList lines = server.lines().mid(from).filter(QStringLiteral("Writes to the database"));
    QVERIFY2(server.countLines(QStringLiteral("Writes to the database fail"), from) == 1, qPrintable(lines.join('\n')));
    QVERIFY2(server.countLines(QStringLiteral("Writes to the database succeed again"), freeLine) == 1,
             qPrintable(lines.join('\n')));
    QCOMPARE(server.countLines(QStringLiteral("Writes to the database succeed again"), from), 1);
    QCOMPARE(s.storedTwice(), 0);
    qInfo().noquote() << QStringLiteral("quiet network, a user's write first: %1 uplinks stored of %2\n  %3")
                             .arg(storedRows())
                             .arg(sent)
                             .arg(lines.join(QStringLiteral("\n  ")));
    QCOMPARE(s.b.ws.stop(), 0);
}

void TestWriteOutage::writeLockHeldByAnotherProgram()
{
    SRadioServer s;
    const auto kept = qScopeGuard([&]() { keepOutput(s); });
    QVERIFY(s.start());
    CServerProcess &server = s.b.ws.proc;
    const int from = server.lineCount();
    s.uplinks(1, 3, 150);
    QVERIFY2(waitStored(s, 3, 10000) >= 0, qPrintable(QStringLiteral("stored %1 of 3\n").arg(s.stored()) +
                                                      server.lines().mid(from).join('\n').right(6000)));

    // An operator's shell with an open write transaction, held past the driver's 5 s busy wait.
    QSqlDatabase other = openSqliteFile(server.filePath(QStringLiteral("server.db")));
    QVERIFY(other.isOpen());
    {
        QSqlQuery q(other);
        QVERIFY2(q.exec(QStringLiteral("BEGIN IMMEDIATE")), qPrintable(q.lastError().text()));
    }
    QElapsedTimer held;
    held.start();
    s.uplinks(4, 30, 300);
    while (held.elapsed() < 12000)
        QTest::qWait(50);
    {
        QSqlQuery q(other);
        QVERIFY(q.exec(QStringLiteral("ROLLBACK")));
    }
    closeDirect(other);
    QElapsedTimer sinceLock;
    sinceLock.start();
    s.uplinks(34, 3, 150);
    QTRY_COMPARE_WITH_TIMEOUT(s.countAcks(), 36, 5000);
    QVERIFY2(waitStored(s, 36, 30000) >= 0,
             qPrintable(QStringLiteral("stored %1 of 36\n").arg(s.stored()) + s.missing(36) +
                        server.lines().mid(from).join('\n').right(4000)));
    const qint64 lastStoredMs = sinceLock.elapsed();
    QVERIFY2(s.storedTwice() == 0, qPrintable(s.duplicates() + s.missing(36) + server.lines().mid(from).filter(QRegularExpression("ERR|WARN|Writes|INFO")).join('\n').right(5000)));
    QCOMPARE(s.stored(), 36);
    QCOMPARE(s.integrity(), QStringLiteral("ok"));

    const QStringList failing = server.matching(QStringLiteral("Writes to the database fail"), from);
    QCOMPARE(failing.size(), 1);
    QVERIFY2(failing.first().contains(QStringLiteral("another program holds the write lock")), qPrintable(failing.first()));
    QCOMPARE(server.countLines(QStringLiteral("Writes to the database succeed again"), from), 1);
    QCOMPARE(server.countLines(QStringLiteral("Connection to DB is lost"), from), 0);
    QCOMPARE(server.countLines(QStringLiteral("Invalid SQL request"), from), 0);
    qInfo().noquote() << QStringLiteral("write lock: %1 of %2 uplinks stored, the last %3 ms after the lock ended\n  %4\n  %5")
                             .arg(s.stored())
                             .arg(s.sent)
                             .arg(lastStoredMs)
                             .arg(failing.first(),
                                  server.matching(QStringLiteral("Writes to the database succeed again"), from).first());
    QCOMPARE(s.b.ws.stop(), 0);
}

QTEST_MAIN(TestWriteOutage)
#include "tst_write_outage.moc"
