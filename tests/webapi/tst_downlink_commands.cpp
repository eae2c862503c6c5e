// Downlink data, downlink queues and stored data over the user API, end to end on the running
// server with SQLite and PostgreSQL: "send_data_req" and "tx" fill the queue, the queued row goes
// out in a class A device's RX1 (checked with OpenSSL), the queue is listed and pruned, and
// "get_data_req" pages through stored packets.
#include "api_backend.h"
#include "../lorawan/class_a_frames.h"
#include "support/gateway_simulator.h"
#include "support/websocket_client.h"
#include "webapi_test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

#include <algorithm>

using namespace ZTEST;

namespace {

// Malformed JSON raises no error here: fromJson gives a null document and object() then an empty
// object. A typing slip in a literal therefore shows up later, as a command that carries nothing
// but its uuid or as an expected answer that equals nothing the server sends.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Gives the digest as 32 lower-case hex digits, the form addUser() writes into the password
// column. The login in the tests still sends the plain password.
QString md5(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

// The same pair goes into each device row through addDevice() and into the frames the tests build
// and read. If the two sides differed, the integrity check and the decrypted payloads of the
// downlinks would no longer match.
const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
// Held as raw bytes for the simulator. The bs rows take the same value as upper-case hex text, so
// a change here reaches both sides.
const QByteArray gwEui = QByteArray::fromHex("AA555A00000000D1");
const QString devA = QStringLiteral("00000000000000A1");
const QString devB = QStringLiteral("00000000000000B2");
const QString devC = QStringLiteral("00000000000000C3");
const QString devForeign = QStringLiteral("00000000000000E5");
const QString devUnknown = QStringLiteral("00000000000000F9");
// Three letters at the end give this EUI spellings that are neither wholly upper nor wholly lower
// case, such as 0000000000000aBc, which spellings() needs for its mixed row.
const QString devMixed = QStringLiteral("0000000000000ABC");
const uint32_t addrA = 0x26011D01;

// The shared server-and-database fixture, with the rows these tests start from.
class CBackend : public CApiBackend
{
public:
    // The server's wall clock, read from a file of the test's (before the start too): an offset in
    // ms from the real clock, or "=<ms>", a clock that stands still.
    bool setWallClock(const QByteArray &offset)
    {
        // The file lives among the server process's own files, so the path stays the same from
        // call to call and a later call overwrites the value set by an earlier one.
        const QString clockFile = ws.proc.filePath(QStringLiteral("wall_clock"));
        // A process gets its environment when it starts, so the first call has to come before
        // start(). Later calls reach a running server only through the new content of the file.
        ws.proc.setEnvironmentValue(QStringLiteral("ZELO_TEST_WALL_OFFSET_FILE"), clockFile);
        QFile f(clockFile);
        // Truncate removes the former value, otherwise a short "0" written over "3600000" would
        // leave "0600000". The QFile is destroyed on return, which flushes and closes it, so the
        // new value is in the file by the time the caller sends its next command.
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(offset) == offset.size();
    }
    // Creates a user whose password equals the login, so a test logs in with login("sel", "sel").
    // `cmdList` joins command names with "+", and with `full` 0 the user reaches only the
    // `devices` given. Their spelling is stored untouched, which the any-case tests depend on. The
    // first statement that does not succeed ends the method with false, and rows written before it
    // stay.
    bool addUser(const QString &login, const QString &cmdList, int full, const QStringList &devices = {})
    {
        if (!exec(QStringLiteral("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, "
                                 "withmacrx, consoleen) VALUES (?, ?, ?, ?, 0, 0, 0, 0)"),
                  {login, md5(login), cmdList, full}))
            return false;
        // The id is read back by login instead of asking the driver for the last inserted one, so
        // the same code serves both databases. The userdevices rows below refer to the user by
        // this id.
        const auto id = query(QStringLiteral("SELECT id FROM users WHERE login = ?"), {login});
        if (id.isEmpty())
            return false;
        for (const QString &dev : devices) {
            if (!exec(QStringLiteral("INSERT INTO userdevices (iduser, deveui) VALUES (?, ?)"), {id.first().first(), dev}))
                return false;
        }
        return true;
    }

    // Registers an ABP device that can be used without a join. The values matter to the radio
    // tests: fcntdown 0 makes the first downlink carry counter 1, rx1delay 1 puts RX1 one second
    // after the uplink, and rx2freq 869525000 is where the class C test expects its frame. Class 1
    // is the default and class C is passed as 3.
    bool addDevice(const QString &eui, uint32_t addr, int devClass = 1)
    {
        return exec(QStringLiteral("INSERT INTO devices (deveui, appeui, devaddrabp, nwkskeyabp, appskeyabp, class, "
                                   "rxwinnum, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                                   "VALUES (?, ?, ?, ?, ?, ?, 1, 0, 0, 1, 2, 0, 869525000, 255)"),
                    {eui, QStringLiteral("70b3d57ed00000aa"), addr, abpKeys.nwk, abpKeys.app, devClass});
    }

    int queued(const QString &eui)
    {
        // COUNT(*) yields a row even for an empty queue, so no row at all means that the query did
        // not work. The -1 keeps that case apart from 0, and a check for an empty queue cannot
        // pass by accident. The comparison is by exact text, so `eui` must be spelt as the server
        // stores it, in upper case.
        const auto r = query(QStringLiteral("SELECT COUNT(*) FROM queuetransmit WHERE deveui = ?"), {eui});
        return r.isEmpty() ? -1 : r.first().first().toInt();
    }

};

// The server on SQLite with devMixed and devForeign registered, and "sel" logged in: a user with
// `cmdList` allowed devMixed spelt as `allowed`.
bool startSelected(CBackend &b, CTestWsClient &sel, const QString &cmdList, const QString &allowed)
{
    // The order is needed: the rows can go in only once start() has set up the database, and the
    // user must exist before the login. The && chain stops at the first step that does not
    // succeed. devForeign is registered but not given to the user, so a refusal for it comes from
    // access rights and not from an unknown device.
    return b.start("sqlite") && b.addDevice(devMixed, 0x26011D0A) && b.addDevice(devForeign, 0x26011D05) &&
           b.addUser("sel", cmdList, 0, {allowed}) && sel.open(b.ws.wsPort) &&
           sel.login("sel", "sel").value("status").toBool();
}

// Sends `cmd` and waits for the answer with its "uuid".
QJsonObject ask(CTestWsClient &c, QJsonObject cmd, const QString &uuid, int timeoutMs = 8000)
{
    // `cmd` is taken by value, so the caller's object stays without a uuid and can be sent again,
    // as the tests with a repeated item do. Matching on the uuid skips unrelated messages that
    // arrive on the same socket.
    cmd.insert("uuid", uuid);
    c.send(cmd);
    return c.waitFor([uuid](const QJsonObject &o) { return o.value("uuid").toString() == uuid; }, timeoutMs);
}

QJsonArray statuses(const QList<QPair<QString, bool>> &list)
{
    // Array comparison is by position, so the list must be written in the order the server
    // reports: first the refused devices, then the processed ones.
    QJsonArray a;
    for (const auto &p : list)
        a.append(QJsonObject{{"devEui", p.first}, {"status", p.second}});
    return a;
}

// A device's queue items from a listing, by queue time.
QList<QJsonObject> itemsOf(const QJsonObject &listing, const QString &eui)
{
    // The keys of "devices_list" are compared exactly, so `eui` has to be in the server's
    // upper-case spelling. A device without an entry gives an empty list, not an error.
    QList<QJsonObject> out;
    for (const QJsonValue &v : listing.value("devices_list").toObject().value(eui).toArray())
        out << v.toObject();
    // The order inside the answer is not relied on. Sorting by "ts" lets tests name items by
    // position, at(0) being the oldest, which works because queued rows get distinct times even
    // within one millisecond.
    std::sort(out.begin(), out.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a.value("ts").toInteger() < b.value("ts").toInteger();
    });
    return out;
}

// A registered gateway online on the server's UDP port, its latency probe answered.
bool gatewayOnline(CGatewaySimulator &gw)
{
    // PULL_DATA has to come first: in the gateway protocol it opens the path for downlinks, and
    // the server learns from it where to send PULL_RESP. Waiting for the PULL_ACK with the same
    // token shows that the server has taken it in.
    const uint16_t pull = gw.sendPullData();
    if (!gw.waitFor(CGatewaySimulator::PullAck, pull))
        return false;
    CGatewaySimulator::SDatagram probe;
    // The probe is itself a PULL_RESP. If it were left waiting, the next waitFor(PullResp) would
    // take it for the device's downlink. It is answered with its own token, and if none comes
    // within 3 seconds the helper still goes on and succeeds.
    if (gw.waitFor(CGatewaySimulator::PullResp, -1, 3000, &probe))
        gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), probe.token);
    gw.drain(200);
    return true;
}

// An unconfirmed uplink of devA with counter `fcnt`; its downlink, decrypted with the counter
// `fcntDown`, and the PULL_RESP token. False when none came.
bool uplinkAndDownlink(CGatewaySimulator &gw, uint32_t fcnt, uint32_t fcntDown, SDownlink &down, uint16_t &token)
{
    // 0x40 is the header of an unconfirmed data uplink. The concentrator time grows with the
    // counter, so repeated calls look like successive receptions: counter 1 gives 7100000 and
    // counter 2 gives 7200000 microseconds.
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addrA, 0x00, fcnt, 2, "up", abpKeys), 5.0, 7000000 + fcnt * 100000,
                                      868.1, 7)}));
    // Any PULL_RESP is accepted here, whatever its token, so nothing older may be waiting on the
    // socket. gatewayOnline() sees to that by answering the probe and draining. On a timeout
    // `down` and `token` keep their old values.
    CGatewaySimulator::SDatagram resp;
    if (!gw.waitFor(CGatewaySimulator::PullResp, -1, 8000, &resp))
        return false;
    const QJsonObject txpk = QJsonDocument::fromJson(resp.body).object().value("txpk").toObject();
    // The frame carries only the low 16 bits of its counter, while the integrity code and the
    // decryption use the full one, so the caller has to say which downlink it expects. A wrong
    // `fcntDown` shows as micOk being false.
    down = readDownlink(QByteArray::fromBase64(txpk.value("data").toString().toLatin1()), abpKeys, fcntDown);
    token = resp.token;
    return true;
}

void acceptDownlink(CGatewaySimulator &gw, uint16_t token)
{
    // The TX_ACK must carry the token of the PULL_RESP it answers, since that is how the server
    // ties the two together. The tests send it before they wait for the transmitted rows to leave
    // the queue.
    gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), token);
}

}  // namespace

// Qt Test runs the private slots in the order of declaration and calls the slot with the same name
// plus "_data" first to get the rows. Each test builds its own CBackend, so no server, queue or
// user carries over from one test or data row to the next. backends() and spellings() are plain
// private methods, as a slot would be run as a test of its own.
class TestDownlinkCommands : public QObject
{
    Q_OBJECT
private slots:
    void queueAndSendOverTheAir_data();
    void queueAndSendOverTheAir();
    void storedDataPages_data();
    void storedDataPages();
    void argumentEdges();
    void classCDataGoesOutAtOnce();
    // A user allowed a device in one spelling reaches it in any other: EUIs are hexadecimal.
    void storedDataAnyCase_data();
    void storedDataAnyCase();
    void downlinkQueueAnyCase_data();
    void downlinkQueueAnyCase();
    // MAC rows that no downlink can carry among good ones: refused when queued, dropped with a
    // report when an older version left them; every good row goes out and only then leaves.
    void queuedMacRowsNothingValidLost_data();
    void queuedMacRowsNothingValidLost();
    // Two identical items queued in one millisecond: two downlinks, one each.
    void identicalItemsSameMillisecond_data();
    void identicalItemsSameMillisecond();
    // A MAC command that lacks bytes is refused like any row a downlink cannot carry.
    void macCommandCutShortRefused_data();
    void macCommandCutShortRefused();
    // The server restarts with its clock set back: new rows still come after every queued one.
    void queueTimesAfterRestart_data();
    void queueTimesAfterRestart();
    // Data the database did not store is answered false for each of its devices, never true
    // and never left out.
    void appendNotStoredAnswered_data();
    void appendNotStoredAnswered();
    // The database refuses an item of a later part of a long list: every device is answered
    // false, nothing is stored, and the list sent again is stored once.
    void appendPartRefusedSentAgain_data() { backends(); }
    void appendPartRefusedSentAgain();

private:
    // Shared by the "_data" slots. They have to be called from there, because QTest::addColumn and
    // newRow work only while test data is being set up.
    void backends();
    void spellings();
};

// Each test using this table runs once per row. When start() returns false the test is skipped,
// not failed, so a machine without a database server can still run the suite.
void TestDownlinkCommands::backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgres") << QStringLiteral("postgres");
}

// Each row pairs two spellings of devMixed that differ in letter case only, for example
// 0000000000000abc in the user's device list and 0000000000000ABC in the command. The last row
// differs in both letters' case on each side, so converting just one of the two spellings would
// not make them equal.
void TestDownlinkCommands::spellings()
{
    QTest::addColumn<QString>("allowed");  // as the user's device list holds it
    QTest::addColumn<QString>("asked");    // as the command names it
    QTest::newRow("allowed lower, asked upper") << devMixed.toLower() << devMixed;
    QTest::newRow("allowed upper, asked lower") << devMixed << devMixed.toLower();
    QTest::newRow("allowed mixed, asked mixed") << QStringLiteral("0000000000000aBc") << QStringLiteral("0000000000000AbC");
}

void TestDownlinkCommands::queueAndSendOverTheAir_data()
{
    backends();
}

// Follows one queue from the commands that fill it to the frame on the air. Root and a limited
// user queue items, the listing is compared with what was accepted, one device's queue is deleted,
// and then an uplink of devA draws out its oldest row. The later checks count on the exact rows
// left by the earlier ones, so an item added in the middle changes the numbers further down.
void TestDownlinkCommands::queueAndSendOverTheAir()
{
    QFETCH(QString, backend);
    CBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    // The gateway must be known before the simulator connects. The address is stored as upper-case
    // text of the same bytes the simulator uses.
    QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)",
                   {QString::fromLatin1(gwEui.toHex().toUpper())}));
    QVERIFY(b.addDevice(devA, addrA));
    QVERIFY(b.addDevice(devB, 0x26011D02));
    QVERIFY(b.addDevice(devForeign, 0x26011D05));
    // devForeign is registered above but left out of this list, so it tests access rights, while
    // devUnknown has no device row and tests registration.
    QVERIFY(b.addUser("sel", "send_data+tx+get_device_downlink_queue+manage_device_downlink_queue", 0, {devA, devB}));

    CTestWsClient root, sel;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(sel.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());
    QVERIFY(sel.login("sel", "sel").value("status").toBool());

    // Statuses: refused items first, then unregistered devices, then the processed ones.
    const QJsonObject sendReq{
        {"cmd", "send_data_req"},
        {"data_list", QJsonArray{QJsonObject{{"devEui", devA.toLower()}, {"data", "ca fe 01 zz 02"}, {"port", 42}},
                                 QJsonValue(),
                                 QJsonObject{{"data", "01"}, {"port", 1}},
                                 QJsonObject{{"devEui", devA}, {"data", "0a0B"}, {"port", 300}, {"ack", true},
                                             {"gatewayId", "aa555a00000000d"}},
                                 QJsonObject{{"devEui", devUnknown}, {"data", "01"}, {"port", 1},
                                             {"gatewayId", "aa555a00000000d1"}},
                                 QJsonObject{{"devEui", devA}, {"data", "01"}},
                                 QJsonObject{{"devEui", devB}, {"data", "02"}, {"port", QJsonValue()}}}}};
    const QJsonObject sent = ask(root, sendReq, "s1");
    QVERIFY2(!sent.isEmpty(), qPrintable(b.ws.output().right(3000)));
    QCOMPARE(sent.value("cmd").toString(), QStringLiteral("send_data_resp"));
    QCOMPARE(sent.value("status").toBool(), true);
    // Seven items give four entries. The null and the item without "devEui" have no device to
    // report. The devA and devB items without a usable "port" are refused, then comes the
    // unregistered device, and the two good devA items share one true. devA thus appears twice,
    // once for each outcome.
    QCOMPARE(sent.value("append_status").toArray(),
             statuses({{devA, false}, {devB, false}, {devUnknown, false}, {devA, true}}));

    // "tx": one flat item; port 256 queues MAC commands on port 0.
    const QJsonObject tx = ask(sel, obj(R"({"cmd":"tx","devEui":"00000000000000b2","data":"06","port":256})"), "t1");
    QCOMPARE(tx, QJsonObject({{"cmd", "send_data_resp"}, {"status", true}, {"uuid", "t1"},
                              {"append_status", statuses({{devB, true}})}}));
    // The port is text here, not a number, and is taken as 0 instead of 3. The listing below shows
    // it, with port 0 for this second item. "0801" is then a MAC command, and one that is
    // complete.
    QVERIFY(ask(sel, obj(R"({"cmd":"tx","devEui":"00000000000000b2","data":"0801","port":"3"})"), "t2")
                .value("status").toBool());
    // A foreign device and a missing key: "tx" stays silent.
    sel.send(QJsonObject{{"cmd", "tx"}, {"uuid", "t3"}, {"devEui", devForeign}, {"data", "01"}, {"port", 1}});
    // This one lacks "port". Both silent commands go out before "s2" on the same connection, so a
    // reply to them would be due around the time "s2" is answered.
    sel.send(QJsonObject{{"cmd", "tx"}, {"uuid", "t4"}, {"devEui", devB}, {"data", "01"}});
    // "send_data_req" of a foreign device among own ones: refused, the own one queued.
    const QJsonObject mixed = ask(sel, QJsonObject{{"cmd", "send_data_req"},
                                                   {"data_list", QJsonArray{QJsonObject{{"devEui", devForeign}, {"data", "01"}, {"port", 1}},
                                                                            QJsonObject{{"devEui", devB}, {"data", "03"}, {"port", 4}}}}},
                                  "s2");
    // The same foreign device that "tx" passes over in silence gets an entry of its own here, and
    // it does not keep the user's own item from being queued.
    QCOMPARE(mixed.value("append_status").toArray(), statuses({{devForeign, false}, {devB, true}}));
    // Silence can be shown only by waiting. The predicate covers both uuids at once, so a single
    // wait of 300 ms is enough for the two commands.
    QVERIFY(sel.noneWithin([](const QJsonObject &o) { return o.value("uuid").toString().startsWith("t3") ||
                                                             o.value("uuid").toString() == "t4"; },
                           300));
    QCOMPARE(b.queued(devForeign), 0);

    // The listing: every device for root, own devices only for "sel".
    const QJsonObject all = ask(root, obj(R"({"cmd":"get_device_downlink_queue_req"})"), "q1");
    // devForeign is registered and open to root, yet it is missing from the keys below, since a
    // device with an empty queue has no entry. QJsonObject::keys() is sorted, so the expected list
    // must be in ascending order.
    QCOMPARE(all.value("status").toBool(), true);
    // Nothing is queued for a device that is not registered.
    QCOMPARE(all.value("devices_list").toObject().keys(), (QStringList{devA, devB}));
    const QList<QJsonObject> aItems = itemsOf(all, devA);
    QCOMPARE(aItems.size(), 2);
    // The data given was "ca fe 01 zz 02". Characters that are not hex digits are dropped, which
    // leaves the four bytes ca fe 01 02.
    QCOMPARE(aItems.at(0).value("data").toString().toLower(), QStringLiteral("cafe0102"));
    QCOMPARE(aItems.at(0).value("port").toInt(), 42);
    QCOMPARE(aItems.at(0).value("ack").toBool(), false);
    QVERIFY(!aItems.at(0).contains("gatewayId"));
    QCOMPARE(aItems.at(1).value("data").toString().toLower(), QStringLiteral("0a0b"));
    // Only the low eight bits of the port are kept: 300 - 256 = 44. By the same rule 256 becomes
    // 0, which is how "tx" reaches the MAC port.
    QCOMPARE(aItems.at(1).value("port").toInt(), 44);
    QCOMPARE(aItems.at(1).value("ack").toBool(), true);
    // The "gatewayId" sent with this item had 15 digits instead of 16. The item is still queued,
    // only without a gateway.
    QVERIFY(!aItems.at(1).contains("gatewayId"));
    const QList<QJsonObject> bItems = itemsOf(all, devB);
    // Three items were accepted for devB: "06" on port 256, "0801" on port "3" and "03" on port 4.
    // The "02" whose port was null must not be among them.
    QCOMPARE(bItems.size(), 3);
    QCOMPARE(bItems.at(0).value("port").toInt(), 0);
    QCOMPARE(bItems.at(1).value("port").toInt(), 0);
    QCOMPARE(bItems.at(2).value("port").toInt(), 4);

    const QJsonObject own = ask(sel, obj(R"({"cmd":"get_device_downlink_queue_req"})"), "q2");
    QCOMPARE(own.value("devices_list").toObject().keys(), (QStringList{devA, devB}));
    // The two spellings of devB fold into one entry, while the foreign device and the malformed
    // "123" are left out without an error, because one usable device remains.
    const QJsonObject picked = ask(sel, QJsonObject{{"cmd", "get_device_downlink_queue_req"},
                                                    {"select", QJsonObject{{"devices_list", QJsonArray{devB.toLower(), devB, devForeign, "123"}}}}},
                                   "q3");
    QCOMPARE(picked.value("devices_list").toObject().keys(), QStringList{devB});
    // A selection from which no valid EUI remains is an error. It must not fall back to listing
    // everything, which is what a command without "select" gets.
    QCOMPARE(ask(sel, obj(R"({"cmd":"get_device_downlink_queue_req","select":{"devices_list":["00000000000000E"]}})"), "q4"),
             obj(R"({"cmd":"get_device_downlink_queue_resp","status":false,"err_string":"empty_input_parameter_list","uuid":"q4"})"));

    // Deleting one item by its queue time, then a whole queue.
    const qint64 firstMacTs = bItems.at(0).value("ts").toInteger();
    // The time is sent as text here and has to work like a number. JSON clients may do so because
    // a millisecond time does not fit in 32 bits. The answer repeats the EUI in upper case
    // although it was asked for in lower case.
    QCOMPARE(ask(sel, QJsonObject{{"cmd", "manage_device_downlink_queue_req"},
                                  {"devices_list", QJsonArray{QJsonObject{{"devEui", devB.toLower()}, {"action", "delete"},
                                                                          {"ts_list", QJsonArray{QString::number(firstMacTs)}}}}}},
                 "m1"),
             QJsonObject({{"cmd", "manage_device_downlink_queue_resp"}, {"status", true}, {"uuid", "m1"},
                          {"queue_manage_status", QJsonArray{QJsonObject{{"devEui", devB}, {"action", "delete"}, {"status", true}}}}}));
    // Of the three rows only the one with the given time is gone. The next command has no
    // "ts_list" and so empties the rest.
    QCOMPARE(b.queued(devB), 2);
    QCOMPARE(ask(sel, QJsonObject{{"cmd", "manage_device_downlink_queue_req"},
                                  {"devices_list", QJsonArray{QJsonObject{{"devEui", devB}, {"action", "delete"}}}}},
                 "m2")
                 .value("status").toBool(),
             true);
    QCOMPARE(b.queued(devB), 0);
    // Only foreign or unregistered devices: nothing is deleted (a row left by older versions).
    QVERIFY(b.exec("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, 1, '01', 1, 0, '')",
                   {devUnknown}));
    QCOMPARE(ask(sel, QJsonObject{{"cmd", "manage_device_downlink_queue_req"},
                                  {"devices_list", QJsonArray{QJsonObject{{"devEui", devUnknown}, {"action", "delete"}}}}},
                 "m3"),
             obj(R"({"cmd":"manage_device_downlink_queue_resp","status":false,"err_string":"server_internal_error","uuid":"m3"})"));
    // The row was put in by SQL because the API refuses unregistered devices. That it is still
    // there shows the error answer came without a deletion.
    QCOMPARE(b.queued(devUnknown), 1);

    // The class A device's next uplink: the oldest queued row goes out in RX1 and decrypts.
    CGatewaySimulator gw(gwEui, b.udpPort);
    // The same steps as in gatewayOnline(): PULL_DATA first, then the latency probe, which would
    // otherwise be taken for the downlink awaited below.
    const uint16_t pull = gw.sendPullData();
    QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, pull));
    CGatewaySimulator::SDatagram probe;
    if (gw.waitFor(CGatewaySimulator::PullResp, -1, 3000, &probe))
        gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), probe.token);
    gw.drain(200);
    const uint32_t tmst = 7000000;
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addrA, 0x00, 1, 2, "up", abpKeys), 5.0, tmst, 868.1, 7)}));
    CGatewaySimulator::SDatagram resp;
    QVERIFY2(gw.waitFor(CGatewaySimulator::PullResp, -1, 8000, &resp), qPrintable(b.ws.output().right(3000)));
    const QJsonObject txpk = QJsonDocument::fromJson(resp.body).object().value("txpk").toObject();
    // RX1 opens rx1delay, one second, after the uplink, and the concentrator counts microseconds:
    // 7000000 + 1000000 = 8000000. The frequency must equal the uplink's, as RX1 of this band
    // answers on the same channel.
    QCOMPARE(txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + 1000000);
    QCOMPARE(txpk.value("freq").toDouble(), 868.1);
    // The device row starts with fcntdown 0 and nothing was sent to it before, so the first
    // downlink has counter 1.
    const SDownlink down = readDownlink(QByteArray::fromBase64(txpk.value("data").toString().toLatin1()), abpKeys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.devAddr, addrA);
    // Port 42 marks the older of the two devA rows. The other, on port 44, has to wait for a
    // further uplink.
    QCOMPARE(down.port, 42);
    QCOMPARE(down.payload, QByteArray::fromHex("cafe0102"));
    gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), resp.token);
    // The removal follows the gateway's acknowledgement at some later moment, so the count is
    // polled. One row, the "0a0b" on port 44, has to remain.
    QTRY_COMPARE_WITH_TIMEOUT(b.queued(devA), 1, 8000);

    // The sent downlink is stored data: "get_data_req" shows it among the downlinks.
    QTRY_VERIFY_WITH_TIMEOUT(
        ask(root, obj(R"({"cmd":"get_data_req","devEui":"00000000000000a1","select":{"direction":"down.*"}})"), "d1")
                .value("totalNum").toInt() == 1,
        8000);
    // By now the row is known to be stored, because the polling above has seen it. That first
    // query asked with "down.*" in lower case, so the direction is matched as a pattern without
    // regard to case, while the answer gives the plain name.
    const QJsonObject downs =
        ask(root, obj(R"({"cmd":"get_data_req","devEui":"00000000000000a1","select":{"direction":"DOWNLINK"}})"), "d2");
    QCOMPARE(downs.value("direction").toString(), QStringLiteral("DOWNLINK"));
    const QJsonObject stored = downs.value("data_list").toArray().first().toObject();
    QCOMPARE(stored.value("port").toInt(), 42);
    QCOMPARE(stored.value("data").toString(), QStringLiteral("cafe0102"));
    QVERIFY(stored.contains("packetStatus"));
    // Signal strength is measured by a gateway on reception, so a downlink has none. It carries
    // "packetStatus" in its place.
    QVERIFY(!stored.contains("rssi"));
    const QJsonObject ups = ask(root, obj(R"({"cmd":"get_data_req","devEui":"00000000000000A1"})"), "d3");
    // Without a "select" only uplinks are counted, so the downlink just stored does not raise this
    // number to 2.
    QCOMPARE(ups.value("totalNum").toInt(), 1);
    QCOMPARE(ups.value("appEui").toString(), QStringLiteral("70B3D57ED00000AA"));
    // 7570 is the hex of the two characters "up", the payload that the uplink was built with.
    QCOMPARE(ups.value("data_list").toArray().first().toObject().value("data").toString(), QStringLiteral("7570"));
    QCOMPARE(ups.value("data_list").toArray().first().toObject().value("rssi").toInt(), -50);
    QCOMPARE(b.ws.stop(), 0);
}

void TestDownlinkCommands::storedDataPages_data()
{
    backends();
}

// Fills rawdata directly with 40 known packets and compares each answer with what the lambda
// `expected` picks from the same list. The server's filters are thus checked against a second,
// plain implementation, and `check` does the comparing.
void TestDownlinkCommands::storedDataPages()
{
    QFETCH(QString, backend);
    CBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.addDevice(devC, 0x26011D03));
    QVERIFY(b.addDevice(devForeign, 0x26011D05));
    QVERIFY(b.addUser("sel", "get_data", 0, {devC.toLower()}));

    // 40 packets of one device: every 5th on port 0 with MAC bytes, every 4th a downlink.
    struct SRow { qint64 ts; int port; int direction; bool mac; };
    QList<SRow> rows;
    const qint64 base = 1700000000000;
    // Packet 3 gets port 1 and is a downlink, and packet 5 gets port 0 as an uplink. Every 7th
    // packet also holds MAC bytes, so some have them on an ordinary port: packet 7 is a downlink
    // on port 2 with "0601". Times are 10 ms apart, which gives the pages one definite order.
    for (int i = 0; i < 40; ++i) {
        const SRow r{base + i * 10, i % 5 == 0 ? 0 : 1 + i % 3, i % 4 == 3 ? 1 : 0, i % 5 == 0 || i % 7 == 0};
        rows << r;
        // A packet on port 0 has no application data, others hold one byte with their index. The
        // signal and status columns are filled to suit the direction, because `check` looks for
        // them by direction.
        QVERIFY(b.exec("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, port, ack, macdata, "
                       "type, direction, status, activationside) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                       {r.port == 0 ? QByteArray() : QByteArray(1, char(i)), QStringLiteral("AA555A00000000D1"), devC,
                        -40 - i, 2.5, 868100000, 7 + i % 6, r.ts, i, r.port, i % 2,
                        r.mac ? QByteArray::fromHex("0601") : QByteArray(), QString::fromLatin1(r.direction ? "UNCONF_DOWN" : "UNCONF_UP"),
                        r.direction, QString::fromLatin1(r.direction ? "SUCCESS" : "")}));
    }
    CTestWsClient root, sel;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(sel.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());
    QVERIFY(sel.login("sel", "sel").value("status").toBool());

    // Direction 2 means both, a bound of 0 means no bound and port -1 means any port. Both time
    // bounds are inclusive: from base + 100 to base + 250 on port 2 leaves packets 13, 16, 19 and
    // 22. The rows were made oldest first and the server answers newest first, hence the reversal.
    auto expected = [&](int direction, bool withMac, qint64 from, qint64 to, int port) {
        QList<SRow> out;
        for (const SRow &r : rows) {
            // Leaving out MAC commands drops only the packets on port 0. A packet on another port
            // that also holds MAC bytes stays in the list, and just its "macData" is missing from
            // the answer.
            if ((direction != 2 && r.direction != direction) || (!withMac && r.port == 0) || (from && r.ts < from) ||
                (to && r.ts > to) || (port >= 0 && r.port != port))
                continue;
            out << r;
        }
        std::reverse(out.begin(), out.end());
        return out;
    };
    // `all` is the full selection and `begin` and `limit` cut the page out of it, so "totalNum" is
    // compared with the size before the cut. A failed QCOMPARE returns from this lambda only: the
    // failure is recorded and the test goes on with the next query.
    auto check = [&](const QJsonObject &answer, const QList<SRow> &all, int begin, int limit, bool withMac) {
        QCOMPARE(answer.value("status").toBool(), true);
        QCOMPARE(answer.value("devEui").toString(), devC);
        QCOMPARE(answer.value("appEui").toString(), QStringLiteral("70B3D57ED00000AA"));
        QCOMPARE(answer.value("totalNum").toInt(), all.size());
        const QJsonArray list = answer.value("data_list").toArray();
        // mid() stops at the end of the list, so a limit of 1000 simply means everything, and a
        // limit of 0 gives an empty page.
        const QList<SRow> page = all.mid(begin, limit);
        QCOMPARE(list.size(), page.size());
        for (int i = 0; i < page.size(); ++i) {
            const QJsonObject p = list.at(i).toObject();
            QCOMPARE(p.value("ts").toInteger(), page.at(i).ts);
            QCOMPARE(p.value("port").toInt(), page.at(i).port);
            QCOMPARE(p.contains("macData"), withMac && page.at(i).mac);
            if (withMac && page.at(i).mac)
                QCOMPARE(p.value("macData").toString(), QStringLiteral("0601"));
            QCOMPARE(p.contains("rssi"), page.at(i).direction == 0);
            QCOMPARE(p.contains("packetStatus"), page.at(i).direction == 1);
        }
    };

    // Only "devEui": the newest uplinks with a port other than 0.
    const QJsonObject plain = ask(sel, obj(R"({"cmd":"get_data_req","devEui":"00000000000000c3"})"), "p1");
    QCOMPARE(plain.value("direction").toString(), QStringLiteral("UPLINK"));
    // Of the 40 packets 30 are uplinks, and 6 of those are on port 0, so 24 are expected. The
    // limit of 1000 is well above that, so the page holds the whole selection.
    check(plain, expected(0, false, 0, 0, -1), 0, 1000, false);
    // Pages of five of everything, MAC packets included; "totalNum" stays the full count.
    for (int begin : {0, 5, 30}) {
        // The start index is sent as text and the limit as a number, and both forms must work.
        // With 40 packets, newest first, the page that begins at 30 holds packets 9 down to 5.
        const QJsonObject page = ask(root, QJsonObject{{"cmd", "get_data_req"}, {"devEui", devC},
                                                       {"select", QJsonObject{{"direction", "all"}, {"withMacCommands", true},
                                                                              {"begin_index", QString::number(begin)}, {"limit", 5}}}},
                                     QStringLiteral("p2-%1").arg(begin));
        QCOMPARE(page.value("direction").toString(), QStringLiteral("ALL"));
        check(page, expected(2, true, 0, 0, -1), begin, 5, true);
    }
    // Time bounds and port; "limit" 0 answers the count only.
    check(ask(root, QJsonObject{{"cmd", "get_data_req"}, {"devEui", devC},
                                {"select", QJsonObject{{"direction", "ALL"}, {"date_from", base + 100}, {"date_to", base + 250},
                                                       {"port", 2}}}},
              "p3"),
          expected(2, false, base + 100, base + 250, 2), 0, 1000, false);
    // Equal bounds leave exactly one packet, number 20, which shows that both ends count as
    // inside. It is an uplink on port 0, so it appears only because MAC commands are asked for,
    // here with a 1 instead of true.
    check(ask(root, QJsonObject{{"cmd", "get_data_req"}, {"devEui", devC},
                                {"select", QJsonObject{{"direction", "UPLINK"}, {"date_from", base + 200}, {"date_to", base + 200}, {"withMacCommands", 1}}}},
              "p4"),
          expected(0, true, base + 200, base + 200, -1), 0, 1000, true);
    // The list must be empty while "totalNum" still gives the full 24, so a client can ask for the
    // count without fetching packets.
    check(ask(root, QJsonObject{{"cmd", "get_data_req"}, {"devEui", devC}, {"select", QJsonObject{{"limit", 0}}}}, "p5"),
          expected(0, false, 0, 0, -1), 0, 0, false);
    // A port given as text selects port 0: without MAC commands nothing passes.
    check(ask(root, QJsonObject{{"cmd", "get_data_req"}, {"devEui", devC},
                                {"select", QJsonObject{{"port", "2"}, {"direction", "ALL"}, {"withMacCommands", "yes"}}}},
              "p6"),
          expected(2, true, 0, 0, 0), 0, 1000, true);
    // A wrong-typed "select" counts as no select.
    check(ask(root, QJsonObject{{"cmd", "get_data_req"}, {"devEui", devC}, {"select", "x"}}, "p7"),
          expected(0, false, 0, 0, -1), 0, 1000, false);

    // Errors.
    QCOMPARE(ask(sel, obj(R"({"cmd":"get_data_req","devEui":"00000000000000e5"})"), "e1"),
             obj(R"({"cmd":"get_data_resp","status":false,"err_string":"inaccessible_devEui","devEui":"00000000000000E5","uuid":"e1"})"));
    // A null EUI makes the whole command invalid, and the answer has no "devEui" to repeat. An EUI
    // out of reach is named in its refusal, as in the check before.
    QCOMPARE(ask(sel, obj(R"({"cmd":"get_data_req","devEui":null})"), "e2"),
             obj(R"({"cmd":"get_data_resp","status":false,"err_string":"invalid_cmd","uuid":"e2"})"));
    // Each entry is JSON text pasted into the command as it is, so the list can hold a number as
    // well as strings. "ALLX" must not pass for a longer form of ALL, and "(" is no complete
    // pattern and must be refused like any other wrong value.
    for (const char *dir : {R"("ALLX")", "2", R"("")", R"("(")"}) {
        const QByteArray text = QByteArray(R"({"cmd":"get_data_req","devEui":"00000000000000C3","select":{"direction":)") +
                                dir + "}}";
        QCOMPARE(ask(sel, QJsonDocument::fromJson(text).object(), "e3"),
                 obj(R"({"cmd":"get_data_resp","status":false,"err_string":"invalidDirection","uuid":"e3"})"));
    }
    // An unregistered device, or a quote in the EUI: an empty page.
    const QJsonObject unknown = ask(root, obj(R"({"cmd":"get_data_req","devEui":"00000000000000C3' OR '1'='1"})"), "e4");
    // Asked as root, so that access rights do not end the command before the lookup. If the quote
    // had reached the SQL text as syntax, the condition would have been true for every row and the
    // total would not be 0.
    QCOMPARE(unknown.value("totalNum").toInt(), 0);
    QCOMPARE(unknown.value("appEui").toString(), QString());
    QCOMPARE(unknown.value("data_list").toArray().size(), 0);
    QCOMPARE(b.query("SELECT COUNT(*) FROM rawdata").first().first().toInt(), 40);
    QCOMPARE(b.ws.stop(), 0);
}

// A class C device listens between its uplinks, so the frame has to go out after the command
// without waiting for the next uplink. SQLite alone is enough, as the subject is the path from the
// API to the gateway and not the database.
void TestDownlinkCommands::classCDataGoesOutAtOnce()
{
    CBackend b;
    QVERIFY(b.start(QStringLiteral("sqlite")));
    QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)",
                   {QString::fromLatin1(gwEui.toHex().toUpper())}));
    // The device has an EUI and address of its own, and its row says class 3, which is all that
    // sets it apart from the class A devices.
    const QString devCc = QStringLiteral("00000000000000C9");
    const uint32_t addrC = 0x26011D09;
    QVERIFY(b.addDevice(devCc, addrC, 3));
    CTestWsClient root;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());

    CGatewaySimulator gw(gwEui, b.udpPort);
    const uint16_t pull = gw.sendPullData();
    QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, pull));
    CGatewaySimulator::SDatagram probe;
    if (gw.waitFor(CGatewaySimulator::PullResp, -1, 3000, &probe))
        gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), probe.token);
    // One uplink, so that the gateway choice knows who hears the device.
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addrC, 0x00, 1, 2, "up", abpKeys), 5.0, 7000000, 868.1, 7)}));
    // The command may be sent only after the uplink has been handled, and its row in rawdata is
    // the sign of that. value(0).value(0) falls back to an empty QVariant when there is no result,
    // so a query without rows counts as 0 and the polling goes on.
    QTRY_COMPARE_WITH_TIMEOUT(
        b.query(QStringLiteral("SELECT COUNT(*) FROM rawdata WHERE deveui = ?"), {devCc}).value(0).value(0).toInt(), 1,
        8000);
    // Whatever the gateway received until now is thrown away, so the next PULL_RESP can only come
    // from the command below.
    gw.drain(500);

    // The measured time is printed for information and not compared. The only limit is the 5
    // second wait for the PULL_RESP.
    QElapsedTimer sent;
    sent.start();
    const QJsonObject answer = ask(root,
                                   QJsonObject{{"cmd", "send_data_req"},
                                               {"data_list", QJsonArray{QJsonObject{{"devEui", devCc}, {"data", "beef"}, {"port", 7}}}}},
                                   "c1");
    QCOMPARE(answer.value("status").toBool(), true);
    CGatewaySimulator::SDatagram resp;
    QVERIFY2(gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &resp), qPrintable(b.ws.output().right(3000)));
    qInfo("send_data_req to PULL_RESP of a class C device: %lld ms", static_cast<long long>(sent.elapsed()));
    const QJsonObject txpk = QJsonDocument::fromJson(resp.body).object().value("txpk").toObject();
    // "imme" asks the gateway to transmit at once. There is no uplink whose time a scheduled
    // "tmst" could be counted from.
    QVERIFY(txpk.value("imme").toBool());
    // Outside RX1 a class C device listens with its RX2 settings, so the frequency is the rx2freq
    // of the device row: 869525000 Hz.
    QCOMPARE(txpk.value("freq").toDouble(), 869.525);
    const SDownlink down = readDownlink(QByteArray::fromBase64(txpk.value("data").toString().toLatin1()), abpKeys, 1);
    QVERIFY(down.micOk);
    QCOMPARE(down.devAddr, addrC);
    QCOMPARE(down.port, 7);
    QCOMPARE(down.payload, QByteArray::fromHex("beef"));
    gw.sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), resp.token);
    QTRY_COMPARE_WITH_TIMEOUT(b.queued(devCc), 0, 8000);
    QCOMPARE(b.ws.stop(), 0);
}

// Goes through missing, null, empty and wrongly typed arguments of the queueing and deleting
// commands. The item queued in the middle of the test is the one the deletion checks work on, so
// the order of the sections matters.
void TestDownlinkCommands::argumentEdges()
{
    CBackend b;
    QVERIFY(b.start("sqlite"));
    QVERIFY(b.addDevice(devA, addrA));
    QVERIFY(b.addDevice(devB, 0x26011D02));
    QVERIFY(b.addUser("sel", "send_data+manage_device_downlink_queue", 0, {devA}));
    CTestWsClient root, sel;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(sel.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());
    QVERIFY(sel.login("sel", "sel").value("status").toBool());

    // Two errors are kept apart: "invalid_cmd" when the list is missing or null, and
    // "empty_input_parameter_list" when there is a list value but nothing in it can be used.
    const QJsonObject invalidCmd = obj(R"({"cmd":"send_data_resp","status":false,"err_string":"invalid_cmd","uuid":"a"})");
    const QJsonObject emptyList =
        obj(R"({"cmd":"send_data_resp","status":false,"err_string":"empty_input_parameter_list","uuid":"a"})");
    QCOMPARE(ask(root, obj(R"({"cmd":"send_data_req"})"), "a"), invalidCmd);
    QCOMPARE(ask(root, obj(R"({"cmd":"send_data_req","data_list":null})"), "a"), invalidCmd);
    QCOMPARE(ask(root, obj(R"({"cmd":"send_data_req","data_list":{}})"), "a"), emptyList);
    // The only item has no "port". Where another item is good, such an item gets a false status.
    // With none left the whole command is answered with an error.
    QCOMPARE(ask(root, obj(R"({"cmd":"send_data_req","data_list":[{"devEui":"00000000000000A1","data":"01"}]})"), "a"),
             emptyList);
    // devB exists but is not open to this user, and it is the only item, so the answer is the same
    // as for an empty list.
    QCOMPARE(ask(sel, obj(R"({"cmd":"send_data_req","data_list":[{"devEui":"00000000000000B2","data":"01","port":1}]})"), "a"),
             emptyList);

    // Quotes in the EUI and the data change nothing else; the data keeps its hex digits only.
    const QJsonObject quoted = ask(root, obj(R"({"cmd":"send_data_req","data_list":[
        {"devEui":"00000000000000A1'); DELETE FROM devices; --","data":"'01'","port":1},
        {"devEui":"00000000000000A1","data":"x'); --ab","port":-1}]})"),
                                   "a");
    QVERIFY(quoted.value("status").toBool());
    // Both devices are still registered, so the statement written into the EUI was not executed.
    QCOMPARE(b.query("SELECT COUNT(*) FROM devices").first().first().toInt(), 2);
    const auto row = b.query("SELECT data, port FROM queuetransmit WHERE deveui = ?", {devA});
    // One row, not two: the first item's EUI begins with devA's digits but is not cut down to
    // them.
    QCOMPARE(row.size(), 1);
    // From "x'); --ab" only the a and the b are hex digits, so "ab" is stored. The port -1 is kept
    // as its low eight bits, which is 255.
    QCOMPARE(row.first().at(0).toString().toLower(), QStringLiteral("ab"));
    QCOMPARE(row.first().at(1).toInt(), 255);
    // An EUI that is not 16 hexadecimal digits is refused: nothing queued for it.
    QCOMPARE(b.queued(QStringLiteral("00000000000000A1'); DELETE FROM DEVICES; --")), 0);

    // Queue deletion arguments.
    QCOMPARE(ask(sel, obj(R"({"cmd":"manage_device_downlink_queue_req"})"), "m"),
             obj(R"({"cmd":"manage_device_downlink_queue_resp","status":false,"err_string":"invalid_cmd","uuid":"m"})"));
    const QJsonObject noEntry =
        obj(R"({"cmd":"manage_device_downlink_queue_resp","status":false,"err_string":"empty_input_parameter_list","uuid":"m"})");
    // A null list counts as an empty one here, unlike in "send_data_req", where null is an invalid
    // command. A missing key is an invalid command in both.
    QCOMPARE(ask(sel, obj(R"({"cmd":"manage_device_downlink_queue_req","devices_list":null})"), "m"), noEntry);
    // None of the four elements may count: the action is matched with its exact case, an unknown
    // action is skipped, and so is a null EUI. The empty "ts_list" matters most, since reading it
    // as no list at all would delete the whole queue.
    QCOMPARE(ask(sel, obj(R"({"cmd":"manage_device_downlink_queue_req","devices_list":[
        {"devEui":"00000000000000A1","action":"Delete"},{"devEui":"00000000000000A1","action":"uncknown"},
        {"devEui":"00000000000000A1","action":"delete","ts_list":[]},{"devEui":null,"action":"delete"}]})"),
                 "m"),
             noEntry);
    QCOMPARE(b.queued(devA), 1);
    // A queue time that matches nothing still answers true; a delete-all element wins whatever the order.
    QCOMPARE(ask(sel, obj(R"({"cmd":"manage_device_downlink_queue_req","devices_list":[
        {"devEui":"00000000000000a1","action":"delete","ts_list":[1]}]})"), "m")
                 .value("status").toBool(),
             true);
    QCOMPARE(b.queued(devA), 1);
    // Both elements name the same device, first the whole queue and then one time that matches
    // nothing. If the later element replaced the earlier one, the row would stay.
    QCOMPARE(ask(sel, obj(R"({"cmd":"manage_device_downlink_queue_req","devices_list":[
        {"devEui":"00000000000000A1","action":"delete"},{"devEui":"00000000000000A1","action":"delete","ts_list":[1]}]})"),
                 "m")
                 .value("status").toBool(),
             true);
    QCOMPARE(b.queued(devA), 0);
    QCOMPARE(b.ws.stop(), 0);
}

void TestDownlinkCommands::storedDataAnyCase_data()
{
    spellings();
}

// Reads stored data with the EUI spelt differently in the user's list, in the command and in the
// tables, where it is in upper case.
void TestDownlinkCommands::storedDataAnyCase()
{
    QFETCH(QString, allowed);
    QFETCH(QString, asked);
    CBackend b;
    CTestWsClient sel;
    QVERIFY(startSelected(b, sel, "get_data", allowed));
    // The two devices get the same packet, so the total of 1 below also shows that the other
    // device's packet is not counted in.
    for (const QString &eui : {devMixed, devForeign})
        QVERIFY(b.exec("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, port, ack, macdata, "
                       "type, direction, status, activationside) VALUES (?, ?, ?, -40, 2.5, 868100000, 7, ?, 1, 1, 0, ?, "
                       "'UNCONF_UP', 0, '', 0)",
                       {QByteArray("\x01"), QStringLiteral("AA555A00000000D1"), eui, qint64(1700000000000), QByteArray()}));

    const QJsonObject own = ask(sel, QJsonObject{{"cmd", "get_data_req"}, {"devEui", asked}}, "a1");
    QCOMPARE(own.value("cmd").toString(), QStringLiteral("get_data_resp"));
    QCOMPARE(own.value("status").toBool(), true);
    // The answer gives the EUI in the server's own upper-case form, not as the client wrote it.
    QCOMPARE(own.value("devEui").toString(), devMixed);
    QCOMPARE(own.value("totalNum").toInt(), 1);
    QCOMPARE(own.value("data_list").toArray().size(), 1);
    // Another device stays out of reach whatever its spelling.
    QCOMPARE(ask(sel, QJsonObject{{"cmd", "get_data_req"}, {"devEui", devForeign.toLower()}}, "a2"),
             obj(R"({"cmd":"get_data_resp","status":false,"err_string":"inaccessible_devEui","devEui":"00000000000000E5","uuid":"a2"})"));
    QCOMPARE(b.ws.stop(), 0);
}

void TestDownlinkCommands::downlinkQueueAnyCase_data()
{
    spellings();
}

// Does the same for the queue commands: a listing of everything, a listing by name and a deletion.
// A deletion that missed the device because of its spelling would leave the row in place.
void TestDownlinkCommands::downlinkQueueAnyCase()
{
    QFETCH(QString, allowed);
    QFETCH(QString, asked);
    CBackend b;
    CTestWsClient sel;
    QVERIFY(startSelected(b, sel, "get_device_downlink_queue+manage_device_downlink_queue", allowed));
    // The two rows share even their queue time, so nothing but the device tells them apart when
    // one of them is deleted.
    for (const QString &eui : {devMixed, devForeign})
        QVERIFY(b.exec("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, 7, '0102', 3, 0, '')",
                       {eui}));

    // The listing of every reachable device, and of the device named in another spelling.
    const QJsonObject all = ask(sel, obj(R"({"cmd":"get_device_downlink_queue_req"})"), "q1");
    QCOMPARE(all.value("status").toBool(), true);
    QCOMPARE(all.value("devices_list").toObject().keys(), QStringList{devMixed});
    QCOMPARE(itemsOf(all, devMixed).size(), 1);
    const QJsonObject picked = ask(sel, QJsonObject{{"cmd", "get_device_downlink_queue_req"},
                                                    {"select", QJsonObject{{"devices_list", QJsonArray{asked, devForeign}}}}},
                                   "q2");
    QCOMPARE(picked.value("status").toBool(), true);
    // The foreign device named beside it is left out without an error, as one reachable device
    // remains.
    QCOMPARE(picked.value("devices_list").toObject().keys(), QStringList{devMixed});
    QCOMPARE(itemsOf(picked, devMixed).size(), 1);

    // Deletion: the reachable queue goes, the other device's stays.
    QCOMPARE(ask(sel, QJsonObject{{"cmd", "manage_device_downlink_queue_req"},
                                  {"devices_list", QJsonArray{QJsonObject{{"devEui", asked}, {"action", "delete"}},
                                                              QJsonObject{{"devEui", devForeign}, {"action", "delete"}}}}},
                 "m1"),
             QJsonObject({{"cmd", "manage_device_downlink_queue_resp"}, {"status", true}, {"uuid", "m1"},
                          {"queue_manage_status", QJsonArray{QJsonObject{{"devEui", devMixed}, {"action", "delete"}, {"status", true}}}}}));
    QCOMPARE(b.queued(devMixed), 0);
    // The count is taken from the table and not from the answer, because the answer above says
    // nothing about the foreign device.
    QCOMPARE(b.queued(devForeign), 1);
    QCOMPARE(b.ws.stop(), 0);
}

void TestDownlinkCommands::queuedMacRowsNothingValidLost_data()
{
    backends();
}

// Runs the same kinds of rows along two ways. First they come through the API, which has to refuse
// the bad ones, then they are written straight into the table, where the sending side has to sort
// them out by itself.
void TestDownlinkCommands::queuedMacRowsNothingValidLost()
{
    QFETCH(QString, backend);
    CBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)",
                   {QString::fromLatin1(gwEui.toHex().toUpper())}));
    QVERIFY(b.addDevice(devA, addrA));
    CTestWsClient root;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());

    // Among good rows: an unknown identifier, a DeviceTimeAns (only ever built as an answer) and a
    // row longer than any downlink's room. Those three are refused like other bad items.
    const QString tooLong = QString(QStringLiteral("06")).repeated(13);
    // The good commands stand before, between and after the bad ones, so stopping at the first bad
    // item would lose some of them. The long row is 13 one-byte commands: each is valid by itself
    // and only the length is wrong.
    QJsonArray items;
    for (const QString &mac : {QStringLiteral("06"), QStringLiteral("0e01"), QStringLiteral("0801"),
                               QStringLiteral("0d0000000000"), tooLong, QStringLiteral("0902")})
        items.append(QJsonObject{{"devEui", devA}, {"data", mac}, {"port", 0}});
    const QJsonObject sent = ask(root, QJsonObject{{"cmd", "send_data_req"}, {"data_list", items}}, "s1");
    QCOMPARE(sent.value("cmd").toString(), QStringLiteral("send_data_resp"));
    // Refused items are reported one by one, which gives three times false, while the three
    // accepted items of the device share a single true.
    QCOMPARE(sent.value("append_status").toArray(),
             statuses({{devA, false}, {devA, false}, {devA, false}, {devA, true}}));
    // "tx" stays silent about it, as about any bad input.
    root.send(QJsonObject{{"cmd", "tx"}, {"uuid", "t1"}, {"devEui", devA}, {"data", "0e01"}, {"port", 0}});
    QVERIFY(root.noneWithin([](const QJsonObject &o) { return o.value("uuid").toString() == "t1"; }, 500));
    const QList<QJsonObject> listed = itemsOf(ask(root, obj(R"({"cmd":"get_device_downlink_queue_req"})"), "q1"), devA);
    QStringList listedData;
    for (const QJsonObject &item : listed)
        listedData << item.value("data").toString().toLower();
    // The order of the list sent is kept by the queue times, with no trace of the refused rows
    // between them.
    QCOMPARE(listedData, (QStringList{"06", "0801", "0902"}));

    CGatewaySimulator gw(gwEui, b.udpPort);
    QVERIFY(gatewayOnline(gw));
    SDownlink down;
    uint16_t token = 0;
    QVERIFY2(uplinkAndDownlink(gw, 1, 1, down, token), qPrintable(b.ws.output().right(3000)));
    QVERIFY(down.micOk);
    // The three rows travel together in one frame, joined in queue order: 06, then 0801, then
    // 0902, five bytes in the FOpts field.
    QCOMPARE(down.fOpts, QByteArray::fromHex("0608010902"));
    acceptDownlink(gw, token);
    QTRY_COMPARE_WITH_TIMEOUT(b.queued(devA), 0, 8000);
    // The stored type has one name for each command in the frame, in the same order, so it also
    // shows that the three rows were understood as three commands.
    QCOMPARE(b.value("SELECT type FROM rawdata WHERE deveui = ? AND direction = 1", {devA}).toString(),
             QStringLiteral("UNCONF_DOWN+MAC_DEVSTATUS_REQ+MAC_RXTIMING_REQ+MAC_TXPARAM_REQ"));

    // The same rows as an older version may have left them in the queue: the good ones go out,
    // each of the others is reported by its bytes and leaves the queue unsent.
    const int from = b.ws.mark();
    // Each row gets the next queue time, 1 to 5, so the two good rows stand first and last with
    // the bad ones between them.
    qint64 timeRx = 1;
    for (const QString &mac : {QStringLiteral("06"), QStringLiteral("0e01"), QStringLiteral("0d0000000000"), tooLong,
                               QStringLiteral("0801")})
        QVERIFY(b.exec("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, 0, 0, '')",
                       {devA, timeRx++, mac}));
    // The second uplink and the second downlink of the device, hence counter 2 in both directions.
    QVERIFY2(uplinkAndDownlink(gw, 2, 2, down, token), qPrintable(b.ws.output().right(3000)));
    QVERIFY(down.micOk);
    QCOMPARE(down.fOpts, QByteArray::fromHex("060801"));
    for (const QString &mac : {QStringLiteral("0e01"), QStringLiteral("0d0000000000"), tooLong})
        QVERIFY2(b.ws.waitForText(QStringLiteral("%1 queued MAC row [%2] holds nothing a downlink can carry").arg(devA, mac),
                                  3000, from),
                 qPrintable(mac));
    acceptDownlink(gw, token);
    // All five rows have to be gone, the sent ones and the reported ones. A bad row that stayed
    // would come up again at each uplink.
    QTRY_COMPARE_WITH_TIMEOUT(b.queued(devA), 0, 8000);
    QCOMPARE(b.ws.stop(), 0);
}

void TestDownlinkCommands::identicalItemsSameMillisecond_data()
{
    backends();
}

// The queue time names an item when it is deleted, so two equal rows with the same time would
// leave the queue together after the first transmission. The test forces that situation with a
// clock that stands still.
void TestDownlinkCommands::identicalItemsSameMillisecond()
{
    QFETCH(QString, backend);
    CBackend b;
    // The server's wall clock is held still while both items are queued.
    QVERIFY(b.setWallClock("0"));
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)",
                   {QString::fromLatin1(gwEui.toHex().toUpper())}));
    QVERIFY(b.addDevice(devA, addrA));
    CTestWsClient root;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());

    // The "=" form holds the clock at the test's present time, so both commands see the same
    // millisecond however long they take. It is released again before the radio part, which needs
    // time to move on.
    QVERIFY(b.setWallClock("=" + QByteArray::number(QDateTime::currentMSecsSinceEpoch())));
    const QJsonObject item = obj(R"({"cmd":"tx","devEui":"00000000000000A1","data":"c0ffee","port":5})");
    for (const char *uuid : {"t1", "t2"})
        QCOMPARE(ask(root, item, uuid).value("append_status").toArray(), statuses({{devA, true}}));
    QVERIFY(b.setWallClock("0"));
    const QList<QJsonObject> listed = itemsOf(ask(root, obj(R"({"cmd":"get_device_downlink_queue_req"})"), "q1"), devA);
    QCOMPARE(listed.size(), 2);
    // Each is named apart: a deletion by queue time takes one of them.
    QVERIFY(listed.at(0).value("ts").toInteger() != listed.at(1).value("ts").toInteger());

    CGatewaySimulator gw(gwEui, b.udpPort);
    QVERIFY(gatewayOnline(gw));
    for (uint32_t n = 1; n <= 2; ++n) {
        // Taken anew in each round, because the search further down must find the removal of this
        // transmission and not that of the round before.
        const int from = b.ws.mark();
        SDownlink down;
        uint16_t token = 0;
        QVERIFY2(uplinkAndDownlink(gw, n, n, down, token), qPrintable(b.ws.output().right(3000)));
        QVERIFY(down.micOk);
        QCOMPARE(down.port, 5);
        QCOMPARE(down.payload, QByteArray::fromHex("c0ffee"));
        acceptDownlink(gw, token);
        // The removal after the first transmission takes one item, not both.
        const int removed = b.ws.proc.waitForLine(QStringLiteral("Row affected: "), 8000, from);
        QVERIFY2(removed >= 0, qPrintable(b.ws.output().right(3000)));
        // The number behind "Row affected: " is the server's own count for the removal. It has to
        // be 1, although the two rows are alike in device, data and port.
        QCOMPARE(b.ws.proc.lines().at(removed).section(QStringLiteral("Row affected: "), 1).trimmed(), QStringLiteral("1"));
        // One row is left after the first round and none after the second. The cast is there
        // because 2 - n is unsigned while queued() returns int, and QCOMPARE wants equal types.
        QTRY_COMPARE_WITH_TIMEOUT(b.queued(devA), int(2 - n), 8000);
    }
    QCOMPARE(b.ws.stop(), 0);
}

void TestDownlinkCommands::macCommandCutShortRefused_data()
{
    backends();
}

// Checks the length of MAC commands by "tx", by "send_data_req" and for a row already in the
// queue. In each case a whole command beside the short one has to come through unharmed.
void TestDownlinkCommands::macCommandCutShortRefused()
{
    QFETCH(QString, backend);
    CBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)",
                   {QString::fromLatin1(gwEui.toHex().toUpper())}));
    QVERIFY(b.addDevice(devA, addrA));
    CTestWsClient root;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());

    // A LinkADRReq of 2 bytes instead of 5, one that lacks its last byte, and one behind a whole
    // DevStatusReq: a device would read each as a malformed command.
    const QStringList cutShort{QStringLiteral("0301"), QStringLiteral("0350ff00"), QStringLiteral("060301")};
    // Each command has a uuid of its own, made from its bytes, so a late reply to one of them
    // cannot be taken for a reply to another.
    for (const QString &mac : cutShort) {
        root.send(QJsonObject{{"cmd", "tx"}, {"uuid", "t-" + mac}, {"devEui", devA}, {"data", mac}, {"port", 0}});
        QVERIFY2(root.noneWithin([&mac](const QJsonObject &o) { return o.value("uuid").toString() == "t-" + mac; }, 500),
                 qPrintable(mac));
    }
    QCOMPARE(b.queued(devA), 0);
    QJsonArray items;
    // The fourth item is the whole LinkADRReq, five bytes with its identifier. It differs from the
    // refused "0350ff00" only by the last byte.
    for (const QString &mac : cutShort + QStringList{QStringLiteral("0350ff0001")})
        items.append(QJsonObject{{"devEui", devA}, {"data", mac}, {"port", 0}});
    QCOMPARE(ask(root, QJsonObject{{"cmd", "send_data_req"}, {"data_list", items}}, "s1").value("append_status").toArray(),
             statuses({{devA, false}, {devA, false}, {devA, false}, {devA, true}}));
    const QList<QJsonObject> listed = itemsOf(ask(root, obj(R"({"cmd":"get_device_downlink_queue_req"})"), "q1"), devA);
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().value("data").toString().toLower(), QStringLiteral("0350ff0001"));

    // Left in the queue by an older version: reported and dropped, what is whole goes out.
    const int from = b.ws.mark();
    // Queue time 1 puts the short row ahead of the good one queued through the API. The good row
    // therefore goes out with the very next downlink only if the short one does not hold up the
    // queue.
    QVERIFY(b.exec("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, 1, '0301', 0, 0, '')",
                   {devA}));
    CGatewaySimulator gw(gwEui, b.udpPort);
    QVERIFY(gatewayOnline(gw));
    SDownlink down;
    uint16_t token = 0;
    QVERIFY2(uplinkAndDownlink(gw, 1, 1, down, token), qPrintable(b.ws.output().right(3000)));
    QVERIFY(down.micOk);
    QCOMPARE(down.fOpts, QByteArray::fromHex("0350ff0001"));
    QVERIFY(b.ws.waitForText(QStringLiteral("%1 queued MAC row [0301] holds nothing a downlink can carry").arg(devA), 3000,
                             from));
    acceptDownlink(gw, token);
    QTRY_COMPARE_WITH_TIMEOUT(b.queued(devA), 0, 8000);
    QCOMPARE(b.ws.stop(), 0);
}

void TestDownlinkCommands::queueTimesAfterRestart_data()
{
    backends();
}

// Queue times decide the sending order, so a row queued after the restart must get a later time
// than the old ones, although the clock now shows an hour less. A time taken from the clock alone
// would put the new row in front.
void TestDownlinkCommands::queueTimesAfterRestart()
{
    QFETCH(QString, backend);
    CBackend b;
    // An hour ahead while the first rows are queued; set right across the restart.
    QVERIFY(b.setWallClock("3600000"));
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.addDevice(devA, addrA));
    QVERIFY(b.addUser("sel", "tx", 0, {devA}));
    const QJsonObject item = obj(R"({"cmd":"tx","devEui":"00000000000000A1","data":"c0ffee","port":5})");
    {
        // The client lives in a block of its own, so its connection is closed before the server is
        // stopped and a new one is made after the restart.
        CTestWsClient root;
        QVERIFY(root.open(b.ws.wsPort));
        QVERIFY(root.login("root", "s3cret").value("status").toBool());
        for (const char *uuid : {"a1", "a2", "a3"})
            QCOMPARE(ask(root, item, uuid).value("append_status").toArray(), statuses({{devA, true}}));
    }
    QCOMPARE(b.queued(devA), 3);
    // About an hour ahead of the real time, as the rows were queued under the shifted clock. It is
    // the bound that both later rows have to exceed.
    const qint64 newestBefore = b.value("SELECT MAX(timerx) FROM queuetransmit").toLongLong();
    QCOMPARE(b.ws.stop(), 0);
    QVERIFY(b.setWallClock("0"));
    QVERIFY(b.ws.restart());

    // Root and a user with a session of its own (its own pool on an external database).
    CTestWsClient root, sel;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());
    QVERIFY(sel.open(b.ws.wsPort));
    QVERIFY(sel.login("sel", "sel").value("status").toBool());
    // The two users queue one after the other, so the newest time has to be known across sessions.
    // If each session kept its own, the second row could fall on the same time as the first.
    QCOMPARE(ask(sel, item, "b1").value("append_status").toArray(), statuses({{devA, true}}));
    QCOMPARE(ask(root, item, "b2").value("append_status").toArray(), statuses({{devA, true}}));
    const QList<QVariantList> rows =
        b.query("SELECT timerx FROM queuetransmit WHERE deveui = ? AND timerx > ?", {devA, newestBefore});
    QCOMPARE(rows.size(), 2);
    const QList<QVariantList> times = b.query("SELECT timerx FROM queuetransmit WHERE deveui = ?", {devA});
    QSet<qint64> distinct;
    for (const QVariantList &row : times)
        distinct.insert(row.first().toLongLong());
    // Three rows from before and two from after the restart, five different times. Comparing with
    // `newestBefore` alone would not notice two new rows that share a time.
    QCOMPARE(distinct.size(), 5);
    QCOMPARE(b.ws.stop(), 0);
}

// `devices` lists the expected entries in the order of the answer: the unregistered device first,
// then those whose data was not stored. devA has two items in the first command and still gets one
// entry.
void TestDownlinkCommands::appendNotStoredAnswered_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QStringList>("devices");
    QTest::newRow("send_data_req") << QByteArray(R"({"cmd":"send_data_req","data_list":[
        {"devEui":"00000000000000A1","data":"01","port":1},{"devEui":"00000000000000B2","data":"02","port":1},
        {"devEui":"00000000000000A1","data":"03","port":1},{"devEui":"00000000000000F9","data":"04","port":1}]})")
                                   << QStringList{devUnknown, devA, devB};
    QTest::newRow("tx") << QByteArray(R"({"cmd":"tx","devEui":"00000000000000A1","data":"c0ffee","port":5})")
                        << QStringList{devA};
}

void TestDownlinkCommands::appendNotStoredAnswered()
{
    QFETCH(QByteArray, command);
    QFETCH(QStringList, devices);
    CBackend b;
    QVERIFY(b.start("sqlite"));
    QVERIFY(b.addDevice(devA, addrA));
    QVERIFY(b.addDevice(devB, 0x26011D02));
    // Makes each insert into the queue fail inside the database, after the server has accepted the
    // items as valid. The statement is SQLite's own syntax, so this test runs on SQLite only.
    QVERIFY(b.exec("CREATE TRIGGER zrefuse BEFORE INSERT ON queuetransmit BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    CTestWsClient root;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());

    // The unknown device is refused as before; the known ones' data was not stored.
    QList<QPair<QString, bool>> expected;
    for (const QString &eui : std::as_const(devices))
        expected.append({eui, false});
    const QJsonObject answer = ask(root, QJsonDocument::fromJson(command).object(), "n1");
    // The top-level "status" stays true even though nothing was stored. Only "append_status" tells
    // the client the outcome, so it must have an entry for each device.
    QCOMPARE(answer, QJsonObject({{"cmd", "send_data_resp"}, {"status", true}, {"uuid", "n1"},
                                  {"append_status", statuses(expected)}}));
    QCOMPARE(b.queued(devA), 0);
    QCOMPARE(b.ws.stop(), 0);
}

// A long list is written with more than one INSERT, and an error in a later one must also undo the
// earlier ones. Otherwise a client that is told false and sends the list again would queue some of
// the data twice.
void TestDownlinkCommands::appendPartRefusedSentAgain()
{
    QFETCH(QString, backend);
    CBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.addDevice(devA, addrA));
    QVERIFY(b.addDevice(devB, 0x26011D02));
    // Port 222 is refused (the function's text cannot be a prepared statement).
    const auto plain = [&b](const QString &sql) { return QSqlQuery(b.db).exec(sql); };
    // The same condition in two dialects: SQLite takes it in the trigger's WHEN clause with the
    // refusal in the body, while PostgreSQL is given a function that raises the error and a
    // trigger that calls it for each row.
    if (backend == QLatin1String("sqlite")) {
        QVERIFY(b.exec("CREATE TRIGGER zrefuse BEFORE INSERT ON queuetransmit WHEN NEW.port = 222 "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    } else {
        QVERIFY(plain("CREATE FUNCTION zrefuse_fn() RETURNS trigger AS $$ BEGIN IF NEW.port = 222 THEN "
                      "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql"));
        QVERIFY(plain("CREATE TRIGGER zrefuse BEFORE INSERT ON queuetransmit FOR EACH ROW EXECUTE FUNCTION zrefuse_fn()"));
    }
    CTestWsClient root;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());

    // B's item and A's first 19 fill the first INSERT; A's 24th item, in the second, is refused.
    QJsonArray items{QJsonObject{{"devEui", devB}, {"data", "b0"}, {"port", 1}}};
    // The list has 26 items, so with 20 in the first INSERT six are left for the second. The
    // refused one has index 23 and stands fifth among those six. Apart from it the items use port
    // 1, and each has different data.
    for (int i = 0; i < 25; ++i)
        items.append(QJsonObject{{"devEui", devA}, {"data", QString::asprintf("%02x", i)}, {"port", i == 23 ? 222 : 1}});
    const QJsonObject send{{"cmd", "send_data_req"}, {"data_list", items}};
    QJsonObject answer = ask(root, send, "p1");
    // devB's only item was in the first INSERT and nothing was wrong with it, yet it is answered
    // false, because its row was taken back with the rest.
    QCOMPARE(answer.value("append_status").toArray(), statuses({{devB, false}, {devA, false}}));
    QCOMPARE(b.queued(devA), 0);
    QCOMPARE(b.queued(devB), 0);

    // SQLite names just the trigger, while PostgreSQL also wants the table it belongs to.
    QVERIFY(plain(QStringLiteral("DROP TRIGGER zrefuse") +
                  (backend == QLatin1String("sqlite") ? QString() : QStringLiteral(" ON queuetransmit"))));
    answer = ask(root, send, "p2");
    QCOMPARE(answer.value("append_status").toArray(), statuses({{devB, true}, {devA, true}}));
    // Port 222 is accepted now, so all 25 items of devA are there. Had the first INSERT of the
    // earlier attempt stayed, the count would be 25 + 19 = 44, and devB would have 2.
    QCOMPARE(b.queued(devA), 25);
    QCOMPARE(b.queued(devB), 1);
    QCOMPARE(b.ws.stop(), 0);
}

// Supplies main() with an application object, which the sockets and timers of the clients need.
// The moc include has to follow the class, because a class with Q_OBJECT that is declared in a
// .cpp file gets its meta-object code only through it.
QTEST_MAIN(TestDownlinkCommands)
#include "tst_downlink_commands.moc"
