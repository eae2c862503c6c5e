// The DevNonces of a device's recent joins as its devices row keeps them: four lower-case hex
// digits each, oldest first. Pure functions, any thread.
#pragma once

#include <QString>
#include <QStringView>

namespace DB {

// How many of the latest joins' DevNonces a device keeps; a join request reusing one is refused.
constexpr int recentDevNonceCount = 16;

inline QString devNonceText(uint16_t devNonce)
{
    return QStringLiteral("%1").arg(devNonce, 4, 16, QLatin1Char('0'));
}

// True when `devNonce` is one of the kept DevNonces.
inline bool recentDevNonceUsed(QStringView kept, uint16_t devNonce)
{
    const QString wanted = devNonceText(devNonce);
    for (qsizetype at = 0; at + 4 <= kept.size(); at += 4)
        if (kept.mid(at, 4).compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The kept DevNonces with `devNonce` as the latest (once only, so that storing one join twice
// changes nothing), the oldest beyond the count dropped.
inline QString withRecentDevNonce(QStringView kept, uint16_t devNonce)
{
    const QString added = devNonceText(devNonce);
    QString out;
    out.reserve(recentDevNonceCount * 4);
    for (qsizetype at = 0; at + 4 <= kept.size(); at += 4) {
        const QStringView one = kept.mid(at, 4);
        if (one.compare(added, Qt::CaseInsensitive) != 0)
            out += one.toString().toLower();
    }
    out += added;
    const qsizetype most = qsizetype(recentDevNonceCount) * 4;
    return out.size() > most ? out.right(most) : out;
}

}  // namespace DB
