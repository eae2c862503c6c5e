// Request 4: accounts deleted by login together with their device bindings, in one
// transaction; a failure deletes nothing and reports nothing deleted.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/registry/registry_transaction.h"
#include "db/requests/registry/user_copies.h"
#include "db/schema/table_descriptors.h"

#include <QMap>
#include <QSqlQuery>

namespace {

// "<start> c=? OR c=? ...;" with `terms` terms.
QString orTerms(const QString &start, const QString &column, qsizetype terms)
{
    QString sql = start;
    // Two terms on column c give " c=? OR c=?" after the start text. Zero terms would leave a bare
    // WHERE, but the callers' loops make no pass for an empty list, so the count is at least 1.
    for (qsizetype i = 0; i < terms; ++i)
        sql += (i == 0 ? QStringLiteral(" %1=?") : QStringLiteral(" OR %1=?")).arg(column);
    return sql + QLatin1Char(';');
}

}  // namespace

// Resolves the logins to ids, then deletes by id inside the transaction. The answer carries the
// requested logins next to the deleted ones, so a login that was not found shows up only in the
// first list.
void CCustomDbConnectionRoutine::deleteUserList(QStringList logins, DB_UNI::SDbRequstParams request)
{
    const QString &table = DB::usersTableName();
    const QString &idColumn = DB::usersFieldName(0);
    const QString &loginColumn = DB::usersFieldName(1);

    QStringList deletedUsers;
    auto answer = [&] { answerFull(request, Q_ARG(QStringList, logins), Q_ARG(QStringList, deletedUsers)); };
    if (logins.isEmpty()) {
        answer();
        return;
    }
    // Held in a named local so that it lasts through the lookup, the deletes, the commit and the
    // answer, on every return path below.
    const DB::CUserAccountsChange change(logins);

    QSqlDatabase &db = handlerDb();
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Found accounts, ordered by login; the terms are bound in groups below every driver's limit.
    QMap<QString, qlonglong> found;
    // With a limit of 100, for instance, 250 logins would run as groups of 100, 100 and 50.
    for (qsizetype from = 0; from < logins.size(); from += maxBoundEuisPerStatement) {
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, logins.size() - from);
        const QString sql =
            orTerms(QStringLiteral("SELECT %2, %3 FROM %1 WHERE").arg(table, idColumn, loginColumn), loginColumn, count);
        if (!HANDLER_PREPARE(q, sql)) {
            answer();
            return;
        }
        for (qsizetype i = 0; i < count; ++i)
            q.addBindValue(logins.at(from + i));
        if (!HANDLER_EXEC_PREPARED(q, sql)) {
            answer();
            return;
        }
        // Logins are compared exactly, also where the database compares text ignoring case.
        while (q.next()) {
            // Asked for "bob", such a database may also return the row "Bob"; the case-sensitive
            // contains() drops it, so that account is not deleted. A login requested twice still
            // gives one map entry.
            const QString login = q.value(1).toString();
            if (logins.contains(login))
                found.insert(login, q.value(0).toLongLong());
        }
        // Releases the result before the next group is prepared and before the transaction begins.
        q.finish();
    }
    if (found.isEmpty()) {
        answer();
        return;
    }

    // Only these ids are deleted, so the deletes cannot reach a row that the exact comparison left
    // out.
    const QStringList foundLogins = found.keys();
    const QList<qlonglong> foundIds = found.values();
    CRegistryTransaction transaction(db);
    if (!transaction.isOpen()) {
        HANDLER_FAILED_SQL(q, QStringLiteral("BEGIN"));
        answer();
        return;
    }
    // Accounts first, then their device rows, each in groups below the parameter limit.
    auto deleteAll = [&](const QString &start, const QString &column, const QVariantList &values) {
        for (qsizetype from = 0; from < values.size(); from += maxBoundEuisPerStatement) {
            const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, values.size() - from);
            const QString sql = orTerms(start, column, count);
            QSqlQuery remove(db);
            if (!HANDLER_PREPARE(remove, sql))
                return false;
            for (qsizetype i = 0; i < count; ++i)
                remove.addBindValue(values.at(from + i));
            if (!HANDLER_EXEC_PREPARED(remove, sql))
                return false;
        }
        return true;
    };
    QVariantList idValues;
    for (qlonglong id : foundIds)
        idValues << id;
    // The second call runs only if the first succeeded. A failure in any group of either table
    // rolls back the groups already deleted.
    if (!deleteAll(QStringLiteral("DELETE FROM %1 WHERE").arg(table), idColumn, idValues) ||
        !deleteAll(QStringLiteral("DELETE FROM %1 WHERE").arg(DB::userDevicesTableName()),
                   DB::userDevicesFieldName(0), idValues)) {
        transaction.rollback();
        answer();
        return;
    }
    if (!transaction.commit()) {
        HANDLER_FAILED_SQL(q, QStringLiteral("COMMIT"));
        transaction.rollback();
        answer();
        return;
    }
    // Filled only after the commit; the answer lambda reads this list by reference, so each
    // earlier exit reports it empty.
    deletedUsers = foundLogins;
    answer();
}
