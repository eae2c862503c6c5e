// Shared pieces of the user and device-registry handler tests: a receiver of every answer shape
// these handlers give, request builders and direct row access.
#pragma once

#include "../handler_fixture.h"

#include "db/requests/request_types.h"
#include "db/requests/registry/registry_records.h"

namespace ZTEST {

// Lives in the test thread; the worker's answers arrive queued, each counted in `answers`.
class CRegistryReceiver : public QObject
{
    Q_OBJECT
public:
    // Raised last in done(), so once a test sees the count it waits for, the matching value and
    // its extra are already in their lists.
    int answers = 0;
    QList<QPair<bool, SDbUserParam>> users;
    QList<QPair<QList<SDbUserParam>, bool>> userLists;
    QList<QList<COM::SStatus>> statuses;
    QList<QPair<QStringList, QStringList>> stringPairs;
    QList<QList<DB::SDbGetDeviceReginfo>> deviceLists;
    // One manageResult() call kept whole. It is filled by position there, so the order of these
    // fields must stay the order of that append.
    struct SManaged
    {
        QList<COM::SStringStatus> statuses;
        QStringList classA;
        QStringList classC;
    };
    QList<SManaged> managed;
    QList<QList<SDbGetDevices>> attributeLists;
    QList<QPair<bool, QStringList>> flagged;
    // One entry per answer of any shape, in order of arrival. Its index therefore runs across all
    // the lists: after a status answer and then a user answer, the user is users.at(0) but its
    // extra is extras.at(1).
    QList<QVariantList> extras;

    // The count and the lists must be emptied together, since tests wait for a count and then
    // index the lists from 0.
    void clear()
    {
        answers = 0;
        users.clear();
        userLists.clear();
        statuses.clear();
        stringPairs.clear();
        deviceLists.clear();
        managed.clear();
        attributeLists.clear();
        flagged.clear();
        extras.clear();
    }

public slots:
    // Requests name this slot and the ones below as text, so the compiler does not notice a rename
    // or a changed argument list.
    void userResult(bool isValid, SDbUserParam value, QVariantList extra)
    {
        users.append({isValid, value});
        done(extra);
    }
    void userListResult(QList<SDbUserParam> value, bool shortForm, QVariantList extra)
    {
        userLists.append({value, shortForm});
        done(extra);
    }
    void statusResult(QList<COM::SStatus> value, QVariantList extra)
    {
        // Appended as one element, so an empty answer still takes a place:
        // statuses.at(0).isEmpty() means an answer came with nothing in it.
        statuses.append(value);
        done(extra);
    }
    void stringPairResult(QStringList first, QStringList second, QVariantList extra)
    {
        stringPairs.append({first, second});
        done(extra);
    }
    void deviceListResult(QList<DB::SDbGetDeviceReginfo> value, QVariantList extra)
    {
        deviceLists.append(value);
        done(extra);
    }
    void manageResult(QList<COM::SStringStatus> value, QStringList classA, QStringList classC, QVariantList extra)
    {
        managed.append({value, classA, classC});
        done(extra);
    }
    void attributeListResult(QList<SDbGetDevices> value, QVariantList extra)
    {
        attributeLists.append(value);
        done(extra);
    }
    void flaggedResult(bool isValid, QStringList list, QVariantList extra)
    {
        flagged.append({isValid, list});
        done(extra);
    }

private:
    void done(const QVariantList &extra)
    {
        extras.append(extra);
        ++answers;
    }
};

// Collects, in the test thread, the worker's database log lines and lost-connection reports.
class CWorkerWatch : public QObject
{
    Q_OBJECT
public:
    // Queued connections run both lambdas in this object's thread, so the members need no lock.
    // Reports made before this call are not collected, and a second call for the same worker would
    // count each report twice.
    void watch(DB_UNI::CCommonDbClass *worker)
    {
        connect(worker, &DB_UNI::CCommonDbClass::logMessage, this,
                [this](const QString &msg, int criteria) { lines.append({criteria, msg}); }, Qt::QueuedConnection);
        connect(worker, &DB_UNI::CCommonDbClass::invalidDbSignal, this, [this] { ++invalid; }, Qt::QueuedConnection);
    }
    // Counts lines that contain `part`, compared with case. A negative `criteria` accepts any
    // level; count("Invalid SQL", 2) takes only the lines logged with 2.
    int count(const QString &part, int criteria = -1) const
    {
        int n = 0;
        for (const auto &line : lines)
            n += line.second.contains(part) && (criteria < 0 || line.first == criteria) ? 1 : 0;
        return n;
    }
    void clear()
    {
        lines.clear();
        invalid = 0;
    }
    // Level first, then text, the reverse of the signal's argument order.
    QList<QPair<int, QString>> lines;
    int invalid = 0;
};

// `method` is the bare slot name, without arguments. The queued connection makes the answer run in
// the receiver's thread.
inline DB_UNI::SDbRequstParams registryRequest(QObject *receiver, const char *method, int type,
                                               const QVariantList &args, const QVariantList &extra = {})
{
    return DB_UNI::SDbRequstParams(receiver, QString::fromLatin1(method), Qt::QueuedConnection, type, args, extra);
}

// Wraps each item in a QVariant of its own, so a typed list can travel as a request argument. T
// has to be a type QVariant can hold.
template <typename T>
QVariantList variantList(const QList<T> &items)
{
    QVariantList out;
    for (const T &item : items)
        out << QVariant::fromValue(item);
    return out;
}

// Every row of a statement run by the test itself, values in select order.
inline QList<QVariantList> rows(QSqlDatabase db, const QString &sql, const QVariantList &bind = {})
{
    // A failed statement returns an empty list just like one without rows; only the warning tells
    // them apart.
    QSqlQuery q(db);
    QList<QVariantList> out;
    if (!q.prepare(sql)) {
        qWarning() << "prepare" << sql << q.lastError().text();
        return out;
    }
    // Bound by position: the first value goes to the first question mark.
    for (const QVariant &v : bind)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning() << "exec" << sql << q.lastError().text();
        return out;
    }
    while (q.next()) {
        QVariantList row;
        for (int i = 0; i < q.record().count(); ++i)
            row << q.value(i);
        out << row;
    }
    return out;
}

// First column of the first row, or an invalid QVariant when there is none. Converted to a number
// that gives 0, which callers use as "no such id".
inline QVariant scalar(QSqlDatabase db, const QString &sql, const QVariantList &bind = {})
{
    const QList<QVariantList> r = rows(db, sql, bind);
    return r.isEmpty() || r.first().isEmpty() ? QVariant() : r.first().first();
}

inline bool run(QSqlDatabase db, const QString &sql, const QVariantList &bind = {})
{
    QSqlQuery q(db);
    // PostgreSQL prepares no DDL: statements without values run directly.
    bool ok = bind.isEmpty() ? q.exec(sql) : q.prepare(sql);
    // Up to here `ok` only says that the statement was prepared; with values it still has to be
    // executed, and that result replaces it.
    if (ok && !bind.isEmpty()) {
        for (const QVariant &v : bind)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok)
        qWarning() << sql << q.lastError().text();
    return ok;
}

// A trigger that makes `operation` (INSERT, UPDATE or DELETE) on `table` fail for the rows whose
// `column` equals `value`.
inline bool failOn(QSqlDatabase db, const QString &backend, const QString &table, const QString &operation,
                   const QString &column, const QString &value)
{
    // A DELETE trigger sees only the OLD row and an INSERT trigger only the NEW one. For UPDATE
    // the new values are compared.
    const QString row = operation == QLatin1String("DELETE") ? QStringLiteral("OLD") : QStringLiteral("NEW");
    // For example zt_fail_userdevices_insert. The value is not part of the name, so one database
    // takes one such trigger per table and operation.
    const QString name = QStringLiteral("zt_fail_%1_%2").arg(table, operation.toLower());
    // SQLite tests the row in the WHEN clause, and ABORT undoes the failing statement but leaves
    // the transaction open for the caller to end.
    if (backend == QLatin1String("SQLITE"))
        return run(db, QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON %3 WHEN %4.%5 = '%6' BEGIN SELECT "
                                      "RAISE(ABORT, 'refused'); END")
                           .arg(name, operation, table, row, column, value));
    // MySQL triggers have no WHEN clause, so the comparison moves into the body.
    if (backend == QLatin1String("MYSQL"))
        return run(db, QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON %3 FOR EACH ROW BEGIN IF %4.%5 = '%6' THEN "
                                      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END")
                           .arg(name, operation, table, row, column, value));
    // Any other backend name is taken as PostgreSQL, where the trigger calls a function that must
    // exist first. The function returns the row it tested, because a NULL from a BEFORE trigger
    // would silently skip the operation for every other row.
    return run(db, QStringLiteral("CREATE FUNCTION %1_fn() RETURNS trigger AS $$ BEGIN IF %2.%3 = '%4' THEN "
                                  "RAISE EXCEPTION 'refused'; END IF; RETURN %2; END $$ LANGUAGE plpgsql")
                       .arg(name, row, column, value)) &&
           run(db, QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON %3 FOR EACH ROW EXECUTE FUNCTION %1_fn()")
                       .arg(name, operation, table));
}

}  // namespace ZTEST
