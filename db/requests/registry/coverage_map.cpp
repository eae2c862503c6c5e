// Requests 33 and 34: the coverage map, the last signal of every device heard by every gateway.
#include "db/requests/custom_db_worker.h"

#include "common/link_quality.h"
#include "common/logging.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/requests/registry/registry_records.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {

// Indexes into the field names of the table descriptor, so the order here must follow it. They are
// not the positions of the values in a query result.
enum ECoverColumn : uint32_t { colId = 0, colDevEui = 1, colGateway = 2, colSnr = 3, colRssi = 4, colTime = 5 };

const QString &col(uint32_t i)
{
    return DB::coverageMapFieldName(i);
}

}  // namespace

// Selects the rows by device for keyKind 0 and by gateway for the other accepted kinds. A refused
// or failed request is answered with false and an empty map; a query that finds no rows is still
// answered with true.
void CCustomDbConnectionRoutine::getCoverageMap(QStringList ids, int keyKind, bool all, DB_UNI::SDbRequstParams request)
{
    DB::SDbCoverMap map;
    map.keyKind = keyKind;
    if (keyKind == 2) {
        answerFull(request, Q_ARG(bool, false), Q_ARG(DB::SDbCoverMap, map));
        return;
    }
    // Device ids are replaced by what verifDeviceExistance returns. If none remain, the request
    // ends below, unless `all` is set, in which case the ids are not used at all.
    if (keyKind == 0)
        ids = verifDeviceExistance(ids);
    if (ids.isEmpty() && !all) {
        answerFull(request, Q_ARG(bool, false), Q_ARG(DB::SDbCoverMap, map));
        return;
    }
    // The two columns trade places so that the first value of each result row is the one the
    // request was keyed by.
    const QString &keyColumn = keyKind == 0 ? col(colDevEui) : col(colGateway);
    const QString &otherColumn = keyKind == 0 ? col(colGateway) : col(colDevEui);
    QString text = QStringLiteral("SELECT %2, %3, %4, %5, %6 FROM %1")
                       .arg(DB::coverageMapTableName(), keyColumn, otherColumn, col(colRssi), col(colSnr), col(colTime));
    if (!all) {
        // The ids come from users: bound values.
        text += QStringLiteral(" WHERE ");
        for (qsizetype i = 0; i < ids.size(); ++i)
            text += keyColumn + QStringLiteral("=? OR ");
        // Cuts the last " OR ", four characters: two ids leave key=? OR key=?. The list cannot be
        // empty here, as the check above has returned by then; otherwise the cut would go into the
        // WHERE itself.
        text.chop(4);
    }
    text += QLatin1Char(';');

    QSqlQuery q(handlerDb());
    // Has to be set before the statement runs; the rows are read once from start to end, so the
    // driver need not keep those already passed.
    q.setForwardOnly(true);
    bool ok = HANDLER_PREPARE(q, text);
    if (ok) {
        // One value per question mark, in the order of the ids; with `all` the text has no markers
        // and nothing may be bound.
        if (!all)
            for (const QString &id : std::as_const(ids))
                q.addBindValue(id);
        ok = HANDLER_EXEC_PREPARED(q, text);
    }
    if (!ok) {
        answerFull(request, Q_ARG(bool, false), Q_ARG(DB::SDbCoverMap, map));
        return;
    }
    // The positions follow the SELECT text: key, other side, RSSI, SNR, time. RSSI comes before
    // SNR here, unlike in ECoverColumn.
    while (q.next())
        map.append(q.value(0).toString().toUpper(), q.value(1).toString().toUpper(), q.value(2).toInt(),
                   q.value(3).toDouble(), q.value(4).toULongLong());
    answerFull(request, Q_ARG(bool, true), Q_ARG(DB::SDbCoverMap, map));
}

// Looks up the row of this device and gateway, then overwrites it or inserts a new one, so a pair
// keeps its last sample and no history. Both ids are put in upper case first, so that letter case
// cannot split a pair in two.
void CCustomDbConnectionRoutine::updateCoverageMap(SDeviceGwQualityInfo sample, DB_UNI::SDbRequstParams request)
{
    if (sample.devEui.isEmpty() || sample.gatewayId.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid deveui or gwId size!"));
        answerAck(request);
        return;
    }
    const QString devEui = sample.devEui.toUpper();
    const QString gateway = sample.gatewayId.toUpper();
    // One sample per uplink copy: the three statements are kept prepared on the connection.
    static const QString lookup = QStringLiteral("SELECT %2 FROM %1 WHERE %3=? AND %4=?;")
                                      .arg(DB::coverageMapTableName(), col(colId), col(colDevEui), col(colGateway));
    static const QString updateText = QStringLiteral("UPDATE %1 SET %2=?, %3=?, %4=? WHERE %5=?;")
                                          .arg(DB::coverageMapTableName(), col(colSnr), col(colRssi), col(colTime),
                                               col(colId));
    static const QString insertText = QStringLiteral("INSERT INTO %1 ( %2, %3, %4, %5, %6 ) VALUES ( ?, ?, ?, ?, ? );")
                                          .arg(DB::coverageMapTableName(), col(colDevEui), col(colGateway),
                                               col(colSnr), col(colRssi), col(colTime));
    // Insert is assumed until the lookup finds a row. The text and the values must change
    // together, because the values are bound by position: SNR, RSSI, time and row id for the
    // update; device, gateway, SNR, RSSI and time for the insert.
    const QString *text = &insertText;
    QVariantList values;
    {
        // The inner block ends the lookup's handle before the write takes its own; the row id is
        // copied into `values` by then.
        const CKeptQuery q = HANDLER_KEPT(lookup);
        bool ok = bool(q);
        if (ok) {
            q->addBindValue(devEui);
            q->addBindValue(gateway);
            ok = HANDLER_EXEC_PREPARED(*q, lookup);
        }
        if (!ok) {
            answerAck(request);
            return;
        }
        if (q->next()) {
            text = &updateText;
            values = {sample.snr, int(sample.rssi), qlonglong(sample.ts), q->value(0).toULongLong()};
        } else {
            values = {devEui, gateway, sample.snr, int(sample.rssi), qlonglong(sample.ts)};
        }
    }
    if (const CKeptQuery write = HANDLER_KEPT(*text)) {
        for (const QVariant &v : std::as_const(values))
            write->addBindValue(v);
        HANDLER_EXEC_PREPARED(*write, *text);
    }
    answerAck(request);
}
