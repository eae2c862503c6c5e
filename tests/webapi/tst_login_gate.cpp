// Logins under attack, end to end on a running server: a storm of wrong passwords delays no other
// user, an unknown login is answered as slowly as a wrong password, accounts created in bulk hold
// no other session, a changed password ends the user's sessions, and failed logins on an
// external database leave the rest of the user API responsive.
#include "api_backend.h"
#include "support/sanitizer_build.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QFile>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace ZTEST;

namespace {

bool isCmd(const QJsonObject &o, const char *cmd)
{
    return o.value("cmd").toString() == QLatin1String(cmd);
}

QString md5(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

// User and system CPU time of a process in milliseconds, from /proc.
qint64 cpuMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

qint64 rssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().trimmed()) : QString();
}

// Creates accounts through "manage_users_req"; true when every one was created.
bool createUsers(CApiBackend &b, CTestWsClient &root, const QList<QPair<QString, QString>> &users)
{
    QJsonArray list;
    for (const auto &u : users)
        list.append(QJsonObject{{"login", u.first}, {"password", u.second}, {"command_list", QJsonArray{"get_users"}}});
    Q_UNUSED(b)
    // The answer goes to every connection of the session, without "uuid".
    root.send(QJsonObject{{"cmd", "manage_users_req"}, {"user_list", list}});
    const QJsonObject resp = root.waitForCmd("manage_users_resp", 120000);
    root.received().clear();
    const QJsonArray added = resp.value("add_user_list").toArray();
    if (added.size() != users.size())
        return false;
    for (const QJsonValue &v : added) {
        if (!v.toObject().value("status").toBool())
            return false;
    }
    return true;
}

// Milliseconds from sending a login until its answer; the answer in `resp`.
qint64 timedLogin(CTestWsClient &c, const QString &login, const QString &password, QJsonObject *resp,
                  int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    c.send(QJsonObject{{"cmd", "auth_req"}, {"login", login}, {"password", password}});
    *resp = c.waitForCmd("auth_resp", timeoutMs);
    return t.elapsed();
}

qint64 median(std::vector<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

class TestLoginGate : public QObject
{
    Q_OBJECT
private slots:
    void stormDelaysNoOtherLogin();
    void unknownLoginAnsweredLikeWrongPassword();
    void bulkAccountsHoldNoOtherSession();
    void changedPasswordEndsSessions_data() { apiBackendRows(); }
    void changedPasswordEndsSessions();
    void failedLoginsLeavePingsAlone_data();
    void failedLoginsLeavePingsAlone();
};

void TestLoginGate::stormDelaysNoOtherLogin()
{
    CApiBackend b;
    prepareForMeasurement(b.ws.proc);
    // The storm's cost is the server's own digests.
    b.ws.fullDigests = true;
    if (!b.start("sqlite"))
        QFAIL("server did not start");
    auto root = b.client("root", "s3cret");
    QVERIFY(root);
    QVERIFY(createUsers(b, *root, {{"alice", "alice pw"}, {"bob", "bob pw"}}));
    root->close();

    // 2,000 wrong passwords, pipelined on eight connections: half for an existing account, half
    // for logins that do not exist.
    const qint64 cpuBefore = cpuMs(b.ws.pid());
    const qint64 rssBefore = rssKb(b.ws.pid());
    QElapsedTimer storm;
    storm.start();
    std::vector<std::unique_ptr<CTestWsClient>> attackers;
    for (int c = 0; c < 8; ++c) {
        attackers.push_back(std::make_unique<CTestWsClient>());
        QVERIFY(attackers.back()->open(b.ws.wsPort));
        for (int i = 0; i < 250; ++i) {
            const QString login = i % 2 ? QStringLiteral("alice") : QStringLiteral("ghost%1x%2").arg(c).arg(i);
            attackers.back()->send(QJsonObject{{"cmd", "auth_req"}, {"login", login}, {"password", "wrong"}});
        }
    }
    QTest::qWait(300);

    // Another user, and root, log in within 2 s each while the storm goes on.
    for (const auto &account : QList<QPair<QString, QString>>{{"bob", "bob pw"}, {"root", "s3cret"}}) {
        CTestWsClient user;
        QVERIFY(user.open(b.ws.wsPort));
        QJsonObject resp;
        const qint64 ms = timedLogin(user, account.first, account.second, &resp);
        qInfo().noquote() << account.first << "logged in after" << ms << "ms during the storm";
        QVERIFY2(resp.value("status").toBool(), qPrintable(QJsonDocument(resp).toJson()));
        QVERIFY2(ms < 2000, qPrintable(QStringLiteral("%1 ms").arg(ms)));
    }

    // The storm is answered slowly, and costs the server little meanwhile.
    QTest::qWait(5000);
    int answered = 0;
    for (const auto &a : attackers) {
        for (const QJsonObject &o : a->received()) {
            if (isCmd(o, "auth_resp")) {
                QCOMPARE(o.value("err_string").toString(), QStringLiteral("invalid_login_or_password"));
                ++answered;
            }
        }
    }
    const qint64 cpuUsed = cpuMs(b.ws.pid()) - cpuBefore;
    qInfo().noquote() << QStringLiteral("storm: %1 of 2000 answered in %2 ms; server CPU %3 ms; RSS %4 -> %5 kB; "
                                        "loadavg %6")
                             .arg(answered)
                             .arg(storm.elapsed())
                             .arg(cpuUsed)
                             .arg(rssBefore)
                             .arg(rssKb(b.ws.pid()))
                             .arg(loadAverage());
    QVERIFY(answered > 0);
    QVERIFY(answered < 2000);
    // Less than one core over the storm's time, on a machine of several.
    QVERIFY2(cpuUsed < storm.elapsed(), qPrintable(QStringLiteral("%1 ms CPU").arg(cpuUsed)));
    // Every attacker connection is still open, its logins waiting their turn.
    for (const auto &a : attackers)
        QVERIFY(a->isConnected());
}

void TestLoginGate::unknownLoginAnsweredLikeWrongPassword()
{
    CApiBackend b;
    // Without delays after failures, so that only the cost of the check is measured: a digest of
    // the server's own strength, well above the round trip.
    b.ws.fullDigests = true;
    if (!b.start("sqlite", {{"host/loginDelayMaxMs", "0"}}))
        QFAIL("server did not start");
    auto root = b.client("root", "s3cret");
    QVERIFY(root);
    QVERIFY(createUsers(b, *root, {{"alice", "alice pw"}}));
    // An account of an older database, with an MD5 digest.
    QVERIFY(b.exec("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, "
                   "consoleen) VALUES ('olden', ?, 'get_users', 0, 0, 0, 0, 0)",
                   {md5("olden pw")}));

    CTestWsClient c;
    QVERIFY(c.open(b.ws.wsPort));
    std::vector<qint64> wrong, unknown, wrongMd5, wrongRoot;
    for (int i = 0; i < 7; ++i) {
        QJsonObject resp;
        wrong.push_back(timedLogin(c, "alice", "nope", &resp));
        QCOMPARE(resp.value("err_string").toString(), QStringLiteral("invalid_login_or_password"));
        unknown.push_back(timedLogin(c, QStringLiteral("nobody%1").arg(i), "nope", &resp));
        QCOMPARE(resp.value("err_string").toString(), QStringLiteral("invalid_login_or_password"));
        wrongMd5.push_back(timedLogin(c, "olden", "nope", &resp));
        QCOMPARE(resp.value("err_string").toString(), QStringLiteral("invalid_login_or_password"));
        wrongRoot.push_back(timedLogin(c, "root", "nope", &resp));
        QCOMPARE(resp.value("err_string").toString(), QStringLiteral("invalid_login_or_password"));
    }
    const std::vector<qint64> medians{median(wrong), median(unknown), median(wrongMd5), median(wrongRoot)};
    qInfo() << "median answer ms: wrong password" << medians[0] << "unknown login" << medians[1] << "MD5 account"
            << medians[2] << "root" << medians[3];
    const qint64 slowest = *std::max_element(medians.begin(), medians.end());
    const qint64 fastest = std::max<qint64>(1, *std::min_element(medians.begin(), medians.end()));
    QVERIFY2(slowest < 3 * fastest, qPrintable(QStringLiteral("%1 ms against %2 ms").arg(slowest).arg(fastest)));
    // The right passwords still open sessions.
    QVERIFY(c.login("alice", "alice pw").value("status").toBool());
    CTestWsClient d;
    QVERIFY(d.open(b.ws.wsPort));
    QVERIFY(d.login("olden", "olden pw").value("status").toBool());
}

void TestLoginGate::bulkAccountsHoldNoOtherSession()
{
    CApiBackend b;
    // The accounts take long enough to make that the other session's request comes meanwhile.
    b.ws.fullDigests = true;
    if (!b.start("sqlite"))
        QFAIL("server did not start");
    auto admin = b.client("root", "s3cret");
    auto other = b.client("root", "s3cret");
    QVERIFY(admin && other);

    QJsonArray list;
    for (int i = 0; i < 100; ++i)
        list.append(QJsonObject{{"login", QStringLiteral("bulk%1").arg(i)}, {"password", QStringLiteral("pw%1").arg(i)}});
    admin->send(QJsonObject{{"cmd", "manage_users_req"}, {"uuid", "bulk"}, {"user_list", list}});
    QTest::qWait(200);

    // Another session's request is answered while the accounts are being made.
    QElapsedTimer t;
    t.start();
    const QJsonObject gateways = b.ask(*other, QJsonObject{{"cmd", "get_gateways_req"}}, "get_gateways_resp", 30000);
    const qint64 ms = t.elapsed();
    qInfo() << "get_gateways_req answered after" << ms << "ms during the creation of 100 accounts";
    QVERIFY(gateways.value("status").toBool());
    QVERIFY2(ms < 1000, qPrintable(QStringLiteral("%1 ms").arg(ms)));

    const QJsonObject created = admin->waitForCmd("manage_users_resp", 180000);
    const QJsonArray added = created.value("add_user_list").toArray();
    QCOMPARE(added.size(), 100);
    for (const QJsonValue &v : added)
        QVERIFY(v.toObject().value("status").toBool());
    // Each account got its own salted digest.
    QCOMPARE(b.value("SELECT COUNT(DISTINCT password) FROM users WHERE login LIKE 'bulk%' AND password LIKE "
                     "'pbkdf2-sha256$%'")
                 .toInt(),
             100);
    CTestWsClient user;
    QVERIFY(user.open(b.ws.wsPort));
    QVERIFY(user.login("bulk42", "pw42").value("status").toBool());
}

void TestLoginGate::changedPasswordEndsSessions()
{
    QFETCH(QString, backend);
    CApiBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    auto root = b.client("root", "s3cret");
    QVERIFY(root);
    QVERIFY(createUsers(b, *root, {{"carol", "one"}, {"dave", "dee"}}));

    CTestWsClient first, second, dave;
    QVERIFY(first.open(b.ws.wsPort));
    const QString token = first.login("carol", "one").value("token").toString();
    QVERIFY(!token.isEmpty());
    QVERIFY(second.open(b.ws.wsPort));
    second.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    QVERIFY(second.waitForCmd("token_auth_resp").value("status").toBool());
    QVERIFY(dave.open(b.ws.wsPort));
    QVERIFY(dave.login("dave", "dee").value("status").toBool());

    root->send(jsonObj(R"({"cmd":"manage_users_req","user_list":[{"login":"carol","password":"two"}]})"));
    QElapsedTimer waited;
    waited.start();
    const QJsonObject changed = root->waitForCmd("manage_users_resp", 30000);
    if (!changed.value("status").toBool())
        qWarning().noquote() << "after" << waited.elapsed() << "ms; server output:\n" << b.ws.output().right(4000)
                             << "\nserver threads:\n" << b.ws.proc.threadStacks();
    QVERIFY2(changed.value("status").toBool(), QJsonDocument(changed).toJson(QJsonDocument::Compact).constData());
    // Both connections of carol's session are closed; other users stay.
    QVERIFY(first.waitForDisconnected(10000));
    QVERIFY(second.waitForDisconnected(10000));
    QVERIFY(dave.isConnected());
    // Generous wait: under a loaded CI machine the answer queues behind carol's session refresh.
    const QJsonObject users = b.ask(dave, jsonObj(R"({"cmd":"get_users_req"})"), "get_users_resp", 30000);
    if (!users.value("status").toBool())
        qWarning().noquote() << "server output:\n" << b.ws.output().right(4000) << "\nserver threads:\n"
                             << b.ws.proc.threadStacks();
    QVERIFY2(users.value("status").toBool(), QJsonDocument(users).toJson(QJsonDocument::Compact).constData());

    // The old token opens nothing on a new connection, nor does the old password; the new one does.
    CTestWsClient late;
    QVERIFY(late.open(b.ws.wsPort));
    late.send(QJsonObject{{"cmd", "token_auth_req"}, {"token", token}});
    QCOMPARE(late.waitForCmd("token_auth_resp"),
             jsonObj(R"({"cmd":"token_auth_resp","status":false,"err_string":"invalid_token"})"));
    QCOMPARE(late.login("carol", "one").value("err_string").toString(), QStringLiteral("invalid_login_or_password"));
    QVERIFY(late.login("carol", "two").value("status").toBool());
}

void TestLoginGate::failedLoginsLeavePingsAlone_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("postgres") << QStringLiteral("postgres");
    QTest::newRow("mariadb") << QStringLiteral("mariadb");
}

void TestLoginGate::failedLoginsLeavePingsAlone()
{
    QFETCH(QString, backend);
    CApiBackend b;
    // Without delays after failures: the 100 logins are checked as fast as the server can, each
    // with a digest of the server's own strength.
    b.ws.fullDigests = true;
    if (!b.start(backend, {{"host/loginDelayMaxMs", "0"}}))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    auto root = b.client("root", "s3cret");
    QVERIFY(root);
    QVERIFY(createUsers(b, *root, {{"alice", "alice pw"}}));

    CTestWsClient pinger;
    QVERIFY(pinger.open(b.ws.wsPort));
    std::vector<std::unique_ptr<CTestWsClient>> attackers;
    for (int c = 0; c < 4; ++c) {
        attackers.push_back(std::make_unique<CTestWsClient>());
        QVERIFY(attackers.back()->open(b.ws.wsPort));
    }
    for (int c = 0; c < 4; ++c) {
        for (int i = 0; i < 25; ++i) {
            const QString login = i % 2 ? QStringLiteral("alice") : QStringLiteral("nobody%1x%2").arg(c).arg(i);
            attackers[c]->send(QJsonObject{{"cmd", "auth_req"}, {"login", login}, {"password", "wrong"}});
        }
    }
    auto answered = [&attackers] {
        int n = 0;
        for (const auto &a : attackers) {
            for (const QJsonObject &o : a->received())
                n += isCmd(o, "auth_resp") ? 1 : 0;
        }
        return n;
    };
    std::vector<qint64> rtts;
    QElapsedTimer total;
    total.start();
    // A busy machine checks the digests more slowly: the wait goes on while answers come.
    QElapsedTimer sinceAnswer;
    sinceAnswer.start();
    int answeredBefore = 0;
    for (int i = 0; answered() < 100 || rtts.size() < 50; ++i) {
        if (const int n = answered(); n != answeredBefore) {
            answeredBefore = n;
            sinceAnswer.restart();
        }
        QVERIFY2(sinceAnswer.elapsed() < 30000 && total.elapsed() < 500000,
                 qPrintable(QStringLiteral("the failed logins were not all answered: %1 after %2 ms")
                                .arg(answeredBefore)
                                .arg(total.elapsed())));
        const QString uuid = QStringLiteral("p%1").arg(i);
        QElapsedTimer t;
        t.start();
        pinger.send(QJsonObject{{"cmd", "ping_req"}, {"uuid", uuid}});
        const QJsonObject pong = pinger.waitFor([&](const QJsonObject &o) { return o.value("uuid").toString() == uuid; },
                                                 10000, true);
        QCOMPARE(pong.value("cmd").toString(), QStringLiteral("ping_resp"));
        rtts.push_back(t.elapsed());
        QTest::qWait(10);
    }
    std::sort(rtts.begin(), rtts.end());
    const qint64 p99 = rtts[std::min(rtts.size() - 1, size_t(double(rtts.size()) * 0.99))];
    qInfo() << backend << "100 failed logins in" << total.elapsed() << "ms;" << rtts.size() << "pings, p50" << rtts[rtts.size() / 2]
            << "ms, p99" << p99 << "ms, max" << rtts.back() << "ms; loadavg" << loadAverage();
    QVERIFY2(p99 < 100, qPrintable(QStringLiteral("p99 %1 ms").arg(p99)));
    // The right password still opens a session.
    CTestWsClient alice;
    QVERIFY(alice.open(b.ws.wsPort));
    QVERIFY(alice.login("alice", "alice pw").value("status").toBool());
}

QTEST_MAIN(TestLoginGate)
#include "tst_login_gate.moc"
