// The user registry and sessions in the test process, on the internal database: the "rx"
// filters of the receive settings and device access, console colours, and the
// "alter_user_resp" push after users change, all through the registry's own slots and a real
// WebSocket client.
#include "../db/db_test_support.h"
#include "support/sql_helpers.h"
#include "support/websocket_client.h"

#include "app/app_controller.h"
#include "common/console.h"
#include "common/packet_record.h"
#include "db/requests/db_facade.h"
#include "db/schema/custom_db_connection.h"
#include "webapi/user_registry.h"
#include "webapi/websocket_server.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QtTest>

using namespace ZTEST;
using LoginMap = QMap<QString, bool>;

namespace {

// Parsing both sides lets QCOMPARE ignore key order and whitespace. Text that is not valid JSON,
// or not an object, gives an empty object, so a typo in an expected literal shows up as a
// comparison with {}.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Gives the 32 lower-case hex digits of the UTF-8 bytes, the form addUser() stores in the password
// column. The client logs in with the clear text instead.
QString md5(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Builds a frame in which just device, direction, payload and counter vary; the radio fields are
// constants that rxObjects() expects back literally. Direction 0 is an uplink, any other value a
// downlink. The counter doubles as the packet's identity in rxFilters().
SDbFullPacketInfo packet(const char *devEuiHex, int direction, const QByteArray &payload, uint32_t fcnt)
{
    SDbFullPacketInfo p;
    p.session.devEui = QByteArray::fromHex(devEuiHex);
    p.session.appEui = QStringLiteral("70B3D57ED0000001");
    p.direction = direction;
    p.data = payload;
    // An empty payload goes with port 0, which LoRaWAN reserves for MAC commands; any other
    // payload uses port 3.
    p.port = payload.isEmpty() ? 0 : 3;
    p.fcnt = fcnt;
    p.gatewayId = QStringLiteral("AA555A0000000001");
    p.freq = 868100000;
    p.sf = 7;
    p.rssi = -70;
    p.snr = 4.25;
    p.ts = 1700000000123;
    p.type = direction == 0 ? QStringLiteral("UNCONF_UP") : QStringLiteral("UNCONF_DOWN");
    p.packetStatus = QStringLiteral("SUCCESS");
    // Without a payload the frame carries one MAC byte instead, which rxObjects() reads back as
    // "02". Frames with a payload have no MAC data here, so the withMac setting decides about the
    // empty ones.
    if (payload.isEmpty()) {
        p.macData.hasData = true;
        p.macData.data[0] = 0x02;
        p.macData.size = 1;
    }
    return p;
}

}  // namespace

// The test functions share one registry, one server and one database, and most users stay in the
// table after their test, so each test needs logins of its own.
class TestUserRegistry : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void rxFilters_data();
    void rxFilters();
    void rxObjects();
    void consoleColours();
    void alterUserPushes();
    void deletedUserIsClosed();

private:
    bool addUser(const QString &login, const QString &cmdList, int full, int unsolicited, int direction, int withMac,
                 int console, const QStringList &devices = {});
    bool exec(const QString &sql, const QVariantList &bind = {});
    void push(const SDbFullPacketInfo &p);

    // Current directory during the run; holds settings.conf and server.db.
    QTemporaryDir workDir;
    QString startDir;
    // Runs the registry's slots. The calls below reach it as queued events, so they return before
    // the registry has acted, and a test has to wait for the effect at its client.
    QThread *registryThread = nullptr;
    // The test's own connection to server.db. Rows are changed here without the registry's help,
    // and the registry is then told through alterUsersSlot().
    QSqlDatabase db;
    quint16 port = 0;
    // Raised before each use, so the filter rows log in as "filter1", "filter2" and so on.
    int userNumber = 0;
};

// The order matters: the working directory and settings.conf are in place before the first
// singleton is created, and the server has its port before a client asks for it.
void TestUserRegistry::initTestCase()
{
    // Packets and console messages later cross threads in queued calls, and Qt can queue only
    // arguments whose types its meta-type system knows.
    registerSharedMetaTypes();
    QVERIFY(workDir.isValid());
    startDir = QDir::currentPath();
    // The settings file is opened by a relative name, so the change of directory has to come first
    // for it to land in the temporary directory.
    QDir::setCurrent(workDir.path());
    QFile settings(QStringLiteral("settings.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    // Port 0 lets the system pick a free TCP port, which is read back from the server below. The
    // root login set here is the one rxObjects() and alterUserPushes() use.
    settings.write("[console]\nmaxMsgLevel=20\n[host]\ntcpPort=0\n[root]\nroot=root\npassword=pw\n");
    settings.close();
    CConsole::createInstance(nullptr);
    CCustomDbConnection::resetSchemaChecked();
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    CWebSocketServer *server = CWebSocketServer::createInstance(nullptr);
    // Called directly, so it has returned before the next line reads the port.
    server->threadStartedSlot();
    port = server->serverPort();
    QVERIFY(port > 0);
    CAllUserHandler *registry = CAllUserHandler::createInstance(nullptr);
    // The thread's default run() is an event loop, which the queued calls need: before start()
    // they would just wait in the queue.
    registryThread = new QThread();
    registry->moveToThread(registryThread);
    registryThread->start();

    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test"));
    db.setDatabaseName(workDir.filePath(QStringLiteral("server.db")));
    // Other connections work on the same SQLite file, so a statement waits up to 10 seconds for a
    // lock instead of failing at once.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    QVERIFY(db.open());
}

void TestUserRegistry::cleanupTestCase()
{
    db.close();
    // The member must let go of the connection before removeDatabase(), which otherwise warns that
    // the connection is still in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("test"));
    CAllUserHandler::deinitInstance();
    // The registry is gone by now. The thread is asked to leave its loop and waited for, because
    // deleting a QThread that is still running aborts the program.
    registryThread->quit();
    registryThread->wait();
    delete registryThread;
    CWebSocketServer::deinitInstance();
    CCustomDbHandler::deinitInstance();
    CConsole::deinitInstance();
    // Steps out of the temporary directory before the workDir member is destroyed and removes it.
    QDir::setCurrent(startDir);
}

bool TestUserRegistry::exec(const QString &sql, const QVariantList &bind)
{
    return sqlExec(db, sql, bind);
}

// The password is the MD5 of the login itself, so tests log in with login(name, name). Direction
// takes 0 for uplinks, 1 for downlinks and 2 for both. The first failing statement gives false,
// and rows already inserted stay.
bool TestUserRegistry::addUser(const QString &login, const QString &cmdList, int full, int unsolicited, int direction,
                               int withMac, int console, const QStringList &devices)
{
    if (!exec(QStringLiteral("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, "
                             "withmacrx, consoleen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
              {login, md5(login), cmdList, full, unsolicited, direction, withMac, console}))
        return false;
    // The user's id is looked up by login inside the INSERT, so it need not be read back. The EUI
    // is stored in the letter case given, which the two "selected" rows of rxFilters_data() depend
    // on.
    for (const QString &dev : devices) {
        if (!exec(QStringLiteral("INSERT INTO userdevices (iduser, deveui) SELECT id, ? FROM users WHERE login = ?"),
                  {dev, login}))
            return false;
    }
    return true;
}

// Success means the call was queued, not that the packet was handled. Calls posted from one thread
// to one object run in posting order, which rxFilters() relies on. A failed QVERIFY here leaves
// just this helper, though the test is marked as failed.
void TestUserRegistry::push(const SDbFullPacketInfo &p)
{
    QVERIFY(QMetaObject::invokeMethod(CAllUserHandler::getInstance(), "transmitOnlineDataSlot", Qt::QueuedConnection,
                                      Q_ARG(SDbFullPacketInfo, p)));
}

void TestUserRegistry::rxFilters_data()
{
    QTest::addColumn<int>("unsolicited");
    QTest::addColumn<int>("direction");
    QTest::addColumn<int>("withMac");
    QTest::addColumn<int>("full");
    QTest::addColumn<QStringList>("devices");
    // Which of: uplink with data of A1, downlink of A1, uplink of A1 with MAC commands only,
    // uplink with data of B2, reach the user.
    QTest::addColumn<QList<bool>>("received");
    // Unsolicited 0 holds back the four packets even with full access, both directions and MAC
    // frames allowed.
    QTest::newRow("not unsolicited") << 0 << 2 << 1 << 1 << QStringList{} << QList<bool>{false, false, false, false};
    // Direction 0 drops the second packet; with full access the uplink of B2 passes too.
    QTest::newRow("uplinks only") << 1 << 0 << 1 << 1 << QStringList{} << QList<bool>{true, false, true, true};
    QTest::newRow("downlinks only") << 1 << 1 << 1 << 1 << QStringList{} << QList<bool>{false, true, false, false};
    QTest::newRow("all without MAC-only frames")
        << 1 << 2 << 0 << 1 << QStringList{} << QList<bool>{true, true, false, true};
    // Full 0 makes the device list decide. The packet's EUI is built from "A1" and the list says
    // "a1", so this row passes only if letter case is ignored; B2 is not listed and is dropped.
    QTest::newRow("selected, list in lower case")
        << 1 << 2 << 1 << 0 << QStringList{"00000000000000a1"} << QList<bool>{true, true, true, false};
    QTest::newRow("selected, list in upper case")
        << 1 << 2 << 1 << 0 << QStringList{"00000000000000B2"} << QList<bool>{false, false, false, true};
}

void TestUserRegistry::rxFilters()
{
    QFETCH(int, unsolicited);
    QFETCH(int, direction);
    QFETCH(int, withMac);
    QFETCH(int, full);
    QFETCH(QStringList, devices);
    QFETCH(QList<bool>, received);
    const QString login = QStringLiteral("filter%1").arg(++userNumber);
    QVERIFY(addUser(login, "get_data", full, unsolicited, direction, withMac, 0, devices));
    CTestWsClient client;
    QVERIFY(client.open(port));
    QVERIFY(client.login(login, login).value("status").toBool());

    // The position in this list is the index into the expected results, and the counter is that
    // index plus one, so a lost packet cannot be mistaken for its neighbour.
    const QList<SDbFullPacketInfo> packets = {packet("00000000000000A1", 0, "abc", 1), packet("00000000000000A1", 1, "d", 2),
                                              packet("00000000000000A1", 0, QByteArray(), 3),
                                              packet("00000000000000B2", 0, "e", 4)};
    for (const SDbFullPacketInfo &p : packets)
        push(p);
    for (int i = 0; i < packets.size(); ++i) {
        const uint32_t fcnt = packets.at(i).fcnt;
        const auto match = [fcnt](const QJsonObject &o) {
            return o.value("cmd").toString() == "rx" && o.value("fcnt").toInt() == int(fcnt);
        };
        // An expected packet may take 3 seconds. An absence at index 0 is watched for 300 ms, time
        // for the batch to arrive, and later ones for 20 ms. In the upper-case B2 row that makes
        // 300, 20 and 20 ms before the wait for the fourth packet.
        if (received.at(i))
            QVERIFY2(!client.waitFor(match, 3000).isEmpty(), qPrintable(QString::number(i)));
        else
            QVERIFY2(client.noneWithin(match, i == 0 ? 300 : 20), qPrintable(QString::number(i)));
    }
    // The packets are pushed in order: whatever was to come has come, and nothing else.
    for (const QJsonObject &o : client.received())
        QVERIFY2(o.value("cmd").toString() != "rx", qPrintable(QJsonDocument(o).toJson()));
}

// Checks the pushed objects field by field as root, whose login comes from settings.conf and not
// from the users table.
void TestUserRegistry::rxObjects()
{
    CTestWsClient client;
    QVERIFY(client.open(port));
    QVERIFY(client.login("root", "pw").value("status").toBool());
    push(packet("00000000000000A1", 0, QByteArray::fromHex("01ff"), 11));
    push(packet("00000000000000A1", 1, QByteArray::fromHex("aa"), 12));
    push(packet("00000000000000A1", 0, QByteArray(), 13));
    // The whole object is compared, so an extra field fails as well. Bytes 01 ff become "01ff" and
    // sf 7 becomes "SF7 BW125 4/5"; the packetStatus set in packet() must not appear for an
    // uplink.
    QCOMPARE(client.waitForCmd("rx"),
             obj(R"({"cmd":"rx","devEui":"00000000000000A1","appEui":"70B3D57ED0000001","ts":1700000000123,
                    "gatewayId":"AA555A0000000001","ack":false,"fcnt":11,"port":3,"data":"01ff","freq":868100000,
                    "dr":"SF7 BW125 4/5","type":"UNCONF_UP","rssi":-70,"snr":4.25})"));
    // A downlink swaps fields: packetStatus appears, while rssi and snr are left out although
    // packet() filled them.
    QCOMPARE(client.waitForCmd("rx"),
             obj(R"({"cmd":"rx","devEui":"00000000000000A1","appEui":"70B3D57ED0000001","ts":1700000000123,
                    "gatewayId":"AA555A0000000001","ack":false,"fcnt":12,"port":3,"data":"aa","freq":868100000,
                    "dr":"SF7 BW125 4/5","type":"UNCONF_DOWN","packetStatus":"SUCCESS"})"));
    // A missing "data" and an empty one both read as an empty string here, so either form passes.
    const QJsonObject macOnly = client.waitForCmd("rx");
    QCOMPARE(macOnly.value("data").toString(), QString());
    QCOMPARE(macOnly.value("macData").toString(), QStringLiteral("02"));
}

// The two users differ just in the console flag: the watcher must get lines and the other user
// none.
void TestUserRegistry::consoleColours()
{
    QVERIFY(addUser("watcher", "get_data", 1, 0, 2, 0, 1));
    QVERIFY(addUser("blind", "get_data", 1, 0, 2, 0, 0));
    CTestWsClient watcher, blind;
    QVERIFY(watcher.open(port));
    QVERIFY(blind.open(port));
    QVERIFY(watcher.login("watcher", "watcher").value("status").toBool());
    QVERIFY(blind.login("blind", "blind").value("status").toBool());
    auto line = [](const QString &text, int color) {
        CONS::SConsoleMsg m;
        m.text = text;
        m.color = color;
        m.level = 3;
        QVERIFY(QMetaObject::invokeMethod(CAllUserHandler::getInstance(), "newConsoleMsgCmdSlot", Qt::QueuedConnection,
                                          Q_ARG(CONS::SConsoleMsg, m)));
    };
    // Sent first, yet the watcher's first match below must be the yellow line, so a pushed green
    // line would fail that comparison. Colour 14 arrives as "yellow" and 5 as "purple".
    line("green line", 10);
    line("yellow line", 14);
    line("purple line", 5);
    // The ending " line" separates the test's messages from console output the server itself may
    // produce.
    auto fromTest = [](const QJsonObject &o) {
        return o.value("cmd").toString() == "console" && o.value("message").toString().endsWith(" line");
    };
    QCOMPARE(watcher.waitFor(fromTest), obj(R"({"cmd":"console","message":"yellow line","color":"yellow"})"));
    QCOMPARE(watcher.waitFor(fromTest), obj(R"({"cmd":"console","message":"purple line","color":"purple"})"));
    QVERIFY(blind.noneWithin([](const QJsonObject &o) { return o.value("cmd").toString() == "console"; }, 200));
}

void TestUserRegistry::alterUserPushes()
{
    QVERIFY(addUser("alice", "get_data", 1, 1, 2, 1, 0));
    CTestWsClient alice, root;
    QVERIFY(alice.open(port));
    QVERIFY(root.open(port));
    QVERIFY(alice.login("alice", "alice").value("status").toBool());
    QVERIFY(root.login("root", "pw").value("status").toBool());
    CAllUserHandler *registry = CAllUserHandler::getInstance();
    // Invokes the slot by name with a QStringList, which selects that overload. The overload
    // taking a LoginMap is reached further down through a lambda posted to the registry's thread.
    auto alter = [registry](const QStringList &logins) {
        QVERIFY(QMetaObject::invokeMethod(registry, "alterUsersSlot", Qt::QueuedConnection, Q_ARG(QStringList, logins)));
    };
    auto isAlter = [](const QJsonObject &o) { return o.value("cmd").toString() == "alter_user_resp"; };

    // The row is changed before the registry is told, because the push is made from what the
    // database then holds. The answer names the login and just the setting that changed.
    QVERIFY(exec("UPDATE users SET consoleen = 1 WHERE login = 'alice'"));
    alter({"alice", "root"});
    QCOMPARE(alice.waitFor(isAlter), obj(R"({"cmd":"alter_user_resp","login":"alice","consoleEnable":true})"));

    // Nothing changed: nothing pushed; a login marked false is passed over.
    alter({"alice"});
    QVERIFY(QMetaObject::invokeMethod(
        registry, [registry]() { registry->alterUsersSlot(LoginMap{{"alice", false}}); }, Qt::QueuedConnection));
    QVERIFY(exec("UPDATE users SET cmdlist = 'get_data+get_users', fulldevaccess = 0, directionrx = 1, withmacrx = 0 "
                 "WHERE login = 'alice'"));
    QVERIFY(exec("INSERT INTO userdevices (iduser, deveui) SELECT id, '00000000000000a1' FROM users WHERE login = 'alice'"));
    QVERIFY(QMetaObject::invokeMethod(
        registry, [registry]() { registry->alterUsersSlot(LoginMap{{"alice", true}}); }, Qt::QueuedConnection));
    // One push covers several changed columns: cmdlist is split at "+", direction 1 becomes
    // "DOWNLINK" and "a1" comes back as "A1". The rx settings are sent as a whole, so the
    // unchanged unsolicited flag is there too.
    QCOMPARE(alice.waitFor(isAlter),
             obj(R"({"cmd":"alter_user_resp","login":"alice","device_access":"SELECTED",
                    "devEui_list":["00000000000000A1"],
                    "rx_settings":{"unsolicited":true,"direction":"DOWNLINK","withMacCommands":false},
                    "command_list":["get_data","get_users"]})"));
    QVERIFY(alice.noneWithin(isAlter, 200));
    // Root never re-reads itself from the database.
    QVERIFY(root.noneWithin(isAlter, 10));

    // The new rights apply at once.
    alice.send(obj(R"({"cmd":"get_users_req","uuid":"x"})"));
    // Deleting is not among the new rights, so it must be refused. The wait picks the answer by
    // uuid "y" and skips whatever came for "x".
    alice.send(obj(R"({"cmd":"delete_users_req","uuid":"y"})"));
    QCOMPARE(alice.waitFor([](const QJsonObject &o) { return o.value("uuid").toString() == "y"; }),
             obj(R"({"cmd":"delete_users_resp","uuid":"y","status":false,"err_string":"inaccessible_command"})"));

    // A re-authentication by password on the live session gets a new token, without "device_access".
    const QJsonObject again = alice.login("alice", "alice");
    QVERIFY(again.value("status").toBool());
    QVERIFY(!again.contains("device_access"));

    // A new password ends the live session without an announcement: its connection is closed.
    QVERIFY(exec("UPDATE users SET password = ? WHERE login = 'alice'", {md5("new secret")}));
    alter({"alice"});
    QVERIFY(alice.waitForDisconnected());
    // A short wait is enough, since nothing more can arrive once the connection has ended.
    QVERIFY(alice.noneWithin(isAlter, 10));
    CTestWsClient later;
    QVERIFY(later.open(port));
    QVERIFY(later.login("alice", "new secret").value("status").toBool());
}

// Two connections share one session through its token, so the test shows that deleting the user
// reaches both and ends the token as well.
void TestUserRegistry::deletedUserIsClosed()
{
    QVERIFY(addUser("doomed", "get_data", 1, 1, 2, 1, 0));
    CTestWsClient first, second;
    QVERIFY(first.open(port));
    const QString token = first.login("doomed", "doomed").value("token").toString();
    QVERIFY(second.open(port));
    second.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    QVERIFY(second.waitForCmd("token_auth_resp").value("status").toBool());
    // The row has to be gone before the slot runs, since that is how the registry finds the user
    // deleted.
    QVERIFY(exec("DELETE FROM users WHERE login = 'doomed'"));
    QVERIFY(QMetaObject::invokeMethod(CAllUserHandler::getInstance(), "alterUsersSlot", Qt::QueuedConnection,
                                      Q_ARG(QStringList, QStringList{"doomed"})));
    // The notice reaches each connection before its close frame, without a keep period.
    for (CTestWsClient *c : {&first, &second}) {
        QCOMPARE(c->waitForCmd("alter_user_resp"), obj(R"({"cmd":"alter_user_resp","login":"doomed","deleted":true})"));
        QVERIFY(c->waitForDisconnected());
    }
    CTestWsClient late;
    QVERIFY(late.open(port));
    late.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    QCOMPARE(late.next().value("err_string").toString(), QStringLiteral("invalid_token"));
}

QTEST_MAIN(TestUserRegistry)
#include "tst_user_registry.moc"
