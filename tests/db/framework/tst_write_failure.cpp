// Why a statement failed: the database's own state (the write waits and runs again) or the
// statement itself (dropped), as each driver reports it.
#include "db/framework/write_failure.h"

#include <QSqlError>
#include <QtTest>

using DB_UNI::EWriteFailure;

// Checks how a failed SQL statement is sorted by cause, and how that cause is worded for a reader.
// A table of driver type, native error code and message text is fed row by row through a QSqlError
// into classifyWriteFailure, and the result is compared with the expected EWriteFailure. A
// separate test checks the wording from writeFailureCause and the figure from freeBytesAt. No
// database is opened: the errors are built by hand. The metatype declarations let both enums
// travel through the table's columns.
Q_DECLARE_METATYPE(DB_UNI::EDbTypes)
Q_DECLARE_METATYPE(DB_UNI::EWriteFailure)

class TestWriteFailure : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs this with classified() by the _data suffix: it runs first, then classified()
    // runs once for each row.
    void classified_data();
    void classified();
    void causeNamesFileAndFreeSpace();
};

void TestWriteFailure::classified_data()
{
    // Each row streams its values in this column order and with these types, and QFETCH looks the
    // columns up by these names.
    QTest::addColumn<DB_UNI::EDbTypes>("type");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<DB_UNI::EWriteFailure>("expected");
    using DB_UNI::DbType_MYSQL;
    using DB_UNI::DbType_POSTGRESQL;
    using DB_UNI::DbType_SQLITE;
    // PostgreSQL: SQLSTATE.
    QTest::newRow("postgres disk full 53100") << DbType_POSTGRESQL << "53100"
                                              << "could not extend file \"base/16384/16385\": No space left on device"
                                              << EWriteFailure::DiskFull;
    // Shares the SQLSTATE class 53 with disk full above but expects another result, so the first
    // two characters are not enough to decide.
    QTest::newRow("postgres out of memory 53200") << DbType_POSTGRESQL << "53200" << "out of memory" << EWriteFailure::IoError;
    QTest::newRow("postgres io error 58030") << DbType_POSTGRESQL << "58030" << "could not write" << EWriteFailure::IoError;
    QTest::newRow("postgres deadlock") << DbType_POSTGRESQL << "40P01" << "deadlock detected" << EWriteFailure::Locked;
    QTest::newRow("postgres read-only") << DbType_POSTGRESQL << "25006" << "read-only transaction" << EWriteFailure::ReadOnly;
    // None means the statement itself is at fault: running it again would meet the same duplicate
    // key.
    QTest::newRow("postgres unique violation") << DbType_POSTGRESQL << "23505" << "duplicate key" << EWriteFailure::None;
    QTest::newRow("postgres syntax") << DbType_POSTGRESQL << "42601" << "syntax error" << EWriteFailure::None;
    // With no code and no known text the result is None, even though the statement was not at
    // fault.
    QTest::newRow("postgres lost connection") << DbType_POSTGRESQL << "" << "server closed the connection"
                                              << EWriteFailure::None;
    // MariaDB: its error numbers, and the operating system's ENOSPC in its messages.
    QTest::newRow("mariadb 1021") << DbType_MYSQL << "1021" << "Disk full (/tmp/#sql_1.MAI); waiting for someone to free some space..."
                                  << EWriteFailure::DiskFull;
    QTest::newRow("mariadb 1114") << DbType_MYSQL << "1114" << "The table 'rawdata' is full" << EWriteFailure::DiskFull;
    // 1030 only says that the storage engine failed; the reason, 28, stands in the message alone.
    QTest::newRow("mariadb errno 28") << DbType_MYSQL << "1030" << "Got error 28 \"No space left on device\" from storage engine InnoDB"
                                      << EWriteFailure::DiskFull;
    // Here the number follows "Errcode:" instead of "error"; both messages share the words "No
    // space left on device".
    QTest::newRow("mariadb write errcode 28") << DbType_MYSQL << "3"
                                              << "Error writing file './zelo/rawdata.ibd' (Errcode: 28 \"No space left on device\")"
                                              << EWriteFailure::DiskFull;
    QTest::newRow("mariadb lock wait") << DbType_MYSQL << "1205" << "Lock wait timeout exceeded" << EWriteFailure::Locked;
    QTest::newRow("mariadb read-only") << DbType_MYSQL << "1290" << "running with the --read-only option"
                                       << EWriteFailure::ReadOnly;
    QTest::newRow("mariadb duplicate") << DbType_MYSQL << "1062" << "Duplicate entry '1' for key 'PRIMARY'"
                                       << EWriteFailure::None;
    QTest::newRow("mariadb syntax") << DbType_MYSQL << "1064" << "You have an error in your SQL syntax" << EWriteFailure::None;
    // SQLite: result codes, extended ones too; the driver's BEGIN/COMMIT keep the message only.
    QTest::newRow("sqlite full") << DbType_SQLITE << "13" << "database or disk is full" << EWriteFailure::DiskFull;
    QTest::newRow("sqlite busy") << DbType_SQLITE << "5" << "database is locked" << EWriteFailure::Locked;
    // An extended code carries its primary code in the low byte: 517 = 2 * 256 + 5, so it is a
    // form of busy (5).
    QTest::newRow("sqlite busy snapshot") << DbType_SQLITE << "517" << "database is locked" << EWriteFailure::Locked;
    // 778 = 3 * 256 + 10, where 10 is the primary I/O error code.
    QTest::newRow("sqlite ioerr write") << DbType_SQLITE << "778" << "disk I/O error" << EWriteFailure::IoError;
    QTest::newRow("sqlite cantopen") << DbType_SQLITE << "14" << "unable to open database file" << EWriteFailure::IoError;
    // 1032 = 4 * 256 + 8, where 8 is the primary read-only code.
    QTest::newRow("sqlite readonly dbmoved") << DbType_SQLITE << "1032" << "attempt to write a readonly database"
                                             << EWriteFailure::ReadOnly;
    // Without a code the message has to decide.
    QTest::newRow("sqlite commit full, no code") << DbType_SQLITE << "" << "database or disk is full"
                                                 << EWriteFailure::DiskFull;
    QTest::newRow("sqlite constraint") << DbType_SQLITE << "19" << "UNIQUE constraint failed" << EWriteFailure::None;
    // 2067 = 8 * 256 + 19, so it must end like the plain constraint row above.
    QTest::newRow("sqlite constraint unique") << DbType_SQLITE << "2067" << "UNIQUE constraint failed"
                                              << EWriteFailure::None;
    QTest::newRow("sqlite syntax") << DbType_SQLITE << "1" << "near \"SELEC\": syntax error" << EWriteFailure::None;
}

void TestWriteFailure::classified()
{
    QFETCH(DB_UNI::EDbTypes, type);
    QFETCH(QString, code);
    QFETCH(QString, text);
    QFETCH(DB_UNI::EWriteFailure, expected);
    // The text goes in as the database text and the code as the native error code; the driver text
    // is the same for every row.
    const QSqlError error(QStringLiteral("Unable to execute statement"), text, QSqlError::StatementError, code);
    QCOMPARE(DB_UNI::classifyWriteFailure(type, error), expected);
}

void TestWriteFailure::causeNamesFileAndFreeSpace()
{
    const QSqlError error(QStringLiteral("Unable to fetch row"), QStringLiteral("database or disk is full"),
                          QSqlError::ConnectionError, QStringLiteral("13"));
    // The test does not create this file, so the checks below must hold even when nothing exists
    // at the path.
    const QString path = QDir::temp().filePath(QStringLiteral("server.db"));
    const QString cause = DB_UNI::writeFailureCause(EWriteFailure::DiskFull, DB_UNI::DbType_SQLITE, path, error);
    QVERIFY2(cause.contains(QFileInfo(path).absoluteFilePath()), qPrintable(cause));
    QVERIFY2(cause.contains(QStringLiteral(" free on its file system")), qPrintable(cause));
    // Zero would pass, as a full disk is a valid answer; only a negative result fails.
    QVERIFY(DB_UNI::freeBytesAt(path) >= 0);
    const QString locked = DB_UNI::writeFailureCause(EWriteFailure::Locked, DB_UNI::DbType_SQLITE, path,
                                                     QSqlError(QString(), QStringLiteral("database is locked"),
                                                               QSqlError::ConnectionError, QStringLiteral("5")));
    QVERIFY2(locked.contains(QStringLiteral("another program holds the write lock")), qPrintable(locked));
}

QTEST_GUILESS_MAIN(TestWriteFailure)
#include "tst_write_failure.moc"
