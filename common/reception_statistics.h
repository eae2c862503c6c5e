// A device's reception statistics over its last three uplinks, their stored text form and the
// ranking of gateways for a downlink. Plain values, used in the gateway pool's thread.
#pragma once

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>

// The gateways and signal-to-noise ratios of one uplink.
struct SDeviceGwStatisticRecord
{
    SDeviceGwStatisticRecord() = default;
    // Rebuilds a record from its stored form; a failing pair leaves it as far as it got.
    SDeviceGwStatisticRecord(const QString &gwIds, const QString &values, int key);

    bool filled = false;
    QStringList gwList;  // no identifier twice
    QList<double> snrList;  // same index as gwList
    uint32_t pnum = 0;

    void clear();
    bool add(int key, const QString &gwId, double value);
    bool addAll(int key, const QStringList &gwIds, const QList<double> &values);
    QString joinGwList() const;
    QString joinValueList() const;
    bool isFilled() const { return filled; }
};

class CDeviceGwStatisticV2
{
public:
    explicit CDeviceGwStatisticV2(const QString &devEui = QString());

    QString devEui;
    SDeviceGwStatisticRecord pprev;
    SDeviceGwStatisticRecord prev;
    SDeviceGwStatisticRecord cur;

    // The VALUES tuple of the statisticv2 row; the last value is now, as cur_begin_ts.
    QString toSqlValues() const;
    QString toSqlValues(qint64 curBeginTs) const;
    // Good gateways first, poor ones second.
    QPair<QStringList, QStringList> rankGateways() const;
};

Q_DECLARE_METATYPE(CDeviceGwStatisticV2)
