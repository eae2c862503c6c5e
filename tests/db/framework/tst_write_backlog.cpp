// The writes that wait in memory while the database takes none: their order, the replacing of older
// values, the memory budget (the oldest droppable rows go, counted by kind; counters never by age;
// once what is never dropped fills it, joins and users' writes are refused and the memory stays
// within it), link samples a try took out and the queue's bound cancelled (the outage's drops), the
// lines, and what one uplink costs there with the server's own request kinds.
#include "db_test_support.h"

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "common/session_records.h"
#include "db/framework/write_backlog.h"
#include "db/requests/custom_db_pool.h"
#include "db/requests/network/device_copies.h"
#include "db/requests/network/network_records.h"
#include "db/requests/request_types.h"

#include <QTemporaryDir>
#include <QtTest>

#include <malloc.h>

namespace {

// Test kinds: 1 a counter of args[0] (absolute value args[1], optional extra args[2] kept from
// the older one), 2 a row (droppable, an uplink's when args[1] is true), 3 a queue deletion.
class CTestKinds : public CWriteBacklogKinds
{
public:
    SDbReplaceKey replaceKey(const DB_UNI::SDbRequstParams &r) const override
    {
        return r.reqType == 1 ? SDbReplaceKey{1, r.args.value(0).toULongLong()} : SDbReplaceKey();
    }
    void mergeReplaced(DB_UNI::SDbRequstParams &newer, const DB_UNI::SDbRequstParams &older) const override
    {
        if (!newer.args.value(2).isValid() && older.args.value(2).isValid()) {
            while (newer.args.size() < 3)
                newer.args.append(QVariant());
            newer.args[2] = older.args.value(2);
        }
    }
    const char *droppableKind(const DB_UNI::SDbRequstParams &r) const override
    {
        if (r.reqType != 2)
            return nullptr;
        return r.args.value(1).toBool() ? "uplink rows" : "downlink rows";
    }
    bool isUplinkRow(const DB_UNI::SDbRequstParams &r) const override
    {
        return r.reqType == 2 && r.args.value(1).toBool();
    }
    qint64 requestBytes(const DB_UNI::SDbRequstParams &) const override { return 100; }
};

DB_UNI::SDbRequstParams request(int kind, const QVariantList &args)
{
    return DB_UNI::SDbRequstParams(nullptr, QString(), 0, kind, args, {});
}

CWriteBacklog::SEntry entry(qint64 seq, int kind, const QVariantList &args, quint64 lane = 7)
{
    CWriteBacklog::SEntry e;
    e.request = request(kind, args);
    e.seq = seq;
    e.laneCount = 1;
    e.lanes[0] = {SDbLaneKey::Device, lane};
    return e;
}

QList<int> seqsOf(const QList<CWriteBacklog::SEntry> &entries)
{
    QList<int> out;
    for (const auto &e : entries)
        out << int(e.seq);
    return out;
}

// The state running the writes in order leaves: counter values and extras by id, rows stored.
struct SState
{
    QMap<qulonglong, QPair<int, int>> counters;
    QList<int> rows;
    void run(const DB_UNI::SDbRequstParams &r)
    {
        if (r.reqType == 1) {
            auto &c = counters[r.args.value(0).toULongLong()];
            c.first = r.args.value(1).toInt();
            if (r.args.value(2).isValid())
                c.second = r.args.value(2).toInt();
        } else if (r.reqType == 2) {
            rows << r.args.value(0).toInt();
        }
    }
    bool operator==(const SState &o) const { return counters == o.counters && rows == o.rows; }
};

// The server's pool with its backlog kinds in reach.
class CServerKinds : public CCustomDbGroupConnectionHandler
{
public:
    CServerKinds() : CCustomDbGroupConnectionHandler(DB_UNI::SDbGroupConnectionInfo()) {}
    const CWriteBacklogKinds &kinds() const { return *this; }
};

// Slots of the shapes a join's and a user's requests are answered with (never called here).
class CRequester : public QObject
{
    Q_OBJECT
public slots:
    void allocated(bool, uint32_t, QVariantList) {}
    void stored(bool, QVariantList) {}
    void gateways(QStringList, QVariantList) {}
    void looked(bool, DB::SDbDevValidResponse, QVariantList) {}
};

// A test pool whose link samples wait in the backlog while writes fail, and whose lookups open
// uplinks, on the server's lanes.
class COutagePool : public CTestDbPool
{
public:
    using CTestDbPool::CTestDbPool;

protected:
    int requestLanes(const DB_UNI::SDbRequstParams &r, SDbLaneKey *keys) const override
    {
        const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(r.reqType);
        return kind && kind->lanes ? kind->lanes(r, keys) : 0;
    }
    quint64 uplinkKey(const DB_UNI::SDbRequstParams &r) const override
    {
        const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(r.reqType);
        return kind && kind->uplinkKey ? kind->uplinkKey(r) : 0;
    }
    bool dispensable(const DB_UNI::SDbRequstParams &r) const override
    {
        return r.reqType == DB_UNI::DbReq_updateCoverageMap;
    }
    bool heldInBacklog(const DB_UNI::SDbRequstParams &r) const override
    {
        return r.reqType == DB_UNI::DbReq_updateCoverageMap;
    }
    const char *droppableKind(const DB_UNI::SDbRequstParams &r) const override
    {
        return r.reqType == DB_UNI::DbReq_updateCoverageMap ? "link samples" : nullptr;
    }
};

QStringList linesOf(const QSignalSpy &spy, const QString &part)
{
    QStringList out;
    for (const QList<QVariant> &signal : spy)
        if (signal.value(0).toString().contains(part))
            out << signal.value(0).toString();
    return out;
}

}  // namespace

class TestWriteBacklog : public QObject
{
    Q_OBJECT
private slots:
    void keepsOrder();
    void replacingKeepsTheFinalState();
    void budgetDropsOldestRowsOnly();
    void neverDroppedWithinBudget();
    void fullBudgetRefusesJoinsAndUsers();
    void joinStormKeepsCountersAndCopies();
    void cancelledWriteLeavesCopy();
    void cancelledSamplesAreOutageDrops();
    void lines();
    void serverKinds();
    void bytesPerUplink();
};

void TestWriteBacklog::keepsOrder()
{
    CTestKinds kinds;
    CWriteBacklog b(kinds);
    b.append(entry(10, 3, {1}));
    b.append(entry(11, 2, {2, true}, 8));
    b.append(entry(12, 3, {3}));
    // Handed back: before everything, in their order.
    b.prepend({entry(-2, 3, {4}), entry(-1, 2, {5, false}, 8)});
    QList<DB_UNI::SDbRequstParams> lane7;
    b.appendWritesOf({SDbLaneKey::Device, 7}, lane7);
    QCOMPARE(lane7.size(), 3);
    QCOMPARE(lane7.at(0).args.value(0).toInt(), 4);
    QCOMPARE(lane7.at(1).args.value(0).toInt(), 1);
    QCOMPARE(lane7.at(2).args.value(0).toInt(), 3);
    QVERIFY(b.hasLane({SDbLaneKey::Device, 8}));
    QVERIFY(!b.hasLane({SDbLaneKey::Device, 9}));
    QCOMPARE(b.uplinkRows(), 1);
    QCOMPARE(seqsOf(b.takeHead(2)), (QList<int>{-2, -1}));
    QCOMPARE(seqsOf(b.takeHead(10)), (QList<int>{10, 11, 12}));
    QVERIFY(b.isEmpty());
    QVERIFY(!b.hasLane({SDbLaneKey::Device, 7}));
    QCOMPARE(b.bytesUsed(), 0);
    QCOMPARE(b.uplinkRows(), 0);
}

void TestWriteBacklog::replacingKeepsTheFinalState()
{
    CTestKinds kinds;
    CWriteBacklog b(kinds);
    b.outageBegins(0);
    QList<DB_UNI::SDbRequstParams> all;
    qint64 seq = 1;
    const auto add = [&](int kind, const QVariantList &args) {
        all << request(kind, args);
        b.append(entry(seq++, kind, args));
    };
    add(1, {1, 5, 100});  // with an extra the later ones do not carry
    add(2, {1, true});
    add(1, {2, 1});
    add(1, {1, 6});
    add(2, {2, true});
    add(1, {1, 7});
    add(1, {2, 2, 300});
    // Handed back: an older value of a key that waits already.
    all.prepend(request(1, {2, 0, 200}));
    b.prepend({entry(-1, 1, {2, 0, 200})});

    SState direct;
    for (const auto &r : all)
        direct.run(r);
    SState replaced;
    QList<CWriteBacklog::SEntry> left = b.takeHead(100);
    for (const auto &e : left)
        replaced.run(e.request);
    QCOMPARE(replaced.counters, direct.counters);
    QCOMPARE(replaced.rows, direct.rows);
    QCOMPARE(replaced.counters.value(1), qMakePair(7, 100));
    // One counter per key and the two rows are left.
    QCOMPARE(left.size(), 4);
    QCOMPARE(b.waitedCount(), 7);
    QCOMPARE(b.replacedCount(), 4);
}

void TestWriteBacklog::budgetDropsOldestRowsOnly()
{
    CTestKinds kinds;
    CWriteBacklog b(kinds);
    b.outageBegins(0);
    b.setBudget(1000);  // ten entries of the test kinds
    qint64 seq = 1;
    for (int i = 0; i < 6; ++i) {
        b.append(entry(seq++, 3, {i}));            // queue deletions
        b.append(entry(seq++, 2, {i, i % 2 == 0}));  // rows, uplinks and downlinks in turn
    }
    QCOMPARE(b.bytesUsed(), 1000);
    QCOMPARE(b.droppedCount(), 2);
    QCOMPARE(b.droppedByKind().value(QStringLiteral("uplink rows")), 1);
    QCOMPARE(b.droppedByKind().value(QStringLiteral("downlink rows")), 1);
    // What is never dropped by age takes the room of the rows; a row that comes then is dropped
    // at once.
    for (int i = 0; i < 4; ++i)
        b.append(entry(seq++, 3, {100 + i}));
    QCOMPARE(b.droppedCount(), 6);
    QCOMPARE(b.bytesUsed(), 1000);
    b.append(entry(seq++, 2, {50, true}));
    QCOMPARE(b.droppedByKind().value(QStringLiteral("uplink rows")), 4);
    QList<int> deletions;
    QList<int> rows;
    for (const auto &e : b.takeHead(1000))
        (e.request.reqType == 3 ? deletions : rows) << e.request.args.value(0).toInt();
    QCOMPARE(deletions.size(), 10);
    QCOMPARE(rows, QList<int>());
}

void TestWriteBacklog::neverDroppedWithinBudget()
{
    CTestKinds kinds;
    CWriteBacklog b(kinds);
    b.outageBegins(0);
    b.setBudget(1000);  // ten entries of the test kinds
    qint64 seq = 1;
    // Counters of ten things fill it; rows come between them and go first.
    for (int i = 0; i < 10; ++i) {
        b.append(entry(seq++, 1, {i, 1}));
        b.append(entry(seq++, 2, {i, true}));
    }
    QCOMPARE(b.bytesUsed(), 1000);
    QCOMPARE(b.droppedByKind().value(QStringLiteral("uplink rows")), 10);
    // A newer value of a counter that waits takes its place: nothing grows, nothing is lost.
    b.append(entry(seq++, 1, {3, 7}));
    QCOMPARE(b.bytesUsed(), 1000);
    // Past the budget, what is never dropped by age and would add more is dropped as it comes,
    // counted under its kind's name; the memory stays within the budget.
    for (int i = 0; i < 20; ++i) {
        b.append(entry(seq++, 3, {200 + i}));
        b.append(entry(seq++, 1, {100 + i, 1}));
        QVERIFY2(b.bytesUsed() <= b.budget(), qPrintable(QString::number(b.bytesUsed())));
    }
    QCOMPARE(b.droppedByKind().value(QStringLiteral("3")), 20);
    QCOMPARE(b.droppedByKind().value(QStringLiteral("1")), 20);
    QCOMPARE(b.size(), 10);
    SState state;
    for (const auto &e : b.takeHead(100))
        state.run(e.request);
    QCOMPARE(state.counters.size(), 10);
    QCOMPARE(state.counters.value(3).first, 7);
}

// The server's pool, writes failing, a budget of 4 KiB: the joins' sessions fill it (never
// dropped; their address allocations only read meanwhile); then further joins and users' writes
// are refused at the door, the memory stays within the budget and one entry, and the line counts
// what was refused.
void TestWriteBacklog::fullBudgetRefusesJoinsAndUsers()
{
    const int period = CDbAbstractGroupConnectionHandler::writeFailureSummaryMs;
    const auto restore = qScopeGuard([period] { CDbAbstractGroupConnectionHandler::writeFailureSummaryMs = period; });
    CDbAbstractGroupConnectionHandler::writeFailureSummaryMs = 0;
    CServerKinds pool;
    CRequester requester;
    QSignalSpy lines(&pool, &DB_UNI::CCommonDbClass::logMessage);
    pool.setWriteBudget(4096);
    pool.writesFailing(QStringLiteral("the disk is full"));
    constexpr int joins = 40;
    qint64 waiting = 0;
    for (int i = 0; i < joins; ++i) {
        const QString eui = QStringLiteral("00000000000041%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
        QVERIFY(pool.makeRequest(DB_UNI::SDbRequstParams(&requester, QStringLiteral("allocated"), Qt::QueuedConnection,
                                                         DB_UNI::DbReq_getUniqueDeviceAddresOtaa, {1u, eui}, {})));
        SDbDevRegisterOTAARequest session;
        session.devEui = QByteArray::fromHex(eui.toLatin1());
        session.devAddress = 0x02000000u + uint32_t(i);
        QVERIFY(pool.makeRequest(DB_UNI::SDbRequstParams(&requester, QStringLiteral("stored"), Qt::QueuedConnection,
                                                         DB_UNI::DbReq_updateDeviceOtaaParameters,
                                                         {QVariant::fromValue(session)}, {})));
        waiting = qMax(waiting, pool.writesInMemory());
    }
    const QVariantList gateway{QVariant::fromValue(SDbGatewayParams())};
    QVERIFY(pool.makeRequest(DB_UNI::SDbRequstParams(&requester, QStringLiteral("gateways"), Qt::QueuedConnection,
                                                     DB_UNI::DbReq_manageGatewayList, QVariantList{QVariant(gateway)},
                                                     {})));
    // Some joins fit, most did not.
    QVERIFY2(waiting > 2 && waiting < joins, qPrintable(QString::number(waiting)));
    QCOMPARE(pool.writesInMemory(), waiting);
    pool.writesFailing(QStringLiteral("the disk is full"));
    const QStringList still = linesOf(lines, QStringLiteral("Writes to the database still fail"));
    QCOMPARE(still.size(), 1);
    const QRegularExpression refused(
        QStringLiteral("refused since the last line as the memory budget is full: joins (\\d+), users' writes 1; "));
    const QRegularExpressionMatch m = refused.match(still.first());
    QVERIFY2(m.hasMatch(), qPrintable(still.first()));
    QCOMPARE(m.captured(1).toLongLong() + waiting, qint64(joins));
}

// The budget full of join sessions: a device's own join refused at the door never reaches the
// server's copy (the device keeps the session it has), and its downlink counter, which comes after,
// waits in memory to be stored (never dropped, so no counter is used twice once the outage is over)
// and is what the copy answers meanwhile.
void TestWriteBacklog::joinStormKeepsCountersAndCopies()
{
    DB::CDeviceCopies &copies = DB::CDeviceCopies::instance();
    copies.clear();
    const auto clearCopies = qScopeGuard([&copies] { copies.clear(); });
    CServerKinds pool;
    CRequester requester;
    pool.setWriteBudget(4096);
    pool.writesFailing(QStringLiteral("the disk is full"));

    const QString eui = QStringLiteral("0000000000004300");
    constexpr uint32_t address = 0x02100001;
    DB::SDeviceSessionRow row;
    row.devEui = QByteArray::fromHex(eui.toLatin1());
    row.otaaAddress = address;
    row.otaaAppsKey = QByteArray(16, 'a');
    row.otaaNwksKey = QByteArray(16, 'n');
    row.fcntUp = 7;
    row.fcntDown = 20;
    copies.storeSession(row, copies.writeMark(), {});

    const auto join = [&](const QString &joining, uint32_t joinAddress) {
        SDbDevRegisterOTAARequest session;
        session.devEui = QByteArray::fromHex(joining.toLatin1());
        session.devAddress = joinAddress;
        session.appsKey = QByteArray(16, 'A');
        session.nwksKey = QByteArray(16, 'N');
        return pool.makeRequest(DB_UNI::SDbRequstParams(&requester, QStringLiteral("stored"), Qt::QueuedConnection,
                                                        DB_UNI::DbReq_updateDeviceOtaaParameters,
                                                        {QVariant::fromValue(session)}, {}));
    };
    // The storm: sessions fill the budget, the joins after them are refused.
    qint64 waiting = -1;
    for (int i = 1; i < 60 && pool.writesInMemory() > waiting; ++i) {
        waiting = pool.writesInMemory();
        QVERIFY(join(QStringLiteral("00000000000043%1").arg(i, 2, 16, QLatin1Char('0')).toUpper(), 0x02200000u + uint32_t(i)));
    }
    QCOMPARE(pool.writesInMemory(), waiting);

    // The device's join is refused too: the copy still finds it at the address it keeps.
    constexpr uint32_t refusedAddress = 0x02300001;
    QVERIFY(join(eui, refusedAddress));
    QCOMPARE(pool.writesInMemory(), waiting);
    DB::SDeviceSessionRow copied;
    QVERIFY(!copies.sessionRow(refusedAddress, copied));
    QVERIFY(copies.sessionRow(address, copied));
    QCOMPARE(copied.otaaAppsKey, row.otaaAppsKey);

    // A downlink went out with counter 21: its counter waits, and the copy answers it.
    QVERIFY(pool.makeRequest(DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                                     DB_UNI::DbReq_updateDeviceDownCounter, {eui, 21u, address}, {})));
    QCOMPARE(pool.writesInMemory(), waiting + 1);
    SDbLaneKey lane;
    QVERIFY(DB_UNI::deviceLane(eui, lane));
    const QList<DB_UNI::SDbRequstParams> counters = pool.waitingWritesOf(lane);
    QCOMPARE(counters.size(), 1);
    QCOMPARE(counters.at(0).reqType, int(DB_UNI::DbReq_updateDeviceDownCounter));
    QCOMPARE(counters.at(0).args.value(1).toUInt(), 21u);
    QVERIFY(copies.sessionRow(address, copied));
    QCOMPARE(copied.fcntDown, 21u);
    // A newer one takes its place: one counter per device waits at most.
    QVERIFY(pool.makeRequest(DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                                     DB_UNI::DbReq_updateDeviceDownCounter, {eui, 22u, address}, {})));
    QCOMPARE(pool.writesInMemory(), waiting + 1);
    QCOMPARE(pool.waitingWritesOf(lane).value(0).args.value(1).toUInt(), 22u);
}

// A device's counter the pool took and then cancels at the queue's bound (no outage: the oldest
// admitted request goes) will never be stored: the copy no longer answers for the device.
void TestWriteBacklog::cancelledWriteLeavesCopy()
{
    DB::CDeviceCopies &copies = DB::CDeviceCopies::instance();
    copies.clear();
    const auto clearCopies = qScopeGuard([&copies] { copies.clear(); });
    CServerKinds pool;
    const QString eui = QStringLiteral("0000000000004400");
    constexpr uint32_t address = 0x02400001;
    DB::SDeviceSessionRow row;
    row.devEui = QByteArray::fromHex(eui.toLatin1());
    row.otaaAddress = address;
    row.otaaAppsKey = QByteArray(16, 'a');
    row.otaaNwksKey = QByteArray(16, 'n');
    row.fcntDown = 20;
    copies.storeSession(row, copies.writeMark(), {});

    QVERIFY(pool.makeRequest(DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                                     DB_UNI::DbReq_updateDeviceDownCounter, {eui, 21u, address}, {})));
    DB::SDeviceSessionRow copied;
    QVERIFY(copies.sessionRow(address, copied));
    QCOMPARE(copied.fcntDown, 21u);
    // Gateways' silences fill the queue (the pool runs nothing) past its bound.
    for (int i = 0; i < CDbAbstractGroupConnectionHandler::maxQueueSize; ++i)
        QVERIFY(pool.makeRequest(DB_UNI::SDbRequstParams(
            nullptr, QString(), Qt::QueuedConnection, DB_UNI::DbReq_gatewayIsInactive,
            {QStringLiteral("00000000000045%1").arg(i % 256, 2, 16, QLatin1Char('0')).toUpper(), qint64(0)}, {})));
    QCOMPARE(pool.cancelledAtBoundByKind().value(DB_UNI::DbReq_updateDeviceDownCounter), 1);
    QVERIFY(!copies.sessionRow(address, copied));
    QCOMPARE(copies.size(), 0);
}

// A try took link samples out of the backlog, and the queue, past its bound by less than what
// admitted uplinks are owed, cancels them as spare work: they are the outage's drops, said in its
// line, not samples turned away at the queue.
void TestWriteBacklog::cancelledSamplesAreOutageDrops()
{
    const int retry = CDbAbstractGroupConnectionHandler::writeRetryMs;
    const int period = CDbAbstractGroupConnectionHandler::writeFailureSummaryMs;
    const auto restore = qScopeGuard([retry, period] {
        CDbAbstractGroupConnectionHandler::writeRetryMs = retry;
        CDbAbstractGroupConnectionHandler::writeFailureSummaryMs = period;
    });
    // The tries are made by hand.
    CDbAbstractGroupConnectionHandler::writeRetryMs = 3600000;
    CDbAbstractGroupConnectionHandler::writeFailureSummaryMs = 0;
    QTemporaryDir dir;
    SDbTestConfig config;
    config.settings.type = DB_UNI::DbType_SQLITE;
    config.settings.databaseName = dir.filePath(QStringLiteral("test.db"));
    config.settings.connectionName = QStringLiteral("cancelledSamplesAreOutageDrops");
    auto *pool = new COutagePool(DB_UNI::SDbGroupConnectionInfo{0, 1, 1, 20000}, config);
    const auto destroy = qScopeGuard([pool] {
        dbTestLog().gate.release();
        CDbAbstractGroupConnectionHandler::destroyHandler(pool);
    });
    pool->threadStartedSlot();
    SDbTestLog &log = dbTestLog();
    log.clear();
    CRequester requester;
    int id = 0;
    const auto gatewayWrite = [&]() {
        return DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection, DB_UNI::DbReq_gatewayIsInactive,
                                       {QStringLiteral("0102030405060708"), qint64(0)}, {++id});
    };
    // The one worker is held busy.
    log.holdNext = true;
    QVERIFY(pool->makeRequest(gatewayWrite()));
    QTRY_VERIFY(log.entered.available() > 0);
    log.entered.acquire();

    pool->writesFailing(QStringLiteral("the disk is full"));
    constexpr int samples = 300;
    for (int i = 0; i < samples; ++i) {
        SDeviceGwQualityInfo sample;
        sample.devEui = QStringLiteral("00000000000042%1").arg(i % 16, 2, 16, QLatin1Char('0')).toUpper();
        QVERIFY(pool->makeRequest(DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                                          DB_UNI::DbReq_updateCoverageMap, {QVariant::fromValue(sample)},
                                                          {++id})));
    }
    QCOMPARE(pool->writesInMemory(), samples);
    // A try takes a chunk of them into the queue (the worker, busy, runs none).
    QVERIFY(QMetaObject::invokeMethod(pool, "onWriteRetry", Qt::DirectConnection));
    QCOMPARE(pool->writesInMemory(), samples - CDbAbstractGroupConnectionHandler::backlogChunk);
    // An uplink admitted: its lookup, then a copy's in its lane.
    SDbDevValidRequest lookup;
    lookup.devAddress = 0x26014201;
    lookup.fcnt = 1;
    DB_UNI::SDbRequstParams first(&requester, QStringLiteral("looked"), Qt::QueuedConnection, DB_UNI::DbReq_validateDevice,
                                  {QVariant::fromValue(lookup)}, {++id});
    first.opensWork = true;
    QVERIFY(pool->makeRequest(first));
    DB_UNI::SDbRequstParams copy = first;
    copy.opensWork = false;
    copy.extraArgs = {++id};
    QVERIFY(pool->makeRequest(copy));
    // The queue to its bound, then three past it.
    while (pool->getQueueSize() < CDbAbstractGroupConnectionHandler::maxQueueSize)
        QVERIFY(pool->makeRequest(gatewayWrite()));
    for (int i = 0; i < 3; ++i)
        QVERIFY(pool->makeRequest(gatewayWrite()));
    QCOMPARE(pool->getQueueSize(), CDbAbstractGroupConnectionHandler::maxQueueSize);
    QCOMPARE(pool->cancelledAtBound(), 0);

    pool->writesFailing(QStringLiteral("the disk is full"));
    // The pool's lines reach the log through its thread.
    QTRY_COMPARE(log.linesContaining(QStringLiteral("Writes to the database still fail")).size(), 1);
    const QStringList still = log.linesContaining(QStringLiteral("Writes to the database still fail"));
    QVERIFY2(still.first().contains(QStringLiteral("dropped since the last line at the queue's bound: link samples 3;")),
             qPrintable(still.first()));
}

void TestWriteBacklog::lines()
{
    CTestKinds kinds;
    CWriteBacklog b(kinds);
    b.setBudget(64ll << 20);
    b.append(entry(1, 3, {1}));
    b.outageBegins(1000);
    const QString failing = b.failingLine(QStringLiteral("the disk is full"), 1000, false);
    QCOMPARE(failing, QStringLiteral("Writes to the database fail: the disk is full. 1 writes wait in memory (0.0 of "
                                     "64.0 MiB used, 64.0 MiB left); they are tried again every 1 s"));
    QVERIFY(!failing.contains(QStringLiteral("Nothing is dropped")));
    // A silent server holds the try under way: no try comes every second then.
    QVERIFY(b.failingLine(QStringLiteral("s"), 1000, true).endsWith(QStringLiteral("they are tried again once it answers")));
    b.setBudget(300);
    for (int i = 0; i < 4; ++i)
        b.append(entry(2 + i, 2, {i, true}));
    b.countRefused();
    QVERIFY(b.stillFailingLine(QStringLiteral("c"), 1500, 1000, 1).isEmpty());
    const QString still = b.stillFailingLine(QStringLiteral("the disk is full"), 61000, 60000, 2);
    QCOMPARE(still, QStringLiteral("Writes to the database still fail after 60.0 s (2 tries): 3 writes wait in memory "
                                   "(0.0 of 0.0 MiB used, 2 uplink rows among them); dropped since the last line as "
                                   "the memory budget was reached: uplink rows 2; 1 users' writes refused; the disk "
                                   "is full"));
    const QString again = b.stillFailingLine(QStringLiteral("the disk is full"), 121000, 60000, 1);
    QVERIFY2(again.contains(QStringLiteral("after 120.0 s (1 try)")), qPrintable(again));
    QVERIFY2(again.contains(QStringLiteral("nothing dropped since the last line")), qPrintable(again));
    QVERIFY2(!again.contains(QStringLiteral("refused")), qPrintable(again));
    QCOMPARE(b.succeedLine(131000, 1),
             QStringLiteral("Writes to the database succeed again after 130.0 s (1 try failed): 5 writes waited in "
                            "memory, 0 of them replaced by newer values, 2 dropped as the memory budget was reached "
                            "(uplink rows 2), 1 users' writes refused; the others are stored"));
    QVERIFY(b.succeedLine(131000, 0).contains(QStringLiteral("(0 tries failed)")));
    QCOMPARE(CWriteBacklog::stopLine(12, 5),
             QStringLiteral("Stopping while writes to the database wait: 12 requests could not be stored (5 uplinks "
                            "among them)"));
}

void TestWriteBacklog::serverKinds()
{
    CServerKinds pool;
    const CWriteBacklogKinds &k = pool.kinds();
    SDbFullPacketInfo up;
    up.session.devEui = QByteArray::fromHex("0000000000000021");
    up.direction = 0;
    SDbFullPacketInfo down = up;
    down.direction = 1;
    const auto packet = [](int kind, const SDbFullPacketInfo &p) { return request(kind, {QVariant::fromValue(p)}); };
    QCOMPARE(QByteArray(k.droppableKind(packet(DB_UNI::DbReq_appendDevicePacket, up))), QByteArray("uplink rows"));
    QCOMPARE(QByteArray(k.droppableKind(packet(DB_UNI::DbReq_appendDevicePacket, down))), QByteArray("downlink rows"));
    QVERIFY(k.isUplinkRow(packet(DB_UNI::DbReq_appendDevicePacket, up)));
    QVERIFY(!k.isUplinkRow(packet(DB_UNI::DbReq_appendDevicePacket, down)));
    SDeviceGwQualityInfo sample;
    sample.devEui = QStringLiteral("0000000000000021");
    QCOMPARE(QByteArray(k.droppableKind(request(DB_UNI::DbReq_updateCoverageMap, {QVariant::fromValue(sample)}))),
             QByteArray("link samples"));
    // Counters, sessions and the downlink queue are never dropped.
    QVERIFY(!k.droppableKind(packet(DB_UNI::DbReq_updateDeviceRxParam, up)));
    QVERIFY(!k.droppableKind(request(DB_UNI::DbReq_updateDeviceDownCounter, {QStringLiteral("0000000000000021"), 5u, 0u})));
    QVERIFY(!k.droppableKind(packet(DB_UNI::DbReq_markDownlinkSent, down)));
    QVERIFY(!k.droppableKind(request(DB_UNI::DbReq_applyMacDataForTx, {QStringLiteral("0000000000000021"), QVariant(), 0u})));

    // A device's radio values replace the older ones, one device's only; without a power answered
    // the newer keeps the older power.
    SDbFullPacketInfo withPower = up;
    withPower.session.lastPower = 5;
    withPower.fcnt = 1;
    SDbFullPacketInfo without = up;
    without.fcnt = 2;
    SDbFullPacketInfo other = up;
    other.session.devEui = QByteArray::fromHex("0000000000000022");
    const SDbReplaceKey key = k.replaceKey(packet(DB_UNI::DbReq_updateDeviceRxParam, withPower));
    QVERIFY(key.kind != 0);
    QVERIFY(key == k.replaceKey(packet(DB_UNI::DbReq_updateDeviceRxParam, without)));
    QVERIFY(!(key == k.replaceKey(packet(DB_UNI::DbReq_updateDeviceRxParam, other))));
    QCOMPARE(k.replaceKey(packet(DB_UNI::DbReq_appendDevicePacket, up)).kind, 0u);
    DB_UNI::SDbRequstParams newer = packet(DB_UNI::DbReq_updateDeviceRxParam, without);
    k.mergeReplaced(newer, packet(DB_UNI::DbReq_updateDeviceRxParam, withPower));
    QCOMPARE(newer.args.at(0).value<SDbFullPacketInfo>().session.lastPower, 5u);
    QCOMPARE(newer.args.at(0).value<SDbFullPacketInfo>().fcnt, 2u);
    // The downlink counter by device.
    const auto counter = [](const char *eui, uint n) {
        return request(DB_UNI::DbReq_updateDeviceDownCounter, {QString::fromLatin1(eui), n, 0u});
    };
    QVERIFY(k.replaceKey(counter("0000000000000021", 1)) == k.replaceKey(counter("0000000000000021", 9)));
    QVERIFY(!(k.replaceKey(counter("0000000000000021", 1)) == k.replaceKey(counter("0000000000000022", 1))));
    // A link sample by device and gateway together: the map keeps the last of each pair.
    const auto link = [](const char *device, const char *gateway, int rssi) {
        SDeviceGwQualityInfo s;
        s.devEui = QString::fromLatin1(device);
        s.gatewayId = QString::fromLatin1(gateway);
        s.rssi = rssi;
        return request(DB_UNI::DbReq_updateCoverageMap, {QVariant::fromValue(s)});
    };
    const SDbReplaceKey pair = k.replaceKey(link("0000000000000021", "AA555A0000000001", -80));
    QVERIFY(pair.kind != 0);
    QVERIFY(pair == k.replaceKey(link("0000000000000021", "aa555a0000000001", -90)));
    QVERIFY(!(pair == k.replaceKey(link("0000000000000021", "AA555A0000000002", -80))));
    QVERIFY(!(pair == k.replaceKey(link("0000000000000022", "AA555A0000000001", -80))));
    // Device and gateway swapped are another pair.
    QVERIFY(!(k.replaceKey(link("AA555A0000000001", "0000000000000021", -80)) == pair));
    QCOMPARE(k.replaceKey(link("0000000000000021", "not an eui", -80)).kind, 0u);
}

void TestWriteBacklog::bytesPerUplink()
{
    // The writes one uplink leaves waiting, as the radio side makes them: its row, its link sample
    // and its radio values. The sample replaces the older one of its device and gateway and the radio
    // values the device's older ones: a long outage keeps one of each, and only the rows grow.
    CServerKinds pool;
    CWriteBacklog b(pool.kinds());
    constexpr int uplinks = 4000;
    constexpr int devices = 40;
    const auto heapNow = [] { return qint64(mallinfo2().uordblks); };
    QList<QVariant> keep;  // nothing the test makes is counted twice
    const qint64 before = heapNow();
    qint64 seq = 1;
    for (int i = 0; i < uplinks; ++i) {
        SDbFullPacketInfo p;
        p.session.devEui = QByteArray::fromHex(QByteArray::number(0x2100 + i % devices, 16).rightJustified(16, '0'));
        p.session.appEui = QStringLiteral("70B3D57ED0000000");
        p.session.nwksKey = QByteArray(16, char(i));
        p.session.appsKey = QByteArray(16, char(i + 1));
        p.session.devAddress = 0x26011F00 + uint32_t(i % devices);
        p.gatewayId = QStringLiteral("AA555A00000000%1").arg(i % 20, 2, 10, QLatin1Char('0'));
        p.type = QStringLiteral("UnconfirmedDataUp");
        p.packetStatus = QString();
        p.data = QByteArray(20, char(i));
        p.fcnt = uint32_t(i / devices);
        p.port = 2;
        SDeviceGwQualityInfo sample(p);
        const SDbLaneKey lane{SDbLaneKey::Device, quint64(0x2100 + i % devices)};
        for (const auto &r : {request(DB_UNI::DbReq_appendDevicePacket, {QVariant::fromValue(p)}),
                              request(DB_UNI::DbReq_updateCoverageMap, {QVariant::fromValue(sample)}),
                              request(DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(p)})}) {
            CWriteBacklog::SEntry e;
            e.request = r;
            e.seq = seq++;
            e.laneCount = 1;
            e.lanes[0] = lane;
            b.append(std::move(e));
        }
    }
    const qint64 heap = heapNow() - before;
    // Gateways 0..19 by i % 20 and devices by i % 40: each device is heard by one gateway.
    constexpr int pairs = devices;
    SDeviceGwQualityInfo oneSample;
    oneSample.devEui = QStringLiteral("0000000000002100");
    oneSample.gatewayId = QStringLiteral("AA555A0000000000");
    const qint64 kept =
        devices * pool.kinds().requestBytes(request(DB_UNI::DbReq_updateDeviceRxParam,
                                                    {QVariant::fromValue(SDbFullPacketInfo())})) +
        pairs * pool.kinds().requestBytes(request(DB_UNI::DbReq_updateCoverageMap, {QVariant::fromValue(oneSample)}));
    const double estimated = double(b.bytesUsed() - kept) / uplinks;
    const double measured = double(heap) / uplinks;
    qInfo().noquote() << QStringLiteral("bytes per uplink waiting: %1 estimated, %2 measured on the heap; 64 MiB hold "
                                        "%3 uplinks: %4 min at 4/s, %5 min at 50/s, %6 s at 500/s")
                             .arg(estimated, 0, 'f', 0)
                             .arg(measured, 0, 'f', 0)
                             .arg(qint64((64 << 20) / estimated))
                             .arg((64 << 20) / estimated / 4 / 60, 0, 'f', 0)
                             .arg((64 << 20) / estimated / 50 / 60, 0, 'f', 1)
                             .arg((64 << 20) / estimated / 500, 0, 'f', 0);
    QCOMPARE(b.size(), qsizetype(uplinks + pairs + devices));
    QCOMPARE(b.uplinkRows(), uplinks);
    // The budget counts at least what the entries take.
    QVERIFY2(double(b.bytesUsed()) >= double(heap), qPrintable(QStringLiteral("%1 < %2").arg(b.bytesUsed()).arg(heap)));
    // A 10-minute outage at 4 uplinks/s is far inside the default budget, and one at 50 uplinks/s fits.
    QVERIFY(estimated * 4 * 600 < double(64 << 20) / 4);
    QVERIFY(estimated * 50 * 600 < double(64 << 20));
}

QTEST_GUILESS_MAIN(TestWriteBacklog)
#include "tst_write_backlog.moc"
