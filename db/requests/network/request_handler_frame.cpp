// The frame shared by the request handlers of the database worker: answers, statement steps,
// dialect lookup.
#include "db/requests/network/request_handler_frame.h"

#include "common/single_instance.h"
#include "db/schema/custom_db_connection.h"

#include <QMetaObject>
#include <QSqlError>
#include <QSqlQuery>

void CCustomDbConnectionRoutine::answerFull(const DB_UNI::SDbRequstParams &request, QGenericArgument value0,
                                            QGenericArgument value1, QGenericArgument value2)
{
    if (!request.isReceiverValid()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid request obj parameters for invoke!"));
        return;
    }
    const QGenericArgument extra = Q_ARG(QVariantList, request.extraArgs);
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
    const QByteArray method = request.method.toUtf8();
    const auto type = static_cast<Qt::ConnectionType>(request.connectionType);
    // The extra arguments follow the last result value that is given.
    bool invoked;
    if (!value1.name())
        invoked = QMetaObject::invokeMethod(request.receiver.data(), method.constData(), type, value0, extra);
    else if (!value2.name())
        invoked = QMetaObject::invokeMethod(request.receiver.data(), method.constData(), type, value0, value1, extra);
    else
        invoked = QMetaObject::invokeMethod(request.receiver.data(), method.constData(), type, value0, value1, value2,
                                            extra);
    if (!invoked)
        dbLog(2, QString::fromLatin1(invalidInvokeMethodMessage()));
}

void CCustomDbConnectionRoutine::answerAck(const DB_UNI::SDbRequstParams &request)
{
    if (!request.isReceiverValid())
        return;
    if (answerHold) {
        const bool ok = true;
        const QGenericArgument args[2] = {Q_ARG(bool, ok), Q_ARG(QVariantList, request.extraArgs)};
        holdAnswer(request, args, 2);
        return;
    }
    const QByteArray method = request.method.toUtf8();
    if (!QMetaObject::invokeMethod(request.receiver.data(), method.constData(),
                                   static_cast<Qt::ConnectionType>(request.connectionType), Q_ARG(bool, true),
                                   Q_ARG(QVariantList, request.extraArgs)))
        dbLog(2, QString::fromLatin1(invalidInvokeMethodMessage()));
}

QSqlDatabase &CCustomDbConnectionRoutine::handlerDb()
{
    // Handlers run only from makeRequest, which refuses to run without a connection.
    CDbAbstractConnection *connection = getConnection();
    Q_ASSERT(connection);
    return connection->getDb();
}

CCustomDbConnection *CCustomDbConnectionRoutine::customConnection(const char *function, int line)
{
    auto *custom = qobject_cast<CCustomDbConnection *>(getConnection());
    if (!custom)
        emitDbLog(2, function, line, QStringLiteral("Invalid custom connection handler"));
    return custom;
}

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

void CCustomDbConnectionRoutine::failedStatement(const QSqlQuery &query, const QString &statement,
                                                 const char *function, int line)
{
    emitDbLog(2, function, line,
              QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                  .arg(statement, handlerDb().lastError().text(), query.lastError().text()));
    emit invalidDbSignal();
}

bool CCustomDbConnectionRoutine::prepareStatement(QSqlQuery &query, const QString &statement, const char *function,
                                                  int line)
{
    if (query.prepare(statement))
        return true;
    failedStatement(query, statement, function, line);
    return false;
}

bool CCustomDbConnectionRoutine::execStatement(QSqlQuery &query, const QString &statement, const char *function,
                                               int line)
{
    if (query.exec(statement))
        return true;
    failedStatement(query, statement, function, line);
    return false;
}

bool CCustomDbConnectionRoutine::execPrepared(QSqlQuery &query, const QString &statement, const char *function,
                                              int line)
{
    if (query.exec())
        return true;
    failedStatement(query, statement, function, line);
    return false;
}
