// Log file: clean-up of the working directory at start, continuation, rotation.
#include "app/log_file.h"
#include "../support/queued_signal_spy.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {
// One byte is written and resize() does the rest, so a file of 26214400 bytes costs no more to
// make than one of 10. Opening with WriteOnly empties a file that is already there, so a second
// call for the same name sets a new size. A failed QVERIFY marks the test as failed but returns
// only from this helper; the caller goes on.
void makeFile(const QString &path, qint64 size = 10)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
    QVERIFY(f.resize(size));
}

// The log's current file, read in the log's own thread, which opens and rotates it.
QString currentLogFile()
{
    CLogFile *log = CLogFile::getInstance();
    if (!log)
        return QString();
    // A blocking queued call to the caller's own thread would wait for itself for ever, so in that
    // case the name is read directly.
    if (log->thread() == QThread::currentThread())
        return log->currentFileName();
    QString name;
    // The lambda may write to the local name by reference because the blocking call returns only
    // after it has run.
    QMetaObject::invokeMethod(log, [log, &name]() { name = log->currentFileName(); }, Qt::BlockingQueuedConnection);
    return name;
}
}  // namespace

// init() empties the directory of logs and writes default settings, startLog() runs a new log
// object in a thread of its own, and cleanup() stops it even when a check has failed halfway.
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

private:
    void setCount(const QString &count);
    void startLog();
    void stopLog();
    QStringList logFiles() const;

    QTemporaryDir dir;
    QThread *thread = nullptr;
    // Number of settings files written so far; setCount() makes its first line that many x long,
    // so no two files have the same content.
    int writes = 0;
};

void TestLogFile::initTestCase()
{
    // The log works with names relative to the current directory, such as ./history_5.log, so this
    // must come before any log starts.
    QVERIFY(QDir::setCurrent(dir.path()));
    // Set before the first log object exists; the rotation test waits at most 5 seconds for a size
    // check.
    CLogFile::sizeCheckIntervalMs = 100;
}

void TestLogFile::init()
{
    for (const QString &f : QDir(dir.path()).entryList({"*.log"}, QDir::Files))
        QVERIFY(QFile::remove(dir.filePath(f)));
    // A null string leaves the key out, so a test that sets no count gets the log's default.
    setCount(QString());
}

void TestLogFile::cleanup()
{
    stopLog();
}

void TestLogFile::setCount(const QString &count)
{
    QFile f(dir.filePath("settings.conf"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("; %1\n[console]\n").arg(QString(++writes, 'x')).toUtf8());
    // Null and empty differ here: null writes no key, while "3" gives the line maxLogFilesCnt=3 in
    // the console group.
    if (!count.isNull())
        f.write(("maxLogFilesCnt=" + count + "\n").toUtf8());
}

void TestLogFile::startLog()
{
    CLogFile *log = CLogFile::createInstance(nullptr);
    thread = new QThread();
    log->moveToThread(thread);
    // The log has already moved to the new thread, so start() runs there and not in the test's
    // thread.
    connect(thread, &QThread::started, log, &CLogFile::start);
    // The spy has to exist before the thread starts, otherwise the first header line could be
    // missed and the count of 2 never reached.
    CQueuedSignalSpy written(log, &CLogFile::addLogSignal);
    thread->start();
    // The session header is the second written line.
    QTRY_COMPARE(written.size(), 2);
}

void TestLogFile::stopLog()
{
    // The log is taken down while its thread still has a running event loop; after quit() nothing
    // queued to it would be delivered.
    CLogFile::deinitInstance();
    if (thread) {
        thread->quit();
        // Destroying a QThread that still runs ends the program, so the delete has to wait for
        // this.
        thread->wait();
        delete thread;
        // A test may stop the log itself; the null pointer lets the later call from cleanup() skip
        // the thread.
        thread = nullptr;
    }
}

QStringList TestLogFile::logFiles() const
{
    // The order is that of text, so history_10.log would come before history_2.log; the expected
    // lists hold as long as the numbers have one digit.
    return QDir(dir.path()).entryList({"*.log"}, QDir::Files, QDir::Name);
}

void TestLogFile::cleanUpAtStart_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<qint64>("lastSize");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<QString>("current");

    const QStringList five = {"history_1.log", "history_2.log", "history_3.log", "history_4.log", "history_5.log"};
    QTest::newRow("five, default count") << five << qint64(10) << QString()
                                         << QStringList{"history_4.log", "history_5.log"} << "./history_5.log";
    // 26214401 is 25 * 1024 * 1024 + 1, one byte over the limit, so number 6 is opened. The new
    // file counts among the two kept, which leaves 5 and 6.
    QTest::newRow("five, last too big") << five << qint64(26214401) << QString()
                                        << QStringList{"history_5.log", "history_6.log"} << "./history_6.log";
    QTest::newRow("last exactly at the limit") << five << qint64(26214400) << QString()
                                               << QStringList{"history_4.log", "history_5.log"} << "./history_5.log";
    // Two files are the least that a clean-up leaves, even when the setting asks for one.
    QTest::newRow("count 1 keeps 2") << five << qint64(10) << "1"
                                     << QStringList{"history_4.log", "history_5.log"} << "./history_5.log";
    QTest::newRow("count 3") << five << qint64(10) << "3"
                             << QStringList{"history_3.log", "history_4.log", "history_5.log"} << "./history_5.log";
    // Zero, a negative count and 1001 all switch the clean-up off.
    QTest::newRow("count 0 keeps all") << five << qint64(10) << "0" << five << "./history_5.log";
    QTest::newRow("count 1001 keeps all") << five << qint64(10) << "1001" << five << "./history_5.log";
    QTest::newRow("negative count keeps all") << five << qint64(10) << "-3" << five << "./history_5.log";
    QTest::newRow("names that do not fit")
        << QStringList{"history.log", "notes.log", "history_0.log", "history_x.log", "a_b_c.log", "other_7.log"}
        << qint64(-1) << QString() << QStringList{"history_7.log", "other_7.log"} << "./history_7.log";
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
    // A negative size leaves every file at the 10 bytes makeFile() gives by default.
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
    stopLog();
    QFile f(dir.filePath("history_1.log"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    // Line breaks stand before the lines, not after them: the split gives an empty first part, two
    // header lines and the message.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), QString());
    const QRegularExpression stamped("^\\[\\d\\d-[A-Z][a-z]{2}-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\](.*)$");
    QCOMPARE(stamped.match(lines.at(1)).captured(1), QString(65, '*'));
    QCOMPARE(stamped.match(lines.at(2)).captured(1),
             QStringLiteral("**                      New session                            **"));
    QCOMPARE(stamped.match(lines.at(3)).captured(1), QStringLiteral("hello"));
}

void TestLogFile::rotatesAtLimitAndSkipsExistingNumbers()
{
    // With the clean-up off, all three files are still there for the last check.
    setCount("0");
    // A file of exactly the limit is still continued at start, so number 1 is the current file
    // first.
    makeFile(dir.filePath("history_1.log"), 26214400);
    startLog();
    QCOMPARE(currentLogFile(), QStringLiteral("./history_1.log"));
    // Made after the start, so the log cannot have counted it then; the rotation itself has to
    // find number 2 taken.
    makeFile(dir.filePath("history_2.log"));
    // The size check rotates a file of exactly the limit, past the number already taken.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("history_3.log")), 5000);
    // After a rotation the name is a full path, unlike the relative one found at start.
    QTRY_COMPARE(currentLogFile(), dir.filePath("history_3.log"));
    // The line of stars takes at most 90 bytes with its stamp and line break, so more than 100
    // means the next line has begun.
    QTRY_VERIFY(QFile(dir.filePath("history_3.log")).size() > 100);
    stopLog();
    QFile f(dir.filePath("history_3.log"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(f.readAll());
    QVERIFY(content.contains("]" + QString(65, '*')));
    QVERIFY(QRegularExpression("\\]\\*\\* New log file started \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\], old server session "
                               "started \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \\*\\*$")
                .match(content)
                .hasMatch());
    QCOMPARE(logFiles(), QStringList({"history_1.log", "history_2.log", "history_3.log"}));
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_log_file.moc"
