// The server in its working directory: the directory the start script prepares, the warning
// about the built-in root password, files of others beside the log, the log's bound under a
// flood of refused datagrams.
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/websocket_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QUdpSocket>
#include <QtTest>

using ZTEST::CGatewaySimulator;
using ZTEST::CServerProcess;

namespace {

using Settings = QList<QPair<QString, QString>>;

// Part of the line only, without level and time stamp; one test wants it absent, another counts
// it.
const QString defaultRootWarning = QStringLiteral("the root password of the user API is the built-in default");

// Runs the start script's preparation on `dir`; the password it printed, empty on failure.
QString prepareLikeStartScript(const QString &dir, uint16_t udpPort)
{
    QProcess script;
    // The rest of the environment is passed on, so that bash and the tools the script calls are
    // found through PATH.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Ports of this test's own: the machine runs other servers; the rest is as the script writes it.
    env.insert(QStringLiteral("ZELO_UDP_PORT"), QString::number(udpPort));
    // Port 0 leaves the choice to the system; webSocketPort() later reads the real number from the
    // server's own line.
    env.insert(QStringLiteral("ZELO_TCP_PORT"), QStringLiteral("0"));
    script.setProcessEnvironment(env);
    script.start(QStringLiteral("bash"),
                 {QStringLiteral(ZELO_SOURCE_DIR "/scripts/prepare-run-dir.sh"), dir});
    // A script that hangs for 20 seconds counts as failed, like one that ends with an error.
    if (!script.waitForFinished(20000) || script.exitCode() != 0)
        return QString();
    const QString out = QString::fromUtf8(script.readAllStandardOutput());
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Root password of the user API \\(shown only now, keep it\\): (\\S+)"))
            .match(out);
    // Empty also stands for a successful run that printed no password, as when the settings file
    // was already there. A caller that has to tell the two apart needs a second check, such as
    // comparing the file.
    return m.hasMatch() ? m.captured(1) : QString();
}

// Waits for the server to report its WebSocket port and returns the number from that line, or 0 if
// the line does not come.
quint16 webSocketPort(CServerProcess &server)
{
    // The result is an index into server.lines(), negative when nothing matched; the same line is
    // then matched again for its number.
    const int at = server.waitForLine(QRegularExpression(QStringLiteral("WebSocketServer has opened. Port\\[(\\d+)\\]")));
    if (at < 0)
        return 0;
    return quint16(QRegularExpression(QStringLiteral("Port\\[(\\d+)\\]")).match(server.lines().at(at)).captured(1).toUInt());
}

// A file that cannot be opened gives a text of its own, so a comparison does not mistake it for an
// empty file and the failure message shows the cause.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

// Each test runs a server of its own, in that server's working directory and on a free UDP port,
// and ends by requiring exit status 0, so a fault during the stop fails it too.
class TestRunDirectory : public QObject
{
    Q_OBJECT

private slots:
    // Takes the directory exactly as the script leaves it, without writeSettings(), then goes
    // through both ways in: the user API with the printed password, and a gateway over UDP.
    void preparedDirectoryServesGatewaysAndGuardsRoot()
    {
        CServerProcess server;
        const uint16_t udpPort = CServerProcess::freeUdpPort();
        // Has to run before start(), because the server takes its ports and the root digest from
        // the file written here.
        const QString password = prepareLikeStartScript(server.workDir(), udpPort);
        QVERIFY(password.size() >= 16);
        // Only the digest is kept, and only its owner reads the file.
        const QByteArray conf = readAll(server.filePath(QStringLiteral("settings.conf")));
        QVERIFY(!conf.contains(password.toUtf8()));
        // The mask picks the read rights of group and others; comparing with an empty set demands
        // that neither is given.
        QCOMPARE(QFile::permissions(server.filePath(QStringLiteral("settings.conf"))) &
                     (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());
        // A second run keeps the file and prints no new password.
        QVERIFY(prepareLikeStartScript(server.workDir(), udpPort).isEmpty());
        // The empty result above could also come from a failed run; the unchanged bytes show that
        // the file was left alone.
        QCOMPARE(readAll(server.filePath(QStringLiteral("settings.conf"))), conf);

        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        QVERIFY(server.hasLine(QStringLiteral("UDP socket has opened. IP[0.0.0.0:%1]").arg(udpPort)));
        QVERIFY(!server.hasLine(QStringLiteral("Need to init <host/ip> settings!")));
        const quint16 wsPort = webSocketPort(server);
        QVERIFY(wsPort != 0);
        QVERIFY(!server.hasLine(defaultRootWarning));

        CTestWsClient guess;
        QVERIFY(guess.open(wsPort));
        // This is the built-in default password, which must no longer open the API once the script
        // has set its own.
        const QJsonObject refused = guess.login(QStringLiteral("root"), QStringLiteral("846"));
        QCOMPARE(refused.value("cmd").toString(), QStringLiteral("auth_resp"));
        // The fallback of true makes an answer without a status fail the check instead of passing
        // as a refusal.
        QCOMPARE(refused.value("status").toBool(true), false);

        CTestWsClient root;
        QVERIFY(root.open(wsPort));
        QCOMPARE(root.login(QStringLiteral("root"), password).value("status").toBool(), true);
        const QByteArray euiText("AA555A00000000F1");
        root.send(QJsonObject{{"cmd", "manage_gateways_req"},
                              {"gateway_list", QJsonArray{QJsonObject{{"gatewayId", QString::fromLatin1(euiText)}}}}});
        const QJsonObject added = root.waitForCmd(QStringLiteral("manage_gateways_resp"));
        QCOMPARE(added.value("status").toBool(), true);

        // Reached through an address other than the one a loopback-only bind would take.
        CGatewaySimulator gw(euiText, udpPort);
        QVERIFY(gw.isBound());
        // The acknowledgement has to carry this token, so an answer to some other datagram does
        // not count.
        const uint16_t token = gw.sendPullData(0x2233);
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, token, 5000));
        QCOMPARE(server.stop(), 0);
    }

    void defaultRootPasswordWarned_data()
    {
        // toHex() gives lower-case digits; the row in upper case shows that the server compares
        // without regard to case.
        const QString md5Default = QString::fromLatin1(QCryptographicHash::hash("846", QCryptographicHash::Md5).toHex());
        QTest::addColumn<Settings>("root");
        QTest::addColumn<bool>("warned");
        // With no root settings at all the server falls back to its built-in password, so the
        // warning is due.
        QTest::newRow("no root group") << Settings() << true;
        QTest::newRow("846 in clear") << Settings{{"root/password", "846"}} << true;
        QTest::newRow("digest of 846")
            << Settings{{"root/password", md5Default}, {"root/encryptRootPassword", "1"}} << true;
        QTest::newRow("digest of 846, upper case")
            << Settings{{"root/password", md5Default.toUpper()}, {"root/encryptRootPassword", "1"}}
            << true;
        QTest::newRow("own password") << Settings{{"root/password", "Tz7-long-own"}} << false;
        // With encryptRootPassword set, the value is read as a digest. The text 846 is not the
        // digest of 846, so the default password does not apply and no warning is expected.
        QTest::newRow("846 taken as a digest")
            << Settings{{"root/password", "846"}, {"root/encryptRootPassword", "1"}} << false;
    }

    void defaultRootPasswordWarned()
    {
        QFETCH(Settings, root);
        QFETCH(bool, warned);
        CServerProcess server;
        Settings settings{{"host/ip", "127.0.0.1"},
                                                {"host/udpPort", QString::number(CServerProcess::freeUdpPort())},
                                                {"host/tcpPort", "0"}};
        // The row's root entries are added to the common host entries; the part of a key before
        // the slash is its group.
        QVERIFY(server.writeSettings(settings + root));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        // The user API starts in its own thread and warns before it opens.
        QVERIFY(server.waitForLine(QStringLiteral("WebSocketServer has opened")) >= 0);
        const QStringList lines = server.matching(defaultRootWarning);
        // Exactly one line is wanted, so a warning that is repeated fails as well.
        QCOMPARE(lines.size(), warned ? 1 : 0);
        if (warned)
            QVERIFY2(lines.first().startsWith(QStringLiteral("WARN")), qPrintable(lines.first()));
        QCOMPARE(server.stop(), 0);
    }

    void foreignLogFilesSurvive()
    {
        CServerProcess server;
        QVERIFY(server.writeSettings({{"host/ip", "127.0.0.1"},
                                      {"host/udpPort", QString::number(CServerProcess::freeUdpPort())},
                                      {"host/tcpPort", "0"}}));
        const QStringList foreign = {"operator-notes.log", "nginx_access.log", "server.log", "stdout.log",
                                     "stderr.log", "a_b.log"};
        for (const QString &name : foreign) {
            // Each file holds its own name, so a file that was emptied, appended to or mixed up
            // with another shows in the comparison after the stop.
            QFile f(server.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(name.toUtf8() + " belongs to someone else\n");
        }
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        QCOMPARE(server.stop(), 0);
        for (const QString &name : foreign)
            QCOMPARE(readAll(server.filePath(name)), name.toUtf8() + " belongs to someone else\n");
        // Proves that the log did run in this directory; without it the files could have survived
        // only because nothing touched them.
        QVERIFY(QFile::exists(server.filePath(QStringLiteral("history_1.log"))));
    }

    void historyBoundedUnderRefusedFlood()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        // A file count of 0 switches the log's clean-up off, so history_1.log is still there to be
        // measured after the rotation.
        QVERIFY(server.writeSettings({{"console/maxMsgLevel", "4"},
                                      {"console/maxLogFilesCnt", "0"},
                                      {"host/ip", "127.0.0.1"},
                                      {"host/udpPort", QString::number(port)},
                                      {"host/tcpPort", "0"}}));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());

        // Version 1 datagrams of 28.5 KB, refused for their version and logged.
        const QByteArray body = "{\"stat\":\"" + QByteArray(28500, 'w') + "\"}";
        const QByteArray datagram = CGatewaySimulator::datagram(1, 0x4242, 0, QByteArray::fromHex("AA555A00000000F2"), body);
        QUdpSocket sender;
        // The loop allows 1 MiB above the log's own limit of 25 MiB; the finished file is held to
        // the exact limit after the stop.
        const qint64 limit = 26 * 1024 * 1024;
        QDir dir(server.workDir());
        QElapsedTimer timer;
        timer.start();
        qint64 biggest = 0;
        bool rotated = false;
        // The loop goes by the files and not by the number sent, so datagrams lost on the way only
        // make it longer, up to 300 seconds.
        while (!rotated && timer.elapsed() < 300000) {
            // One round offers about 5.7 MB (200 * 28511 bytes).
            for (int i = 0; i < 200; ++i)
                sender.writeDatagram(datagram, QHostAddress::LocalHost, port);
            QTest::qWait(20);
            server.poll();
            for (const QFileInfo &file : dir.entryInfoList({"history_*.log"}, QDir::Files)) {
                biggest = qMax(biggest, file.size());
                // Any history file other than number 1 means that the log has moved on.
                rotated = rotated || file.fileName() != QLatin1String("history_1.log");
            }
            // Checked in every round, so a log growing without bound ends the test early instead
            // of filling the disk.
            QVERIFY2(biggest <= limit, qPrintable(QString::number(biggest)));
        }
        QVERIFY2(rotated, qPrintable(QStringLiteral("largest history file %1 bytes").arg(biggest)));
        QVERIFY(server.isRunning());
        QCOMPARE(server.stop(), 0);
        const QFileInfo first(dir.filePath(QStringLiteral("history_1.log")));
        QVERIFY(first.size() <= 25 * 1024 * 1024);
        // The lower bound, 26210304 bytes, shows that the file was closed because it was nearly
        // full: less than 4096 bytes were left.
        QVERIFY(first.size() > 25 * 1024 * 1024 - 4096);
        // The body of each refused datagram is shown cut short, with its length.
        QVERIFY(server.hasLine(QStringLiteral("\tjson: [")));
        const QStringList cut = server.matching(QStringLiteral(" bytes)]"));
        // Also guards first() below, which needs at least one element.
        QVERIFY(!cut.isEmpty());
        QVERIFY2(cut.first().size() < 1000, qPrintable(cut.first().left(1000)));
        // Looks at all the output: no line may hold a run of 1000 letters of the body, whatever
        // the form of the line.
        QVERIFY(!server.hasLine(QString(1000, QLatin1Char('w'))));
    }
};

QTEST_GUILESS_MAIN(TestRunDirectory)
#include "tst_run_directory.moc"
