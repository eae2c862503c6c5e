// Gateway, device attribute, coverage map and server information commands of the user API, end to
// end: real WebSocket clients against the running server, real UDP datagrams from simulated
// gateways, frames built with OpenSSL (never with the server's own crypto).
#include "../api_backend.h"
#include "../../lorawan/class_a_frames.h"
#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/websocket_client.h"
#include "../webapi_test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlRecord>
#include <QtTest>

using namespace ZTEST;

namespace {

QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Lower-case hex of the digest, the form in which addUser() fills the password column, while the
// clients log in with the plain password.
QString md5(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Both the device rows and the uplinks built below use this one pair. The two must agree, because
// a LoRaWAN server checks a frame's integrity code with the network session key stored for the
// device.
const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};

// The shared server-and-database fixture, with the rows these tests start from.
class CBackend : public CApiBackend
{
public:
    // Writes straight into the server's database, so start() must have succeeded first. The
    // command list joins names with a plus sign, without their _req ending. A failed insert ends
    // the call at once and leaves the rows written before it.
    bool addUser(const QString &login, const QString &password, const QString &cmdList, int full,
                 const QStringList &devices = {})
    {
        if (!exec(QStringLiteral("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, "
                                 "withmacrx, consoleen) VALUES (?, ?, ?, ?, 0, 0, 0, 0)"),
                  {login, md5(password), cmdList, full}))
            return false;
        const qlonglong id = value(QStringLiteral("SELECT id FROM users WHERE login = ?"), {login}).toLongLong();
        for (const QString &dev : devices)
            if (!exec(QStringLiteral("INSERT INTO userdevices (iduser, deveui) VALUES (?, ?)"), {id, dev}))
                return false;
        return id > 0;
    }

    // A class A ABP device answering in RX1 one second after its uplink.
    bool addAbp(const QString &eui, uint32_t devAddr, const QString &appEui = QString(), const QString &name = QString())
    {
        // Both frame counters start at 0, so the tests number a device's uplinks from 1 upwards.
        return exec(QStringLiteral("INSERT INTO devices (deveui, appeui, devname, devaddrabp, nwkskeyabp, appskeyabp, "
                                   "class, rxwinnum, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                                   "VALUES (?, ?, ?, ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)"),
                    {eui, appEui, name, devAddr, abpKeys.nwk, abpKeys.app});
    }

};

// Sends `request` with a fresh "uuid" and waits for the answer that carries it.
QJsonObject ask(CTestWsClient &client, QJsonObject request, int timeoutMs = 8000)
{
    // The counter is shared by the test functions and their clients, giving u1, u2 and so on; the
    // fixture's own ask() uses the prefix q, so the two series cannot collide.
    static int counter = 0;
    const QString uuid = QStringLiteral("u%1").arg(++counter);
    request.insert("uuid", uuid);
    client.send(request);
    // Matching is by uuid alone, so an error answer is returned whatever its cmd, and the tests
    // check cmd themselves. For an answer without the uuid this call would wait until its
    // time-out.
    return client.waitFor([&uuid](const QJsonObject &o) { return o.value("uuid").toString() == uuid; }, timeoutMs);
}

// PULL_DATA, the server's latency probe and its TX_ACK: the gateway is then online.
bool bringOnline(CGatewaySimulator &gw)
{
    if (!answerProbe(gw))
        return false;
    gw.drain(200);
    return true;
}

// The "txpk" of the next PULL_RESP, after which the gateway reports the transmission done.
QJsonObject nextTxpk(CGatewaySimulator &gw, int timeoutMs = 6000)
{
    CGatewaySimulator::SDatagram d;
    // A time-out returns an empty object, which callers test before reading fields. The -1 stands
    // where other calls pass a token, because the server picks the token of a PULL_RESP.
    if (!gw.waitFor(CGatewaySimulator::PullResp, -1, timeoutMs, &d))
        return QJsonObject();
    // The TX_ACK carries the token of the PULL_RESP it answers, which is how the protocol pairs
    // the two. It is sent before the body is read, so a body without a txpk is acknowledged as
    // well.
    gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), d.token);
    return QJsonDocument::fromJson(d.body).object().value("txpk").toObject();
}

QJsonObject byKey(const QJsonArray &list, const QString &key, const QString &value)
{
    for (const QJsonValue &v : list)
        if (v.toObject().value(key).toString() == value)
            return v.toObject();
    return QJsonObject();
}

}  // namespace

// Each test function starts a server on its own CBackend. A failed QVERIFY or QCOMPARE returns
// from the function at once, and the fixture's destructor then stops the server and closes the
// database. Qt Test runs initTestCase() first, then the other slots in the order declared, with
// attributes() once for each data row.
class TestNetworkCommands : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void serverInfo();
    void gateways();
    void attributes_data();
    void attributes();
    void coverageMap();
};

void TestNetworkCommands::initTestCase()
{
    // The server child inherits the zone: its offset from UTC is then 0.
    qputenv("TZ", "UTC");
}

void TestNetworkCommands::serverInfo()
{
    CBackend b;
    QVERIFY(b.start("sqlite"));
    QVERIFY(b.addUser("viewer", "v", "server_info", 1));
    QVERIFY(b.addUser("blind", "b", "get_gateways", 1));
    CTestWsClient viewer, blind;
    QVERIFY(viewer.open(b.ws.wsPort));
    QVERIFY(blind.open(b.ws.wsPort));
    QVERIFY(viewer.login("viewer", "v").value("status").toBool());
    QVERIFY(blind.login("blind", "b").value("status").toBool());

    // Taken just before and after the exchange, the two times bracket the server's clock reading
    // with no tolerance, which works because both processes share one machine's clock.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // A successful answer leaves the uuid out, so ask() would wait in vain; send() and
    // waitForCmd() are used instead. The extra field checks that unknown members are accepted.
    viewer.send(obj(R"({"cmd":"server_info_req","uuid":"abc","ignored":[1,2]})"));
    const QJsonObject info = viewer.waitForCmd("server_info_resp", 8000);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY2(!info.isEmpty(), qPrintable(b.ws.output().right(2000)));
    QCOMPARE(info.value("status").toBool(), true);
    QCOMPARE(info.value("version").toString(), QStringLiteral("1.9.0rc18.5 [WIN]"));
    QVERIFY(!info.contains("uuid"));
    const QJsonObject time = info.value("time").toObject();
    QCOMPARE(time.size(), 3);
    // JSON numbers arrive as doubles; milliseconds since 1970 are far below 2 to the power 53, so
    // the conversion loses nothing.
    const qint64 utc = qint64(time.value("utc").toDouble());
    QVERIFY(utc >= before && utc <= after);
    QCOMPARE(time.value("time_zone").toString(), QStringLiteral("UTC"));
    QCOMPARE(time.value("time_zone_utc_offset").toInt(-1), 0);
    // keys() is sorted by name, so the expected list is too; an additional field would fail here.
    QCOMPARE(info.keys(), (QStringList{"cmd", "status", "time", "version"}));

    // A second request later: a later clock, the same version (the pause is the point).
    QTest::qWait(300);
    viewer.send(obj(R"({"cmd":"server_info_req"})"));
    const QJsonObject again = viewer.waitForCmd("server_info_resp", 8000);
    // The pause starts after the first reading was made, so the second must be at least 300 ms
    // later.
    QVERIFY(qint64(again.value("time").toObject().value("utc").toDouble()) >= utc + 300);
    QCOMPARE(again.value("version"), info.value("version"));

    // Without the right: the frame's error answer, which does carry the "uuid".
    const QJsonObject refused = ask(blind, obj(R"({"cmd":"server_info_req"})"));
    QCOMPARE(refused.value("cmd").toString(), QStringLiteral("server_info_resp"));
    // Where false is expected the default is true, so a field that is absent cannot pass. The same
    // habit is kept in the tests below.
    QCOMPARE(refused.value("status").toBool(true), false);
    QCOMPARE(refused.value("err_string").toString(), QStringLiteral("inaccessible_command"));
    // The fixture's destructor also stops the server but drops the result, so it is compared here.
    QCOMPARE(b.ws.stop(), 0);
}

// One gateway goes through its whole life in order: refused, added, online, changed, deleted. Each
// stage relies on the rows and the server state left by the one before, so steps cannot be moved
// freely.
void TestNetworkCommands::gateways()
{
    CBackend b;
    QVERIFY(b.start("sqlite"));
    CTestWsClient root;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());

    QJsonObject list = ask(root, obj(R"({"cmd":"get_gateways_req"})"));
    QCOMPARE(list.value("cmd").toString(), QStringLiteral("get_gateways_resp"));
    QCOMPARE(list.value("status").toBool(), true);
    QVERIFY(list.value("gateway_list").isArray());
    QCOMPARE(list.value("gateway_list").toArray().size(), 0);

    // An unknown gateway is refused ("usePnPGateway" is 0 by default).
    CGatewaySimulator gw(QByteArray::fromHex("AA555A00000000B1"), b.udpPort);
    // The same log text is expected again after the delete, so each wait gets a mark taken just
    // before its datagram is sent.
    int mark = b.ws.mark();
    gw.sendPullData();
    QVERIFY(b.ws.waitForText("invalid or unknown GwID received [aa555a00000000b1]", 8000, mark));
    QVERIFY(!gw.waitFor(CGatewaySimulator::PullAck, -1, 300));

    // Errors of the blocks.
    QJsonObject err = ask(root, obj(R"({"cmd":"manage_gateways_req","gateway_list":null})"));
    QCOMPARE(err.value("cmd").toString(), QStringLiteral("manage_gateways_resp"));
    QCOMPARE(err.value("err_string").toString(), QStringLiteral("invalid_cmd"));
    // An empty list has an error of its own, unlike the null above, which makes the whole command
    // invalid.
    err = ask(root, obj(R"({"cmd":"manage_gateways_req","gateway_list":[]})"));
    QCOMPARE(err.value("err_string").toString(), QStringLiteral("empty_input_parameter_list"));
    err = ask(root, obj(R"({"cmd":"delete_gateways_req","gateway_list":[]})"));
    QCOMPARE(err.value("cmd").toString(), QStringLiteral("delete_gateways_resp"));
    QCOMPARE(err.value("status").toBool(true), false);
    QCOMPARE(err.value("err_string").toString(), QStringLiteral("empty_input_parameter_list"));

    // Add: a lower-case id stored upper-case with the default power; refusals reported first.
    const QJsonObject added = ask(root, obj(R"({"cmd":"manage_gateways_req","gateway_list":[
        {"gatewayId":"aa555a00000000b1","extraInfo":"roof"},
        {"gatewayId":"aa555a00000000b"},
        {"gatewayId":"AA555A00000000B2","maxPower":0},
        {"gatewayId":"AA555A00000000B5","maxPower":65536},
        {"gatewayId":"AA555A00000000B3","rxOnly":true},
        {"gatewayId":"AA555A00000000B6","rxOnly":true,"companionGateway":"AA555A00000000B"},
        {"extraInfo":"no id"},
        {"gatewayId":"AA555A00000000B4","rxOnly":true,"companionGateway":"AA555A00000000B1","maxPower":20,
         "downlinkChannel":1,"position":{"longitude":37.5,"latitude":55.75,"altitude":120}}]})"));
    QCOMPARE(added.value("cmd").toString(), QStringLiteral("manage_gateways_resp"));
    QCOMPARE(added.value("status").toBool(), true);
    // Of eight entries seven are reported. Five fail, in request order: an id of 15 digits, a
    // power of 0, a power of 65536 (one above the 16-bit range), rxOnly without a companion, and a
    // companion id of 15 digits. The entry with no id is left out. The two accepted come last.
    const QJsonArray expected = QJsonDocument::fromJson(R"([
        {"gatewayId":"AA555A00000000B","status":false},{"gatewayId":"AA555A00000000B2","status":false},
        {"gatewayId":"AA555A00000000B5","status":false},{"gatewayId":"AA555A00000000B3","status":false},
        {"gatewayId":"AA555A00000000B6","status":false},
        {"gatewayId":"AA555A00000000B1","status":true},{"gatewayId":"AA555A00000000B4","status":true}])")
                                    .array();
    QCOMPARE(added.value("gateway_add_status").toArray(), expected);
    // The request named no power for this gateway, so 14 is the default. The count of 2 that
    // follows shows the refused entries left no rows.
    QCOMPARE(b.value("SELECT maxpower FROM bs WHERE mac='AA555A00000000B1'").toInt(), 14);
    QCOMPARE(b.value("SELECT COUNT(*) FROM bs").toInt(), 2);

    list = ask(root, obj(R"({"cmd":"get_gateways_req"})"));
    QJsonArray gws = list.value("gateway_list").toArray();
    QCOMPARE(gws.size(), 2);
    const QJsonObject b1 = byKey(gws, "gatewayId", "AA555A00000000B1");
    QCOMPARE(b1.value("extraInfo").toString(), QStringLiteral("roof"));
    QCOMPARE(b1.value("maxPower").toInt(), 14);
    QCOMPARE(b1.value("downlinkChannel").toInt(), 0);
    QCOMPARE(b1.value("latency").toInt(), 65535);
    QCOMPARE(b1.value("active").toBool(true), false);
    QCOMPARE(b1.value("rxOnly").toBool(true), false);
    // A gateway not online yet has this field; it goes away once the gateway is active, as checked
    // below. A companion is left out altogether when none is set, while a position not given is
    // reported as zeros.
    QVERIFY(b1.contains("lastOnline"));
    QVERIFY(!b1.contains("companionGateway"));
    QCOMPARE(b1.value("position").toObject(), obj(R"({"longitude":0,"latitude":0,"altitude":0})"));
    const QJsonObject b4 = byKey(gws, "gatewayId", "AA555A00000000B4");
    QCOMPARE(b4.value("rxOnly").toBool(), true);
    QCOMPARE(b4.value("companionGateway").toString(), QStringLiteral("AA555A00000000B1"));
    QCOMPARE(b4.value("maxPower").toInt(), 20);
    QCOMPARE(b4.value("downlinkChannel").toInt(), 1);
    QCOMPARE(b4.value("position").toObject(), obj(R"({"longitude":37.5,"latitude":55.75,"altitude":120})"));

    // The new gateway is acknowledged now; once online it is listed active, without "lastOnline".
    QVERIFY(bringOnline(gw));
    QJsonObject b1Online;
    // The macro evaluates its expression repeatedly, so each try sends a new request with its own
    // uuid; the assignment inside keeps the last answer for the check after it.
    QTRY_VERIFY_WITH_TIMEOUT((b1Online = byKey(ask(root, obj(R"({"cmd":"get_gateways_req"})")).value("gateway_list").toArray(),
                                               "gatewayId", "AA555A00000000B1"))
                                 .value("active")
                                 .toBool(),
                             8000);
    QVERIFY(!b1Online.contains("lastOnline"));

    // The pool takes a change at once: the next downlink uses the new power and channel, with no
    // datagram of the gateway in between that would make the server read the row again.
    const QString eui = QStringLiteral("00000000000000D1");
    const uint32_t addr = 0x26011D01;
    QVERIFY(b.addAbp(eui, addr));
    // 0x80 is the LoRaWAN header of a confirmed uplink, which obliges the server to acknowledge
    // it, so a downlink is due even though none was queued. Its frame counter is 1, above the
    // stored 0.
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x80, addr, 0x00, 1, 2, "a", abpKeys), 5.0, 3000000)}));
    QJsonObject txpk = nextTxpk(gw);
    QVERIFY2(!txpk.isEmpty(), qPrintable(b.ws.output().right(3000)));
    QCOMPARE(txpk.value("powe").toInt(), 14);
    QCOMPARE(txpk.value("rfch").toInt(), 0);
    gw.drain(300);

    const QJsonObject changed = ask(root, obj(
        R"({"cmd":"manage_gateways_req","gateway_list":[{"gatewayId":"AA555A00000000B1","maxPower":27,"downlinkChannel":1}]})"));
    QCOMPARE(changed.value("gateway_add_status").toArray(),
             QJsonDocument::fromJson(R"([{"gatewayId":"AA555A00000000B1","status":true}])").array());
    QCOMPARE(b.value("SELECT maxpower FROM bs WHERE mac='AA555A00000000B1'").toInt(), 27);
    QCOMPARE(b.value("SELECT comment FROM bs WHERE mac='AA555A00000000B1'").toString(), QStringLiteral("roof"));
    // The frame counter moves on to 2, because LoRaWAN accepts a new frame only with a counter
    // above the last one. The answer must now show power 27 instead of 14 and channel 1 instead of
    // 0.
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x80, addr, 0x00, 2, 2, "b", abpKeys), 5.0, 6000000)}));
    txpk = nextTxpk(gw);
    QVERIFY2(!txpk.isEmpty(), qPrintable(b.ws.output().right(3000)));
    QCOMPARE(txpk.value("powe").toInt(), 27);
    QCOMPARE(txpk.value("rfch").toInt(), 1);

    // A known gateway sent with its id alone writes nothing and is still reported.
    const QJsonObject same = ask(root, obj(R"({"cmd":"manage_gateways_req","gateway_list":[{"gatewayId":"AA555A00000000B4"}]})"));
    QCOMPARE(same.value("gateway_add_status").toArray(),
             QJsonDocument::fromJson(R"([{"gatewayId":"AA555A00000000B4","status":true}])").array());
    // This gateway keeps its 20 instead of falling back to the default of 14, so a power left out
    // of a request for a known gateway is not reset.
    QCOMPARE(b.value("SELECT maxpower FROM bs WHERE mac='AA555A00000000B4'").toInt(), 20);

    // Delete: the ids echoed upper-cased; the gateway's datagrams are refused from then on.
    const QJsonObject deleted = ask(root, obj(R"({"cmd":"delete_gateways_req","gateway_list":["aa555a00000000b1"]})"));
    QCOMPARE(deleted.value("cmd").toString(), QStringLiteral("delete_gateways_resp"));
    QCOMPARE(deleted.value("status").toBool(), true);
    QCOMPARE(deleted.value("gateway_list").toArray(), QJsonArray{"AA555A00000000B1"});
    QCOMPARE(b.value("SELECT COUNT(*) FROM bs WHERE mac='AA555A00000000B1'").toInt(), 0);
    gw.drain(200);
    mark = b.ws.mark();
    gw.sendPullData();
    QVERIFY(b.ws.waitForText("invalid or unknown GwID received [aa555a00000000b1]", 8000, mark));
    QVERIFY(!gw.waitFor(CGatewaySimulator::PullAck, -1, 300));
    list = ask(root, obj(R"({"cmd":"get_gateways_req"})"));
    gws = list.value("gateway_list").toArray();
    // The one left has the gateway just deleted as its companion; the delete does not take it
    // along.
    QCOMPARE(gws.size(), 1);
    QCOMPARE(gws.first().toObject().value("gatewayId").toString(), QStringLiteral("AA555A00000000B4"));
    QCOMPARE(b.ws.stop(), 0);
}

void TestNetworkCommands::attributes_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgres") << QStringLiteral("postgres");
}

void TestNetworkCommands::attributes()
{
    QFETCH(QString, backend);
    CBackend b;
    // start() returns false both when the database server is absent and when something else fails.
    // Asking first turns just the absence into a skip, and other failures still fail the test.
    if (backend == QLatin1String("postgres") && !server(QStringLiteral("POSTGRESQL")).available())
        QSKIP("No PostgreSQL test server (scripts/test-db-servers.sh)");
    QVERIFY(b.start(backend));
    const QString d1 = QStringLiteral("00000000000000E1"), d2 = QStringLiteral("00000000000000E2");
    QVERIFY(b.addAbp(d1, 0x26011E01, "70B3D57ED0000001", "meter"));
    QVERIFY(b.addAbp(d2, 0x26011E02, "70B3D57ED0000002", "valve"));
    // Set straight in the database, as no uplink is sent in this test; the same three numbers must
    // come back with add_data_info.
    QVERIFY(b.exec("UPDATE devices SET fcntup=17, fcntdown=4, lastdatats=1700000000123 WHERE deveui=?", {d1}));
    // This user has all three attribute commands but only the first device, so a refusal
    // concerning the second comes from the device and not from the command.
    QVERIFY(b.addUser("sel", "s", "get_device_appdata+manage_device_appdata+delete_device_appdata", 0, {d1}));
    CTestWsClient root, sel;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(sel.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());
    QVERIFY(sel.login("sel", "s").value("status").toBool());

    // Set: a lower-case EUI is stored upper-case; a value that is not text is stored empty.
    QJsonObject answer = ask(root, obj(R"({"cmd":"manage_device_appdata_req","data_list":[
        {"devEui":"00000000000000e1","color":"red","size":3},
        {"devEui":"00000000000000E2","devName":"override","place":"cellar"}]})"));
    QCOMPARE(answer.value("cmd").toString(), QStringLiteral("manage_device_appdata_resp"));
    QCOMPARE(answer.value("status").toBool(), true);
    QCOMPARE(answer.value("update_status").toArray(),
             QJsonDocument::fromJson(R"([{"devEui":"00000000000000E1","status":true},
                                         {"devEui":"00000000000000E2","status":true}])").array());
    QCOMPARE(b.value("SELECT value FROM deviceattributes WHERE deveui=? AND attribute='color'", {d1}).toString(),
             QStringLiteral("red"));
    QCOMPARE(b.value("SELECT COUNT(*) FROM deviceattributes WHERE deveui=? AND attribute='size' AND value=''", {d1}).toInt(), 1);
    // Setting again changes the value in place.
    answer = ask(root, obj(R"({"cmd":"manage_device_appdata_req","data_list":[{"devEui":"00000000000000E1","color":"blue"}]})"));
    QCOMPARE(answer.value("status").toBool(), true);
    // There is one row for each device and attribute: the count stays 1, and the new text blue is
    // confirmed by the listing below.
    QCOMPARE(b.value("SELECT COUNT(*) FROM deviceattributes WHERE deveui=? AND attribute='color'", {d1}).toInt(), 1);

    // Get: every device with its attributes; an attribute named "devName" shows in its place.
    answer = ask(root, obj(R"({"cmd":"get_device_appdata_req"})"));
    QCOMPARE(answer.value("cmd").toString(), QStringLiteral("get_device_appdata_resp"));
    QCOMPARE(answer.value("status").toBool(), true);
    QJsonArray devices = answer.value("devices_list").toArray();
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices.at(0).toObject(),
             obj(R"({"devEui":"00000000000000E1","appEui":"70B3D57ED0000001","devName":"meter","color":"blue","size":""})"));
    // The attribute hides the device's own name only in the answer; once the attributes are
    // deleted, valve is shown again.
    QCOMPARE(devices.at(1).toObject(),
             obj(R"({"devEui":"00000000000000E2","appEui":"70B3D57ED0000002","devName":"override","place":"cellar"})"));

    // "add_data_info" and "no_attributes"; a filter by application EUI given in lower case.
    answer = ask(root, obj(R"({"cmd":"get_device_appdata_req","keyword":["add_data_info","no_attributes"],
                               "select":{"appEui_list":["70b3d57ed0000001"]}})"));
    devices = answer.value("devices_list").toArray();
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.at(0).toObject(),
             obj(R"({"devEui":"00000000000000E1","appEui":"70B3D57ED0000001","devName":"meter",
                     "last_data_ts":1700000000123,"fcnt_up":17,"fcnt_down":4})"));

    // A "SELECTED" user: its foreign device is refused per item and never listed.
    answer = ask(sel, obj(R"({"cmd":"manage_device_appdata_req","data_list":[
        {"devEui":"00000000000000E2","place":"roof"},{"devEui":"00000000000000e1","owner":"sel"}]})"));
    // The overall status stays true although one item is refused. The items come back with the
    // first device ahead of the second, the reverse of the request, so they are not reported in
    // the order sent.
    QCOMPARE(answer.value("status").toBool(), true);
    QCOMPARE(answer.value("update_status").toArray(),
             QJsonDocument::fromJson(R"([{"devEui":"00000000000000E1","status":true},
                                         {"devEui":"00000000000000E2","status":false}])").array());
    QCOMPARE(b.value("SELECT value FROM deviceattributes WHERE deveui=? AND attribute='place'", {d2}).toString(),
             QStringLiteral("cellar"));
    answer = ask(sel, obj(R"({"cmd":"get_device_appdata_req"})"));
    devices = answer.value("devices_list").toArray();
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.at(0).toObject().value("owner").toString(), QStringLiteral("sel"));
    answer = ask(sel, obj(R"({"cmd":"delete_device_appdata_req","data_list":[{"devEui":"00000000000000e2"}]})"));
    QCOMPARE(answer.value("delete_status").toArray(),
             QJsonDocument::fromJson(R"([{"devEui":"00000000000000E2","status":false}])").array());
    // An item without delete_keys asks for all attributes to go, so a delete that got through
    // would leave 0; the 2 are devName and place.
    QCOMPARE(b.value("SELECT COUNT(*) FROM deviceattributes WHERE deveui=?", {d2}).toInt(), 2);

    // Delete named attributes of a device given in lower case, then all of another's.
    answer = ask(sel, obj(R"({"cmd":"delete_device_appdata_req","data_list":[
        {"devEui":"00000000000000e1","delete_keys":["size","owner",null]}]})"));
    QCOMPARE(answer.value("cmd").toString(), QStringLiteral("delete_device_appdata_resp"));
    QCOMPARE(answer.value("delete_status").toArray(),
             QJsonDocument::fromJson(R"([{"devEui":"00000000000000E1","status":true}])").array());
    // The device had color, size and owner; the last two were named, the null in the list is
    // passed over, and color remains.
    QCOMPARE(b.query("SELECT attribute FROM deviceattributes WHERE deveui=?", {d1}),
             (QList<QVariantList>{{QStringLiteral("color")}}));
    answer = ask(root, obj(R"({"cmd":"delete_device_appdata_req","data_list":[
        {"devEui":"00000000000000E2"},{"devEui":"00000000000000E2","delete_keys":[]}]})"));
    // The device is named twice, without delete_keys and with an empty list, yet the answer holds
    // one entry for it.
    QCOMPARE(answer.value("delete_status").toArray(),
             QJsonDocument::fromJson(R"([{"devEui":"00000000000000E2","status":true}])").array());
    QCOMPARE(b.value("SELECT COUNT(*) FROM deviceattributes WHERE deveui=?", {d2}).toInt(), 0);
    answer = ask(root, obj(R"({"cmd":"get_device_appdata_req"})"));
    QCOMPARE(byKey(answer.value("devices_list").toArray(), "devEui", d2).value("devName").toString(),
             QStringLiteral("valve"));

    // Errors and the empty list.
    answer = ask(root, obj(R"({"cmd":"manage_device_appdata_req"})"));
    // An absent list (tried on the set command) and a null one (on delete) are errors, whereas an
    // empty list for the set command succeeds with nothing to do. The gateway commands refuse an
    // empty list.
    QCOMPARE(answer.value("status").toBool(true), false);
    QCOMPARE(answer.value("err_string").toString(), QStringLiteral("empty_input_parameter_list"));
    answer = ask(root, obj(R"({"cmd":"delete_device_appdata_req","data_list":null})"));
    QCOMPARE(answer.value("cmd").toString(), QStringLiteral("delete_device_appdata_resp"));
    QCOMPARE(answer.value("err_string").toString(), QStringLiteral("empty_input_parameter_list"));
    answer = ask(root, obj(R"({"cmd":"manage_device_appdata_req","data_list":[]})"));
    QCOMPARE(answer.value("status").toBool(), true);
    QCOMPARE(answer.value("update_status").toArray(), QJsonArray());
    QCOMPARE(b.ws.stop(), 0);
}

// One device is heard by two gateways and a second sends nothing, which gives both filled and
// empty answers. The requests read the coveragemap table, so the uplinks must be stored first.
void TestNetworkCommands::coverageMap()
{
    CBackend b;
    QVERIFY(b.start("sqlite"));
    const QString gw1Id = QStringLiteral("AA555A00000000C1"), gw2Id = QStringLiteral("AA555A00000000C2");
    // The rows must be there before the gateways send their PULL_DATA, because a gateway without a
    // row gets no PULL_ACK, as gateways() shows.
    for (const QString &id : {gw1Id, gw2Id})
        QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {id}));
    const QString eui = QStringLiteral("00000000000000F1"), other = QStringLiteral("00000000000000F2");
    const uint32_t addr = 0x26011F01;
    QVERIFY(b.addAbp(eui, addr));
    QVERIFY(b.addAbp(other, 0x26011F02));
    // Its one device is the silent one, so an item listed for this user would belong to a device
    // it has no access to.
    QVERIFY(b.addUser("sel", "s", "get_coverage_map", 0, {other}));
    CTestWsClient root, sel;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(sel.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());
    QVERIFY(sel.login("sel", "s").value("status").toBool());

    CGatewaySimulator gw1(QByteArray::fromHex(gw1Id.toLatin1()), b.udpPort);
    CGatewaySimulator gw2(QByteArray::fromHex(gw2Id.toLatin1()), b.udpPort);
    for (CGatewaySimulator *gw : {&gw1, &gw2}) {
        const uint16_t token = gw->sendPullData();
        QVERIFY(gw->waitFor(CGatewaySimulator::PullAck, token));
    }
    // One uplink heard by both gateways, with different signals.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // 0x40 is the header of an unconfirmed uplink, so no acknowledgement is owed. The same bytes
    // go out through both gateways, which makes this one uplink heard twice and not two uplinks.
    const QByteArray phy = dataUplink(0x40, addr, 0x00, 1, 2, "cov", abpKeys);
    gw1.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 7.5, 1000000, 868.1, 7, -61)}));
    gw2.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, -3.25, 2000000, 868.1, 7, -97)}));
    // The table has a row for each pair of device and gateway, so one device and two gateways make
    // 2. The count is polled because the server handles the datagrams in its own time.
    QTRY_COMPARE_WITH_TIMEOUT(b.value("SELECT COUNT(*) FROM coveragemap").toInt(), 2, 10000);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    // By device, the EUI given in lower case.
    QJsonObject answer = ask(root, obj(R"({"cmd":"get_coverage_map_req","devices_list":["00000000000000f1"]})"));
    QCOMPARE(answer.value("cmd").toString(), QStringLiteral("get_coverage_map_resp"));
    QCOMPARE(answer.value("status").toBool(), true);
    QVERIFY(!answer.contains("gateway_list"));
    QJsonObject view = answer.value("devices_list").toObject();
    QCOMPARE(view.keys(), QStringList{eui});
    const QJsonArray items = view.value(eui).toArray();
    QCOMPARE(items.size(), 2);
    const QJsonObject seen1 = byKey(items, "gatewayId", gw1Id), seen2 = byKey(items, "gatewayId", gw2Id);
    QCOMPARE(seen1.value("lastRssi").toInt(), -61);
    QCOMPARE(seen1.value("lastSnr").toDouble(), 7.5);
    QCOMPARE(seen2.value("lastRssi").toInt(), -97);
    QCOMPARE(seen2.value("lastSnr").toDouble(), -3.25);
    for (const QJsonObject &item : {seen1, seen2}) {
        QCOMPARE(item.size(), 4);
        const qint64 ts = qint64(item.value("last_data_ts").toDouble());
        QVERIFY2(ts >= before - 1000 && ts <= after + 1000, qPrintable(QString::number(ts)));
    }

    // By gateway, the id given in lower case; without any list, every gateway.
    answer = ask(root, obj(R"({"cmd":"get_coverage_map_req","devices_list":null,"gateway_list":["aa555a00000000c2"]})"));
    // The null device list counts as not given, so the list of gateways decides the view.
    QCOMPARE(answer.value("status").toBool(), true);
    view = answer.value("gateway_list").toObject();
    QCOMPARE(view.keys(), QStringList{gw2Id});
    QCOMPARE(view.value(gw2Id).toArray().size(), 1);
    const QJsonObject heard = view.value(gw2Id).toArray().first().toObject();
    QCOMPARE(heard.value("devEui").toString(), eui);
    QCOMPARE(heard.value("lastRssi").toInt(), -97);
    answer = ask(root, obj(R"({"cmd":"get_coverage_map_req"})"));
    QCOMPARE(answer.value("gateway_list").toObject().keys(), (QStringList{gw1Id, gw2Id}));

    // A second uplink through one gateway overwrites that pair's row.
    gw1.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addr, 0x00, 2, 2, "c", abpKeys), 9.0, 3000000, 868.1, 7, -55)}));
    // Polling waits for the value to go from -61 to -55, since the row exists already and its mere
    // presence would prove nothing. The count then stays 2.
    QTRY_COMPARE_WITH_TIMEOUT(b.value("SELECT rssi FROM coveragemap WHERE macbs=?", {gw1Id}).toInt(), -55, 10000);
    QCOMPARE(b.value("SELECT COUNT(*) FROM coveragemap").toInt(), 2);
    answer = ask(root, obj(R"({"cmd":"get_coverage_map_req","gateway_list":["AA555A00000000C1"]})"));
    QCOMPARE(answer.value("gateway_list").toObject().value(gw1Id).toArray().first().toObject().value("lastSnr").toDouble(), 9.0);

    // The error answers.
    const auto isError = [](const QJsonObject &o, const char *word) {
        return o.value("cmd").toString() == QLatin1String("get_coverage_map_resp") && !o.value("status").toBool(true) &&
               o.value("err_string").toString() == QLatin1String(word);
    };
    // Giving both lists is refused as a command, even when both are empty; a list whose ids all
    // drop out (15 digits, or a device not in the database) is reported as empty.
    QVERIFY(isError(ask(root, obj(R"({"cmd":"get_coverage_map_req","devices_list":[],"gateway_list":[]})")), "invalid_cmd"));
    QVERIFY(isError(ask(root, obj(R"({"cmd":"get_coverage_map_req","gateway_list":["AA555A00000000C"]})")),
                    "empty_input_parameter_list"));
    QVERIFY(isError(ask(root, obj(R"({"cmd":"get_coverage_map_req","devices_list":["00000000000000F9"]})")),
                    "empty_input_parameter_list"));

    // A "SELECTED" user: its own device was not heard; another's is never named.
    QVERIFY(isError(ask(sel, obj(R"({"cmd":"get_coverage_map_req","devices_list":["00000000000000F1"]})")),
                    "empty_input_parameter_list"));
    // An empty device list is not an error by itself, and since this user's device was not heard
    // the view is empty too.
    answer = ask(sel, obj(R"({"cmd":"get_coverage_map_req","devices_list":[]})"));
    QCOMPARE(answer.value("status").toBool(), true);
    QCOMPARE(answer.value("devices_list").toObject(), QJsonObject());
    answer = ask(sel, obj(R"({"cmd":"get_coverage_map_req"})"));
    QCOMPARE(answer.value("status").toBool(), true);
    view = answer.value("gateway_list").toObject();
    // Both gateways are named for this user too, but the first one's array is empty where root's
    // had an item.
    QCOMPARE(view.keys(), (QStringList{gw1Id, gw2Id}));
    QCOMPARE(view.value(gw1Id).toArray(), QJsonArray());
    QCOMPARE(b.ws.stop(), 0);
}

// QTEST_MAIN supplies the application object that the sockets and event loops need. The moc file
// is included because the class with Q_OBJECT is declared in a source file.
QTEST_MAIN(TestNetworkCommands)
#include "tst_network_commands.moc"
