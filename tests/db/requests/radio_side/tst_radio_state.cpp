// Packet store, device radio state, downlink counter and confirmed MAC parameters, on each backend.
#include "radio_test_support.h"

#include "db/schema/custom_db_connection.h"

using namespace ZTEST;

namespace {

// The same EUI in two forms: packets carry it as eight raw bytes, while the tables hold sixteen
// upper-case hex digits. Comparing stored rows with deviceText checks that conversion.
const QByteArray deviceBytes = QByteArray::fromHex("0abc010203040506");
const QString deviceText = QStringLiteral("0ABC010203040506");

// A complete and acceptable packet that the tests copy and then change in one or two fields, so a
// refusal or a different stored value can be traced to that change. Its extremes are deliberate: a
// negative rssi, a fractional snr and the largest 32-bit counter.
SDbFullPacketInfo framePacket()
{
    SDbFullPacketInfo p;
    p.session.devEui = deviceBytes;
    p.gatewayId = QStringLiteral("aa00bb00cc00dd00+1122334455667788");
    // The length is given explicitly because the payload starts with a zero byte; without it the
    // text would end there and the array would be empty.
    p.data = QByteArray("\x00\xff\x10", 3);
    p.rssi = -118;
    p.snr = -7.25;
    p.freq = 868500000;
    p.sf = 9;
    p.ts = 1700000000123;
    p.fcnt = 4294967295u;
    p.port = 10;
    p.ack = 2;
    p.type = QStringLiteral("CONF_DATA_UP");
    p.direction = 1;
    p.packetStatus = QStringLiteral("SUCCESS");
    p.session.activation = 0;
    return p;
}

}  // namespace

// Sends state-changing requests to a worker and checks what they wrote through a separate direct
// connection. These requests answer with a bare acknowledgement, refused ones included, so the ack
// count only shows that a request has been dealt with. Whether it changed anything is read from
// the tables and the collected log. Tests must wait for the expected number of acks before
// reading, or they could see the state before the write.
class TestRadioState : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void packetStore_data() { addBackendRows(); }
    void packetStore();
    void givenUpDownlinkStored_data() { addBackendRows(); }
    void givenUpDownlinkStored();
    void downlinkMarkedSent_data() { addBackendRows(); }
    void downlinkMarkedSent();
    void rxParam_data() { addBackendRows(); }
    void rxParam();
    void downCounter_data() { addBackendRows(); }
    void downCounter();
    void macParams_data() { addBackendRows(); }
    void macParams();

private:
    // Returns without waiting, so several requests can be queued in a row. The caller then waits
    // for the total number of acks.
    void send(CCustomDbConnectionRoutine *worker, int type, const QVariantList &args)
    {
        sendRequest(worker, radioRequest(&receiver, "ackResult", type, args, extra));
    }
    // The columns get recognisable non-default values, so a test can tell a column that was left
    // alone from one that was written.
    void addDevice(const QString &eui)
    {
        QVERIFY(run(fixture.direct(),
                    "INSERT INTO devices (deveui, lastpower, adr, lastsf, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, "
                    "rx2freq, chanmask, freq4, macbs) VALUES (?, 20, 0, 7, 5, 9, 1, 2, 3, 869000000, 7, 867100000, 'x')",
                    {eui}));
    }

    CHandlerBackend fixture;
    CRadioReceiver receiver;
    const QVariantList extra{5, QStringLiteral("x")};
};

void TestRadioState::initTestCase()
{
    QVERIFY(setUpEnvironment());
}

void TestRadioState::init()
{
    resetEnvironment();
    // The tests wait for absolute totals, so the counter has to start from zero each time.
    receiver.acks = 0;
    receiver.extras.clear();
}

void TestRadioState::cleanupTestCase()
{
    tearDownEnvironment();
}

void TestRadioState::packetStore()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));

    SDbFullPacketInfo noMac = framePacket();
    SDbFullPacketInfo fiveMac = framePacket();
    fiveMac.ack = 0;
    fiveMac.direction = 0;
    fiveMac.session.activation = 1;
    fiveMac.macData.append(QByteArray::fromHex("0302030405"));
    fiveMac.macData.append(QByteArray::fromHex("0607"));  // buffer holds 7, only the length counts
    fiveMac.macData.size = 5;
    // A length of 0 with bytes in the buffer is a special case: one byte, 0b, is expected in the
    // row. It differs from a packet without MAC data, whose column is NULL.
    SDbFullPacketInfo zeroMac = framePacket();
    zeroMac.macData.append(QByteArray::fromHex("0b0c"));
    zeroMac.macData.size = 0;
    SDbFullPacketInfo noGateway = framePacket();
    noGateway.gatewayId.clear();
    SDbFullPacketInfo noDevice = framePacket();
    noDevice.session.devEui.clear();

    // All five are acknowledged, but the ones without a gateway or a device are refused with a
    // message, which leaves three rows.
    for (const SDbFullPacketInfo &p : {noMac, fiveMac, zeroMac, noGateway, noDevice})
        send(worker, DB_UNI::DbReq_appendDevicePacket, {QVariant::fromValue(p)});
    QTRY_COMPARE(receiver.acks, 5);
    QCOMPARE(receiver.extras.last(), QVariant(extra).toList());
    QTRY_COMPARE(collector.matching(QStringLiteral("Empty inputs!")).size(), 2);
    QVERIFY(collector.matching(QStringLiteral("Empty inputs!")).first().startsWith(QStringLiteral("DEBUG-WARN[")));

    // Sorting by id returns the rows in the order sent, so index 0 is noMac, 1 is fiveMac and 2 is
    // zeroMac.
    const auto stored = rows(fixture.direct(),
                             "SELECT data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, port, ack, macdata, type, "
                             "direction, status, activationside, id FROM rawdata ORDER BY id");
    QCOMPARE(stored.size(), 3);
    const QVariantList &first = stored.at(0);
    QCOMPARE(first.at(0).toByteArray(), QByteArray("\x00\xff\x10", 3));
    QCOMPARE(first.at(1).toString(), QStringLiteral("aa00bb00cc00dd00+1122334455667788"));
    QCOMPARE(first.at(2).toString(), deviceText);
    QCOMPARE(first.at(3).toInt(), -118);
    QCOMPARE(first.at(4).toDouble(), -7.25);
    QCOMPARE(first.at(5).toUInt(), 868500000u);
    QCOMPARE(first.at(6).toInt(), 9);
    QCOMPARE(first.at(7).toLongLong(), 1700000000123LL);
    // Read as a 64-bit value, since 4294967295 does not fit a signed 32-bit integer.
    QCOMPARE(first.at(8).toLongLong(), 4294967295LL);
    QCOMPARE(first.at(9).toInt(), 10);
    QCOMPARE(first.at(10).toInt(), 1);  // ack 2
    QVERIFY(first.at(11).isNull());
    QCOMPARE(first.at(12).toString(), QStringLiteral("CONF_DATA_UP"));
    QCOMPARE(first.at(13).toInt(), 1);
    QCOMPARE(first.at(14).toString(), QStringLiteral("SUCCESS"));
    QCOMPARE(first.at(15).toInt(), 0);

    QCOMPARE(stored.at(1).at(11).toByteArray(), QByteArray::fromHex("0302030405"));
    QCOMPARE(stored.at(1).at(10).toInt(), 0);
    QCOMPARE(stored.at(1).at(13).toInt(), 0);
    QCOMPARE(stored.at(1).at(15).toInt(), 1);
    QCOMPARE(stored.at(2).at(11).toByteArray(), QByteArray::fromHex("0b"));
    QVERIFY(stored.at(0).at(16) != stored.at(2).at(16));
}

void TestRadioState::givenUpDownlinkStored()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));

    // Downlinks that no gateway took: kept with their status word and an empty gateway id.
    QList<SDbFullPacketInfo> packets;
    for (const char *word : {"NO_VACANT_GW", "LATENCY_ERR", "PAYLOAD_SIZE_ERR", "SERVER_INTERNAL_ERROR"}) {
        SDbFullPacketInfo p = framePacket();
        p.gatewayId.clear();
        p.packetStatus = QString::fromLatin1(word);
        // Adds 0, 1, 2 and 3 milliseconds, so the four packets do not share a time.
        p.ts += packets.size();
        packets << p;
    }
    // Without a gateway, a success (or no status at all) is still refused.
    SDbFullPacketInfo success = framePacket();
    success.gatewayId.clear();
    SDbFullPacketInfo noStatus = framePacket();
    noStatus.gatewayId = QStringLiteral("");
    noStatus.packetStatus.clear();
    // Copied from a packet whose status is accepted without a gateway, so the missing device is
    // the one reason left for refusing it.
    SDbFullPacketInfo noDevice = packets.first();
    noDevice.session.devEui.clear();
    packets << success << noStatus << noDevice;

    for (const SDbFullPacketInfo &p : std::as_const(packets))
        send(worker, DB_UNI::DbReq_appendDevicePacket, {QVariant::fromValue(p)});
    QTRY_COMPARE(receiver.acks, 7);
    QTRY_COMPARE(collector.matching(QStringLiteral("Empty inputs!")).size(), 3);

    const auto stored = rows(fixture.direct(), "SELECT macbs, status, deveui, direction, data FROM rawdata ORDER BY id");
    QCOMPARE(stored.size(), 4);
    const QStringList words{"NO_VACANT_GW", "LATENCY_ERR", "PAYLOAD_SIZE_ERR", "SERVER_INTERNAL_ERROR"};
    for (int i = 0; i < stored.size(); ++i) {
        // The gateway column has to hold an empty string. The text comparison that follows cannot
        // tell this from NULL, because both read as an empty QString.
        QVERIFY(!stored.at(i).at(0).isNull());
        QCOMPARE(stored.at(i).at(0).toString(), QString());
        QCOMPARE(stored.at(i).at(1).toString(), words.at(i));
        QCOMPARE(stored.at(i).at(2).toString(), deviceText);
        QCOMPARE(stored.at(i).at(3).toInt(), 1);
        QCOMPARE(stored.at(i).at(4).toByteArray(), QByteArray("\x00\xff\x10", 3));
    }
}

// Request 40: the row stored from the very record, and only it, says "SUCCESS"; again, nothing
// more changes.
void TestRadioState::downlinkMarkedSent()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));

    // The other records vary this one: rx2 in time, refused in time and status, otherGateway in
    // the gateway, uplink in the direction. An update matching on too few of these fields would
    // change more than one row.
    SDbFullPacketInfo late = framePacket();
    late.gatewayId = QStringLiteral("AA555A00000000F2");
    late.packetStatus = QStringLiteral("LATENCY_ERR");
    SDbFullPacketInfo rx2 = late;  // the same frame tried again in RX2
    rx2.ts += 1000;
    SDbFullPacketInfo refused = late;
    refused.packetStatus = QStringLiteral("TOO_LARGE_GW_PING_ERR");
    refused.ts += 2000;
    SDbFullPacketInfo otherGateway = late;
    otherGateway.gatewayId = QStringLiteral("AA555A00000000F3");
    SDbFullPacketInfo uplink = late;
    uplink.direction = 0;
    for (const SDbFullPacketInfo &p : {late, rx2, refused, otherGateway, uplink})
        send(worker, DB_UNI::DbReq_appendDevicePacket, {QVariant::fromValue(p)});
    QTRY_COMPARE(receiver.acks, 5);

    SDbFullPacketInfo noGateway = late;
    noGateway.gatewayId.clear();
    // The first request changes the row, the repeat finds nothing more to do, and the last is
    // refused for want of a gateway. All three are acknowledged, which brings the total from 5 to
    // 8.
    for (const SDbFullPacketInfo &p : {late, late, noGateway})
        send(worker, DB_UNI::DbReq_markDownlinkSent, {QVariant::fromValue(p)});
    QTRY_COMPARE(receiver.acks, 8);
    QTRY_COMPARE(collector.matching(QStringLiteral("Empty inputs!")).size(), 1);
    const auto stored = rows(fixture.direct(), "SELECT status FROM rawdata ORDER BY id");
    QCOMPARE(stored.size(), 5);
    const QStringList words{"SUCCESS", "LATENCY_ERR", "TOO_LARGE_GW_PING_ERR", "LATENCY_ERR", "LATENCY_ERR"};
    for (int i = 0; i < stored.size(); ++i)
        QCOMPARE(stored.at(i).at(0).toString(), words.at(i));
}

void TestRadioState::rxParam()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    addDevice(deviceText);
    addDevice(QStringLiteral("1111111111111111"));

    SDbFullPacketInfo p = framePacket();
    // Stored as a flag, so 7 is expected back as 1.
    p.adr = 7;
    p.rfch = 1;
    p.fcnt = 4000000000u;
    p.session.adrThresCounter = -3;
    p.session.activation = 1;
    // A power of 255 counts as unknown: the column must keep the 20 from addDevice. The second
    // request sends 14, which is written.
    p.session.lastPower = 255;
    send(worker, DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(p)});
    QTRY_COMPARE(receiver.acks, 1);

    const QString select = QStringLiteral(
        "SELECT lastsf, lastch, fcntup, adr, lastrssi, lastsnr, lastdatats, macbs, lastactivatside, adrthrescounter, "
        "lastfreq, lastpower, fcntdown, rx1delay FROM devices WHERE deveui=?");
    auto row = rows(fixture.direct(), select, {deviceText});
    QCOMPARE(row.size(), 1);
    // The values follow the column order of the select. The last three, 20, 9 and 1, are those
    // from addDevice: an uplink must not touch the down counter or the receive delay, nor the
    // power while it is unknown.
    const QVariantList expected{9, 1, 4000000000LL, 1, -118, -7.25, 1700000000123LL, p.gatewayId, 1, -3, 868500000, 20, 9, 1};
    // Compared as text because the database drivers may return the same column as different
    // variant types. The message names the column that differs.
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(row.at(0).at(i).toString() == expected.at(i).toString(),
                 qPrintable(QStringLiteral("column %1: %2").arg(i).arg(row.at(0).at(i).toString())));

    // A known power is written; the other device's row never changes.
    p.session.lastPower = 14;
    p.adr = 0;
    send(worker, DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(p)});
    // No EUI: nothing runs.
    SDbFullPacketInfo empty = framePacket();
    empty.session.devEui.clear();
    send(worker, DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(empty)});
    QTRY_COMPARE(receiver.acks, 3);
    row = rows(fixture.direct(), select, {deviceText});
    QCOMPARE(row.at(0).at(11).toInt(), 14);
    QCOMPARE(row.at(0).at(3).toInt(), 0);
    row = rows(fixture.direct(), select, {QStringLiteral("1111111111111111")});
    QCOMPARE(row.at(0).at(0).toInt(), 7);
    QCOMPARE(row.at(0).at(11).toInt(), 20);
    QCOMPARE(row.at(0).at(7).toString(), QStringLiteral("x"));
    QTRY_COMPARE(collector.matching(QStringLiteral("Empty inputs!")).size(), 1);
}

void TestRadioState::downCounter()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    addDevice(deviceText);
    addDevice(QStringLiteral("1111111111111111"));

    // The EUI is given in lower case while the row holds upper case, and the counter is the
    // largest 32-bit unsigned value. Both must pass through unchanged in meaning.
    send(worker, DB_UNI::DbReq_updateDeviceDownCounter, {deviceText.toLower(), QVariant(4294967295u), QVariant(0u)});
    send(worker, DB_UNI::DbReq_updateDeviceDownCounter, {QString(), QVariant(7u), QVariant(0u)});
    QTRY_COMPARE(receiver.acks, 2);
    QCOMPARE(rows(fixture.direct(), "SELECT fcntdown FROM devices WHERE deveui=?", {deviceText}).at(0).at(0).toLongLong(),
             4294967295LL);
    // The second device keeps its 9, which shows that neither the valid update nor the one with an
    // empty EUI reached other rows.
    QCOMPARE(rows(fixture.direct(), "SELECT fcntdown FROM devices WHERE deveui='1111111111111111'").at(0).at(0).toInt(), 9);
    QTRY_COMPARE(collector.matching(QStringLiteral("Invalid deveui size! []!")).size(), 1);
    const QStringList refused = collector.matching(QStringLiteral("Invalid deveui size! []!"));
    QVERIFY(refused.first().startsWith(QStringLiteral("DEBUG-WARN[")));
}

void TestRadioState::macParams()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    addDevice(deviceText);

    SDbBufferMacParam none;
    none.rx1Delay = 9;  // no flag: nothing is written
    send(worker, DB_UNI::DbReq_applyMacDataForTx, {deviceText, QVariant::fromValue(none), QVariant(0u)});

    // Values count only where their flag is set. Three are flagged here, while freq4 is given
    // without its flag and must stay at 867100000.
    SDbBufferMacParam params;
    params.rx1DelaySet = true;
    params.rx1Delay = 5;
    params.channelMaskSet = true;
    params.channelMask = 65535;
    params.rx2FreqSet = true;
    params.rx2Freq = 869525000;
    params.freq4 = 1;  // not flagged
    send(worker, DB_UNI::DbReq_applyMacDataForTx, {deviceText.toLower(), QVariant::fromValue(params), QVariant(0u)});
    send(worker, DB_UNI::DbReq_applyMacDataForTx, {QString(), QVariant::fromValue(params), QVariant(0u)});
    QTRY_COMPARE(receiver.acks, 3);
    QTRY_COMPARE(collector.matching(QStringLiteral("Empty inputs!")).size(), 1);

    const auto row = rows(fixture.direct(), "SELECT rx1delay, rx2delay, chanmask, rx2freq, rx2dr, freq4 FROM devices");
    QCOMPARE(row.size(), 1);
    QCOMPARE(row.at(0).at(0).toInt(), 5);
    // The second delay was not passed in; it follows the first by one, so a first delay of 5 gives
    // 6 in place of the stored 2.
    QCOMPARE(row.at(0).at(1).toInt(), 6);
    QCOMPARE(row.at(0).at(2).toInt(), 65535);
    QCOMPARE(row.at(0).at(3).toLongLong(), 869525000LL);
    // The data rate keeps its 3, since setting the RX2 frequency alone must not reset it.
    QCOMPARE(row.at(0).at(4).toInt(), 3);
    QCOMPARE(row.at(0).at(5).toInt(), 867100000);
}

QTEST_MAIN(TestRadioState)
#include "tst_radio_state.moc"
