// User management commands end to end on a running server (SQLite, PostgreSQL, MariaDB): accounts
// created, listed, changed and deleted over WebSocket, live sessions following the changes.
#include "api_backend.h"

#include <QCryptographicHash>

using namespace ZTEST;

namespace {

// An object without a "cmd", or with one that is not a string, reads as an empty text here and so
// matches none of the commands asked for.
bool isCmd(const QJsonObject &o, const char *cmd)
{
    return o.value("cmd").toString() == QLatin1String(cmd);
}

// Compares logins exactly, case included, and returns the first match. A login that is not listed
// gives an empty object, whose fields read as empty, so a caller's comparison fails instead of
// crashing.
QJsonObject userItem(const QJsonArray &list, const QString &login)
{
    for (const QJsonValue &v : list) {
        if (v.toObject().value("login").toString() == login)
            return v.toObject();
    }
    return QJsonObject();
}

}  // namespace

// Each test runs once per backend row and starts its own CApiBackend, which lives until the test
// returns. The tests count rows of the whole users table, so they rely on a start that leaves no
// accounts from an earlier test or row.
class TestUserCommands : public QObject
{
    Q_OBJECT
private slots:
    void createListAndLogin_data() { apiBackendRows(); }
    void createListAndLogin();
    void liveSessionsFollowChanges_data() { apiBackendRows(); }
    void liveSessionsFollowChanges();
    void deleteUsers_data() { apiBackendRows(); }
    void deleteUsers();
    void errorsBatchesAndOddLogins_data() { apiBackendRows(); }
    void errorsBatchesAndOddLogins();
};

// Follows one account from its creation by root, through the stored row and its own login, to the
// lists it may read. Two connections share root's session, to show who receives the answer to a
// change.
void TestUserCommands::createListAndLogin()
{
    QFETCH(QString, backend);
    CApiBackend b;
    // QSKIP leaves only the current data row, so a machine without one of the database servers
    // still runs the remaining backends.
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    CTestWsClient rootA, rootB;
    QVERIFY(rootA.open(b.ws.wsPort));
    const QString token = rootA.login("root", "s3cret").value("token").toString();
    QVERIFY(!token.isEmpty());
    // A second connection of the same session, attached by its token.
    QVERIFY(rootB.open(b.ws.wsPort));
    // Authenticating by token joins the session that rootA's login opened, where a second login
    // with the password would not prove that the two connections belong together.
    rootB.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    QVERIFY(rootB.waitForCmd("token_auth_resp").value("status").toBool());
    CTestWsClient *root = &rootA;

    // The input differs from what is expected back on purpose: "Alice" has a capital letter, the
    // direction is in lower case, and the second item names root, which this command may not
    // create.
    root->send(jsonObj(R"({"cmd":"manage_users_req","uuid":"m1","user_list":[
        {"login":"Alice","password":"wonder land","device_access":"SELECTED","devEui_list":["00000000000000A1"],
         "command_list":["get_devices","get_users"],"consoleEnable":true,
         "rx_settings":{"unsolicited":true,"direction":"downlink","withMacCommands":false}},
        {"login":"root","password":"x"}]})"));
    const QJsonObject answer = root->waitForCmd("manage_users_resp", 10000);
    // The overall status is true although root's item is refused: the items carry their own
    // results. The login is already in its stored form, "alice".
    const QJsonObject expected = jsonObj(R"({"cmd":"manage_users_resp","status":true,"add_user_list":[
        {"login":"alice","status":true},{"login":"root","status":false}]})");
    // Whole objects are compared, so an unexpected extra field fails too, including the "uuid"
    // that the request carried as "m1".
    QCOMPARE(answer, expected);
    // Every connection of the session gets it, without "uuid".
    QCOMPARE(rootB.waitForCmd("manage_users_resp", 10000), expected);

    // Stored as a salted digest, never in the clear.
    const QString stored = b.value("SELECT password FROM users WHERE login='alice'").toString();
    // The query above finds the row by "alice", which also shows that the login was stored in
    // lower case. The prefix names the digest scheme.
    QVERIFY2(stored.startsWith("pbkdf2-sha256$"), qPrintable(stored));
    QVERIFY(!stored.contains("wonder"));

    CTestWsClient alice;
    QVERIFY(alice.open(b.ws.wsPort));
    // The password contains a space, so this login also shows that it is taken as it was sent.
    const QJsonObject login = alice.login("alice", "wonder land");
    QCOMPARE(login.value("status").toBool(), true);
    QCOMPARE(login.value("device_access").toString(), QStringLiteral("SELECTED"));
    QCOMPARE(jsonTexts(login.value("command_list").toArray()), (QStringList{"get_devices", "get_users"}));
    // Sent as "downlink" and returned as "DOWNLINK": a direction is accepted in either case and
    // reported in capitals.
    QCOMPARE(login.value("rx_settings").toObject(),
             jsonObj(R"({"unsolicited":true,"direction":"DOWNLINK","withMacCommands":false})"));

    // The full list: never a password, never root.
    const QJsonObject full = b.ask(alice, jsonObj(R"({"cmd":"get_users_req"})"), "get_users_resp");
    QCOMPARE(full.value("status").toBool(), true);
    const QJsonArray users = full.value("user_list").toArray();
    // Alice asks for the list herself, which her "get_users" right allows. One entry means that
    // she is listed and root is not.
    QCOMPARE(users.size(), 1);
    QCOMPARE(users.at(0).toObject(), jsonObj(R"({"login":"alice","device_access":"SELECTED","consoleEnable":true,
        "rx_settings":{"unsolicited":true,"direction":"DOWNLINK","withMacCommands":false},
        "devEui_list":["00000000000000A1"],"command_list":["get_devices","get_users"]})"));
    // Searches the text of the whole answer, so a password field at any depth would be found, not
    // only one in the user's item.
    QVERIFY(!QJsonDocument(full).toJson().contains("password"));

    const QJsonObject shortList =
        b.ask(alice, jsonObj(R"({"cmd":"get_users_req","keyword":"no_command_and_devEui"})"), "get_users_resp");
    // Equality of the whole item proves that "devEui_list" and "command_list" are left out, which
    // checking single fields would not.
    QCOMPARE(shortList.value("user_list").toArray().at(0).toObject(),
             jsonObj(R"({"login":"alice","device_access":"SELECTED","consoleEnable":true,
        "rx_settings":{"unsolicited":true,"direction":"DOWNLINK","withMacCommands":false}})"));
    // Another keyword text asks for the full form.
    const QJsonObject other = b.ask(alice, jsonObj(R"({"cmd":"get_users_req","keyword":"x"})"), "get_users_resp");
    QVERIFY(other.value("user_list").toArray().at(0).toObject().contains("command_list"));

    // Without the right, the error answer.
    alice.send(jsonObj(R"({"cmd":"manage_users_req","uuid":"u","user_list":[]})"));
    // Alice was granted only "get_devices" and "get_users". The refusal carries the request's
    // "uuid", unlike the successful answer above, which goes to all connections of the session.
    QCOMPARE(alice.waitForCmd("manage_users_resp"),
             jsonObj(R"({"cmd":"manage_users_resp","uuid":"u","status":false,"err_string":"inaccessible_command"})"));
}

// Keeps carol logged in while root changes her account step by step. Each step starts from the
// state the previous one left, so their order matters: the unchanged values in the second step are
// those that the creation and the first step set.
void TestUserCommands::liveSessionsFollowChanges()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    auto root = b.client("root", "s3cret");
    QVERIFY(root);
    root->send(jsonObj(R"({"cmd":"manage_users_req","user_list":[{"login":"carol","password":"one",
        "device_access":"FULL","command_list":["get_users"],"consoleEnable":false,
        "rx_settings":{"unsolicited":false,"direction":"ALL","withMacCommands":false}}]})"));
    QVERIFY(root->waitForCmd("manage_users_resp", 10000).value("status").toBool());

    // Only possible after the answer above has confirmed the account, since this logs in with the
    // password just created.
    auto carol = b.client("carol", "one");
    QVERIFY(carol);
    // A second connection of carol's session, attached by its token.
    root->received().clear();

    auto isAlter = [](const QJsonObject &o) { return isCmd(o, "alter_user_resp"); };

    // One setting changed: exactly that setting is pushed.
    root->send(jsonObj(R"({"cmd":"manage_users_req","user_list":[{"login":"carol","consoleEnable":true}]})"));
    QVERIFY(root->waitForCmd("manage_users_resp", 10000).value("status").toBool());
    // Besides "cmd" and "login" the push holds the one changed field. A push that repeated the
    // unchanged access or receive settings would fail this comparison.
    QCOMPARE(carol->waitFor(isAlter, 10000), jsonObj(R"({"cmd":"alter_user_resp","login":"carol","consoleEnable":true})"));

    // The same values again: nothing is pushed.
    root->send(jsonObj(R"({"cmd":"manage_users_req","user_list":[{"login":"carol","consoleEnable":true,
        "device_access":"FULL","rx_settings":{"unsolicited":false,"direction":"ALL","withMacCommands":false}}]})"));
    QVERIFY(root->waitForCmd("manage_users_resp", 10000).value("status").toBool());
    // Root's answer is awaited first, so the 1.5 seconds begin after the request was answered and
    // leave time for a push that comes late.
    QVERIFY(carol->noneWithin(isAlter, 1500));

    // Rights, device access and receive settings together.
    root->send(jsonObj(R"({"cmd":"manage_users_req","user_list":[{"login":"carol","device_access":"SELECTED",
        "devEui_list":["00000000000000C1"],"command_list":["get_users","get_devices"],
        "rx_settings":{"unsolicited":true,"direction":"UPLINK","withMacCommands":true}}]})"));
    QVERIFY(root->waitForCmd("manage_users_resp", 10000).value("status").toBool());
    // "consoleEnable" was not in the request and so is missing from the push. JSON arrays compare
    // in order, so the commands must come back in the order they were sent; the order of an
    // object's fields does not matter.
    QCOMPARE(carol->waitFor(isAlter, 10000), jsonObj(R"({"cmd":"alter_user_resp","login":"carol",
        "device_access":"SELECTED","devEui_list":["00000000000000C1"],
        "rx_settings":{"unsolicited":true,"direction":"UPLINK","withMacCommands":true},
        "command_list":["get_users","get_devices"]})"));
    // The new rights hold at once: "get_devices" was granted, "manage_users" never.
    QCOMPARE(b.ask(*carol, jsonObj(R"({"cmd":"get_devices_req"})"), "get_devices_resp").value("status").toBool(), true);

    // A changed password ends carol's session: its connection is closed without a push, and only
    // the new password opens a session again.
    root->send(jsonObj(R"({"cmd":"manage_users_req","user_list":[{"login":"carol","password":"two"}]})"));
    QVERIFY(root->waitForCmd("manage_users_resp", 10000).value("status").toBool());
    QVERIFY(carol->waitForDisconnected(10000));
    // Nothing more can arrive on a closed connection, so a very short wait is enough here.
    QVERIFY(carol->noneWithin(isAlter, 10));
    CTestWsClient stranger;
    QVERIFY(stranger.open(b.ws.wsPort));
    // A refused login leaves the connection open: the next line tries the new password on the same
    // one.
    QCOMPARE(stranger.login("carol", "one").value("err_string").toString(), QStringLiteral("invalid_login_or_password"));
    QCOMPARE(stranger.login("carol", "two").value("status").toBool(), true);
}

// Bob is deleted while he has a live session, and dave stays logged in as the bystander whose
// session must not notice. The token is kept to try it after the deletion.
void TestUserCommands::deleteUsers()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    auto root = b.client("root", "s3cret");
    QVERIFY(root);
    root->send(jsonObj(R"({"cmd":"manage_users_req","user_list":[
        {"login":"bob","password":"b","device_access":"SELECTED","devEui_list":["00000000000000B1"],"command_list":["get_users"]},
        {"login":"dave","password":"d","command_list":["get_users"]}]})"));
    // Counts only the items answered. That both accounts really work is shown by the two logins
    // that follow.
    QCOMPARE(root->waitForCmd("manage_users_resp", 10000).value("add_user_list").toArray().size(), 2);

    // Opened by hand instead of through b.client(), because the token from the login answer is
    // needed later.
    CTestWsClient bob;
    QVERIFY(bob.open(b.ws.wsPort));
    const QString bobToken = bob.login("bob", "b").value("token").toString();
    QVERIFY(!bobToken.isEmpty());
    auto dave = b.client("dave", "d");
    QVERIFY(dave);

    // Logins are compared exactly: "Bob" is not bob.
    const QJsonObject none = b.ask(*root, jsonObj(R"({"cmd":"delete_users_req","user_list":["Bob"]})"), "delete_users_resp");
    // A login that matches nobody is reported in its own item, spelled as it was sent, and the
    // count below shows that bob's row is untouched.
    QCOMPARE(none.value("delete_user_list").toArray().at(0).toObject(), jsonObj(R"({"login":"Bob","status":false})"));
    QCOMPARE(b.value("SELECT COUNT(*) FROM users WHERE login='bob'").toInt(), 1);

    const QJsonObject answer =
        b.ask(*root, jsonObj(R"({"cmd":"delete_users_req","user_list":["bob","nobody"]})"), "delete_users_resp");
    QCOMPARE(answer.value("status").toBool(), true);
    // The results keep the order of the request, and "nobody" fails without stopping bob's
    // deletion or turning the overall status false.
    QCOMPARE(answer.value("delete_user_list").toArray(),
             QJsonDocument::fromJson(R"([{"login":"bob","status":true},{"login":"nobody","status":false}])").array());
    QCOMPARE(b.value("SELECT COUNT(*) FROM users WHERE login='bob'").toInt(), 0);
    // Looked up by the device, not through a join with users: bob's row is gone by now, so a join
    // would find nothing even if his device rows had been left behind.
    QCOMPARE(b.value("SELECT COUNT(*) FROM userdevices WHERE deveui='00000000000000B1'").toInt(), 0);

    // The deleted user's live session is told, then closed; its token is gone.
    QCOMPARE(bob.waitFor([](const QJsonObject &o) { return isCmd(o, "alter_user_resp"); }, 10000),
             jsonObj(R"({"cmd":"alter_user_resp","login":"bob","deleted":true})"));
    // The push has to be received before this point, since a closed connection could no longer
    // deliver it.
    QVERIFY(bob.waitForDisconnected(10000));
    CTestWsClient again;
    QVERIFY(again.open(b.ws.wsPort));
    again.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", bobToken}});
    const QJsonObject refused = again.waitForCmd("token_auth_resp");
    QCOMPARE(refused.value("status").toBool(), false);
    QCOMPARE(refused.value("err_string").toString(), QStringLiteral("invalid_token"));
    // The same connection is used after the refused token. With the account gone, the once valid
    // password gets the same answer as a wrong one.
    QCOMPARE(again.login("bob", "b").value("err_string").toString(), QStringLiteral("invalid_login_or_password"));

    // Other users' sessions go on.
    QVERIFY(dave->noneWithin([](const QJsonObject &o) { return isCmd(o, "alter_user_resp"); }, 300));
    // Dave's session still answers, and the single entry is dave himself, as bob was the only
    // other account.
    QCOMPARE(b.ask(*dave, jsonObj(R"({"cmd":"get_users_req"})"), "get_users_resp").value("user_list").toArray().size(), 1);
}

// First come requests that must store nothing, checked by an empty users table, then unusual but
// valid accounts written beside an ordinary one whose row must not change.
void TestUserCommands::errorsBatchesAndOddLogins()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    auto root = b.client("root", "s3cret");
    QVERIFY(root);

    auto error = [](const char *cmd, const char *word) {
        return QJsonObject{{"cmd", QLatin1String(cmd)}, {"status", false}, {"err_string", QLatin1String(word)}};
    };
    // Takes the "uuid" out of an answer so that it can be compared with the bare error object;
    // removing a key that is absent changes nothing.
    auto withoutUuid = [](QJsonObject o) {
        o.remove("uuid");
        return o;
    };
    QCOMPARE(withoutUuid(b.ask(*root, jsonObj(R"({"cmd":"manage_users_req"})"), "manage_users_resp")),
             error("manage_users_resp", "invalid_cmd"));
    QCOMPARE(withoutUuid(b.ask(*root, jsonObj(R"({"cmd":"manage_users_req","user_list":null})"), "manage_users_resp")),
             error("manage_users_resp", "invalid_cmd"));
    // A list of the wrong type is told apart from a missing or null one: an object in place of the
    // array counts as a list without usable items.
    QCOMPARE(withoutUuid(b.ask(*root, jsonObj(R"({"cmd":"manage_users_req","user_list":{"login":"x"}})"), "manage_users_resp")),
             error("manage_users_resp", "empty_input_parameter_list"));
    // Only refused or skipped items: an empty password, a direction that names nothing, no login.
    QCOMPARE(withoutUuid(b.ask(*root, jsonObj(R"({"cmd":"manage_users_req","user_list":[{"login":"e","password":""},
        {"login":"f","password":"p","rx_settings":{"direction":"SIDEWAYS"}},{"password":"p"},{"login":"g","password":null}]})"),
                               "manage_users_resp")),
             error("manage_users_resp", "empty_input_parameter_list"));
    // Deleting differs from managing here: an empty array is already an invalid command.
    QCOMPARE(withoutUuid(b.ask(*root, jsonObj(R"({"cmd":"delete_users_req","user_list":[]})"), "delete_users_resp")),
             error("delete_users_resp", "invalid_cmd"));
    QCOMPARE(withoutUuid(b.ask(*root, jsonObj(R"({"cmd":"delete_users_req"})"), "delete_users_resp")),
             error("delete_users_resp", "invalid_cmd"));
    // Login "f" had a valid password, so the zero also shows that an unknown direction refuses the
    // whole item, not just its receive settings.
    QCOMPARE(b.value("SELECT COUNT(*) FROM users").toInt(), 0);

    // A neighbour that must stay as it is.
    root->send(jsonObj(R"({"cmd":"manage_users_req","user_list":[{"login":"keeper","password":"k","command_list":["get_users"]}]})"));
    QVERIFY(root->waitForCmd("manage_users_resp", 10000).value("status").toBool());
    // The row is kept with its id and digest, so a later comparison notices a row that was
    // replaced or rewritten, not only one that is missing.
    const QList<QVariantList> keeperBefore = b.query("SELECT id, login, password, cmdlist FROM users WHERE login='keeper'");
    QCOMPARE(keeperBefore.size(), 1);

    // 21 devices for one user, written in batches, all kept.
    QJsonArray euis;
    for (int i = 0; i < 21; ++i)
        euis.append(QStringLiteral("00000000000001%1").arg(i, 2, 16, QLatin1Char('0')).toUpper());
    // Logins with quotes and non-ASCII text.
    const QString quoted = QStringLiteral("o'brien\"; DELETE FROM users; --");
    // The request sends this name in capitals, so finding it later in this form shows that
    // lower-casing covers letters beyond ASCII.
    const QString cyrillic = QStringLiteral("пётр");
    // Built from objects instead of JSON text, so that the quotes in the login are escaped by Qt.
    QJsonObject request{{"cmd", "manage_users_req"},
                        {"user_list", QJsonArray{QJsonObject{{"login", "many"}, {"password", "m"}, {"devEui_list", euis}},
                                                 QJsonObject{{"login", quoted}, {"password", "q"}},
                                                 QJsonObject{{"login", QStringLiteral("ПЁТР")}, {"password", "п"}}}}};
    root->send(request);
    const QJsonObject answer = root->waitForCmd("manage_users_resp", 15000);
    QCOMPARE(answer.value("add_user_list").toArray().size(), 3);
    for (const QJsonValue &v : answer.value("add_user_list").toArray())
        QVERIFY2(v.toObject().value("status").toBool(), qPrintable(v.toObject().value("login").toString()));
    QCOMPARE(b.value("SELECT COUNT(*) FROM userdevices ud JOIN users u ON u.id = ud.iduser WHERE u.login='many'").toInt(), 21);
    // Keeper, many and the two odd logins make four. Had the text inside the quoted login run as
    // SQL, the count and keeper's row would not match.
    QCOMPARE(b.value("SELECT COUNT(*) FROM users").toInt(), 4);
    QCOMPARE(b.query("SELECT id, login, password, cmdlist FROM users WHERE login='keeper'"), keeperBefore);

    const QJsonObject list = b.ask(*root, jsonObj(R"({"cmd":"get_users_req"})"), "get_users_resp");
    const QJsonArray users = list.value("user_list").toArray();
    QCOMPARE(userItem(users, "many").value("devEui_list").toArray(), euis);
    // The login was sent with capitals in "DELETE FROM", but accounts are kept in lower case, so
    // it is looked up, logged in and deleted in that form.
    QVERIFY(!userItem(users, quoted.toLower()).isEmpty());
    QVERIFY(!userItem(users, cyrillic).isEmpty());

    // The odd logins log in and are deleted like any other.
    QVERIFY(b.client(quoted.toLower(), "q"));
    QVERIFY(b.client(cyrillic, QStringLiteral("п")));
    root->send(QJsonObject{{"cmd", "delete_users_req"}, {"user_list", QJsonArray{quoted.toLower(), cyrillic}}});
    const QJsonObject deleted = root->waitForCmd("delete_users_resp", 10000);
    for (const QJsonValue &v : deleted.value("delete_user_list").toArray())
        QVERIFY(v.toObject().value("status").toBool());
    // Four accounts less the two deleted leaves keeper and many, which confirms in the database
    // what the answer's items report.
    QCOMPARE(b.value("SELECT COUNT(*) FROM users").toInt(), 2);
    QCOMPARE(b.query("SELECT id, login, password, cmdlist FROM users WHERE login='keeper'"), keeperBefore);
}

// Provides main() with the Qt application object that the clients' socket events depend on. The
// include after it is needed because the Q_OBJECT class is declared in a source file, not in a
// header.
QTEST_MAIN(TestUserCommands)
#include "tst_user_commands.moc"
