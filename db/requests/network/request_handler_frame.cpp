// The frame shared by the request handlers of the database worker: answers, statement steps,
// dialect lookup.
#include "db/requests/network/request_handler_frame.h"

#include "common/single_instance.h"
#include "db/framework/write_failure.h"
#include "db/requests/network/device_copies.h"
#include "db/schema/custom_db_connection.h"

#include <QMetaMethod>
#include <QMetaObject>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

// Packs the values in front and the request's extraArgs last, so a receiving slot takes at most
// four arguments. Values must be given from the left: without value1, value2 is dropped too. A
// join lookup passes a bool and its response, which makes count 3 with the QVariantList.
void CCustomDbConnectionRoutine::answerFull(const DB_UNI::SDbRequstParams &request, QGenericArgument value0,
                                            QGenericArgument value1, QGenericArgument value2)
{
    if (!request.isReceiverValid()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid request obj parameters for invoke!"));
        return;
    }
    const QGenericArgument extra = Q_ARG(QVariantList, request.extraArgs);
    // The arguments hold addresses of the caller's values, not copies, so what holdAnswer gets is
    // valid only during this call.
    if (answerHold) {
        QGenericArgument args[4] = {value0};
        int count = 1;
        if (value1.name())
            args[count++] = value1;
        if (value1.name() && value2.name())
            args[count++] = value2;
        args[count++] = extra;
        holdAnswer(request, args, count);
        return;
    }
    QGenericArgument args[4] = {value0};
    int count = 1;
    if (value1.name())
        args[count++] = value1;
    if (value1.name() && value2.name())
        args[count++] = value2;
    args[count++] = extra;
    if (!invokeAnswer(request.id, request.receiver.data(), request.method,
                      static_cast<Qt::ConnectionType>(request.connectionType), args, count))
        dbLog(2, QString::fromLatin1(invalidInvokeMethodMessage()));
}

// Calls the receiver's slot through an index cached per class, method and argument types, so the
// signature text is built and searched once per combination. False means that the call failed, and
// the callers log it; a suppressed repeat returns true, as it is no error.
bool CCustomDbConnectionRoutine::invokeAnswer(quint64 requestId, QObject *receiver, const QString &method,
                                              Qt::ConnectionType type, const QGenericArgument *args, int count)
{
    // An answer already given elsewhere (from the copy) is not repeated.
    if (!answerGoesOut(requestId))
        return true;
    // The argument type names belong to the key because overloads of one method name have
    // different indexes.
    SSlotKey key{receiver->metaObject(), method, {}};
    for (int i = 0; i < count; ++i)
        key.names[i] = args[i].name();
    auto it = slotCache.constFind(key);
    if (it == slotCache.constEnd()) {
        QByteArray signature = method.toUtf8() + '(';
        for (int i = 0; i < count; ++i)
            signature += (i ? "," : "") + QByteArray(args[i].name());
        signature += ')';
        // A miss is cached as well, as -1. The signature looks like "method(bool,QVariantList)",
        // normalized to match the form Qt registers.
        it = slotCache.insert(key, key.meta->indexOfMethod(QMetaObject::normalizedSignature(signature.constData())));
    }
    // Entries past count stay default-constructed, which Qt takes as absent arguments.
    QGenericArgument g[4];
    for (int i = 0; i < count; ++i)
        g[i] = args[i];
    if (it.value() >= 0)
        return key.meta->method(it.value()).invoke(receiver, type, g[0], g[1], g[2], g[3]);
    const QByteArray name = method.toUtf8();
    return QMetaObject::invokeMethod(receiver, name.constData(), type, g[0], g[1], g[2], g[3]);
}

// The bool sent is true whatever the handler met: empty input and a failed statement are
// acknowledged like a stored row. It tells the receiver that the request is over, not that
// something was written.
void CCustomDbConnectionRoutine::answerAck(const DB_UNI::SDbRequstParams &request)
{
    if (!request.isReceiverValid())
        return;
    if (answerHold) {
        // Q_ARG keeps only the address, and args outlives its own statement, so the value needs a
        // named variable; a literal true would leave a dangling pointer.
        const bool ok = true;
        const QGenericArgument args[2] = {Q_ARG(bool, ok), Q_ARG(QVariantList, request.extraArgs)};
        holdAnswer(request, args, 2);
        return;
    }
    const bool ok = true;
    const QGenericArgument args[2] = {Q_ARG(bool, ok), Q_ARG(QVariantList, request.extraArgs)};
    if (!invokeAnswer(request.id, request.receiver.data(), request.method,
                      static_cast<Qt::ConnectionType>(request.connectionType), args, 2))
        dbLog(2, QString::fromLatin1(invalidInvokeMethodMessage()));
}

// True means that the handler must send nothing more; on false it still owes the receiver an
// answer, as getDeviceDataForTx does with an invalid, empty one.
bool CCustomDbConnectionRoutine::answeredAsideFromCopy(const DB_UNI::SDbRequstParams &request)
{
    if (!writeFailureNoted())
        return false;
    // The pool may have answered it from the copy already while it waited; past this it no longer can.
    if (!answerGoesOut(request.id)) {
        answeredAside = true;
        return true;
    }
    if (!DB::answerFromCopy(request, getRequestSource()))
        return false;
    answeredAside = true;
    return true;
}

QSqlDatabase &CCustomDbConnectionRoutine::handlerDb()
{
    // Handlers run only from makeRequest, which refuses to run without a connection.
    CDbAbstractConnection *connection = getConnection();
    // Q_ASSERT is compiled out of release builds, so there the dereference below rests on the
    // caller's guarantee alone.
    Q_ASSERT(connection);
    return connection->getDb();
}

// The cast gives null both without a connection and with one of another class; either is logged
// under the caller's function and line.
CCustomDbConnection *CCustomDbConnectionRoutine::customConnection(const char *function, int line)
{
    auto *custom = qobject_cast<CCustomDbConnection *>(getConnection());
    if (!custom)
        emitDbLog(2, function, line, QStringLiteral("Invalid custom connection handler"));
    return custom;
}

// The type is written only when true is returned; after false the caller's variable is unchanged.
bool CCustomDbConnectionRoutine::connectionDialect(DB_UNI::EDbTypes &type, const char *function, int line)
{
    CCustomDbConnection *custom = customConnection(function, line);
    if (!custom)
        return false;
    type = custom->getConnectionSettings().type;
    return true;
}

void CCustomDbConnectionRoutine::unsupportedDialect(DB_UNI::EDbTypes type, const char *function, int line)
{
    emitDbLog(2, function, line, QStringLiteral("Unsupported DB type[") + QString::number(int(type)) + QStringLiteral("]!"));
}

// Sorts a failure by cause, and the order matters: an expected lock stays silent, a database state
// is noted, a lost connection is only signalled, and what remains is logged with its SQL text.
void CCustomDbConnectionRoutine::failedStatement(const QSqlQuery &query, const QString &statement,
                                                 const char *function, int line)
{
    statementFailed = true;
    QSqlDatabase &db = handlerDb();
    // A query that never ran, such as the blank one from keptStatement, carries no error of its
    // own, so the connection's error is used.
    const QSqlError error = query.lastError().type() != QSqlError::NoError ? query.lastError() : db.lastError();
    const DB_UNI::EDbTypes type = DB_UNI::dbTypeOfDriver(db.driverName());
    const DB_UNI::EWriteFailure failure = DB_UNI::classifyWriteFailure(type, error);
    if (failure == DB_UNI::EWriteFailure::Locked && ownLockFailures) {
        ownLockMet = true;
        return;
    }
    if (failure != DB_UNI::EWriteFailure::None) {
        // Not the statement's fault: it waits (the pool's line says why), no line of its own.
        noteWriteFailure(DB_UNI::writeFailureCause(failure, type, db.databaseName(), error));
        noteFailedKind();
        emit invalidDbSignal();
        return;
    }
    // A lost server: its pool's outage line says so, once for all its statements.
    if (DB_UNI::isConnectionLoss(type, error)) {
        emit invalidDbSignal();
        return;
    }
    emitDbLog(2, function, line,
              QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                  .arg(statement, handlerDb().lastError().text(), query.lastError().text()));
    emit invalidDbSignal();
}

bool CCustomDbConnectionRoutine::prepareStatement(QSqlQuery &query, const QString &statement, const char *function,
                                                  int line)
{
    const bool prepared = query.prepare(statement);
    noteProgress();
    if (prepared)
        return true;
    failedStatement(query, statement, function, line);
    return false;
}

bool CCustomDbConnectionRoutine::execStatement(QSqlQuery &query, const QString &statement, const char *function,
                                               int line)
{
    const bool ran = query.exec(statement);
    noteProgress();
    if (ran) {
        countWrite(query);
        return true;
    }
    failedStatement(query, statement, function, line);
    return false;
}

// The connection may run the statement as text itself; ran tells whether it did. Only if it did
// not is the prepared query executed here, so a statement is not run twice, and both ways do the
// same bookkeeping.
bool CCustomDbConnectionRoutine::execPrepared(QSqlQuery &query, const QString &statement, const char *function,
                                              int line)
{
    if (CDbAbstractConnection *connection = getConnection()) {
        bool ran = false;
        const bool ok = connection->runKeptAsText(query, statement, ran);
        if (ran) {
            noteProgress();
            if (!ok)
                failedStatement(query, statement, function, line);
            else
                countWrite(query);
            return ok;
        }
    }
    const bool ran = query.exec();
    noteProgress();
    if (ran) {
        countWrite(query);
        return true;
    }
    failedStatement(query, statement, function, line);
    return false;
}

// Needs a positive row count, so the -1 that Qt gives for an unknown count is left out too. For
// example, a join stored for an unregistered DevEUI updates 0 rows and adds nothing.
void CCustomDbConnectionRoutine::countWrite(const QSqlQuery &query)
{
    // An UPDATE that matches nothing succeeds on a full disk too: it says nothing of the outage.
    if ((countsWrites || countsOutage) && !query.isSelect() && query.numRowsAffected() > 0) {
        ++writesRun;
        waitedWritesRun += countsWrites ? 1 : 0;
    }
}

// Ends the result on every return path but leaves the statement prepared for its next use.
// getDeviceDataForTx stops after one data row, so without this the open result could keep holding
// database resources.
CKeptQuery::~CKeptQuery()
{
    if (query)
        query->finish();
}

// Returns an empty CKeptQuery on failure, already reported through failedStatement, so handlers
// only test it and answer. Just a newly made query is prepared; a kept one is reused as it is.
CKeptQuery CCustomDbConnectionRoutine::keptStatement(const QString &statement, const char *function, int line)
{
    CDbAbstractConnection *connection = getConnection();
    bool made = false;
    QSqlQuery *query = connection ? connection->keptStatement(statement, made) : nullptr;
    if (!query) {
        QSqlQuery unopened(handlerDb());
        failedStatement(unopened, statement, function, line);
        return CKeptQuery();
    }
    if (made && !query->prepare(statement)) {
        // Reported before it is forgotten, because the report reads the error from this query.
        // Forgetting it keeps a later call from reusing a query whose prepare failed.
        failedStatement(*query, statement, function, line);
        connection->forgetStatement(statement);
        return CKeptQuery();
    }
    return CKeptQuery(query);
}
