// The journal's bytes of a waiting write: every kind that waits comes back with every member and
// the exact argument types its handler takes; damaged or foreign bytes are refused without harm.
#include "common/link_quality.h"
#include "common/packet_record.h"
#include "db/requests/custom_db_worker.h"
#include "db/requests/network/network_records.h"
#include "db/requests/request_types.h"
#include "db/requests/write_journal_codec.h"

#include <QDataStream>
#include <QPoint>
#include <QtTest>

#include <algorithm>

using namespace DB_UNI;

// Text and bytes come back null or empty as they went.
#define COMPARE_EXACT(got, want)                     \
    do {                                             \
        QCOMPARE(got, want);                         \
        QCOMPARE((got).isNull(), (want).isNull());   \
    } while (false)

namespace {

// The same eight bytes in the two forms the records use: raw for the session and the OTAA record,
// upper-case hex text for the downlink, the quality sample and plain text arguments.
const QByteArray deviceEui = QByteArray::fromHex("0abc010203040506");
const QString deviceText = QStringLiteral("0ABC010203040506");

// The second row carries the largest unsigned 64-bit time, 18446744073709551615, and data that is
// empty but not null. A codec that stored the time as signed or narrower, or turned empty into
// null, would fail in compareRows.
QList<SDbQueuedMacCommand> macRows()
{
    return {{1700000000001ull, QByteArray::fromHex("0203")}, {18446744073709551615ull, QByteArray("")}};
}

// Members of one type that stand side by side get different values where it matters, such as 3, 4,
// 7 and 9 for the four delays, so that two of them read in the wrong order are noticed.
DB::SDbDevValidResponse session()
{
    DB::SDbDevValidResponse s;
    s.delayRx1 = 3;
    s.delayRx2 = 4;
    s.delayJoin1 = 7;
    s.delayJoin2 = 9;
    s.drRx2 = -3;
    s.freqRx2 = 923300000;
    s.found = true;
    s.fcntRepeated = true;
    s.devEui = deviceEui;
    s.appEui = QStringLiteral("70B3D57ED0000001");
    // The top bit is set, so the value lies above 2147483647 and a trip through a signed or
    // narrower number would show.
    s.devAddress = 0xFEDCBA98;
    s.activation = 0;
    s.appsKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    s.nwksKey = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");
    s.devClass = 3;
    s.rxWindow = 1;
    s.fcntUp = 4000000000u;
    s.fcntDown = 77;
    s.reactionTime = 1234;
    s.useDownlinkQueueClassC = 1;
    s.adrThresCounter = -5;
    s.serverAdrEnable = 0;
    s.preferDr = 3;
    s.preferPower = 20;
    s.freqPlan.name = QStringLiteral("EU868 test");
    s.freqPlan.freq1 = 868100000;
    s.freqPlan.freq2 = 868300000;
    s.freqPlan.freq3 = 868500000;
    s.freqPlan.freq4 = 867100000;
    s.freqPlan.freq5 = 867300000;
    s.freqPlan.freq6 = 867500000;
    s.freqPlan.freq7 = 867700000;
    // Negative while the other seven channels are positive, so the sign has to survive as well.
    s.freqPlan.freq8 = -2;
    s.channelMask = 0xA5F0;
    s.lastPower = 7;
    return s;
}

// A packet with extreme or unusual values in its members. It includes a full session and a list of
// MAC rows, so this one record also exercises the nested types.
SDbFullPacketInfo packet()
{
    SDbFullPacketInfo p;
    p.tmst = 4294967295u;
    p.sf = 9;
    p.rfch = 1;
    // One above 65536: a counter cut to 16 bits would come back as 1.
    p.fcnt = 65537;
    p.adr = 1;
    p.adrAckReq = 1;
    p.ack = 2;
    p.type = QStringLiteral("CONF_DATA_UP");
    // Empty, not null. kindRows covers the other case by setting forceGwId to a null text in its
    // downlink packet.
    p.packetStatus = QString("");
    p.direction = 1;
    // The length is given because the first byte is zero; without it the constructor would stop
    // there and leave the array empty.
    p.data = QByteArray("\x00\xff\x10", 3);
    p.port = 224;
    p.gatewayId = QStringLiteral("aa00bb00cc00dd00");
    p.rssi = -118;
    p.snr = -7.25;
    p.freq = 868500000;
    p.ts = -1700000000123;
    p.mType = 4;
    p.macData.hasData = true;
    // Fills the whole array, not just the part counted by size, with 0xF0, 0xF1 and so on.
    // comparePacket checks the full capacity, so bytes behind size must come back too.
    for (int i = 0; i < DB::SDbMacPacketInfo::capacity; ++i)
        p.macData.data[i] = uint8_t(0xF0 + i);
    p.macData.size = 11;
    p.session = session();
    p.joinVerdict = LR::LRJoinVerdict_repetitionDevNonce;
    p.devNonce = 0xBEEF;
    p.timeRx = 1700000000999;
    p.macRows = macRows();
    p.forceGwId = QStringLiteral("1122334455667788");
    p.arrivalMs = 987654321012;
    return p;
}

// Has its own isValid, text EUI and MAC bytes beside the queued rows. macData and macRows are
// separate members and are filled with different bytes.
SDbDataForTransmit downlink()
{
    SDbDataForTransmit d;
    d.isValid = true;
    d.devEui = deviceText;
    d.data = QByteArray::fromHex("cafe");
    d.port = 200;
    d.ack = 1;
    d.macData = QByteArray::fromHex("0302");
    d.timeRx = 1700000000555;
    d.macRows = macRows();
    d.forceGwId = QStringLiteral("aa00bb00cc00dd00");
    return d;
}

// The last digits of the five frequencies run from 1 to 5, so each value belongs to one channel
// and a shifted or swapped read is seen.
SDbBufferMacParam macParams()
{
    SDbBufferMacParam m;
    m.rx1DelaySet = true;
    m.rx2DrSet = true;
    m.rx2FreqSet = true;
    m.channelMaskSet = true;
    m.freq4Set = true;
    m.freq5Set = true;
    m.freq6Set = true;
    m.freq7Set = true;
    m.freq8Set = true;
    m.rx1Delay = 15;
    m.rx2Dr = 5;
    m.rx2Freq = 869525001;
    m.channelMask = 0x00FF;
    m.freq4 = 867100001;
    m.freq5 = 867300002;
    m.freq6 = 867500003;
    m.freq7 = 867700004;
    m.freq8 = 867900005;
    return m;
}

// The two keys hold the same sixteen bytes in opposite order, so exchanging them changes both. The
// nonce is 65535, the top of the unsigned 16-bit range.
SDbDevRegisterOTAARequest otaaSession()
{
    SDbDevRegisterOTAARequest o;
    o.devEui = deviceEui;
    o.appsKey = QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10");
    o.nwksKey = QByteArray::fromHex("100f0e0d0c0b0a090807060504030201");
    o.devAddress = 0x26011234;
    o.devNonce = 0xFFFF;
    o.joinedAtMs = 1700000000777;
    return o;
}

// Id, longitude and altitude are negative, and the coordinates have fractions that binary floating
// point cannot hold exactly, so lost signs or lost precision show.
SDbBsParameters gateway()
{
    SDbBsParameters g;
    g.id = -42;
    g.mac = QByteArray::fromHex("aa00bb00cc00dd00");
    g.latency = 123;
    g.downPort = 1700;
    g.hostAddress = QStringLiteral("192.0.2.7");
    g.downlinkChannel = 3;
    g.rxOnly = true;
    g.companionGateway = QStringLiteral("1122334455667788");
    g.maxPower = 27;
    g.hasPosition = true;
    g.latitude = 55.751244;
    g.longitude = -37.618423;
    g.altitude = -12;
    g.dbProblem = true;
    return g;
}

SDeviceGwQualityInfo sample()
{
    SDeviceGwQualityInfo q;
    q.devEui = deviceText;
    q.gatewayId = QStringLiteral("aa00bb00cc00dd00");
    q.rssi = -31;
    q.snr = 9.5;
    q.ts = 1700000000321;
    // Above the signed 32-bit maximum of 2147483647, so it must be kept as unsigned or wider.
    q.pnum = 4000000001u;
    return q;
}

// A failed QCOMPARE records the failure and returns from this function alone. Callers that have
// more to compare must ask QTest::currentTestFailed() afterwards, or they would go on after the
// failure.
void compareRows(const QList<SDbQueuedMacCommand> &got, const QList<SDbQueuedMacCommand> &want)
{
    // Sizes come first, since the loop indexes both lists by the length of got.
    QCOMPARE(got.size(), want.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        QCOMPARE(got.at(i).timeRx, want.at(i).timeRx);
        COMPARE_EXACT(got.at(i).data, want.at(i).data);
    }
}

// Compares member by member, so a failure names the member that was lost. A member added to the
// struct is tested once it is set in session() and compared here.
void compareSession(const DB::SDbDevValidResponse &got, const DB::SDbDevValidResponse &want)
{
    QCOMPARE(got.delayRx1, want.delayRx1);
    QCOMPARE(got.delayRx2, want.delayRx2);
    QCOMPARE(got.delayJoin1, want.delayJoin1);
    QCOMPARE(got.delayJoin2, want.delayJoin2);
    QCOMPARE(got.drRx2, want.drRx2);
    QCOMPARE(got.freqRx2, want.freqRx2);
    QCOMPARE(got.found, want.found);
    QCOMPARE(got.fcntRepeated, want.fcntRepeated);
    COMPARE_EXACT(got.devEui, want.devEui);
    COMPARE_EXACT(got.appEui, want.appEui);
    QCOMPARE(got.devAddress, want.devAddress);
    QCOMPARE(got.activation, want.activation);
    COMPARE_EXACT(got.appsKey, want.appsKey);
    COMPARE_EXACT(got.nwksKey, want.nwksKey);
    QCOMPARE(got.devClass, want.devClass);
    QCOMPARE(got.rxWindow, want.rxWindow);
    QCOMPARE(got.fcntUp, want.fcntUp);
    QCOMPARE(got.fcntDown, want.fcntDown);
    QCOMPARE(got.reactionTime, want.reactionTime);
    QCOMPARE(got.useDownlinkQueueClassC, want.useDownlinkQueueClassC);
    QCOMPARE(got.adrThresCounter, want.adrThresCounter);
    QCOMPARE(got.serverAdrEnable, want.serverAdrEnable);
    QCOMPARE(got.preferDr, want.preferDr);
    QCOMPARE(got.preferPower, want.preferPower);
    // The plan's own == looks at channels 4..8 only.
    COMPARE_EXACT(got.freqPlan.name, want.freqPlan.name);
    QCOMPARE(got.freqPlan.freq1, want.freqPlan.freq1);
    QCOMPARE(got.freqPlan.freq2, want.freqPlan.freq2);
    QCOMPARE(got.freqPlan.freq3, want.freqPlan.freq3);
    QCOMPARE(got.freqPlan.freq4, want.freqPlan.freq4);
    QCOMPARE(got.freqPlan.freq5, want.freqPlan.freq5);
    QCOMPARE(got.freqPlan.freq6, want.freqPlan.freq6);
    QCOMPARE(got.freqPlan.freq7, want.freqPlan.freq7);
    QCOMPARE(got.freqPlan.freq8, want.freqPlan.freq8);
    QCOMPARE(got.channelMask, want.channelMask);
    QCOMPARE(got.lastPower, want.lastPower);
}

// Follows the order in which packet() fills the record and hands the session and the rows to their
// own helpers.
void comparePacket(const SDbFullPacketInfo &got, const SDbFullPacketInfo &want)
{
    QCOMPARE(got.tmst, want.tmst);
    QCOMPARE(got.sf, want.sf);
    QCOMPARE(got.rfch, want.rfch);
    QCOMPARE(got.fcnt, want.fcnt);
    QCOMPARE(got.adr, want.adr);
    QCOMPARE(got.adrAckReq, want.adrAckReq);
    QCOMPARE(got.ack, want.ack);
    COMPARE_EXACT(got.type, want.type);
    COMPARE_EXACT(got.packetStatus, want.packetStatus);
    QCOMPARE(got.direction, want.direction);
    COMPARE_EXACT(got.data, want.data);
    QCOMPARE(got.port, want.port);
    COMPARE_EXACT(got.gatewayId, want.gatewayId);
    QCOMPARE(got.rssi, want.rssi);
    QCOMPARE(got.snr, want.snr);
    QCOMPARE(got.freq, want.freq);
    QCOMPARE(got.ts, want.ts);
    QCOMPARE(got.mType, want.mType);
    QCOMPARE(got.macData.hasData, want.macData.hasData);
    // The arrays are wrapped as byte arrays so that their contents are compared, over the full
    // capacity and whatever size says.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(got.macData.data), DB::SDbMacPacketInfo::capacity),
             QByteArray(reinterpret_cast<const char *>(want.macData.data), DB::SDbMacPacketInfo::capacity));
    QCOMPARE(got.macData.size, want.macData.size);
    compareSession(got.session, want.session);
    // The return inside compareSession does not leave this function, so the failure has to be
    // passed on by hand; the same goes for compareRows below.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(got.joinVerdict, want.joinVerdict);
    QCOMPARE(got.devNonce, want.devNonce);
    QCOMPARE(got.timeRx, want.timeRx);
    compareRows(got.macRows, want.macRows);
    if (QTest::currentTestFailed())
        return;
    COMPARE_EXACT(got.forceGwId, want.forceGwId);
    QCOMPARE(got.arrivalMs, want.arrivalMs);
}

void compareDownlink(const SDbDataForTransmit &got, const SDbDataForTransmit &want)
{
    QCOMPARE(got.isValid, want.isValid);
    COMPARE_EXACT(got.devEui, want.devEui);
    COMPARE_EXACT(got.data, want.data);
    QCOMPARE(got.port, want.port);
    QCOMPARE(got.ack, want.ack);
    COMPARE_EXACT(got.macData, want.macData);
    QCOMPARE(got.timeRx, want.timeRx);
    compareRows(got.macRows, want.macRows);
    if (QTest::currentTestFailed())
        return;
    COMPARE_EXACT(got.forceGwId, want.forceGwId);
}

void compareMacParams(const SDbBufferMacParam &got, const SDbBufferMacParam &want)
{
    QCOMPARE(got.rx1DelaySet, want.rx1DelaySet);
    QCOMPARE(got.rx2DrSet, want.rx2DrSet);
    QCOMPARE(got.rx2FreqSet, want.rx2FreqSet);
    QCOMPARE(got.channelMaskSet, want.channelMaskSet);
    QCOMPARE(got.freq4Set, want.freq4Set);
    QCOMPARE(got.freq5Set, want.freq5Set);
    QCOMPARE(got.freq6Set, want.freq6Set);
    QCOMPARE(got.freq7Set, want.freq7Set);
    QCOMPARE(got.freq8Set, want.freq8Set);
    QCOMPARE(got.rx1Delay, want.rx1Delay);
    QCOMPARE(got.rx2Dr, want.rx2Dr);
    QCOMPARE(got.rx2Freq, want.rx2Freq);
    QCOMPARE(got.channelMask, want.channelMask);
    QCOMPARE(got.freq4, want.freq4);
    QCOMPARE(got.freq5, want.freq5);
    QCOMPARE(got.freq6, want.freq6);
    QCOMPARE(got.freq7, want.freq7);
    QCOMPARE(got.freq8, want.freq8);
}

void compareOtaa(const SDbDevRegisterOTAARequest &got, const SDbDevRegisterOTAARequest &want)
{
    COMPARE_EXACT(got.devEui, want.devEui);
    COMPARE_EXACT(got.appsKey, want.appsKey);
    COMPARE_EXACT(got.nwksKey, want.nwksKey);
    QCOMPARE(got.devAddress, want.devAddress);
    QCOMPARE(got.devNonce, want.devNonce);
    QCOMPARE(got.joinedAtMs, want.joinedAtMs);
}

void compareGateway(const SDbBsParameters &got, const SDbBsParameters &want)
{
    QCOMPARE(got.id, want.id);
    COMPARE_EXACT(got.mac, want.mac);
    QCOMPARE(got.latency, want.latency);
    QCOMPARE(got.downPort, want.downPort);
    COMPARE_EXACT(got.hostAddress, want.hostAddress);
    QCOMPARE(got.downlinkChannel, want.downlinkChannel);
    QCOMPARE(got.rxOnly, want.rxOnly);
    COMPARE_EXACT(got.companionGateway, want.companionGateway);
    QCOMPARE(got.maxPower, want.maxPower);
    QCOMPARE(got.hasPosition, want.hasPosition);
    // QCOMPARE allows floating-point values a small relative tolerance, so this checks the
    // coordinate to working precision and not bit for bit.
    QCOMPARE(got.latitude, want.latitude);
    QCOMPARE(got.longitude, want.longitude);
    QCOMPARE(got.altitude, want.altitude);
    QCOMPARE(got.dbProblem, want.dbProblem);
}

void compareSample(const SDeviceGwQualityInfo &got, const SDeviceGwQualityInfo &want)
{
    COMPARE_EXACT(got.devEui, want.devEui);
    COMPARE_EXACT(got.gatewayId, want.gatewayId);
    QCOMPARE(got.rssi, want.rssi);
    QCOMPARE(got.snr, want.snr);
    QCOMPARE(got.ts, want.ts);
    QCOMPARE(got.pnum, want.pnum);
}

// Reads the stored value in place, with no conversion and no check. The variant must hold exactly
// a T, which compareArg makes sure of first, and the reference is good only while the variant
// lives and is unchanged.
template <typename T>
const T &as(const QVariant &v)
{
    return *static_cast<const T *>(v.constData());
}

// Compares one argument, choosing the helper by its stored type. The record types go member by
// member, lists call this function again for their elements, text and bytes also check null
// against empty, and the remaining types use the variant's own comparison.
void compareArg(const QVariant &got, const QVariant &want)
{
    // The handler takes the argument by its exact type.
    QCOMPARE(got.metaType().name(), want.metaType().name());
    // From here on both variants hold the same type, so the casts through as() in the branches
    // below are valid for got as well as want.
    QCOMPARE(got.typeId(), want.typeId());
    const QMetaType type = want.metaType();
    if (type == QMetaType::fromType<SDbFullPacketInfo>())
        comparePacket(as<SDbFullPacketInfo>(got), as<SDbFullPacketInfo>(want));
    else if (type == QMetaType::fromType<SDbDataForTransmit>())
        compareDownlink(as<SDbDataForTransmit>(got), as<SDbDataForTransmit>(want));
    else if (type == QMetaType::fromType<SDbBufferMacParam>())
        compareMacParams(as<SDbBufferMacParam>(got), as<SDbBufferMacParam>(want));
    else if (type == QMetaType::fromType<SDbDevRegisterOTAARequest>())
        compareOtaa(as<SDbDevRegisterOTAARequest>(got), as<SDbDevRegisterOTAARequest>(want));
    else if (type == QMetaType::fromType<SDbBsParameters>())
        compareGateway(as<SDbBsParameters>(got), as<SDbBsParameters>(want));
    else if (type == QMetaType::fromType<SDeviceGwQualityInfo>())
        compareSample(as<SDeviceGwQualityInfo>(got), as<SDeviceGwQualityInfo>(want));
    else if (type == QMetaType::fromType<QVariantList>()) {
        const QVariantList &g = as<QVariantList>(got);
        const QVariantList &w = as<QVariantList>(want);
        QCOMPARE(g.size(), w.size());
        // The failure check in the loop condition stops at the first bad element, because a
        // failure in the nested call returns from that call alone.
        for (qsizetype i = 0; i < g.size() && !QTest::currentTestFailed(); ++i)
            compareArg(g.at(i), w.at(i));
    } else if (type == QMetaType::fromType<QString>())
        COMPARE_EXACT(as<QString>(got), as<QString>(want));
    else if (type == QMetaType::fromType<QByteArray>())
        COMPARE_EXACT(as<QByteArray>(got), as<QByteArray>(want));
    else
        QCOMPARE(got, want);
}

// One request kind with sample arguments. The name labels the test row and appears in failure
// messages; args stand in the order the handler takes them.
struct SKindRow
{
    const char *name;
    int kind;
    QVariantList args;
};

// The shared table behind roundTrip and truncated. everyWaitingKindHasRow checks it against the
// real kind table, so a new kind that waits in memory needs a row here before the tests pass.
QList<SKindRow> kindRows()
{
    // Wraps a record under its own type, which compareArg later needs to find the right helper.
    const auto v = [](const auto &record) { return QVariant::fromValue(record); };
    SDbFullPacketInfo downlinkPacket = packet();
    downlinkPacket.direction = 0;
    downlinkPacket.forceGwId = QString();  // a null text stays null
    // Numbers are wrapped with an explicit type because the type is part of what is tested: a bare
    // 0x26011234 would become an int, not the uint the row promises. The mixed list in the last
    // row gathers an invalid variant, plain values, null and empty text, bytes with a leading
    // zero, a nested list and a record.
    return {
        {"deleteDeviceDataForTx", DbReq_deleteDeviceDataForTx, {v(downlink())}},
        {"applyMacDataForTx", DbReq_applyMacDataForTx, {deviceText, v(macParams()), QVariant(uint(0x26011234))}},
        {"appendDevicePacket", DbReq_appendDevicePacket, {v(packet())}},
        {"markDownlinkSent", DbReq_markDownlinkSent, {v(downlinkPacket)}},
        {"updateDeviceRxParam", DbReq_updateDeviceRxParam, {v(packet())}},
        {"updateDeviceDownCounter", DbReq_updateDeviceDownCounter,
         {deviceText, QVariant(uint(4294967295u)), QVariant(uint(0x26011234))}},
        {"updateDeviceOtaaParameters", DbReq_updateDeviceOtaaParameters, {v(otaaSession())}},
        {"updateGatewayParameters", DbReq_updateGatewayParameters, {v(gateway())}},
        {"updateGatewayLatency", DbReq_updateGatewayLatency, {v(gateway())}},
        {"gatewayIsInactive", DbReq_gatewayIsInactive,
         {QStringLiteral("aa00bb00cc00dd00"), QVariant(qint64(-1700000000444))}},
        {"updateCoverageMap", DbReq_updateCoverageMap, {v(sample())}},
        {"getUniqueDeviceAddresOtaa", DbReq_getUniqueDeviceAddresOtaa, {QVariant(uint(0x13)), deviceText}},
        {"addDevicesToUser", DbReq_addDevicesToUser,
         {QVariant(1.0 / 3.0), QStringList{deviceText, QString(), QString("")}}},
        {"deleteDeviceList", DbReq_deleteDeviceList, {QStringList()}},
        {"startOptimizeDatabase", DbReq_startOptimizeDatabase, {QVariant(true)}},
        {"manageDeviceList", DbReq_manageDeviceList,
         {QVariantList{QVariant(), false, -7, uint(7), qint64(1) << 40, -0.5, QString(), QString(""),
                       QStringList{QStringLiteral("ä")}, QByteArray(), QByteArray("\0x", 2),
                       QVariantList{QVariantList{}, v(sample())}}}},
    };
}

// The kinds whose writes wait in memory until they run (the others are refused or only read).
bool waitsInMemory(const SDbRequestKind &kind)
{
    // Three conditions must hold together: the kind can be grouped, is not read-only, and is not
    // one that reads while writes wait.
    return kind.has(SDbRequestKind::Groupable) && !kind.has(SDbRequestKind::OnlyReads) &&
           !kind.has(SDbRequestKind::ReadsWhileWritesWait);
}

// Method name and connection type match those in header(), so bytes encoded from such a request
// have a header of the same length. foreignBytes_data relies on this to find the first argument.
SDbRequstParams requestOf(int kind, const QVariantList &args)
{
    return SDbRequstParams(nullptr, QStringLiteral("ackResult"), Qt::QueuedConnection, kind, args, {});
}

QByteArray encoded(const SDbRequstParams &request)
{
    // Starts from an empty buffer, so index 0 of the result is the version byte. A refused request
    // gives an empty array, which callers can tell from success.
    QByteArray out;
    if (!DB::encodeJournalWrite(request, out))
        return {};
    return out;
}

// A header, as the codec writes it, for hand-made bytes behind it.
QByteArray header(quint8 version, quint32 argCount)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    // The stream version is pinned so that the layout of text and numbers does not change with the
    // Qt release in use.
    s.setVersion(QDataStream::Qt_6_0);
    // Order and widths matter: 1 byte of version, 4 of kind, 22 for the text (a 4-byte length and
    // nine 2-byte characters), 4 of connection type and 4 of count. That is 35 bytes, so the first
    // argument's tag is at index 35.
    s << version << qint32(DbReq_appendDevicePacket) << QStringLiteral("ackResult") << qint32(Qt::QueuedConnection)
      << argCount;
    return out;
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// test of the same name.
class TestWriteJournalCodec : public QObject
{
    Q_OBJECT
private slots:
    void everyWaitingKindHasRow();
    void roundTrip_data();
    void roundTrip();
    // Qt Test finds rows by name, so this forwards to the same table instead of repeating it.
    void truncated_data() { roundTrip_data(); }
    void truncated();
    void foreignBytes_data();
    void foreignBytes();
    void unknownArgument_data();
    void unknownArgument();
};

// Checks both directions: the kinds that wait must have a row, and the rows must match the
// argument count and types their kind declares.
void TestWriteJournalCodec::everyWaitingKindHasRow()
{
    // Held in a local because kindRows() builds a new list at each call, and begin and end must
    // come from the same one.
    const QList<SKindRow> rows = kindRows();
    const CDbRequestKindTable &table = CCustomDbConnectionRoutine::requestKinds();
    for (const SDbRequestKind &kind : table.kinds()) {
        if (!waitsInMemory(kind))
            continue;
        const bool covered =
            std::any_of(rows.begin(), rows.end(), [&](const SKindRow &row) { return row.kind == kind.kind; });
        QVERIFY2(covered, kind.name);
    }
    // The rows carry what each kind's handler takes.
    for (const SKindRow &row : rows) {
        const SDbRequestKind *kind = table.find(row.kind);
        QVERIFY2(kind, row.name);
        QCOMPARE(row.args.size(), kind->condition.argTypes.size());
        for (qsizetype i = 0; i < row.args.size(); ++i) {
            const int id = row.args.at(i).typeId();
            // The kind table writes anyRecordTypeId for a record of whatever type. Ids from that
            // value up are therefore folded into it, while lower ids, such as that of a text, must
            // match exactly.
            QCOMPARE(id >= anyRecordTypeId ? anyRecordTypeId : id, kind->condition.argTypes.at(i));
        }
    }
}

void TestWriteJournalCodec::roundTrip_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QVariantList>("args");
    for (const SKindRow &row : kindRows())
        QTest::newRow(row.name) << row.kind << row.args;
}

void TestWriteJournalCodec::roundTrip()
{
    QFETCH(int, kind);
    QFETCH(QVariantList, args);
    // Outlives the checks below, so a null receiver in the decoded request comes from decoding and
    // not from a destroyed object.
    QObject receiver;
    // What the journal does not keep is set too, to show it does not come back.
    SDbRequstParams request(&receiver, QStringLiteral("ackResult"), Qt::BlockingQueuedConnection, kind, args,
                            {QStringLiteral("extra")});
    request.mayHaveRun = request.cutAtStop = request.opensWork = request.servedLast = true;
    request.waited = request.probe = request.markNotRun = true;
    request.id = 99;

    // Appended behind what the buffer held.
    QByteArray out("head");
    // Encoding must add to the buffer and not replace it. The four bytes of "head" stay in front,
    // and the later sliced(4) steps over them.
    QVERIFY(DB::encodeJournalWrite(request, out));
    QVERIFY(out.startsWith("head"));

    SDbRequstParams back;
    QVERIFY(DB::decodeJournalWrite(QByteArrayView(out).sliced(4), back));
    QCOMPARE(back.reqType, kind);
    COMPARE_EXACT(back.method, request.method);
    // Blocking here, unlike the queued type in requestOf, so a codec that put in a fixed
    // connection type would be caught.
    QCOMPARE(back.connectionType, int(Qt::BlockingQueuedConnection));
    QVERIFY(back.receiver.isNull());
    QVERIFY(back.extraArgs.isEmpty());
    QVERIFY(!back.mayHaveRun && !back.cutAtStop && !back.opensWork && !back.servedLast);
    QVERIFY(!back.waited && !back.probe && !back.markNotRun);
    QCOMPARE(back.id, quint64(0));
    QCOMPARE(back.args.size(), args.size());
    for (qsizetype i = 0; i < args.size(); ++i) {
        compareArg(back.args.at(i), args.at(i));
        if (QTest::currentTestFailed())
            return;
    }
    // The same request gives the same bytes.
    QCOMPARE(encoded(back), out.sliced(4));
}

// Cuts the encoded request at each length from zero to one byte short of whole, as an interrupted
// write might leave it. None of these prefixes may be taken for a request.
void TestWriteJournalCodec::truncated()
{
    QFETCH(int, kind);
    QFETCH(QVariantList, args);
    const QByteArray bytes = encoded(requestOf(kind, args));
    QVERIFY(!bytes.isEmpty());
    for (qsizetype length = 0; length < bytes.size(); ++length) {
        // Built anew for each length with kind -5 as a marker: if a failed decode had written its
        // result, the kind would no longer be -5.
        SDbRequstParams request = requestOf(-5, {});
        QVERIFY2(!DB::decodeJournalWrite(QByteArrayView(bytes).first(length), request),
                 qPrintable(QString::number(length)));
        // Untouched.
        QCOMPARE(request.reqType, -5);
    }
}

// Builds damaged inputs, mostly from one good packet request or from a hand-made header, so that
// each row breaks one thing and the bytes before it stay valid.
void TestWriteJournalCodec::foreignBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = encoded(requestOf(DbReq_appendDevicePacket, {QVariant::fromValue(packet())}));
    // The argument's tag follows the header.
    const qsizetype tagAt = header(1, 1).size();
    QCOMPARE(good.at(tagAt), char(32));  // stored: a packet's tag never changes

    QByteArray flipped = good;
    // Inverts all bits of the version; 1 becomes 0xFE.
    flipped[0] = char(~flipped[0]);
    QTest::newRow("version flipped") << flipped;
    QByteArray next = good;
    next[0] = char(next[0] + 1);
    QTest::newRow("next version") << next;
    // The decoder must use up the input exactly. A complete request followed by anything, even one
    // zero byte or a second valid request, is refused.
    QTest::newRow("trailing byte") << good + '\0';
    QTest::newRow("two requests") << good + good;
    QByteArray tag = good;
    tag[tagAt] = char(0x7f);
    QTest::newRow("unknown tag") << tag;
    // Claims 4294967295 arguments with 64 bytes behind them. A decoder that reserved room by the
    // count alone would ask for billions of entries.
    QTest::newRow("argument count past the bytes") << header(1, 0xFFFFFFFF) + QByteArray(64, '\0');

    QByteArray listCount = header(1, 1);
    listCount += char(9);  // a list
    // The same false count one level down: the header's count of 1 is honest, and the list inside
    // it lies about its length.
    listCount += QByteArray::fromHex("ffffffff") + QByteArray(64, '\0');
    QTest::newRow("list count past the bytes") << listCount;

    QByteArray deep = header(1, 1);
    // Each step adds five bytes, a list tag and a count of 1, so 100000 lists nest in 500000
    // bytes. Recursion without a depth limit would run out of stack here.
    for (int i = 0; i < 100000; ++i)
        deep += QByteArray::fromHex("0900000001");
    deep += char(0);
    QTest::newRow("lists nested past the limit") << deep;

    QByteArray oddText = header(1, 1);
    oddText += char(6);  // a text
    // A stored text gives its length in bytes and has two bytes per character, so a length of 3
    // cannot be whole characters, although all three bytes are present.
    oddText += QByteArray::fromHex("00000003") + QByteArray(3, 'a');
    QTest::newRow("text of an odd length") << oddText;
}

void TestWriteJournalCodec::foreignBytes()
{
    QFETCH(QByteArray, bytes);
    SDbRequstParams request = requestOf(-5, {});
    QVERIFY(!DB::decodeJournalWrite(bytes, request));
    QCOMPARE(request.reqType, -5);
}

// Arguments the encoder must refuse. Refusing at encoding time keeps out of the journal a write
// that could not be handed back to its handler with the same types.
void TestWriteJournalCodec::unknownArgument_data()
{
    QTest::addColumn<QVariant>("arg");
    QTest::newRow("point") << QVariant(QPoint(1, 2));
    // The leading 1 is acceptable, so the refusal has to come up from inside the list and fail the
    // whole request.
    QTest::newRow("point in a list") << QVariant(QVariantList{1, QVariant(QPoint(1, 2))});
    // Of the width of a known type, not the type itself: the handler would not take it as it is.
    QTest::newRow("long") << QVariant::fromValue(long(5));
    // The signed 64-bit type is accepted, as the rows of kindRows show; the unsigned one is a
    // different type and is not converted.
    QTest::newRow("unsigned 64 bits") << QVariant::fromValue(quint64(5));
    QTest::newRow("record the writes never carry") << QVariant::fromValue(SDbDevValidRequest{1, 2});
    QVariant deep = QVariantList{};
    // Eight wraps around an empty list make nine lists in all, which is past the depth the encoder
    // accepts.
    for (int i = 0; i < 8; ++i)
        deep = QVariant(QVariantList{deep});
    QTest::newRow("lists nested past the limit") << deep;
}

void TestWriteJournalCodec::unknownArgument()
{
    QFETCH(QVariant, arg);
    // Known arguments before it are written first, then taken back.
    const SDbRequstParams request =
        requestOf(DbReq_appendDevicePacket, {QVariant::fromValue(packet()), deviceText, arg});
    // Starts with content so that undoing can be told from clearing: after the refusal the buffer
    // must hold these four bytes again, with nothing of the packet and text behind them.
    QByteArray out("kept");
    QVERIFY(!DB::encodeJournalWrite(request, out));
    QCOMPARE(out, QByteArray("kept"));
}

// Runs the tests under a QCoreApplication, without a GUI. The moc file is included last because
// the class with Q_OBJECT is defined in this source file and must be known first.
QTEST_GUILESS_MAIN(TestWriteJournalCodec)
#include "tst_write_journal_codec.moc"
