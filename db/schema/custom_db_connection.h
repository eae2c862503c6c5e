// The server's database connection: reads the connection settings, makes sure the configured
// database exists before the first open and prepares the schema after it. One per database
// worker; made by the worker and lives in that worker's thread.
#pragma once

#include "db/framework/db_connection.h"
#include "db/framework/db_types.h"
#include "db/schema/index_table.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <atomic>

class CCustomDbConnection : public CDbAbstractConnection
{
    Q_OBJECT
public:
    using SIndex = DB::SIndex;
    using SObsoleteMysqlIndex = DB::SObsoleteMysqlIndex;
    using SObsoletePostgresqlIndex = DB::SObsoletePostgresqlIndex;

    explicit CCustomDbConnection(QObject *parent = nullptr);

    // The internal SQLite database in the working directory, used while no external one is set.
    static const QString internalDbFileName;

    // True when a database name may go into CREATE DATABASE as it stands.
    static bool isSafeDatabaseName(const QString &name);

    // True when `deviceattributes` has its id column (set when the connection starts; read by the
    // attribute requests in the same worker thread).
    bool getDevattribHasId() const { return devattribHasId; }

    // True while the connection's transactions read one snapshot taken at their first read, so
    // they miss what other connections commit meanwhile (MariaDB/MySQL whose binary log is in
    // STATEMENT format keeps REPEATABLE READ). Set at every opening; any thread.
    bool keepsSnapshot() const { return snapshotKept.load(); }

    // Forgets that the schema was prepared, so the next connection prepares it again (a
    // process that switches databases, and the tests).
    static void resetSchemaChecked();

    // Journal of the server's SQLite databases: WAL (default) or the rollback journal; and the
    // sync level under WAL: FULL (default, no acknowledged write lost on power loss) or NORMAL.
    // Set before the connection opens (the storage benchmark compares them).
    static bool sqliteWalJournal;
    static bool sqliteFullSync;
    // PostgreSQL: how long a statement waits for another session's lock before it fails (ms).
    static int lockWaitMs;
    // MariaDB: the same wait, in whole seconds (its least).
    static constexpr int mysqlLockWaitS = 1;
    // How long a statement of a server database waits for a lock before it fails by itself (ms).
    static int lockWaitMsOf(DB_UNI::EDbTypes type) { return type == DB_UNI::DbType_MYSQL ? mysqlLockWaitS * 1000 : lockWaitMs; }

public slots:
    DB_UNI::SDbConnectionSettings getConnectionSettings() override;

protected slots:
    bool preConnectRoutine() override;
    bool postConnectRoutine() override;
    void processLogMessage(const QString &msg, int criteria) override;

protected:
    void configureOpenedDb() override;
    bool preConnectMayRetry() const override { return unreachable; }

private slots:
    bool updateDatabase(QSqlDatabase &database, DB_UNI::EDbTypes type);
    bool createIndexes(QSqlDatabase &db, const DB_UNI::SDbConnectionSettings &params);
    bool migrateDatabase(QSqlDatabase &srcDb, QSqlDatabase &destDb, DB_UNI::EDbTypes type);
    bool fixDatabase(QSqlDatabase &database, bool devattribHasId);
    bool initTables(QSqlDatabase &db, DB_UNI::EDbTypes type);
    bool prepareQuery(QSqlQuery &q, const QString &query);
    bool execPreparedQuery(QSqlQuery &q);
    bool execPreparedSelectUint(QSqlQuery &q, uint &result);
    bool execSimpleQuery(QSqlDatabase &db, const QString &query);
    bool verifBsTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables, QSqlDatabase &db);
    bool verifDevicesTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables, QSqlDatabase &db);
    bool verifRawDataTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables, QSqlDatabase &db);
    bool verifQueueTransmitTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                                 QSqlDatabase &db);
    bool verifCoverageMapTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                               QSqlDatabase &db);
    bool verifDeviceAttribTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                                QSqlDatabase &db);
    bool verifUsersTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables, QSqlDatabase &db);
    bool verifUserDevicesTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                               QSqlDatabase &db);
    void operateMysqlIndexes(QSqlDatabase &db, const QString &schemaName, const QList<SIndex> &indexes,
                             const QList<SObsoleteMysqlIndex> &obsolete);
    void operatePostgresqlIndexes(QSqlDatabase &db, const QList<SIndex> &indexes,
                                  const QList<SObsoletePostgresqlIndex> &obsolete);

private:
    // Column count check, presence check and creation shared by the eight table checks.
    bool verifTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables, QSqlDatabase &db,
                    int tableKind);
    bool runPostConnectWork();
    bool prepareMysql(QSqlDatabase &db, const DB_UNI::SDbConnectionSettings &settings);
    bool preparePostgresql(QSqlDatabase &db, const DB_UNI::SDbConnectionSettings &settings);
    // The external server did not take the connection: the preparation is tried again later.
    void serverUnreachable(const QString &line, const QSqlDatabase &db);

    bool devattribHasId = false;
    std::atomic<bool> snapshotKept{false};
    bool unreachable = false;     // the last preparation could not reach the server
    int preparationRetries = 0;   // failed preparations so far (the first is reported in full)

    friend class TestSchemaConnection;
    friend class TestSchemaUpgrade;
    friend class TestDatabaseMigration;
};
