// Repair of device attributes stored more than once: each (device, attribute) group becomes
// one row holding the group's newest value.
#include "db/schema/custom_db_connection.h"

#include "db/schema/table_descriptors.h"

#include <QSqlError>

#include <utility>

// Collapses duplicates in two phases: one grouping query collects the repeated pairs, then three
// statements, prepared once and rebound for each pair, read the value to keep, delete the pair's
// rows and insert a single one. It returns true when nothing is repeated and false at the first
// failed statement. Pairs committed before a failure stay repaired, and a later run no longer
// selects them because their count is then 1.
bool CCustomDbConnection::fixDatabase(QSqlDatabase &database, bool devattribHasId)
{
    const QString &table = DB::deviceAttribTableName();
    const QString &id = DB::deviceAttribFieldName(0);
    const QString &deveui = DB::deviceAttribFieldName(1);
    const QString &attribute = DB::deviceAttribFieldName(2);
    const QString &value = DB::deviceAttribFieldName(3);
    const QString invalidRequest = QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]");

    QSqlQuery g(database);
    const QString grouping = QStringLiteral("SELECT %2, %3, count(*) FROM %1 GROUP BY %2, %3;").arg(table, deveui, attribute);
    if (!g.exec(grouping)) {
        dbLog(2, invalidRequest.arg(grouping, database.lastError().text(), g.lastError().text()));
        return false;
    }
    // The pairs are copied out first, so the grouping result is closed before the loop changes the
    // table it reads.
    QList<std::pair<QString, QString>> pairs;
    while (g.next()) {
        if (g.value(2).toInt() <= 1)
            continue;
        // A NULL device or attribute never matches "= ?": repairing it would only add a row.
        if (g.value(0).isNull() || g.value(1).isNull())
            continue;
        pairs.append({g.value(0).toString(), g.value(1).toString()});
    }
    g.finish();
    if (pairs.isEmpty())
        return true;

    // NULL values are skipped, so a newer empty row does not hide an older real value: with ids 4
    // 'a', 7 'b' and 9 NULL, the id variant keeps 'b'. Here %2 is the value column, while in the
    // delete and insert texts it is the device column.
    const QString valueQuery =
        devattribHasId
            ? QStringLiteral("SELECT %2 FROM %1 WHERE %2 IS NOT NULL AND %3 = ? AND %4 = ? ORDER BY %5 DESC LIMIT 1")
                  .arg(table, value, deveui, attribute, id)
            : QStringLiteral("SELECT %2 FROM %1 WHERE %2 IS NOT NULL AND %3 = ? AND %4 = ? LIMIT 1")
                  .arg(table, value, deveui, attribute);
    if (!g.prepare(valueQuery)) {
        dbLog(2, QStringLiteral("Invalid SQL query preparing! Err[") + g.lastError().text() + QStringLiteral("]"));
        return false;
    }
    QSqlQuery d(database);
    if (!d.prepare(QStringLiteral("DELETE FROM %1 WHERE %2 = ? AND %3 = ?;").arg(table, deveui, attribute))) {
        dbLog(2, QStringLiteral("Invalid SQL query preparing! Err[") + d.lastError().text() + QStringLiteral("]"));
        return false;
    }
    QSqlQuery ins(database);
    if (!ins.prepare(QStringLiteral("INSERT INTO %1 ( %2, %3, %4 ) VALUES ( ?, ?, ? );").arg(table, deveui, attribute, value))) {
        dbLog(2, QStringLiteral("Invalid SQL query preparing! Err[") + ins.lastError().text() + QStringLiteral("]"));
        return false;
    }

    for (const auto &[eui, name] : pairs) {
        g.bindValue(0, eui);
        g.bindValue(1, name);
        if (!g.exec()) {
            dbLog(2, invalidRequest.arg(g.lastQuery(), database.lastError().text(), g.lastError().text()));
            return false;
        }
        // No row here means that every value of the pair is NULL; the pair still shrinks to one
        // row, with a NULL value.
        const QVariant kept = g.next() ? g.value(0) : QVariant();
        // Frees the result before the delete but keeps the statement prepared for the next pair.
        g.finish();

        // The delete and the insert stand or fall together, so a failure never loses the attribute.
        const bool inTransaction = database.transaction();
        QSqlQuery *failed = nullptr;
        d.bindValue(0, eui);
        d.bindValue(1, name);
        if (!d.exec()) {
            failed = &d;
        } else {
            ins.bindValue(0, eui);
            ins.bindValue(1, name);
            // A null value is bound as a null of string type, so the column receives NULL and not
            // an empty text.
            ins.bindValue(2, kept.isNull() ? QVariant(QMetaType::fromType<QString>()) : kept);
            if (!ins.exec())
                failed = &ins;
        }
        if (failed) {
            // The error text is taken before the rollback, which runs on the same connection and
            // may replace its last error.
            const QString dbError = database.lastError().text();
            if (inTransaction)
                database.rollback();
            dbLog(2, invalidRequest.arg(failed->lastQuery(), dbError, failed->lastError().text()));
            return false;
        }
        if (inTransaction && !database.commit()) {
            dbLog(2, invalidRequest.arg(QStringLiteral("COMMIT"), database.lastError().text(), QString()));
            database.rollback();
            return false;
        }
    }
    return true;
}
