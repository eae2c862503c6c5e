// Database users of the user API end to end, on the internal SQLite database and on PostgreSQL:
// logins with salted and MD5 digests, rights, "rx" pushes of uplinks sent as real UDP datagrams
// through a simulated gateway, failed logins that give back what they took, and the stop with
// live sessions.
#include "../lorawan/class_a_frames.h"
#include "api_backend.h"
#include "support/gateway_simulator.h"
#include "support/sanitizer_build.h"
#include "support/websocket_client.h"
#include "webapi_test_support.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlRecord>
#include <QtTest>

#include <openssl/evp.h>

#include <memory>

using namespace ZTEST;

namespace {

using Settings = QList<QPair<QString, QString>>;

QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The salted digest as the server stores it, made here with OpenSSL.
QString pbkdf2Digest(const QString &password, int iterations)
{
    const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray pw = password.toUtf8();
    QByteArray hash(32, '\0');
    PKCS5_PBKDF2_HMAC(pw.constData(), int(pw.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                      int(salt.size()), iterations, EVP_sha256(), int(hash.size()),
                      reinterpret_cast<unsigned char *>(hash.data()));
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

QString md5(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

QStringList texts(const QJsonArray &a)
{
    QStringList out;
    for (const QJsonValue &v : a)
        out << v.toString();
    return out;
}

const SKeys abpKeys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                    QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray gwEui = QByteArray::fromHex("AA555A00000000F1");

// One server with its database, on the backend of the current test row ("sqlite" or "postgres";
// false from start() to skip).
class CBackend : public CApiBackend
{
public:
    bool addUser(const QString &login, const QString &digest, const QString &cmdList, int full, int unsolicited,
                 int direction, int withMac, int console, const QStringList &devices = {})
    {
        if (!exec(QStringLiteral("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, "
                                 "withmacrx, consoleen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                  {login, digest, cmdList, full, unsolicited, direction, withMac, console}))
            return false;
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id FROM users WHERE login = ?"));
        q.addBindValue(login);
        if (!q.exec() || !q.next())
            return false;
        const qlonglong id = q.value(0).toLongLong();
        for (const QString &dev : devices) {
            if (!exec(QStringLiteral("INSERT INTO userdevices (iduser, deveui) VALUES (?, ?)"), {id, dev}))
                return false;
        }
        return true;
    }
};


}  // namespace

class TestWebSocketUsers : public QObject
{
    Q_OBJECT
private slots:
    void dbUserLogin_data();
    void dbUserLogin();
    void rxPushes();
    void failedLoginsGiveBackResources();
    void stopWithLiveSessions_data();
    void stopWithLiveSessions();

private:
    void backends();
};

void TestWebSocketUsers::backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgres") << QStringLiteral("postgres");
}

void TestWebSocketUsers::dbUserLogin_data()
{
    backends();
}

void TestWebSocketUsers::dbUserLogin()
{
    QFETCH(QString, backend);
    CBackend b;
    if (!b.start(backend, {}))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.addUser("alice", pbkdf2Digest("wonder land", 1000), "get_data+tx", 0, 1, 0, 0, 0,
                      {"00000000000000a1", "00000000000000B2"}));
    QVERIFY(b.addUser("bob", md5("builder"), "", 1, 0, 1, 1, 1));

    CTestWsClient alice;
    QVERIFY(alice.open(b.ws.wsPort));
    const QJsonObject resp = alice.login("Alice", "wonder land", "l1");
    QCOMPARE(resp.value("status").toBool(), true);
    QCOMPARE(resp.value("uuid").toString(), QStringLiteral("l1"));
    QCOMPARE(resp.value("device_access").toString(), QStringLiteral("SELECTED"));
    QCOMPARE(texts(resp.value("command_list").toArray()), (QStringList{"get_data", "tx"}));
    QCOMPARE(resp.value("rx_settings").toObject(),
             obj(R"({"unsolicited":true,"direction":"UPLINK","withMacCommands":false})"));
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(resp.value("token").toString()).hasMatch());

    // A command without the right: the error answer with the command's uuid.
    alice.send(obj(R"({"cmd":"get_users_req","uuid":"g"})"));
    QCOMPARE(alice.next(), obj(R"({"cmd":"get_users_resp","uuid":"g","status":false,"err_string":"inaccessible_command"})"));

    CTestWsClient bob;
    QVERIFY(bob.open(b.ws.wsPort));
    const QJsonObject bobResp = bob.login("bob", "builder");
    QCOMPARE(bobResp.value("status").toBool(), true);
    QCOMPARE(bobResp.value("device_access").toString(), QStringLiteral("FULL"));
    // An empty right list is read as one empty name.
    QCOMPARE(texts(bobResp.value("command_list").toArray()), QStringList{QString()});
    QCOMPARE(bobResp.value("rx_settings").toObject(),
             obj(R"({"unsolicited":false,"direction":"DOWNLINK","withMacCommands":true})"));
    // "tx" is answered, also in error, as "send_data_resp".
    bob.send(obj(R"({"cmd":"tx","uuid":"t"})"));
    QCOMPARE(bob.next(), obj(R"({"cmd":"send_data_resp","uuid":"t","status":false,"err_string":"inaccessible_command"})"));

    const QJsonObject refused = obj(R"({"cmd":"auth_resp","status":false,"err_string":"invalid_login_or_password"})");
    CTestWsClient other;
    QVERIFY(other.open(b.ws.wsPort));
    QCOMPARE(other.login("alice", "wonderland"), refused);
    QCOMPARE(other.login("bob", md5("builder")), refused);
    QCOMPARE(other.login("nobody", "builder"), refused);
    QVERIFY(other.login("bob", "builder").value("status").toBool());
    QCOMPARE(b.ws.stop(), 0);
}

void TestWebSocketUsers::rxPushes()
{
    CBackend b;
    QVERIFY(b.start("sqlite", {}));
    QVERIFY(b.addUser("alice", md5("a"), "get_data", 0, 1, 0, 0, 0, {"00000000000000a1"}));
    QVERIFY(b.addUser("carol", md5("c"), "get_data", 1, 0, 2, 1, 1));
    QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)",
                   {QString::fromLatin1(gwEui.toHex().toUpper())}));
    const uint32_t addrA1 = 0x26011C01, addrC3 = 0x26011C03;
    for (const auto &dev : {qMakePair(QStringLiteral("00000000000000A1"), addrA1),
                            qMakePair(QStringLiteral("00000000000000C3"), addrC3)}) {
        QVERIFY(b.exec("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, "
                       "fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                       "VALUES (?, ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)",
                       {dev.first, dev.second, abpKeys.nwk, abpKeys.app}));
    }

    CTestWsClient root, alice, carol;
    for (CTestWsClient *c : {&root, &alice, &carol})
        QVERIFY(c->open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());
    QVERIFY(alice.login("alice", "a").value("status").toBool());
    QVERIFY(carol.login("carol", "c").value("status").toBool());

    CGatewaySimulator gw(gwEui, b.udpPort);
    const uint16_t pull = gw.sendPullData();
    QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, pull));

    auto isRx = [](const QJsonObject &o) { return o.value("cmd").toString() == "rx"; };
    auto rxOf = [](const QString &eui, uint32_t fcnt) {
        return [eui, fcnt](const QJsonObject &o) {
            return o.value("cmd").toString() == "rx" && o.value("devEui").toString() == eui &&
                   o.value("fcnt").toInt() == int(fcnt);
        };
    };

    // An uplink with data of a device alice may see: both get it, the user without "unsolicited" not.
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addrA1, 0x00, 7, 2, "hi!", abpKeys), 6.5, 1000000, 868.3, 9, -61)}));
    const QJsonObject rx = root.waitFor(rxOf("00000000000000A1", 7), 8000);
    QVERIFY2(!rx.isEmpty(), qPrintable(b.ws.output().right(3000)));
    QCOMPARE(rx.value("data").toString(), QStringLiteral("686921"));
    QCOMPARE(rx.value("port").toInt(), 2);
    QCOMPARE(rx.value("gatewayId").toString(), QString::fromLatin1(gwEui.toHex().toUpper()));
    QCOMPARE(rx.value("dr").toString(), QStringLiteral("SF9 BW125 4/5"));
    QCOMPARE(rx.value("freq").toDouble(), 868300000.0);
    QCOMPARE(rx.value("rssi").toInt(), -61);
    QCOMPARE(rx.value("snr").toDouble(), 6.5);
    QCOMPARE(rx.value("ack").toBool(), false);
    QVERIFY(!rx.contains("packetStatus"));
    QVERIFY(!rx.contains("uuid"));
    const QJsonObject aliceRx = alice.waitFor(rxOf("00000000000000A1", 7), 3000);
    QCOMPARE(aliceRx, rx);

    // A device outside alice's list reaches root only.
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addrC3, 0x00, 3, 5, "x", abpKeys), 5.0, 2000000)}));
    QVERIFY(!root.waitFor(rxOf("00000000000000C3", 3), 8000).isEmpty());

    // A frame with MAC commands only (LinkCheckReq, no payload): root asked for them, alice not.
    gw.sendPushData(CGatewaySimulator::rxpkJson(
        {CGatewaySimulator::rxpkEntry(dataUplink(0x40, addrA1, 0x00, 8, -1, QByteArray(), abpKeys,
                                                 QByteArray::fromHex("02")), 5.0, 3000000)}));
    const QJsonObject macOnly = root.waitFor(rxOf("00000000000000A1", 8), 8000);
    QVERIFY(!macOnly.isEmpty());
    QCOMPARE(macOnly.value("data").toString(), QString());

    // Every later packet has been seen by root; alice and carol got only what they asked for.
    QVERIFY(alice.noneWithin(rxOf("00000000000000C3", 3), 300));
    QVERIFY(alice.noneWithin(rxOf("00000000000000A1", 8), 10));
    QVERIFY(carol.noneWithin(isRx, 10));
    QCOMPARE(b.ws.stop(), 0);
}

void TestWebSocketUsers::failedLoginsGiveBackResources()
{
    CBackend b;
    prepareForMeasurement(b.ws.proc);
    // Failed logins are delayed more and more; this test counts what they leave behind, not their pace.
    if (!b.start("postgres", {{"host/loginDelayMaxMs", "0"}}))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.addUser("alice", md5("a"), "get_data", 1, 1, 2, 1, 1));
    CTestWsClient client;
    QVERIFY(client.open(b.ws.wsPort));
    // One good login first, so that every lazily made thread exists before counting.
    const QString token = client.login("alice", "a").value("token").toString();
    QVERIFY(!token.isEmpty());
    client.send(QJsonObject{{"cmd", "close_auth_req"}, {"token", token}});
    QVERIFY(client.waitForCmd("close_auth_resp").value("status").toBool());
    QVERIFY(client.waitForDisconnected());
    QVERIFY(client.open(b.ws.wsPort));

    // Every failed login costs a full digest: four connections share them. A first round makes
    // the digest threads, which stay, before the baseline is read.
    const QJsonObject refused = obj(R"({"cmd":"auth_resp","status":false,"err_string":"invalid_login_or_password"})");
    CTestWsClient others[3];
    for (CTestWsClient &other : others)
        QVERIFY(other.open(b.ws.wsPort));
    QList<CTestWsClient *> clients{&client, &others[0], &others[1], &others[2]};
    for (int i = 0; i < 40; ++i)
        clients[i % 4]->send(QJsonObject{{"cmd", "auth_req"}, {"login", "alice"}, {"password", "wrong"}});
    for (CTestWsClient *c : std::as_const(clients)) {
        for (int i = 0; i < 10; ++i)
            QCOMPARE(c->waitForCmd("auth_resp", 60000), refused);
    }

    const QString countConnections =
        QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '%1'").arg(b.dbName);
    // The closed session's thread and connection end without a notice to wait for: a short bounded
    // pause before the baseline is read.
    QTest::qWait(300);
    const int threadsBefore = b.ws.threadCount();
    const QStringList namesBefore = b.ws.threadNames();
    const int connectionsBefore = b.value(countConnections).toInt();
    QVERIFY(threadsBefore > 0);
    QVERIFY(connectionsBefore > 0);

    // Each costs a full digest: fewer where a sanitizer makes the digest slow.
    const int failedLogins = scaledRepetitions(1000, int(clients.size()));
    for (int i = 0; i < failedLogins; i += clients.size()) {
        for (int c = 0; c < clients.size(); ++c) {
            // Alternately a database user with a wrong password and root with a wrong password.
            const bool dbUser = (i + c) % 2 == 0;
            clients[c]->send(QJsonObject{{"cmd", "auth_req"}, {"login", dbUser ? "alice" : "root"}, {"password", "wrong"}});
        }
        for (CTestWsClient *c : std::as_const(clients))
            QCOMPARE(c->waitForCmd("auth_resp", 10000), refused);
    }
    for (CTestWsClient &other : others)
        other.close();
    // The radio side's pool grows on its own under load and gives a worker back after 20 s idle:
    // what the logins leave behind is what stays above the baseline past that.
    QTRY_VERIFY2_WITH_TIMEOUT(b.ws.threadCount() <= threadsBefore,
                              qPrintable(namesBefore.join(',') + QStringLiteral(" -> ") + b.ws.threadNames().join(',')),
                              30000);
    QTRY_VERIFY_WITH_TIMEOUT(b.value(countConnections).toInt() <= connectionsBefore, 30000);
    // The connection is still open and can log in.
    QVERIFY(client.login("alice", "a").value("status").toBool());
    QCOMPARE(b.ws.stop(), 0);
}

void TestWebSocketUsers::stopWithLiveSessions_data()
{
    backends();
}

void TestWebSocketUsers::stopWithLiveSessions()
{
    QFETCH(QString, backend);
    CBackend b;
    if (!b.start(backend, {}))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    QVERIFY(b.addUser("alice", md5("a"), "get_data", 1, 1, 2, 1, 1));
    CTestWsClient root, alice;
    QVERIFY(root.open(b.ws.wsPort));
    QVERIFY(alice.open(b.ws.wsPort));
    QVERIFY(root.login("root", "s3cret").value("status").toBool());
    QVERIFY(alice.login("alice", "a").value("status").toBool());
    QCOMPARE(b.ws.stop(), 0);
    for (CTestWsClient *c : {&root, &alice}) {
        QCOMPARE(c->waitForCmd("close_auth_resp"), obj(R"({"cmd":"close_auth_resp","status":true})"));
        QVERIFY(c->waitForDisconnected());
        QCOMPARE(c->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    }
}

QTEST_MAIN(TestWebSocketUsers)
#include "tst_websocket_users.moc"
