#include "../handler_fixture.h"

#include "db/requests/request_types.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/schema/custom_db_connection.h"
#include "../../../support/queued_signal_spy.h"

#include <QElapsedTimer>
#include <QSignalSpy>

using namespace ZTEST;

class CFrameReceiver : public QObject
{
    Q_OBJECT
public:
    QList<QVariantList> answers;
public slots:
    void fullResult(bool isValid, uint32_t value, QVariantList extra) { answers.append(QVariantList{isValid, value, extra}); }
    void ackResult(bool value, QVariantList extra) { answers.append(QVariantList{value, extra}); }
};

class TestRequestHandlerFrame : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void fullAnswer_data() { addBackendRows(); }
    void fullAnswer();
    void ackAnswer_data() { addBackendRows(); }
    void ackAnswer();
    void dialect_data() { addBackendRows(); }
    void dialect();
    void failedStatement_data() { addBackendRows(); }
    void failedStatement();

private:
    DB_UNI::SDbRequstParams request(QObject *receiver, const char *method, const QVariantList &extra) const
    {
        return DB_UNI::SDbRequstParams(receiver, QString::fromLatin1(method), Qt::QueuedConnection,
                                       DB_UNI::DbReq_getUniqueDeviceAddresOtaa, {}, extra);
    }

    CHandlerBackend fixture;
    const QVariantList extra{7, QStringLiteral("abc"), QByteArray("\x00\xff", 2), QVariantList{1.5, true}};
};

void TestRequestHandlerFrame::initTestCase()
{
    QVERIFY(setUpEnvironment());
}

void TestRequestHandlerFrame::init()
{
    resetEnvironment();
}

void TestRequestHandlerFrame::cleanupTestCase()
{
    tearDownEnvironment();
}

void TestRequestHandlerFrame::fullAnswer()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    CFrameReceiver receiver;

    inWorker(worker, [&] {
        worker->answerFull(request(&receiver, "fullResult", extra), Q_ARG(bool, true), Q_ARG(uint32_t, 0x020000FFu));
    });
    QTRY_COMPARE(receiver.answers.size(), 1);
    QCOMPARE(receiver.answers.at(0), (QVariantList{true, 0x020000FFu, QVariant(extra)}));

    // A slot of that name and those types does not exist: logged at criteria 2, nothing retried.
    inWorker(worker, [&] {
        worker->answerFull(request(&receiver, "noSuchSlot", extra), Q_ARG(bool, true), Q_ARG(uint32_t, 1u));
        worker->answerFull(request(&receiver, "ackResult", extra), Q_ARG(bool, true), Q_ARG(uint32_t, 1u));
    });
    QTRY_COMPARE(collector.matching(QStringLiteral("Invalid invoke method!")).size(), 2);
    for (const QString &line : collector.matching(QStringLiteral("Invalid invoke method!")))
        QVERIFY2(line.startsWith(QStringLiteral("ERR: [")), qPrintable(line));

    // A requester destroyed before the answer: one console line, no invocation.
    auto *gone = new CFrameReceiver;
    const DB_UNI::SDbRequstParams toGone = request(gone, "fullResult", extra);
    delete gone;
    inWorker(worker, [&] { worker->answerFull(toGone, Q_ARG(bool, false), Q_ARG(uint32_t, 0u)); });
    // An empty slot name counts the same.
    inWorker(worker, [&] { worker->answerFull(request(&receiver, "", extra), Q_ARG(bool, false), Q_ARG(uint32_t, 0u)); });
    QTRY_COMPARE(collector.matching(QStringLiteral("Invalid request obj parameters for invoke!")).size(), 2);
    const auto lines = collector.all();
    for (const auto &m : lines) {
        if (!m.text.contains(QStringLiteral("Invalid request obj parameters for invoke!")))
            continue;
        QVERIFY(m.text.startsWith(QStringLiteral("DEBUG-WARN[")));
        QCOMPARE(m.color, 11);
        QCOMPARE(m.level, 20);
    }
    QCOMPARE(collector.matching(QStringLiteral("Invalid invoke method!")).size(), 2);
    QCOMPARE(receiver.answers.size(), 1);
}

void TestRequestHandlerFrame::ackAnswer()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    CFrameReceiver receiver;

    inWorker(worker, [&] {
        worker->answerAck(request(&receiver, "ackResult", extra));
        // The requesters of acknowledgements name no slot: skipped without a line.
        worker->answerAck(request(nullptr, "", extra));
        worker->answerAck(request(&receiver, "", extra));
    });
    QTRY_COMPARE(receiver.answers.size(), 1);
    QCOMPARE(receiver.answers.at(0), (QVariantList{true, QVariant(extra)}));
    // Negative check: the skipped requesters must get nothing; a short bounded wait for a stray answer.
    QTest::qWait(50);
    QCOMPARE(receiver.answers.size(), 1);
    QVERIFY(!collector.has(QStringLiteral("Invalid request obj parameters for invoke!")));

    inWorker(worker, [&] { worker->answerAck(request(&receiver, "fullResult", extra)); });
    QTRY_VERIFY(collector.has(QStringLiteral("Invalid invoke method!")));
}

void TestRequestHandlerFrame::dialect()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    DB_UNI::EDbTypes type = DB_UNI::DbType_none;
    bool ok = false;
    inWorker(worker, [&] { ok = worker->HANDLER_DIALECT(type); });
    QVERIFY(ok);
    QCOMPARE(int(type), backend == QLatin1String("SQLITE") ? 7 : backend == QLatin1String("MYSQL") ? 3 : 6);

    inWorker(worker, [&] { worker->HANDLER_UNSUPPORTED_DIALECT(DB_UNI::DbType_ODBC); });
    QTRY_VERIFY(collector.has(QStringLiteral("Unsupported DB type[5]!")));
    QVERIFY(collector.matching(QStringLiteral("Unsupported DB type[5]!")).first().startsWith(QStringLiteral("ERR: [")));
}

void TestRequestHandlerFrame::failedStatement()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QCOMPARE(worker->getConnectionState(), DB_UNI::DbState_connected);
    CQueuedSignalSpy states(static_cast<CDbAbstractConnectionRoutine *>(worker),
                            &CDbAbstractConnectionRoutine::connectStateChanged);

    const QString statement = QStringLiteral("SELECT nosuchcolumn FROM nosuchtable;");
    bool ok = true;
    QString queryError;
    inWorker(worker, [&] {
        QSqlQuery q(worker->handlerDb());
        ok = worker->HANDLER_EXEC(q, statement);
        queryError = q.lastError().text();
    });
    QVERIFY(!ok);
    QVERIFY(!queryError.isEmpty());
    QTRY_VERIFY(collector.has(QStringLiteral("Invalid SQL request [")));
    const QString line = collector.matching(QStringLiteral("Invalid SQL request [")).first();
    QVERIFY2(line.startsWith(QStringLiteral("ERR: [")), qPrintable(line));
    QVERIFY2(line.contains(QStringLiteral("Invalid SQL request [") + statement + QStringLiteral("]: \n\tDB_ERR[")),
             qPrintable(line));
    QVERIFY(line.contains(QStringLiteral("], \n\tQUERY_ERR[") + queryError + QStringLiteral("]")));

    // The connection counts as lost: the next request is refused, then it reopens a second later.
    QTRY_COMPARE(worker->getConnectionState(), DB_UNI::DbState_disconnected);
    QElapsedTimer sinceLost;
    sinceLost.start();
    CFrameReceiver receiver;
    bool accepted = true;
    sendRequest(worker,
                DB_UNI::SDbRequstParams(&receiver, QStringLiteral("fullResult"), Qt::QueuedConnection,
                                        DB_UNI::DbReq_getUniqueDeviceAddresOtaa, {1u, QStringLiteral("00")}, extra),
                &accepted);
    QVERIFY(!accepted);
    QTRY_VERIFY(collector.has(QStringLiteral("Invalid connection to DB")));
    QTRY_COMPARE_WITH_TIMEOUT(worker->getConnectionState(), DB_UNI::DbState_connected, 5000);
    QVERIFY2(sinceLost.elapsed() > 700 && sinceLost.elapsed() < 3000, qPrintable(QString::number(sinceLost.elapsed())));
    QTRY_VERIFY(!states.isEmpty() && states.last().at(0).toBool());
    QCOMPARE(receiver.answers.size(), 0);

    // The prepared form logs the statement with its placeholders.
    const QString prepared = QStringLiteral("SELECT nosuchcolumn FROM nosuchtable WHERE x=:x;");
    collector.clear();
    inWorker(worker, [&] {
        QSqlQuery q(worker->handlerDb());
        ok = worker->HANDLER_PREPARE(q, prepared) && worker->HANDLER_EXEC_PREPARED(q, prepared);
    });
    QVERIFY(!ok);
    QTRY_VERIFY(collector.has(QStringLiteral("Invalid SQL request [") + prepared + QStringLiteral("]")));
}

QTEST_MAIN(TestRequestHandlerFrame)
#include "tst_request_handler_frame.moc"
