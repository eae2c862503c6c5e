// Answers given elsewhere while a worker runs the request (from the server's copy, or a user's
// request answered by default after waiting): each request is answered once, and the answer of
// another request with the same receiver, method and arguments still goes out.
#include "db_test_support.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>

using namespace DB_UNI;

namespace {

// Any kind: the framework runs what its worker is given.
constexpr int lookupKind = 18;

// Takes nothing along; keeps what a worker hands back.
class CRecordingSource : public CDbRequestSource
{
public:
    bool takeWaitingRequest(bool (*)(const SDbRequstParams &), SDbRequstParams &, qint64) override { return false; }
    int waitingRequests() override { return 0; }
    QList<SDbRequstParams> returnRequests(const QList<SDbRequstParams> &requests) override
    {
        returned += requests;
        return {};
    }
    QList<SDbRequstParams> returned;
};

}  // namespace

// Answers "copy:<label>" when the answer is given elsewhere and "own:<label>" for the run's own;
// `ran` keeps the first extra argument of each answer.
class CAnswerLog : public QObject
{
    Q_OBJECT
public:
    QStringList answers;
    QList<int> ranLabels;

public slots:
    void done(QString what, QVariantList) { answers.append(what); }
    void ran(bool, QVariantList extra) { ranLabels.append(extra.value(0).toInt()); }
};

// Keeps the identity of every request it runs; the first run of the request labelled loseFirstRun
// loses its connection under it.
class CIdentityWorker : public CDbAbstractConnectionRoutine
{
    Q_OBJECT
public:
    static constexpr int loseFirstRun = 1;
    // Guards runs; written by the worker's thread, read by the test's.
    static QMutex mutex;
    static QList<QPair<int, quint64>> runs;  // the label (first extra argument) and identity of each run

    CIdentityWorker(int aliveTimeout, const SDbTestConfig &config)
        : CDbAbstractConnectionRoutine(aliveTimeout), config(config)
    {
    }
    void start() { threadStartedSlot(); }

protected:
    CDbAbstractConnection *createConnection() override { return new CTestDbConnection(config, this); }
    void processRequest(const SDbRequstParams &request) override
    {
        const int label = request.extraArgs.value(0).toInt();
        bool first = false;
        {
            QMutexLocker locker(&mutex);
            first = std::none_of(runs.cbegin(), runs.cend(), [label](const auto &r) { return r.first == label; });
            runs.append({label, request.id});
        }
        if (label == loseFirstRun && first) {
            returnToQueue({request});
            return;
        }
        if (answerGoesOut(request.id))
            QMetaObject::invokeMethod(request.receiver.data(), "ran", Qt::QueuedConnection, Q_ARG(bool, true),
                                      Q_ARG(QVariantList, request.extraArgs));
    }
    void processLogMessage(const QString &, int) override {}

private:
    SDbTestConfig config;
};

QMutex CIdentityWorker::mutex;
QList<QPair<int, quint64>> CIdentityWorker::runs;

class CIdentityPool : public CDbAbstractGroupConnectionHandler
{
    Q_OBJECT
public:
    CIdentityPool(const SDbTestConfig &config)
        : CDbAbstractGroupConnectionHandler(SDbGroupConnectionInfo{0, 1, 1, 20000}), config(config)
    {
    }

protected:
    CDbAbstractConnectionRoutine *createConnectionObject(int aliveTimeout) override
    {
        // As the server's pool does: a worker in a thread of its own, returned once it is ready.
        auto *thread = new QThread(this);
        auto *worker = new CIdentityWorker(aliveTimeout, config);
        worker->moveToThread(thread);
        QSemaphore ready;
        const auto readyConn = connect(worker, &CDbAbstractConnectionRoutine::ready, worker,
                                       [&ready]() { ready.release(); }, Qt::DirectConnection);
        connect(thread, &QThread::started, worker, [worker]() { worker->start(); });
        thread->start();
        ready.acquire();
        disconnect(readyConn);
        return worker;
    }
    bool verifRequestParams(const SDbRequstParams &, QString &) override { return true; }
    void processLogMessage(const QString &, int) override {}

private:
    SDbTestConfig config;
};

// Runs each request as the next step of its script says.
class CScriptedWorker : public CDbAbstractConnectionRoutine
{
    Q_OBJECT
public:
    enum EStep {
        Answer,          // answered by its run
        TakenNoAnswer,   // answered elsewhere; its run gives no answer
        TakenAnswered,   // answered elsewhere; its run answers after that
        TakenHeld,       // answered elsewhere; its run's answer is held past the run
        TakenLost,       // answered elsewhere; its connection is lost under the run
        Lost,            // its connection is lost under the run
    };
    struct SStep
    {
        QString label;
        EStep step;
    };

    CScriptedWorker(const SDbTestConfig &config) : CDbAbstractConnectionRoutine(60000), config(config) {}
    void start() { threadStartedSlot(); }

    QList<SStep> script;
    QString failure;  // a step that could not be done as the script says

    // Delivers the answers held past their runs.
    void deliverHeld()
    {
        const QList<QPair<SDbRequstParams, QString>> now = held;
        held.clear();
        for (const auto &h : now)
            answer(h.first, h.second);
    }

protected:
    CDbAbstractConnection *createConnection() override { return new CTestDbConnection(config, this); }
    void processRequest(const SDbRequstParams &request) override
    {
        if (script.isEmpty()) {
            failure = QStringLiteral("no step left");
            return;
        }
        const SStep s = script.takeFirst();
        const QString own = QStringLiteral("own:") + s.label;
        switch (s.step) {
        case Answer:
            answer(request, own);
            break;
        case TakenNoAnswer:
            takeOver(s.label);
            break;
        case TakenAnswered:
            takeOver(s.label);
            answer(request, own);
            break;
        case TakenHeld:
            takeOver(s.label);
            held.append({request, own});
            break;
        case TakenLost:
            takeOver(s.label);
            returnToQueue({request});
            break;
        case Lost:
            returnToQueue({request});
            break;
        }
    }
    void processLogMessage(const QString &, int) override {}

private:
    // What the pool's watch does for a request that waits for a silent database.
    void takeOver(const QString &label)
    {
        SDbRequstParams running;
        if (!currentRequest(running) ||
            !answerTakenOver(running, [&] { return post(running, QStringLiteral("copy:") + label); }))
            failure = QStringLiteral("no request to take over for ") + label;
    }
    void answer(const SDbRequstParams &request, const QString &what)
    {
        if (answerGoesOut(request.id))
            post(request, what);
    }
    bool holdsAnswerOf(quint64 requestId) const override
    {
        return std::any_of(held.cbegin(), held.cend(), [requestId](const auto &h) { return h.first.id == requestId; });
    }
    static bool post(const SDbRequstParams &request, const QString &what)
    {
        return QMetaObject::invokeMethod(request.receiver.data(), "done", Qt::DirectConnection, Q_ARG(QString, what),
                                         Q_ARG(QVariantList, request.extraArgs));
    }

    SDbTestConfig config;
    QList<QPair<SDbRequstParams, QString>> held;
};

Q_DECLARE_METATYPE(CScriptedWorker::SStep)

class TestAnswerTakeOver : public QObject
{
    Q_OBJECT
private slots:
    void answeredOnceEach_data();
    void answeredOnceEach();
    void poolGivesEachRequestItsIdentity();

private:
    static SDbTestConfig sqlite(const QTemporaryDir &dir);
};

SDbTestConfig TestAnswerTakeOver::sqlite(const QTemporaryDir &dir)
{
    static int made = 0;
    SDbTestConfig config;
    config.settings.type = DbType_SQLITE;
    config.settings.databaseName = dir.filePath(QStringLiteral("take-over.db"));
    config.settings.connectionName = QStringLiteral("take-over-%1").arg(++made);
    return config;
}

void TestAnswerTakeOver::answeredOnceEach_data()
{
    using S = CScriptedWorker;
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QList<S::SStep>>("script");
    // The answers in their order, and the labels of the requests handed back to run again.
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("returned");

    const QVariantList lookup{QStringLiteral("0102030405060708"), 7};
    // A request without arguments: every one of its kind looks the same (class C's device check).
    const QVariantList none;
    for (const auto &[name, args] : {std::pair{"arguments", lookup}, std::pair{"no arguments", none}}) {
        QTest::addRow("%s: the next one answered after an own answer that never came", name)
            << args << QList<S::SStep>{{"a", S::TakenNoAnswer}, {"b", S::Answer}}
            << QStringList{"copy:a", "own:b"} << QStringList{};
        QTest::addRow("%s: own answer dropped, the next one's goes out", name)
            << args << QList<S::SStep>{{"a", S::TakenAnswered}, {"b", S::Answer}}
            << QStringList{"copy:a", "own:b"} << QStringList{};
        QTest::addRow("%s: an own answer held past the run is dropped, not the next one's", name)
            << args << QList<S::SStep>{{"a", S::TakenHeld}, {"b", S::Answer}}
            << QStringList{"copy:a", "own:b"} << QStringList{};
        QTest::addRow("%s: taken over and lost with its connection: not run again", name)
            << args << QList<S::SStep>{{"a", S::TakenLost}, {"b", S::Lost}}
            << QStringList{"copy:a"} << QStringList{"b"};
    }
}

void TestAnswerTakeOver::answeredOnceEach()
{
    QFETCH(QVariantList, args);
    QFETCH(QList<CScriptedWorker::SStep>, script);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, returned);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    CRecordingSource source;
    auto *worker = new CScriptedWorker(sqlite(dir));
    worker->setRequestSource(&source);
    worker->start();
    QCOMPARE(worker->getConnectionState(), DbState_connected);
    worker->script = script;

    CAnswerLog log;
    // The same receiver, method and arguments for every request, each with an identity of its
    // own as its pool gives it.
    QHash<quint64, QString> labels;
    for (const CScriptedWorker::SStep &s : std::as_const(script)) {
        SDbRequstParams request(&log, QStringLiteral("done"), Qt::DirectConnection, lookupKind, args, {});
        request.id = SDbRequstParams::newId();
        labels.insert(request.id, s.label);
        worker->makeRequest(request);
    }
    worker->deliverHeld();
    QVERIFY2(worker->failure.isEmpty(), qPrintable(worker->failure));
    QCOMPARE(log.answers, answers);
    QStringList back;
    for (const SDbRequstParams &r : std::as_const(source.returned))
        back.append(labels.value(r.id, QStringLiteral("?")));
    QCOMPARE(back, returned);
    // Every request is done: nothing of them is kept.
    QCOMPARE(worker->answersTakenOver(), 0);
    CDbAbstractConnectionRoutine::destroyHandler(worker);
}

// Two requests alike but for their first extra argument; the first loses its connection on its
// first run, runs again once the connection is back and is answered then, with the identity the
// pool gave it.
void TestAnswerTakeOver::poolGivesEachRequestItsIdentity()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int restartMs = CDbAbstractConnection::restartIntervalMs;
    CDbAbstractConnection::restartIntervalMs = 50;
    const auto restore = qScopeGuard([restartMs] { CDbAbstractConnection::restartIntervalMs = restartMs; });
    auto *pool = new CIdentityPool(sqlite(dir));
    pool->threadStartedSlot();
    CAnswerLog log;
    const QVariantList args{QStringLiteral("0102030405060708")};
    for (int label : {CIdentityWorker::loseFirstRun, 2})
        QVERIFY(pool->makeRequest(
            SDbRequstParams(&log, QStringLiteral("ran"), Qt::QueuedConnection, lookupKind, args, {label})));
    QTRY_COMPARE(log.ranLabels, (QList<int>{CIdentityWorker::loseFirstRun, 2}));
    CDbAbstractGroupConnectionHandler::destroyHandler(pool);
    QList<QPair<int, quint64>> runs;
    {
        QMutexLocker locker(&CIdentityWorker::mutex);
        runs = CIdentityWorker::runs;
    }
    QCOMPARE(runs.size(), 3);
    QCOMPARE(runs.at(0).first, CIdentityWorker::loseFirstRun);
    QCOMPARE(runs.at(1).first, CIdentityWorker::loseFirstRun);
    QCOMPARE(runs.at(2).first, 2);
    QVERIFY(runs.at(0).second != 0);
    QCOMPARE(runs.at(1).second, runs.at(0).second);
    QVERIFY(runs.at(2).second != 0 && runs.at(2).second != runs.at(0).second);
}

QTEST_GUILESS_MAIN(TestAnswerTakeOver)
#include "tst_answer_take_over.moc"
