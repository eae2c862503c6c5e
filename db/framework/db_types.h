// Small value types of the database layer: database types and their driver names, the
// settings of one connection, the description of one worker pool, the connection state.
// Plain values, used in any thread.
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace DB_UNI {

enum EDbTypes : int {
    DbType_none = 0,
    DbType_DB2 = 1,
    DbType_IBASE = 2,
    DbType_MYSQL = 3,
    DbType_ORACLE = 4,
    DbType_ODBC = 5,
    DbType_POSTGRESQL = 6,
    DbType_SQLITE = 7,
    DbType_SQLITE2 = 8,
    DbType_TDS = 9
};

enum EDbConnectionStates : int {
    DbState_connected = 0,
    DbState_disconnected = 1,
    DbState_noConnection = 2
};

// Entry n names type n; entry 0 is empty.
extern const QStringList dbTypeNames;

EDbTypes dbTypeFromString(const QString &text, bool *ok = nullptr);
QString dbTypeToString(EDbTypes type);
QString dbDriverName(EDbTypes type);

struct SDbConnectionSettings
{
    bool useInternalDb = false;
    EDbTypes type = DbType_none;
    QString connectionName;
    QString databaseName;
    QString host;
    uint16_t port = 0;
    // The setting named a port the field cannot hold (outside 1-65535); `port` is then 0.
    bool portOutOfRange = false;
    QString userName;
    QString password;

    // Appends every reason (no separator) to errText; false when the settings cannot open a connection.
    bool isValid(QString &errText) const;
};

struct SDbGroupConnectionInfo
{
    int32_t priority = 0;
    int32_t minConnections = 0;
    int32_t maxConnections = 1;
    int32_t aliveTimeout = 60;
};

}  // namespace DB_UNI

Q_DECLARE_METATYPE(DB_UNI::SDbConnectionSettings)
Q_DECLARE_METATYPE(DB_UNI::SDbGroupConnectionInfo)
