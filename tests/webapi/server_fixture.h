// The running zelo-server as a child process in a temporary directory with its own settings,
// for the end-to-end tests of the user API: its console lines, its WebSocket port and its stop.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class CServerUnderTest
{
public:
    ~CServerUnderTest()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }

    QString path() const { return dir.path(); }

    void writeFile(const QString &name, const QByteArray &content)
    {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    // Starts the server with `settings` (INI text) and waits until the WebSocket server reports
    // whether it listens. The console shows everything up to debug lines.
    bool start(const QString &settings, int timeoutMs = 20000)
    {
        QByteArray text = "[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n";
        text += settings.toUtf8();
        writeFile(QStringLiteral("settings.conf"), text);
        proc.setWorkingDirectory(dir.path());
        proc.setProcessChannelMode(QProcess::SeparateChannels);
        proc.start(QStringLiteral(ZELO_SERVER_BINARY), {});
        if (!proc.waitForStarted(5000))
            return false;
        static const QRegularExpression opened(QStringLiteral("WebSocketServer has opened\\. Port\\[(\\d+)\\]"));
        if (!waitForLine(QRegularExpression(QStringLiteral("WebSocketServer has opened|\\[CWebSocketServer\\] Is not opened")),
                         timeoutMs))
            return false;
        const auto m = opened.match(QString::fromUtf8(err));
        wsPort = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
        return true;
    }

    // Waits for a console line matching `re` that came after `from` bytes of output.
    bool waitForLine(const QRegularExpression &re, int timeoutMs = 10000, qsizetype from = 0)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            read();
            if (re.match(QString::fromUtf8(err.mid(from))).hasMatch())
                return true;
            if (timer.elapsed() >= timeoutMs || proc.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(10);
        }
    }
    bool waitForText(const QString &text, int timeoutMs = 10000, qsizetype from = 0)
    {
        return waitForLine(QRegularExpression(QRegularExpression::escape(text)), timeoutMs, from);
    }

    qsizetype mark()
    {
        read();
        return err.size();
    }
    QString output()
    {
        read();
        return QString::fromUtf8(err);
    }

    // Sends the signal and waits for the end; the exit code, or -1000 for a crash or a hang.
    int stop(int posixSignal = SIGTERM, int timeoutMs = 20000)
    {
        if (proc.state() == QProcess::NotRunning)
            return -1000;
        ::kill(static_cast<pid_t>(proc.processId()), posixSignal);
        QElapsedTimer timer;
        timer.start();
        while (proc.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs) {
            QTest::qWait(10);
            read();
        }
        read();
        if (proc.state() != QProcess::NotRunning)
            return -1000;
        return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1000;
    }

    // Threads of the running process.
    int threadCount() const
    {
        return QDir(QStringLiteral("/proc/%1/task").arg(proc.processId())).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    }

    qint64 pid() const { return proc.processId(); }

    quint16 wsPort = 0;

private:
    void read() { err += proc.readAllStandardError(); proc.readAllStandardOutput(); }

    QTemporaryDir dir;
    QProcess proc;
    QByteArray err;
};
