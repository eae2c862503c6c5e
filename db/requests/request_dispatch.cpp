// Dispatch of a verified request: grouped, held or alone as its kind's row says, then to the
// run of its kind (the handler, with its arguments taken out of their variants).
#include "db/requests/custom_db_worker.h"
#include "db/requests/request_types.h"

#include "db/framework/database_outage.h"
#include "db/framework/write_failure.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

void CCustomDbConnectionRoutine::processRequest(const DB_UNI::SDbRequstParams &request)
{
    QString errText;
    // A read whose requester has gone since (a lookup answered after its session ended) has no one
    // to answer: dropped without a word. It was verified when it was made.
    if (request.receiver.isNull() && !request.method.isEmpty() && !request.probe &&
        requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::OnlyReads))
        return;
    // Its answer slot was checked when it was made; here its receiver may be dying in its own thread.
    if (!requestKinds().verify(request, errText, false)) {
        dbDebugLog(2, QStringLiteral("Invalid request params for type [%1], err[%2]").arg(request.reqType).arg(errText));
        return;
    }
    writesRun = 0;
    waitedWritesRun = 0;
    kindsRanMask = 0;
    CDbRequestSource *outageSource = getRequestSource();
    countsOutage = outageSource && outageSource->outageOpen();
    // A connection that keeps its snapshot would read stale rows later in a group: each request alone.
    if (groupMaxRequests > 1 && getRequestSource() && isGroupable(request) &&
        !snapshotKept.load(std::memory_order_relaxed))
        runGroup(request);
    else if (getRequestSource() && !requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::RunsAlone))
        runHeld(request);
    else
        runAlone(request);
    const bool failing = writeFailureNoted();
    const bool wrote = writesRun > 0;
    reportWriteOutcome(wrote, waitedWritesRun > 0, countsOutage ? kindsRanMask : 0);
    // While another program holds SQLite's lock, each try waits only briefly for it: reads that
    // pass the waiting writes do not queue behind a full busy wait every retry.
    if ((failing && !shortBusyWait) || (wrote && !failing && shortBusyWait)) {
        if (DB_UNI::dbTypeOfDriver(handlerDb().driverName()) == DB_UNI::DbType_SQLITE) {
            QSqlQuery pragma(handlerDb());
            if (pragma.exec(QStringLiteral("PRAGMA busy_timeout=%1;").arg(failing ? retryBusyWaitMs : sqliteBusyWaitMs)))
                shortBusyWait = failing;
        }
    }
}

void CCustomDbConnectionRoutine::noteTransactionFailure(const QSqlError &error)
{
    const DB_UNI::EDbTypes type = DB_UNI::dbTypeOfDriver(handlerDb().driverName());
    const DB_UNI::EWriteFailure failure = DB_UNI::classifyWriteFailure(type, error);
    if (failure != DB_UNI::EWriteFailure::None) {
        noteWriteFailure(DB_UNI::writeFailureCause(failure, type, handlerDb().databaseName(), error));
        noteFailedKind();
    }
}

void CCustomDbConnectionRoutine::noteFailedKind()
{
    // The radio side's requests run again (its writes wait, its reads come with the next uplinks):
    // the outage lasts until they do. A user's change that fails so is refused, never run again.
    // Of the reads, only the per-uplink lookups come again by themselves (and as probes): a join's
    // read comes only with the next join, so the outage does not wait for it.
    CDbRequestSource *source = getRequestSource();
    const bool read = requestKinds().has(runningKind, DB_UNI::SDbRequestKind::OnlyReads);
    if (read && runningKind != DB_UNI::DbReq_validateDevice && runningKind != DB_UNI::DbReq_getDeviceDataForTx)
        return;
    if (source && requestKinds().has(runningKind, DB_UNI::SDbRequestKind::Groupable))
        source->writeKindFailed(runningKind, read);
}

void CCustomDbConnectionRoutine::runHeld(const DB_UNI::SDbRequstParams &request)
{
    if (tryRunHeld(request))
        return;
    // A write of its own in autocommit may have been stored before the reply was lost.
    DB_UNI::SDbRequstParams again = request;
    markMayHaveRun(again);
    returnToQueue({again});
}

void CCustomDbConnectionRoutine::runEachHeld(const QList<DB_UNI::SDbRequstParams> &requests)
{
    for (qsizetype i = 0; i < requests.size(); ++i) {
        if (tryRunHeld(requests.at(i)))
            continue;
        // The one lost and those behind it go back together: they run again in their order.
        QList<DB_UNI::SDbRequstParams> again = requests.mid(i);
        markMayHaveRun(again.first());
        returnToQueue(again);
        return;
    }
}

bool CCustomDbConnectionRoutine::tryRunHeld(const DB_UNI::SDbRequstParams &request)
{
    QList<SHeldAnswer> answers;
    QList<QPair<QString, int>> lines;
    answerHold = &answers;
    setLogHold(&lines);
    holdInvalidDb(true);
    runAlone(request);
    answerHold = nullptr;
    setLogHold(nullptr);
    const bool failed = invalidDbWasSeen();
    holdInvalidDb(false);
    // Lost with the connection, or (radio work) refused for the database's state rather than for
    // itself: unanswered, it runs again once the connection is back or writes succeed. A user's
    // request refused for the database's state is answered as failed at once.
    // A lookup answered from the copy meanwhile is done.
    if (failed && !answeredAside && requestKinds().has(request.reqType, DB_UNI::SDbRequestKind::RerunSafe) &&
        (writeFailureNoted() ? isGroupable(request) : !connectionAnswers())) {
        handlerDb().rollback();
        return false;
    }
    // Otherwise (part of its writes may be stored) it is answered as it ran, never run twice.
    for (const auto &line : std::as_const(lines))
        emit logMessage(line.first, line.second);
    deliverPaced(answers);
    if (failed && !writeFailureNoted())
        forwardInvalidDb();
    return true;
}

bool CCustomDbConnectionRoutine::connectionAnswers()
{
    QSqlQuery probe(handlerDb());
    return probe.exec(QStringLiteral("SELECT 1;"));
}

void CCustomDbConnectionRoutine::runAlone(const DB_UNI::SDbRequstParams &request)
{
    const DB_UNI::SDbRequestKind *kind = requestKinds().find(request.reqType);
    const bool counted = countsWrites;
    countsWrites = request.waited;
    runningKind = request.reqType;
    answeredAside = false;
    statementFailed = false;
    if (kind && kind->run)
        kind->run(*this, request);
    if (!statementFailed)
        kindsRanMask |= CDatabaseOutage::kindBit(request.reqType);
    countsWrites = counted;
    if (!kind || !kind->run)
        dbLog(1, QStringLiteral("Invalid value [%1]").arg(request.reqType));
}
