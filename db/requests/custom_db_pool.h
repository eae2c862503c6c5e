// The server's worker pool: makes its workers as CCustomDbConnectionRoutine and checks
// requests with their verification. Lives in the thread that made it (the DB facade thread for
// the main request group, the main thread for a web group); makeRequest runs in any thread.
#pragma once

#include "db/framework/db_worker_pool.h"

class CCustomDbGroupConnectionHandler : public CDbAbstractGroupConnectionHandler
{
    Q_OBJECT
public:
    explicit CCustomDbGroupConnectionHandler(const DB_UNI::SDbGroupConnectionInfo &info);

    static CCustomDbGroupConnectionHandler *createHandler(const DB_UNI::SDbGroupConnectionInfo &info);
    // The outage's memory budget in bytes when positive (tests set one below a MiB), else the
    // setting's; before the pools are made.
    static qint64 writeBudgetBytes;

    // A device lookup (requests 18, 15) answered from the server's copy of the device (see
    // DB::CDeviceCopies), its waiting writes applied: posted queued as its handler answers. Any
    // thread, no lock of the pool held.
    bool answeredFromCopy(const DB_UNI::SDbRequstParams &request) override;
    // While the database cannot be read, a join's reads (requests 17, 19) are answered at once
    // with their default (failed) answer: the join goes unanswered and the device tries again,
    // rather than being answered past its window. True when it was so answered. Any thread.
    bool joinReadRefused(const DB_UNI::SDbRequstParams &request);
    // A join's read (17, 19) answered with its default answer, queued; false for another kind or a
    // receiver gone. Any thread.
    static bool answerJoinReadFailed(const DB_UNI::SDbRequstParams &request);

protected:
    // Each as the row of the request's kind says (CCustomDbConnectionRoutine::requestKinds()).
    // A device's requests by its EUI (and the address its session is looked up by), a gateway's by
    // its EUI; requests of no single device or gateway run alone.
    int requestLanes(const DB_UNI::SDbRequstParams &request, SDbLaneKey *keys) const override;
    // A data uplink by its address and counter, a join request by its DevEUI and DevNonce.
    quint64 uplinkKey(const DB_UNI::SDbRequstParams &request) const override;
    // A gateway check: its requester handles a known gateway with its last check instead.
    bool servedByDefault(const DB_UNI::SDbRequstParams &request) const override;
    // A link-quality sample.
    bool dispensable(const DB_UNI::SDbRequstParams &request) const override;
    // While writes fail: a kind that only reads runs between the tries; every other kind but the
    // maintenance waits in the backlog; a user's write (a kind that is not the radio side's,
    // not grouped) is refused at once.
    bool passesWaitingWrites(const DB_UNI::SDbRequstParams &request) const override;
    bool heldInBacklog(const DB_UNI::SDbRequstParams &request) const override;
    bool refusedWhileWritesFail(const DB_UNI::SDbRequstParams &request) const override;
    // Once the budget is full of what is never dropped: a join's session and a user's write.
    const char *refusedWhenFull(const DB_UNI::SDbRequstParams &request) const override;
    bool answeredOnceWaiting(const DB_UNI::SDbRequstParams &request) const override;
    // The backlog's kinds: a gateway's runtime values, latency and silence, a device's radio values
    // and downlink counter replace their older values; packet rows and link samples may be dropped.
    SDbReplaceKey replaceKey(const DB_UNI::SDbRequstParams &request) const override;
    void mergeReplaced(DB_UNI::SDbRequstParams &newer, const DB_UNI::SDbRequstParams &older) const override;
    const char *droppableKind(const DB_UNI::SDbRequstParams &request) const override;
    bool isUplinkRow(const DB_UNI::SDbRequstParams &request) const override;
    qint64 requestBytes(const DB_UNI::SDbRequstParams &request) const override;
    // The journal keeps a write as its arguments' bytes (write_journal_codec.h).
    bool journalBytes(const DB_UNI::SDbRequstParams &request, QByteArray &out) const override;
    bool fromJournal(QByteArrayView bytes, DB_UNI::SDbRequstParams &request) const override;
    // A device's downlink counter: one per device waits at most (a newer one replaces it), and its
    // loss would have a counter used twice, so a full budget never drops it.
    bool keptPastBudget(const DB_UNI::SDbRequstParams &request) const override;
    // The name in the kind's row.
    QString requestKindName(int reqType) const override;
    // The server's copy of each device (DB::CDeviceCopies) follows the radio side's writes the
    // pool takes, and forgets a device whose write it took is cancelled after all.
    void writeTaken(const DB_UNI::SDbRequstParams &request) override;
    void writeLost(const DB_UNI::SDbRequstParams &request) override;

protected slots:
    CDbAbstractConnectionRoutine *createConnectionObject(int aliveTimeout) override;
    bool verifRequestParams(const DB_UNI::SDbRequstParams &value, QString &errText) override;
    // The facade relays the pool's lines; the pool itself shows nothing.
    void processLogMessage(const QString &msg, int criteria) override;
};
