// Checks of values that users of the API send, made before the values reach the database.
// Pure functions; any thread.
#pragma once

#include <QJsonObject>
#include <QString>

namespace INPUT {

// A login longer than this is refused: no account has one, and it only costs work.
constexpr qsizetype maxLoginLength = 256;

// Exactly 16 hexadecimal digits, either case: the one form of a device EUI or a gateway id.
bool isEuiText(const QString &text);

// Text that UTF-8 can carry: every UTF-16 surrogate is part of a pair.
bool isWellFormed(const QString &text);
// Every key and text of the object, at any depth.
bool isWellFormed(const QJsonObject &object);

// Within maxLoginLength, well formed and free of control characters (NUL included).
bool isAcceptableLogin(const QString &login);

}  // namespace INPUT
