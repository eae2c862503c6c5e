// Requests 26 and 27: users (and plug-and-play) register gateways or change chosen settings of
// registered ones; users delete gateways together with their coverage-map rows.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/network_records.h"
#include "db/schema/table_descriptors.h"

#include <QSet>
#include <QSqlQuery>

namespace {

// Spells the named placeholder the way ":%n" expands in the statements below, so that bindValue
// finds it.
inline QString placeholder(uint32_t bsField)
{
    return QLatin1Char(':') + DB::bsFieldName(bsField);
}

// Gateway rows deleted per statement.
constexpr int deleteBatchSize = 20;

}  // namespace

// Each gateway is looked up by its upper-case EUI and then updated or inserted. The first failing
// statement ends the loop: gateways handled before it stay in the answer, the failed one and those
// after it are left out. A new EUI listed twice is inserted on the first pass and takes the update
// path on the second.
void CCustomDbConnectionRoutine::manageGatewayList(QList<SDbGatewayParams> gateways, DB_UNI::SDbRequstParams request)
{
    static const QString lookupSql =
        QStringLiteral("SELECT %2 FROM %1 WHERE %3=:%3;").arg(DB::bsTableName(), DB::bsFieldName(0), DB::bsFieldName(1));
    // The first arg call fills %1 to %9, the table and eight columns; the separate call then fills
    // %10, the altitude column.
    static const QString insertSql =
        QStringLiteral("INSERT INTO %1 (%2, %3, %4, %5, %6, %7, %8, %9, %10) "
                       "VALUES (:%2, :%3, :%4, :%5, :%6, :%7, :%8, :%9, :%10);")
            .arg(DB::bsTableName(), DB::bsFieldName(1), DB::bsFieldName(2), DB::bsFieldName(12), DB::bsFieldName(13),
                 DB::bsFieldName(10), DB::bsFieldName(11), DB::bsFieldName(6), DB::bsFieldName(7))
            .arg(DB::bsFieldName(8));
    // Columns an update may write, by mask bit; the position bit writes three.
    static const struct
    {
        uint16_t bit;
        uint32_t field;
    } maskedFields[] = {{SDbGatewayParams::UpdateExtraInfo, 2},        {SDbGatewayParams::UpdateDownlinkChannel, 12},
                        {SDbGatewayParams::UpdateMaxPower, 13},        {SDbGatewayParams::UpdateRxOnly, 10},
                        {SDbGatewayParams::UpdateCompanionGateway, 11}, {SDbGatewayParams::UpdatePosition, 6},
                        {SDbGatewayParams::UpdatePosition, 7},         {SDbGatewayParams::UpdatePosition, 8}};

    QStringList processed;
    if (gateways.isEmpty()) {
        LOG_DEBUG_WARN(QStringLiteral("Empty inputs"));
        answerFull(request, Q_ARG(QStringList, processed));
        return;
    }

    QSqlQuery q(handlerDb());
    for (const SDbGatewayParams &gw : std::as_const(gateways)) {
        // An entry without an id is passed over and does not appear in the answer.
        if (gw.gatewayId.isEmpty())
            continue;
        const QString eui = gw.gatewayId.toUpper();
        // Added in advance, and taken back when the lookup or the write fails.
        processed.append(eui);

        q.prepare(lookupSql);
        q.bindValue(placeholder(1), eui);
        if (!q.exec()) {
            HANDLER_FAILED_SQL(q, lookupSql);
            processed.removeLast();
            break;
        }
        // An id of 0 means no row was found and selects the INSERT below. finish() releases the
        // lookup's result before q is prepared again.
        const uint64_t id = q.next() ? q.value(0).toULongLong() : 0;
        q.finish();

        // Shared by both branches, so a column gets the same conversion on update and insert. Call
        // it only after prepare(), since the names belong to the prepared statement, and only for
        // columns which that statement contains.
        const auto bindValue = [&q, &gw](uint32_t field) {
            switch (field) {
            case 2: q.bindValue(placeholder(2), gw.extraInfo); break;
            case 12: q.bindValue(placeholder(12), int(gw.downlinkChannel)); break;
            case 13: q.bindValue(placeholder(13), int(gw.maxPower)); break;
            case 10: q.bindValue(placeholder(10), gw.rxOnly ? 1 : 0); break;
            case 11: q.bindValue(placeholder(11), gw.companionGateway); break;
            case 6: q.bindValue(placeholder(6), gw.longitude); break;
            case 7: q.bindValue(placeholder(7), gw.latitude); break;
            case 8: q.bindValue(placeholder(8), int(gw.altitude)); break;
            default: break;
            }
        };

        QString sql;
        if (id != 0) {
            // A registered gateway: only the members its mask selects. A mask without any of the
            // known bits writes nothing, like an empty one.
            QString sets;
            // A mask with UpdateRxOnly and UpdatePosition gives four assignments: field 10, then
            // 6, 7 and 8. The binding loop below repeats the same test, which keeps the text and
            // the bound values in step.
            for (const auto &m : maskedFields)
                if (gw.updateMask & m.bit)
                    sets += QStringLiteral("%1=:%1, ").arg(DB::bsFieldName(m.field));
            // The gateway stays in processed: having nothing to write is not a failure.
            if (sets.isEmpty())
                continue;
            sets.chop(2);
            sql = QStringLiteral("UPDATE %1 SET ").arg(DB::bsTableName()) + sets +
                  QStringLiteral(" WHERE %1=:%1;").arg(DB::bsFieldName(0));
            q.prepare(sql);
            for (const auto &m : maskedFields)
                if (gw.updateMask & m.bit)
                    bindValue(m.field);
            q.bindValue(placeholder(0), quint64(id));
        } else {
            sql = insertSql;
            q.prepare(sql);
            q.bindValue(placeholder(1), eui);
            // The mask is not consulted for a new row: all eight settings are taken from the
            // request.
            for (uint32_t field : {2u, 12u, 13u, 10u, 11u, 6u, 7u, 8u})
                bindValue(field);
        }
        if (!q.exec()) {
            HANDLER_FAILED_SQL(q, sql);
            // Nothing was stored for this gateway: it is not answered as processed.
            processed.removeLast();
            break;
        }
        countWrite(q);
    }
    answerFull(request, Q_ARG(QStringList, processed));
}

// Works in three passes: look up the ids, delete the gateway rows, delete their coverage rows. The
// lookup covers all batches before the first DELETE, so when it fails the answer is an empty list
// and nothing has been deleted.
void CCustomDbConnectionRoutine::deleteGatewayList(QStringList gatewayIds, DB_UNI::SDbRequstParams request)
{
    if (gatewayIds.isEmpty()) {
        answerFull(request, Q_ARG(QStringList, gatewayIds));
        return;
    }

    const QString &macColumn = DB::bsFieldName(1);
    const QString bsHead = QStringLiteral("DELETE FROM %1 WHERE ( ").arg(DB::bsTableName());
    const QString bsCondition = macColumn + QStringLiteral("=?");
    const QString orText = QStringLiteral(" OR ");

    QSqlQuery q(handlerDb());

    // Only registered gateways are deleted and answered: an unknown id is not a removal.
    QSet<QString> registered;
    const QString selectHead =
        QStringLiteral("SELECT %2 FROM %1 WHERE ( ").arg(DB::bsTableName(), macColumn);
    // One statement per batch: "<head> mac=? OR mac=? …);" with the batch's ids bound.
    const auto prepareBatch = [&](const QString &head, qsizetype from, qsizetype to) {
        // Prepares the shared q, so the rows of one batch must be read before the next call. The
        // range must not be empty, or the parentheses would hold no condition. The text is
        // returned for the failure log.
        QString sql = head;
        for (qsizetype i = from; i < to; ++i) {
            if (i != from)
                sql += orText;
            sql += bsCondition;
        }
        sql += QStringLiteral(");");
        q.prepare(sql);
        for (qsizetype i = from; i < to; ++i)
            q.addBindValue(gatewayIds.at(i));
        return sql;
    };
    // The upper end is exclusive: 45 ids run as 0 to 20, 20 to 40 and 40 to 45.
    for (qsizetype from = 0; from < gatewayIds.size(); from += deleteBatchSize) {
        const qsizetype to = qMin(from + deleteBatchSize, gatewayIds.size());
        const QString sql = prepareBatch(selectHead, from, to);
        if (!q.exec()) {
            HANDLER_FAILED_SQL(q, sql);
            answerFull(request, Q_ARG(QStringList, QStringList()));
            return;
        }
        while (q.next())
            registered.insert(q.value(0).toString());
    }
    // The comparison with the stored text is exact, case included; manageGatewayList stores its
    // ids in upper case.
    gatewayIds.removeIf([&registered](const QString &id) { return !registered.contains(id); });
    if (gatewayIds.isEmpty()) {
        answerFull(request, Q_ARG(QStringList, gatewayIds));
        return;
    }
    const auto runBatch = [&](qsizetype from, qsizetype to) {
        const QString sql = prepareBatch(bsHead, from, to);
        if (q.exec()) {
            countWrite(q);
            return true;
        }
        HANDLER_FAILED_SQL(q, sql);
        return false;
    };
    // The positions refer to the shortened list, so the batches are cut anew and can differ from
    // those of the lookup.
    for (qsizetype from = 0; from < gatewayIds.size(); from += deleteBatchSize) {
        if (!runBatch(from, qMin(from + deleteBatchSize, gatewayIds.size()))) {
            answerFull(request, Q_ARG(QStringList, gatewayIds));
            return;
        }
    }

    QString sql = QStringLiteral("DELETE FROM %1 WHERE ").arg(DB::coverageMapTableName());
    const QString coverageCondition = DB::coverageMapFieldName(2) + QStringLiteral("=? OR ");
    for (qsizetype i = 0; i < gatewayIds.size(); ++i)
        sql += coverageCondition;
    // Drops the " OR " after the last condition.
    sql.chop(4);
    sql += QLatin1Char(';');
    q.prepare(sql);
    for (const QString &id : std::as_const(gatewayIds))
        q.addBindValue(id);
    // A failure here is logged but leaves the answer as it is: the batches above have already
    // deleted the gateway rows.
    if (!q.exec())
        HANDLER_FAILED_SQL(q, sql);
    answerFull(request, Q_ARG(QStringList, gatewayIds));
}
