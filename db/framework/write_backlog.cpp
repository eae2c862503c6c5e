/*
 * Keeps writes in memory, ordered by sequence number, while the database refuses them, and words
 * the log lines about it. A write enters through append, or through prepend when it is put back,
 * and leaves through takeHead, takeIf, a newer value of its key or the memory budget. insert and
 * remove keep the lane, key and droppable indexes and the byte counts in step with the entries.
 * Counters run from outageBegins on and feed the lines. No lock is taken here, so the caller must
 * serialize access.
 */
#include "db/framework/write_backlog.h"

#include <QStringList>
#include <QVariant>

namespace {

// What one heap block costs beyond what it holds (the allocator's header and rounding).
constexpr qint64 blockOverhead = 32;
// A Qt container's shared header.
constexpr qint64 containerHeader = 32;

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / double(1 << 20), 'f', 1);
}

// Whole tenths, cut rather than rounded: 1299 ms gives 12 tenths, "1.2".
QString seconds(qint64 ms)
{
    return QString::number(double(ms / 100) / 10.0, 'f', 1);
}

}  // namespace

qint64 CWriteBacklogKinds::requestBytes(const DB_UNI::SDbRequstParams &request) const
{
    return CWriteBacklog::estimateBytes(request);
}

// An estimate of the heap a value holds beyond the QVariant itself; lists are followed
// recursively. A QString of 4 characters counts 32 + 32 + 8 = 72 bytes, at two bytes a character.
qint64 CWriteBacklog::variantBytes(const QVariant &value)
{
    const QMetaType type = value.metaType();
    switch (type.id()) {
    case QMetaType::UnknownType:
        return 0;
    case QMetaType::QString:
        return blockOverhead + containerHeader + 2 * value.toString().size();
    case QMetaType::QByteArray:
        return blockOverhead + containerHeader + value.toByteArray().size();
    case QMetaType::QStringList: {
        qint64 bytes = blockOverhead + containerHeader;
        for (const QString &text : value.toStringList())
            bytes += qint64(sizeof(QString)) + blockOverhead + containerHeader + 2 * text.size();
        return bytes;
    }
    case QMetaType::QVariantList: {
        qint64 bytes = blockOverhead + containerHeader;
        for (const QVariant &item : value.toList())
            bytes += qint64(sizeof(QVariant)) + variantBytes(item);
        return bytes;
    }
    // Small values sit inside the QVariant and cost nothing more. On a 64-bit build, where a
    // QVariant takes 32 bytes, up to 24 bytes count as 0, and a record of 40 bytes counts 32 + 40
    // = 72.
    default:
        // A record lives in a block of its own; what its members hold elsewhere the user of the
        // backlog adds (CWriteBacklogKinds::requestBytes).
        return type.sizeOf() > qsizetype(sizeof(QVariant) - sizeof(void *)) ? blockOverhead + type.sizeOf() : 0;
    }
}

qint64 CWriteBacklog::estimateBytes(const DB_UNI::SDbRequstParams &request)
{
    // The entry in its map node, its places in the lane and replacement indexes, the method's
    // text and the two argument lists.
    qint64 bytes = qint64(sizeof(SEntry)) + 4 * blockOverhead + 2 * 48 + blockOverhead + containerHeader +
                   2 * request.method.size();
    for (const QVariantList *list : {&request.args, &request.extraArgs}) {
        // An empty Qt list allocates nothing.
        if (list->isEmpty())
            continue;
        bytes += blockOverhead + containerHeader;
        for (const QVariant &v : *list)
            bytes += qint64(sizeof(QVariant)) + variantBytes(v);
    }
    return bytes;
}

// Expects an entry that describe has filled in and a seq that is not waiting yet: emplace would
// keep the old entry while the counts below had already grown. The replacement key is not
// registered here; append and prepend do that.
void CWriteBacklog::insert(SEntry &&entry)
{
    const qint64 seq = entry.seq;
    for (int i = 0; i < entry.laneCount; ++i)
        byLane[entry.lanes[i]].insert(seq);
    if (entry.droppable)
        droppableSeqs.insert(seq);
    if (entry.uplinkRow)
        ++waitingUplinkRows;
    usedBytes += entry.bytes;
    if (!entry.droppable)
        keptBytes += entry.bytes;
    entries.emplace(seq, std::move(entry));
}

// Undoes insert and also gives up the replacement key. It subtracts the bytes stored in the entry,
// so whoever changes those while the entry waits must correct usedBytes and keptBytes too.
void CWriteBacklog::remove(std::map<qint64, SEntry>::iterator it)
{
    const SEntry &entry = it->second;
    for (int i = 0; i < entry.laneCount; ++i) {
        // A lane that has become empty is erased, so an entry naming the same lane twice may not
        // find it the second time.
        auto lane = byLane.find(entry.lanes[i]);
        if (lane == byLane.end())
            continue;
        lane->erase(entry.seq);
        if (lane->empty())
            byLane.erase(lane);
    }
    if (entry.key.kind != 0) {
        const auto key = byKey.constFind(entry.key);
        // The key may have passed to another entry; only the entry it points to may erase it.
        if (key != byKey.constEnd() && key.value() == entry.seq)
            byKey.erase(key);
    }
    if (entry.droppable)
        droppableSeqs.erase(entry.seq);
    if (entry.uplinkRow)
        --waitingUplinkRows;
    usedBytes -= entry.bytes;
    if (!entry.droppable)
        keptBytes -= entry.bytes;
    // Last, because `entry` refers into the node that is freed here.
    entries.erase(it);
}

// Must run before insert, which relies on these fields. `droppable` serves both as the flag and as
// the kind's name in the counts. `fresh` is for a write that has not been counted yet; waited then
// includes writes that are later replaced or dropped.
void CWriteBacklog::describe(SEntry &entry, bool fresh)
{
    entry.bytes = kinds.requestBytes(entry.request);
    entry.key = kinds.replaceKey(entry.request);
    entry.droppable = kinds.droppableKind(entry.request);
    entry.uplinkRow = kinds.isUplinkRow(entry.request);
    if (fresh)
        ++waited;
}

void CWriteBacklog::append(SEntry entry, bool fresh)
{
    describe(entry, fresh);
    bool replacing = false;
    if (entry.key.kind != 0) {
        const auto older = byKey.constFind(entry.key);
        if (older != byKey.constEnd()) {
            const auto it = entries.find(older.value());
            // Only an older write gives way. With seq 5 waiting and seq 9 arriving under the same
            // key, 5 is merged into 9 and removed, and 9 waits at its own, later place.
            if (it != entries.end() && it->second.seq < entry.seq) {
                kinds.mergeReplaced(entry.request, it->second.request);
                // The merge may have changed the request, so its size is taken again before it is
                // counted.
                entry.bytes = kinds.requestBytes(entry.request);
                remove(it);
                ++replaced;
                // A replacement is let in even when the budget is full, as its older value has
                // just made room.
                replacing = true;
            }
        }
    }
    // Past a budget full of what is never dropped by age, a new one of those (its user refuses at
    // the door what it can) is dropped as it comes.
    if (!replacing && !entry.droppable && full() && !kinds.keptPastBudget(entry.request)) {
        // Returns before the key is registered, so byKey never points to a write that was not
        // kept.
        ++dropped[kinds.keptKindName(entry.request)];
        return;
    }
    if (entry.key.kind != 0)
        byKey.insert(entry.key, entry.seq);
    insert(std::move(entry));
    // May drop the write just added, if it is the only droppable one among several waiting.
    keepBudget();
}

// Puts writes back under the seq they already have; the map's order returns them to their old
// places. Unlike append, it turns none away at the door for a full budget, and the budget is
// applied once, after the whole list.
void CWriteBacklog::prepend(QList<SEntry> list, bool fresh)
{
    for (SEntry &entry : list) {
        describe(entry, fresh);
        if (entry.key.kind != 0) {
            // A newer value of its key waits already: it stands for this one too.
            const auto newer = byKey.constFind(entry.key);
            if (newer != byKey.constEnd()) {
                const auto it = entries.find(newer.value());
                if (it != entries.end() && it->second.seq > entry.seq) {
                    // The reverse of append: the write being put back is folded into the newer one
                    // that arrived while it was out, and does not wait again.
                    kinds.mergeReplaced(it->second.request, entry.request);
                    const qint64 before = it->second.bytes;
                    it->second.bytes = kinds.requestBytes(it->second.request);
                    // Keeps the totals equal to what remove will later subtract: an entry growing
                    // from 300 to 340 bytes adds 40.
                    usedBytes += it->second.bytes - before;
                    if (!it->second.droppable)
                        keptBytes += it->second.bytes - before;
                    ++replaced;
                    continue;
                }
            }
            byKey.insert(entry.key, entry.seq);
        }
        insert(std::move(entry));
    }
    keepBudget();
}

void CWriteBacklog::keepBudget()
{
    // The oldest droppable writes go first; the last write waiting always stays.
    while (usedBytes > budgetBytes + slackBytes && entries.size() > 1 && !droppableSeqs.empty()) {
        // Dropping stops as soon as the slack covers the excess: with a budget of 100, a slack of
        // 10 and 125 used, dropping a write of 20 leaves 105 and ends the loop.
        const auto it = entries.find(*droppableSeqs.begin());
        if (it == entries.end()) {
            // Without this erase, a seq that has no entry would be found again on each pass and
            // the loop would not end.
            droppableSeqs.erase(droppableSeqs.begin());
            continue;
        }
        // Counted first, since remove destroys the entry that holds the name.
        ++dropped[QString::fromLatin1(it->second.droppable)];
        remove(it);
    }
}

// Takes the lowest seqs, or everything when fewer wait. Writes taken out no longer count against
// the budget or hold their key, so a caller whose try fails has to hand them to prepend.
QList<CWriteBacklog::SEntry> CWriteBacklog::takeHead(qsizetype count)
{
    QList<SEntry> out;
    out.reserve(qMin(count, size()));
    while (out.size() < count && !entries.empty()) {
        const auto it = entries.begin();
        out.append(it->second);
        remove(it);
    }
    return out;
}

QList<CWriteBacklog::SEntry> CWriteBacklog::takeIf(bool (*pick)(const SEntry &, const void *), const void *context)
{
    QList<SEntry> out;
    for (auto it = entries.begin(); it != entries.end();) {
        // Fetched before remove, which invalidates only the iterator it erases.
        const auto next = std::next(it);
        if (pick(it->second, context)) {
            out.append(it->second);
            remove(it);
        }
        it = next;
    }
    return out;
}

// Adds copies to what `out` already holds; the writes themselves go on waiting.
void CWriteBacklog::appendWritesOf(const SDbLaneKey &lane, QList<DB_UNI::SDbRequstParams> &out) const
{
    const auto seqs = byLane.constFind(lane);
    if (seqs == byLane.constEnd())
        return;
    for (const qint64 seq : *seqs) {
        const auto it = entries.find(seq);
        if (it != entries.end())
            out.append(it->second.request);
    }
}

// Empties the backlog but leaves the outage's counters, so later lines still report what was
// dropped, replaced or refused.
void CWriteBacklog::clear()
{
    entries.clear();
    byLane.clear();
    byKey.clear();
    droppableSeqs.clear();
    usedBytes = 0;
    keptBytes = 0;
    waitingUplinkRows = 0;
}

void CWriteBacklog::outageBegins(qint64 nowMs)
{
    sinceMs = nowMs;
    // Starts the period as well, so the first stillFailingLine comes a full period after the
    // outage began.
    summaryMs = nowMs;
    // What still waits from an earlier outage waits in this one.
    waited = size();
    replaced = 0;
    refusedWrites = 0;
    dropped.clear();
    // The reported figures must be reset together with their totals; otherwise the next difference
    // would come out negative.
    droppedReported.clear();
    refusedReported = 0;
    refusedForBudget.clear();
    refusedForBudgetReported.clear();
    droppedAtBound.clear();
    droppedAtBoundReported.clear();
}

qint64 CWriteBacklog::droppedCount() const
{
    qint64 total = 0;
    for (const qint64 n : dropped)
        total += n;
    for (const qint64 n : droppedAtBound)
        total += n;
    return total;
}

QString CWriteBacklog::usedText() const
{
    return QStringLiteral("%1 of %2 MiB used").arg(mebibytes(usedBytes), mebibytes(budgetBytes));
}

// Returns what was added since the last call and moves the mark forward: a total of 7 with 5
// reported gives 2, and an immediate second call gives 0. Call it only when the line will be
// written.
QMap<QString, qint64> CWriteBacklog::sinceReported(const QMap<QString, qint64> &all, QMap<QString, qint64> &reported)
{
    QMap<QString, qint64> since;
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        since[it.key()] = it.value() - reported.value(it.key());
    reported = all;
    return since;
}

// Leaves out kinds with a count of zero, so an empty text means there is nothing to report;
// callers test for that.
QString CWriteBacklog::countsText(const QMap<QString, qint64> &byKind)
{
    QStringList kinds;
    for (auto it = byKind.cbegin(); it != byKind.cend(); ++it)
        if (it.value() > 0)
            kinds << it.key() + QLatin1Char(' ') + QString::number(it.value());
    return kinds.join(QStringLiteral(", "));
}

QString CWriteBacklog::triesText(qint64 tries)
{
    return QString::number(tries) + (tries == 1 ? QStringLiteral(" try") : QStringLiteral(" tries"));
}

QString CWriteBacklog::failingLine(const QString &cause, int retryMs, bool silent) const
{
    // The room left is held at 0 because the slack lets usedBytes exceed the budget.
    const QString line = QStringLiteral("Writes to the database fail: %1. %2 writes wait in memory (%3, %4 MiB left); ")
                             .arg(cause)
                             .arg(size())
                             .arg(usedText(), mebibytes(qMax<qint64>(0, budgetBytes - usedBytes)));
    if (silent)
        return line + QStringLiteral("they are tried again once it answers");
    return line + QStringLiteral("they are tried again every %1 s").arg(double(retryMs) / 1000.0);
}

QString CWriteBacklog::stillFailingLine(const QString &cause, qint64 nowMs, qint64 periodMs, qint64 tries)
{
    // An empty text tells the caller to write no line. It returns before any figure is marked as
    // reported, so nothing is lost from the next line.
    if (nowMs - summaryMs < periodMs)
        return QString();
    summaryMs = nowMs;
    const QString droppedNow = countsText(sinceReported(dropped, droppedReported));
    const QString atBoundNow = countsText(sinceReported(droppedAtBound, droppedAtBoundReported));
    const QString refusedForBudgetNow = countsText(sinceReported(refusedForBudget, refusedForBudgetReported));
    const qint64 refusedNow = refusedWrites - refusedReported;
    refusedReported = refusedWrites;
    QString line = QStringLiteral("Writes to the database still fail after %1 s (%2): %3 writes wait in "
                                  "memory (%4, %5 uplink rows among them); ")
                       .arg(seconds(nowMs - sinceMs), triesText(tries))
                       .arg(size())
                       .arg(usedText())
                       .arg(waitingUplinkRows);
    if (!droppedNow.isEmpty())
        line += QStringLiteral("dropped since the last line as the memory budget was reached: ") + droppedNow;
    if (!atBoundNow.isEmpty())
        line += (droppedNow.isEmpty() ? QString() : QStringLiteral("; ")) +
                QStringLiteral("dropped since the last line at the queue's bound: ") + atBoundNow;
    if (droppedNow.isEmpty() && atBoundNow.isEmpty())
        line += QStringLiteral("nothing dropped since the last line");
    if (refusedNow > 0)
        line += QStringLiteral("; %1 users' writes refused").arg(refusedNow);
    if (!refusedForBudgetNow.isEmpty())
        line += QStringLiteral("; refused since the last line as the memory budget is full: ") + refusedForBudgetNow;
    return line + QStringLiteral("; ") + cause;
}

QString CWriteBacklog::succeedLine(qint64 nowMs, qint64 failedTries) const
{
    // The total covers both reasons for a drop, and the texts below split it: 2 by budget and 3 at
    // the bound read as "5 dropped as the memory budget was reached (a 2) and at the queue's bound
    // (b 3)".
    const qint64 droppedAll = droppedCount();
    QString line = QStringLiteral("Writes to the database succeed again after %1 s (%2 failed): %3 writes "
                                  "waited in memory, %4 of them replaced by newer values, %5 dropped")
                       .arg(seconds(nowMs - sinceMs), triesText(failedTries))
                       .arg(waited)
                       .arg(replaced)
                       .arg(droppedAll);
    const QString byBudget = countsText(dropped);
    const QString atBound = countsText(droppedAtBound);
    if (!byBudget.isEmpty())
        line += QStringLiteral(" as the memory budget was reached (%1)").arg(byBudget);
    if (!atBound.isEmpty())
        line += QStringLiteral("%1 at the queue's bound (%2)")
                    .arg(byBudget.isEmpty() ? QString() : QStringLiteral(" and"), atBound);
    if (refusedWrites > 0)
        line += QStringLiteral(", %1 users' writes refused").arg(refusedWrites);
    const QString refusedForBudgetAll = countsText(refusedForBudget);
    if (!refusedForBudgetAll.isEmpty())
        line += QStringLiteral(", refused as the memory budget was full: ") + refusedForBudgetAll;
    // Said once nothing waits any more: every other write that waited has run.
    return line + QStringLiteral("; the others are stored");
}

QString CWriteBacklog::stopLine(qint64 requests, qint64 uplinks)
{
    return QStringLiteral("Stopping while writes to the database wait: %1 requests could not be stored (%2 uplinks "
                          "among them)")
        .arg(requests)
        .arg(uplinks);
}
