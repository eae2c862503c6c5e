// The command line, checked on the real executable.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
// These lines are compared character by character with the program's output, including the blank
// after "where cmd is:". They carry no line ends; the callers join them and add the last one. The
// first line repeats the path the program was started with.
QStringList usageLines(const QString &program)
{
    return {QStringLiteral("Usage: ") + program + QStringLiteral(" <cmd>"),
            QStringLiteral("    where cmd is: "),
            QStringLiteral("    --verbose             make application more verbose"),
            QStringLiteral("    --quiet             no any output"),
            QStringLiteral("    --version             get application version"),
            QStringLiteral("    --log-format=<format> set log format: 'short'(by default) or 'long'"),
            QStringLiteral("    --help                this message")};
}
// Has to change together with the version the server prints.
const QString versionLine = QStringLiteral("zelo-server 1.9.0rc18.5");
const QString program = QStringLiteral(ZELO_SERVER_BINARY);
}  // namespace

// The argument lists fall into two groups: those after which the program prints something and
// ends, and those with which the server starts and runs until SIGTERM. Each row gets its own
// process and its own empty directory, so files from one run cannot mislead the next.
class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void endsBeforeStart_data();
    void endsBeforeStart();
    void acceptedArgumentsStartTheServer_data();
    void acceptedArgumentsStartTheServer();
};

void TestCommandLine::endsBeforeStart_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("expected");

    const QStringList usage = usageLines(program);
    const auto unknown = [](const QString &arg) { return QStringLiteral("Error: Unknown option - ") + arg; };

    QTest::newRow("help") << QStringList{"--help"} << usage;
    QTest::newRow("version") << QStringList{"--version"} << QStringList{versionLine};
    // Arguments are handled in turn and --help does not stop the rest, so both texts appear, in
    // the order given.
    QTest::newRow("help then version") << QStringList{"--help", "--version"} << (usage + QStringList{versionLine});
    QTest::newRow("version then quiet") << QStringList{"--version", "--quiet"} << QStringList{versionLine};
    QTest::newRow("unknown") << QStringList{"--bogus"} << (QStringList{unknown("--bogus")} + usage);
    // The usage text follows each unknown argument, so two of them print it twice.
    QTest::newRow("two unknown") << QStringList{"a", "b"}
                                 << (QStringList{unknown("a")} + usage + QStringList{unknown("b")} + usage);
    QTest::newRow("upper-case help") << QStringList{"--HELP"} << (QStringList{unknown("--HELP")} + usage);
    QTest::newRow("upper-case log format") << QStringList{"--LOG-FORMAT"}
                                           << (QStringList{unknown("--LOG-FORMAT")} + usage);
    // An empty argument still counts as one. The error line then ends with the blank after the
    // dash.
    QTest::newRow("empty argument") << QStringList{""} << (QStringList{unknown("")} + usage);
    // The order matters: here the program ends after the usage text, while "--help" followed by
    // "test_arg" starts the server, as a row of the other table shows.
    QTest::newRow("test_arg then help") << QStringList{"test_arg", "--help"} << usage;
}

void TestCommandLine::endsBeforeStart()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QProcess proc;
    proc.setWorkingDirectory(dir.path());
    proc.start(program, args);
    // The limit also catches a server that started by mistake: it would not end by itself, and the
    // row fails instead of hanging.
    QVERIFY(proc.waitForFinished(10000));
    // Checked before the exit code, which means something only after a normal exit.
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 255);
    // Only standard output is read, so the error lines are expected there too and not on standard
    // error. The added line end closes the last line.
    QCOMPARE(QString::fromUtf8(proc.readAllStandardOutput()), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    // Nothing started: no log file was made.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

void TestCommandLine::acceptedArgumentsStartTheServer_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("printed");
    // A null QString equals an empty one, so this row expects no output at all.
    QTest::newRow("none") << QStringList{} << QString();
    QTest::newRow("quiet verbose") << QStringList{"--quiet", "--verbose"} << QString();
    // Without a value, and with a stray letter as in "--log-formatX" below, the option is still
    // accepted without a message.
    QTest::newRow("log-format") << QStringList{"--log-format"} << QString();
    QTest::newRow("log-format=long") << QStringList{"--log-format=long"} << QString();
    QTest::newRow("log-formatX") << QStringList{"--log-formatX"} << QString();
    QTest::newRow("help then test_arg") << QStringList{"--help", "test_arg"}
                                        << usageLines(program).join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void TestCommandLine::acceptedArgumentsStartTheServer()
{
    QFETCH(QStringList, args);
    QFETCH(QString, printed);

    QTemporaryDir dir;
    QProcess proc;
    proc.setWorkingDirectory(dir.path());
    proc.start(program, args);
    QVERIFY(proc.waitForStarted());
    // The server runs once its log file exists with the banner in it.
    QTRY_VERIFY_WITH_TIMEOUT(QFile(dir.filePath("history_1.log")).size() > 0, 10000);
    // A log file alone could come from a server that wrote its banner and then died.
    QCOMPARE(proc.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
    QVERIFY(proc.waitForFinished(10000));
    // The signal must lead to an orderly end with code 0.
    QCOMPARE(proc.exitCode(), 0);
    // QProcess has buffered the output since the start, so text printed before the server started,
    // such as the usage text, is still here.
    QCOMPARE(QString::fromUtf8(proc.readAllStandardOutput()), printed);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
