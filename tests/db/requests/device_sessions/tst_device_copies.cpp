/*
 * These tests drive an in-memory copy of device sessions and downlink queues and check that it
 * answers lookups as the database handlers do. Small builders make rows and requests; a test
 * stores a row with a write mark, applies issued writes over it, then reads the row back or lets
 * `answerFromCopy` post an answer to a receiver. The mark, taken when a read begins, decides
 * whether that read may replace newer writes. Tests of handlers and user changes share one
 * process-wide copy, emptied before each test, while the snapshot and file tests build their own.
 */
#include "../handler_fixture.h"

#include "common/packet_record.h"
#include "db/requests/custom_db_pool.h"
#include "db/requests/network/device_copies.h"
#include "db/requests/network/device_copy_file.h"
#include "db/requests/network/network_records.h"
#include "db/requests/request_types.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <memory>

using namespace ZTEST;

// Takes every answer in the test thread.
class CCopyReceiver : public QObject
{
    Q_OBJECT
public:
    // `extra` is the list the request carried, handed back untouched, so a test can tell which
    // request an answer belongs to.
    struct SValid { bool isValid; DB::SDbDevValidResponse response; QVariantList extra; };
    // `ok` tells that the lookup itself worked; an empty queue is still `ok`, with
    // `result.isValid` false.
    struct SQueue { bool ok; SDbDataForTransmit result; QVariantList extra; };
    QList<SValid> valid;
    QList<SQueue> queue;
    QList<QPair<bool, QVariantList>> joins;
    QList<QPair<bool, uint32_t>> addresses;
public slots:
    // Requests name their slot as text, such as "joinResult", so renaming a slot here or changing
    // its parameters still compiles but its answers no longer arrive.
    void joinResult(bool isValid, SDbDevRegisterResponseValidate response, QVariantList extra)
    {
        Q_UNUSED(response)
        joins.append({isValid, extra});
    }
    // The address is kept because a failed answer must carry 0, which `joinReadsFailAtOnce`
    // checks.
    void joinPacketVerifResult(bool isValid, uint32_t devAddr, QVariantList) { addresses.append({isValid, devAddr}); }
    void validateDeviceResult(bool isValid, DB::SDbDevValidResponse response, QVariantList extra)
    {
        valid.append({isValid, response, extra});
    }
    void dataForTxResult(bool ok, SDbDataForTransmit result, QVariantList extra) { queue.append({ok, result, extra}); }
};

namespace {

// Three different keys, so that an application key stored in the place of a network key, or an old
// key left after a join, fails a comparison.
const QByteArray KEY_A = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray KEY_B = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");
const QByteArray KEY_C = QByteArray::fromHex("11111111111111111111111111111111");
// The same device in two forms: queue and down counter requests carry the hex text, while rows,
// packets and join sessions carry the eight raw bytes. Both constants must change together.
const QString EUI_TEXT = QStringLiteral("0102030405060708");
const QByteArray EUI = QByteArray::fromHex("0102030405060708");
constexpr uint32_t OTAA_ADDRESS = 0x00A1B2C3;
constexpr uint32_t ABP_ADDRESS = 0x01000001;

// The starting row of most tests: an OTAA session alone, with up counter 10, down counter 20 and
// last power 12, the numbers later checks count from. A test that needs an ABP address adds it,
// since a lookup by `ABP_ADDRESS` finds nothing in this row.
DB::SDeviceSessionRow otaaRow()
{
    DB::SDeviceSessionRow row;
    row.devEui = EUI;
    row.otaaAddress = OTAA_ADDRESS;
    row.otaaAppsKey = KEY_A;
    row.otaaNwksKey = KEY_B;
    row.devClass = 3;
    row.rxWindow = 1;
    row.fcntUp = 10;
    row.fcntDown = 20;
    row.windows.delayRx1 = 2;
    row.windows.delayRx2 = 3;
    row.windows.drRx2 = 3;
    row.windows.freqRx2 = 869100000;
    row.reactionTime = 500;
    row.useDownlinkQueueClassC = true;
    row.adrThresCounter = 4;
    row.serverAdrEnable = true;
    row.preferDr = 2;
    row.preferPower = 10;
    row.channelMask = 0xFF07;
    row.lastPower = 12;
    // Lower case on purpose: the answer built from the row must give it in upper case.
    row.appEui = QStringLiteral("a1b2c3d4e5f60708");
    // Index 0 holds channel frequency 4 and index 4 holds frequency 8, so a write of `freq6` lands
    // in `freqs[2]`.
    row.freqs = {867100000, 867300000, 867500000, 867700000, 867900000};
    return row;
}

// Wraps a write. It has no receiver and no slot because these requests go straight to the copy,
// through `applyIssued` or as the list of waiting writes, and no worker runs them.
DB_UNI::SDbRequstParams issued(int type, const QVariantList &args)
{
    return DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection, type, args, {});
}

// The write that follows an accepted uplink: it sets the up counter, the ADR counter and the last
// power. A power of 255 leaves the stored one as it was, which `issuedWritesApplied` relies on.
DB_UNI::SDbRequstParams rxParam(uint32_t fcnt, int adrThresCounter, uint32_t lastPower)
{
    SDbFullPacketInfo packet;
    packet.session.devEui = EUI;
    packet.session.devAddress = OTAA_ADDRESS;
    packet.session.activation = 1;
    packet.session.adrThresCounter = adrThresCounter;
    packet.session.lastPower = lastPower;
    packet.fcnt = fcnt;
    return issued(DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(packet)});
}

// Carries the session address beside the device, as the request type expects three arguments.
DB_UNI::SDbRequstParams downCounter(uint32_t fcntDown)
{
    return issued(DB_UNI::DbReq_updateDeviceDownCounter, {EUI_TEXT, fcntDown, OTAA_ADDRESS});
}

// A join's new session. It brings an address and two keys but no frame counters, so a test that
// applies it over a row read earlier still finds that row's down counter.
DB_UNI::SDbRequstParams joinSession(uint32_t address, const QByteArray &appsKey, const QByteArray &nwksKey)
{
    SDbDevRegisterOTAARequest session;
    session.devEui = EUI;
    session.devAddress = address;
    session.appsKey = appsKey;
    session.nwksKey = nwksKey;
    session.devNonce = 77;
    return issued(DB_UNI::DbReq_updateDeviceOtaaParameters, {QVariant::fromValue(session)});
}

DB_UNI::SDbRequstParams sentDownlink(const SDbDataForTransmit &sent)
{
    return issued(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(sent)});
}

// Asks for the session at an address. The counter matters to the answer: for a row with up counter
// 10, asking with 10 gives an answer marked as repeated. The slot text must match the slot in
// `CCopyReceiver`.
DB_UNI::SDbRequstParams lookup(QObject *receiver, uint32_t address, uint32_t fcnt, const QVariantList &extra = {})
{
    SDbDevValidRequest value;
    value.devAddress = address;
    value.fcnt = fcnt;
    return DB_UNI::SDbRequstParams(receiver, QStringLiteral("validateDeviceResult"), Qt::QueuedConnection,
                                   DB_UNI::DbReq_validateDevice, {QVariant::fromValue(value)}, extra);
}

// Asks for the next downlink. `maxSize` is the room in bytes for MAC commands; the application
// data is answered whatever the room, even with 0.
DB_UNI::SDbRequstParams nextDownlink(QObject *receiver, const QString &devEui, int maxSize,
                                     const QVariantList &extra = {})
{
    return DB_UNI::SDbRequstParams(receiver, QStringLiteral("dataForTxResult"), Qt::QueuedConnection,
                                   DB_UNI::DbReq_getDeviceDataForTx, {devEui, maxSize}, extra);
}

// One application row and three MAC rows of 2, 1 and 8 bytes, so the running totals are 2, 3 and
// 11; `queueAnswers_data` picks its rooms around these sums. The times 1000 to 1003 tell the rows
// apart when a sent downlink is removed.
DB::SQueueRows queueRows()
{
    DB::SQueueRows rows;
    rows.hasData = true;
    rows.timeRx = 1000;
    rows.data = QByteArray::fromHex("cafe");
    rows.port = 5;
    rows.ack = 1;
    rows.macRead = true;
    rows.macRows = {{1001, QByteArray::fromHex("0302")}, {1002, QByteArray::fromHex("06")},
                    {1003, QByteArray::fromHex("0a0b0c0d0e0f1011")}};
    return rows;
}

// Compares field by field so that a failure names the field. A failing `QCOMPARE` returns from
// this helper and not from the test that called it, so the caller goes on with the test already
// marked as failed. A new field of the answer has to be added here to be covered.
void compareSessions(const DB::SDbDevValidResponse &a, const DB::SDbDevValidResponse &b)
{
    QCOMPARE(a.found, b.found);
    QCOMPARE(a.fcntRepeated, b.fcntRepeated);
    QCOMPARE(a.devEui, b.devEui);
    QCOMPARE(a.appEui, b.appEui);
    QCOMPARE(a.devAddress, b.devAddress);
    QCOMPARE(a.activation, b.activation);
    QCOMPARE(a.appsKey, b.appsKey);
    QCOMPARE(a.nwksKey, b.nwksKey);
    QCOMPARE(a.devClass, b.devClass);
    QCOMPARE(a.rxWindow, b.rxWindow);
    QCOMPARE(a.fcntUp, b.fcntUp);
    QCOMPARE(a.fcntDown, b.fcntDown);
    QCOMPARE(a.reactionTime, b.reactionTime);
    QCOMPARE(a.useDownlinkQueueClassC, b.useDownlinkQueueClassC);
    QCOMPARE(a.adrThresCounter, b.adrThresCounter);
    QCOMPARE(a.serverAdrEnable, b.serverAdrEnable);
    QCOMPARE(a.preferDr, b.preferDr);
    QCOMPARE(a.preferPower, b.preferPower);
    QCOMPARE(a.channelMask, b.channelMask);
    QCOMPARE(a.lastPower, b.lastPower);
    QCOMPARE(a.delayRx1, b.delayRx1);
    QCOMPARE(a.delayRx2, b.delayRx2);
    QCOMPARE(a.delayJoin1, b.delayJoin1);
    QCOMPARE(a.delayJoin2, b.delayJoin2);
    QCOMPARE(a.drRx2, b.drRx2);
    QCOMPARE(a.freqRx2, b.freqRx2);
    QCOMPARE(a.freqPlan.freq4, b.freqPlan.freq4);
    QCOMPARE(a.freqPlan.freq5, b.freqPlan.freq5);
    QCOMPARE(a.freqPlan.freq6, b.freqPlan.freq6);
    QCOMPARE(a.freqPlan.freq7, b.freqPlan.freq7);
    QCOMPARE(a.freqPlan.freq8, b.freqPlan.freq8);
}

void compareQueues(const SDbDataForTransmit &a, const SDbDataForTransmit &b)
{
    QCOMPARE(a.isValid, b.isValid);
    QCOMPARE(a.devEui, b.devEui);
    QCOMPARE(a.data, b.data);
    QCOMPARE(a.port, b.port);
    QCOMPARE(a.ack, b.ack);
    QCOMPARE(a.macData, b.macData);
    QCOMPARE(a.timeRx, b.timeRx);
    QCOMPARE(a.forceGwId, b.forceGwId);
    // Sizes first: on a difference the helper returns here, before the loop could index past the
    // end of the shorter list.
    QCOMPARE(a.macRows.size(), b.macRows.size());
    for (qsizetype i = 0; i < a.macRows.size(); ++i) {
        QCOMPARE(a.macRows.at(i).timeRx, b.macRows.at(i).timeRx);
        QCOMPARE(a.macRows.at(i).data, b.macRows.at(i).data);
    }
}

// Several kinds of device in one copy: OTAA with a queue and writes applied since its read, ABP
// with an odd AppEUI and no queue read, both sessions with an empty queue, one whose address was
// forgotten, one that took over another's ABP address.
void fillSeveral(DB::CDeviceCopies &target)
{
    // The session goes in before its queue, since a queue for a device without a copied session is
    // dropped. After the two writes below this device stands at up counter 15, down counter 25 and
    // last power 9.
    DB::SDeviceSessionRow otaa = otaaRow();
    target.storeSession(otaa, target.writeMark(), {});
    DB::SQueueRows rows = queueRows();
    rows.forceGwId = QStringLiteral("00800000a0001234");
    target.storeQueue(EUI_TEXT, rows, target.writeMark(), false);
    target.applyIssued(rxParam(15, 6, 9));
    target.applyIssued(downCounter(25));

    // No queue is stored for this one, so a restored copy must still say that its queue is
    // unknown, which differs from an empty queue.
    DB::SDeviceSessionRow abp;
    abp.devEui = QByteArray::fromHex("0102030405060709");
    abp.abpAddress = ABP_ADDRESS;
    abp.abpAppsKey = KEY_C;
    abp.abpNwksKey = KEY_A;
    abp.fcntUp = 7;
    abp.windows.delayJoin1 = 7;
    abp.windows.delayJoin2 = 8;
    // Not hexadecimal, so a snapshot that packed the AppEUI into eight bytes would lose it; the
    // text has to come back as it is.
    abp.appEui = QStringLiteral("my application");
    target.storeSession(abp, target.writeMark(), {});

    DB::SDeviceSessionRow both = otaaRow();
    // Starts with two addresses, of which the ABP one, 0x01000002, goes to the last device below.
    // In the end only 0x00B00001 finds it.
    both.devEui = QByteArray::fromHex("010203040506070a");
    both.abpAddress = 0x01000002;
    both.abpAppsKey = KEY_B;
    both.abpNwksKey = KEY_B;
    both.otaaAddress = 0x00B00001;
    both.appEui.clear();
    both.serverAdrEnable = false;
    // Zero, a negative number and the largest 32-bit signed value sit among plain frequencies, so
    // that a snapshot which narrows the numbers or loses their sign is noticed.
    both.freqs = {868100000, 0, -1, 867700000, 2147483647};
    target.storeSession(both, target.writeMark(), {});
    // A queue that was read and found empty. It is stored so that the copy can answer "nothing to
    // send" itself, and it counts among the three queues the round trip expects.
    target.storeQueue(QStringLiteral("010203040506070A"), DB::SQueueRows{false, 0, {}, 0, 0, {}, true, {}},
                      target.writeMark(), false);

    DB::SDeviceSessionRow forgotten = otaaRow();
    forgotten.devEui = QByteArray::fromHex("010203040506070b");
    forgotten.otaaAddress = 0x00B00002;
    target.storeSession(forgotten, target.writeMark(), {});
    DB::SQueueRows dataOnly;
    dataOnly.hasData = true;
    // A negative time and, below, data with zero bytes at both ends: values that a text-like or
    // unsigned encoding would damage.
    dataOnly.timeRx = -5;
    dataOnly.data = QByteArray::fromHex("00ff00");
    dataOnly.port = 200;
    target.storeQueue(QStringLiteral("010203040506070B"), dataOnly, target.writeMark(), false);
    // Passing the current mark says the read began after all writes, so the address goes. The
    // device and its queue stay, which is why the copy still counts five devices.
    target.forgetAddress(0x00B00002, target.writeMark());

    // Stored last on purpose: taking 0x01000002 moves that address away from the device that held
    // it, and a snapshot has to keep the outcome and not both claims.
    DB::SDeviceSessionRow taker;
    taker.devEui = QByteArray::fromHex("010203040506070c");
    taker.abpAddress = 0x01000002;
    taker.abpAppsKey = KEY_A;
    taker.abpNwksKey = KEY_C;
    taker.appEui = QStringLiteral("0000000000000001");
    target.storeSession(taker, target.writeMark(), {});
}

// Six addresses of which four find a session: 0x00B00002 was forgotten and 0x0BADBEEF belongs to
// no device. The misses are compared as well as the hits.
const QList<uint32_t> severalAddresses{OTAA_ADDRESS, ABP_ADDRESS, 0x01000002, 0x00B00001, 0x00B00002, 0x0BADBEEF};
// Six devices of which three have a queue, namely those ending in 08, 0A and 0B; the one ending in
// 99 is not in the copy at all.
const QStringList severalEuis{EUI_TEXT, QStringLiteral("0102030405060709"), QStringLiteral("010203040506070A"),
                              QStringLiteral("010203040506070B"), QStringLiteral("010203040506070C"),
                              QStringLiteral("0102030405060799")};

// Compares rows as stored, with both sessions side by side, where `compareSessions` sees just the
// session an address selects. It too returns only from itself on a difference, so loops over rows
// check `currentTestFailed` after it.
void compareRows(const DB::SDeviceSessionRow &a, const DB::SDeviceSessionRow &b)
{
    QCOMPARE(a.devEui, b.devEui);
    QCOMPARE(a.abpAddress, b.abpAddress);
    QCOMPARE(a.abpAppsKey, b.abpAppsKey);
    QCOMPARE(a.abpNwksKey, b.abpNwksKey);
    QCOMPARE(a.otaaAddress, b.otaaAddress);
    QCOMPARE(a.otaaAppsKey, b.otaaAppsKey);
    QCOMPARE(a.otaaNwksKey, b.otaaNwksKey);
    QCOMPARE(a.devClass, b.devClass);
    QCOMPARE(a.rxWindow, b.rxWindow);
    QCOMPARE(a.fcntUp, b.fcntUp);
    QCOMPARE(a.fcntDown, b.fcntDown);
    QCOMPARE(a.windows.delayRx1, b.windows.delayRx1);
    QCOMPARE(a.windows.delayRx2, b.windows.delayRx2);
    QCOMPARE(a.windows.delayJoin1, b.windows.delayJoin1);
    QCOMPARE(a.windows.delayJoin2, b.windows.delayJoin2);
    QCOMPARE(a.windows.drRx2, b.windows.drRx2);
    QCOMPARE(a.windows.freqRx2, b.windows.freqRx2);
    QCOMPARE(a.reactionTime, b.reactionTime);
    QCOMPARE(a.useDownlinkQueueClassC, b.useDownlinkQueueClassC);
    QCOMPARE(a.adrThresCounter, b.adrThresCounter);
    QCOMPARE(a.serverAdrEnable, b.serverAdrEnable);
    QCOMPARE(a.preferDr, b.preferDr);
    QCOMPARE(a.preferPower, b.preferPower);
    QCOMPARE(a.channelMask, b.channelMask);
    QCOMPARE(a.lastPower, b.lastPower);
    QCOMPARE(a.appEui, b.appEui);
    for (size_t i = 0; i < a.freqs.size(); ++i)
        QCOMPARE(a.freqs[i], b.freqs[i]);
}

// Compares the stored rows before any packing for a room, including `macRead`, which an answer
// built from them does not show.
void compareQueueRows(const DB::SQueueRows &a, const DB::SQueueRows &b)
{
    QCOMPARE(a.hasData, b.hasData);
    QCOMPARE(a.timeRx, b.timeRx);
    QCOMPARE(a.data, b.data);
    QCOMPARE(a.port, b.port);
    QCOMPARE(a.ack, b.ack);
    QCOMPARE(a.forceGwId, b.forceGwId);
    QCOMPARE(a.macRead, b.macRead);
    QCOMPARE(a.macRows.size(), b.macRows.size());
    for (qsizetype i = 0; i < a.macRows.size(); ++i) {
        QCOMPARE(a.macRows.at(i).timeRx, b.macRows.at(i).timeRx);
        QCOMPARE(a.macRows.at(i).data, b.macRows.at(i).data);
    }
}

// CRC-32 (IEEE) bit by bit, apart from the server's table: a snapshot changed on purpose is signed
// again so that what refuses it is its content.
quint32 crc32(QByteArrayView bytes)
{
    // The register starts with all bits set and is inverted at the end, as the standard checksum
    // asks; leaving out either step gives another value and the control row of the snapshot test
    // would fail.
    quint32 c = 0xFFFFFFFFu;
    for (const char b : bytes) {
        c ^= quint8(b);
        // Subtracting the low bit from 0 makes a mask: a low bit of 1 gives 0xFFFFFFFF and the
        // polynomial is mixed in, a low bit of 0 gives 0 and the step is a plain shift.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Replaces the four bytes at offset `at` and puts a matching checksum at the end. The snapshot
// comes by value, so the caller's bytes stay as they were. The offsets used are 0 for the format,
// 4 for the version and 8 for the record count, all big-endian.
QByteArray resigned(QByteArray snapshot, qsizetype at, quint32 value)
{
    // The old checksum is cut off first, because the checksum covers the bytes before it and not
    // itself.
    snapshot.chop(4);
    qToBigEndian(value, snapshot.data() + at);
    const quint32 checksum = crc32(snapshot);
    // The four bytes added here hold nothing defined until the next line writes the checksum over
    // them.
    snapshot.resize(snapshot.size() + 4);
    qToBigEndian(checksum, snapshot.data() + snapshot.size() - 4);
    return snapshot;
}

// Inserts one row from column names and values. A map is sorted by key, so the column list from
// `keys()` and the loop over the values run in the same order and each value meets its column.
bool insertRow(QSqlDatabase db, const QString &table, const QVariantMap &values)
{
    QStringList marks;
    for (qsizetype i = 0; i < values.size(); ++i)
        marks << QStringLiteral("?");
    // Table and column names are written into the statement because a placeholder can stand for a
    // value but not for a name; they come from literals in the tests.
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                       .arg(table, values.keys().join(QLatin1Char(',')), marks.join(QLatin1Char(',')))))
        return false;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        q.addBindValue(it.value());
    if (!q.exec()) {
        // The driver's text is logged here since the caller's `QVERIFY` would show just that the
        // insert returned false.
        qWarning() << q.lastError().text();
        return false;
    }
    return true;
}

// The debug lines (qDebug) while a test runs.
QMutex debugLinesLock;
// Worker threads log too, so this list is touched only with `debugLinesLock` held.
QStringList debugLines;
QtMessageHandler previousHandler = nullptr;

// Keeps a copy of the line and passes it on, so the usual test output stays complete.
void collectDebugLine(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        // The inner block ends the lock before the previous handler runs; a handler that logged
        // again while the lock was held would block on it.
        QMutexLocker locker(&debugLinesLock);
        debugLines << text;
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

// Looks at the lines gathered so far and does not wait. A check that a line is absent therefore
// means something only once the action that could have logged it is over.
bool debugLineHas(const QString &part)
{
    QMutexLocker locker(&debugLinesLock);
    for (const QString &line : std::as_const(debugLines))
        if (line.contains(part))
            return true;
    return false;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and calls `init` before each of
// them and before each data row, so a test may not count on what another left in the shared copy.
class TestDeviceCopies : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void filledRowAnswers();
    void issuedWritesApplied();
    void staleReadKeepsWrites_data();
    void staleReadKeepsWrites();
    void addressIndexAfterJoin();
    void forgottenAddress();
    void userChangeForgetsDevice_data();
    void userChangeForgetsDevice();
    void userQueueChangeForgetsQueue();
    void joinReadBackFirstCopied();
    void queueAnswers_data();
    void queueAnswers();
    void sentDownlinkLeavesQueue();
    void answersEqualHandlers_data() { addBackendRows(); }
    void answersEqualHandlers();
    void lockedLookupAnsweredFromCopy();
    void goneReceiverDroppedSilently();
    void idleWorkerPassedOverSilently();
    void joinReadsFailAtOnce();
    void snapshotRoundTrip();
    void refusedSnapshotLeavesCopy_data();
    void refusedSnapshotLeavesCopy();
    void changeCountFollowsContent();
    void copyFileRoundTrip();

private:
    CHandlerBackend fixture;
    // This has to be the process-wide instance: the workers fill it while they answer, and
    // `CUserChange` is given no copy to act on. A local object would miss both.
    DB::CDeviceCopies &copies = DB::CDeviceCopies::instance();
};

// The message handler goes in after the environment is up, and the one it replaces is kept both
// for passing lines on and for putting it back at the end.
void TestDeviceCopies::initTestCase()
{
    QVERIFY(setUpEnvironment());
    previousHandler = qInstallMessageHandler(collectDebugLine);
}

// The lines are emptied last, so that anything logged while the environment is reset or the copy
// cleared does not count for the coming test.
void TestDeviceCopies::init()
{
    resetEnvironment();
    copies.clear();
    QMutexLocker locker(&debugLinesLock);
    debugLines.clear();
}

// The earlier handler is put back before the environment is taken down, so the lines of the
// teardown are no longer gathered.
void TestDeviceCopies::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
    tearDownEnvironment();
}

// A stored read answers a lookup of either address as its handler builds the answer from it.
void TestDeviceCopies::filledRowAnswers()
{
    // A false from `answerFromCopy` means that the copy does not know the address and posts
    // nothing; the first call below shows it on an empty copy.
    CCopyReceiver receiver;
    QVERIFY(!DB::answerFromCopy(lookup(&receiver, OTAA_ADDRESS, 11), nullptr, copies));
    DB::SDeviceSessionRow row = otaaRow();
    row.abpAddress = ABP_ADDRESS;
    row.abpAppsKey = KEY_C;
    row.abpNwksKey = KEY_A;
    copies.storeSession(row, copies.writeMark(), {});
    QCOMPARE(copies.size(), 1);

    // Three lookups with the same `extra`: the OTAA address with counter 11, the ABP address with
    // 10, which equals the stored up counter and must be marked as repeated, and an address nobody
    // holds.
    const QVariantList extra{42, QStringLiteral("uplink")};
    QVERIFY(DB::answerFromCopy(lookup(&receiver, OTAA_ADDRESS, 11, extra), nullptr, copies));
    QVERIFY(DB::answerFromCopy(lookup(&receiver, ABP_ADDRESS, 10, extra), nullptr, copies));
    QVERIFY(!DB::answerFromCopy(lookup(&receiver, 0x0BADBEEF, 1, extra), nullptr, copies));
    // Posted queued: nothing before the receiver's thread runs its events.
    QCOMPARE(receiver.valid.size(), 0);
    // This wait runs the event loop, which is what delivers the queued answers; two arrive, as the
    // third lookup was not taken.
    QTRY_COMPARE(receiver.valid.size(), 2);

    DB::SDbDevValidResponse expected;
    SDbDevValidRequest asked{OTAA_ADDRESS, 11};
    // The expected answer comes from the same function applied to the same row, so the test checks
    // the path through the copy and leaves the rules of the answer to the explicit values below.
    QCOMPARE(DB::sessionAnswer(row, asked, {}, expected), DB::ESessionFault::None);
    QVERIFY(receiver.valid.at(0).isValid);
    QCOMPARE(receiver.valid.at(0).extra, extra);
    compareSessions(receiver.valid.at(0).response, expected);
    QCOMPARE(receiver.valid.at(0).response.appEui, QStringLiteral("A1B2C3D4E5F60708"));
    // An activation of 1 stands for the session found by the OTAA address, 0 for the one found by
    // the ABP address, and the keys must follow the same choice.
    QCOMPARE(receiver.valid.at(0).response.activation, 1);

    const DB::SDbDevValidResponse abp = receiver.valid.at(1).response;
    QVERIFY(abp.found);
    QCOMPARE(abp.activation, 0);
    QCOMPARE(abp.appsKey, KEY_C);
    QCOMPARE(abp.nwksKey, KEY_A);
    QVERIFY(abp.fcntRepeated);
}

// Writes of the radio side change the copy as they are issued; writes of other devices and other
// kinds do not.
void TestDeviceCopies::issuedWritesApplied()
{
    // Four writes are applied in order over up counter 10, down counter 20 and last power 12. The
    // second uplink write has power 255, so the 9 of the first one must survive.
    copies.storeSession(otaaRow(), copies.writeMark(), {});
    const quint64 before = copies.writeMark();
    copies.applyIssued(rxParam(15, 6, 9));
    copies.applyIssued(downCounter(25));
    copies.applyIssued(rxParam(16, 7, 255));
    // Each value in this request has its own flag; values whose flag is not set leave the row
    // alone, as the untouched `freqs[0]` shows further down.
    SDbBufferMacParam mac;
    mac.rx1DelaySet = true;
    mac.rx1Delay = 4;
    mac.channelMaskSet = true;
    mac.channelMask = 0x00FF;
    mac.freq6Set = true;
    mac.freq6 = 868500000;
    copies.applyIssued(issued(DB_UNI::DbReq_applyMacDataForTx, {EUI_TEXT, QVariant::fromValue(mac), OTAA_ADDRESS}));
    // The mark grows by one for each write applied to a copied device: two uplinks, one down
    // counter and one MAC write make 4.
    QCOMPARE(copies.writeMark(), before + 4);
    // Another device's write is not counted against this one.
    copies.applyIssued(issued(DB_UNI::DbReq_updateDeviceDownCounter, {QStringLiteral("0102030405060799"), 99u, 0u}));

    DB::SDeviceSessionRow row;
    QVERIFY(copies.sessionRow(OTAA_ADDRESS, row));
    QCOMPARE(row.fcntUp, 16u);
    QCOMPARE(row.fcntDown, 25u);
    QCOMPARE(row.adrThresCounter, 7);
    QCOMPARE(row.lastPower, 9u);
    QCOMPARE(row.windows.delayRx1, uint8_t(4));
    // The request sets just the first delay, to 4; the second receive window follows one second
    // later, so the copy derives 5.
    QCOMPARE(row.windows.delayRx2, uint8_t(5));
    QCOMPARE(row.channelMask, uint16_t(0x00FF));
    QCOMPARE(row.freqs[2], 868500000);
    QCOMPARE(row.freqs[0], 867100000);
    // What users change stays as read.
    QCOMPARE(row.devClass, 3);
    QCOMPARE(row.otaaAppsKey, KEY_A);
}

// In each case the write says 15 and the read says 11. The first two expect 15, because the read
// could not have seen the write; the last expects 11, because a read begun after all writes is the
// newer truth even though its counter is lower.
void TestDeviceCopies::staleReadKeepsWrites_data()
{
    QTest::addColumn<bool>("writeAfterMark");
    QTest::addColumn<bool>("writesWaited");
    QTest::addColumn<uint>("fcntUp");
    QTest::newRow("write issued after the read began") << true << false << 15u;
    QTest::newRow("writes waiting behind the read") << false << true << 15u;
    QTest::newRow("read after every write") << false << false << 11u;
}

// A read completing never takes the copy back past the writes issued after it; what users change
// comes from it all the same.
void TestDeviceCopies::staleReadKeepsWrites()
{
    QFETCH(bool, writeAfterMark);
    QFETCH(bool, writesWaited);
    QFETCH(uint, fcntUp);
    copies.storeSession(otaaRow(), copies.writeMark(), {});
    // Taken before the write, this is the mark of a read already under way. The write raises the
    // copy's mark by one, so the two differ when the read is stored.
    quint64 mark = copies.writeMark();
    copies.applyIssued(rxParam(15, 6, 9));
    // In the two other cases the read begins after the write was issued. What then separates them
    // is whether the write still waits in memory, in which case the database row read does not
    // hold it yet.
    if (!writeAfterMark)
        mark = copies.writeMark();

    // The read differs from the copy in what the radio side writes (the counter) and in what users
    // set (class, data rate, ABP session), so the test can see the two groups treated differently.
    DB::SDeviceSessionRow read = otaaRow();
    read.fcntUp = 11;
    read.devClass = 1;
    read.preferDr = 4;
    read.abpAddress = ABP_ADDRESS;
    read.abpAppsKey = KEY_C;
    read.abpNwksKey = KEY_C;
    // The last argument lists writes that had not reached the database when the row was read; the
    // copy must end with them included, although the mark alone would call the read current.
    copies.storeSession(read, mark, writesWaited ? QList<DB_UNI::SDbRequstParams>{rxParam(15, 6, 9)}
                                                : QList<DB_UNI::SDbRequstParams>());

    DB::SDeviceSessionRow row;
    QVERIFY(copies.sessionRow(OTAA_ADDRESS, row));
    QCOMPARE(row.fcntUp, fcntUp);
    QCOMPARE(row.devClass, 1);
    QCOMPARE(row.preferDr, 4u);
    QCOMPARE(row.abpAppsKey, KEY_C);
    // The ABP address the read brought finds the device too.
    QVERIFY(copies.sessionRow(ABP_ADDRESS, row));
    QCOMPARE(row.devEui, EUI);
}

// A join's session, issued, gives the device its new address and keys and empties its queue;
// the old address finds nothing, and a read that began before the join does not bring it back.
void TestDeviceCopies::addressIndexAfterJoin()
{
    // The queue is filled first so that emptying it can be seen, and the mark is taken before the
    // join so that the same old row can be offered again later as a late read.
    copies.storeSession(otaaRow(), copies.writeMark(), {});
    copies.storeQueue(EUI_TEXT, queueRows(), copies.writeMark(), false);
    const quint64 mark = copies.writeMark();
    constexpr uint32_t newAddress = 0x00C0FFEE;
    copies.applyIssued(joinSession(newAddress, KEY_C, KEY_A));

    DB::SDeviceSessionRow row;
    QVERIFY(!copies.sessionRow(OTAA_ADDRESS, row));
    QVERIFY(copies.sessionRow(newAddress, row));
    QCOMPARE(row.otaaAddress, newAddress);
    QCOMPARE(row.otaaAppsKey, KEY_C);
    QCOMPARE(row.otaaNwksKey, KEY_A);
    // The ADR counter was 4 in the row; a new session starts it again from 0.
    QCOMPARE(row.adrThresCounter, 0);

    // The late read still holds the old address and keys. With a mark older than the join it may
    // not change the session, otherwise frames under the old address would be accepted again.
    copies.storeSession(otaaRow(), mark, {});
    QVERIFY(!copies.sessionRow(OTAA_ADDRESS, row));
    QVERIFY(copies.sessionRow(newAddress, row));
    QCOMPARE(row.otaaAppsKey, KEY_C);

    CCopyReceiver receiver;
    QVERIFY(DB::answerFromCopy(lookup(&receiver, newAddress, 1), nullptr, copies));
    // The join leaves a known, empty queue and not an unknown one, so this is answered from the
    // copy: `ok` is true while the result is not valid and has no MAC rows.
    QVERIFY(DB::answerFromCopy(nextDownlink(&receiver, EUI_TEXT, 12), nullptr, copies));
    QTRY_COMPARE(receiver.queue.size(), 1);
    QTRY_COMPARE(receiver.valid.size(), 1);
    QVERIFY(receiver.valid.at(0).response.found);
    QCOMPARE(receiver.valid.at(0).response.appsKey, KEY_C);
    QVERIFY(receiver.queue.at(0).ok);
    QVERIFY(!receiver.queue.at(0).result.isValid);
    QVERIFY(receiver.queue.at(0).result.macRows.isEmpty());
}

// A read that finds no device at an address (deleted meanwhile) takes it out of the copy, unless a
// join issued after the read began gave the device that address.
void TestDeviceCopies::forgottenAddress()
{
    // The same call is made twice with different marks. With the one from before the join it has
    // no effect, as that read could not know the new address; with the current one the address
    // goes.
    copies.storeSession(otaaRow(), copies.writeMark(), {});
    const quint64 mark = copies.writeMark();
    constexpr uint32_t newAddress = 0x00C0FFEE;
    copies.applyIssued(joinSession(newAddress, KEY_C, KEY_A));
    copies.forgetAddress(newAddress, mark);
    DB::SDeviceSessionRow row;
    QVERIFY(copies.sessionRow(newAddress, row));
    copies.forgetAddress(newAddress, copies.writeMark());
    QVERIFY(!copies.sessionRow(newAddress, row));
}

// The moment a read begins decides, not the moment it ends: all three reads are stored after the
// change is over, and just the last may fill the copy.
void TestDeviceCopies::userChangeForgetsDevice_data()
{
    QTest::addColumn<int>("readBegins");  // 0 before the change, 1 while it runs, 2 after it
    QTest::addColumn<bool>("taken");
    QTest::newRow("read begun before the change") << 0 << false;
    QTest::newRow("read begun while the change runs") << 1 << false;
    QTest::newRow("read begun once it is stored") << 2 << true;
}

// A user's change of a device takes it out of the copy (out of memory, its addresses too): no
// lookup is answered from what the server read before; a read that began before the change was
// stored never brings it back, one begun after it does.
void TestDeviceCopies::userChangeForgetsDevice()
{
    // The device has both addresses and a queue, so that one left behind in an index or in the
    // queue would show up.
    QFETCH(int, readBegins);
    QFETCH(bool, taken);
    DB::SDeviceSessionRow old = otaaRow();
    old.abpAddress = ABP_ADDRESS;
    old.abpAppsKey = KEY_C;
    old.abpNwksKey = KEY_C;
    copies.storeSession(old, copies.writeMark(), {});
    copies.storeQueue(EUI_TEXT, queueRows(), copies.writeMark(), false);
    QCOMPARE(copies.size(), 1);

    // Held by pointer so that the read can begin at any of three points and end at `reset`. While
    // such an object lives, the copy has to remember what was forgotten since it began.
    std::unique_ptr<DB::CDeviceCopies::CRead> read;
    if (readBegins == 0)
        read = std::make_unique<DB::CDeviceCopies::CRead>(copies);
    {
        // The change lasts as long as this object: its start takes the device out, its end marks
        // the change as stored. Code that uses it must therefore keep it alive until the database
        // holds the change.
        const DB::CUserChange change(DB::CUserChange::Devices, {EUI_TEXT.toLower()});
        // Out of the copy as soon as the change begins.
        QCOMPARE(copies.size(), 0);
        DB::SDeviceSessionRow row;
        QVERIFY(!copies.sessionRow(OTAA_ADDRESS, row));
        QVERIFY(!copies.sessionRow(ABP_ADDRESS, row));
        DB::SQueueRows rows;
        QVERIFY(!copies.queueRows(EUI_TEXT, rows));
        CCopyReceiver receiver;
        QVERIFY(!DB::answerFromCopy(lookup(&receiver, ABP_ADDRESS, 11), nullptr, copies));
        QVERIFY(!DB::answerFromCopy(nextDownlink(&receiver, EUI_TEXT, 5), nullptr, copies));
        // This read begins inside the change and could still meet the old row in the database, so
        // it is treated like one begun before.
        if (readBegins == 1)
            read = std::make_unique<DB::CDeviceCopies::CRead>(copies);
    }
    if (readBegins == 2)
        read = std::make_unique<DB::CDeviceCopies::CRead>(copies);
    // What the read found: the row as it was before the change (or, begun after it, the new one).
    DB::SDeviceSessionRow found = old;
    if (taken)
        found.abpAppsKey = KEY_B;
    // Both stores use the mark of the read and not the current one; with the current mark an old
    // row would pass as fresh.
    copies.storeSession(found, read->mark(), {});
    copies.storeQueue(EUI_TEXT, queueRows(), read->mark(), false);
    DB::SDeviceSessionRow row;
    QCOMPARE(copies.sessionRow(ABP_ADDRESS, row), taken);
    QCOMPARE(copies.sessionRow(OTAA_ADDRESS, row), taken);
    DB::SQueueRows rows;
    QCOMPARE(copies.queueRows(EUI_TEXT, rows), taken);
    if (taken)
        QCOMPARE(row.abpAppsKey, KEY_B);
    QCOMPARE(copies.size(), taken ? 1 : 0);
    // Nothing is kept of the change once no read that began before it is under way.
    if (!taken)
        QVERIFY(copies.forgottenKept() > 0);
    read.reset();
    // With no read left under way the note about the change has no use. It is dropped by a later
    // call on the copy, here one that names a device the copy does not hold.
    copies.forgetDevices({QStringLiteral("0102030405060799")});
    QCOMPARE(copies.forgottenKept(), 0);
}

// A user's change of a device's queue takes the queue out of the copy (its session stays): the
// queue is read again, and a read begun before the change does not bring the old rows back.
void TestDeviceCopies::userQueueChangeForgetsQueue()
{
    // Unlike a change of the device itself, a change of kind `Queues` may not drop the session, or
    // the next uplink would need the database for no reason.
    copies.storeSession(otaaRow(), copies.writeMark(), {});
    copies.storeQueue(EUI_TEXT, queueRows(), copies.writeMark(), false);
    // Begun before the change and kept open beyond it, so its mark can be offered once the change
    // is over.
    auto before = std::make_unique<DB::CDeviceCopies::CRead>(copies);
    {
        const DB::CUserChange change(DB::CUserChange::Queues, {EUI_TEXT});
        DB::SQueueRows rows;
        QVERIFY(!copies.queueRows(EUI_TEXT, rows));
    }
    DB::SDeviceSessionRow row;
    QVERIFY(copies.sessionRow(OTAA_ADDRESS, row));
    // This store is ignored: the rows may be those from before the user's change, and an unknown
    // queue is better than an old one since it is read again.
    copies.storeQueue(EUI_TEXT, queueRows(), before->mark(), false);
    DB::SQueueRows rows;
    QVERIFY(!copies.queueRows(EUI_TEXT, rows));
    // The user queued a new row: a read after the change holds it.
    DB::SQueueRows changed = queueRows();
    changed.data = QByteArray::fromHex("beef");
    {
        // A read begun after the change gets a newer mark, so its rows are taken although the
        // older read is still open.
        const DB::CDeviceCopies::CRead after(copies);
        copies.storeQueue(EUI_TEXT, changed, after.mark(), false);
    }
    QVERIFY(copies.queueRows(EUI_TEXT, rows));
    QCOMPARE(rows.data, QByteArray::fromHex("beef"));
    before.reset();
    // The older read has ended, and this store gives the copy the occasion to drop its note of the
    // change.
    copies.storeQueue(EUI_TEXT, changed, copies.writeMark(), false);
    QCOMPARE(copies.forgottenKept(), 0);
}

// A device first read by its own join's read-back while the join's session waits in memory is
// copied with that session: its new address finds it with the new keys, the old one no more, and
// its queue is the empty one the join leaves.
void TestDeviceCopies::joinReadBackFirstCopied()
{
    constexpr uint32_t newAddress = 0x00C0FFEE;
    const DB_UNI::SDbRequstParams join = joinSession(newAddress, KEY_C, KEY_A);
    // The row is what the database still holds, the old session, and the waiting list brings the
    // join. The copy had no entry for the device, so without applying that list it would start out
    // with the old address and keys.
    copies.storeSession(otaaRow(), copies.writeMark(), {join});
    DB::SDeviceSessionRow row;
    QVERIFY(!copies.sessionRow(OTAA_ADDRESS, row));
    QVERIFY(copies.sessionRow(newAddress, row));
    QCOMPARE(row.otaaAddress, newAddress);
    QCOMPARE(row.otaaAppsKey, KEY_C);
    QCOMPARE(row.otaaNwksKey, KEY_A);
    // The join request has no down counter, so the 20 of the row that was read stays.
    QCOMPARE(row.fcntDown, 20u);
    DB::SQueueRows rows;
    // No queue was ever stored in this test; the empty one comes from the join itself.
    QVERIFY(copies.queueRows(EUI_TEXT, rows));
    QVERIFY(!rows.hasData);
    // Once the session is stored (nothing waits), a frame of the old session finds no copy.
    CCopyReceiver receiver;
    QVERIFY(!DB::answerFromCopy(lookup(&receiver, OTAA_ADDRESS, 11), nullptr, copies));
    QVERIFY(DB::answerFromCopy(lookup(&receiver, newAddress, 1), nullptr, copies));
    QTRY_COMPARE(receiver.valid.size(), 1);
    QVERIFY(receiver.valid.at(0).response.found);
    QCOMPARE(receiver.valid.at(0).response.appsKey, KEY_C);
}

void TestDeviceCopies::queueAnswers_data()
{
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<QByteArray>("macData");
    QTest::addColumn<int>("macRows");
    QTest::newRow("no room") << 0 << QByteArray() << 0;
    // Exactly the two bytes of the first row, so a limit tested with "less than" in place of "at
    // most" would fail here.
    QTest::newRow("room for one") << 2 << QByteArray::fromHex("0302") << 1;
    // The first two rows take 2 + 1 = 3 bytes; the third has 8 and would make 11, more than 5, so
    // it stays in the queue.
    QTest::newRow("room for two") << 5 << QByteArray::fromHex("030206") << 2;
    // All three rows take 11 of the 12 bytes.
    QTest::newRow("room for all") << 12 << QByteArray::fromHex("0302060a0b0c0d0e0f1011") << 3;
}

// The queue's answer from the copy packs the stored rows for the room asked, as the handler packs.
void TestDeviceCopies::queueAnswers()
{
    QFETCH(int, maxSize);
    QFETCH(QByteArray, macData);
    QFETCH(int, macRows);
    CCopyReceiver receiver;
    // The queue alone (no session read) is not kept.
    copies.storeQueue(EUI_TEXT, queueRows(), copies.writeMark(), false);
    // Refused although the queue was just stored: without a session the copy holds no device to
    // attach it to. This is why the store is repeated after `storeSession`.
    QVERIFY(!DB::answerFromCopy(nextDownlink(&receiver, EUI_TEXT, maxSize), nullptr, copies));
    copies.storeSession(otaaRow(), copies.writeMark(), {});
    copies.storeQueue(EUI_TEXT, queueRows(), copies.writeMark(), false);
    const QVariantList extra{QStringLiteral("next")};
    QVERIFY(DB::answerFromCopy(nextDownlink(&receiver, EUI_TEXT, maxSize, extra), nullptr, copies));
    QTRY_COMPARE(receiver.queue.size(), 1);
    QVERIFY(receiver.queue.at(0).ok);
    QCOMPARE(receiver.queue.at(0).extra, extra);
    const SDbDataForTransmit &result = receiver.queue.at(0).result;
    // The copy keeps the rows unpacked and packs them at the time of asking, so one stored queue
    // can serve different rooms; the result must equal packing the same rows directly.
    compareQueues(result, DB::queueAnswer(EUI_TEXT, maxSize, queueRows()));
    QVERIFY(result.isValid);
    QCOMPARE(result.data, QByteArray::fromHex("cafe"));
    QCOMPARE(result.port, uint8_t(5));
    QCOMPARE(result.macData, macData);
    QCOMPARE(result.macRows.size(), macRows);
}

// A sent downlink, issued for removal, is not framed again from the copy.
void TestDeviceCopies::sentDownlinkLeavesQueue()
{
    copies.storeSession(otaaRow(), copies.writeMark(), {});
    copies.storeQueue(EUI_TEXT, queueRows(), copies.writeMark(), false);
    // A room of 2 bytes frames the application data and the first MAC row (time 1001). Removing
    // just what was framed leaves the rows of 1002 and 1003.
    SDbDataForTransmit sent = DB::queueAnswer(EUI_TEXT, 2, queueRows());
    copies.applyIssued(sentDownlink(sent));
    DB::SQueueRows rows;
    QVERIFY(copies.queueRows(EUI_TEXT, rows));
    QVERIFY(!rows.hasData);
    QCOMPARE(rows.macRows.size(), 2);
    QCOMPARE(rows.macRows.at(0).timeRx, 1002u);
    // A read that began before the removal does not bring the rows back.
    const quint64 mark = copies.writeMark() - 1;
    copies.storeQueue(EUI_TEXT, queueRows(), mark, false);
    QVERIFY(copies.queueRows(EUI_TEXT, rows));
    QVERIFY(!rows.hasData);
}

// The handlers fill the copy as they answer; the copy then answers the same lookups exactly as
// they did from the database.
void TestDeviceCopies::answersEqualHandlers()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase db = fixture.direct();
    // The columns get values that differ from one another where they can, so a handler or a copy
    // that mixes up two fields is seen when the answers are compared.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", EUI_TEXT}, {"appeui", "a1b2c3d4e5f60708"}, {"devaddrotaa", OTAA_ADDRESS},
                       {"appskeyotaa", KEY_A}, {"nwkskeyotaa", KEY_B}, {"class", 3}, {"rxwinnum", 1}, {"fcntup", 10},
                       {"fcntdown", 20}, {"rx1delay", 2}, {"rx2delay", 3}, {"join1delay", 6}, {"join2delay", 7},
                       {"rx2dr", 3}, {"rx2freq", 869100000}, {"reactiontime", 500}, {"usedownqueue", 5},
                       {"adrthrescounter", 4}, {"serveradrenable", 0}, {"preferdr", 2}, {"preferpower", 10},
                       {"chanmask", 0xFF07}, {"lastpower", 12}, {"freq4", 867100000}, {"freq5", 867300000},
                       {"freq6", 867500000}, {"freq7", 867700000}, {"freq8", 867900000}}));
    // A device with an ABP session and few columns set: the rest take what the table gives them,
    // and the copy must answer these just as the handler does.
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", "010203040506070A"}, {"devaddrabp", ABP_ADDRESS}, {"appskeyabp", KEY_B},
                       {"nwkskeyabp", KEY_A}, {"fcntup", 3}}));
    QVERIFY(insertRow(db, "queuetransmit",
                      {{"deveui", EUI_TEXT}, {"timerx", 1000}, {"data", "cafe"}, {"port", 5}, {"ack", 1}, {"gatewayid", ""}}));
    // Rows on port 0 are MAC commands; this one and the next must come out as the two MAC rows of
    // the answer, apart from the data row on port 5.
    QVERIFY(insertRow(db, "queuetransmit", {{"deveui", EUI_TEXT}, {"timerx", 1001}, {"data", "0302"}, {"port", 0}, {"ack", 0}, {"gatewayid", ""}}));
    QVERIFY(insertRow(db, "queuetransmit", {{"deveui", EUI_TEXT}, {"timerx", 1002}, {"data", "06"}, {"port", 0}, {"ack", 0}, {"gatewayid", ""}}));

    CCopyReceiver fromDb;
    const QVariantList extra{7};
    // The session lookup goes before the queue lookup, since the worker can copy the queue only
    // for a device whose session is already there.
    sendRequest(worker, lookup(&fromDb, OTAA_ADDRESS, 11, extra));
    sendRequest(worker, lookup(&fromDb, ABP_ADDRESS, 3, extra));
    sendRequest(worker, nextDownlink(&fromDb, EUI_TEXT, 5, extra));
    QTRY_COMPARE(fromDb.valid.size(), 2);
    QTRY_COMPARE(fromDb.queue.size(), 1);
    QVERIFY(fromDb.valid.at(0).response.found);
    QVERIFY(fromDb.valid.at(1).response.found);
    QCOMPARE(fromDb.queue.at(0).result.macRows.size(), 2);
    // Nothing in this test stores into the copy directly, so these two devices prove that the
    // handlers did it while answering.
    QCOMPARE(copies.size(), 2);

    // A second receiver keeps the answers of the copy apart from those of the database; both sets
    // are then compared pair by pair in the order they were asked.
    CCopyReceiver fromCopy;
    QVERIFY(DB::answerFromCopy(lookup(&fromCopy, OTAA_ADDRESS, 11, extra), nullptr, copies));
    QVERIFY(DB::answerFromCopy(lookup(&fromCopy, ABP_ADDRESS, 3, extra), nullptr, copies));
    QVERIFY(DB::answerFromCopy(nextDownlink(&fromCopy, EUI_TEXT, 5, extra), nullptr, copies));
    QTRY_COMPARE(fromCopy.valid.size(), 2);
    QTRY_COMPARE(fromCopy.queue.size(), 1);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(fromCopy.valid.at(i).isValid, fromDb.valid.at(i).isValid);
        QCOMPARE(fromCopy.valid.at(i).extra, fromDb.valid.at(i).extra);
        compareSessions(fromCopy.valid.at(i).response, fromDb.valid.at(i).response);
    }
    QCOMPARE(fromCopy.queue.at(0).ok, fromDb.queue.at(0).ok);
    compareQueues(fromCopy.queue.at(0).result, fromDb.queue.at(0).result);
}

// A lookup whose statement meets another program's lock past the busy wait is answered from the
// copy at once, and not run again.
void TestDeviceCopies::lockedLookupAnsweredFromCopy()
{
    // A rollback journal: a writer's exclusive lock keeps readers out (WAL would let them read).
    const bool wal = CCustomDbConnection::sqliteWalJournal;
    // Set before the backend is opened, because the journal mode belongs to the opening of the
    // connection. The guard puts the old value back even when a check fails, so later tests are
    // not affected.
    CCustomDbConnection::sqliteWalJournal = false;
    auto journalBack = qScopeGuard([wal] { CCustomDbConnection::sqliteWalJournal = wal; });
    // Declared before the teardown guard, so on leaving the test the worker that was given this
    // source is taken down first and the source is destroyed after it.
    CWaitingWritesSource source;
    fixture.setUp(QStringLiteral("SQLITE"));
    auto backendTearDown = qScopeGuard([&] { fixture.tearDown(); });
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    worker->setRequestSource(&source);
    QSqlDatabase db = fixture.direct();
    QVERIFY(insertRow(db, "devices",
                      {{"deveui", EUI_TEXT}, {"devaddrotaa", OTAA_ADDRESS}, {"appskeyotaa", KEY_A},
                       {"nwkskeyotaa", KEY_B}, {"fcntup", 10}}));
    CCopyReceiver receiver;
    // This first lookup runs while the database is free and fills the copy; without it there would
    // be nothing to answer from once the lock is held.
    sendRequest(worker, lookup(&receiver, OTAA_ADDRESS, 11));
    QTRY_COMPARE(receiver.valid.size(), 1);
    QVERIFY(receiver.valid.at(0).response.found);

    QSqlQuery lock(db);
    QVERIFY(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    // Declared after the teardown guard, so it runs before it: the lock is released first and the
    // backend can then close even if a check below fails.
    auto unlock = qScopeGuard([&db] { QSqlQuery(db).exec(QStringLiteral("ROLLBACK")); });
    const QVariantList extra{QStringLiteral("locked")};
    sendRequest(worker, lookup(&receiver, OTAA_ADDRESS, 12, extra));
    QTRY_COMPARE(receiver.valid.size(), 2);
    QVERIFY(receiver.valid.at(1).isValid);
    QVERIFY(receiver.valid.at(1).response.found);
    // The stored up counter is still 10, as a lookup asks with a counter but does not write it.
    QCOMPARE(receiver.valid.at(1).response.fcntUp, 10u);
    QCOMPARE(receiver.valid.at(1).response.appsKey, KEY_A);
    QCOMPARE(receiver.valid.at(1).extra, extra);
}

// A lookup whose requester went away while it waited is dropped without a line; a request that is
// wrong all the same still gives its line.
void TestDeviceCopies::goneReceiverDroppedSilently()
{
    fixture.setUp(QStringLiteral("SQLITE"));
    auto backendTearDown = qScopeGuard([&] { fixture.tearDown(); });
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    auto *gone = new CCopyReceiver;
    // The request is built while its receiver lives and handed over after the receiver is deleted,
    // just as when the requester goes away while its request waits.
    const DB_UNI::SDbRequstParams orphan = nextDownlink(gone, EUI_TEXT, 5);
    delete gone;
    sendRequest(worker, orphan);
    // The check comes without a wait, here and below, so it needs the worker to have handled the
    // request by the time `sendRequest` returns.
    QVERIFY(!debugLineHas(QStringLiteral("Invalid request params for type [15]")));

    CCopyReceiver receiver;
    DB_UNI::SDbRequstParams wrong = nextDownlink(&receiver, EUI_TEXT, 5);
    // Taking away the size leaves a queue request with the device alone. Its receiver is alive, so
    // the only thing wrong is the argument list; this shows that the silence above is not general.
    wrong.args.removeLast();
    sendRequest(worker, wrong);
    QVERIFY(debugLineHas(QStringLiteral("Invalid request params for type [15]")));
}

// A worker idle past its alive time waits to be deleted: the pool passes it over as busy without
// a line.
void TestDeviceCopies::idleWorkerPassedOverSilently()
{
    fixture.setUp(QStringLiteral("SQLITE"));
    auto backendTearDown = qScopeGuard([&] { fixture.tearDown(); });
    // Created by hand with an alive time of 50, far shorter than a worker in use needs, so that it
    // becomes idle within the wait below.
    CCustomDbConnectionRoutine *worker = CCustomDbConnectionRoutine::createHandler(50, &fixture.group);
    fixture.workers.append(worker);
    QTRY_VERIFY(worker->getPrepareForDelete());
    // A worker marked for deletion reports itself as busy, which keeps the pool from giving it a
    // request it would not live to answer.
    QVERIFY(worker->isBusy());
    QVERIFY(!debugLineHas(QStringLiteral("is prepared for deletion")));
}

// While the database cannot be read a join's reads get their failed answer at once, queued: the
// join goes unanswered instead of late. Lookups are not theirs to answer.
void TestDeviceCopies::joinReadsFailAtOnce()
{
    // The receiver has a slot for each kind of join read, and its `valid` list also catches an
    // answer sent to the wrong slot.
    CCopyReceiver receiver;
    SDbDevRegisterRequestValidate join;
    join.devEui = EUI;
    join.appEui = QByteArray::fromHex("a1b2c3d4e5f60708");
    join.devNonce = 9;
    const QVariantList extra{QStringLiteral("join")};
    QVERIFY(CCustomDbGroupConnectionHandler::answerJoinReadFailed(
        DB_UNI::SDbRequstParams(&receiver, QStringLiteral("joinResult"), Qt::QueuedConnection,
                                DB_UNI::DbReq_getRegisterInfoForJoin, {QVariant::fromValue(join)}, extra)));
    // The second read of a join, which asks for a free address: its failed answer has another
    // shape, false with address 0.
    QVERIFY(CCustomDbGroupConnectionHandler::answerJoinReadFailed(
        DB_UNI::SDbRequstParams(&receiver, QStringLiteral("joinPacketVerifResult"), Qt::QueuedConnection,
                                DB_UNI::DbReq_getUniqueDeviceAddresOtaa, {QVariant::fromValue(1u), EUI_TEXT}, {})));
    // A lookup is left to `answerFromCopy`, which can do better than fail it.
    QVERIFY(!CCustomDbGroupConnectionHandler::answerJoinReadFailed(lookup(&receiver, OTAA_ADDRESS, 1)));
    // A slot of another shape is not answered here (its request is refused where it is made).
    QVERIFY(!CCustomDbGroupConnectionHandler::answerJoinReadFailed(
        DB_UNI::SDbRequstParams(&receiver, QStringLiteral("validateDeviceResult"), Qt::QueuedConnection,
                                DB_UNI::DbReq_getRegisterInfoForJoin, {QVariant::fromValue(join)}, extra)));
    // Still empty here: the answers are posted to the receiver's thread and arrive once the waits
    // below run its events.
    QCOMPARE(receiver.joins.size(), 0);
    QTRY_COMPARE(receiver.joins.size(), 1);
    QTRY_COMPARE(receiver.addresses.size(), 1);
    QVERIFY(!receiver.joins.at(0).first);
    QCOMPARE(receiver.joins.at(0).second, extra);
    QVERIFY(!receiver.addresses.at(0).first);
    QCOMPARE(receiver.addresses.at(0).second, 0u);
    // Neither the lookup nor the join read with the wrong slot posted anything.
    QCOMPARE(receiver.valid.size(), 0);
}

// A copy restored from a snapshot answers every address and queue exactly as the copy it was taken
// of, down to the addresses another device took over or a read found gone.
void TestDeviceCopies::snapshotRoundTrip()
{
    // Two local copies, so the restored one cannot lean on anything the first still holds.
    DB::CDeviceCopies original;
    fillSeveral(original);
    QCOMPARE(original.size(), 5);
    DB::CDeviceCopies restored;
    QVERIFY(restored.restore(original.snapshot()));
    QCOMPARE(restored.size(), original.size());

    int sessions = 0;
    for (const uint32_t address : severalAddresses) {
        DB::SDeviceSessionRow expected, row;
        const bool found = original.sessionRow(address, expected);
        // Misses are compared too: an address the first copy does not find must not be found after
        // restoring.
        QCOMPARE(restored.sessionRow(address, row), found);
        if (!found)
            continue;
        ++sessions;
        compareRows(row, expected);
        // A failed comparison inside the helper does not leave this test by itself; stopping here
        // keeps the first difference as the one reported.
        if (QTest::currentTestFailed())
            return;
    }
    // Guards against a round trip that agrees because both copies are empty. Four addresses find a
    // session: the first device's, the ABP one, the one taken over and 0x00B00001.
    QCOMPARE(sessions, 4);
    int queues = 0;
    for (const QString &eui : severalEuis) {
        DB::SQueueRows expected, rows;
        const bool found = original.queueRows(eui, expected);
        QCOMPARE(restored.queueRows(eui, rows), found);
        if (!found)
            continue;
        ++queues;
        compareQueueRows(rows, expected);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(queues, 3);

    // What the copy held after the writes, the odd AppEUI and the address taken over.
    DB::SDeviceSessionRow row;
    // Fixed numbers after the comparison of the two copies, since a write lost before the snapshot
    // was taken would be missing from both and go unseen above.
    QVERIFY(restored.sessionRow(OTAA_ADDRESS, row));
    QCOMPARE(row.fcntUp, 15u);
    QCOMPARE(row.fcntDown, 25u);
    QCOMPARE(row.lastPower, 9u);
    QVERIFY(restored.sessionRow(ABP_ADDRESS, row));
    QCOMPARE(row.appEui, QStringLiteral("my application"));
    QVERIFY(restored.sessionRow(0x01000002, row));
    QCOMPARE(row.devEui, QByteArray::fromHex("010203040506070c"));
    QVERIFY(!restored.sessionRow(0x00B00002, row));
    DB::SQueueRows rows;
    QVERIFY(restored.queueRows(EUI_TEXT, rows));
    QCOMPARE(rows.macRows.size(), 3);
    QCOMPARE(rows.forceGwId, QStringLiteral("00800000a0001234"));

    // The restored copy goes on as a filled one: a write applies, a new read is taken.
    restored.applyIssued(downCounter(26));
    QVERIFY(restored.sessionRow(OTAA_ADDRESS, row));
    QCOMPARE(row.fcntDown, 26u);
    DB::SDeviceSessionRow read = otaaRow();
    read.fcntUp = 40;
    // Uses the restored copy's own mark. A mark belongs to the copy that gave it, so one from the
    // first copy would say nothing here.
    restored.storeSession(read, restored.writeMark(), {});
    QVERIFY(restored.sessionRow(OTAA_ADDRESS, row));
    QCOMPARE(row.fcntUp, 40u);
}

void TestDeviceCopies::refusedSnapshotLeavesCopy_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    DB::CDeviceCopies source;
    fillSeveral(source);
    const QByteArray snapshot = source.snapshot();
    const qsizetype size = snapshot.size();
    QVERIFY(size > 200);
    // The record count is the third 32-bit field; reading it here confirms the offset that the
    // cases below overwrite.
    const quint32 count = qFromBigEndian<quint32>(snapshot.constData() + 8);
    QCOMPARE(count, 5u);

    // The control case: writing the same count back and signing again is accepted, so the refusals
    // below come from the changed field and not from the way the test signs.
    QTest::newRow("signed again as it was") << resigned(snapshot, 8, count) << true;
    QTest::newRow("empty") << QByteArray() << false;
    // The cuts fall inside the leading fields, right after them at 12, within the records and
    // within or just before the checksum, so each stage of reading meets an early end.
    for (const qsizetype cut : {qsizetype(4), qsizetype(12), qsizetype(16), qsizetype(100), size / 2, size - 5,
                                size - 1})
        QTest::addRow("cut at %lld", static_cast<long long>(cut)) << snapshot.first(cut) << false;
    QByteArray corrupt = snapshot;
    // One bit in the middle is turned over and the checksum is left alone, so the checksum has to
    // catch it.
    corrupt[size / 2] = char(corrupt.at(size / 2) ^ 0x10);
    QTest::newRow("a byte changed") << corrupt << false;
    QByteArray badChecksum = snapshot;
    badChecksum[size - 1] = char(badChecksum.at(size - 1) ^ 0x01);
    QTest::newRow("checksum changed") << badChecksum << false;
    QTest::newRow("another format") << resigned(snapshot, 0, 0x5A475743) << false;
    QTest::newRow("another version") << resigned(snapshot, 4, 2) << false;
    // With the count at 6 and five records present, reading runs out of bytes; with 4, in the next
    // case, bytes are left over. Both have a valid checksum and must be refused for their
    // structure.
    QTest::newRow("a record missing") << resigned(snapshot, 8, count + 1) << false;
    QTest::newRow("a record too many") << resigned(snapshot, 8, count - 1) << false;
    // A count of 4294967295 with a valid checksum: it has to be measured against the bytes there
    // are before anything relies on it.
    QTest::newRow("count past the bytes") << resigned(snapshot, 8, 0xFFFFFFFFu) << false;
}

// A snapshot cut short, damaged or of another kind is refused and the copy keeps what it held.
void TestDeviceCopies::refusedSnapshotLeavesCopy()
{
    // The target holds the same device as the snapshot but with up counter 99 where the snapshot
    // has 15, so one number tells which content is in place afterwards.
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    DB::CDeviceCopies target;
    DB::SDeviceSessionRow held = otaaRow();
    held.fcntUp = 99;
    target.storeSession(held, target.writeMark(), {});
    target.storeQueue(EUI_TEXT, queueRows(), target.writeMark(), false);
    const quint64 changes = target.changeCount();

    QCOMPARE(target.restore(bytes), accepted);
    // A refused restore must not move the count either, as the content is the same as before.
    QCOMPARE(target.changeCount() != changes, accepted);
    QCOMPARE(target.size(), accepted ? 5 : 1);
    DB::SDeviceSessionRow row;
    QVERIFY(target.sessionRow(OTAA_ADDRESS, row));
    QCOMPARE(row.fcntUp, accepted ? 15u : 99u);
    QCOMPARE(target.sessionRow(ABP_ADDRESS, row), accepted);
    DB::SQueueRows rows;
    QVERIFY(target.queueRows(EUI_TEXT, rows));
    // The queue held before has no gateway set and the one in the snapshot has, which shows that
    // queues are replaced or kept together with the sessions.
    QCOMPARE(rows.forceGwId, accepted ? QStringLiteral("00800000a0001234") : QString());
}

// The count moves with what a snapshot would hold, and with nothing else.
void TestDeviceCopies::changeCountFollowsContent()
{
    DB::CDeviceCopies target;
    quint64 last = target.changeCount();
    // Compares with the count at the last call and then remembers the new one, so each check
    // covers just the steps since the check before it. Calling it twice for one step would give
    // false the second time.
    const auto moved = [&]() {
        const quint64 now = target.changeCount();
        const bool changed = now != last;
        last = now;
        return changed;
    };
    target.storeSession(otaaRow(), target.writeMark(), {});
    QVERIFY(moved());
    target.storeQueue(EUI_TEXT, queueRows(), target.writeMark(), false);
    QVERIFY(moved());

    DB::SDeviceSessionRow row;
    DB::SQueueRows rows;
    // Reading rows, answering a lookup and taking a snapshot are all done before one check: none
    // of them changes what a snapshot would hold.
    QVERIFY(target.sessionRow(OTAA_ADDRESS, row));
    QVERIFY(target.queueRows(EUI_TEXT, rows));
    CCopyReceiver receiver;
    QVERIFY(DB::answerFromCopy(lookup(&receiver, OTAA_ADDRESS, 11), nullptr, target));
    const QByteArray snapshot = target.snapshot();
    QVERIFY(!moved());
    // Nothing held changes: a write of a device not copied, an address no device holds.
    target.applyIssued(issued(DB_UNI::DbReq_updateDeviceDownCounter, {QStringLiteral("0102030405060799"), 99u, 0u}));
    // Forgetting something the copy does not hold is not a change, even though the call itself is
    // valid.
    target.forgetAddress(0x0BADBEEF, target.writeMark());
    target.forgetDevices({QStringLiteral("0102030405060799")});
    QVERIFY(!moved());

    target.applyIssued(rxParam(15, 6, 9));
    QVERIFY(moved());
    // The queue is dropped before its device so that both steps have something to remove; the
    // other way round the second would change nothing.
    target.forgetQueues({EUI_TEXT});
    QVERIFY(moved());
    target.forgetDevices({EUI_TEXT});
    QVERIFY(moved());
    // The copy is empty at this point, so restoring the earlier snapshot brings the device back
    // and counts as a change. The snapshot one byte short is refused and does not.
    QVERIFY(target.restore(snapshot));
    QVERIFY(moved());
    QVERIFY(!target.restore(snapshot.first(snapshot.size() - 1)));
    QVERIFY(!moved());
    target.clear();
    QVERIFY(moved());
}

// The file holds the last snapshot written, replaced whole; a restarted copy restores it.
void TestDeviceCopies::copyFileRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QLatin1String(DB::deviceCopyFileName));
    // Filled beforehand to show that a failed read empties the buffer; a caller that overlooked
    // the false would otherwise restore old bytes.
    QByteArray read("stale");
    QVERIFY(!DB::readDeviceCopy(path, read));
    QVERIFY(read.isEmpty());

    DB::CDeviceCopies running;
    fillSeveral(running);
    const QByteArray first = running.snapshot();
    QVERIFY(DB::writeDeviceCopy(path, first));
    // One more write makes the second snapshot differ from the first, so reading the file back
    // shows which of the two it holds.
    running.applyIssued(downCounter(30));
    const QByteArray second = running.snapshot();
    QVERIFY(second != first);
    // Writes over an existing file, the ordinary case for a copy saved again and again.
    QVERIFY(DB::writeDeviceCopy(path, second));
    QVERIFY(DB::readDeviceCopy(path, read));
    QCOMPARE(read, second);
    // Nothing left aside by the writes.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QLatin1String(DB::deviceCopyFileName)});

    DB::CDeviceCopies restarted;
    QVERIFY(restarted.restore(read));
    DB::SDeviceSessionRow row;
    QVERIFY(restarted.sessionRow(OTAA_ADDRESS, row));
    QCOMPARE(row.fcntDown, 30u);
    // The folder does not exist, and the write reports this with false and does not create it.
    QVERIFY(!DB::writeDeviceCopy(dir.filePath(QStringLiteral("missing/devices.copy")), second));
}

// Provides the application object and with it the event loop that queued answers need. The include
// after it is required because classes with `Q_OBJECT` are declared in this source file itself.
QTEST_MAIN(TestDeviceCopies)
#include "tst_device_copies.moc"
