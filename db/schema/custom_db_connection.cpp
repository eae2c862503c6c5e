#include "db/schema/custom_db_connection.h"

#include "common/console.h"
#include "common/console_message.h"
#include "common/settings.h"
#include "db/framework/connect_retry_lines.h"
#include "db/framework/db_worker.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QUuid>

namespace {

const QString INTERNAL_DB_CONNECTION = QStringLiteral("server");

DB_UNI::SDbConnectionSettings readConnectionSettings()
{
    DB_UNI::SDbConnectionSettings settings;
    settings.useInternalDb = CSettings::value(SETTINGS::EXTERNAL_DB_USE).toInt() == 0;
    settings.type = DB_UNI::dbTypeFromString(CSettings::value(SETTINGS::EXTERNAL_DB_TYPE).toString());
    settings.databaseName = CSettings::value(SETTINGS::EXTERNAL_DB_NAME).toString();
    settings.host = CSettings::value(SETTINGS::EXTERNAL_DB_IP).toString();
    // A number the 16-bit field cannot hold is refused, never cut to another server's port.
    bool isNumber = false;
    const qlonglong port = CSettings::value(SETTINGS::EXTERNAL_DB_PORT).toLongLong(&isNumber);
    settings.portOutOfRange = isNumber && (port < 0 || port > 0xFFFF);
    settings.port = isNumber && !settings.portOutOfRange ? static_cast<uint16_t>(port) : 0;
    settings.userName = CSettings::value(SETTINGS::EXTERNAL_DB_USER).toString();
    settings.password = CSettings::value(SETTINGS::EXTERNAL_DB_PASSWORD).toString();
    if (settings.type == DB_UNI::DbType_SQLITE) {
        settings.connectionName = settings.databaseName;
        settings.databaseName += QStringLiteral(".db");
    }
    return settings;
}

QString requestFailure(const QString &statement, const QSqlDatabase &db, const QSqlQuery &q)
{
    return QStringLiteral("Invalid request[") + statement + QStringLiteral("]! DB_ERR[") + db.lastError().text() +
           QStringLiteral("], QUERY_ERR[") + q.lastError().text() + QStringLiteral("]");
}

// The handle of this connection, registered with `driver` under `name` when it is not yet.
QSqlDatabase takeHandle(const QSqlDatabase &own, const QString &driver, const QString &name)
{
    QSqlDatabase db = own;
    if (!db.isValid()) {
        // A registration left by an earlier connection object of the same name is not in use.
        if (QSqlDatabase::connectionNames().contains(name))
            QSqlDatabase::removeDatabase(name);
        db = QSqlDatabase::addDatabase(driver, name);
    }
    if (db.isOpen())
        db.close();
    return db;
}

// Whether the driver's error says more than the query's own one.
bool reportBoth(const QSqlError &driverError, const QSqlError &queryError)
{
    return driverError.type() != QSqlError::NoError && !(driverError == queryError);
}

}  // namespace

const QString CCustomDbConnection::internalDbFileName = QStringLiteral("server.db");
bool CCustomDbConnection::sqliteWalJournal = true;
bool CCustomDbConnection::sqliteFullSync = true;
int CCustomDbConnection::lockWaitMs = 250;

void CCustomDbConnection::configureOpenedDb()
{
    QSqlDatabase &db = getDb();
    snapshotKept.store(false);
    if (db.driverName() == DB_UNI::dbDriverName(DB_UNI::DbType_MYSQL)) {
        // A group's transaction runs requests that other workers' commits came before (their
        // lanes order them): each statement must read those commits, as on PostgreSQL. InnoDB's
        // default isolation would read the snapshot of the group's first read (an address given
        // twice, a session's old keys). Under a binary log in STATEMENT format the server refuses
        // writes at that level: its default is kept there, and the pool runs its requests one at a
        // time, each in a transaction of its own (see keepsSnapshot).
        QSqlQuery q(db);
        const bool statementLog = q.exec(QStringLiteral("SELECT @@log_bin, @@binlog_format;")) && q.next() &&
                                  q.value(0).toInt() == 1 &&
                                  q.value(1).toString().compare(QLatin1String("STATEMENT"), Qt::CaseInsensitive) == 0;
        const QString isolation = QStringLiteral("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED;");
        snapshotKept.store(statementLog);
        if (statementLog)
            dbLog(1, QStringLiteral("WARNING: the binary log is in STATEMENT format: transactions keep the server's "
                                    "isolation level, so database requests run one at a time on one connection, "
                                    "each alone, without group commit"));
        else if (!q.exec(isolation))
            dbLog(1, QStringLiteral("WARNING: [%1] is unsuccessfully: %2").arg(isolation, q.lastError().text()));
        // Another session's lock (a LOCK TABLES, an ALTER TABLE's) fails a statement after a short
        // wait, as SQLite's busy wait does: its writes then wait in memory, its reads are answered
        // from what the server knows. 1 s is the least either wait takes.
        const QString lockWait =
            QStringLiteral("SET SESSION innodb_lock_wait_timeout=%1, lock_wait_timeout=%1;").arg(mysqlLockWaitS);
        if (!q.exec(lockWait))
            dbLog(1, QStringLiteral("WARNING: [%1] is unsuccessfully: %2").arg(lockWait, q.lastError().text()));
        return;
    }
    if (db.driverName() == DB_UNI::dbDriverName(DB_UNI::DbType_POSTGRESQL)) {
        QSqlQuery q(db);
        const QString lockWait = QStringLiteral("SET lock_timeout = %1;").arg(lockWaitMs);
        if (!q.exec(lockWait))
            dbLog(1, QStringLiteral("WARNING: [%1] is unsuccessfully: %2").arg(lockWait, q.lastError().text()));
        return;
    }
    if (db.driverName() != DB_UNI::dbDriverName(DB_UNI::DbType_SQLITE))
        return;
    const QStringList pragmas =
        sqliteWalJournal
            ? QStringList{QStringLiteral("PRAGMA journal_mode=WAL;"),
                          sqliteFullSync ? QStringLiteral("PRAGMA synchronous=FULL;") : QStringLiteral("PRAGMA synchronous=NORMAL;")}
            : QStringList{QStringLiteral("PRAGMA journal_mode=DELETE;"), QStringLiteral("PRAGMA synchronous=FULL;")};
    // Reads through a memory map: a page of a device's history (about one table page per packet)
    // then costs no read call and no copy. Writes still go through the journal; a file larger
    // than the map is read past it as before.
    for (const QString &pragma : pragmas + QStringList{QStringLiteral("PRAGMA mmap_size=1073741824;")}) {
        QSqlQuery q(db);
        if (!q.exec(pragma))
            dbLog(1, QStringLiteral("WARNING: [%1] is unsuccessfully: %2").arg(pragma, q.lastError().text()));
    }
}

CCustomDbConnection::CCustomDbConnection(QObject *parent) : CDbAbstractConnection(parent)
{
    setConnectionName(QUuid::createUuid().toString());
}

bool CCustomDbConnection::isSafeDatabaseName(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        const bool asciiDigit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (!c.isLetter() && !asciiDigit && c != QLatin1Char('_') && c != QLatin1Char('$'))
            return false;
    }
    return true;
}

DB_UNI::SDbConnectionSettings CCustomDbConnection::getConnectionSettings()
{
    DB_UNI::SDbConnectionSettings settings = readConnectionSettings();
    if (settings.useInternalDb) {
        settings.type = DB_UNI::DbType_SQLITE;
        settings.databaseName = internalDbFileName;
        settings.connectionName = INTERNAL_DB_CONNECTION;
    } else if (settings.type != DB_UNI::DbType_SQLITE) {
        settings.connectionName = getConnectionName();
    }
    return settings;
}

bool CCustomDbConnection::preConnectRoutine()
{
    unreachable = false;
    const DB_UNI::SDbConnectionSettings settings = getConnectionSettings();
    if (settings.useInternalDb) {
        QSqlDatabase db = takeHandle(getDb(), DB_UNI::dbDriverName(DB_UNI::DbType_SQLITE), settings.connectionName);
        db.setDatabaseName(settings.databaseName);
        if (!db.open()) {
            emit criticalError(QStringLiteral("Invalid connection to internal SQLite database! Error[") +
                               db.lastError().text() + QStringLiteral("]"));
            return false;
        }
        return true;
    }

    switch (settings.type) {
    case DB_UNI::DbType_MYSQL:
    case DB_UNI::DbType_POSTGRESQL:
    case DB_UNI::DbType_SQLITE:
        break;
    default:
        emit criticalError(QStringLiteral("Unsupported type of database[") + DB_UNI::dbDriverName(settings.type) +
                           QStringLiteral("]"));
        return false;
    }

    // Settings the opening would refuse are never tried here either (a port of 0 would reach the
    // client library as it stands), and are not tried again.
    QString errText;
    if (!settings.isValid(errText)) {
        dbLog(2, QStringLiteral("Invalid settings for DB: ") + errText);
        return false;
    }

    QSqlDatabase db = takeHandle(getDb(), DB_UNI::dbDriverName(settings.type), getConnectionName());
    if (settings.type == DB_UNI::DbType_MYSQL)
        return prepareMysql(db, settings);
    if (settings.type == DB_UNI::DbType_POSTGRESQL)
        return preparePostgresql(db, settings);

    db.setDatabaseName(settings.databaseName);
    if (!db.open()) {
        emit criticalError(QStringLiteral("Invalid connection to SQLite database! Error[") + db.lastError().text() +
                           QStringLiteral("]"));
        return false;
    }
    db.close();
    return true;
}

void CCustomDbConnection::serverUnreachable(const QString &line, const QSqlDatabase &db)
{
    unreachable = true;
    // Reported in full once; the tries after it are reported like the retries of an opening.
    const QString database = DB_UNI::retryLinesKey(getConnectionSettings());
    if (preparationRetries++ == 0) {
        DB_UNI::CConnectRetryLines::instance().unreachable(database);
        emit criticalError(line);
        return;
    }
    const QString retry =
        DB_UNI::CConnectRetryLines::instance().failed(database, db.lastError().text(), dbSteadyMs());
    if (!retry.isEmpty())
        dbLog(0, retry);
}

bool CCustomDbConnection::prepareMysql(QSqlDatabase &db, const DB_UNI::SDbConnectionSettings &settings)
{
    db.setHostName(settings.host);
    db.setPort(settings.port);
    db.setDatabaseName(QStringLiteral("mysql"));
    db.setUserName(settings.userName);
    db.setPassword(settings.password);
    if (!db.open()) {
        serverUnreachable(QStringLiteral("Invalid connection to MySQL server! Error[") + db.lastError().text() +
                          QStringLiteral("]"), db);
        return false;
    }
    QSqlQuery q(db);
    const QString show = QStringLiteral("SHOW DATABASES;");
    if (!q.exec(show)) {
        emit criticalError(requestFailure(show, db, q));
        db.close();
        return false;
    }
    while (q.next()) {
        if (q.value(0).toString() == settings.databaseName) {
            q.finish();
            db.close();
            return true;
        }
    }
    dbLog(0, QStringLiteral("IOT server database is not found. Creating..."));
    // The name goes into the statement as it stands: only a plain identifier may pass.
    if (!isSafeDatabaseName(settings.databaseName)) {
        emit criticalError(QStringLiteral("Invalid name of database [") + settings.databaseName +
                           QStringLiteral("]! Only letters, digits, '_' and '$' are allowed"));
        q.finish();
        db.close();
        return false;
    }
    const QString create = QStringLiteral("CREATE DATABASE ") + settings.databaseName +
                           QStringLiteral(" CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;");
    if (!q.exec(create)) {
        emit criticalError(requestFailure(create, db, q));
        db.close();
        return false;
    }
    dbLog(0, QStringLiteral("MySQL database is created. Opening..."));
    q.finish();
    db.close();
    return true;
}

bool CCustomDbConnection::preparePostgresql(QSqlDatabase &db, const DB_UNI::SDbConnectionSettings &settings)
{
    db.setHostName(settings.host);
    db.setPort(settings.port);
    db.setDatabaseName(QStringLiteral("postgres"));
    db.setUserName(settings.userName);
    db.setPassword(settings.password);
    if (!db.open()) {
        serverUnreachable(QStringLiteral("Invalid connection to PostgreSQL server! Error[") + db.lastError().text() +
                          QStringLiteral("]"), db);
        return false;
    }
    dbLog(0, QStringLiteral("Connect to PostgreSQL server is established"));
    db.close();

    db.setDatabaseName(settings.databaseName);
    if (db.open()) {
        db.close();
        return true;
    }
    dbLog(0, QStringLiteral("IOT server database is not found. Creating..."));
    db.close();
    if (!isSafeDatabaseName(settings.databaseName)) {
        emit criticalError(QStringLiteral("Invalid name of database [") + settings.databaseName +
                           QStringLiteral("]! Only letters, digits, '_' and '$' are allowed"));
        return false;
    }
    db.setDatabaseName(QStringLiteral("postgres"));
    db.open();
    const QString create = QStringLiteral("CREATE DATABASE ") + settings.databaseName + QStringLiteral(" ENCODING UTF8;");
    QSqlQuery q(db);
    if (!q.exec(create)) {
        emit criticalError(requestFailure(create, db, q));
        db.close();
        return false;
    }
    dbLog(0, QStringLiteral("PostgreSQL database is created. Opening..."));
    q.finish();
    db.close();
    return true;
}

void CCustomDbConnection::processLogMessage(const QString &msg, int criteria)
{
    // The database line, with its own prefix and origin, is wrapped in the console's pattern.
    CONS::ELogKind kind;
    switch (criteria) {
    case 0: kind = CONS::ELogKind::Info; break;
    case 1: kind = CONS::ELogKind::Warn; break;
    case 2: kind = CONS::ELogKind::Err; break;
    case 3: kind = CONS::ELogKind::DebugWarn; break;
    default: return;
    }
    CConsole::appendConsoleMsgSafely(CONS::makeLogMsg(kind, __PRETTY_FUNCTION__, __LINE__, msg));
}

bool CCustomDbConnection::prepareQuery(QSqlQuery &q, const QString &query)
{
    if (q.prepare(query))
        return true;
    if (!q.driver()) {
        dbLog(2, QStringLiteral("The SQL query was not prepared: [%1]\n\tQSqlQuery was not properly constructed.")
                     .arg(query));
        return false;
    }
    const QSqlError driverError = q.driver()->lastError();
    if (reportBoth(driverError, q.lastError()))
        dbLog(2, QStringLiteral("The SQL query was not prepared: [%1]\n\tDB_ERR[%2],\n\tQUERY_ERR[%3]")
                     .arg(query, driverError.text(), q.lastError().text()));
    else
        dbLog(2, QStringLiteral("The SQL query was not prepared: [%1]\n\tERROR[%2]").arg(query, q.lastError().text()));
    return false;
}

bool CCustomDbConnection::execPreparedQuery(QSqlQuery &q)
{
    if (q.exec())
        return true;
    if (!q.driver()) {
        dbLog(2, QStringLiteral("UNEXPECTED ERROR! Invalid driver!"));
        return false;
    }
    const QSqlError driverError = q.driver()->lastError();
    if (reportBoth(driverError, q.lastError()))
        dbLog(2, QStringLiteral("The prepared SQL query has failed: [%1]\n\tDB_ERR[%2],\n\tQUERY_ERR[%3]")
                     .arg(q.lastQuery(), driverError.text(), q.lastError().text()));
    else
        dbLog(2, QStringLiteral("The prepared SQL query has failed: [%1]\n\tERROR[%2]")
                     .arg(q.lastQuery(), q.lastError().text()));
    return false;
}

bool CCustomDbConnection::execPreparedSelectUint(QSqlQuery &q, uint &result)
{
    if (!execPreparedQuery(q))
        return false;
    if (!q.next()) {
        dbLog(2, QStringLiteral("This SQL query does not return a row as it ought to be: [%1]\n").arg(q.lastQuery()));
        return false;
    }
    const QVariant value = q.value(0);
    if (q.next()) {
        dbLog(2, QStringLiteral("This SQL query returns more than one rows: [%1]\n").arg(q.lastQuery()));
        return false;
    }
    bool ok = false;
    const uint converted = value.toUInt(&ok);
    if (!ok) {
        dbLog(2, QStringLiteral("This SQL query returns invalid (not 'uint') value: [%1]\n").arg(q.lastQuery()));
        return false;
    }
    result = converted;
    return true;
}

bool CCustomDbConnection::execSimpleQuery(QSqlDatabase &db, const QString &query)
{
    QSqlQuery q(query, db);
    if (q.isActive())
        return true;
    const QSqlError dbError = db.lastError();
    if (reportBoth(dbError, q.lastError()))
        dbLog(2, QStringLiteral("The SQL query has failed: [%1]\n\tDB_ERR[%2],\n\tQUERY_ERR[%3]")
                     .arg(query, dbError.text(), q.lastError().text()));
    else
        dbLog(2, QStringLiteral("The SQL query has failed: [%1]\n\tERROR[%2]").arg(query, q.lastError().text()));
    return false;
}
