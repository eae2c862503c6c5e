// One database's write outage as every pool that writes to it sees it (the radio side's, the
// logins' and each user session's): one outage, with one line when it begins, at most one a
// writeFailureSummaryMs while it lasts and one when it ends. The pool that leads (the radio
// side's) keeps the outage's figures, its retry timer and its lines; the others follow it: their
// writes wait or are refused while it lasts, and what they see (a failed try, a waited write
// stored) goes to the leader. Any thread.
#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include <memory>

class CDbAbstractGroupConnectionHandler;

class CSharedWriteOutage
{
public:
    // The outage of the database `key` names (its connection settings), made on first use; it
    // lives as long as a pool holds it.
    static std::shared_ptr<CSharedWriteOutage> of(const QString &key);

    // A pool joins before its first request and leaves before it stops; a pool that joins during
    // an outage follows it at once.
    void join(CDbAbstractGroupConnectionHandler *pool, bool leads);
    void leave(CDbAbstractGroupConnectionHandler *pool);
    // A run of `pool` saw writes fail for the database's state; a write of `pool` that waited was stored.
    void failing(CDbAbstractGroupConnectionHandler *pool, const QString &cause);
    void succeed(CDbAbstractGroupConnectionHandler *pool);
    // Whether `pool` leads the outage (or has it alone, its leader gone).
    bool leads(CDbAbstractGroupConnectionHandler *pool);
    // The kinds of writes that failed, kept by the leader for every pool: only a stored write of
    // one of them ends the outage.
    void kindFailed(CDbAbstractGroupConnectionHandler *pool, int reqType);
    bool endsOutage(CDbAbstractGroupConnectionHandler *pool, int reqType);
    // The database's name in the lines, as the leader knows it.
    void setDatabaseName(const QString &name);
    QString databaseName();
    // The leader's database can be read again, or no longer: the other pools follow.
    void unreadable(CDbAbstractGroupConnectionHandler *pool, bool value);

private:
    // Guards the pools: a pool is told things only under it, so it cannot stop meanwhile. Taken by
    // the pools' worker threads and the pools' own threads, before any pool's queue lock, never
    // under one.
    QMutex mutex;
    CDbAbstractGroupConnectionHandler *leader = nullptr;
    QList<CDbAbstractGroupConnectionHandler *> pools;
    QString name;
};
