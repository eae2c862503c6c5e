/*
 * Gives Qt's type system the names of the records and containers that travel between threads. A
 * queued call copies its arguments into an event and needs a type id for each; when a call is made
 * by name, that id is found through the text registered here. The controller's constructor runs
 * this before any component exists, so the names are known before the first queued call.
 */
#include "app/app_controller.h"

#include "common/console_message.h"
#include "common/link_quality.h"
#include "common/packet_record.h"
#include "common/radio_vocabulary.h"
#include "common/reception_statistics.h"
#include "db/requests/network/history_queue_records.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/registry_records.h"
#include "gateway/packet_forwarder/pf_records.h"
#include "webapi/user_session.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QStringList>

#include <cstdint>

void registerSharedMetaTypes()
{
    // Names as the call sites spell them; Qt normalises each and files aliases where they differ.
    qRegisterMetaType<SPacketForTransmit>("SPacketForTransmit");
    // The CConsole constructor registers this type as well; registering the same type under the
    // same name again is harmless and yields the same id.
    qRegisterMetaType<CONS::SConsoleMsg>("CONS::SConsoleMsg");
    qRegisterMetaType<QMap<QString, bool>>("QMap<QString,bool>");
    qRegisterMetaType<SSecureSelftestEvent>("SSecureSelftestEvent");
    qRegisterMetaType<SDeviceGwQualityInfo>("SDeviceGwQualityInfo");
    // The namespace is part of the name, because Qt compares names as text: "SDbDevValidResponse"
    // alone would not find this entry.
    qRegisterMetaType<DB::SDbDevValidResponse>("DB::SDbDevValidResponse");
    qRegisterMetaType<SDbFullPacketInfo>("SDbFullPacketInfo");
    // A typedef of a built-in type. Qt knows the type already but not this spelling, so the call
    // adds the name as an alias.
    qRegisterMetaType<uint16_t>("uint16_t");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<QStringList>("QStringList");
    qRegisterMetaType<SDbBsParameters>("SDbBsParameters");
    // A second name for the type registered as "QStringList" above, for signatures that spell out
    // the template.
    qRegisterMetaType<QStringList>("QList < QString >");
    qRegisterMetaType<PF::SPfPrepareTxpk>("PF::SPfPrepareTxpk");
    qRegisterMetaType<QList<QPair<QString, uint64_t>>>("QList < QPair < QString, uint64_t > >");
    qRegisterMetaType<SDbDevRegisterOTAARequest>("SDbDevRegisterOTAARequest");
    // Normalising removes the blanks, so this entry also serves "QList<CDeviceGwStatisticV2>".
    qRegisterMetaType<QList<CDeviceGwStatisticV2>>("QList < CDeviceGwStatisticV2 >");
    qRegisterMetaType<SDbDataForTransmit>("SDbDataForTransmit");
    // A list is a type of its own: registering the element above does not make a list of it known
    // by name.
    qRegisterMetaType<QList<SDbDataForTransmit>>("QList<SDbDataForTransmit>");
    qRegisterMetaType<QList<SDbFullPacketInfo>>("QList < SDbFullPacketInfo >");
    qRegisterMetaType<QList<SDbGatewayParams>>("QList < SDbGatewayParams >");
    qRegisterMetaType<SDbGatewayParams>("SDbGatewayParams");
    qRegisterMetaType<SDbBufferMacParam>("SDbBufferMacParam");
    qRegisterMetaType<SDbDevValidRequest>("SDbDevValidRequest");
    qRegisterMetaType<SBaseStationPacketHeader>("SBaseStationPacketHeader");
    qRegisterMetaType<SDbDevRegisterResponseValidate>("SDbDevRegisterResponseValidate");
    qRegisterMetaType<SDbDevRegisterRequestValidate>("SDbDevRegisterRequestValidate");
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
    // A nested type needs its class in the name, for the same reason as a namespace.
    qRegisterMetaType<CUserHandler::SExtraArgs>("CUserHandler::SExtraArgs");

    // The device class crosses threads in its own right.
    qRegisterMetaType<LR::ELRDeviceClass>("LR::ELRDeviceClass");
}
