/*
 * Answers two yes-or-no questions from its arguments alone; a nonzero fullDevAccess settles the
 * device question before the EUI list is searched.
 */
#include "webapi/commands/command_checks.h"

#include "db/requests/registry/registry_records.h"

namespace WSCMD {

bool given(const QJsonObject &json, const QString &key)
{
    const auto it = json.constFind(key);
    return it != json.constEnd() && !it->isNull();
}

bool deviceAccessible(const SDbUserParam &user, const QString &devEui)
{
    return user.fullDevAccess != 0 || user.devEuiList.contains(devEui, Qt::CaseInsensitive);
}

}  // namespace WSCMD
