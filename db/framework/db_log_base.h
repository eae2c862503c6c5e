// Common base of every object of the database layer: the three report signals and the hook
// through which each concrete class handles its own database log lines. Lives in whatever
// thread its derived object lives in; dbLog may be called from any thread.
#pragma once

#include <QObject>
#include <QString>
#include <QList>
#include <QPair>
#include <QStringList>

#include <atomic>

namespace DB_UNI {

// Level names by criteria number (0 INFO, 1 WARN, 2 ERR, 3 DEBUG); other numbers show "UNCK".
extern const QStringList dbLogLevelNames;

// "<level>: [MM-dd hh:mm:ss.zzz](<function>:<line>) - <text>"
QString dbLogLine(int criteria, const char *function, int line, const QString &text);

// The same line on Qt's debug output, after "DEBUG-"; it reaches neither logMessage nor the console.
void dbDebugOutput(int criteria, const char *function, int line, const QString &text);

class CCommonDbClass : public QObject
{
    Q_OBJECT
public:
    explicit CCommonDbClass(QObject *parent = nullptr);

    // Builds the line and emits logMessage on this object; any thread.
    void emitDbLog(int criteria, const char *function, int line, const QString &text);

    // Lines logged in the object's own thread go into `hold` instead of out (null: out again).
    // Set and cleared in the object's own thread only.
    void setLogHold(QList<QPair<QString, int>> *hold) { logHold.store(hold); }

signals:
    void invalidDbSignal();
    void criticalError(QString err);
    void logMessage(QString msg, int criteria);

protected slots:
    virtual void processLogMessage(const QString &msg, int criteria) = 0;

private:
    std::atomic<QList<QPair<QString, int>> *> logHold{nullptr};
};

}  // namespace DB_UNI

// Logs from inside a member of a CCommonDbClass descendant, naming the calling operation and line.
#define dbLog(criteria, text) emitDbLog((criteria), __PRETTY_FUNCTION__, __LINE__, (text))
#define dbDebugLog(criteria, text) DB_UNI::dbDebugOutput((criteria), __PRETTY_FUNCTION__, __LINE__, (text))
