#include "db/framework/db_connection.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

int CDbAbstractConnection::restartIntervalMs = 1000;
int CDbAbstractConnection::keepaliveIntervalMs = 600000;

CDbAbstractConnection::CDbAbstractConnection(QObject *parent) : DB_UNI::CCommonDbClass(parent) {}

QSqlDatabase &CDbAbstractConnection::getDb()
{
    return db;
}

QString CDbAbstractConnection::getConnectionName() const
{
    return connectionName;
}

bool CDbAbstractConnection::isDbActive() const
{
    return dbActive.load();
}

void CDbAbstractConnection::setConnectionName(const QString &value)
{
    connectionName = value;
}

void CDbAbstractConnection::threadStartedSlot()
{
    if (!preConnectRoutine()) {
        if (preConnectMayRetry()) {
            if (!prepareTimer) {
                prepareTimer = new QTimer(this);
                prepareTimer->setSingleShot(true);
                prepareTimer->setInterval(restartIntervalMs);
                connect(prepareTimer, &QTimer::timeout, this, &CDbAbstractConnection::onPrepareRetry);
            }
            prepareTimer->start();
        }
        return;
    }

    const DB_UNI::SDbConnectionSettings settings = getConnectionSettings();
    QString errText;
    if (!settings.isValid(errText)) {
        dbLog(2, QStringLiteral("Invalid settings for DB: ") + errText);
        return;
    }

    if (db.isValid()) {
        dbLog(0, QStringLiteral("DB already created! Reconnect"));
        db.close();
    } else {
        if (QSqlDatabase::connectionNames().contains(settings.connectionName))
            QSqlDatabase::removeDatabase(settings.connectionName);
        db = QSqlDatabase::addDatabase(DB_UNI::dbDriverName(settings.type), settings.connectionName);
    }

    if (!restartTimer) {
        restartTimer = new QTimer(this);
        restartTimer->setSingleShot(true);
        restartTimer->setInterval(restartIntervalMs);
        connect(restartTimer, &QTimer::timeout, this, &CDbAbstractConnection::onRestartTimerEvent);
    }
    if (!keepaliveTimer) {
        keepaliveTimer = new QTimer(this);
        keepaliveTimer->setSingleShot(false);
        keepaliveTimer->setInterval(keepaliveIntervalMs);
        connect(keepaliveTimer, &QTimer::timeout, this, &CDbAbstractConnection::dbConnectionKeepaliveRequest);
    }
    keepaliveTimer->start();

    // Queued, so a request whose query failed runs to its end before the connection counts as lost.
    connect(this, &CCommonDbClass::invalidDbSignal, this, &CDbAbstractConnection::onConnectionLost,
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection));

    onRestartTimerEvent();
}

void CDbAbstractConnection::onPrepareRetry()
{
    threadStartedSlot();
}

QSqlQuery *CDbAbstractConnection::keptStatement(const QString &statement, bool &made)
{
    made = false;
    if (!db.isOpen())
        return nullptr;
    auto it = keptStatements.constFind(statement);
    if (it != keptStatements.constEnd())
        return it.value().get();
    if (keptStatements.size() >= maxKeptStatements)
        keptStatements.clear();
    made = true;
    auto query = std::make_shared<QSqlQuery>(db);
    query->setForwardOnly(true);
    keptStatements.insert(statement, query);
    return query.get();
}

void CDbAbstractConnection::forgetStatement(const QString &statement)
{
    keptStatements.remove(statement);
}

void CDbAbstractConnection::threadStoppedSlot()
{
    dropKeptStatements();
    if (prepareTimer)
        prepareTimer->stop();
    if (db.isOpen())
        db.close();
    if (restartTimer)
        restartTimer->stop();
    if (keepaliveTimer)
        keepaliveTimer->stop();
}

void CDbAbstractConnection::onRestartTimerEvent()
{
    dropKeptStatements();
    if (db.isOpen())
        db.close();

    const DB_UNI::SDbConnectionSettings settings = getConnectionSettings();
    QString errText;
    if (!settings.isValid(errText)) {
        dbLog(2, QStringLiteral("Invalid settings for DB: ") + errText);
        return;
    }

    db.setDatabaseName(settings.databaseName);
    if (settings.type != DB_UNI::DbType_SQLITE && settings.type != DB_UNI::DbType_SQLITE2) {
        db.setHostName(settings.host);
        db.setPort(settings.port);
        db.setUserName(settings.userName);
        db.setPassword(settings.password);
    }

    const bool opened = db.open();
    if (opened)
        configureOpenedDb();
    dbActive.store(opened);
    if (opened) {
        if (!postConnectDone) {
            postConnectDone = true;
            postConnectRoutine();
        }
    } else {
        dbLog(0, QStringLiteral("Unsuccess try to connect to DB! Error[") + db.lastError().text() +
                     QStringLiteral("]"));
        restartTimer->start();
    }
    emit connectStateChanged(opened);
}

void CDbAbstractConnection::onConnectionLost()
{
    dbActive.store(false);
    if (restartTimer)
        restartTimer->start();
    emit connectStateChanged(false);
}

void CDbAbstractConnection::dbConnectionKeepaliveRequest()
{
    if (!dbActive.load())
        return;
    const QString text = QStringLiteral("SELECT CURRENT_TIMESTAMP;");
    QSqlQuery query(db);
    if (query.exec(text)) {
        query.next();
        return;
    }
    dbLog(2, QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                 .arg(text, db.lastError().text(), query.lastError().text()));
    emit invalidDbSignal();
}
