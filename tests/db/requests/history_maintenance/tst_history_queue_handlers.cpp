// Packet history (12), downlink queue listing and deletion (35, 36) and the maintenance run (38)
// on SQLite, MariaDB and PostgreSQL, driven through a database worker as its pool drives it.
#include "../handler_fixture.h"

#include "support/progress_wait.h"

#include "db/requests/request_types.h"
#include "db/requests/network/history_queue_records.h"
#include "db/schema/custom_db_connection.h"

#include <QDateTime>
#include <QRegularExpression>

using namespace ZTEST;

// Checks the history, queue and maintenance requests by sending them to a database worker and
// comparing its answers and log lines with rows written over a second, direct connection. Answers
// travel as queued calls to the slots of this receiver, which lives in the test thread, so they
// land in its lists only while a test runs the event loop. The helpers of the test class note a
// list's size, send a request and wait for the list to grow. The maintenance run has no receiver;
// its log lines and the rows left in the tables are what the tests look at.
class CHistoryReceiver : public QObject
{
    Q_OBJECT
public:
    QList<DB::SDbGetDeviceDataResp> history;
    QList<QPair<bool, DB::SDbDownlinkQueue>> queues;
    QList<QPair<bool, QStringList>> managed;
    // Shared by the three slots, so last() belongs to the latest answer of whichever kind.
    QList<QVariantList> extras;
public slots:
    // historyRequest() names this slot by a string, so a rename here still compiles and has to be
    // repeated there. The same holds for the other two slots and the helpers that name them.
    void historyResult(DB::SDbGetDeviceDataResp resp, QVariantList extra)
    {
        history.append(resp);
        extras.append(extra);
    }
    void queueResult(bool isValid, DB::SDbDownlinkQueue queue, QVariantList extra)
    {
        queues.append({isValid, queue});
        extras.append(extra);
    }
    void manageResult(bool isValid, QStringList devEuis, QVariantList extra)
    {
        managed.append({isValid, devEuis});
        extras.append(extra);
    }
};

namespace {
// Upper case matters: queueListing() asks for this device in lower case and expects the answer
// under this spelling. The expected lists also name the devices in ascending order, A1 before B2
// before C3.
const QString devA = QStringLiteral("00000000000000A1");
const QString devB = QStringLiteral("00000000000000B2");
// Gets queue rows and packets in some tests but no row in devices, which is what makes it
// unregistered.
const QString devUnknown = QStringLiteral("00000000000000C3");
// 24 * 60 * 60 * 1000 milliseconds, the unit of the time stamps in rawdata.
constexpr qint64 dayMs = 86400000;

// The EUI is a QVariant so that a test can also store a device whose EUI is NULL. False means the
// insert failed, with the driver's text in the test output.
bool insertDevice(QSqlDatabase db, const QVariant &devEui, const QString &appEui, int storageDays)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO devices (deveui, appeui, datastorageperiod) VALUES (?, ?, ?)"));
    q.addBindValue(devEui);
    q.addBindValue(appEui);
    q.addBindValue(storageDays);
    if (!q.exec())
        qWarning() << q.lastError().text();
    return !q.lastError().isValid();
}

// The tests fill this by position, as in {devA, time, direction, port, sf, data, mac}, so a new
// field belongs at the end and the order of the others must stay.
struct SPacket
{
    QString devEui;
    qint64 time = 0;
    // 0 is an uplink, 1 a downlink; insertPackets() derives the type text from it and also stores
    // it as ack.
    int direction = 0;
    int port = 1;
    int sf = 9;
    QByteArray data = QByteArray::fromHex("0aff");
    // Left empty, it is stored as NULL rather than as an empty blob.
    QByteArray mac;
};

// Writes the whole list in one transaction: a failing row rolls back the ones before it, so a test
// never goes on with half its packets. It also spares SQLite a commit per row, which counts with
// the 50000 packets of the last test.
bool insertPackets(QSqlDatabase db, const QList<SPacket> &packets)
{
    if (!db.transaction())
        return false;
    QSqlQuery q(db);
    // The values are bound by position, so the calls below must keep the order of this column
    // list. The query is prepared once; after exec() the binding starts again at the first
    // placeholder.
    q.prepare(QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, port, ack, "
                             "macdata, type, direction, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    int n = 0;
    for (const SPacket &p : packets) {
        q.addBindValue(p.data);
        q.addBindValue(QStringLiteral("AA555A0000000101"));
        q.addBindValue(p.devEui);
        q.addBindValue(-97);
        q.addBindValue(7.5);
        q.addBindValue(868100000);
        q.addBindValue(p.sf);
        q.addBindValue(p.time);
        // The frame counter is the packet's place in the list, counted from 1. historyPaging()
        // relies on it: uplink 19 is the 20th packet and must come back with counter 20.
        q.addBindValue(++n);
        q.addBindValue(p.port);
        q.addBindValue(p.direction);
        // A typed null QVariant binds SQL NULL while still telling the driver that the column
        // takes bytes.
        q.addBindValue(p.mac.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(p.mac));
        q.addBindValue(p.direction ? QStringLiteral("UNCONFIRMED_DATA_DOWN") : QStringLiteral("UNCONFIRMED_DATA_UP"));
        q.addBindValue(p.direction);
        q.addBindValue(QStringLiteral("SUCCESS"));
        if (!q.exec()) {
            qWarning() << q.lastError().text();
            db.rollback();
            return false;
        }
    }
    return db.commit();
}

// Unlike the packets, whose bytes are stored raw, the payload here is stored as its hex text:
// "0a0b" goes in as four characters and is expected back as the same four. An empty gatewayId
// becomes NULL, which the listing gives back as an empty string.
bool insertQueued(QSqlDatabase db, const QString &devEui, qint64 ts, const QString &data, int port, int ack,
                  const QString &gatewayId)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, ?, ?, ?)"));
    q.addBindValue(devEui);
    q.addBindValue(ts);
    q.addBindValue(data.toLatin1());
    q.addBindValue(port);
    q.addBindValue(ack);
    q.addBindValue(gatewayId.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(gatewayId));
    if (!q.exec())
        qWarning() << q.lastError().text();
    return !q.lastError().isValid();
}

// Reads past the worker, over the test's own connection, so it shows what is really in the table.
// Sorted oldest first, which lets a test compare the result with a literal list.
QList<qint64> times(QSqlDatabase db, const QString &devEui)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT time FROM rawdata WHERE deveui=? ORDER BY time"));
    q.addBindValue(devEui);
    q.exec();
    QList<qint64> out;
    while (q.next())
        out.append(q.value(0).toLongLong());
    return out;
}

// The counterpart of times() for the downlink queue: the time stamps still queued for one device,
// oldest first.
QList<qint64> queuedTimes(QSqlDatabase db, const QString &devEui)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT timerx FROM queuetransmit WHERE deveui=? ORDER BY timerx"));
    q.addBindValue(devEui);
    q.exec();
    QList<qint64> out;
    while (q.next())
        out.append(q.value(0).toLongLong());
    return out;
}
}  // namespace

// QObject has to stay the first base, since moc requires it. Qt Test calls each slot ending in
// _data before the test of the same name and then runs that test once per backend row, with init()
// before each run.
class TestHistoryQueueHandlers : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void historyPaging_data() { addBackendRows(); }
    void historyPaging();
    void historyFilters_data() { addBackendRows(); }
    void historyFilters();
    void queueListing_data() { addBackendRows(); }
    void queueListing();
    void queueDeletion_data() { addBackendRows(); }
    void queueDeletion();
    void purgeAndDefragment_data() { addBackendRows(); }
    void purgeAndDefragment();
    // Has no _data slot because it concerns the stepped defragmentation of SQLite alone.
    void defragmentationOutlastsOtherWrites();

private:
    // The query struct travels as the single parameter, wrapped in a QVariant; extra goes along
    // and should return untouched with the answer.
    DB_UNI::SDbRequstParams historyRequest(const SDbGetDeviceDataReq &query)
    {
        return DB_UNI::SDbRequstParams(&receiver, QStringLiteral("historyResult"), Qt::QueuedConnection,
                                       DB_UNI::DbReq_getDeviceDataList, {QVariant::fromValue(query)}, extra);
    }
    // Each sends one request and waits for its one answer; false when none came.
    bool history(CCustomDbConnectionRoutine *worker, const SDbGetDeviceDataReq &query, DB::SDbGetDeviceDataResp &out)
    {
        // Answers are counted from here, not from zero, because one test sends several requests.
        // sendRequest() returns once the worker has taken the request, but the queued answer is
        // delivered only while qWaitFor() runs the event loop.
        const qsizetype before = receiver.history.size();
        sendRequest(worker, historyRequest(query));
        if (!QTest::qWaitFor([&] { return receiver.history.size() > before; }, 10000))
            return false;
        out = receiver.history.last();
        // Two answers delivered together would make the list grow by two, and the helper then
        // reports false.
        return receiver.history.size() == before + 1;
    }
    // Works as history() does, with two parameters: the EUIs asked for, and a flag that asks for
    // the queues of all devices.
    bool listing(CCustomDbConnectionRoutine *worker, const QStringList &devEuis, bool all,
                 QPair<bool, DB::SDbDownlinkQueue> &out)
    {
        const qsizetype before = receiver.queues.size();
        sendRequest(worker, DB_UNI::SDbRequstParams(&receiver, QStringLiteral("queueResult"), Qt::QueuedConnection,
                                                    DB_UNI::DbReq_getDeviceDownlinkQueue, {devEuis, all}, extra));
        if (!QTest::qWaitFor([&] { return receiver.queues.size() > before; }, 10000))
            return false;
        out = receiver.queues.last();
        return receiver.queues.size() == before + 1;
    }
    // The answer pairs the success flag with the EUIs the handler worked on; the waiting is the
    // same as in history().
    bool manage(CCustomDbConnectionRoutine *worker, const SDbManageDownlinkQueue &value, QPair<bool, QStringList> &out)
    {
        const qsizetype before = receiver.managed.size();
        sendRequest(worker, DB_UNI::SDbRequstParams(&receiver, QStringLiteral("manageResult"), Qt::QueuedConnection,
                                                    DB_UNI::DbReq_manageDeviceDownlinkQueue,
                                                    {QVariant::fromValue(value)}, extra));
        if (!QTest::qWaitFor([&] { return receiver.managed.size() > before; }, 10000))
            return false;
        out = receiver.managed.last();
        return receiver.managed.size() == before + 1;
    }

    CHandlerBackend fixture;
    CHistoryReceiver receiver;
    // Two values of different types, sent with the history, listing and deletion requests.
    // Comparing extras.last() with it shows that the caller's context comes back unchanged in
    // value and order.
    const QVariantList extra{42, QStringLiteral("req-7")};
};

void TestHistoryQueueHandlers::initTestCase()
{
    // When this fails, Qt Test runs none of the test functions, so they can count on the working
    // directory and the collector.
    QVERIFY(setUpEnvironment());
}

void TestHistoryQueueHandlers::init()
{
    // Has to run before a worker starts, so that the new database of this run gets its tables and
    // no log line of an earlier run satisfies a check.
    resetEnvironment();
    receiver.history.clear();
    receiver.queues.clear();
    receiver.managed.clear();
    receiver.extras.clear();
}

void TestHistoryQueueHandlers::cleanupTestCase()
{
    tearDownEnvironment();
}

void TestHistoryQueueHandlers::historyPaging()
{
    // Skips the run when the server is not configured, and leaves a scope guard behind that tears
    // the fixture down even when a failed QVERIFY returns early.
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    // Opened after the worker has connected, because it is the worker's connection that creates
    // the database.
    QSqlDatabase db = fixture.direct();
    // The application EUI is stored in lower case; the answer is expected in upper case.
    QVERIFY(insertDevice(db, devA, QStringLiteral("70b3d57ed0000001"), 365));
    const qint64 base = 1700000000000;
    QList<SPacket> packets;
    // The ports run 1, 2, 3, 1 and so on. Port 0 is avoided here because the default filter leaves
    // it out.
    for (int i = 0; i < 40; ++i)
        packets.append({devA, base + i * 1000, 0, 1 + i % 3, 9, QByteArray::fromHex("0aff"), {}});
    for (int i = 0; i < 5; ++i)  // downlinks, and MAC-only uplinks: outside the default filter
        packets.append({devA, base + 500 + i * 1000, 1, 2, 9, QByteArray::fromHex("01"), {}});
    // These and the downlinks are older than uplink 5, so they lie outside the page asked for. A
    // filter that let them in would show in the total, 48 instead of 40, and not in the rows.
    for (int i = 0; i < 3; ++i)
        packets.append({devA, base + 700 + i * 1000, 0, 0, 7, QByteArray(), QByteArray::fromHex("0302")});
    QVERIFY(insertPackets(db, packets));

    SDbGetDeviceDataReq query;
    query.devEui = devA;
    // A zero-based offset: the newest uplink is 39, so skipping 20 rows passes over 39 to 20, and
    // the page begins with 19.
    query.beginIndex = 20;
    query.limit = 10;
    DB::SDbGetDeviceDataResp page;
    QVERIFY(history(worker, query, page));
    QCOMPARE(page.devEui, devA);
    QCOMPARE(page.appEui, QStringLiteral("70B3D57ED0000001"));
    QCOMPARE(page.direction, 0);
    // Counts the matching packets regardless of the page, hence 40 beside a page of 10.
    QCOMPARE(page.totalNum, 40u);
    QCOMPARE(page.packets.size(), 10);
    for (int k = 0; k < 10; ++k) {
        // Rows 21 to 30 of the newest-first order are the uplinks 19 down to 10.
        const DB::SDbDataPacketInfo &p = page.packets.at(k);
        QCOMPARE(p.ts, uint64_t(base + (19 - k) * 1000));
        QCOMPARE(p.direction, 0);
        // For k = 0 this is uplink 19: 1 + 19 % 3 = 2.
        QCOMPARE(p.port, uint16_t(1 + (19 - k) % 3));
        QCOMPARE(p.data, QStringLiteral("0aff"));
        // The row holds just the number 9; the answer carries it as a full data rate text.
        QCOMPARE(p.dr, QStringLiteral("SF9 BW125 4/5"));
        QCOMPARE(p.gatewayId, QStringLiteral("AA555A0000000101"));
        QCOMPARE(p.freq, 868100000u);
        QCOMPARE(p.rssi, -97);
        QCOMPARE(p.snr, 7.5);
        QCOMPARE(p.fcnt, uint32_t(20 - k));
        QCOMPARE(p.type, QStringLiteral("UNCONFIRMED_DATA_UP"));
        QCOMPARE(p.packetStatus, QStringLiteral("SUCCESS"));
        QVERIFY(p.macData.isEmpty());
    }
    QCOMPARE(receiver.extras.last(), extra);

    // The information line with the handler's start and end times.
    static const QRegularExpression timesLine(QStringLiteral(
        R"(^INFO: \[[^\]]+\]\(.*getDeviceDataList.*:\d+\) - getDevicesData\[from socket\]: \[\d\d:\d\d:\d\d\.\d{3} \.\. \d\d:\d\d:\d\d\.\d{3}\]$)"));
    // Retried, since the log line need not be there yet when the answer is. Comparing the count
    // with 1 also catches a handler that logs its times twice.
    QTRY_COMPARE(collector.matching(QStringLiteral("getDevicesData[from socket]")).size(), 1);
    const QString line = collector.matching(QStringLiteral("getDevicesData[from socket]")).first();
    QVERIFY2(timesLine.match(line).hasMatch(), qPrintable(line));

    // An unknown device, or one whose value tries to widen the statement, finds nothing.
    for (const QString &eui : {devUnknown, QStringLiteral("X' OR '1'='1")}) {
        query.devEui = eui;
        // From row 0, so that an empty page cannot be put down to the offset of 20 used before.
        query.beginIndex = 0;
        DB::SDbGetDeviceDataResp none;
        QVERIFY(history(worker, query, none));
        QCOMPARE(none.devEui, eui);
        QCOMPARE(none.totalNum, 0u);
        QVERIFY(none.appEui.isEmpty());
        QVERIFY(none.packets.isEmpty());
    }
    // An empty answer could also come from a statement that failed; this rules that out for the
    // value with the quotes.
    QVERIFY(!collector.has(QStringLiteral("Invalid SQL request")));
}

void TestHistoryQueueHandlers::historyFilters()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    QVERIFY(insertDevice(db, devA, QStringLiteral("0102030405060708"), 30));
    const qint64 base = 1700000000000;
    QList<SPacket> packets;
    // Even numbers are uplinks, odd ones downlinks. Packets 0 to 3 are on port 0 with MAC
    // commands, 4 to 9 on port 5 without, and the spreading factor runs 7 to 12 and starts over at
    // packet 6. The counts expected below follow from this.
    for (int i = 0; i < 10; ++i)
        packets.append({devA, base + i * 1000, i % 2, i < 4 ? 0 : 5, 7 + i % 6, QByteArray::fromHex("0102"),
                        i < 4 ? QByteArray::fromHex("0603") : QByteArray()});
    QVERIFY(insertPackets(db, packets));

    // Both directions with MAC commands: every packet, MAC bytes as lower-case hex.
    SDbGetDeviceDataReq query;
    query.devEui = devA;
    // 2 stands for both directions, beside 0 for uplinks and 1 for downlinks.
    query.direction = 2;
    query.withMacCommands = true;
    DB::SDbGetDeviceDataResp resp;
    QVERIFY(history(worker, query, resp));
    QCOMPARE(resp.totalNum, 10u);
    QCOMPARE(resp.packets.size(), 10);
    QCOMPARE(resp.direction, 2);
    // Newest first, so the last entry is packet 0: spreading factor 7 with MAC bytes 0603.
    QCOMPARE(resp.packets.last().macData, QStringLiteral("0603"));
    QCOMPARE(resp.packets.last().dr, QStringLiteral("SF7 BW125 4/5"));
    QCOMPARE(resp.packets.first().ts, uint64_t(base + 9000));

    // Without MAC commands, port 0 is left out and macData stays empty.
    query.withMacCommands = false;
    QVERIFY(history(worker, query, resp));
    // Packets 4 to 9; the four on port 0 are gone.
    QCOMPARE(resp.totalNum, 6u);
    for (const auto &p : resp.packets) {
        QVERIFY(p.port != 0);
        QVERIFY(p.macData.isEmpty());
    }

    // Inclusive time bounds, each alone and both, with downlinks only and one port.
    query.direction = 1;
    query.withMacCommands = true;
    // Both bounds fall exactly on a downlink's time stamp. If they were exclusive, packet 5 alone
    // would be left instead of 3, 5 and 7.
    query.dateFrom = base + 3000;
    query.dateTo = base + 7000;
    QVERIFY(history(worker, query, resp));
    QCOMPARE(resp.totalNum, 3u);  // 3, 5, 7
    QCOMPARE(resp.packets.first().ts, uint64_t(base + 7000));
    QCOMPARE(resp.packets.last().ts, uint64_t(base + 3000));
    // Zero switches a bound off, so packet 9 joins the result.
    query.dateTo = 0;
    QVERIFY(history(worker, query, resp));
    QCOMPARE(resp.totalNum, 4u);  // 3, 5, 7, 9
    query.dateFrom = 0;
    query.dateTo = base + 3000;
    QVERIFY(history(worker, query, resp));
    QCOMPARE(resp.totalNum, 2u);  // 1, 3
    query.dateTo = 0;
    // The port counts once portSet is true. Of the downlinks 1, 3, 5, 7 and 9, the first two are
    // on port 0 and drop out.
    query.portSet = true;
    query.port = 5;
    QVERIFY(history(worker, query, resp));
    QCOMPARE(resp.totalNum, 3u);  // 5, 7, 9
    QCOMPARE(resp.packets.size(), 3);
    QVERIFY(!collector.has(QStringLiteral("Invalid SQL request")));
}

void TestHistoryQueueHandlers::queueListing()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    QVERIFY(insertDevice(db, devA, QString(), 30));
    QVERIFY(insertDevice(db, devB, QString(), 30));
    QVERIFY(insertQueued(db, devA, 1000, QStringLiteral("0a0b"), 10, 1, QStringLiteral("AA555A0000000101")));
    QVERIFY(insertQueued(db, devA, 2000, QStringLiteral("0c"), 11, 0, QString()));
    // Port 0 and an ack of 5 are there for the checks on the third item: the row must not be
    // filtered out by its port, and the ack must come back as 1.
    QVERIFY(insertQueued(db, devA, 3000, QStringLiteral("0302"), 0, 5, QString()));
    QVERIFY(insertQueued(db, devUnknown, 4000, QStringLiteral("ff"), 2, 0, QString()));

    // Nothing asked, or only unregistered devices: false and nothing listed.
    QPair<bool, DB::SDbDownlinkQueue> result;
    QVERIFY(listing(worker, {}, false, result));
    QVERIFY(!result.first);
    QVERIFY(result.second.entries.isEmpty());
    QVERIFY(listing(worker, {devUnknown}, false, result));
    QVERIFY(!result.first);
    QVERIFY(result.second.entries.isEmpty());
    // Registered but nothing queued: true and nothing listed.
    QVERIFY(listing(worker, {devB}, false, result));
    QVERIFY(result.first);
    QVERIFY(result.second.entries.isEmpty());

    // Asked in lower case, listed under the stored upper-case EUI, rows of every port.
    QVERIFY(listing(worker, {devA.toLower(), devUnknown, QStringLiteral("X' OR '1'='1")}, false, result));
    QVERIFY(result.first);
    // The unregistered device does have a queued row, yet naming it beside a registered one
    // neither lists it nor spoils the answer.
    QCOMPARE(result.second.entries.keys(), QStringList{devA});
    const DB::SDbDownlinkQueueEntry entry = result.second.entries.value(devA);
    QCOMPARE(entry.devEui, devA);
    QCOMPARE(entry.items.size(), 3);
    QCOMPARE(entry.items.at(0).ts, 1000u);
    QCOMPARE(entry.items.at(0).data, QStringLiteral("0a0b"));
    QCOMPARE(entry.items.at(0).port, uint16_t(10));
    QCOMPARE(entry.items.at(0).ack, 1);
    QCOMPARE(entry.items.at(0).gatewayId, QStringLiteral("AA555A0000000101"));
    QCOMPARE(entry.items.at(1).gatewayId, QString());
    QCOMPARE(entry.items.at(2).port, uint16_t(0));
    QCOMPARE(entry.items.at(2).ack, 1);  // any non-zero value
    QCOMPARE(receiver.extras.last(), extra);

    // Every device's queue, registered or not.
    QVERIFY(listing(worker, {}, true, result));
    QVERIFY(result.first);
    // devB is registered but has nothing queued, so it gets no entry, while the unregistered
    // device now does.
    QCOMPARE(result.second.entries.keys(), (QStringList{devA, devUnknown}));
    QCOMPARE(result.second.entries.value(devUnknown).items.size(), 1);
    QVERIFY(!collector.has(QStringLiteral("Invalid SQL request")));
}

void TestHistoryQueueHandlers::queueDeletion()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    QVERIFY(insertDevice(db, devA, QString(), 30));
    QVERIFY(insertDevice(db, devB, QString(), 30));
    // Both devices get the same time stamps, so a row is told apart by device and time stamp
    // together.
    for (qint64 ts : {1000, 2000, 3000}) {
        QVERIFY(insertQueued(db, devA, ts, QStringLiteral("01"), 1, 0, QString()));
        QVERIFY(insertQueued(db, devB, ts, QStringLiteral("02"), 1, 0, QString()));
    }
    // Shares time stamp 1000 with a row of devB that is deleted below. A deletion by time stamp
    // alone would take this row too.
    QVERIFY(insertQueued(db, devUnknown, 1000, QStringLiteral("03"), 1, 0, QString()));

    // "Empty input" cases answer false and delete nothing.
    QPair<bool, QStringList> result;
    QVERIFY(manage(worker, SDbManageDownlinkQueue(), result));
    QVERIFY(!result.first);
    QVERIFY(result.second.isEmpty());
    QTRY_VERIFY(collector.has(QStringLiteral("Empty input - 1")));
    QVERIFY(collector.matching(QStringLiteral("Empty input - 1")).first().startsWith(QStringLiteral("WARN: [")));

    SDbManageDownlinkQueue onlyUnknown;
    // The third argument asks for the whole queue, so the request is not empty in itself; it
    // becomes so once the unregistered device is dropped.
    onlyUnknown.append(devUnknown, 0, true, QVariant(), QVariant());
    QVERIFY(manage(worker, onlyUnknown, result));
    QVERIFY(!result.first);
    QVERIFY(result.second.isEmpty());
    QTRY_VERIFY(collector.has(QStringLiteral("Empty input - 2")));

    SDbManageDownlinkQueue nothingToDelete;
    // Inserted directly to get an entry for a registered device with neither the whole-queue flag
    // nor a time stamp. The answer is false but still names the device.
    nothingToDelete.entries.insert(devA, SDbManageDownlinkQueueItem{devA, 0, false, {}});
    QVERIFY(manage(worker, nothingToDelete, result));
    QVERIFY(!result.first);
    QCOMPARE(result.second, QStringList{devA});
    QTRY_VERIFY(collector.has(QStringLiteral("Empty input - 3")));
    QCOMPARE(queuedTimes(db, devA).size(), 3);

    // Two rows of B by time stamp, the whole queue of A; the unregistered device is dropped.
    SDbManageDownlinkQueue value;
    // Two calls for one device must add up: afterwards only 2000 is left of devB's 1000, 2000 and
    // 3000.
    value.append(devB, 0, false, QVariant(1000), QVariant());
    value.append(devB, 0, false, QVariant(3000), QVariant());
    value.append(devA, 0, true, QVariant(), QVariant());
    value.append(devUnknown, 0, true, QVariant(), QVariant());
    QVERIFY(manage(worker, value, result));
    QVERIFY(result.first);
    // Each device appears once, in ascending order, although devB was added first and twice.
    QCOMPARE(result.second, (QStringList{devA, devB}));
    QCOMPARE(receiver.extras.last(), extra);
    QVERIFY(queuedTimes(db, devA).isEmpty());
    QCOMPARE(queuedTimes(db, devB), QList<qint64>{2000});
    QCOMPARE(queuedTimes(db, devUnknown), QList<qint64>{1000});

    // A time stamp that matches no row still succeeds.
    SDbManageDownlinkQueue noMatch;
    // Were this text to become part of the statement, its condition would hold for any row. That
    // row 2000 survives shows it is compared as a value.
    noMatch.append(devB, 0, false, QVariant(QStringLiteral("1) OR (1=1")), QVariant());
    QVERIFY(manage(worker, noMatch, result));
    QVERIFY(result.first);
    QCOMPARE(queuedTimes(db, devB), QList<qint64>{2000});
    QVERIFY(!collector.has(QStringLiteral("Invalid SQL request")));
}

void TestHistoryQueueHandlers::purgeAndDefragment()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    const QString d1 = QStringLiteral("00000000000000D1");
    const QString d365 = QStringLiteral("000000000000D365");
    // Storage periods just outside the range that is purged: 0, -1 and 366 days keep everything,
    // whereas 1 and 365 are the outermost values that delete.
    const QStringList keepers = {QStringLiteral("00000000000000E0"), QStringLiteral("00000000000000E1"),
                                 QStringLiteral("0000000000000366")};
    QVERIFY(insertDevice(db, d1, QString(), 1));
    QVERIFY(insertDevice(db, d365, QString(), 365));
    QVERIFY(insertDevice(db, keepers.at(0), QString(), 0));
    QVERIFY(insertDevice(db, keepers.at(1), QString(), -1));
    QVERIFY(insertDevice(db, keepers.at(2), QString(), 366));
    const QString emptyEui = QStringLiteral("");
    // A null QString would be bound as SQL NULL, and that case has its own device just below.
    QVERIFY(!emptyEui.isNull());
    QVERIFY(insertDevice(db, emptyEui, QString(), 1));
    QVERIFY(insertDevice(db, QVariant(QMetaType(QMetaType::QString)), QString(), 1));

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The ages lie on both sides of each limit. The worker reads the clock later than this test
    // does, so the one-day limit has a minute of slack each way. For 1 day the first five ages go
    // and two stay; for 365 days the first two go and five stay.
    const QList<qint64> ages = {400 * dayMs, 366 * dayMs, 364 * dayMs, 2 * dayMs, dayMs + 60000, dayMs - 60000, 60000};
    QList<SPacket> packets;
    for (const QString &dev : QStringList{d1, d365, keepers.at(0), keepers.at(1), keepers.at(2), emptyEui,
                                          devUnknown})
        for (qint64 age : ages)
            packets.append({dev, now - age, 0, 1, 7, QByteArray::fromHex("01"), {}});
    QVERIFY(insertPackets(db, packets));

    // No receiver and no slot name: nothing is answered, so the end of a run is recognised by its
    // log line.
    auto run = [&](bool defragment) {
        sendRequest(worker, DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                                    DB_UNI::DbReq_startOptimizeDatabase, {defragment}, {}));
    };
    run(false);
    QTRY_VERIFY(collector.has(QStringLiteral("Database optimization ended!")));
    QCOMPARE(times(db, d1), (QList<qint64>{now - (dayMs - 60000), now - 60000}));
    QCOMPARE(times(db, d365).size(), 5);  // 364 days and younger
    QCOMPARE(times(db, d365).first(), now - 364 * dayMs);
    for (const QString &dev : keepers + QStringList{emptyEui, devUnknown})
        QCOMPARE(times(db, dev).size(), ages.size());

    QCOMPARE(collector.matching(QStringLiteral("Database optimization started!  Stay Awhile and Wait")).size(), 1);
    const QStringList info = collector.matching(QStringLiteral("OPTIMIZE_DB_INFO: for device ["));
    // One line per device that lost packets, here d1 and d365; the devices that keep everything
    // are not mentioned.
    QCOMPARE(info.size(), 2);
    static const QRegularExpression d1Line(
        QStringLiteral(R"(OPTIMIZE_DB_INFO: for device \[00000000000000D1\] has been deleted \[5\] data packets\. )"
                       R"(Days\[1\], CurTs\[(\d+)\], MinTs\[(\d+)\]$)"));
    bool seenD1 = false;
    for (const QString &line : info) {
        QVERIFY2(line.startsWith(QStringLiteral("INFO: [")), qPrintable(line));
        const auto m = d1Line.match(line);
        if (m.hasMatch()) {
            seenD1 = true;
            // MinTs is the oldest time stamp kept: the current time less the storage period, 1 *
            // 86400000 ms for this device.
            QCOMPARE(m.captured(1).toLongLong() - m.captured(2).toLongLong(), dayMs);
        }
    }
    // Without this flag, a line for d1 that did not fit the pattern would pass the loop unnoticed.
    QVERIFY2(seenD1, qPrintable(info.join('\n')));
    QVERIFY(!collector.has(QStringLiteral("Database defragmentation")));

    // Defragmentation: the statements of the dialect all succeed; one closing line.
    collector.clear();
    // The collector was cleared first, so the lines found from here on belong to this run, which
    // purges again before it defragments.
    run(true);
    QTRY_VERIFY(collector.has(QStringLiteral("Database defragmentation ended!")));
    // Negative check: a short bounded wait for a stray second line.
    QTest::qWait(100);
    QCOMPARE(collector.matching(QStringLiteral("Database defragmentation started! Stay Awhile and Wait")).size(), 1);
    QCOMPARE(collector.matching(QStringLiteral("Database defragmentation ended!")).size(), 1);
    QVERIFY2(!collector.has(QStringLiteral("Invalid SQL request")),
             qPrintable(collector.matching(QStringLiteral("Invalid SQL request")).join('\n')));
    const QStringList lines = collector.matching(QStringLiteral("Database"));
    // indexOf() takes a pattern that must match the entire line, hence the leading .* for the
    // prefix of the log line.
    QVERIFY(lines.indexOf(QRegularExpression(QStringLiteral(".*Database optimization ended!$"))) <
            lines.indexOf(QRegularExpression(QStringLiteral(".*Database defragmentation started!.*"))));
    QCOMPARE(worker->getConnectionState(), DB_UNI::DbState_connected);
}

// Pages freed by another writer between two steps of SQLite's stepped defragmentation must not
// read as a step that gave nothing back: the file is still shrunk to the end.
void TestHistoryQueueHandlers::defragmentationOutlastsOtherWrites()
{
    // Called directly instead of through ZTEST_BACKEND, which would fetch a backend column this
    // test does not have; the scope guard below does the macro's tear-down.
    if (!fixture.setUp(QStringLiteral("SQLITE")))
        QFAIL("no SQLite settings");
    auto tearDown = qScopeGuard([&] { fixture.tearDown(); });
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    QSqlQuery q(db);
    // BEGIN IMMEDIATE then fails at once when the worker holds the write lock, and the loop below
    // can try again at its own pace.
    QVERIFY(q.exec(QStringLiteral("PRAGMA busy_timeout=0;")));
    QVERIFY(insertDevice(db, devA, QString(), 1));
    // About 20 MB of expired packets for the purge, and 20 MB of rows the other writer deletes.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // 50000 rows of 400 bytes make the 20 MB, once for the packets and once for the spare table.
    const QByteArray payload(400, 'x');
    QList<SPacket> packets;
    for (int i = 0; i < 50000; ++i)
        packets.append({devA, now - 10 * dayMs - i, 0, 1, 7, payload, {}});
    QVERIFY(insertPackets(db, packets));
    QVERIFY(q.exec(QStringLiteral("CREATE TABLE spare (id INTEGER PRIMARY KEY, b BLOB);")));
    QVERIFY(db.transaction());
    QVERIFY(q.prepare(QStringLiteral("INSERT INTO spare (b) VALUES (?);")));
    for (int i = 0; i < 50000; ++i) {
        q.addBindValue(payload);
        QVERIFY(q.exec());
    }
    QVERIFY(db.commit());
    // Gives -1 when the value cannot be read, which none of the checks below accepts as a good
    // result.
    auto pragma = [&](const QString &name) {
        QSqlQuery p(db);
        return p.exec(QStringLiteral("PRAGMA %1;").arg(name)) && p.next() ? p.value(0).toLongLong() : -1;
    };
    // 2 is SQLite's incremental mode: freed pages stay on the free list until they are asked for
    // in steps. Without it there would be no steps to write between.
    QCOMPARE(pragma(QStringLiteral("auto_vacuum")), 2);

    // Not waited for: the worker runs the whole maintenance in this call.
    const DB_UNI::SDbRequstParams optimize(nullptr, QString(), Qt::QueuedConnection,
                                           DB_UNI::DbReq_startOptimizeDatabase, {true}, {});
    // sendRequest() would block until the maintenance is over and leave no moment for the other
    // write. The request is captured by value, as the call runs later in the worker's thread.
    QMetaObject::invokeMethod(worker, [worker, optimize]() { worker->makeRequest(optimize); }, Qt::QueuedConnection);
    // Between two steps (the writer lock is free only there) the spare rows go, while the
    // defragmentation still has many pages to give back.
    qint64 leftThen = -1;
    qint64 freedByOther = 0;
    QElapsedTimer trying;
    trying.start();
    // Ends in one of three ways: the write lock was obtained once, the defragmentation finished
    // first, or a minute passed.
    while (trying.elapsed() < 60000 && !collector.has(QStringLiteral("Database defragmentation ended!"))) {
        // The log line is checked first so that the lock is not taken during the purge, when the
        // pages to give back are not yet free.
        if (!collector.has(QStringLiteral("Database defragmentation started!")) ||
            !q.exec(QStringLiteral("BEGIN IMMEDIATE;"))) {
            QThread::usleep(200);
            continue;
        }
        // Read inside the write transaction, so the worker cannot change the free list between
        // this count and the deletion.
        leftThen = pragma(QStringLiteral("freelist_count"));
        if (leftThen >= 1000) {
            QVERIFY(q.exec(QStringLiteral("DELETE FROM spare;")));
            freedByOther = pragma(QStringLiteral("freelist_count")) - leftThen;
        }
        // Commits even when nothing was deleted, because the worker needs the write lock for its
        // next step.
        QVERIFY(q.exec(QStringLiteral("COMMIT;")));
        break;
    }
    qInfo() << "free pages when the other write came:" << leftThen << "after" << trying.elapsed() << "ms";
    // Also covers -1, when the lock was never obtained. The case under test did not arise then, so
    // the run is skipped rather than failed.
    if (leftThen < 1000)
        QSKIP("The defragmentation was almost done before the other write could come in");
    // Makes sure the disturbance was real: the deletion must have added a good number of pages to
    // the free list.
    QVERIFY2(freedByOther > 1000, qPrintable(QString::number(freedByOther)));
    // The rest of the defragmentation takes as long as the disk makes it: waited for while it gives
    // pages back.
    const SProgressOutcome rest = waitWhileProgressing(
        [&] { return collector.has(QStringLiteral("Database defragmentation ended!")); },
        [&] { return QString::number(pragma(QStringLiteral("freelist_count"))); }, {60000, 180000, 500});
    QVERIFY2(rest.done, qPrintable(rest.verdict()));
    // The pages freed by the purge and those freed by the other writer must both have been given
    // back.
    QCOMPARE(pragma(QStringLiteral("freelist_count")), 0);
    QCOMPARE(collector.matching(QStringLiteral("Database defragmentation ended!")).size(), 1);
}

// Supplies main() with an application object, which the queued answers need for their event loop.
// The moc file is included after it because the Q_OBJECT classes are defined in this .cpp.
QTEST_MAIN(TestHistoryQueueHandlers)
#include "tst_history_queue_handlers.moc"
