// MAC command walk, LinkCheckAns, DeviceTimeAns, the MAC buffer and the ADR decision, checked
// against values worked out by hand and against an independent time computation.
#include "common/console.h"
#include "common/packet_record.h"
#include "lorawan/adaptive_data_rate.h"
#include "lorawan/mac_commands.h"
#include "../support/queued_signal_spy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using LR::SAdrDecision;
using LR::SAdrInput;

// Qt Test keeps each table cell in a QVariant, so the adrDecision rows can carry a whole SAdrInput
// only once the type is registered here.
Q_DECLARE_METATYPE(LR::SAdrInput)

class TestMacAdr : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this slot once before the tests and cleanupTestCase once after them. A slot
    // ending in _data fills the table for the test of the same name, which then runs once per row.
    void initTestCase();
    void cleanupTestCase();

    void appendToBuffer_data();
    void appendToBuffer();
    void appendToFullBufferWarns();

    void linkCheckMargin_data();
    void linkCheckMargin();
    void deviceTimeBytes_data();
    void deviceTimeBytes();
    void deviceTimeAgainstCalendar();

    void walk_data();
    void walk();
    void walkConfirmedFlags_data();
    void walkConfirmedFlags();
    void walkLogsCommandNames();
    void walkSurvivesAnyBytes();

    void powerIndex_data();
    void powerIndex();
    void linkAdrReqBytes();
    void adrDecision_data();
    void adrDecision();
    void adrSequences();
    void adrReadsStoredValuesSigned();

private:
    // The directory is removed from disk when the test object is destroyed, which is after
    // cleanupTestCase has shut the console down.
    QTemporaryDir dir;
};

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Goes through append, so the 15 byte limit applies here too: longer input is cut, and empty input
// leaves hasData false.
DB::SDbMacPacketInfo macOf(const QByteArray &bytes)
{
    DB::SDbMacPacketInfo mac;
    mac.append(bytes);
    return mac;
}

}  // namespace

// The order matters: the working directory moves to the temporary one and the settings are on disk
// before the console is created, so the run does not depend on a settings.conf in the starting
// directory.
void TestMacAdr::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(QDir::setCurrent(dir.path()));
    QFile f(dir.filePath("settings.conf"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n");
    // Closing flushes the buffered text, so anything that opens the file by path afterwards sees
    // all of it.
    f.close();
    QVERIFY(CConsole::createInstance(nullptr));
}

void TestMacAdr::cleanupTestCase()
{
    CConsole::deinitInstance();
}

void TestMacAdr::appendToBuffer_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("added");
    QTest::addColumn<QByteArray>("after");

    // Each byte equals its own position, so a mismatch shows at once which bytes were kept or
    // moved.
    const QByteArray twenty = hex("000102030405060708090A0B0C0D0E0F10111213");
    QTest::newRow("empty plus nothing") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("empty plus 20") << QByteArray() << twenty << twenty.left(15);
    // Only three of the 15 places are free, so AA BB CC fit and DD EE are dropped. A partial fit
    // is stored, not refused as a whole.
    QTest::newRow("12 plus 5") << twenty.left(12) << hex("AABBCCDDEE") << twenty.left(12) + hex("AABBCC");
    QTest::newRow("3 plus 3") << hex("020C03") << hex("0D0102") << hex("020C030D0102");
    QTest::newRow("3 plus nothing") << hex("020C03") << QByteArray() << hex("020C03");
}

void TestMacAdr::appendToBuffer()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, added);
    QFETCH(QByteArray, after);

    DB::SDbMacPacketInfo mac = macOf(before);
    mac.append(added);
    // The flag and the size are checked along with the bytes because all three have to agree;
    // appending nothing to an empty buffer must not raise hasData.
    QCOMPARE(mac.hasData, !after.isEmpty());
    QCOMPARE(int(mac.size), after.size());
    QCOMPARE(mac.toByteArray(), after);
}

void TestMacAdr::appendToFullBufferWarns()
{
    // The spy has to exist before the append that overflows, or the message could be missed.
    CQueuedSignalSpy shown(CConsole::getInstance(), &CConsole::newConsoleMsgCmd);
    // Exactly 15 bytes fill the buffer without a warning. The test relies on that, since it looks
    // at the first message the spy receives.
    DB::SDbMacPacketInfo mac = macOf(QByteArray(15, '\x06'));
    const QByteArray full = mac.toByteArray();
    mac.append(hex("02"));
    QCOMPARE(mac.toByteArray(), full);
    QCOMPARE(int(mac.size), 15);
    // The message may arrive only after the event loop has run, so this polls instead of checking
    // once.
    QTRY_VERIFY(!shown.isEmpty());
    QVERIFY(shown.first().at(0).value<CONS::SConsoleMsg>().text.contains(
        "[SDbMacPacketInfo] MAC data is full! Skip appending!"));
}

void TestMacAdr::linkCheckMargin_data()
{
    QTest::addColumn<double>("snr");
    QTest::addColumn<int>("copies");
    QTest::addColumn<QByteArray>("bytes");

    // The margin is the SNR rounded half away from zero, plus 20, with 0 as the floor. Here -7.5
    // rounds to -8 and gives 12, or 0x0C; adding 20 before rounding would give 13.
    QTest::newRow("-7.5, three copies") << -7.5 << 3 << hex("020C03");
    QTest::newRow("-25 gives margin 0") << -25.0 << 1 << hex("020001");
    QTest::newRow("4.5 gives 25") << 4.5 << 2 << hex("021902");
    QTest::newRow("-7.4 gives 13") << -7.4 << 1 << hex("020D01");
    // Rounds to -21, which would make the margin -1, so this row needs the floor at 0. The next
    // row reaches 0 without it, as -19.5 rounds to -20.
    QTest::newRow("-20.5 gives 0") << -20.5 << 1 << hex("020001");
    QTest::newRow("-19.5 gives 0") << -19.5 << 1 << hex("020001");
    QTest::newRow("-19.4 gives 1") << -19.4 << 1 << hex("020101");
    // The count takes one byte, so 256, or 0x100, wraps to 00. An SNR of 0 gives margin 20, or
    // 0x14.
    QTest::newRow("256 copies, low byte") << 0.0 << 256 << hex("021400");
}

void TestMacAdr::linkCheckMargin()
{
    QFETCH(double, snr);
    QFETCH(int, copies);
    QFETCH(QByteArray, bytes);
    // Comparing spaced hex text makes a failure print readable bytes.
    QCOMPARE(LR::linkCheckAns(snr, copies).toHex(' '), bytes.toHex(' '));
}

void TestMacAdr::deviceTimeBytes_data()
{
    QTest::addColumn<qint64>("unixMs");
    QTest::addColumn<QByteArray>("bytes");

    // 1384035200 s since the GPS epoch plus the 18 leap seconds: 0x527EB392.
    QTest::newRow("600 ms") << qint64(1700000000600) << hex("0D92B37E5299");
    // The last byte is the milliseconds scaled by 255/1000 and rounded: 999 gives 254.745, hence
    // 255. Scaling by 256 would round to 256 and no longer fit in the byte.
    QTest::newRow("999 ms rounds up to FF") << qint64(1700000000999) << hex("0D92B37E52FF");
    QTest::newRow("2 ms rounds up to 01") << qint64(1700000000002) << hex("0D92B37E5201");
    QTest::newRow("whole second") << qint64(1700000000000) << hex("0D92B37E5200");
    // The 18 seconds are added whatever the date, so even the epoch itself encodes as 18, or 0x12,
    // in the lowest of the four little-endian bytes.
    QTest::newRow("GPS epoch") << qint64(315964800000) << hex("0D1200000000");
}

void TestMacAdr::deviceTimeBytes()
{
    QFETCH(qint64, unixMs);
    QFETCH(QByteArray, bytes);
    QCOMPARE(LR::deviceTimeAns(unixMs).toHex(' '), bytes.toHex(' '));
}

void TestMacAdr::deviceTimeAgainstCalendar()
{
    // GPS seconds computed from the calendar, independently of the constants in the code.
    const QDateTime gpsEpoch(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC);
    const QDateTime at(QDate(2026, 12, 13), QTime(11, 30, 15, 500), Qt::UTC);
    // secsTo counts whole seconds, so the extra 500 ms are left out here and checked through the
    // last byte instead.
    const qint64 gpsSeconds = gpsEpoch.secsTo(at) + 18;
    const QByteArray bytes = LR::deviceTimeAns(at.toMSecsSinceEpoch());
    QCOMPARE(bytes.size(), 6);
    QCOMPARE(uint8_t(bytes[0]), uint8_t(0x0D));
    // Each byte goes through uint8_t first, because a plain char may be signed and a value above
    // 0x7F would then spread ones into the higher bytes. The step to quint32 keeps the shift by 24
    // out of the sign bit of an int.
    const quint32 seconds = quint32(uint8_t(bytes[1])) | quint32(uint8_t(bytes[2])) << 8 |
                            quint32(uint8_t(bytes[3])) << 16 | quint32(uint8_t(bytes[4])) << 24;
    QCOMPARE(qint64(seconds), gpsSeconds);
    QCOMPARE(uint8_t(bytes[5]), uint8_t(128));  // 500 * 255 / 1000 = 127.5, half away from zero
}

void TestMacAdr::walk_data()
{
    QTest::addColumn<QByteArray>("fopts");
    QTest::addColumn<double>("snr");
    QTest::addColumn<int>("copies");
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<QString>("uplinkType");
    QTest::addColumn<QString>("downlinkType");

    // Must be the same instant that the hook in walk() passes on, or every row with a
    // DeviceTimeReq fails.
    const QByteArray time = LR::deviceTimeAns(1700000000600);
    QTest::newRow("LinkCheckReq, three copies")
        << hex("02") << -7.5 << 3 << hex("020C03") << "UNCONF_UP+MAC_LINKCHECK_REQ" << "+MAC_LINKCHECK_ANS";
    QTest::newRow("DeviceTimeReq then LinkCheckReq")
        << hex("0D02") << 0.0 << 1 << time + hex("021401")
        << "UNCONF_UP+MAC_DEVICETIME_REQ+MAC_LINKCHECK_REQ" << "+MAC_DEVICETIME_ANS+MAC_LINKCHECK_ANS";
    // The status bytes 07 and FF 0A have to be skipped with their commands. Read as a command, 07
    // would show up in the uplink type as a NewChannelAns.
    QTest::newRow("LinkADRAns and DevStatusAns")
        << hex("030706FF0A") << 0.0 << 1 << QByteArray() << "UNCONF_UP+MAC_LINKADR_ANS+MAC_DEVSTATUS_ANS"
        << "";
    QTest::newRow("RXParamSetupAns then LinkCheckReq")
        << hex("050702") << 4.5 << 2 << hex("021902") << "UNCONF_UP+MAC_RXPARAMSETUP_ANS+MAC_LINKCHECK_REQ"
        << "+MAC_LINKCHECK_ANS";
    // The length of an unknown command cannot be known, so the walk has no way to find the next
    // one. The 02 behind it therefore gets no answer.
    QTest::newRow("unknown CID ends the walk")
        << hex("0B02") << 0.0 << 1 << QByteArray() << "UNCONF_UP+MAC_PROPRIETARY" << "";
    QTest::newRow("proprietary CID") << hex("80020D") << 0.0 << 1 << QByteArray() << "UNCONF_UP+MAC_PROPRIETARY"
                                     << "";
    // The name is still added to the uplink type when the status byte is missing; the same holds
    // for DevStatusAns in the next row.
    QTest::newRow("RXParamSetupAns cut short")
        << hex("05") << 0.0 << 1 << QByteArray() << "UNCONF_UP+MAC_RXPARAMSETUP_ANS" << "";
    // DevStatusAns needs two status bytes and only one is left. That 02 must not be taken for a
    // LinkCheckReq, so no answer is expected.
    QTest::newRow("DevStatusAns cut short")
        << hex("0602") << 0.0 << 1 << QByteArray() << "UNCONF_UP+MAC_DEVSTATUS_ANS" << "";
    // 04, 08 and 09 stand alone, while 0A takes the 01 after it as its status. The final 02 is
    // answered only if every one of these lengths is right.
    QTest::newRow("every answer without status")
        << hex("0408090A0102") << 0.0 << 1 << hex("021401")
        << "UNCONF_UP+MAC_DUTYCYCLE_ANS+MAC_RXTIMING_ANS+MAC_TXPARAM_ANS+MAC_DLCHAN_ANS+MAC_LINKCHECK_REQ"
        << "+MAC_LINKCHECK_ANS";
    QTest::newRow("NewChannelAns twice")
        << hex("07030701") << 0.0 << 1 << QByteArray() << "UNCONF_UP+MAC_NEWCHAN_ANS+MAC_NEWCHAN_ANS" << "";
    // Three answers of 6 bytes make 18. The walk returns all of them, while the downlink record
    // keeps the first 15 and so ends in the middle of the third.
    QTest::newRow("three DeviceTimeReq overflow the record")
        << hex("0D0D0D") << 0.0 << 1 << time + time + time
        << "UNCONF_UP+MAC_DEVICETIME_REQ+MAC_DEVICETIME_REQ+MAC_DEVICETIME_REQ"
        << "+MAC_DEVICETIME_ANS+MAC_DEVICETIME_ANS+MAC_DEVICETIME_ANS";
}

void TestMacAdr::walk()
{
    QFETCH(QByteArray, fopts);
    QFETCH(double, snr);
    QFETCH(int, copies);
    QFETCH(QByteArray, answers);
    QFETCH(QString, uplinkType);
    QFETCH(QString, downlinkType);

    SDbFullPacketInfo uplink;
    uplink.type = QStringLiteral("UNCONF_UP");
    uplink.snr = snr;
    uplink.macData = macOf(fopts);
    SDbFullPacketInfo downlink;
    SDbBufferMacParam params;
    LR::SUplinkMacWalkHooks hooks;
    // The fixed time keeps the answer repeatable. Capturing by reference is fine because the hook
    // is used only during the walk below, while both records are alive.
    hooks.deviceTimeReq = [&](QByteArray &payload, QByteArray &out) {
        LR::answerDeviceTimeReq(uplink, downlink, payload, out, 1700000000600);
    };

    const QByteArray result = LR::walkUplinkMacCommands(uplink, downlink, params, copies, hooks);
    QCOMPARE(result.toHex(' '), answers.toHex(' '));
    QCOMPARE(uplink.type, uplinkType);
    QCOMPARE(downlink.type, downlinkType);
    // For results of up to 15 bytes left(15) changes nothing, so the one check covers both the
    // normal and the overflowing rows.
    QCOMPARE(downlink.macData.toByteArray().toHex(' '), answers.left(15).toHex(' '));
    QCOMPARE(uplink.macData.toByteArray(), fopts);  // the uplink's own bytes stay as received
}

// On entry a raised flag means a setting waits for the device to confirm it; after the walk it
// means the device did. Flags that were waiting but got no acceptance come back lowered.
void TestMacAdr::walkConfirmedFlags_data()
{
    QTest::addColumn<QByteArray>("fopts");
    QTest::addColumn<QStringList>("raisedOnEntry");
    QTest::addColumn<QStringList>("raisedAfter");

    const QStringList all = {"rx1Delay", "rx2Dr", "rx2Freq", "channelMask", "freq4", "freq5", "freq6", "freq7", "freq8"};
    QTest::newRow("nothing waiting") << hex("050702") << QStringList() << QStringList();
    // Bit 0 of the status accepts the RX2 frequency. 01 has it set and keeps only rx2Freq; 06 in
    // the next row has it clear, so nothing stays raised.
    QTest::newRow("RX2 frequency acknowledged") << hex("0501") << all << QStringList{"rx2Freq"};
    QTest::newRow("RX2 frequency refused") << hex("0506") << all << QStringList();
    QTest::newRow("RX2 frequency, status missing") << hex("05") << all << QStringList();
    // An acceptance never raises a flag that was not waiting: 07 has bit 0 set, yet rx2Freq stays
    // lowered, and the waiting rx2Dr is not confirmed by it either.
    QTest::newRow("RX2 frequency not waiting") << hex("0507") << QStringList{"rx2Dr"} << QStringList();
    // One accepting NewChannelAns keeps every waiting channel frequency, here 4 and 6, without
    // raising the others. The channel mask is not confirmed by it.
    QTest::newRow("channels acknowledged") << hex("0701") << QStringList{"freq4", "freq6", "channelMask"}
                                           << QStringList{"freq4", "freq6"};
    QTest::newRow("channel frequency refused") << hex("0702") << all << QStringList();
    // This answer carries no status byte, so its mere presence confirms the delay.
    QTest::newRow("RX timing") << hex("08") << all << QStringList{"rx1Delay"};
    QTest::newRow("RX timing not waiting") << hex("08") << QStringList{"rx2Freq"} << QStringList();
    QTest::newRow("LinkADRAns confirms nothing") << hex("0307") << all << QStringList();
    // The walk ends at 0B and never reaches the acceptance behind it. The waiting flags must still
    // be lowered, so lowering them cannot depend on reaching the end of the bytes.
    QTest::newRow("walk stops before the answer") << hex("0B0501") << all << QStringList();
}

void TestMacAdr::walkConfirmedFlags()
{
    QFETCH(QByteArray, fopts);
    QFETCH(QStringList, raisedOnEntry);
    QFETCH(QStringList, raisedAfter);

    SDbBufferMacParam params;
    // The order has to match the list of names below, since both loops pair them by index.
    bool *flags[] = {&params.rx1DelaySet, &params.rx2DrSet, &params.rx2FreqSet, &params.channelMaskSet,
                     &params.freq4Set, &params.freq5Set, &params.freq6Set, &params.freq7Set, &params.freq8Set};
    const QStringList names = {"rx1Delay", "rx2Dr", "rx2Freq", "channelMask", "freq4", "freq5", "freq6", "freq7", "freq8"};
    for (int i = 0; i < names.size(); ++i)
        *flags[i] = raisedOnEntry.contains(names[i]);

    SDbFullPacketInfo uplink;
    uplink.macData = macOf(fopts);
    SDbFullPacketInfo downlink;
    // Empty hooks are passed on purpose: the walk has to cope with no log callback. No row here
    // holds a DeviceTimeReq, so that hook is not needed.
    LR::walkUplinkMacCommands(uplink, downlink, params, 1, {});
    for (int i = 0; i < names.size(); ++i)
        QVERIFY2(*flags[i] == raisedAfter.contains(names[i]), qPrintable(names[i]));
}

void TestMacAdr::walkLogsCommandNames()
{
    SDbFullPacketInfo uplink;
    // Splits into 03 07, then 06 FF 0A, then 0D, then 0B: two answers, a time request and a
    // command that ends the walk.
    uplink.macData = macOf(hex("030706FF0A0D0B"));
    SDbFullPacketInfo downlink;
    SDbBufferMacParam params;
    QStringList lines;
    int timeRequests = 0;
    LR::SUplinkMacWalkHooks hooks;
    hooks.log = [&](CONS::ELogKind kind, const QString &text) {
        QCOMPARE(kind, CONS::ELogKind::DebugInfo);
        lines << text;
    };
    // The hook itself takes the one byte request off the front of the payload, which lets the walk
    // move on to 0B. It writes no answer.
    hooks.deviceTimeReq = [&](QByteArray &payload, QByteArray &) {
        ++timeRequests;
        payload.remove(0, 1);
    };
    LR::walkUplinkMacCommands(uplink, downlink, params, 1, hooks);
    // There is no line for the time request: with a hook set, handling it is left to the hook.
    QCOMPARE(lines, (QStringList{"LR::LRFOptsCid_linkAdrAns", "LR::LRFOptsCid_devStatusAns",
                                 "LR::LRFOptsCid_Proprietary"}));
    QCOMPARE(timeRequests, 1);
}

void TestMacAdr::walkSurvivesAnyBytes()
{
    // Every byte pattern ends the walk; the answers stay whole commands.
    QRandomGenerator random(18);
    // The fixed seed gives the same 3000 inputs on every run, so a failure can be repeated.
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 15, so macOf never cuts the input. Byte values are also kept to 0
        // to 15, which makes known commands, and commands cut short, frequent.
        QByteArray fopts(int(random.bounded(16)), Qt::Uninitialized);
        for (char &c : fopts)
            c = char(random.bounded(16));
        SDbFullPacketInfo uplink;
        uplink.macData = macOf(fopts);
        uplink.snr = random.bounded(60.0) - 30.0;
        SDbFullPacketInfo downlink;
        SDbBufferMacParam params;
        // Three flags wait for confirmation; rx2DrSet and channelMaskSet stay lowered so that the
        // last check can prove the walk raises nothing by itself.
        params.rx2FreqSet = params.freq5Set = params.rx1DelaySet = true;
        LR::SUplinkMacWalkHooks hooks;
        hooks.deviceTimeReq = [&](QByteArray &payload, QByteArray &out) {
            LR::answerDeviceTimeReq(uplink, downlink, payload, out, 1700000000600);
        };
        const QByteArray answers = LR::walkUplinkMacCommands(uplink, downlink, params, 2, hooks);
        // The largest answer per request byte is DeviceTimeAns, 6 bytes for a single 0D, which
        // sets this upper bound.
        QVERIFY(answers.size() <= 6 * fopts.size());
        QCOMPARE(downlink.macData.toByteArray(), answers.left(15));
        QVERIFY(!params.rx2DrSet && !params.channelMaskSet);
    }
}

// The rows sit on both edges of each 3 dB band: 15 to 20 gives 0, 12 to 14 gives 1, and so on down
// to 2 and below, which gives 5. Only values above 20 are invalid.
void TestMacAdr::powerIndex_data()
{
    QTest::addColumn<int>("power");
    QTest::addColumn<int>("index");
    QTest::newRow("21 invalid") << 21 << int(LR::LoRaIndexPower_invalid);
    QTest::newRow("20") << 20 << 0;
    QTest::newRow("15") << 15 << 0;
    QTest::newRow("14") << 14 << 1;
    QTest::newRow("12") << 12 << 1;
    QTest::newRow("11") << 11 << 2;
    QTest::newRow("9") << 9 << 2;
    QTest::newRow("8") << 8 << 3;
    QTest::newRow("6") << 6 << 3;
    QTest::newRow("5") << 5 << 4;
    QTest::newRow("3") << 3 << 4;
    QTest::newRow("2") << 2 << 5;
    QTest::newRow("-3") << -3 << 5;
}

void TestMacAdr::powerIndex()
{
    QFETCH(int, power);
    QFETCH(int, index);
    QCOMPARE(int(LR::powerIndex(power)), index);
}

void TestMacAdr::linkAdrReqBytes()
{
    // The second byte holds the data rate in the high four bits and the power index in the low
    // four: 5 and 1 make 0x51.
    QCOMPARE(LR::linkAdrReq(5, LR::LoRaIndexPower_1, 0x0007).toHex(' '), hex("0351070001").toHex(' '));
    // Only the low eight bits of the mask are expected in the command: 0x01FF is sent as FF 00.
    QCOMPARE(LR::linkAdrReq(4, LR::LoRaIndexPower_3, 0x01FF).toHex(' '), hex("0343FF0001").toHex(' '));
    QCOMPARE(LR::linkAdrReq(0, LR::LoRaIndexPower_5, 0x0000).toHex(' '), hex("0305000001").toHex(' '));
}

void TestMacAdr::adrDecision_data()
{
    QTest::addColumn<SAdrInput>("in");
    QTest::addColumn<bool>("request");
    QTest::addColumn<int>("dr");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("counter");
    QTest::addColumn<int>("lastPower");
    QTest::addColumn<QStringList>("lines");

    // Fields not set here keep their defaults, and most later rows are copies with a few changes,
    // so altering a default or an early row shifts many expectations. The last power of 255
    // differs from the preferred 14, which alone causes a request at the current rate, DR5.
    SAdrInput first;
    first.adr = 1;
    first.sf = 7;
    first.snr = 5.0;
    QTest::newRow("first uplink with the defaults")
        << first << true << 5 << 1 << 1 << 14 << QStringList{"I:Change power: from 255dBm to 14dBm"};

    // The power now matches, so nothing is requested. The 0 in the dr column is only a filler, as
    // adrDecision() skips that column when no request is expected.
    SAdrInput second = first;
    second.adrThresCounter = 1;
    second.lastPower = 14;
    QTest::newRow("second uplink") << second << false << 0 << 1 << 2 << 14 << QStringList();

    // SF9 is DR3, as the rate is 12 minus the spreading factor. The counter goes from 4 to 5,
    // which raises the rate one step and starts the count again at 0.
    SAdrInput up = second;
    up.sf = 9;
    up.adrThresCounter = 4;
    QTest::newRow("fifth good uplink raises the rate")
        << up << true << 4 << 1 << 0 << 14 << QStringList{"I:Increase DR: from DR3 to DR4"};

    // Already at the preferred DR5, so there is no step and no request, yet the counter still
    // returns to 0.
    SAdrInput capped = second;
    capped.adrThresCounter = 4;
    QTest::newRow("fifth good uplink at the preferred rate")
        << capped << false << 0 << 1 << 0 << 14 << QStringList{"I:Increase DR: constraint by preferDr value DR5"};

    // A power change is sent even when the rate cannot rise: the request repeats DR5 with index 3
    // for 8 dBm. The power line is logged before the rate line.
    SAdrInput cappedPower = capped;
    cappedPower.preferPower = 8;
    QTest::newRow("fifth good uplink at the preferred rate, new power")
        << cappedPower << true << 5 << 3 << 0 << 8
        << QStringList{"I:Change power: from 14dBm to 8dBm", "I:Increase DR: constraint by preferDr value DR5"};

    // The rate goes straight from DR5 to DR3 on a single uplink, without waiting for the counter,
    // and the poor SNR does not lower it further.
    SAdrInput tooFast = second;
    tooFast.preferDr = 3;
    tooFast.snr = -20;
    QTest::newRow("rate above the preferred one")
        << tooFast << true << 3 << 1 << 0 << 14
        << QStringList{"I:Current DR is bigger then prefered value. Correct DR from DR5 to DR3"};

    SAdrInput badOnce = second;
    badOnce.sf = 10;
    badOnce.snr = -9;
    badOnce.adrThresCounter = 0;
    QTest::newRow("one bad uplink") << badOnce << false << 0 << 1 << -1 << 14 << QStringList();

    // Two bad uplinks in a row are enough to go down, against five good ones to go up. The counter
    // would reach -2, so it is reset and DR2 becomes DR1.
    SAdrInput badTwice = badOnce;
    badTwice.adrThresCounter = -1;
    QTest::newRow("second bad uplink lowers the rate")
        << badTwice << true << 1 << 1 << 0 << 14 << QStringList{"I:Decrease DR: from DR2 to DR1"};

    SAdrInput floor = badTwice;
    floor.sf = 12;
    QTest::newRow("second bad uplink at DR0")
        << floor << false << 0 << 1 << 0 << 14 << QStringList{"I:Decrease DR: constraint by DR0"};

    SAdrInput floorPower = floor;
    floorPower.lastPower = 255;
    QTest::newRow("second bad uplink at DR0, new power")
        << floorPower << true << 0 << 1 << 0 << 14
        << QStringList{"I:Change power: from 255dBm to 14dBm", "I:Decrease DR: constraint by DR0"};

    // A bad uplink discards the good ones before it: the counter goes from 3 to -1, not to 2. It
    // also fixes the limit, since exactly -7.5 counts as bad.
    SAdrInput badAfterGood = second;
    badAfterGood.adrThresCounter = 3;
    badAfterGood.snr = -7.5;
    QTest::newRow("-7.5 is bad") << badAfterGood << false << 0 << 1 << -1 << 14 << QStringList();

    // The reverse also starts afresh: from -1 a good uplink gives 1, not 0.
    SAdrInput goodAfterBad = second;
    goodAfterBad.adrThresCounter = -1;
    goodAfterBad.snr = -7.4;
    QTest::newRow("-7.4 is good") << goodAfterBad << false << 0 << 1 << 1 << 14 << QStringList();

    // An invalid power stops the decision: no request, the counter drops from 3 to 0, and the last
    // power stays at 14 instead of taking the refused value.
    SAdrInput badPower = second;
    badPower.preferPower = 21;
    badPower.adrThresCounter = 3;
    QTest::newRow("power above 20")
        << badPower << false << 0 << int(LR::LoRaIndexPower_invalid) << 0 << 14
        << QStringList{"W:Invalid prederPower value [21]. ADR is skipped!"};

    // Index 5 covers everything from 2 dBm down, but the last power remembers -3 itself, so the
    // next comparison with the preferred power finds no change.
    SAdrInput negativePower = first;
    negativePower.preferPower = -3;
    QTest::newRow("negative power") << negativePower << true << 5 << 5 << 1 << -3
                                    << QStringList{"I:Change power: from 255dBm to -3dBm"};

    // Skipped before the power is looked at: the index stays invalid, the counter stays 2, and
    // nothing is logged although 255 and 14 differ.
    SAdrInput repeated = first;
    repeated.fcntRepeated = true;
    repeated.adrThresCounter = 2;
    QTest::newRow("repeated frame") << repeated << false << 0 << int(LR::LoRaIndexPower_invalid) << 2 << 255
                                    << QStringList();
    SAdrInput noAdrBit = repeated;
    // The copy starts from the repeated frame, so this condition is undone to leave the ADR bit as
    // the only reason for skipping. The next case does the same.
    noAdrBit.fcntRepeated = false;
    noAdrBit.adr = 0;
    QTest::newRow("ADR bit clear") << noAdrBit << false << 0 << int(LR::LoRaIndexPower_invalid) << 2 << 255
                                   << QStringList();
    SAdrInput serverOff = repeated;
    serverOff.fcntRepeated = false;
    serverOff.serverAdrEnable = false;
    QTest::newRow("server ADR off") << serverOff << false << 0 << int(LR::LoRaIndexPower_invalid) << 2 << 255
                                    << QStringList();
}

void TestMacAdr::adrDecision()
{
    QFETCH(SAdrInput, in);
    QFETCH(bool, request);
    QFETCH(int, dr);
    QFETCH(int, index);
    QFETCH(int, counter);
    QFETCH(int, lastPower);
    QFETCH(QStringList, lines);

    const SAdrDecision d = LR::decideAdr(in);
    QCOMPARE(d.sendLinkAdrReq, request);
    if (request)
        QCOMPARE(d.dr, dr);
    QCOMPARE(int(d.index), index);
    QCOMPARE(d.adrThresCounter, counter);
    QCOMPARE(d.lastPower, lastPower);
    QStringList got;
    for (const LR::SAdrLogLine &l : d.lines)
        got << QString(l.kind == CONS::ELogKind::Info ? "I:" : l.kind == CONS::ELogKind::Warn ? "W:" : "?:") + l.text;
    QCOMPARE(got, lines);
}

void TestMacAdr::adrSequences()
{
    // Five good uplinks at SF9 walk the counter 1..4 and then raise the rate once.
    SAdrInput in;
    in.adr = 1;
    in.sf = 9;
    in.snr = 3;
    // Equal to the preferred power, so no request can come from a power change and the single one
    // counted is the rate step.
    in.lastPower = 14;
    QList<int> counters;
    int requests = 0;
    for (int i = 0; i < 5; ++i) {
        const SAdrDecision d = LR::decideAdr(in);
        counters << d.adrThresCounter;
        requests += d.sendLinkAdrReq;
        // The counter and the last power are all that is carried from one uplink to the next, so
        // they are fed back by hand here.
        in.adrThresCounter = d.adrThresCounter;
        in.lastPower = d.lastPower;
    }
    QCOMPARE(counters, (QList<int>{1, 2, 3, 4, 0}));
    QCOMPARE(requests, 1);
}

void TestMacAdr::adrReadsStoredValuesSigned()
{
    SDbFullPacketInfo uplink;
    uplink.adr = 1;
    uplink.sf = 8;
    uplink.snr = -1.5;
    // The unsigned field holds 4294967293 for -3. Read without the sign it would be far above 20,
    // and the decision would skip ADR as an invalid power.
    uplink.session.preferPower = uint32_t(-3);
    uplink.session.preferDr = 5;
    uplink.session.lastPower = 255;
    uplink.session.adrThresCounter = -1;
    uplink.session.serverAdrEnable = 1;
    const SAdrInput in = LR::adrInputOf(uplink);
    QCOMPARE(in.preferPower, -3);
    QCOMPARE(in.sf, 8);
    QCOMPARE(in.adrThresCounter, -1);
    QCOMPARE(in.lastPower, 255);
    const SAdrDecision d = LR::decideAdr(in);
    QCOMPARE(int(d.index), 5);
    QVERIFY(d.sendLinkAdrReq);
    // SF8 is DR4 and stays so: the request comes from the power change from 255 to -3, while the
    // counter only moves from -1 to 1.
    QCOMPARE(d.dr, 4);
    QCOMPARE(d.adrThresCounter, 1);
}

// Runs with a core application and no GUI, which still provides the event loop that the queued
// console messages need.
QTEST_GUILESS_MAIN(TestMacAdr)
#include "tst_mac_adr.moc"
