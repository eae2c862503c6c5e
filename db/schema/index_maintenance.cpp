// Index maintenance over the index table: create what is missing, rename indexes found under a
// former name (MySQL), drop former indexes.
#include "db/schema/custom_db_connection.h"

#include <QHash>
#include <QSqlDriver>

// Picks the catalogue and the SQL dialect by database type. The result is true in every branch, so
// an index that could not be created is no reason for the schema preparation to stop.
bool CCustomDbConnection::createIndexes(QSqlDatabase &db, const DB_UNI::SDbConnectionSettings &params)
{
    switch (params.type) {
    case DB_UNI::DbType_MYSQL:
        operateMysqlIndexes(db, params.databaseName, DB::INDEX_LIST, DB::OBSOLETE_MYSQL_INDEX_LIST);
        break;
    case DB_UNI::DbType_POSTGRESQL:
        operatePostgresqlIndexes(db, DB::INDEX_LIST, DB::OBSOLETE_POSTGRESQL_INDEX_LIST);
        break;
    // SQLite shares the PostgreSQL path, as both accept double-quoted names and IF NOT EXISTS.
    // Only the list of former indexes differs.
    case DB_UNI::DbType_SQLITE:
        operatePostgresqlIndexes(db, DB::INDEX_LIST, DB::OBSOLETE_SQLITE_INDEX_LIST);
        break;
    default:
        dbLog(2, QStringLiteral("Unknown type of external DB"));
        break;
    }
    return true;
}

// On MySQL an index name is unique only within its table, so each lookup goes by table and name
// together.
void CCustomDbConnection::operateMysqlIndexes(QSqlDatabase &db, const QString &schemaName, const QList<SIndex> &indexes,
                                              const QList<SObsoleteMysqlIndex> &obsolete)
{
    QSqlQuery test(db);
    if (!prepareQuery(test, QStringLiteral("SELECT COUNT(*) FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA=:schema "
                                           "AND TABLE_NAME=:table AND INDEX_NAME=:index")))
        return;
    // Returns whether the query ran and puts the number into result. STATISTICS has one row per
    // indexed column, so an index over three columns gives 3; callers test against 0, not 1.
    auto count = [&](const QString &table, const QString &index, uint &result) {
        test.bindValue(QStringLiteral(":schema"), schemaName);
        test.bindValue(QStringLiteral(":table"), table);
        test.bindValue(QStringLiteral(":index"), index);
        return execPreparedSelectUint(test, result);
    };

    for (const SIndex &index : indexes) {
        uint found = 0;
        // A failed lookup counts as "leave alone", so no CREATE is sent while it is unknown
        // whether the index exists.
        if (!count(index.table, index.name, found) || found != 0)
            continue;
        // Renaming keeps the index already built instead of building it again over the whole
        // table. If the old name is absent or the rename fails, control falls through to the
        // CREATE below.
        if (!index.oldName.isEmpty()) {
            uint oldFound = 0;
            if (count(index.table, index.oldName, oldFound) && oldFound != 0 &&
                execSimpleQuery(db, QStringLiteral("ALTER TABLE`%1`RENAME INDEX`%2`TO`%3`")
                                        .arg(index.table, index.oldName, index.name)))
                continue;
        }
        // Without columns the chop below would remove the opening bracket instead of a comma and
        // leave a broken statement.
        if (index.columns.isEmpty()) {
            dbLog(2, QStringLiteral("UNEXPECTED ERROR! index not found!"));
            continue;
        }
        QString statement = QStringLiteral("CREATE INDEX`%1`ON`%2`(").arg(index.name, index.table);
        for (const DB::SIndexColumn &column : index.columns) {
            // A column a with prefix 16 becomes `a`(16), and one with 0 becomes `a` alone, which
            // covers the whole column.
            if (column.prefixLength != 0)
                statement += QStringLiteral("`%1`(%2),").arg(column.column).arg(column.prefixLength);
            else
                statement += QStringLiteral("`%1`,").arg(column.column);
        }
        statement.chop(1);
        statement += QLatin1Char(')');
        execSimpleQuery(db, statement);
    }

    // Comes after the creation, so a replacement is tried before the former index goes.
    for (const SObsoleteMysqlIndex &old : obsolete) {
        uint found = 0;
        if (count(old.table, old.name, found) && found != 0)
            execSimpleQuery(db, QStringLiteral("DROP INDEX`%1`ON`%2`").arg(old.name, old.table));
    }
}

// On these databases an index name is not tied to one table, so the lookup goes by name alone. Old
// names and prefix lengths are not used here: indexes cover whole columns.
void CCustomDbConnection::operatePostgresqlIndexes(QSqlDatabase &db, const QList<SIndex> &indexes,
                                                   const QList<SObsoletePostgresqlIndex> &obsolete)
{
    // SQLite has no pg_indexes; its own catalogue answers the same question, so a restart
    // sends no DDL there either.
    const bool sqlite = db.driver() && db.driver()->dbmsType() == QSqlDriver::SQLite;
    // If the catalogue cannot be read this stays empty. Each CREATE is then sent and IF NOT EXISTS
    // protects the existing indexes, while no former index is dropped.
    QHash<QString, QString> present;
    QSqlQuery catalogue(db);
    if (catalogue.exec(sqlite ? QStringLiteral("SELECT name, tbl_name FROM sqlite_master WHERE type='index';")
                              : QStringLiteral("SELECT indexname, tablename FROM pg_indexes;"))) {
        while (catalogue.next())
            present.insert(catalogue.value(0).toString(), catalogue.value(1).toString());
    }
    // Closes the catalogue result before the statements below change the schema.
    catalogue.finish();

    for (const SIndex &index : indexes) {
        if (present.contains(index.name))
            continue;
        if (index.columns.isEmpty()) {
            dbLog(2, QStringLiteral("UNEXPECTED ERROR! index not found!"));
            continue;
        }
        QString statement = QStringLiteral("CREATE INDEX IF NOT EXISTS \"%1\" ON \"%2\" (").arg(index.name, index.table);
        for (const DB::SIndexColumn &column : index.columns)
            statement += QStringLiteral("\"%1\",").arg(column.column);
        statement.chop(1);
        statement += QLatin1Char(')');
        execSimpleQuery(db, statement);
    }

    // present still shows the state before the loop above. A name must not stand in both lists, or
    // an existing index would be kept there and dropped here.
    for (const SObsoletePostgresqlIndex &old : obsolete) {
        if (present.contains(old.name))
            execSimpleQuery(db, QStringLiteral("DROP INDEX IF EXISTS\"%1\"").arg(old.name));
    }
}
