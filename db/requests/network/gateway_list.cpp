// Request 25: every registered gateway as the WebSocket API lists it; request 39: the same rows for
// the gateway memory at the start, with whether they could be read.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/network_records.h"
#include "db/schema/table_descriptors.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

const QString &listStatement()
{
    static const QString sql =
        QStringLiteral("SELECT %1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, %13 FROM %14;")
            .arg(DB::bsFieldName(0), DB::bsFieldName(1), DB::bsFieldName(2), DB::bsFieldName(9), DB::bsFieldName(3),
                 DB::bsFieldName(12), DB::bsFieldName(13), DB::bsFieldName(10), DB::bsFieldName(11))
            .arg(DB::bsFieldName(6), DB::bsFieldName(7), DB::bsFieldName(8), DB::bsFieldName(14), DB::bsTableName());
    return sql;
}

// Every row of the gateway table; false when the statement failed.
bool readGateways(QSqlQuery &q, QList<SDbGatewayParams> &gateways)
{
    if (!q.exec(listStatement()))
        return false;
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
    return true;
}

}  // namespace

void CCustomDbConnectionRoutine::getGatewayList(DB_UNI::SDbRequstParams request)
{
    QList<SDbGatewayParams> gateways;
    QSqlQuery q(handlerDb());
    if (!readGateways(q, gateways))
        HANDLER_FAILED_SQL(q, listStatement());
    answerFull(request, Q_ARG(QList<SDbGatewayParams>, gateways));
}

void CCustomDbConnectionRoutine::loadRegisteredGateways(DB_UNI::SDbRequstParams request)
{
    QList<SDbGatewayParams> gateways;
    QSqlQuery q(handlerDb());
    // A read broken off half way is no list of every gateway either.
    const bool read = readGateways(q, gateways) && !q.lastError().isValid();
    if (!read) {
        HANDLER_FAILED_SQL(q, listStatement());
        gateways.clear();
    }
    answerFull(request, Q_ARG(bool, read), Q_ARG(QList<SDbGatewayParams>, gateways));
}
