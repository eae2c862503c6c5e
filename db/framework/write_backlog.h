// The writes that wait in memory while the database takes none (a full disk, another program's
// lock), and until all of them have run again: outside the pool's bounded queue, in their order,
// within a memory budget. A newer value of the same thing replaces the older one; past the budget
// the oldest writes whose loss leaves counters and queues consistent are dropped (counted by kind).
// Once the writes never dropped fill the budget, its user refuses new work that would add more
// (see full()) and a new one of them that still comes is dropped, counted under its kind's name
// (unless its kinds keep it past the budget, see keptPastBudget).
// It also keeps the outage's figures and words its lines. Not locked itself: its pool guards it
// with its queue's lock.
#pragma once

#include "db/framework/db_request.h"
#include "db/framework/lane_key.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <map>
#include <set>

// What replaces what: writes with the same key (a kind and what it is about) write the same
// columns, the newer all of those the older wrote (see CWriteBacklogKinds::mergeReplaced).
struct SDbReplaceKey
{
    quint32 kind = 0;  // 0: nothing replaces the write
    quint64 value = 0;
    quint64 with = 0;  // a second part, for writes keyed by a pair
    bool operator==(const SDbReplaceKey &o) const { return kind == o.kind && value == o.value && with == o.with; }
};
inline size_t qHash(const SDbReplaceKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.kind, key.value, key.with);
}

// What the backlog's user tells about a request kind; any thread, constant data only.
class CWriteBacklogKinds
{
public:
    virtual ~CWriteBacklogKinds() = default;
    // The key of the writes a newer one replaces; kind 0 for none.
    virtual SDbReplaceKey replaceKey(const DB_UNI::SDbRequstParams &) const { return {}; }
    // `newer` takes the place of `older` (same key): it takes from it what it does not carry
    // itself, so that running it alone stores what running both in order would.
    virtual void mergeReplaced(DB_UNI::SDbRequstParams &, const DB_UNI::SDbRequstParams &) const {}
    // The name the write is counted under when the budget drops it; null when it is never dropped.
    virtual const char *droppableKind(const DB_UNI::SDbRequstParams &) const { return nullptr; }
    // A write that is never dropped, not even as it comes past a full budget (it replaces its
    // older value, so few of it wait at most).
    virtual bool keptPastBudget(const DB_UNI::SDbRequstParams &) const { return false; }
    // The name a write that is never dropped by age is counted under when the budget, full of
    // such writes, drops it as it comes.
    virtual QString keptKindName(const DB_UNI::SDbRequstParams &request) const
    {
        return QString::number(request.reqType);
    }
    // The row of an uplink (what a stop while it waits costs).
    virtual bool isUplinkRow(const DB_UNI::SDbRequstParams &) const { return false; }
    // The bytes that keep the write in the journal (appended to `out`); false for a request it
    // cannot keep, and the bytes back as a request (no receiver).
    virtual bool journalBytes(const DB_UNI::SDbRequstParams &, QByteArray &) const { return false; }
    virtual bool fromJournal(QByteArrayView, DB_UNI::SDbRequstParams &) const { return false; }
    // The memory the waiting request takes, about (see CWriteBacklog::estimateBytes).
    virtual qint64 requestBytes(const DB_UNI::SDbRequstParams &request) const;
};

class CWriteBacklog
{
public:
    struct SEntry
    {
        DB_UNI::SDbRequstParams request;
        qint64 seq = 0;    // its place: lower runs first
        qint64 atMs = 0;   // when it came (steady clock)
        int laneCount = -1;
        SDbLaneKey lanes[2];
        // Filled by the backlog.
        qint64 bytes = 0;
        SDbReplaceKey key;
        const char *droppable = nullptr;
        bool uplinkRow = false;
    };

    explicit CWriteBacklog(const CWriteBacklogKinds &kinds) : kinds(kinds) {}

    // The memory budget of what waits (bytes); at least one entry is always kept.
    void setBudget(qint64 bytes) { budgetBytes = qMax<qint64>(0, bytes); }
    qint64 budget() const { return budgetBytes; }
    // Writes handed back may pass the budget by this much before any is dropped: with a journal
    // the newest wait there, and only those handed back come above the budget.
    void setDropSlack(qint64 bytes) { slackBytes = qMax<qint64>(0, bytes); }

    // A write that came now, behind everything (replacing an older value of its key, dropping
    // past the budget). `fresh`: it has not waited before (counted as waiting).
    void append(SEntry entry, bool fresh = true);
    // The writes never dropped by age fill the budget: new work that would add more is refused.
    bool full() const { return keptBytes >= budgetBytes; }
    // Writes handed back, before everything, in their order (their seq below the head's).
    void prepend(QList<SEntry> entries, bool fresh = false);
    // Writes that begin to wait outside append (see prepend).
    void countWaited(qint64 count) { waited += count; }
    // Up to `count` writes from the head, in their order.
    QList<SEntry> takeHead(qsizetype count);
    // Takes out (in their order) the writes `pick` chooses.
    QList<SEntry> takeIf(bool (*pick)(const SEntry &, const void *), const void *context);

    bool isEmpty() const { return entries.empty(); }
    // The write of `seq` waits here.
    bool holds(qint64 seq) const { return entries.count(seq) != 0; }
    qsizetype size() const { return qsizetype(entries.size()); }
    qint64 bytesUsed() const { return usedBytes; }
    int uplinkRows() const { return waitingUplinkRows; }
    // A write of `lane` waits here.
    bool hasLane(const SDbLaneKey &lane) const { return byLane.contains(lane); }
    // The writes of `lane` that wait, oldest first, appended to `out`.
    void appendWritesOf(const SDbLaneKey &lane, QList<DB_UNI::SDbRequstParams> &out) const;
    void clear();

    // The outage's figures: it begins, a try fails, a user's write is refused, it ends.
    void outageBegins(qint64 nowMs);
    void countRefused() { ++refusedWrites; }
    // New work refused at the door while the budget is full (see full()), by the name of its kind.
    void countRefusedForBudget(const QString &kind) { ++refusedForBudget[kind]; }
    // A write of `kind` the queue's bound cancelled after a try had taken it from here.
    void countDroppedAtBound(const QString &kind) { ++droppedAtBound[kind]; }
    qint64 outageStartMs() const { return sinceMs; }
    // Since the outage began.
    qint64 waitedCount() const { return waited; }
    qint64 replacedCount() const { return replaced; }
    qint64 refusedCount() const { return refusedWrites; }
    const QMap<QString, qint64> &refusedForBudgetByKind() const { return refusedForBudget; }
    qint64 keptBytesUsed() const { return keptBytes; }
    qint64 droppedCount() const;
    // As the budget dropped them, and as the queue's bound did.
    const QMap<QString, qint64> &droppedByKind() const { return dropped; }
    const QMap<QString, qint64> &droppedAtBoundByKind() const { return droppedAtBound; }

    // The lines. The first when writes begin to fail; the one at most once per `periodMs` while
    // they do (empty when it is not due); the one when they succeed again; the one at a stop.
    // `silent`: the server does not answer, so the try under way waits for it. The tries are
    // counted by the outage's owner.
    QString failingLine(const QString &cause, int retryMs, bool silent) const;
    QString stillFailingLine(const QString &cause, qint64 nowMs, qint64 periodMs, qint64 tries);
    QString succeedLine(qint64 nowMs, qint64 failedTries) const;
    // "1 try", "2 tries".
    static QString triesText(qint64 tries);
    static QString stopLine(qint64 requests, qint64 uplinks);

    // A request's memory while it waits: a fixed share for its record and the entry, and what its
    // arguments hold (texts, bytes, lists; a record by its size).
    static qint64 estimateBytes(const DB_UNI::SDbRequstParams &request);
    static qint64 variantBytes(const QVariant &value);

private:
    void insert(SEntry &&entry);
    void remove(std::map<qint64, SEntry>::iterator it);
    void keepBudget();
    // What the server's hooks say of a new entry: its size, key, drop kind; counted as waiting when fresh.
    void describe(SEntry &entry, bool fresh);
    QString usedText() const;
    static QString countsText(const QMap<QString, qint64> &byKind);
    // The counts of `all` not yet said (as `reported` holds them); `reported` takes `all`.
    static QMap<QString, qint64> sinceReported(const QMap<QString, qint64> &all, QMap<QString, qint64> &reported);

    const CWriteBacklogKinds &kinds;
    qint64 budgetBytes = 64ll << 20;
    qint64 slackBytes = 0;
    std::map<qint64, SEntry> entries;  // by seq
    QHash<SDbLaneKey, std::set<qint64>> byLane;
    QHash<SDbReplaceKey, qint64> byKey;  // the newest of each key
    std::set<qint64> droppableSeqs;
    qint64 usedBytes = 0;
    qint64 keptBytes = 0;  // of usedBytes, the writes never dropped by age
    int waitingUplinkRows = 0;

    qint64 sinceMs = 0;
    qint64 summaryMs = 0;  // the last line about the outage
    qint64 waited = 0;
    qint64 replaced = 0;
    qint64 refusedWrites = 0;
    QMap<QString, qint64> dropped;          // since the outage began
    QMap<QString, qint64> droppedReported;  // as the last line said
    qint64 refusedReported = 0;
    QMap<QString, qint64> droppedAtBound;            // since the outage began
    QMap<QString, qint64> droppedAtBoundReported;    // as the last line said
    QMap<QString, qint64> refusedForBudget;          // since the outage began
    QMap<QString, qint64> refusedForBudgetReported;  // as the last line said
};
