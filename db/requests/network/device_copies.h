// The server's copy of what it last read of each device for the radio side's two per-frame
// lookups: the devices row as request 18 reads it, and the rows of the downlink queue request 15
// last read. Kept so that a frame is answered while the database cannot be read: for every device
// that has sent since the server started, the copy is filled by the lookups that ran on the
// database and kept fresh by the radio side's writes as they are issued (a write may be stuck in
// flight on a worker whose database hangs). One per process; any thread (a read-write lock).
#pragma once

#include "db/framework/db_request.h"
#include "db/requests/network/device_lookup_answers.h"

#include <QHash>
#include <QReadWriteLock>

#include <atomic>
#include <memory>

class CDbRequestSource;

namespace DB {

class CDeviceCopies
{
public:
    static CDeviceCopies &instance();

    CDeviceCopies() = default;
    CDeviceCopies(const CDeviceCopies &) = delete;
    CDeviceCopies &operator=(const CDeviceCopies &) = delete;

    // Taken by a read when it begins: a write issued after it (applyIssued) is newer than the read.
    quint64 writeMark() const { return writes.load(std::memory_order_acquire); }

    // A read of the device that ran on the database, begun at `mark`, that found writes of the
    // device waiting in memory (`writesWaited`) or not. Its values users change (keys, class,
    // settings) are taken; the values the radio side's writes change are taken only when no write
    // of the device waits or was issued since `mark` (the copy holds those writes already).
    void storeSession(const SDeviceSessionRow &row, quint64 mark, bool writesWaited);
    void storeQueue(const QString &devEui, const SQueueRows &rows, quint64 mark, bool writesWaited);

    // A read begun at `mark` found no device at `address` (deleted, or given another address): the
    // copy no longer answers for it, unless a write issued since gave it the address.
    void forgetAddress(uint32_t address, quint64 mark);

    // A write of the radio side as it is issued (requests 16, 20, 22, 23, 24; others are ignored):
    // applied to the device's copy, when there is one.
    void applyIssued(const DB_UNI::SDbRequstParams &write);

    // The row of the device that holds `address` (its ABP address or its session's); false for none.
    bool sessionRow(uint32_t address, SDeviceSessionRow &row) const;
    // The queue rows last read of the device; false while none were read.
    bool queueRows(const QString &devEui, SQueueRows &rows) const;

    qsizetype size() const;
    void clear();

    struct SQueueCopy
    {
        SQueueRows rows;
    };

private:
    // Compact: keys inline, the EUIs as numbers; an odd AppEUI (not 16 hex digits) aside.
    struct SRecord
    {
        quint64 appEui = 0;
        quint64 writtenAt = 0;  // writeMark after the last write applied
        uint32_t abpAddress = 0;
        uint32_t otaaAddress = 0;
        uint32_t fcntUp = 0;
        uint32_t fcntDown = 0;
        uint32_t reactionTime = 0;
        uint32_t preferDr = 0;
        uint32_t preferPower = 0;
        uint32_t lastPower = 255;
        int32_t devClass = 0;
        int32_t rxWindow = 0;
        int32_t adrThresCounter = 0;
        std::array<int32_t, 5> freqs = {};
        LR::SReceiveWindows windows;
        uint16_t channelMask = 0;
        uint8_t keysValid = 0;  // bit per key of keys: 16 bytes stored
        bool hasSession = false;
        bool useDownlinkQueueClassC = false;
        bool serverAdrEnable = false;
        uint8_t appEuiForm = 0;  // 0 empty, 1 hex in appEui, 2 in oddAppEuis
        std::array<std::array<char, 16>, 4> keys = {};  // ABP AppSKey, NwkSKey, OTAA AppSKey, NwkSKey
        std::shared_ptr<const SQueueCopy> queue;  // null: never read
    };

    SRecord &recordOf(quint64 eui);
    void index(quint64 eui, uint32_t oldAbp, uint32_t oldOtaa, const SRecord &record);
    void takeRadioValues(SRecord &record, const SDeviceSessionRow &row);
    SDeviceSessionRow rowOf(quint64 eui, const SRecord &record) const;

    mutable QReadWriteLock lock;
    QHash<quint64, SRecord> records;
    QHash<uint32_t, quint64> byAddress;
    QHash<quint64, QString> oddAppEuis;
    std::atomic<quint64> writes{0};
};

// Answers a lookup of request 18 or 15 from the copy as its handler answers from the database,
// the device's writes waiting in `source`'s memory applied: posted queued to the request's slot.
// False (nothing posted) for another kind, a device the copy does not hold, or a receiver gone.
bool answerFromCopy(const DB_UNI::SDbRequstParams &request, CDbRequestSource *source,
                    CDeviceCopies &copies = CDeviceCopies::instance());

}  // namespace DB
