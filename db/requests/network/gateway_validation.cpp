// Request 31: the registered parameters of the gateway behind each received datagram.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/network_records.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

void CCustomDbConnectionRoutine::validateGateway(QByteArray gatewayEui, DB_UNI::SDbRequstParams request)
{
    // Runs once per datagram: the text is built once per process.
    static const QString sql = QStringLiteral("SELECT %1, %2, %3, %4, %5, %6, %7 FROM %8 WHERE %9=:%9;")
                                   .arg(DB::bsFieldName(0), DB::bsFieldName(3), DB::bsFieldName(4),
                                        DB::bsFieldName(10), DB::bsFieldName(11), DB::bsFieldName(12),
                                        DB::bsFieldName(13), DB::bsTableName(), DB::bsFieldName(1));
    static const QString macPlaceholder = QLatin1Char(':') + DB::bsFieldName(1);

    SDbBsParameters result;
    result.mac = gatewayEui;
    if (gatewayEui.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs"));
        answerFull(request, Q_ARG(SDbBsParameters, result));
        return;
    }

    // A failed statement answers the default record, as a cancelled request does: without the
    // asked EUI, so that the requester does not take the gateway for unregistered.
    const CKeptQuery kept = HANDLER_KEPT(sql);
    if (!kept) {
        answerFull(request, Q_ARG(SDbBsParameters, SDbBsParameters()));
        return;
    }
    QSqlQuery &q = *kept;
    q.bindValue(macPlaceholder, QString::fromLatin1(gatewayEui.toHex().toUpper()));
    if (!HANDLER_EXEC_PREPARED(q, sql)) {
        answerFull(request, Q_ARG(SDbBsParameters, SDbBsParameters()));
        return;
    }
    if (!q.next() || q.value(0).toULongLong() == 0) {
        answerFull(request, Q_ARG(SDbBsParameters, result));
        return;
    }
    result.id = q.value(0).toInt();
    result.latency = q.value(1).toUInt();
    result.downPort = static_cast<uint16_t>(q.value(2).toInt());
    result.rxOnly = q.value(3).toInt() != 0;
    result.companionGateway = q.value(4).toString().toUpper();
    result.downlinkChannel = static_cast<uint16_t>(q.value(5).toInt());
    result.maxPower = static_cast<uint16_t>(q.value(6).toInt());
    answerFull(request, Q_ARG(SDbBsParameters, result));
}
