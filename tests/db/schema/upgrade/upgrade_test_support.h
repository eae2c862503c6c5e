// Helpers of the upgrade and take-over tests: a fresh database per test on SQLite, MariaDB or
// PostgreSQL, SQL fixture scripts, row snapshots and a collector of a connection's log lines.
#pragma once

#include "db/framework/db_log_base.h"
#include "db/framework/db_types.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

namespace ZUPG {

// A server named by the ZELO_TEST_* variables (scripts/test-db-servers.sh writes them).
struct SServer
{
    // Name of the Qt SQL plugin, handed to addDatabase() as it stands.
    QString driver;
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString database;
    // Host and port alone decide; user, password and database may be empty and then show up as a
    // failed login instead.
    bool available() const { return !host.isEmpty() && port > 0; }
};

// Any type other than MySQL gets the PostgreSQL variables, SQLite included, so create() deals with
// SQLite before it calls this.
inline SServer server(DB_UNI::EDbTypes type)
{
    const QByteArray prefix = type == DB_UNI::DbType_MYSQL ? "ZELO_TEST_MYSQL_" : "ZELO_TEST_PG_";
    SServer s;
    s.driver = type == DB_UNI::DbType_MYSQL ? QStringLiteral("QMYSQL") : QStringLiteral("QPSQL");
    s.host = QString::fromLocal8Bit(qgetenv(prefix + "HOST"));
    // An unset or non-numeric port reads as 0, which available() treats as no server.
    s.port = qEnvironmentVariableIntValue(prefix + "PORT");
    s.user = QString::fromLocal8Bit(qgetenv(prefix + "USER"));
    s.password = QString::fromLocal8Bit(qgetenv(prefix + "PASSWORD"));
    s.database = QString::fromLocal8Bit(qgetenv(prefix + "DB"));
    return s;
}

inline QString fixturePath(const QString &name)
{
    // ZELO_SOURCE_DIR must be a string literal, as it is joined with the path at compile time.
    return QStringLiteral(ZELO_SOURCE_DIR "/tests/db/schema/upgrade/fixtures/") + name;
}

inline QString dialectName(DB_UNI::EDbTypes type)
{
    switch (type) {
    case DB_UNI::DbType_MYSQL: return QStringLiteral("mysql");
    case DB_UNI::DbType_POSTGRESQL: return QStringLiteral("postgresql");
    default: return QStringLiteral("sqlite");
    }
}

// Runs every statement of a script; statements end with ';' at the end of a line, lines
// starting with "--" are comments.
inline bool runScript(QSqlDatabase &db, const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + path;
        return false;
    }
    // Collects lines until one ends with ';'. Text after the last ';' is not executed and does not
    // count as an error.
    QString statement;
    QSqlQuery q(db);
    for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        // The "--" must be in the first column: an indented comment becomes part of the statement,
        // and one placed after a ';' keeps the statement open. Blank lines are dropped even inside
        // a quoted text.
        if (line.startsWith(QLatin1String("--")) || line.trimmed().isEmpty())
            continue;
        statement += line + QLatin1Char('\n');
        // Any line ending with ';' closes the statement, so a trigger body with such inner lines
        // would be sent in pieces.
        if (!line.trimmed().endsWith(QLatin1Char(';')))
            continue;
        // The first failure ends the run, and no transaction is opened here, so statements already
        // executed are not undone by this function.
        if (!q.exec(statement)) {
            *error = statement + QStringLiteral(" -> ") + q.lastError().text();
            return false;
        }
        statement.clear();
    }
    return true;
}

// A database of its own for one test, dropped again by the destructor.
class CFreshDb
{
public:
    // Nothing is made yet: create() does the work because it can report a reason, which a
    // constructor cannot.
    explicit CFreshDb(DB_UNI::EDbTypes type) : type(type) {}
    ~CFreshDb() { drop(); }
    // A copy would carry the same name and the created flag, and both destructors would then drop
    // the one database.
    CFreshDb(const CFreshDb &) = delete;
    CFreshDb &operator=(const CFreshDb &) = delete;

    // False (with a reason) when the server is not configured or the database cannot be made.
    bool create(QString *reason)
    {
        connection = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (type == DB_UNI::DbType_SQLITE) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            // The file lies in the object's temporary directory and goes away with it, so SQLite
            // needs no DROP statement.
            db.setDatabaseName(dir.filePath(QStringLiteral("test.db")));
            if (!db.open()) {
                *reason = db.lastError().text();
                return false;
            }
            return true;
        }
        // Must be filled before adminExec() and open(), which both take their login from srv.
        srv = server(type);
        if (!srv.available()) {
            *reason = QStringLiteral("no test database server: ZELO_TEST_* variables are not set");
            return false;
        }
        // The random number keeps parallel runs apart. The remainder has at most 12 digits, for
        // example 1234567890123456 gives zt7_567890123456, and the name needs no quoting in the
        // SQL built from it.
        name = QStringLiteral("zt7_%1").arg(QRandomGenerator::global()->generate64() % 1000000000000ULL);
        if (!adminExec(QStringLiteral("CREATE DATABASE ") + name, reason))
            return false;
        // Set before the connection is tried, so that the destructor drops the new database even
        // if opening it fails.
        created = true;
        db = open(name);
        if (!db.isOpen()) {
            *reason = db.lastError().text();
            return false;
        }
        return true;
    }

    // A further connection to the same database.
    QSqlDatabase open(const QString &database)
    {
        // Uses srv, so it needs an earlier create() for a server type. The result of c.open() is
        // not returned; callers test isOpen() on the handle, as create() does.
        QSqlDatabase c = QSqlDatabase::addDatabase(srv.driver, QUuid::createUuid().toString(QUuid::WithoutBraces));
        c.setHostName(srv.host);
        c.setPort(srv.port);
        c.setUserName(srv.user);
        c.setPassword(srv.password);
        c.setDatabaseName(database);
        c.open();
        return c;
    }

    // Settings text of the external database group naming this database.
    QString externalSettings() const
    {
        // The first arg() call fills %1 to %3 in one pass, the port then takes the lowest marker
        // left, %4, and the last call fills %5 and %6. SQLite would be written as POSTGRESQL, so
        // this is for server types.
        return QStringLiteral("[external_db]\nuseExternalDb=1\ntypeExternalDb=%1\nnameExternalDb=%2\nipExternalDb=%3\n"
                              "portExternalDb=%4\nuserExternalDb=%5\npasswordExternalDb=%6\n")
            .arg(type == DB_UNI::DbType_MYSQL ? QStringLiteral("MYSQL") : QStringLiteral("POSTGRESQL"), name, srv.host)
            .arg(srv.port)
            .arg(srv.user, srv.password);
    }

    // May be called early by a test and again by the destructor: the second call finds db invalid
    // and created false and does nothing.
    void drop()
    {
        if (db.isValid()) {
            db.close();
            // The handle is let go before removeDatabase(), because Qt expects no QSqlDatabase
            // object to use a connection that is being removed.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(connection);
        }
        if (created) {
            QString ignored;
            // PostgreSQL refuses to drop a database with open sessions; FORCE ends them first,
            // such as those a test got from open().
            adminExec(type == DB_UNI::DbType_POSTGRESQL ? QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(name)
                                                        : QStringLiteral("DROP DATABASE %1").arg(name),
                      &ignored);
            created = false;
        }
    }

    const DB_UNI::EDbTypes type;
    QSqlDatabase db;
    QString name;
    SServer srv;

private:
    // Connects to the configured database, not the test's own: that one does not exist before
    // CREATE, and PostgreSQL cannot drop the database a session is using.
    bool adminExec(const QString &statement, QString *error)
    {
        const QString adminName = QUuid::createUuid().toString(QUuid::WithoutBraces);
        bool ok = false;
        {
            // The inner block destroys the query and this handle before removeDatabase() below
            // runs.
            QSqlDatabase admin = QSqlDatabase::addDatabase(srv.driver, adminName);
            admin.setHostName(srv.host);
            admin.setPort(srv.port);
            admin.setUserName(srv.user);
            admin.setPassword(srv.password);
            admin.setDatabaseName(srv.database);
            if (!admin.open()) {
                *error = admin.lastError().text();
            } else {
                QSqlQuery q(admin);
                ok = q.exec(statement);
                if (!ok)
                    *error = q.lastError().text();
            }
            admin.close();
        }
        QSqlDatabase::removeDatabase(adminName);
        return ok;
    }

    // Destroyed after the destructor body, so drop() has closed the SQLite file before the
    // directory is deleted.
    QTemporaryDir dir;
    QString connection;
    bool created = false;
};

inline QString cellText(const QVariant &v)
{
    // A text cell holding the word NULL gives the same result as a null one.
    if (v.isNull())
        return QStringLiteral("NULL");
    // Bytes are written as lower-case hex, so 0x01 0xAB becomes "01ab" and no byte is lost to text
    // decoding.
    if (v.metaType() == QMetaType::fromType<QByteArray>())
        return QString::fromLatin1(v.toByteArray().toHex());
    // Six significant digits: 0.30000000000000004 becomes "0.3", which hides small differences
    // between drivers.
    if (v.metaType() == QMetaType::fromType<double>() || v.metaType() == QMetaType::fromType<float>())
        return QString::number(v.toDouble());
    return v.toString();
}

// Every row of `table` with the given columns, one text per row, in the order of `orderBy`.
inline QStringList snapshot(QSqlDatabase &db, const QString &table, const QStringList &columns, const QString &orderBy)
{
    QStringList rows;
    QSqlQuery q(db);
    // Names go into the SQL unquoted. `orderBy` should settle the order of all rows, as ties may
    // come back in a different order on each server.
    if (!q.exec(QStringLiteral("SELECT %1 FROM %2 ORDER BY %3").arg(columns.join(QStringLiteral(", ")), table, orderBy))) {
        // A failed query returns its error as the single row, so a comparison shows the cause; an
        // empty table returns an empty list.
        rows << QStringLiteral("ERROR: ") + q.lastError().text();
        return rows;
    }
    while (q.next()) {
        QStringList cells;
        for (int i = 0; i < columns.size(); ++i)
            cells << cellText(q.value(i));
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

// Lower case makes the lists comparable between servers. A missing table yields an empty record
// and thus an empty list.
inline QStringList columnsOf(QSqlDatabase &db, const QString &table)
{
    QStringList names;
    const QSqlRecord r = db.record(table);
    for (int i = 0; i < r.count(); ++i)
        names << r.fieldName(i).toLower();
    return names;
}

inline bool hasTable(QSqlDatabase &db, const QString &table)
{
    // QSql::Tables leaves out views and system tables, so a view of that name is not found.
    for (const QString &t : db.tables(QSql::Tables))
        if (t.compare(table, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// One value of the first row of a query, or an invalid variant.
inline QVariant scalar(QSqlDatabase &db, const QString &statement)
{
    QSqlQuery q(db);
    // A failed statement and an empty result look the same to the caller. A NULL in the row
    // differs: it comes back as a valid variant that is null.
    if (!q.exec(statement) || !q.next())
        return QVariant();
    return q.value(0);
}

// Log lines of one database object: criteria and the message without the frame.
class CLogCollector : public QObject
{
public:
    void attach(DB_UNI::CCommonDbClass *source)
    {
        // `this` as context ends the connection when the collector is destroyed. Attaching the
        // same source twice would record each line twice.
        QObject::connect(source, &DB_UNI::CCommonDbClass::logMessage, this,
                         [this](const QString &msg, int criteria) {
                             // Cuts after the first ") - ", four characters long: "(x) - done" has
                             // it at 2, so the text starts at 6 with "done". A message without it
                             // is kept whole.
                             const qsizetype at = msg.indexOf(QLatin1String(") - "));
                             lines.append({criteria, at < 0 ? msg : msg.mid(at + 4)});
                         });
    }
    // A negative criteria selects every line.
    QStringList texts(int criteria = -1) const
    {
        QStringList out;
        for (const auto &l : lines)
            if (criteria < 0 || l.first == criteria)
                out << l.second;
        return out;
    }
    void clear() { lines.clear(); }

    // Pairs of criteria and text in order of arrival.
    QList<QPair<int, QString>> lines;
};

}  // namespace ZUPG
