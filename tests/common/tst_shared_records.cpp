// Shared vocabulary, packet record, reception statistics, JSON helpers and the locked container.
#include "common/json_helpers.h"
#include "common/link_quality.h"
#include "common/locked_container.h"
#include "common/packet_record.h"
#include "common/radio_vocabulary.h"
#include "common/reception_statistics.h"
#include "common/webapi_vocabulary.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QPointer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Both constants describe the same instant and have to change together. The text holds only in
// UTC, which initTestCase sets, and the 006 milliseconds also check zero padding.
const int64_t fixedTs = 1704164645006;  // 2024-01-02 03:04:05.006 UTC
const QString fixedTime = QStringLiteral("2024-01-02 03:04:05.006");

// Base record for most tests: each caller gets its own copy and alters only the fields it
// examines. direction keeps its default, which toRxJson and uplinkLine treat as an uplink.
SDbFullPacketInfo dataUplink()
{
    SDbFullPacketInfo p;
    p.gatewayId = QStringLiteral("aa555a0000000101");
    p.session.devEui = QByteArray::fromHex("0102030405060708");
    p.session.appEui = QStringLiteral("70B3D57ED0000001");
    p.ts = fixedTs;
    p.freq = 868100000;
    p.sf = 7;
    p.rssi = -57;
    p.snr = 9.5;
    // The console lines take the kind from this number, not from the type text below: with mType 4
    // and type still UNCONF_UP, uplinkLine prints CONF_UP.
    p.mType = 2;
    p.fcnt = 42;
    p.port = 3;
    p.data = QByteArray::fromHex("deadbeef");
    p.type = QStringLiteral("UNCONF_UP");
    return p;
}

}  // namespace

// Qt Test runs the private slots in the order of declaration, after initTestCase. A slot ending in
// _data fills a table, and the slot of the same name then runs once per row. A failed check leaves
// only the current slot or row, so the tests share no state beyond the time zone.
class TestCommon : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Fixed zone so the time texts of the console lines can be compared exactly.
        qputenv("TZ", "UTC");
        // The C library keeps the zone it has already read, so a changed TZ counts for certain
        // only after this call.
        tzset();
    }

    // The name lists are indexed by enum value, so an entry added or dropped in the middle shifts
    // every later name. The sizes and the names at distant positions reveal such a shift.
    void radioVocabulary()
    {
        QCOMPARE(PACKET_TYPE_NAMES.size(), 27);
        QCOMPARE(PACKET_TYPE_NAMES.first(), QStringLiteral("UNCONF_UP"));
        QCOMPARE(PACKET_TYPE_NAMES.at(LR::LRPacketType_MAC_DEVICETIME_REQ), QStringLiteral("MAC_DEVICETIME_REQ"));
        QCOMPARE(PACKET_TYPE_NAMES.at(LR::LRPacketType_MAC_DEVICETIME_ANS), QStringLiteral("MAC_DEVICETIME_ANS"));
        QCOMPARE(PACKET_TYPE_NAMES.at(LR::LRPacketType_MAC_PROPRIETARY), QStringLiteral("MAC_PROPRIETARY"));
        QCOMPARE(TX_STATUS_NAMES.size(), 10);
        QCOMPARE(TX_STATUS_NAMES.at(LR::LRTxStatus_SERVER_INTERNAL_ERROR), QStringLiteral("SERVER_INTERNAL_ERROR"));
        QCOMPARE(DIRECTION_NAMES.indexOf(QStringLiteral("DOWNLINK")), 1);
        // The position is the data rate: index 3 allows 115 bytes, indices 4 to 7 allow 222. The
        // outer parentheses keep the commas of the braced list from being taken as further macro
        // arguments.
        QCOMPARE(MAX_APP_PAYLOAD_SIZE_BY_DR, (QList<uint16_t>{51, 51, 51, 115, 222, 222, 222, 222}));
        QCOMPARE(static_cast<uint32_t>(LR::LRDeviceClass_C), 3u);
        QCOMPARE(PF_KEY_RSIG_LSNR, QStringLiteral("lsnr"));
        QCOMPARE(PF_TXACK_ERROR_COLLISION_BEACON, QStringLiteral("COLLISION_BEACON"));
    }

    // The accepted commands and the root's rights come from one table; clients see these names
    // in this order. A new command may join anywhere; one dropped or moved fails here.
    void commandListsFromOneTable()
    {
        const QStringList knownCommands = {
            "auth_req", "close_auth_req", "token_auth_req", "ping_req", "get_users_req", "manage_users_req",
            "delete_users_req", "get_device_appdata_req", "get_data_req", "send_data_req",
            "manage_device_appdata_req", "delete_device_appdata_req", "get_gateways_req", "manage_gateways_req",
            "delete_gateways_req", "get_devices_req", "manage_devices_req", "delete_devices_req",
            "get_coverage_map_req", "get_device_downlink_queue_req", "manage_device_downlink_queue_req",
            "server_info_req", "send_email_req", "tx"};
        // Twenty rights face twenty-four commands: the three authentication commands and ping_req
        // have none. The right for tx equals its command, as there is no _req to remove.
        const QStringList knownRights = {
            "get_users", "manage_users", "delete_users", "get_device_appdata", "get_data", "send_data",
            "manage_device_appdata", "delete_device_appdata", "get_gateways", "manage_gateways",
            "delete_gateways", "get_devices", "manage_devices", "delete_devices", "get_coverage_map",
            "get_device_downlink_queue", "manage_device_downlink_queue", "server_info", "send_email", "tx"};
        // Both lists are rebuilt from the table in row order and later compared with the exported
        // ones, which therefore may not be edited apart from the table.
        QStringList commands;
        QStringList rights;
        for (const SWebCommand &c : WEB_COMMANDS) {
            // A duplicate has to be caught here, because keepsOrder looks only at the first
            // occurrence of a name.
            QVERIFY2(!commands.contains(c.command), qPrintable(c.command));
            commands << c.command;
            if (!c.right.isEmpty())
                rights << c.right;
            // Only the commands answered outside a session go without a right.
            const bool outside = WEB_AUTH_COMMAND_LIST.contains(c.command) || c.command == CMD_PING_REQ;
            // Comparing two booleans checks both directions: a session command without a right
            // fails, and so does an outside command that has one. The next check ties the run kind
            // to the same split.
            QCOMPARE(c.right.isEmpty(), outside);
            QCOMPARE(c.run == EWebCommandRun::Connection, outside);
        }
        QCOMPARE(WEB_COMMAND_LIST, commands);
        QCOMPARE(USER_COMMAND_LIST, rights);
        // Returns the first known name that is missing or out of place, or an empty string when
        // the order holds. Extra names are skipped: known {a, b} against {a, x, b} gives positions
        // 0 and 2 and passes, while {b, a} gives 1 and then 0 and returns b.
        const auto keepsOrder = [](const QStringList &known, const QStringList &now) {
            qsizetype at = -1;
            for (const QString &name : known) {
                const qsizetype next = now.indexOf(name);
                // indexOf gives -1 for a missing name. As at also starts at -1, the comparison
                // must include equality, or a missing first name would slip through.
                if (next <= at)
                    return name;
                at = next;
            }
            return QString();
        };
        // Comparing with an empty string, instead of testing a boolean, makes a failure print the
        // offending name.
        QCOMPARE(keepsOrder(knownCommands, WEB_COMMAND_LIST), QString());
        QCOMPARE(keepsOrder(knownRights, USER_COMMAND_LIST), QString());
    }

    void webApiVocabulary()
    {
        QCOMPARE(WEB_AUTH_COMMAND_LIST, (QStringList{"auth_req", "close_auth_req", "token_auth_req"}));
        // Command names are matched with case, so a single capital letter makes a name unknown.
        QVERIFY(!WEB_COMMAND_LIST.contains(QStringLiteral("get_Users_req")));
        // Every request's right is its text without the last four characters.
        for (const QString &cmd : WEB_COMMAND_LIST) {
            if (WEB_AUTH_COMMAND_LIST.contains(cmd) || cmd == CMD_PING_REQ)
                continue;
            // get_users_req becomes get_users. The length test protects tx: chopped must not be
            // asked to remove more characters than the text has.
            const QString right = cmd.size() > 4 ? cmd.chopped(4) : cmd;
            QVERIFY2(USER_COMMAND_LIST.contains(right), qPrintable(cmd));
        }
        // Two constants share one key text here, as do the two MAC command keys below; changing
        // the text of only one of a pair fails.
        QCOMPARE(WS_KEY_GATEWAY_ID, WS_KEY_GATEWAY_ITEM_ID);
        QCOMPARE(WS_KEY_CHANNEL10_EN, QStringLiteral("channel10En"));
        QCOMPARE(WS_KEY_USE_DOWNLINK_QUEUE_CLASS_C, QStringLiteral("useDownlinkQueueClassC"));
        QCOMPARE(WS_KEY_RX_WITH_MAC_COMMANDS, WS_KEY_DATA_WITH_MAC_COMMANDS);
        QCOMPARE(STATUS_DATA_IGNORED_QUEUE_DO_NOT_USED, QStringLiteral("dataIgnored-queueDoNotUsed"));
        QCOMPARE(ERR_INACCESSIBLE_DEV_EUI, QStringLiteral("inaccessible_devEui"));
        QCOMPARE(KEYWORD_NO_COMMAND_AND_DEV_EUI, QStringLiteral("no_command_and_devEui"));
        QCOMPARE(SERVER_INFO_KEY_TIME_ZONE_UTC_OFFSET, QStringLiteral("time_zone_utc_offset"));
    }

    void rxJsonOfDefaultRecord()
    {
        const SDbFullPacketInfo p;
        // The whole text can be compared because QJsonObject keeps its keys sorted. A default
        // record counts as an uplink, so rssi and snr appear even at 0, while macData and
        // packetStatus are left out.
        QCOMPARE(JSON_COMM::jsonObjToString(p.toRxJson()),
                 QStringLiteral("{\"ack\":false,\"appEui\":\"\",\"cmd\":\"rx\",\"data\":\"\",\"devEui\":\"\","
                                "\"dr\":\"SF12 BW125 4/5\",\"fcnt\":0,\"freq\":0,\"gatewayId\":\"\",\"port\":0,"
                                "\"rssi\":0,\"snr\":0,\"ts\":0,\"type\":\"\"}"));
    }

    void rxJsonOfUplinkAndDownlink()
    {
        SDbFullPacketInfo p = dataUplink();
        // The record holds a number, but the JSON carries a boolean, which the ack check below
        // reads with toBool.
        p.ack = 1;
        QJsonObject up = p.toRxJson();
        QCOMPARE(up.value("devEui").toString(), QStringLiteral("0102030405060708"));
        QCOMPARE(up.value("data").toString(), QStringLiteral("deadbeef"));
        QCOMPARE(up.value("dr").toString(), QStringLiteral("SF7 BW125 4/5"));
        QCOMPARE(up.value("ack").toBool(), true);
        // Milliseconds since 1970 do not fit an int, and toInt would return its default of 0 for
        // them, hence toInteger.
        QCOMPARE(up.value("ts").toInteger(), fixedTs);
        QCOMPARE(up.value("rssi").toInt(), -57);
        QCOMPARE(up.value("snr").toDouble(), 9.5);
        QVERIFY(!up.contains("packetStatus"));

        // The direction alone decides which keys appear: a downlink reports packetStatus and drops
        // rssi and snr, although both fields still hold the uplink's values.
        p.direction = 1;
        p.packetStatus = QStringLiteral("SUCCESS");
        const QJsonObject down = p.toRxJson();
        QCOMPARE(down.value("packetStatus").toString(), QStringLiteral("SUCCESS"));
        QVERIFY(!down.contains("rssi"));
        QVERIFY(!down.contains("snr"));
    }

    void rxJsonMacBytes_data()
    {
        QTest::addColumn<bool>("hasData");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("expected");  // empty: no key
        QTest::newRow("none") << false << 0 << QString();
        QTest::newRow("three") << true << 3 << QStringLiteral("0a0b0c");
        // hasData decides whether the key exists. With it set, a size of 0 gives the same output
        // as a size of 1.
        QTest::newRow("zero length keeps first byte") << true << 0 << QStringLiteral("0a");
        QTest::newRow("one") << true << 1 << QStringLiteral("0a");
    }

    void rxJsonMacBytes()
    {
        QFETCH(bool, hasData);
        QFETCH(int, size);
        QFETCH(QString, expected);
        SDbFullPacketInfo p;
        p.macData.append(QByteArray::fromHex("0a0b0c0d"));
        // append has already set hasData and size, so the row's values must be written after it.
        // The buffer holds four bytes, one more than the largest row uses, so 0d turning up in the
        // text would show that size was ignored.
        p.macData.hasData = hasData;
        p.macData.size = static_cast<uint8_t>(size);
        const QJsonObject obj = p.toRxJson();
        // An absent key yields an undefined value whose toString is empty, so the comparison of
        // the text also holds for the row without a key.
        QCOMPARE(obj.contains("macData"), !expected.isEmpty());
        QCOMPARE(obj.value("macData").toString(), expected);
    }

    void uplinkLines_data()
    {
        QTest::addColumn<SDbFullPacketInfo>("packet");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("color");

        // The gateway identifier is stored in lower case and printed in upper case.
        const QString head = QStringLiteral(">> GW-AA555A0000000101:");
        // Shared middle part for records with spreading factor 7: 868100000 Hz is printed as
        // 868.1, and the factor is padded to two characters. The trailing space belongs to the
        // layout.
        const QString mid = QStringLiteral(" | 0102030405060708 | ") + fixedTime + QStringLiteral(" | 868.1 | SF 7 ");

        SDbFullPacketInfo up = dataUplink();
        // The line gives the size of the payload, not its bytes: deadbeef appears as [4].
        QTest::newRow("uplink") << up
                                << head + "UNCONF_UP  " + mid + "| RSSI: -57 |   9.5  | CNT:   42 | PORT: 3 | [4]"
                                << 2;

        SDbFullPacketInfo mac = dataUplink();
        mac.mType = 4;
        mac.macData.append(QByteArray::fromHex("0203"));
        // The +M mark takes the place of padding: CONF_UP filled to nine characters plus +M is as
        // wide as UNCONF_UP with two spaces, so the columns stay aligned. The size of the MAC
        // bytes follows at the end.
        QTest::newRow("confirmed with MAC") << mac
                                            << head + "CONF_UP  +M" + mid +
                                                   "| RSSI: -57 |   9.5  | CNT:   42 | PORT: 3 | [4] | M [2]"
                                            << 2;

        SDbFullPacketInfo repeated = dataUplink();
        // The repetition flag lives in the session, not in the packet. It replaces the payload
        // size with a notice and changes the color, while counter and port stay.
        repeated.session.fcntRepeated = true;
        QTest::newRow("repeated uplink")
            << repeated << head + "UNCONF_UP  " + mid + "| RSSI: -57 |   9.5  | CNT:   42 | PORT: 3 | REPETITION PACKET"
            << 1;

        SDbFullPacketInfo join = dataUplink();
        join.mType = 0;
        join.joinVerdict = LR::LRJoinVerdict_unknownDevice;
        // Printed as four hexadecimal digits: 171 is 0xab and appears as 0x00ab. For a join
        // request the verdict and this value stand where counter, port and size would be.
        join.devNonce = 171;
        QTest::newRow("refused join") << join
                                      << head + "JOIN_REQ   " + mid +
                                             "| RSSI: -57 |   9.5  | UNKNOWN DEVICE | DEVNONCE=0x00ab"
                                      << 14;

        SDbFullPacketInfo accept = dataUplink();
        accept.mType = 1;
        accept.direction = 1;
        accept.packetStatus = QStringLiteral("SUCCESS");
        accept.joinVerdict = LR::LRJoinVerdict_validated;
        // As a downlink, the accept shows no RSSI or SNR, and the verdict closes the line. The two
        // spaces before the bar are real: one ends mid, the other starts the added text.
        QTest::newRow("join accept") << accept << head + "JOIN_ACC   " + mid + " | VALIDATED" << 11;

        SDbFullPacketInfo down = dataUplink();
        down.mType = 3;
        down.direction = 1;
        down.packetStatus = QStringLiteral("SUCCESS");
        // A status of SUCCESS is not printed; it lets counter, port and size through.
        QTest::newRow("downlink") << down << head + "UNCONF_DW  " + mid + " | CNT:   42 | PORT: 3 | [4]" << 5;

        SDbFullPacketInfo failed = down;
        // Any text other than SUCCESS takes the place of counter, port and size, and it is printed
        // as it stands, brackets included.
        failed.packetStatus = QStringLiteral("LATENCY_ERR [RX2]");
        QTest::newRow("failed downlink") << failed << head + "UNCONF_DW  " + mid + " | LATENCY_ERR [RX2]" << 4;

        SDbFullPacketInfo unknown = dataUplink();
        // A kind without a name still gets the complete uplink tail. mid cannot be reused here,
        // since the factor has two digits and the kind column is one character narrower.
        unknown.mType = 7;
        unknown.sf = 12;
        QTest::newRow("unknown kind")
            << unknown
            << head + "UNKNOWN    | 0102030405060708 | " + fixedTime +
                   " | 868.1 | SF12 | RSSI: -57 |   9.5  | CNT:   42 | PORT: 3 | [4]"
            << 2;
    }

    void uplinkLines()
    {
        QFETCH(SDbFullPacketInfo, packet);
        QFETCH(QString, text);
        QFETCH(int, color);
        const CONS::SConsoleMsg msg = packet.uplinkLine();
        QCOMPARE(msg.text, text);
        QCOMPARE(msg.color, color);
        // The level is the same for all kinds, so it is fixed here and not a column of the table.
        QCOMPARE(msg.level, 1);
    }

    void gatewayLine()
    {
        SDbFullPacketInfo p = dataUplink();
        // This form is more compact than uplinkLine: no space after the opening arrows, a
        // shortened kind, and the caller's text in place of the radio values.
        CONS::SConsoleMsg msg = p.gatewayLine(QStringLiteral("NO_VACANT_GW"));
        QCOMPARE(msg.text, QStringLiteral(">>GW-AA555A0000000101:UNCONF   | 0102030405060708 | ") + fixedTime +
                               QStringLiteral(" | NO_VACANT_GW |<<"));
        QCOMPARE(msg.color, 4);
        QCOMPARE(msg.level, 1);

        p.mType = 4;
        p.macData.append(QByteArray(1, '\x02'));
        QVERIFY(p.gatewayLine(QStringLiteral("X")).text.startsWith(QStringLiteral(">>GW-AA555A0000000101:CONFRM+M | ")));
        // mType 3 is a downlink kind, for which this line has no short name, so it falls back to
        // UNCKNW. The MAC byte appended above is still in the record, which is why +M remains.
        p.mType = 3;
        QVERIFY(p.gatewayLine(QStringLiteral("X")).text.contains(QStringLiteral(":UNCKNW+M | ")));
    }

    void rxLine()
    {
        SDbFullPacketInfo p = dataUplink();
        const CONS::SConsoleMsg msg = p.rxLine(UPLINK_ERROR_INVALID_FCNT_SIZE, QByteArray::fromHex("40a1b2"));
        // The time is matched by its shape only, so this test does not tie it to the record's ts.
        // The SNR column is narrower than in uplinkLine, and the raw bytes come out as hex before
        // the reason.
        const QRegularExpression re(QStringLiteral(
            R"(^>> AA555A0000000101 \| 0102030405060708 \| \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| 868\.1 \| SF 7 \| RSSI: -57 \|  9\.5 \| 40a1b2 - INVALID_FCNT_SIZE$)"));
        QVERIFY2(re.match(msg.text).hasMatch(), qPrintable(msg.text));
        QCOMPARE(msg.color, 4);
        QCOMPARE(msg.level, 1);

        // Without a device identifier its whole column disappears, so the time follows the gateway
        // directly; 20 is the start of the year.
        p.session.devEui.clear();
        QVERIFY(p.rxLine(QString(), QByteArray()).text.startsWith(QStringLiteral(">> AA555A0000000101 | 20")));
    }

    void resetKeepsSession()
    {
        SDbFullPacketInfo p = dataUplink();
        // The fields set from here on differ from their reset values or must survive, so that each
        // effect of the reset can be seen.
        p.session.fcntRepeated = true;
        p.session.fcntUp = 41;
        p.joinVerdict = LR::LRJoinVerdict_validated;
        p.timeRx = 77;
        p.macData.append(QByteArray::fromHex("0506"));
        p.macRows.append(SDbQueuedMacCommand{1, QByteArray("x")});
        p.forceGwId = QStringLiteral("GW");
        p.resetToDefaults();

        QCOMPARE(p.session.devEui, QByteArray::fromHex("0102030405060708"));
        QCOMPARE(p.session.fcntUp, 41u);
        // The repetition flag is the exception within the session: it describes one packet,
        // whereas the identifier and the counter belong to the device and stay.
        QVERIFY(!p.session.fcntRepeated);
        QCOMPARE(p.packetStatus, QStringLiteral("SUCCESS"));
        // A reset record is not equal to a new one: the verdict becomes unknownDevice here, while
        // the last check shows commonError for a fresh record. timeRx also keeps its value.
        QCOMPARE(p.joinVerdict, LR::LRJoinVerdict_unknownDevice);
        QCOMPARE(p.timeRx, 77);
        QCOMPARE(p.sf, 12);
        QCOMPARE(p.mType, 6);
        // Clearing touches only the flag and the size, so code that reads the bytes must look at
        // these first.
        QVERIFY(!p.macData.hasData);
        QCOMPARE(p.macData.size, 0);
        QCOMPARE(p.macData.data[0], 0x05);  // the bytes themselves stay
        QVERIFY(p.data.isEmpty() && p.gatewayId.isEmpty() && p.macRows.isEmpty() && p.forceGwId.isEmpty());
        QCOMPARE(SDbFullPacketInfo().joinVerdict, LR::LRJoinVerdict_commonError);
    }

    void qualitySampleFromPacket()
    {
        SDbFullPacketInfo p = dataUplink();
        // Chosen to differ from the fcnt of 42, so that the check of pnum shows which counter the
        // sample takes.
        p.session.fcntUp = 1000;
        const SDeviceGwQualityInfo q(p);
        QCOMPARE(q.devEui, QStringLiteral("0102030405060708"));
        QCOMPARE(q.gatewayId, p.gatewayId);
        QCOMPARE(q.rssi, -57);
        QCOMPARE(q.snr, 9.5);
        QCOMPARE(q.ts, fixedTs);
        QCOMPARE(q.pnum, 1000u);
        // An empty sample starts from weak values instead of 0, since an SNR of 0 would count as
        // good in the ranking tested below.
        const SDeviceGwQualityInfo d;
        QCOMPARE(d.rssi, -120);
        QCOMPARE(d.snr, -20.7);
    }

    void statisticRecord()
    {
        SDeviceGwStatisticRecord r;
        // The first add fixes the uplink number of the record; later adds must carry the same
        // number and a new gateway.
        QVERIFY(r.add(7, QStringLiteral("A"), 5.5));
        QVERIFY(!r.add(7, QStringLiteral("A"), 1.0));  // listed already
        QVERIFY(!r.add(8, QStringLiteral("B"), 1.0));  // another uplink
        // Succeeds only because the refused add for uplink 8 left neither its number nor gateway B
        // behind.
        QVERIFY(r.add(7, QStringLiteral("B"), -3.0));
        QCOMPARE(r.joinGwList(), QStringLiteral("A+B"));
        // Values have one decimal and are joined with a plus sign, so a negative one gives the
        // pair +-. Splitting at the plus keeps the minus with its number.
        QCOMPARE(r.joinValueList(), QStringLiteral("5.5+-3.0"));

        const SDeviceGwStatisticRecord back(r.joinGwList(), r.joinValueList(), 7);
        QVERIFY(back.isFilled());
        QCOMPARE(back.gwList, r.gwList);
        QCOMPARE(back.snrList, r.snrList);
        QCOMPARE(back.pnum, 7u);

        // Splitting an empty text yields one empty part, so both lists have one entry and the
        // counts agree. The record then counts as filled, with an unnamed gateway at 0.0.
        const SDeviceGwStatisticRecord empty(QString(), QString(), 0);
        QVERIFY(empty.filled);
        QCOMPARE(empty.gwList, QStringList{QString()});
        QCOMPARE(empty.snrList, QList<double>{0.0});

        // Two gateways against one value cannot be paired, so the record stays empty instead of
        // keeping the part that fits.
        const SDeviceGwStatisticRecord mismatch(QStringLiteral("A+B"), QStringLiteral("1.0"), 3);
        QVERIFY(!mismatch.filled);
        QVERIFY(mismatch.gwList.isEmpty());
    }

    void threeUplinksStored()
    {
        CDeviceGwStatisticV2 s(QStringLiteral("0102030405060708"));
        QVERIFY(s.pprev.addAll(10, {"GW1", "GW2"}, {4.0, -7.5}));
        QVERIFY(s.prev.addAll(11, {"GW2"}, {-1.5}));
        QVERIFY(s.cur.addAll(12, {"GW1", "GW3"}, {6.0, -12.0}));
        // The order is fixed: oldest uplink, previous, current, each as gateways, values and
        // number, then the time passed in.
        QCOMPARE(s.toSqlValues(1700000000000),
                 QStringLiteral("( '0102030405060708', 'GW1+GW2', '4.0+-7.5', 10, 'GW2', '-1.5', 11, "
                                "'GW1+GW3', '6.0+-12.0', 12, 1700000000000 )"));

        // Read back from its stored form, the statistic ranks the same way.
        CDeviceGwStatisticV2 back(s.devEui);
        back.pprev = SDeviceGwStatisticRecord(QStringLiteral("GW1+GW2"), QStringLiteral("4.0+-7.5"), 10);
        back.prev = SDeviceGwStatisticRecord(QStringLiteral("GW2"), QStringLiteral("-1.5"), 11);
        back.cur = SDeviceGwStatisticRecord(QStringLiteral("GW1+GW3"), QStringLiteral("6.0+-12.0"), 12);
        // Averages: GW1 5.0, GW2 -4.5, GW3 -12.0
        const auto ranked = back.rankGateways();
        // The average covers only the uplinks that a gateway received: GW2 has (-7.5 - 1.5) / 2 =
        // -4.5 and is poor. Dividing by all three uplinks would give -3.0 and make it good.
        QCOMPARE(ranked.first, QStringList{"GW1"});
        QCOMPARE(ranked.second, (QStringList{"GW2", "GW3"}));

        // Uplinks not yet received are written as empty texts and number 0, so a statistic can be
        // stored from its first uplink on.
        CDeviceGwStatisticV2 onlyCur(QStringLiteral("AB"));
        onlyCur.cur.add(1, QStringLiteral("G"), 1.0);
        QVERIFY(onlyCur.toSqlValues(5).startsWith(QStringLiteral("( 'AB', '', '', 0, '', '', 0, 'G', '1.0', 1, 5 )")));
    }

    void ranking_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QList<double>>("snr");  // one uplink per entry
        QTest::addColumn<QStringList>("good");
        QTest::addColumn<QStringList>("poor");
        // The average is (-3 - 5 - 4) / 3 = -4.0, which still counts as poor; the next row shows
        // -3.9 as good.
        QTest::newRow("one gateway at the limit")
            << QStringList{"G", "G", "G"} << QList<double>{-3.0, -5.0, -4.0} << QStringList{} << QStringList{"G"};
        QTest::newRow("one gateway above") << QStringList{"G"} << QList<double>{-3.9} << QStringList{"G"}
                                           << QStringList{};
        // B is added first, yet A leads at the same average, so the result does not depend on the
        // order of arrival.
        QTest::newRow("ties keep identifier order") << QStringList{"B", "A", "C"} << QList<double>{2.0, 2.0, -6.0}
                                                    << QStringList{"A", "B"} << QStringList{"C"};
        QTest::newRow("highest first") << QStringList{"A", "B", "C"} << QList<double>{-4.0, 8.0, 1.0}
                                       << QStringList{"B", "C"} << QStringList{"A"};
        QTest::newRow("none") << QStringList{} << QList<double>{} << QStringList{} << QStringList{};
    }

    void ranking()
    {
        QFETCH(QStringList, ids);
        QFETCH(QList<double>, snr);
        QFETCH(QStringList, good);
        QFETCH(QStringList, poor);
        CDeviceGwStatisticV2 s(QStringLiteral("D"));
        // Oldest first. A row that repeats a gateway may have at most three entries, because the
        // entry's index selects the record.
        SDeviceGwStatisticRecord *records[] = {&s.pprev, &s.prev, &s.cur};
        for (qsizetype i = 0; i < ids.size(); ++i) {
            // Same gateway: one record per uplink; different gateways share the current one.
            SDeviceGwStatisticRecord *r = ids.count(ids.at(i)) > 1 ? records[i] : &s.cur;
            // Entries that share the current record all use number 0, since a record refuses a
            // second uplink number; entries with a record of their own use their index.
            QVERIFY(r->add(static_cast<int>(ids.count(ids.at(i)) > 1 ? i : 0), ids.at(i), snr.at(i)));
        }
        const auto ranked = s.rankGateways();
        QCOMPARE(ranked.first, good);
        QCOMPARE(ranked.second, poor);
    }

    void jsonHelpers()
    {
        bool ok = false;
        QString err;
        QJsonDocument doc = JSON_COMM::jsonDocFromString(QStringLiteral("{bad"), ok, &err);
        QVERIFY(!ok);
        QVERIFY(doc.isNull());
        QVERIFY2(err.startsWith(QStringLiteral("{JSON_COMM::jsonDocFromString} Error while JSON string parsing[")),
                 qPrintable(err));
        QVERIFY(err.endsWith(QStringLiteral("], JSON[{bad] ")));

        // Messages are appended, so the text already present must survive. A failure in
        // jsonObjFromString leaves two parts: the inner parser's message, then its own.
        err = QStringLiteral("prev;");
        QJsonObject obj = JSON_COMM::jsonObjFromString(QStringLiteral("not json"), ok, &err);
        QVERIFY(!ok);
        QVERIFY(obj.isEmpty());
        QVERIFY(err.startsWith(QStringLiteral("prev;{JSON_COMM::jsonDocFromString}")));
        QVERIFY(err.endsWith(QStringLiteral("], JSON[not json] {JSON_COMM::jsonObjFromString} Invalid parsing!")));

        err.clear();
        // An array is valid JSON, so ok stays true although no object comes back. Only the message
        // tells this case from an empty object.
        obj = JSON_COMM::jsonObjFromString(QStringLiteral("[1,2]"), ok, &err);
        QVERIFY(ok);
        QVERIFY(obj.isEmpty());
        QCOMPARE(err, QStringLiteral("{JSON_COMM::jsonObjFromString} JsonDoc is not object!"));

        obj = JSON_COMM::jsonObjFromString(QStringLiteral("{\"cmd\":\"x\",\"n\":null,\"f\":false,\"s\":\"\"}"), ok);
        QVERIFY(ok);
        // A key is valid when it exists and is not null; false and an empty string count as
        // values.
        QVERIFY(JSON_COMM::isKeyValid(obj, QStringLiteral("f")));
        QVERIFY(JSON_COMM::isKeyValid(obj, QStringLiteral("s")));
        QVERIFY(!JSON_COMM::isKeyValid(obj, QStringLiteral("n")));
        QVERIFY(!JSON_COMM::isKeyValid(obj, QStringLiteral("absent")));

        err.clear();
        // An empty list of required keys is met by any object and leaves the message untouched.
        QVERIFY(JSON_COMM::isRequiredFieldsValid(obj, {}, &err));
        const QJsonObject onlyCmd{{"cmd", "ping_req"}};
        QVERIFY(!JSON_COMM::isRequiredFieldsValid(onlyCmd, {"cmd", "uuid"}, &err));
        QCOMPARE(err, QStringLiteral(
                          "{JSON_COMM::isRequiredFieldsValid} invalid required keys! Required[cmd, uuid], present[cmd]!"));

        const QJsonObject nested{{"a", QJsonObject{{"b", QJsonArray{1, "x y"}}}}};
        QCOMPARE(JSON_COMM::jsonObjToString(nested), QStringLiteral("{\"a\":{\"b\":[1,\"x y\"]}}"));
        // The bytes are UTF-8: the Cyrillic letter becomes d0 b6 and is not written as an escape
        // sequence.
        QCOMPARE(JSON_COMM::jsonObjToByteArray(QJsonObject{{"k", QStringLiteral("ж")}}),
                 QByteArray("{\"k\":\"\xd0\xb6\"}"));
    }

    void lockedContainerAcrossThreads()
    {
        CLockedContainer<QMap, QString, QPointer<QObject>> map;
        QCOMPARE(map.keys(), QList<QString>{});
        // A missing key yields a default-made value, here a null pointer, for value as well as for
        // take.
        QVERIFY(map.value(QStringLiteral("x")).isNull());
        QVERIFY(map.take(QStringLiteral("x")).isNull());

        auto *watched = new QObject;
        map.insert(QStringLiteral("w"), watched);
        const QList<QPointer<QObject>> copies = map.values();
        delete watched;
        QVERIFY(copies.first().isNull());  // the copy follows its object
        // Null here does not mean that the key was missing: the entry outlived its object, and
        // take removes it, as the next check confirms.
        QVERIFY(map.take(QStringLiteral("w")).isNull());
        QVERIFY(map.keys().isEmpty());

        // Writers and readers in several threads: every reader sees consistent copies.
        CLockedContainer<QHash, int, int> hash;
        // Workers only raise this flag; the test thread checks it once they have ended.
        std::atomic<bool> inconsistent{false};
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back(QThread::create([&hash, &inconsistent, t]() {
                for (int i = 0; i < 2000; ++i) {
                    // Each thread has its own range, 0 to 1999, 10000 to 11999 and so on, so it
                    // knows exactly what its keys must hold while the others change the same
                    // container.
                    const int key = t * 10000 + i;
                    hash.insert(key, key * 2);
                    if (hash.value(key) != key * 2)
                        inconsistent = true;
                    if (!hash.keys().contains(key))
                        inconsistent = true;
                    // Half of the entries are taken out again, so removals also run alongside the
                    // other threads' reads. This leaves 1000 keys per thread.
                    if (i % 2 == 0 && hash.take(key) != key * 2)
                        inconsistent = true;
                }
            }));
            threads.back()->start();
        }
        // The threads use hash and the flag by reference, so they must end before the totals are
        // checked and the locals go away.
        for (auto &thread : threads)
            QVERIFY(thread->wait(10000));
        QVERIFY(!inconsistent);
        QCOMPARE(hash.keys().size(), 4 * 1000);
        // Twice an odd number leaves 2 when divided by 4: key 10001 gives 20002. A leftover even
        // key such as 10002 would give 20004 and leave 0.
        for (int value : hash.values())
            QVERIFY(value % 4 == 2);  // only odd keys remain, each with its own double
    }
};

QTEST_GUILESS_MAIN(TestCommon)
#include "tst_shared_records.moc"
