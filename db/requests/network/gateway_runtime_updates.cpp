// Requests 28, 29 and 30: what the gateway side learns at run time about a registered gateway
// (address and port, latency and position, silence) written into its row.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/network_records.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {

// Gives the text that ":%n" expands to in the statements below. A name that occurs twice in a
// statement needs only one bindValue.
inline QString placeholder(uint32_t bsField)
{
    return QLatin1Char(':') + DB::bsFieldName(bsField);
}

// The stored position keeps the precision the gateway side has always written (6 significant digits).
inline double sixDigits(double value)
{
    // The digits are counted from the first non-zero one, so larger values keep fewer decimals:
    // 12.3456789 becomes 12.3457 and 123.456789 becomes 123.457.
    return QString::number(value, 'g', 6).toDouble();
}

// Five minutes, taken off the time at which the silence was noticed.
constexpr qint64 silencePeriodMs = 300000;
// Stored as the latency of a silent gateway, in place of the last measured value, until
// updateGatewayLatency writes a new one.
constexpr uint32_t inactiveLatencyMs = 30000;

}  // namespace

// The WHERE clause compares the stored port, address and active flag with the new values, so a
// repeat of the same data matches no row. A gateway set to 0 by gatewayIsInactive does match and
// returns to 1 even if its address is unchanged. Each path ends in the same acknowledgement, which
// therefore does not tell whether a row was written.
void CCustomDbConnectionRoutine::updateGatewayParameters(SDbBsParameters params, DB_UNI::SDbRequstParams request)
{
    // Follows every PULL_DATA: the row is rewritten only when something changed.
    static const QString sql =
        QStringLiteral("UPDATE %1 SET %2=:%2, %3=:%3, %4=1 WHERE %5=:%5 AND ( %2!=:%2 OR %3!=:%3 OR %4!=1 );")
            .arg(DB::bsTableName(), DB::bsFieldName(4), DB::bsFieldName(5), DB::bsFieldName(9), DB::bsFieldName(1));

    // The mac arrives as eight raw bytes and is bound below as 16 upper-case hex digits.
    if (params.mac.size() != 8) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid gw mac size! [") + QString::fromLatin1(params.mac.toHex()) +
                       QStringLiteral("]!"));
        answerAck(request);
        return;
    }
    const CKeptQuery kept = HANDLER_KEPT(sql);
    if (!kept) {
        answerAck(request);
        return;
    }
    // q refers to the statement behind kept, so kept must stay in scope as long as q is used.
    QSqlQuery &q = *kept;
    q.bindValue(placeholder(4), uint(params.downPort));
    q.bindValue(placeholder(5), params.hostAddress);
    q.bindValue(placeholder(1), QString::fromLatin1(params.mac.toHex().toUpper()));
    HANDLER_EXEC_PREPARED(q, sql);
    answerAck(request);
}

// Without a position the shorter statement runs, so the stored coordinates stay as they are.
void CCustomDbConnectionRoutine::updateGatewayLatency(SDbBsParameters params, DB_UNI::SDbRequstParams request)
{
    static const QString latencySql = QStringLiteral("UPDATE %1 SET %2=:%2 WHERE %3=:%3;")
                                          .arg(DB::bsTableName(), DB::bsFieldName(3), DB::bsFieldName(1));
    static const QString positionSql = QStringLiteral("UPDATE %1 SET %2=:%2, %3=:%3, %4=:%4, %5=:%5 WHERE %6=:%6;")
                                           .arg(DB::bsTableName(), DB::bsFieldName(3), DB::bsFieldName(7),
                                                DB::bsFieldName(6), DB::bsFieldName(8), DB::bsFieldName(1));

    if (params.mac.size() != 8) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid gw mac size! [") + QString::fromLatin1(params.mac.toHex()) +
                       QStringLiteral("]!"));
        answerAck(request);
        return;
    }
    const QString &sql = params.hasPosition ? positionSql : latencySql;
    const CKeptQuery kept = HANDLER_KEPT(sql);
    if (!kept) {
        answerAck(request);
        return;
    }
    QSqlQuery &q = *kept;
    q.bindValue(placeholder(3), uint(params.latency));
    // Must be the same test that chose the text: the latency statement has no placeholders for
    // these three values.
    if (params.hasPosition) {
        q.bindValue(placeholder(7), sixDigits(params.latitude));
        q.bindValue(placeholder(6), sixDigits(params.longitude));
        q.bindValue(placeholder(8), int(params.altitude));
    }
    q.bindValue(placeholder(1), QString::fromLatin1(params.mac.toHex().toUpper()));
    HANDLER_EXEC_PREPARED(q, sql);
    answerAck(request);
}

// Takes the id as text, 16 characters being eight bytes in hex, and binds it as given. Active
// flag, latency and last-online time go into one statement, so they change together.
void CCustomDbConnectionRoutine::gatewayIsInactive(QString gatewayId, qint64 silentAtMs,
                                                   DB_UNI::SDbRequstParams request)
{
    static const QString sql = QStringLiteral("UPDATE %1 SET %2=0, %3=:%3, %4=:%4 WHERE %5=:%5;")
                                   .arg(DB::bsTableName(), DB::bsFieldName(9), DB::bsFieldName(3),
                                        DB::bsFieldName(14), DB::bsFieldName(1));

    if (gatewayId.size() != 16) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid gw mac size! [") + gatewayId + QStringLiteral("]!"));
        answerAck(request);
        return;
    }
    const CKeptQuery kept = HANDLER_KEPT(sql);
    if (!kept) {
        answerAck(request);
        return;
    }
    QSqlQuery &q = *kept;
    q.bindValue(placeholder(3), inactiveLatencyMs);
    // The last sign of life came one keepalive period before the silence was noticed (not
    // before this write runs, which may be long after, once writes succeed again).
    q.bindValue(placeholder(14), silentAtMs - silencePeriodMs);
    q.bindValue(placeholder(1), gatewayId);
    // Logged only when the statement ran; the acknowledgement goes out either way.
    if (HANDLER_EXEC_PREPARED(q, sql))
        dbLog(0, QStringLiteral("GW[") + gatewayId + QStringLiteral("] is inactive!"));
    answerAck(request);
}
