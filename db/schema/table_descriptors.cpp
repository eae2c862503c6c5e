/*
 * Hands out table and column names as references to strings that are built once and then live
 * until the process ends. For the eight current tables the macro generates four functions each:
 * name, column count, whole list and lookup by index. Lookups go through fieldAt, which turns an
 * index outside the list into a placeholder name. The column count is written by hand next to the
 * names, so verifFieldLists pairs each count with its list and lets checkFieldLists compare them.
 * The three older tables have no count and take no part in that check.
 */
#include "db/schema/table_descriptors.h"

#include <iterator>

namespace {

// Built while the process starts, before any database code runs.
const QString UNKNOWN_FIELD = QStringLiteral("unknown");

// The result refers into the list itself, or to the placeholder, so the list passed in must
// outlive the caller's use of it. The static lists here meet that; a temporary list would not.
inline const QString &fieldAt(const QStringList &list, uint32_t i)
{
    // The comparison is unsigned, so a negative index from a caller also lands in the placeholder
    // branch: -1 arrives as 4294967295.
    return i < static_cast<uint32_t>(list.size()) ? list.at(static_cast<qsizetype>(i)) : UNKNOWN_FIELD;
}

}  // namespace

// Lists and names live in function-local statics: the first call builds them (thread-safe),
// later calls hand out references without allocating.
#define ZELO_TABLE(prefix, tableName, count, ...)                              \
    const QString &DB::prefix##TableName()                                     \
    {                                                                          \
        static const QString name = QStringLiteral(tableName);                 \
        return name;                                                           \
    }                                                                          \
    int DB::prefix##FieldCount() { return count; }                             \
    const QStringList &DB::prefix##FieldList()                                 \
    {                                                                          \
        static const QStringList list = {__VA_ARGS__};                         \
        return list;                                                           \
    }                                                                          \
    const QString &DB::prefix##FieldName(uint32_t i) { return fieldAt(prefix##FieldList(), i); }

// Callers address columns by position: index 3 is "latency" and 9 is "active". Inserting a name in
// the middle shifts every later index, while a name added at the end leaves them alone and needs
// the count raised, here from 16 to 17.
ZELO_TABLE(bs, "bs", 16,
           "id", "mac", "comment", "latency", "downport", "hostaddress", "longitude", "latitude",
           "altitude", "active", "rxonly", "complimentarybsmac", "downlinkchannel", "maxpower",
           "lastonline", "lasttoken")

ZELO_TABLE(devices, "devices", 54,
           "deveui", "devname", "appeui", "appkey", "devaddrabp", "nwkskeyabp", "appskeyabp",
           "devaddrotaa", "nwkskeyotaa", "appskeyotaa", "devnonce", "lastjoints", "class",
           "rxwinnum", "timingprof", "lastrssi", "lastsnr", "lastpower", "lastsf", "lastch",
           "preferdr", "preferpower", "fcntup", "fcntdown", "dutycycle", "chanmask", "battery",
           "adr", "macbs", "lastdatats", "longitude", "latitude", "altitude", "freqplan",
           "reactiontime", "lastactivatside", "rx1delay", "rx2delay", "join1delay", "join2delay",
           "rx2dr", "rx2freq", "freq4", "freq5", "freq6", "freq7", "freq8", "usedownqueue",
           "adrthrescounter", "serveradrenable", "id", "datastorageperiod", "lastfreq",
           "recentdevnonces")

ZELO_TABLE(rawData, "rawdata", 17,
           "data", "macbs", "deveui", "rssi", "snr", "freq", "sf", "time", "fcntup", "port", "ack",
           "macdata", "type", "direction", "status", "activationside", "id")

ZELO_TABLE(queueTransmit, "queuetransmit", 7,
           "deveui", "timerx", "data", "port", "ack", "id", "gatewayid")

ZELO_TABLE(coverageMap, "coveragemap", 6,
           "id", "deveui", "macbs", "snr", "rssi", "time")

ZELO_TABLE(deviceAttrib, "deviceattributes", 4,
           "id", "deveui", "attribute", "value")

ZELO_TABLE(users, "users", 9,
           "id", "login", "password", "cmdlist", "fulldevaccess", "unsolicitedrx", "directionrx",
           "withmacrx", "consoleen")

ZELO_TABLE(userDevices, "userdevices", 3,
           "iduser", "deveui", "id")

#undef ZELO_TABLE

const QString &DB::timingsProfileTableName()
{
    static const QString name = QStringLiteral("timingsprofile");
    return name;
}

// Unlike the current tables, this takes an index despite its name and does not return the list.
const QString &DB::timingsProfileFieldList(uint32_t i)
{
    // Valid indices are 0 to 6; 7 already gives "unknown".
    static const QStringList list = {"id", "rx1delay", "rx2delay", "join1delay",
                                     "join2delay", "rx2dr", "rx2freq"};
    return fieldAt(list, i);
}

const QString &DB::frequencyPlanTableName()
{
    static const QString name = QStringLiteral("frequencyplan");
    return name;
}

const QString &DB::frequencyPlanFieldList(uint32_t i)
{
    // Positions are local to this table: "freq4" is 1 here but 42 in the devices list.
    static const QStringList list = {"id", "freq4", "freq5", "freq6", "freq7", "freq8"};
    return fieldAt(list, i);
}

const QString &DB::bufMacDevParamsTableName()
{
    static const QString name = QStringLiteral("bufmacdevparams");
    return name;
}

// Messages are appended, so text already in the string stays in front. A size of zero gives true
// without reading the array.
bool DB::detail::checkFieldLists(const SFieldListCheck *checks, int size, QString *error)
{
    bool result = true;
    for (int i = 0; i < size; ++i) {
        const SFieldListCheck &check = checks[i];
        if (check.list.size() == check.count)
            continue;
        result = false;
        // Without a string to fill, the first mismatch settles the answer. With one, the loop goes
        // on so that a single call names every bad table.
        if (!error)
            break;
        error->append(QStringLiteral("Wrong field list for <") + check.table + QStringLiteral("> table! "));
    }
    return result;
}

bool DB::verifFieldLists(QString *error)
{
    using detail::SFieldListCheck;
    // The entries hold references, which stay valid because the functions return statics. A new
    // table has to be added here by hand to be checked.
    const SFieldListCheck checks[] = {
        {bsTableName(), bsFieldList(), bsFieldCount()},
        {devicesTableName(), devicesFieldList(), devicesFieldCount()},
        {rawDataTableName(), rawDataFieldList(), rawDataFieldCount()},
        {queueTransmitTableName(), queueTransmitFieldList(), queueTransmitFieldCount()},
        {coverageMapTableName(), coverageMapFieldList(), coverageMapFieldCount()},
        {deviceAttribTableName(), deviceAttribFieldList(), deviceAttribFieldCount()},
        {usersTableName(), usersFieldList(), usersFieldCount()},
        {userDevicesTableName(), userDevicesFieldList(), userDevicesFieldCount()},
    };
    return detail::checkFieldLists(checks, int(std::size(checks)), error);
}
