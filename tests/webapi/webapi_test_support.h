// The user API's view of the shared server-process fixture: a server started with given
// settings (its own free UDP port, a system-chosen WebSocket port), the WebSocket port it
// reports, and its threads.
#pragma once

#include "support/server_process.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

class CWsServer
{
public:
    QString path() const { return proc.workDir(); }

    bool writeFile(const QString &name, const QByteArray &content)
    {
        QFile f(proc.filePath(name));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
    }

    // Starts with `settings` ("group/key" = value; "host/tcpPort" 0 and a free "host/udpPort"
    // unless given) and waits until the WebSocket server says whether it listens.
    bool start(QList<QPair<QString, QString>> settings, int timeoutMs = 20000)
    {
        auto has = [&settings](const char *key) {
            for (const auto &s : settings)
                if (s.first == QLatin1String(key))
                    return true;
            return false;
        };
        if (!has("host/tcpPort"))
            settings.prepend({"host/tcpPort", "0"});
        if (!has("host/udpPort"))
            settings.prepend({"host/udpPort", QString::number(ZTEST::CServerProcess::freeUdpPort())});
        if (!proc.writeSettings(settings))
            return false;
#ifdef ZELO_SERVER_TEST_BINARY
        if (!fullDigests) {
            proc.useTestServer();
            proc.setEnvironmentValue(QStringLiteral("ZELO_TEST_PBKDF2_ITERATIONS"), QString::number(testDigestIterations));
        }
#endif
        return restart(timeoutMs);
    }

    // Starts again with the settings of the last start (a server stopped before); the database
    // stays.
    bool restart(int timeoutMs = 20000)
    {
        if (!proc.start())
            return false;
        static const QRegularExpression ready(QStringLiteral("WebSocketServer has opened|\\[CWebSocketServer\\] Is not opened"));
        const int line = proc.waitForLine(ready, timeoutMs);
        if (line < 0)
            return false;
        static const QRegularExpression opened(QStringLiteral("WebSocketServer has opened\\. Port\\[(\\d+)\\]"));
        const auto m = opened.match(proc.lines().at(line));
        wsPort = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
        // The start is over once the controller reports it.
        return proc.waitForLine(QStringLiteral("Started controller"), timeoutMs) >= 0;
    }

    int mark() { return proc.lineCount(); }
    bool waitForText(const QString &text, int timeoutMs = 10000, int from = 0)
    {
        return proc.waitForLine(text, timeoutMs, from) >= 0;
    }
    QString output() { return proc.lines().join(QLatin1Char('\n')); }
    int stop(int timeoutMs = 20000) { return proc.stop(timeoutMs); }
    qint64 pid() const { return proc.pid(); }
    int threadCount() const
    {
        return QDir(QStringLiteral("/proc/%1/task").arg(proc.pid())).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    }
    // The names of the server's threads, sorted: which thread stayed when a count does not add up.
    QStringList threadNames() const
    {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(proc.pid());
        QStringList names;
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
            if (comm.open(QIODevice::ReadOnly))
                names << QString::fromUtf8(comm.readAll().trimmed());
        }
        names.sort();
        return names;
    }

    // Logins cost most of a test's time at the server's own digest strength: unless a test sets
    // fullDigests before start() (it measures or relies on what a digest costs), the server is
    // the test server with digests of this many iterations.
    static constexpr int testDigestIterations = 1000;
    bool fullDigests = false;

    quint16 wsPort = 0;
    ZTEST::CServerProcess proc;
};
