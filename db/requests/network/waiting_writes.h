// A device's values as the radio side's writes that wait in memory for the database leave them
// (CDbRequestSource::waitingWritesOf): the reads of a device apply those writes to the row they
// read, so that a frame during a write outage is judged and answered as without one. Any thread.
#pragma once

#include "common/receive_windows.h"
#include "db/framework/db_request.h"
#include "db/requests/network/network_records.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

class CDbRequestSource;

namespace DB {

// The values of a devices row that the radio side's writes set, and what they remove from the
// device's queue. A read fills those it returns from its row, then applies the waiting writes.
struct SWaitingDeviceValues
{
    // The session of the last join (request 24).
    uint32_t otaaAddress = 0;
    QByteArray otaaNwksKey;
    QByteArray otaaAppsKey;
    int32_t devNonce = 0;
    QString recentDevNonces;
    qint64 lastJoinMs = 0;
    // The last uplink (request 22) and downlink (request 23).
    uint32_t fcntUp = 0;
    uint32_t fcntDown = 0;
    int32_t adrThresCounter = 0;
    uint32_t lastPower = 255;
    uint8_t lastSf = 12;
    QString lastGateway;
    int32_t lastActivation = 1;
    // The radio parameters the device confirmed (request 20); freqs: channels 4 to 8.
    LR::SReceiveWindows windows;
    uint16_t channelMask = 0;
    std::array<int32_t, 5> freqs = {};
    // The queue: emptied by a join session, or rows of sent downlinks removed (request 16).
    bool queueEmptied = false;
    QList<SDbDataForTransmit> sentDownlinks;
};

// The writes of the device that wait, oldest first; empty without a pool or for a malformed EUI
// (8 bytes, or 16 hex digits).
QList<DB_UNI::SDbRequstParams> waitingDeviceWrites(CDbRequestSource *source, const QByteArray &devEui);
QList<DB_UNI::SDbRequstParams> waitingDeviceWrites(CDbRequestSource *source, const QString &devEui);

// The device that the newest waiting join session gives `address` (its row may still hold
// another address): its EUI, empty for none.
QByteArray deviceJoinedAt(CDbRequestSource *source, uint32_t address);

// Applies the writes, oldest first, as they will run.
void applyWaitingWrites(const QList<DB_UNI::SDbRequstParams> &writes, SWaitingDeviceValues &values);

// Whether the queue row (its queue time, its stored data text and its port) goes with a waiting
// write: as the removal of a sent downlink matches it, or all of the queue with a join session.
bool queueRowRemoved(const SWaitingDeviceValues &values, qint64 timeRx, const QString &dataText, uint port);

}  // namespace DB
