// Records of the packet-history and downlink-queue requests: a history page request and its
// answer, the queue listing and the queue deletion request. Plain values that travel between
// the user sessions and the database workers.
#pragma once

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>

// One page of a device's stored packets, newest first.
struct SDbGetDeviceDataReq
{
    QString devEui;
    uint64_t dateFrom = 0;  // ms since the epoch, inclusive; 0: no bound
    uint64_t dateTo = 0;
    uint32_t beginIndex = 0;
    uint32_t limit = 1000;
    int32_t direction = 0;  // 0 uplinks, 1 downlinks, 2 both
    bool withMacCommands = false;
    bool portSet = false;
    uint32_t port = 0;
};

// What to delete of one device's queue.
struct SDbManageDownlinkQueueItem
{
    QString devEui;
    int32_t action = 0;  // 0 "delete", 1 "uncknown"
    bool deleteAll = false;
    QList<QPair<QVariant, QVariant>> items;  // first: the row's time stamp in ms
};

// Queued rows to delete, by DevEUI.
struct SDbManageDownlinkQueue
{
    QMap<QString, SDbManageDownlinkQueueItem> entries;

    uint32_t append(const QString &devEui, uint32_t action, bool all, const QVariant &first, const QVariant &second)
    {
        if (action != 0)
            return action;
        auto it = entries.find(devEui);
        if (it == entries.end())
            it = entries.insert(devEui, SDbManageDownlinkQueueItem{devEui, static_cast<int32_t>(action), false, {}});
        if (it->deleteAll)
            return action;
        if (all) {
            it->deleteAll = true;
            it->items.clear();
        } else {
            it->items.append(qMakePair(first, second));
        }
        return action;
    }

    void retainDevices(const QStringList &devEuis)
    {
        for (auto it = entries.begin(); it != entries.end();) {
            if (devEuis.contains(it.key()))
                ++it;
            else
                it = entries.erase(it);
        }
    }
};

namespace DB {

// One stored packet of a history page.
struct SDbDataPacketInfo
{
    int32_t direction = 0;
    uint64_t ts = 0;
    QString gatewayId;
    int32_t ack = 0;
    uint32_t fcnt = 0;
    uint16_t port = 0;
    QString data;
    QString macData;
    uint32_t freq = 0;
    QString dr;
    int32_t rssi = 0;
    double snr = 0;
    QString type;
    QString packetStatus;
};

// The answer to a history page request.
struct SDbGetDeviceDataResp
{
    QString devEui;
    QString appEui;
    int32_t direction = 0;
    uint64_t totalNum = 0;
    QList<SDbDataPacketInfo> packets;
};

// One queued downlink row.
struct SDbDownlinkQueueItem
{
    uint64_t ts = 0;
    QString data;
    uint16_t port = 0;
    int32_t ack = 0;
    QString gatewayId;
};

struct SDbDownlinkQueueEntry
{
    QString devEui;
    QList<SDbDownlinkQueueItem> items;
};

// The queue listing, by DevEUI.
struct SDbDownlinkQueue
{
    QMap<QString, SDbDownlinkQueueEntry> entries;

    void append(const QString &devEui, uint64_t ts, const QString &data, uint16_t port, int32_t ack,
                const QString &gatewayId)
    {
        auto it = entries.find(devEui);
        if (it == entries.end())
            it = entries.insert(devEui, SDbDownlinkQueueEntry{devEui, {}});
        it->items.append(SDbDownlinkQueueItem{ts, data, port, ack, gatewayId});
    }
};

}  // namespace DB

Q_DECLARE_METATYPE(SDbGetDeviceDataReq)
Q_DECLARE_METATYPE(SDbManageDownlinkQueue)
Q_DECLARE_METATYPE(DB::SDbGetDeviceDataResp)
Q_DECLARE_METATYPE(DB::SDbDownlinkQueue)
