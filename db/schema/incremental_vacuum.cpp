#include "db/schema/incremental_vacuum.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {
// 2 is incremental; -1 when it cannot be read.
qint64 autoVacuumMode(QSqlDatabase &db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("PRAGMA auto_vacuum;")) && q.next() ? q.value(0).toLongLong() : -1;
}
}  // namespace

bool DB::switchToIncrementalVacuum(QSqlDatabase &db, QString *error)
{
    if (autoVacuumMode(db) == 2)
        return true;
    // The mode of an existing file changes only with a VACUUM that rewrites it (instant while
    // the file is still empty).
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL;")) && q.exec(QStringLiteral("VACUUM;")) &&
        autoVacuumMode(db) == 2) {
        // In WAL mode the rewritten file went through the WAL: it is written back and cut short.
        QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"));
        return true;
    }
    if (error)
        *error = q.lastError().text();
    return false;
}
