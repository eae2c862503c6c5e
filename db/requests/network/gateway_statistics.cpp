// Request 32: every device's reception statistics over its last three uplinks, rebuilt from
// the stored packets when the gateway pool starts.
#include "db/requests/network/request_handler_frame.h"

#include "common/reception_statistics.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {

constexpr int devEuiLength = 16;

// Offers one gateway of an uplink to the record being filled, then to the older ones; false
// once even the oldest refuses, which completes the statistic.
bool offer(SDeviceGwStatisticRecord *const records[3], int &filling, uint32_t key, const QString &gwId, double snr)
{
    // filling belongs to the caller and only moves forward: once cur has refused a gateway and
    // prev has taken it, later gateways of this device start at prev.
    for (; filling < 3; ++filling)
        if (records[filling]->add(int(key), gwId, snr))
            return true;
    return false;
}

}  // namespace

void CCustomDbConnectionRoutine::getGatewayStatistics(DB_UNI::SDbRequstParams request)
{
    static const QString devicesSql =
        QStringLiteral("SELECT %2 FROM %1 WHERE %2 != '';").arg(DB::devicesTableName(), DB::devicesFieldName(0));
    // The arg call hands its strings to the markers in ascending order, so the gap at %6 does no
    // harm: %7 gets field 13 and %8 gets field 7, the sort column.
    static const QString uplinksSql =
        QStringLiteral("SELECT %2, %3, %4 FROM %1 WHERE %5=:%5 AND %7=0 ORDER BY %8 DESC LIMIT 50;")
            .arg(DB::rawDataTableName(), DB::rawDataFieldName(1), DB::rawDataFieldName(4), DB::rawDataFieldName(8),
                 DB::rawDataFieldName(2), DB::rawDataFieldName(13), DB::rawDataFieldName(7));
    static const QString devEuiPlaceholder = QLatin1Char(':') + DB::rawDataFieldName(2);

    QList<CDeviceGwStatisticV2> statistics;
    // Each exit goes through here, so after a failure the devices completed so far are still
    // answered.
    const auto finish = [&]() {
        dbLog(0, QStringLiteral("Collecting  gateways statistic is ended"));
        answerFull(request, Q_ARG(QList<CDeviceGwStatisticV2>, statistics));
    };

    dbLog(0, QStringLiteral("Collecting  gateways statistics is starting..."));

    QSqlQuery q(handlerDb());
    if (!q.exec(devicesSql)) {
        HANDLER_FAILED_SQL(q, devicesSql);
        finish();
        return;
    }
    // The EUIs are read out completely first, because q is prepared again for each device.
    QStringList devices;
    while (q.next()) {
        const QString eui = q.value(0).toString();
        if (eui.size() == devEuiLength)
            devices.append(eui.toUpper());
    }
    // Runs after the conversion to upper case, so EUIs that differ only in case are processed
    // once.
    devices.removeDuplicates();

    for (const QString &eui : std::as_const(devices)) {
        dbDebugLog(0, QStringLiteral("\tprocessing device [") + eui + QStringLiteral("]..."));
        q.prepare(uplinksSql);
        q.bindValue(devEuiPlaceholder, eui);
        // The result is kept so that progress is noted for a failed statement too.
        const bool ran = q.exec();
        // One statement per device: a long run, each of its statements answered.
        noteProgress();
        if (!ran) {
            HANDLER_FAILED_SQL(q, uplinksSql);
            finish();
            return;
        }
        CDeviceGwStatisticV2 statistic(eui);
        // Newest to oldest, matching the descending order of the rows. The pointers lead into the
        // local statistic, so it must be filled before it is appended.
        SDeviceGwStatisticRecord *const records[3] = {&statistic.cur, &statistic.prev, &statistic.pprev};
        int filling = 0;
        bool anyRow = false;
        bool complete = false;
        while (!complete && q.next()) {
            anyRow = true;
            // One row can name several gateways: "A+B" is offered as A and then B, both with the
            // row's snr and key.
            const QStringList gateways = q.value(0).toString().toUpper().split(QLatin1Char('+'));
            const double snr = q.value(1).toDouble();
            const uint32_t key = q.value(2).toUInt();
            for (const QString &gw : gateways) {
                if (!offer(records, filling, key, gw, snr)) {
                    // The break leaves only the inner loop; this flag stops the reading of further
                    // rows.
                    complete = true;
                    break;
                }
            }
        }
        // A device without matching uplinks gets no entry, so the answer can be shorter than the
        // device list.
        if (anyRow)
            statistics.append(statistic);
    }
    finish();
}
