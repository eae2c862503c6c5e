// Why a statement failed, as far as waiting is concerned: the statement itself (dropped with its
// line) or the database's state (a full disk, another program's lock, an I/O error, a read-only
// file): then the write waits and runs again once writes succeed. Plain functions, any thread.
#pragma once

#include "db/framework/db_types.h"

#include <QString>

class QSqlDatabase;
class QSqlError;

namespace DB_UNI {

enum class EWriteFailure : int {
    None = 0,       // the statement is wrong in itself (or the failure is the connection's own)
    DiskFull = 1,   // no space left for the database, its journal or the server's files
    Locked = 2,     // another program holds the write lock beyond the busy wait, or a deadlock
    IoError = 3,    // the disk or file system refused a read or write
    ReadOnly = 4,   // the database (file) takes no writes
};

// The database type of a Qt SQL driver name ("QSQLITE", "QPSQL", "QMYSQL"); DbType_none for others.
EDbTypes dbTypeOfDriver(const QString &driverName);

// The failure as the driver of `type` reported it; SQLite's extended result codes count as their
// primary code.
EWriteFailure classifyWriteFailure(EDbTypes type, const QSqlError &error);

// The failure says the connection itself is lost or the server is going away (stopped,
// restarting, a broken link): not the statement's fault, and no write can succeed on it.
bool isConnectionLoss(EDbTypes type, const QSqlError &error);

// Whether an outage's cause (as writeFailureCause words it) is another session's lock on a server
// database: statements then wait for it as long as the lock wait allows, users' too.
bool isLockCause(const QString &cause);

// The causes of an outage that no statement reports: every connection of the pool is lost, or a
// statement has waited `waitedMs` for its answer.
QString serverGoneCause(const QString &databaseName);
QString notAnsweringCause(const QString &databaseName, qint64 waitedMs);

// What the line that opens an outage says about it: the cause, and for SQLite's full disk the
// database file and the free space left on its file system.
QString writeFailureCause(EWriteFailure failure, EDbTypes type, const QString &databaseName, const QSqlError &error);

// Free bytes for an unprivileged writer on the file system that holds `path`; -1 when unknown.
qint64 freeBytesAt(const QString &path);

}  // namespace DB_UNI
