// Requests 3 and 5: accounts created and changed field by field, and device bindings added to
// one account. Each account's writes run in one transaction; passwords are stored as salted
// digests.
#include "db/requests/network/request_handler_frame.h"

#include "common/password_digest.h"
#include "db/requests/registry/registry_records.h"
#include "db/requests/registry/registry_transaction.h"
#include "db/requests/registry/user_columns.h"
#include "db/schema/table_descriptors.h"

#include <QHash>
#include <QSqlQuery>

namespace {

// Device bindings written by one INSERT of a user update.
constexpr int bindingsPerStatement = 20;

// The column bits of an update, in the order their columns are written, with the column index.
struct SUserColumnBit
{
    uint32_t bit;
    uint32_t column;
};
constexpr SUserColumnBit userColumnBits[] = {{0x01, 2}, {0x02, 3}, {0x04, 4}, {0x10, 5},
                                             {0x20, 6}, {0x40, 7}, {0x80, 8}};

QString placeholder(const QString &column)
{
    return QLatin1Char(':') + column;
}

// The value written to users column `column` (index) for `user`; `digest` is the password's.
QVariant userColumnValue(const SDbUserParam &user, uint32_t column, const QString &digest)
{
    switch (column) {
    case 2: return digest;
    case 3: return REG::commandListToColumn(user.commandList);
    case 4: return REG::flagToColumn(user.fullDevAccess);
    case 5: return REG::flagToColumn(user.unsolicited);
    case 6: return QString::number(user.direction);  // a text column on every backend
    case 7: return REG::flagToColumn(user.withMacCommands);
    case 8: return REG::flagToColumn(user.consoleEnable);
    default: return QVariant();
    }
}

// "INSERT INTO userdevices (iduser, deveui) VALUES (?, ?), ..." for `rows` rows.
QString bindingsInsert(qsizetype rows)
{
    QString sql = QStringLiteral("INSERT INTO %1 (%2, %3) VALUES ")
                      .arg(DB::userDevicesTableName(), DB::userDevicesFieldName(0), DB::userDevicesFieldName(1));
    for (qsizetype i = 0; i < rows; ++i)
        sql += i == 0 ? QStringLiteral("(?, ?)") : QStringLiteral(", (?, ?)");
    return sql + QLatin1Char(';');
}

// The stored form of the record's password: made by the session already, or made here.
QString digestOf(const SDbUserParam &user)
{
    return (user.updateMask & UserUpdate_passwordDigested) ? user.password : PWD::makeDigest(user.password);
}

}  // namespace

void CCustomDbConnectionRoutine::updateUserList(QList<SDbUserParam> users, DB_UNI::SDbRequstParams request)
{
    const QString &table = DB::usersTableName();
    const QString &idColumn = DB::usersFieldName(0);
    const QString &loginColumn = DB::usersFieldName(1);

    QList<COM::SStatus> statuses;
    auto answer = [&] { answerFull(request, Q_ARG(QList<COM::SStatus>, statuses)); };
    if (users.isEmpty()) {
        answer();
        return;
    }

    QSqlDatabase &db = handlerDb();
    QSqlQuery q(db);
    q.setForwardOnly(true);

    // Existing accounts by login; the terms are bound in groups below every driver's limit.
    QHash<QString, qlonglong> existing;
    for (qsizetype from = 0; from < users.size(); from += maxBoundEuisPerStatement) {
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, users.size() - from);
        QString sql = QStringLiteral("SELECT %2, %3 FROM %1 WHERE").arg(table, idColumn, loginColumn);
        for (qsizetype i = 0; i < count; ++i)
            sql += (i == 0 ? QStringLiteral(" %1=?") : QStringLiteral(" OR %1=?")).arg(loginColumn);
        sql += QLatin1Char(';');
        if (!HANDLER_PREPARE(q, sql)) {
            answer();
            return;
        }
        for (qsizetype i = 0; i < count; ++i)
            q.addBindValue(users.at(from + i).login);
        if (!HANDLER_EXEC_PREPARED(q, sql)) {
            answer();
            return;
        }
        while (q.next())
            existing.insert(q.value(1).toString(), q.value(0).toLongLong());
        q.finish();
    }

    const QString idByLoginSql = QStringLiteral("SELECT %2 FROM %1 WHERE %3=?;").arg(table, idColumn, loginColumn);
    // The account's id by login: -1 when the statement failed (already logged), 0 when there is no row.
    auto idByLogin = [&](const QString &login, bool *noRow) -> qlonglong {
        QSqlQuery lookup(db);
        lookup.setForwardOnly(true);
        if (!HANDLER_PREPARE(lookup, idByLoginSql))
            return -1;
        lookup.addBindValue(login);
        if (!HANDLER_EXEC_PREPARED(lookup, idByLoginSql))
            return -1;
        if (!lookup.next()) {
            *noRow = true;
            return 0;
        }
        *noRow = false;
        return lookup.value(0).toLongLong();
    };

    // Device rows of one account, in statements of at most 20 rows; false after a failure.
    auto writeBindings = [&](qlonglong id, const QStringList &devEuis) {
        for (qsizetype from = 0; from < devEuis.size(); from += bindingsPerStatement) {
            const qsizetype count = qMin<qsizetype>(bindingsPerStatement, devEuis.size() - from);
            const QString sql = bindingsInsert(count);
            QSqlQuery insert(db);
            if (!HANDLER_PREPARE(insert, sql))
                return false;
            for (qsizetype i = 0; i < count; ++i) {
                insert.addBindValue(id);
                insert.addBindValue(devEuis.at(from + i));
            }
            if (!HANDLER_EXEC_PREPARED(insert, sql))
                return false;
        }
        return true;
    };

    const QString beginText = QStringLiteral("BEGIN");
    const QString commitText = QStringLiteral("COMMIT");

    for (const SDbUserParam &user : std::as_const(users)) {
        const auto found = existing.constFind(user.login);
        if (found != existing.constEnd()) {
            const qlonglong id = found.value();
            QString setList;
            for (const SUserColumnBit &c : userColumnBits) {
                if (user.updateMask & c.bit)
                    setList += QStringLiteral("%1=:%1, ").arg(DB::usersFieldName(c.column));
            }
            const bool bindings = (user.updateMask & 0x08) != 0;
            if (setList.isEmpty() && !bindings) {
                statuses.append({user.login, true});
                continue;
            }

            CRegistryTransaction transaction(db);
            if (!transaction.isOpen()) {
                HANDLER_FAILED_SQL(q, beginText);
                answer();
                return;
            }
            if (!setList.isEmpty()) {
                setList.chop(2);
                const QString sql =
                    QStringLiteral("UPDATE %1 SET %2 WHERE %3=:%3;").arg(table, setList, loginColumn);
                const QString digest = (user.updateMask & 0x01) ? digestOf(user) : QString();
                QSqlQuery update(db);
                if (!HANDLER_PREPARE(update, sql)) {
                    transaction.rollback();
                    answer();
                    return;
                }
                for (const SUserColumnBit &c : userColumnBits) {
                    if (user.updateMask & c.bit)
                        update.bindValue(placeholder(DB::usersFieldName(c.column)),
                                         userColumnValue(user, c.column, digest));
                }
                update.bindValue(placeholder(loginColumn), user.login);
                if (!HANDLER_EXEC_PREPARED(update, sql)) {
                    transaction.rollback();
                    answer();
                    return;
                }
            }
            if (bindings) {
                const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2=?;")
                                        .arg(DB::userDevicesTableName(), DB::userDevicesFieldName(0));
                QSqlQuery remove(db);
                bool ok = HANDLER_PREPARE(remove, sql);
                if (ok) {
                    remove.addBindValue(id);
                    ok = HANDLER_EXEC_PREPARED(remove, sql);
                }
                if (!ok || !writeBindings(id, user.devEuiList)) {
                    transaction.rollback();
                    answer();
                    return;
                }
            }
            if (!transaction.commit()) {
                HANDLER_FAILED_SQL(q, commitText);
                transaction.rollback();
                answer();
                return;
            }
            statuses.append({user.login, true});
            continue;
        }

        // A new account.
        if (user.password.isEmpty()) {
            statuses.append({user.login, false});
            continue;
        }
        bool noRow = false;
        const qlonglong known = idByLogin(user.login, &noRow);
        if (known < 0) {
            answer();
            return;
        }
        if (known != 0) {
            statuses.append({user.login, false});
            continue;
        }

        CRegistryTransaction transaction(db);
        if (!transaction.isOpen()) {
            HANDLER_FAILED_SQL(q, beginText);
            answer();
            return;
        }
        static const QString insertSql =
            QStringLiteral("INSERT INTO %1 ( %2, %3, %4, %5, %6, %7, %8, %9 ) VALUES ( :%2, :%3, :%4, :%5, :%6, :%7, "
                           ":%8, :%9 );")
                .arg(DB::usersTableName(), DB::usersFieldName(1), DB::usersFieldName(2), DB::usersFieldName(3),
                     DB::usersFieldName(4), DB::usersFieldName(5), DB::usersFieldName(6), DB::usersFieldName(7),
                     DB::usersFieldName(8));
        QSqlQuery insert(db);
        if (!HANDLER_PREPARE(insert, insertSql)) {
            transaction.rollback();
            answer();
            return;
        }
        const QString digest = digestOf(user);
        insert.bindValue(placeholder(loginColumn), user.login);
        for (uint32_t column = 2; column <= 8; ++column)
            insert.bindValue(placeholder(DB::usersFieldName(column)), userColumnValue(user, column, digest));
        if (!HANDLER_EXEC_PREPARED(insert, insertSql)) {
            transaction.rollback();
            answer();
            return;
        }
        if (!user.devEuiList.isEmpty()) {
            const qlonglong id = idByLogin(user.login, &noRow);
            if (id < 0) {
                transaction.rollback();
                answer();
                return;
            }
            if (id == 0) {
                // The account itself stays created, as without device rows.
                dbLog(1, QStringLiteral("[CCustomDbConnectionRoutine::updateUserList] User%1 [%2] is not found after "
                                        "creation!")
                             .arg(noRow ? 2 : 1)
                             .arg(user.login));
                if (!transaction.commit()) {
                    HANDLER_FAILED_SQL(q, commitText);
                    transaction.rollback();
                    answer();
                    return;
                }
                continue;
            }
            if (!writeBindings(id, user.devEuiList)) {
                transaction.rollback();
                answer();
                return;
            }
        }
        if (!transaction.commit()) {
            HANDLER_FAILED_SQL(q, commitText);
            transaction.rollback();
            answer();
            return;
        }
        statuses.append({user.login, true});
    }
    answer();
}

void CCustomDbConnectionRoutine::addDevicesToUser(uint32_t userId, QStringList devEuis, DB_UNI::SDbRequstParams)
{
    // One statement per group of rows that stays below every driver's parameter limit.
    QSqlDatabase &db = handlerDb();
    for (qsizetype from = 0; from < devEuis.size(); from += maxBoundEuisPerStatement) {
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, devEuis.size() - from);
        const QString sql = bindingsInsert(count);
        QSqlQuery insert(db);
        if (!HANDLER_PREPARE(insert, sql))
            return;
        for (qsizetype i = 0; i < count; ++i) {
            insert.addBindValue(qulonglong(userId));
            insert.addBindValue(devEuis.at(from + i).toUpper());
        }
        if (!HANDLER_EXEC_PREPARED(insert, sql))
            return;
    }
}
