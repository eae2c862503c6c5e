// Downlink queue: append (13), class C transmit data (14), next downlink (15) and removal of
// a sent downlink (16), on each backend.
#include "radio_test_support.h"

#include "db/schema/custom_db_connection.h"

#include <QDateTime>

#include <algorithm>

using namespace ZTEST;

namespace {

// Both EUIs are written in upper case, so toLower() gives a second spelling of the same device.
// Several tests use that to check that lookups match either spelling.
const QString devA = QStringLiteral("70B3D5000000000A");
const QString devC = QStringLiteral("70B3D5000000000C");

}  // namespace

// Runs the same queue scenarios against each backend row. A test starts a worker on the chosen
// backend, prepares tables through the fixture's direct connection, sends requests through the
// worker, and waits until the answer lands in the receiver. It then reads the tables back through
// the direct connection and looks for expected log lines in the collector. This way the worker's
// answer, the stored rows and the messages are checked independently. The receiver is shared by
// all tests, so init() has to empty it before each one.
class TestDownlinkQueue : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void appendRows_data() { addBackendRows(); }
    void appendRows();
    void appendBatches_data();
    void appendBatches();
    void classCWithoutQueue_data() { addBackendRows(); }
    void classCWithoutQueue();
    void classCSpelling_data() { addBackendRows(); }
    void classCSpelling();
    void nextDownlink_data() { addBackendRows(); }
    void nextDownlink();
    void removeSent_data() { addBackendRows(); }
    void removeSent();
    void classCTxData_data() { addBackendRows(); }
    void classCTxData();
    void appendNotStored_data() { addBackendRows(); }
    void appendNotStored();
    void waitingRemovals_data() { addBackendRows(); }
    void waitingRemovals();

private:
    // The defaults describe a device that is not class C and has no queue flag. Tests of class C
    // pass 3 as the class. The EUI is stored exactly as spelled here. QVERIFY returns from this
    // helper alone, so a failed insert is recorded while the calling test goes on to its next
    // line.
    void addDevice(const QString &eui, int devClass = 0, int useQueue = 0)
    {
        QVERIFY(run(fixture.direct(), "INSERT INTO devices (deveui, class, usedownqueue) VALUES (?, ?, ?)",
                    {eui, devClass, useQueue}));
    }
    // Each sends its request and waits for the answer; false when none came in time.
    bool append(CCustomDbConnectionRoutine *worker, const QList<SDbDataForTransmit> &items,
                QPair<QStringList, QStringList> *answer = nullptr)
    {
        // The count is taken before sending, which makes it the index of the answer to this
        // request. With one earlier answer, before is 1, the wait ends at size 2 and at(1) is
        // read.
        const int before = receiver.appended.size();
        sendRequest(worker, radioRequest(&receiver, "appendResult", DB_UNI::DbReq_appendDataForTx, {queueItems(items)},
                                         extra));
        // qWaitFor processes events while it waits, which lets a queued answer reach the receiver
        // in this thread. After five seconds without one the helper gives up, and the caller's
        // answer variable is left untouched.
        if (!QTest::qWaitFor([&] { return receiver.appended.size() > before; }, 5000))
            return false;
        if (answer)
            *answer = receiver.appended.at(before);
        // Exactly one answer is accepted: if a second one has arrived by now, the helper returns
        // false although the first was copied out.
        return receiver.appended.size() == before + 1;
    }
    // The room argument limits the MAC bytes that may accompany the downlink; the data row does
    // not depend on it. In the answer, first tells whether the request was carried out and
    // second.isValid whether there is something to send, so an empty queue gives true with an
    // invalid record.
    bool next(CCustomDbConnectionRoutine *worker, const QString &eui, int room, QPair<bool, SDbDataForTransmit> *answer)
    {
        const int before = receiver.nextTx.size();
        sendRequest(worker, radioRequest(&receiver, "txResult", DB_UNI::DbReq_getDeviceDataForTx, {eui, room}, extra));
        if (!QTest::qWaitFor([&] { return receiver.nextTx.size() > before; }, 5000))
            return false;
        *answer = receiver.nextTx.at(before);
        return receiver.nextTx.size() == before + 1;
    }
    QList<QVariantList> queue(const QString &eui)
    {
        // The comparison with deveui is done by the database on the stored text, so callers pass
        // the spelling under which the rows were stored. Checks address columns by position: 1 is
        // the queue time, 2 the data, 3 the port, 4 the ack flag and 5 the gateway. Sorting by
        // time and then id keeps rows with equal times in insertion order.
        return rows(fixture.direct(),
                    "SELECT deveui, timerx, data, port, ack, gatewayid FROM queuetransmit WHERE deveui=? ORDER BY timerx, id",
                    {eui});
    }

    CHandlerBackend fixture;
    CRadioReceiver receiver;
    // Sent along with the requests and expected back unchanged in receiver.extras. The mix of a
    // string and a number shows that both value types survive the round trip.
    const QVariantList extra{QStringLiteral("q"), 3};
};

void TestDownlinkQueue::initTestCase()
{
    QVERIFY(setUpEnvironment());
}

void TestDownlinkQueue::init()
{
    resetEnvironment();
    // Some tests compare absolute totals, such as one ack after the first removal or two class C
    // answers, so anything left from the previous test or backend row would shift them.
    receiver.acks = 0;
    receiver.appended.clear();
    receiver.classC.clear();
    receiver.nextTx.clear();
    receiver.extras.clear();
}

void TestDownlinkQueue::cleanupTestCase()
{
    tearDownEnvironment();
}

void TestDownlinkQueue::appendRows()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    addDevice(devA);
    // The apostrophe would end a string literal if the EUI were pasted into the SQL text. Storing
    // and finding this device shows that the value is handled as data.
    const QString quoted = QStringLiteral("AB'CD");
    addDevice(quoted);
    const QString gateway16 = QStringLiteral("0011AABBCCDDEEFF");
    // Spelled in lower case and given no device row. The refused list is expected to hold it in
    // upper case, unlike the accepted list, which keeps the caller's spelling.
    const QString unknown = QStringLiteral("ffff000000000001");

    // The two clock readings enclose the append, so the base of the stored queue times must lie
    // between them.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QPair<QStringList, QStringList> answer;
    // Five items cover the conversions at once: an ack of 5, an ack of 0 with a fixed gateway, an
    // empty payload with an ack of -1, the quoted EUI, and the unknown device. The accepted list
    // names devA once although three of its items were stored.
    QVERIFY(append(worker, {queueItem(devA, QByteArray::fromHex("01AB"), 10, 5),
                            queueItem(devA, QByteArray::fromHex("FF"), 0, 0, gateway16),
                            queueItem(devA, QByteArray(), 2, -1), queueItem(quoted, "x", 1),
                            queueItem(unknown, "y", 1)}, &answer));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // An item of a device without a row is refused: reported invalid only, nothing stored.
    QCOMPARE(answer.first, (QStringList{devA, quoted}));
    QCOMPARE(answer.second, (QStringList{unknown.toUpper()}));
    QCOMPARE(receiver.extras.last(), extra);

    const auto stored = queue(devA);
    QCOMPARE(stored.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // Queue times are the request's base time plus the item's position counted from one.
        // Subtracting 1, 2 and 3 from the three rows must therefore give a moment inside the
        // measured interval. The distinct times are also what keeps the items in the order they
        // were given.
        const qint64 t = stored.at(i).at(1).toLongLong() - (i + 1);
        QVERIFY2(t >= before && t <= after, qPrintable(QString::number(t - before)));
    }
    // Payloads are kept as lower-case hex text: the bytes 01 AB become the four characters 01ab.
    // Reading the column back as bytes therefore needs fromHex.
    QCOMPARE(stored.at(0).at(2).toString(), QStringLiteral("01ab"));
    QCOMPARE(stored.at(0).at(3).toInt(), 10);
    // The ack column is a flag: the given 5 is stored as 1. The third row below shows the same for
    // -1, and the second keeps its 0.
    QCOMPARE(stored.at(0).at(4).toInt(), 1);
    QCOMPARE(stored.at(0).at(5).toString(), QString(""));
    QCOMPARE(stored.at(1).at(2).toString(), QStringLiteral("ff"));
    QCOMPARE(stored.at(1).at(4).toInt(), 0);
    QCOMPARE(stored.at(1).at(5).toString(), gateway16);
    // An empty payload is a legitimate item and gets its own row with empty data.
    QCOMPARE(stored.at(2).at(2).toString(), QString(""));
    QCOMPARE(stored.at(2).at(4).toInt(), 1);
    QCOMPARE(queue(quoted).size(), 1);
    QCOMPARE(queue(unknown).size(), 0);

    // The quoted EUI is data to the next-downlink lookup too; the gateway comes back as stored.
    QPair<bool, SDbDataForTransmit> quotedNext;
    // The device is stored as AB'CD and asked for as ab'cd. The lookup has to ignore case, while
    // the record returns the EUI as the caller spelled it.
    QVERIFY(next(worker, QStringLiteral("ab'cd"), 15, &quotedNext));
    QVERIFY(quotedNext.first);
    QVERIFY(quotedNext.second.isValid);
    QCOMPARE(quotedNext.second.data, QByteArray("x"));
    QCOMPARE(quotedNext.second.devEui, QStringLiteral("ab'cd"));

    QPair<QStringList, QStringList> none;
    // An empty list must still be answered, otherwise a caller waiting for the reply would wait
    // until its timeout.
    QVERIFY(append(worker, {}, &none));
    QVERIFY(none.first.isEmpty());
}

void TestDownlinkQueue::appendBatches_data()
{
    // This test needs two more columns than the plain backend rows, so it declares all of its
    // columns itself and builds one row per backend and case.
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("failAt");  // index of the item the table refuses; -1 none
    QTest::addColumn<int>("storedRows");
    for (const char *b : {"SQLITE", "MYSQL", "POSTGRESQL"}) {
        const QString backend = QString::fromLatin1(b);
        // The cases are chosen around statements of 20 rows. Of 45 items, indexes 0-19 go in the
        // first, 20-39 in the second and 40-44 in the third. Index 39 is the last row of the
        // second statement, 40 the first of the third and 44 its last. Wherever the refusal falls,
        // zero rows are expected, so statements that had already succeeded must be undone too.
        QTest::addRow("%s all", b) << backend << -1 << 45;
        QTest::addRow("%s third batch", b) << backend << 44 << 0;
        QTest::addRow("%s second batch", b) << backend << 39 << 0;
        QTest::addRow("%s third batch first row", b) << backend << 40 << 0;
    }
}

void TestDownlinkQueue::appendBatches()
{
    QFETCH(int, failAt);
    QFETCH(int, storedRows);
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    const QString devB = QStringLiteral("70B3D5000000000B");
    for (const QString &eui : {devA, devB, devC})
        addDevice(eui);
    // Ports above 200 are refused by the table: a failing INSERT on every backend.
    QSqlDatabase db = fixture.direct();
    // The SQLite branch rebuilds the table with the CHECK inside the column definition, while the
    // other backends add the constraint to the existing table. Dropping the table discards its
    // rows, so this has to come before the append. The condition accepts 199 and refuses 200; the
    // test itself uses 1 and 250.
    if (fixture.type == QLatin1String("SQLITE")) {
        QVERIFY(run(db, "DROP TABLE queuetransmit"));
        QVERIFY(run(db, "CREATE TABLE queuetransmit ( deveui TEXT NOT NULL, timerx INTEGER, data BLOB, port INTEGER "
                        "CHECK (port < 200), ack INTEGER, id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
                        "gatewayid TEXT DEFAULT NULL )"));
    } else {
        QVERIFY(run(db, "ALTER TABLE queuetransmit ADD CONSTRAINT port_limit CHECK (port < 200)"));
    }

    // Items 0-19 for A, 20-39 for B, 40-44 for C: one device per statement of 20 rows.
    QList<SDbDataForTransmit> items;
    // Every item carries its own index as a one-byte payload. With failAt 39, items 0-38 and 40-44
    // get port 1 and item 39, which belongs to devB, gets 250. With -1 no index matches, so all
    // ports are valid.
    for (int i = 0; i < 45; ++i)
        items << queueItem(i < 20 ? devA : i < 40 ? devB : devC, QByteArray(1, char(i)), i == failAt ? 250 : 1);
    QPair<QStringList, QStringList> answer;
    QVERIFY(append(worker, items, &answer));

    const auto count = rows(db, "SELECT COUNT(*) FROM queuetransmit");
    QCOMPARE(count.at(0).at(0).toInt(), storedRows);
    if (failAt < 0) {
        QCOMPARE(answer.first, (QStringList{devA, devB, devC}));
    } else {
        // A failing statement, whichever: nothing of the request is stored or reported stored.
        QVERIFY(answer.first.isEmpty());
        // The message is polled for, since it need not have reached the collector when the answer
        // arrives.
        QTRY_VERIFY(collector.has(QStringLiteral("Invalid SQL request [INSERT INTO queuetransmit")));
    }
}

// Checks what happens to data for class C devices whose queue flag is 0: one item may be stored
// for immediate sending, and further data is skipped while something waits. A device with the flag
// set serves as the contrast and keeps everything it is given.
void TestDownlinkQueue::classCWithoutQueue()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    const QString withQueue = QStringLiteral("70B3D500000000CC");
    const QString waiting = QStringLiteral("70B3D500000000CD");
    const QString macOnly = QStringLiteral("70B3D500000000CE");
    addDevice(devC, 3, 0);
    addDevice(withQueue, 3, 1);
    addDevice(waiting, 3, 0);
    addDevice(macOnly, 3, 0);
    // A data row already waits for one of them, only a MAC row for another.
    QPair<QStringList, QStringList> first;
    QVERIFY(append(worker, {queueItem(withQueue, "w", 1)}, &first));
    QVERIFY(first.first.size() == 1);
    // The waiting rows are written directly, with queue time 1, so they exist before the request
    // under test and sort ahead of anything it appends. Port 5 marks an application data row and
    // port 0 a MAC row.
    QVERIFY(run(fixture.direct(), "INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, 1, ?, 5, 0, '')",
                {waiting, QStringLiteral("aa")}));
    QVERIFY(run(fixture.direct(), "INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, 1, ?, 0, 0, '')",
                {macOnly, QStringLiteral("0302")}));

    QPair<QStringList, QStringList> answer;
    // Expected row counts follow from the starting state. devC had nothing, so "first" is stored
    // and "second" skipped, giving 1. withQueue had one row and gains two, giving 3. waiting had a
    // data row, so "c" is skipped and 1 remains. macOnly had a MAC row and ends with 2: one of its
    // two items joins it and the other is skipped.
    QVERIFY(append(worker, {queueItem(devC, "first", 2), queueItem(devC, "second", 2),
                            queueItem(withQueue, "a", 1), queueItem(withQueue, "b", 1),
                            queueItem(waiting, "c", 1), queueItem(macOnly, "d", 1),
                            queueItem(macOnly, "e", 0)}, &answer));
    // Devices whose items were skipped still count as accepted. The answer names all four, so a
    // skip is visible in the log and the table but not in the reply.
    QCOMPARE(answer.first, (QStringList{devC, withQueue, waiting, macOnly}));
    QCOMPARE(queue(devC).size(), 1);
    QCOMPARE(QByteArray::fromHex(queue(devC).at(0).at(2).toByteArray()), QByteArray("first"));
    QCOMPARE(queue(withQueue).size(), 3);
    QCOMPARE(queue(waiting).size(), 1);
    QCOMPARE(queue(macOnly).size(), 2);

    const QString prefix = QStringLiteral("[CCustomDbConnectionRoutine::appendDataForTrans] CLASS_C device [");
    QTRY_COMPARE(collector.matching(prefix + devC + QStringLiteral("] is not used queue. Use online transmittion!")).size(), 1);
    QTRY_COMPARE(collector.matching(prefix + devC + QStringLiteral("] is not used queue. Data is skipped!")).size(), 1);
    QTRY_COMPARE(collector.matching(prefix + waiting + QStringLiteral("] is not used queue. Data is skipped!")).size(), 1);
    QTRY_COMPARE(collector.matching(prefix + macOnly + QStringLiteral("] is not used queue. Data is skipped!")).size(), 1);
    QVERIFY(collector.matching(QStringLiteral("Use online transmittion!")).first().startsWith(QStringLiteral("WARN: [")));
    // No message may name the device with the queue flag, because the online-only rule does not
    // apply to it.
    QVERIFY(collector.matching(withQueue + QStringLiteral("]")).isEmpty());
}

// The online-only rule holds whatever case the caller spells the EUI in.
void TestDownlinkQueue::classCSpelling()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    const QString waiting = QStringLiteral("70B3D500000000CD");
    addDevice(devC, 3, 0);
    addDevice(waiting, 3, 0);
    QVERIFY(run(fixture.direct(), "INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, 1, ?, 5, 0, '')",
                {waiting, QStringLiteral("aa")}));

    const QString lower = devC.toLower();
    // A third spelling, neither all lower nor all upper case, so that a check covering just those
    // two forms would not pass.
    const QString mixed = QStringLiteral("70b3D5000000000c");
    QPair<QStringList, QStringList> answer;
    QVERIFY(append(worker, {queueItem(lower, "first", 2), queueItem(devC, "second", 2),
                            queueItem(mixed, "third", 2), queueItem(waiting.toLower(), "late", 2)}, &answer));
    // The reply lists the spellings separately, as three entries for one device, because it echoes
    // what the caller passed. The rule that skips data must nevertheless see them as the same
    // device.
    QCOMPARE(answer.first, (QStringList{lower, devC, mixed, waiting.toLower()}));
    QVERIFY(answer.second.isEmpty());
    // The query has no filter on the EUI, since the stored spelling is itself under test. Row 0 is
    // the directly inserted one with queue time 1. Row 1 is the single item that got through, kept
    // under the lower-case spelling of the first item.
    const auto all = rows(fixture.direct(), "SELECT deveui, data FROM queuetransmit ORDER BY timerx, id");
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.at(1).at(0).toString(), lower);
    QCOMPARE(QByteArray::fromHex(all.at(1).at(1).toByteArray()), QByteArray("first"));

    const QString prefix = QStringLiteral("[CCustomDbConnectionRoutine::appendDataForTrans] CLASS_C device [");
    QTRY_COMPARE(collector.matching(prefix + lower + QStringLiteral("] is not used queue. Use online transmittion!")).size(), 1);
    QTRY_COMPARE(collector.matching(prefix + devC + QStringLiteral("] is not used queue. Data is skipped!")).size(), 1);
    QTRY_COMPARE(collector.matching(prefix + mixed + QStringLiteral("] is not used queue. Data is skipped!")).size(), 1);
    QTRY_COMPARE(collector.matching(prefix + waiting.toLower() + QStringLiteral("] is not used queue. Data is skipped!")).size(), 1);
}

void TestDownlinkQueue::nextDownlink()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    addDevice(devA);

    QPair<bool, SDbDataForTransmit> empty;
    // An empty queue is a successful answer with nothing in it: first is true, while the record is
    // invalid and carries no EUI.
    QVERIFY(next(worker, devA, 15, &empty));
    QVERIFY(empty.first);
    QVERIFY(!empty.second.isValid);
    QVERIFY(empty.second.devEui.isEmpty());

    // MAC rows of 5, 8 and 2 bytes behind a data row for a given gateway.
    QVERIFY(append(worker, {queueItem(devA, QByteArray::fromHex("0a0b"), 7, 1, QStringLiteral("aabbccddeeff0011")),
                            queueItem(devA, QByteArray::fromHex("0301020304"), 0),
                            queueItem(devA, QByteArray::fromHex("0700000000000000"), 0),
                            queueItem(devA, QByteArray::fromHex("0601"), 0)}));
    QPair<bool, SDbDataForTransmit> taken;
    // Data and MAC commands come back in one record. The data row fills data, port, ack and the
    // forced gateway, while the five-byte MAC row goes to macData. Neither of the two later MAC
    // rows is taken, so macRows has one entry.
    QVERIFY(next(worker, devA.toLower(), 15, &taken));
    QVERIFY(taken.first);
    const SDbDataForTransmit &d = taken.second;
    QVERIFY(d.isValid);
    QCOMPARE(d.devEui, devA.toLower());
    QCOMPARE(d.data, QByteArray::fromHex("0a0b"));
    QCOMPARE(int(d.port), 7);
    QCOMPARE(d.ack, 1);
    // The gateway was queued in lower case and is returned in upper case.
    QCOMPARE(d.forceGwId, QStringLiteral("AABBCCDDEEFF0011"));
    // The record carries the queue times of the rows it was built from, for the data row here and
    // for the MAC row below. The removal request gets this record back and uses it to find what
    // was sent.
    QCOMPARE(d.timeRx, queue(devA).at(0).at(1).toLongLong());
    QCOMPARE(d.macData, QByteArray::fromHex("0301020304"));
    QCOMPARE(d.macRows.size(), 1);
    QCOMPARE(qint64(d.macRows.at(0).timeRx), queue(devA).at(1).at(1).toLongLong());

    // No room: no MAC row is read, the data row still comes.
    for (int room : {0, -3}) {
        QPair<bool, SDbDataForTransmit> noRoom;
        QVERIFY(next(worker, devA, room, &noRoom));
        QVERIFY(noRoom.second.isValid);
        QCOMPARE(noRoom.second.data, QByteArray::fromHex("0a0b"));
        QVERIFY(noRoom.second.macRows.isEmpty());
    }

    // A second NewChannelReq waits for the next frame; a first row too long leaves macData empty.
    const QString devN = QStringLiteral("70B3D500000000EE");
    addDevice(devN);
    // With room 15 the first row gives four bytes, the second is passed over because it also
    // starts with 07, and the third adds two. The result is the six bytes 070102030302 from two
    // rows, so a skipped row does not stop the reading of those behind it.
    QVERIFY(append(worker, {queueItem(devN, QByteArray::fromHex("07010203"), 0), queueItem(devN, QByteArray::fromHex("0701"), 0),
                            queueItem(devN, QByteArray::fromHex("0302"), 0)}));
    QPair<bool, SDbDataForTransmit> macOnly;
    QVERIFY(next(worker, devN, 15, &macOnly));
    QVERIFY(macOnly.second.isValid);
    // Port 0 and time 0 show that the record holds MAC commands without a data row.
    QCOMPARE(macOnly.second.port, uint8_t(0));
    QCOMPARE(macOnly.second.timeRx, qint64(0));
    QCOMPARE(macOnly.second.macData, QByteArray::fromHex("070102030302"));
    QCOMPARE(macOnly.second.macRows.size(), 2);
    QTRY_COMPARE(collector.matching(QStringLiteral("Repetition NewChannelReq in one packet. Skip")).size(), 1);
    QVERIFY(collector.matching(QStringLiteral("Repetition NewChannelReq")).first().startsWith(QStringLiteral("INFO [")));
    QPair<bool, SDbDataForTransmit> tooSmall;
    // Three bytes of room cannot hold the first row of four. The record is still valid, so a
    // caller has to look at macData as well as isValid.
    QVERIFY(next(worker, devN, 3, &tooSmall));
    QVERIFY(tooSmall.second.isValid);
    QVERIFY(tooSmall.second.macData.isEmpty());

    QPair<bool, SDbDataForTransmit> refused;
    // An empty EUI is the case where first is false: the request is refused and logged, unlike an
    // empty queue.
    QVERIFY(next(worker, QString(), 15, &refused));
    QVERIFY(!refused.first);
    QTRY_VERIFY(collector.has(QStringLiteral("Empty inputs")));
    QCOMPARE(receiver.extras.last(), extra);
}

void TestDownlinkQueue::removeSent()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    addDevice(devA);
    QVERIFY(append(worker, {queueItem(devA, QByteArray::fromHex("c0ffee"), 9), queueItem(devA, QByteArray::fromHex("03ff000001"), 0),
                            queueItem(devA, QByteArray::fromHex("0601"), 0)}));
    QPair<bool, SDbDataForTransmit> taken;
    // Room 5 is just enough for the five-byte MAC row, so 0601 stays out of the record and must
    // survive the removal.
    QVERIFY(next(worker, devA, 5, &taken));
    SDbDataForTransmit sent = taken.second;
    QCOMPARE(sent.macRows.size(), 1);
    // Another request's rows that share the data row's queue time: one data row, one MAC row.
    const qint64 shared = sent.timeRx;
    QVERIFY(run(fixture.direct(), "INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, 4, 0, '')",
                {devA, shared, QStringLiteral("0102")}));
    QVERIFY(run(fixture.direct(), "INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, 0, 0, '')",
                {devA, shared, QStringLiteral("c0ffee")}));

    // The rows are stored in upper case, so this also checks that the removal finds them by the
    // other spelling.
    sent.devEui = devA.toLower();
    sendRequest(worker, radioRequest(&receiver, "ackResult", DB_UNI::DbReq_deleteDeviceDataForTx,
                                     {QVariant::fromValue(sent)}, extra));
    QTRY_COMPARE(receiver.acks, 1);
    // Data and MAC removals are counted in separate messages. One row each proves that the rows
    // sharing the time were not matched.
    QTRY_COMPARE(collector.matching(QStringLiteral("Row affected: 1")).size(), 1);
    QTRY_COMPARE(collector.matching(QStringLiteral("Row affected [MAC]: 1")).size(), 1);
    QVERIFY(collector.matching(QStringLiteral("Row affected: 1")).first().startsWith(QStringLiteral("DEBUG-INFO[")));

    const auto left = queue(devA);
    QCOMPARE(left.size(), 3);
    QStringList leftData;
    for (const QVariantList &row : left)
        leftData << row.at(2).toString() + QLatin1Char('/') + row.at(3).toString();
    // Sorting makes the comparison independent of queue order, since only the set of survivors
    // matters.
    leftData.sort();
    QCOMPARE(leftData, (QStringList{"0102/4", "0601/0", "c0ffee/0"}));

    // Nothing to delete: no statement, still an answer; no EUI: refused.
    sendRequest(worker, radioRequest(&receiver, "ackResult", DB_UNI::DbReq_deleteDeviceDataForTx,
                                     {QVariant::fromValue(SDbDataForTransmit{false, devA, {}, 0, 0, {}, 0, {}, {}})}, extra));
    sendRequest(worker, radioRequest(&receiver, "ackResult", DB_UNI::DbReq_deleteDeviceDataForTx,
                                     {QVariant::fromValue(SDbDataForTransmit())}, extra));
    QTRY_COMPARE(receiver.acks, 3);
    QTRY_VERIFY(collector.has(QStringLiteral("Invalid deveui size! []!")));
    // The total is still the two messages of the first removal. Neither the record with nothing to
    // delete nor the one without an EUI has added another, though both were acknowledged.
    QCOMPARE(collector.matching(QStringLiteral("Row affected")).size(), 2);
}

void TestDownlinkQueue::classCTxData()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    const QString abp = QStringLiteral("70B3D500000000AB");
    const QString classA = QStringLiteral("70B3D500000000A1");
    const QString noAddress = QStringLiteral("70B3D500000000A2");
    const QByteArray k1 = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray k2 = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const QByteArray k3 = QByteArray::fromHex("11111111111111111111111111111111");
    const QByteArray k4 = QByteArray::fromHex("22222222222222222222222222222222");
    const QString insert = QStringLiteral(
        "INSERT INTO devices (deveui, class, usedownqueue, lastactivatside, devaddrabp, nwkskeyabp, appskeyabp, "
        "devaddrotaa, nwkskeyotaa, appskeyotaa, fcntdown, lastsf, rx2dr, rx2freq, macbs, rx1delay, rx2delay, appeui, "
        "reactiontime, fcntup) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // lastactivatside is 1 here, so the answer must carry the OTAA address and keys (k3, k4) and
    // not the ABP ones. The queue flag 5 is expected back as 1, and the down counter is the
    // largest 32-bit unsigned value, which a signed 32-bit conversion would turn negative.
    QVERIFY(run(fixture.direct(), insert,
                {devC, 3, 5, 1, 0x01020304, k1, k2, 0x26011F22, k3, k4, 4294967295LL, 10, 3, 869525000, "GW1+GW2", 2, 3,
                 "a1b2c3d4e5f60708", 1500, 77}));
    // The counterpart with lastactivatside 0: address 0x01020305 with k1 and k2 must be chosen,
    // although the OTAA columns are filled as well.
    QVERIFY(run(fixture.direct(), insert,
                {abp, 3, 0, 0, 0x01020305, k1, k2, 0x26011F23, k3, k4, 5, 7, 0, 868100000, "GW3", 1, 2, "0000000000000001",
                 0, 8}));
    // These last two devices must be left out of the answer: this one has class 0, and the next
    // has class 3 but address 0 in both sets of columns.
    QVERIFY(run(fixture.direct(), insert,
                {classA, 0, 0, 0, 1, k1, k2, 2, k3, k4, 0, 7, 0, 0, "", 1, 2, "", 0, 0}));
    QVERIFY(run(fixture.direct(), insert,
                {noAddress, 3, 0, 1, 0, k1, k2, 0, k3, k4, 0, 7, 0, 0, "", 1, 2, "", 0, 0}));
    // Several items queued for the first device, one for every other.
    QVERIFY(append(worker, {queueItem(devC, "a", 1), queueItem(devC, "b", 1), queueItem(devC, "c", 0), queueItem(abp, "d", 1),
                            queueItem(classA, "e", 1), queueItem(noAddress, "f", 1)}));

    // Six EUIs are asked for and three records expected: devC, abp and devC again. Records follow
    // the order of the request, a repeated EUI is answered again even in another spelling, and the
    // three items queued for devC do not multiply its record.
    sendRequest(worker, radioRequest(&receiver, "classCResult", DB_UNI::DbReq_getClassCDeviceTxData,
                                     {QStringList{devC.toLower(), classA, noAddress, QStringLiteral("FFFF"), abp, devC}},
                                     extra));
    // An empty list is answered with an empty list. Both requests are sent before waiting, so the
    // answers are told apart by their order.
    sendRequest(worker, radioRequest(&receiver, "classCResult", DB_UNI::DbReq_getClassCDeviceTxData, {QStringList()}, extra));
    QTRY_COMPARE(receiver.classC.size(), 2);
    QVERIFY(receiver.classC.at(1).isEmpty());
    const QList<SDbFullPacketInfo> &found = receiver.classC.at(0);
    QCOMPARE(found.size(), 3);

    const SDbFullPacketInfo &otaa = found.at(0);
    QCOMPARE(otaa.session.devEui, QByteArray::fromHex(devC.toLatin1()));
    QCOMPARE(otaa.session.activation, 1);
    QCOMPARE(otaa.session.devAddress, 0x26011F22u);
    QCOMPARE(otaa.session.nwksKey, k3);
    QCOMPARE(otaa.session.appsKey, k4);
    QCOMPARE(otaa.session.devClass, 3);
    QVERIFY(otaa.session.found);
    QCOMPARE(otaa.session.fcntDown, 4294967295u);
    QCOMPARE(int(otaa.sf), 10);
    QCOMPARE(otaa.session.drRx2, 3);
    QCOMPARE(otaa.session.freqRx2, 869525000u);
    QCOMPARE(otaa.gatewayId, QStringLiteral("GW1+GW2"));
    QCOMPARE(otaa.session.useDownlinkQueueClassC, 1);
    QCOMPARE(int(otaa.session.delayRx1), 2);
    QCOMPARE(int(otaa.session.delayRx2), 3);
    QCOMPARE(otaa.session.appEui, QStringLiteral("A1B2C3D4E5F60708"));
    QCOMPARE(otaa.session.reactionTime, 1500u);
    QCOMPARE(otaa.fcnt, 77u);
    QCOMPARE(otaa.packetStatus, QStringLiteral("SUCCESS"));

    const SDbFullPacketInfo &abpRecord = found.at(1);
    QCOMPARE(abpRecord.session.devEui, QByteArray::fromHex(abp.toLatin1()));
    QCOMPARE(abpRecord.session.activation, 0);
    QCOMPARE(abpRecord.session.devAddress, 0x01020305u);
    QCOMPARE(abpRecord.session.nwksKey, k1);
    QCOMPARE(abpRecord.session.appsKey, k2);
    QCOMPARE(abpRecord.session.useDownlinkQueueClassC, 0);
    QCOMPARE(abpRecord.fcnt, 8u);

    QCOMPARE(found.at(2).session.devEui, otaa.session.devEui);
    QCOMPARE(receiver.extras.last(), extra);
}

// A later statement of an append fails: each device is answered exactly as stored (all its
// items, or none), and sending again what was refused stores every item once.
void TestDownlinkQueue::appendNotStored()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    const QString devB = QStringLiteral("70B3D5000000000B");
    for (const QString &eui : {devA, devB, devC})
        addDevice(eui);
    // The table refuses port 250.
    QSqlDatabase db = fixture.direct();
    if (fixture.type == QLatin1String("SQLITE")) {
        QVERIFY(run(db, "DROP TABLE queuetransmit"));
        QVERIFY(run(db, "CREATE TABLE queuetransmit ( deveui TEXT NOT NULL, timerx INTEGER, data BLOB, port INTEGER "
                        "CHECK (port < 200), ack INTEGER, id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
                        "gatewayid TEXT DEFAULT NULL )"));
    } else {
        QVERIFY(run(db, "ALTER TABLE queuetransmit ADD CONSTRAINT port_limit CHECK (port < 200)"));
    }
    // Items 0-18 for C, 19-21 for A, 22 for B: the second statement (20-22) fails.
    QList<SDbDataForTransmit> items;
    // devA's items straddle the boundary of 20 rows: item 19 travels in the first statement, items
    // 20 and 21 in the second, and 21 is refused. Keeping the first statement as it stands would
    // leave devA with one of its three items.
    for (int i = 0; i < 23; ++i)
        items << queueItem(i < 19 ? devC : i < 22 ? devA : devB, QByteArray(1, char(i)), i == 21 ? 250 : 1);
    QPair<QStringList, QStringList> answer;
    QVERIFY(append(worker, items, &answer));
    QVERIFY(answer.second.isEmpty());
    for (const QString &eui : {devA, devB, devC}) {
        const qsizetype asked = std::count_if(items.cbegin(), items.cend(),
                                              [&](const SDbDataForTransmit &item) { return item.devEui == eui; });
        // The test does not fix which devices succeed. It demands that reply and table agree: a
        // device named as accepted has all of its items stored, any other has none.
        QCOMPARE(queue(eui).size(), answer.first.contains(eui) ? asked : 0);
    }

    // The user sends again, the refused item mended, what was answered false (through a worker
    // of its own: the failed statement counts the first one's connection as lost until it reopens).
    CCustomDbConnectionRoutine *second = nullptr;
    QVERIFY(fixture.startWorker(&second));
    QList<SDbDataForTransmit> again;
    // The loop variable is a copy, so mending the port leaves items unchanged; its size is needed
    // below as the expected total.
    for (SDbDataForTransmit item : std::as_const(items)) {
        if (answer.first.contains(item.devEui))
            continue;
        item.port = 1;
        again << item;
    }
    QVERIFY(append(second, again, &answer));
    QCOMPARE(rows(db, "SELECT COUNT(*) FROM queuetransmit").at(0).at(0).toInt(), items.size());
    // Payloads are unique per item, so a group with more than one row could only be an item stored
    // twice. The derived table has the alias t because MySQL insists on one.
    QCOMPARE(rows(db, "SELECT COUNT(*) FROM (SELECT deveui, data FROM queuetransmit GROUP BY deveui, data "
                      "HAVING COUNT(*) > 1) t").at(0).at(0).toInt(), 0);
}

// Writes that wait in memory for the database (a write outage): an item whose downlink went out
// meanwhile waits for its removal there, and is never framed again; a join meanwhile empties the
// queue; the counters a class C session starts from are the waiting ones.
void TestDownlinkQueue::waitingRemovals()
{
    CWaitingWritesSource source;
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    // From here on the worker can see the writes that the test puts into source. Nothing waits
    // yet, so the append and the first lookups below work on the table alone.
    worker->setRequestSource(&source);
    const QString devB = QStringLiteral("70B3D5000000000B");
    const QString devD = QStringLiteral("70B3D5000000000D");
    addDevice(devA);
    addDevice(devB);
    // Counters 7 and 8 in the table are deliberately different from the waiting 41 and 30, which
    // shows at the end where the answer took its values from.
    for (const QString &eui : {devC, devD})
        QVERIFY(run(fixture.direct(),
                    "INSERT INTO devices (deveui, class, usedownqueue, lastactivatside, devaddrabp, nwkskeyabp, "
                    "appskeyabp, fcntdown, fcntup) VALUES (?, 3, 1, 0, 1, ?, ?, 7, 8)",
                    {eui, QByteArray(16, 'k'), QByteArray(16, 'a')}));
    QVERIFY(append(worker, {queueItem(devA, QByteArray::fromHex("0a01"), 2), queueItem(devA, QByteArray::fromHex("0a02"), 2),
                            queueItem(devA, QByteArray::fromHex("0301020304"), 0), queueItem(devA, QByteArray::fromHex("0601"), 0),
                            queueItem(devB, QByteArray::fromHex("0b01"), 2), queueItem(devC, QByteArray::fromHex("0c01"), 2),
                            queueItem(devD, QByteArray::fromHex("0d01"), 2), queueItem(devD, QByteArray::fromHex("0d02"), 2)}));
    // Builds a request as it would sit in the waiting list. It has no receiver and no slot name,
    // because it is only looked at and is not sent to the worker in this test.
    const auto waitingWrite = [](int type, const QVariantList &args) {
        return DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection, type, args, {});
    };
    // A device's lane is keyed by its EUI read as a base 16 number, so the spelling of the text
    // makes no difference to the key.
    const auto lane = [](const QString &eui) { return SDbLaneKey{SDbLaneKey::Device, eui.toULongLong(nullptr, 16)}; };
    // What went out: the first data row of each with the first MAC row of A.
    QHash<QString, SDbDataForTransmit> sent;
    for (const QString &eui : {devA, devC, devD}) {
        QPair<bool, SDbDataForTransmit> taken;
        QVERIFY(next(worker, eui, 15, &taken));
        QVERIFY(taken.second.isValid);
        sent.insert(eui, taken.second);
    }
    QCOMPARE(sent[devA].macRows.size(), 2);
    // The record took both MAC rows, but just the first shall count as sent. With the last entry
    // removed, the waiting removal covers 0301020304 and leaves 0601 available.
    sent[devA].macRows.removeLast();
    for (const QString &eui : {devA, devC, devD})
        source.setWaiting(lane(eui), {waitingWrite(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(sent[eui])})});
    SDbFullPacketInfo uplink;
    uplink.session.devEui = QByteArray::fromHex(devD.toLatin1());
    uplink.fcnt = 30;
    uplink.sf = 9;
    uplink.session.activation = 0;
    // Three writes wait for devD together: the removal of its first item, an uplink with counter
    // 30 and spreading factor 9, and down counter 41. The later answer has to combine all of them.
    source.setWaiting(lane(devD), {waitingWrite(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(sent[devD])}),
                                   waitingWrite(DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(uplink)}),
                                   waitingWrite(DB_UNI::DbReq_updateDeviceDownCounter, {devD, 41u, 1u})});
    SDbDevRegisterOTAARequest joined;
    joined.devEui = QByteArray::fromHex(devB.toLatin1());
    joined.devAddress = 0x26000001;
    joined.appsKey = joined.nwksKey = QByteArray(16, 'j');
    source.setWaiting(lane(devB), {waitingWrite(DB_UNI::DbReq_updateDeviceOtaaParameters, {QVariant::fromValue(joined)})});

    QPair<bool, SDbDataForTransmit> afterA;
    // Data row 0a01 and MAC row 0301020304 are awaiting removal, so the next downlink is built
    // from 0a02 and 0601, although all four rows are still in the table.
    QVERIFY(next(worker, devA, 15, &afterA));
    QVERIFY(afterA.first);
    QCOMPARE(afterA.second.data, QByteArray::fromHex("0a02"));
    QCOMPARE(afterA.second.macData, QByteArray::fromHex("0601"));
    QCOMPARE(afterA.second.macRows.size(), 1);
    QPair<bool, SDbDataForTransmit> afterB;
    // The waiting join makes devB's queue count as empty. The lookup succeeds and returns an
    // invalid record, just as for a queue without rows.
    QVERIFY(next(worker, devB, 15, &afterB));
    QVERIFY(afterB.first);
    QVERIFY(!afterB.second.isValid);
    // The rows themselves stay until the removals run.
    QCOMPARE(queue(devA).size(), 4);
    QCOMPARE(queue(devB).size(), 1);

    // devC's single item is awaiting removal, so nothing is left to send and it is absent. devD
    // still has 0d02 and is returned with the waiting counters and spreading factor.
    sendRequest(worker, radioRequest(&receiver, "classCResult", DB_UNI::DbReq_getClassCDeviceTxData,
                                     {QStringList{devC, devD}}, extra));
    QTRY_COMPARE(receiver.classC.size(), 1);
    const QList<SDbFullPacketInfo> &found = receiver.classC.at(0);
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.at(0).session.devEui, QByteArray::fromHex(devD.toLatin1()));
    QCOMPARE(found.at(0).session.fcntDown, 41u);
    QCOMPARE(found.at(0).fcnt, 30u);
    QCOMPARE(int(found.at(0).sf), 9);
}

// The test class is declared in this source file, so the generated moc code has to be included
// here, after the class definition.
QTEST_MAIN(TestDownlinkQueue)
#include "tst_downlink_queue.moc"
