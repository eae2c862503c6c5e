/*
 * Maps database types to their names and to Qt SQL driver names, and checks connection settings.
 * Both directions of the name lookup rest on one list indexed by the enum's value, so list and
 * enum must change together. Settings are judged by type: MySQL and PostgreSQL need a host, port
 * and user besides the database name, SQLite the name alone.
 */
#include "db/framework/db_types.h"

namespace DB_UNI {

const QStringList dbTypeNames = {QString(),
                                 QStringLiteral("DB2"),
                                 QStringLiteral("IBASE"),
                                 QStringLiteral("MYSQL"),
                                 QStringLiteral("ORACLE"),
                                 QStringLiteral("ODBC"),
                                 QStringLiteral("POSTGRESQL"),
                                 QStringLiteral("SQLITE"),
                                 QStringLiteral("SQLITE2"),
                                 QStringLiteral("TDS")};

EDbTypes dbTypeFromString(const QString &text, bool *ok)
{
    // The match is exact and case-sensitive: "MYSQL" gives 3, "mysql" gives -1. Empty text finds
    // entry 0, so the test for index > 0 rejects it along with unknown names.
    const int index = dbTypeNames.indexOf(text);
    const bool found = index > 0;
    if (ok)
        *ok = found;
    return found ? static_cast<EDbTypes>(index) : DbType_none;
}

QString dbTypeToString(EDbTypes type)
{
    const int index = static_cast<int>(type);
    return (index >= 0 && index < dbTypeNames.size()) ? dbTypeNames.at(index) : QString();
}

QString dbDriverName(EDbTypes type)
{
    // Qt calls this driver QPSQL; the prefix rule below, which turns MYSQL into QMYSQL, would give
    // QPOSTGRESQL.
    if (type == DbType_POSTGRESQL)
        return QStringLiteral("QPSQL");
    return QStringLiteral("Q") + dbTypeToString(type);
}

bool SDbConnectionSettings::isValid(QString &errText) const
{
    bool result = true;
    switch (type) {
    case DbType_none:
        errText += QStringLiteral("CRITICAL_ERROR! External database: invalid type!");
        return false;
    case DbType_MYSQL:
    case DbType_POSTGRESQL:
        if (databaseName.isEmpty()) {
            errText += QStringLiteral("CRITICAL_ERROR! External database: empty database name!");
            result = false;
        }
        if (host.isEmpty()) {
            errText += QStringLiteral("CRITICAL_ERROR! External database: empty database IP!");
            result = false;
        }
        // Tested before port == 0 because port is 0 in this case too and would be reported as NULL
        // instead.
        if (portOutOfRange) {
            errText += QStringLiteral("CRITICAL_ERROR! External database: port is out of range 1..65535!");
            result = false;
        } else if (port == 0) {
            errText += QStringLiteral("CRITICAL_ERROR! External database: port is NULL!");
            result = false;
        }
        if (userName.isEmpty()) {
            errText += QStringLiteral("CRITICAL_ERROR! External database: empty database user!");
            result = false;
        }
        // An empty password only warns and leaves the result alone, so errText can hold text
        // although the settings pass.
        if (password.isEmpty())
            errText += QStringLiteral("WARNING! External database: empty database password");
        return result;
    case DbType_SQLITE:
        if (databaseName.isEmpty()) {
            errText += QStringLiteral("CRITICAL_ERROR! External database: empty database name!");
            return false;
        }
        return true;
    default:
        return true;
    }
}

}  // namespace DB_UNI
