// Group commit of the database worker: requests already waiting behind the one it takes run
// with it in one transaction; the answers go out once the COMMIT has succeeded. When a request's
// statement fails, the whole group is rolled back, the requests before it run again as a group and
// it runs again alone.
#include "db/requests/custom_db_worker.h"

#include "common/single_instance.h"
#include "db/framework/db_connection.h"
#include "db/framework/db_worker_pool.h"
#include "db/framework/write_failure.h"
#include "db/requests/request_types.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QMetaMethod>
#include <QSqlError>
#include <QTimer>

#include <algorithm>
#include <limits>

int CCustomDbConnectionRoutine::groupMaxRequests = 256;
int CCustomDbConnectionRoutine::groupMaxMs = 20;
std::atomic<qint64> CCustomDbConnectionRoutine::groupedRequests{0};

namespace {

// The type of parameter `index` of the receiver's slot `method` taking `count` values.
QMetaType slotParameterType(const QObject *receiver, const QByteArray &method, int count, int index)
{
    const QMetaObject *meta = receiver->metaObject();
    for (int i = meta->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod m = meta->method(i);
        if (m.parameterCount() == count && m.name() == method)
            return m.parameterMetaType(index);
    }
    return QMetaType();
}

}  // namespace

bool CCustomDbConnectionRoutine::isGroupable(const DB_UNI::SDbRequstParams &request)
{
    return requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::Groupable);
}

void CCustomDbConnectionRoutine::holdAnswer(const DB_UNI::SDbRequstParams &request, const QGenericArgument *args,
                                            int count)
{
    SHeldAnswer held;
    held.receiver = request.receiver;
    held.method = request.method.toUtf8();
    held.type = static_cast<Qt::ConnectionType>(request.connectionType);
    held.count = count;
    held.requestId = request.id;
    for (int i = 0; i < count; ++i) {
        held.names[i] = args[i].name();
        QMetaType type = QMetaType::fromName(args[i].name());
        if (!type.isValid() && request.receiver)
            type = slotParameterType(request.receiver.data(), held.method, count, i);
        if (!type.isValid()) {
            // A value that cannot be copied is never held: it is answered at once, as before.
            if (request.receiver &&
                !invokeAnswer(request.id, request.receiver.data(), request.method, held.type, args, count))
                dbLog(2, QString::fromLatin1(invalidInvokeMethodMessage()));
            return;
        }
        held.values[i] = QVariant(type, args[i].data());
    }
    answerHold->append(held);
}

void CCustomDbConnectionRoutine::deliverHeld(const QList<SHeldAnswer> &answers)
{
    for (const SHeldAnswer &a : answers) {
        if (!a.receiver) {
            // Its requester has gone: an answer given elsewhere needs no more keeping either.
            answerGoesOut(a.requestId);
            continue;
        }
        QGenericArgument g[4];
        for (int i = 0; i < a.count; ++i)
            g[i] = QGenericArgument(a.names[i], a.values[i].constData());
        if (!invokeAnswer(a.requestId, a.receiver.data(), QString::fromUtf8(a.method), a.type, g, a.count))
            dbLog(2, QString::fromLatin1(invalidInvokeMethodMessage()));
    }
}

bool CCustomDbConnectionRoutine::holdsAnswerOf(quint64 requestId) const
{
    return std::any_of(deferredAnswers.cbegin(), deferredAnswers.cend(),
                       [requestId](const SHeldAnswer &a) { return a.requestId == requestId; });
}

void CCustomDbConnectionRoutine::deliverPaced(const QList<SHeldAnswer> &answers)
{
    if (deferredAnswers.isEmpty() && !getRequestSource()) {
        deliverHeld(answers);
        return;
    }
    deferredAnswers.append(answers);
    deliverDeferredSlice();
}

void CCustomDbConnectionRoutine::deliverDeferredSlice()
{
    deferredSlicePosted = false;
    CDbRequestSource *source = getRequestSource();
    // Room for the follow-ups of an answer (a lookup brings a second lookup and a coverage sample,
    // a session's lookup its packet writes), within half the bound to leave a margin for lag.
    constexpr int followUpsPerAnswer = 3;
    constexpr int bound = CDbAbstractGroupConnectionHandler::maxQueueSize;
    qsizetype count = deferredAnswers.size();
    if (source) {
        const qsizetype room = qMax(0, (bound / 2 - source->waitingFollowUps()) / followUpsPerAnswer);
        const qsizetype over = qMax<qsizetype>(0, deferredAnswers.size() - bound);
        count = qMin(deferredAnswers.size(), qMax(room, over));
    }
    if (count > 0) {
        const QList<SHeldAnswer> now = deferredAnswers.mid(0, count);
        deferredAnswers.remove(0, count);
        deliverHeld(now);
    }
    if (source)
        source->setAnswersHeldBack(!deferredAnswers.isEmpty());
    // More once the requesters have had time to queue the follow-ups (a group's time); with no
    // room, the next request run brings the next slice (the queue is not empty then).
    if (!deferredAnswers.isEmpty() && count > 0 && !deferredSlicePosted) {
        deferredSlicePosted = true;
        QTimer::singleShot(qMax(groupMaxMs, 5), this, &CCustomDbConnectionRoutine::deliverDeferredSlice);
    }
}

void CCustomDbConnectionRoutine::addressesUndone(const QList<SGroupMember> &members)
{
    for (const SGroupMember &m : members) {
        if (m.request.reqType == DB_UNI::DbReq_getUniqueDeviceAddresOtaa) {
            deviceAddressesFreed();
            return;
        }
    }
}

void CCustomDbConnectionRoutine::dropGroup(const QList<SGroupMember> &members, bool atCommit)
{
    handlerDb().rollback();
    addressesUndone(members);
    // Nothing of the group was answered: every member runs again after the reconnect. Lost before
    // COMMIT, nothing was stored; lost at COMMIT, the server may have committed it all.
    QList<DB_UNI::SDbRequstParams> requests;
    requests.reserve(members.size());
    for (const SGroupMember &m : members) {
        requests.append(m.request);
        if (atCommit)
            markMayHaveRun(requests.last());
    }
    returnToQueue(requests);
}

void CCustomDbConnectionRoutine::runGroup(const DB_UNI::SDbRequstParams &first)
{
    QSqlDatabase &db = handlerDb();
    CDbRequestSource *source = getRequestSource();
    // An address allocated in the group stays locked until the group is committed or undone.
    const auto allocationLock = qScopeGuard([this] { releaseAllocationLock(); });
    // SQLite reads the whole transaction at the snapshot of its first read: a request queued
    // after it may follow a commit of another connection (a device added, a frame queued) that
    // this snapshot misses. Such a request waits for the next transaction. The group takes what
    // was queued before a moment at which no other connection had committed since before its
    // BEGIN: whatever such a request follows is in the snapshot. The watch's mark is read before
    // the BEGIN; any commit after it changes it.
    const bool sqlite = DB_UNI::dbTypeOfDriver(db.driverName()) == DB_UNI::DbType_SQLITE;
    CDbAbstractConnection *connection = sqlite ? getConnection() : nullptr;
    qint64 queuedBefore = sqlite ? source->queuedMark() : std::numeric_limits<qint64>::max();
    const qint64 commitsAtStart = connection ? connection->otherCommitsMark() : -1;
    // A later mark, once no other commit has been seen since the start. Once the group has written,
    // nobody else can commit before its COMMIT: it takes whatever waits.
    const auto queuedSinceUnchanged = [&]() {
        if (commitsAtStart < 0)
            return false;
        if (connection->transactionHoldsWriteLock()) {
            if (queuedBefore == std::numeric_limits<qint64>::max())
                return false;
            queuedBefore = std::numeric_limits<qint64>::max();
            return true;
        }
        const qint64 mark = source->queuedMark();
        if (mark <= queuedBefore || connection->otherCommitsMark() != commitsAtStart)
            return false;
        queuedBefore = mark;
        return true;
    };
    if (!db.transaction()) {
        // No BEGIN: the connection is gone (the request waits for the reopened one), or writes
        // fail (it waits for them to succeed).
        noteTransactionFailure(db.lastError());
        db.rollback();
        returnToQueue({first});
        return;
    }
    const int writesBefore = writesRun;
    const int waitedBefore = waitedWritesRun;
    const quint64 kindsBefore = kindsRanMask;
    QElapsedTimer clock;
    clock.start();
    QList<SGroupMember> members;
    DB_UNI::SDbRequstParams current = first;
    bool failed = false;
    for (;;) {
        SGroupMember member{current, {}, {}};
        failed = !runMember(member);
        if (failed)
            break;
        members.append(member);
        // Past its limits the group still takes what waits for its own lanes: that would wait
        // for this COMMIT anyway, and then for a worker again.
        const bool full = members.size() >= groupMaxRequests || clock.elapsed() >= groupMaxMs;
        if (full && (members.size() >= 2 * groupMaxRequests || clock.elapsed() >= 2 * groupMaxMs))
            break;
        if (full) {
            if (!source->takeHeldLaneRequest(&CCustomDbConnectionRoutine::isGroupable, current))
                break;
        } else if (!source->takeWaitingRequest(&CCustomDbConnectionRoutine::isGroupable, current, queuedBefore) &&
                   !(queuedSinceUnchanged() &&
                     source->takeWaitingRequest(&CCustomDbConnectionRoutine::isGroupable, current, queuedBefore))) {
            break;
        }
    }

    if (failed) {
        // Writes fail for the database's state (a full disk, a lock): nothing of the group is
        // stored, all of it waits in its order and runs again once writes succeed.
        if (writeFailureNoted()) {
            writesRun = writesBefore;
            waitedWritesRun = waitedBefore;
            kindsRanMask = kindsBefore;
            // A lookup answered from the copy meanwhile does not run again.
            if (!answeredAside)
                members.append({current, {}, {}});
            dropGroup(members);
            return;
        }
        // Statements fail rarely: no savepoint per member (a round trip each) but the whole group
        // undone; the members before the failing one run again as a group, then it alone.
        if (!db.rollback()) {
            members.append({current, {}, {}});
            dropGroup(members);
            return;
        }
        addressesUndone(members);
        rerunGroup(members, current);
        return;
    }
    if (!db.commit()) {
        writesRun = writesBefore;
        waitedWritesRun = waitedBefore;
        kindsRanMask = kindsBefore;
        noteTransactionFailure(db.lastError());
        dropGroup(members, true);
        return;
    }
    deliverCommitted(members);
}

bool CCustomDbConnectionRoutine::runMember(SGroupMember &member)
{
    answerHold = &member.answers;
    setLogHold(&member.lines);
    holdInvalidDb(true);
    inGroup = true;
    runAlone(member.request);
    inGroup = false;
    answerHold = nullptr;
    setLogHold(nullptr);
    const bool failed = invalidDbWasSeen();
    holdInvalidDb(false);
    return !failed;
}

void CCustomDbConnectionRoutine::rerunGroup(const QList<SGroupMember> &ran, const DB_UNI::SDbRequstParams &failing)
{
    if (ran.isEmpty()) {
        runHeld(failing);
        return;
    }
    QSqlDatabase &db = handlerDb();
    QList<SGroupMember> members;
    const int writesBefore = writesRun;
    const int waitedBefore = waitedWritesRun;
    const quint64 kindsBefore = kindsRanMask;
    bool failed = !db.transaction();
    if (failed)
        noteTransactionFailure(db.lastError());
    qsizetype answeredAt = -1;  // a member answered from the copy as it failed
    for (qsizetype i = 0; !failed && i < ran.size(); ++i) {
        SGroupMember member{ran.at(i).request, {}, {}};
        failed = !runMember(member);
        if (failed && answeredAside)
            answeredAt = i;
        members.append(member);
    }
    const bool committing = !failed;
    if (committing && db.commit()) {
        deliverCommitted(members);
        runHeld(failing);
        return;
    }
    writesRun = writesBefore;
    waitedWritesRun = waitedBefore;
    kindsRanMask = kindsBefore;
    if (committing)
        noteTransactionFailure(db.lastError());
    db.rollback();
    addressesUndone(members);
    QList<DB_UNI::SDbRequstParams> requests;
    requests.reserve(ran.size() + 1);
    for (qsizetype i = 0; i < ran.size(); ++i)
        if (i != answeredAt)
            requests.append(ran.at(i).request);
    requests.append(failing);
    if (writesWaitOrLost()) {
        // Nothing of it was answered: all go back to the queue in their order (a lost COMMIT may
        // have stored the members; the failing one never ran in it).
        if (committing)
            for (qsizetype i = 0; i + 1 < requests.size(); ++i)
                markMayHaveRun(requests[i]);
        returnToQueue(requests);
        return;
    }
    // What ran through before does not any more: each runs alone, as it would have.
    runEachHeld(requests);
}

void CCustomDbConnectionRoutine::deliverCommitted(const QList<SGroupMember> &members)
{
    // A member's lines go out with its answers, once its writes are stored.
    for (const SGroupMember &m : members)
        for (const auto &line : m.lines)
            emit logMessage(line.first, line.second);
    if (members.size() > 1)
        groupedRequests.fetch_add(members.size());
    QList<SHeldAnswer> answers;
    for (const SGroupMember &m : members)
        answers.append(m.answers);
    deliverPaced(answers);
}
