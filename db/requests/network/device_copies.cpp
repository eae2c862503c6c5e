#include "db/requests/network/device_copies.h"

#include "common/logging.h"
#include "common/packet_record.h"
#include "db/framework/db_worker.h"
#include "db/requests/network/waiting_writes.h"
#include "db/requests/request_types.h"

#include <QtEndian>

#include <algorithm>
#include <cctype>
#include <limits>

namespace DB {

namespace {

// An empty queue, the common case, is one shared copy (as read with or without MAC rows).
std::shared_ptr<const CDeviceCopies::SQueueCopy> queueCopy(const SQueueRows &rows)
{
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

QByteArray keyOf(const std::array<char, 16> &slot, uint8_t valid, int bit)
{
    return (valid & (1u << bit)) ? QByteArray(slot.data(), 16) : QByteArray();
}

}  // namespace

CDeviceCopies::CRead::CRead(CDeviceCopies &copies) : copies(copies)
{
    // Taken under the lock a forgetting looks at: either it sees this read, or this read's mark is
    // past the forgetting.
    QMutexLocker locker(&copies.readsLock);
    at = copies.writeMark();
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
    return records[eui];
}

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

void CDeviceCopies::storeSession(const SDeviceSessionRow &row, quint64 mark,
                                 const QList<DB_UNI::SDbRequstParams> &waiting)
{
    quint64 eui = 0;
    if (!euiOf(row.devEui, eui))
        return;
    QWriteLocker locker(&lock);
    if (!forgottenDevices.isEmpty() || !forgottenQueues.isEmpty()) {
        dropForgottenBefore();
        // A user changed or deleted the device after this read began: what it found may be gone.
        if (forgottenSince(forgottenDevices, eui, mark))
            return;
    }
    const bool known = records.contains(eui);
    SRecord &record = recordOf(eui);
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
        takeRadioValues(record, row);
    }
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
}

void CDeviceCopies::storeQueue(const QString &devEui, const SQueueRows &rows, quint64 mark, bool writesWaited)
{
    quint64 eui = 0;
    if (!euiOf(devEui, eui))
        return;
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
    if (it->queue && (writesWaited || it->writtenAt > mark))
        return;
    it->queue = std::move(copy);
}

void CDeviceCopies::forgetAddress(uint32_t address, quint64 mark)
{
    QWriteLocker locker(&lock);
    const auto at = byAddress.find(address);
    if (at == byAddress.end())
        return;
    const auto it = records.constFind(at.value());
    if (it != records.constEnd() && it->writtenAt > mark)
        return;
    byAddress.erase(at);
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
    const quint64 mark = writes.fetch_add(1, std::memory_order_acq_rel) + 1;
    for (const QString &text : devEuis) {
        quint64 eui = 0;
        if (!euiOf(text, eui))
            continue;
        if (wholeDevices) {
            removeRecord(eui);
        } else if (const auto it = records.find(eui); it != records.end()) {
            // The session stays: only the queue is read again (or waited for).
            it->queue.reset();
        }
        keepForgotten(wholeDevices ? forgottenDevices : forgottenQueues, eui, mark);
    }
    dropForgottenBefore();
}

void CDeviceCopies::forgetWrite(const DB_UNI::SDbRequstParams &write)
{
    quint64 eui = 0;
    if (!deviceOfWrite(write, eui))
        return;
    QWriteLocker locker(&lock);
    if (!records.contains(eui))
        return;
    const quint64 mark = writes.fetch_add(1, std::memory_order_acq_rel) + 1;
    removeRecord(eui);
    keepForgotten(forgottenDevices, eui, mark);
    dropForgottenBefore();
}

void CDeviceCopies::removeRecord(quint64 eui)
{
    const auto it = records.find(eui);
    if (it == records.end())
        return;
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
}

void CDeviceCopies::keepForgotten(QHash<quint64, quint64> &forgotten, quint64 eui, quint64 mark)
{
    forgotten.insert(eui, mark);
}

void CDeviceCopies::dropForgottenBefore()
{
    quint64 oldest = std::numeric_limits<quint64>::max();
    {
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
    return it != forgotten.constEnd() && it.value() > mark;
}

void CDeviceCopies::applyIssued(const DB_UNI::SDbRequstParams &write)
{
    quint64 eui = 0;
    if (!deviceOfWrite(write, eui))
        return;
    QWriteLocker locker(&lock);
    const auto it = records.find(eui);
    if (it == records.end())
        return;
    SRecord &record = *it;
    record.writtenAt = writes.fetch_add(1, std::memory_order_acq_rel) + 1;
    applyWrites(eui, record, {write});
}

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
        SQueueRows rows = record.queue->rows;
        dropRemovedRows(rows, values);
        record.queue = queueCopy(rows);
    } else if (values.queueEmptied) {
        record.queue = queueCopy(SQueueRows{false, 0, {}, 0, 0, {}, true, {}});
    }
    if (record.otaaAddress != oldOtaa)
        index(eui, 0, oldOtaa, record);
}

bool CDeviceCopies::sessionRow(uint32_t address, SDeviceSessionRow &row) const
{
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
    return forgottenDevices.size() + forgottenQueues.size();
}

void CDeviceCopies::clear()
{
    QWriteLocker locker(&lock);
    records.clear();
    byAddress.clear();
    oddAppEuis.clear();
    forgottenDevices.clear();
    forgottenQueues.clear();
}

CUserChange::CUserChange(EWhat what, QStringList devEuis, CDeviceCopies &copies)
    : what(what), devEuis(std::move(devEuis)), copies(copies)
{
    forget();
}

CUserChange::~CUserChange()
{
    forget();
}

void CUserChange::forget()
{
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
    if (!receiver || request.method.isEmpty())
        return false;
    const QMetaObject *meta = receiver->metaObject();
    const int index = DB_UNI::answerSlotIndex(meta, request.method, DB_UNI::answerTypesOf<T...>());
    if (index < 0)
        return false;
    const QMetaMethod slot = meta->method(index);
    const QList<QByteArray> names = slot.parameterTypes();
    int i = 0;
    const QGenericArgument args[] = {QGenericArgument(names.at(i++).constData(), &values)...,
                                     QGenericArgument(names.at(i).constData(), &request.extraArgs)};
    if constexpr (sizeof...(T) == 2)
        return slot.invoke(receiver, Qt::QueuedConnection, args[0], args[1], args[2]);
    else
        return slot.invoke(receiver, Qt::QueuedConnection, args[0], args[1]);
}

}  // namespace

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
        const bool isValid = true;
        return post(request, isValid, response);
    }
    case DB_UNI::DbReq_getDeviceDataForTx: {
        const QString devEui = request.args.value(0).toString();
        SQueueRows rows;
        if (devEui.isEmpty() || !copies.queueRows(devEui, rows))
            return false;
        const QList<DB_UNI::SDbRequstParams> writes = waitingDeviceWrites(source, devEui);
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
