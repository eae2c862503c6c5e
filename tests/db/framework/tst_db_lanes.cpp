// Several database workers for the radio side: the requests of one device keep their order and
// never run at once (the counters and rows are those of one worker); statements are kept prepared
// per connection; and, on the running server, a burst far beyond what the database takes turns
// new uplinks away at the door while every uplink admitted is stored exactly once.
#include "../requests/handler_fixture.h"
#include "../../lorawan/class_a_frames.h"
#include "../../webapi/api_backend.h"
#include "support/gateway_simulator.h"

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "db/requests/custom_db_pool.h"
#include "db/requests/request_types.h"
#include "db/requests/network/network_records.h"

#include <QElapsedTimer>
#include <QtEndian>

#include <functional>
#include <QRegularExpression>

using namespace ZTEST;
using DB_UNI::SDbRequstParams;

namespace {

constexpr int laneDevices = 24;
constexpr uint32_t laneRounds = 25;

QString laneEui(int device)
{
    return QStringLiteral("00000000AB%1").arg(device, 6, 16, QLatin1Char('0')).toUpper();
}

SDbFullPacketInfo lanePacket(int device, uint32_t fcnt)
{
    SDbFullPacketInfo p;
    p.fcnt = fcnt;
    p.type = QStringLiteral("UNCONF_DATA_UP");
    p.packetStatus = QStringLiteral("SUCCESS");
    p.data = QByteArray(6, char('a' + device % 20));
    p.port = 3;
    p.gatewayId = QStringLiteral("AA555A0000000101");
    p.ts = 1800000000000LL + fcnt;
    p.sf = 7;
    p.session.devEui = QByteArray::fromHex(laneEui(device).toLatin1());
    p.session.devAddress = 0x26100000u + uint32_t(device);
    p.session.lastPower = 255;
    return p;
}

// The arguments of one request kind for a device or gateway EUI.
using FLaneArgs = std::function<QVariantList(const QByteArray &)>;

SDbFullPacketInfo lanePacketOf(const QByteArray &eui)
{
    SDbFullPacketInfo p = lanePacket(0, 1);
    p.session.devEui = eui;
    return p;
}

class CAcks : public QObject
{
    Q_OBJECT
public:
    int count = 0;
    int classCAnswers = 0;
    QList<SDbFullPacketInfo> classCFound;
    int gatewayLists = 0;
public slots:
    void ack(bool, QVariantList) { ++count; }
    void classC(QList<SDbFullPacketInfo> found, QVariantList)
    {
        ++classCAnswers;
        classCFound += found;
    }
    void gateways(QList<SDbGatewayParams>, QVariantList) { ++gatewayLists; }
};

// The downlink counters the session lookups found, in the order of their answers (and per device).
class CLookups : public QObject
{
    Q_OBJECT
public:
    QList<uint32_t> fcntDown;
    // By device, in the order the lookups were sent (their number in extraArgs): answers of
    // several workers may come in another order than they ran.
    QHash<QByteArray, QMap<int, uint32_t>> byDevice;
public slots:
    void found(bool, DB::SDbDevValidResponse response, QVariantList extraArgs)
    {
        fcntDown.append(response.fcntDown);
        if (!extraArgs.isEmpty())
            byDevice[response.devEui].insert(extraArgs.first().toInt(), response.fcntDown);
    }
};

// What the database holds for the lane devices: each one's counters and its rows in row order.
QStringList laneOutcome(QSqlDatabase db)
{
    QStringList out;
    for (int d = 0; d < laneDevices; ++d) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT fcntdown, fcntup FROM devices WHERE deveui = ?"));
        q.addBindValue(laneEui(d));
        QString line = laneEui(d);
        if (q.exec() && q.next())
            line += QStringLiteral(" down %1 up %2 rows").arg(q.value(0).toString(), q.value(1).toString());
        QSqlQuery rows(db);
        rows.prepare(QStringLiteral("SELECT fcntup FROM rawdata WHERE deveui = ? ORDER BY id"));
        rows.addBindValue(laneEui(d));
        if (rows.exec())
            while (rows.next())
                line += QLatin1Char(' ') + rows.value(0).toString();
        out << line;
    }
    return out;
}

// A lane device's packet row of `round` (acknowledged to `acks`) and its downlink counter round * 10.
bool sendRowAndCounter(CDbAbstractGroupConnectionHandler *pool, QObject *acks, int device, uint32_t round)
{
    return pool->makeRequest(SDbRequstParams(acks, QStringLiteral("ack"), Qt::QueuedConnection,
                                             DB_UNI::DbReq_appendDevicePacket,
                                             {QVariant::fromValue(lanePacket(device, round))}, {})) &&
           pool->makeRequest(SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                             DB_UNI::DbReq_updateDeviceDownCounter,
                                             {laneEui(device), QVariant::fromValue(uint(round * 10)),
                                              QVariant::fromValue(0x26100000u + uint32_t(device))},
                                             {}));
}

QVariant scalarOf(QSqlDatabase db, const QString &statement)
{
    QSqlQuery q(db);
    return q.exec(statement) && q.next() ? q.value(0) : QVariant();
}

const SKeys burstKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                      QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
constexpr uint32_t burstFirstAddress = 0x26040000;

}  // namespace

Q_DECLARE_METATYPE(FLaneArgs)

class TestDbLanes : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(setUpEnvironment()); }
    void init()
    {
        resetEnvironment();
        CCustomDbConnectionRoutine::groupMaxRequests = 256;
        CDbAbstractGroupConnectionHandler::takeAlongLaneShare = 32;
    }
    void cleanupTestCase() { tearDownEnvironment(); }

    void everyDeviceRequestWaitsInItsDevicesLane_data();
    void everyDeviceRequestWaitsInItsDevicesLane();
    void oneDeviceKeepsItsOrder_data() { addServerBackendRows(); }
    void oneDeviceKeepsItsOrder();
    void orderKeptWhenGroupsShareLanes_data() { addServerBackendRows(); }
    void orderKeptWhenGroupsShareLanes();
    void statementsKeptPerConnection_data() { addBackendRows(); }
    void statementsKeptPerConnection();
    void burstTurnsNewUplinksAway();
    void sessionWritesWaitInTheAddressLane_data();
    void sessionWritesWaitInTheAddressLane();
    void lookupWaitsForHeldCounterWrite_data() { addServerBackendRows(); }
    void lookupWaitsForHeldCounterWrite();
    void nothingWaitsForTheMaintenance_data() { addServerBackendRows(); }
    void nothingWaitsForTheMaintenance();
    void drainKeepsEachDevicesOrder_data() { addBackendRows(); }
    void drainKeepsEachDevicesOrder();

private:
    void checkDeviceOrder();
};

void TestDbLanes::everyDeviceRequestWaitsInItsDevicesLane_data()
{
    // A request of `eui` as each kind takes it; the lane it must wait in.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("laneKind");
    QTest::addColumn<FLaneArgs>("args");
    using K = SDbLaneKey;
    const auto text = [](const QByteArray &eui) { return QString::fromLatin1(eui.toHex().toUpper()); };
    const auto row = [](const char *name, int kind, int laneKind, FLaneArgs args) {
        QTest::newRow(name) << kind << laneKind << args;
    };
    const FLaneArgs packet = [](const QByteArray &eui) { return QVariantList{QVariant::fromValue(lanePacketOf(eui))}; };
    const FLaneArgs gateway = [](const QByteArray &eui) {
        SDbBsParameters parameters;
        parameters.mac = eui;
        return QVariantList{QVariant::fromValue(parameters)};
    };
    row("queue lookup", DB_UNI::DbReq_getDeviceDataForTx, K::Device,
        [text](const QByteArray &eui) { return QVariantList{text(eui), 51}; });
    row("queue delete", DB_UNI::DbReq_deleteDeviceDataForTx, K::Device, [text](const QByteArray &eui) {
        SDbDataForTransmit data;
        data.devEui = text(eui);
        return QVariantList{QVariant::fromValue(data)};
    });
    row("join lookup", DB_UNI::DbReq_getRegisterInfoForJoin, K::Device, [](const QByteArray &eui) {
        SDbDevRegisterRequestValidate join;
        join.devEui = eui;
        return QVariantList{QVariant::fromValue(join)};
    });
    row("address allocation", DB_UNI::DbReq_getUniqueDeviceAddresOtaa, K::Device,
        [text](const QByteArray &eui) { return QVariantList{1u, text(eui)}; });
    row("MAC commands applied", DB_UNI::DbReq_applyMacDataForTx, K::Device,
        [text](const QByteArray &eui) { return QVariantList{text(eui)}; });
    row("packet row", DB_UNI::DbReq_appendDevicePacket, K::Device, packet);
    row("radio state", DB_UNI::DbReq_updateDeviceRxParam, K::Device, packet);
    row("downlink counter", DB_UNI::DbReq_updateDeviceDownCounter, K::Device,
        [text](const QByteArray &eui) { return QVariantList{text(eui), 7u}; });
    row("session store", DB_UNI::DbReq_updateDeviceOtaaParameters, K::Device, [](const QByteArray &eui) {
        SDbDevRegisterOTAARequest session;
        session.devEui = eui;
        session.devAddress = 0x26100001u;
        return QVariantList{QVariant::fromValue(session)};
    });
    row("link sample", DB_UNI::DbReq_updateCoverageMap, K::Device, [text](const QByteArray &eui) {
        SDeviceGwQualityInfo sample;
        sample.devEui = text(eui);
        sample.gatewayId = QStringLiteral("AA555A0000000101");
        return QVariantList{QVariant::fromValue(sample)};
    });
    row("gateway parameters", DB_UNI::DbReq_updateGatewayParameters, K::Gateway, gateway);
    row("gateway latency", DB_UNI::DbReq_updateGatewayLatency, K::Gateway, gateway);
    row("gateway inactive", DB_UNI::DbReq_gatewayIsInactive, K::Gateway,
        [text](const QByteArray &eui) { return QVariantList{text(eui), qint64(0)}; });
    row("gateway check", DB_UNI::DbReq_validateGateway, K::Gateway,
        [](const QByteArray &eui) { return QVariantList{eui}; });
    row("class C data", DB_UNI::DbReq_getClassCDeviceTxData, K::Device,
        [text](const QByteArray &eui) { return QVariantList{QStringList{text(eui)}}; });
    row("plug-and-play gateway", DB_UNI::DbReq_manageGatewayList, K::Gateway, [text](const QByteArray &eui) {
        SDbGatewayParams gateway;
        gateway.gatewayId = text(eui);
        return QVariantList{QVariant(QVariantList{QVariant::fromValue(gateway)})};
    });
}

// Each device (and gateway) has a lane of its own: requests of different devices run side by side
// on several workers, and every request of one device waits in the same lane whatever its kind.
void TestDbLanes::everyDeviceRequestWaitsInItsDevicesLane()
{
    QFETCH(int, kind);
    QFETCH(int, laneKind);
    QFETCH(FLaneArgs, args);
    const DB_UNI::SDbRequestKind *row = CCustomDbConnectionRoutine::requestKinds().find(kind);
    QVERIFY(row && row->lanes);
    for (const quint64 eui : {0x00000000AB00002AULL, 0x70B3D57ED0001234ULL}) {
        QByteArray bytes(8, '\0');
        qToBigEndian(eui, bytes.data());
        const SDbRequstParams request(nullptr, QString(), Qt::QueuedConnection, kind, args(bytes), {});
        SDbLaneKey keys[2];
        QVERIFY(row->lanes(request, keys) >= 1);
        QCOMPARE(keys[0].kind, quint32(laneKind));
        QCOMPARE(keys[0].value, eui);
    }
}

void TestDbLanes::oneDeviceKeepsItsOrder()
{
    checkDeviceOrder();
}

// Groups that hold a few lanes leave the others to idle workers, and groups past their size
// take only what waits for their own lanes: still each device's order, and the same rows.
void TestDbLanes::orderKeptWhenGroupsShareLanes()
{
    CDbAbstractGroupConnectionHandler::takeAlongLaneShare = 2;
    CCustomDbConnectionRoutine::groupMaxRequests = 4;
    checkDeviceOrder();
}

void TestDbLanes::checkDeviceOrder()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    QStringList outcomes[2];
    int peak[2] = {0, 0};
    const int workerCounts[2] = {1, 4};
    for (int run = 0; run < 2; ++run) {
        const int workers = workerCounts[run];
        CCustomDbConnection::resetSchemaChecked();
        auto *pool = CCustomDbGroupConnectionHandler::createHandler({0, workers, workers, 600000});
        pool->threadStartedSlot();
        auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
        QVERIFY(QTest::qWaitFor([pool] { return pool->getConnectionState() == DB_UNI::DbState_connected; }, 15000));
        QSqlDatabase direct = fixture.direct();
        QSqlQuery clean(direct);
        QVERIFY(clean.exec(QStringLiteral("DELETE FROM rawdata")));
        QVERIFY(clean.exec(QStringLiteral("DELETE FROM devices")));
        for (int d = 0; d < laneDevices; ++d) {
            QSqlQuery q(direct);
            q.prepare(QStringLiteral("INSERT INTO devices (deveui, devaddrabp, class, fcntup, fcntdown) VALUES (?, ?, 0, 0, 0)"));
            q.addBindValue(laneEui(d));
            q.addBindValue(0x26100000u + uint32_t(d));
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }

        // Every round each device gets a packet row, its downlink counter and its radio state, one
        // after the other; devices interleave, so several workers have work of several devices.
        CAcks acks;
        for (uint32_t round = 1; round <= laneRounds; ++round) {
            for (int d = 0; d < laneDevices; ++d) {
                QVERIFY(sendRowAndCounter(pool, &acks, d, round));
                QVERIFY(pool->makeRequest(SDbRequstParams(&acks, QStringLiteral("ack"), Qt::QueuedConnection,
                                                          DB_UNI::DbReq_updateDeviceRxParam,
                                                          {QVariant::fromValue(lanePacket(d, round))}, {})));
            }
            QVERIFY(QTest::qWaitFor([pool] { return pool->getQueueSize() < 150; }, 30000));
        }
        QTRY_COMPARE_WITH_TIMEOUT(acks.count, int(2 * laneDevices * laneRounds), 60000);
        QVERIFY(QTest::qWaitFor([pool] { return pool->getQueueSize() == 0; }, 10000));
        QTest::qWait(200);
        outcomes[run] = laneOutcome(direct);
        peak[run] = pool->peakParallelWorkers();
        QCOMPARE(collector.matching(QStringLiteral("Request queue is too big")).size(), 0);
    }
    // Several workers really ran at once, and the outcome is that of one worker, in order.
    QCOMPARE(peak[0], 1);
    QVERIFY2(peak[1] >= 2, qPrintable(QString::number(peak[1])));
    QCOMPARE(outcomes[1], outcomes[0]);
    QString rows;
    for (uint32_t r = 1; r <= laneRounds; ++r)
        rows += QLatin1Char(' ') + QString::number(r);
    for (int d = 0; d < laneDevices; ++d)
        QCOMPARE(outcomes[0].at(d), laneEui(d) + QStringLiteral(" down %1 up %2 rows").arg(laneRounds * 10).arg(laneRounds) + rows);
}

void TestDbLanes::statementsKeptPerConnection()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase direct = fixture.direct();
    QSqlQuery seedDevice(direct);
    seedDevice.prepare(QStringLiteral("INSERT INTO devices (deveui, devaddrabp, class, fcntup, fcntdown) VALUES (?, ?, 0, 0, 0)"));
    seedDevice.addBindValue(laneEui(1));
    seedDevice.addBindValue(0x26100001u);
    QVERIFY(seedDevice.exec());

    // The same per-uplink requests a hundred times: the statements are prepared once and kept.
    CAcks acks;
    int keptAfterFirst = 0;
    int keptAfterAll = 0;
    inWorker(worker, [&] {
        auto *connection = qobject_cast<CDbAbstractConnection *>(worker->findChild<CDbAbstractConnection *>());
        for (uint32_t i = 1; i <= 100; ++i) {
            const SDbFullPacketInfo packet = lanePacket(1, i);
            QMetaObject::invokeMethod(worker, "processRequest", Qt::DirectConnection,
                                      Q_ARG(DB_UNI::SDbRequstParams,
                                            SDbRequstParams(&acks, QStringLiteral("ack"), Qt::QueuedConnection,
                                                            DB_UNI::DbReq_appendDevicePacket, {QVariant::fromValue(packet)}, {})));
            QMetaObject::invokeMethod(worker, "processRequest", Qt::DirectConnection,
                                      Q_ARG(DB_UNI::SDbRequstParams,
                                            SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                                            DB_UNI::DbReq_updateDeviceDownCounter,
                                                            {laneEui(1), QVariant::fromValue(uint(i)),
                                                             QVariant::fromValue(0x26100001u)},
                                                            {})));
            if (i == 1 && connection)
                keptAfterFirst = connection->keptStatementCount();
        }
        if (connection)
            keptAfterAll = connection->keptStatementCount();
    });
    QTRY_COMPARE(acks.count, 100);
    QCOMPARE(keptAfterFirst, 2);
    QCOMPARE(keptAfterAll, 2);
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT COUNT(*) FROM rawdata")).toInt(), 100);
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT fcntdown FROM devices WHERE deveui='%1'").arg(laneEui(1))).toInt(), 100);
    QCOMPARE(collector.matching(QStringLiteral("Invalid SQL request")).size(), 0);
}

void TestDbLanes::burstTurnsNewUplinksAway()
{
    // The internal database; uplinks from 4 gateways, two copies each, far more than it takes.
    CApiBackend b;
    QVERIFY(b.start(QStringLiteral("sqlite")));
    const int devices = 15000;
    std::vector<QByteArray> gwEuis;
    for (int g = 0; g < 4; ++g) {
        gwEuis.push_back(QByteArray::fromHex(QByteArray::number(0xAA555A0000000B00ULL + uint64_t(g), 16)));
        QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)",
                       {QString::fromLatin1(gwEuis.back().toHex().toUpper())}));
    }
    QVERIFY(b.db.transaction());
    for (int d = 0; d < devices; ++d)
        QVERIFY(b.exec("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, "
                       "fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) VALUES (?, ?, ?, ?, 1, 1, 0, 0, 1, 2, "
                       "0, 869525000, 255)",
                       {QStringLiteral("00000000%1").arg(d, 8, 16, QLatin1Char('0')).toUpper(),
                        burstFirstAddress + uint32_t(d), burstKeys.nwk, burstKeys.app}));
    QVERIFY(b.db.commit());
    std::vector<std::unique_ptr<CGatewaySimulator>> gws;
    for (const QByteArray &eui : gwEuis) {
        gws.push_back(std::make_unique<CGatewaySimulator>(eui, b.udpPort));
        const uint16_t pull = gws.back()->sendPullData();
        QVERIFY(gws.back()->waitFor(CGatewaySimulator::PullAck, pull));
    }
    const int from = b.ws.mark();

    // 5 s of uplinks at a rate no database here takes (each device once).
    const int rate = 3000;
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    while (clock.elapsed() < 5000 && sent < devices) {
        if (clock.elapsed() * rate / 1000 < sent) {
            for (auto &gw : gws)
                gw->drain(0);
            QTest::qWait(1);
            continue;
        }
        const QByteArray phy = dataUplink(0x40, burstFirstAddress + uint32_t(sent), 0x00, 5, 1, QByteArray("burst"), burstKeys);
        for (int c = 0; c < 2; ++c)
            gws[size_t((sent + c) % 4)]->sendPushData(CGatewaySimulator::rxpkJson(
                {CGatewaySimulator::rxpkEntry(phy, 5.0 - c, 1000000 + uint32_t(sent) * 100, 868.1, 7, -60 - 5 * c)}));
        ++sent;
    }

    // The totals line after the last interval with turned-away uplinks gives the final counts.
    static const QRegularExpression totals(
        QStringLiteral("queue: 0 in the last [0-9.]+ s \\(0 copies, 0 gateway checks answered from the last one, 0 link samples dropped\\); "
                       "since start (\\d+) turned away, (\\d+) admitted"));
    const int at = b.ws.proc.waitForLine(totals, 60000, from);
    QVERIFY2(at >= 0, qPrintable(b.ws.output().right(4000)));
    const auto m = totals.match(b.ws.proc.lines().at(at));
    const int turnedAway = m.captured(1).toInt();
    const int admitted = m.captured(2).toInt();
    QVERIFY2(turnedAway > 0, qPrintable(QStringLiteral("sent %1, admitted %2").arg(sent).arg(admitted)));
    // (A datagram the loaded machine's socket buffer dropped is neither.)
    QVERIFY2(turnedAway + admitted <= sent && admitted > 0,
             qPrintable(QStringLiteral("sent %1, turned away %2, admitted %3").arg(sent).arg(turnedAway).arg(admitted)));

    // Every admitted uplink stored exactly once; nothing admitted was cancelled half way.
    QVERIFY2(b.ws.proc.countLines("Request queue is too big", from) == 0,
             qPrintable(b.ws.proc.matching("Request queue is too big", from).mid(0, 5).join('\n')));
    QTRY_COMPARE_WITH_TIMEOUT(b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=5 AND direction=0").toInt(), admitted, 30000);
    QTest::qWait(1000);
    QCOMPARE(b.value("SELECT COUNT(*) FROM rawdata WHERE fcntup=5 AND direction=0").toInt(), admitted);
    QCOMPARE(b.value("SELECT COUNT(DISTINCT deveui) FROM rawdata WHERE fcntup=5 AND direction=0").toInt(), admitted);
    // One totals line per interval, never one per uplink.
    QVERIFY(b.ws.proc.countLines("Uplinks turned away at the database queue", from) <= 10);
}

void TestDbLanes::sessionWritesWaitInTheAddressLane_data()
{
    // A request of the device 0x00000000AB00002A whose session has the address 0x26100001.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QVariantList>("args");
    const QString eui = laneEui(42);
    const QByteArray bytes = QByteArray::fromHex(eui.toLatin1());
    constexpr uint32_t address = 0x26100001u;
    SDbDevValidRequest lookup;
    lookup.devAddress = address;
    lookup.fcnt = 9;
    SDbFullPacketInfo packet = lanePacketOf(bytes);
    packet.session.devAddress = address;
    SDbDevRegisterOTAARequest session;
    session.devEui = bytes;
    session.devAddress = address;
    QTest::newRow("session lookup") << int(DB_UNI::DbReq_validateDevice) << QVariantList{QVariant::fromValue(lookup)};
    QTest::newRow("downlink counter") << int(DB_UNI::DbReq_updateDeviceDownCounter)
                                      << QVariantList{eui, 7u, QVariant::fromValue(address)};
    QTest::newRow("MAC commands applied")
        << int(DB_UNI::DbReq_applyMacDataForTx)
        << QVariantList{eui, QVariant::fromValue(SDbBufferMacParam()), QVariant::fromValue(address)};
    QTest::newRow("radio state") << int(DB_UNI::DbReq_updateDeviceRxParam) << QVariantList{QVariant::fromValue(packet)};
    QTest::newRow("session store") << int(DB_UNI::DbReq_updateDeviceOtaaParameters)
                                   << QVariantList{QVariant::fromValue(session)};
}

// What the session lookup of an uplink reads (keys, counters, radio values) is written only by
// requests that wait in the lane of the session's address as well: none of them is passed.
void TestDbLanes::sessionWritesWaitInTheAddressLane()
{
    QFETCH(int, kind);
    QFETCH(QVariantList, args);
    const DB_UNI::SDbRequestKind *row = CCustomDbConnectionRoutine::requestKinds().find(kind);
    QVERIFY(row && row->lanes);
    // Only the lookup is answered; the writes are sent without a receiver, as the sessions send them.
    CLookups receiver;
    const bool answered = kind == DB_UNI::DbReq_validateDevice;
    const SDbRequstParams request(answered ? &receiver : nullptr, answered ? QStringLiteral("found") : QString(),
                                  Qt::QueuedConnection, kind, args, {});
    QString errors;
    QVERIFY2(CCustomDbConnectionRoutine::requestKinds().verify(request, errors), qPrintable(errors));
    SDbLaneKey keys[2];
    const int count = row->lanes(request, keys);
    QVERIFY(count >= 1);
    bool inAddressLane = false;
    for (int i = 0; i < count; ++i)
        inAddressLane = inAddressLane || (keys[i] == SDbLaneKey{SDbLaneKey::DeviceAddress, 0x26100001u});
    QVERIFY(inAddressLane);
}

// The downlink counter written after a TX_ACK finds the device's row held by another session while
// the device's next uplink is looked up on another worker: the write waits in memory once the lock
// outlasts the short wait, the lookup finds the new counter at once, and the write is stored later.
void TestDbLanes::lookupWaitsForHeldCounterWrite()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    CCustomDbConnection::resetSchemaChecked();
    auto *pool = CCustomDbGroupConnectionHandler::createHandler({0, 2, 2, 600000});
    pool->threadStartedSlot();
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(QTest::qWaitFor([pool] { return pool->getConnectionState() == DB_UNI::DbState_connected; }, 15000));
    const QString eui = laneEui(5);
    constexpr uint32_t address = 0x26100005u;
    QSqlDatabase direct = fixture.direct();
    {
        QSqlQuery q(direct);
        q.prepare(QStringLiteral("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, fcntup, "
                                 "fcntdown) VALUES (?, ?, ?, ?, 0, 1, 7)"));
        q.addBindValue(eui);
        q.addBindValue(address);
        q.addBindValue(burstKeys.nwk);
        q.addBindValue(burstKeys.app);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }

    // Another transaction holds the device's row.
    QVERIFY(direct.transaction());
    auto release = qScopeGuard([&] { direct.rollback(); });
    {
        QSqlQuery hold(direct);
        hold.prepare(QStringLiteral("SELECT fcntdown FROM devices WHERE deveui = ? FOR UPDATE"));
        hold.addBindValue(eui);
        QVERIFY2(hold.exec() && hold.next(), qPrintable(hold.lastError().text()));
    }

    QVERIFY(pool->makeRequest(SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                              DB_UNI::DbReq_updateDeviceDownCounter,
                                              {eui, QVariant::fromValue(8u), QVariant::fromValue(address)}, {})));
    // The write has been taken and waits for the row.
    QVERIFY(QTest::qWaitFor([pool] { return pool->getQueueSize() == 0; }, 5000));
    QTest::qWait(200);

    // The next uplink's first lookup, by the address only, while the other worker is idle.
    CLookups lookups;
    SDbDevValidRequest lookup;
    lookup.devAddress = address;
    lookup.fcnt = 2;
    SDbRequstParams first(&lookups, QStringLiteral("found"), Qt::QueuedConnection, DB_UNI::DbReq_validateDevice,
                          {QVariant::fromValue(lookup)}, {});
    first.opensWork = true;
    QVERIFY(pool->makeRequest(first));
    // Past the short wait for the other session's lock the write waits in memory: the lookup is
    // answered without waiting for the lock, with the counter the write holds.
    QTRY_COMPARE_WITH_TIMEOUT(lookups.fcntDown.size(), 1, 10000);
    QCOMPARE(lookups.fcntDown.first(), 8u);

    direct.rollback();
    release.dismiss();
    QTRY_COMPARE(scalarOf(direct, QStringLiteral("SELECT fcntdown FROM devices WHERE deveui='%1'").arg(eui)).toUInt(), 8u);
}

// While the maintenance runs (here its purge waits for a packet row the test holds), the requests
// sent meanwhile are answered: a class C device's data lookup, and a request that waits for
// everything sent before it (the gateway list) — neither waits for the maintenance to end.
void TestDbLanes::nothingWaitsForTheMaintenance()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    CCustomDbConnection::resetSchemaChecked();
    auto *pool = CCustomDbGroupConnectionHandler::createHandler({0, 4, 4, 600000});
    pool->threadStartedSlot();
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(QTest::qWaitFor([pool] { return pool->getConnectionState() == DB_UNI::DbState_connected; }, 15000));
    QSqlDatabase direct = fixture.direct();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString purged = laneEui(0);
    const QString classC = laneEui(1);
    QSqlQuery q(direct);
    q.prepare(QStringLiteral("INSERT INTO devices (deveui, datastorageperiod) VALUES (?, 30)"));
    q.addBindValue(purged);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    q.prepare(QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, port, ack, "
                             "direction, status) VALUES (?, 'AA555A0000000101', ?, -90, 5.5, 868100000, 7, ?, 1, 1, 0, 0, "
                             "'SUCCESS')"));
    q.addBindValue(QByteArray::fromHex("0102"));
    q.addBindValue(purged);
    q.addBindValue(now - 60 * 86400000LL);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    q.prepare(QStringLiteral("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, fcntup, fcntdown, "
                             "rx2dr, rx2freq, lastactivatside) VALUES (?, ?, ?, ?, 3, 0, 10, 0, 869525000, 0)"));
    q.addBindValue(classC);
    q.addBindValue(0x26100001u);
    q.addBindValue(burstKeys.nwk);
    q.addBindValue(burstKeys.app);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    q.prepare(QStringLiteral("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, 1, "
                             "'c1a5', 5, 0, '')"));
    q.addBindValue(classC);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));

    // The expired row is held: the purge's delete waits for it (only the row: no gap of the index
    // is locked, as the server's own connections lock none).
    if (fixture.type == QLatin1String("MYSQL"))
        QVERIFY(q.exec(QStringLiteral("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED")));
    QVERIFY(direct.transaction());
    QVERIFY(q.exec(QStringLiteral("SELECT id FROM rawdata WHERE deveui = '%1' FOR UPDATE").arg(purged)));
    auto release = qScopeGuard([&] { direct.rollback(); });
    QVERIFY(pool->makeRequest(SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                              DB_UNI::DbReq_startOptimizeDatabase, {false}, {})));
    QTRY_VERIFY_WITH_TIMEOUT(collector.has(QStringLiteral("Database optimization started!")), 10000);
    QTest::qWait(300);

    CAcks answers;
    QVERIFY(pool->makeRequest(SDbRequstParams(&answers, QStringLiteral("classC"), Qt::QueuedConnection,
                                              DB_UNI::DbReq_getClassCDeviceTxData, {QStringList{classC}}, {})));
    QVERIFY(pool->makeRequest(SDbRequstParams(&answers, QStringLiteral("gateways"), Qt::QueuedConnection,
                                              DB_UNI::DbReq_getGatewayList, {}, {})));
    // A class C device's next lookups and a radio request behind them.
    QVERIFY(pool->makeRequest(SDbRequstParams(&answers, QStringLiteral("classC"), Qt::QueuedConnection,
                                              DB_UNI::DbReq_getClassCDeviceTxData, {QStringList{classC}}, {})));
    QVERIFY(pool->makeRequest(SDbRequstParams(&answers, QStringLiteral("ack"), Qt::QueuedConnection,
                                              DB_UNI::DbReq_appendDevicePacket,
                                              {QVariant::fromValue(lanePacket(2, 1))}, {})));
    QTRY_COMPARE_WITH_TIMEOUT(answers.classCAnswers, 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(answers.gatewayLists, 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(answers.count, 1, 5000);
    QCOMPARE(answers.classCFound.size(), 2);
    QCOMPARE(answers.classCFound.first().session.devAddress, 0x26100001u);
    QCOMPARE(answers.classCFound.first().session.fcntDown, 10u);
    // All of it while the maintenance still waited.
    QVERIFY(!collector.has(QStringLiteral("Database optimization ended!")));

    release.dismiss();
    QVERIFY(direct.rollback());
    QTRY_VERIFY_WITH_TIMEOUT(collector.has(QStringLiteral("Database optimization ended!")), 30000);
    QCOMPARE(scalarOf(direct, QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui = '%1'").arg(purged)).toInt(), 0);
    QCOMPARE(collector.matching(QStringLiteral("Request queue is too big")).size(), 0);
}


// What waited in memory through a write outage drains in the order it was made, also when the
// groups stop part-way through the chunks fed from memory (here after 8 requests): each device's
// rows in their order, its counters the newest, and lookups during the drain never see a counter
// go back.
void TestDbLanes::drainKeepsEachDevicesOrder()
{
    CHandlerBackend fixture;
    ZTEST_BACKEND(fixture);
    const int workers = backend == QLatin1String("SQLITE") ? 1 : 4;
    CCustomDbConnectionRoutine::groupMaxRequests = 8;
    const int retryBefore = CDbAbstractGroupConnectionHandler::writeRetryMs;
    CDbAbstractGroupConnectionHandler::writeRetryMs = 1000;
    auto restore = qScopeGuard([retryBefore] { CDbAbstractGroupConnectionHandler::writeRetryMs = retryBefore; });
    CCustomDbConnection::resetSchemaChecked();
    auto *pool = CCustomDbGroupConnectionHandler::createHandler({0, workers, workers, 600000});
    pool->threadStartedSlot();
    auto poolGuard = qScopeGuard([&] { CDbAbstractGroupConnectionHandler::destroyHandler(pool); });
    QVERIFY(QTest::qWaitFor([pool] { return pool->getConnectionState() == DB_UNI::DbState_connected; }, 15000));
    QSqlDatabase direct = fixture.direct();
    for (int d = 0; d < laneDevices; ++d) {
        QSqlQuery q(direct);
        q.prepare(QStringLiteral("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, fcntup, "
                                 "fcntdown) VALUES (?, ?, ?, ?, 0, 0, 0)"));
        q.addBindValue(laneEui(d));
        q.addBindValue(0x26100000u + uint32_t(d));
        q.addBindValue(burstKeys.nwk);
        q.addBindValue(burstKeys.app);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }

    // Writes fail: what is sent waits in memory until the next try, which stores it; more is sent
    // while it drains, and goes behind it.
    pool->writesFailing(QStringLiteral("held by the test"));
    QVERIFY(pool->writesFailNow());
    CAcks acks;
    uint32_t round = 1;
    const auto sendRound = [&] {
        for (int d = 0; d < laneDevices; ++d)
            QVERIFY(sendRowAndCounter(pool, &acks, d, round));
        ++round;
    };
    constexpr uint32_t roundsHeld = 15;
    while (round <= roundsHeld)
        sendRound();
    // Only the newest downlink counter of each device waits.
    QCOMPARE(pool->writesInMemory(), qint64(laneDevices * (roundsHeld + 1)));

    // Lookups and more rounds all through the drain.
    CLookups lookups;
    int asked = 0;
    while (pool->writesWaitInMemory() || round <= laneRounds || acks.count < int(laneDevices * laneRounds)) {
        if (round <= laneRounds && !pool->writesFailNow())
            sendRound();
        for (int k = 0; k < 6; ++k) {
            const int d = asked % laneDevices;
            SDbDevValidRequest lookup;
            lookup.devAddress = 0x26100000u + uint32_t(d);
            lookup.fcnt = 1000;
            QVERIFY(pool->makeRequest(SDbRequstParams(&lookups, QStringLiteral("found"), Qt::QueuedConnection,
                                                      DB_UNI::DbReq_validateDevice, {QVariant::fromValue(lookup)},
                                                      {asked})));
            ++asked;
        }
        QTest::qWait(20);
        QVERIFY2(asked < 60000, "the drain does not end");
    }
    QTRY_COMPARE_WITH_TIMEOUT(lookups.fcntDown.size(), asked, 30000);
    QVERIFY(QTest::qWaitFor([pool] { return pool->getQueueSize() == 0; }, 10000));
    QTest::qWait(200);

    for (auto it = lookups.byDevice.cbegin(); it != lookups.byDevice.cend(); ++it) {
        const QList<uint32_t> seen = it.value().values();
        for (qsizetype i = 1; i < seen.size(); ++i)
            QVERIFY2(seen.at(i) >= seen.at(i - 1),
                     qPrintable(QStringLiteral("%1: downlink counter %2 after %3")
                                    .arg(QString::fromLatin1(it.key().toHex()))
                                    .arg(seen.at(i))
                                    .arg(seen.at(i - 1))));
    }
    const QStringList outcome = laneOutcome(direct);
    QString rows;
    for (uint32_t r = 1; r <= laneRounds; ++r)
        rows += QLatin1Char(' ') + QString::number(r);
    for (int d = 0; d < laneDevices; ++d)
        QCOMPARE(outcome.at(d), laneEui(d) + QStringLiteral(" down %1 up 0 rows").arg(laneRounds * 10) + rows);
    QCOMPARE(collector.matching(QStringLiteral("Request queue is too big")).size(), 0);
}

QTEST_MAIN(TestDbLanes)
#include "tst_db_lanes.moc"
