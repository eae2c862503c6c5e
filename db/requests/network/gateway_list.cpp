// Request 25: every registered gateway as the WebSocket API lists it.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/network_records.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

void CCustomDbConnectionRoutine::getGatewayList(DB_UNI::SDbRequstParams request)
{
    static const QString sql =
        QStringLiteral("SELECT %1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, %13 FROM %14;")
            .arg(DB::bsFieldName(0), DB::bsFieldName(1), DB::bsFieldName(2), DB::bsFieldName(9), DB::bsFieldName(3),
                 DB::bsFieldName(12), DB::bsFieldName(13), DB::bsFieldName(10), DB::bsFieldName(11))
            .arg(DB::bsFieldName(6), DB::bsFieldName(7), DB::bsFieldName(8), DB::bsFieldName(14), DB::bsTableName());

    QList<SDbGatewayParams> gateways;
    QSqlQuery q(handlerDb());
    if (!q.exec(sql)) {
        HANDLER_FAILED_SQL(q, sql);
        answerFull(request, Q_ARG(QList<SDbGatewayParams>, gateways));
        return;
    }
    while (q.next()) {
        SDbGatewayParams gw;
        gw.id = q.value(0).toUInt();
        gw.gatewayId = q.value(1).toString();
        gw.extraInfo = q.value(2).toString();
        gw.active = q.value(3).toLongLong() > 0;
        gw.latency = static_cast<int32_t>(q.value(4).toLongLong());
        gw.downlinkChannel = static_cast<uint16_t>(q.value(5).toULongLong() & 0xFF);
        gw.maxPower = static_cast<uint16_t>(q.value(6).toULongLong() & 0xFFFF);
        gw.rxOnly = q.value(7).toLongLong() != 0;
        gw.companionGateway = q.value(8).toString();
        gw.longitude = q.value(9).toDouble();
        gw.latitude = q.value(10).toDouble();
        gw.altitude = q.value(11).toInt();
        gw.lastOnline = q.value(12).toULongLong();
        gateways.append(gw);
    }
    answerFull(request, Q_ARG(QList<SDbGatewayParams>, gateways));
}
