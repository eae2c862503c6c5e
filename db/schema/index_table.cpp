/*
 * Turns column positions of the table descriptors into the index definitions that the index
 * maintenance works through. Positions are named in an enum, buildIndexList() resolves them to
 * table and column names, and the results are stored in constants during static initialisation.
 * The constants are built from top to bottom, so whatever a list uses from here must be defined
 * above it. The lists of former indexes are separate for each database, because names are scoped
 * differently on MySQL than on PostgreSQL and SQLite.
 */
#include "db/schema/index_table.h"

#include "db/schema/table_descriptors.h"

DB::SIndex::SIndex(const QString &table, const QString &name, const QString &oldName,
                   const QList<SIndexColumn> &columns)
    : table(table), name(name), oldName(oldName), columns(columns)
{
}

namespace {

// Column positions in the descriptors.
enum : uint32_t {
    // Each number must match the field order in the descriptors. A wrong one still compiles and
    // puts the index on another column.
    BS_MAC = 1,
    DEV_DEVEUI = 0, DEV_DEVADDRABP = 4, DEV_DEVADDROTAA = 7, DEV_CLASS = 12, DEV_STORAGE = 51,
    RD_MACBS = 1, RD_DEVEUI = 2, RD_TIME = 7, RD_PORT = 9, RD_DIRECTION = 13,
    QT_DEVEUI = 0,
    CM_DEVEUI = 1, CM_MACBS = 2,
    DA_DEVEUI = 1, DA_ATTRIBUTE = 2,
    US_LOGIN = 1,
    UD_IDUSER = 0, UD_DEVEUI = 1,
};

// Marks an index that never had another name; the MySQL maintenance then skips the rename. It has
// to be defined before INDEX_LIST, whose construction copies it.
const QString NO_OLD_NAME;

// An entry holds table, current name, former name and columns with their MySQL prefix. Names must
// differ across all tables, because PostgreSQL and SQLite do not scope them by table; hence
// rd_idx_eui, qt_idx_eui and ud_idx_eui for what MySQL may still hold as idx_eui.
QList<DB::SIndex> buildIndexList()
{
    using namespace DB;
    return {
        {bsTableName(), "idx_mac", NO_OLD_NAME, {{bsFieldName(BS_MAC), 16}}},
        {devicesTableName(), "idx_eui", NO_OLD_NAME, {{devicesFieldName(DEV_DEVEUI), 16}}},
        {devicesTableName(), "idx_devaddr", NO_OLD_NAME,
         {{devicesFieldName(DEV_DEVADDRABP), 0}, {devicesFieldName(DEV_DEVADDROTAA), 0}}},
        {devicesTableName(), "idx_devaddr_otaa", NO_OLD_NAME, {{devicesFieldName(DEV_DEVADDROTAA), 0}}},
        {devicesTableName(), "idx_class_eui", NO_OLD_NAME,
         {{devicesFieldName(DEV_CLASS), 0}, {devicesFieldName(DEV_DEVEUI), 16}}},
        {devicesTableName(), "idx_storageperiod", NO_OLD_NAME, {{devicesFieldName(DEV_STORAGE), 0}}},
        {rawDataTableName(), "idx_eui_dir_port", NO_OLD_NAME,
         {{rawDataFieldName(RD_DEVEUI), 16}, {rawDataFieldName(RD_DIRECTION), 0},
          {rawDataFieldName(RD_PORT), 0}, {rawDataFieldName(RD_TIME), 0}}},
        {rawDataTableName(), "idx_eui_port", NO_OLD_NAME,
         {{rawDataFieldName(RD_DEVEUI), 16}, {rawDataFieldName(RD_PORT), 0}, {rawDataFieldName(RD_TIME), 0}}},
        {rawDataTableName(), "rd_idx_eui", "idx_eui",
         {{rawDataFieldName(RD_DEVEUI), 16}, {rawDataFieldName(RD_TIME), 0}}},
        {rawDataTableName(), "idx_time", NO_OLD_NAME, {{rawDataFieldName(RD_TIME), 0}}},
        {rawDataTableName(), "idx_mac_dir", NO_OLD_NAME,
         {{rawDataFieldName(RD_MACBS), 16}, {rawDataFieldName(RD_DIRECTION), 0}}},
        {queueTransmitTableName(), "qt_idx_eui", "idx_eui", {{queueTransmitFieldName(QT_DEVEUI), 16}}},
        {coverageMapTableName(), "cm_idx_mac", "idx_mac", {{coverageMapFieldName(CM_MACBS), 16}}},
        {coverageMapTableName(), "idx_eui_mac", NO_OLD_NAME,
         {{coverageMapFieldName(CM_DEVEUI), 16}, {coverageMapFieldName(CM_MACBS), 16}}},
        {deviceAttribTableName(), "idx_eui_attrib", NO_OLD_NAME,
         {{deviceAttribFieldName(DA_DEVEUI), 16}, {deviceAttribFieldName(DA_ATTRIBUTE), 50}}},
        {usersTableName(), "idx_login", NO_OLD_NAME, {{usersFieldName(US_LOGIN), 32}}},
        {userDevicesTableName(), "ud_idx_id", "idx_id", {{userDevicesFieldName(UD_IDUSER), 0}}},
        {userDevicesTableName(), "ud_idx_eui", "idx_eui", {{userDevicesFieldName(UD_DEVEUI), 16}}},
    };
}

}  // namespace

// Built before main(), so the descriptor functions called here must already work during static
// initialisation.
const QList<DB::SIndex> DB::INDEX_LIST = buildIndexList();

// The table is part of each entry: idx_eui is dropped from these two tables, whereas on the raw
// data table the same name is renamed to rd_idx_eui.
const QList<DB::SObsoleteMysqlIndex> DB::OBSOLETE_MYSQL_INDEX_LIST = {
    {DB::coverageMapTableName(), "idx_eui"},
    {DB::deviceAttribTableName(), "idx_eui"},
    {DB::rawDataTableName(), "idx_eui_dir"},
    {DB::rawDataTableName(), "idx_raw_deveui_type"},
    {DB::usersTableName(), "idx_id"},
};

// A name here must not also be in INDEX_LIST, or the maintenance would drop an index it is meant
// to keep.
const QList<DB::SObsoletePostgresqlIndex> DB::OBSOLETE_POSTGRESQL_INDEX_LIST = {
    {"idx_eui_dir"},
    {"idx_id"},
};

const QList<DB::SObsoletePostgresqlIndex> DB::OBSOLETE_SQLITE_INDEX_LIST = {
    {"cm_idx_eui"},
    {"da_idx_eui"},
    {"idx_eui_dir"},
    {"idx_id"},
};
