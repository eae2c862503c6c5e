// The server's copy of what it last read of each device for the radio side's two per-frame
// lookups: the devices row as request 18 reads it, and the rows of the downlink queue request 15
// last read. Kept so that a frame is answered while the database cannot be read: for every device
// that has sent since the server started, the copy is filled by the lookups that ran on the
// database and kept fresh by the radio side's writes as they are issued (a write may be stuck in
// flight on a worker whose database hangs). One per process; any thread (a read-write lock).
#pragma once

#include "db/framework/db_request.h"
#include "db/requests/network/device_lookup_answers.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QMutex>
#include <QReadWriteLock>
#include <QStringList>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

class CDbRequestSource;
class QDataStream;

namespace DB {

class CDeviceCopies
{
public:
    static CDeviceCopies &instance();

    CDeviceCopies() = default;
    CDeviceCopies(const CDeviceCopies &) = delete;
    CDeviceCopies &operator=(const CDeviceCopies &) = delete;

    // Where the copy stands: a write issued (applyIssued) or a device forgotten after a read began
    // is newer than what the read finds.
    quint64 writeMark() const { return writes.load(std::memory_order_acquire); }

    // A read of the database held from before its statement to its store: its mark, and while it
    // lasts the copy remembers what a user changed since (see forgetDevices). Any thread.
    class CRead
    {
    public:
        explicit CRead(CDeviceCopies &copies);
        ~CRead();
        CRead(const CRead &) = delete;
        CRead &operator=(const CRead &) = delete;
        quint64 mark() const { return at; }

    private:
        CDeviceCopies &copies;
        quint64 at = 0;
    };

    // A read of the device that ran on the database, begun at `mark`, with the device's writes
    // that waited in memory (`waiting`, oldest first). Its values users change (keys, class,
    // settings) are taken; the values the radio side's writes change are taken only when no write
    // of the device waits or was issued since `mark` (the copy holds those writes already), or,
    // those waiting applied, when the copy has none yet. Nothing is taken of a device a user
    // changed or deleted since `mark`.
    void storeSession(const SDeviceSessionRow &row, quint64 mark, const QList<DB_UNI::SDbRequstParams> &waiting);
    void storeQueue(const QString &devEui, const SQueueRows &rows, quint64 mark, bool writesWaited);

    // A user changes or deletes these devices (EUIs as 16 hex digits), or their downlink queues:
    // called before the change runs and again once it is stored. The copy no longer answers for
    // them (a device leaves memory) until a read that began after the call brings them back.
    void forgetDevices(const QStringList &devEuis);
    void forgetQueues(const QStringList &devEuis);
    // A radio-side write the copy took that will not be stored after all (cancelled at the queue's
    // bound): the device's copy goes, as it no longer matches what the database will hold.
    void forgetWrite(const DB_UNI::SDbRequstParams &write);

    // A read begun at `mark` found no device at `address` (deleted, or given another address): the
    // copy no longer answers for it, unless a write issued since gave it the address.
    void forgetAddress(uint32_t address, quint64 mark);

    // A write of the radio side as the pool takes it to store or to wait in memory (requests 16,
    // 20, 22, 23, 24; others are ignored): applied to the device's copy, when there is one. A write
    // the pool refuses or drops as it comes is never applied.
    void applyIssued(const DB_UNI::SDbRequstParams &write);

    // The row of the device that holds `address` (its ABP address or its session's); false for none.
    bool sessionRow(uint32_t address, SDeviceSessionRow &row) const;
    // The queue rows last read of the device; false while none were read.
    bool queueRows(const QString &devEui, SQueueRows &rows) const;

    // What the copy holds, as the bytes of its file (taken under the read lock, quickly: no I/O
    // under it). Marks and forgotten devices are not kept: they concern reads of this process only.
    QByteArray snapshot() const;
    // Replaces what the copy holds with the devices of `bytes` (a snapshot); false, and the copy
    // left as it was, for bytes that are cut short, of another format or version, or inconsistent.
    bool restore(QByteArrayView bytes);
    // Changes since the start (every write applied, device stored, forgotten...): a saver compares
    // it to know whether a new snapshot is worth writing. Read before the snapshot it goes with, so
    // that a change the snapshot missed is never taken as saved.
    quint64 changeCount() const { return changes.load(std::memory_order_relaxed); }

    qsizetype size() const;
    // Devices and queues forgotten that a read still under way might otherwise bring back.
    qsizetype forgottenKept() const;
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
    // forgetDevices (whole devices) and forgetQueues (their queues only).
    void forgetUserChanged(const QStringList &devEuis, bool wholeDevices);
    // With the lock held for writing: the device out of memory, its addresses out of the index;
    // false when it was not held.
    bool removeRecord(quint64 eui);
    // With the lock held for writing: a read begun before `mark` stores nothing of the device (or
    // of its queue); what no read under way can bring back any more is let go.
    void keepForgotten(QHash<quint64, quint64> &forgotten, quint64 eui, quint64 mark);
    void dropForgottenBefore();
    bool forgottenSince(const QHash<quint64, quint64> &forgotten, quint64 eui, quint64 mark) const;
    void takeRadioValues(SRecord &record, const SDeviceSessionRow &row);
    // The radio side's writes, oldest first, applied to the record (its address index follows).
    void applyWrites(quint64 eui, SRecord &record, const QList<DB_UNI::SDbRequstParams> &applied);
    SDeviceSessionRow rowOf(quint64 eui, const SRecord &record) const;
    void changed() { changes.fetch_add(1, std::memory_order_relaxed); }
    // A record in the snapshot's form; with the lock held (at least for reading).
    void writeRecord(QDataStream &out, quint64 eui, const SRecord &record) const;
    // A record of a snapshot; false for one cut short or inconsistent. `flags` tell which of its
    // addresses the index gives it.
    static bool readRecord(QDataStream &in, quint64 &eui, quint8 &flags, SRecord &record, QString &oddAppEui);

    mutable QReadWriteLock lock;
    QHash<quint64, SRecord> records;
    QHash<uint32_t, quint64> byAddress;
    QHash<quint64, QString> oddAppEuis;
    // By EUI: the mark at which a user last changed the device, or its queue; kept while a read
    // that began before it is under way (under `lock`).
    QHash<quint64, quint64> forgottenDevices;
    QHash<quint64, quint64> forgottenQueues;
    std::atomic<quint64> writes{0};
    std::atomic<quint64> changes{0};
    // The marks of the reads under way with their counts, oldest first: marks are taken in their
    // order under `readsLock`, so a new one goes last (no allocation once the vector has grown).
    QMutex readsLock;
    std::vector<std::pair<quint64, int>> reads;
};

// A user's change of devices or of their downlink queues as its request runs: the copy forgets
// them as the change begins and again when it is done (stored or not), so that no read begun
// before it brings back what the change replaced.
class CUserChange
{
public:
    enum EWhat { Devices, Queues };
    CUserChange(EWhat what, QStringList devEuis, CDeviceCopies &copies = CDeviceCopies::instance());
    ~CUserChange();
    CUserChange(const CUserChange &) = delete;
    CUserChange &operator=(const CUserChange &) = delete;

private:
    void forget();

    EWhat what;
    QStringList devEuis;
    CDeviceCopies &copies;
};

// Answers a lookup of request 18 or 15 from the copy as its handler answers from the database,
// the device's writes waiting in `source`'s memory applied: posted queued to the request's slot.
// False (nothing posted) for another kind, a device the copy does not hold, or a receiver gone.
bool answerFromCopy(const DB_UNI::SDbRequstParams &request, CDbRequestSource *source,
                    CDeviceCopies &copies = CDeviceCopies::instance());

}  // namespace DB
