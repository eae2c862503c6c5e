// Console levels: what reaches the screen and users, what reaches the log file, and the
// periodic re-read of both levels.
#include "common/console.h"
#include "common/settings.h"
#include "../support/queued_signal_spy.h"

#include <QTemporaryDir>
#include <QtTest>

// Runs one CConsole instance against a settings file that the tests rewrite in a temporary working
// directory, and watches the two signals it emits. writeLevels() writes both levels and reload()
// makes the console read them before it returns. levels() then sends one line and a marker and
// counts what arrives on each signal. The instance from initTestCase() is shared by the tests and
// lives in another thread, so results come back queued and are waited for.
class TestConsole : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void levels_data();
    void levels();
    void levelsAreReRead();
    void ansiColours_data();
    void ansiColours();

private:
    // A null argument leaves its key out of the file, which is how the "defaults" rows reach the
    // console's built-in levels.
    void writeLevels(const QString &maxMsg, const QString &maxLog);
    void reload();
    QTemporaryDir dir;
    CConsole *console = nullptr;
    // Never reset, so each file is one padding character longer than the one before.
    int writes = 0;
};

void TestConsole::writeLevels(const QString &maxMsg, const QString &maxLog)
{
    QFile f(dir.filePath("settings.conf"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The padding changes the size at every write, so the re-read never misses a change.
    f.write(QStringLiteral("; %1\n[console]\n").arg(QString(++writes, 'x')).toUtf8());
    if (!maxMsg.isNull())
        f.write(("maxMsgLevel=" + maxMsg + "\n").toUtf8());
    if (!maxLog.isNull())
        f.write(("maxLogMsgLevel=" + maxLog + "\n").toUtf8());
}

void TestConsole::reload()
{
    // The blocking call returns only after the slot has run in the console's thread, so the new
    // levels apply to the next line sent. It would deadlock if the console lived in the calling
    // thread, which initTestCase() rules out.
    QVERIFY(QMetaObject::invokeMethod(console, "onReloadSettings", Qt::BlockingQueuedConnection));
}

void TestConsole::initTestCase()
{
    // createInstance() is given no path, so the working directory has to be in place, with a
    // settings file in it, before the console is made.
    QVERIFY(QDir::setCurrent(dir.path()));
    writeLevels(QString(), QString());
    // Short enough for several re-reads within the 3000 ms that levelsAreReRead() waits.
    CConsole::reloadIntervalMs = 200;
    console = CConsole::createInstance(nullptr);
    QVERIFY(console);
    QCOMPARE(CConsole::createInstance(nullptr), console);
    QVERIFY(console->thread() != QThread::currentThread());
}

void TestConsole::cleanupTestCase()
{
    CConsole::deinitInstance();
    QVERIFY(!CConsole::getInstance());
}

void TestConsole::levels_data()
{
    QTest::addColumn<QString>("maxMsg");
    QTest::addColumn<QString>("maxLog");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("logged");

    QTest::newRow("defaults, error") << QString() << QString() << 0 << true << true;
    QTest::newRow("defaults, traffic") << QString() << QString() << 1 << true << true;
    QTest::newRow("defaults, info") << QString() << QString() << 4 << true << true;
    QTest::newRow("defaults, debug") << QString() << QString() << 20 << false << false;
    QTest::newRow("equal to console level") << "3" << "20" << 3 << true << true;
    QTest::newRow("one above console level") << "3" << "20" << 4 << false << false;
    // The two limits differ here: 20 <= 20 reaches the screen, but 20 > 4 keeps the line out of
    // the log.
    QTest::newRow("debug shown, not logged") << "20" << "4" << 20 << true << false;
    // The log level alone would let this line through (3 <= 20), but a line stopped by the console
    // level (3 > 2) is not logged either.
    QTest::newRow("log level above console level") << "2" << "20" << 3 << false << false;
    QTest::newRow("non-number means 0") << "abc" << "4" << 1 << false << false;
    QTest::newRow("non-number means 0, level 0") << "abc" << "4" << 0 << true << true;
}

void TestConsole::levels()
{
    QFETCH(QString, maxMsg);
    QFETCH(QString, maxLog);
    QFETCH(int, level);
    QFETCH(bool, shown);
    QFETCH(bool, logged);

    writeLevels(maxMsg, maxLog);
    reload();
    CQueuedSignalSpy shownSpy(console, &CConsole::newConsoleMsgCmd);
    CQueuedSignalSpy loggedSpy(console, &CConsole::newLogMsg);
    CConsole::appendConsoleMsgSafely(CONS::SConsoleMsg{QStringLiteral("line"), 2, level});
    // A marker that always passes shows that the line above has been handled.
    CConsole::appendConsoleMsgSafely(CONS::SConsoleMsg{QStringLiteral("marker"), 15, -1});
    QTRY_VERIFY(!shownSpy.isEmpty() && shownSpy.last().at(0).value<CONS::SConsoleMsg>().text == "marker");
    // The marker accounts for one entry, so a shown line makes two and a suppressed one leaves
    // one.
    QCOMPARE(shownSpy.size(), shown ? 2 : 1);
    if (shown) {
        const auto msg = shownSpy.first().at(0).value<CONS::SConsoleMsg>();
        QCOMPARE(msg.text, QStringLiteral("line"));
        QCOMPARE(msg.color, 2);
        QCOMPARE(msg.level, level);
    }
    QTRY_COMPARE(loggedSpy.size(), logged ? 2 : 1);
    if (logged)
        QCOMPARE(loggedSpy.first().at(0).toString(), QStringLiteral("line"));
}

void TestConsole::levelsAreReRead()
{
    // Starts from 4 and 4 so that the next write changes both levels, one up and one down.
    writeLevels("4", "4");
    reload();
    QCOMPARE(console->consoleLevel(), 4);
    writeLevels("20", "1");
    // No explicit reload: the timer picks the change up.
    QTRY_COMPARE_WITH_TIMEOUT(console->consoleLevel(), 20, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(console->logLevel(), 1, 3000);
    const CONS::SConsoleMsg plain;
    QCOMPARE(plain.color, 15);
    QCOMPARE(plain.level, 20);
}

void TestConsole::ansiColours_data()
{
    QTest::addColumn<int>("attribute");
    QTest::addColumn<QByteArray>("sequence");
    QTest::newRow("black") << 0 << QByteArray("\x1b[30m");
    // The attribute has blue in bit 1 and red in bit 4, while ANSI has them the other way round,
    // so 1 gives 34 and 4 gives 31. Adding 8 selects the bright range from 90: 11 is 8+2+1, which
    // becomes 90+2+4 = 96.
    QTest::newRow("blue") << 1 << QByteArray("\x1b[34m");
    QTest::newRow("green") << 2 << QByteArray("\x1b[32m");
    QTest::newRow("red") << 4 << QByteArray("\x1b[31m");
    QTest::newRow("purple") << 5 << QByteArray("\x1b[35m");
    QTest::newRow("cyan") << 11 << QByteArray("\x1b[96m");
    QTest::newRow("yellow") << 14 << QByteArray("\x1b[93m");
    QTest::newRow("white") << 15 << QByteArray("\x1b[97m");
}

void TestConsole::ansiColours()
{
    QFETCH(int, attribute);
    QFETCH(QByteArray, sequence);
    QCOMPARE(CConsole::ansiColor(attribute), sequence);
    QCOMPARE(CConsole::ansiReset(), QByteArray("\x1b[0m"));
}

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
