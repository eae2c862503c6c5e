// JSON helpers: compact serialisation, parsing with an error text for the log and the check of
// required keys. Stateless; any thread. Error texts are appended to, never replaced.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace JSON_COMM {

QString jsonObjToString(const QJsonObject &obj);
QByteArray jsonObjToByteArray(const QJsonObject &obj);
bool isKeyValid(const QJsonObject &obj, const QString &key);
bool isRequiredFieldsValid(const QJsonObject &obj, const QStringList &requiredKeys, QString *errorText = nullptr);
QJsonDocument jsonDocFromString(const QString &text, bool &ok, QString *errorText = nullptr);
// `ok` reports only whether the text parsed; a parsed non-object still gives an empty object.
QJsonObject jsonObjFromString(const QString &text, bool &ok, QString *errorText = nullptr);

}  // namespace JSON_COMM
