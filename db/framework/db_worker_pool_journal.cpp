// The pool's writes that wait, kept in the write journal (write_journal.h) as well: each as it
// begins to wait, past the memory budget in the journal alone. What the last run left is stored
// first; the journal is emptied once nothing it holds waits any more.
#include "db/framework/db_worker_pool.h"

#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

qint64 steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The journal is synced this often, at least (a power cut loses at most this much).
constexpr int journalTickMs = 1000;

}  // namespace

bool CDbAbstractGroupConnectionHandler::useJournal(const QString &file, qint64 limitBytes,
                                                   const std::function<void(const DB_UNI::SDbRequstParams &)> &each)
{
    auto made = std::make_unique<CWriteJournal>(file, limitBytes);
    qint64 uplinks = 0;
    qint64 unreadableRecords = 0;
    const CWriteJournal::SFound found = made->open([&](quint64, QByteArrayView bytes) {
        DB_UNI::SDbRequstParams request;
        if (!fromJournal(bytes, request)) {
            ++unreadableRecords;
            return;
        }
        uplinks += isUplinkRow(request) ? 1 : 0;
        if (each)
            each(request);
    });
    if (!found.opened) {
        dbLog(2, QStringLiteral("The write journal (%1) cannot be used (%2): what waits for the database is kept "
                                "in memory only, and a stop loses it")
                     .arg(file, found.error));
        return false;
    }
    if (found.records > 0 || found.cutBytes > 0 || !found.stoppedInTime) {
        QString line = QStringLiteral("The write journal (%1) holds %2 writes of the last run (%3 uplinks among "
                                      "them): they are stored before what comes now, each once")
                           .arg(file)
                           .arg(found.records - unreadableRecords)
                           .arg(uplinks);
        if (!found.stoppedInTime)
            line += QStringLiteral("; the last run ended without its stop, so what it took in its last second may "
                                   "be missing");
        if (found.cutBytes > 0)
            line += QStringLiteral("; %1 bytes at its end were cut short as it ended and are lost").arg(found.cutBytes);
        if (unreadableRecords > 0)
            line += QStringLiteral("; %1 writes cannot be read and are lost").arg(unreadableRecords);
        dbLog(found.stoppedInTime && found.cutBytes == 0 && unreadableRecords == 0 ? 1 : 2, line);
    }
    {
        QMutexLocker queueLocker(&queueMutex);
        journal = std::move(made);
        backlog.setDropSlack(backlog.budget() / 4);
        spilledUplinks = uplinks;
        journalSpill.store(journal->spilledCount() > 0);
        refillFromJournal();
        syncBacklogActive();
    }
    QMetaObject::invokeMethod(this, [this]() {
        if (!journalTimer) {
            journalTimer = new QTimer(this);
            connect(journalTimer, &QTimer::timeout, this, &CDbAbstractGroupConnectionHandler::onJournalTick);
            journalTimer->start(journalTickMs);
        }
        onRequestEnqueued();
    }, Qt::QueuedConnection);
    return true;
}

bool CDbAbstractGroupConnectionHandler::journalWrite(DB_UNI::SDbRequstParams &request, bool spill)
{
    if (!journal)
        return false;
    if (request.journaled == journalGeneration)
        return true;
    // A user's write is answered when it runs, or refused: never stored unseen after a restart.
    if (refusedWhileWritesFail(request))
        return false;
    thread_local QByteArray bytes;
    bytes.clear();
    CWriteJournal::EResult result = CWriteJournal::EResult::Failed;
    QString why;
    if (!journalBytes(request, bytes)) {
        why = QStringLiteral("a write of kind %1 it cannot keep").arg(request.reqType);
    } else {
        result = journal->append(journal->keyBase() + request.id, bytes, spill);
        if (result == CWriteJournal::EResult::Full)
            why = QStringLiteral("its limit of %1 MiB is reached").arg(journal->limit() >> 20);
        else if (result == CWriteJournal::EResult::Failed)
            why = journal->lastError();
    }
    if (result == CWriteJournal::EResult::Kept) {
        request.journaled = journalGeneration;
        if (journalRefused > 0) {
            backlog.setDropSlack(backlog.budget() / 4);
            dbLog(1, QStringLiteral("The write journal (%1) takes writes again: %2 writes (%3 uplinks among them) "
                                    "began to wait in memory only meanwhile")
                         .arg(journal->filePath())
                         .arg(journalRefused)
                         .arg(journalRefusedUplinks));
            journalRefused = 0;
            journalRefusedUplinks = 0;
        }
        return true;
    }
    // Memory alone holds what waits now: within its budget, as without a journal.
    backlog.setDropSlack(0);
    if (journalRefused++ == 0)
        dbLog(2, QStringLiteral("The write journal (%1) takes no more writes (%2): what waits for the database is "
                                "kept in memory only, within its budget, and a stop or a crash loses it")
                     .arg(journal->filePath(), why));
    journalRefusedUplinks += isUplinkRow(request) ? 1 : 0;
    ++journalRefusedTotal;
    return false;
}

void CDbAbstractGroupConnectionHandler::refillFromJournal()
{
    if (!journal)
        return;
    // Back to memory once it has half its budget free, up to three quarters of it: the writes
    // that come meanwhile go to the journal's end, so their order stays.
    const qint64 budget = backlog.budget();
    if (journal->spilledCount() > 0 && backlog.bytesUsed() <= budget / 2) {
        const qint64 now = dbSteadyMs();
        quint64 key = 0;
        QByteArray bytes;
        while (backlog.bytesUsed() < budget - budget / 4 && journal->takeSpilled(key, bytes)) {
            DB_UNI::SDbRequstParams request;
            if (!fromJournal(bytes, request)) {
                ++lostBeforeRequests;
                dbLog(2, QStringLiteral("A write of the write journal (%1) cannot be read and is lost")
                             .arg(journal->filePath()));
                continue;
            }
            request.id = DB_UNI::SDbRequstParams::newId();
            request.journaled = journalGeneration;
            // The last run may have stored it before it ended.
            request.mayHaveRun = key < journal->keyBase();
            spilledUplinks -= isUplinkRow(request) ? 1 : 0;
            SWaiting w = makeWaiting(request, nextSeq++);
            w.atMs = now;
            backlog.append(backlogEntry(std::move(w)), false);
        }
    }
    journalSpill.store(journal->spilledCount() > 0);
    if (!journalSpill.load())
        spilledUplinks = 0;
}

qint64 CDbAbstractGroupConnectionHandler::journalSpilled()
{
    QMutexLocker queueLocker(&queueMutex);
    return journal ? journal->spilledCount() : 0;
}

qint64 CDbAbstractGroupConnectionHandler::journalSize()
{
    QMutexLocker queueLocker(&queueMutex);
    return journal ? journal->sizeBytes() : 0;
}

void CDbAbstractGroupConnectionHandler::onJournalTick()
{
    if (!journal)
        return;
    // Outside the queue's lock: a slow disk holds no request back.
    journal->sync();
    QMutexLocker queueLocker(&queueMutex);
    if (journal->recordCount() == 0) {
        journalQuietUs = 0;
        return;
    }
    // Writes that come meanwhile go to the journal too, but they need not wait for its end.
    const bool quiet = !writeOutage.load() && backlog.isEmpty() && !journalSpill.load() &&
                       std::none_of(followUps.cbegin(), followUps.cend(),
                                    [](const SWaiting &w) { return w.write && w.request.waited; });
    if (!quiet) {
        journalQuietUs = 0;
        return;
    }
    const qint64 now = steadyMicros();
    if (journalQuietUs == 0) {
        journalQuietUs = now;
        return;
    }
    // A run that began before then may still hold a journaled write, and hand it back.
    for (auto it = running.cbegin(); it != running.cend(); ++it)
        if (it->sinceUs <= journalQuietUs)
            return;
    journal->reset();
    ++journalGeneration;
    journalQuietUs = 0;
}
