// Coverage map requests: samples stored one row per device and gateway, the map read by device
// or by gateway, on each backend.
#include "../radio_side/radio_test_support.h"

#include "common/link_quality.h"
#include "db/requests/registry/registry_records.h"

using namespace ZTEST;

// Runs the coverage map requests through a database worker on each backend and checks both the
// stored rows and the maps read back. Samples go out through update(), mostly without a receiver;
// a later one that asks for an acknowledgement shows that the earlier ones were handled, which
// relies on the worker taking requests in the order sent. read() sends a map request and waits
// until the receiver holds one more map than before. One receiver serves all tests and backends,
// so init() empties it before each run.
class CCoverReceiver : public QObject
{
    Q_OBJECT
public:
    QList<QPair<bool, DB::SDbCoverMap>> maps;
    int acks = 0;
public slots:
    void mapResult(bool ok, DB::SDbCoverMap map, QVariantList) { maps.append({ok, map}); }
    // Counts arrivals whatever the flag says: a refused sample is acknowledged too.
    void ackResult(bool, QVariantList) { ++acks; }
};

namespace {

SDeviceGwQualityInfo sample(const QString &dev, const QString &gw, int rssi, double snr, qint64 ts)
{
    SDeviceGwQualityInfo s;
    s.devEui = dev;
    s.gatewayId = gw;
    s.rssi = rssi;
    s.snr = snr;
    s.ts = ts;
    return s;
}

// Ids are in upper case, the form in which the worker stores them and returns them as map keys.
const QString devA = QStringLiteral("00000000000000A1");
const QString devB = QStringLiteral("00000000000000B2");
const QString gw1 = QStringLiteral("AA555A0000000001");
const QString gw2 = QStringLiteral("AA555A0000000002");

}  // namespace

class TestCoverageMap : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(setUpEnvironment()); }
    // Qt Test calls this before each data row, so every backend starts with an empty receiver.
    void init()
    {
        resetEnvironment();
        receiver.maps.clear();
        receiver.acks = 0;
    }
    void cleanupTestCase() { tearDownEnvironment(); }

    void samplesAndMap_data() { addBackendRows(); }
    void samplesAndMap();
    void quotesAreValues_data() { addBackendRows(); }
    void quotesAreValues();

private:
    // Without a receiver the slot name is empty too, and the sample gives no answer to wait for.
    void update(CCustomDbConnectionRoutine *worker, const SDeviceGwQualityInfo &s, bool withReceiver = false)
    {
        sendRequest(worker, radioRequest(withReceiver ? &receiver : nullptr, withReceiver ? "ackResult" : "",
                                         DB_UNI::DbReq_updateCoverageMap, {QVariant::fromValue(s)}));
    }
    // Asks for a map and waits for the answer (its success flag in `ok`); false when none came in time.
    bool read(CCustomDbConnectionRoutine *worker, const QStringList &ids, int kind, bool all, bool *ok,
              DB::SDbCoverMap *map)
    {
        // Taken before sending, so that a map left from an earlier read is not mistaken for this
        // answer.
        const int before = receiver.maps.size();
        sendRequest(worker, radioRequest(&receiver, "mapResult", DB_UNI::DbReq_getCoverageMap,
                                         {ids, kind, all}));
        if (!QTest::qWaitFor([&] { return receiver.maps.size() > before; }, 10000))
            return false;
        *ok = receiver.maps.last().first;
        *map = receiver.maps.last().second;
        // True only says that an answer came; a refused request also ends here, with `ok` false.
        return true;
    }

    CHandlerBackend fixture;
    CCoverReceiver receiver;
};

void TestCoverageMap::samplesAndMap()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QVERIFY(run(fixture.direct(), "INSERT INTO devices (deveui) VALUES (?)", {devA}));
    QVERIFY(run(fixture.direct(), "INSERT INTO devices (deveui) VALUES (?)", {devB}));

    // Sent in lower case on purpose: the later upper-case sample of this pair must hit the same
    // row.
    update(worker, sample(devA.toLower(), gw1.toLower(), -90, 5.5, 1000));
    update(worker, sample(devA, gw2, -100, -3.25, 1001));
    update(worker, sample(devB, gw1, -110, -10, 1002));
    // A newer sample of a known pair overwrites its row.
    update(worker, sample(devA, gw1, -80, 7.5, 2000), true);
    // The same values again: the row is there even when the update changes nothing in it.
    update(worker, sample(devB, gw1, -110, -10, 1002));
    // An empty device id is refused with a log line and stores nothing, but it is still
    // acknowledged.
    update(worker, sample(QString(), gw1, -1, 0, 1), true);
    // One acknowledgement for the overwriting sample and one for the refused sample, which was
    // sent last.
    QTRY_COMPARE(receiver.acks, 2);
    QTRY_VERIFY(collector.has(QStringLiteral("Invalid deveui or gwId size!")));

    const auto stored = rows(fixture.direct(), "SELECT deveui, macbs, snr, rssi, time FROM coveragemap ORDER BY time");
    // Five accepted samples cover three pairs. Their times are now 1001, 1002 and 2000, since 1000
    // was overwritten, so index 2 is the pair devA and gw1.
    QCOMPARE(stored.size(), 3);
    QCOMPARE(stored.at(2).at(0).toString(), devA);
    QCOMPARE(stored.at(2).at(1).toString(), gw1);
    QCOMPARE(stored.at(2).at(2).toDouble(), 7.5);
    QCOMPARE(stored.at(2).at(3).toInt(), -80);
    QCOMPARE(stored.at(2).at(4).toLongLong(), 2000LL);

    bool ok = false;
    DB::SDbCoverMap byDevice;
    // Kind 0 keys the map by device. The unknown id gets no key of its own, not even an empty one.
    QVERIFY(read(worker, {devA, QStringLiteral("FFFFFFFFFFFFFFFF")}, 0, false, &ok, &byDevice));
    QVERIFY(ok);
    QCOMPARE(byDevice.keyKind, 0);
    QCOMPARE(byDevice.entries.keys(), QStringList{devA});
    QCOMPARE(byDevice.entries.value(devA).size(), 2);
    // The order of the items is left open, so each is recognised by its gateway id.
    for (const DB::SDbCoverMapItem &item : byDevice.entries.value(devA)) {
        if (item.id == gw1) {
            QCOMPARE(item.lastRssi, -80);
            QCOMPARE(item.lastSnr, 7.5);
            QCOMPARE(item.lastDataTs, quint64(2000));
        } else {
            QCOMPARE(item.id, gw2);
            QCOMPARE(item.lastSnr, -3.25);
        }
    }

    DB::SDbCoverMap byGateway;
    // With `all` set the id list may be empty; kind 1 keys the map by gateway, and gw1 heard both
    // devices.
    QVERIFY(read(worker, {}, 1, true, &ok, &byGateway));
    QVERIFY(ok);
    QCOMPARE(byGateway.entries.keys(), (QStringList{gw1, gw2}));
    QCOMPARE(byGateway.entries.value(gw1).size(), 2);

    DB::SDbCoverMap none;
    // An unknown device alone is a failure, unlike the unknown gateway at the end of this test.
    QVERIFY(read(worker, {QStringLiteral("FFFFFFFFFFFFFFFF")}, 0, false, &ok, &none));
    QVERIFY(!ok);
    QVERIFY(none.entries.isEmpty());
    // No ids and no `all` is refused, and the answer still names the kind asked for.
    QVERIFY(read(worker, {}, 1, false, &ok, &none));
    QVERIFY(!ok);
    QCOMPARE(none.keyKind, 1);
    // Only kinds 0 and 1 are accepted; 2 fails even with `all` set.
    QVERIFY(read(worker, {gw1}, 2, true, &ok, &none));
    QVERIFY(!ok);
    QCOMPARE(none.keyKind, 2);
    // A gateway that heard nothing: an answer with no entries, still a success.
    DB::SDbCoverMap empty;
    QVERIFY(read(worker, {QStringLiteral("0000000000000000")}, 1, false, &ok, &empty));
    QVERIFY(ok);
    QVERIFY(empty.entries.isEmpty());
}

void TestCoverageMap::quotesAreValues()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    const QString hostile = QStringLiteral("X' OR '1'='1");
    update(worker, sample(devA, hostile, -90, 1, 10), true);
    QTRY_COMPARE(receiver.acks, 1);
    bool ok = false;
    DB::SDbCoverMap map;
    QVERIFY(read(worker, {hostile}, 1, false, &ok, &map));
    QVERIFY(ok);
    // The id comes back as one key with its quotes intact.
    QCOMPARE(map.entries.keys(), QStringList{hostile.toUpper()});
    // No sample has this id. Were its quotes read as SQL, the condition '1'='1' would match the
    // stored row and the map would not be empty.
    QVERIFY(read(worker, {QStringLiteral("Z' OR '1'='1")}, 1, false, &ok, &map));
    QVERIFY(ok);
    QVERIFY(map.entries.isEmpty());
}

QTEST_MAIN(TestCoverageMap)
#include "tst_coverage_map.moc"
