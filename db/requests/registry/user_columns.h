// How the account columns of `users` and `userdevices` are read and written by the registry
// handlers. Pure helpers, used in the database worker threads.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace REG {

// `cmdlist` keeps the command names joined with "+"; an empty text reads as one empty name.
inline QStringList commandListFromColumn(const QString &column)
{
    return column.split(QLatin1Char('+'), Qt::KeepEmptyParts);
}

inline QString commandListToColumn(const QStringList &commands)
{
    return commands.join(QLatin1Char('+'));
}

// A flag column holds 0 or 1; any non-zero field counts as set.
inline int flagToColumn(int32_t value)
{
    return value != 0 ? 1 : 0;
}

}  // namespace REG
