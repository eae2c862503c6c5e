// Group commit of the database worker: requests already waiting behind the one it takes run
// with it in one transaction, each after a savepoint when something was written before it; the
// answers go out once the COMMIT has succeeded. A request whose statement fails is rolled back
// to that savepoint, the requests before it are committed and answered, and it runs again alone.
#include "db/requests/custom_db_worker.h"

#include "common/single_instance.h"
#include "db/framework/db_worker_pool.h"

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

int CCustomDbConnectionRoutine::groupMaxRequests = 256;
int CCustomDbConnectionRoutine::groupMaxMs = 20;
std::atomic<qint64> CCustomDbConnectionRoutine::groupedRequests{0};

namespace {

const QString savepointText = QStringLiteral("SAVEPOINT zelo_group;");
const QString rollbackToText = QStringLiteral("ROLLBACK TO SAVEPOINT zelo_group;");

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
    for (int i = 0; i < count; ++i) {
        held.names[i] = args[i].name();
        QMetaType type = QMetaType::fromName(args[i].name());
        if (!type.isValid() && request.receiver)
            type = slotParameterType(request.receiver.data(), held.method, count, i);
        if (!type.isValid()) {
            // A value that cannot be copied is never held: it is answered at once, as before.
            if (request.receiver && !invokeAnswer(request.receiver.data(), request.method, held.type, args, count))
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
        if (!a.receiver)
            continue;
        QGenericArgument g[4];
        for (int i = 0; i < a.count; ++i)
            g[i] = QGenericArgument(a.names[i], a.values[i].constData());
        if (!invokeAnswer(a.receiver.data(), QString::fromUtf8(a.method), a.type, g, a.count))
            dbLog(2, QString::fromLatin1(invalidInvokeMethodMessage()));
    }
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

bool CCustomDbConnectionRoutine::groupStatement(const QString &statement)
{
    QSqlQuery q(handlerDb());
    return q.exec(statement);
}

void CCustomDbConnectionRoutine::dropGroup(const QList<SGroupMember> &members, bool atCommit)
{
    handlerDb().rollback();
    // Nothing of the group was answered: every member runs again after the reconnect. Lost before
    // COMMIT, nothing was stored; lost at COMMIT, the server may have committed it all.
    QList<DB_UNI::SDbRequstParams> requests;
    requests.reserve(members.size());
    for (const SGroupMember &m : members) {
        requests.append(m.request);
        if (atCommit)
            requests.last().mayHaveRun = true;
    }
    returnToQueue(requests);
}

void CCustomDbConnectionRoutine::runGroup(const DB_UNI::SDbRequstParams &first)
{
    QSqlDatabase &db = handlerDb();
    CDbRequestSource *source = getRequestSource();
    if (!db.transaction()) {
        // No BEGIN: the connection is gone; the request waits for the reopened one.
        returnToQueue({first});
        return;
    }
    QElapsedTimer clock;
    clock.start();
    QList<SGroupMember> members;
    QList<QPair<QString, int>> lines;
    DB_UNI::SDbRequstParams current = first;
    bool written = false;        // something was written since the last savepoint (or BEGIN)
    bool savepointTaken = false;  // a savepoint exists inside this transaction
    bool failed = false;
    for (;;) {
        if (written) {
            if (!groupStatement(savepointText)) {
                members.append({current, {}});
                dropGroup(members);
                return;
            }
            savepointTaken = true;
            written = false;
        }
        SGroupMember member{current, {}};
        lines.clear();
        answerHold = &member.answers;
        setLogHold(&lines);
        holdInvalidDb(true);
        runAlone(current);
        answerHold = nullptr;
        setLogHold(nullptr);
        failed = invalidDbWasSeen();
        holdInvalidDb(false);
        if (failed)
            break;
        // A request that ran through keeps its lines, in their order, at once.
        for (const auto &line : std::as_const(lines))
            emit logMessage(line.first, line.second);
        members.append(member);
        written = written || !requestKinds().has(current.reqType, DB_UNI::SDbRequestKind::OnlyReads);
        if (members.size() >= groupMaxRequests || clock.elapsed() >= groupMaxMs)
            break;
        if (!source->takeWaitingRequest(&CCustomDbConnectionRoutine::isGroupable, current))
            break;
    }

    if (failed) {
        // Undo what the failing request did; without a savepoint nothing before it was written.
        const bool undone = savepointTaken ? groupStatement(rollbackToText) : db.rollback();
        if (!undone) {
            members.append({current, {}});
            dropGroup(members);
            return;
        }
        if (savepointTaken && !db.commit()) {
            members.append({current, {}});
            dropGroup(members, true);
            return;
        }
        deliverCommitted(members);
        runAlone(current);
        return;
    }
    if (!db.commit()) {
        dropGroup(members, true);
        return;
    }
    deliverCommitted(members);
}

void CCustomDbConnectionRoutine::deliverCommitted(const QList<SGroupMember> &members)
{
    if (members.size() > 1)
        groupedRequests.fetch_add(members.size());
    QList<SHeldAnswer> answers;
    for (const SGroupMember &m : members)
        answers.append(m.answers);
    deliverPaced(answers);
}
