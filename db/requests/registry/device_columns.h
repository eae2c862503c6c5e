// The devices columns as the registry handlers name them (indexes into the devices table
// descriptor), and the registration row that the device list and the device update both read.
// Used in the database worker threads.
#pragma once

#include "db/requests/registry/registry_records.h"
#include "db/schema/table_descriptors.h"

class QSqlQuery;

namespace REG {

enum EDeviceColumn : uint32_t {
    DevCol_deveui = 0,
    DevCol_devname = 1,
    DevCol_appeui = 2,
    DevCol_appkey = 3,
    DevCol_devaddrabp = 4,
    DevCol_nwkskeyabp = 5,
    DevCol_appskeyabp = 6,
    DevCol_devaddrotaa = 7,
    DevCol_nwkskeyotaa = 8,
    DevCol_appskeyotaa = 9,
    DevCol_devnonce = 10,
    DevCol_lastjoints = 11,
    DevCol_class = 12,
    DevCol_rxwinnum = 13,
    DevCol_timingprof = 14,
    DevCol_lastrssi = 15,
    DevCol_lastsnr = 16,
    DevCol_lastpower = 17,
    DevCol_lastsf = 18,
    DevCol_lastch = 19,
    DevCol_preferdr = 20,
    DevCol_preferpower = 21,
    DevCol_fcntup = 22,
    DevCol_fcntdown = 23,
    DevCol_dutycycle = 24,
    DevCol_chanmask = 25,
    DevCol_battery = 26,
    DevCol_adr = 27,
    DevCol_macbs = 28,
    DevCol_lastdatats = 29,
    DevCol_longitude = 30,
    DevCol_latitude = 31,
    DevCol_altitude = 32,
    DevCol_freqplan = 33,
    DevCol_reactiontime = 34,
    DevCol_lastactivatside = 35,
    DevCol_rx1delay = 36,
    DevCol_rx2delay = 37,
    DevCol_join1delay = 38,
    DevCol_join2delay = 39,
    DevCol_rx2dr = 40,
    DevCol_rx2freq = 41,
    DevCol_freq4 = 42,
    DevCol_freq5 = 43,
    DevCol_freq6 = 44,
    DevCol_freq7 = 45,
    DevCol_freq8 = 46,
    DevCol_usedownqueue = 47,
    DevCol_adrthrescounter = 48,
    DevCol_serveradrenable = 49,
    DevCol_id = 50,
    DevCol_datastorageperiod = 51,
    DevCol_lastfreq = 52,
    DevCol_recentdevnonces = 53,
};

inline const QString &devCol(EDeviceColumn column)
{
    return DB::devicesFieldName(column);
}

// "SELECT <the 37 registration and state columns> FROM devices" without a condition.
const QString &deviceReginfoSelect();

// Fills `info` from a row of deviceReginfoSelect(); false (the row skipped) when the upper-cased
// EUI is not 16 characters long.
bool readDeviceReginfo(const QSqlQuery &q, DB::SDbGetDeviceReginfo &info);

}  // namespace REG
