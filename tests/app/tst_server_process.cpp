// The server as a child process: banner, log file, frequency-plan lines and the stop sequence
// for each process signal.
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
const QString program = QStringLiteral(ZELO_SERVER_BINARY);

// The order is part of the check: stopsOnSignal() compares the whole list with the console, and
// startsInEmptyDirectory() looks for its lines up to the log file's first in history_1.log. A
// component that gains or loses a stop line needs the same change here. Log file and console come
// last because the others still write through them.
const QStringList stopTexts = {
    "QCoreApplication::aboutToQuit",
    "CAllUserHandler - prepare for stopping...",
    "CAllUserHandler - deinitInstance started...",
    "CAllUserHandler - stopped",
    "CWebSocketServer - prepare for stopping...",
    "CWebSocketServer - stopped",
    "CUdpServerHandler - prepare for stopping...",
    "CUdpServerHandler - deinitInstance started...",
    "CUdpServerHandler - stopped",
    "CUdpServer - prepare for stopping...",
    "CUdpServer - stopped",
    "CAllBsHandler - prepare for stopping...",
    "CAllBsHandler - stopped",
    "CSecurityScanerHandler - prepare for stopping...",
    "CSecurityScanerHandler - stopped",
    "CCustomDbHandler - prepare for stopping...",
    "CCustomDbHandler - stopped",
    "CFreqPlanHandler - prepare for stopping...",
    "CFreqPlanHandler - stopped",
    "CLogFile - prepare for stopping...",
    "CLogFile - stopped",
    "CConsole - prepare for stopping...",
};

struct Run
{
    bool ready = false;     // the start ended: plans read, banner written, controller started
    bool finished = false;  // the process ended after the signal, within the time limit
    // Stays at -1000 if the process could not be started; -2000 stands for a crash. Neither can be
    // a real exit status, so a failed comparison tells which it was.
    int exitCode = -1000;
    QStringList errLines;
    QString log;
};

// Runs the server through one whole life: start, wait for readiness, signal, wait for the end,
// then collect what it wrote. It checks nothing itself; callers look at ready and finished before
// they trust the rest.
Run runUntilSignal(const QString &dir, int posixSignal)
{
    Run run;
    QProcess proc;
    proc.setWorkingDirectory(dir);
    proc.start(program, {});
    if (!proc.waitForStarted())
        return run;
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    // Looks at all the output gathered so far, because the three signs of readiness may arrive in
    // different reads. The plan reader has reported either that there are no files or what it
    // found.
    auto started = [&err]() {
        return (err.contains("Files with FrequencyPlan is not found") || err.contains("Founded")) &&
               err.contains("IOT Zelo Server") && err.contains("Started controller CCoreApplication");
    };
    while (!started() && timer.elapsed() < 10000 && proc.state() == QProcess::Running) {
        // The short wait lets the loop look at the time limit and at the process state even when
        // nothing is written.
        proc.waitForReadyRead(100);
        err += proc.readAllStandardError();
    }
    run.ready = started();
    // The id is 0 once the process has ended, and kill() with 0 would send the signal to the
    // test's own process group.
    if (proc.processId() > 0)
        ::kill(static_cast<pid_t>(proc.processId()), posixSignal);
    // False not only on a timeout but also when the process had already ended before this call, so
    // a server that quits by itself does not count as finished.
    run.finished = proc.waitForFinished(10000);
    if (!run.finished)
        proc.kill();
    // Fetches what came after the last read in the loop, which includes the stop lines.
    err += proc.readAllStandardError();
    run.exitCode = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -2000;
    // Blank lines are dropped here, while the log text below keeps its line breaks.
    run.errLines = QString::fromUtf8(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The callers pass a new directory, so the log's first file has number 1; if it cannot be
    // opened, the text stays empty.
    QFile log(dir + "/history_1.log");
    if (log.open(QIODevice::ReadOnly))
        run.log = QString::fromUtf8(log.readAll());
    return run;
}

// Keeps only the INFO lines written by CAppController::onDetach(), in their order, and strips
// everything before the message. Lines of other functions in between do not disturb the comparison
// with stopTexts.
QStringList infoTexts(const QStringList &lines)
{
    static const QRegularExpression info(
        QStringLiteral("^INFO \\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\(virtual int "
                       "CAppController::onDetach\\(\\):\\d+\\) - (.*)$"));
    QStringList texts;
    for (const QString &l : lines) {
        const auto m = info.match(l);
        if (m.hasMatch())
            texts << m.captured(1);
    }
    return texts;
}
}  // namespace

class TestServerProcess : public QObject
{
    Q_OBJECT
private slots:
    void stopsOnSignal_data();
    void stopsOnSignal();
    void startsInEmptyDirectory();
    void reportsFrequencyPlans();
};

void TestServerProcess::stopsOnSignal_data()
{
    QTest::addColumn<int>("posixSignal");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGTERM") << int(SIGTERM) << 0;
    QTest::newRow("SIGQUIT") << int(SIGQUIT) << 0;
    // The status differs by signal, but the stop does not: every row must show the full list of
    // stop lines. A normal exit with 22 also shows that the server handled SIGABRT instead of
    // being ended by it.
    QTest::newRow("SIGINT") << int(SIGINT) << 2;
    QTest::newRow("SIGABRT") << int(SIGABRT) << 22;
}

void TestServerProcess::stopsOnSignal()
{
    QFETCH(int, posixSignal);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    const Run run = runUntilSignal(dir.path(), posixSignal);
    // Without this, a signal that came during the start would be judged as an orderly stop.
    QVERIFY(run.ready);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(infoTexts(run.errLines), stopTexts);
    // The console's last line is its "prepare for stopping"; the controller's line after it finds
    // the console gone, and the debug output gets the console entry's complaint in its place, once.
    // Only the controller's own debug lines, which never pass through the console, follow.
    const QString gone = QStringLiteral("[CConsole::appendConsoleMsgSafely] Object [CConsole] is not created yet!");
    // A signed index, so that the search from the end can run down to -1 when the line is missing.
    qsizetype last = run.errLines.size() - 1;
    while (last >= 0 && !run.errLines.at(last).endsWith(") - CConsole - prepare for stopping..."))
        --last;
    QVERIFY(last >= 0);
    const QStringList after = run.errLines.mid(last + 1);
    QVERIFY2(after.count(gone) == 1, qPrintable(after.join('\n')));
    // One complaint after the console's last line and one in the whole output together mean that
    // none came earlier.
    QCOMPARE(run.errLines.count(gone), 1);
    for (const QString &line : after) {
        if (line != gone)
            QVERIFY2(line.startsWith("DEBUG(") && line.contains("CCoreApplication::detach()"), qPrintable(line));
    }
    QCOMPARE(run.errLines.filter(QRegularExpression(
                 "^DEBUG\\(int CCoreApplication::detach\\(\\):\\d+\\) - Stopped controller CCoreApplication$")).size(),
             1);
}

void TestServerProcess::startsInEmptyDirectory()
{
    QTemporaryDir dir;
    const Run run = runUntilSignal(dir.path(), SIGTERM);
    QVERIFY(run.ready);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(QFileInfo::exists(dir.filePath("server.db")));

    QVERIFY(run.errLines.contains("IOT Zelo Server 1.9.0rc18.5"));
    // Every console line of a component is in its pattern.
    static const QRegularExpression pattern(QStringLiteral(
        "^(ERR  |WARN |INFO |DEBUG-INFO|DEBUG-WARN|DEBUG-ERROR)\\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]"
        "\\(.+:\\d+\\) - .*$"));
    // The database layer's own lines (the gateway statistics load at start among them).
    static const QRegularExpression dbPattern(QStringLiteral(
        "^(INFO|WARN|ERR|DEBUG): \\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\(.+:\\d+\\) - .*$"));
    // Counts the lines checked, so that the loop cannot pass by finding none. More than the 22
    // stop texts means that lines from the start were among them.
    int patterned = 0;
    for (const QString &l : run.errLines) {
        // The database layer's debug-output form ("DEBUG- " and a quoted line) is no console line.
        if (l.startsWith("DEBUG- \""))
            continue;
        // The controller's own lines begin with DEBUG( and the banner has no level, so neither is
        // held to the patterns.
        if (l.startsWith("INFO") || l.startsWith("WARN") || l.startsWith("ERR") || l.startsWith("DEBUG-")) {
            QVERIFY2(pattern.match(l).hasMatch() || dbPattern.match(l).hasMatch(), qPrintable(l));
            ++patterned;
        }
    }
    QVERIFY(patterned > stopTexts.size());
    QVERIFY(run.errLines.filter(QRegularExpression("^INFO \\[.*\\]\\(void CFreqPlanHandler::reinitFreqPlanList\\(\\):\\d+\\) - "
                                                   "Prepare to reinitialize frequency plan files\\.\\.\\.$")).size() == 1);
    QVERIFY(run.errLines.filter(QRegularExpression("^WARN \\[.*\\) - Files with FrequencyPlan is not found$")).size() == 1);

    // The log file opens with the session header, then the banner.
    const QStringList logLines = run.log.split('\n');
    // Guards the four at() calls below, which need the elements to exist.
    QVERIFY(logLines.size() > 4);
    QCOMPARE(logLines.at(0), QString());
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d-[A-Z][a-z]{2}-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]"));
    // Cuts after the first bracket, the end of the stamp. Without a bracket indexOf() gives -1 and
    // the whole line is returned.
    auto body = [](const QString &l) { return l.mid(l.indexOf(']') + 1); };
    QVERIFY(stamp.match(logLines.at(1)).hasMatch());
    QCOMPARE(body(logLines.at(1)), QString(65, '*'));
    QCOMPARE(body(logLines.at(2)), QStringLiteral("**                      New session                            **"));
    QCOMPARE(body(logLines.at(3)), QStringLiteral("IOT Zelo Server 1.9.0rc18.5"));
    QVERIFY(run.log.contains("Files with FrequencyPlan is not found"));
    // Every stop line up to the log file's own is in the file, in order.
    int from = 0;
    // The slice ends with the log file's own announcement, 20 texts in all; its "stopped" line and
    // the console's line come too late for the file.
    for (const QString &text : stopTexts.mid(0, stopTexts.indexOf("CLogFile - prepare for stopping...") + 1)) {
        const int at = run.log.indexOf(") - " + text, from);
        // Each text must be found beyond the one before it; a missing text gives -1 and fails here
        // too.
        QVERIFY2(at > from, qPrintable(text));
        from = at;
    }
    // The log puts the line break before each line, so the last line has none after it.
    QVERIFY(!run.log.endsWith('\n'));
}

void TestServerProcess::reportsFrequencyPlans()
{
    QTemporaryDir dir;
    // Keys count from 1: the first value becomes freq1.
    auto writePlan = [&](const QString &name, const QList<int> &freqs) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[freqPlan]\n");
        for (int i = 0; i < freqs.size(); ++i)
            f.write(QStringLiteral("freq%1=%2\n").arg(i + 1).arg(freqs.at(i)).toUtf8());
    };
    writePlan("a.freq", {868100000, 868300000, 868500000, 867100000, 867300000, 867500000, 867700000, 867900000});
    // Only the first three values differ from a.freq, and the server is still expected to report
    // the two plans as equal: the last five decide.
    writePlan("b.freq", {1, 2, 3, 867100000, 867300000, 867500000, 867700000, 867900000});
    // Seven frequencies, one fewer than in a.freq, make the plan invalid by itself, without a
    // comparison.
    writePlan("c.freq", {868100000, 868300000, 868500000, 867100000, 867300000, 867500000, 867700000});
    const Run run = runUntilSignal(dir.path(), SIGTERM);
    QVERIFY(run.ready);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    const QString err = run.errLines.join('\n');
    QVERIFY(err.contains(") - Founded valid frequency plan: a.freq"));
    // The later file is named first and the one it repeats second, both with full paths; the
    // summary lines give the bare file name.
    QVERIFY(err.contains(") - Detected equal frequency plans: cur[" + QDir(dir.path()).absoluteFilePath("b.freq") +
                         "], orig[" + QDir(dir.path()).absoluteFilePath("a.freq") + "]"));
    QVERIFY(err.contains(") - Founded INVALID frequency plan: b.freq"));
    QVERIFY(err.contains(") - Detected invalid frequency plan[" + QDir(dir.path()).absoluteFilePath("c.freq") + "]"));
    QVERIFY(err.contains(") - Founded INVALID frequency plan: c.freq"));
}

QTEST_GUILESS_MAIN(TestServerProcess)
#include "tst_server_process.moc"
