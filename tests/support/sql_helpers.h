// The tests' own connection to a database the server uses, and the statements they run on it.
// Every helper binds its values and warns with the driver's text when a statement fails. Used
// from the test thread only.
#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>

namespace ZTEST {

class CServerProcess;

// The server's own SQLite file (server.db in its working directory), under a connection name of
// its own; it waits for the server's writes rather than failing on a busy file.
QSqlDatabase openServerDb(const CServerProcess &server);
QSqlDatabase openSqliteFile(const QString &path);

// All rows of a statement, each row its column values; empty when it fails.
QList<QVariantList> sqlQuery(QSqlDatabase &db, const QString &sql, const QVariantList &bind = {});
// A statement run for its effect; false when it fails.
bool sqlExec(QSqlDatabase &db, const QString &sql, const QVariantList &bind = {});
// The first value of the first row; invalid when there is none or the statement fails.
QVariant sqlValue(QSqlDatabase &db, const QString &sql, const QVariantList &bind = {});
// One row into `table`: column name to value.
bool sqlInsert(QSqlDatabase &db, const QString &table, const QVariantMap &row);
// `count` class A devices on ABP in one transaction: device i with EUI `eui(i)` and address
// `firstAddress` + i, all with the same session keys; false when one cannot be written.
bool insertAbpDevices(QSqlDatabase &db, int count, const std::function<QString(int)> &eui, uint32_t firstAddress,
                      const QByteArray &nwkSKey, const QByteArray &appSKey);

}  // namespace ZTEST
