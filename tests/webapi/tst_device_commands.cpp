// Device registry commands end to end on a running server (SQLite, PostgreSQL, MariaDB): devices
// registered, changed, listed and removed over WebSocket, with the radio side following: uplinks
// and join requests sent as real UDP datagrams, frames built with OpenSSL.
#include "../lorawan/class_a_frames.h"
#include "api_backend.h"
#include "support/gateway_simulator.h"

#include <QSet>

using namespace ZTEST;

namespace {

// The same pair is sent in abpDevice() and used by dataUplink() to build the frames, so what the
// server has stored must fit what the simulated device sends.
const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray appKey = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
// Has to agree with the "708DF09B58EA09A2" text in the OTAA registration, because the join request
// carries these bytes.
const QByteArray appEui = QByteArray::fromHex("708DF09B58EA09A2");
const QByteArray gwEui = QByteArray::fromHex("AA555A00000000C7");

// The address travels as a JSON number, not as hex text: 0x26011D01 is sent as 637607169. A double
// holds each 32-bit value exactly, so nothing is lost on the way.
QJsonObject abpDevice(const QString &eui, uint32_t addr)
{
    return QJsonObject{{"devEui", eui},
                       {"ABP", QJsonObject{{"devAddress", double(addr)},
                                           {"appsKey", QString::fromLatin1(abpKeys.app.toHex())},
                                           {"nwksKey", QString::fromLatin1(abpKeys.nwk.toHex())}}}};
}

// Channel i takes bit i-1, so 0x0007 turns on channel1En to channel3En and writes the other
// thirteen as false. All 16 names are present each time; malformedRecords() takes one away to get
// a refusal.
QJsonObject channelMask(uint16_t mask)
{
    QJsonObject o;
    for (int i = 1; i <= 16; ++i)
        o.insert(QStringLiteral("channel%1En").arg(i), ((mask >> (i - 1)) & 1) != 0);
    return o;
}

QJsonObject request(const QJsonArray &devices)
{
    return QJsonObject{{"cmd", "manage_devices_req"}, {"devices_list", devices}};
}

// Flattens each entry to "<devEui> <status>" and keeps the order of the answer, so a comparison
// checks the order too. An entry with no EUI text starts with a space, as in " invalidDevEui".
QStringList statusesOf(const QJsonObject &answer)
{
    QStringList out;
    for (const QJsonValue &v : answer.value("device_add_status").toArray())
        out << v.toObject().value("devEui").toString() + QLatin1Char(' ') + v.toObject().value("status").toString();
    return out;
}

// The match is case-sensitive, so finding a device also proves that the server writes its EUI in
// upper case. A device that is not listed gives an empty object.
QJsonObject deviceOf(const QJsonObject &answer, const QString &eui)
{
    for (const QJsonValue &v : answer.value("devices_list").toArray()) {
        if (v.toObject().value("devEui").toString() == eui)
            return v.toObject();
    }
    return QJsonObject();
}

// Picks out the message a session gets when its device list changes. It comes without a request
// from that session, so the tests wait for it with this predicate instead of b.ask().
bool isAlter(const QJsonObject &o)
{
    return o.value("cmd").toString() == QLatin1String("alter_user_resp");
}

// Ignores order and letter case, for lists where neither matters. Repeated entries collapse into
// one, so a duplicate would not be noticed here.
QSet<QString> textSet(const QJsonArray &a)
{
    QSet<QString> s;
    for (const QJsonValue &v : a)
        s.insert(v.toString().toUpper());
    return s;
}

}  // namespace

// Each slot runs once per backend row, with a server of its own that lives as long as the local
// CApiBackend. setUp() must come first in a slot: it fills gw and root, which the helpers and the
// rest of the slot use without checking.
class TestDeviceCommands : public QObject
{
    Q_OBJECT
private slots:
    void registerAndRadio_data() { apiBackendRows(); }
    void registerAndRadio();
    void channelMaskAndClassC_data() { apiBackendRows(); }
    void channelMaskAndClassC();
    void selectedUsersAndRemoval_data() { apiBackendRows(); }
    void selectedUsersAndRemoval();
    void malformedRecords_data() { apiBackendRows(); }
    void malformedRecords();

private:
    // Server, registered gateway online, root logged in: "" when all went well, null when the
    // backend's test server is not there, else the step that failed.
    QString setUp(CApiBackend &b, const QString &backend);
    // A member, not a local of the slot, so that uplink() can reach it; setUp() replaces it for
    // each row.
    std::unique_ptr<CGatewaySimulator> gw;
    std::unique_ptr<CTestWsClient> root;
    // Counts what came from the device. A join request is stored here as well, so an OTAA device
    // has two rows after its first data frame.
    int rawRows(CApiBackend &b, const QString &eui)
    {
        return b.value("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=0", {eui}).toInt();
    }
    // The device's queue as "<port> <data>", ordered.
    QStringList queued(CApiBackend &b, const QString &eui)
    {
        QStringList out;
        // The query sets no order, so the rows are sorted as text below. Data is lower-cased,
        // which lets the tests compare against plain literals whatever case is stored.
        for (const QVariantList &row : b.query("SELECT port, data FROM queuetransmit WHERE deveui=?", {eui}))
            out << row.at(0).toString() + QLatin1Char(' ') + QString::fromLatin1(row.at(1).toByteArray()).toLower();
        out.sort();
        return out;
    }
    // Sends one frame in one PUSH_DATA and returns without waiting for anything. Callers poll the
    // database or the gateway to see the effect.
    void uplink(const QByteArray &phy)
    {
        gw->sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 6.0, 5000000, 868.1, 7)}));
    }
};

QString TestDeviceCommands::setUp(CApiBackend &b, const QString &backend)
{
    // The previous row's client and gateway belong to a server that has already ended, so they go
    // before the next one starts.
    root.reset();
    gw.reset();
    // SQLite needs no outside server. For the other two a missing test server returns a null
    // string, which the slots turn into a skip instead of a failure.
    if (backend != QLatin1String("sqlite") &&
        !server(backend == QLatin1String("postgres") ? QStringLiteral("POSTGRESQL") : QStringLiteral("MYSQL")).available())
        return QString();
    if (!b.start(backend))
        return QStringLiteral("the server did not start: ") + b.ws.output().right(2000);
    // The gateway goes straight into the database, with its EUI as upper-case hex, before it sends
    // its first datagram.
    if (!b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {QString::fromLatin1(gwEui.toHex().toUpper())}))
        return QStringLiteral("the gateway was not registered");
    gw = std::make_unique<CGatewaySimulator>(gwEui, b.udpPort);
    // PULL_DATA opens the way for downlinks to the gateway, and its acknowledgement repeats the
    // token, so an answer to something else does not count.
    const uint16_t token = gw->sendPullData();
    if (!gw->waitFor(CGatewaySimulator::PullAck, token))
        return QStringLiteral("PULL_DATA not acknowledged");
    // The server measures a new gateway with a probe downlink; its TX_ACK brings it online.
    CGatewaySimulator::SDatagram probe;
    // A missing probe is not treated as an error here. When one comes, the TX_ACK must carry the
    // token of that same PULL_RESP.
    if (gw->waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe))
        gw->sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), probe.token);
    // Takes leftover datagrams off the socket, so that a later wait for a PULL_RESP does not pick
    // up one from this start phase.
    gw->drain(200);
    root = b.client("root", "s3cret");
    // An empty literal is not null, which is how callers tell success from a backend that is not
    // available.
    return root ? QStringLiteral("") : QStringLiteral("root did not log in");
}

// Takes one ABP and one OTAA device from registration through radio traffic to the device lists.
// The steps build on each other: the lists at the end show the rename, the frame counter and the
// join made earlier.
void TestDeviceCommands::registerAndRadio()
{
    QFETCH(QString, backend);
    CApiBackend b;
    const QString failed = setUp(b, backend);
    // Must come before the isEmpty() check. A null string is also empty, so the slot would
    // otherwise run on without a server.
    if (failed.isNull())
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    const uint32_t addr = 0x26011D01;
    // Sent in lower case, while the answer below names the device 00000000000000D1.
    QJsonObject abp = abpDevice("00000000000000d1", addr);
    abp.insert("devName", "abp one");
    abp.insert("class", "CLASS_A");
    const QJsonObject otaa{{"devEui", "00000000000000D2"},
                           {"devName", "otaa two"},
                           {"OTAA", QJsonObject{{"appEui", "708DF09B58EA09A2"}, {"appKey", QString::fromLatin1(appKey.toHex())}}}};
    // Two good records among five bad ones. Each bad one fails for its own reason, and "status" is
    // still true for the whole answer because refusals are given per device.
    const QJsonObject first = b.ask(*root,
                                    request({abp, otaa, QJsonObject{{"devName", "no eui"}},
                                             QJsonObject{{"devEui", "00000000000000d"}, {"devName", "short"}},
                                             QJsonObject{{"devEui", "00000000000000D3"}, {"class", "CLASS_B"}},
                                             QJsonObject{{"devEui", "00000000000000D4"}},
                                             QJsonObject{{"devEui", "00000000000000D5"}, {"delayRx1", -1}}}),
                                    "manage_devices_resp");
    QVERIFY2(first.value("status").toBool(), qPrintable(b.ws.output().right(2000)));
    // Refusals first, in request order, then the database's results.
    QCOMPARE(statusesOf(first), (QStringList{" invalidDevEui", "00000000000000D invalidDevEui",
                                            "00000000000000D3 unsupportClass", "00000000000000D4 emptyDataForUpdate",
                                            "00000000000000D5 invalidDelay", "00000000000000D1 added",
                                            "00000000000000D2 added"}));

    // Repeats the stored registration of D1, while D6 asks for the address D1 already has. The two
    // get different statuses.
    QJsonObject again = abpDevice("00000000000000D1", addr);
    QJsonObject sameAddress = abpDevice("00000000000000D6", addr);
    const QJsonObject second =
        b.ask(*root,
              request({again, sameAddress, QJsonObject{{"devEui", "00000000000000D1"}, {"devName", "abp renamed"}},
                       QJsonObject{{"devEui", "00000000000000D1"}, {"devName", "abp renamed"}}}),
              "manage_devices_resp");
    // The two equal rename records show that a request is worked through in order: the first
    // changes the name, and the second then finds nothing left to change.
    QCOMPARE(statusesOf(second), (QStringList{"00000000000000D1 abpReginfoAlreadyExist", "00000000000000D6 repetitionDevAddr",
                                             "00000000000000D1 updated", "00000000000000D1 nothingToUpdate"}));

    // The registered ABP device's uplink is accepted by the radio side.
    uplink(dataUplink(0x40, addr, 0x00, 1, 2, QByteArray("hello"), abpKeys));
    // The datagram is handled on the server's own time, so the row is polled for up to 8 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(rawRows(b, "00000000000000D1"), 1, 8000);

    // The OTAA device joins.
    const uint16_t devNonce = 0x1234;
    // The nonce is kept in a variable because readJoinAccept() needs the same value to derive the
    // session keys.
    uplink(joinRequest(appEui, QByteArray::fromHex("00000000000000D2"), devNonce, appKey));
    CGatewaySimulator::SDatagram resp;
    // The join accept comes back as a downlink in a PULL_RESP, with the frame in base64 under
    // txpk.data.
    QVERIFY2(gw->waitFor(CGatewaySimulator::PullResp, -1, 8000, &resp), qPrintable(b.ws.output().right(2000)));
    const QByteArray phy =
        QByteArray::fromBase64(QJsonDocument::fromJson(resp.body).object().value("txpk").toObject().value("data").toString().toLatin1());
    // A correct MIC shows that the server answered with this device's own appKey. The address and
    // keys read here are used for its first data frame.
    const SJoinAccept accept = readJoinAccept(phy, appKey, devNonce);
    QVERIFY(accept.micOk);
    gw->sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), resp.token);
    // The data frame below carries this address, so it is sent only once the device's row holds
    // it.
    QTRY_COMPARE_WITH_TIMEOUT(b.value("SELECT devaddrotaa FROM devices WHERE deveui='00000000000000D2'").toUInt(),
                              accept.devAddr, 8000);
    uplink(dataUplink(0x40, accept.devAddr, 0x00, 1, 3, QByteArray("joined"), accept.keys));
    QTRY_COMPARE_WITH_TIMEOUT(rawRows(b, "00000000000000D2"), 2, 8000);  // the join request and the data

    // The full list and the short one.
    const QJsonObject full = b.ask(*root, jsonObj(R"({"cmd":"get_devices_req"})"), "get_devices_resp");
    QCOMPARE(full.value("status").toBool(), true);
    const QJsonObject d1 = deviceOf(full, "00000000000000D1");
    QCOMPARE(d1.value("devName").toString(), QStringLiteral("abp renamed"));
    // Compares the whole object, so an extra or missing member fails as well. The keys must come
    // back as the lower-case hex that was sent.
    QCOMPARE(d1.value("ABP").toObject(),
             (QJsonObject{{"devAddress", double(addr)},
                          {"appsKey", QString::fromLatin1(abpKeys.app.toHex())},
                          {"nwksKey", QString::fromLatin1(abpKeys.nwk.toHex())}}));
    QVERIFY(!d1.contains("OTAA"));
    QCOMPARE(d1.value("class").toString(), QStringLiteral("CLASS_A"));
    // Comes from the one uplink sent above: the full list shows radio state next to the settings.
    QCOMPARE(d1.value("fcnt_up").toInt(), 1);
    // No mask was sent at registration, yet the list gives all 16 channels.
    QCOMPARE(d1.value("channelMask").toObject().size(), 16);
    const QJsonObject d2 = deviceOf(full, "00000000000000D2");
    QCOMPARE(d2.value("OTAA").toObject().value("appEui").toString(), QStringLiteral("708DF09B58EA09A2"));
    QCOMPARE(d2.value("OTAA").toObject().value("appKey").toString(), QString::fromLatin1(appKey.toHex()));
    // The time of the join cannot be known in advance, so the check is only that one was recorded.
    QVERIFY(d2.value("OTAA").toObject().value("last_join_ts").toDouble() > 0);
    QCOMPARE(full.value("devices_list").toArray().size(), 2);

    const QJsonObject names = b.ask(*root, jsonObj(R"({"cmd":"get_devices_req","keyword":["no_reginfo"]})"), "get_devices_resp");
    // The comparison is exact: with "no_reginfo" any field beyond the EUI and the name would fail
    // it.
    QCOMPARE(deviceOf(names, "00000000000000D1"), jsonObj(R"({"devEui":"00000000000000D1","devName":"abp renamed"})"));
    QCOMPARE(deviceOf(names, "00000000000000D2"), jsonObj(R"({"devEui":"00000000000000D2","devName":"otaa two"})"));
    // The filter is in lower case and the registered appEui in upper case. The ABP device has no
    // appEui, so one of the two devices is left.
    const QJsonObject filtered = b.ask(
        *root, jsonObj(R"({"cmd":"get_devices_req","select":{"appEui_list":["70b3d57ed0000001"]}})"), "get_devices_resp");
    QCOMPARE(filtered.value("devices_list").toArray().size(), 1);
    QVERIFY(!deviceOf(filtered, "00000000000000D2").isEmpty());
}

// Follows the device's downlink queue through three changes: a new mask, the same mask again, and
// a switch to class C together with another mask. The first two must leave the user's own queued
// row alone, and the third must remove it.
void TestDeviceCommands::channelMaskAndClassC()
{
    QFETCH(QString, backend);
    CApiBackend b;
    const QString failed = setUp(b, backend);
    if (failed.isNull())
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QString eui = QStringLiteral("00000000000000E1");
    const uint32_t addr = 0x26011E01;
    QCOMPARE(statusesOf(b.ask(*root, request({abpDevice(eui, addr)}), "manage_devices_resp")), QStringList{eui + " added"});
    uplink(dataUplink(0x40, addr, 0x00, 1, 2, QByteArray("a"), abpKeys));
    QTRY_COMPARE_WITH_TIMEOUT(rawRows(b, eui), 1, 8000);

    // A changed channel mask queues its LinkADRReq on port 0: mask 0x0007, low byte first.
    QVERIFY(b.exec("INSERT INTO queuetransmit (deveui, timerx, data, port, ack) VALUES (?, ?, ?, ?, ?)",
                   {eui, 1000, QStringLiteral("aabb"), 5, 0}));
    const QJsonObject masked = b.ask(*root, request({QJsonObject{{"devEui", eui}, {"channelMask", channelMask(0x0007)}}}),
                                     "manage_devices_resp");
    QCOMPARE(statusesOf(masked), QStringList{eui + " updated"});
    // In the LinkADRReq bytes 03 is the command, 01 the data rate and power, 07 00 the mask and 01
    // the redundancy field. The "aabb" row on port 5 is still there, since a mask change alone
    // does not clear the queue.
    QTRY_COMPARE_WITH_TIMEOUT(queued(b, eui), (QStringList{"0 0301070001", "5 aabb"}), 5000);
    // The same mask again changes nothing and queues nothing.
    QCOMPARE(statusesOf(b.ask(*root, request({QJsonObject{{"devEui", eui}, {"channelMask", channelMask(0x0007)}}}),
                              "manage_devices_resp")),
             QStringList{eui + " nothingToUpdate"});
    QCOMPARE(queued(b, eui), (QStringList{"0 0301070001", "5 aabb"}));

    // A→C in the same request as a new mask: the old queue goes, the new LinkADRReq is queued, and
    // the uplink handler, told of the class change, sends it at once as a class C downlink.
    gw->drain(0);
    // Mask 0x00FF differs from the stored 0x0007; an unchanged mask would queue no command, and
    // there would be no downlink to wait for.
    const QJsonObject toC = b.ask(
        *root, request({QJsonObject{{"devEui", eui}, {"class", "CLASS_C"}, {"channelMask", channelMask(0x00FF)}}}),
        "manage_devices_resp");
    QCOMPARE(statusesOf(toC), QStringList{eui + " updated"});
    CGatewaySimulator::SDatagram resp;
    QVERIFY2(gw->waitFor(CGatewaySimulator::PullResp, -1, 8000, &resp), qPrintable(b.ws.output().right(3000)));
    const QJsonObject txpk = QJsonDocument::fromJson(resp.body).object().value("txpk").toObject();
    // A class C device listens all the time, so the downlink goes out at once and is not timed to
    // a receive window.
    QVERIFY(txpk.value("imme").toBool());
    const QByteArray phy = QByteArray::fromBase64(txpk.value("data").toString().toLatin1());
    // The device's address and the 5-byte command alone (as FOpts, or as FPort 0 payload): the old
    // row is gone.
    QVERIFY(phy.size() >= 9);
    // The address is in bytes 1 to 4, low byte first: 0x26011E01 is sent as 01 1E 01 26.
    QCOMPARE(uint32_t(uint8_t(phy.at(1))) | uint32_t(uint8_t(phy.at(2))) << 8 | uint32_t(uint8_t(phy.at(3))) << 16 |
                 uint32_t(uint8_t(phy.at(4))) << 24,
             addr);
    // The low four bits of the frame control byte give the length of the FOpts field.
    const int foptsLen = uint8_t(phy.at(5)) & 0x0F;
    // Header 1, address 4, control 1, counter 2, command 5 and MIC 4 make 17 bytes. As a payload
    // the command needs a port byte too, which makes 18, and that byte at index 8 must be 0. The
    // old two-byte row would give another size.
    QVERIFY2(foptsLen == 5 ? phy.size() == 1 + 4 + 1 + 2 + 5 + 4
                           : (foptsLen == 0 && phy.size() == 1 + 4 + 1 + 2 + 1 + 5 + 4 && phy.at(8) == 0),
             phy.toHex().constData());
    gw->sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), resp.token);
    // Once the gateway has confirmed the transmission, neither the sent command nor the old row
    // may remain.
    QTRY_COMPARE_WITH_TIMEOUT(queued(b, eui), QStringList{}, 8000);
    // CLASS_C is stored as the number 3.
    QCOMPARE(b.value("SELECT class FROM devices WHERE deveui=?", {eui}).toInt(), 3);
}

// Three users with different access work on the same devices at the same time. The order matters:
// users get their lists before the devices exist, and the sessions are open before the changes
// they must be told about.
void TestDeviceCommands::selectedUsersAndRemoval()
{
    QFETCH(QString, backend);
    CApiBackend b;
    const QString failed = setUp(b, backend);
    if (failed.isNull())
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    root->send(jsonObj(R"({"cmd":"manage_users_req","user_list":[
        {"login":"sel","password":"s","device_access":"SELECTED","devEui_list":["00000000000000f1"],
         "command_list":["get_devices","manage_devices","delete_devices"]},
        {"login":"full","password":"f","device_access":"FULL","command_list":["get_devices","manage_devices"]},
        {"login":"holder","password":"h","device_access":"SELECTED","devEui_list":["00000000000000F2"],
         "command_list":["get_devices"]}]})"));
    // Three password digests: a generous bound for slow (sanitizer) builds.
    QCOMPARE(root->waitForCmd("manage_users_resp", 30000).value("add_user_list").toArray().size(), 3);
    // F1 and F2 are registered by root, after "sel" and "holder" were given them in their lists.
    const uint32_t addrF1 = 0x26011F01, addrF2 = 0x26011F02;
    QCOMPARE(statusesOf(b.ask(*root, request({abpDevice("00000000000000F1", addrF1), abpDevice("00000000000000F2", addrF2)}),
                              "manage_devices_resp")),
             (QStringList{"00000000000000F1 added", "00000000000000F2 added"}));
    auto sel = b.client("sel", "s");
    auto full = b.client("full", "f");
    auto holder = b.client("holder", "h");
    // A failed login gives a null pointer, so this must pass before any of the sessions is used.
    QVERIFY(sel && full && holder);

    // A new device registered by a "SELECTED" user joins its list; a "FULL" user's list stays.
    const QJsonObject added = b.ask(
        *sel, request({QJsonObject{{"devEui", "00000000000000F3"}, {"OTAA", QJsonObject{{"appKey", QString::fromLatin1(appKey.toHex())}}}}}),
        "manage_devices_resp");
    QCOMPARE(statusesOf(added), QStringList{"00000000000000F3 added"});
    // The registration changes the user's own list, and the server tells the session about it in a
    // separate message after or beside the answer.
    const QJsonObject push = sel->waitFor(isAlter, 10000);
    QCOMPARE(push.value("login").toString(), QStringLiteral("sel"));
    // The new device is added to the list; F1, which was there before, must not be lost.
    QCOMPARE(textSet(push.value("devEui_list").toArray()), (QSet<QString>{"00000000000000F1", "00000000000000F3"}));
    QCOMPARE(b.ask(*full, request({abpDevice("00000000000000F4", 0x26011F04)}), "manage_devices_resp")
                 .value("device_add_status").toArray().at(0).toObject().value("status").toString(),
             QStringLiteral("added"));
    // That no message comes can only be shown by waiting for a while, here 1.5 seconds.
    QVERIFY(full->noneWithin(isAlter, 1500));

    // A registered device outside the list cannot be changed by the "SELECTED" user.
    QCOMPARE(statusesOf(b.ask(*sel, request({QJsonObject{{"devEui", "00000000000000F2"}, {"devName", "mine now"}}}),
                              "manage_devices_resp")),
             QStringList{"00000000000000F2 inaccessible_devEui"});
    // F2 was registered without a name, so an empty value proves the refused change was not
    // stored.
    QCOMPARE(b.value("SELECT devname FROM devices WHERE deveui='00000000000000F2'").toString(), QString());
    // It lists only its own devices, also when it names others.
    const QJsonObject own = b.ask(*sel, jsonObj(R"({"cmd":"get_devices_req"})"), "get_devices_resp");
    QSet<QString> listed;
    for (const QJsonValue &v : own.value("devices_list").toArray())
        listed.insert(v.toObject().value("devEui").toString());
    QCOMPARE(listed, (QSet<QString>{"00000000000000F1", "00000000000000F3"}));
    // Asking for a device outside the list is not an error: the answer is a success with an empty
    // list. The uuid is removed below to allow a comparison of the whole object.
    QJsonObject named = b.ask(*sel, jsonObj(R"({"cmd":"get_devices_req","select":{"devEui_list":["00000000000000F2"]}})"),
                              "get_devices_resp");
    named.remove("uuid");
    QCOMPARE(named, jsonObj(R"({"cmd":"get_devices_resp","status":true,"devices_list":[]})"));
    // Only accessible EUIs are removed; none left gives the error answer.
    QCOMPARE(b.ask(*sel, jsonObj(R"({"cmd":"delete_devices_req","devices_list":["00000000000000F2"]})"), "delete_devices_resp")
                 .value("err_string").toString(),
             QStringLiteral("empty_input_parameter_list"));

    // Everything stored for F2: packets and coverage (from an uplink), queue, attributes, binding.
    uplink(dataUplink(0x40, addrF2, 0x00, 1, 2, QByteArray("x"), abpKeys));
    // The rows must exist before the removal, or the zero counts further down would prove nothing.
    QTRY_COMPARE_WITH_TIMEOUT(rawRows(b, "00000000000000F2"), 1, 8000);
    QTRY_VERIFY_WITH_TIMEOUT(b.value("SELECT COUNT(*) FROM coveragemap WHERE deveui='00000000000000F2'").toInt() > 0, 8000);
    QVERIFY(b.exec("INSERT INTO queuetransmit (deveui, timerx, data, port, ack) VALUES ('00000000000000F2', 1, 'aa', 3, 0)"));
    QVERIFY(b.exec("INSERT INTO deviceattributes (deveui, attribute, value) VALUES ('00000000000000F2', 'site', 'roof')"));
    // Only "holder" has F2 in its list, so there is exactly one binding to remove.
    QCOMPARE(b.value("SELECT COUNT(*) FROM userdevices WHERE deveui='00000000000000F2'").toInt(), 1);
    // Drops what the session has received so far, so the message awaited after the removal is one
    // caused by it.
    holder->received().clear();

    // Mixes a stored device, written in lower case, with one that was never registered. Each gets
    // its own status, and the unknown one does not fail the request.
    const QJsonObject removed = b.ask(
        *root, jsonObj(R"({"cmd":"delete_devices_req","devices_list":["00000000000000f2","00000000000000FF"]})"),
        "delete_devices_resp");
    QCOMPARE(removed.value("status").toBool(), true);
    QCOMPARE(removed.value("device_delete_status").toArray(),
             QJsonDocument::fromJson(R"([{"devEui":"00000000000000F2","status":"deleted"},
                                         {"devEui":"00000000000000FF","status":"notFound"}])").array());
    // Counted at once, without polling: by the time the answer arrives, the rows must be gone from
    // each of these tables.
    for (const char *table : {"rawdata", "queuetransmit", "coveragemap", "deviceattributes", "userdevices", "devices"}) {
        QCOMPARE(b.value(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE deveui='00000000000000F2'").arg(QLatin1String(table)))
                     .toInt(),
                 0);
    }
    // The session that held the device re-reads its list.
    const QJsonObject holderPush = holder->waitFor(isAlter, 10000);
    // The emptied list must be sent as an empty array. The comparison is exact, so leaving the
    // member out would fail.
    QCOMPARE(holderPush, jsonObj(R"({"cmd":"alter_user_resp","login":"holder","devEui_list":[]})"));

    // Its uplinks are now refused; another device's uplink after it is stored.
    uplink(dataUplink(0x40, addrF2, 0x00, 2, 2, QByteArray("y"), abpKeys));
    uplink(dataUplink(0x40, addrF1, 0x00, 1, 2, QByteArray("z"), abpKeys));
    // F1's frame was sent after the one from F2, so its row shows that the server has got past
    // that point in the traffic.
    QTRY_COMPARE_WITH_TIMEOUT(rawRows(b, "00000000000000F1"), 1, 8000);
    // Negative check: a short bounded wait for a stray row of the removed device.
    QTest::qWait(300);
    QCOMPARE(rawRows(b, "00000000000000F2"), 0);

    // Registered again, the device works from a fresh start; its former user does not see it.
    QCOMPARE(statusesOf(b.ask(*root, request({abpDevice("00000000000000F2", addrF2)}), "manage_devices_resp")),
             QStringList{"00000000000000F2 added"});
    // Uses counter 1 again, which the removed device had already used. It is accepted only if no
    // counter was kept from before.
    uplink(dataUplink(0x40, addrF2, 0x00, 1, 2, QByteArray("w"), abpKeys));
    QTRY_COMPARE_WITH_TIMEOUT(rawRows(b, "00000000000000F2"), 1, 8000);
    // Registering the EUI again does not bring back the binding that was removed with the device.
    QCOMPARE(b.ask(*holder, jsonObj(R"({"cmd":"get_devices_req"})"), "get_devices_resp").value("devices_list").toArray().size(),
             0);

    // The "SELECTED" user removes one of its own.
    const QJsonObject selRemoved = b.ask(
        *sel, jsonObj(R"({"cmd":"delete_devices_req","devices_list":["00000000000000F3","00000000000000F2"]})"),
        "delete_devices_resp");
    // F2 exists but is not in this user's list. It is left out of the answer without a status,
    // unlike the "notFound" root got for an unknown device.
    QCOMPARE(selRemoved.value("device_delete_status").toArray(),
             QJsonDocument::fromJson(R"([{"devEui":"00000000000000F3","status":"deleted"}])").array());
    // The removal takes F3 out of the user's list as well, and the session is told the new list.
    QCOMPARE(textSet(sel->waitFor(isAlter, 10000).value("devEui_list").toArray()), QSet<QString>{"00000000000000F1"});
}

// Sends broken lists and records, then valid ones to the same database. The device counts along
// the way, 0, then 1, then 1001, depend on this order.
void TestDeviceCommands::malformedRecords()
{
    QFETCH(QString, backend);
    CApiBackend b;
    const QString failed = setUp(b, backend);
    if (failed.isNull())
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // The answers carry a uuid that the expected objects do not have, so it is taken out before
    // they are compared.
    auto noUuid = [](QJsonObject o) {
        o.remove("uuid");
        return o;
    };
    // A missing list is an error, and so is null below. An empty array is a valid request with
    // nothing to do.
    QCOMPARE(noUuid(b.ask(*root, jsonObj(R"({"cmd":"manage_devices_req"})"), "manage_devices_resp")),
             jsonObj(R"({"cmd":"manage_devices_resp","status":false,"err_string":"empty_input_parameter_list"})"));
    QCOMPARE(noUuid(b.ask(*root, jsonObj(R"({"cmd":"manage_devices_req","devices_list":null})"), "manage_devices_resp"))
                 .value("err_string").toString(),
             QStringLiteral("empty_input_parameter_list"));
    QCOMPARE(noUuid(b.ask(*root, jsonObj(R"({"cmd":"manage_devices_req","devices_list":[]})"), "manage_devices_resp")),
             jsonObj(R"({"cmd":"manage_devices_resp","status":true,"device_add_status":[]})"));
    // Text in place of the array counts as an empty list here, while the delete command below
    // answers the same input with an error.
    QCOMPARE(noUuid(b.ask(*root, jsonObj(R"({"cmd":"manage_devices_req","devices_list":"x"})"), "manage_devices_resp")),
             jsonObj(R"({"cmd":"manage_devices_resp","status":true,"device_add_status":[]})"));
    QCOMPARE(noUuid(b.ask(*root, jsonObj(R"({"cmd":"delete_devices_req","devices_list":"x"})"), "delete_devices_resp"))
                 .value("err_string").toString(),
             QStringLiteral("empty_input_parameter_list"));

    const QString e = QStringLiteral("00000000000000A");  // 15 characters; a digit makes 16
    // Without freq8 the plan is incomplete, which is what the refusal below needs. It is completed
    // later, and the odd 999 Hz in freq4 then serves the rounding check.
    QJsonObject plan{{"freq4", 867100999}, {"freq5", 867300000}, {"freq6", 867500000}, {"freq7", 867700000}};
    QJsonObject mask15 = channelMask(0xFFFF);
    mask15.remove("channel16En");
    QJsonObject shortKey = abpDevice(e + "2", 0x26011A02);
    // Replaces the valid ABP object. The appsKey has 30 hex digits in place of 32, while the
    // nwksKey has the right length, so the first key alone causes the refusal.
    shortKey["ABP"] = QJsonObject{{"devAddress", 1}, {"appsKey", "00112233445566778899aabbccddee"}, {"nwksKey", QString(32, '0')}};
    // Each record breaks one rule, so its status shows which check refused it. The bare 5 and the
    // numeric EUI both give an empty EUI text, and e + "10" is one character too long. A
    // dataStoragePeriod of 0 counts as no data at all.
    const QJsonArray bad{5,
                         QJsonObject{{"devEui", 123}},
                         QJsonObject{{"devEui", e + "10"}, {"devName", "long"}},
                         QJsonObject{{"devEui", e + "1"}, {"ABP", QJsonObject{{"devAddress", 1}, {"appsKey", QString(32, '0')}}}},
                         shortKey,
                         QJsonObject{{"devEui", e + "3"}, {"OTAA", QJsonObject{{"appEui", "x"}}}},
                         QJsonObject{{"devEui", e + "4"}, {"OTAA", QJsonObject{{"appKey", QString(30, 'a')}}}},
                         QJsonObject{{"devEui", e + "5"}, {"frequencyPlan", plan}},
                         QJsonObject{{"devEui", e + "6"}, {"channelMask", mask15}},
                         QJsonObject{{"devEui", e + "7"}, {"class", "class_c"}},
                         QJsonObject{{"devEui", e + "8"}, {"rxWindow", 3}},
                         QJsonObject{{"devEui", e + "9"}, {"delayRx1", 16}},
                         QJsonObject{{"devEui", e + "B"}, {"drRx2", 6}},
                         QJsonObject{{"devEui", e + "C"}, {"preferPower", 1}},
                         QJsonObject{{"devEui", e + "D"}, {"delayJoin1", 300}},
                         QJsonObject{{"devEui", e + "E"}, {"dataStoragePeriod", 0}}};
    QCOMPARE(statusesOf(b.ask(*root, request(bad), "manage_devices_resp")),
             (QStringList{" invalidDevEui", " invalidDevEui", e + "10 invalidDevEui", e + "1 invalidAbpParamList",
                          e + "2 invalidSessionKeyValue", e + "3 invalidOtaaParamList", e + "4 invalidAppKeyValue",
                          e + "5 invalidFrequencyPlan", e + "6 invalidChannelMaskParamList", e + "7 invalidClass",
                          e + "8 invalidRxWindow", e + "9 invalidDelay", e + "B invalidDataRate", e + "C invalidPower",
                          e + "D invalidDelay", e + "E emptyDataForUpdate"}));
    // Refused records must leave nothing behind, not even a device with some of its fields.
    QCOMPARE(b.value("SELECT COUNT(*) FROM devices").toInt(), 0);

    // Rounding of frequencies: the plan down to a kHz, the RX2 frequency to the nearest kHz.
    plan.insert("freq8", 867900000);
    QJsonObject rounded = abpDevice(e + "F", 0x26011A0F);
    rounded.insert("frequencyPlan", plan);
    // Lies exactly halfway between two kHz values and must go up, to 869000000. The plan's freq4
    // of 867100999 must go down, to 867100000.
    rounded.insert("freqRx2", 868999500);
    // The highest delay accepted here; 16 was refused above.
    rounded.insert("delayRx1", 15);
    QCOMPARE(statusesOf(b.ask(*root, request({rounded}), "manage_devices_resp")), QStringList{e + "F added"});
    const QJsonObject listed = deviceOf(b.ask(*root, jsonObj(R"({"cmd":"get_devices_req"})"), "get_devices_resp"), e + "F");
    QCOMPARE(listed.value("frequencyPlan").toObject().value("freq4").toDouble(), 867100000.0);
    QCOMPARE(listed.value("freqRx2").toDouble(), 869000000.0);
    QCOMPARE(listed.value("delayRx1").toInt(), 15);
    // The second delay was not sent. It comes back as the first plus one, 15 + 1 = 16, even though
    // 16 is refused as a delayRx1.
    QCOMPARE(listed.value("delayRx2").toInt(), 16);

    // A 16-character EUI that is not hexadecimal is refused; nothing is stored.
    const QString hostile = QStringLiteral("'';DROP TABLE x;");
    // Makes sure the text has the length of a real EUI, so the refusal below can only come from
    // its characters.
    QCOMPARE(hostile.size(), 16);
    QCOMPARE(statusesOf(b.ask(*root, request({QJsonObject{{"devEui", hostile}, {"devName", "odd"},
                                                          {"OTAA", QJsonObject{{"appKey", QString::fromLatin1(appKey.toHex())}}}}}),
                              "manage_devices_resp")),
             QStringList{hostile.toUpper() + " invalidDevEui"});
    // The text is bound as a parameter, and looked up in the upper case used in the answer.
    QCOMPARE(b.value("SELECT COUNT(*) FROM devices WHERE deveui=?", {hostile.toUpper()}).toInt(), 0);
    // Only the device from the rounding check is stored.
    QCOMPARE(b.value("SELECT COUNT(*) FROM devices").toInt(), 1);

    // A thousand devices in one request are all answered, and the server goes on.
    QJsonArray many;
    for (int i = 0; i < 1000; ++i) {
        // A fixed prefix and the index as eight hex digits keep the EUIs unique: 255 gives
        // 10000000000000FF.
        many.append(QJsonObject{{"devEui", QStringLiteral("10000000%1").arg(i, 8, 16, QLatin1Char('0')).toUpper()},
                                {"OTAA", QJsonObject{{"appKey", QString::fromLatin1(appKey.toHex())}}}});
    }
    // A thousand registrations take a while, so this request gets a limit of two minutes.
    const QJsonObject bulk = b.ask(*root, request(many), "manage_devices_resp", 120000);
    QCOMPARE(bulk.value("device_add_status").toArray().size(), 1000);
    QCOMPARE(bulk.value("device_add_status").toArray().last().toObject().value("status").toString(), QStringLiteral("added"));
    // The thousand new devices and the one from the rounding check.
    QCOMPARE(b.value("SELECT COUNT(*) FROM devices").toInt(), 1001);

    const QJsonObject gone = b.ask(*root, QJsonObject{{"cmd", "delete_devices_req"}, {"devices_list", QJsonArray{hostile}}},
                                   "delete_devices_resp");
    // Not an EUI: nothing to delete.
    QCOMPARE(gone.value("err_string").toString(), QStringLiteral("empty_input_parameter_list"));
    // After all the malformed input and the large request, the server process must still be alive.
    QVERIFY(b.ws.proc.isRunning());
}

QTEST_MAIN(TestDeviceCommands)
#include "tst_device_commands.moc"
