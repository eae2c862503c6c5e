#include "db/framework/db_connection.h"

#include "db/framework/connect_retry_lines.h"
#include "db/framework/db_worker.h"

#include "db/framework/write_failure.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QLocale>
#include <QSqlQuery>
#include <QSqlResult>
#include <QTimer>

#include <cmath>
#include <sqlite3.h>

#include <dlfcn.h>
#include <sys/socket.h>

int CDbAbstractConnection::restartIntervalMs = 1000;
int CDbAbstractConnection::keepaliveIntervalMs = 600000;
int CDbAbstractConnection::connectTimeoutS = 2;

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
            // A try to reach the server failed: its pool may serve without it meanwhile.
            emit connectStateChanged(false);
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
        setLinkSocket(false);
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

namespace {
// QSqlResult::resetBindCount is protected; the query runs it at every execution, which a kept
// statement run as text skips.
struct CBindCountReset : QSqlResult
{
    static constexpr void (QSqlResult::*reset)() = &CBindCountReset::resetBindCount;
};
}  // namespace

QSqlQuery *CDbAbstractConnection::keptStatement(const QString &statement, bool &made)
{
    made = false;
    if (!db.isOpen())
        return nullptr;
    const auto it = keptStatements.constFind(statement);
    if (it != keptStatements.constEnd()) {
        SKept &kept = **it;
        // The last run left its text result here: the prepared statement takes the values again.
        if (kept.textResult) {
            kept.query.finish();
            kept.query = std::move(kept.prepared);
            kept.prepared = QSqlQuery();
            kept.textResult = false;
            // Its values were never executed: the next ones are added from the first place again.
            if (const QSqlResult *result = kept.query.result())
                (const_cast<QSqlResult *>(result)->*CBindCountReset::reset)();
        }
        return &kept.query;
    }
    if (keptStatements.size() >= maxKeptStatements)
        keptStatements.clear();
    made = true;
    auto kept = std::make_shared<SKept>(db);
    kept->query.setForwardOnly(true);
    keptStatements.insert(statement, kept);
    return &kept->query;
}

namespace {

// Null as the driver binds it: also a null text or byte array in a valid variant.
bool boundAsNull(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return static_cast<const QString *>(value.constData())->isNull();
    case QMetaType::QByteArray:
        return static_cast<const QByteArray *>(value.constData())->isNull();
    default:
        return value.isNull();
    }
}

// A bound value as MariaDB reads it in a statement's text, as the prepared execution would bind it;
// false for a type not written here.
bool writeValue(const QSqlDriver *driver, const QVariant &value, QString &out)
{
    if (boundAsNull(value)) {
        out += QLatin1String("NULL");
        return true;
    }
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        out += value.toBool() ? QLatin1Char('1') : QLatin1Char('0');
        return true;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::SChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
        out += QString::number(value.toLongLong());
        return true;
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        out += QString::number(value.toULongLong());
        return true;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return false;
        // The shortest text that reads back as the same double.
        out += QString::number(d, 'g', QLocale::FloatingPointShortest);
        return true;
    }
    case QMetaType::QString: {
        // Handed to the driver as bytes: it escapes them with the client library's escaping for
        // the connection's character set and SQL mode, and quotes them.
        QSqlField field(QString(), QMetaType::fromType<QByteArray>());
        field.setValue(static_cast<const QString *>(value.constData())->toUtf8());
        out += driver->formatValue(field);
        return true;
    }
    case QMetaType::QByteArray:
        // Bytes as a hexadecimal literal: a binary string, as a bound byte array is.
        out += QLatin1String("X'") + QLatin1String(static_cast<const QByteArray *>(value.constData())->toHex()) +
               QLatin1Char('\'');
        return true;
    default:
        return false;
    }
}

}  // namespace

bool CDbAbstractConnection::runKeptAsText(QSqlQuery &query, const QString &statement, bool &ran)
{
    ran = false;
    if (db.driverName() != QLatin1String("QMYSQL"))
        return false;
    const auto it = keptStatements.constFind(statement);
    if (it == keptStatements.constEnd() || &(*it)->query != &query || (*it)->textResult)
        return false;
    SKept &kept = **it;
    // The driver's form of the statement: every placeholder a '?', in the order of the values.
    const QString positional = query.executedQuery();
    const QVariantList values = query.boundValues();
    const QSqlDriver *driver = db.driver();
    QString text;
    text.reserve(positional.size() + values.size() * 24);
    qsizetype next = 0;
    QChar quote;
    for (const QChar c : positional) {
        if (quote.isNull() && c == QLatin1Char('?')) {
            if (next >= values.size() || !writeValue(driver, values.at(next++), text))
                return false;
            continue;
        }
        // Our statements quote nothing that holds a '?'; a quoted part is copied as it is.
        if (!quote.isNull())
            quote = c == quote ? QChar() : quote;
        else if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`'))
            quote = c;
        text += c;
    }
    if (next != values.size())
        return false;
    ran = true;
    QSqlQuery textQuery(db);
    textQuery.setForwardOnly(true);
    const bool ok = textQuery.exec(text);
    kept.prepared = std::move(query);
    query = std::move(textQuery);
    kept.textResult = true;
    return ok;
}

void CDbAbstractConnection::forgetStatement(const QString &statement)
{
    keptStatements.remove(statement);
}

qint64 CDbAbstractConnection::otherCommitsMark()
{
    if (commitWatchFailed || !db.isOpen())
        return -1;
    if (!commitWatchQuery) {
        const DB_UNI::EDbTypes type = DB_UNI::dbTypeOfDriver(db.driverName());
        if (type != DB_UNI::DbType_SQLITE) {
            commitWatchFailed = true;
            return -1;
        }
        commitWatch = QSqlDatabase::cloneDatabase(db, db.connectionName() + QStringLiteral("-commits"));
        if (!commitWatch.open()) {
            dbLog(2, QStringLiteral("SQLite commit watch: ") + commitWatch.lastError().text());
            closeCommitWatch();
            commitWatchFailed = true;
            return -1;
        }
        commitWatchQuery = std::make_unique<QSqlQuery>(commitWatch);
        commitWatchQuery->setForwardOnly(true);
        if (!commitWatchQuery->prepare(QStringLiteral("PRAGMA data_version"))) {
            closeCommitWatch();
            commitWatchFailed = true;
            return -1;
        }
    }
    qint64 mark = -1;
    if (commitWatchQuery->exec() && commitWatchQuery->next())
        mark = commitWatchQuery->value(0).toLongLong();
    // Its read ends here: the next one looks at the database anew.
    commitWatchQuery->finish();
    return mark;
}

void *CDbAbstractConnection::nativeHandle(const char *&typeName) const
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    typeName = handle.typeName();
    return handle.isValid() && handle.constData() ? *static_cast<void *const *>(handle.constData()) : nullptr;
}

bool CDbAbstractConnection::transactionHoldsWriteLock() const
{
    if (!db.isOpen())
        return false;
    const char *type = nullptr;
    void *native = nativeHandle(type);
    return native && qstrcmp(type, "sqlite3*") == 0 &&
           sqlite3_txn_state(static_cast<sqlite3 *>(native), "main") == SQLITE_TXN_WRITE;
}

void CDbAbstractConnection::closeCommitWatch()
{
    commitWatchQuery.reset();
    if (commitWatch.isValid()) {
        const QString name = commitWatch.connectionName();
        commitWatch.close();
        commitWatch = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
}

void CDbAbstractConnection::threadStoppedSlot()
{
    dropKeptStatements();
    closeCommitWatch();
    if (prepareTimer)
        prepareTimer->stop();
    setLinkSocket(false);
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
    closeCommitWatch();
    commitWatchFailed = false;
    setLinkSocket(false);
    if (db.isOpen())
        db.close();
    // A cut connection stays closed: the stop that cut it does not wait for an opening.
    if (linkCut.load()) {
        dbActive.store(false);
        return;
    }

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
        if (settings.type == DB_UNI::DbType_POSTGRESQL)
            db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(connectTimeoutS));
        else if (settings.type == DB_UNI::DbType_MYSQL)
            db.setConnectOptions(QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(connectTimeoutS));
    }

    const bool opened = db.open();
    if (opened) {
        setLinkSocket(true);
        configureOpenedDb();
    }
    dbActive.store(opened);
    const QString database = DB_UNI::retryLinesKey(settings);
    if (opened) {
        DB_UNI::CConnectRetryLines::instance().connected(database);
        openedBefore = true;
        if (!postConnectDone) {
            postConnectDone = true;
            postConnectRoutine();
        }
    } else {
        if (!openedBefore) {
            const QString line =
                DB_UNI::CConnectRetryLines::instance().failed(database, db.lastError().text(), dbSteadyMs());
            if (!line.isEmpty())
                dbLog(0, line);
        }
        restartTimer->start();
    }
    emit connectStateChanged(opened);
}

void CDbAbstractConnection::setLinkSocket(bool open)
{
    int fd = -1;
    if (open) {
        // The client libraries are loaded by Qt's drivers; their socket calls are looked up there,
        // so the server needs neither their headers nor a link to them.
        const char *type = nullptr;
        void *native = nativeHandle(type);
        const char *library = nullptr;
        const char *symbol = nullptr;
        if (qstrcmp(type, "PGconn*") == 0 || qstrcmp(type, "pg_conn*") == 0) {
            library = "libpq.so.5";
            symbol = "PQsocket";
        } else if (qstrcmp(type, "MYSQL*") == 0 || qstrcmp(type, "st_mysql*") == 0) {
            library = "libmariadb.so.3";
            symbol = "mysql_get_socket";
        }
        if (native && library) {
            if (void *lib = dlopen(library, RTLD_NOW | RTLD_NOLOAD)) {
                if (auto socketOf = reinterpret_cast<int (*)(void *)>(dlsym(lib, symbol)))
                    fd = socketOf(native);
                dlclose(lib);
            }
        }
    }
    QMutexLocker locker(&linkMutex);
    linkSocket = fd;
    if (fd >= 0 && linkCut.load())
        ::shutdown(fd, SHUT_RD);
}

void CDbAbstractConnection::cutLink()
{
    QMutexLocker locker(&linkMutex);
    linkCut.store(true);
    // Only the receiving side: a blocked read returns at once, and the client's goodbye as it
    // closes can still be written (no SIGPIPE).
    if (linkSocket >= 0)
        ::shutdown(linkSocket, SHUT_RD);
}

void CDbAbstractConnection::onConnectionLost()
{
    dbActive.store(false);
    emit connectStateChanged(false);
    // The first reopening at once: a server that only ended the session takes a new one.
    if (restartTimer) {
        restartTimer->stop();
        QMetaObject::invokeMethod(this, &CDbAbstractConnection::onRestartTimerEvent, Qt::QueuedConnection);
    }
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
    // A lost server is its pool's outage, with lines of its own.
    if (!DB_UNI::isConnectionLoss(DB_UNI::dbTypeOfDriver(db.driverName()), query.lastError()))
        dbLog(2, QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                     .arg(text, db.lastError().text(), query.lastError().text()));
    emit invalidDbSignal();
}
