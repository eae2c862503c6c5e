// The user API's view of the shared server-process fixture: a server started with given
// settings (its own free UDP port, a system-chosen WebSocket port), the WebSocket port it
// reports, and its threads.
#pragma once

#include "support/progress_wait.h"
#include "support/server_process.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <functional>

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
    // unless given) and waits until the WebSocket server says whether it listens. With "host/ip"
    // given, it waits for the UDP socket too: a UDP port chosen here (udpPort) that another
    // process took before the server bound it (the system hands free ports to anyone) is given
    // up, and the server starts again on another.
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
        const bool choosePort = !has("host/udpPort");
        const bool takesDatagrams = has("host/ip");
#ifdef ZELO_SERVER_TEST_BINARY
        if (!fullDigests) {
            proc.useTestServer();
            proc.setEnvironmentValue(QStringLiteral("ZELO_TEST_PBKDF2_ITERATIONS"), QString::number(testDigestIterations));
        }
#endif
        for (int tries = 1;; ++tries) {
            QList<QPair<QString, QString>> withPort = settings;
            if (choosePort) {
                udpPort = ZTEST::CServerProcess::freeUdpPort();
                if (udpPortChosen)
                    udpPortChosen(udpPort);
                withPort.prepend({"host/udpPort", QString::number(udpPort)});
            }
            if (!proc.writeSettings(withPort) || !restart(timeoutMs))
                return false;
            if (!choosePort || !takesDatagrams)
                return true;
            // The socket opens once the registered gateways are read, which may come after the
            // rest of the start on a busy machine.
            if (!ZTEST::waitUntilUdpOpenWhileProgressing(proc))
                return false;
            // QAbstractSocket::AddressInUseError; other failures (no host/ip) are the test's own.
            if (!proc.hasLine(QStringLiteral("Unsuccessfull to bind UdpServer! Error[8]")))
                return true;
            qWarning().noquote() << "UDP port" << udpPort << "was taken before the server bound it (try" << tries
                                 << "), starting again on another";
            if (tries == maxUdpPortTries || proc.stop(timeoutMs) != 0)
                return false;
        }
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
    // The UDP port start() chose (0 when the settings gave one).
    quint16 udpPort = 0;
    // Called with each UDP port start() chooses, before the server starts on it.
    std::function<void(quint16)> udpPortChosen;
    static constexpr int maxUdpPortTries = 5;
    ZTEST::CServerProcess proc;
};
