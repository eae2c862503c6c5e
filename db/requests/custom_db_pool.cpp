/*
 * Tells the worker pool how to treat each request: which lanes it takes, whether it may wait, be
 * refused, replaced or dropped while the database fails, and how much memory it weighs. Half of
 * the answers come from the flags and functions in the row of the request's kind in
 * CCustomDbConnectionRoutine::requestKinds(), the rest from tests on reqType and the packet,
 * gateway or sample held in argument 0. A kind that the table does not know gets no lanes, no
 * uplink key and false from the flag tests. Apart from the device copies and the static budget,
 * the methods here keep no state of their own, so an answer follows from the request and the
 * pool's present condition.
 */
#include "db/requests/custom_db_pool.h"

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "common/settings.h"
#include "db/requests/custom_db_worker.h"
#include "db/requests/network/device_copies.h"
#include "db/requests/network/network_records.h"
#include "db/requests/request_types.h"
#include "db/requests/write_journal_codec.h"

#include <QtEndian>

using DB_UNI::held;

qint64 CCustomDbGroupConnectionHandler::writeBudgetBytes = 0;

CCustomDbGroupConnectionHandler::CCustomDbGroupConnectionHandler(const DB_UNI::SDbGroupConnectionInfo &info)
    : CDbAbstractGroupConnectionHandler(info, nullptr)
{
    // The setting counts in MiB and is shifted to bytes: 64 becomes 64 << 20 = 67108864. A setting
    // that is zero, negative or not a number falls back to the number declared with it. The static
    // override is in bytes already and is not shifted.
    const qint64 mebibytes = CSettings::value(SETTINGS::DATABASE_OUTAGE_WRITE_BUDGET_MIB).toLongLong();
    setWriteBudget(writeBudgetBytes > 0 ? writeBudgetBytes
                                        : (mebibytes > 0 ? mebibytes : SETTINGS::DATABASE_OUTAGE_WRITE_BUDGET_MIB.number) << 20);
}

CCustomDbGroupConnectionHandler *CCustomDbGroupConnectionHandler::createHandler(const DB_UNI::SDbGroupConnectionInfo &info)
{
    return new CCustomDbGroupConnectionHandler(info);
}

// Returns only once the new worker has reported ready from its own thread, so the calling thread
// stands still that long.
CDbAbstractConnectionRoutine *CCustomDbGroupConnectionHandler::createConnectionObject(int aliveTimeout)
{
    return CCustomDbConnectionRoutine::createHandler(aliveTimeout, this);
}

bool CCustomDbGroupConnectionHandler::verifRequestParams(const DB_UNI::SDbRequstParams &value, QString &errText)
{
    return CCustomDbConnectionRoutine::verifRequestParams(value, errText);
}

void CCustomDbGroupConnectionHandler::processLogMessage(const QString &, int) {}

// The kind's function fills `keys` and returns how many it filled. With one worker, a request with
// two keys whose second is an address block returns 1: keys[1] stays written but must not be read,
// as only the returned count is valid.
int CCustomDbGroupConnectionHandler::requestLanes(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys) const
{
    const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(request.reqType);
    const int count = kind && kind->lanes ? kind->lanes(request, keys) : 0;
    // One worker runs one allocation at a time anyway: there the address block's lane would only
    // order allocations behind each other's waiting requests.
    if (count == 2 && keys[1].kind == SDbLaneKey::AddressBlock && maxWorkers() <= 1)
        return 1;
    return count;
}

quint64 CCustomDbGroupConnectionHandler::uplinkKey(const DB_UNI::SDbRequstParams &request) const
{
    const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(request.reqType);
    // 0 stands for "no key", both for a kind without such a function and for an unknown one.
    return kind && kind->uplinkKey ? kind->uplinkKey(request) : 0;
}

bool CCustomDbGroupConnectionHandler::servedByDefault(const DB_UNI::SDbRequstParams &request) const
{
    return CCustomDbConnectionRoutine::requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::ServedByDefault);
}

bool CCustomDbGroupConnectionHandler::dispensable(const DB_UNI::SDbRequstParams &request) const
{
    return CCustomDbConnectionRoutine::requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::Dispensable);
}

bool CCustomDbGroupConnectionHandler::passesWaitingWrites(const DB_UNI::SDbRequstParams &request) const
{
    using K = DB_UNI::SDbRequestKind;
    const K *kind = CCustomDbConnectionRoutine::requestKinds().find(request.reqType);
    return kind && (kind->has(K::OnlyReads) || kind->has(K::ReadsWhileWritesWait));
}

bool CCustomDbGroupConnectionHandler::heldInBacklog(const DB_UNI::SDbRequstParams &request) const
{
    using K = DB_UNI::SDbRequestKind;
    const K *kind = CCustomDbConnectionRoutine::requestKinds().find(request.reqType);
    // Excludes both flags that passesWaitingWrites accepts, so no request is true for both. A
    // RunsAlone kind without a reading flag is false for both, and so is an unknown kind. Keep the
    // two in step when a flag is added.
    return kind && !kind->has(K::OnlyReads) && !kind->has(K::RunsAlone) && !kind->has(K::ReadsWhileWritesWait);
}

bool CCustomDbGroupConnectionHandler::answeredOnceWaiting(const DB_UNI::SDbRequstParams &request) const
{
    using K = DB_UNI::SDbRequestKind;
    if (!CCustomDbConnectionRoutine::requestKinds().has(request.reqType, K::AnsweredOnceWaiting))
        return false;
    QObject *receiver = request.receiver.data();
    if (!receiver)
        return false;
    // The slot is looked up before anything is posted: without one that takes a bool and the extra
    // arguments, the result is false and the requester has been told nothing.
    const int index =
        DB_UNI::answerSlotIndex(receiver->metaObject(), request.method, DB_UNI::answerTypesOf<bool>());
    if (index < 0)
        return false;
    // Queued: the pool's queue lock is held here.
    const bool waiting = true;
    // The queued call copies its arguments, so the local `waiting` may go out of scope before the
    // slot runs. The result says whether the call was posted, not whether the receiver has handled
    // it.
    return receiver->metaObject()->method(index).invoke(receiver, Qt::QueuedConnection, Q_ARG(bool, waiting),
                                                        Q_ARG(QVariantList, request.extraArgs));
}

bool CCustomDbGroupConnectionHandler::refusedWhileWritesFail(const DB_UNI::SDbRequstParams &request) const
{
    using K = DB_UNI::SDbRequestKind;
    const K *kind = CCustomDbConnectionRoutine::requestKinds().find(request.reqType);
    // Overlaps heldInBacklog rather than completing it: a write with none of these flags can be
    // true for both. Groupable is what exempts a kind here, while ReadsWhileWritesWait has no say.
    return kind && !kind->has(K::OnlyReads) && !kind->has(K::RunsAlone) && !kind->has(K::Groupable);
}

bool CCustomDbGroupConnectionHandler::answeredFromCopy(const DB_UNI::SDbRequstParams &request)
{
    return DB::answerFromCopy(request, this);
}

bool CCustomDbGroupConnectionHandler::joinReadRefused(const DB_UNI::SDbRequstParams &request)
{
    // The order matters, because the second call posts an answer: it may run only once the
    // database is known to be unreadable, or a healthy join would be answered as failed.
    return databaseUnreadable() && answerJoinReadFailed(request);
}

bool CCustomDbGroupConnectionHandler::answerJoinReadFailed(const DB_UNI::SDbRequstParams &request)
{
    if (request.reqType != DB_UNI::DbReq_getRegisterInfoForJoin &&
        request.reqType != DB_UNI::DbReq_getUniqueDeviceAddresOtaa)
        return false;
    const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(request.reqType);
    QObject *receiver = request.receiver.data();
    // Every condition is tested before the answer is posted, so false means that nothing was sent
    // and the caller still has the request to deal with.
    if (!kind || !kind->answer.defaultAnswer || !kind->answer.types || !receiver)
        return false;
    if (DB_UNI::answerSlotIndex(receiver->metaObject(), request.method, kind->answer.types()) < 0)
        return false;
    kind->answer.defaultAnswer(receiver, request.method, Qt::QueuedConnection, request.extraArgs);
    return true;
}

// The text names the group of the refused request; nullptr means it is not refused. The session
// update is tested first, so it is named as a join whatever flags its kind carries.
const char *CCustomDbGroupConnectionHandler::refusedWhenFull(const DB_UNI::SDbRequstParams &request) const
{
    // A join whose session is refused goes unanswered (a session is never dropped once it waits);
    // the device joins again later. (Its address allocation only reads while writes wait.)
    if (request.reqType == DB_UNI::DbReq_updateDeviceOtaaParameters)
        return "joins";
    return refusedWhileWritesFail(request) ? "users' writes" : nullptr;
}

namespace {

// Eight raw bytes, the first one highest: 00 00 00 00 00 00 01 02 gives 258. Any other length
// gives 0, which replacing() takes as "no key".
quint64 euiBytes(const QByteArray &eui)
{
    return eui.size() == 8 ? qFromBigEndian<quint64>(eui.constData()) : 0;
}

// The text form gives the same number as the raw one: "0000000000000102" is 258 too. The length is
// tested apart because toULongLong would also accept shorter text.
quint64 euiText(const QString &eui)
{
    bool ok = false;
    const quint64 value = eui.toULongLong(&ok, 16);
    return ok && eui.size() == 16 ? value : 0;
}

// Kinds of replace keys: the request kind, and the shape of its statement.
SDbReplaceKey replacing(int reqType, quint64 of, quint32 shape = 0)
{
    if (of == 0)
        return {};
    // Each request type has room for four shapes: type 10 gives 41 for shape 0 and 42 for shape 1,
    // and type 11 starts at 45. A shape above 3 would run into the next type's numbers. The 1
    // added keeps the result above zero for type 0.
    return {quint32(reqType) * 4 + shape + 1, of};
}

// What a text or a byte array holds in a block of its own.
qint64 heapOf(const QString &text)
{
    // An estimate: a flat 64 bytes for the block and two for each UTF-16 unit, so a text of 16
    // characters counts 96. Spare capacity is not counted, and data shared with another copy is
    // counted in full.
    return text.isEmpty() ? 0 : 64 + 2 * qint64(text.size());
}

qint64 heapOf(const QByteArray &bytes)
{
    return bytes.isEmpty() ? 0 : 64 + qint64(bytes.size());
}

qint64 heapOfPacket(const SDbFullPacketInfo &p)
{
    qint64 bytes = heapOf(p.type) + heapOf(p.packetStatus) + heapOf(p.data) + heapOf(p.gatewayId) +
                   heapOf(p.forceGwId) + heapOf(p.session.devEui) + heapOf(p.session.appEui) +
                   heapOf(p.session.appsKey) + heapOf(p.session.nwksKey) + heapOf(p.session.freqPlan.name);
    // The rows' array is one block, and sizeof covers what lies inside each row; the bytes a row's
    // `data` points to are added per row.
    if (!p.macRows.isEmpty()) {
        bytes += 64 + p.macRows.size() * qint64(sizeof(SDbQueuedMacCommand));
        for (const SDbQueuedMacCommand &row : p.macRows)
            bytes += heapOf(row.data);
    }
    return bytes;
}

}  // namespace

SDbReplaceKey CCustomDbGroupConnectionHandler::replaceKey(const DB_UNI::SDbRequstParams &request) const
{
    // Each replaces an older one of its key because it writes every column that one wrote, with
    // absolute values: the older one's place in its lane does not matter.
    switch (request.reqType) {
    case DB_UNI::DbReq_updateDeviceRxParam: {
        const auto *packet = held<SDbFullPacketInfo>(request, 0);
        return packet ? replacing(request.reqType, euiBytes(packet->session.devEui)) : SDbReplaceKey();
    }
    case DB_UNI::DbReq_updateDeviceDownCounter:
        // A missing argument reads as an empty text, which gives 0 and so an empty key: such a
        // write replaces nothing.
        return replacing(request.reqType, euiText(request.args.value(0).toString()));
    case DB_UNI::DbReq_updateGatewayParameters: {
        const auto *gateway = held<SDbBsParameters>(request, 0);
        return gateway ? replacing(request.reqType, euiBytes(gateway->mac)) : SDbReplaceKey();
    }
    case DB_UNI::DbReq_updateGatewayLatency: {
        // The latency alone does not replace a position.
        const auto *gateway = held<SDbBsParameters>(request, 0);
        // The two shapes have separate keys, so one gateway may have a write with a position and
        // one without waiting side by side, and neither replaces the other.
        return gateway ? replacing(request.reqType, euiBytes(gateway->mac), gateway->hasPosition ? 1 : 0)
                       : SDbReplaceKey();
    }
    case DB_UNI::DbReq_gatewayIsInactive:
        return replacing(request.reqType, euiText(request.args.value(0).toString()));
    case DB_UNI::DbReq_updateCoverageMap: {
        // The map keeps the last quality per device and gateway: a newer sample of the pair says all.
        const auto *sample = held<SDeviceGwQualityInfo>(request, 0);
        const quint64 gateway = sample ? euiText(sample->gatewayId) : 0;
        if (gateway == 0)
            return {};
        // The device goes into `of` and the gateway into `with`, so samples of one device heard by
        // two gateways have different keys and both stay.
        SDbReplaceKey key = replacing(request.reqType, euiText(sample->devEui));
        key.with = gateway;
        return key;
    }
    default:
        return {};
    }
}

void CCustomDbGroupConnectionHandler::mergeReplaced(DB_UNI::SDbRequstParams &newer,
                                                    const DB_UNI::SDbRequstParams &older) const
{
    if (newer.reqType != DB_UNI::DbReq_updateDeviceRxParam || older.reqType != newer.reqType)
        return;
    // A frame without a power answered keeps the power the older one stored (no other write
    // touches that column).
    const auto *olderPacket = held<SDbFullPacketInfo>(older, 0);
    const auto *newerPacket = held<SDbFullPacketInfo>(newer, 0);
    constexpr uint32_t noPowerSent = 255;
    if (!olderPacket || !newerPacket || newerPacket->session.lastPower != noPowerSent ||
        olderPacket->session.lastPower == noPowerSent)
        return;
    // If the older write holds power 14 and the newer 255, the newer one goes on with 14; if the
    // newer holds 10, it returned above and keeps 10. The change is made on a copy, then put back
    // into the argument; `newerPacket` must not be used after that, since the value it was taken
    // from is replaced.
    SDbFullPacketInfo merged = *newerPacket;
    merged.session.lastPower = olderPacket->session.lastPower;
    newer.args[0] = QVariant::fromValue(merged);
}

const char *CCustomDbGroupConnectionHandler::droppableKind(const DB_UNI::SDbRequstParams &request) const
{
    // Rows of the history and link samples: nothing the radio side reads again. Counters, sessions
    // and the downlink queue are never dropped.
    switch (request.reqType) {
    case DB_UNI::DbReq_appendDevicePacket: {
        const auto *packet = held<SDbFullPacketInfo>(request, 0);
        return packet && packet->direction == 1 ? "downlink rows" : "uplink rows";
    }
    case DB_UNI::DbReq_updateCoverageMap:
        return "link samples";
    default:
        return nullptr;
    }
}

bool CCustomDbGroupConnectionHandler::isUplinkRow(const DB_UNI::SDbRequstParams &request) const
{
    if (request.reqType != DB_UNI::DbReq_appendDevicePacket)
        return false;
    const auto *packet = held<SDbFullPacketInfo>(request, 0);
    // Needs a readable packet with direction 0, whereas droppableKind names everything but
    // direction 1 "uplink rows".
    return packet && packet->direction == 0;
}

qint64 CCustomDbGroupConnectionHandler::requestBytes(const DB_UNI::SDbRequstParams &request) const
{
    // The general estimate comes first, then the blocks of whichever known type argument 0 holds.
    // A new argument type that owns texts or arrays needs its own branch here, or the memory
    // budget will count it too low.
    qint64 bytes = CWriteBacklog::estimateBytes(request);
    if (const auto *packet = held<SDbFullPacketInfo>(request, 0))
        bytes += heapOfPacket(*packet);
    else if (const auto *sample = held<SDeviceGwQualityInfo>(request, 0))
        bytes += heapOf(sample->devEui) + heapOf(sample->gatewayId);
    else if (const auto *gateway = held<SDbBsParameters>(request, 0))
        bytes += heapOf(gateway->mac) + heapOf(gateway->hostAddress) + heapOf(gateway->companionGateway);
    return bytes;
}

QString CCustomDbGroupConnectionHandler::requestKindName(int reqType) const
{
    const DB_UNI::SDbRequestKind *kind = CCustomDbConnectionRoutine::requestKinds().find(reqType);
    return kind ? QString::fromLatin1(kind->name) : CDbAbstractGroupConnectionHandler::requestKindName(reqType);
}

bool CCustomDbGroupConnectionHandler::keptPastBudget(const DB_UNI::SDbRequstParams &request) const
{
    return request.reqType == DB_UNI::DbReq_updateDeviceDownCounter;
}

void CCustomDbGroupConnectionHandler::writeTaken(const DB_UNI::SDbRequstParams &request)
{
    DB::CDeviceCopies::instance().applyIssued(request);
}

void CCustomDbGroupConnectionHandler::writeLost(const DB_UNI::SDbRequstParams &request)
{
    DB::CDeviceCopies::instance().forgetWrite(request);
}

bool CCustomDbGroupConnectionHandler::journalBytes(const DB_UNI::SDbRequstParams &request, QByteArray &out) const
{
    return DB::encodeJournalWrite(request, out);
}

bool CCustomDbGroupConnectionHandler::fromJournal(QByteArrayView bytes, DB_UNI::SDbRequstParams &request) const
{
    QString errText;
    // Decoding has to come first, as it fills the request that the check then reads. A write read
    // back passes the same verification as a new one; the reason for a refusal is dropped, and
    // after false `request` should not be used.
    return DB::decodeJournalWrite(bytes, request) &&
           CCustomDbConnectionRoutine::verifRequestParams(request, errText);
}
