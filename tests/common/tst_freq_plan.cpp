// Frequency plans: which files are registered, how lookups complete a plan, and reloads.
#include "common/console.h"
#include "common/freq_plan.h"
#include "../support/queued_signal_spy.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
// Exercises CFreqPlanHandler on .freq files written to a temporary directory that is also the
// working directory. init() clears those files before each test or data row, and cleanup()
// destroys the handler afterwards, so a test writes its files first and then creates a handler of
// its own. The handler has loaded its plans by the time createInstance() returns. The console
// lives through the whole run, because registration() reads the handler's messages from its
// signal.
const QList<int> eu = {868100000, 868300000, 868500000, 867100000, 867300000, 867500000, 867700000, 867900000};
// The first three channels equal those of eu, so only channels 4 to 8 tell the two plans apart.
const QList<int> other = {868100000, 868300000, 868500000, 868700000, 868900000, 869100000, 869300000, 869500000};

// Builds a query for getFreqPlan(): channels 1 to 3 stay as the constructor leaves them, for the
// lookup to fill. The list is indexed from 0, so f[3] is channel 4, and it needs eight entries.
CFullFreqPlan channels4to8(const QList<int> &f)
{
    CFullFreqPlan p;
    p.freq4 = f[3];
    p.freq5 = f[4];
    p.freq6 = f[5];
    p.freq7 = f[6];
    p.freq8 = f[7];
    return p;
}
}  // namespace

class TestFreqPlan : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void recordRules();
    void registration_data();
    void registration();
    void lookup();
    void reloadKeepsOrEmpties();
    void reloadsOnItsTimer();

private:
    // skip is an index from 0 and leaves out one key: 7 drops freq8, 0 drops freq1, and -1 drops
    // none.
    void writePlan(const QString &name, const QList<int> &freqs, int skip = -1);
    QStringList consoleTexts(CQueuedSignalSpy &spy) const;
    QTemporaryDir dir;
};

void TestFreqPlan::writePlan(const QString &name, const QList<int> &freqs, int skip)
{
    QFile f(dir.filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The freq1 in a foreign section comes first, so a reader that ignored sections could pick up
    // 5 as channel 1.
    f.write("[other]\nfreq1=5\n[freqPlan]\n");
    for (int i = 0; i < freqs.size(); ++i)
        if (i != skip)
            f.write(QStringLiteral("freq%1=%2\n").arg(i + 1).arg(freqs.at(i)).toUtf8());
}

QStringList TestFreqPlan::consoleTexts(CQueuedSignalSpy &spy) const
{
    QStringList texts;
    // Cuts off everything up to the first ") - ", so that only the message itself is compared. A
    // later ") - " stays in the text, and a line without one gives an empty string.
    for (const auto &args : spy)
        texts << args.at(0).value<CONS::SConsoleMsg>().text.section(") - ", 1);
    return texts;
}

void TestFreqPlan::initTestCase()
{
    QVERIFY(QDir::setCurrent(dir.path()));
    // Made before any handler, since registration() attaches its spy to this instance.
    CConsole::createInstance(nullptr);
}

void TestFreqPlan::cleanupTestCase()
{
    CConsole::deinitInstance();
}

void TestFreqPlan::init()
{
    QDir d(dir.path());
    // Directories are included because one row creates dir.freq, and case is ignored because
    // another creates FreqPlanTmp.freq. rmdir() removes only an empty directory, which is how
    // registration() makes it.
    for (const QString &f : d.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
        if (f.endsWith(".freq", Qt::CaseInsensitive))
            QFileInfo(d.filePath(f)).isDir() ? (void)d.rmdir(f) : (void)d.remove(f);
}

// Qt Test runs this after a failed test as well, so no handler or shortened interval reaches the
// next one.
void TestFreqPlan::cleanup()
{
    CFreqPlanHandler::deinitInstance();
    CFreqPlanHandler::reloadIntervalMs = 600000;
}

void TestFreqPlan::recordRules()
{
    CFullFreqPlan p;
    QCOMPARE(p.name, QString());
    QVERIFY(!p.isValid());
    // Zero is an accepted value for a channel, unlike the -1 that reset() puts in freq1.
    p.freq1 = p.freq2 = p.freq3 = 0;
    p.freq4 = p.freq5 = p.freq6 = p.freq7 = p.freq8 = 1;
    QVERIFY(p.isValid());
    // Channel n has bit n-1, and zero channels are left out: channels 4 to 8 give 8+16+32+64+128 =
    // 248, or 0xF8.
    QCOMPARE(p.channelMask(), 0xF8);
    CFullFreqPlan q = p;
    q.freq1 = 99;
    q.name = "other";
    // Equality ignores the name and freq1, here 0 against 99, but the change to freq8 below breaks
    // it.
    QVERIFY(p == q);
    q.freq8 = 2;
    QVERIFY(p != q);
    q.reset();
    QCOMPARE(q.freq1, -1);
    QCOMPARE(q.name, QStringLiteral("other"));
}

void TestFreqPlan::registration_data()
{
    // Each entry is "name:kind", where the kind selects what registration() writes: eu, eu-no8,
    // other or dir.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("registered");
    QTest::addColumn<QStringList>("lines");

    // Plans are registered under their full path, while the "Founded" lines carry the bare file
    // name.
    const QString d = dir.path() + "/";
    QTest::newRow("none") << QStringList{} << QStringList{}
                          << QStringList{"Prepare to reinitialize frequency plan files...",
                                         "Files with FrequencyPlan is not found"};
    QTest::newRow("only the temporary file") << QStringList{"freqPlanTmp.freq:eu"} << QStringList{}
                                             << QStringList{"Prepare to reinitialize frequency plan files...",
                                                            "Files with FrequencyPlan is not found"};
    // The temporary file is recognised by its exact spelling, so FreqPlanTmp.freq is registered
    // and freqPlanTmp.freq is passed over without a line.
    QTest::newRow("valid, zero channel, case of tmp name")
        << QStringList{"a.freq:eu", "FreqPlanTmp.freq:other", "freqPlanTmp.freq:eu"}
        << QStringList{d + "a.freq", d + "FreqPlanTmp.freq"}
        << QStringList{"Prepare to reinitialize frequency plan files...", "Founded valid frequency plan: a.freq",
                       "Founded valid frequency plan: FreqPlanTmp.freq"};
    // The expected order shows that files are taken by name without regard to case: a.freq,
    // B.freq, c.freq. Of two equal plans the earlier one stays, so c.freq is refused in favour of
    // B.freq.
    QTest::newRow("missing key and duplicate")
        << QStringList{"B.freq:eu", "a.freq:eu-no8", "c.freq:eu"} << QStringList{d + "B.freq"}
        << QStringList{"Prepare to reinitialize frequency plan files...",
                       "Detected invalid frequency plan[" + d + "a.freq]", "Founded INVALID frequency plan: a.freq",
                       "Founded valid frequency plan: B.freq",
                       "Detected equal frequency plans: cur[" + d + "c.freq], orig[" + d + "B.freq]",
                       "Founded INVALID frequency plan: c.freq"};
    QTest::newRow("none valid") << QStringList{"x.freq:eu-no8"} << QStringList{}
                                << QStringList{"Prepare to reinitialize frequency plan files...",
                                               "Detected invalid frequency plan[" + d + "x.freq]",
                                               "Founded INVALID frequency plan: x.freq",
                                               "Valid frequncy plan files is not found!"};
    QTest::newRow("directory is not read") << QStringList{"dir.freq:dir", "a.freq:eu"} << QStringList{d + "a.freq"}
                                           << QStringList{"Prepare to reinitialize frequency plan files...",
                                                          "Founded valid frequency plan: a.freq"};
}

void TestFreqPlan::registration()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, registered);
    QFETCH(QStringList, lines);

    for (const QString &spec : files) {
        const QString name = spec.section(':', 0, 0);
        const QString kind = spec.section(':', 1);
        if (kind == "dir")
            QVERIFY(QDir(dir.path()).mkdir(name));
        else if (kind == "eu")
            writePlan(name, eu);
        else if (kind == "other") {
            QList<int> zero = other;
            // Channel 3 is switched off, and the plan is still expected to be valid.
            zero[2] = 0;
            writePlan(name, zero);
        } else
            writePlan(name, eu, 7);
    }
    // Attached before the handler exists, because its messages are sent while it is being created.
    CQueuedSignalSpy spy(CConsole::getInstance(), &CConsole::newConsoleMsgCmd);
    CFreqPlanHandler *handler = CFreqPlanHandler::createInstance(nullptr);
    QCOMPARE(handler->reloadInterval(), 600000);
    // The lines arrive through the event loop, so the count is awaited before the exact texts are
    // compared.
    QTRY_COMPARE(consoleTexts(spy).size(), lines.size());
    QCOMPARE(consoleTexts(spy), lines);
    QStringList names;
    for (const CFullFreqPlan &p : handler->plans())
        names << p.name;
    QCOMPARE(names, registered);
}

void TestFreqPlan::lookup()
{
    writePlan("eu.freq", eu);
    CFreqPlanHandler *handler = CFreqPlanHandler::createInstance(nullptr);

    // Only channels 4 to 8 are given; a match fills in the name and the first three channels.
    CFullFreqPlan asked = channels4to8(eu);
    QVERIFY(handler->getFreqPlan(asked));
    QCOMPARE(asked.name, dir.filePath("eu.freq"));
    QCOMPARE(asked.freq1, eu[0]);
    QCOMPARE(asked.freq3, eu[2]);
    QCOMPARE(asked.freq8, eu[7]);

    // A failed lookup also changes its argument: the name is cleared and freq2 goes from 5 to -1,
    // while the channels asked for stay.
    CFullFreqPlan unknown = channels4to8(other);
    unknown.name = "kept?";
    unknown.freq2 = 5;
    QVERIFY(!handler->getFreqPlan(unknown));
    QCOMPARE(unknown.name, QString());
    QCOMPARE(unknown.freq2, -1);
    QCOMPARE(unknown.freq4, other[3]);

    CFullFreqPlan unset;
    QVERIFY(!handler->getFreqPlan(unset));
}

void TestFreqPlan::reloadKeepsOrEmpties()
{
    writePlan("eu.freq", eu);
    CFreqPlanHandler *handler = CFreqPlanHandler::createInstance(nullptr);
    QCOMPARE(handler->plans().size(), 1);

    // With no plan file left, a reload keeps the list it had.
    QVERIFY(QFile::remove(dir.filePath("eu.freq")));
    handler->reinitFreqPlanList();
    QCOMPARE(handler->plans().size(), 1);

    // Here a file exists but lacks freq1. Finding files with none of them valid empties the list,
    // unlike finding no file at all.
    writePlan("eu.freq", eu, 0);
    handler->reinitFreqPlanList();
    QCOMPARE(handler->plans().size(), 0);
}

void TestFreqPlan::reloadsOnItsTimer()
{
    // Set before the handler is created, so that its timer starts with the short interval.
    CFreqPlanHandler::reloadIntervalMs = 100;
    CFreqPlanHandler *handler = CFreqPlanHandler::createInstance(nullptr);
    // The list starts empty and nothing below calls reinitFreqPlanList(), so the plan can only
    // come from the timer.
    QCOMPARE(handler->plans().size(), 0);
    writePlan("eu.freq", eu);
    QTRY_COMPARE(handler->plans().size(), 1);
}

QTEST_GUILESS_MAIN(TestFreqPlan)
#include "tst_freq_plan.moc"
