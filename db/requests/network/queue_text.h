// Text forms of values the downlink queue stores and matches. Pure functions, any thread.
#pragma once

#include <QByteArray>
#include <QString>

namespace DB {

// Lower-case hex without separators. Never a null text: a null would bind as SQL NULL, which
// no later comparison matches, while an empty payload must stay an empty text.
inline QString queueHexText(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return QStringLiteral("");
    return QString::fromLatin1(bytes.toHex());
}

// The text as given, but never null (see above).
inline QString nonNullText(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

}  // namespace DB
