// The outage of one database, as every pool that uses it sees it (the radio side's, the logins'
// and each user session's). It alone holds the state and decides its moves; the pools tell it
// what their runs saw and follow the state it sets:
//
//   Healthy  --a write or read fails for the database's state-->            Failing (cause)
//   Failing  --a try stores writes that waited (of every write kind that
//              failed), the database is back, or a try finds nothing
//              waiting while it can be read-->                              Draining
//   Draining --a write or read fails for the database's state-->            Failing (no new line)
//   Draining --a write stored since, every kind that failed has run again,
//              no write waits in any pool's memory-->                       Healthy
//
// One line when it leaves Healthy, at most one a writeFailureSummaryMs while it fails, one when it
// is Healthy again. The pool that leads (the radio side's) keeps the figures of what waited, the
// retry timer and the lines. Any thread.
#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>

class CDbAbstractGroupConnectionHandler;

class CDatabaseOutage
{
public:
    enum class EState { Healthy, Failing, Draining };

    // The outage of the database `key` names (its connection settings), made on first use; it
    // lives as long as a pool holds it.
    static std::shared_ptr<CDatabaseOutage> of(const QString &key);
    static const char *stateName(EState state);

    // A pool joins before its first request and leaves before it stops; a pool that joins during
    // an outage follows it at once.
    void join(CDbAbstractGroupConnectionHandler *pool, bool leads);
    void leave(CDbAbstractGroupConnectionHandler *pool);
    // Whether `pool` leads the outage (or has it alone, its leader gone).
    bool leads(CDbAbstractGroupConnectionHandler *pool);
    EState state() const { return current.load(std::memory_order_relaxed); }

    // What a run of `pool` saw. It failed for the database's state (`cause` as the line names it).
    void failed(CDbAbstractGroupConnectionHandler *pool, const QString &cause);
    // The kind of a radio request that failed so (`read`: it only reads): the outage ends only once
    // that kind has run again, and it drains only once the write kinds that failed store again.
    void kindFailed(CDbAbstractGroupConnectionHandler *pool, int reqType, bool read);
    // Requests of the kinds in `mask` (bit = kind) ran to their end; cheap while none failed.
    void kindsRan(CDbAbstractGroupConnectionHandler *pool, quint64 mask);
    // An outage is open and waits for a request of this kind to run again; cheap.
    bool kindPending(int reqType) const
    {
        return (failedMask.load(std::memory_order_relaxed) & kindBit(reqType)) != 0 &&
               current.load(std::memory_order_relaxed) != EState::Healthy;
    }
    // Writes were stored; `waited`: some of them had waited in memory.
    void stored(CDbAbstractGroupConnectionHandler *pool, bool waited);
    // The leader's database can be read again, or no longer (its connections, its watch).
    void readable(CDbAbstractGroupConnectionHandler *pool, bool value);
    // The leader's retry timer made a try; `writesWait`: it had writes to try.
    void tried(CDbAbstractGroupConnectionHandler *pool, bool writesWait);
    // The leader's retry timer found the last try still waiting for a silent server.
    void tryStillWaits(CDbAbstractGroupConnectionHandler *pool);

    // The database's name in the lines, as the leader knows it.
    void setDatabaseName(const QString &name);
    QString databaseName();

    static constexpr quint64 kindBit(int reqType) { return reqType >= 0 && reqType < 64 ? quint64(1) << reqType : 0; }

private:
    // Under mutex.
    CDbAbstractGroupConnectionHandler *lead(CDbAbstractGroupConnectionHandler *pool) const
    {
        return leader ? leader : pool;
    }
    void enter(EState next, CDbAbstractGroupConnectionHandler *pool, bool begins);
    void endIfDone(CDbAbstractGroupConnectionHandler *pool);
    void stillFailing(CDbAbstractGroupConnectionHandler *pool);

    // Guards everything below and the pools: a pool is told things only under it, so it cannot
    // stop meanwhile. Taken by the pools' worker threads and the pools' own threads, before any
    // pool's queue lock, never under one.
    QMutex mutex;
    CDbAbstractGroupConnectionHandler *leader = nullptr;
    QList<CDbAbstractGroupConnectionHandler *> pools;
    QString name;
    std::atomic<EState> current{EState::Healthy};
    // The kinds that failed and have not run since (bit = kind), and the writes among them;
    // written under mutex.
    std::atomic<quint64> failedMask{0};
    quint64 failedWrites = 0;
    QString cause;
    bool locked = false;          // another session's lock is the cause
    bool unreadable = false;      // the leader's database cannot be read
    bool storedWhileDraining = false;
    qint64 tries = 0;             // made by the retry timer since the outage began
    qint64 failedTries = 0;
    bool tryPending = false;      // the last try has not shown yet whether it failed
};
