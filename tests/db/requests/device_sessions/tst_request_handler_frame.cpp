/*
 * Runs a database worker against the chosen backends and checks what it sends back and what it
 * logs. The tests start a worker through the fixture, run code on it with inWorker, then poll from
 * the test thread until queued answers or log lines turn up. Answers reach a small receiver object
 * by slot name, so delivery depends on the slot's name and argument types matching. Other tests
 * cover statement failure with reconnection, values bound to kept statements, and what an open
 * transaction sees of later commits. Where a test needs a second party in the database, it uses
 * the fixture's direct connection beside the worker's.
 */
#include "../handler_fixture.h"

#include "db/requests/request_types.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/schema/custom_db_connection.h"
#include "../../../support/queued_signal_spy.h"

#include <QElapsedTimer>
#include <QSignalSpy>

using namespace ZTEST;

// Records answers invoked by slot name. The parameter types are part of the lookup, so changing a
// slot's signature makes the matching answer fail with a log line instead of a compile error.
class CFrameReceiver : public QObject
{
    Q_OBJECT
public:
    QList<QVariantList> answers;
public slots:
    // The extra list is stored as one nested element, not flattened, so an answer here has three
    // entries however long extra is.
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
    void keptStatementValues_data() { addBackendRows(); }
    void keptStatementValues();
    void transactionReadsLaterCommits_data() { addServerBackendRows(); }
    void transactionReadsLaterCommits();

private:
    // Prepared executions the server has counted on the worker's connection (MariaDB only).
    static qlonglong serverExecutions(CCustomDbConnectionRoutine *worker);
    // Queued delivery means an answer arrives only once the receiver's thread runs its event loop,
    // which is why the tests poll for it. The request type is the same throughout because the
    // tests call the answer methods directly.
    DB_UNI::SDbRequstParams request(QObject *receiver, const char *method, const QVariantList &extra) const
    {
        return DB_UNI::SDbRequstParams(receiver, QString::fromLatin1(method), Qt::QueuedConnection,
                                       DB_UNI::DbReq_getUniqueDeviceAddresOtaa, {}, extra);
    }

    CHandlerBackend fixture;
    // Mixed types, including a nested list, show that extra comes back unchanged. The byte array
    // needs its explicit length of 2, since its first byte is zero and would otherwise end it.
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

// Covers one delivered answer and two kinds of failure, told apart by their log text: a slot that
// cannot be matched, and a request with no usable receiver or slot name.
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
    // 0x020000FF is 33554687, so a value cut to 16 bits would come back as 255 and fail here.
    QCOMPARE(receiver.answers.at(0), (QVariantList{true, 0x020000FFu, QVariant(extra)}));

    // A slot of that name and those types does not exist: logged at criteria 2, nothing retried.
    inWorker(worker, [&] {
        worker->answerFull(request(&receiver, "noSuchSlot", extra), Q_ARG(bool, true), Q_ARG(uint32_t, 1u));
        // ackResult exists but takes a bool and a list, while this answer also carries a uint32_t,
        // so the lookup fails on the types just as it does on the unknown name.
        worker->answerFull(request(&receiver, "ackResult", extra), Q_ARG(bool, true), Q_ARG(uint32_t, 1u));
    });
    QTRY_COMPARE(collector.matching(QStringLiteral("Invalid invoke method!")).size(), 2);
    for (const QString &line : collector.matching(QStringLiteral("Invalid invoke method!")))
        QVERIFY2(line.startsWith(QStringLiteral("ERR: [")), qPrintable(line));

    // A requester destroyed before the answer: one console line, no invocation.
    auto *gone = new CFrameReceiver;
    // Built while the receiver is still alive, so the request itself has to notice the deletion
    // that happens before the answer is sent.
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
    // Still two, from the mismatched slots above: the destroyed receiver and the empty name were
    // stopped before any slot lookup. The receiver likewise still holds only its first answer.
    QCOMPARE(collector.matching(QStringLiteral("Invalid invoke method!")).size(), 2);
    QCOMPARE(receiver.answers.size(), 1);
}

// An acknowledgement differs from a full answer in that a missing receiver or slot name is normal
// and silent, while a named slot with the wrong types is still logged.
void TestRequestHandlerFrame::ackAnswer()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    CFrameReceiver receiver;

    inWorker(worker, [&] {
        // No value is passed in; the true that the receiver gets is supplied by answerAck itself.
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

    // fullResult expects a uint32_t between the bool and the list, which an acknowledgement does
    // not carry.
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
    // Compared as plain numbers, so renumbering the enum fails the test even if the code using its
    // names still agrees with itself.
    QCOMPARE(int(type), backend == QLatin1String("SQLITE") ? 7 : backend == QLatin1String("MYSQL") ? 3 : 6);

    inWorker(worker, [&] { worker->HANDLER_UNSUPPORTED_DIALECT(DB_UNI::DbType_ODBC); });
    QTRY_VERIFY(collector.has(QStringLiteral("Unsupported DB type[5]!")));
    QVERIFY(collector.matching(QStringLiteral("Unsupported DB type[5]!")).first().startsWith(QStringLiteral("ERR: [")));
}

// The counter is per session, so this must run inside inWorker on the worker's own connection;
// another connection would report its own count. Returns -1 when the query fails or yields no row.
qlonglong TestRequestHandlerFrame::serverExecutions(CCustomDbConnectionRoutine *worker)
{
    QSqlQuery q(worker->handlerDb());
    if (!q.exec(QStringLiteral("SHOW SESSION STATUS LIKE 'Com_stmt_execute'")) || !q.next())
        return -1;
    return q.value(1).toLongLong();
}

// Writes rows through kept statements on the worker, looks two of them up by text the same way,
// then reads the whole table over the direct connection, so a mistake shared by the worker's
// writing and reading would still show.
void TestRequestHandlerFrame::keptStatementValues()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    // PostgreSQL has neither BLOB nor DOUBLE as type names, so the column types are chosen per
    // backend.
    const QString bytesType = backend == QLatin1String("POSTGRESQL") ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    const QString doubleType =
        backend == QLatin1String("POSTGRESQL") ? QStringLiteral("DOUBLE PRECISION") : QStringLiteral("DOUBLE");
    QSqlDatabase direct = fixture.direct();
    QVERIFY(QSqlQuery(direct).exec(QStringLiteral("CREATE TABLE keptvalues (k INT, t TEXT, b %1, d %2, n BIGINT);")
                                       .arg(bytesType, doubleType)));

    struct SRow
    {
        int k;
        QString t;
        QByteArray b;
        double d;
        qlonglong n;
    };
    // Quotes, backslashes, a statement's end and text past Latin-1; bytes that are no text at all;
    // doubles that only their shortest exact text reads back; a counter past a double's precision.
    const QList<SRow> written = {
        {1, QStringLiteral("it's a \\ back\\'slash \"quoted\" \u00e9 \u2603"), QByteArray("\x00\x27\x5c\xff\x22", 5), 0.1,
         -9007199254740993LL},
        {2, QStringLiteral("x'); DROP TABLE keptvalues; --"), QByteArray("\xc3\x28", 2), -3.25e-7, 4611686018427387904LL},
        {3, QString(), QByteArray(), 1.7976931348623157e308, 0},
        {4, QStringLiteral(""), QByteArray("", 0), -0.5, -1},
    };
    const QString named = QStringLiteral("INSERT INTO keptvalues (k, t, b, d, n) VALUES (:k, :t, :b, :d, :n);");
    const QString positional = QStringLiteral("INSERT INTO keptvalues (k, t, b, d, n) VALUES (?, ?, ?, ?, ?);");
    const QString byText = QStringLiteral("SELECT k, t, b, d, n FROM keptvalues WHERE t = ?;");
    bool ok = true;
    qlonglong executionsBefore = 0;
    qlonglong executionsAfter = 0;
    QList<int> found;
    QString foundText;
    QByteArray foundBytes;
    inWorker(worker, [&] {
        executionsBefore = serverExecutions(worker);
        // Each statement twice with other values: the second run binds afresh.
        for (qsizetype i = 0; i < written.size(); ++i) {
            const SRow &row = written.at(i);
            // Rows 1 and 3 go through the named form, rows 2 and 4 through the positional one. A
            // value left over from the first run would therefore show up in row 3 or 4, where null
            // or empty is expected.
            const QString &text = i % 2 ? positional : named;
            const CKeptQuery q = worker->HANDLER_KEPT(text);
            if (!q) {
                // The return leaves only the lambda, so the failure is carried to the test thread
                // in ok and checked there.
                ok = false;
                return;
            }
            if (i % 2) {
                for (const QVariant &v : {QVariant(row.k), QVariant(row.t), QVariant(row.b), QVariant(row.d), QVariant(row.n)})
                    q->addBindValue(v);
            } else {
                // Bound in a different order from the columns on purpose: named values must be
                // matched by name, not by position.
                q->bindValue(QStringLiteral(":n"), row.n);
                q->bindValue(QStringLiteral(":k"), row.k);
                q->bindValue(QStringLiteral(":t"), row.t);
                q->bindValue(QStringLiteral(":b"), row.b);
                q->bindValue(QStringLiteral(":d"), row.d);
            }
            ok = ok && worker->HANDLER_EXEC_PREPARED(*q, text);
        }
        // Looks up rows 1 and 2 by their awkward texts, so quoting has to hold in a condition as
        // well as in an insert. foundText and foundBytes keep the last match, which is row 2.
        for (int i = 0; i < 2; ++i) {
            const CKeptQuery q = worker->HANDLER_KEPT(byText);
            q->addBindValue(written.at(i).t);
            ok = ok && worker->HANDLER_EXEC_PREPARED(*q, byText);
            while (q->next()) {
                found.append(q->value(0).toInt());
                foundText = q->value(1).toString();
                foundBytes = q->value(2).toByteArray();
            }
        }
        executionsAfter = serverExecutions(worker);
    });
    QVERIFY(ok);
    QCOMPARE(found, (QList<int>{1, 2}));
    QCOMPARE(foundText, written.at(1).t);
    QCOMPARE(foundBytes, written.at(1).b);
    // MariaDB runs them as text statements: one round trip each, no prepared execution.
    if (backend == QLatin1String("MYSQL"))
        QCOMPARE(executionsAfter, executionsBefore);

    QSqlQuery read(direct);
    QVERIFY(read.exec(QStringLiteral("SELECT k, t, b, d, n FROM keptvalues ORDER BY k;")));
    for (const SRow &row : written) {
        QVERIFY(read.next());
        QCOMPARE(read.value(0).toInt(), row.k);
        // Null is checked separately because a null column also converts to an empty string, which
        // would make rows 3 and 4 look alike. The same goes for the bytes below.
        QCOMPARE(read.value(1).isNull(), row.t.isNull());
        QCOMPARE(read.value(1).toString(), row.t);
        QCOMPARE(read.value(2).isNull(), row.b.isNull());
        QCOMPARE(read.value(2).toByteArray(), row.b);
        QCOMPARE(read.value(3).toDouble(), row.d);
        QCOMPARE(read.value(4).toLongLong(), row.n);
    }
    // Exactly the written rows exist, so no statement ran twice.
    QVERIFY(!read.next());
}

// A failing statement must return false, log the statement with both error texts, and make the
// worker drop and reopen its connection.
void TestRequestHandlerFrame::failedStatement()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QCOMPARE(worker->getConnectionState(), DB_UNI::DbState_connected);
    // Attached before the failure, so the first recorded change is the loss itself. The cast names
    // the base class whose signal is watched.
    CQueuedSignalSpy states(static_cast<CDbAbstractConnectionRoutine *>(worker),
                            &CDbAbstractConnectionRoutine::connectStateChanged);

    const QString statement = QStringLiteral("SELECT nosuchcolumn FROM nosuchtable;");
    bool ok = true;
    QString queryError;
    inWorker(worker, [&] {
        QSqlQuery q(worker->handlerDb());
        ok = worker->HANDLER_EXEC(q, statement);
        // Copied inside the lambda because the query is destroyed there, and the log line is later
        // compared with this exact text.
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

    // The connection counts as lost and is reopened at once: a server that only ended the session
    // takes a new one at the first try, and nothing waits a retry period for it.
    QTRY_VERIFY(!states.isEmpty());
    QCOMPARE(states.first().at(0).toBool(), false);
    // At least two changes are needed, the loss and then the return. Checking only the last state
    // could pass without a reconnection having been seen.
    QTRY_VERIFY_WITH_TIMEOUT(states.size() >= 2 && states.last().at(0).toBool(), 5000);
    QCOMPARE(worker->getConnectionState(), DB_UNI::DbState_connected);

    // The prepared form logs the statement with its placeholders.
    const QString prepared = QStringLiteral("SELECT nosuchcolumn FROM nosuchtable WHERE x=:x;");
    collector.clear();
    inWorker(worker, [&] {
        QSqlQuery q(worker->handlerDb());
        // Either step may be the one that reports the missing table, depending on the driver; both
        // must lead to the same log line.
        ok = worker->HANDLER_PREPARE(q, prepared) && worker->HANDLER_EXEC_PREPARED(q, prepared);
    });
    QVERIFY(!ok);
    QTRY_VERIFY(collector.has(QStringLiteral("Invalid SQL request [") + prepared + QStringLiteral("]")));
}

// A group's transaction reads what another connection committed after the group's first read: a
// request of a lane that another worker's group held runs after that COMMIT and must see its writes.
void TestRequestHandlerFrame::transactionReadsLaterCommits()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QSqlDatabase direct = fixture.direct();
    QVERIFY(QSqlQuery(direct).exec(QStringLiteral("CREATE TABLE laterwrites (k INT, v INT);")));
    QVERIFY(QSqlQuery(direct).exec(QStringLiteral("INSERT INTO laterwrites VALUES (1, 1);")));
    // Runs one read on the worker's connection. The begin and commit flags let a transaction stay
    // open between two calls, so the test can act in the gap. A failed read leaves the value
    // empty, which converts to 0 and matches neither expected result.
    auto readInWorker = [&](bool begin, bool commit) {
        QVariant value;
        inWorker(worker, [&] {
            QSqlDatabase &db = worker->handlerDb();
            if (begin)
                db.transaction();
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT v FROM laterwrites WHERE k = 1;")) && q.next())
                value = q.value(0);
            // Releases the result set before the commit, so no open read is left on the connection
            // when the transaction ends.
            q.finish();
            if (commit)
                db.commit();
        });
        return value;
    };
    // Order matters: this read opens the transaction and leaves it open, the update commits on the
    // other connection, and the next read runs in the same transaction. Under a snapshot fixed at
    // the first read, as with REPEATABLE READ, the second read would still give 1 instead of 2.
    QCOMPARE(readInWorker(true, false).toInt(), 1);
    QVERIFY(QSqlQuery(direct).exec(QStringLiteral("UPDATE laterwrites SET v = 2 WHERE k = 1;")));
    QCOMPARE(readInWorker(false, true).toInt(), 2);
}

// Supplies main with an application object, whose event processing the queued answers rely on. The
// moc include after it is needed because the Q_OBJECT classes are defined in this source file and
// not in a header.
QTEST_MAIN(TestRequestHandlerFrame)
#include "tst_request_handler_frame.moc"
