// The user API end to end: the running zelo-server and real WebSocket clients. Path rules,
// the connection's own answers, keepalive, TLS, root login, tokens and the keep period,
// closing, console pushes and the stop with live sessions.
#include "support/gateway_simulator.h"
#include "support/websocket_client.h"
#include "webapi_test_support.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// Short timers so that the keepalive and the keep period can be watched.
const int pingMs = 1000;
// The waits in keepPeriodEndsSession() derive from this: a third, 500 ms, lies well inside the
// period, and 700 ms on top, 2200 ms, lies past it. A much smaller value would leave little room
// for a slow machine.
const int keepMs = 1500;

using Settings = QList<QPair<QString, QString>>;

// The four common settings come first and the extra ones are appended, so
// baseSettings({{"host/useSSL", "1"}}) yields five pairs. Keys have the form section/name.
Settings baseSettings(const Settings &extra = {})
{
    Settings s{{"host/webSocketPingIntervalMs", QString::number(pingMs)},
               {"host/sessionKeepMs", QString::number(keepMs)},
               {"root/root", "root"},
               {"root/password", "s3cret"}};
    return s + extra;
}

// Turns an expected answer into an object so that key order and spacing do not count. Malformed
// text yields an empty object rather than an error.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The order counts: rootLogin() compares the list element by element with "command_list".
// reLoginGivesWorkingNewToken() compares just the size, 20.
const QStringList rootRights = {"get_users",
                                "manage_users",
                                "delete_users",
                                "get_device_appdata",
                                "get_data",
                                "send_data",
                                "manage_device_appdata",
                                "delete_device_appdata",
                                "get_gateways",
                                "manage_gateways",
                                "delete_gateways",
                                "get_devices",
                                "manage_devices",
                                "delete_devices",
                                "get_coverage_map",
                                "get_device_downlink_queue",
                                "manage_device_downlink_queue",
                                "server_info",
                                "send_email",
                                "tx"};

// Exactly 32 lower-case hex digits; the anchors reject anything longer, and an empty string fails,
// which catches a login answer without a token.
bool isToken(const QString &t)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
    return re.match(t).hasMatch();
}

// A client that does the opening handshake by hand and then never answers a ping.
class CSilentClient
{
public:
    // Sends the upgrade request as plain bytes over TCP and takes status 101 as success. The key
    // is fixed and the accept header in the reply is not checked, so this proves no more than that
    // the server switched protocols.
    bool open(quint16 port)
    {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForConnected(3000))
            return false;
        socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray reply;
        const bool answered = QTest::qWaitFor(
            [&] {
                // The reply may arrive in pieces, so it is collected until the blank line that
                // ends the HTTP headers. qWaitFor runs the event loop between the checks, which
                // lets the socket receive.
                reply += socket.readAll();
                return reply.contains("\r\n\r\n");
            },
            3000);
        return answered && reply.startsWith("HTTP/1.1 101");
    }
    // A bare TCP socket: Qt's WebSocket client would answer pings by itself, while nothing here
    // reads or writes frames after the handshake. The keepalive test watches its state for the
    // drop.
    QTcpSocket socket;
};

}  // namespace

// Tests that can live with the common settings share one server process. Those that need other
// settings or stop the server start their own, so the shared one keeps running for the rest.
class TestWebSocketApi : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void opensOnPort();
    void pathRules_data();
    void pathRules();
    void connectionAnswers_data();
    void connectionAnswers();
    void keepAliveDropsSilentClient();
    void tlsOnlyVersion13();
    void tlsMissingCertificate();

    void rootLogin();
    void rootLoginWithEncryptedPassword_data();
    void rootLoginWithEncryptedPassword();
    void failedLoginLeavesConnectionOpen();
    void tokenLoginOnSecondConnection();
    void keepPeriodEndsSession();
    void reLoginGivesWorkingNewToken();
    void failedReLoginClosesSession();
    void closeAuthEndsSessionOnEveryConnection();
    void consolePush();

    void stopWithLiveSessions();

    void udpPortTakenBeforeBind();

private:
    // Started in initTestCase() and stopped in cleanupTestCase(). Sessions and output from earlier
    // tests stay with it, so a test that searches its output must first mark where to begin.
    std::unique_ptr<CWsServer> server;
};

void TestWebSocketApi::initTestCase()
{
    server = std::make_unique<CWsServer>();
    QVERIFY(server->start(baseSettings()));
    QVERIFY(server->wsPort > 0);
}

void TestWebSocketApi::cleanupTestCase()
{
    // Qt Test runs the cleanup even when the setup failed, so the pointer may be null. The exit
    // code 0 is a check in its own right: the server must end cleanly after the whole run.
    if (server)
        QCOMPARE(server->stop(), 0);
}

void TestWebSocketApi::opensOnPort()
{
    QVERIFY(server->output().contains(QStringLiteral("WebSocketServer has opened. Port[%1]").arg(server->wsPort)));
    CTestWsClient client;
    QVERIFY(client.open(server->wsPort));
}

// "accepted" and "refused" hold request paths, while "warnPaths" holds regular expression
// fragments for the log, where "$" ends the line.
void TestWebSocketApi::pathRules_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QStringList>("accepted");
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QStringList>("warnPaths");
    // Qt's handshake reads a request path that begins with "//" as an authority, so only single
    // leading slashes are exercised here.
    QTest::newRow("default path") << QString() << QStringList{"/"} << QStringList{"/ws"}
                                  << QStringList{"ws, need to use: $"};
    // The doubled inner slash and the encoded slash both lead to the configured path, but letter
    // case counts, so "/API/ws" is refused. The log shows both paths without their first slash.
    QTest::newRow("configured path") << QStringLiteral("/api/ws") << QStringList{"/api/ws", "/api//ws", "/api%2Fws"}
                                     << QStringList{"/API/ws", "/"} << QStringList{"API/ws, need to use: api/ws$"};
    // Just one leading slash is taken off the setting, so "/api" is what a request must equal. A
    // request for "/api" is itself reduced to "api" and cannot match.
    QTest::newRow("two leading slashes never match")
        << QStringLiteral("//api") << QStringList{} << QStringList{"/api"} << QStringList{"api, need to use: /api$"};
}

// Each row starts its own server, since the path is a start setting. An accepted path is proved by
// a ping answer and a refused one by the close code and reason.
void TestWebSocketApi::pathRules()
{
    QFETCH(QString, setting);
    QFETCH(QStringList, accepted);
    QFETCH(QStringList, refused);
    QFETCH(QStringList, warnPaths);
    CWsServer own;
    // An empty setting leaves host/webSocketPath out altogether, so the row tests the built-in
    // default and not an empty value.
    QVERIFY(own.start(baseSettings(setting.isEmpty() ? Settings{} : Settings{{"host/webSocketPath", setting}})));
    for (const QString &path : accepted) {
        CTestWsClient client;
        QVERIFY2(client.open(own.wsPort, path), qPrintable(path + own.output()));
        client.send(obj(R"({"cmd":"ping_req"})"));
        QCOMPARE(client.waitForCmd("ping_resp"), obj(R"({"cmd":"ping_resp"})"));
    }
    for (const QString &path : refused) {
        CTestWsClient client;
        // The result is ignored on purpose: the refusal comes as a close frame with a code and a
        // reason, which needs a finished handshake, so opening may well succeed first.
        client.open(own.wsPort, path);
        QVERIFY2(client.waitForDisconnected(), qPrintable(path));
        QCOMPARE(client.closeCode(), QWebSocketProtocol::CloseCodeNormal);
        QCOMPARE(client.closeReason(), QStringLiteral("Unsupported URL extension (user-role)!"));
    }
    // Each fragment is appended to the fixed start of the warning. For the configured path the
    // line must end in "API/ws, need to use: api/ws".
    for (const QString &warn : warnPaths)
        QVERIFY2(own.proc.waitForLine(QRegularExpression(QStringLiteral("^WARN .* - \\[WebSocket\\] Invalid PATH: ") + warn)) >= 0,
                 qPrintable(own.output()));
    QCOMPARE(own.stop(), 0);
}

// Each request goes out on a fresh connection without a login, and the answer must match as a
// whole object, so a field too many fails too.
void TestWebSocketApi::connectionAnswers_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");
    QTest::newRow("ping with uuid") << R"({"cmd":"ping_req","uuid":"u1"})" << R"({"cmd":"ping_resp","uuid":"u1"})";
    QTest::newRow("ping without uuid") << R"({"cmd":"ping_req"})" << R"({"cmd":"ping_resp"})";
    QTest::newRow("not json") << "hello {" << R"({"err_string":"invalid_json_msg"})";
    // An array is valid JSON but not an object, so it gets the same answer as broken text, and the
    // uuid inside it is not picked up.
    QTest::newRow("json array with uuid") << R"([{"cmd":"ping_req","uuid":"x"}])" << R"({"err_string":"invalid_json_msg"})";
    // The request comes back with err_string added, foreign fields such as "x" included.
    QTest::newRow("no cmd") << R"({"uuid":"a","x":1})" << R"({"uuid":"a","x":1,"err_string":"cmd_not_found"})";
    QTest::newRow("unknown cmd") << R"({"cmd":"foo","uuid":"u"})" << R"({"cmd":"foo","uuid":"u","err_string":"unknown_cmd"})";
    // Command names are matched by exact letter case; the same name in lower case would be
    // answered as a ping.
    QTest::newRow("capital letters") << R"({"cmd":"PING_REQ"})" << R"({"cmd":"PING_REQ","err_string":"unknown_cmd"})";
    // A command the server knows is told "unknown_auth", not "unknown_cmd", so a client can tell a
    // missing login from a wrong name.
    QTest::newRow("known before login")
        << R"({"cmd":"get_users_req","uuid":"q"})" << R"({"cmd":"get_users_req","uuid":"q","err_string":"unknown_auth"})";
    QTest::newRow("tx before login") << R"({"cmd":"tx"})" << R"({"cmd":"tx","err_string":"unknown_auth"})";
    // A uuid that is not a string is not echoed as a number: the answer has the key with an empty
    // string.
    QTest::newRow("numeric uuid")
        << R"({"cmd":"get_users_req","uuid":5})" << R"({"cmd":"get_users_req","uuid":"","err_string":"unknown_auth"})";
    // A missing key is "invalid_cmd". The next row has both keys but a null login, and that is
    // "empty_input_parameter_list"; the token rows below make the same distinction.
    QTest::newRow("auth without password")
        << R"({"cmd":"auth_req","login":"root","uuid":"k"})"
        << R"({"cmd":"auth_resp","uuid":"k","status":false,"err_string":"invalid_cmd"})";
    QTest::newRow("auth with null login")
        << R"({"cmd":"auth_req","login":null,"password":"x"})"
        << R"({"cmd":"auth_resp","status":false,"err_string":"empty_input_parameter_list"})";
    QTest::newRow("token auth without token")
        << R"({"cmd":"token_auth_req"})" << R"({"cmd":"token_auth_resp","status":false,"err_string":"invalid_cmd"})";
    QTest::newRow("token auth with null token")
        << R"({"cmd":"token_auth_req","token":null})"
        << R"({"cmd":"token_auth_resp","status":false,"err_string":"empty_input_parameter_list"})";
    QTest::newRow("token auth with unknown token")
        << R"({"cmd":"token_auth_req","token":"00112233445566778899aabbccddeeff","uuid":"t"})"
        << R"({"cmd":"token_auth_resp","uuid":"t","status":false,"err_string":"invalid_token"})";
    QTest::newRow("close auth without token")
        << R"({"cmd":"close_auth_req"})" << R"({"cmd":"close_auth_resp","status":false,"err_string":"invalid_cmd"})";
    // "abc" does not have the form of a token, yet the answer is the same as for a well-formed
    // token that no session has.
    QTest::newRow("close auth with unknown token")
        << R"({"cmd":"close_auth_req","token":"abc","uuid":"c"})"
        << R"({"cmd":"close_auth_resp","uuid":"c","status":false,"err_string":"invalid_token"})";
}

void TestWebSocketApi::connectionAnswers()
{
    QFETCH(QString, request);
    QFETCH(QString, answer);
    CTestWsClient client;
    QVERIFY(client.open(server->wsPort));
    // Sent as raw text, because one of the requests is not JSON and could not be passed as an
    // object.
    client.sendText(request);
    QCOMPARE(client.next(), QJsonDocument::fromJson(answer.toUtf8()).object());
    // Nothing else follows: the next answer is the one to a ping.
    client.send(obj(R"({"cmd":"ping_req","uuid":"after"})"));
    QCOMPARE(client.next(), obj(R"({"cmd":"ping_resp","uuid":"after"})"));
}

// Two clients run side by side, one that ignores pings and one that answers them. The first must
// be dropped and the second kept, which shows that the drop depends on the missing pong and not on
// age.
void TestWebSocketApi::keepAliveDropsSilentClient()
{
    CSilentClient silent;
    QVERIFY(silent.open(server->wsPort));
    CTestWsClient answering;
    QVERIFY(answering.open(server->wsPort));
    // The warning is searched for from this point on, so one logged during an earlier test cannot
    // satisfy the wait.
    const qsizetype from = server->mark();
    // Three ticks span two full intervals, however soon the first one comes after the connect.
    // That gives the lower bound of 2000 ms checked below.
    QElapsedTimer timer;
    timer.start();
    // Polled with the event loop running: a blocking wait on the server's output would keep the
    // answering client from sending its pongs.
    QTRY_VERIFY_WITH_TIMEOUT(
        server->waitForText(QStringLiteral("WARNING: [CWebSocket] WebSocket is OFFLINE [PONG is not received]"), 0, from),
        8000);
    // Pinged at the first and the second tick, dropped at the third.
    QVERIFY2(timer.elapsed() >= 2 * pingMs, qPrintable(QString::number(timer.elapsed())));
    // The state is checked first because the socket may already be closed, and
    // waitForDisconnected() fails on an unconnected socket. Otherwise each poll gives it 10 ms to
    // notice the end.
    QTRY_VERIFY_WITH_TIMEOUT(silent.socket.state() == QAbstractSocket::UnconnectedState ||
                                 silent.socket.waitForDisconnected(10),
                             3000);
    // The client that answers pings is still served after many ticks (a negative check: the
    // ticks must pass).
    QTest::qWait(3 * pingMs);
    QVERIFY(answering.isConnected());
    answering.send(obj(R"({"cmd":"ping_req"})"));
    QCOMPARE(answering.waitForCmd("ping_resp"), obj(R"({"cmd":"ping_resp"})"));
}

namespace {
// Runs the openssl tool to write a self-signed certificate and a key without a passphrase into the
// given directory. The result is false if the tool is missing, fails or takes more than 30
// seconds.
bool makeCertificate(const QString &dir)
{
    QProcess openssl;
    openssl.setWorkingDirectory(dir);
    openssl.start(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                                              "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost"});
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

// Peer verification is off because the certificate is self-signed, so the client would otherwise
// refuse it. A value such as QSsl::TlsV1_2 offers that one version and not later ones, which the
// refusal test needs.
QSslConfiguration clientTls(QSsl::SslProtocol protocol)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(protocol);
    return tls;
}
}  // namespace

void TestWebSocketApi::tlsOnlyVersion13()
{
    // Without TLS support in Qt the client could not connect with any version, so the test is
    // skipped rather than failed.
    if (!QSslSocket::supportsSsl())
        QSKIP("No TLS backend");
    CWsServer own;
    // The files must exist before the server starts, since it needs the certificate to open its
    // port. One name is set with a leading slash and the other without, and both have to be found
    // in the server's directory.
    QVERIFY(makeCertificate(own.path()));
    QVERIFY(own.start(baseSettings({{"host/useSSL", "1"}, {"host/certFileName", "/cert.pem"}, {"host/keyFileName", "key.pem"}})));
    QVERIFY2(own.wsPort > 0, qPrintable(own.output()));
    const QUrl url(QStringLiteral("wss://127.0.0.1:%1/").arg(own.wsPort));
    {
        CTestWsClient tls13;
        const QSslConfiguration tls = clientTls(QSsl::TlsV1_3);
        QVERIFY(tls13.openUrl(url, 10000, &tls));
        tls13.send(obj(R"({"cmd":"ping_req","uuid":"s"})"));
        QCOMPARE(tls13.waitForCmd("ping_resp"), obj(R"({"cmd":"ping_resp","uuid":"s"})"));
        // Asks the socket which version was really negotiated, so success does not rest on the
        // requested setting alone.
        QCOMPARE(tls13.webSocket().sslConfiguration().sessionProtocol(), QSsl::TlsV1_3);
    }
    {
        CTestWsClient tls12;
        const QSslConfiguration tls = clientTls(QSsl::TlsV1_2);
        // Opening must fail although the same address and certificate have just worked; the
        // protocol version is the one difference.
        QVERIFY(!tls12.openUrl(url, 10000, &tls));
    }
    {
        // A plain client gets nothing from the secure port.
        CTestWsClient plain;
        QVERIFY(!plain.open(own.wsPort, "/", 3000));
    }
    QCOMPARE(own.stop(), 0);
}

// A missing certificate costs the server its WebSocket port but not its life: start() succeeds,
// the port is 0, the error is logged, and the process still stops with code 0.
void TestWebSocketApi::tlsMissingCertificate()
{
    CWsServer own;
    QVERIFY(own.start(baseSettings({{"host/useSSL", "1"}, {"host/certFileName", "none.pem"}, {"host/keyFileName", "none.key"}})));
    QCOMPARE(own.wsPort, quint16(0));
    QVERIFY2(own.output().contains(QRegularExpression(
                 QStringLiteral("ERR  .* - \\[CWebSocketServer\\] Is not opened! Error: TLS certificate \\[none\\.pem\\]"))),
             qPrintable(own.output()));
    QVERIFY(!own.output().contains(QStringLiteral("WebSocketServer has opened")));
    QCOMPARE(own.stop(), 0);
}

void TestWebSocketApi::rootLogin()
{
    CTestWsClient client;
    QVERIFY(client.open(server->wsPort));
    // The login is taken in lower case.
    const QJsonObject resp = client.login("RooT", "s3cret", "a1");
    QCOMPARE(resp.value("cmd").toString(), QStringLiteral("auth_resp"));
    QCOMPARE(resp.value("uuid").toString(), QStringLiteral("a1"));
    QCOMPARE(resp.value("status").toBool(), true);
    QVERIFY(isToken(resp.value("token").toString()));
    QCOMPARE(resp.value("device_access").toString(), QStringLiteral("FULL"));
    QStringList rights;
    // The array is copied in its order, so the comparison below checks both the content and the
    // sequence of the rights.
    for (const QJsonValue &v : resp.value("command_list").toArray())
        rights << v.toString();
    QCOMPARE(rights, rootRights);
    QCOMPARE(resp.value("rx_settings").toObject(), obj(R"({"unsolicited":true,"direction":"ALL","withMacCommands":true})"));
    // The seven keys are cmd, uuid, status, token, device_access, command_list and rx_settings.
    // The count catches a field that the checks above would not notice.
    QCOMPARE(resp.keys().size(), 7);

    // Without a uuid the answer has none; every login gets a token of its own.
    CTestWsClient second;
    QVERIFY(second.open(server->wsPort));
    const QJsonObject resp2 = second.login("root", "s3cret");
    QVERIFY(!resp2.contains("uuid"));
    QVERIFY(resp2.value("status").toBool());
    QVERIFY(resp2.value("token").toString() != resp.value("token").toString());

    // Logged in: a command the dispatcher has no block for is dropped without an answer.
    client.send(obj(R"({"cmd":"send_email_req","uuid":"e"})"));
    client.send(obj(R"({"cmd":"ping_req","uuid":"p"})"));
    QCOMPARE(client.next(), obj(R"({"cmd":"ping_resp","uuid":"p"})"));
}

void TestWebSocketApi::rootLoginWithEncryptedPassword_data()
{
    QTest::addColumn<QString>("settingPassword");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    // The letter outside ASCII makes the encoding matter: the digest is taken over the UTF-8 bytes
    // of this source text, so the server must hash the password it receives in the same encoding.
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash("pässword", QCryptographicHash::Md5).toHex());
    QTest::newRow("lower-case digest") << md5 << QStringLiteral("pässword") << true;
    // The digest in the settings may be written in either letter case.
    QTest::newRow("upper-case digest") << md5.toUpper() << QStringLiteral("pässword") << true;
    // Knowing the stored digest is not enough to log in: the given text is hashed again, and the
    // result differs from the setting.
    QTest::newRow("digest given as password") << md5 << md5 << false;
    QTest::newRow("wrong password") << md5 << QStringLiteral("password") << false;
}

void TestWebSocketApi::rootLoginWithEncryptedPassword()
{
    QFETCH(QString, settingPassword);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    CWsServer own;
    // The common settings are not used here because they fix another root name and a clear
    // password. With encryptRootPassword set to 1 the password setting is taken as an MD5 digest.
    QVERIFY(own.start({{"root/root", "admin"}, {"root/password", settingPassword}, {"root/encryptRootPassword", "1"}}));
    CTestWsClient client;
    QVERIFY(client.open(own.wsPort));
    const QJsonObject resp = client.login("admin", password);
    QCOMPARE(resp.value("status").toBool(), accepted);
    if (!accepted)
        QCOMPARE(resp, obj(R"({"cmd":"auth_resp","status":false,"err_string":"invalid_login_or_password"})"));
    QCOMPARE(own.stop(), 0);
}

void TestWebSocketApi::failedLoginLeavesConnectionOpen()
{
    CTestWsClient client;
    QVERIFY(client.open(server->wsPort));
    // This answer has no uuid although the request carried "w". failedReLoginClosesSession()
    // expects one in the answer to a failed login on a connection that is already logged in.
    QCOMPARE(client.login("root", "wrong", "w"),
             obj(R"({"cmd":"auth_resp","status":false,"err_string":"invalid_login_or_password"})"));
    QVERIFY(client.isConnected());
    client.send(obj(R"({"cmd":"get_users_req"})"));
    QCOMPARE(client.next(), obj(R"({"cmd":"get_users_req","err_string":"unknown_auth"})"));
    // A new login on the same connection works.
    QVERIFY(client.login("root", "s3cret").value("status").toBool());
    client.send(obj(R"({"cmd":"send_email_req"})"));
    // The command before this gets no answer once logged in, where it would get "unknown_auth"
    // otherwise. The ping answer coming next is therefore the sign that the second login took
    // effect.
    client.send(obj(R"({"cmd":"ping_req"})"));
    QCOMPARE(client.next(), obj(R"({"cmd":"ping_resp"})"));
}

// A token opens no new session: it ties another connection to the existing one, and both then work
// under the same rights.
void TestWebSocketApi::tokenLoginOnSecondConnection()
{
    CTestWsClient first;
    QVERIFY(first.open(server->wsPort));
    const QString token = first.login("root", "s3cret").value("token").toString();
    QVERIFY(isToken(token));
    CTestWsClient second;
    QVERIFY(second.open(server->wsPort));
    second.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}, {"uuid", "t2"}});
    // The same token comes back, without the rights and settings a password login gets. The extra
    // parentheses keep the commas inside the braces from being read as further macro arguments.
    QCOMPARE(second.next(), (QJsonObject{{"cmd", "token_auth_resp"}, {"uuid", "t2"}, {"status", true}, {"token", token}}));
    second.send(obj(R"({"cmd":"send_email_req"})"));
    second.send(obj(R"({"cmd":"ping_req"})"));
    QCOMPARE(second.next(), obj(R"({"cmd":"ping_resp"})"));
}

// The timeline is: log in, disconnect, wait 500 ms, return by token, disconnect again, wait 2200
// ms. The first return must work and the second must fail, with a keep period of 1500 ms.
void TestWebSocketApi::keepPeriodEndsSession()
{
    QString token;
    {
        CTestWsClient client;
        QVERIFY(client.open(server->wsPort));
        token = client.login("root", "s3cret").value("token").toString();
        QVERIFY(isToken(token));
        client.close();
        // The test waits for the end of the connection, so that the pause below is measured from
        // the moment the session is left without one.
        QVERIFY(client.waitForDisconnected());
    }
    // Within the keep period the token brings the session back (the pause is the point).
    QTest::qWait(keepMs / 3);
    {
        CTestWsClient client;
        QVERIFY(client.open(server->wsPort));
        client.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
        // The session kept its token over the gap, so a client may store it and need not take a
        // new one after each return.
        QCOMPARE(client.next(), (QJsonObject{{"cmd", "token_auth_resp"}, {"status", true}, {"token", token}}));
        client.close();
        QVERIFY(client.waitForDisconnected());
    }
    // After the keep period, counted from the last connection's end, the token is gone.
    QTest::qWait(keepMs + 700);
    CTestWsClient late;
    QVERIFY(late.open(server->wsPort));
    late.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    QCOMPARE(late.next(), obj(R"({"cmd":"token_auth_resp","status":false,"err_string":"invalid_token"})"));
}

void TestWebSocketApi::reLoginGivesWorkingNewToken()
{
    CTestWsClient client;
    QVERIFY(client.open(server->wsPort));
    const QString first = client.login("root", "s3cret").value("token").toString();
    const QJsonObject again = client.login("root", "s3cret", "r2");
    QVERIFY(again.value("status").toBool());
    const QString renewed = again.value("token").toString();
    QVERIFY(isToken(renewed));
    // The session goes on under a new token; the old one is refused below straight away, without a
    // keep period.
    QVERIFY(renewed != first);
    QVERIFY(!again.contains("device_access"));
    QCOMPARE(again.value("uuid").toString(), QStringLiteral("r2"));
    // The rights are sent again on a repeated login, while device_access is left out. A client has
    // to keep the access it was told at the first login.
    QCOMPARE(again.value("command_list").toArray().size(), rootRights.size());

    CTestWsClient other;
    QVERIFY(other.open(server->wsPort));
    other.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", first}});
    QCOMPARE(other.next().value("err_string").toString(), QStringLiteral("invalid_token"));
    // The same connection is used after the refusal, which also shows that an invalid token does
    // not close it.
    other.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", renewed}});
    QCOMPARE(other.next(), (QJsonObject{{"cmd", "token_auth_resp"}, {"status", true}, {"token", renewed}}));
    QVERIFY(client.isConnected());
}

void TestWebSocketApi::failedReLoginClosesSession()
{
    CTestWsClient client;
    QVERIFY(client.open(server->wsPort));
    const QString token = client.login("root", "s3cret").value("token").toString();
    CTestWsClient other;
    QVERIFY(other.open(server->wsPort));
    // Joins the session by token, so that it has a second connection on which its end can be seen.
    other.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    QVERIFY(other.waitForCmd("token_auth_resp").value("status").toBool());
    client.send(obj(R"({"cmd":"auth_req","login":"root","password":"bad","uuid":"x"})"));
    // The session ends on its other connections; the one that asked is told and stays open.
    QVERIFY(other.waitForDisconnected());
    QCOMPARE(client.waitForCmd("auth_resp"),
             obj(R"({"cmd":"auth_resp","uuid":"x","status":false,"err_string":"invalid_login_or_password"})"));
    QVERIFY(client.isConnected());
    client.send(obj(R"({"cmd":"send_email_req"})"));
    // The connection is still there but no longer logged in, so a command that was dropped
    // silently before now gets "unknown_auth".
    QCOMPARE(client.next(), obj(R"({"cmd":"send_email_req","err_string":"unknown_auth"})"));
    QCOMPARE(other.closeCode(), QWebSocketProtocol::CloseCodeNormal);
    CTestWsClient late;
    QVERIFY(late.open(server->wsPort));
    late.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    // The failed login ended the session at once, so its token is refused without waiting for the
    // keep period.
    QCOMPARE(late.next().value("err_string").toString(), QStringLiteral("invalid_token"));
}

// One connection asks for the end, and both connections of the session are told and closed. A
// third one then finds the token gone.
void TestWebSocketApi::closeAuthEndsSessionOnEveryConnection()
{
    CTestWsClient a;
    QVERIFY(a.open(server->wsPort));
    const QString token = a.login("root", "s3cret").value("token").toString();
    CTestWsClient b;
    QVERIFY(b.open(server->wsPort));
    b.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    QVERIFY(b.waitForCmd("token_auth_resp").value("status").toBool());

    a.send(QJsonObject{{"cmd", "close_auth_req"}, {"token", token}, {"uuid", "c1"}});
    // The answer reaches both connections before their close frames.
    QCOMPARE(a.waitForCmd("close_auth_resp"), obj(R"({"cmd":"close_auth_resp","status":true})"));
    // The answer is the same message for both connections, so it leaves out the uuid "c1" that
    // just the asking one would recognise.
    QCOMPARE(b.waitForCmd("close_auth_resp"), obj(R"({"cmd":"close_auth_resp","status":true})"));
    QVERIFY(a.waitForDisconnected());
    QVERIFY(b.waitForDisconnected());
    QCOMPARE(a.closeCode(), QWebSocketProtocol::CloseCodeNormal);
    QCOMPARE(b.closeCode(), QWebSocketProtocol::CloseCodeNormal);

    CTestWsClient c;
    QVERIFY(c.open(server->wsPort));
    c.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    QCOMPARE(c.next().value("err_string").toString(), QStringLiteral("invalid_token"));
}

void TestWebSocketApi::consolePush()
{
    CTestWsClient watcher;
    QVERIFY(watcher.open(server->wsPort));
    QVERIFY(watcher.login("root", "s3cret").value("status").toBool());
    CTestWsClient other;
    QVERIFY(other.open(server->wsPort));
    // An unknown command from a client without a login makes the server log a warning, which gives
    // the test a console line it can cause at will.
    other.send(obj(R"({"cmd":"no_such_cmd"})"));
    const QJsonObject line = watcher.waitFor([](const QJsonObject &o) {
        return o.value("cmd").toString() == "console" && o.value("message").toString().contains("Invalid cmd!");
    });
    QCOMPARE(line.value("color").toString(), QStringLiteral("yellow"));
    QVERIFY(line.value("message").toString().startsWith("WARN ["));
    // The line has cmd, message and color and nothing more, so the level can be read just from the
    // start of the text, here "WARN [".
    QCOMPARE(line.keys().size(), 3);
    // The connection that is not logged in gets no console lines.
    QVERIFY(other.noneWithin([](const QJsonObject &o) { return o.value("cmd").toString() == "console"; }, 300));
}

void TestWebSocketApi::stopWithLiveSessions()
{
    CWsServer own;
    QVERIFY(own.start(baseSettings()));
    CTestWsClient a, b, anonymous;
    QVERIFY(a.open(own.wsPort));
    QVERIFY(b.open(own.wsPort));
    QVERIFY(anonymous.open(own.wsPort));
    QVERIFY(a.login("root", "s3cret").value("status").toBool());
    QVERIFY(b.login("root", "s3cret").value("status").toBool());
    // stop() has returned before the answers are read, so they must have been sent before the
    // process ended. The clients pick them up in the waits that follow.
    QCOMPARE(own.stop(), 0);
    QCOMPARE(a.waitForCmd("close_auth_resp"), obj(R"({"cmd":"close_auth_resp","status":true})"));
    QCOMPARE(b.waitForCmd("close_auth_resp"), obj(R"({"cmd":"close_auth_resp","status":true})"));
    QVERIFY(a.waitForDisconnected());
    QVERIFY(b.waitForDisconnected());
    QCOMPARE(a.closeCode(), QWebSocketProtocol::CloseCodeNormal);
    // A connection without a login has no session to end, so just its close is checked and no
    // answer is expected.
    QVERIFY(anonymous.waitForDisconnected());
}

// The fixture's own check: a UDP port chosen for the server that another process takes before
// the server binds it (free ports go to anyone) is given up, and the server starts again on
// another, where a gateway's datagrams reach it.
void TestWebSocketApi::udpPortTakenBeforeBind()
{
    CWsServer own;
    QUdpSocket taker;
    quint16 taken = 0;
    // Called with the port picked for the server, before the server binds it. The first port that
    // can be bound is taken and held; later choices are left alone, so the next start can succeed.
    // If the bind fails, the following choice is tried.
    own.udpPortChosen = [&](quint16 port) {
        if (taken == 0 && taker.bind(QHostAddress::LocalHost, port))
            taken = port;
    };
    // The server is tied to the same address the taker binds, so the two really compete for the
    // port.
    QVERIFY(own.start({{"host/ip", "127.0.0.1"}}));
    QVERIFY(taken != 0);
    QVERIFY(own.udpPort != 0 && own.udpPort != taken);
    ZTEST::CGatewaySimulator gw(QByteArray::fromHex("AA555A00000000E1"), own.udpPort);
    const int from = own.mark();
    gw.sendPullData();
    // The gateway is unknown to the server, and that is enough here: the warning with its
    // identifier in lower case proves that the datagram arrived on the new port.
    QVERIFY2(own.waitForText(QStringLiteral("invalid or unknown GwID received [aa555a00000000e1]"), 10000, from),
             qPrintable(own.output().right(3000)));
    // Nothing reached the socket on the first port, so the gateway's datagram went just to the
    // server.
    QVERIFY(!taker.hasPendingDatagrams());
    QCOMPARE(own.stop(), 0);
}

QTEST_MAIN(TestWebSocketApi)
#include "tst_websocket_api.moc"
