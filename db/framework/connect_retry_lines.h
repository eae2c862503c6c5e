// The lines of the tries to reach a database that cannot be reached. Every connection to it tries
// again each second (a pool's workers, the preparation), so each saying so would be hundreds of
// lines a minute: the first failure is said at once, then one line a minute while it lasts, for
// all connections to that database together. One per process; any thread.
#pragma once

#include "db/framework/db_types.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

namespace DB_UNI {

class CConnectRetryLines
{
public:
    static CConnectRetryLines &instance();

    // A try to reach `database` (any text naming it: driver, host, port and name) failed with
    // `error` at `nowMs` (steady clock): the line to write, or an empty one when none is due.
    QString failed(const QString &database, const QString &error, qint64 nowMs);
    // A connection to `database` opened: its next failure is said at once again.
    void connected(const QString &database);
    // A try to reach `database` failed, told in a line of its own.
    void unreachable(const QString &database);
    // Some database could not be reached at its last try and has not been reached since: the
    // start need not wait for its answers.
    bool anyUnreachable() const;

    // How long the tries go on between two lines (60 s; tests shorten it).
    static qint64 intervalMs;

private:
    struct SFailing
    {
        qint64 firstMs = 0;
        qint64 lastLineMs = 0;
        qint64 tries = 0;       // failed tries since the first
        qint64 sinceLine = 0;   // of them, since the last line
    };
    mutable QMutex mutex;
    QHash<QString, SFailing> failing;
    QSet<QString> unreached;
};

// The name a database's retry lines go by: its type, host, port and name.
QString retryLinesKey(const SDbConnectionSettings &settings);

}  // namespace DB_UNI
