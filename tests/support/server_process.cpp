/*
 * Runs the server as a child process, collects its output as lines and tells an end that was asked
 * for from one that was not. takeOutput() cuts the bytes into lines, and the waits and searches
 * work on that list, whose indexes hold until the next start() empties it. The stopping flag must
 * be set before the process is ended on purpose, because the finished signal leads to ended(),
 * which otherwise reports the end and fails the running test. beginStop() sends SIGTERM early;
 * stop() then waits without sending it again.
 */
#include "support/server_process.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QMap>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTest>
#include <QUdpSocket>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace ZTEST {

CServerProcess::CServerProcess()
{
    process.setWorkingDirectory(dir.path());
    // Merged, so that what the server writes to standard error, such as a sanitizer report, stands
    // among its log lines.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The server dies with the test process (the thread that started it), so that a test that is
    // aborted or times out leaves no server behind, busy or not.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([this, parent]() {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl() took effect, and then no death signal would
        // come; a changed parent id shows that.
        if (::getppid() != parent)
            ::_exit(127);
        // This runs between fork and exec, so childSetup should keep to async-signal-safe calls.
        if (childSetup)
            childSetup();
    });
    QObject::connect(&process, &QProcess::finished, &process,
                     [this](int exitCode, QProcess::ExitStatus status) { ended(exitCode, status); });
}

CServerProcess::~CServerProcess()
{
    if (isRunning()) {
        // Set before the kill, so that ended() does not take it for an unexpected end.
        stopping = true;
        process.kill();
        process.waitForFinished(5000);
    }
}

bool CServerProcess::writeSettings(const QList<QPair<QString, QString>> &values)
{
    // Entries are gathered by group before anything is written, so that keys of one group given
    // apart still stand under one heading. The list keeps the groups in order of first use, which
    // the map would not.
    QList<QString> groups;
    QMap<QString, QStringList> entries;
    bool levelGiven = false;
    for (const auto &value : values) {
        // The first slash splits the name: "console/maxMsgLevel" gives group console and key
        // maxMsgLevel. A name without a slash goes to General.
        const int slash = value.first.indexOf(QLatin1Char('/'));
        const QString group = slash < 0 ? QStringLiteral("General") : value.first.left(slash);
        const QString key = slash < 0 ? value.first : value.first.mid(slash + 1);
        if (value.first == QLatin1String("console/maxMsgLevel"))
            levelGiven = true;
        if (!groups.contains(group))
            groups.append(group);
        entries[group].append(key + QLatin1Char('=') + value.second);
    }
    if (!levelGiven) {
        if (!groups.contains(QStringLiteral("console")))
            groups.prepend(QStringLiteral("console"));
        entries[QStringLiteral("console")].append(QStringLiteral("maxMsgLevel=20"));
    }
    QFile file(dir.filePath(QStringLiteral("settings.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Values are written as they are, without quoting or escaping, so the caller gives them in the
    // form the file needs.
    for (const QString &group : std::as_const(groups)) {
        file.write(QStringLiteral("[%1]\n").arg(group).toUtf8());
        for (const QString &entry : entries.value(group))
            file.write(entry.toUtf8() + '\n');
    }
    return true;
}

void CServerProcess::setEnvironmentValue(const QString &name, const QString &value)
{
    // An empty environment means that the child inherits this process's own. Once one is set it
    // replaces that completely, so the system's variables are copied in before the first change. A
    // running server does not see the change; the next start() uses it.
    QProcessEnvironment environment = process.processEnvironment();
    if (environment.isEmpty())
        environment = QProcessEnvironment::systemEnvironment();
    environment.insert(name, value);
    process.setProcessEnvironment(environment);
}

bool CServerProcess::start(const QStringList &arguments)
{
    // Line indexes from an earlier run mean nothing after this. The old report has to go too,
    // since ended() ignores an end while one is stored.
    collected.clear();
    partial.clear();
    stopping = false;
    termSent = false;
    endReport.clear();
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return false;
    // Kept for the end report, because processId() is 0 once the process has ended.
    pidAtStart = process.processId();
    return true;
}

void CServerProcess::takeOutput()
{
    // A read can stop in the middle of a line or of a UTF-8 character, so only whole lines are
    // decoded. The bytes "ab", newline, "cd" give the line "ab" and leave "cd" in partial for the
    // next call.
    partial += process.readAll();
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = partial.indexOf('\n', start);
        if (end < 0)
            break;
        QByteArray line = partial.mid(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        collected.append(QString::fromUtf8(line));
        start = end + 1;
    }
    partial.remove(0, start);
}

void CServerProcess::poll()
{
    // A timeout of 0 picks up what has already arrived without waiting, so this works without an
    // event loop.
    if (isRunning())
        process.waitForReadyRead(0);
    takeOutput();
}

QStringList CServerProcess::lines()
{
    poll();
    return collected;
}

int CServerProcess::waitForLine(const QString &fragment, int timeoutMs, int from)
{
    QDeadlineTimer deadline(timeoutMs);
    int next = from;
    for (;;) {
        takeOutput();
        for (; next < collected.size(); ++next) {
            if (collected.at(next).contains(fragment))
                return next;
        }
        if (deadline.hasExpired() || !isRunning()) {
            // Output may have come between the last search and the timeout or the end of the
            // process. It is read and searched from where the scan stopped, so that a line written
            // just before an exit is still found.
            takeOutput();
            for (; next < collected.size(); ++next)
                if (collected.at(next).contains(fragment))
                    return next;
            return -1;
        }
        // Short slices let the loop look at the deadline and the process again; the lower bound of
        // 1 ms keeps it from spinning when the remaining time rounds to 0.
        process.waitForReadyRead(static_cast<int>(qBound(qint64(1), deadline.remainingTime(), qint64(50))));
    }
}

// The same loop as the overload above with a pattern in place of the fragment; a change to the
// handling of timeout or exit belongs in both.
int CServerProcess::waitForLine(const QRegularExpression &pattern, int timeoutMs, int from)
{
    QDeadlineTimer deadline(timeoutMs);
    int next = from;
    for (;;) {
        takeOutput();
        for (; next < collected.size(); ++next) {
            if (pattern.match(collected.at(next)).hasMatch())
                return next;
        }
        if (deadline.hasExpired() || !isRunning()) {
            takeOutput();
            for (; next < collected.size(); ++next)
                if (pattern.match(collected.at(next)).hasMatch())
                    return next;
            return -1;
        }
        process.waitForReadyRead(static_cast<int>(qBound(qint64(1), deadline.remainingTime(), qint64(50))));
    }
}

// Each of the two waits gets the whole timeoutMs, so the call can last up to twice that long.
bool CServerProcess::waitUntilUdpOpen(int timeoutMs)
{
    static const QRegularExpression bound(QStringLiteral("UDP socket has opened|Unsuccessfull to bind UdpServer"));
    if (waitForLine(bound, timeoutMs) < 0)
        return false;
    // The controller is done once the user side runs; wait for its start line too.
    return waitForLine(QStringLiteral("Started controller"), timeoutMs) >= 0;
}

QString CServerProcess::endReportFor(int exitCode, QProcess::ExitStatus status, const QString &when)
{
    takeOutput();
    // A dying process may leave its last line without a newline; it is taken as a line here so
    // that the report shows it.
    if (!partial.isEmpty()) {
        collected.append(QString::fromUtf8(partial));
        partial.clear();
    }
    // A sanitizer report is shown whole, from its first line on; otherwise the last lines.
    static const QRegularExpression report(
        QStringLiteral("==\\d+==ERROR: |runtime error: |WARNING: ThreadSanitizer|==\\d+==WARNING: "));
    qsizetype first = qMax<qsizetype>(0, collected.size() - 40);
    for (qsizetype i = 0; i < collected.size(); ++i) {
        if (report.match(collected.at(i)).hasMatch()) {
            // Five lines before the report are kept as context. The minimum keeps the usual last
            // 40 lines when the report begins close to the end.
            first = qMin(first, qMax<qsizetype>(0, i - 5));
            break;
        }
    }
    // At most 400 lines are shown. Of 1000 lines with a report at index 700, first goes from 960
    // to 695 and stays there; with a report at index 100 it goes to 95 and is raised to 600, which
    // cuts off the report's beginning.
    first = qMax(first, collected.size() - 400);
    QString text = QStringLiteral("zelo-server (pid %1) %2 %3; its last %4 output lines:")
                       .arg(pidAtStart)
                       .arg(endWords(exitCode, status), when)
                       .arg(collected.size() - first);
    for (qsizetype i = first; i < collected.size(); ++i)
        text += QStringLiteral("\n  server: ") + collected.at(i);
    return text;
}

QString CServerProcess::endWords(int exitCode, QProcess::ExitStatus status)
{
    return status == QProcess::CrashExit ? QStringLiteral("ended by signal %1").arg(exitCode)
                                         : QStringLiteral("exited with code %1").arg(exitCode);
}

// The finished signal can also be emitted inside waitForFinished() or waitForReadyRead(), so a
// test can be marked as failed in the middle of one of the waits here.
void CServerProcess::ended(int exitCode, QProcess::ExitStatus status)
{
    // A stored report means that the end of this run has already been told.
    if (stopping || !endReport.isEmpty())
        return;
    endReport = endReportFor(exitCode, status, QStringLiteral("without being stopped"));
    qWarning().noquote() << endReport;
    // The QTRY_* waits end on a failed test; the waits of the support code too.
    if (QTest::currentTestFunction() && !QTest::currentTestFailed())
        QTest::qFail(qPrintable(QStringLiteral("zelo-server %1 without being stopped (its last lines above)")
                                    .arg(endWords(exitCode, status))),
                     __FILE__, __LINE__);
}

// Returns the exit code after a normal end, -1000 when the server ended by a signal, and -2000
// when it was still running after timeoutMs and had to be killed.
int CServerProcess::stop(int timeoutMs)
{
    // An end not yet noticed is reported as what it was, not taken for this stop.
    if (isRunning())
        process.waitForFinished(0);
    // Must follow the check above, because ended() stays silent from here on.
    stopping = true;
    if (!isRunning()) {
        takeOutput();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1000;
    }
    // With termSent set, beginStop() has already sent the signal and this call only waits for the
    // end.
    if (!termSent)
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    termSent = false;
    QDeadlineTimer deadline(timeoutMs);
    while (isRunning() && !deadline.hasExpired()) {
        process.waitForFinished(50);
        takeOutput();
    }
    if (isRunning()) {
        // What the server was doing when it would not end.
        const QStringList all = lines();
        for (qsizetype i = qMax<qsizetype>(0, all.size() - 40); i < all.size(); ++i)
            qWarning().noquote() << "server:" << all.at(i);
        process.kill();
        process.waitForFinished(5000);
        takeOutput();
        return -2000;
    }
    if (process.exitStatus() == QProcess::NormalExit) {
        takeOutput();
        // A last line without a newline is kept, so that searches after the stop find it.
        if (!partial.isEmpty()) {
            collected.append(QString::fromUtf8(partial));
            partial.clear();
        }
        return process.exitCode();
    }
    // Dead during its stop: what it was doing, as for an end nobody asked for.
    endReport = endReportFor(process.exitCode(), process.exitStatus(), QStringLiteral("during its stop"));
    qWarning().noquote() << endReport;
    return -1000;
}

// Lets a test go on with other work while the server shuts down, with stop() called later for the
// result. On a server that has ended, or on a second call, no signal is sent.
void CServerProcess::beginStop()
{
    if (isRunning())
        process.waitForFinished(0);
    stopping = true;
    if (!isRunning() || termSent)
        return;
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    termSent = true;
}

// SIGKILL cannot be caught, so the server gets no chance to finish its work, as in a crash. True
// when it is gone within timeoutMs, and also when it was not running.
bool CServerProcess::kill(int timeoutMs)
{
    stopping = true;
    if (isRunning())
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
    QDeadlineTimer deadline(timeoutMs);
    while (isRunning() && !deadline.hasExpired()) {
        process.waitForFinished(50);
        takeOutput();
    }
    takeOutput();
    return !isRunning();
}

bool CServerProcess::hasLine(const QString &fragment, int from)
{
    return countLines(fragment, from) > 0;
}

int CServerProcess::countLines(const QString &fragment, int from)
{
    return matching(fragment, from).size();
}

QStringList CServerProcess::matching(const QString &fragment, int from)
{
    // lines() polls first, so output that has just arrived is searched too; hasLine() and
    // countLines() rely on this. A negative from starts at the first line.
    const QStringList all = lines();
    QStringList out;
    for (int i = qMax(0, from); i < all.size(); ++i)
        if (all.at(i).contains(fragment))
            out.append(all.at(i));
    return out;
}

// Attaches gdb in batch mode, which halts the server until gdb detaches. Empty when the server is
// not running or gdb could not be started.
QString CServerProcess::threadStacks() const
{
    if (!isRunning())
        return QString();
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(pid()), QStringLiteral("-batch"),
                                      QStringLiteral("-ex"), QStringLiteral("thread apply all bt")});
    if (!gdb.waitForStarted(5000))
        return QString();
    // After a minute gdb is killed, and what it had printed by then is returned.
    if (!gdb.waitForFinished(60000)) {
        gdb.kill();
        gdb.waitForFinished(5000);
    }
    return QString::fromUtf8(gdb.readAll());
}

uint16_t CServerProcess::freeUdpPort()
{
    // Outside the range the system hands out by itself (every socket bound to port 0, as the
    // simulated gateways of all tests running are): a port chosen there could be taken by any of
    // them before the server binds it.
    quint32 low = 32768;
    quint32 high = 60999;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        // The file holds two numbers separated by a tab, which simplified() turns into the space
        // that split() needs. Contents that do not fit leave the usual Linux range set above.
        const QList<QByteArray> bounds = range.readAll().simplified().split(' ');
        if (bounds.size() == 2 && bounds[0].toUInt() > 0 && bounds[1].toUInt() >= bounds[0].toUInt()) {
            low = bounds[0].toUInt();
            high = bounds[1].toUInt();
        }
    }
    const quint32 first = 10000;
    // How many ports lie outside the range on either side, from 10000 up. With 32768 to 60999
    // these are 22768 and 4536: a pick of 5 gives port 10005, and a pick of 22768 gives 61000, the
    // first one above the range.
    const quint32 below = low > first ? low - first : 0;
    const quint32 above = high < 65535 ? 65535 - high : 0;
    for (int tries = 0; tries < 200 && below + above > 0; ++tries) {
        const quint32 pick = QRandomGenerator::global()->bounded(below + above);
        const quint16 port = quint16(pick < below ? first + pick : high + 1 + (pick - below));
        // A successful bind shows that the port is free at this moment. The socket closes when it
        // leaves its scope, so that the server can bind the port; a failed bind leads to another
        // draw.
        QUdpSocket probe;
        if (probe.bind(QHostAddress::LocalHost, port))
            return port;
    }
    // Reached when no draw succeeded or the range leaves no port outside it: the system then picks
    // one, and 0 means that even this failed.
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0))
        return 0;
    return probe.localPort();
}

}  // namespace ZTEST
