// The external database's connections on the running server: settings that fail the server's own
// check (a missing port, a port outside 1..65535) are refused by every connection, the one that
// prepares the database included, before it tries anything and once; and a connection that cannot
// reach its server prints its database lines in the console pattern of its log hook.
#include "../db_test_support.h"
#include "support/log_line.h"
#include "support/server_process.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace ZTEST;

namespace {

using Settings = QList<QPair<QString, QString>>;

quint16 closedTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

Settings baseSettings()
{
    return {{"host/udpPort", QString::number(CServerProcess::freeUdpPort())}, {"host/ip", "127.0.0.1"},
            {"host/tcpPort", "0"}};
}


// Starts the server on `settings` and stops it: every connection refuses them once, with the
// settings check's line ending in `word`, and tries nothing (none of `neverSeen` is logged).
void expectRefusedOnce(const Settings &settings, const QString &word, std::initializer_list<const char *> neverSeen)
{
    CServerProcess proc;
    QVERIFY(proc.writeSettings(settings));
    QVERIFY(proc.start());
    const QString refusal = QStringLiteral("Invalid settings for DB: ");
    QVERIFY2(proc.waitForLine(refusal, 20000) >= 0, qPrintable(proc.lines().join('\n').right(3000)));
    QVERIFY(proc.waitForLine(QStringLiteral("Started controller"), 30000) >= 0);
    const int refusedAtStart = proc.countLines(refusal);
    // Long enough for several retries at the connections' one-second pace.
    QTest::qWait(3500);
    QCOMPARE(proc.countLines(refusal), refusedAtStart);
    QCOMPARE(proc.stop(), 0);

    const QStringList output = proc.lines();
    const QString all = output.join(QLatin1Char('\n'));
    const QStringList refusals = output.filter(refusal);
    // Each pool holds one connection while nothing opens, and each connection refuses once.
    const int pools = output.filter(QRegularExpression(QStringLiteral("DB connection for group\\[\\d+\\] destroyed"))).size();
    QVERIFY(pools > 0);
    QCOMPARE(refusals.size(), pools);
    const QString expected = QStringLiteral(") - Invalid settings for DB: CRITICAL_ERROR! External database: ") + word;
    for (const QString &refused : refusals) {
        const QString inner = dbLineInConnectionHook(refused);
        QVERIFY2(inner.startsWith(QLatin1String("ERR: [")) && inner.endsWith(expected), qPrintable(refused));
        QVERIFY2(namesFunction(inner, QStringLiteral("CCustomDbConnection::preConnectRoutine")), qPrintable(refused));
    }
    // No attempt was made: no client library's words, no retries.
    for (const char *attempt : neverSeen)
        QVERIFY2(!all.contains(QLatin1String(attempt)), qPrintable(all.right(3000)));
}

}  // namespace

class TestDbSettingsRefused : public QObject
{
    Q_OBJECT
private slots:
    void refusedWithoutPort_data();
    void refusedWithoutPort();
    void refusedPortOutOfRange_data();
    void refusedPortOutOfRange();
    void unreachableServerLinesInHookPattern_data();
    void unreachableServerLinesInHookPattern();
};

void TestDbSettingsRefused::refusedWithoutPort_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("POSTGRESQL") << QStringLiteral("POSTGRESQL");
    QTest::newRow("MYSQL") << QStringLiteral("MYSQL");
}

void TestDbSettingsRefused::refusedWithoutPort()
{
    QFETCH(QString, type);
    const SServer s = server(type);
    ZTEST_REQUIRE_SERVER(s);
    // Everything right but the port, which is left out (0).
    Settings settings = baseSettings();
    for (const auto &pair : externalSettingPairs(s, QStringLiteral("zelo_never_made"))) {
        if (pair.first != QLatin1String("external_db/portExternalDb"))
            settings.append(pair);
    }
    expectRefusedOnce(settings, QStringLiteral("port is NULL!"),
                      {"invalid port number", "Unsuccess try to connect to DB", "Invalid connection to",
                       "Connect to PostgreSQL server is established", "IOT server database is not found"});
}

void TestDbSettingsRefused::refusedPortOutOfRange_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("port");
    QTest::addColumn<quint16>("lowBits");  // the port the setting's low 16 bits name
    QTest::newRow("POSTGRESQL 70000") << QStringLiteral("POSTGRESQL") << QStringLiteral("70000") << quint16(4464);
    QTest::newRow("MYSQL 70000") << QStringLiteral("MYSQL") << QStringLiteral("70000") << quint16(4464);
    QTest::newRow("POSTGRESQL 65536") << QStringLiteral("POSTGRESQL") << QStringLiteral("65536") << quint16(0);
    QTest::newRow("MYSQL -1") << QStringLiteral("MYSQL") << QStringLiteral("-1") << quint16(0);
}

void TestDbSettingsRefused::refusedPortOutOfRange()
{
    QFETCH(QString, type);
    QFETCH(QString, port);
    QFETCH(quint16, lowBits);
    // Whatever listens where the port's low bits point must never be asked.
    QTcpServer lowBitsServer;
    int accepted = 0;
    if (lowBits != 0) {
        QVERIFY2(lowBitsServer.listen(QHostAddress::LocalHost, lowBits), qPrintable(lowBitsServer.errorString()));
        connect(&lowBitsServer, &QTcpServer::newConnection, this, [&lowBitsServer, &accepted]() {
            while (QTcpSocket *c = lowBitsServer.nextPendingConnection()) {
                ++accepted;
                c->deleteLater();
            }
        });
    }
    const Settings settings = baseSettings() + Settings{{"external_db/useExternalDb", "1"},
                                                        {"external_db/typeExternalDb", type},
                                                        {"external_db/nameExternalDb", "zelo_nowhere"},
                                                        {"external_db/ipExternalDb", "127.0.0.1"},
                                                        {"external_db/portExternalDb", port},
                                                        {"external_db/userExternalDb", "nobody"},
                                                        {"external_db/passwordExternalDb", "none"}};
    expectRefusedOnce(settings, QStringLiteral("port is out of range 1..65535!"),
                      {"port is NULL!", "invalid port number", "Unsuccess try to connect to DB", "Invalid connection to",
                       "Connect to PostgreSQL server is established", "IOT server database is not found"});
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(accepted + int(lowBitsServer.hasPendingConnections()), 0);
}

void TestDbSettingsRefused::unreachableServerLinesInHookPattern_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("POSTGRESQL") << QStringLiteral("POSTGRESQL");
    QTest::newRow("MYSQL") << QStringLiteral("MYSQL");
}

void TestDbSettingsRefused::unreachableServerLinesInHookPattern()
{
    QFETCH(QString, type);
    // A port on which nothing listens: the preparation fails and tries again every second.
    const Settings settings = baseSettings() + Settings{{"external_db/useExternalDb", "1"},
                                                        {"external_db/typeExternalDb", type},
                                                        {"external_db/nameExternalDb", "zelo_nowhere"},
                                                        {"external_db/ipExternalDb", "127.0.0.1"},
                                                        {"external_db/portExternalDb", QString::number(closedTcpPort())},
                                                        {"external_db/userExternalDb", "nobody"},
                                                        {"external_db/passwordExternalDb", "none"}};
    CServerProcess proc;
    QVERIFY(proc.writeSettings(settings));
    QVERIFY(proc.start());
    const QString retry = QStringLiteral("Unsuccess try to connect to DB! Error[");
    const int at = proc.waitForLine(retry, 20000);
    QVERIFY2(at >= 0, qPrintable(proc.lines().join('\n').right(3000)));
    QVERIFY(proc.waitForLine(QStringLiteral("Started controller"), 30000) >= 0);

    const QStringList output = proc.lines();
    const QString failure = output.at(at);
    const QString inner = dbLineInConnectionHook(failure);
    QVERIFY2(inner.startsWith(QLatin1String("INFO: [")) && inner.contains(QLatin1String(") - Unsuccess try to connect to DB! Error[")),
             qPrintable(failure));
    QVERIFY2(namesFunction(inner, QStringLiteral("CCustomDbConnection::serverUnreachable")), qPrintable(failure));
    // The tries go on each second, said once: the next line is due a minute later.
    QTest::qWait(4000);
    const QStringList retries = proc.matching(retry);
    QVERIFY2(retries.size() == 1, qPrintable(retries.join('\n').right(3000)));
    QCOMPARE(proc.stop(), 0);
}

QTEST_MAIN(TestDbSettingsRefused)
#include "tst_db_settings_refused.moc"
