/*
 * Collects which gateways heard a device's latest uplinks and how well, writes that as a database
 * tuple and ranks the gateways by it. A record belongs to one uplink, fixed by its first reading,
 * and its two lists grow together so that one index serves both. The ranking averages over the
 * three records, oldest to newest, and changes none of them.
 */
#include "common/reception_statistics.h"

#include <QDateTime>
#include <QMap>

#include <algorithm>

namespace {

// An average at or below this marks a gateway as poor.
constexpr double poorSnrLimit = -4.0;

// Occurs neither in a hex identifier nor in a ratio written with one decimal, so splitting undoes
// the joining.
const QString separator = QStringLiteral("+");

// The row's texts are hex identifiers; a quote is still doubled so the literal cannot end early.
QString sqlText(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return quoted;
}

}  // namespace

SDeviceGwStatisticRecord::SDeviceGwStatisticRecord(const QString &gwIds, const QString &values, int key)
{
    // Empty parts are kept, as dropping one would shift the values behind it to other gateways.
    const QStringList ids = gwIds.split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive);
    const QStringList parts = values.split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive);
    QList<double> ratios;
    ratios.reserve(parts.size());
    for (const QString &part : parts)
        ratios.append(part.toDouble());  // not a number: 0
    addAll(key, ids, ratios);
}

// With filled reset, the next add() takes its key as the new uplink number.
void SDeviceGwStatisticRecord::clear()
{
    filled = false;
    gwList.clear();
    snrList.clear();
    pnum = 0;
}

// The first reading sets the uplink number. Later ones are refused when their number differs or
// the gateway is already listed, so a gateway's first value stands.
bool SDeviceGwStatisticRecord::add(int key, const QString &gwId, double value)
{
    if (!filled) {
        pnum = static_cast<uint32_t>(key);
        gwList.append(gwId);
        snrList.append(value);
        filled = true;
        return true;
    }
    if (static_cast<uint32_t>(key) != pnum)
        return false;
    if (gwList.contains(gwId, Qt::CaseSensitive))
        return false;
    gwList.append(gwId);
    snrList.append(value);
    return true;
}

// Lists of unequal length are refused before anything is stored, but a refusal midway keeps the
// earlier readings: of the gateways A, B, A the first two stay and the result is false.
bool SDeviceGwStatisticRecord::addAll(int key, const QStringList &gwIds, const QList<double> &values)
{
    if (gwIds.isEmpty() || gwIds.size() != values.size())
        return false;
    for (qsizetype i = 0; i < gwIds.size(); ++i) {
        if (!add(key, gwIds.at(i), values.at(i)))
            return false;
    }
    return true;
}

QString SDeviceGwStatisticRecord::joinGwList() const
{
    return gwList.join(separator);
}

QString SDeviceGwStatisticRecord::joinValueList() const
{
    QStringList parts;
    parts.reserve(snrList.size());
    // One decimal is kept, so a record rebuilt from the text can differ slightly: 7.46 comes back
    // as 7.5.
    for (double value : snrList)
        parts.append(QString::number(value, 'f', 1));
    return parts.join(separator);
}

CDeviceGwStatisticV2::CDeviceGwStatisticV2(const QString &devEui_) : devEui(devEui_) {}

QString CDeviceGwStatisticV2::toSqlValues() const
{
    return toSqlValues(QDateTime::currentMSecsSinceEpoch());
}

QString CDeviceGwStatisticV2::toSqlValues(qint64 curBeginTs) const
{
    // The first arg() call fills %1 to %9, the second %10 and %11. The values go by position, so
    // their order has to stay that of the table's columns.
    return QStringLiteral("( '%1', '%2', '%3', %4, '%5', '%6', %7, '%8', '%9', %10, %11 )")
        .arg(sqlText(devEui), sqlText(pprev.joinGwList()), pprev.joinValueList(), QString::number(pprev.pnum),
             sqlText(prev.joinGwList()), prev.joinValueList(), QString::number(prev.pnum),
             sqlText(cur.joinGwList()), cur.joinValueList())
        .arg(QString::number(cur.pnum), QString::number(curBeginTs));
}

QPair<QStringList, QStringList> CDeviceGwStatisticV2::rankGateways() const
{
    struct SSum
    {
        double sum = 0;
        int count = 0;
    };
    // Ascending identifier order, which the stable sort below keeps among equal averages.
    QMap<QString, SSum> sums;
    for (const SDeviceGwStatisticRecord *record : {&pprev, &prev, &cur}) {
        for (qsizetype i = 0; i < record->gwList.size(); ++i) {
            SSum &s = sums[record->gwList.at(i)];
            // Only uplinks a gateway heard enter its average; one it missed does not lower it.
            s.sum += record->snrList.value(i);
            ++s.count;
        }
    }

    QList<QPair<QString, double>> averages;
    averages.reserve(sums.size());
    // The count is at least 1, since an entry is created only in the loop above, which counts it
    // at once.
    for (auto it = sums.cbegin(); it != sums.cend(); ++it)
        averages.append({it.key(), it.value().sum / it.value().count});
    std::stable_sort(averages.begin(), averages.end(),
                     [](const QPair<QString, double> &a, const QPair<QString, double> &b) {
                         // Has to be a strict comparison: with >= equal averages would each come
                         // before the other, which the sort does not allow.
                         return a.second > b.second;
                     });

    QPair<QStringList, QStringList> ranked;
    for (const auto &entry : averages) {
        // Readings of 5 and -15 average to -5, so that gateway is poor; exactly -4 is poor as
        // well.
        if (entry.second > poorSnrLimit)
            ranked.first.append(entry.first);
        else
            ranked.second.append(entry.first);
    }
    return ranked;
}
