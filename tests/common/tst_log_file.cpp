// Log file: clean-up of the working directory at start, continuation, rotation.
#include "common/log_file.h"
#include "../support/queued_signal_spy.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

namespace {
// Runs the real log in a thread of its own against files laid out in a temporary directory, then
// compares the names, sizes and contents on disk with what is expected. A test first prepares
// files and settings, because startLog makes the log act on what it finds. Messages then go in
// through addNewMessageSafely, and the outcome is awaited by polling or by counting signals, since
// the log works in another thread. The working directory and the static intervals of CLogFile are
// shared between tests, so a test that changes them also puts them back.
void makeFile(const QString &path, qint64 size = 10)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
    // Sets the length without writing the bytes one by one, which keeps files of about 25 MiB
    // quick to make.
    QVERIFY(f.resize(size));
}

// The log's current file, read in the log's own thread, which opens and rotates it.
QString currentLogFile()
{
    CLogFile *log = CLogFile::getInstance();
    if (!log)
        return QString();
    // A blocking queued call to the caller's own thread would deadlock, so that case is answered
    // directly.
    if (log->thread() == QThread::currentThread())
        return log->currentFileName();
    QString name;
    // Capturing name by reference holds because the call returns only after the lambda has run.
    QMetaObject::invokeMethod(log, [log, &name]() { name = log->currentFileName(); }, Qt::BlockingQueuedConnection);
    return name;
}
}  // namespace

// One log runs at a time. QtTest calls init before and cleanup after each test function and each
// data row, so a row never meets the log files or the running log of the row before.
class TestLogFile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanUpAtStart_data();
    void cleanUpAtStart();
    void firstStartWritesSessionHeader();
    void rotatesAtLimitAndSkipsExistingNumbers();
    void burstNeverPassesLimit();
    void outsideGrowthCaughtByTimer();
    void fullDiskDropsLinesThenResumes();

private:
    // These stand outside the slots section, so QtTest does not run them as tests.
    void setCount(const QString &count);
    void startLog();
    void stopLog();
    QStringList logFiles() const;

    QTemporaryDir dir;
    // Null while no log is running; stopLog relies on that to be callable twice.
    QThread *thread = nullptr;
    // Number of settings files written so far, used to make each one different.
    int writes = 0;
};

void TestLogFile::initTestCase()
{
    // The log names its files relative to the working directory ("./history_1.log"), so this must
    // come before any start.
    QVERIFY(QDir::setCurrent(dir.path()));
    // Shortened so that outsideGrowthCaughtByTimer sees a check well within its five seconds.
    CLogFile::sizeCheckIntervalMs = 100;
}

void TestLogFile::init()
{
    for (const QString &f : QDir(dir.path()).entryList({"*.log"}, QDir::Files))
        QVERIFY(QFile::remove(dir.filePath(f)));
    // Puts the default count back after a test that chose its own.
    setCount(QString());
}

void TestLogFile::cleanup()
{
    // Also reached when a test fails half-way, so its thread does not outlive it.
    stopLog();
}

void TestLogFile::setCount(const QString &count)
{
    QFile f(dir.filePath("settings.conf"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The comment line grows by one x per call, so two files with the same count still differ in
    // content: "; x", then "; xx".
    f.write(QStringLiteral("; %1\n[console]\n").arg(QString(++writes, 'x')).toUtf8());
    // Null leaves the key out, which is how a test asks for the default count; an empty but
    // non-null string would write the key without a value.
    if (!count.isNull())
        f.write(("maxLogFilesCnt=" + count + "\n").toUtf8());
}

void TestLogFile::startLog()
{
    CLogFile *log = CLogFile::createInstance(nullptr);
    thread = new QThread();
    log->moveToThread(thread);
    connect(thread, &QThread::started, log, &CLogFile::start);
    // Connected before the thread starts, so that the first lines written are counted too.
    CQueuedSignalSpy written(log, &CLogFile::addLogSignal);
    thread->start();
    // The session header is the second written line (the fourth after a rotation's banner).
    QTRY_VERIFY(written.size() >= 2);
    // A short pause for lines that follow the second one, such as the session header after a
    // rotation's banner.
    QTest::qWait(20);
}

void TestLogFile::stopLog()
{
    // The log is taken down while its thread's event loop still runs. Then the loop is ended and
    // waited for, because destroying a QThread that is still running aborts the program.
    CLogFile::deinitInstance();
    if (thread) {
        thread->quit();
        thread->wait();
        delete thread;
        thread = nullptr;
    }
}

QStringList TestLogFile::logFiles() const
{
    return QDir(dir.path()).entryList({"*.log"}, QDir::Files, QDir::Name);
}

void TestLogFile::cleanUpAtStart_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<qint64>("lastSize");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<QString>("current");

    // In ascending order, because cleanUpAtStart gives lastSize to the last name in the list.
    const QStringList five = {"history_1.log", "history_2.log", "history_3.log", "history_4.log", "history_5.log"};
    QTest::newRow("five, default count") << five << qint64(10) << QString()
                                         << QStringList{"history_4.log", "history_5.log"} << "./history_5.log";
    // One byte over 26214400 (25 * 1024 * 1024): the file is not continued at all, and number 6 is
    // opened at start, hence the "./" path. In the next row the file is opened first and left at
    // the first write, and the path is absolute.
    QTest::newRow("five, last too big") << five << qint64(26214401) << QString()
                                        << QStringList{"history_5.log", "history_6.log"} << "./history_6.log";
    // Continued, but full: the first line written (the session header) opens the next file.
    QTest::newRow("last exactly at the limit") << five << qint64(26214400) << QString()
                                               << QStringList{"history_5.log", "history_6.log"}
                                               << dir.filePath("history_6.log");
    // Two files remain even when one is asked for. The rows with 0, 1001 and -3 show values for
    // which nothing is deleted.
    QTest::newRow("count 1 keeps 2") << five << qint64(10) << "1"
                                     << QStringList{"history_4.log", "history_5.log"} << "./history_5.log";
    QTest::newRow("count 3") << five << qint64(10) << "3"
                             << QStringList{"history_3.log", "history_4.log", "history_5.log"} << "./history_5.log";
    QTest::newRow("count 0 keeps all") << five << qint64(10) << "0" << five << "./history_5.log";
    QTest::newRow("count 1001 keeps all") << five << qint64(10) << "1001" << five << "./history_5.log";
    QTest::newRow("negative count keeps all") << five << qint64(10) << "-3" << five << "./history_5.log";
    // Only the server's own family ("history...") is tidied; other files are not the server's.
    QTest::newRow("names that do not fit")
        << QStringList{"history.log", "notes.log", "history_0.log", "history_x.log", "a_b_c.log", "other_7.log"}
        << qint64(-1) << QString() << QStringList{"a_b_c.log", "history_1.log", "notes.log", "other_7.log"}
        << "./history_1.log";
    const QStringList foreign = {"operator-notes.log", "nginx_access.log", "server.log", "stdout.log",
                                 "stderr.log", "x_history_8.log"};
    // The numbered files come last so that the size applies to history_5.log and not to a foreign
    // file.
    QTest::newRow("foreign files beside numbered ones")
        << foreign + five << qint64(10) << QString()
        << QStringList{"history_4.log", "history_5.log", "nginx_access.log", "operator-notes.log",
                       "server.log", "stderr.log", "stdout.log", "x_history_8.log"}
        << "./history_5.log";
}

void TestLogFile::cleanUpAtStart()
{
    QFETCH(QStringList, present);
    QFETCH(qint64, lastSize);
    QFETCH(QString, count);
    QFETCH(QStringList, left);
    QFETCH(QString, current);

    for (const QString &name : present)
        makeFile(dir.filePath(name));
    // Negative means the files keep the ten bytes they were made with. Otherwise the last one is
    // made again with the wanted size.
    if (lastSize >= 0)
        makeFile(dir.filePath(present.last()), lastSize);
    setCount(count);
    startLog();
    QCOMPARE(logFiles(), left);
    QCOMPARE(currentLogFile(), current);
}

void TestLogFile::firstStartWritesSessionHeader()
{
    startLog();
    CLogFile::addNewMessageSafely(QStringLiteral("hello"));
    QTRY_VERIFY(QFile(dir.filePath("history_1.log")).size() > 150);
    // The file is read back after the log has been stopped, so nothing is added during the
    // comparison.
    stopLog();
    QFile f(dir.filePath("history_1.log"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    // A line break comes before each entry and not after it, so three entries split into four
    // parts, the first of them empty.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), QString());
    // The stamp takes 24 characters, brackets included; the group catches the text after it.
    const QRegularExpression stamped("^\\[\\d\\d-[A-Z][a-z]{2}-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\](.*)$");
    QCOMPARE(stamped.match(lines.at(1)).captured(1), QString(65, '*'));
    QCOMPARE(stamped.match(lines.at(2)).captured(1),
             QStringLiteral("**                      New session                            **"));
    QCOMPARE(stamped.match(lines.at(3)).captured(1), QStringLiteral("hello"));
}

void TestLogFile::rotatesAtLimitAndSkipsExistingNumbers()
{
    // With 0 nothing is tidied away, so the three files can be checked at the end.
    setCount("0");
    makeFile(dir.filePath("history_1.log"), 26214400 - 1000);
    startLog();
    QCOMPARE(currentLogFile(), QStringLiteral("./history_1.log"));
    // Made after the start, so that the log comes upon the taken number 2 only when it rotates.
    makeFile(dir.filePath("history_2.log"));
    // A line that would carry the file past the limit opens the next free number first.
    const QString longLine(2000, QLatin1Char('y'));
    CLogFile::addNewMessageSafely(longLine);
    QTRY_COMPARE(currentLogFile(), dir.filePath("history_3.log"));
    // The long line takes 2025 bytes with its line break and stamp, so a size above 2100 needs the
    // banner as well.
    QTRY_VERIFY(QFile(dir.filePath("history_3.log")).size() > 2100);
    stopLog();
    QVERIFY(QFile(dir.filePath("history_1.log")).size() <= CLogFile::maxFileSize);
    QFile f(dir.filePath("history_3.log"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.at(1).endsWith("]" + QString(65, '*')));
    QVERIFY(QRegularExpression("\\]\\*\\* New log file started \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\], old server session "
                               "started \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \\*\\*$")
                .match(lines.at(2))
                .hasMatch());
    QVERIFY(lines.at(3).endsWith("]" + longLine));
    QCOMPARE(logFiles(), QStringList({"history_1.log", "history_2.log", "history_3.log"}));
}

void TestLogFile::burstNeverPassesLimit()
{
    // No timer check can help here: the bytes are counted as they are written.
    const int interval = CLogFile::sizeCheckIntervalMs;
    // One hour, so that no check falls within the test.
    CLogFile::sizeCheckIntervalMs = 3600000;
    setCount("3");
    // Room for 50000 bytes. A line takes 1 + 24 + 999 = 1024 of them, so after a session header of
    // about 180 bytes 48 lines fit, and the other 152 go to history_2.log.
    makeFile(dir.filePath("history_1.log"), 26214400 - 50000);
    startLog();
    const QString line(999, QLatin1Char('z'));
    for (int i = 0; i < 200; ++i)
        CLogFile::addNewMessageSafely(line);
    QTRY_COMPARE(currentLogFile(), dir.filePath("history_2.log"));
    stopLog();
    // The interval is static and outlives this log; the timer test that follows needs the short
    // one.
    CLogFile::sizeCheckIntervalMs = interval;
    QVERIFY(QFile(dir.filePath("history_1.log")).size() <= CLogFile::maxFileSize);
    // The file is left only when the next 1024-byte line does not fit, so less than that stays
    // unused.
    QVERIFY(QFile(dir.filePath("history_1.log")).size() > CLogFile::maxFileSize - 1100);
    // The rotation banner, then the lines that did not fit.
    QFile f(dir.filePath("history_2.log"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const qint64 lines = QString::fromUtf8(f.readAll()).count(line);
    QFile first(dir.filePath("history_1.log"));
    QVERIFY(first.open(QIODevice::ReadOnly));
    // Adding up both files shows that no line was lost or written twice at the change.
    QCOMPARE(QString::fromUtf8(first.readAll()).count(line) + lines, qint64(200));
}

void TestLogFile::outsideGrowthCaughtByTimer()
{
    setCount("0");
    startLog();
    // A file grown by someone else is still turned by the timer check.
    QVERIFY(QFile(dir.filePath("history_1.log")).resize(26214400));
    QTRY_COMPARE_WITH_TIMEOUT(currentLogFile(), dir.filePath("history_2.log"), 5000);
}

void TestLogFile::fullDiskDropsLinesThenResumes()
{
    if (::geteuid() != 0)
        QSKIP("Mounting a small file system needs root");
    const QString small = dir.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(small));
    QCOMPARE(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                         QStringLiteral("size=1m"), QStringLiteral("tmpfs"), small}),
             0);
    // Runs however the test ends. The log and the working directory both hold the mount in use, so
    // they are released first, and later tests find the usual directory again.
    const auto unmount = qScopeGuard([&]() {
        stopLog();
        QDir::setCurrent(dir.path());
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), small});
    });
    QVERIFY(QDir::setCurrent(small));
    const int retry = CLogFile::writeRetryMs;
    // Set before the log starts; the guard below puts the old value back, as it is shared by later
    // logs.
    CLogFile::writeRetryMs = 200;
    const auto restore = qScopeGuard([retry]() { CLogFile::writeRetryMs = retry; });
    startLog();
    // A fresh spy, so the lines of the start are not counted among the 3000.
    CQueuedSignalSpy written(CLogFile::getInstance(), &CLogFile::addLogSignal);

    // Every byte of the file system taken.
    QFile filler(QDir(small).filePath(QStringLiteral("filler")));
    // Unbuffered, so that a refused write shows in the return value at once.
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    // A write that falls short halves the chunk, from 65536 down to 1, so the last gaps are filled
    // too.
    for (qint64 chunk = 65536; chunk >= 1; chunk /= 2) {
        const QByteArray bytes(int(chunk), 'f');
        while (filler.write(bytes) == chunk) {
        }
    }
    // The space of a removed file is freed only once no handle is open on it.
    filler.close();
    QStorageInfo storage(small);
    storage.refresh();
    // Without a truly full file system the rest would prove nothing.
    QCOMPARE(storage.bytesAvailable(), qint64(0));

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const QString full = QStringLiteral("line while full ") + QString(200, QLatin1Char('f'));
    for (int i = 0; i < 3000; ++i)
        CLogFile::addNewMessageSafely(full);
    // The signal comes for refused lines as well, so it tells when the log has dealt with the
    // burst.
    QTRY_VERIFY_WITH_TIMEOUT(written.size() >= 3000, 20000);
    // No retry per line: 3,000 refused lines cost next to no system time.
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The microsecond part may be negative: from 1 s 900000 us to 2 s 100 us gives 1000000 -
    // 899900 = 100100 us. The figure is printed, not checked.
    const qint64 systemUs = (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000LL +
                            (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    qInfo() << "system time while full:" << systemUs << "us";

    QVERIFY(QFile::remove(QDir(small).filePath(QStringLiteral("filler"))));
    // Longer than the retry pause, so the next line falls due for a new attempt.
    QTest::qWait(CLogFile::writeRetryMs + 50);
    CLogFile::addNewMessageSafely(QStringLiteral("line after the space came back"));
    const QString logPath = QDir(small).filePath(QStringLiteral("history_1.log"));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&]() {
            // Opened anew at each poll to see what has reached the file by then.
            QFile f(logPath);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains("line after the space came back");
        }(),
        5000);
    QFile f(logPath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    // The lines that could not be written are counted in the file, not written late.
    QVERIFY2(text.contains(QStringLiteral("log lines were not written")), qPrintable(text.right(500)));
    // Some lines may still fit into space the log file already holds, so the bound is fewer than
    // 3000 and not zero.
    QVERIFY(text.count(full) < 3000);
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_log_file.moc"
