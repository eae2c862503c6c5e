// The wait on disk-bound work: it outlasts any fixed deadline while the work moves, gives up once
// nothing moved for the stall limit, and stops at the ceiling however steadily the work moves.
#include "support/progress_wait.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace ZTEST;

class TestProgressWait : public QObject
{
    Q_OBJECT
private slots:
    void slowWorkThatMovesIsWaitedFor();
    void workThatStopsMovingIsGivenUp();
    void ceilingEndsAWaitThatKeepsMoving();
};

// Work that moves every 100 ms and ends after 1.5 s: ten times the stall limit.
void TestProgressWait::slowWorkThatMovesIsWaitedFor()
{
    QElapsedTimer work;
    work.start();
    const SProgressOutcome outcome = waitWhileProgressing([&] { return work.elapsed() >= 1500; },
                                                          [&] { return QString::number(work.elapsed() / 100); },
                                                          {150, 10000, 20});
    QVERIFY2(outcome.done, qPrintable(outcome.verdict()));
    QVERIFY(!outcome.stalled);
    QVERIFY(outcome.elapsedMs >= 1500);
    QVERIFY(outcome.moves >= 5);
}

// Work that moves for 300 ms and then no more.
void TestProgressWait::workThatStopsMovingIsGivenUp()
{
    QElapsedTimer work;
    work.start();
    const SProgressOutcome outcome = waitWhileProgressing(
        [] { return false; }, [&] { return QString::number(qMin<qint64>(work.elapsed(), 300) / 100); },
        {500, 60000, 20});
    QVERIFY(!outcome.done);
    QVERIFY(outcome.stalled);
    QVERIFY2(outcome.elapsedMs >= 800 && outcome.elapsedMs < 30000, qPrintable(outcome.verdict()));
    QVERIFY(outcome.longestQuietMs >= 500);
    QCOMPARE(outcome.lastProgress, QStringLiteral("3"));
    QVERIFY(outcome.verdict().startsWith(QStringLiteral("nothing moved")));
}

void TestProgressWait::ceilingEndsAWaitThatKeepsMoving()
{
    QElapsedTimer work;
    work.start();
    const SProgressOutcome outcome = waitWhileProgressing(
        [] { return false; }, [&] { return QString::number(work.elapsed() / 50); }, {400, 1000, 20});
    QVERIFY(!outcome.done);
    QVERIFY(!outcome.stalled);
    QVERIFY2(outcome.elapsedMs >= 1000 && outcome.elapsedMs < 30000, qPrintable(outcome.verdict()));
}

QTEST_MAIN(TestProgressWait)
#include "tst_progress_wait.moc"
