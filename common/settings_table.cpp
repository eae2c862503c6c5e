/*
 * Turns a settings entry into the forms other code needs: a typed default, a printable default and
 * the wording for its read moment. The functions keep no state and only read their entry or
 * argument.
 */
#include "common/settings_table.h"

namespace SETTINGS {

QVariant SEntry::defaultValue() const
{
    switch (type) {
    case EType::Int:
        // The table holds a long long; only a default within int range survives this narrowing.
        return QVariant(static_cast<int>(number));
    case EType::UInt:
        return QVariant(static_cast<uint>(number));
    case EType::Text:
        break;
    }
    return QVariant(QString::fromLatin1(text));
}

QString SEntry::defaultText() const
{
    if (type != EType::Text)
        return QString::number(number);
    // A null text pointer becomes a null QString here, so it also prints as "(empty)".
    const QString value = QString::fromLatin1(text);
    return value.isEmpty() ? QStringLiteral("(empty)") : value;
}

QString readText(ERead read)
{
    switch (read) {
    case ERead::AtStart:
        return QStringLiteral("at start");
    case ERead::PerSession:
        return QStringLiteral("per session");
    case ERead::PerUse:
        return QStringLiteral("per use");
    case ERead::PerConnection:
        return QStringLiteral("per connection");
    case ERead::Every60s:
        return QStringLiteral("every 60 s");
    }
    return QString();
}

}  // namespace SETTINGS
