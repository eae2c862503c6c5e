// One console line with its colour and level, the unit of all logging; plus the line patterns.
// Plain value type, built and copied in any thread.
#pragma once

#include <QMetaType>
#include <QString>

namespace CONS {

// Importance of a console line; a smaller number is more important. The console and log file
// levels of the settings are plain numbers compared against these, so `level` stays an int.
enum ELogLevel : int {
    LogLevelAlways = 0,  // the start banner
    LogLevelError = 0,
    LogLevelTraffic = 1,  // packet-traffic lines
    LogLevelWarning = 3,
    LogLevelInfo = 4,  // also the default console and log file level
    LogLevelDebug = 20,
};

struct SConsoleMsg
{
    QString text;
    int color = 15;  // Windows console character attribute 0..15
    int level = LogLevelDebug;  // an ELogLevel, or any number a caller chooses
};

enum class ELogKind { Err, Warn, Info, DebugInfo, DebugWarn, DebugError };

// The pattern, colour and level that belong to each kind of line.
const char *logPattern(ELogKind kind);
int logColor(ELogKind kind);
ELogLevel logLevel(ELogKind kind);

// Fills "<prefix>[%1](%2:%3) - %4" with the local time, signature, line and text.
QString formatLogLine(ELogKind kind, const char *signature, int line, const QString &text);
SConsoleMsg makeLogMsg(ELogKind kind, const char *signature, int line, const QString &text);

}  // namespace CONS

Q_DECLARE_METATYPE(CONS::SConsoleMsg)
