/*
 * Checks text and JSON before use by walking strings, arrays and objects recursively; the first
 * bad text ends the walk with false. Empty text and empty containers pass as well formed.
 */
#include "webapi/input_checks.h"

#include <QJsonArray>
#include <QJsonValue>

namespace INPUT {

namespace {

bool isWellFormed(const QJsonValue &value);

bool isWellFormed(const QJsonArray &array)
{
    for (const QJsonValue &v : array)
        if (!isWellFormed(v))
            return false;
    return true;
}

bool isWellFormed(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        // The INPUT:: qualifier matters: the overloads in the unnamed namespace hide the outer
        // ones, and the text would convert back to a QJsonValue and recurse without end.
        return INPUT::isWellFormed(value.toString());
    case QJsonValue::Array:
        return isWellFormed(value.toArray());
    case QJsonValue::Object:
        return INPUT::isWellFormed(value.toObject());
    default:
        return true;
    }
}

}  // namespace

bool isEuiText(const QString &text)
{
    if (text.size() != 16)
        return false;
    // Compares ASCII ranges, so digits of other scripts are refused.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F')))
            return false;
    }
    return true;
}

bool isWellFormed(const QString &text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (!c.isSurrogate())
            continue;
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            // Steps over the low half, which would fail if met alone.
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

bool isWellFormed(const QJsonObject &object)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        if (!isWellFormed(it.key()) || !isWellFormed(it.value()))
            return false;
    return true;
}

bool isAcceptableLogin(const QString &login)
{
    // The length test comes first, so long text is never scanned.
    if (login.size() > maxLoginLength || !isWellFormed(login))
        return false;
    for (const QChar c : login)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

}  // namespace INPUT
