// The cost of a password check: root and unknown logins are checked against a dummy record that
// costs what a digest of the current iterations costs, when those change too (a test server
// lowers them; a check must never become cheaper than a real account's).
#include "common/password_digest.h"
#include "webapi/password_checks.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <algorithm>

namespace {

enum class ECheck { Root, UnknownLogin };

// Milliseconds from the call until the answer arrives in this thread; -1 when none came.
double checkMs(ECheck kind)
{
    QObject context;
    QEventLoop loop;
    double ms = -1;
    QElapsedTimer t;
    const auto answered = [&](bool) {
        ms = double(t.nsecsElapsed()) / 1e6;
        loop.quit();
    };
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    t.start();
    if (kind == ECheck::Root)
        PWCHECK::verifyKnown(true, QStringLiteral("pw"), 0, &context, answered);
    else
        PWCHECK::verify(QStringLiteral("pw"), QString(), 0, &context, answered);
    loop.exec();
    return ms;
}

// The fastest of three: what the check costs with the least interference from the machine.
double fastestCheckMs(ECheck kind)
{
    double best = checkMs(kind);
    for (int i = 0; i < 2; ++i)
        best = std::min(best, checkMs(kind));
    return best;
}

double digestMs(int iterations)
{
    PWD::pbkdf2Iterations = iterations;
    QElapsedTimer t;
    t.start();
    PWD::makeDigest(QStringLiteral("pw"));
    return double(t.nsecsElapsed()) / 1e6;
}

}  // namespace

class TestPasswordChecks : public QObject
{
    Q_OBJECT
private slots:
    void dummyFollowsIterations_data();
    void dummyFollowsIterations();
    void cleanupTestCase() { PWD::pbkdf2Iterations = 100000; }
};

void TestPasswordChecks::dummyFollowsIterations_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("root") << int(ECheck::Root);
    QTest::newRow("unknown login") << int(ECheck::UnknownLogin);
}

void TestPasswordChecks::dummyFollowsIterations()
{
    QFETCH(int, kind);
    const auto check = ECheck(kind);
    constexpr int cheap = 1000;
    constexpr int dear = 500000;
    const double dearDigest = std::min(digestMs(dear), digestMs(dear));

    // Checked first while digests are cheap, then while they are dear, then cheap again; the
    // first check after a change may remake the dummy record and is not timed.
    PWD::pbkdf2Iterations = cheap;
    QVERIFY(checkMs(check) >= 0);
    PWD::pbkdf2Iterations = dear;
    QVERIFY(checkMs(check) >= 0);
    const double dearCheck = fastestCheckMs(check);
    PWD::pbkdf2Iterations = cheap;
    QVERIFY(checkMs(check) >= 0);
    const double cheapCheck = fastestCheckMs(check);
    qInfo("digest of %d iterations %.1f ms; check at %d iterations %.1f ms, at %d %.1f ms", dear, dearDigest, dear,
          dearCheck, cheap, cheapCheck);
    // One digest of the current strength each: the two strengths are 500 times apart.
    QVERIFY2(dearCheck > dearDigest / 4, qPrintable(QString::number(dearCheck)));
    QVERIFY2(cheapCheck < dearDigest / 4, qPrintable(QString::number(cheapCheck)));
}

QTEST_MAIN(TestPasswordChecks)
#include "tst_password_checks.moc"
