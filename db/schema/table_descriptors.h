// Table descriptors: the one place where table and column names of the server's database are
// written down. Read-only after the first call, shared by every database worker thread.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace DB {

const QString &bsTableName();
int bsFieldCount();
const QStringList &bsFieldList();
const QString &bsFieldName(uint32_t i);

const QString &devicesTableName();
int devicesFieldCount();
const QStringList &devicesFieldList();
const QString &devicesFieldName(uint32_t i);

const QString &rawDataTableName();
int rawDataFieldCount();
const QStringList &rawDataFieldList();
const QString &rawDataFieldName(uint32_t i);

const QString &queueTransmitTableName();
int queueTransmitFieldCount();
const QStringList &queueTransmitFieldList();
const QString &queueTransmitFieldName(uint32_t i);

const QString &coverageMapTableName();
int coverageMapFieldCount();
const QStringList &coverageMapFieldList();
const QString &coverageMapFieldName(uint32_t i);

const QString &deviceAttribTableName();
int deviceAttribFieldCount();
const QStringList &deviceAttribFieldList();
const QString &deviceAttribFieldName(uint32_t i);

const QString &usersTableName();
int usersFieldCount();
const QStringList &usersFieldList();
const QString &usersFieldName(uint32_t i);

const QString &userDevicesTableName();
int userDevicesFieldCount();
const QStringList &userDevicesFieldList();
const QString &userDevicesFieldName(uint32_t i);

// Tables of older schema versions: only the upgrade and the table reset name them.
const QString &timingsProfileTableName();
const QString &timingsProfileFieldList(uint32_t i);
const QString &frequencyPlanTableName();
const QString &frequencyPlanFieldList(uint32_t i);
const QString &bufMacDevParamsTableName();

// True when every current table's list has exactly its column count of names. With an error
// text given, every mismatch is appended to it.
bool verifFieldLists(QString *error);

namespace detail {
// One entry of the count check; the check itself, over any entries, so it can be exercised.
struct SFieldListCheck
{
    const QString &table;
    const QStringList &list;
    int count;
};
bool checkFieldLists(const SFieldListCheck *checks, int size, QString *error);
}  // namespace detail

}  // namespace DB
