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

}  // namespace ZTEST
