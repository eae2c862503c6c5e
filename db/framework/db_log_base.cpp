/*
 * Formats database log lines and carries each from the logging thread to the object it belongs to.
 * emitDbLog builds the line in the calling thread, so its time is that of the call, then appends
 * it to the hold list or emits logMessage, which the constructor's connection turns into a call of
 * the derived class's processLogMessage.
 */
#include "db/framework/db_log_base.h"

#include <QDateTime>
#include <QDebug>
#include <QThread>

namespace DB_UNI {

const QStringList dbLogLevelNames = {QStringLiteral("INFO"), QStringLiteral("WARN"), QStringLiteral("ERR"),
                                     QStringLiteral("DEBUG")};

QString dbLogLine(int criteria, const char *function, int line, const QString &text)
{
    const QString level = (criteria >= 0 && criteria < dbLogLevelNames.size())
                              ? dbLogLevelNames.at(criteria)
                              : QStringLiteral("UNCK");
    // The text goes in last so that a placeholder inside it is never expanded.
    return QStringLiteral("%1: [%2](%3:%4) - %5")
        .arg(level)
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("MM-dd hh:mm:ss.zzz")))
        .arg(QString::fromUtf8(function))
        .arg(line)
        .arg(text);
}

void dbDebugOutput(int criteria, const char *function, int line, const QString &text)
{
    qDebug() << "DEBUG-" << dbLogLine(criteria, function, line, text);
}

CCommonDbClass::CCommonDbClass(QObject *parent) : QObject(parent)
{
    // Direct in the object's own thread, queued from any other one.
    connect(this, &CCommonDbClass::logMessage, this,
            [this](const QString &msg, int criteria) { processLogMessage(msg, criteria); });
}

void CCommonDbClass::emitDbLog(int criteria, const char *function, int line, const QString &text)
{
    // Relaxed order is enough: the list is followed only in the object's own thread, which is also
    // the one that sets it. It has no lock, so a line from another thread is emitted even during a
    // hold.
    QList<QPair<QString, int>> *hold = logHold.load(std::memory_order_relaxed);
    if (hold && QThread::currentThread() == thread()) {
        hold->append({dbLogLine(criteria, function, line, text), criteria});
        return;
    }
    emit logMessage(dbLogLine(criteria, function, line, text), criteria);
}

}  // namespace DB_UNI
