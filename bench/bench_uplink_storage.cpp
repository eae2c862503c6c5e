// Per-uplink database load: drives the facade's main pool with the requests one data uplink heard
// by G gateways costs on the radio side, on a fixture of devices, gateways and stored packets, and
// reports the sustained uplink rate, latency per request kind and statements per uplink.
// Runs in the main thread; the answers come back to it through queued invocations.
//
//   bench_uplink_storage [--backend sqlite|postgresql|mysql] [--gateways G] [--devices N]
//                        [--bs N] [--packets N] [--seconds S] [--modes old,new,normal] [--smoke]
// Modes, measured one after the other on the same fixture: "old" (rollback journal, one
// transaction per request), "new" (WAL with synchronous=FULL, group commit), "normal" (as new with
// synchronous=NORMAL; SQLite only). The plans of the per-uplink statements are printed first.
// PostgreSQL and MariaDB come from the ZELO_TEST_PG_* / ZELO_TEST_MYSQL_* variables.
#include "common/console.h"
#include "common/packet_record.h"
#include "db/requests/custom_db_worker.h"
#include "db/requests/db_facade.h"
#include "db/schema/custom_db_connection.h"
#include "db/requests/request_types.h"
#include "db/requests/network/network_records.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// Tally of statements begun on the process's SQLite connections. The worker's connections and the
// direct one both feed it, so it is atomic; relaxed order is enough because no other data depends
// on it. Callers use the difference of two readings.
std::atomic<qint64> sqliteStatements{0};

int countStatement(unsigned, void *, void *, void *)
{
    sqliteStatements.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Runs for every SQLite connection the process opens (the worker's included).
int onSqliteOpen(sqlite3 *db, const char **, const struct sqlite3_api_routines *)
{
    // Tracing is set per connection, so it has to be switched on here, at each open. The context
    // pointer stays null because the callback writes to a global counter.
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, countStatement, nullptr);
    return SQLITE_OK;
}

// main overwrites every field from the command line, whose own default strings repeat these
// values. A changed default has to be changed in both places.
struct SOptions
{
    QString backend = QStringLiteral("sqlite");
    int gateways = 1;
    int devices = 10000;
    int bs = 100;
    int packets = 1000000;
    double seconds = 10;
    QStringList modes{QStringLiteral("old"), QStringLiteral("new"), QStringLiteral("normal")};
};

// Puts the server's storage settings of `mode` in place; the facade is made afterwards.
void applyMode(const QString &mode)
{
    const bool old = mode == QLatin1String("old");
    // Only "old" and "normal" are tested by name, so another mode string gets the settings of
    // "new": WAL, full sync and groups of up to 256.
    CCustomDbConnection::sqliteWalJournal = !old;
    CCustomDbConnection::sqliteFullSync = mode != QLatin1String("normal");
    CCustomDbConnectionRoutine::groupMaxRequests = old ? 1 : 256;
}

// Fixes the order of the lines in report() and in the summary. A kind that is sent but not listed
// here is still counted, yet its latency is not printed.
const int kinds[] = {DB_UNI::DbReq_validateGateway, DB_UNI::DbReq_validateDevice, DB_UNI::DbReq_getDeviceDataForTx,
                     DB_UNI::DbReq_updateDeviceRxParam, DB_UNI::DbReq_appendDevicePacket,
                     DB_UNI::DbReq_updateDeviceDownCounter};

// Gives 16 upper-case hex digits with leading zeros, so 10 becomes 000000000000000A. The text has
// to equal what hex16 in fixture() produces in SQL, or the requests would miss the stored rows.
QString euiOf(qint64 n)
{
    return QStringLiteral("%1").arg(n, 16, 16, QLatin1Char('0')).toUpper();
}

// Load generator and receiver of the answers in one object. Requests name their answer slot as a
// string and the answers arrive as queued calls, so the object has to be a QObject and its thread
// has to process events. The counters are plain integers because the sending code and the slots
// run in that same thread.
class CBench : public QObject
{
    Q_OBJECT
public:
    explicit CBench(const SOptions &o) : opt(o) {}

    SOptions opt;
    // Second connection beside the facade's own, used for the fixture, the plans and the server
    // counters, so that this work does not pass through the request queue being measured.
    QSqlDatabase direct;
    QString dialect;  // SQLITE, POSTGRESQL, MYSQL
    // Stays empty for SQLite; main takes a non-empty name as the sign that a server database has
    // to be dropped at the end.
    QString dbName;
    // sent - answered is the number of requests waiting. Both measuring loops steer by it, and
    // both end by waiting until it is zero.
    qint64 sent = 0;
    qint64 answered = 0;
    qint64 maxOutstanding = 0;
    qint64 uplinks = 0;
    QHash<int, QList<qint64>> latencies;  // microseconds per kind
    QHash<int, qint64> requestsPerKind;
    // Started once in main and not reset between steps. Each request carries a reading of it, and
    // done() subtracts that reading from the current one.
    QElapsedTimer clock;

public slots:
    // The answer slots are looked up by name at run time, so renaming one or changing its
    // parameters also means changing the strings in sendUplink(); the compiler does not notice a
    // mismatch.
    void gatewayAnswer(SDbBsParameters, QVariantList extra) { done(extra); }
    void deviceAnswer(bool, DB::SDbDevValidResponse, QVariantList extra) { done(extra); }
    void txAnswer(bool, SDbDataForTransmit, QVariantList extra) { done(extra); }
    void ackAnswer(bool, QVariantList extra) { done(extra); }

public:
    void done(const QVariantList &extra)
    {
        // Counted before the size check, so an answer without the two extra values still lets the
        // waiting loops finish.
        ++answered;
        // extra holds the kind and the send time in nanoseconds. Sent at 2,000,000 and answered at
        // 5,500,000 gives 3500 microseconds. The figure includes the time in the queue and the
        // wait until this thread processes the event.
        if (extra.size() == 2)
            latencies[extra.at(0).toInt()].append((clock.nsecsElapsed() - extra.at(1).toLongLong()) / 1000);
    }

    // Sends one request and books it. Each request has to bring exactly one answer through done(),
    // because saturate() and offer() wait until both counts are equal.
    void request(int kind, const char *method, const QVariantList &args)
    {
        ++sent;
        ++requestsPerKind[kind];
        // Taken after sent was raised, so the peak includes the request about to go out.
        maxOutstanding = std::max(maxOutstanding, sent - answered);
        CCustomDbHandler::makeSafeLoramacRequest(DB_UNI::SDbRequstParams(
            this, QString::fromLatin1(method), Qt::QueuedConnection, kind, args, {kind, clock.nsecsElapsed()}));
    }

    // One data uplink of device `dev` heard by opt.gateways gateways.
    void sendUplink(qint64 n)
    {
        // Uplinks walk through the devices in turn and the frame counter rises by one per full
        // round. With 10000 devices, n = 25003 gives device 5004 and counter 1002. The start at
        // 1000 lies above the stored counters of the default fixture, which end at 100.
        const int dev = int(n % opt.devices) + 1;
        const uint32_t fcnt = uint32_t(n / opt.devices) + 1000;
        const QString devEui = euiOf(dev);
        SDbDevValidRequest lookup;
        // The device number doubles as its address; fixture() stores the same number in
        // devaddrotaa, which is how the lookup finds the row.
        lookup.devAddress = uint32_t(dev);
        lookup.fcnt = fcnt;
        QStringList gwIds;
        for (int g = 0; g < opt.gateways; ++g) {
            // Takes neighbouring gateways and wraps at the end: with 100 gateways, n = 99 and g =
            // 1 gives gateway 1. The receivers of one uplink are distinct as long as G does not
            // exceed the number of gateways in the fixture.
            const int gw = int((n + g) % opt.bs) + 1;
            // The base has to match gwBase in fixture(), so that the identifier names an existing
            // row of bs.
            gwIds << euiOf(0x00B0000000000000LL + gw);
            request(DB_UNI::DbReq_validateGateway, "gatewayAnswer",
                    {QByteArray::fromHex(gwIds.last().toLatin1())});
            // Two session lookups go out for each receiving gateway, so with the gateway check the
            // cost per receiver is three requests.
            request(DB_UNI::DbReq_validateDevice, "deviceAnswer", {QVariant::fromValue(lookup)});
            request(DB_UNI::DbReq_validateDevice, "deviceAnswer", {QVariant::fromValue(lookup)});
        }
        SDbFullPacketInfo packet;
        packet.fcnt = fcnt;
        packet.type = QStringLiteral("UNCONF_DATA_UP");
        packet.packetStatus = QStringLiteral("SUCCESS");
        packet.data = QByteArray(12, 'x');
        packet.port = 2;
        // One packet stands for all receivers: their identifiers are joined with '+', and the
        // packet is stored once whatever G is.
        packet.gatewayId = gwIds.join(QLatin1Char('+'));
        packet.rssi = -90;
        packet.snr = 7.5;
        packet.freq = 868100000;
        packet.ts = QDateTime::currentMSecsSinceEpoch();
        packet.session.found = true;
        packet.session.devEui = QByteArray::fromHex(devEui.toLatin1());
        packet.session.devAddress = uint32_t(dev);
        packet.session.fcntUp = fcnt;
        // Here the device is passed as hex text, whereas the packet's session above carries the
        // eight raw bytes.
        request(DB_UNI::DbReq_getDeviceDataForTx, "txAnswer", {devEui, 51});
        request(DB_UNI::DbReq_updateDeviceRxParam, "ackAnswer", {QVariant::fromValue(packet)});
        request(DB_UNI::DbReq_appendDevicePacket, "ackAnswer", {QVariant::fromValue(packet)});
        // Every tenth uplink, the first included, adds a stored downlink and a counter update. An
        // uplink thus costs 3G + 3 requests, or 3G + 5 here: for G = 1 that is 6 or 8, on average
        // 6.2.
        if (n % 10 == 0) {
            SDbFullPacketInfo down = packet;
            down.direction = 1;
            down.type = QStringLiteral("UNCONF_DATA_DOWN");
            request(DB_UNI::DbReq_appendDevicePacket, "ackAnswer", {QVariant::fromValue(down)});
            request(DB_UNI::DbReq_updateDeviceDownCounter, "ackAnswer", {devEui, uint(fcnt), uint(dev)});
        }
        ++uplinks;
    }

    bool setUp();
    void fixture();
    void explainPlans();
    // Call it only when no request is waiting; a late answer would otherwise be counted in the
    // next step and push answered above sent. clock and lastLatency are left alone on purpose of
    // the callers: stamps need a running clock, and main reads the latencies after the steps.
    void resetCounters()
    {
        latencies.clear();
        requestsPerKind.clear();
        sent = answered = maxOutstanding = uplinks = 0;
    }
    // Uplinks per second with at most `window` requests waiting, for `seconds`.
    double saturate(double seconds, int window);
    // Offers `rate` uplinks per second for `seconds`; true when the queue stayed under its bound.
    bool offer(double rate, double seconds);
    void report(const QString &title);
    // Latency per kind at the last rate that kept the queue bound: p50, p99 in ms.
    QHash<int, QPair<double, double>> lastLatency;
    qint64 serverStatements();
    // A failed statement is printed and the run goes on; the row counts at the end of fixture()
    // show what was really stored.
    void exec(const QString &sql)
    {
        QSqlQuery q(direct);
        if (!q.exec(sql))
            fprintf(stderr, "fixture: %s -> %s\n", qPrintable(sql.left(200)), qPrintable(q.lastError().text()));
    }
};

// Writes the settings, starts the facade, opens the direct connection and waits for the schema.
// Needs the temporary directory to be current and the mode to be applied already. Returns false
// when the server is not configured or reachable, or when the tables do not appear.
bool CBench::setUp()
{
    QString group;
    if (opt.backend == QLatin1String("sqlite")) {
        dialect = QStringLiteral("SQLITE");
    } else {
        dialect = opt.backend == QLatin1String("mysql") ? QStringLiteral("MYSQL") : QStringLiteral("POSTGRESQL");
        const QByteArray p = dialect == QLatin1String("MYSQL") ? "ZELO_TEST_MYSQL_" : "ZELO_TEST_PG_";
        if (qEnvironmentVariableIsEmpty(p + "HOST")) {
            fprintf(stderr, "no %sHOST set\n", p.constData());
            return false;
        }
        // The process id keeps runs on the same server apart, each with its own database.
        dbName = QStringLiteral("zelo_bench_%1").arg(QCoreApplication::applicationPid());
        group = QStringLiteral("[external_db]\nuseExternalDb=1\ntypeExternalDb=%1\nnameExternalDb=%2\nipExternalDb=%3\n"
                               "portExternalDb=%4\nuserExternalDb=%5\npasswordExternalDb=%6\n")
                    .arg(dialect, dbName, qEnvironmentVariable(p + "HOST"), qEnvironmentVariable(p + "PORT"),
                         qEnvironmentVariable(p + "USER"), qEnvironmentVariable(p + "PASSWORD"));
    }
    // A relative path, so the file lands in the directory main made current. For SQLite group is
    // empty and only the console section is written.
    QFile f(QStringLiteral("settings.conf"));
    f.open(QIODevice::WriteOnly);
    f.write("[console]\nmaxMsgLevel=3\nmaxLogMsgLevel=0\n");
    f.write(group.toUtf8());
    f.close();

    if (dialect == QLatin1String("SQLITE")) {
        direct = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        direct.setDatabaseName(QDir::current().filePath(QStringLiteral("server.db")));
        // The worker writes to the same file, so this connection waits up to 30 seconds for a lock
        // instead of failing at once.
        direct.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
        direct.open();
    }
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    // A server is contacted only after the facade has been started, because the database named in
    // dbName is new and nothing in this program's own SQL creates it.
    if (dialect != QLatin1String("SQLITE")) {
        const QByteArray p = dialect == QLatin1String("MYSQL") ? "ZELO_TEST_MYSQL_" : "ZELO_TEST_PG_";
        direct = QSqlDatabase::addDatabase(dialect == QLatin1String("MYSQL") ? "QMYSQL" : "QPSQL", QStringLiteral("bench"));
        direct.setHostName(qEnvironmentVariable(p + "HOST"));
        direct.setPort(qEnvironmentVariableIntValue(p + "PORT"));
        direct.setUserName(qEnvironmentVariable(p + "USER"));
        direct.setPassword(qEnvironmentVariable(p + "PASSWORD"));
        direct.setDatabaseName(dbName);
        if (!direct.open()) {
            fprintf(stderr, "direct connection: %s\n", qPrintable(direct.lastError().text()));
            return false;
        }
    }
    QElapsedTimer wait;
    wait.start();
    // rawdata serves as the sign that the schema is ready. It is polled every 100 ms for up to 60
    // seconds; the check after the loop tells success from timeout.
    while (!direct.tables().contains(QStringLiteral("rawdata")) && wait.elapsed() < 60000)
        QThread::msleep(100);
    if (!direct.tables().contains(QStringLiteral("rawdata"))) {
        fprintf(stderr, "the schema was not prepared\n");
        return false;
    }
    return true;
}

// Lets the database generate its rows with INSERT ... SELECT from a table of ten digits, so a
// million packets need no million statements from the client. The identifiers follow the same
// numbering as sendUplink().
void CBench::fixture()
{
    QElapsedTimer t;
    t.start();
    const bool sqlite = dialect == QLatin1String("SQLITE");
    const bool mysql = dialect == QLatin1String("MYSQL");
    // SQL counterpart of euiOf(). In the PostgreSQL form the inner parentheses make the cast cover
    // the whole expression, not just its last operand.
    const auto hex16 = [&](const QString &e) {
        return sqlite ? QStringLiteral("printf('%016X', ") + e + QLatin1Char(')')
               : mysql ? QStringLiteral("LPAD(HEX(") + e + QStringLiteral("), 16, '0')")
                       : QStringLiteral("UPPER(LPAD(TO_HEX((") + e + QStringLiteral(")::bigint), 16, '0'))");
    };
    // In MySQL and MariaDB "/" gives a fraction, so 25 / 10 would be 2.5; DIV gives 2, as "/" does
    // on integers in the other two.
    const auto intDiv = [&](const QString &a, const QString &b) {
        return mysql ? a + QStringLiteral(" DIV ") + b : a + QStringLiteral(" / ") + b;
    };
    exec(QStringLiteral("CREATE TABLE zb_digits (d INTEGER)"));
    exec(QStringLiteral("INSERT INTO zb_digits (d) VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)"));
    // Numbered rows n = 1 .. count, from a cross join of digits.
    const auto numbers = [](qint64 count) {
        // One digit table is joined per decimal place. For 250 the scales are 1, 10 and 100, which
        // gives 1000 combinations numbered 1 to 1000, and the outer WHERE keeps the first 250. The
        // filter sits outside because n is an alias of the inner SELECT.
        QString from, expr;
        qint64 scale = 1;
        for (int i = 0; scale < count; ++i, scale *= 10) {
            from += (i ? QStringLiteral(", ") : QString()) + QStringLiteral("zb_digits d") + QString::number(i);
            expr += (i ? QStringLiteral(" + ") : QString()) + QStringLiteral("d%1.d * %2").arg(i).arg(scale);
        }
        return QStringLiteral("(SELECT ") + expr + QStringLiteral(" + 1 AS n FROM ") + from +
               QStringLiteral(") nums WHERE n <= ") + QString::number(count);
    };
    const QString gwBase = QString::number(0x00B0000000000000LL);
    const QString devs = QString::number(opt.devices);
    const QString gws = QString::number(opt.bs);
    // The three bulk inserts share one transaction and so one commit.
    direct.transaction();
    exec(QStringLiteral("INSERT INTO devices (deveui, devname, appeui, devaddrabp, devaddrotaa, lastactivatside, class) "
                        "SELECT ") + hex16("n") + QStringLiteral(", 'dev', '0000000000000001', 0, n, 1, 0 FROM ") +
         numbers(opt.devices));
    exec(QStringLiteral("INSERT INTO bs (mac, comment) SELECT ") + hex16(QStringLiteral("n + ") + gwBase) +
         QStringLiteral(", 'bench' FROM ") + numbers(opt.bs));
    // Packets spread over the devices, ten milliseconds apart.
    exec(QStringLiteral("INSERT INTO rawdata (macbs, deveui, rssi, snr, freq, sf, time, fcntup, port, ack, type, direction, "
                        "status) SELECT ") +
         hex16(QStringLiteral("n % ") + gws + QStringLiteral(" + 1 + ") + gwBase) + QStringLiteral(", ") +
         hex16(QStringLiteral("n % ") + devs + QStringLiteral(" + 1")) +
         QStringLiteral(", -90, 7.5, 868100000, 7, 1700000000000 + n * 10, ") + intDiv("n", devs) +
         QStringLiteral(", 2, 0, 'UNCONF_DATA_UP', 0, 'SUCCESS' FROM ") + numbers(opt.packets));
    direct.commit();
    // Refreshes the planner's statistics after the bulk load, so that the plans printed next
    // reflect the real table sizes. MySQL and MariaDB do not accept the bare statement without a
    // table name.
    if (!mysql)
        exec(QStringLiteral("ANALYZE"));
    QSqlQuery q(direct);
    q.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM devices), (SELECT COUNT(*) FROM bs), (SELECT COUNT(*) FROM rawdata)"));
    q.next();
    printf("fixture: %lld devices, %lld gateways, %lld packets in %.1f s\n", q.value(0).toLongLong(),
           q.value(1).toLongLong(), q.value(2).toLongLong(), t.elapsed() / 1000.0);
}

// Plain EXPLAIN does not execute its statement, so the two UPDATEs in the list leave the fixture
// unchanged. A full scan is only marked in the output; it does not alter the exit code.
void CBench::explainPlans()
{
    const bool sqlite = dialect == QLatin1String("SQLITE");
    const bool mysql = dialect == QLatin1String("MYSQL");
    const QString dev = euiOf(5);
    // The session lookup takes its text from the worker's code, with literals in place of the
    // placeholders. The other statements are spelled out here and do not follow a change made
    // elsewhere.
    const QList<QPair<QString, QString>> statements = {
        {"31 gateway", "SELECT id, latency, downport, rxonly, complimentarybsmac, downlinkchannel, maxpower FROM bs WHERE "
                       "mac='" + euiOf(0x00B0000000000001LL) + "'"},
        {"18 session", QString(CCustomDbConnectionRoutine::sessionLookupStatement(sqlite))
                           .replace(QStringLiteral(":devaddrabp"), QStringLiteral("5"))
                           .replace(QStringLiteral(":devaddrotaa"), QStringLiteral("5"))},
        {"15 data row", "SELECT timerx, data, port, ack, gatewayid FROM queuetransmit WHERE deveui='" + dev +
                            "' AND port!=0 ORDER BY timerx ASC LIMIT 1"},
        {"15 MAC rows", "SELECT timerx, data FROM queuetransmit WHERE deveui='" + dev + "' AND port=0 ORDER BY timerx ASC LIMIT 10"},
        {"22 radio state", "UPDATE devices SET lastrssi=-90, lastsnr=7.5, fcntup=12 WHERE deveui='" + dev + "'"},
        {"23 down counter", "UPDATE devices SET fcntdown=3 WHERE deveui='" + dev + "'"},
        {"32 uplinks", "SELECT macbs, snr, fcntup FROM rawdata WHERE deveui='" + dev +
                           "' AND direction=0 ORDER BY time DESC LIMIT 50"},
    };
    for (const auto &st : statements) {
        QSqlQuery q(direct);
        const QString prefix = sqlite ? QStringLiteral("EXPLAIN QUERY PLAN ") : QStringLiteral("EXPLAIN ");
        if (!q.exec(prefix + st.second)) {
            printf("plan %-16s: %s\n", qPrintable(st.first), qPrintable(q.lastError().text()));
            continue;
        }
        QStringList lines;
        bool fullScan = false;
        while (q.next()) {
            QString line;
            if (sqlite) {
                line = q.value(3).toString();
                // SQLite also writes SCAN when it walks an index, so only a line without INDEX
                // counts as a scan of the table.
                fullScan |= line.startsWith(QLatin1String("SCAN ")) && !line.contains(QLatin1String("INDEX"));
            } else if (mysql) {
                // The positions follow MariaDB's EXPLAIN columns: table, type, key and rows.
                line = QStringLiteral("%1 type=%2 key=%3 rows=%4")
                           .arg(q.value(2).toString(), q.value(3).toString(), q.value(5).toString(), q.value(8).toString());
                fullScan |= q.value(3).toString() == QLatin1String("ALL");
            } else {
                line = q.value(0).toString().trimmed();
                // PostgreSQL chooses by cost and may read a small table in sequence although an
                // index exists, so with the smoke fixture this mark does not prove that an index
                // is missing.
                fullScan |= line.contains(QLatin1String("Seq Scan"));
            }
            lines << line;
        }
        printf("plan %-16s: %s%s\n", qPrintable(st.first), fullScan ? "FULL SCAN! " : "", qPrintable(lines.join(" | ")));
    }
}

// Returns a running total, meaningful only as a difference, and its unit depends on the backend:
// statements in this process for SQLite, questions from all clients of the server for MySQL and
// MariaDB, finished transactions in this database for PostgreSQL.
qint64 CBench::serverStatements()
{
    QSqlQuery q(direct);
    if (dialect == QLatin1String("SQLITE"))
        return sqliteStatements.load();
    if (dialect == QLatin1String("MYSQL")) {
        q.exec(QStringLiteral("SHOW GLOBAL STATUS LIKE 'Questions'"));
        return q.next() ? q.value(1).toLongLong() : 0;
    }
    // Every statement of the worker runs in its own transaction.
    QThread::msleep(1500);  // the server publishes its counters after an idle second
    // Drops statistics already cached in this session, so the next SELECT reads current figures.
    q.exec(QStringLiteral("SELECT pg_stat_clear_snapshot()"));
    q.exec(QStringLiteral("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()"));
    return q.next() ? q.value(0).toLongLong() : 0;
}

// Closed loop: a new uplink goes out as soon as answers make room, so the result is the rate the
// database reaches with a full queue.
double CBench::saturate(double seconds, int window)
{
    resetCounters();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000) {
        // The test comes before a whole uplink is sent, so the window can be passed slightly: from
        // 399 waiting, an uplink of 8 requests leads to 407.
        while (sent - answered < window)
            sendUplink(uplinks);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Waits for the remaining answers, so the rate below counts finished uplinks over the full
    // time and the next reset finds nothing outstanding.
    while (answered < sent)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return uplinks / (t.nsecsElapsed() / 1e9);
}

// Open loop: uplinks leave by the clock whether or not earlier ones are answered, so a database
// that is too slow shows up as a growing queue.
bool CBench::offer(double rate, double seconds)
{
    resetCounters();
    QElapsedTimer t;
    t.start();
    bool kept = true;
    while (t.elapsed() < seconds * 1000) {
        // Derived from the time since the start, not from the last turn. At 200 per second, 50
        // uplinks are due after 0.25 s, and a delayed turn is made up by a burst.
        const qint64 due = qint64(rate * t.nsecsElapsed() / 1e9);
        while (uplinks < due)
            sendUplink(uplinks);
        // Checked after the burst, so maxOutstanding can end above this bound. The step stops at
        // once, but the answers are still collected below.
        if (sent - answered >= 499) {
            kept = false;
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    while (answered < sent)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return kept;
}

void CBench::report(const QString &title)
{
    static const QHash<int, const char *> names = {{DB_UNI::DbReq_validateGateway, "31 gateway"},
                                                   {DB_UNI::DbReq_validateDevice, "18 session"},
                                                   {DB_UNI::DbReq_getDeviceDataForTx, "15 next downlink"},
                                                   {DB_UNI::DbReq_updateDeviceRxParam, "22 radio state"},
                                                   {DB_UNI::DbReq_appendDevicePacket, "21 packet store"},
                                                   {DB_UNI::DbReq_updateDeviceDownCounter, "23 down counter"}};
    printf("%s\n", qPrintable(title));
    for (int kind : kinds) {
        // A copy, so sorting leaves the collected samples in their order of arrival.
        QList<qint64> l = latencies.value(kind);
        if (l.isEmpty())
            continue;
        std::sort(l.begin(), l.end());
        // Both percentiles are picked by index from the sorted samples: 200 samples give indexes
        // 100 and 198. Dividing by 1000 turns microseconds into milliseconds.
        const double p50 = l.at(l.size() / 2) / 1000.0;
        const double p99 = l.at(std::min<qsizetype>(l.size() - 1, l.size() * 99 / 100)) / 1000.0;
        // Overwritten by each reported step. main reports only steps that were kept, so what
        // remains belongs to the highest kept rate.
        lastLatency[kind] = {p50, p99};
        printf("  %-17s n=%-7lld p50=%7.2f ms  p99=%7.2f ms\n", names.value(kind), qint64(l.size()), p50, p99);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"backend", "sqlite, postgresql or mysql", "name", "sqlite"},
                       {"gateways", "gateways hearing each uplink", "G", "1"},
                       {"devices", "devices in the fixture", "N", "10000"},
                       {"bs", "gateways in the fixture", "N", "100"},
                       {"packets", "stored packets in the fixture", "N", "1000000"},
                       {"seconds", "seconds per measuring step", "S", "10"},
                       {"modes", "modes to measure, in order: old, new, normal", "list", "old,new,normal"},
                       {"smoke", "tiny fixture and short steps (CI)"}});
    parser.process(app);
    SOptions o;
    o.backend = parser.value("backend");
    // devices and bs are divisors in sendUplink() and have to be above zero.
    o.gateways = parser.value("gateways").toInt();
    o.devices = parser.value("devices").toInt();
    o.bs = parser.value("bs").toInt();
    o.packets = parser.value("packets").toInt();
    o.seconds = parser.value("seconds").toDouble();
    o.modes = parser.value("modes").split(QLatin1Char(','), Qt::SkipEmptyParts);
    // synchronous is an SQLite setting, so "normal" is dropped for the servers. If it was the only
    // mode asked for, the list is empty and the program ends with code 2.
    if (o.backend != QLatin1String("sqlite"))
        o.modes.removeAll(QStringLiteral("normal"));
    if (o.modes.isEmpty())
        return 2;
    // Replaces sizes and duration even when they were given explicitly; backend, gateways and
    // modes stay as chosen.
    if (parser.isSet("smoke")) {
        o.devices = 100;
        o.bs = 10;
        o.packets = 1000;
        o.seconds = 0.5;
    }
    // Has to come before the first connection is opened, since the hook runs only for later opens.
    // The cast is needed because SQLite declares the parameter as a function without arguments.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(onSqliteOpen));

    // Declared outside the block below, so the directory with settings and database file outlives
    // the bench object and is deleted when main returns.
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    CConsole::createInstance(nullptr);
    int rc = 0;
    {
        // The block ends the life of bench, and with it the copy of the connection in direct,
        // before removeDatabase() is called; Qt warns when a connection is removed while still in
        // use.
        CBench bench(o);
        bench.clock.start();
        // setUp() starts the facade, so the first mode has to be set before it. Later modes
        // restart the facade inside the loop.
        applyMode(o.modes.first());
        if (!bench.setUp())
            return 1;
        bench.fixture();
        bench.explainPlans();
        QHash<QString, double> sustained;
        QHash<QString, QHash<int, QPair<double, double>>> latency;
        for (qsizetype m = 0; m < o.modes.size(); ++m) {
            const QString mode = o.modes.at(m);
            if (m > 0) {
                // The journal changes only while no other connection has the file open.
                CCustomDbHandler::deinitInstance();
                if (bench.dialect == QLatin1String("SQLITE"))
                    bench.direct.close();
                applyMode(mode);
                CCustomDbHandler::createInstance(nullptr);
                CCustomDbHandler::initialize();
                if (bench.dialect == QLatin1String("SQLITE"))
                    bench.direct.open();
            }
            // The counter runs on over all modes, so the start value is kept and subtracted in the
            // RESULT line. The difference covers the saturation run as well as the offered steps.
            const qint64 groupedBefore = CCustomDbConnectionRoutine::groupedRequests.load();
            const double windowed = bench.saturate(o.seconds, 400);
            printf("%s G=%d %s: saturation %.0f uplinks/s (at most 400 requests waiting)\n", qPrintable(o.backend),
                   o.gateways, qPrintable(mode), windowed);
            double best = 0;
            // Without this, a mode that keeps none of its rates would show the latencies of the
            // mode before it.
            bench.lastLatency.clear();
            // Rising shares of the saturation rate: for 1000 uplinks/s the steps are 500, 700, 850
            // and 1000. The first one that hits the queue bound ends the series, and best keeps
            // the rate before it, or 0 if there was none.
            for (double share : {0.5, 0.7, 0.85, 1.0}) {
                const double rate = std::max(1.0, windowed * share);
                const qint64 before = bench.serverStatements();
                const bool kept = bench.offer(rate, o.seconds);
                // offer() returns only after all answers are in, so their statements fall into
                // this difference. Time spent reading the counters lies outside the measured step.
                const qint64 statements = bench.serverStatements() - before;
                printf("offered %.0f uplinks/s: %s, most waiting %lld, %lld uplinks, %lld requests, %.1f requests and "
                       "%.1f statements per uplink\n",
                       rate, kept ? "kept" : "QUEUE BOUND REACHED", bench.maxOutstanding, bench.uplinks, bench.sent,
                       double(bench.sent) / std::max<qint64>(1, bench.uplinks),
                       double(statements) / std::max<qint64>(1, bench.uplinks));
                if (!kept)
                    break;
                best = rate;
                bench.report(QStringLiteral("  latency at %1 uplinks/s:").arg(rate, 0, 'f', 0));
            }
            sustained[mode] = best;
            latency[mode] = bench.lastLatency;
            printf("RESULT %s G=%d %s: sustained %.0f uplinks/s (%lld requests ran in groups)\n", qPrintable(o.backend),
                   o.gateways, qPrintable(mode), best,
                   CCustomDbConnectionRoutine::groupedRequests.load() - groupedBefore);
        }
        if (sustained.contains(QStringLiteral("old"))) {
            // The lower limit of 1 avoids a division by zero when "old" kept no rate.
            const double old = std::max(1.0, sustained.value(QStringLiteral("old")));
            for (const QString &mode : std::as_const(o.modes))
                if (mode != QLatin1String("old"))
                    printf("RATIO %s G=%d %s/old: %.2f\n", qPrintable(o.backend), o.gateways, qPrintable(mode),
                           sustained.value(mode) / old);
        }
        printf("SUMMARY %s G=%d, p50/p99 ms per kind at the highest kept rate:\n", qPrintable(o.backend), o.gateways);
        for (const QString &mode : std::as_const(o.modes)) {
            QString line = QStringLiteral("  %1 %2/s:").arg(mode, -6).arg(sustained.value(mode), 0, 'f', 0);
            for (int kind : kinds)
                if (latency.value(mode).contains(kind))
                    line += QStringLiteral(" [%1] %2/%3").arg(kind).arg(latency.value(mode).value(kind).first, 0, 'f', 2)
                                .arg(latency.value(mode).value(kind).second, 0, 'f', 2);
            printf("%s\n", qPrintable(line));
        }
        // The facade goes first, so that its connections do not hold the database when it is
        // dropped.
        CCustomDbHandler::deinitInstance();
        if (!bench.dbName.isEmpty()) {
            QSqlQuery(QStringLiteral("DROP TABLE zb_digits"), bench.direct);
            const QString db = bench.dbName;
            bench.direct.close();
            // PostgreSQL refuses to drop the database a session is connected to, so the connection
            // is moved to another one before DROP DATABASE.
            bench.direct.setDatabaseName(o.backend == QLatin1String("mysql") ? qEnvironmentVariable("ZELO_TEST_MYSQL_DB")
                                                                              : QStringLiteral("postgres"));
            if (bench.direct.open())
                QSqlQuery(QStringLiteral("DROP DATABASE IF EXISTS ") + db, bench.direct);
        }
        bench.direct.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    CConsole::deinitInstance();
    return rc;
}

#include "bench_uplink_storage.moc"
