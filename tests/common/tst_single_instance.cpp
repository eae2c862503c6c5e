// The single-instance pattern: shared texts, concurrent creators, creators that run out of time.
#include "common/console.h"
#include "common/single_instance.h"
#include "db/requests/network/server_info.h"
#include "../support/queued_signal_spy.h"

#include <QtTest>

#include <atomic>

namespace {
// A component whose start-up work never signals readiness.
class CNeverReady : public QObject
{
    Q_OBJECT
public:
    // Written in the component's thread and read in the test thread, hence atomic.
    std::atomic<bool> started{false};
signals:
    // Nothing emits this, so the creator's wait can end only by running out of time.
    void ready();
public slots:
    void threadStartedSlot() { started = true; }
    void threadStoppedSlot() {}
};
}  // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT
private slots:
    void texts();
    void creatorRunsOutOfTime();
    void concurrentCreatorsShareOneInstance();
    void recreatedAfterDestroy();
};

void TestSingleInstance::texts()
{
    QCOMPARE(threadStartTimeout(), 10000);
    QCOMPARE(QString::fromLatin1(invalidInvokeMethodMessage()), QStringLiteral("Invalid invoke method!"));
    QCOMPARE(notInitedMessage("CAllBsHandler"),
             QStringLiteral("CAllBsHandler handler is not inited! Internal error - send this message to Zelo Corvant!"));
}

void TestSingleInstance::creatorRunsOutOfTime()
{
    // The console must exist before the spy can connect to it, and the spy before the time-out is
    // reported.
    CConsole::createInstance(nullptr);
    CQueuedSignalSpy lines(CConsole::getInstance(), &CConsole::newConsoleMsgCmd);
    auto *component = new CNeverReady();
    QThread *thread = nullptr;
    QElapsedTimer timer;
    timer.start();
    // The number is handed over explicitly and expected again in the pattern, which ties the
    // reported line to the call.
    const int line = __LINE__ + 1;
    // thread is filled in by the call, even when it returns false after the 200 ms.
    const bool inTime = SINGLE::startInOwnThreadOrReport(component, thread, &CNeverReady::threadStartedSlot,
                                                         &CNeverReady::ready, 200, "static CNeverReady* create()", line);
    QVERIFY(!inTime);
    // The 10 ms of slack allow for timers that fire slightly early.
    QVERIFY(timer.elapsed() >= 190);
    // The time-out is reported under the creator's signature and line.
    QTRY_COMPARE(lines.size(), 1);
    const auto msg = lines.first().at(0).value<CONS::SConsoleMsg>();
    const QRegularExpression pattern(QStringLiteral(
        "^ERR  \\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\(static CNeverReady\\* create\\(\\):%1\\) - "
        "Таймаут ожидания исполнения метода$").arg(line));
    QVERIFY2(pattern.match(msg.text).hasMatch(), qPrintable(msg.text));
    QCOMPARE(msg.color, 4);
    QCOMPARE(msg.level, 0);
    // The component is kept and runs in its own thread all the same.
    QVERIFY(thread && thread->isRunning());
    // The slot runs in the other thread, so it is awaited instead of checked at once.
    QTRY_VERIFY(component->started.load());
    QCOMPARE(component->thread(), thread);
    // The order matters: the stop slot needs the running thread, stopThread then ends it and
    // clears the pointer, and only after that may the component be deleted from here.
    QVERIFY(SINGLE::invokeThreadStopped(component, false));
    SINGLE::stopThread(thread);
    QVERIFY(!thread);
    delete component;
    CConsole::deinitInstance();
}

void TestSingleInstance::concurrentCreatorsShareOneInstance()
{
    CConsole::createInstance(nullptr);
    // Each creator writes only its own element, and the elements are read after all the threads
    // have ended.
    std::atomic<CSecurityScanerHandler *> seen[4] = {};
    QList<QThread *> threads;
    for (int i = 0; i < 4; ++i) {
        threads << QThread::create([&seen, i]() { seen[i] = CSecurityScanerHandler::createInstance(nullptr); });
        threads.last()->start();
    }
    for (QThread *t : threads) {
        QVERIFY(t->wait(10000));
        delete t;
    }
    // Without this check four null pointers would also pass as one shared instance.
    QVERIFY(seen[0].load());
    for (int i = 1; i < 4; ++i)
        QCOMPARE(seen[i].load(), seen[0].load());
    QCOMPARE(CSecurityScanerHandler::getInstance(), seen[0].load());
    // Torn down in reverse order of creation; getInstance must give null afterwards and not a
    // dangling pointer.
    CSecurityScanerHandler::deinitInstance();
    QVERIFY(!CSecurityScanerHandler::getInstance());
    CConsole::deinitInstance();
}

void TestSingleInstance::recreatedAfterDestroy()
{
    CSecurityScanerHandler::deinitInstance();  // nothing to destroy: returns at once
    CSecurityScanerHandler *first = CSecurityScanerHandler::createInstance(nullptr);
    QThread *firstThread = first->thread();
    CSecurityScanerHandler::deinitInstance();
    // Creation must work again after a destroy, with the new instance living in a running thread
    // other than the caller's.
    CSecurityScanerHandler *second = CSecurityScanerHandler::createInstance(nullptr);
    QVERIFY(second);
    QVERIFY(second->thread() != QThread::currentThread());
    QVERIFY(second->thread()->isRunning());
    Q_UNUSED(firstThread);
    CSecurityScanerHandler::deinitInstance();
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
