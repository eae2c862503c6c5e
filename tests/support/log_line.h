// Checks on the text of a log line, kept apart from the spelling one compiler gives a function.
#pragma once

#include <QRegularExpression>
#include <QString>

namespace ZTEST {

// True when the "(signature:line) - " part of a log line names `qualifiedName` ("CClass::method"),
// whatever the compiler's spelling of the return type and the parameters.
inline bool namesFunction(const QString &line, const QString &qualifiedName)
{
    const QRegularExpression at(QStringLiteral("\\((?:[^()]* )?%1\\([^()]*\\):\\d+\\) - ")
                                    .arg(QRegularExpression::escape(qualifiedName)));
    return at.match(line).hasMatch();
}

// The database-layer line ("INFO: [MM-dd hh:mm:ss.zzz](origin:line) - text") inside a console
// line of the schema connection's log hook: the console pattern of the same level ("INFO
// [dd-MM-yyyy hh:mm:ss.zzz](signature:line) - ") whose signature is the hook's own,
// "virtual void CCustomDbConnection::processLogMessage(const QString&, int)" in any compiler's
// spacing. Empty when `line` is not such a line.
inline QString dbLineInConnectionHook(const QString &line)
{
    static const QRegularExpression wrapped(QStringLiteral(
        "^(INFO |WARN |ERR  |DEBUG-WARN)\\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]"
        "\\(([^()]*\\([^()]*\\)):\\d+\\) - "
        "((INFO|WARN|ERR|DEBUG): \\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\(.+?:\\d+\\) - .*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = wrapped.match(line);
    if (!m.hasMatch())
        return QString();
    QString signature = m.captured(2);
    signature.remove(QLatin1Char(' '));
    const QString outer = m.captured(1).trimmed();
    const QString inner = m.captured(4);
    const bool sameLevel = outer == inner || (outer == QLatin1String("DEBUG-WARN") && inner == QLatin1String("DEBUG"));
    if (!sameLevel || signature != QLatin1String("virtualvoidCCustomDbConnection::processLogMessage(constQString&,int)"))
        return QString();
    return m.captured(3);
}

}  // namespace ZTEST
