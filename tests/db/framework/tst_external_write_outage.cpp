// The running server on PostgreSQL or MariaDB whose whole data folder lies on a small tmpfs of its
// own (scripts/test-db-servers.sh start-small), filled to its last byte for 30 s while a gateway
// sends ABP uplinks of many devices at 50/s (frames built with OpenSSL): every acknowledged uplink
// is stored exactly once, those sent in the first second after space returned too, and the server
// says when writes fail for the full disk and when they succeed again.
#include "../../lorawan/class_a_frames.h"
#include "../../webapi/api_backend.h"
#include "support/gateway_simulator.h"
#include "support/small_file_system.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QtTest>

#include <unistd.h>

using namespace ZTEST;

namespace {

const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray gwEui = QByteArray::fromHex("AA555A00000000E7");
constexpr uint32_t firstAddr = 0x26030000;
// Each device sends every 5 s.
constexpr int deviceCount = 250;
constexpr int perSecond = 50;
constexpr int beforeMs = 5000;
constexpr int fullMs = 30000;
constexpr int afterMs = 10000;

QString devEui(int i)
{
    return QStringLiteral("00000000%1").arg(i + 0x3000, 8, 16, QLatin1Char('0')).toUpper();
}

// Uplink number n (from 0): its device and counter.
int deviceOf(int n) { return n % deviceCount; }
int fcntOf(int n) { return n / deviceCount + 1; }

// A PostgreSQL or MariaDB of the test's own whose data folder is a tmpfs, started by the test
// database script under <ZELO_TEST_DB_ROOT>/small-<kind>; its settings replace the shared
// server's in this process while it runs.
class CSmallDbServer
{
public:
    ~CSmallDbServer() { stop(); }

    // "pg" or "mysql", the tmpfs of `mebibytes`. An empty text when it runs, or why not.
    QString start(const QString &kind, int mebibytes)
    {
        script = qEnvironmentVariable("ZELO_TEST_DB_SCRIPT");
        root = qEnvironmentVariable("ZELO_TEST_DB_ROOT") + QStringLiteral("/small-") + kind;
        QString out;
        if (run({QStringLiteral("start-small"), kind, QString::number(mebibytes)}, &out) != 0)
            return QStringLiteral("start-small %1 failed: %2").arg(kind, out);
        started = true;
        QFile env(root + QStringLiteral("/env"));
        QFile data(root + QStringLiteral("/data"));
        if (!env.open(QIODevice::ReadOnly) || !data.open(QIODevice::ReadOnly))
            return QStringLiteral("no settings under ") + root;
        dataDir = QString::fromLocal8Bit(data.readAll()).trimmed();
        // "export NAME=value" lines.
        for (const QByteArray &line : env.readAll().split('\n')) {
            const QByteArray assignment = line.startsWith("export ") ? line.mid(7) : QByteArray();
            const int eq = assignment.indexOf('=');
            if (eq <= 0)
                continue;
            const QByteArray name = assignment.left(eq);
            saved.append({name, qgetenv(name.constData())});
            qputenv(name.constData(), assignment.mid(eq + 1));
        }
        return saved.isEmpty() ? QStringLiteral("no settings in ") + env.fileName() : QString();
    }
    void stop()
    {
        for (const auto &s : std::as_const(saved))
            qputenv(s.first.constData(), s.second);
        saved.clear();
        if (started)
            run({QStringLiteral("stop-small")});
        started = false;
    }
    // The database server's own log, beside its data folder.
    QByteArray serverLog() const
    {
        QFile f(QFileInfo(dataDir).dir().filePath(QStringLiteral("server.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString dataDir;

private:
    int run(const QStringList &arguments, QString *output = nullptr)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZELO_TEST_DB_ROOT"), root);
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("bash"), QStringList{script} + arguments);
        if (!p.waitForFinished(180000))
            p.kill();
        if (output)
            *output = QString::fromLocal8Bit(p.readAll());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QString script;
    QString root;
    bool started = false;
    QList<QPair<QByteArray, QByteArray>> saved;
};

// A file that takes every free byte of the file system it is on, for as long as it exists.
class CFiller
{
public:
    explicit CFiller(const QString &path) : file(path) {}
    ~CFiller() { remove(); }
    // Writes until the file system has no byte left (again: the database may free some meanwhile);
    // the bytes written now, -1 when the file cannot be written.
    qint64 fill()
    {
        if (!file.isOpen() && !file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return -1;
        return fillToLastByte(file);
    }
    bool remove()
    {
        file.close();
        return !file.exists() || file.remove();
    }
    qint64 freeBytes() const
    {
        return freeBytesAt(QFileInfo(file).absolutePath());
    }

private:
    QFile file;
};

}  // namespace

class TestExternalWriteOutage : public QObject
{
    Q_OBJECT
private slots:
    void fullDiskLosesNothing_data();
    void fullDiskLosesNothing();
    void usersShareTheOutage();

private:
    bool seed(CApiBackend &b);
    // A failed case leaves the server's output and its database server's log where
    // ZELO_TEST_OUTAGE_LOGS points.
    static void keepOutput(CApiBackend &b, const CSmallDbServer &db);
};

void TestExternalWriteOutage::fullDiskLosesNothing_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mebibytes");
    // PostgreSQL's 64 MiB WAL segment (see the script) besides its data; MariaDB with a small redo log.
    QTest::newRow("postgres") << QStringLiteral("postgres") << QStringLiteral("pg") << 128;
    QTest::newRow("mariadb") << QStringLiteral("mariadb") << QStringLiteral("mysql") << 64;
}

bool TestExternalWriteOutage::seed(CApiBackend &b)
{
    if (!b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {QString::fromLatin1(gwEui.toHex().toUpper())}))
        return false;
    return insertAbpDevices(b.db, deviceCount, devEui, firstAddr, abpKeys.nwk, abpKeys.app);
}

void TestExternalWriteOutage::keepOutput(CApiBackend &b, const CSmallDbServer &db)
{
    const QString dir = qEnvironmentVariable("ZELO_TEST_OUTAGE_LOGS");
    if (!QTest::currentTestFailed() || dir.isEmpty())
        return;
    const QString base = QStringLiteral("external_") + QString::fromLatin1(QTest::currentDataTag());
    QFile server(QDir(dir).filePath(base + QStringLiteral(".log")));
    if (server.open(QIODevice::WriteOnly | QIODevice::Truncate))
        server.write(b.ws.output().toUtf8());
    QFile database(QDir(dir).filePath(base + QStringLiteral("_db.log")));
    if (database.open(QIODevice::WriteOnly | QIODevice::Truncate))
        database.write(db.serverLog());
}

void TestExternalWriteOutage::fullDiskLosesNothing()
{
    QFETCH(QString, backend);
    QFETCH(QString, kind);
    QFETCH(int, mebibytes);
    if (qEnvironmentVariable("ZELO_TEST_DB_SCRIPT").isEmpty() || qEnvironmentVariable("ZELO_TEST_DB_ROOT").isEmpty())
        QSKIP("ZELO_TEST_DB_SCRIPT and ZELO_TEST_DB_ROOT are not set (scripts/test-db-servers.sh)");
    if (::geteuid() != 0)
        QSKIP("Mounting a small file system needs root");

    QElapsedTimer total;
    total.start();
    CSmallDbServer db;
    const QString refused = db.start(kind, mebibytes);
    QVERIFY2(refused.isEmpty(), qPrintable(refused));
    CApiBackend b;
    const auto kept = qScopeGuard([&]() { keepOutput(b, db); });
    QVERIFY2(b.start(backend), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b));
    CGatewaySimulator gw(gwEui, b.udpPort);
    const uint16_t pull = gw.sendPullData();
    QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, pull));
    CServerProcess &server = b.ws.proc;
    const int from = server.lineCount();
    const qint64 startedMs = total.elapsed();

    // Uplink n goes at n / perSecond s; the disk is full from beforeMs for fullMs.
    const int count = (beforeMs + fullMs + afterMs) / 1000 * perSecond;
    CFiller filler(QDir(db.dataDir).filePath(QStringLiteral("filler")));
    QHash<uint16_t, int> pending;  // PUSH_DATA token -> uplink
    QSet<int> acked;
    int fillLine = -1, freeLine = -1;
    int firstAfterSpace = -1;  // the first uplink sent once space was back
    qint64 filledAt = -1, freedAt = -1, lastTopUp = 0;
    qint64 filledBytes = 0;
    QElapsedTimer clock;
    clock.start();
    auto takeAcks = [&]() {
        for (const CGatewaySimulator::SDatagram &d : gw.drain(0))
            if (d.type == CGatewaySimulator::PushAck && pending.contains(d.token))
                acked.insert(pending.take(d.token));
    };
    for (int n = 0; n < count;) {
        const qint64 now = clock.elapsed();
        if (filledAt < 0 && now >= beforeMs) {
            fillLine = server.lineCount();
            filledBytes = filler.fill();
            QVERIFY2(filledBytes > 0, "the filler cannot be written");
            QCOMPARE(filler.freeBytes(), qint64(0));
            filledAt = now;
        } else if (filledAt >= 0 && freedAt < 0) {
            if (now - filledAt >= fullMs) {
                freeLine = server.lineCount();
                QVERIFY(filler.remove());
                freedAt = now;
                firstAfterSpace = n;
            } else if (now - lastTopUp >= 100) {
                // To the last byte all along: what the database frees meanwhile is taken again.
                filler.fill();
                lastTopUp = now;
            }
        }
        if (now >= qint64(n) * 1000 / perSecond) {
            const QByteArray phy = dataUplink(0x40, firstAddr + uint32_t(deviceOf(n)), 0x00, uint32_t(fcntOf(n)), 1,
                                              QByteArray::number(n), abpKeys);
            pending.insert(gw.sendPushData(CGatewaySimulator::rxpkJson(
                               {CGatewaySimulator::rxpkEntry(phy, 5.0, uint32_t(1000000 + n * 1000))})),
                           n);
            ++n;
        }
        takeAcks();
        QTest::qWait(2);
    }
    const qint64 driveMs = clock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT((takeAcks(), pending.isEmpty()), 10000);

    // Rows are stored as the waiting writes drain, at the pace of the machine: read until every
    // acknowledged uplink is stored, or nothing moved for 10 s.
    auto storedCount = [&]() { return b.value("SELECT COUNT(*) FROM rawdata WHERE direction=0").toInt(); };
    const SProgressOutcome settled = waitWhileProgressing(
        [&] { return storedCount() >= acked.size(); },
        [&] { return QString::number(storedCount()) + QLatin1Char('/') + QString::number(server.lineCount()); },
        SProgressLimits{10000, 300000, 250});
    QHash<int, int> timesStored;  // uplink -> rows
    for (const QVariantList &row : b.query("SELECT deveui, fcntup, COUNT(*) FROM rawdata WHERE direction=0 "
                                           "GROUP BY deveui, fcntup")) {
        const int device = row.value(0).toString().toInt(nullptr, 16) - 0x3000;
        timesStored.insert((row.value(1).toInt() - 1) * deviceCount + device, row.value(2).toInt());
    }
    int lost = 0, lostAfterSpace = 0, twice = 0, lostFirst = -1, lostLast = -1;
    for (int n : std::as_const(acked)) {
        const int rows = timesStored.value(n);
        if (rows == 0) {
            ++lost;
            lostFirst = lostFirst < 0 ? n : qMin(lostFirst, n);
            lostLast = qMax(lostLast, n);
            // Sent in the first second after space returned.
            if (n >= firstAfterSpace && n < firstAfterSpace + perSecond)
                ++lostAfterSpace;
        }
        twice += rows > 1;
    }
    const QStringList failing = server.matching(QStringLiteral("Writes to the database fail"), fillLine);
    const QStringList succeeding = server.matching(QStringLiteral("Writes to the database succeed again"), fillLine);
    // What the server counts as turned away, from its last summary line (if any).
    QString turnedAway = QStringLiteral("0");
    static const QRegularExpression sinceStart(QStringLiteral("since start (\\d+) turned away"));
    for (const QString &line : server.matching(QStringLiteral("Uplinks turned away at the database queue"), from))
        if (const QRegularExpressionMatch m = sinceStart.match(line); m.hasMatch())
            turnedAway = m.captured(1);
    const QString figures =
        QStringLiteral("%1: %2 uplinks at %3/s (%4 ms), %5 acknowledged; disk full for %6 ms (%7 bytes filled); "
                       "%8 lost (%9 of them sent in the first second after space returned; uplinks %10..%11), "
                       "%12 stored twice; %13 turned away at the queue, %14 requests cancelled; start %15 ms, all %16 ms\n"
                       "  %17\n  %18\n  stored: %19")
            .arg(backend)
            .arg(count)
            .arg(perSecond)
            .arg(driveMs)
            .arg(acked.size())
            .arg(freedAt - filledAt)
            .arg(filledBytes)
            .arg(lost)
            .arg(lostAfterSpace)
            .arg(lostFirst)
            .arg(lostLast)
            .arg(twice)
            .arg(turnedAway)
            .arg(server.countLines(QStringLiteral("Request queue is too big, cancelling old request["), from))
            .arg(startedMs)
            .arg(total.elapsed())
            .arg(failing.value(0, QStringLiteral("(no line: writes to the database fail)")),
                 succeeding.value(0, QStringLiteral("(no line: writes to the database succeed again)")),
                 settled.verdict());
    qInfo().noquote() << figures;

    // The fill made the database's own writes fail for its full disk, while the disk was full.
    QVERIFY2(!failing.isEmpty(), qPrintable(figures));
    QVERIFY2(failing.first().startsWith(QLatin1String("ERR")), qPrintable(failing.first()));
    QVERIFY2(failing.first().contains(QLatin1String("disk is full")), qPrintable(failing.first()));
    const int failLine = server.waitForLine(QStringLiteral("Writes to the database fail"), 0, fillLine);
    QVERIFY2(failLine < freeLine, "writes began to fail only after space returned");
    const int succeedLine = server.waitForLine(QStringLiteral("Writes to the database succeed again"), 0, freeLine);
    QVERIFY2(succeedLine >= 0, qPrintable(figures));
    QVERIFY2(server.lines().at(succeedLine).startsWith(QLatin1String("INFO")), qPrintable(server.lines().at(succeedLine)));
    QCOMPARE(server.countLines(QStringLiteral("Connection to DB is lost"), from), 0);
    // Every datagram was acknowledged, and every acknowledged uplink stored once.
    QCOMPARE(acked.size(), count);
    QVERIFY2(lost == 0 && twice == 0, qPrintable(figures));
    QCOMPARE(storedCount(), count);
    QCOMPARE(b.ws.stop(), 0);
}

// Two users logged in (each session with its own pool of connections) while PostgreSQL takes no
// writes for 15 s (the database made read-only, its sessions ended) under uplinks at 10/s; one user's change is refused meanwhile: the
// database has one outage, one line when it begins and one when it ends, also after that user's
// next writes.
void TestExternalWriteOutage::usersShareTheOutage()
{
    if (qEnvironmentVariable("ZELO_TEST_DB_SCRIPT").isEmpty() || qEnvironmentVariable("ZELO_TEST_DB_ROOT").isEmpty())
        QSKIP("ZELO_TEST_DB_SCRIPT and ZELO_TEST_DB_ROOT are not set (scripts/test-db-servers.sh)");
    if (::geteuid() != 0)
        QSKIP("Mounting a small file system needs root");
    CSmallDbServer db;
    const QString refused = db.start(QStringLiteral("pg"), 128);
    QVERIFY2(refused.isEmpty(), qPrintable(refused));
    CApiBackend b;
    const auto kept = qScopeGuard([&]() { keepOutput(b, db); });
    QVERIFY2(b.start(QStringLiteral("postgres")), qPrintable(b.ws.output().right(3000)));
    QVERIFY(seed(b));
    // The database read-only for new sessions, and the server's sessions ended (they reconnect):
    // the test's own connection keeps writing.
    const auto direct = [&](const QString &sql) {
        QSqlQuery q(b.db);
        return q.exec(sql);
    };
    const auto readOnly = [&](bool on) {
        return direct(QStringLiteral("ALTER DATABASE %1 %2").arg(b.dbName, on ? QStringLiteral("SET default_transaction_read_only = on")
                                                                               : QStringLiteral("RESET default_transaction_read_only"))) &&
               direct(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                                     "current_database() AND pid <> pg_backend_pid()"));
    };
    const auto resetReadOnly = qScopeGuard([&]() { readOnly(false); });
    CGatewaySimulator gw(gwEui, b.udpPort);
    const uint16_t pull = gw.sendPullData();
    QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, pull));
    auto changing = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    auto reading = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(changing && reading);
    CServerProcess &server = b.ws.proc;
    const int from = server.lineCount();

    int sent = 0;
    QElapsedTimer clock;
    clock.start();
    // Uplinks at 10/s for `ms`.
    const auto traffic = [&](int ms) {
        const qint64 until = clock.elapsed() + ms;
        while (clock.elapsed() < until) {
            if (clock.elapsed() >= qint64(sent) * 100) {
                const QByteArray phy = dataUplink(0x40, firstAddr + uint32_t(deviceOf(sent)), 0x00,
                                                  uint32_t(fcntOf(sent)), 1, QByteArray::number(sent), abpKeys);
                gw.sendPushData(CGatewaySimulator::rxpkJson(
                    {CGatewaySimulator::rxpkEntry(phy, 5.0, uint32_t(1000000 + sent * 1000))}));
                ++sent;
            }
            gw.drain(0);
            QTest::qWait(5);
        }
    };
    const auto linesNow = [&]() {
        return server.lines().mid(from).filter(QStringLiteral("Writes to the database")).join('\n');
    };
    traffic(2000);
    QVERIFY(readOnly(true));
    QElapsedTimer sinceReadOnly;
    sinceReadOnly.start();
    do
        traffic(200);
    while (server.countLines(QStringLiteral("Writes to the database fail"), from) == 0 && sinceReadOnly.elapsed() < 20000);
    QVERIFY2(server.countLines(QStringLiteral("Writes to the database fail"), from) > 0, qPrintable(linesNow()));
    traffic(2000);
    // Each session's connection was ended: a read runs again on the new one, a change would not.
    const QJsonObject listing = jsonObj(R"({"cmd":"get_gateways_req"})");
    QVERIFY(!b.ask(*changing, listing, QStringLiteral("get_gateways_resp")).isEmpty());
    const QJsonObject add = jsonObj(R"({"cmd":"manage_gateways_req","gateway_list":[{"gatewayId":"AA555A00000030F8"}]})");
    const QJsonObject refusedAdd = b.ask(*changing, add, QStringLiteral("manage_gateways_resp"));
    QVERIFY2(refusedAdd.value("status").toBool(true) == false, QJsonDocument(refusedAdd).toJson().constData());
    QCOMPARE(b.ask(*reading, listing, QStringLiteral("get_gateways_resp"))
                 .value("gateway_list")
                 .toArray()
                 .size(),
             1);
    traffic(11000);
    QVERIFY(readOnly(false));
    const int backLine = server.lineCount();
    QElapsedTimer sinceBack;
    sinceBack.start();
    do
        traffic(500);
    while (server.countLines(QStringLiteral("Writes to the database succeed again"), backLine) == 0 &&
           sinceBack.elapsed() < 30000);
    traffic(1000);
    // The user's next writes, once the database takes writes again.
    QVERIFY(!b.ask(*changing, listing, QStringLiteral("get_gateways_resp")).isEmpty());
    const QJsonObject added = b.ask(*changing, add, QStringLiteral("manage_gateways_resp"));
    QCOMPARE(added.value("gateway_add_status").toArray(),
             QJsonDocument::fromJson(R"([{"gatewayId":"AA555A00000030F8","status":true}])").array());
    const QJsonObject data = b.ask(*changing,
                                   QJsonObject{{"cmd", "send_data_req"},
                                               {"data_list", QJsonArray{QJsonObject{{"devEui", devEui(0)}, {"data", "0102"}, {"port", 5}}}}},
                                   QStringLiteral("send_data_resp"));
    QCOMPARE(data.value("append_status").toArray(), (QJsonArray{QJsonObject{{"devEui", devEui(0)}, {"status", true}}}));
    traffic(2000);
    qInfo().noquote() << QStringLiteral("two users, one change refused while the database was read-only: %1 uplinks\n  %2")
                             .arg(sent)
                             .arg(server.lines().mid(from).filter(QStringLiteral("Writes to the database")).join(QStringLiteral("\n  ")));
    QVERIFY2(server.countLines(QStringLiteral("Writes to the database fail"), from) == 1, qPrintable(linesNow()));
    QVERIFY2(server.countLines(QStringLiteral("Writes to the database succeed again"), from) == 1, qPrintable(linesNow()));
    QVERIFY2(server.countLines(QStringLiteral("Writes to the database succeed again"), backLine) == 1, qPrintable(linesNow()));
    QCOMPARE(b.ws.stop(), 0);
}

QTEST_MAIN(TestExternalWriteOutage)
#include "tst_external_write_outage.moc"
