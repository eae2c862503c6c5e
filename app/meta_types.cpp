#include "app/app_controller.h"

#include "common/console_message.h"
#include "db/requests/network/history_queue_records.h"
#include "db/requests/registry/registry_records.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QStringList>

#include <cstdint>

void registerSharedMetaTypes()
{
    // Names as the call sites spell them; Qt normalises each and files aliases where they differ.
    qRegisterMetaType<CONS::SConsoleMsg>("CONS::SConsoleMsg");
    qRegisterMetaType<QMap<QString, bool>>("QMap<QString,bool>");
    qRegisterMetaType<uint16_t>("uint16_t");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<QStringList>("QStringList");
    qRegisterMetaType<QStringList>("QList < QString >");
    qRegisterMetaType<QList<QPair<QString, uint64_t>>>("QList < QPair < QString, uint64_t > >");
    qRegisterMetaType<QList<SDbUserParam>>("QList < SDbUserParam >");
    qRegisterMetaType<QList<QPair<QString, bool>>>("QList < QPair<QString, bool> >");
    qRegisterMetaType<QList<SDbGetDevices>>("QList < SDbGetDevices >");
    qRegisterMetaType<DB::SDbGetDeviceDataResp>("DB::SDbGetDeviceDataResp");
    qRegisterMetaType<SDbGetDeviceDataReq>("SDbGetDeviceDataReq");
    qRegisterMetaType<QList<DB::SDbGetDeviceReginfo>>("QList < DB::SDbGetDeviceReginfo >");
    qRegisterMetaType<QList<SDbUpdateDeviceReginfo>>("QList < SDbUpdateDeviceReginfo >");
    qRegisterMetaType<QList<QPair<QString, QString>>>("QList< QPair< QString, QString> >");
    qRegisterMetaType<DB::SDbCoverMap>("DB::SDbCoverMap");
    qRegisterMetaType<DB::SDbDownlinkQueue>("DB::SDbDownlinkQueue");
    qRegisterMetaType<QList<COM::SStatus>>("QList< COM::SStatus >");
    qRegisterMetaType<QList<COM::SStringStatus>>("QList< COM::SStringStatus >");
    qRegisterMetaType<SStringStringPair>("SStringStringPair");
}
