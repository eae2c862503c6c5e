// Values from users checked before they reach the database, end to end on the running server:
// EUIs and gateway ids of exactly 16 hexadecimal digits, downlinks and attributes only for
// registered devices, removal of unknown gateways not a success, well-formed texts and logins.
#include "api_backend.h"

#include <QtTest>

using namespace ZTEST;

namespace {

// Both ids are stored and answered in upper case, so the tests send them lower-cased to check the
// conversion and compare with these constants. The letters in them make that visible:
// devOk.toLower() ends in "a1".
const QString devOk = QStringLiteral("00000000000000A1");
const QString gwOk = QStringLiteral("AA555A00000000C1");

// Builds a device entry that is valid whenever eui is, so that a refusal can be traced to the one
// value a test spoils. The address passes through double, which holds each 32-bit value exactly.
QJsonObject abpDevice(const QString &eui, uint32_t addr)
{
    return QJsonObject{{"devEui", eui},
                       {"ABP", QJsonObject{{"devAddress", double(addr)},
                                           {"appsKey", QString(32, QLatin1Char('1'))},
                                           {"nwksKey", QString(32, QLatin1Char('2'))}}}};
}

// "<key> <status>" per item of an answer's status list.
QStringList itemStatuses(const QJsonObject &answer, const QString &listKey, const QString &idKey)
{
    // A missing or misnamed list gives an empty result, so the comparison in the caller fails
    // instead of passing unnoticed.
    QStringList out;
    for (const QJsonValue &v : answer.value(listKey).toArray()) {
        const QJsonObject item = v.toObject();
        const QJsonValue status = item.value("status");
        // Devices report a text and the other lists a bool; both become text here. {"devEui":
        // "00000000000000A1", "status": "added"} gives "00000000000000A1 added", a gateway's true
        // gives "<id> true". Keys are cut to 40 characters to keep the output readable for the
        // 100000 character row.
        out << item.value(idKey).toString().left(40) + QLatin1Char(' ') +
                   (status.isBool() ? (status.toBool() ? QStringLiteral("true") : QStringLiteral("false")) : status.toString());
    }
    return out;
}

}  // namespace

// The slots share one server, one database and one root session, and Qt Test runs them in the
// order of declaration. State carries over: devOk stays registered to the end, while gwOk exists
// only until unknownGatewaysNotDeleted() removes it, so a test that needs gwOk belongs before that
// one.
class TestInputChecks : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before the other slots and runs none of them if it fails, so they can
    // rely on root, devOk and gwOk without checking.
    void initTestCase()
    {
        QVERIFY(b.start(QStringLiteral("sqlite")));
        root = b.client("root", "s3cret");
        QVERIFY(root);
        const QJsonObject added = b.ask(*root, QJsonObject{{"cmd", "manage_devices_req"},
                                                           {"devices_list", QJsonArray{abpDevice(devOk, 0x26012A01)}}},
                                        "manage_devices_resp");
        QCOMPARE(itemStatuses(added, "device_add_status", "devEui"), QStringList{devOk + " added"});
        const QJsonObject gw = b.ask(*root, QJsonObject{{"cmd", "manage_gateways_req"},
                                                        {"gateway_list", QJsonArray{QJsonObject{{"gatewayId", gwOk}}}}},
                                     "manage_gateways_resp");
        QCOMPARE(itemStatuses(gw, "gateway_add_status", "gatewayId"), QStringList{gwOk + " true"});
    }

    void badEuisRefusedPerItem_data()
    {
        QTest::addColumn<QString>("bad");
        // The first three rows have 16 characters and can be refused only for what they contain.
        // The others are all hexadecimal digits and can be refused only for their length, with 15
        // and 17 on either side of the limit.
        QTest::newRow("percent signs") << QString(16, QLatin1Char('%'));
        QTest::newRow("letter beyond F") << QStringLiteral("00000000000000G1");
        QTest::newRow("blank inside") << QStringLiteral("0000000 0000000A");
        QTest::newRow("15 digits") << QStringLiteral("000000000000001");
        QTest::newRow("17 digits") << QStringLiteral("00000000000000011");
        QTest::newRow("100000 characters") << QString(100000, QLatin1Char('B'));
    }

    void badEuisRefusedPerItem()
    {
        QFETCH(QString, bad);
        // Counts are taken anew for each row because the rows share the database: each leaves one
        // more downlink in the queue, so fixed numbers would fit one row only.
        const int devices = b.value("SELECT COUNT(*) FROM devices").toInt();
        const int gateways = b.value("SELECT COUNT(*) FROM bs").toInt();
        const int queued = b.value("SELECT COUNT(*) FROM queuetransmit").toInt();
        const int attributes = b.value("SELECT COUNT(*) FROM deviceattributes").toInt();
        // The form in which the answers are expected to name the bad id, cut as itemStatuses()
        // cuts it: the 100000 character row becomes 40 times "B".
        const QString shown = bad.toUpper().left(40);

        // The address differs from the one of devOk, so a clash of addresses cannot be the cause
        // of the refusal.
        const QJsonObject dev = b.ask(*root, QJsonObject{{"cmd", "manage_devices_req"},
                                                         {"devices_list", QJsonArray{abpDevice(bad, 0x26012A02)}}},
                                      "manage_devices_resp");
        QCOMPARE(itemStatuses(dev, "device_add_status", "devEui"), QStringList{shown + " invalidDevEui"});

        // The device's own EUI is valid here and the ABP part, with its dummy address 0, is
        // dropped again. Only the appEui is malformed, hence a status about the OTAA parameters
        // and not about the devEui.
        QJsonObject otaa = abpDevice(QStringLiteral("00000000000000A9"), 0);
        otaa.remove("ABP");
        otaa.insert("OTAA", QJsonObject{{"appEui", bad}, {"appKey", QString(32, QLatin1Char('3'))}});
        const QJsonObject app = b.ask(*root, QJsonObject{{"cmd", "manage_devices_req"}, {"devices_list", QJsonArray{otaa}}},
                                      "manage_devices_resp");
        QCOMPARE(itemStatuses(app, "device_add_status", "devEui"),
                 QStringList{QStringLiteral("00000000000000A9 invalidOtaaParamList")});

        // Two places for a bad gateway id: as the gateway's own id, and as the companion of a
        // gateway whose own id is well-formed. Either must refuse its item.
        const QJsonObject gw = b.ask(
            *root,
            QJsonObject{{"cmd", "manage_gateways_req"},
                        {"gateway_list", QJsonArray{QJsonObject{{"gatewayId", bad}},
                                                    QJsonObject{{"gatewayId", "AA555A00000000C2"}, {"rxOnly", true},
                                                                {"companionGateway", bad}}}}},
            "manage_gateways_resp");
        // The extra parentheses are needed: the preprocessor does not see braces as grouping, and
        // the comma inside them would split the macro's arguments.
        QCOMPARE(itemStatuses(gw, "gateway_add_status", "gatewayId"),
                 (QStringList{shown + " false", QStringLiteral("AA555A00000000C2 false")}));

        const QJsonObject data = b.ask(*root, QJsonObject{{"cmd", "send_data_req"},
                                                          {"data_list", QJsonArray{QJsonObject{{"devEui", bad}, {"data", "01"}, {"port", 1}},
                                                                                   QJsonObject{{"devEui", devOk}, {"data", "02"}, {"port", 2},
                                                                                               {"gatewayId", bad}}}}},
                                       "send_data_resp");
        // A bad devEui refuses the downlink, but a bad gatewayId does not: the second item is
        // still queued, which is the one new row counted at the end.
        QCOMPARE(itemStatuses(data, "append_status", "devEui"), (QStringList{shown + " false", devOk + " true"}));
        // The malformed gateway id forces nothing.
        QCOMPARE(b.value("SELECT gatewayid FROM queuetransmit WHERE deveui=? AND data=?", {devOk, "02"}).toString(),
                 QString());

        const QJsonObject attr = b.ask(*root, QJsonObject{{"cmd", "manage_device_appdata_req"},
                                                          {"data_list", QJsonArray{QJsonObject{{"devEui", bad}, {"k", "v"}}}}},
                                       "manage_device_appdata_resp");
        QCOMPARE(itemStatuses(attr, "update_status", "devEui"), QStringList{shown + " false"});

        const QJsonObject del = b.ask(*root, QJsonObject{{"cmd", "delete_gateways_req"}, {"gateway_list", QJsonArray{bad}}},
                                      "delete_gateways_resp");
        // The default of true makes a missing "status" fail the check. The malformed id does not
        // count as an entry, so the answer is the one for an empty list.
        QCOMPARE(del.value("status").toBool(true), false);
        QCOMPARE(del.value("err_string").toString(), QStringLiteral("empty_input_parameter_list"));

        QCOMPARE(b.value("SELECT COUNT(*) FROM devices").toInt(), devices);
        QCOMPARE(b.value("SELECT COUNT(*) FROM bs").toInt(), gateways);
        QCOMPARE(b.value("SELECT COUNT(*) FROM queuetransmit").toInt(), queued + 1);
        QCOMPARE(b.value("SELECT COUNT(*) FROM deviceattributes").toInt(), attributes);
    }

    void unregisteredDevicesStoreNothing()
    {
        // Well-formed, so that only the missing registration can be the reason for refusing it.
        const QString unknown = QStringLiteral("00000000000000F7");
        const int queued = b.value("SELECT COUNT(*) FROM queuetransmit").toInt();
        // Each device answered once: false for the unregistered one, true for the registered one.
        const QJsonObject data = b.ask(*root, QJsonObject{{"cmd", "send_data_req"},
                                                          {"data_list", QJsonArray{QJsonObject{{"devEui", unknown}, {"data", "01"}, {"port", 1}},
                                                                                   QJsonObject{{"devEui", devOk.toLower()}, {"data", "03"}, {"port", 3},
                                                                                               {"gatewayId", gwOk.toLower()}}}}},
                                       "send_data_resp");
        QCOMPARE(itemStatuses(data, "append_status", "devEui"), (QStringList{unknown + " false", devOk + " true"}));
        QCOMPARE(b.value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {unknown}).toInt(), 0);
        QCOMPARE(b.value("SELECT COUNT(*) FROM queuetransmit").toInt(), queued + 1);
        // A well-formed forced gateway is kept, upper-cased.
        QCOMPARE(b.value("SELECT gatewayid FROM queuetransmit WHERE deveui=? AND data=?", {devOk, "03"}).toString(), gwOk);

        // This answer is matched by its "uuid" instead of a command name, so the request is sent
        // directly and not through ask().
        root->send(QJsonObject{{"cmd", "tx"}, {"uuid", "tx1"}, {"devEui", unknown}, {"data", "01"}, {"port", 1}});
        const QJsonObject tx = root->waitFor([](const QJsonObject &o) { return o.value("uuid").toString() == "tx1"; });
        QCOMPARE(itemStatuses(tx, "append_status", "devEui"), QStringList{unknown + " false"});
        QCOMPARE(b.value("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {unknown}).toInt(), 0);

        const QJsonObject attr = b.ask(*root, QJsonObject{{"cmd", "manage_device_appdata_req"},
                                                          {"data_list", QJsonArray{QJsonObject{{"devEui", unknown}, {"k", "v"}},
                                                                                   QJsonObject{{"devEui", devOk}, {"k", "w"}}}}},
                                       "manage_device_appdata_resp");
        // The answer as a whole succeeds although one of its two items is refused; only the item
        // list tells which.
        QCOMPARE(attr.value("status").toBool(), true);
        // The comparison depends on order: the stored device is expected first, although the
        // request names the unregistered one first.
        QCOMPARE(itemStatuses(attr, "update_status", "devEui"), (QStringList{devOk + " true", unknown + " false"}));
        QCOMPARE(b.value("SELECT COUNT(*) FROM deviceattributes WHERE deveui=?", {unknown}).toInt(), 0);
        QCOMPARE(b.value("SELECT value FROM deviceattributes WHERE deveui=? AND attribute='k'", {devOk}).toString(),
                 QStringLiteral("w"));
    }

    void unknownGatewaysNotDeleted()
    {
        const QJsonObject none = b.ask(*root, QJsonObject{{"cmd", "delete_gateways_req"},
                                                          {"gateway_list", QJsonArray{"AA555A00000000E1", "AA555A00000000E2"}}},
                                       "delete_gateways_resp");
        QCOMPARE(none.value("status").toBool(true), false);
        QCOMPARE(none.value("err_string").toString(), QStringLiteral("empty_input_parameter_list"));
        QVERIFY(!none.contains("gateway_list"));

        const QJsonObject some = b.ask(*root, QJsonObject{{"cmd", "delete_gateways_req"},
                                                          {"gateway_list", QJsonArray{"AA555A00000000E1", gwOk.toLower()}}},
                                       "delete_gateways_resp");
        // One known gateway is enough for success. The list then names only what was deleted, in
        // upper case, and leaves out the unknown id.
        QCOMPARE(some.value("status").toBool(), true);
        QCOMPARE(some.value("gateway_list").toArray(), QJsonArray{gwOk});
        QCOMPARE(b.value("SELECT COUNT(*) FROM bs WHERE mac=?", {gwOk}).toInt(), 0);
    }

    void malformedTextsAndLoginsRefused_data()
    {
        // The doubled backslashes put the escape itself into the message, so the server's JSON
        // parser has to decode it. A lone surrogate already fails there, whereas an escaped NUL is
        // valid JSON and gets as far as the login check.
        QTest::addColumn<QByteArray>("login");  // as written in the JSON text
        QTest::addColumn<QString>("expected");  // "err_string" of the answer
        QTest::newRow("lone high surrogate") << QByteArray("\"ab\\ud800cd\"") << "invalid_json_msg";
        QTest::newRow("lone low surrogate") << QByteArray("\"\\udc00\"") << "invalid_json_msg";
        QTest::newRow("NUL") << QByteArray("\"ab\\u0000cd\"") << "invalid_login_or_password";
        // Longer logins than this do not pass the message limit before login.
        QTest::newRow("10000 characters") << QByteArray("\"" + QByteArray(10000, 'l') + "\"")
                                           << "invalid_login_or_password";
    }

    void malformedTextsAndLoginsRefused()
    {
        QFETCH(QByteArray, login);
        QFETCH(QString, expected);
        const int users = b.value("SELECT COUNT(*) FROM users").toInt();

        // A connection of its own, because root's is already logged in.
        CTestWsClient guest;
        QVERIFY(guest.open(b.ws.wsPort));
        guest.sendText(QString::fromUtf8("{\"cmd\":\"auth_req\",\"login\":" + login + ",\"password\":\"p\"}"));
        const QJsonObject answer = guest.next();
        QCOMPARE(answer.value("err_string").toString(), expected);
        QVERIFY(!answer.value("status").toBool(false));

        // Creating such a user: refused, nothing stored.
        root->sendText(QString::fromUtf8("{\"cmd\":\"manage_users_req\",\"uuid\":\"mu\",\"user_list\":[{\"login\":" + login +
                                         ",\"password\":\"p\"},{\"login\":\"fine\",\"password\":\"p\"}]}"));
        // Accepts either kind of answer, so that an unexpected one fails in the comparisons below
        // and not by a timeout.
        const QJsonObject created = root->waitFor([](const QJsonObject &o) {
            return o.value("cmd").toString() == "manage_users_resp" || o.value("err_string").toString() == "invalid_json_msg";
        });
        if (expected == QLatin1String("invalid_json_msg")) {
            QCOMPARE(created.value("err_string").toString(), expected);
            // The well-formed user "fine" in the same message is not created either.
            QCOMPARE(b.value("SELECT COUNT(*) FROM users").toInt(), users);
        } else {
            QStringList statuses = itemStatuses(created, "add_user_list", "login");
            statuses.sort();
            // Decodes the login as the server would: the NUL row becomes five characters, "ab",
            // U+0000 and "cd". The array around it is there because QJsonDocument traditionally
            // parses only an array or object at the top level.
            const QString sent = QJsonDocument::fromJson("[" + login + "]").array().at(0).toString();
            // "fine" is expected to succeed in both rows that get here, also in the second, where
            // the account already exists.
            QStringList wanted{sent.left(40) + " false", QStringLiteral("fine true")};
            wanted.sort();
            QCOMPARE(statuses, wanted);
            // An absolute count: it holds only while no other test adds users, and root must have
            // no row in this table.
            QCOMPARE(b.value("SELECT COUNT(*) FROM users WHERE login<>'fine'").toInt(), 0);
        }
    }

    void loneSurrogateNeverStored()
    {
        // An attribute value and a device name with a lone surrogate: the message is refused whole.
        root->sendText(QStringLiteral("{\"cmd\":\"manage_device_appdata_req\",\"uuid\":\"ls\",\"data_list\":"
                                      "[{\"devEui\":\"%1\",\"note\":\"x\\ud83dy\"}]}").arg(devOk));
        // The refusal is recognised by its lack of "cmd"; it is not matched by the "uuid" sent.
        const QJsonObject answer = root->waitFor([](const QJsonObject &o) { return !o.contains("cmd"); });
        QCOMPARE(answer.value("err_string").toString(), QStringLiteral("invalid_json_msg"));
        QCOMPARE(b.value("SELECT COUNT(*) FROM deviceattributes WHERE attribute='note'").toInt(), 0);
        // A proper pair is stored and read back as sent.
        const QString emoji = QString::fromUtf8("x\xF0\x9F\x98\x80y");
        const QJsonObject ok = b.ask(*root, QJsonObject{{"cmd", "manage_device_appdata_req"},
                                                        {"data_list", QJsonArray{QJsonObject{{"devEui", devOk}, {"note", emoji}}}}},
                                     "manage_device_appdata_resp");
        QCOMPARE(ok.value("status").toBool(), true);
        // The query names no device, which is enough because the check above found no "note"
        // before this one was stored.
        QCOMPARE(b.value("SELECT value FROM deviceattributes WHERE attribute='note'").toString(), emoji);
    }

private:
    // Declared before root, so it is destroyed after it: the client goes away while its server
    // object still exists.
    CApiBackend b;
    std::unique_ptr<CTestWsClient> root;
};

QTEST_GUILESS_MAIN(TestInputChecks)
#include "tst_input_checks.moc"
