// The real zelo-server as a child process of a test: a temporary working directory with its own
// settings.conf, the output lines collected as they come, waits for a line with a time limit and
// the stop by SIGTERM. Used from the test thread only.
// A server that ends on its own fails the running test at once, with its exit status and its
// last output lines (a sanitizer report whole); the QTRY_* waits stop on that failure. The
// server dies with the test process, also when a test is aborted or times out.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>

namespace ZTEST {

class CServerProcess
{
public:
    CServerProcess();
    ~CServerProcess();  // kills a server still running

    bool isValid() const { return dir.isValid(); }
    QString workDir() const { return dir.path(); }
    QString filePath(const QString &name) const { return dir.filePath(name); }

    // Writes settings.conf from "group/key" = value pairs, in the given order within each group.
    // "console/maxMsgLevel" is 20 (every debug line) unless given.
    bool writeSettings(const QList<QPair<QString, QString>> &values);

    // Runs in the child between fork and exec (resource limits, for instance); set before start().
    void setChildSetup(const std::function<void()> &setup) { childSetup = setup; }
    // An environment variable of the server, on top of the test's own; set before start().
    void setEnvironmentValue(const QString &name, const QString &value);

#ifdef ZELO_SERVER_TEST_BINARY
    // Starts zelo-server-test instead, the server with the test switches of its environment.
    void useTestServer() { program = QStringLiteral(ZELO_SERVER_TEST_BINARY); }
#endif
    bool start(const QStringList &arguments = {});
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    qint64 pid() const { return process.processId(); }

    // Waits until an output line (from line index `from` on) contains `fragment` or matches
    // `pattern`; returns the line's index, or -1 after `timeoutMs` or when the server ended.
    int waitForLine(const QString &fragment, int timeoutMs = 10000, int from = 0);
    int waitForLine(const QRegularExpression &pattern, int timeoutMs = 10000, int from = 0);
    // The usual readiness of a started server: the UDP socket has opened (or failed to).
    bool waitUntilUdpOpen(int timeoutMs = 20000);

    // SIGTERM, then waits; the exit code, or -1000 when the server died by a signal (reported
    // with the signal and its last output lines, like an end nobody asked for), -2000 after the
    // time limit (the server is then killed).
    int stop(int timeoutMs = 20000);
    // Sends SIGTERM and returns at once (the test goes on while the server stops); a stop() after
    // it only waits for the end.
    void beginStop();
    // Ends the server with SIGKILL, as a crash or the OOM killer would, and waits for its end;
    // true once it has ended. Its output so far is kept.
    bool kill(int timeoutMs = 10000);

    // Why the server ended without being stopped, or by a signal during stop() (exit status and
    // last output lines); empty while it runs or after a clean stop.
    QString unexpectedEnd() const { return endReport; }

    // Output collected so far (stdout and stderr merged), split in lines.
    QStringList lines();
    int lineCount() { return lines().size(); }
    bool hasLine(const QString &fragment, int from = 0);
    int countLines(const QString &fragment, int from = 0);
    QStringList matching(const QString &fragment, int from = 0);
    // Reads what the server wrote so far without waiting.
    void poll();

    // Every thread's stack of the running server, by gdb (empty when gdb is missing or cannot
    // attach): what a hung server was doing, printed when a test gives up waiting for it.
    QString threadStacks() const;

    // A UDP port on 127.0.0.1 that nothing uses right now, outside the system's own range of
    // ports for sockets bound to port 0.
    static uint16_t freeUdpPort();

private:
    void takeOutput();
    void ended(int exitCode, QProcess::ExitStatus status);
    static QString endWords(int exitCode, QProcess::ExitStatus status);
    // "zelo-server (pid …) <how> <when>; its last … output lines:" and those lines.
    QString endReportFor(int exitCode, QProcess::ExitStatus status, const QString &when);

    QTemporaryDir dir;
    QProcess process;
    QString program = QStringLiteral(ZELO_SERVER_BINARY);
    QByteArray partial;
    QStringList collected;
    std::function<void()> childSetup;
    qint64 pidAtStart = 0;
    bool stopping = false;  // the end was asked for: stop() or the destructor
    bool termSent = false;  // beginStop() sent SIGTERM already
    QString endReport;
};

}  // namespace ZTEST
