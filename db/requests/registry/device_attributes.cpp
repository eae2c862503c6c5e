// Requests 9 to 11: devices with their application attributes listed, attributes set, and
// attributes deleted by name or all at once.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/registry/device_columns.h"
#include "db/schema/custom_db_connection.h"

#include <QHash>
#include <QSet>
#include <QSqlQuery>

#include <algorithm>

using namespace REG;

namespace {

// Terms of one attribute deletion statement.
constexpr int deleteTermsPerStatement = 20;

}  // namespace

// The devices are read first, in groups, and then the whole attribute table is read once and
// joined to them in memory by EUI. Every exit goes through answer(), which captures the list by
// reference and so sends whatever it holds at that moment. The failure paths therefore clear it
// first, and a failed request answers with an empty list, never a partial one.
void CCustomDbConnectionRoutine::getDevicesAttribList(QStringList options, QStringList appEuis,
                                                      DB_UNI::SDbRequstParams request)
{
    QList<SDbGetDevices> devices;
    auto answer = [&] { answerFull(request, Q_ARG(QList<SDbGetDevices>, devices)); };
    const bool withDataInfo = options.contains(QStringLiteral("add_data_info"));

    // Duplicates are dropped after upper-casing. The same application EUI in two different groups
    // would otherwise list its devices twice.
    QStringList filter;
    QSet<QString> seen;
    for (const QString &app : std::as_const(appEuis)) {
        const QString upper = app.toUpper();
        if (!seen.contains(upper)) {
            seen.insert(upper);
            filter << upper;
        }
    }

    QSqlQuery q(handlerDb());
    q.setForwardOnly(true);
    // Positions 0 to 2 are fixed, and positions 3 to 5 exist only with withDataInfo. The row loop
    // must test the same flag before it reads them.
    const QString select =
        QStringLiteral("SELECT %1, %2, %3%4 FROM %5 ")
            .arg(devCol(DevCol_deveui), devCol(DevCol_devname), devCol(DevCol_appeui),
                 withDataInfo ? QStringLiteral(", %1, %2, %3")
                                    .arg(devCol(DevCol_lastdatats), devCol(DevCol_fcntup), devCol(DevCol_fcntdown))
                              : QString(),
                 DB::devicesTableName());
    // The filter is bound in groups below every driver's parameter limit.
    qsizetype from = 0;
    // Each statement sorts only its own rows, so this count decides whether the joined list needs
    // sorting again.
    int statementsRun = 0;
    // The loop body runs at least once. With an empty filter count is 0, no WHERE is added and all
    // devices are selected.
    do {
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, filter.size() - from);
        QString sql = select;
        if (count > 0) {
            sql += QStringLiteral("WHERE ");
            for (qsizetype i = 0; i < count; ++i)
                sql += QStringLiteral("%1=? OR ").arg(devCol(DevCol_appeui));
            // Every term ends in "=? OR ", so cutting three characters removes the last "OR " and
            // keeps the space that ORDER BY needs before it.
            sql.chop(3);
        }
        sql += QStringLiteral("ORDER BY %1 ASC;").arg(devCol(DevCol_deveui));
        if (!HANDLER_PREPARE(q, sql)) {
            devices.clear();
            answer();
            return;
        }
        // The values follow the order of the placeholders, starting at this group's offset in the
        // filter.
        for (qsizetype i = 0; i < count; ++i)
            q.addBindValue(filter.at(from + i));
        if (!HANDLER_EXEC_PREPARED(q, sql)) {
            devices.clear();
            answer();
            return;
        }
        ++statementsRun;
        while (q.next()) {
            const QString eui = q.value(0).toString();
            // Rows whose EUI is not 16 characters long are left out of the answer without an
            // error.
            if (eui.size() != 16)
                continue;
            SDbGetDevices device;
            device.devEui = eui.toUpper();
            device.devName = q.value(1).toString();
            device.appEui = q.value(2).toString().toUpper();
            if (withDataInfo) {
                device.lastDataTs = q.value(3).toULongLong();
                device.fcntUp = static_cast<uint32_t>(q.value(4).toULongLong());
                device.fcntDown = static_cast<uint32_t>(q.value(5).toULongLong());
            }
            devices.append(device);
        }
        // The result is released here because the same query object is prepared again for the next
        // group.
        q.finish();
        // The step is the full group size even when the last group was shorter, which takes `from`
        // past the end and stops the loop. With groups of 100, for instance, 250 filter entries
        // would run as 100, 100 and 50.
        from += maxBoundEuisPerStatement;
    } while (from < filter.size());
    // Several statements give several sorted runs one after another. A single statement is already
    // in order from the database.
    if (statementsRun > 1)
        std::stable_sort(devices.begin(), devices.end(),
                         [](const SDbGetDevices &a, const SDbGetDevices &b) { return a.devEui < b.devEui; });

    // Without devices, or when the attributes are not wanted, the attribute table is not read at
    // all.
    if (devices.isEmpty() || options.contains(QStringLiteral("no_attributes"))) {
        answer();
        return;
    }

    // Without a connection object hasId is false, and the query that does not name the id column
    // is used.
    CCustomDbConnection *connection = customConnection(__PRETTY_FUNCTION__, __LINE__);
    const bool hasId = connection && connection->getDevattribHasId();
    // With an id column, rows of the same EUI and name come in id order, which gives equal names a
    // fixed order in the answer. Without it their order is left to the database.
    const QString attributesSql =
        hasId ? QStringLiteral("SELECT %1, %2, %3 FROM %4 ORDER BY %1, %2, %5")
                    .arg(DB::deviceAttribFieldName(1), DB::deviceAttribFieldName(2), DB::deviceAttribFieldName(3),
                         DB::deviceAttribTableName(), DB::deviceAttribFieldName(0))
              : QStringLiteral("SELECT %1, %2, %3 FROM %4 ORDER BY %1, %2")
                    .arg(DB::deviceAttribFieldName(1), DB::deviceAttribFieldName(2), DB::deviceAttribFieldName(3),
                         DB::deviceAttribTableName());
    // A failed attribute read empties the device list too, so that no device is shown as having no
    // attributes merely because the read failed.
    if (!HANDLER_EXEC(q, attributesSql)) {
        devices.clear();
        answer();
        return;
    }
    // The rows come ordered by EUI, name (and id). Where the database's text order ignores case
    // (MariaDB), rows of one EUI can be split by rows of another case: they still join one group.
    QHash<QString, QList<QPair<QString, QString>>> groups;
    while (q.next())
        groups[q.value(0).toString()].append(
            {q.value(1).toString(), q.value(2).isNull() ? QString() : q.value(2).toString()});
    // A device without attribute rows gets an empty list from value(), and no entry is added to
    // the hash.
    for (SDbGetDevices &device : devices)
        device.attributes = groups.value(device.devEui);
    answer();
}

// Each attribute is looked up by EUI and name, then updated by its row id when found or inserted
// when not. The first failing statement ends the request with false. Nothing here rolls back, and
// devEuiList then holds the devices reached so far, including the one that failed.
void CCustomDbConnectionRoutine::manageDevicesAttribList(QList<SDbGetDevices> devices,
                                                         DB_UNI::SDbRequstParams request)
{
    QStringList devEuiList;
    auto answer = [&](bool isValid) { answerFull(request, Q_ARG(bool, isValid), Q_ARG(QStringList, devEuiList)); };

    static const QString selectSql = QStringLiteral("SELECT %2 FROM %1 WHERE %3=? AND %4=?;")
                                         .arg(DB::deviceAttribTableName(), DB::deviceAttribFieldName(0),
                                              DB::deviceAttribFieldName(1), DB::deviceAttribFieldName(2));
    static const QString updateSql = QStringLiteral("UPDATE %1 SET %2=? WHERE %3=?;")
                                         .arg(DB::deviceAttribTableName(), DB::deviceAttribFieldName(3),
                                              DB::deviceAttribFieldName(0));
    static const QString insertSql =
        QStringLiteral("INSERT INTO %1 ( %2, %3, %4 ) VALUES ( ?, ?, ?);")
            .arg(DB::deviceAttribTableName(), DB::deviceAttribFieldName(1), DB::deviceAttribFieldName(2),
                 DB::deviceAttribFieldName(3));

    QSqlDatabase &db = handlerDb();
    // Empty values are stored as empty texts, never NULL.
    auto text = [](const QString &value) { return value.isNull() ? QStringLiteral("") : value; };
    // Attributes of a device without a row are refused: nobody could ever read them.
    QStringList asked;
    for (const SDbGetDevices &device : std::as_const(devices))
        asked << device.devEui.toUpper();
    asked.removeDuplicates();
    // An empty request does not reach the lookup. The loop below compares upper-cased EUIs with
    // this result, so it relies on the returned EUIs being upper case.
    const QStringList registeredList = asked.isEmpty() ? QStringList() : verifDeviceExistance(asked);
    const QSet<QString> registered(registeredList.cbegin(), registeredList.cend());
    for (const SDbGetDevices &device : std::as_const(devices)) {
        // An unregistered device is skipped without failing the request. The caller can tell only
        // from its absence in devEuiList.
        if (!registered.contains(device.devEui.toUpper()))
            continue;
        // The EUI is listed before its attributes are written, and in the case the caller used. A
        // device without attributes is listed as well, with nothing written.
        devEuiList << device.devEui;
        if (device.attributes.isEmpty())
            continue;
        // The lookup is prepared once per device and executed again for each attribute. After an
        // execution addBindValue() starts again at the first placeholder.
        QSqlQuery select(db);
        select.setForwardOnly(true);
        if (!HANDLER_PREPARE(select, selectSql)) {
            answer(false);
            return;
        }
        for (const auto &attribute : device.attributes) {
            select.addBindValue(text(device.devEui));
            select.addBindValue(text(attribute.first));
            if (!HANDLER_EXEC_PREPARED(select, selectSql)) {
                answer(false);
                return;
            }
            if (select.next()) {
                // The id has to be copied before finish(), which discards the current row.
                const qulonglong id = select.value(0).toULongLong();
                select.finish();
                // An id of 0, which is also what an unreadable value converts to, cannot address a
                // row. Only this attribute is skipped, and the request can still answer true.
                if (id == 0) {
                    LOG_ERR(QStringLiteral("ERROR! Invalid ID!"));
                    continue;
                }
                QSqlQuery update(db);
                if (!HANDLER_PREPARE(update, updateSql)) {
                    answer(false);
                    return;
                }
                update.addBindValue(text(attribute.second));
                update.addBindValue(id);
                if (!HANDLER_EXEC_PREPARED(update, updateSql)) {
                    answer(false);
                    return;
                }
                continue;
            }
            select.finish();
            QSqlQuery insert(db);
            if (!HANDLER_PREPARE(insert, insertSql)) {
                answer(false);
                return;
            }
            insert.addBindValue(text(device.devEui));
            insert.addBindValue(text(attribute.first));
            insert.addBindValue(text(attribute.second));
            if (!HANDLER_EXEC_PREPARED(insert, insertSql)) {
                answer(false);
                return;
            }
        }
    }
    answer(true);
}

// The deletions are collected as OR terms of one DELETE, which runs whenever it holds
// deleteTermsPerStatement terms and once more for the rest. With 45 terms the statements hold 20,
// 20 and 5.
void CCustomDbConnectionRoutine::deleteDevicesAttribList(QList<SDbGetDevices> devices,
                                                         DB_UNI::SDbRequstParams request)
{
    QStringList devEuiList;
    auto answer = [&](bool isValid) { answerFull(request, Q_ARG(bool, isValid), Q_ARG(QStringList, devEuiList)); };

    const QString base = QStringLiteral("DELETE FROM %1 WHERE ( ").arg(DB::deviceAttribTableName());
    const QString &euiColumn = DB::deviceAttribFieldName(1);
    const QString &nameColumn = DB::deviceAttribFieldName(2);
    QString sql = base;
    QVariantList values;
    int terms = 0;
    int termsInStatement = 0;

    // This closes the bracket, runs the collected statement and resets text, values and count
    // whatever the outcome, so that the next term starts a fresh statement.
    auto runStatement = [&] {
        sql += QStringLiteral(");");
        QSqlQuery q(handlerDb());
        bool ok = HANDLER_PREPARE(q, sql);
        if (ok) {
            for (const QVariant &v : std::as_const(values))
                q.addBindValue(v);
            ok = HANDLER_EXEC_PREPARED(q, sql);
        }
        sql = base;
        values.clear();
        termsInStatement = 0;
        return ok;
    };
    auto addTerm = [&](const QString &term, const QVariantList &termValues) {
        sql += (termsInStatement == 0 ? QString() : QStringLiteral(" OR ")) + term;
        values += termValues;
        ++termsInStatement;
        ++terms;
        // `terms` counts over the whole request and is not reset, so the statement runs at 20, 40
        // and so on. While the statement is not yet full the result is true, and false means that
        // a statement failed.
        return terms % deleteTermsPerStatement != 0 || runStatement();
    };

    for (const SDbGetDevices &device : std::as_const(devices)) {
        // Stored EUIs are upper case, whatever case the request used.
        const QString eui = device.devEui.toUpper();
        // A device given without attributes loses all of them, so an empty list here is an
        // instruction and not a device to skip.
        if (device.attributes.isEmpty()) {
            if (!addTerm(QStringLiteral("( %1=? )").arg(euiColumn), {eui})) {
                answer(false);
                return;
            }
        }
        for (const auto &attribute : device.attributes) {
            // A null string would be bound as NULL, and a comparison with NULL matches no row. The
            // empty name must therefore be a real empty text.
            const QString name = attribute.first.isNull() ? QStringLiteral("") : attribute.first;
            if (!addTerm(QStringLiteral("( %1=? AND %2=? )").arg(euiColumn, nameColumn), {eui, name})) {
                answer(false);
                return;
            }
        }
        // The EUI is listed once its terms are collected, which can be before the statement
        // holding them has run.
        if (!devEuiList.contains(eui))
            devEuiList << eui;
    }
    // Nothing is left when the term count is an exact multiple of the limit or the request was
    // empty. Running then would send a DELETE with empty brackets.
    if (termsInStatement > 0 && !runStatement()) {
        answer(false);
        return;
    }
    answer(true);
}
