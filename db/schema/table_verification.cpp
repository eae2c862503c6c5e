// The eight table checks: a missing table is created in the connection's dialect; a present
// one (in any letter case) is left as it is.
#include "db/schema/custom_db_connection.h"

#include "common/receive_windows.h"
#include "db/schema/table_descriptors.h"

#include <QSqlError>

#include <initializer_list>

namespace {

// The values index the rows of the type table in typeText, so both must keep the same order.
// IntAlways gives INT in every dialect, while Integer becomes INTEGER on PostgreSQL and SQLite.
enum EColumnKind { Identity, Integer, BigInteger, Real, Bytes, Text, ShortText, IntAlways };

// One column of a CREATE TABLE statement. The name is not stored, just its position in the table's
// field list.
struct SColumn
{
    uint32_t field;
    EColumnKind kind;
    // Text placed as it is after the type, or null for none. The pointer is not owned, so it must
    // point to a literal or to a buffer that lives as long as the table description.
    const char *constraint;
    // Drops the constraint on PostgreSQL alone. It is set for the gateway table's "mac", which is
    // therefore NOT NULL on MySQL and SQLite but nullable on PostgreSQL.
    bool noConstraintOnPostgresql;
};

// Ties a table's name functions to its column definitions, so names are looked up when a statement
// is built and not written a second time.
struct STable
{
    const QString &(*name)();
    int (*count)();
    const QString &(*field)(uint32_t);
    // A second, separately written column count. It covers all the names in the list, including
    // those for which no column is created.
    int expectedCount;
    // This is a view of an array it does not own; the static table in tableSpec keeps that array
    // alive.
    std::initializer_list<SColumn> columns;
};

// The values index the array in tableSpec, so a new table needs the same position in both.
enum ETableKind { TBs, TDevices, TRawData, TQueueTransmit, TCoverageMap, TDeviceAttrib, TUsers, TUserDevices };

const char *typeText(EColumnKind kind, DB_UNI::EDbTypes type)
{
    // Any type other than MySQL and PostgreSQL falls through to the SQLite column. verifTable
    // filters out unserved types before it gets this far.
    const int d = type == DB_UNI::DbType_MYSQL ? 0 : type == DB_UNI::DbType_POSTGRESQL ? 1 : 2;
    // Rows follow EColumnKind, columns are MySQL, PostgreSQL, SQLite: Bytes on PostgreSQL is row
    // 4, column 1, BYTEA. The Identity texts already contain the key and its constraints, so such
    // columns carry no constraint of their own. SQLite accepts AUTOINCREMENT only on a column
    // typed exactly INTEGER PRIMARY KEY.
    static const char *const texts[][3] = {
        {"BIGINT PRIMARY KEY AUTO_INCREMENT NOT NULL UNIQUE", "BIGSERIAL PRIMARY KEY",
         "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE"},
        {"INT", "INTEGER", "INTEGER"},
        {"BIGINT", "BIGINT", "INTEGER"},
        {"DOUBLE", "REAL", "REAL"},
        {"BLOB", "BYTEA", "BLOB"},
        {"TEXT", "TEXT", "TEXT"},
        // Wide enough for a 16-character gateway EUI.
        {"VARCHAR(16)", "VARCHAR(16)", "TEXT"},
        {"INT", "INT", "INT"},
    };
    return texts[kind][d];
}

// Gives, for example, "DEFAULT 1000" for 1000. The number is written without locale formatting, so
// no group separators can get into the SQL.
QByteArray defaultClause(qint64 value)
{
    return QByteArrayLiteral("DEFAULT ") + QByteArray::number(value);
}

// The descriptions are built on the first call and shared afterwards. The index is not checked and
// must be one of the ETableKind values, 0 to 7.
const STable &tableSpec(int kind)
{
    using namespace DB;
    // A device's receive-window columns start as a new device's windows.
    static const LR::SReceiveWindows windows;
    // These must be static and must come before the array: the devices columns keep raw pointers
    // into their buffers. As plain locals they would be gone by the second call, while the static
    // array would still point at them.
    static const QByteArray rx1 = defaultClause(windows.delayRx1), rx2 = defaultClause(windows.delayRx2),
                            join1 = defaultClause(windows.delayJoin1), join2 = defaultClause(windows.delayJoin2),
                            drRx2 = defaultClause(windows.drRx2), freqRx2 = defaultClause(windows.freqRx2);
    // The first number of each column is its position in the field list, and the order here is the
    // order in the CREATE statement. The devices entry leaves out positions 14 and 33, so a new
    // table gets 52 columns although its count is 54; those two names stay in the list so that
    // later positions do not move.
    static const STable tables[] = {
        {bsTableName, bsFieldCount, bsFieldName, 16,
         {{0, Identity, nullptr, false}, {1, Text, "NOT NULL", true}, {2, Text, nullptr, false},
          {3, Integer, "DEFAULT 65535", false}, {4, Integer, "DEFAULT 0", false}, {5, Text, "DEFAULT NULL", false},
          {6, Real, "DEFAULT 0", false}, {7, Real, "DEFAULT 0", false}, {8, Integer, "DEFAULT 0", false},
          {9, Integer, "DEFAULT 0", false}, {10, Integer, "DEFAULT 0", false}, {11, Text, "DEFAULT NULL", false},
          {12, Integer, "DEFAULT 0", false}, {13, Integer, "DEFAULT 14", false}, {14, BigInteger, "DEFAULT 0", false},
          {15, Integer, "DEFAULT 0", false}}},
        {devicesTableName, devicesFieldCount, devicesFieldName, 54,
         {{0, Text, "DEFAULT NULL", false}, {1, Text, "DEFAULT NULL", false}, {2, Text, "DEFAULT NULL", false},
          {3, Bytes, "DEFAULT NULL", false}, {4, BigInteger, "DEFAULT 0", false}, {5, Bytes, "DEFAULT NULL", false},
          {6, Bytes, "DEFAULT NULL", false}, {7, BigInteger, "DEFAULT 0", false}, {8, Bytes, "DEFAULT NULL", false},
          {9, Bytes, "DEFAULT NULL", false}, {10, Integer, "DEFAULT 0", false}, {11, BigInteger, "DEFAULT 0", false},
          {12, Integer, "DEFAULT 1", false}, {13, Integer, "DEFAULT 1", false},
          // 14 timingprof: older versions only
          {15, Integer, "DEFAULT 0", false}, {16, Real, "DEFAULT 0", false}, {17, Integer, "DEFAULT 0", false},
          {18, Integer, "DEFAULT 0", false}, {19, Integer, "DEFAULT 0", false}, {20, Integer, "DEFAULT 0", false},
          {21, Integer, "DEFAULT 14", false}, {22, BigInteger, "DEFAULT 0", false},
          {23, BigInteger, "DEFAULT 0", false}, {24, Integer, "DEFAULT 0", false}, {25, Integer, "DEFAULT 0", false},
          {26, Integer, "DEFAULT 0", false}, {27, Integer, "DEFAULT 0", false}, {28, Text, "DEFAULT NULL", false},
          {29, BigInteger, "DEFAULT 0", false}, {30, Real, "DEFAULT 0", false}, {31, Real, "DEFAULT 0", false},
          {32, Integer, "DEFAULT 0", false},
          // 33 freqplan: older versions only
          {34, Integer, "DEFAULT 1000", false}, {35, Integer, "DEFAULT 0", false}, {36, Integer, rx1.constData(), false},
          {37, Integer, rx2.constData(), false}, {38, Integer, join1.constData(), false},
          {39, Integer, join2.constData(), false}, {40, Integer, drRx2.constData(), false},
          {41, BigInteger, freqRx2.constData(), false},
          {42, Integer, "DEFAULT 0", false}, {43, Integer, "DEFAULT 0", false}, {44, Integer, "DEFAULT 0", false},
          {45, Integer, "DEFAULT 0", false}, {46, Integer, "DEFAULT 0", false}, {47, Integer, "DEFAULT 0", false},
          {48, Integer, "DEFAULT 0", false}, {49, Integer, "DEFAULT 1", false}, {50, Identity, nullptr, false},
          {51, Integer, "DEFAULT 365", false}, {52, IntAlways, "DEFAULT 0", false},
          {53, Text, "DEFAULT NULL", false}}},
        {rawDataTableName, rawDataFieldCount, rawDataFieldName, 17,
         {{0, Bytes, nullptr, false}, {1, Text, nullptr, false}, {2, Text, "NOT NULL", false},
          {3, Integer, nullptr, false}, {4, Real, nullptr, false}, {5, Integer, nullptr, false},
          {6, Integer, nullptr, false}, {7, BigInteger, nullptr, false}, {8, BigInteger, nullptr, false},
          {9, Integer, nullptr, false}, {10, Integer, "DEFAULT 0", false}, {11, Bytes, "DEFAULT NULL", false},
          {12, Text, "DEFAULT NULL", false}, {13, Integer, "DEFAULT 0", false}, {14, Text, "DEFAULT NULL", false},
          {15, Text, "DEFAULT NULL", false}, {16, Identity, nullptr, false}}},
        {queueTransmitTableName, queueTransmitFieldCount, queueTransmitFieldName, 7,
         {{0, Text, "NOT NULL", false}, {1, BigInteger, nullptr, false}, {2, Bytes, nullptr, false},
          {3, Integer, nullptr, false}, {4, Integer, nullptr, false}, {5, Identity, nullptr, false},
          {6, ShortText, "DEFAULT NULL", false}}},
        {coverageMapTableName, coverageMapFieldCount, coverageMapFieldName, 6,
         {{0, Identity, nullptr, false}, {1, Text, nullptr, false}, {2, Text, nullptr, false},
          {3, Real, nullptr, false}, {4, Integer, nullptr, false}, {5, BigInteger, nullptr, false}}},
        {deviceAttribTableName, deviceAttribFieldCount, deviceAttribFieldName, 4,
         {{0, Identity, nullptr, false}, {1, Text, "NOT NULL", false}, {2, Text, nullptr, false},
          {3, Text, nullptr, false}}},
        {usersTableName, usersFieldCount, usersFieldName, 9,
         {{0, Identity, nullptr, false}, {1, Text, "NOT NULL", false}, {2, Text, "NOT NULL", false},
          {3, Text, nullptr, false}, {4, Integer, "DEFAULT 0", false}, {5, Integer, "DEFAULT 0", false},
          {6, Text, "DEFAULT NULL", false}, {7, Integer, nullptr, false}, {8, Integer, "DEFAULT 0", false}}},
        {userDevicesTableName, userDevicesFieldCount, userDevicesFieldName, 3,
         {{0, BigInteger, "NOT NULL", false}, {1, Text, "NOT NULL", false}, {2, Identity, nullptr, false}}},
    };
    return tables[kind];
}

// For the user-device table on SQLite the result is "CREATE TABLE userdevices ( iduser INTEGER NOT
// NULL, deveui TEXT NOT NULL, id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE )".
QString createStatement(const STable &spec, DB_UNI::EDbTypes type)
{
    QStringList definitions;
    for (const SColumn &c : spec.columns) {
        QString d = spec.field(c.field) + QLatin1Char(' ') + QLatin1String(typeText(c.kind, type));
        if (c.constraint && !(c.noConstraintOnPostgresql && type == DB_UNI::DbType_POSTGRESQL))
            d += QLatin1Char(' ') + QLatin1String(c.constraint);
        definitions << d;
    }
    // There is no IF NOT EXISTS, so the statement fails on an existing table and the caller has to
    // test for one first.
    return QStringLiteral("CREATE TABLE ") + spec.name() + QStringLiteral(" ( ") + definitions.join(QStringLiteral(", ")) +
           QStringLiteral(" )");
}

// Keeps types without a column of their own in typeText from being given SQLite's wording.
bool isServedType(DB_UNI::EDbTypes type)
{
    return type == DB_UNI::DbType_MYSQL || type == DB_UNI::DbType_POSTGRESQL || type == DB_UNI::DbType_SQLITE;
}

}  // namespace

// Checks the counts, then looks for the table, then creates it. True means there was nothing to do
// or the creation worked; the columns of a table already present are not compared with the
// description.
bool CCustomDbConnection::verifTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                                     QSqlDatabase &db, int tableKind)
{
    const STable &spec = tableSpec(tableKind);
    const QString &name = spec.name();
    // Stops before any SQL when the field count was changed without revisiting the column
    // definitions here. It compares two written numbers; counting the names themselves is the job
    // of verifFieldLists.
    if (spec.count() != spec.expectedCount) {
        emit criticalError(QStringLiteral("Invalid size of colums in table [%1]!").arg(name));
        return false;
    }
    // The list is the caller's snapshot and is not updated after a creation, so a second call with
    // the same list would try to create the table again and fail.
    const bool present = tables.contains(name, Qt::CaseInsensitive);
    // This branch has to come before the general one for present tables, because an existing
    // attribute table may lack the id column and the flag must record that.
    if (tableKind == TDeviceAttrib && present) {
        // Becomes "SELECT id FROM deviceattributes ORDER BY id LIMIT 1;" and runs in the
        // constructor. The query is active when the statement was accepted, even if the table has
        // no rows. A failure just clears the flag; the check itself still succeeds.
        const QSqlQuery probe(QStringLiteral("SELECT %2 FROM %1 ORDER BY %2 LIMIT 1;").arg(name, DB::deviceAttribFieldName(0)),
                              db);
        devattribHasId = probe.isActive();
        return true;
    }
    if (present)
        return true;
    // For an unserved type nothing is created and the check still reports success, with the id
    // column assumed to exist.
    if (!isServedType(settings.type)) {
        if (tableKind == TDeviceAttrib)
            devattribHasId = true;
        return true;
    }
    const QString statement = createStatement(spec, settings.type);
    QSqlQuery q(db);
    if (!q.exec(statement)) {
        // All three texts go into one arg call, so a percent sign and digit inside the statement
        // or a driver message is not taken for a placeholder.
        dbLog(2, QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                     .arg(statement, db.lastError().text(), q.lastError().text()));
        return false;
    }
    // The table just created has the id column, so no probe is needed. After a failed creation the
    // flag keeps its former value.
    if (tableKind == TDeviceAttrib)
        devattribHasId = true;
    return true;
}

// Like the seven that follow, this just selects the description. The CREATE statements contain no
// foreign keys, so the tables can be created in any order.
bool CCustomDbConnection::verifBsTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                                       QSqlDatabase &db)
{
    return verifTable(settings, tables, db, TBs);
}

bool CCustomDbConnection::verifDevicesTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                                            QSqlDatabase &db)
{
    return verifTable(settings, tables, db, TDevices);
}

bool CCustomDbConnection::verifRawDataTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                                            QSqlDatabase &db)
{
    return verifTable(settings, tables, db, TRawData);
}

bool CCustomDbConnection::verifQueueTransmitTable(const DB_UNI::SDbConnectionSettings &settings,
                                                  const QStringList &tables, QSqlDatabase &db)
{
    return verifTable(settings, tables, db, TQueueTransmit);
}

bool CCustomDbConnection::verifCoverageMapTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                                                QSqlDatabase &db)
{
    return verifTable(settings, tables, db, TCoverageMap);
}

// The one check with a side effect on the connection object: it can set devattribHasId.
bool CCustomDbConnection::verifDeviceAttribTable(const DB_UNI::SDbConnectionSettings &settings,
                                                 const QStringList &tables, QSqlDatabase &db)
{
    return verifTable(settings, tables, db, TDeviceAttrib);
}

bool CCustomDbConnection::verifUsersTable(const DB_UNI::SDbConnectionSettings &settings, const QStringList &tables,
                                          QSqlDatabase &db)
{
    return verifTable(settings, tables, db, TUsers);
}

bool CCustomDbConnection::verifUserDevicesTable(const DB_UNI::SDbConnectionSettings &settings,
                                                const QStringList &tables, QSqlDatabase &db)
{
    return verifTable(settings, tables, db, TUserDevices);
}
