// Device list, registration and update, and removal, on each backend.
#include "../registry/registry_test_support.h"

using namespace ZTEST;

namespace {

const QString euiA = QStringLiteral("AAAAAAAAAAAAAAA1");
const QString euiB = QStringLiteral("BBBBBBBBBBBBBBB2");
const QString euiC = QStringLiteral("CCCCCCCCCCCCCCC3");
// Three different keys, so that a value written to or read from the wrong key column shows up in a
// comparison.
const QByteArray key1 = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray key2 = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const QByteArray key3 = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");

// A request for a device with a fixed address and session keys. Bit 0x2 of updateMask goes with
// these fields; a caller that fills in more fields must OR in their bits, or the values are not
// taken up.
SDbUpdateDeviceReginfo abpDevice(const QString &eui, uint32_t address)
{
    SDbUpdateDeviceReginfo d;
    d.devEui = eui;
    d.hasAbp = true;
    d.devAddress = address;
    d.nwksKey = key1;
    d.appsKey = key2;
    d.updateMask = 0x2;
    return d;
}

// The counterpart for a device that joins with an application key. Its fields go with bit 0x4, and
// it carries no address, so a new row gets 0 in devaddrabp.
SDbUpdateDeviceReginfo otaaDevice(const QString &eui)
{
    SDbUpdateDeviceReginfo d;
    d.devEui = eui;
    d.hasOtaa = true;
    d.appEui = QStringLiteral("70B3D57ED0000001");
    d.appKey = key3;
    d.updateMask = 0x4;
    return d;
}

// Turns the statuses into pairs that compare directly with a literal list. Order and repeats are
// kept, since the tests check one status per handled entry.
QList<QPair<QString, QString>> pairs(const QList<COM::SStringStatus> &list)
{
    QList<QPair<QString, QString>> out;
    for (const COM::SStringStatus &s : list)
        out.append({s.name, s.status});
    return out;
}

}  // namespace

// Takes devices through listing, registration, update and removal by way of a worker, and checks
// the answers against rows read on fixture.direct(). Registration and update are the same request:
// the worker decides by whether the EUI already has a row. Tests therefore often register in a
// first request, wait for its answer and then send the one under test. receiver counts all answers
// together in answers and extras, but keeps a separate list per kind of result, so the indexes
// into those lists differ.
class TestDeviceRegistryRequests : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void getDeviceList_data() { addBackendRows(); }
    void getDeviceList();
    void getDeviceListFilters_data() { addBackendRows(); }
    void getDeviceListFilters();
    void getDeviceListFails_data() { addBackendRows(); }
    void getDeviceListFails();
    void registerDevices_data() { addBackendRows(); }
    void registerDevices();
    void updateDevices_data() { addBackendRows(); }
    void updateDevices();
    void updateSideEffects_data() { addBackendRows(); }
    void updateSideEffects();
    void registrationFailure_data() { addBackendRows(); }
    void registrationFailure();
    void deleteDevices_data() { addBackendRows(); }
    void deleteDevices();
    void deleteDevicesFailure_data() { addBackendRows(); }
    void deleteDevicesFailure();

private:
    // A watched worker; false when its connection did not open in time.
    bool start(CCustomDbConnectionRoutine **worker)
    {
        const bool connected = fixture.startWorker(worker);
        // The watch is attached before any request goes out, also when the connection failed, so
        // that the invalid count covers the whole test.
        watch.watch(*worker);
        return connected;
    }
    void send(CCustomDbConnectionRoutine *worker, const char *method, int type, const QVariantList &args)
    {
        sendRequest(worker, registryRequest(&receiver, method, type, args, extra));
    }
    void manage(CCustomDbConnectionRoutine *worker, const QList<SDbUpdateDeviceReginfo> &list)
    {
        send(worker, "manageResult", DB_UNI::DbReq_manageDeviceList, {QVariant(variantList(list))});
    }
    void list(CCustomDbConnectionRoutine *worker, const QStringList &keywords, const QStringList &devs = {},
              const QStringList &apps = {})
    {
        // The order is fixed: keywords, then EUIs, then applications. Empty lists are sent too,
        // and mean no restriction.
        send(worker, "deviceListResult", DB_UNI::DbReq_getDeviceList, {keywords, devs, apps});
    }
    QVariant column(const QString &eui, const QString &name)
    {
        // A column name can't be bound as a parameter, so it is put into the text; pass only
        // literals here. The EUI is bound and compared as stored.
        return scalar(fixture.direct(), QStringLiteral("SELECT %1 FROM devices WHERE deveui=?").arg(name), {eui});
    }
    int count(const QString &table, const QString &eui)
    {
        // The table name goes into the text for the same reason. The table must have a deveui
        // column.
        return scalar(fixture.direct(), QStringLiteral("SELECT COUNT(*) FROM %1 WHERE deveui=?").arg(table), {eui})
            .toInt();
    }
    void queue(const QString &eui, const QString &data)
    {
        // Queued rows get timerx 5 and port 2, so a test can tell them from a command that the
        // worker itself adds on port 0.
        QVERIFY(run(fixture.direct(), "INSERT INTO queuetransmit (deveui, timerx, data, port, ack) VALUES (?, 5, ?, 2, 0)",
                    {eui, data}));
    }

    CHandlerBackend fixture;
    CRegistryReceiver receiver;
    CWorkerWatch watch;
    const QVariantList extra{3, QStringLiteral("uuid-d")};
};

void TestDeviceRegistryRequests::initTestCase()
{
    QVERIFY(setUpEnvironment());
}

void TestDeviceRegistryRequests::init()
{
    resetEnvironment();
    receiver.clear();
    watch.clear();
}

void TestDeviceRegistryRequests::cleanupTestCase()
{
    tearDownEnvironment();
}

void TestDeviceRegistryRequests::getDeviceList()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    QSqlDatabase db = fixture.direct();
    // Each column gets its own telling value: the EUI is in lower case, the channel mask needs
    // more than 16 bits, and an application EUI and join time stand beside an empty application
    // key.
    QVERIFY(run(db,
                "INSERT INTO devices (deveui, devname, devaddrabp, nwkskeyabp, appskeyabp, appeui, appkey, lastjoints, "
                "chanmask, longitude, latitude, altitude, class, rxwinnum, rx1delay, rx2delay, join1delay, join2delay, "
                "rx2dr, rx2freq, adr, preferdr, preferpower, fcntup, fcntdown, lastdatats, lastrssi, lastsnr, "
                "reactiontime, freq4, freq5, freq6, freq7, freq8, usedownqueue, serveradrenable, datastorageperiod) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?)",
                {"aaaaaaaaaaaaaaa1", "Метеостанция", 0x26011234, key1, key2, "ignored", QByteArray(), 77, 0x1ff07, 37.5,
                 55.25, -12, 3, 2, 3, 4, 7, 8, 4, 868900000, 1, 2, 16, 4000000000u, 12, 1700000000123LL, -101, -7.5, 3,
                 867100000, 867300000, 867500000, 867700000, 867900000, 1, 7, 30}));
    // The opposite case: an application key is present, the address is 0 although a network key is
    // stored, and the class is NULL.
    QVERIFY(run(db, "INSERT INTO devices (deveui, devname, devaddrabp, nwkskeyabp, appeui, appkey, lastjoints, class) "
                    "VALUES (?, ?, 0, ?, ?, ?, ?, NULL)",
                {euiB, "otaa", key1, "70b3d57ed0000001", key3, 1700000000999LL}));
    // The blank row of a removed device.
    QVERIFY(run(db, "INSERT INTO devices (deveui, devname) VALUES ('', NULL)"));

    list(worker, {});
    // The filters would leave nothing to list, since no device is in application X. The short form
    // is expected to return all rows regardless.
    list(worker, {"no_reginfo"}, {euiA}, {"X"});
    QTRY_COMPARE(receiver.answers, 2);
    QCOMPARE(receiver.extras.at(0), extra);

    QList<DB::SDbGetDeviceReginfo> full = receiver.deviceLists.at(0);
    QCOMPARE(full.size(), 2);
    // The answer has no promised order, so it is sorted before the rows are picked by index.
    std::sort(full.begin(), full.end(), [](const auto &x, const auto &y) { return x.devEui < y.devEui; });
    const DB::SDbGetDeviceReginfo a = full.at(0);
    QCOMPARE(a.devEui, euiA);
    QCOMPARE(a.devName, QStringLiteral("Метеостанция"));
    QVERIFY(a.hasAbp);
    QCOMPARE(a.devAddress, 0x26011234u);
    QCOMPARE(a.nwksKey, key1);
    QCOMPARE(a.appsKey, key2);
    // With an empty application key the device counts as not having OTAA, and the stored
    // application EUI and join time 77 are held back.
    QVERIFY(!a.hasOtaa);
    QVERIFY(a.appEui.isEmpty());
    QCOMPARE(a.lastJoinTs, 0u);
    // Only the low 16 bits survive: 0x1ff07 becomes 0xff07.
    QCOMPARE(a.channelMask, uint16_t(0xff07));
    QCOMPARE(a.longitude, 37.5);
    QCOMPARE(a.latitude, 55.25);
    QCOMPARE(a.altitude, -12);
    QCOMPARE(a.devClass, 3);
    QCOMPARE(a.rxWindow, 2);
    QCOMPARE(int(a.delayRx1), 3);
    QCOMPARE(int(a.delayRx2), 4);
    QCOMPARE(int(a.delayJoin1), 7);
    QCOMPARE(int(a.delayJoin2), 8);
    QCOMPARE(a.drRx2, 4);
    QCOMPARE(a.freqRx2, 868900000u);
    QCOMPARE(a.adr, 1);
    QCOMPARE(a.preferDr, 2);
    QCOMPARE(a.preferPower, 16);
    // Above the signed 32-bit limit of 2147483647, so the counter must be carried as unsigned all
    // the way.
    QCOMPARE(a.fcntUp, 4000000000u);
    QCOMPARE(a.fcntDown, 12u);
    QCOMPARE(a.lastDataTs, 1700000000123ull);
    QCOMPARE(a.lastRssi, -101);
    QCOMPARE(a.lastSnr, -7.5);
    QCOMPARE(a.reactionTime, 3u);
    QCOMPARE(a.freq4, 867100000u);
    QCOMPARE(a.freq8, 867900000u);
    QCOMPARE(a.useDownlinkQueueClassC, 1);
    // The column holds 7; any such non-zero value has to come out as 1.
    QCOMPARE(a.serverAdrEnable, 1);
    QCOMPARE(a.dataStoragePeriod, 30u);
    QVERIFY(!a.nameOnly);

    const DB::SDbGetDeviceReginfo b = full.at(1);
    // Address 0 and no application session key: the device counts as not having ABP, and its
    // stored network key is not passed on.
    QVERIFY(!b.hasAbp);
    QVERIFY(b.nwksKey.isEmpty());
    QVERIFY(b.hasOtaa);
    QCOMPARE(b.appKey, key3);
    QCOMPARE(b.appEui, QStringLiteral("70b3d57ed0000001"));
    QCOMPARE(b.lastJoinTs, 1700000000999ull);
    // A NULL class is reported as 0, not as the default class 1.
    QCOMPARE(b.devClass, 0);

    // The short form ignores the filters and lists every row as stored.
    QList<DB::SDbGetDeviceReginfo> names = receiver.deviceLists.at(1);
    QCOMPARE(names.size(), 3);
    // EUIs come as stored here, and a lower-case a sorts after an upper-case B. Comparing in upper
    // case puts the blank row first, then A, then B.
    std::sort(names.begin(), names.end(),
              [](const auto &x, const auto &y) { return x.devEui.toUpper() < y.devEui.toUpper(); });
    QCOMPARE(names.at(0).devEui, QString());
    QCOMPARE(names.at(0).devName, QString());
    QCOMPARE(names.at(1).devEui, QStringLiteral("aaaaaaaaaaaaaaa1"));
    QCOMPARE(names.at(2).devName, QStringLiteral("otaa"));
    for (const auto &n : names) {
        QVERIFY(n.nameOnly);
        // Class 1 appears for all three rows although A is stored with 3, so the short form does
        // not carry the stored class.
        QVERIFY(!n.hasAbp && n.devClass == 1);
    }
}

void TestDeviceRegistryRequests::getDeviceListFilters()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    QSqlDatabase db = fixture.direct();
    // A and C share an application and B has its own, which lets a device filter and an
    // application filter give different results.
    for (const auto &[eui, app] : QList<QPair<QString, QString>>{
             {euiA, "70B3D57ED0000001"}, {euiB, "70B3D57ED0000002"}, {euiC, "70B3D57ED0000001"}})
        QVERIFY(run(db, "INSERT INTO devices (deveui, appeui, appkey) VALUES (?, ?, ?)", {eui, app, key3}));

    auto euis = [&](int i) {
        QStringList out;
        for (const auto &d : receiver.deviceLists.at(i))
            out << d.devEui;
        out.sort();
        return out;
    };
    // Keywords are matched exactly. Neither the upper-case form nor the one with a trailing space
    // selects the short form, so nameOnly stays false; the lower-case EUI still finds B.
    list(worker, {"NO_REGINFO", "no_reginfo "}, {euiB.toLower()});
    // Both filters must hold: A and B are named, but only A is in this application.
    list(worker, {}, {euiA, euiB}, {"70b3d57ed0000001"});
    list(worker, {}, {}, {"70B3D57ED0000001"});
    // C is named twice and must be listed once. The text with quotes is one value that equals no
    // EUI.
    list(worker, {}, {euiA + "' OR '1'='1", euiC, euiC});
    // A filter longer than one statement binds: every device once.
    QStringList longFilter;
    // Fillers are numbers as 16 hex digits, for example 255 gives 00000000000000ff, and match no
    // device.
    for (int i = 0; i < 1200; ++i)
        longFilter << QStringLiteral("%1").arg(i, 16, 16, QLatin1Char('0'));
    longFilter.insert(700, euiC.toLower());
    // Pushes C from position 700 to 701. With A also added at the end, the filter has 1203
    // entries, and A sits far apart in it, so parts queried separately could each find it.
    longFilter.insert(3, euiA);
    longFilter << euiA;
    list(worker, {}, longFilter, {"70B3D57ED0000001"});
    QTRY_COMPARE(receiver.answers, 5);
    // Checking the size shows that A was not listed twice.
    QCOMPARE(receiver.deviceLists.at(4).size(), 2);
    QCOMPARE(euis(4), QStringList({euiA, euiC}));
    QCOMPARE(euis(0), QStringList({euiB}));
    QVERIFY(!receiver.deviceLists.at(0).first().nameOnly);
    QCOMPARE(euis(1), QStringList({euiA}));
    QCOMPARE(euis(2), QStringList({euiA, euiC}));
    QCOMPARE(euis(3), QStringList({euiC}));
    QCOMPARE(watch.invalid, 0);
}

void TestDeviceRegistryRequests::getDeviceListFails()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    QVERIFY(run(fixture.direct(), "INSERT INTO devices (deveui) VALUES (?)", {euiA}));
    // The table disappears after the worker has connected, so the failure comes from the query and
    // not from opening the database.
    QVERIFY(run(fixture.direct(), "DROP TABLE devices"));
    list(worker, {}, {euiA});
    QTRY_COMPARE(receiver.answers, 1);
    QVERIFY(receiver.deviceLists.at(0).isEmpty());
    // The extra values come back with a failed answer as well, so the sender can still match it to
    // its request.
    QCOMPARE(receiver.extras.at(0), extra);
    QTRY_COMPARE(watch.invalid, 1);
    QCOMPARE(watch.count("Invalid SQL request [SELECT deveui, devname, devaddrabp,", 2), 1);
}

void TestDeviceRegistryRequests::registerDevices()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    // This device holds its address in devaddrotaa, the one given by a join. 305419896 is used
    // again below to show that a new ABP address is checked against that column too.
    QVERIFY(run(fixture.direct(), "INSERT INTO devices (deveui, devaddrotaa, appkey) VALUES (?, 305419896, ?)",
                {QStringLiteral("DDDDDDDDDDDDDDD4"), key3}));

    manage(worker, {});
    // Only a name is sent. That would do for a known device, but a new one needs keys and is
    // refused.
    SDbUpdateDeviceReginfo noKeys;
    noKeys.devEui = euiC;
    noKeys.devName = QStringLiteral("no keys");
    noKeys.updateMask = 0x1;
    // A new device may bring both kinds of registration at once. Together with the class, its mask
    // becomes 0x2 | 0x4 | 0x80 = 0x86.
    SDbUpdateDeviceReginfo bothNew = abpDevice("EEEEEEEEEEEEEEE5", 0x01000001);
    bothNew.hasOtaa = true;
    bothNew.appKey = key3;
    bothNew.appEui = QStringLiteral("70B3D57ED0000009");
    bothNew.devClass = LR::LRDeviceClass_C;
    bothNew.updateMask |= 0x4 | 0x80;
    SDbUpdateDeviceReginfo takenByOtaa = abpDevice("FFFFFFFFFFFFFFF6", 305419896);
    SDbUpdateDeviceReginfo delay = abpDevice("1111111111111117", 0x01000002);
    // The pair 16 and 17 is refused and the device is not stored at all, whereas updateDevices
    // shows 5 and 6 being accepted.
    delay.delayRx1 = 16;
    delay.delayRx2 = 17;
    delay.updateMask |= 0x600;
    // A foreign user's flag does not stop a new registration.
    SDbUpdateDeviceReginfo selectedNew = otaaDevice("2222222222222228");
    selectedNew.newDeviceOnly = true;
    manage(worker, {abpDevice(euiA, 0x26011234), otaaDevice(euiB), noKeys, bothNew, takenByOtaa,
                    abpDevice(euiA, 0x26019999), delay, selectedNew, abpDevice("' OR '1'='1", 0x01000003)});
    QTRY_COMPARE(receiver.answers, 2);
    QVERIFY(receiver.managed.at(0).statuses.isEmpty());
    QVERIFY(receiver.managed.at(0).classA.isEmpty() && receiver.managed.at(0).classC.isEmpty());
    const auto &r = receiver.managed.at(1);
    // One status per entry, in request order. Entries are handled one after another: the second A
    // finds the row that the first one made, so it is told that ABP registration exists. A refusal
    // does not stop the entries after it.
    QCOMPARE(pairs(r.statuses), (QList<QPair<QString, QString>>{{euiA, "added"},
                                                                 {euiB, "added"},
                                                                 {euiC, "noRegisterKeys"},
                                                                 {"EEEEEEEEEEEEEEE5", "added"},
                                                                 {"FFFFFFFFFFFFFFF6", "repetitionDevAddr"},
                                                                 {euiA, "abpReginfoAlreadyExist"},
                                                                 {"1111111111111117", "invalidDelay"},
                                                                 {"2222222222222228", "added"},
                                                                 {"' OR '1'='1", "added"}}));
    QVERIFY(r.classA.isEmpty());
    // Empty although one new device was registered as class C: these lists report class changes of
    // existing devices, not first registrations.
    QVERIFY(r.classC.isEmpty());
    QCOMPARE(receiver.extras.at(1), extra);

    // Every column the request left out has its default.
    const auto stored = rows(fixture.direct(),
                             "SELECT class, rxwinnum, rx1delay, rx2delay, join1delay, join2delay, rx2dr, rx2freq, "
                             "preferdr, preferpower, lastpower, reactiontime, usedownqueue, serveradrenable, "
                             "datastorageperiod, appeui, appkey, devaddrabp, nwkskeyabp, appskeyabp, devname "
                             "FROM devices WHERE deveui=?",
                             {euiA});
    QCOMPARE(stored.size(), 1);
    const QVariantList &a = stored.first();
    // The values follow the first 15 columns of the SELECT. A column added there has to be added
    // here at the same place, and the fixed indexes from 15 on have to move.
    const QList<qlonglong> expected{1, 1, 1, 2, 5, 6, 0, 869525000, 5, 14, 14, 1, 0, 1, 365};
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(a.at(i).toLongLong(), expected.at(i));
    // A registration without an application EUI stores '' and not NULL. toString() would hide the
    // difference, hence the separate check.
    QVERIFY(!a.at(15).isNull());
    QCOMPARE(a.at(15).toString(), QString());
    QVERIFY(a.at(16).toByteArray().isEmpty());
    QCOMPARE(a.at(17).toLongLong(), 0x26011234LL);
    QCOMPARE(a.at(18).toByteArray(), key1);
    QCOMPARE(a.at(19).toByteArray(), key2);
    QVERIFY(!a.at(20).isNull());
    QCOMPARE(column(euiB, "appeui").toString(), QStringLiteral("70B3D57ED0000001"));
    QCOMPARE(column(euiB, "appkey").toByteArray(), key3);
    QCOMPARE(column(euiB, "devaddrabp").toLongLong(), 0);
    QCOMPARE(column("EEEEEEEEEEEEEEE5", "class").toInt(), 3);
    QCOMPARE(count("devices", euiC), 0);
    QCOMPARE(count("devices", "1111111111111117"), 0);
    // The refused second entry for A neither added a row nor, as the address above shows, changed
    // the first.
    QCOMPARE(count("devices", euiA), 1);
    QCOMPARE(count("devices", "' OR '1'='1"), 1);
    QCOMPARE(watch.invalid, 0);
}

void TestDeviceRegistryRequests::updateDevices()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    // A gets a name and a channel mask at registration, so that a later request can repeat exactly
    // what is stored.
    SDbUpdateDeviceReginfo a = abpDevice(euiA, 0x26011234);
    a.devName = QStringLiteral("name");
    a.channelMask = 0x00ff;
    a.updateMask |= 0x1 | 0x8;
    manage(worker, {a, otaaDevice(euiB), abpDevice(euiC, 0x26015555)});
    QTRY_COMPARE(receiver.answers, 1);

    // All flagged fields equal the stored ones, which is answered with nothingToUpdate instead of
    // an empty write.
    SDbUpdateDeviceReginfo same;
    same.devEui = euiA;
    same.devName = QStringLiteral("name");
    same.channelMask = 0x00ff;
    same.updateMask = 0x1 | 0x8;
    SDbUpdateDeviceReginfo position = same;
    position.longitude = 30.25;
    // The mask is replaced, not extended. The copied name and channel mask are still filled in,
    // but only the longitude is flagged and counts.
    position.updateMask = 0x10;
    // B already has an application key, so a request that brings both kinds is refused whole. The
    // ABP part is not stored either, or the entry after it could not succeed.
    SDbUpdateDeviceReginfo both = abpDevice(euiB, 0x26017777);
    both.hasOtaa = true;
    both.appKey = key1;
    both.updateMask |= 0x4;
    // Sent twice in the request below: the first adds ABP data to the OTAA device, and the last
    // one then finds it already there.
    SDbUpdateDeviceReginfo addAbp = abpDevice(euiB, 0x26017777);
    SDbUpdateDeviceReginfo addOtaa = otaaDevice(euiA);
    SDbUpdateDeviceReginfo otaaAgain = otaaDevice(euiB);
    SDbUpdateDeviceReginfo foreign = same;
    foreign.devName = QStringLiteral("mine now");
    // With this flag an existing device may not be changed, so the new name must not reach the
    // table.
    foreign.newDeviceOnly = true;
    SDbUpdateDeviceReginfo delays;
    delays.devEui = euiC;
    delays.delayRx1 = 5;
    delays.delayRx2 = 6;
    delays.delayJoin1 = 5;
    delays.delayJoin2 = 6;
    delays.preferPower = 20;
    delays.serverAdrEnable = 9;
    delays.dataStoragePeriod = 10;
    // One bit for each of the seven fields set above; a field without its bit would be passed
    // over.
    delays.updateMask = 0x200 | 0x400 | 0x800 | 0x1000 | 0x10000 | 0x100000 | 0x200000;
    manage(worker, {same, position, both, addAbp, addOtaa, otaaAgain, foreign, delays, addAbp});
    QTRY_COMPARE(receiver.answers, 2);
    QCOMPARE(pairs(receiver.managed.at(1).statuses),
             (QList<QPair<QString, QString>>{{euiA, "nothingToUpdate"},
                                             {euiA, "updated"},
                                             {euiB, "reginfoAlreadyExist"},
                                             {euiB, "updated"},
                                             {euiA, "updated"},
                                             {euiB, "otaaReginfoAlreadyExist"},
                                             {euiA, "inaccessible_devEui"},
                                             {euiC, "updated"},
                                             {euiB, "abpReginfoAlreadyExist"}}));
    QCOMPARE(column(euiA, "longitude").toDouble(), 30.25);
    QCOMPARE(column(euiA, "devname").toString(), QStringLiteral("name"));
    QCOMPARE(column(euiA, "appkey").toByteArray(), key3);
    // Adding an application key leaves the ABP address of A as it was.
    QCOMPARE(column(euiA, "devaddrabp").toLongLong(), 0x26011234LL);
    QCOMPARE(column(euiB, "devaddrabp").toLongLong(), 0x26017777LL);
    // Still key3: key1 from the refused combined request was not written.
    QCOMPARE(column(euiB, "appkey").toByteArray(), key3);
    // join1delay was 5 already: the join delays are not written, the RX delays are.
    QCOMPARE(column(euiC, "rx1delay").toInt(), 5);
    QCOMPARE(column(euiC, "rx2delay").toInt(), 6);
    QCOMPARE(column(euiC, "preferpower").toInt(), 20);
    // The request carried 9; the column holds 1, so the value is reduced to on or off.
    QCOMPARE(column(euiC, "serveradrenable").toInt(), 1);
    QCOMPARE(column(euiC, "datastorageperiod").toInt(), 10);
    // No channel mask changed: nothing is queued.
    QCOMPARE(scalar(fixture.direct(), "SELECT COUNT(*) FROM queuetransmit").toInt(), 0);
    QCOMPARE(watch.invalid, 0);
}

void TestDeviceRegistryRequests::updateSideEffects()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    // A starts as class C with its queue in use, so the next request can switch it down, while B
    // and C start with the default class 1.
    SDbUpdateDeviceReginfo c = abpDevice(euiA, 0x26011234);
    c.devClass = LR::LRDeviceClass_C;
    c.useDownlinkQueueClassC = 1;
    c.updateMask |= 0x80 | 0x80000;
    manage(worker, {c, abpDevice(euiB, 0x26012222), abpDevice(euiC, 0x26013333)});
    QTRY_COMPARE(receiver.answers, 1);
    queue(euiA, "aa");
    queue(euiA, "bb");
    queue(euiB, "cc");
    queue(euiC, "dd");
    // Belongs to no registered device. It must outlive the clearing below, which shows that only
    // the queues of the changed devices are emptied.
    queue("0000000000000000", "ee");

    SDbUpdateDeviceReginfo toA;
    toA.devEui = euiA;
    toA.devClass = LR::LRDeviceClass_A;
    toA.updateMask = 0x80;
    SDbUpdateDeviceReginfo toC;
    toC.devEui = euiB;
    toC.devClass = LR::LRDeviceClass_C;
    toC.updateMask = 0x80;
    SDbUpdateDeviceReginfo mask;
    mask.devEui = euiC;
    // High and low byte differ, so the byte order in the queued command can be checked.
    mask.channelMask = 0x80ff;
    mask.updateMask = 0x8;
    manage(worker, {toA, toC, mask});
    QTRY_COMPARE(receiver.answers, 2);
    const auto &r = receiver.managed.at(1);
    QCOMPARE(pairs(r.statuses),
             (QList<QPair<QString, QString>>{{euiA, "updated"}, {euiB, "updated"}, {euiC, "updated"}}));
    // Each list names the devices that moved to that class. C changed only its channel mask and is
    // in neither.
    QCOMPARE(r.classA, QStringList({euiA}));
    QCOMPARE(r.classC, QStringList({euiB}));
    QCOMPARE(count("queuetransmit", euiA), 0);
    // A class change empties the queue in both directions, also for B, which moved to class C.
    QCOMPARE(count("queuetransmit", euiB), 0);
    QCOMPARE(count("queuetransmit", "0000000000000000"), 1);
    QCOMPARE(column(euiA, "class").toInt(), 1);
    QCOMPARE(column(euiB, "class").toInt(), 3);
    QCOMPARE(column(euiC, "chanmask").toInt(), 0x80ff);
    // The LinkADRReq follows the queued row of the device, on port 0.
    const auto queued = rows(fixture.direct(), "SELECT data, port, ack FROM queuetransmit WHERE deveui=? ORDER BY timerx",
                             {euiC});
    QCOMPARE(queued.size(), 2);
    // The channel mask goes out low byte first: 0x80ff appears as ff80 inside the command.
    QCOMPARE(queued.at(1).at(0).toString().toLower(), QStringLiteral("0301ff8001"));
    QCOMPARE(queued.at(1).at(1).toInt(), 0);
    QCOMPARE(queued.at(1).at(2).toInt(), 0);

    // Switching the queue off empties it, whatever the class.
    queue(euiA, "ff");
    SDbUpdateDeviceReginfo queueOff;
    queueOff.devEui = euiA;
    // Zero is a real value here: the bit 0x80000 marks it as sent. The earlier class change left
    // the stored setting at 1, so this counts as an update.
    queueOff.useDownlinkQueueClassC = 0;
    queueOff.updateMask = 0x80000;
    manage(worker, {queueOff});
    QTRY_COMPARE(receiver.answers, 3);
    QCOMPARE(pairs(receiver.managed.at(2).statuses), (QList<QPair<QString, QString>>{{euiA, "updated"}}));
    QCOMPARE(count("queuetransmit", euiA), 0);
    QCOMPARE(column(euiA, "usedownqueue").toInt(), 0);
    QCOMPARE(watch.invalid, 0);
}

void TestDeviceRegistryRequests::registrationFailure()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    SDbUpdateDeviceReginfo toC = abpDevice(euiA, 0x26011234);
    // A must be registered before the blocks below are set up, since the test needs an existing
    // row to update.
    manage(worker, {toC});
    QTRY_COMPARE(receiver.answers, 1);
    QVERIFY(failOn(fixture.direct(), fixture.type, "devices", "INSERT", "deveui", euiC));
    // Lets the worker find A and decide on the update, then fails the write itself.
    QVERIFY(failOn(fixture.direct(), fixture.type, "devices", "UPDATE", "deveui", euiA));

    // The class change of A is listed although its UPDATE then fails.
    SDbUpdateDeviceReginfo changeA;
    changeA.devEui = euiA;
    changeA.devClass = LR::LRDeviceClass_C;
    changeA.updateMask = 0x80;
    manage(worker, {abpDevice(euiB, 0x26012222), changeA, abpDevice("1111111111111111", 0x26013333)});
    QTRY_COMPARE(receiver.answers, 2);
    // Work ends at the failed entry: B stays added, A gets serverInternalError, and the third
    // entry has no status at all. The list can therefore be shorter than the request.
    QCOMPARE(pairs(receiver.managed.at(1).statuses),
             (QList<QPair<QString, QString>>{{euiB, "added"}, {euiA, "serverInternalError"}}));
    QCOMPARE(receiver.managed.at(1).classC, QStringList({euiA}));
    QCOMPARE(count("devices", "1111111111111111"), 0);
    QTRY_COMPARE(watch.invalid, 1);
    // Only the flagged column is in the statement, so an update does not rewrite the rest of the
    // row.
    QCOMPARE(watch.count("Invalid SQL request [UPDATE devices SET class=:class WHERE deveui=:deveui;]", 2), 1);
}

void TestDeviceRegistryRequests::deleteDevices()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    SDbUpdateDeviceReginfo otaa = otaaDevice(euiA);
    // The name is set only so that its removal can be seen in the blank row later.
    otaa.devName = QStringLiteral("gone");
    otaa.updateMask |= 0x1;
    manage(worker, {otaa, abpDevice(euiB, 0x26012222)});
    QTRY_COMPARE(receiver.answers, 1);
    QSqlDatabase db = fixture.direct();
    // A gets a join address and a counter directly in the table. After the removal the address
    // must still be there and the counter must be gone.
    QVERIFY(run(db, "UPDATE devices SET devaddrotaa=?, fcntup=9 WHERE deveui=?", {0x26010001, euiA}));
    // Both devices get a row in each dependent table. B's rows are the control that a delete keeps
    // to the named EUI.
    for (const QString &eui : {euiA, euiB}) {
        QVERIFY(run(db, "INSERT INTO rawdata (data, macbs, deveui, time) VALUES (?, 'gw', ?, 1)", {QByteArray("x"), eui}));
        queue(eui, "aa");
        QVERIFY(run(db, "INSERT INTO coveragemap (deveui, macbs, snr, rssi, time) VALUES (?, 'gw', 1.5, -90, 7)", {eui}));
        QVERIFY(run(db, "INSERT INTO deviceattributes (deveui, attribute, value) VALUES (?, 'k', 'v')", {eui}));
        QVERIFY(run(db, "INSERT INTO userdevices (iduser, deveui) VALUES (1, ?)", {eui}));
    }

    send(worker, "stringPairResult", DB_UNI::DbReq_deleteDeviceList, {QStringList()});
    // Next to A the request has an unknown EUI, a null string and text with quotes. None of them
    // may stop the removal of A or touch another row.
    const QStringList request({euiA, "0000000000000000", QString(), "x' OR '1'='1"});
    send(worker, "stringPairResult", DB_UNI::DbReq_deleteDeviceList, {request});
    QTRY_COMPARE(receiver.answers, 3);
    QVERIFY(receiver.stringPairs.at(0).first.isEmpty() && receiver.stringPairs.at(0).second.isEmpty());
    // The first list holds what was removed, the second the request just as it was sent, including
    // the entries that matched nothing.
    QCOMPARE(receiver.stringPairs.at(1).first, QStringList({euiA}));
    QCOMPARE(receiver.stringPairs.at(1).second, request);
    // Index 2 here but 1 above: extras also counts the answer to the registration.
    QCOMPARE(receiver.extras.at(2), extra);

    for (const char *table : {"devices", "rawdata", "queuetransmit", "coveragemap", "deviceattributes", "userdevices"}) {
        QCOMPARE(count(table, euiA), 0);
        QCOMPARE(count(table, euiB), 1);
    }
    const auto blank = rows(db, "SELECT devname, appkey, fcntup, devaddrotaa, datastorageperiod, class FROM devices "
                                "WHERE deveui=''");
    // Removal does not drop the row of A but blanks it: EUI '', with name, key, counter and class
    // NULL, and the storage period at 365. The join address stays in it.
    QCOMPARE(blank.size(), 1);
    QVERIFY(blank.first().at(0).isNull());
    QVERIFY(blank.first().at(1).isNull());
    QVERIFY(blank.first().at(2).isNull());
    QCOMPARE(blank.first().at(3).toLongLong(), 0x26010001LL);
    QCOMPARE(blank.first().at(4).toInt(), 365);
    QVERIFY(blank.first().at(5).isNull());

    // The removed device is no longer listed; registering it again makes a new row.
    list(worker, {});
    manage(worker, {otaaDevice(euiA)});
    QTRY_COMPARE(receiver.answers, 5);
    // Two rows are left in the table, but the blank one is not a device for the list.
    QCOMPARE(receiver.deviceLists.at(0).size(), 1);
    QCOMPARE(receiver.deviceLists.at(0).first().devEui, euiB);
    QCOMPARE(pairs(receiver.managed.at(1).statuses), (QList<QPair<QString, QString>>{{euiA, "added"}}));
    // The blank row, B and the newly added A. Registering again does not take over the blank row.
    QCOMPARE(scalar(db, "SELECT COUNT(*) FROM devices").toInt(), 3);
    QCOMPARE(watch.invalid, 0);
}

void TestDeviceRegistryRequests::deleteDevicesFailure()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    manage(worker, {abpDevice(euiA, 0x26011111), abpDevice(euiB, 0x26012222), abpDevice(euiC, 0x26013333)});
    QTRY_COMPARE(receiver.answers, 1);
    QSqlDatabase db = fixture.direct();
    for (const QString &eui : {euiA, euiB})
        QVERIFY(run(db, "INSERT INTO coveragemap (deveui, macbs, snr, rssi, time) VALUES (?, 'gw', 1.5, -90, 7)", {eui}));
    QVERIFY(run(db, "INSERT INTO rawdata (data, macbs, deveui, time) VALUES (?, 'gw', ?, 1)", {QByteArray("x"), euiB}));
    // Set on B, the middle of the three EUIs, so one device comes before the failure and one after
    // it.
    QVERIFY(failOn(db, fixture.type, "coveragemap", "DELETE", "deveui", euiB));

    send(worker, "stringPairResult", DB_UNI::DbReq_deleteDeviceList, {QStringList({euiA, euiB, euiC})});
    QTRY_COMPARE(receiver.answers, 2);
    // Only completed removals are reported. A was finished before the failure and stays removed.
    QCOMPARE(receiver.stringPairs.at(0).first, QStringList({euiA}));
    // B is removed whole or not at all; C is not touched.
    QCOMPARE(count("devices", euiA), 0);
    QCOMPARE(count("devices", euiB), 1);
    // B's raw data is checked as well as its device row, since a half-done removal could have lost
    // it while the device still looked intact.
    QCOMPARE(count("rawdata", euiB), 1);
    QCOMPARE(count("devices", euiC), 1);
    QTRY_COMPARE(watch.invalid, 1);
    QCOMPARE(watch.count("Invalid SQL request [DELETE FROM coveragemap WHERE deveui=?;]", 2), 1);
}

QTEST_MAIN(TestDeviceRegistryRequests)
#include "tst_device_registry_requests.moc"
