/*
 * Keeps copies of device sessions and downlink queues in memory, keyed by EUI and indexed by
 * address, and answers two kinds of request from them. Database reads fill the copies through
 * storeSession and storeQueue, radio-side writes are applied as they are issued, and user changes
 * make a device or its queue forgotten. One write counter orders these: a read notes its mark
 * before it starts, and what was forgotten or written past that mark is not overwritten by what
 * the read found. Records, index and forgotten marks share one read-write lock, while the list of
 * running reads has its own mutex. The copies can also be written out as a checksummed snapshot
 * and restored whole.
 */
#include "db/requests/network/device_copies.h"

#include "common/logging.h"
#include "common/packet_record.h"
#include "db/framework/db_worker.h"
#include "db/requests/network/waiting_writes.h"
#include "db/requests/request_types.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <type_traits>

namespace DB {

namespace {

// An empty queue, the common case, is one shared copy (as read with or without MAC rows).
std::shared_ptr<const CDeviceCopies::SQueueCopy> queueCopy(const SQueueRows &rows)
{
    // Records share these copies by pointer, so a copy is not changed once built: applyWrites
    // builds a new one instead. For rows with neither data nor MAC commands, macRead is all that
    // is kept of them.
    if (rows.hasData || !rows.macRows.isEmpty())
        return std::make_shared<const CDeviceCopies::SQueueCopy>(CDeviceCopies::SQueueCopy{rows});
    static const auto emptyWithMac =
        std::make_shared<const CDeviceCopies::SQueueCopy>(CDeviceCopies::SQueueCopy{SQueueRows{false, 0, {}, 0, 0, {}, true, {}}});
    static const auto emptyWithoutMac =
        std::make_shared<const CDeviceCopies::SQueueCopy>(CDeviceCopies::SQueueCopy{SQueueRows{}});
    return rows.macRead ? emptyWithMac : emptyWithoutMac;
}

bool euiOf(const QByteArray &eui, quint64 &value)
{
    // The first byte is the most significant, so the number has the same hex digits as the bytes
    // read in order: 00 00 00 00 00 00 01 02 gives 0x102. The binary and text forms of one EUI
    // therefore reach the same record.
    if (eui.size() != 8)
        return false;
    value = qFromBigEndian<quint64>(eui.constData());
    return true;
}

bool euiOf(const QString &eui, quint64 &value)
{
    // 16 hex digits exactly: the text is given back as the digits of the number.
    if (eui.size() != 16)
        return false;
    // toULongLong alone would also take a "0x" prefix, so each character is checked first. A
    // character beyond ASCII is replaced by 'g', which is no hex digit and keeps isxdigit within
    // the values it accepts.
    for (const QChar c : eui)
        if (!isxdigit(c.unicode() < 128 ? c.toLatin1() : 'g'))
            return false;
    bool ok = false;
    value = eui.toULongLong(&ok, 16);
    return ok;
}

QByteArray euiBytes(quint64 eui)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian(eui, bytes.data());
    return bytes;
}

// The device a radio-side write is for; false for another kind or a malformed EUI.
bool deviceOfWrite(const DB_UNI::SDbRequstParams &write, quint64 &eui)
{
    // These are the kinds of write the copies follow. For another kind applyIssued and forgetWrite
    // do nothing, so a new kind that changes copied values needs a case here.
    switch (write.reqType) {
    case DB_UNI::DbReq_updateDeviceRxParam:
        if (const auto *packet = DB_UNI::held<SDbFullPacketInfo>(write, 0))
            return euiOf(packet->session.devEui, eui);
        return false;
    case DB_UNI::DbReq_updateDeviceDownCounter:
    case DB_UNI::DbReq_applyMacDataForTx:
        return euiOf(write.args.value(0).toString(), eui);
    case DB_UNI::DbReq_updateDeviceOtaaParameters:
        if (const auto *session = DB_UNI::held<SDbDevRegisterOTAARequest>(write, 0))
            return euiOf(session->devEui, eui);
        return false;
    case DB_UNI::DbReq_deleteDeviceDataForTx:
        if (const auto *sent = DB_UNI::held<SDbDataForTransmit>(write, 0))
            return euiOf(sent->devEui, eui);
        return false;
    default:
        return false;
    }
}

// A key of another length than 16 counts as absent: its slot is zeroed and its bit cleared. Bits 0
// and 1 are the ABP application and network keys, 2 and 3 the OTAA ones. Clearing bit 2 turns a
// mask of 0x0F into 0x0B.
void storeKey(std::array<char, 16> &slot, uint8_t &valid, int bit, const QByteArray &key)
{
    if (key.size() == 16) {
        std::copy(key.cbegin(), key.cend(), slot.begin());
        valid |= uint8_t(1u << bit);
    } else {
        slot.fill(0);
        valid &= uint8_t(~(1u << bit));
    }
}

// Returns a deep copy, so the key stays usable after the lock is released and the record changes.
// An absent key comes back as an empty array, which storeKey again takes as absent.
QByteArray keyOf(const std::array<char, 16> &slot, uint8_t valid, int bit)
{
    return (valid & (1u << bit)) ? QByteArray(slot.data(), 16) : QByteArray();
}

// The snapshot: magic, version, record count, the records, then the CRC-32 of all before it.
constexpr quint32 snapshotMagic = 0x5A445643;  // "ZDVC"
// restore accepts this number alone, so a change to the layout or to the width of a field calls
// for a new one.
constexpr quint32 snapshotVersion = 1;
// Fixed, so that strings and byte arrays are encoded the same way whichever Qt release the program
// is built with.
constexpr QDataStream::Version snapshotStreamVersion = QDataStream::Qt_6_0;
// Three 32-bit numbers: magic, version and record count.
constexpr qsizetype snapshotHeaderBytes = 12;
constexpr qsizetype checksumBytes = 4;
// A record without keys, odd AppEUI or queue: a count the bytes cannot hold is refused unread.
constexpr qint64 recordBytesAtLeast = 97;
// Eight bytes of receive time and the four-byte length that precedes even an empty byte array.
constexpr qint64 macRowBytesAtLeast = 12;
// Most devices (OTAA keys, an empty queue read): the snapshot grows once or not at all.
constexpr qsizetype recordBytesTypical = 170;

// These bits are stored in snapshots, so a value in use cannot be given another meaning without a
// new snapshot version.
enum ESnapshotFlag : quint8 {
    HasSession = 0x01,
    DownlinkQueueClassC = 0x02,
    ServerAdr = 0x04,
    // Another device may hold the address in the index, or none (forgotten): kept as it is.
    AbpIndexed = 0x08,
    OtaaIndexed = 0x10,
    HasQueue = 0x20,
    // The six bits above together; readRecord refuses a record with a bit outside them. A new flag
    // has to be added here too.
    KnownFlags = 0x3F,
};

// Entry i is the effect of one byte on the reflected CRC, worked out at compile time. For i = 128
// seven steps just shift the bit down to 1, and the eighth gives 0xEDB88320.
constexpr std::array<quint32, 256> crcTable = [] {
    std::array<quint32, 256> table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

// Scalars as QDataStream writes them (big-endian, a bool as one byte), gathered so that a record's
// fixed part goes to the stream in one write rather than field by field under the lock.
class CPacked
{
public:
    // The number of bytes follows from the type of the field passed in, so changing a member's
    // integer type changes the snapshot layout. A type that is no integer, an enum included, does
    // not compile.
    template <typename T>
    CPacked &operator<<(T value)
    {
        static_assert(std::is_integral_v<T>);
        if constexpr (std::is_same_v<T, bool>) {
            bytes[size++] = value ? 1 : 0;
        } else {
            qToBigEndian(value, bytes.data() + size);
            size += int(sizeof(T));
        }
        return *this;
    }
    void raw(const char *data, int length)
    {
        std::memcpy(bytes.data() + size, data, size_t(length));
        size += length;
    }
    // Written without a length in front, so readRecord can take the same bytes back one scalar at
    // a time.
    void writeTo(QDataStream &out) const { out.writeRawData(bytes.data(), size); }

private:
    // The fixed part, four keys and a queue's scalars: 180 bytes at most.
    std::array<char, 192> bytes;
    int size = 0;
};

// Starting from all ones makes leading zero bytes count in the sum. The final inversion completes
// the usual CRC-32, and empty input gives 0.
quint32 crc32(QByteArrayView bytes)
{
    quint32 c = 0xFFFFFFFFu;
    for (const char b : bytes)
        c = crcTable[(c ^ quint8(b)) & 0xFF] ^ (c >> 8);
    return ~c;
}

}  // namespace

CDeviceCopies::CRead::CRead(CDeviceCopies &copies) : copies(copies)
{
    // Taken under the lock a forgetting looks at: either it sees this read, or this read's mark is
    // past the forgetting.
    QMutexLocker locker(&copies.readsLock);
    at = copies.writeMark();
    // Reads with the same mark share an entry and its count, and later marks go to the back. The
    // list thus stays sorted, as the destructor's search and dropForgottenBefore need: reads at
    // marks 5, 5 and 7 are kept as (5, 2) and (7, 1).
    if (!copies.reads.empty() && copies.reads.back().first == at)
        ++copies.reads.back().second;
    else
        copies.reads.emplace_back(at, 1);
}

CDeviceCopies::CRead::~CRead()
{
    QMutexLocker locker(&copies.readsLock);
    auto &reads = copies.reads;
    const auto it = std::lower_bound(reads.begin(), reads.end(), at,
                                     [](const std::pair<quint64, int> &e, quint64 mark) { return e.first < mark; });
    // The entry goes with the last read that shares the mark. Until then it holds back the
    // forgotten marks past it.
    if (it != reads.end() && it->first == at && --it->second <= 0)
        reads.erase(it);
}

CDeviceCopies &CDeviceCopies::instance()
{
    static CDeviceCopies copies;
    return copies;
}

CDeviceCopies::SRecord &CDeviceCopies::recordOf(quint64 eui)
{
    // Inserts an empty record if there is none, so whether the device was known must be asked
    // before this call. The reference holds only until the hash is next changed, and the write
    // lock must be held.
    return records[eui];
}

// The record must already carry its new addresses; the old ones are passed in to be released. If a
// device moves from address 100 to 200, the entry for 100 is erased only while it still names this
// device, since another may have taken the address over.
void CDeviceCopies::index(quint64 eui, uint32_t oldAbp, uint32_t oldOtaa, const SRecord &record)
{
    for (uint32_t old : {oldAbp, oldOtaa}) {
        if (old == 0 || old == record.abpAddress || old == record.otaaAddress)
            continue;
        const auto it = byAddress.constFind(old);
        if (it != byAddress.constEnd() && it.value() == eui)
            byAddress.erase(it);
    }
    // The newest read or session holds an address another device may have held before.
    if (record.abpAddress != 0)
        byAddress.insert(record.abpAddress, eui);
    if (record.otaaAddress != 0)
        byAddress.insert(record.otaaAddress, eui);
}

// These are the fields that applyWrites carries in and out, and the two lists have to stay the
// same. A radio-side field missing here would not be refreshed by a read.
void CDeviceCopies::takeRadioValues(SRecord &record, const SDeviceSessionRow &row)
{
    record.otaaAddress = row.otaaAddress;
    storeKey(record.keys[2], record.keysValid, 2, row.otaaAppsKey);
    storeKey(record.keys[3], record.keysValid, 3, row.otaaNwksKey);
    record.fcntUp = row.fcntUp;
    record.fcntDown = row.fcntDown;
    record.windows = row.windows;
    record.adrThresCounter = row.adrThresCounter;
    record.channelMask = row.channelMask;
    record.lastPower = row.lastPower;
    record.freqs = row.freqs;
}

// The mark is the one the read took before it began, and waiting holds the device's writes that
// the database does not have yet. A row whose EUI is not eight bytes or sixteen hex digits is
// ignored.
void CDeviceCopies::storeSession(const SDeviceSessionRow &row, quint64 mark,
                                 const QList<DB_UNI::SDbRequstParams> &waiting)
{
    quint64 eui = 0;
    if (!euiOf(row.devEui, eui))
        return;
    QWriteLocker locker(&lock);
    if (!forgottenDevices.isEmpty() || !forgottenQueues.isEmpty()) {
        // The read's CRead must still be alive here. Its entry is what keeps the marks past its
        // beginning, and with no read listed the drop would remove the very mark the next check
        // looks for.
        dropForgottenBefore();
        // A user changed or deleted the device after this read began: what it found may be gone.
        if (forgottenSince(forgottenDevices, eui, mark))
            return;
    }
    // Asked before recordOf, which creates the record.
    const bool known = records.contains(eui);
    SRecord &record = recordOf(eui);
    // Saved before the fields are overwritten, because index needs them to release addresses the
    // device no longer has.
    const uint32_t oldAbp = record.abpAddress;
    const uint32_t oldOtaa = record.otaaAddress;
    // The OTAA session and the counters are the radio side's: a read that does not see all of its
    // writes would roll them back. A device first copied takes them from the read with the writes
    // that wait applied: a join that waits gives it its new address and keys, which the copy
    // never took as they were issued.
    if (!known || !record.hasSession) {
        takeRadioValues(record, row);
        if (!waiting.isEmpty())
            applyWrites(eui, record, waiting);
    } else if (waiting.isEmpty() && record.writtenAt <= mark) {
        // With a read at mark 10, a record last written at 10 or before takes the row's values,
        // and one written at 11 keeps its own.
        takeRadioValues(record, row);
    }
    // The fields from here on are not touched by applyWrites, so the row's values are taken even
    // when the radio side's were kept.
    record.hasSession = true;
    record.abpAddress = row.abpAddress;
    storeKey(record.keys[0], record.keysValid, 0, row.abpAppsKey);
    storeKey(record.keys[1], record.keysValid, 1, row.abpNwksKey);
    record.devClass = row.devClass;
    record.rxWindow = row.rxWindow;
    record.reactionTime = row.reactionTime;
    record.useDownlinkQueueClassC = row.useDownlinkQueueClassC;
    record.serverAdrEnable = row.serverAdrEnable;
    record.preferDr = row.preferDr;
    record.preferPower = row.preferPower;
    quint64 appEui = 0;
    // The form tells how the AppEUI is kept: 0 for none, 1 for a number, 2 for a text that is no
    // EUI. The side table has an entry just for form 2, so the other two branches remove what an
    // earlier read may have left there.
    if (row.appEui.isEmpty()) {
        record.appEuiForm = 0;
        oddAppEuis.remove(eui);
    } else if (euiOf(row.appEui, appEui)) {
        record.appEui = appEui;
        record.appEuiForm = 1;
        oddAppEuis.remove(eui);
    } else {
        record.appEuiForm = 2;
        oddAppEuis.insert(eui, row.appEui);
    }
    index(eui, oldAbp, oldOtaa, record);
    changed();
}

void CDeviceCopies::storeQueue(const QString &devEui, const SQueueRows &rows, quint64 mark, bool writesWaited)
{
    quint64 eui = 0;
    if (!euiOf(devEui, eui))
        return;
    // Built before the lock is taken, so that the allocation does not hold up other threads.
    std::shared_ptr<const SQueueCopy> copy = queueCopy(rows);
    QWriteLocker locker(&lock);
    if (!forgottenDevices.isEmpty() || !forgottenQueues.isEmpty()) {
        dropForgottenBefore();
        // A user changed the queue (or the device) after this read began.
        if (forgottenSince(forgottenDevices, eui, mark) || forgottenSince(forgottenQueues, eui, mark))
            return;
    }
    // Only devices whose session was read are copied: the queue alone answers nothing.
    const auto it = records.find(eui);
    if (it == records.end())
        return;
    // A queue already copied has had the issued writes applied, so a read that may miss some of
    // them does not replace it. With no queue copied the read is taken even so, and answerFromCopy
    // removes what waiting writes have taken from it.
    if (it->queue && (writesWaited || it->writtenAt > mark))
        return;
    it->queue = std::move(copy);
    changed();
}

// Removes just the index entry. The record stays, and its queue can still be found by EUI.
void CDeviceCopies::forgetAddress(uint32_t address, quint64 mark)
{
    QWriteLocker locker(&lock);
    const auto at = byAddress.find(address);
    if (at == byAddress.end())
        return;
    // A write issued after the read began may be the join that gave the device this address, so
    // the entry is then left in place.
    const auto it = records.constFind(at.value());
    if (it != records.constEnd() && it->writtenAt > mark)
        return;
    byAddress.erase(at);
    changed();
}

void CDeviceCopies::forgetDevices(const QStringList &devEuis)
{
    forgetUserChanged(devEuis, true);
}

void CDeviceCopies::forgetQueues(const QStringList &devEuis)
{
    forgetUserChanged(devEuis, false);
}

void CDeviceCopies::forgetUserChanged(const QStringList &devEuis, bool wholeDevices)
{
    QWriteLocker locker(&lock);
    // fetch_add returns the count before the step, hence the + 1. If the count goes from 7 to 8,
    // the mark is 8: a read that began at 7 may not store this device, one that begins at 8 may.
    const quint64 mark = writes.fetch_add(1, std::memory_order_acq_rel) + 1;
    for (const QString &text : devEuis) {
        quint64 eui = 0;
        if (!euiOf(text, eui))
            continue;
        if (wholeDevices) {
            if (removeRecord(eui))
                changed();
        } else if (const auto it = records.find(eui); it != records.end() && it->queue) {
            // The session stays: only the queue is read again (or waited for).
            it->queue.reset();
            changed();
        }
        // Kept even if the device was not copied, since a read already under way could still bring
        // in its old row.
        keepForgotten(wholeDevices ? forgottenDevices : forgottenQueues, eui, mark);
    }
    // With no read under way the marks just set are dropped again at once, so they do not pile up.
    dropForgottenBefore();
}

// A record does not keep its earlier values, so one applied write cannot be taken back alone. The
// whole device is dropped, and a later read copies it afresh.
void CDeviceCopies::forgetWrite(const DB_UNI::SDbRequstParams &write)
{
    quint64 eui = 0;
    if (!deviceOfWrite(write, eui))
        return;
    QWriteLocker locker(&lock);
    if (!records.contains(eui))
        return;
    // Raised under the write lock, as in forgetUserChanged, so that a storing read sees the
    // removal and its mark together.
    const quint64 mark = writes.fetch_add(1, std::memory_order_acq_rel) + 1;
    removeRecord(eui);
    changed();
    keepForgotten(forgottenDevices, eui, mark);
    dropForgottenBefore();
}

// The caller holds the write lock and sets the forgotten mark itself. Index entries that meanwhile
// name another device stay.
bool CDeviceCopies::removeRecord(quint64 eui)
{
    const auto it = records.find(eui);
    if (it == records.end())
        return false;
    for (uint32_t address : {it->abpAddress, it->otaaAddress}) {
        if (address == 0)
            continue;
        const auto at = byAddress.constFind(address);
        if (at != byAddress.constEnd() && at.value() == eui)
            byAddress.erase(at);
    }
    if (it->appEuiForm == 2)
        oddAppEuis.remove(eui);
    records.erase(it);
    return true;
}

void CDeviceCopies::keepForgotten(QHash<quint64, quint64> &forgotten, quint64 eui, quint64 mark)
{
    // Replaces an earlier mark of the same device: marks grow, and the latest one bars every read
    // the earlier one did.
    forgotten.insert(eui, mark);
}

void CDeviceCopies::dropForgottenBefore()
{
    // With no read listed this stays the maximum, and all marks go. With reads at 5 and 9 the
    // oldest is 5: marks 3 and 5 are erased, and 6 is kept for the read at 5.
    quint64 oldest = std::numeric_limits<quint64>::max();
    {
        // Taken while the write lock is held, so code that holds readsLock must not then wait for
        // the main lock: the two threads could block each other.
        QMutexLocker locker(&readsLock);
        if (!reads.empty())
            oldest = reads.front().first;
    }
    // A mark matters only to reads that began before it.
    for (QHash<quint64, quint64> *forgotten : {&forgottenDevices, &forgottenQueues})
        for (auto it = forgotten->begin(); it != forgotten->end();)
            it = it.value() <= oldest ? forgotten->erase(it) : std::next(it);
}

bool CDeviceCopies::forgottenSince(const QHash<quint64, quint64> &forgotten, quint64 eui, quint64 mark) const
{
    const auto it = forgotten.constFind(eui);
    // Strictly greater: a read whose mark equals the forgotten one began after the change was
    // marked and may store.
    return it != forgotten.constEnd() && it.value() > mark;
}

void CDeviceCopies::applyIssued(const DB_UNI::SDbRequstParams &write)
{
    quint64 eui = 0;
    if (!deviceOfWrite(write, eui))
        return;
    QWriteLocker locker(&lock);
    const auto it = records.find(eui);
    // A device not copied needs nothing here: its first read gets the waiting writes along with
    // the row.
    if (it == records.end())
        return;
    SRecord &record = *it;
    // Set under the same lock as the values, so a read that began earlier finds the higher mark
    // and leaves them alone.
    record.writtenAt = writes.fetch_add(1, std::memory_order_acq_rel) + 1;
    applyWrites(eui, record, {write});
    changed();
}

// The record's radio-side values are unpacked, changed by the same applyWaitingWrites that serves
// waiting writes elsewhere, and packed back. The caller holds the write lock.
void CDeviceCopies::applyWrites(quint64 eui, SRecord &record, const QList<DB_UNI::SDbRequstParams> &applied)
{
    SWaitingDeviceValues values;
    values.otaaAddress = record.otaaAddress;
    values.otaaAppsKey = keyOf(record.keys[2], record.keysValid, 2);
    values.otaaNwksKey = keyOf(record.keys[3], record.keysValid, 3);
    values.fcntUp = record.fcntUp;
    values.fcntDown = record.fcntDown;
    values.windows = record.windows;
    values.adrThresCounter = record.adrThresCounter;
    values.channelMask = record.channelMask;
    values.lastPower = record.lastPower;
    values.freqs = record.freqs;
    applyWaitingWrites(applied, values);

    const uint32_t oldOtaa = record.otaaAddress;
    record.otaaAddress = values.otaaAddress;
    storeKey(record.keys[2], record.keysValid, 2, values.otaaAppsKey);
    storeKey(record.keys[3], record.keysValid, 3, values.otaaNwksKey);
    record.fcntUp = values.fcntUp;
    record.fcntDown = values.fcntDown;
    record.windows = values.windows;
    record.adrThresCounter = values.adrThresCounter;
    record.channelMask = values.channelMask;
    record.lastPower = values.lastPower;
    record.freqs = values.freqs;
    if (record.queue && (values.queueEmptied || !values.sentDownlinks.isEmpty())) {
        // The rows are copied first, because the stored copy is constant and may be shared with
        // other records.
        SQueueRows rows = record.queue->rows;
        dropRemovedRows(rows, values);
        record.queue = queueCopy(rows);
    } else if (values.queueEmptied) {
        // No queue was copied, but after a write that empties it the content is known without a
        // read: empty, with the MAC rows counted as read.
        record.queue = queueCopy(SQueueRows{false, 0, {}, 0, 0, {}, true, {}});
    }
    // The ABP address is not changed by these writes, so 0 is passed as its old value, which index
    // skips.
    if (record.otaaAddress != oldOtaa)
        index(eui, 0, oldOtaa, record);
}

bool CDeviceCopies::sessionRow(uint32_t address, SDeviceSessionRow &row) const
{
    // Zero stands for no address and is not indexed.
    if (address == 0)
        return false;
    QReadLocker locker(&lock);
    const auto at = byAddress.constFind(address);
    if (at == byAddress.constEnd())
        return false;
    const auto it = records.constFind(at.value());
    if (it == records.constEnd() || !it->hasSession)
        return false;
    row = rowOf(it.key(), *it);
    return true;
}

// The caller holds the lock, since the side table of odd AppEUIs is read here as well.
SDeviceSessionRow CDeviceCopies::rowOf(quint64 eui, const SRecord &record) const
{
    SDeviceSessionRow row;
    row.devEui = euiBytes(eui);
    row.abpAddress = record.abpAddress;
    row.abpAppsKey = keyOf(record.keys[0], record.keysValid, 0);
    row.abpNwksKey = keyOf(record.keys[1], record.keysValid, 1);
    row.otaaAddress = record.otaaAddress;
    row.otaaAppsKey = keyOf(record.keys[2], record.keysValid, 2);
    row.otaaNwksKey = keyOf(record.keys[3], record.keysValid, 3);
    row.devClass = record.devClass;
    row.rxWindow = record.rxWindow;
    row.fcntUp = record.fcntUp;
    row.fcntDown = record.fcntDown;
    row.windows = record.windows;
    row.reactionTime = record.reactionTime;
    row.useDownlinkQueueClassC = record.useDownlinkQueueClassC;
    row.adrThresCounter = record.adrThresCounter;
    row.serverAdrEnable = record.serverAdrEnable;
    row.preferDr = record.preferDr;
    row.preferPower = record.preferPower;
    row.channelMask = record.channelMask;
    row.lastPower = record.lastPower;
    // The number has lost its leading zeros, so they are put back: 0x1A becomes 000000000000001A.
    // Letters come back in upper case whatever the case of the text read.
    if (record.appEuiForm == 1)
        row.appEui = QString::number(record.appEui, 16).rightJustified(16, QLatin1Char('0')).toUpper();
    else if (record.appEuiForm == 2)
        row.appEui = oddAppEuis.value(eui);
    row.freqs = record.freqs;
    return row;
}

bool CDeviceCopies::queueRows(const QString &devEui, SQueueRows &rows) const
{
    quint64 eui = 0;
    if (!euiOf(devEui, eui))
        return false;
    QReadLocker locker(&lock);
    const auto it = records.constFind(eui);
    // False means that the queue is not known here. A queue known to be empty returns true, with
    // hasData false.
    if (it == records.constEnd() || !it->queue)
        return false;
    rows = it->queue->rows;
    return true;
}

qsizetype CDeviceCopies::size() const
{
    QReadLocker locker(&lock);
    return records.size();
}

qsizetype CDeviceCopies::forgottenKept() const
{
    QReadLocker locker(&lock);
    // A device with both its record and its queue forgotten counts twice.
    return forgottenDevices.size() + forgottenQueues.size();
}

void CDeviceCopies::clear()
{
    // The write counter is left running, so that marks taken by reads under way stay comparable
    // with later ones.
    QWriteLocker locker(&lock);
    records.clear();
    byAddress.clear();
    oddAppEuis.clear();
    forgottenDevices.clear();
    forgottenQueues.clear();
    changed();
}

QByteArray CDeviceCopies::snapshot() const
{
    // Its pages touched before the lock: a fresh buffer's first writes, faulting them in, would take
    // longer than the encoding itself. A copy grown meanwhile only grows the buffer.
    const qsizetype expected = snapshotHeaderBytes + size() * recordBytesTypical + checksumBytes;
    // For 1000 devices the expected size is 12 + 170000 + 4 = 170016 bytes.
    QByteArray bytes;
    bytes.reserve(expected);
    bytes.fill('\0', expected);
    // The size returns to 0 while the reserved capacity stays, so the encoding goes into the
    // memory just touched.
    bytes.resize(0);
    {
        QReadLocker locker(&lock);
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(snapshotStreamVersion);
        out << snapshotMagic << snapshotVersion << quint32(records.size());
        for (auto it = records.cbegin(); it != records.cend(); ++it)
            writeRecord(out, it.key(), *it);
    }
    // Computed after the lock is released: the bytes belong to this call alone.
    const quint32 checksum = crc32(bytes);
    bytes.resize(bytes.size() + checksumBytes);
    qToBigEndian(checksum, bytes.data() + bytes.size() - checksumBytes);
    return bytes;
}

// The caller holds the lock. writtenAt is not written, as it is a position in this process's own
// write counter.
void CDeviceCopies::writeRecord(QDataStream &out, quint64 eui, const SRecord &record) const
{
    // Two records may carry the same address while the index names just one of them. The flag
    // saves which one, so restore rebuilds the index as it was.
    const auto indexedHere = [&](uint32_t address) {
        const auto at = byAddress.constFind(address);
        return address != 0 && at != byAddress.constEnd() && at.value() == eui;
    };
    quint8 flags = 0;
    flags |= record.hasSession ? HasSession : 0;
    flags |= record.useDownlinkQueueClassC ? DownlinkQueueClassC : 0;
    flags |= record.serverAdrEnable ? ServerAdr : 0;
    flags |= indexedHere(record.abpAddress) ? AbpIndexed : 0;
    flags |= indexedHere(record.otaaAddress) ? OtaaIndexed : 0;
    flags |= record.queue ? HasQueue : 0;
    // Every scalar first, the texts and byte arrays after: see readRecord for the order.
    CPacked packed;
    packed << eui << flags << record.appEuiForm << record.appEui << record.abpAddress << record.otaaAddress
           << record.fcntUp << record.fcntDown << record.reactionTime << record.preferDr << record.preferPower
           << record.lastPower << record.devClass << record.rxWindow << record.adrThresCounter;
    for (const int32_t freq : record.freqs)
        packed << freq;
    const LR::SReceiveWindows &w = record.windows;
    packed << w.delayRx1 << w.delayRx2 << w.delayJoin1 << w.delayJoin2 << w.drRx2 << w.freqRx2 << record.channelMask
           << record.keysValid;
    // Absent keys take no bytes; keysValid, packed before them, tells the reader which ones
    // follow.
    for (int k = 0; k < int(record.keys.size()); ++k)
        if (record.keysValid & (1u << k))
            packed.raw(record.keys[k].data(), 16);
    const SQueueRows *q = record.queue ? &record.queue->rows : nullptr;
    if (q)
        packed << q->hasData << q->macRead << q->port << q->ack << q->timeRx << quint32(q->macRows.size());
    packed.writeTo(out);
    if (record.appEuiForm == 2)
        out << oddAppEuis.value(eui);
    if (!q)
        return;
    out << q->data << q->forceGwId;
    for (const SDbQueuedMacCommand &mac : q->macRows)
        out << quint64(mac.timeRx) << mac.data;
}

bool CDeviceCopies::readRecord(QDataStream &in, quint64 &eui, quint8 &flags, SRecord &record, QString &oddAppEui)
{
    in >> eui >> flags >> record.appEuiForm >> record.appEui >> record.abpAddress >> record.otaaAddress
        >> record.fcntUp >> record.fcntDown >> record.reactionTime >> record.preferDr >> record.preferPower
        >> record.lastPower >> record.devClass >> record.rxWindow >> record.adrThresCounter;
    for (int32_t &freq : record.freqs)
        in >> freq;
    LR::SReceiveWindows &w = record.windows;
    in >> w.delayRx1 >> w.delayRx2 >> w.delayJoin1 >> w.delayJoin2 >> w.drRx2 >> w.freqRx2 >> record.channelMask
        >> record.keysValid;
    // Checked before going on, because flags, form and key mask decide what is read next. The mask
    // 0x0F covers the four key slots.
    if (in.status() != QDataStream::Ok || (flags & ~KnownFlags) || record.appEuiForm > 2
        || (record.keysValid & ~0x0Fu))
        return false;
    if (((flags & AbpIndexed) && record.abpAddress == 0) || ((flags & OtaaIndexed) && record.otaaAddress == 0))
        return false;
    for (int k = 0; k < int(record.keys.size()); ++k)
        if ((record.keysValid & (1u << k)) && in.readRawData(record.keys[k].data(), 16) != 16)
            return false;
    record.hasSession = flags & HasSession;
    record.useDownlinkQueueClassC = flags & DownlinkQueueClassC;
    record.serverAdrEnable = flags & ServerAdr;
    SQueueRows q;
    quint32 macRows = 0;
    if (flags & HasQueue)
        in >> q.hasData >> q.macRead >> q.port >> q.ack >> q.timeRx >> macRows;
    if (record.appEuiForm == 2) {
        // Only a text that is no EUI is kept aside.
        quint64 parsed = 0;
        in >> oddAppEui;
        // A text that parses as an EUI would have been stored as a number, so such a record cannot
        // come from writeRecord and is refused.
        if (oddAppEui.isEmpty() || euiOf(oddAppEui, parsed))
            return false;
    }
    if (!(flags & HasQueue))
        return in.status() == QDataStream::Ok;
    in >> q.data >> q.forceGwId;
    // The count is bounded before memory is reserved for it: with 119 bytes left, 119 / 12 allows
    // 9 rows, and a count of 10 is refused.
    if (in.status() != QDataStream::Ok || macRows > in.device()->bytesAvailable() / macRowBytesAtLeast)
        return false;
    q.macRows.reserve(macRows);
    for (quint32 i = 0; i < macRows; ++i) {
        quint64 timeRx = 0;
        QByteArray data;
        in >> timeRx >> data;
        q.macRows.append(SDbQueuedMacCommand{timeRx, std::move(data)});
    }
    if (in.status() != QDataStream::Ok)
        return false;
    // Empty queues go back to the two shared copies instead of one allocation per device.
    record.queue = queueCopy(q);
    return true;
}

bool CDeviceCopies::restore(QByteArrayView bytes)
{
    // A snapshot without records has exactly these 16 bytes.
    if (bytes.size() < snapshotHeaderBytes + checksumBytes)
        return false;
    const qsizetype bodySize = bytes.size() - checksumBytes;
    // Compared before anything is decoded, so a damaged or truncated snapshot is turned away here.
    if (qFromBigEndian<quint32>(bytes.data() + bodySize) != crc32(bytes.first(bodySize)))
        return false;
    // Refers to the caller's bytes without copying them, so they have to stay unchanged during the
    // call.
    const QByteArray body = QByteArray::fromRawData(bytes.data(), bodySize);
    QDataStream in(body);
    in.setVersion(snapshotStreamVersion);
    quint32 magic = 0, version = 0, count = 0;
    in >> magic >> version >> count;
    if (in.status() != QDataStream::Ok || magic != snapshotMagic || version != snapshotVersion
        || count > in.device()->bytesAvailable() / recordBytesAtLeast)
        return false;

    // Decoded whole before the copy is touched: a refused snapshot leaves it as it was.
    QHash<quint64, SRecord> restored;
    QHash<uint32_t, quint64> addresses;
    QHash<quint64, QString> odd;
    restored.reserve(count);
    addresses.reserve(count);
    // Returns false if another device already holds the address. The same device may claim it
    // twice, as when its ABP and OTAA addresses are equal.
    const auto indexAt = [&addresses](uint32_t address, quint64 eui) {
        const auto at = addresses.constFind(address);
        if (at != addresses.constEnd())
            return at.value() == eui;
        addresses.insert(address, eui);
        return true;
    };
    for (quint32 i = 0; i < count; ++i) {
        quint64 eui = 0;
        quint8 flags = 0;
        SRecord record;
        QString oddAppEui;
        // A repeated EUI is refused too: the second record would silently replace the first.
        if (!readRecord(in, eui, flags, record, oddAppEui) || restored.contains(eui))
            return false;
        // One device per address, as the index keeps it.
        if (((flags & AbpIndexed) && !indexAt(record.abpAddress, eui))
            || ((flags & OtaaIndexed) && !indexAt(record.otaaAddress, eui)))
            return false;
        if (record.appEuiForm == 2)
            odd.insert(eui, oddAppEui);
        restored.insert(eui, std::move(record));
    }
    // Bytes left over after the counted records mean that count and content disagree.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return false;
    {
        QWriteLocker locker(&lock);
        // The marks of the forgotten stay: a read under way must not bring back what a user changed.
        records.swap(restored);
        byAddress.swap(addresses);
        oddAppEuis.swap(odd);
        changed();
    }
    // What the copy held is freed here, out of the lock.
    return true;
}

CUserChange::CUserChange(EWhat what, QStringList devEuis, CDeviceCopies &copies)
    : what(what), devEuis(std::move(devEuis)), copies(copies)
{
    // The first forgetting stops the copy from answering with values that are about to change.
    forget();
}

CUserChange::~CUserChange()
{
    // A read begun during the change may have found the old rows and stored them after the first
    // forgetting. This second one drops them, or bars the read if it is still under way. The
    // object therefore has to live until the change is committed.
    forget();
}

void CUserChange::forget()
{
    // With no device named, neither the lock nor the write counter is touched.
    if (devEuis.isEmpty())
        return;
    if (what == Devices)
        copies.forgetDevices(devEuis);
    else
        copies.forgetQueues(devEuis);
}

namespace {

// Posts the answer (values of types T, then the extra arguments) queued to the request's slot,
// named as the slot names its types.
template <typename... T>
bool post(const DB_UNI::SDbRequstParams &request, const T &...values)
{
    QObject *receiver = request.receiver.data();
    // False means that nothing was posted and the request still has no answer.
    if (!receiver || request.method.isEmpty())
        return false;
    const QMetaObject *meta = receiver->metaObject();
    const int index = DB_UNI::answerSlotIndex(meta, request.method, DB_UNI::answerTypesOf<T...>());
    if (index < 0)
        return false;
    const QMetaMethod slot = meta->method(index);
    // The names must outlive args, which points into them.
    const QList<QByteArray> names = slot.parameterTypes();
    int i = 0;
    // A braced list is evaluated from left to right, so i pairs each value with its own parameter.
    // The pointers to local values are enough, because a queued call copies its arguments before
    // invoke returns.
    const QGenericArgument args[] = {QGenericArgument(names.at(i++).constData(), &values)...,
                                     QGenericArgument(names.at(i).constData(), &request.extraArgs)};
    // Handles one or two values; the request's extra arguments are the last parameter in both
    // cases.
    if constexpr (sizeof...(T) == 2)
        return slot.invoke(receiver, Qt::QueuedConnection, args[0], args[1], args[2]);
    else
        return slot.invoke(receiver, Qt::QueuedConnection, args[0], args[1]);
}

}  // namespace

// Returns true once an answer is queued. False leaves the request unanswered, as when the device
// or its queue is not copied, so a missing copy is not reported as a missing device.
bool answerFromCopy(const DB_UNI::SDbRequstParams &request, CDbRequestSource *source, CDeviceCopies &copies)
{
    if (request.receiver.isNull())
        return false;
    switch (request.reqType) {
    case DB_UNI::DbReq_validateDevice: {
        const auto *lookup = DB_UNI::held<SDbDevValidRequest>(request, 0);
        SDeviceSessionRow row;
        if (!lookup || !copies.sessionRow(lookup->devAddress, row))
            return false;
        SDbDevValidResponse response;
        const ESessionFault fault =
            sessionAnswer(row, *lookup, waitingDeviceWrites(source, row.devEui), response);
        if (fault != ESessionFault::None)
            LOG_WARN(sessionFaultText(fault, lookup->devAddress));
        // Stays true after a session fault as well: the fault goes to the log, and the response is
        // posted as sessionAnswer left it.
        const bool isValid = true;
        return post(request, isValid, response);
    }
    case DB_UNI::DbReq_getDeviceDataForTx: {
        const QString devEui = request.args.value(0).toString();
        SQueueRows rows;
        if (devEui.isEmpty() || !copies.queueRows(devEui, rows))
            return false;
        const QList<DB_UNI::SDbRequstParams> writes = waitingDeviceWrites(source, devEui);
        // The copied queue may come from a read made while writes waited, so the rows they remove
        // are dropped here. rows is this call's own copy, and the stored queue does not change.
        if (!writes.isEmpty()) {
            SWaitingDeviceValues waiting;
            applyWaitingWrites(writes, waiting);
            dropRemovedRows(rows, waiting);
        }
        const bool ok = true;
        return post(request, ok, queueAnswer(devEui, request.args.value(1).toInt(), rows));
    }
    default:
        return false;
    }
}

}  // namespace DB
