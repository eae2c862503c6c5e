// The README's first login, as the README sets the server up: the start command's run folder
// (scripts/prepare-run-dir.sh), the server in it, and the README's "auth_req" line with the root
// password the script printed.
#include "support/server_process.h"
#include "support/websocket_client.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

using namespace ZTEST;

namespace {

quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The login example of the README's user API section: its one "auth_req" line.
QString readmeLoginLine()
{
    QFile readme(QStringLiteral(ZELO_SOURCE_DIR "/README.md"));
    if (!readme.open(QIODevice::ReadOnly))
        return QString();
    QString found;
    for (const QString &line : QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("\"cmd\":\"auth_req\"")))
            continue;
        if (!found.isEmpty())
            return QString();  // more than one: the test would not know which to follow
        found = line.trimmed();
    }
    return found;
}

}  // namespace

class TestReadmeLogin : public QObject
{
    Q_OBJECT
private slots:
    void exampleLogsIn();
};

void TestReadmeLogin::exampleLogsIn()
{
    CServerProcess proc;
    QVERIFY(proc.isValid());
    const quint16 tcpPort = freeTcpPort();
    QProcess prepare;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZELO_UDP_PORT"), QString::number(CServerProcess::freeUdpPort()));
    env.insert(QStringLiteral("ZELO_TCP_PORT"), QString::number(tcpPort));
    prepare.setProcessEnvironment(env);
    prepare.start(QStringLiteral("bash"), {QStringLiteral(ZELO_SOURCE_DIR "/scripts/prepare-run-dir.sh"), proc.workDir()});
    QVERIFY(prepare.waitForFinished(30000));
    QCOMPARE(prepare.exitCode(), 0);
    const QString printed = QString::fromUtf8(prepare.readAllStandardOutput());
    static const QRegularExpression shown(QStringLiteral("Root password of the user API \\(shown only now, keep it\\): (\\S+)"));
    const QRegularExpressionMatch password = shown.match(printed);
    QVERIFY2(password.hasMatch(), qPrintable(printed));

    QString example = readmeLoginLine();
    QVERIFY2(!example.isEmpty(), "no single auth_req line in README.md");
    // The README names the printed password by a placeholder.
    example.replace(QLatin1String("<root password>"), password.captured(1));
    const QJsonObject request = QJsonDocument::fromJson(example.toUtf8()).object();
    QVERIFY2(!request.isEmpty(), qPrintable(example));

    QVERIFY(proc.start());
    QVERIFY2(proc.waitForLine(QStringLiteral("WebSocketServer has opened"), 20000) >= 0,
             qPrintable(proc.lines().join('\n').right(3000)));
    CTestWsClient client;
    QVERIFY(client.open(tcpPort));
    client.sendText(example);
    const QJsonObject answer = client.waitForCmd(QStringLiteral("auth_resp"), 10000);
    QVERIFY2(answer.value(QStringLiteral("status")).toBool(), qPrintable(QJsonDocument(answer).toJson()));
    QCOMPARE(answer.value(QStringLiteral("uuid")), request.value(QStringLiteral("uuid")));
    QVERIFY(!answer.value(QStringLiteral("token")).toString().isEmpty());
    QCOMPARE(proc.stop(), 0);
}

QTEST_MAIN(TestReadmeLogin)
#include "tst_readme_login.moc"
