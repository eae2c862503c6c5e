/*
 * Converts between JSON objects and text and checks that required keys are present. The parsing
 * functions build on each other and each appends its own message, so a failure leaves a trail from
 * the inner function outwards. A null errorText drops the messages without changing the results.
 */
#include "common/json_helpers.h"

#include <QJsonParseError>
#include <QJsonValue>

namespace JSON_COMM {

QString jsonObjToString(const QJsonObject &obj)
{
    return QString::fromUtf8(jsonObjToByteArray(obj));
}

QByteArray jsonObjToByteArray(const QJsonObject &obj)
{
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

bool isKeyValid(const QJsonObject &obj, const QString &key)
{
    const auto it = obj.constFind(key);
    // A key holding JSON null counts as missing, but an empty string, 0 or false counts as
    // present.
    return it != obj.constEnd() && !it.value().isNull();
}

bool isRequiredFieldsValid(const QJsonObject &obj, const QStringList &requiredKeys, QString *errorText)
{
    // Stops at the first missing key, so the message is appended once; it lists all required and
    // all present keys. An empty list of required keys passes.
    for (const QString &key : requiredKeys) {
        if (isKeyValid(obj, key))
            continue;
        if (errorText)
            *errorText += QStringLiteral("{JSON_COMM::isRequiredFieldsValid} invalid required keys! Required[") +
                          requiredKeys.join(QStringLiteral(", ")) + QStringLiteral("], present[") +
                          obj.keys().join(QStringLiteral(", ")) + QStringLiteral("]!");
        return false;
    }
    return true;
}

QJsonDocument jsonDocFromString(const QString &text, bool &ok, QString *errorText)
{
    // Set on both outcomes, so the caller need not initialise it.
    ok = true;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        ok = false;
        if (errorText)
            *errorText += QStringLiteral("{JSON_COMM::jsonDocFromString} Error while JSON string parsing[") +
                          error.errorString() + QStringLiteral("], JSON[") + text + QStringLiteral("] ");
    }
    return doc;
}

QJsonObject jsonObjFromString(const QString &text, bool &ok, QString *errorText)
{
    const QJsonDocument doc = jsonDocFromString(text, ok, errorText);
    if (!ok) {
        if (errorText)
            *errorText += QStringLiteral("{JSON_COMM::jsonObjFromString} Invalid parsing!");
        return QJsonObject();
    }
    if (doc.isNull()) {
        if (errorText)
            *errorText += QStringLiteral("{JSON_COMM::jsonObjFromString} JsonDoc is empty!");
        return QJsonObject();
    }
    // A top-level array such as [1,2] parses, so ok stays true and only the appended text tells
    // this result from a genuine {}.
    if (!doc.isObject()) {
        if (errorText)
            *errorText += QStringLiteral("{JSON_COMM::jsonObjFromString} JsonDoc is not object!");
        return QJsonObject();
    }
    return doc.object();
}

}  // namespace JSON_COMM
