/*
 * Decides, under one mutex, which failed tries to reach a database get a log line. The failing
 * table holds times and counts per database for failed(), while the unreached set answers
 * anyUnreachable(); connected() clears the database from both. Callers must use the same key text
 * throughout, which retryLinesKey() builds.
 */
#include "db/framework/connect_retry_lines.h"

#include <QMutexLocker>

namespace DB_UNI {

qint64 CConnectRetryLines::intervalMs = 60000;

CConnectRetryLines &CConnectRetryLines::instance()
{
    static CConnectRetryLines lines;
    return lines;
}

QString CConnectRetryLines::failed(const QString &database, const QString &error, qint64 nowMs)
{
    const QString head = QStringLiteral("Unsuccess try to connect to DB! Error[") + error + QStringLiteral("]");
    QMutexLocker locker(&mutex);
    unreached.insert(database);
    auto it = failing.find(database);
    if (it == failing.end()) {
        SFailing &f = failing[database];
        f.firstMs = nowMs;
        f.lastLineMs = nowMs;
        f.tries = 1;
        return head;
    }
    ++it->tries;
    ++it->sinceLine;
    // With tries each second from 0 and the interval at 60000, those at 1000 to 59000 return an
    // empty string; the one at 60000 reports 60 s and 60 tries.
    if (nowMs - it->lastLineMs < intervalMs)
        return QString();
    const QString line = head + QStringLiteral(": still unreachable after %1 s, %2 tries failed since the last line; "
                                               "every connection tries again each second")
                                    .arg((nowMs - it->firstMs) / 1000)
                                    .arg(it->sinceLine);
    it->lastLineMs = nowMs;
    it->sinceLine = 0;
    return line;
}

QString retryLinesKey(const SDbConnectionSettings &settings)
{
    return QString::number(int(settings.type)) + QLatin1Char(' ') + settings.host + QLatin1Char(':') +
           QString::number(settings.port) + QLatin1Char('/') + settings.databaseName;
}

void CConnectRetryLines::connected(const QString &database)
{
    QMutexLocker locker(&mutex);
    failing.remove(database);
    unreached.remove(database);
}

void CConnectRetryLines::unreachable(const QString &database)
{
    QMutexLocker locker(&mutex);
    // Leaves failing untouched, so a later first call of failed() still returns its line at once.
    unreached.insert(database);
}

bool CConnectRetryLines::anyUnreachable() const
{
    QMutexLocker locker(&mutex);
    return !unreached.isEmpty();
}

}  // namespace DB_UNI
