// The external database's connections on the running server: settings that fail the server's own
// check are refused by every connection, the one that prepares the database included, before it
// tries anything and once; and every line of a connection that cannot reach its server carries
// one prefix.
#include "../db_test_support.h"
#include "support/log_line.h"
#include "support/server_process.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

using namespace ZTEST;

namespace {

using Settings = QList<QPair<QString, QString>>;

// Two database log prefixes in one line: a wrapped line.
const QRegularExpression twoPrefixes(QStringLiteral("\\) - (INFO|WARN|ERR|DEBUG|UNCK): \\["));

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

}  // namespace

class TestDbSettingsRefused : public QObject
{
    Q_OBJECT
private slots:
    void refusedWithoutPort_data();
    void refusedWithoutPort();
    void unreachableServerLinesHaveOnePrefix_data();
    void unreachableServerLinesHaveOnePrefix();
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
    static const QRegularExpression line(QStringLiteral(
        "^ERR: \\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\(.+:\\d+\\) - Invalid settings for DB: "
        "CRITICAL_ERROR! External database: port is NULL!$"));
    for (const QString &refused : refusals) {
        QVERIFY2(line.match(refused).hasMatch(), qPrintable(refused));
        QVERIFY2(namesFunction(refused, QStringLiteral("CCustomDbConnection::preConnectRoutine")), qPrintable(refused));
    }
    // No attempt was made: no client library's words, no retries.
    for (const char *attempt : {"invalid port number", "Unsuccess try to connect to DB", "Invalid connection to",
                                "Connect to PostgreSQL server is established", "IOT server database is not found"})
        QVERIFY2(!all.contains(QLatin1String(attempt)), qPrintable(all.right(3000)));
}

void TestDbSettingsRefused::unreachableServerLinesHaveOnePrefix_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("POSTGRESQL") << QStringLiteral("POSTGRESQL");
    QTest::newRow("MYSQL") << QStringLiteral("MYSQL");
}

void TestDbSettingsRefused::unreachableServerLinesHaveOnePrefix()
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
    static const QRegularExpression line(QStringLiteral(
        "^INFO: \\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\(.+:\\d+\\) - Unsuccess try to connect to DB! Error\\["));
    QVERIFY2(line.match(failure).hasMatch(), qPrintable(failure));
    QVERIFY2(namesFunction(failure, QStringLiteral("CCustomDbConnection::serverUnreachable")), qPrintable(failure));
    // No line of the run is a line wrapped in another.
    for (const QString &l : output)
        QVERIFY2(!twoPrefixes.match(l).hasMatch(), qPrintable(l));
    QCOMPARE(proc.stop(), 0);
}

QTEST_MAIN(TestDbSettingsRefused)
#include "tst_db_settings_refused.moc"
