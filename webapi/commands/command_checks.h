// Checks every user-API command makes of its arguments and of the user's reach. Pure functions;
// any thread.
#pragma once

#include <QJsonObject>
#include <QString>

struct SDbUserParam;

namespace WSCMD {

// A key that is given with a value other than null.
bool given(const QJsonObject &json, const QString &key);

// Whether the user may reach the device: full access, or the EUI in its list. EUIs are
// hexadecimal: two spellings that differ in case name one device.
bool deviceAccessible(const SDbUserParam &user, const QString &devEui);

}  // namespace WSCMD
