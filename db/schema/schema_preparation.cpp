// Schema preparation after the first open of a connection: tables, upgrade, indexes, take-over
// of a leftover internal database, attribute repair. Done once per process.
#include "db/schema/custom_db_connection.h"

#include "db/schema/incremental_vacuum.h"
#include "db/schema/table_descriptors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSqlQuery>

namespace {

// Guards schemaChecked and serialises the whole preparation: two connections opening at once
// (the main worker and per-session workers, each in its own DB worker thread) never run it
// side by side, and the one that waits then finds the mark set.
QMutex schemaLock;
// Read and written only with schemaLock held.
bool schemaChecked = false;

// Serves both as the name of the temporary connection and as the start of the backup file name,
// giving server_backup.db.
const QString LOCAL_CONNECTION = QStringLiteral("server");
const QString BACKUP_SUFFIX = QStringLiteral("_backup.db");

}  // namespace

// Makes the next postConnectRoutine() do the whole preparation again. If one is running, this
// waits for it to end.
void CCustomDbConnection::resetSchemaChecked()
{
    QMutexLocker locker(&schemaLock);
    schemaChecked = false;
}

// The lock is held during the work itself, not just for the test. The mutex is not recursive, so
// nothing called from here in the same thread, including a directly connected criticalError slot,
// may call this method or resetSchemaChecked().
bool CCustomDbConnection::postConnectRoutine()
{
    QMutexLocker locker(&schemaLock);
    if (schemaChecked)
        return true;
    // On failure the mark stays unset, so the next connection tries again.
    if (!runPostConnectWork())
        return false;
    schemaChecked = true;
    return true;
}

// The steps build on each other: tables, upgrade, indexes, then the take-over into the finished
// schema. Only errors in the connected database itself give false; trouble with the leftover local
// file is logged and the preparation goes on.
bool CCustomDbConnection::runPostConnectWork()
{
    QString error;
    // Comes first because the later steps address columns by their position in these lists.
    if (!DB::verifFieldLists(&error)) {
        emit criticalError(error);
        return false;
    }
    const DB_UNI::SDbConnectionSettings settings = getConnectionSettings();
    QSqlDatabase db = getDb();
    if (!db.isValid()) {
        emit criticalError(QStringLiteral("DB is not valid!"));
        return false;
    }
    // The table list is read once, before any of the checks, and shared by all of them. The first
    // check that fails ends the chain.
    const QStringList tables = db.tables(QSql::Tables);
    if (!verifBsTable(settings, tables, db) || !verifDevicesTable(settings, tables, db) ||
        !verifRawDataTable(settings, tables, db) || !verifQueueTransmitTable(settings, tables, db) ||
        !verifCoverageMapTable(settings, tables, db) || !verifDeviceAttribTable(settings, tables, db) ||
        !verifUsersTable(settings, tables, db) || !verifUserDevicesTable(settings, tables, db))
        return false;
    if (!updateDatabase(db, settings.type))
        return false;
    if (!createIndexes(db, settings)) {
        emit criticalError(QStringLiteral("Invalid indexes creating!"));
        return false;
    }
    if (settings.type == DB_UNI::DbType_SQLITE) {
        // Before the radio side runs: the maintenance then defragments in short steps.
        QString vacuumError;
        // A failure only warns, as the database works without this mode. The switch also precedes
        // the take-over, so a new file is rewritten before the copied rows fill it.
        if (!DB::switchToIncrementalVacuum(db, &vacuumError))
            dbLog(1, QStringLiteral("WARNING: incremental auto-vacuum is not enabled: %1").arg(vacuumError));
    }

    if (!settings.useInternalDb) {
        const QString localPath = QDir::currentPath() + QLatin1Char('/') + internalDbFileName;
        // The connection name counts as well as the path, because addDatabase() below would
        // replace a live connection of the same name. Paths are compared in absolute form: with
        // /srv as the current directory, "x.db" and "/srv/x.db" are the same file.
        const bool sameFile = settings.type == DB_UNI::DbType_SQLITE &&
                              (settings.connectionName == LOCAL_CONNECTION ||
                               QFileInfo(settings.databaseName).absoluteFilePath() == QFileInfo(localPath).absoluteFilePath());
        if (sameFile) {
            // The external SQLite database is the local file itself: there is nothing to take over.
            if (QFile::exists(localPath))
                dbLog(1, QStringLiteral("WARNING: external SQLite database is the local database itself, "
                                        "no migration"));
        } else if (QFile::exists(localPath)) {
            {
                // Lives in a block of its own, so that this handle is gone before removeDatabase()
                // is called; Qt warns about a connection still in use otherwise.
                QSqlDatabase local = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), LOCAL_CONNECTION);
                local.setDatabaseName(internalDbFileName);
                if (local.open()) {
                    dbLog(0, QStringLiteral("INFO: local database detected. Data migration is started..."));
                    // The leftover file may have an older schema, and the copy reads it through
                    // the current field lists, so it is upgraded first.
                    if (!updateDatabase(local, DB_UNI::DbType_SQLITE)) {
                        dbLog(1, QStringLiteral("WARNING: original database update is unsuccessfully!"));
                    } else if (!migrateDatabase(local, db, DB_UNI::DbType_SQLITE)) {
                        // The local file stays in place, so a later preparation finds it and tries
                        // again.
                        dbLog(1, QStringLiteral("WARNING: original database migration is unsuccessfully!"));
                        local.close();
                    } else {
                        // The backup is one self-contained file: no WAL file stays behind it.
                        QSqlQuery(QStringLiteral("PRAGMA journal_mode=DELETE;"), local).finish();
                        // Closed before the file is renamed, so it is not moved while SQLite has
                        // it open.
                        local.close();
                        const QString backupPath = QDir::currentPath() + QLatin1Char('/') + LOCAL_CONNECTION + BACKUP_SUFFIX;
                        QFile backup(backupPath);
                        // QFile::rename() does not overwrite an existing file, so an earlier
                        // backup has to go first.
                        if (backup.exists()) {
                            dbLog(0, QStringLiteral("Previous backup DB file is exist - need to remove it"));
                            if (backup.remove())
                                dbLog(0, QStringLiteral("Previous backup DB file is removed successfully"));
                            else
                                dbLog(2, QStringLiteral("ERROR: previous backup DB file is NOT removed! Error string [%1]")
                                             .arg(backup.errorString()));
                        }
                        QFile localFile(localPath);
                        if (localFile.exists()) {
                            // The rename is also what marks the take-over as done: the next
                            // preparation finds no file at localPath and skips this part.
                            if (!localFile.rename(backupPath))
                                dbLog(1, QStringLiteral("WARNING: original database file [%1] rename to [%2] is "
                                                        "unsuccessfully [err %3]")
                                             .arg(localPath, backupPath, localFile.errorString()));
                        } else {
                            dbLog(1, QStringLiteral("WARNING: original database file not found [%1]").arg(localPath));
                        }
                    }
                    dbLog(0, QStringLiteral("INFO: local database detected. Data migration is finished"));
                }
                // Covers the path where the upgrade failed; closing a connection that is already
                // closed does nothing.
                local.close();
            }
            QSqlDatabase::removeDatabase(LOCAL_CONNECTION);
        }
    }

    // Placed after the take-over, so rows copied from the local file are already in the database.
    if (!fixDatabase(db, devattribHasId)) {
        emit criticalError(QStringLiteral("Invalid database updating!"));
        return false;
    }
    if (!fixDatabase(db, devattribHasId)) {
        emit criticalError(QStringLiteral("Invalid database tables initialization!"));
        return false;
    }
    return true;
}
