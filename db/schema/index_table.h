// Index table: the secondary indexes the server keeps and the names of indexes of earlier
// versions that are to disappear. Read-only values built before main, shared by all workers.
#pragma once

#include <QList>
#include <QString>

namespace DB {

struct SIndexColumn
{
    QString column;
    // On MySQL the number of leading characters covered; 0 for the whole column.
    int prefixLength = 0;
};

struct SIndex
{
    SIndex() = default;
    SIndex(const QString &table, const QString &name, const QString &oldName,
           const QList<SIndexColumn> &columns);

    QString table;
    QString name;
    QString oldName;
    QList<SIndexColumn> columns;
};

struct SObsoleteMysqlIndex
{
    QString table;
    QString name;
};

struct SObsoletePostgresqlIndex
{
    QString name;
};

extern const QList<SIndex> INDEX_LIST;
extern const QList<SObsoleteMysqlIndex> OBSOLETE_MYSQL_INDEX_LIST;
extern const QList<SObsoletePostgresqlIndex> OBSOLETE_POSTGRESQL_INDEX_LIST;
extern const QList<SObsoletePostgresqlIndex> OBSOLETE_SQLITE_INDEX_LIST;

}  // namespace DB
