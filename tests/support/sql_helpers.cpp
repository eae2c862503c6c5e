/*
 * Opens SQLite connections for the tests and runs statements on them. The query, execute, value
 * and single-row insert helpers share one function that prepares, binds by position and executes,
 * so a failure in any of them is logged with its SQL. The bulk device insert keeps a prepared
 * statement of its own to reuse it for each row.
 */
#include "support/sql_helpers.h"

#include "support/server_process.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QUuid>

namespace ZTEST {

namespace {

// Prepared, bound and run; false (with a warning) when any step fails.
bool run(QSqlQuery &q, const QString &sql, const QVariantList &bind)
{
    if (!q.prepare(sql)) {
        qWarning() << sql << q.lastError().text();
        return false;
    }
    for (const QVariant &v : bind)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning() << sql << q.lastError().text();
        return false;
    }
    return true;
}

}  // namespace

QSqlDatabase openServerDb(const CServerProcess &server)
{
    return openSqliteFile(server.filePath(QStringLiteral("server.db")));
}

QSqlDatabase openSqliteFile(const QString &path)
{
    // A random connection name keeps connections apart: addDatabase() with a name already in use
    // would replace the earlier connection.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString());
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    db.open();
    return db;
}

QList<QVariantList> sqlQuery(QSqlDatabase &db, const QString &sql, const QVariantList &bind)
{
    QSqlQuery q(db);
    QList<QVariantList> out;
    if (!run(q, sql, bind))
        return out;
    while (q.next()) {
        QVariantList row;
        for (int i = 0; i < q.record().count(); ++i)
            row << q.value(i);
        out << row;
    }
    return out;
}

bool sqlExec(QSqlDatabase &db, const QString &sql, const QVariantList &bind)
{
    QSqlQuery q(db);
    return run(q, sql, bind);
}

QVariant sqlValue(QSqlDatabase &db, const QString &sql, const QVariantList &bind)
{
    QSqlQuery q(db);
    if (!run(q, sql, bind) || !q.next())
        return QVariant();
    return q.value(0);
}

bool sqlInsert(QSqlDatabase &db, const QString &table, const QVariantMap &row)
{
    // keys() and values() of a QVariantMap both follow ascending key order, so columns and values
    // line up: {b: 2, a: 1} becomes (a,b) VALUES (?,?) with 1 and 2 bound. Table and column names
    // go into the text unquoted, as SQL placeholders stand for values only.
    QStringList marks;
    for (qsizetype i = 0; i < row.size(); ++i)
        marks << QStringLiteral("?");
    return sqlExec(db, QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, row.keys().join(','), marks.join(',')),
                   row.values());
}

bool insertAbpDevices(QSqlDatabase &db, int count, const std::function<QString(int)> &eui, uint32_t firstAddress,
                      const QByteArray &nwkSKey, const QByteArray &appSKey)
{
    if (!db.transaction())
        return false;
    QSqlQuery q(db);
    if (!q.prepare("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, "
                   "fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower) "
                   "VALUES (?, ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)"))
        return false;
    // The statement is prepared once; after each exec(), addBindValue() starts again at the first
    // placeholder.
    for (int i = 0; i < count; ++i) {
        q.addBindValue(eui(i));
        q.addBindValue(firstAddress + uint32_t(i));
        q.addBindValue(nwkSKey);
        q.addBindValue(appSKey);
        if (!q.exec()) {
            qWarning() << q.lastError().text();
            return false;
        }
    }
    return db.commit();
}

}  // namespace ZTEST
