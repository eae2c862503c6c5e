// Single instances stopped while other threads still call their static wrappers: a wrapper
// either reaches a live instance or reports it missing, never an object being deleted.
// The use-after-free this guards against shows under AddressSanitizer or ThreadSanitizer.
#include "common/console.h"
#include "common/log_file.h"
#include "db/requests/db_facade.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>

namespace {
constexpr int callerThreads = 4;

// Keeps the "not created yet" notes of the wrappers out of the test output.
std::atomic<int> swallowedNotes{0};
void quietHandler(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++swallowedNotes;
}

// Runs `call` in several threads without pause while the main thread makes and destroys the
// instance `rounds` times; each round waits until the callers have reached the live instance.
bool hammerWhileRecreated(int rounds, const std::function<void()> &create, const std::function<void()> &destroy,
                          const std::function<void()> &call)
{
    std::atomic<bool> stop{false};
    std::atomic<quint64> calls{0};
    QList<QThread *> threads;
    for (int i = 0; i < callerThreads; ++i) {
        threads << QThread::create([&]() {
            while (!stop.load(std::memory_order_relaxed)) {
                call();
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
        threads.last()->start();
    }
    bool progressed = true;
    for (int round = 0; round < rounds && progressed; ++round) {
        create();
        const quint64 before = calls.load();
        QElapsedTimer limit;
        limit.start();
        while (calls.load() < before + 4 * callerThreads && limit.elapsed() < 10000)
            QThread::yieldCurrentThread();
        progressed = calls.load() >= before + 4 * callerThreads;
        destroy();
    }
    stop = true;
    bool joined = true;
    for (QThread *t : threads) {
        joined = t->wait(10000) && joined;
        delete t;
    }
    return progressed && joined;
}
}  // namespace

class TestInstanceLifetime : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void consoleStoppedWhileLinesArrive();
    void logFileStoppedWhileLinesArrive();
    void dbFacadeStoppedWhileRequestsArrive();

private:
    QTemporaryDir dir;
    QString oldDir;
    QtMessageHandler oldHandler = nullptr;
};

void TestInstanceLifetime::initTestCase()
{
    QVERIFY(dir.isValid());
    oldDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    oldHandler = qInstallMessageHandler(quietHandler);
}

void TestInstanceLifetime::cleanupTestCase()
{
    qInstallMessageHandler(oldHandler);
    QDir::setCurrent(oldDir);
}

void TestInstanceLifetime::consoleStoppedWhileLinesArrive()
{
    // Level 20 lines pass the console's level test and are dropped without output.
    const CONS::SConsoleMsg msg{QStringLiteral("line from another thread"), 11, 20};
    QVERIFY(hammerWhileRecreated(
        300, []() { QVERIFY(CConsole::createInstance(nullptr)); }, []() { CConsole::deinitInstance(); },
        [&msg]() { CConsole::appendConsoleMsgSafely(msg); }));
    QVERIFY(!CConsole::getInstance());
}

void TestInstanceLifetime::logFileStoppedWhileLinesArrive()
{
    QThread *logThread = nullptr;
    const auto create = [&logThread]() {
        CLogFile *log = CLogFile::createInstance(nullptr);
        QVERIFY(log);
        logThread = new QThread();
        log->moveToThread(logThread);
        connect(logThread, &QThread::started, log, &CLogFile::start);
        logThread->start();
    };
    const auto destroy = [&logThread]() {
        CLogFile::deinitInstance();
        logThread->quit();
        QVERIFY(logThread->wait(10000));
        delete logThread;
        logThread = nullptr;
    };
    QVERIFY(hammerWhileRecreated(100, create, destroy,
                                 []() { CLogFile::addNewMessageSafely(QStringLiteral("written while stopping")); }));
    QVERIFY(!CLogFile::getInstance());
}

void TestInstanceLifetime::dbFacadeStoppedWhileRequestsArrive()
{
    // Without initialize() the facade has no request group: each request is refused with an
    // ERR line, which reads the facade's own state all the same.
    const DB_UNI::SDbRequstParams request(QPointer<QObject>(), QString(), Qt::QueuedConnection, 1, {}, {});
    std::atomic<int> accepted{0};
    QVERIFY(hammerWhileRecreated(
        300, []() { QVERIFY(CCustomDbHandler::createInstance(nullptr)); }, []() { CCustomDbHandler::deinitInstance(); },
        [&request, &accepted]() {
            if (CCustomDbHandler::makeSafeLoramacRequest(request))
                ++accepted;
        }));
    QCOMPARE(accepted.load(), 0);
    QVERIFY(!CCustomDbHandler::getInstance());
}

QTEST_GUILESS_MAIN(TestInstanceLifetime)
#include "tst_instance_lifetime.moc"
