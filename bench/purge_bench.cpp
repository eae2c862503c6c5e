// The daily maintenance run on a large packet table: 1,000,000 stored packets of 1000 devices,
// half of them older than the devices' storage period, purged through the worker pool while radio
// requests of 100 uplinks/s (or the rate given) arrive. Prints the purge's time, the longest and
// the p99 wait of a radio request while it ran, the requests cancelled at the queue bound and the
// stored packets left; then the same for a run with the defragmentation, under the same load.
// Usage: purge_bench SQLITE|POSTGRESQL|MYSQL [packets] [old|new] [uplinks/s] [class C per 100 uplinks]
//                    [rebuild share]
// The fifth adds class C data lookups (one device each, as a class C session sends them) to the
// load; the sixth is the free share of a MariaDB table that makes the defragmentation rebuild it
// (0: every table; 2: none; the server's default otherwise).
// "old": rollback journal, one transaction per request, the purge in one run; "new": the
// server's defaults. PostgreSQL and MariaDB from the ZELO_TEST_PG_* / ZELO_TEST_MYSQL_* variables
// of scripts/test-db-servers.sh.
#include "app/app_controller.h"
#include "common/console.h"
#include "common/packet_record.h"
#include "db/requests/custom_db_pool.h"
#include "db/requests/custom_db_worker.h"
#include "db/requests/db_facade.h"
#include "db/framework/db_log_base.h"
#include "db/requests/request_types.h"
#include "db/requests/network/network_records.h"
#include "db/schema/custom_db_connection.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <unistd.h>

namespace {
// Common time base of the bench: the send times, the waits and the four stamps below are all
// nanoseconds since main starts it, so they can be compared directly. It must be started before
// the console handler is connected or a request is sent.
QElapsedTimer benchClock;
// The stamps are atomic because the console handler in main writes them in whichever thread emits
// the message, while the main thread polls them. 0 means not seen yet. A later purge overwrites
// the purge pair, so main prints the first run before it requests the second.
std::atomic<qint64> purgeStartedNs{0};
std::atomic<qint64> purgeEndedNs{0};
std::atomic<qint64> defragStartedNs{0};
std::atomic<qint64> defragEndedNs{0};

// Answers of the radio requests: the wait of each, by the time it was sent.
class CRadioLoad : public QObject
{
    Q_OBJECT
public:
    // Filled in the order of the answers, not of the sending, and never cleared between the two
    // runs: waitsBetween() picks a run's entries by their times. A request without an answer has
    // no entry.
    QList<QPair<qint64, qint64>> waits;  // sent at, wait (both ns)
    qint64 answered = 0;
    qint64 sent = 0;
    qint64 classCSent = 0;
    // Kept within 0..100 by main, as an uplink adds at most one lookup. At 30, uplink 3 is the
    // first to bring one: 4 * 30 / 100 is 1 while 3 * 30 / 100 is 0. Any 100 uplinks in a row
    // bring exactly 30.
    int classCPer100 = 0;

public slots:
    // The slots differ only in the result type of the request kind and ignore the result itself,
    // failed or not. uplink() names them as text, so renaming a slot here means changing the
    // string there as well; the compiler does not notice a mismatch.
    void gateway(SDbBsParameters, QVariantList extra) { done(extra); }
    void device(bool, DB::SDbDevValidResponse, QVariantList extra) { done(extra); }
    void tx(bool, SDbDataForTransmit, QVariantList extra) { done(extra); }
    void ack(bool, QVariantList extra) { done(extra); }
    void classC(QList<SDbFullPacketInfo>, QVariantList extra) { done(extra); }

public:
    // The send time comes back as the first element of `extra`, where send() put it. Sent at
    // 5,000,000 ns and answered at 12,000,000 ns, a request is stored as {5000000, 7000000}, a
    // wait of 7 ms. That includes the time the answer stood in this thread's event queue.
    void done(const QVariantList &extra)
    {
        ++answered;
        const qint64 sent = extra.value(0).toLongLong();
        waits.append({sent, benchClock.nsecsElapsed() - sent});
    }
    // `sent` counts what goes through here, so main can compare it with `answered` when it waits
    // for the last answers. The purge requests bypass this method and are not in the count.
    void send(CDbAbstractGroupConnectionHandler *pool, int kind, const char *method, const QVariantList &args)
    {
        ++sent;
        pool->makeRequest(DB_UNI::SDbRequstParams(this, QString::fromLatin1(method), Qt::QueuedConnection, kind, args,
                                                  {benchClock.nsecsElapsed()}));
    }
    // The radio requests of one data uplink of device `n`.
    void uplink(CDbAbstractGroupConnectionHandler *pool, qint64 n)
    {
        // Device and address follow from the uplink number and must match the fixture of main: n =
        // 1255 gives device 255, EUI 00000000000000FF and address 256. Upper case matters, since
        // the fixture stores the EUI as upper case text.
        const int dev = int(n % 1000);
        const QString eui = QStringLiteral("%1").arg(dev, 16, 16, QLatin1Char('0')).toUpper();
        SDbDevValidRequest lookup;
        lookup.devAddress = uint32_t(dev + 1);
        lookup.fcnt = uint32_t(n);
        // Six requests go out per uplink, counting the two packet updates below, so the default
        // 100 uplinks/s put 600 requests a second on the pool before any class C lookup.
        send(pool, DB_UNI::DbReq_validateGateway, "gateway", {QByteArray::fromHex("AA555A0000000101")});
        send(pool, DB_UNI::DbReq_validateDevice, "device", {QVariant::fromValue(lookup)});
        send(pool, DB_UNI::DbReq_validateDevice, "device", {QVariant::fromValue(lookup)});
        SDbFullPacketInfo packet;
        packet.fcnt = uint32_t(n);
        packet.type = QStringLiteral("UNCONF_DATA_UP");
        packet.packetStatus = QStringLiteral("SUCCESS");
        packet.data = QByteArray(12, 'x');
        // Port 2 keeps the packets of the load apart from the fixture's port 1, so fixtureLeft()
        // is not disturbed by what is stored during the purge.
        packet.port = 2;
        packet.gatewayId = QStringLiteral("AA555A0000000101");
        // The current time lies well within the 30 days that the fixture gives each device, so
        // these packets are not among the expired ones.
        packet.ts = QDateTime::currentMSecsSinceEpoch();
        packet.session.found = true;
        // The session takes the EUI as 8 raw bytes, the transmit request below as the 16 digit
        // text.
        packet.session.devEui = QByteArray::fromHex(eui.toLatin1());
        send(pool, DB_UNI::DbReq_getDeviceDataForTx, "tx", {eui, 51});
        send(pool, DB_UNI::DbReq_updateDeviceRxParam, "ack", {QVariant::fromValue(packet)});
        send(pool, DB_UNI::DbReq_appendDevicePacket, "ack", {QVariant::fromValue(packet)});
        // Spread evenly: the n-th uplink brings one when the running share passes a whole one.
        if ((n + 1) * classCPer100 / 100 > n * classCPer100 / 100) {
            // Walks through the devices in steps of 7, mostly away from the device of the uplink:
            // n = 1 asks for device 507. At n = 250 both are device 250.
            const int other = int((n * 7 + 500) % 1000);
            send(pool, DB_UNI::DbReq_getClassCDeviceTxData, "classC",
                 {QStringList{QStringLiteral("%1").arg(other, 16, 16, QLatin1Char('0')).toUpper()}});
            ++classCSent;
        }
    }
};

// Drops all Qt log output once main installs it, so that logging neither mixes with the results
// nor costs time. The bench's own lines go through printf and still appear.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

int uplinksPerSecond = 100;

// Runs the load at uplinksPerSecond until `until` says stop.
template <typename Until>
void runLoad(CRadioLoad &load, CDbAbstractGroupConnectionHandler *pool, qint64 &uplinks, Until until)
{
    // The number due is worked out from the time passed, not from a fixed pause: 250 ms at 100/s
    // make 25 uplinks. After a delay the missing ones are sent in one burst, which keeps the mean
    // rate. Time between two calls is not made up, as the timer starts anew, while `uplinks` goes
    // on counting.
    QElapsedTimer t;
    t.start();
    const qint64 first = uplinks;
    // `until` is asked only between bursts, so a burst that has begun is sent in full.
    while (!until()) {
        const qint64 due = first + t.elapsed() * uplinksPerSecond / 1000;
        while (uplinks < due)
            load.uplink(pool, uplinks++);
        // The answers are queued calls to this thread and get delivered here; without this line
        // `answered` and `waits` would stand still. The call returns early when nothing is
        // pending, so the loop polls and does not sleep.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
}

bool exec(QSqlDatabase &db, const QString &text)
{
    // The statement and its error go to stderr directly, past the silenced Qt log. The fixture
    // chains its calls with && and stops at the first failure; the drop of the database ignores
    // the result.
    QSqlQuery q(db);
    if (q.exec(text))
        return true;
    std::fprintf(stderr, "%s\n%s\n", qPrintable(text), qPrintable(q.lastError().text()));
    return false;
}

// `where` is appended as it stands and needs its own leading space. -1 marks a failed query, as 0
// is a valid count.
qint64 count(QSqlDatabase &db, const QString &where = QString())
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT COUNT(*) FROM rawdata") + where);
    return q.next() ? q.value(0).toLongLong() : -1;
}

// The fixture's packets (port 1; the load stores port 2) left, and a sum over their counters.
QString fixtureLeft(QSqlDatabase &db)
{
    // The counter sum shows whether the right packets went, not only how many. With 1,000,000
    // packets the even counters are expired, so a purge of exactly those leaves 500000 packets
    // with the sum 250000000000. With no rows the sum is NULL and reads as 0.
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT COUNT(*), SUM(fcntup) FROM rawdata WHERE port = 1"));
    return q.next() ? QStringLiteral("%1 fixture packets left (counter sum %2)").arg(q.value(0).toLongLong()).arg(
                                                                                       q.value(1).toLongLong())
                    : QStringLiteral("fixture packets unknown");
}

// Waits of the requests answered inside [from, to]: count, longest and p99 (ms).
QString waitsBetween(const CRadioLoad &load, qint64 from, qint64 to)
{
    // A request belongs to the window if its wait overlaps it. For a window of 100 to 200, one
    // sent at 90 and answered at 110 counts, and so does one sent at 190 and answered at 250; one
    // answered at 80 does not.
    QList<qint64> during;
    for (const auto &[sentAt, wait] : std::as_const(load.waits))
        if (sentAt + wait >= from && sentAt <= to)
            during << wait;
    std::sort(during.begin(), during.end());
    // The list is sorted by now, so its last entry is the longest wait. For 200 waits p99 is entry
    // 198, the second longest; up to 100 waits it is the longest itself.
    const double longest = during.isEmpty() ? 0.0 : during.constLast() / 1e6;
    const double p99 =
        during.isEmpty() ? 0.0 : during.at(std::min<qsizetype>(during.size() - 1, during.size() * 99 / 100)) / 1e6;
    return QStringLiteral("%1 radio requests answered meanwhile, longest wait %2 ms, p99 %3 ms")
        .arg(during.size())
        .arg(longest, 0, 'f', 1)
        .arg(p99, 0, 'f', 1);
}

QString fileSize(const QString &path)
{
    // Reads the size afresh at each call and counts the database file alone, without a write-ahead
    // log beside it. A file that does not exist gives 0.0 MiB.
    return QString::number(QFileInfo(path).size() / 1048576.0, 'f', 1) + QStringLiteral(" MiB");
}
}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Matched exactly and in upper case: any text other than POSTGRESQL or MYSQL runs on SQLite,
    // though the results still print the text as given.
    const QString backend = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("SQLITE");
    const qint64 packets = argc > 2 ? QString::fromLatin1(argv[2]).toLongLong() : 1000000;
    const bool pg = backend == QLatin1String("POSTGRESQL");
    const bool my = backend == QLatin1String("MYSQL");
    // Text that is no number converts to 0, which would send nothing; the lower bound of 1 keeps a
    // load running.
    if (argc > 4)
        uplinksPerSecond = qMax(1, QString::fromLatin1(argv[4]).toInt());
    const int classCPer100 = argc > 5 ? qBound(0, QString::fromLatin1(argv[5]).toInt(), 100) : 0;
    if (argc > 6)
        CCustomDbConnectionRoutine::rebuildFreeShare = QString::fromLatin1(argv[6]).toDouble();
    qInstallMessageHandler(quiet);

    // The settings file and the SQLite database use relative names, so the working directory must
    // change before either is made. The directory is removed with its contents when `dir` goes out
    // of scope.
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    const QString dbName = QStringLiteral("zelo_purge_bench");
    const QByteArray prefix = my ? "ZELO_TEST_MYSQL_" : "ZELO_TEST_PG_";
    const QString host = qEnvironmentVariable(prefix + "HOST");
    const QString port = qEnvironmentVariable(prefix + "PORT");
    const QString user = qEnvironmentVariable(prefix + "USER");
    const QString password = qEnvironmentVariable(prefix + "PASSWORD");
    const QString driver = pg ? QStringLiteral("QPSQL") : my ? QStringLiteral("QMYSQL") : QStringLiteral("QSQLITE");
    // A server database left by an interrupted run is dropped first.
    auto dropServerDb = [&]() {
        // SQLite has nothing to drop, as its file goes with the temporary directory.
        if (!pg && !my)
            return;
        {
            // The block ends the life of `admin` before removeDatabase(), which Qt requires: a
            // connection must not be removed while a QSqlDatabase object still refers to it.
            QSqlDatabase admin = QSqlDatabase::addDatabase(driver, QStringLiteral("admin"));
            admin.setHostName(host);
            admin.setPort(port.toInt());
            admin.setUserName(user);
            admin.setPassword(password);
            // PostgreSQL cannot drop the database a session is connected to, so the session uses
            // the `postgres` one; MariaDB accepts a session with no database chosen.
            admin.setDatabaseName(pg ? QStringLiteral("postgres") : QString());
            if (admin.open())
                exec(admin, QStringLiteral("DROP DATABASE IF EXISTS %1").arg(dbName));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    };
    dropServerDb();
    {
        QFile f(QStringLiteral("settings.conf"));
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        // One arg() call fills all six markers in a single pass, so a percent sign in the password
        // is not taken for a marker. The type is %6 because it is the last argument, although it
        // stands near the top.
        if (pg || my)
            f.write(QStringLiteral("[external_db]\nuseExternalDb=1\ntypeExternalDb=%6\nnameExternalDb=%1\n"
                                   "ipExternalDb=%2\nportExternalDb=%3\nuserExternalDb=%4\npasswordExternalDb=%5\n")
                        .arg(dbName, host, port, user, password, backend)
                        .toUtf8());
        else
            f.write(QStringLiteral("[external_db]\nuseExternalDb=1\ntypeExternalDb=SQLITE\nnameExternalDb=%1\n")
                        .arg(dbName)
                        .toUtf8());
    }

    const bool old = argc > 3 && qstrcmp(argv[3], "old") == 0;
    // These three are set before the pool is created, so its workers start with them. Any third
    // argument other than "old" leaves the last two at the server's defaults.
    CCustomDbConnection::sqliteWalJournal = !old;
    CCustomDbConnectionRoutine::groupMaxRequests = old ? 1 : CCustomDbConnectionRoutine::groupMaxRequests;
    CCustomDbConnectionRoutine::purgeSliceDevices = old ? 0 : CCustomDbConnectionRoutine::purgeSliceDevices;
    registerSharedMetaTypes();
    CConsole::createInstance(nullptr);
    benchClock.start();
    // The direct connection runs the handler inside the emit, so a stamp is not delayed by a busy
    // main loop. Phases are recognised by the message text: if the wording of an end message
    // changes, its stamp stays unset and the load runs on to its 10 minute limit.
    QObject::connect(CConsole::getInstance(), &CConsole::newConsoleMsgCmd, CConsole::getInstance(),
                     [](const CONS::SConsoleMsg &m) {
                         if (m.text.contains(QLatin1String("Database optimization started")))
                             purgeStartedNs.store(benchClock.nsecsElapsed());
                         else if (m.text.contains(QLatin1String("Database optimization ended!")))
                             purgeEndedNs.store(benchClock.nsecsElapsed());
                         else if (m.text.contains(QLatin1String("Database defragmentation started")))
                             defragStartedNs.store(benchClock.nsecsElapsed());
                         else if (m.text.contains(QLatin1String("Database defragmentation ended!")))
                             defragEndedNs.store(benchClock.nsecsElapsed());
                         else if (m.text.contains(QLatin1String("Defragmentation rebuilds tables")))
                             std::printf("%s\n", qPrintable(m.text.left(400)));
                         else if (m.text.contains(QLatin1String("Invalid SQL request")))
                             std::printf("%s\n", qPrintable(m.text.left(300)));
                     },
                     Qt::DirectConnection);
    // The server's main group: one writer on SQLite, several workers on the database servers.
    CCustomDbGroupConnectionHandler *pool = CCustomDbGroupConnectionHandler::createHandler(
        {0, 1, pg || my ? qMax(1, CCustomDbHandler::mainGroupWorkers) : 1, 20000});
    // Counted from the pool's log, in the thread that logs, hence atomic. The waits for the last
    // answers below subtract it, as they expect no answer for a cancelled request.
    std::atomic<int> cancelled{0};
    QObject::connect(pool, &DB_UNI::CCommonDbClass::logMessage, pool, [&cancelled](const QString &msg, int) {
        if (msg.contains(QLatin1String("Request queue is too big")))
            ++cancelled;
        if (msg.contains(QLatin1String("cancelling old request[38]")))
            std::printf("the purge request itself was cancelled at the queue bound\n");
    }, Qt::DirectConnection);
    // Called only after the log and console handlers are connected, so messages from the start of
    // the workers are seen too.
    pool->threadStartedSlot();

    // The bench's own connection, for the fixture and the final counts. The random name keeps it
    // from replacing another connection of the process.
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, QUuid::createUuid().toString());
    if (pg || my) {
        db.setHostName(host);
        db.setPort(port.toInt());
        db.setUserName(user);
        db.setPassword(password);
        db.setDatabaseName(dbName);
    } else {
        db.setDatabaseName(dbName + QStringLiteral(".db"));
    }
    // The pool's worker makes the schema: wait for its tables.
    QElapsedTimer schemaWait;
    schemaWait.start();
    while (schemaWait.elapsed() < 60000) {
        // On a server the database may not exist yet, so open() may fail at first and is tried
        // again. On SQLite open() creates an empty file by itself, so only the presence of both
        // tables shows that the schema has been made.
        if (db.open() && db.tables().contains(QStringLiteral("rawdata")) && db.tables().contains(QStringLiteral("devices")))
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (!db.isOpen()) {
        std::fprintf(stderr, "open: %s\n", qPrintable(db.lastError().text()));
        return 1;
    }

    const qint64 dayMs = 86400000;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The two ages lie on either side of the 30 day storage period. The fixture takes x ms off
    // each to spread the times; for a million packets that is under 17 minutes, too little to
    // carry a kept packet over the limit.
    const QString expired = QString::number(now - 60 * dayMs);
    const QString kept = QString::number(now - dayMs);
    QElapsedTimer fill;
    fill.start();
    bool ok;
    if (pg) {
        ok = exec(db, QStringLiteral("INSERT INTO devices (deveui, datastorageperiod) SELECT "
                                     "lpad(upper(to_hex(x)), 16, '0'), 30 FROM generate_series(0, 999) x"));
        // The device number x % 1000 is even exactly when x is, so the even devices hold only
        // expired packets and the odd ones only kept ones. The space in "x % 1000" and "x % 2" is
        // needed: without it arg() would take the percent sign and digits for a marker.
        ok = ok && exec(db, QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, "
                                           "port, ack, direction, status) SELECT '\\x0102'::bytea, 'AA555A0000000101', "
                                           "lpad(upper(to_hex(x % 1000)), 16, '0'), -90, 5.5, 868100000, 7, "
                                           "CASE WHEN x % 2 = 0 THEN %1 ELSE %2 END - x, x, 1, 0, 0, 'SUCCESS' "
                                           "FROM generate_series(0, %3) x")
                                .arg(expired, kept)
                                .arg(packets - 1));
        // Renews the planner's statistics after the bulk insert; otherwise plans could still rest
        // on those of an empty table.
        ok = ok && exec(db, QStringLiteral("ANALYZE"));
    } else if (my) {
        // The seq_0_to_999 tables come from MariaDB's Sequence engine and include both ends, hence
        // packets - 1 below.
        ok = exec(db, QStringLiteral("INSERT INTO devices (deveui, datastorageperiod) SELECT "
                                     "LPAD(HEX(seq), 16, '0'), 30 FROM seq_0_to_999"));
        ok = ok && exec(db, QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, "
                                           "port, ack, direction, status) SELECT x'0102', 'AA555A0000000101', "
                                           "LPAD(HEX(seq % 1000), 16, '0'), -90, 5.5, 868100000, 7, "
                                           "CASE WHEN seq % 2 = 0 THEN %1 ELSE %2 END - seq, seq, 1, 0, 0, 'SUCCESS' "
                                           "FROM seq_0_to_%3")
                                .arg(expired, kept)
                                .arg(packets - 1));
        ok = ok && exec(db, QStringLiteral("ANALYZE TABLE rawdata, devices"));
    } else {
        // The fixture is written through the bench's own connection: the pool's worker waits.
        ok = exec(db, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 999) "
                                     "INSERT INTO devices (deveui, datastorageperiod) SELECT printf('%016X', x), 30 FROM c"));
        // The printf format goes in last, through %4, because its own percent sign and digits
        // could be read as a marker by a later arg(). The statement for the devices above has no
        // arg() and can hold it directly.
        ok = ok && exec(db, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < %3) "
                                           "INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, "
                                           "port, ack, direction, status) SELECT x'0102', 'AA555A0000000101', "
                                           "printf(%4, x % 1000), -90, 5.5, 868100000, 7, "
                                           "CASE WHEN x % 2 = 0 THEN %1 ELSE %2 END - x, x, 1, 0, 0, 'SUCCESS' FROM c")
                                .arg(expired, kept)
                                .arg(packets - 1)
                                .arg(QStringLiteral("'%016X'")));
    }
    if (!ok)
        return 1;
    // A real packet table was filled over months and is on the disk: the fixture's writes still in
    // the page cache would otherwise be written back during the purge and slow every sync there.
    ::sync();
    const QString sqliteFile = dir.filePath(dbName + QStringLiteral(".db"));
    std::printf("%s: %lld packets stored in %lld ms%s; %d uplinks/s\n", qPrintable(backend), count(db), fill.elapsed(),
                pg || my ? "" : qPrintable(QStringLiteral(", file ") + fileSize(sqliteFile)), uplinksPerSecond);

    // Devices answer radio requests by address 1..1000.
    exec(db, QStringLiteral("UPDATE devices SET devaddrotaa = ") +
                 (pg   ? QStringLiteral("('x' || deveui)::bit(64)::bigint + 1")
                  : my ? QStringLiteral("CONV(deveui, 16, 10) + 1")
                       : QStringLiteral("rowid")));
    CRadioLoad load;
    load.classCPer100 = classCPer100;
    // Numbers the uplinks through all the runs below, so the counter of a device keeps rising:
    // device 5 sends 5, then 1005.
    qint64 uplinks = 0;
    // Steady load first, then the purge joins it; the load goes on until the purge has ended.
    const qint64 warmEnd = benchClock.elapsed() + 2000;
    runLoad(load, pool, uplinks, [&] { return benchClock.elapsed() >= warmEnd; });
    // Only the last of the two warm-up seconds serves as the reference, which leaves out the start
    // of the load.
    const qint64 steadyFrom = benchClock.nsecsElapsed() - 1000000000LL;
    const qint64 purgeSent = benchClock.nsecsElapsed();
    // There is no receiver, so no answer arrives and the end is known only from the console
    // message. The argument false asks for the purge alone; the second run passes true to add the
    // defragmentation.
    pool->makeRequest(DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                              DB_UNI::DbReq_startOptimizeDatabase, {false}, {}));
    // An overloaded worker may cancel the purge request itself: the load then stops after 10 minutes.
    runLoad(load, pool, uplinks, [&] {
        // Comparing with the send time, not with 0, makes sure that the end belongs to this
        // request.
        return purgeEndedNs.load() > purgeSent || benchClock.nsecsElapsed() - purgeSent > 600000000000LL;
    });
    const qint64 tailEnd = benchClock.elapsed() + 1000;
    runLoad(load, pool, uplinks, [&] { return benchClock.elapsed() >= tailEnd; });
    // Requests that waited through the purge enter the statistics only once answered, so the bench
    // stops sending and collects them, for at most 60 s after the tail.
    while (load.answered < load.sent - cancelled.load() && benchClock.elapsed() < tailEnd + 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::printf("%s %s %d/s: before the purge (1 s): %s\n", qPrintable(backend), old ? "old" : "new", uplinksPerSecond,
                qPrintable(waitsBetween(load, steadyFrom, purgeSent)));
    std::printf("%s %s %d/s: purge %.0f ms, %s; %s; %d cancelled at the queue bound (%lld more answered "
                "by default); %lld of %lld answered (%lld class C)\n",
                qPrintable(backend), old ? "old" : "new", uplinksPerSecond,
                (purgeEndedNs.load() - purgeStartedNs.load()) / 1e6, qPrintable(fixtureLeft(db)),
                qPrintable(waitsBetween(load, purgeStartedNs.load(), purgeEndedNs.load())), cancelled.load(),
                pool->defaultAnswered(), load.answered, load.sent, load.classCSent);
    std::fflush(stdout);

    // The defragmentation (after a purge of nothing), under the same load.
    const int cancelledBefore = cancelled.load();
    const qint64 byDefaultBefore = pool->defaultAnswered();
    const qint64 answeredBefore = load.answered;
    const qint64 sentBefore = load.sent;
    const qint64 classCBefore = load.classCSent;
    const QString sizeBefore = pg || my ? QString() : fileSize(sqliteFile);
    const qint64 defragSent = benchClock.nsecsElapsed();
    pool->makeRequest(DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                              DB_UNI::DbReq_startOptimizeDatabase, {true}, {}));
    runLoad(load, pool, uplinks, [&] {
        return defragEndedNs.load() > defragSent || benchClock.nsecsElapsed() - defragSent > 600000000000LL;
    });
    const qint64 tail2End = benchClock.elapsed() + 1000;
    runLoad(load, pool, uplinks, [&] { return benchClock.elapsed() >= tail2End; });
    while (load.answered < load.sent - cancelled.load() && benchClock.elapsed() < tail2End + 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The time of the purge of nothing runs from the sending of the request and so includes its
    // wait in the queue, unlike the first run's purge time, which starts at the console message.
    std::printf("%s %s %d/s: purge of nothing %.0f ms, defragmentation %.0f ms%s; %s; %d cancelled at the queue bound "
                "(%lld more answered by default); %lld of %lld answered (%lld class C)\n",
                qPrintable(backend), old ? "old" : "new", uplinksPerSecond, (defragStartedNs.load() - defragSent) / 1e6,
                (defragEndedNs.load() - defragStartedNs.load()) / 1e6,
                pg || my ? "" : qPrintable(QStringLiteral(", file ") + sizeBefore + QStringLiteral(" -> ") + fileSize(sqliteFile)),
                qPrintable(waitsBetween(load, defragStartedNs.load(), defragEndedNs.load())),
                cancelled.load() - cancelledBefore, pool->defaultAnswered() - byDefaultBefore,
                load.answered - answeredBefore, load.sent - sentBefore,
                load.classCSent - classCBefore);

    // The bench's connection and then the pool's must be gone before the drop at the end, as
    // PostgreSQL refuses to drop a database with open sessions. The pool also ends before `load`
    // and `cancelled`, which its answers and log handler refer to.
    db.close();
    db = QSqlDatabase();
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
    CConsole::deinitInstance();
    dropServerDb();
    return 0;
}

#include "purge_bench.moc"
