// The server-process fixture's watch over its server: a server that ends without being stopped
// fails the running test at once, with its exit status and last output lines, whatever the test
// was waiting for; and a test process that is killed takes its server with it. The failing
// tests run in a child of this test ("--child <function>"), which checks how they failed.
#include "support/server_process.h"
#include "support/websocket_client.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace ZTEST;

namespace {

// Starts the server on free ports; its WebSocket port in `wsPort` when asked.
bool startServer(CServerProcess &server, quint16 *wsPort = nullptr)
{
    if (!server.writeSettings({{"host/ip", "127.0.0.1"},
                               {"host/udpPort", QString::number(CServerProcess::freeUdpPort())},
                               {"host/tcpPort", "0"},
                               {"root/root", "root"},
                               {"root/password", "s3cret"}}) ||
        !server.start() || !server.waitUntilUdpOpen())
        return false;
    if (wsPort) {
        static const QRegularExpression opened(QStringLiteral("WebSocketServer has opened\\. Port\\[(\\d+)\\]"));
        const QStringList lines = server.matching(QStringLiteral("WebSocketServer has opened"));
        const auto m = opened.match(lines.value(0));
        *wsPort = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
    }
    return true;
}

// Ends the server a moment from now, as the out-of-memory killer would: no line of its own says why.
void crashSoon(const CServerProcess &server)
{
    const pid_t pid = pid_t(server.pid());
    QTimer::singleShot(300, [pid]() { ::kill(pid, SIGKILL); });
}

bool processExists(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0;
}

}  // namespace

// Run only as the child of the checks below: each function fails, and should fail fast.
class ChildTests : public QObject
{
    Q_OBJECT
private slots:
    void crashDuringQtryWait()
    {
        CServerProcess server;
        QVERIFY(startServer(server));
        crashSoon(server);
        bool never = false;
        QTRY_VERIFY_WITH_TIMEOUT(never, 120000);
    }
    void crashDuringClientWait()
    {
        CServerProcess server;
        quint16 port = 0;
        QVERIFY(startServer(server, &port));
        CTestWsClient client;
        QVERIFY(client.open(port));
        crashSoon(server);
        client.waitForCmd(QStringLiteral("never_resp"), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), 120000);
    }
    void abandoned()
    {
        CServerProcess server;
        QVERIFY(startServer(server));
        // The parent kills this process now.
        printf("server pid %lld\n", qlonglong(server.pid()));
        fflush(stdout);
        QTest::qWait(120000);
    }
};

class TestServerWatch : public QObject
{
    Q_OBJECT
private slots:
    void endedServerFailsTestAtOnce_data();
    void endedServerFailsTestAtOnce();
    void killedTestTakesServerAlong();
    void stoppedServerIsNoFailure();
    void deathDuringStopReported();
};

namespace {

QProcess *startChild(const QString &function)
{
    auto *child = new QProcess;
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), function});
    return child;
}

}  // namespace

void TestServerWatch::endedServerFailsTestAtOnce_data()
{
    QTest::addColumn<QString>("function");
    QTest::newRow("QTRY wait") << QStringLiteral("crashDuringQtryWait");
    QTest::newRow("WebSocket client wait") << QStringLiteral("crashDuringClientWait");
}

void TestServerWatch::endedServerFailsTestAtOnce()
{
    QFETCH(QString, function);
    std::unique_ptr<QProcess> child(startChild(function));
    QElapsedTimer clock;
    clock.start();
    // The waits in the child are 120 s long; a failure well before says the fixture saw the end.
    QVERIFY(child->waitForFinished(90000));
    const QString output = QString::fromUtf8(child->readAll());
    qInfo().noquote() << function << "failed after" << clock.elapsed() << "ms";
    QVERIFY2(clock.elapsed() < 60000, qPrintable(output));
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 1);
    QVERIFY2(output.contains(QStringLiteral("FAIL!  : ChildTests::%1()").arg(function)), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("ended by signal %1 without being stopped").arg(SIGKILL)), qPrintable(output));
    // The server's last lines are shown.
    QVERIFY2(output.contains(QRegularExpression(QStringLiteral("server: .*Started controller"))), qPrintable(output));
}

void TestServerWatch::killedTestTakesServerAlong()
{
    std::unique_ptr<QProcess> child(startChild(QStringLiteral("abandoned")));
    static const QRegularExpression pidLine(QStringLiteral("server pid (\\d+)"));
    QString output;
    qint64 serverPid = 0;
    QDeadlineTimer deadline(60000);
    while (!serverPid && !deadline.hasExpired() && child->state() != QProcess::NotRunning) {
        child->waitForReadyRead(100);
        output += QString::fromUtf8(child->readAll());
        const auto m = pidLine.match(output);
        if (m.hasMatch())
            serverPid = m.captured(1).toLongLong();
    }
    QVERIFY2(serverPid > 0, qPrintable(output));
    QVERIFY(processExists(serverPid));
    // As CTest does with a test past its time limit.
    child->kill();
    QVERIFY(child->waitForFinished(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!processExists(serverPid), 10000);
}

void TestServerWatch::stoppedServerIsNoFailure()
{
    CServerProcess server;
    QVERIFY(startServer(server));
    QCOMPARE(server.stop(), 0);
    QVERIFY(server.unexpectedEnd().isEmpty());
    QVERIFY(!QTest::currentTestFailed());
}

// A server that dies by a signal while it stops: -1000, and the report says so, with the signal
// and the server's last lines, as for an end nobody asked for.
void TestServerWatch::deathDuringStopReported()
{
    CServerProcess server;
    QVERIFY(startServer(server));
    const pid_t pid = pid_t(server.pid());
    // Held still, the server takes the stop's SIGTERM only once it goes on, and is killed before.
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    std::thread killer([pid]() {
        ::usleep(300000);
        ::kill(pid, SIGKILL);
    });
    const int code = server.stop();
    killer.join();
    QCOMPARE(code, -1000);
    const QString report = server.unexpectedEnd();
    QVERIFY2(report.contains(QStringLiteral("ended by signal %1 during its stop").arg(SIGKILL)), qPrintable(report));
    QVERIFY2(report.contains(QRegularExpression(QStringLiteral("server: .*Started controller"))), qPrintable(report));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--child"));
    if (at > 0 && at + 1 < args.size()) {
        ChildTests child;
        return QTest::qExec(&child, {args.first(), args.at(at + 1)});
    }
    TestServerWatch test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_server_watch.moc"
