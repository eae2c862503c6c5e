/*
 * Runs the device session requests of a database worker against the configured backends: session
 * lookup by address, judging a join, allocating an address and storing a join session. A test
 * starts a worker, inserts its rows through a separate direct connection, sends requests, and
 * waits until CSessionReceiver has gathered the queued answers. Answers of one worker come in the
 * order of its requests, so tests pick them by index. Where a request writes, the rows are read
 * back directly, and log lines are checked through the collector. The last two tests give the
 * worker writes still waiting in memory, which the answers must take into account.
 */
#include "../handler_fixture.h"

#include "db/requests/request_types.h"
#include "common/packet_record.h"
#include "db/requests/network/network_records.h"

#include <QDateTime>
#include <QSet>

using namespace ZTEST;

// Takes every answer in the test thread.
class CSessionReceiver : public QObject
{
    Q_OBJECT
public:
    // Each answer is kept whole, with its validity flag and the extra values, so a test can check
    // that the extras come back unchanged.
    struct SValid { bool isValid; DB::SDbDevValidResponse response; QVariantList extra; };
    struct SJoin { bool isValid; SDbDevRegisterResponseValidate response; QVariantList extra; };
    struct SAddr { bool isValid; uint32_t devAddr; QVariantList extra; };
    // The position in a list is the order of arrival. Tests wait for a list to reach its full size
    // before they index into it.
    QList<SValid> valid;
    QList<SJoin> joins;
    QList<SAddr> addresses;
    // Each entry has two elements, the flag and then the extras as one nested list, so
    // acks.at(i).at(0) is the flag.
    QList<QVariantList> acks;
public slots:
    // The slots are found by the method names that the request helpers below pass as strings. A
    // slot's name and parameter types must stay in step with the helper that names it.
    void validateDeviceResult(bool isValid, DB::SDbDevValidResponse response, QVariantList extra)
    {
        valid.append({isValid, response, extra});
    }
    void joinResult(bool isValid, SDbDevRegisterResponseValidate response, QVariantList extra)
    {
        joins.append({isValid, response, extra});
    }
    void joinPacketVerifResult(bool isValid, uint32_t devAddr, QVariantList extra)
    {
        addresses.append({isValid, devAddr, extra});
    }
    void ackResult(bool value, QVariantList extra) { acks.append(QVariantList{value, extra}); }
    // Keeps the list of devices actually removed, not the list asked for, because the test has to
    // prove the removal.
    void removedResult(QStringList removed, QStringList asked, QVariantList)
    {
        Q_UNUSED(asked)
        removals.append(removed);
    }

public:
    QList<QStringList> removals;
};

namespace {

// Two different keys of 16 bytes, so an answer that swaps the application and network keys doesn't
// compare equal.
const QByteArray KEY_A = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray KEY_B = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");

// Inserts one row from a map of column names to values. Columns left out take the table's
// defaults, which several tests rely on. Returns false when the statement can't be prepared or
// run.
bool insertRow(QSqlDatabase db, const QString &table, const QVariantMap &values)
{
    // A QVariantMap is sorted by key, and keys() and the iterator share that order, so each mark
    // meets its own value. A map of deveui and appkey becomes (appkey,deveui) VALUES (?,?).
    QStringList marks;
    for (qsizetype i = 0; i < values.size(); ++i)
        marks << QStringLiteral("?");
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                       .arg(table, values.keys().join(QLatin1Char(',')), marks.join(QLatin1Char(',')))))
        return false;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        q.addBindValue(it.value());
    if (!q.exec()) {
        // The caller's QVERIFY sees just a false, so the database's own message is printed here.
        qWarning() << q.lastError().text();
        return false;
    }
    return true;
}

// Reads back the columns that an allocation or a stored join session writes. With no matching row
// or a failed query the map is empty, and its values convert to 0.
QVariantMap deviceRow(QSqlDatabase db, const QString &devEui)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT devaddrotaa, nwkskeyotaa, appskeyotaa, devnonce, lastjoints, adrthrescounter "
                             "FROM devices WHERE deveui=?"));
    q.addBindValue(devEui);
    QVariantMap row;
    if (q.exec() && q.next()) {
        // Values are taken by position, so these names must stand in the same order as the columns
        // of the SELECT above.
        const QStringList names{"devaddrotaa", "nwkskeyotaa", "appskeyotaa", "devnonce", "lastjoints", "adrthrescounter"};
        for (int i = 0; i < names.size(); ++i)
            row[names.at(i)] = q.value(i);
    }
    return row;
}

int countRows(QSqlDatabase db, const QString &table, const QString &devEui)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE deveui=?").arg(table));
    q.addBindValue(devEui);
    // A failed query gives -1, which can't be mistaken for a count of 0.
    return q.exec() && q.next() ? q.value(0).toInt() : -1;
}

template <typename T>
DB_UNI::SDbRequstParams makeRequest(QObject *receiver, const char *method, int type, const QVariantList &args,
                                    const QVariantList &extra)
{
    // The queued connection delivers the answer through the event loop of the receiver's thread.
    // Tests therefore have to wait with QTRY macros and can't read an answer straight after
    // sending.
    return DB_UNI::SDbRequstParams(receiver, QString::fromLatin1(method), Qt::QueuedConnection, type, args, extra);
}

// Builds a lookup for one uplink frame. The frame counter is what the answer's fcntRepeated is
// judged from: a stored counter of 10 and a frame with 10 is a repeat, 11 is new.
DB_UNI::SDbRequstParams sessionRequest(QObject *receiver, uint32_t devAddress, uint32_t fcnt, const QVariantList &extra)
{
    SDbDevValidRequest value;
    value.devAddress = devAddress;
    value.fcnt = fcnt;
    return makeRequest<void>(receiver, "validateDeviceResult", DB_UNI::DbReq_validateDevice,
                             {QVariant::fromValue(value)}, extra);
}

// Builds a join to be judged. The gateway id is fixed, and joinLookup checks that it comes back in
// the answer. The EUIs travel as raw bytes, unlike in addressRequest, which takes the DevEUI as
// text.
DB_UNI::SDbRequstParams joinRequest(QObject *receiver, const QByteArray &devEui, const QByteArray &appEui,
                                    uint16_t devNonce, const QVariantList &extra = {})
{
    SDbDevRegisterRequestValidate value;
    value.gatewayId = QByteArray::fromHex("aa555a0000000101");
    value.devEui = devEui;
    value.appEui = appEui;
    value.devNonce = devNonce;
    return makeRequest<void>(receiver, "joinResult", DB_UNI::DbReq_getRegisterInfoForJoin, {QVariant::fromValue(value)},
                             extra);
}

DB_UNI::SDbRequstParams addressRequest(QObject *receiver, uint32_t netId, const QString &devEui,
                                       const QVariantList &extra = {})
{
    // The network id is wrapped explicitly as uint32_t, which fixes the type held by the variant
    // whatever the caller's literal was.
    return makeRequest<void>(receiver, "joinPacketVerifResult", DB_UNI::DbReq_getUniqueDeviceAddresOtaa,
                             {QVariant::fromValue<uint32_t>(netId), devEui}, extra);
}

DB_UNI::SDbRequstParams storeRequest(QObject *receiver, const SDbDevRegisterOTAARequest &value,
                                     const QVariantList &extra = {})
{
    // Without a receiver there is no method to name either, and the store runs with no answer.
    // sessionStore uses this to send one store that must not be counted among the
    // acknowledgements.
    return makeRequest<void>(receiver, receiver ? "ackResult" : "", DB_UNI::DbReq_updateDeviceOtaaParameters,
                             {QVariant::fromValue(value)}, extra);
}

// Writes of the radio side as they wait in memory for the database.
DB_UNI::SDbRequstParams waitingWrite(int type, const QVariantList &args)
{
    // These requests are not sent to the worker. They have no receiver and are handed to a
    // CWaitingWritesSource, as writes not yet in the database.
    return DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection, type, args, {});
}

// An uplink's values as a waiting write. Activation is fixed at 1, even for the ABP device of
// waitingWritesApplied. A lastPower of 255 stands for an uplink that reported no power and leaves
// an earlier value in place.
DB_UNI::SDbRequstParams radioValues(const QByteArray &devEui, uint32_t devAddress, uint32_t fcnt, int adrThresCounter,
                                    uint32_t lastPower)
{
    SDbFullPacketInfo packet;
    packet.session.devEui = devEui;
    packet.session.devAddress = devAddress;
    packet.session.activation = 1;
    packet.session.adrThresCounter = adrThresCounter;
    packet.session.lastPower = lastPower;
    packet.fcnt = fcnt;
    return waitingWrite(DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(packet)});
}

DB_UNI::SDbRequstParams downCounter(const QString &devEui, uint32_t fcntDown)
{
    return waitingWrite(DB_UNI::DbReq_updateDeviceDownCounter, {devEui, fcntDown, 0u});
}

DB_UNI::SDbRequstParams macAnswer(const QString &devEui, const SDbBufferMacParam &params)
{
    return waitingWrite(DB_UNI::DbReq_applyMacDataForTx, {devEui, QVariant::fromValue(params), 0u});
}

SDbLaneKey deviceLaneKey(const QString &devEui)
{
    // The DevEUI text is read as one hexadecimal number of 64 bits, so "0102030405060711" becomes
    // 0x0102030405060711. Upper and lower case give the same key.
    return {SDbLaneKey::Device, devEui.toULongLong(nullptr, 16)};
}

SDbLaneKey addressLaneKey(uint32_t address)
{
    // Files waiting writes under an address instead of a DevEUI, for a device whose row doesn't
    // hold that address yet.
    return {SDbLaneKey::DeviceAddress, address};
}

// Makes every UPDATE of the device `devEui` fail.
bool addFailingUpdateTrigger(QSqlDatabase db, const QString &backend, const QString &devEui)
{
    // The condition compares the old row's DevEUI, so updates of other devices still work, and so
    // do inserts. The text must match the stored DevEUI exactly as it was inserted.
    QSqlQuery q(db);
    if (backend == QLatin1String("SQLITE"))
        return q.exec(QStringLiteral("CREATE TRIGGER zfail BEFORE UPDATE ON devices WHEN OLD.deveui='%1' "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;").arg(devEui));
    if (backend == QLatin1String("MYSQL"))
        return q.exec(QStringLiteral("CREATE TRIGGER zfail BEFORE UPDATE ON devices FOR EACH ROW BEGIN "
                                     "IF OLD.deveui='%1' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'; "
                                     "END IF; END").arg(devEui));
    // PostgreSQL triggers call a function, so the function must exist first, and the && skips the
    // trigger if creating it failed. RETURN NEW lets the updates of other devices go through.
    return q.exec(QStringLiteral("CREATE FUNCTION zfail() RETURNS trigger AS $$ BEGIN IF OLD.deveui='%1' THEN "
                                 "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;").arg(devEui)) &&
           q.exec(QStringLiteral("CREATE TRIGGER zfail BEFORE UPDATE ON devices FOR EACH ROW EXECUTE FUNCTION zfail();"));
}

// Updates every addressed row of devices at once, giving up after two seconds of waiting for a lock.
bool updateAddressedRowsQuickly(QSqlDatabase db, const QString &backend)
{
    // The time limit is set for this session. MariaDB takes it in seconds through its own
    // variable, and the other branch is PostgreSQL syntax. SQLite has no branch here, and the
    // caller returns before it gets this far.
    QSqlQuery q(db);
    if (backend == QLatin1String("MYSQL"))
        q.exec(QStringLiteral("SET SESSION innodb_lock_wait_timeout=2"));
    else
        q.exec(QStringLiteral("SET lock_timeout='2s'"));
    // Setting the column to itself changes no data but still has to lock each matching row, so the
    // statement fails if another transaction holds one of them past the limit.
    return q.exec(QStringLiteral("UPDATE devices SET adrthrescounter=adrthrescounter WHERE devaddrotaa > 0 OR devaddrabp > 0"));
}

}  // namespace

// Qt Test pairs each test with the _data function of the same name. Those add the backend rows, so
// a test body runs once for each backend row, and tables and workers have to be set up inside the
// body.
class TestDeviceSessions : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void sessionLookup_data() { addBackendRows(); }
    void sessionLookup();
    void joinLookup_data() { addBackendRows(); }
    void joinLookup();
    void addressAllocation_data() { addBackendRows(); }
    void addressAllocation();
    void failedAddressUpdate_data() { addBackendRows(); }
    void failedAddressUpdate();
    void freedAddressesFoundAgain_data() { addBackendRows(); }
    void freedAddressesFoundAgain();
    void concurrentAllocations_data() { addBackendRows(); }
    void concurrentAllocations();
    void sessionStore_data() { addBackendRows(); }
    void sessionStore();
    void recentDevNoncesRepeat_data() { addBackendRows(); }
    void recentDevNoncesRepeat();
    void recentDevNoncesKept_data() { addBackendRows(); }
    void recentDevNoncesKept();
    void waitingWritesApplied_data() { addBackendRows(); }
    void waitingWritesApplied();
    void waitingJoinSession_data() { addBackendRows(); }
    void waitingJoinSession();

private:
    CHandlerBackend fixture;
};

void TestDeviceSessions::initTestCase()
{
    QVERIFY(setUpEnvironment());
}

void TestDeviceSessions::init()
{
    resetEnvironment();
}

void TestDeviceSessions::cleanupTestCase()
{
    tearDownEnvironment();
}

// Looks up seven addresses and checks the answers by index: a new frame, a repeated one, address
// 0, a device with unusable keys, an ABP device, an unknown address, and a device with one address
// in both columns.
void TestDeviceSessions::sessionLookup()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QCOMPARE(worker->getConnectionState(), DB_UNI::DbState_connected);
    QSqlDatabase db = fixture.direct();
    // Neighbouring columns hold different values, so an answer that reads the wrong column shows
    // up in the comparisons below. The channel mask has a bit above the low 16 on purpose.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "0102030405060708"}, {"appeui", "a1b2c3d4e5f60708"}, {"devaddrotaa", 0x00A1B2C3},
                       {"appskeyotaa", KEY_A}, {"nwkskeyotaa", KEY_B}, {"class", 3}, {"rxwinnum", 1}, {"fcntup", 10},
                       {"fcntdown", 20}, {"rx1delay", 2}, {"rx2delay", 3}, {"join1delay", 6}, {"join2delay", 7},
                       {"rx2dr", 3}, {"rx2freq", 869100000}, {"reactiontime", 500}, {"usedownqueue", 5},
                       {"adrthrescounter", 4}, {"serveradrenable", 0}, {"preferdr", 2}, {"preferpower", 10},
                       {"chanmask", 0x1FF07}, {"lastpower", 12}, {"freq4", 867100000}, {"freq5", 867300000},
                       {"freq6", 867500000}, {"freq7", 867700000}, {"freq8", 867900000}}));
    // Keys kept as 32 hex characters are 32 bytes long: not a session.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "0102030405060709"}, {"devaddrotaa", 0x00000ABC},
                       {"appskeyotaa", KEY_A.toHex()}, {"nwkskeyotaa", KEY_B}}));
    // An ABP session with the two keys the other way round than in the first device, a stored
    // counter of 0, and no rx2freq given, so that the column default applies.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "010203040506070A"}, {"devaddrabp", 0x01000001}, {"appskeyabp", KEY_B},
                       {"nwkskeyabp", KEY_A}, {"fcntup", 0}}));

    // The same address in both columns is the over-the-air session; a NULL column reads as 0.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "010203040506070B"}, {"devaddrotaa", 0x00C0FFEE}, {"devaddrabp", 0x00C0FFEE},
                       {"appskeyotaa", KEY_A}, {"nwkskeyotaa", KEY_A}, {"rx2freq", QVariant(QMetaType::fromType<qlonglong>())}}));

    CSessionReceiver receiver;
    // Two values of different types, so the extras are proved to return with their types and
    // order.
    const QVariantList extra{42, QStringLiteral("uplink")};
    // The order of these calls fixes the indexes used below. Frame 11 comes after the stored
    // counter 10, and frame 10 equals it.
    sendRequest(worker, sessionRequest(&receiver, 0x00A1B2C3, 11, extra));
    sendRequest(worker, sessionRequest(&receiver, 0x00A1B2C3, 10, extra));
    sendRequest(worker, sessionRequest(&receiver, 0, 1, extra));
    sendRequest(worker, sessionRequest(&receiver, 0x00000ABC, 1, extra));
    sendRequest(worker, sessionRequest(&receiver, 0x01000001, 0, extra));
    sendRequest(worker, sessionRequest(&receiver, 0x0BADBEEF, 0, extra));
    sendRequest(worker, sessionRequest(&receiver, 0x00C0FFEE, 0, extra));
    // The wait has to see all seven answers before any is read, or the at() calls below would run
    // past the end.
    QTRY_COMPARE(receiver.valid.size(), 7);
    for (const auto &answer : std::as_const(receiver.valid))
        QCOMPARE(answer.extra, extra);

    const DB::SDbDevValidResponse otaa = receiver.valid.at(0).response;
    QVERIFY(receiver.valid.at(0).isValid);
    QVERIFY(otaa.found);
    QVERIFY(!otaa.fcntRepeated);
    QCOMPARE(otaa.devEui, QByteArray::fromHex("0102030405060708"));
    // The AppEUI is stored in lower case and answered as upper-case text, while the DevEUI above
    // is answered as bytes.
    QCOMPARE(otaa.appEui, QStringLiteral("A1B2C3D4E5F60708"));
    QCOMPARE(otaa.devAddress, 0x00A1B2C3u);
    QCOMPARE(otaa.activation, 1);
    QCOMPARE(otaa.appsKey, KEY_A);
    QCOMPARE(otaa.nwksKey, KEY_B);
    QCOMPARE(otaa.devClass, 3);
    QCOMPARE(otaa.rxWindow, 1);
    QCOMPARE(otaa.fcntUp, 10u);
    QCOMPARE(otaa.fcntDown, 20u);
    QCOMPARE(otaa.delayRx1, uint8_t(2));
    QCOMPARE(otaa.delayRx2, uint8_t(3));
    QCOMPARE(otaa.delayJoin1, uint8_t(6));
    QCOMPARE(otaa.delayJoin2, uint8_t(7));
    QCOMPARE(otaa.drRx2, 3);
    QCOMPARE(otaa.freqRx2, 869100000u);
    QCOMPARE(otaa.reactionTime, 500u);
    // The column holds 5 and the answer is 1, so the stored number is reduced to a flag.
    QCOMPARE(otaa.useDownlinkQueueClassC, 1);
    QCOMPARE(otaa.adrThresCounter, 4);
    QCOMPARE(otaa.serverAdrEnable, 0);
    QCOMPARE(otaa.preferDr, 2u);
    QCOMPARE(otaa.preferPower, 10u);
    // The answer's mask is 16 bits wide: 0x1FF07 loses its top bit and becomes 0xFF07.
    QCOMPARE(otaa.channelMask, uint16_t(0xFF07));
    QCOMPARE(otaa.lastPower, 12u);
    QCOMPARE(otaa.freqPlan.freq4, 867100000);
    QCOMPARE(otaa.freqPlan.freq8, 867900000);
    // The row was given freq4 to freq8. A channel without a stored value reads as -1, not 0.
    QCOMPARE(otaa.freqPlan.freq1, -1);

    // The stored counter equals the frame's: a repeated frame, still a session.
    QVERIFY(receiver.valid.at(1).response.found);
    QVERIFY(receiver.valid.at(1).response.fcntRepeated);

    // Address 0 is refused as bad input, with isValid false. This differs from an address nobody
    // has, which is a valid request with found false.
    QVERIFY(!receiver.valid.at(2).isValid);
    QVERIFY(!receiver.valid.at(2).response.found);
    QCOMPARE(receiver.valid.at(2).response.devAddress, 0u);
    // Exactly one line is expected, because one of the seven requests is refused this way. The
    // prefix checked below puts it at the debug level.
    QTRY_COMPARE(collector.matching(QStringLiteral("Invalid input args!")).size(), 1);
    const auto refused = collector.matching(QStringLiteral("Invalid input args!"));
    QVERIFY(refused.first().startsWith(QStringLiteral("DEBUG-WARN[")));

    // The row is there, but its application key has 32 bytes in place of 16, so no session is
    // found. The activation is still 1, since the address matched the over-the-air column.
    QVERIFY(receiver.valid.at(3).isValid);
    QVERIFY(!receiver.valid.at(3).response.found);
    QCOMPARE(receiver.valid.at(3).response.activation, 1);
    // The address is logged with eight lower-case hex digits: 0xABC appears as 00000abc.
    QTRY_COMPARE(collector.matching(QStringLiteral("WARNING: Invalid OTAA keys for devAddr [00000abc]!")).size(), 1);
    const auto warnings = collector.matching(QStringLiteral("WARNING: Invalid OTAA keys for devAddr [00000abc]!"));
    QVERIFY(warnings.first().startsWith(QStringLiteral("WARN [")));

    const DB::SDbDevValidResponse abp = receiver.valid.at(4).response;
    QVERIFY(abp.found);
    // Activation 0 marks the ABP session. Its keys must come from the ABP columns, so they are the
    // reverse of the first device's.
    QCOMPARE(abp.activation, 0);
    QCOMPARE(abp.appsKey, KEY_B);
    QCOMPARE(abp.nwksKey, KEY_A);
    // A stored counter of 0 never flags a repetition.
    QVERIFY(!abp.fcntRepeated);
    // The insert left this column out and the table default came back. An explicit NULL, as in the
    // last device, reads as 0.
    QCOMPARE(abp.freqRx2, 869525000u);

    // Nobody holds this address. The request counts as valid, and found alone tells the caller
    // that there is no session.
    QVERIFY(receiver.valid.at(5).isValid);
    QVERIFY(!receiver.valid.at(5).response.found);

    const DB::SDbDevValidResponse both = receiver.valid.at(6).response;
    QVERIFY(both.found);
    QCOMPARE(both.activation, 1);
    QCOMPARE(both.freqRx2, 0u);
}

// Sends seven joins, one for each outcome and a second repeat, and compares them with the expected
// flags and verdict numbers, which stand in parallel lists in the order of sending.
void TestDeviceSessions::joinLookup()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    const QByteArray appEui = QByteArray::fromHex("70b3d57ed0000001");
    // Validated: empty appeui accepts any AppEUI.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "00000000000000A1"}, {"appkey", KEY_A}, {"devnonce", 5}, {"class", 2}, {"rxwinnum", 1},
                       {"rx1delay", 2}, {"rx2delay", 3}, {"join1delay", 6}, {"join2delay", 7}, {"rx2dr", 4},
                       {"rx2freq", 869100000}, {"freq4", 869525000}, {"freq5", 0}, {"freq6", 867100000},
                       {"freq7", 867300000}, {"freq8", 867500000}}));
    // The key is hex text of 32 bytes, and the stored DevNonce equals the one asked. The expected
    // verdict is 2, the one for the key, so the key is judged before the DevNonce.
    QVERIFY(insertRow(db, "devices", {{"deveui", "00000000000000A2"}, {"appkey", KEY_A.toHex()}, {"devnonce", 5}}));
    // The stored AppEUI differs from the one asked, and the DevNonce repeats too. The expected
    // verdict 3 shows that the AppEUI is judged before the DevNonce.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "00000000000000A3"}, {"appkey", KEY_A}, {"appeui", "1111111111111111"}, {"devnonce", 9}}));
    // The AppEUI matches here, so the repeated DevNonce 9 decides and gives verdict 4.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "00000000000000A4"}, {"appkey", KEY_A}, {"appeui", "708DF09B58EA09A2"}, {"devnonce", 9}}));
    QVERIFY(insertRow(db, "devices", {{"deveui", "00000000000000A5"}, {"appkey", KEY_B}}));
    // Two queued downlinks each for a join that is accepted and for one that is refused. The
    // counts at the end show that neither verdict deletes them.
    for (const char *dev : {"00000000000000A1", "00000000000000A4"})
        for (int i = 0; i < 2; ++i)
            QVERIFY(insertRow(db, "queuetransmit", {{"deveui", dev}, {"timerx", 1000 + i}, {"data", QByteArray("0a0b")},
                                                    {"port", 2}, {"ack", 0}}));

    CSessionReceiver receiver;
    const QVariantList extra{QStringLiteral("join"), 3};
    sendRequest(worker, joinRequest(&receiver, QByteArray::fromHex("00000000000000a1"), appEui, 6, extra));
    sendRequest(worker, joinRequest(&receiver, QByteArray::fromHex("00000000000000ff"), appEui, 6, extra));
    sendRequest(worker, joinRequest(&receiver, QByteArray::fromHex("00000000000000a2"), appEui, 5, extra));
    sendRequest(worker, joinRequest(&receiver, QByteArray::fromHex("00000000000000a3"), appEui, 9, extra));
    sendRequest(worker, joinRequest(&receiver, QByteArray::fromHex("00000000000000a4"), appEui, 9, extra));
    sendRequest(worker, joinRequest(&receiver, QByteArray(), appEui, 9, extra));
    // A device that never joined holds DevNonce 0: a first join request with DevNonce 0 repeats it.
    sendRequest(worker, joinRequest(&receiver, QByteArray::fromHex("00000000000000a5"), appEui, 0, extra));
    QTRY_COMPARE(receiver.joins.size(), 7);

    // The empty DevEUI at index 5 is the one invalid request. An unknown device at index 1 is a
    // valid request with a verdict of its own.
    const QList<bool> valid{true, true, true, true, true, false, true};
    const QList<int> verdicts{0, 1, 2, 3, 4, 5, 4};
    // A channel list comes with the accepted join and also with both repeated DevNonces, but not
    // where the device, its key or the AppEUI failed.
    const QList<bool> cfList{true, false, false, false, true, false, true};
    for (int i = 0; i < 7; ++i) {
        QCOMPARE(receiver.joins.at(i).isValid, valid.at(i));
        QCOMPARE(int(receiver.joins.at(i).response.joinVerdict), verdicts.at(i));
        QCOMPARE(receiver.joins.at(i).response.hasCfList, cfList.at(i));
        QCOMPARE(receiver.joins.at(i).extra, extra);
    }
    const SDbDevRegisterResponseValidate ok = receiver.joins.at(0).response;
    QCOMPARE(ok.devEui, QByteArray::fromHex("00000000000000a1"));
    QCOMPARE(ok.appEui, appEui);
    QCOMPARE(ok.devNonce, uint16_t(6));
    QCOMPARE(ok.gatewayId, QByteArray::fromHex("aa555a0000000101"));
    QCOMPARE(ok.appKey, KEY_A);
    // An empty stored AppEUI means that the device accepts the one in the request, and it is
    // answered as empty and not replaced by it.
    QVERIFY(ok.storedAppEui.isEmpty());
    QCOMPARE(ok.devClass, 2);
    QCOMPARE(ok.rxWindow, 1);
    QCOMPARE(ok.delayRx1, uint8_t(2));
    QCOMPARE(ok.delayJoin2, uint8_t(7));
    QCOMPARE(ok.drRx2, 4);
    QCOMPARE(ok.freqRx2, 869100000u);
    // 869525000 Hz / 100 = 0x84ADD2, least significant byte first; a channel of 0 gives zeros.
    const QByteArray cf(reinterpret_cast<const char *>(ok.cfList.data()), 16);
    // Five channels of three bytes and a final zero byte fill the 16 bytes. The third group is
    // freq6: 867100000 / 100 = 8671000 = 0x844F18, written as 18 4f 84. The zero freq5 keeps its
    // place, so the later channels don't move up.
    QCOMPARE(cf.toHex(), QByteArray("d2ad84" "000000" "184f84" "e85684" "b85e84" "00"));
    // On a mismatch the answer carries the AppEUI of the row, next to the one that was asked.
    QCOMPARE(receiver.joins.at(3).response.storedAppEui, QByteArray::fromHex("1111111111111111"));
    QTRY_VERIFY(collector.has(QStringLiteral("Empty inputs!")));

    // Judging a join changes nothing: the queues stay until the join session is stored.
    QCOMPARE(countRows(db, "queuetransmit", "00000000000000A1"), 2);
    QCOMPARE(countRows(db, "queuetransmit", "00000000000000A4"), 2);
}

// An address is the network id shifted left by 25 bits plus an offset, and the search gives the
// lowest free offset from 0xFF up. Network id 1 therefore starts at 0x02000000 + 0xFF =
// 0x020000FF.
void TestDeviceSessions::addressAllocation()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    for (const char *dev : {"00000000000000B1", "00000000000000B2", "00000000000000B3"})
        QVERIFY(insertRow(db, "devices", {{"deveui", dev}}));

    CSessionReceiver receiver;
    const QVariantList extra{QStringLiteral("accept")};
    sendRequest(worker, addressRequest(&receiver, 1, "00000000000000B1", extra));
    QTRY_COMPARE(receiver.addresses.size(), 1);
    QVERIFY(receiver.addresses.at(0).isValid);
    QCOMPARE(receiver.addresses.at(0).devAddr, 0x020000FFu);
    QCOMPARE(receiver.addresses.at(0).extra, extra);
    // The allocation writes the address into the row itself. When the answer arrives, a direct
    // connection already reads it there.
    QCOMPARE(deviceRow(db, "00000000000000B1").value("devaddrotaa").toUInt(), 0x020000FFu);

    sendRequest(worker, addressRequest(&receiver, 1, "00000000000000B2"));
    QTRY_COMPARE(receiver.addresses.size(), 2);
    // The first device holds 0x020000FF, so the next one up is given.
    QCOMPARE(receiver.addresses.at(1).devAddr, 0x02000100u);

    // An ABP address inside the block and the device's own current address are both taken.
    QSqlQuery q(db);
    QVERIFY(q.exec("UPDATE devices SET devaddrabp=33554689 WHERE deveui='00000000000000B3'"));  // 0x02000101
    // The device asks again while it holds 0x02000100, and 0x02000101 is in use as an ABP address,
    // so the answer is 0x02000102. The new address then replaces the old one in its row.
    sendRequest(worker, addressRequest(&receiver, 1, "00000000000000B2"));
    QTRY_COMPARE(receiver.addresses.size(), 3);
    QVERIFY(receiver.addresses.at(2).isValid);
    QCOMPARE(receiver.addresses.at(2).devAddr, 0x02000102u);
    QCOMPARE(deviceRow(db, "00000000000000B2").value("devaddrotaa").toUInt(), 0x02000102u);

    // Network id 128 loses its high bits in the shift; 127 reaches the top of the address space.
    sendRequest(worker, addressRequest(&receiver, 128, "00000000000000B3"));
    sendRequest(worker, addressRequest(&receiver, 127, "00000000000000B1"));
    QTRY_COMPARE(receiver.addresses.size(), 5);
    // 128 shifted by 25 bits is 2 to the power of 32, which leaves 0 in 32 bits, so just the
    // starting offset 0xFF remains.
    QCOMPARE(receiver.addresses.at(3).devAddr, 0x000000FFu);
    QCOMPARE(receiver.addresses.at(4).devAddr, 0xFE0000FFu);
    // 0xFE0000FF doesn't fit a signed 32-bit integer. Reading it as 64 bits shows that the column
    // kept it as a positive number.
    QCOMPARE(deviceRow(db, "00000000000000B1").value("devaddrotaa").toLongLong(), 0xFE0000FFll);
    // Negative check: a short bounded wait for a stray error line.
    QTest::qWait(50);
    QVERIFY(!collector.has(QStringLiteral("Invalid SQL request")));
}

// An allocation whose UPDATE the database refuses must answer as invalid, leave the row as it was,
// and hold no locks that would block another connection or worker.
void TestDeviceSessions::failedAddressUpdate()
{
    ZTEST_BACKEND(fixture);
    // This setting is static and outlives the test. The guard on the next line puts it back even
    // when a failed check returns from the function early.
    CDbAbstractConnection::restartIntervalMs = 60000;
    auto restore = qScopeGuard([] { CDbAbstractConnection::restartIntervalMs = 1000; });
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    // The first address of the block is taken, so the failing allocation has to offer the second
    // one, 0x02000100.
    QVERIFY(insertRow(db, "devices", {{"deveui", "00000000000000C1"}, {"devaddrotaa", 0x020000FF}}));
    QVERIFY(insertRow(db, "devices", {{"deveui", "00000000000000C2"}, {"devaddrotaa", 0}}));
    // Added after the inserts and limited to the second device, so the allocation can search as
    // usual and fails at its final write.
    QVERIFY(addFailingUpdateTrigger(db, backend, "00000000000000C2"));

    CSessionReceiver receiver;
    sendRequest(worker, addressRequest(&receiver, 1, "00000000000000C2", {5}));
    QTRY_COMPARE(receiver.addresses.size(), 1);
    // The answer still carries the address that was picked, but the flag is false. The address was
    // not stored, so a receiver has to look at the flag first.
    QVERIFY(!receiver.addresses.at(0).isValid);
    QCOMPARE(receiver.addresses.at(0).devAddr, 0x02000100u);
    QCOMPARE(receiver.addresses.at(0).extra, QVariantList{5});
    QTRY_VERIFY(collector.has(QStringLiteral("Invalid SQL request [UPDATE devices SET devaddrotaa=:devaddrotaa "
                                             "WHERE deveui = :deveui;]")));
    QCOMPARE(deviceRow(db, "00000000000000C2").value("devaddrotaa").toUInt(), 0u);
    // What follows needs a second connection and a second worker competing for the same rows, so
    // it is run on the server databases alone.
    if (backend == QLatin1String("SQLITE"))
        return;
    // The worker's connection was marked lost (and is opened again at once); it holds no lock:
    // another connection updates the rows the allocation had locked without waiting.
    QVERIFY(updateAddressedRowsQuickly(db, backend));
    // Nor does it hold the allocation lock: another worker allocates at once.
    CCustomDbConnectionRoutine *other = nullptr;
    // The second worker is started while the first still exists. Its request would have to wait if
    // the failed allocation had kept the lock.
    QVERIFY(fixture.startWorker(&other));
    QVERIFY(insertRow(db, "devices", {{"deveui", "00000000000000C3"}}));
    QElapsedTimer timer;
    timer.start();
    sendRequest(other, addressRequest(&receiver, 1, "00000000000000C3"));
    QTRY_COMPARE(receiver.addresses.size(), 2);
    QVERIFY(receiver.addresses.at(1).isValid);
    // The same address as in the failed attempt: as it was never stored, it is still the lowest
    // free one.
    QCOMPARE(receiver.addresses.at(1).devAddr, 0x02000100u);
    // The bound tells an allocation that ran at once from one that got through after waiting for a
    // lock.
    QVERIFY(timer.elapsed() < 5000);
}

// The search starts past the addresses a worker has handed out; an address freed meanwhile (a
// device removed, a device joining again, by this worker or another) is found again.
void TestDeviceSessions::freedAddressesFoundAgain()
{
    // The blocks below build on one another, because each expected address follows from who holds
    // which address at that point.
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    for (const char *dev : {"00000000000000D1", "00000000000000D3", "00000000000000D4", "00000000000000D5",
                            "00000000000000D6"})
        QVERIFY(insertRow(db, "devices", {{"deveui", dev}}));
    // This device holds the second address of the block as an ABP address, and is the one removed
    // later.
    QVERIFY(insertRow(db, "devices", {{"deveui", "00000000000000D2"}, {"devaddrabp", 0x02000100}}));
    CSessionReceiver receiver;
    // Sends one allocation and waits for its answer, so allocations run strictly one after
    // another. Both a timeout and an invalid answer return 0, which is not among the expected
    // addresses.
    auto allocate = [&](CCustomDbConnectionRoutine *on, const char *devEui) -> uint32_t {
        const qsizetype before = receiver.addresses.size();
        sendRequest(on, addressRequest(&receiver, 1, QString::fromLatin1(devEui)));
        if (!QTest::qWaitFor([&] { return receiver.addresses.size() > before; }, 10000))
            return 0;
        return receiver.addresses.constLast().isValid ? receiver.addresses.constLast().devAddr : 0;
    };
    QCOMPARE(allocate(worker, "00000000000000D1"), 0x020000FFu);
    // 0x020000FF belongs to D1 and 0x02000100 to D2, so D3 gets 0x02000101.
    QCOMPARE(allocate(worker, "00000000000000D3"), 0x02000101u);

    // A removed device's address is the lowest free one again.
    sendRequest(worker, makeRequest<void>(&receiver, "removedResult", DB_UNI::DbReq_deleteDeviceList,
                                          {QStringList{QStringLiteral("00000000000000D2")}}, {}));
    // The removal has to be finished before the next allocation, or the address would still count
    // as taken.
    QTRY_COMPARE(receiver.removals.size(), 1);
    QCOMPARE(receiver.removals.at(0), QStringList{QStringLiteral("00000000000000D2")});
    QCOMPARE(allocate(worker, "00000000000000D4"), 0x02000100u);

    // A device joining again frees its old address once it has its new one.
    QCOMPARE(allocate(worker, "00000000000000D1"), 0x02000102u);
    // D1 has just moved to 0x02000102, with 0x02000100 held by D4 and 0x02000101 by D3. Its old
    // 0x020000FF is free, and the search has to go back down to find it.
    QCOMPARE(allocate(worker, "00000000000000D5"), 0x020000FFu);

    // Freed by another worker (the server databases run several): this one's search starts low again.
    if (backend != QLatin1String("SQLITE")) {
        CCustomDbConnectionRoutine *other = nullptr;
        QVERIFY(fixture.startWorker(&other));
        // D3 moves from 0x02000101 to 0x02000103 through the other worker. The first worker had no
        // part in that, yet must give the freed 0x02000101 to D6 on the next line.
        QCOMPARE(allocate(other, "00000000000000D3"), 0x02000103u);
        QCOMPARE(allocate(worker, "00000000000000D6"), 0x02000101u);
    }

    QSqlQuery q(db);
    // The total equals the number of distinct addresses just when no two devices share one.
    QVERIFY(q.exec("SELECT COUNT(*), COUNT(DISTINCT devaddrotaa) FROM devices WHERE devaddrotaa > 0"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), q.value(1).toInt());
    // D1, D3, D4 and D5 hold addresses on each backend. D6 gets one in the block that SQLite
    // skips, and D2 is removed.
    QCOMPARE(q.value(0).toInt(), backend == QLatin1String("SQLITE") ? 4 : 5);
}

// Two workers allocate from the same block at once. Without a lock between them both could find
// the same lowest free address, and the checks at the end would see a duplicate or a gap.
void TestDeviceSessions::concurrentAllocations()
{
    ZTEST_BACKEND(fixture);
    if (backend == QLatin1String("SQLITE"))
        QSKIP("SQLite allocations run one at a time in the single main worker");
    QList<CCustomDbConnectionRoutine *> workers{nullptr, nullptr};
    QVERIFY(fixture.startWorker(&workers[0]));
    QVERIFY(fixture.startWorker(&workers[1]));
    QSqlDatabase db = fixture.direct();
    constexpr int devices = 16;
    // The index fills the last two hex digits, so the DevEUIs run from 0000000000000100 to
    // 000000000000010f. The request loop must build them in the same way.
    for (int i = 0; i < devices; ++i)
        QVERIFY(insertRow(db, "devices", {{"deveui", QStringLiteral("00000000000001%1").arg(i, 2, 16, QLatin1Char('0'))}}));

    // Both workers get their requests at the same moment and run them side by side.
    CSessionReceiver receiver;
    for (int i = 0; i < devices; ++i) {
        const DB_UNI::SDbRequstParams request =
            addressRequest(&receiver, 1, QStringLiteral("00000000000001%1").arg(i, 2, 16, QLatin1Char('0')));
        // Even indexes go to the first worker and odd ones to the second, eight requests each.
        CCustomDbConnectionRoutine *worker = workers.at(i % 2);
        // Posted to the worker's own thread without waiting, so both queues fill while the workers
        // are busy. The request is captured by value because the loop variable is gone by the time
        // the call runs.
        QMetaObject::invokeMethod(worker, [worker, request] { worker->makeRequest(request); }, Qt::QueuedConnection);
    }
    QTRY_COMPARE_WITH_TIMEOUT(receiver.addresses.size(), devices, 20000);
    // Answers of the two workers arrive interleaved, so they are judged as a set and not by index.
    QSet<uint32_t> handedOut;
    for (const auto &answer : std::as_const(receiver.addresses)) {
        QVERIFY(answer.isValid);
        handedOut.insert(answer.devAddr);
    }
    // A set drops duplicates, so an address given out twice would make it smaller than 16.
    QCOMPARE(handedOut.size(), devices);
    QSqlQuery q(db);
    QVERIFY(q.exec("SELECT COUNT(DISTINCT devaddrotaa), MIN(devaddrotaa), MAX(devaddrotaa) FROM devices"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), devices);
    QCOMPARE(q.value(1).toUInt(), 0x020000FFu);
    // Sixteen distinct addresses from 0x020000FF to 0x0200010E fill the range exactly, so no
    // address was skipped.
    QCOMPARE(q.value(2).toUInt(), 0x020000FFu + devices - 1);
}

// Storing a join session writes the address, keys, DevNonce and join time, sets the ADR counter to
// 0 and deletes the device's queued downlinks. The later parts check an empty DevEUI and a failing
// statement.
void TestDeviceSessions::sessionStore()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    // Starts with another address and a counter of 7, so that both have to change. The second
    // device is there to show that a store leaves other rows alone.
    QVERIFY(insertRow(db, "devices", {{"deveui", "00000000000000D1"}, {"adrthrescounter", 7}, {"devaddrotaa", 0x02000111}}));
    QVERIFY(insertRow(db, "devices", {{"deveui", "00000000000000D2"}, {"adrthrescounter", 7}}));
    // D1 is listed twice on purpose: it gets two queued downlinks and D2 gets one.
    for (const char *dev : {"00000000000000D1", "00000000000000D1", "00000000000000D2"})
        QVERIFY(insertRow(db, "queuetransmit", {{"deveui", dev}, {"timerx", 5}, {"data", QByteArray("0a")}, {"port", 2},
                                                {"ack", 0}}));

    SDbDevRegisterOTAARequest value;
    value.devEui = QByteArray::fromHex("00000000000000d1");
    value.appsKey = KEY_A;
    value.nwksKey = KEY_B;
    value.devAddress = 0x020000FF;
    value.devNonce = 0xBEEF;
    CSessionReceiver receiver;
    // Taken on both sides of the sending, so the stored join time, in milliseconds since the
    // epoch, can be checked against a range.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The same session is stored twice, first with no receiver. One worker handles them in order,
    // so the single acknowledgement with extra 9 means that both are done.
    sendRequest(worker, storeRequest(nullptr, value));
    sendRequest(worker, storeRequest(&receiver, value, {9}));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QTRY_COMPARE(receiver.acks.size(), 1);
    QCOMPARE(receiver.acks.at(0), (QVariantList{true, QVariantList{9}}));

    const QVariantMap row = deviceRow(db, "00000000000000D1");
    QCOMPARE(row.value("devaddrotaa").toUInt(), 0x020000FFu);
    QCOMPARE(row.value("nwkskeyotaa").toByteArray(), KEY_B);
    QCOMPARE(row.value("appskeyotaa").toByteArray(), KEY_A);
    // 0xBEEF is above the signed 16-bit range, so this also shows that the column keeps the whole
    // unsigned value.
    QCOMPARE(row.value("devnonce").toInt(), 0xBEEF);
    QVERIFY(row.value("lastjoints").toLongLong() >= before && row.value("lastjoints").toLongLong() <= after);
    QCOMPARE(row.value("adrthrescounter").toInt(), 0);
    // Both downlinks of D1 are gone, while the queue and the ADR counter of D2 are untouched.
    QCOMPARE(countRows(db, "queuetransmit", "00000000000000D1"), 0);
    QCOMPARE(countRows(db, "queuetransmit", "00000000000000D2"), 1);
    QCOMPARE(deviceRow(db, "00000000000000D2").value("adrthrescounter").toInt(), 7);

    // An empty DevEUI touches nothing and still answers true.
    SDbDevRegisterOTAARequest empty = value;
    // A copy of the session with the DevEUI removed. Address 1 is new, so a write that reached D1
    // by mistake would show in the comparison below.
    empty.devEui.clear();
    empty.devAddress = 1;
    sendRequest(worker, storeRequest(&receiver, empty));
    QTRY_COMPARE(receiver.acks.size(), 2);
    QCOMPARE(receiver.acks.at(1).at(0).toBool(), true);
    QTRY_COMPARE(collector.matching(QStringLiteral("Empty input devEui!")).size(), 1);
    const auto lines = collector.matching(QStringLiteral("Empty input devEui!"));
    QVERIFY(lines.first().startsWith(QStringLiteral("DEBUG-WARN[")));
    QCOMPARE(deviceRow(db, "00000000000000D1").value("devaddrotaa").toUInt(), 0x020000FFu);
    QCOMPARE(countRows(db, "queuetransmit", "00000000000000D2"), 1);

    // A failing statement is logged with its placeholders and still acknowledged (the first one,
    // the read of the recent DevNonces, here; the store's own below).
    QVERIFY(QSqlQuery(db).exec("DROP TABLE devices"));
    // The table is gone from here on, so this part has to stay the last one in the test.
    sendRequest(worker, storeRequest(&receiver, value));
    QTRY_COMPARE(receiver.acks.size(), 3);
    QCOMPARE(receiver.acks.at(2).at(0).toBool(), true);
    QTRY_VERIFY(collector.has(QStringLiteral(
        "Invalid SQL request [SELECT recentdevnonces, devnonce, lastjoints FROM devices WHERE deveui=:deveui;]")));
}

// A join request whose DevNonce is one of the device's recent joins' is judged a repeat, like
// one with the last join's DevNonce.
void TestDeviceSessions::recentDevNoncesRepeat()
{
    // The recent DevNonces are stored as one string of four hex digits each, so "00010002a1b2beef"
    // holds 1, 2, 0xA1B2 and 0xBEEF.
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    const QByteArray appEui = QByteArray::fromHex("70b3d57ed0000001");
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "00000000000000B1"}, {"appkey", KEY_A}, {"devnonce", 0xBEEF},
                       {"lastjoints", 1700000000123LL}, {"recentdevnonces", "00010002a1b2beef"}}));
    // Written by an older version: the last DevNonce only.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "00000000000000B2"}, {"appkey", KEY_A}, {"devnonce", 7}, {"lastjoints", 1700000000123LL}}));

    CSessionReceiver receiver;
    const QByteArray b1 = QByteArray::fromHex("00000000000000b1");
    const QByteArray b2 = QByteArray::fromHex("00000000000000b2");
    // The nonce 0x0100 is a trap: the digits 0100 occur in the stored string across the border of
    // the first two entries. A plain text search would call it a repeat, so entries must be
    // compared in groups of four digits.
    const QList<QPair<QByteArray, uint16_t>> asked{{b1, 1},      {b1, 0xA1B2}, {b1, 0xBEEF}, {b1, 3},
                                                   {b1, 0x0100}, {b2, 7},      {b2, 1}};
    for (const auto &join : asked)
        sendRequest(worker, joinRequest(&receiver, join.first, appEui, join.second));
    QTRY_COMPARE(receiver.joins.size(), int(asked.size()));
    // For the first device the three nonces in its list repeat, and 3 and 0x0100 are new. The
    // second device has no list, so 7 repeats from the devnonce column alone and 1 is new.
    const QList<int> verdicts{4, 4, 4, 0, 0, 4, 0};
    for (int i = 0; i < verdicts.size(); ++i) {
        QCOMPARE(receiver.joins.at(i).isValid, true);
        QCOMPARE(int(receiver.joins.at(i).response.joinVerdict), verdicts.at(i));
        // Proves that answer i belongs to request i, without which the verdict list would mean
        // nothing.
        QCOMPARE(receiver.joins.at(i).response.devNonce, asked.at(i).second);
    }
}

// Each stored join session adds its DevNonce to the device's recent ones: the latest 16, each once;
// a device an older version stored keeps its last DevNonce among them.
void TestDeviceSessions::recentDevNoncesKept()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    QVERIFY(insertRow(db, "devices", {{"deveui", "00000000000000C1"}}));
    // Has a last DevNonce and a join time but no list, so the first store has to start the list
    // from the devnonce column.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "00000000000000C2"}, {"devnonce", 0x0201}, {"lastjoints", 1700000000123LL}}));
    // Reads the list directly. A missing row gives the text "no row", which can't be confused with
    // an empty list.
    auto recent = [&db](const char *eui) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT recentdevnonces FROM devices WHERE deveui=?"));
        q.addBindValue(QString::fromLatin1(eui));
        return q.exec() && q.next() ? q.value(0).toString() : QStringLiteral("no row");
    };

    CSessionReceiver receiver;
    SDbDevRegisterOTAARequest value;
    value.devEui = QByteArray::fromHex("00000000000000c1");
    value.appsKey = KEY_A;
    value.nwksKey = KEY_B;
    value.devAddress = 0x02000101;
    // Eighteen stores against a limit of 16: nonces 1 and 2 must drop out, and 3 to 18 must stay.
    for (uint16_t nonce = 1; nonce <= 18; ++nonce) {
        value.devNonce = nonce;
        sendRequest(worker, storeRequest(&receiver, value));
    }
    // Stored again (a run repeated after a lost connection): nothing changes.
    sendRequest(worker, storeRequest(&receiver, value));
    value.devEui = QByteArray::fromHex("00000000000000c2");
    value.devNonce = 0xABCD;
    sendRequest(worker, storeRequest(&receiver, value));
    // Eighteen stores in the loop, one repeated and one for the second device make 20
    // acknowledgements.
    QTRY_COMPARE(receiver.acks.size(), 20);

    // Builds the 64 digits expected, oldest first: "0003", "0004" and so on up to "0012", which is
    // 18.
    QString expected;
    for (uint16_t nonce = 3; nonce <= 18; ++nonce)
        expected += QStringLiteral("%1").arg(nonce, 4, 16, QLatin1Char('0'));
    QCOMPARE(recent("00000000000000C1"), expected);
    QCOMPARE(deviceRow(db, "00000000000000C1").value("devnonce").toInt(), 18);
    // The older DevNonce 0x0201 comes first and the new one is added behind it, in lower-case
    // digits.
    QCOMPARE(recent("00000000000000C2"), QStringLiteral("0201abcd"));
    QCOMPARE(deviceRow(db, "00000000000000C2").value("devnonce").toInt(), 0xABCD);

    // A failing store is logged with its placeholders and still acknowledged.
    QVERIFY(addFailingUpdateTrigger(db, fixture.type, QStringLiteral("00000000000000C2")));
    value.devNonce = 0x0042;
    sendRequest(worker, storeRequest(&receiver, value));
    QTRY_COMPARE(receiver.acks.size(), 21);
    // The acknowledgement is true although the UPDATE was refused. It tells the caller that the
    // request has ended, not that the session was stored.
    QCOMPARE(receiver.acks.at(20).at(0).toBool(), true);
    QTRY_VERIFY(collector.has(QStringLiteral(
        "Invalid SQL request [UPDATE devices SET devaddrotaa=:devaddrotaa, nwkskeyotaa=:nwkskeyotaa, "
        "appskeyotaa=:appskeyotaa, devnonce=:devnonce, lastjoints=:lastjoints, adrthrescounter=0, "
        "recentdevnonces=:recentdevnonces WHERE deveui=:deveui;]")));
    // The refused UPDATE leaves the list as it was, without 0x0042.
    QCOMPARE(recent("00000000000000C2"), QStringLiteral("0201abcd"));
}

// Writes that wait in memory for the database (a write outage): the lookup of the device's next
// frame takes its last counters and radio values from them, and a replay of its last accepted
// frame is a repeat.
void TestDeviceSessions::waitingWritesApplied()
{
    // Declared ahead of the other locals, so it is destroyed after them. The worker is given its
    // address below and reads from it during the lookups.
    CWaitingWritesSource source;
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    // Has to come before the first request, since the lookups take the waiting writes from this
    // source.
    worker->setRequestSource(&source);
    QSqlDatabase db = fixture.direct();
    const QString devEui = QStringLiteral("0102030405060711");
    const uint32_t address = 0x01000011;
    // The row holds the older state. Each value that a waiting write changes differs from it, so
    // an answer shows which of the two it came from.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", devEui}, {"devaddrabp", address}, {"appskeyabp", KEY_A}, {"nwkskeyabp", KEY_B},
                       {"fcntup", 10}, {"fcntdown", 20}, {"adrthrescounter", 4}, {"lastpower", 12}, {"rx1delay", 1},
                       {"rx2delay", 2}, {"rx2dr", 0}, {"rx2freq", 869525000}, {"chanmask", 7}, {"freq4", 867100000},
                       {"freq5", 867300000}}));
    // A field counts when its Set flag is true. Fields without the flag, such as freq4, keep the
    // value of the row.
    SDbBufferMacParam mac;
    mac.rx1DelaySet = true;
    mac.rx1Delay = 3;
    mac.rx2DrSet = true;
    mac.rx2Dr = 2;
    mac.rx2FreqSet = true;
    mac.rx2Freq = 869100000;
    mac.channelMaskSet = true;
    mac.channelMask = 0x00FF;
    mac.freq5Set = true;
    mac.freq5 = 868500000;
    const QByteArray euiBytes = QByteArray::fromHex(devEui.toLatin1());
    // The second uplink sent no power: the first one's stays.
    source.setWaiting(deviceLaneKey(devEui), {radioValues(euiBytes, address, 15, 6, 9), downCounter(devEui, 25),
                                              radioValues(euiBytes, address, 16, 7, 255), macAnswer(devEui, mac)});

    CSessionReceiver receiver;
    const QVariantList extra{QStringLiteral("waiting")};
    // Three frames against a last waiting counter of 16: 16 is a replay, 17 is the next frame, and
    // 10 equals the counter that the row still holds.
    sendRequest(worker, sessionRequest(&receiver, address, 16, extra));
    sendRequest(worker, sessionRequest(&receiver, address, 17, extra));
    sendRequest(worker, sessionRequest(&receiver, address, 10, extra));
    QTRY_COMPARE(receiver.valid.size(), 3);

    const DB::SDbDevValidResponse replay = receiver.valid.at(0).response;
    QVERIFY(receiver.valid.at(0).isValid);
    QVERIFY(replay.found);
    // The waiting uplinks say activation 1, but the address was matched in the ABP column of the
    // row, and that decides.
    QCOMPARE(replay.activation, 0);
    QCOMPARE(replay.appsKey, KEY_A);
    // The writes are applied in their order, 15 and then 16, so the later uplink wins.
    QCOMPARE(replay.fcntUp, 16u);
    QVERIFY(replay.fcntRepeated);
    QCOMPARE(replay.fcntDown, 25u);
    QCOMPARE(replay.adrThresCounter, 7);
    // The first uplink's 9 replaced the row's 12, and the 255 of the second didn't replace it.
    QCOMPARE(replay.lastPower, 9u);
    QCOMPARE(replay.delayRx1, uint8_t(3));
    // No write sets the second delay. It follows the first by one second, so a new rx1 delay of 3
    // gives 4 in place of the row's 2.
    QCOMPARE(replay.delayRx2, uint8_t(4));
    QCOMPARE(replay.drRx2, 2);
    QCOMPARE(replay.freqRx2, 869100000u);
    QCOMPARE(replay.channelMask, uint16_t(0x00FF));
    // Just freq5 was changed by the waiting answer; freq4 still comes from the row.
    QCOMPARE(replay.freqPlan.freq4, 867100000);
    QCOMPARE(replay.freqPlan.freq5, 868500000);
    // The next frame is new; so is one with the counter the row still holds.
    QVERIFY(receiver.valid.at(1).response.found);
    // Frame 17 is new against 16. The counter in this answer is still 16, since a lookup doesn't
    // store the frame's counter.
    QVERIFY(!receiver.valid.at(1).response.fcntRepeated);
    QCOMPARE(receiver.valid.at(1).response.fcntUp, 16u);
    QVERIFY(receiver.valid.at(2).response.found);
    QVERIFY(!receiver.valid.at(2).response.fcntRepeated);
}

// A join session stored while writes wait in memory: the device's frames come with its new
// address, which its row does not hold yet; its old address no longer finds it, and the join
// request's DevNonce is used.
void TestDeviceSessions::waitingJoinSession()
{
    // As in the test above, the source is declared first so that it outlives the other locals.
    CWaitingWritesSource source;
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    worker->setRequestSource(&source);
    QSqlDatabase db = fixture.direct();
    const QString devEui = QStringLiteral("0102030405060722");
    const uint32_t oldAddress = 0x00A1B2C3;
    const uint32_t newAddress = 0x00C0FFEE;
    // Joined on an older version: the last DevNonce only, no list of recent ones.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", devEui}, {"appkey", KEY_A}, {"devaddrotaa", oldAddress}, {"appskeyotaa", KEY_A},
                       {"nwkskeyotaa", KEY_B}, {"fcntup", 50}, {"fcntdown", 60}, {"adrthrescounter", 4},
                       {"devnonce", 5}, {"lastjoints", 1000}, {"rx1delay", 1}, {"rx2delay", 2}}));
    // The new session swaps the two keys of the row and has another address, so none of its values
    // can come from the database by chance.
    SDbDevRegisterOTAARequest session;
    session.devEui = QByteArray::fromHex(devEui.toLatin1());
    session.devAddress = newAddress;
    session.appsKey = KEY_B;
    session.nwksKey = KEY_A;
    session.devNonce = 7;
    const DB_UNI::SDbRequstParams stored =
        waitingWrite(DB_UNI::DbReq_updateDeviceOtaaParameters, {QVariant::fromValue(session)});
    // A radio setting answered before the join. It is first in the waiting list and has to survive
    // the join session that comes after it.
    SDbBufferMacParam mac;
    mac.rx1DelaySet = true;
    mac.rx1Delay = 4;
    // As the join accept leaves them: counters from 0, then the session.
    const DB_UNI::SDbRequstParams counters = radioValues(session.devEui, newAddress, 0, 0, 255);
    // The order matters, because writes are applied one after another: the radio setting, the
    // counters reset to 0, then the new session.
    source.setWaiting(deviceLaneKey(devEui), {macAnswer(devEui, mac), counters, downCounter(devEui, 0), stored});
    // The row still has the old address, so a search of the table can't find the new one. The same
    // writes filed under the new address lead the lookup to the device.
    source.setWaiting(addressLaneKey(newAddress), {counters, stored});

    CSessionReceiver receiver;
    const QVariantList extra{QStringLiteral("joined")};
    sendRequest(worker, sessionRequest(&receiver, newAddress, 1, extra));
    // Counter 51 would be the next frame after the row's 50, so if the old session were still
    // used, this would be answered as found.
    sendRequest(worker, sessionRequest(&receiver, oldAddress, 51, extra));
    QTRY_COMPARE(receiver.valid.size(), 2);
    const DB::SDbDevValidResponse joined = receiver.valid.at(0).response;
    QVERIFY(receiver.valid.at(0).isValid);
    QVERIFY(joined.found);
    QCOMPARE(joined.devEui, session.devEui);
    QCOMPARE(joined.devAddress, newAddress);
    // The session exists in memory alone, yet is answered as an over-the-air session with its own
    // address and keys.
    QCOMPARE(joined.activation, 1);
    QCOMPARE(joined.appsKey, KEY_B);
    QCOMPARE(joined.nwksKey, KEY_A);
    // Counters come from the waiting reset and not from the row's 50 and 60. Otherwise the first
    // frames after the join would be measured against the old session.
    QCOMPARE(joined.fcntUp, 0u);
    QVERIFY(!joined.fcntRepeated);
    QCOMPARE(joined.fcntDown, 0u);
    QCOMPARE(joined.adrThresCounter, 0);
    // The delay set before the join still applies, since a new session carries no radio settings
    // that would replace it.
    QCOMPARE(joined.delayRx1, uint8_t(4));
    QVERIFY(receiver.valid.at(1).isValid);
    // The request is valid but finds nothing, although the row still holds this address.
    QVERIFY(!receiver.valid.at(1).response.found);

    const QByteArray appEui = QByteArray::fromHex("70b3d57ed0000001");
    // 7 is the DevNonce of the waiting session, 5 is the last one in the row, and 8 is new. The
    // first two must both count as used.
    for (uint16_t devNonce : {7, 5, 8})
        sendRequest(worker, joinRequest(&receiver, session.devEui, appEui, devNonce, extra));
    QTRY_COMPARE(receiver.joins.size(), 3);
    QCOMPARE(receiver.joins.at(0).response.joinVerdict, LR::LRJoinVerdict_repetitionDevNonce);
    QCOMPARE(receiver.joins.at(1).response.joinVerdict, LR::LRJoinVerdict_repetitionDevNonce);
    QCOMPARE(receiver.joins.at(2).response.joinVerdict, LR::LRJoinVerdict_validated);
    QCOMPARE(receiver.joins.at(2).response.delayRx1, uint8_t(4));
    // The accepted join takes the waiting rx1 delay of 4 as well, and the second delay follows it
    // by one second, in place of the row's 2.
    QCOMPARE(receiver.joins.at(2).response.delayRx2, uint8_t(5));
}

QTEST_MAIN(TestDeviceSessions)
#include "tst_device_sessions.moc"
