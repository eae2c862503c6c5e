/*
 * Turns the error a Qt SQL driver reports into one of a few verdicts and into words for a line.
 * classifyWriteFailure hands the error to the reader for its database type, which goes by the
 * native code first and by the message text where the code says too little. isConnectionLoss is a
 * separate question, asked of server databases alone, and writeFailureCause words a verdict
 * already reached. Nothing is kept between calls, so the order in which they are made does not
 * matter.
 */
#include "db/framework/write_failure.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSqlError>
#include <QStorageInfo>

namespace DB_UNI {

namespace {

// SQLite's primary result codes (sqlite3.h); an extended code keeps its primary one in the low byte.
enum : int {
    SqliteBusy = 5,
    SqliteLocked = 6,
    SqliteNoMem = 7,
    SqliteReadOnly = 8,
    SqliteIoErr = 10,
    SqliteFull = 13,
    SqliteCantOpen = 14,
    SqliteProtocol = 15,
};

// Goes by the number when the error carries one and falls back to SQLite's English messages when
// it does not. Whatever neither way recognises is None, which blames the statement.
EWriteFailure sqliteFailure(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // An empty code fails the conversion too, so an error without any code is read by its text.
    if (!ok) {
        // The driver's BEGIN and COMMIT keep SQLite's message but not its code.
        const QString text = error.databaseText();
        if (text.contains(QLatin1String("database or disk is full")))
            return EWriteFailure::DiskFull;
        if (text.contains(QLatin1String("database is locked")) || text.contains(QLatin1String("database table is locked")))
            return EWriteFailure::Locked;
        if (text.contains(QLatin1String("disk I/O error")) || text.contains(QLatin1String("unable to open database file")))
            return EWriteFailure::IoError;
        if (text.contains(QLatin1String("readonly database")))
            return EWriteFailure::ReadOnly;
        return EWriteFailure::None;
    }
    // The mask drops the extended part: 778 (a failed write) is 3 * 256 + 10 and becomes 10,
    // SqliteIoErr; 2067 (a unique constraint) becomes 19 and falls to None.
    switch (code & 0xff) {
    case SqliteFull:
        return EWriteFailure::DiskFull;
    case SqliteBusy:
    case SqliteLocked:
    case SqliteProtocol:
        return EWriteFailure::Locked;
    case SqliteIoErr:
    case SqliteCantOpen:
    // Memory shortage is a state of the machine and not a mistake in the statement, so it shares
    // the verdict that lets the write wait.
    case SqliteNoMem:
        return EWriteFailure::IoError;
    case SqliteReadOnly:
        return EWriteFailure::ReadOnly;
    default:
        return EWriteFailure::None;
    }
}

// Reads the five-character SQLSTATE. 57P01, a server shutting down, is None here; isConnectionLoss
// is what recognises it.
EWriteFailure postgresFailure(const QSqlError &error)
{
    const QString state = error.nativeErrorCode();
    // Also catches the empty code of failures that arose in libpq and not in the server.
    if (state.size() != 5)
        return EWriteFailure::None;
    // Class 53: insufficient resources (53100 disk full, 53200 out of memory, ...).
    if (state == QLatin1String("53100"))
        return EWriteFailure::DiskFull;
    // Must follow the test for 53100, which has the same prefix and would otherwise come out as
    // IoError. 53200 ends here.
    if (state.startsWith(QLatin1String("53")))
        return EWriteFailure::IoError;
    if (state == QLatin1String("58030"))  // io_error
        return EWriteFailure::IoError;
    if (state == QLatin1String("40P01") || state == QLatin1String("55P03") || state == QLatin1String("40001"))
        return EWriteFailure::Locked;  // deadlock, lock not available, serialization failure
    if (state == QLatin1String("25006"))  // read_only_sql_transaction (a standby, a read-only server)
        return EWriteFailure::ReadOnly;
    return EWriteFailure::None;
}

// Codes with one clear meaning are settled by the switch; for the rest the text is searched for a
// full disk before the code is looked at again.
EWriteFailure mysqlFailure(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    if (!ok)
        return EWriteFailure::None;
    switch (code) {
    case 1021:  // ER_DISK_FULL
    case 1114:  // ER_RECORD_FILE_FULL ("The table is full")
        return EWriteFailure::DiskFull;
    case 1205:  // ER_LOCK_WAIT_TIMEOUT
    case 1213:  // ER_LOCK_DEADLOCK
        return EWriteFailure::Locked;
    case 1036:  // ER_OPEN_AS_READONLY
    case 1290:  // ER_OPTION_PREVENTS_STATEMENT (--read-only)
    case 1792:  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
        return EWriteFailure::ReadOnly;
    case 3:     // EE_WRITE
    case 1026:  // ER_ERROR_ON_WRITE
    case 1030:  // ER_GET_ERRNO (the storage engine's error)
    case 1041:  // ER_OUT_OF_RESOURCES
    case 1180:  // ER_ERROR_DURING_COMMIT
    // The five codes above share this branch with unknown ones because a full disk can hide behind
    // them: 1030 with "Got error 28" in its text is DiskFull, 1030 with another error number is
    // IoError. The \b keeps 28 from matching the start of a longer number such as 284.
    default: {
        // The operating system's ENOSPC (28), in the forms the server writes it.
        static const QRegularExpression noSpace(
            QStringLiteral("(errno: ?28\\b|Errcode: ?28\\b|error 28\\b|No space left on device)"),
            QRegularExpression::CaseInsensitiveOption);
        const QString text = error.databaseText() + QLatin1Char(' ') + error.driverText();
        if (noSpace.match(text).hasMatch())
            return EWriteFailure::DiskFull;
        // Only reached when the text names no full disk. A code outside this list, such as 1062
        // for a duplicate key, stays the statement's own fault.
        if (code == 3 || code == 1026 || code == 1030 || code == 1041 || code == 1180)
            return EWriteFailure::IoError;
        return EWriteFailure::None;
    }
    }
}

// Takes the -1 of freeBytesAt as "unknown". 5242880 gives "5.0 MB (5242880 bytes)"; the C locale
// keeps the wording the same on every machine.
QString bytesText(qint64 bytes)
{
    if (bytes < 0)
        return QStringLiteral("unknown");
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat) +
           QStringLiteral(" (%1 bytes)").arg(bytes);
}

// Shared by writeFailureCause, which begins the cause with it, and isLockCause, which looks for
// it. Wording it in one place keeps the two in step.
QString lockCausePrefix()
{
    return QStringLiteral("a lock held by another session");
}

}  // namespace

// False for SQLite's lock, since writeFailureCause words that one differently.
bool isLockCause(const QString &cause)
{
    return cause.startsWith(lockCausePrefix());
}

EDbTypes dbTypeOfDriver(const QString &driverName)
{
    if (driverName == QLatin1String("QSQLITE"))
        return DbType_SQLITE;
    if (driverName == QLatin1String("QPSQL"))
        return DbType_POSTGRESQL;
    if (driverName == QLatin1String("QMYSQL") || driverName == QLatin1String("QMARIADB"))
        return DbType_MYSQL;
    return DbType_none;
}

// A type without a reader gives None, so its failures count as the statement's own.
EWriteFailure classifyWriteFailure(EDbTypes type, const QSqlError &error)
{
    if (error.type() == QSqlError::NoError)
        return EWriteFailure::None;
    switch (type) {
    case DbType_SQLITE:
    case DbType_SQLITE2:
        return sqliteFailure(error);
    case DbType_POSTGRESQL:
        return postgresFailure(error);
    case DbType_MYSQL:
        return mysqlFailure(error);
    default:
        return EWriteFailure::None;
    }
}

bool isConnectionLoss(EDbTypes type, const QSqlError &error)
{
    // SQLite has no server to lose, so it leaves here whatever its error says.
    if (error.type() == QSqlError::NoError || (type != DbType_POSTGRESQL && type != DbType_MYSQL))
        return false;
    if (error.type() == QSqlError::ConnectionError)
        return true;
    const QString code = error.nativeErrorCode();
    if (type == DbType_POSTGRESQL) {
        // Class 08 (connection exception) and the server's own shutdown or start-up (57P01..57P03).
        if (code.startsWith(QLatin1String("08")) || code == QLatin1String("57P01") || code == QLatin1String("57P02") ||
            code == QLatin1String("57P03"))
            return true;
        // libpq's own failures carry no SQLSTATE.
        const QString text = error.databaseText() + QLatin1Char(' ') + error.driverText();
        // The text counts only when there is no SQLSTATE. An error with a code of its own is
        // judged by that code, even if its message happens to contain one of these phrases.
        return code.isEmpty() && (text.contains(QLatin1String("server closed the connection")) ||
                                  text.contains(QLatin1String("no connection to the server")) ||
                                  text.contains(QLatin1String("terminating connection")) ||
                                  text.contains(QLatin1String("could not connect")) ||
                                  text.contains(QLatin1String("could not send data")) ||
                                  text.contains(QLatin1String("could not receive data")));
    }
    if (type == DbType_MYSQL) {
        bool ok = false;
        // A code that is no number converts to 0 and ends in the default branch.
        switch (code.toInt(&ok)) {
        case 1053:  // ER_SERVER_SHUTDOWN
        case 1927:  // ER_CONNECTION_KILLED
        case 2002:  // CR_CONNECTION_ERROR
        case 2003:  // CR_CONN_HOST_ERROR
        case 2006:  // CR_SERVER_GONE_ERROR
        case 2013:  // CR_SERVER_LOST
        case 2055:  // CR_SERVER_LOST_EXTENDED
        case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT
            return ok;
        default:
            return false;
        }
    }
    return false;
}

QString serverGoneCause(const QString &databaseName)
{
    return QStringLiteral("the database server is gone: its connections are lost and it takes none (database %1)")
        .arg(databaseName);
}

// The wait is given in seconds with one decimal: 12345 ms reads "12.3 s".
QString notAnsweringCause(const QString &databaseName, qint64 waitedMs)
{
    return QStringLiteral("the database server is not answering: a statement has waited %1 s for its answer "
                          "(database %2)")
        .arg(double(waitedMs) / 1000.0, 0, 'f', 1)
        .arg(databaseName);
}

qint64 freeBytesAt(const QString &path)
{
    const QFileInfo info(path);
    // A file that does not exist yet has no file system to ask about, so its folder is asked
    // instead.
    QStorageInfo storage(info.exists() ? info.absoluteFilePath() : info.absolutePath());
    storage.refresh();
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

QString writeFailureCause(EWriteFailure failure, EDbTypes type, const QString &databaseName, const QSqlError &error)
{
    const bool sqlite = type == DbType_SQLITE || type == DbType_SQLITE2;
    // SQLite's database name is a path and is made absolute, so the line does not depend on the
    // working directory. A server's database name is left as it is.
    const QString file = sqlite ? QFileInfo(databaseName).absoluteFilePath() : databaseName;
    // Driver messages can span several lines; simplified() folds them into one.
    const QString said = error.text().simplified();
    switch (failure) {
    case EWriteFailure::DiskFull:
        // The arguments go to a single arg() call, which fills all places in one pass, so a "%1"
        // inside the path or the driver's text is not taken for a place.
        if (sqlite)
            return QStringLiteral("the disk is full: database file %1, %2 free on its file system [%3]")
                .arg(file, bytesText(freeBytesAt(file)), said);
        return QStringLiteral("the database server's disk is full (database %1) [%2]").arg(file, said);
    case EWriteFailure::Locked:
        if (sqlite)
            return QStringLiteral("another program holds the write lock of database file %1 [%2]").arg(file, said);
        return lockCausePrefix() + QStringLiteral(" (database %1) [%2]").arg(file, said);
    case EWriteFailure::IoError:
        return QStringLiteral("an I/O error on the database or its journal (%1) [%2]").arg(file, said);
    case EWriteFailure::ReadOnly:
        return QStringLiteral("the database takes no writes, it is read-only (%1) [%2]").arg(file, said);
    // Without a verdict there is no cause to word, and the driver's text is returned alone.
    case EWriteFailure::None:
        break;
    }
    return said;
}

}  // namespace DB_UNI
