// Records of the user and device-registry requests: accounts, per-item results, device
// registrations, device lists with attributes and the coverage map. Plain values that travel
// between the user sessions and the database workers.
#pragma once

#include "common/radio_vocabulary.h"
#include "common/receive_windows.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>

// One API account with its rights and receive settings.
struct SDbUserParam
{
    uint32_t id = 0;  // 0: no such account
    QString login;
    QString password;
    QString token;
    QStringList commandList;
    QStringList devEuiList;
    int32_t fullDevAccess = 0;
    int32_t unsolicited = 0;
    int32_t direction = 0;
    int32_t withMacCommands = 0;
    int32_t consoleEnable = 0;
    uint32_t updateMask = 0;  // which fields an item of a user update carried
};

// An updateMask flag of this server's own: `password` already holds the salted digest, made by the
// session off the database worker. Never set by a client.
constexpr uint32_t UserUpdate_passwordDigested = 0x100;

namespace COM {

// Result for one login of a user update.
struct SStatus
{
    QString name;
    bool status = false;
};

// Result for one device of a registration request.
struct SStringStatus
{
    QString name;
    QString status;
};

}  // namespace COM

// A device refused by the registration command: devEui and refusal code.
struct SStringStringPair
{
    QString first;
    QString second;
};

// The registration fields a device update writes and the device list reads back; the defaults
// are what a new device gets.
struct SDbDeviceRegistration : LR::SReceiveWindows
{
    QString devEui;
    QString devName;
    bool hasAbp = false;
    uint32_t devAddress = 0;
    QByteArray appsKey;
    QByteArray nwksKey;
    bool hasOtaa = false;
    QString appEui;
    QByteArray appKey;
    uint64_t lastJoinTs = 0;
    uint32_t freq4 = 0;
    uint32_t freq5 = 0;
    uint32_t freq6 = 0;
    uint32_t freq7 = 0;
    uint32_t freq8 = 0;
    uint16_t channelMask = 0;
    double longitude = 0;
    double latitude = 0;
    int32_t rxWindow = 1;
    int32_t preferDr = 5;
    int32_t preferPower = 14;
    int32_t useDownlinkQueueClassC = 0;
    int32_t serverAdrEnable = 1;
    uint32_t dataStoragePeriod = 365;
};

// One device's registration or update.
struct SDbUpdateDeviceReginfo : SDbDeviceRegistration
{
    int16_t altitude = 0;
    LR::ELRDeviceClass devClass = LR::LRDeviceClass_A;
    uint32_t reactionTime = 1;
    uint32_t updateMask = 0;  // one bit per field group present in the request (REG::EDeviceGroup)
    // Set by the registration command for a "SELECTED" user's device outside its list: the
    // device may be registered, but an already registered one is refused ("inaccessible_devEui").
    bool newDeviceOnly = false;
};

// A device's registration and attributes as the attribute requests carry it.
struct SDbGetDevices
{
    QString devEui;
    QString devName;
    QString appEui;
    uint64_t lastDataTs = 0;
    uint32_t fcntUp = 0;
    uint32_t fcntDown = 0;
    QList<QPair<QString, QString>> attributes;  // name, value
};

namespace DB {

// One device as the device list returns it.
struct SDbGetDeviceReginfo : SDbDeviceRegistration
{
    int32_t altitude = 0;
    int32_t devClass = 1;  // an LR::ELRDeviceClass value as read
    int32_t adr = 0;
    uint32_t fcntUp = 0;
    uint32_t fcntDown = 0;
    uint64_t lastDataTs = 0;
    int32_t lastRssi = 0;
    double lastSnr = 0;
    uint32_t reactionTime = 0;
    bool nameOnly = false;
};

// One coverage-map row seen from its key's side.
struct SDbCoverMapItem
{
    QString id;
    int lastRssi = 0;
    double lastSnr = 0;
    uint64_t lastDataTs = 0;
};

// The coverage map by device (keyKind 0) or by gateway (1); 2 means no keys.
struct SDbCoverMap
{
    int keyKind = 2;
    QMap<QString, QList<SDbCoverMapItem>> entries;

    void append(const QString &key, const QString &id, const int &rssi, const double &snr, const quint64 &ts)
    {
        entries[key].append(SDbCoverMapItem{id, rssi, snr, ts});
    }
};

}  // namespace DB

Q_DECLARE_METATYPE(SDbUserParam)
Q_DECLARE_METATYPE(COM::SStatus)
Q_DECLARE_METATYPE(COM::SStringStatus)
Q_DECLARE_METATYPE(SStringStringPair)
Q_DECLARE_METATYPE(SDbUpdateDeviceReginfo)
Q_DECLARE_METATYPE(SDbGetDevices)
Q_DECLARE_METATYPE(DB::SDbGetDeviceReginfo)
Q_DECLARE_METATYPE(DB::SDbCoverMapItem)
Q_DECLARE_METATYPE(DB::SDbCoverMap)
