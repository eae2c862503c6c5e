/*
 * Derives the pattern, colour and level of a log line from its kind alone, and makeLogMsg joins
 * them with the formatted text into one message. No state is kept between calls.
 */
#include "common/console_message.h"

#include <QDateTime>

namespace CONS {

const char *logPattern(ELogKind kind)
{
    switch (kind) {
    case ELogKind::Err: return "ERR  [%1](%2:%3) - %4";
    case ELogKind::Warn: return "WARN [%1](%2:%3) - %4";
    case ELogKind::Info: return "INFO [%1](%2:%3) - %4";
    case ELogKind::DebugInfo: return "DEBUG-INFO[%1](%2:%3) - %4";
    case ELogKind::DebugWarn: return "DEBUG-WARN[%1](%2:%3) - %4";
    case ELogKind::DebugError: return "DEBUG-ERROR[%1](%2:%3) - %4";
    }
    return "";
}

int logColor(ELogKind kind)
{
    switch (kind) {
    case ELogKind::Err: return 4;
    case ELogKind::Warn:
    case ELogKind::Info: return 14;
    default: return 11;
    }
}

ELogLevel logLevel(ELogKind kind)
{
    // The three debug kinds share level 20, DebugError included, so a limit of 4 hides them all.
    switch (kind) {
    case ELogKind::Err: return LogLevelError;
    case ELogKind::Warn: return LogLevelWarning;
    case ELogKind::Info: return LogLevelInfo;
    default: return LogLevelDebug;
    }
}

QString formatLogLine(ELogKind kind, const char *signature, int line, const QString &text)
{
    // Each arg call fills the lowest-numbered marker left, so the order must stay time, signature,
    // line, text. The text goes last so that a "%1" inside it is not replaced.
    return QString::fromLatin1(logPattern(kind))
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd-MM-yyyy hh:mm:ss.zzz")))
        .arg(QString::fromUtf8(signature))
        .arg(line)
        .arg(text);
}

SConsoleMsg makeLogMsg(ELogKind kind, const char *signature, int line, const QString &text)
{
    return SConsoleMsg{formatLogLine(kind, signature, line, text), logColor(kind), logLevel(kind)};
}

}  // namespace CONS
