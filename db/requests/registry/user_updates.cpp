// Requests 3 and 5: accounts created and changed field by field, and device bindings added to
// one account. Each account's writes run in one transaction; passwords are stored as salted
// digests.
#include "db/requests/network/request_handler_frame.h"

#include "common/password_digest.h"
#include "db/requests/registry/registry_records.h"
#include "db/requests/registry/registry_transaction.h"
#include "db/requests/registry/user_copies.h"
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
constexpr uint32_t userColumnMask = 0x01 | 0x02 | 0x04 | 0x10 | 0x20 | 0x40 | 0x80;
// The update replaces the account's device bindings.
constexpr uint32_t bindingsBit = 0x08;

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

// What a user list request answers.
struct CCustomDbConnectionRoutine::SUserListAnswer
{
    QList<COM::SStatus> statuses;
};

void CCustomDbConnectionRoutine::updateUserList(QList<SDbUserParam> users, DB_UNI::SDbRequstParams request)
{
    QStringList logins;
    logins.reserve(users.size());
    for (const SDbUserParam &user : std::as_const(users))
        logins.append(user.login);
    // The server's copy answers no login of these accounts from here on.
    const DB::CUserAccountsChange change(std::move(logins));
    SUserListAnswer answer;
    QHash<QString, qlonglong> existing;
    if (!users.isEmpty() && existingAccounts(users, existing)) {
        // A failing statement ends the request; the users before it keep their statuses.
        for (const SDbUserParam &user : std::as_const(users)) {
            const auto found = existing.constFind(user.login);
            if (!updateUser(user, found != existing.constEnd() ? &found.value() : nullptr, answer))
                break;
        }
    }
    answerFull(request, Q_ARG(QList<COM::SStatus>, answer.statuses));
}

// Existing accounts by login; the terms are bound in groups below every driver's limit.
bool CCustomDbConnectionRoutine::existingAccounts(const QList<SDbUserParam> &users,
                                                  QHash<QString, qlonglong> &existing)
{
    const QString &loginColumn = DB::usersFieldName(1);
    QSqlQuery q(handlerDb());
    q.setForwardOnly(true);
    for (qsizetype from = 0; from < users.size(); from += maxBoundEuisPerStatement) {
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, users.size() - from);
        QString sql =
            QStringLiteral("SELECT %2, %3 FROM %1 WHERE").arg(DB::usersTableName(), DB::usersFieldName(0), loginColumn);
        for (qsizetype i = 0; i < count; ++i)
            sql += (i == 0 ? QStringLiteral(" %1=?") : QStringLiteral(" OR %1=?")).arg(loginColumn);
        sql += QLatin1Char(';');
        if (!HANDLER_PREPARE(q, sql))
            return false;
        for (qsizetype i = 0; i < count; ++i)
            q.addBindValue(users.at(from + i).login);
        if (!HANDLER_EXEC_PREPARED(q, sql))
            return false;
        while (q.next())
            existing.insert(q.value(1).toString(), q.value(0).toLongLong());
        q.finish();
    }
    return true;
}

// One account changed (`existingId` given) or created; the refusals and the changes that write
// nothing are answered without a transaction.
bool CCustomDbConnectionRoutine::updateUser(const SDbUserParam &user, const qlonglong *existingId,
                                            SUserListAnswer &answer)
{
    if (existingId) {
        if ((user.updateMask & (userColumnMask | bindingsBit)) == 0) {
            answer.statuses.append({user.login, true});
            return true;
        }
        return writeAccount(user, existingId, answer);
    }
    if (user.password.isEmpty()) {
        answer.statuses.append({user.login, false});
        return true;
    }
    qlonglong known = 0;
    bool noRow = false;
    if (!accountId(user.login, known, noRow))
        return false;
    if (known != 0) {
        answer.statuses.append({user.login, false});
        return true;
    }
    return writeAccount(user, existingId, answer);
}

// The account's writes in one transaction.
bool CCustomDbConnectionRoutine::writeAccount(const SDbUserParam &user, const qlonglong *existingId,
                                              SUserListAnswer &answer)
{
    static const QString beginText = QStringLiteral("BEGIN");
    static const QString commitText = QStringLiteral("COMMIT");
    CRegistryTransaction transaction(handlerDb());
    if (!transaction.isOpen()) {
        HANDLER_FAILED_SQL(QSqlQuery(handlerDb()), beginText);
        return false;
    }
    bool answered = true;
    const bool written = existingId ? changeAccount(user, *existingId) : createAccount(user, answered);
    if (!written) {
        transaction.rollback();
        return false;
    }
    if (!transaction.commit()) {
        HANDLER_FAILED_SQL(QSqlQuery(handlerDb()), commitText);
        transaction.rollback();
        return false;
    }
    if (answered)
        answer.statuses.append({user.login, true});
    return true;
}

bool CCustomDbConnectionRoutine::changeAccount(const SDbUserParam &user, qlonglong id)
{
    if ((user.updateMask & userColumnMask) && !updateAccountColumns(user))
        return false;
    return !(user.updateMask & bindingsBit) || replaceBindings(id, user.devEuiList);
}

// The columns of the update's bits, field by field.
bool CCustomDbConnectionRoutine::updateAccountColumns(const SDbUserParam &user)
{
    const QString &loginColumn = DB::usersFieldName(1);
    QString setList;
    for (const SUserColumnBit &c : userColumnBits) {
        if (user.updateMask & c.bit)
            setList += QStringLiteral("%1=:%1, ").arg(DB::usersFieldName(c.column));
    }
    setList.chop(2);
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3=:%3;").arg(DB::usersTableName(), setList, loginColumn);
    const QString digest = (user.updateMask & 0x01) ? digestOf(user) : QString();
    QSqlQuery update(handlerDb());
    if (!HANDLER_PREPARE(update, sql))
        return false;
    for (const SUserColumnBit &c : userColumnBits) {
        if (user.updateMask & c.bit)
            update.bindValue(placeholder(DB::usersFieldName(c.column)), userColumnValue(user, c.column, digest));
    }
    update.bindValue(placeholder(loginColumn), user.login);
    return HANDLER_EXEC_PREPARED(update, sql);
}

bool CCustomDbConnectionRoutine::replaceBindings(qlonglong id, const QStringList &devEuis)
{
    const QString sql =
        QStringLiteral("DELETE FROM %1 WHERE %2=?;").arg(DB::userDevicesTableName(), DB::userDevicesFieldName(0));
    QSqlQuery remove(handlerDb());
    if (!HANDLER_PREPARE(remove, sql))
        return false;
    remove.addBindValue(id);
    return HANDLER_EXEC_PREPARED(remove, sql) && writeBindings(id, devEuis);
}

// A new account with its device rows; `answered` false when the account cannot be found again
// to bind its devices (it stays created, without a status).
bool CCustomDbConnectionRoutine::createAccount(const SDbUserParam &user, bool &answered)
{
    if (!insertAccount(user))
        return false;
    if (user.devEuiList.isEmpty())
        return true;
    qlonglong id = 0;
    bool noRow = false;
    if (!accountId(user.login, id, noRow))
        return false;
    if (id == 0) {
        // The account itself stays created, as without device rows.
        dbLog(1, QStringLiteral("[CCustomDbConnectionRoutine::updateUserList] User%1 [%2] is not found after "
                                "creation!")
                     .arg(noRow ? 2 : 1)
                     .arg(user.login));
        answered = false;
        return true;
    }
    return writeBindings(id, user.devEuiList);
}

bool CCustomDbConnectionRoutine::insertAccount(const SDbUserParam &user)
{
    static const QString insertSql =
        QStringLiteral("INSERT INTO %1 ( %2, %3, %4, %5, %6, %7, %8, %9 ) VALUES ( :%2, :%3, :%4, :%5, :%6, :%7, "
                       ":%8, :%9 );")
            .arg(DB::usersTableName(), DB::usersFieldName(1), DB::usersFieldName(2), DB::usersFieldName(3),
                 DB::usersFieldName(4), DB::usersFieldName(5), DB::usersFieldName(6), DB::usersFieldName(7),
                 DB::usersFieldName(8));
    QSqlQuery insert(handlerDb());
    if (!HANDLER_PREPARE(insert, insertSql))
        return false;
    const QString digest = digestOf(user);
    insert.bindValue(placeholder(DB::usersFieldName(1)), user.login);
    for (uint32_t column = 2; column <= 8; ++column)
        insert.bindValue(placeholder(DB::usersFieldName(column)), userColumnValue(user, column, digest));
    return HANDLER_EXEC_PREPARED(insert, insertSql);
}

// The account's id by login; `id` 0 and `noRow` when there is no row.
bool CCustomDbConnectionRoutine::accountId(const QString &login, qlonglong &id, bool &noRow)
{
    static const QString sql = QStringLiteral("SELECT %2 FROM %1 WHERE %3=?;")
                                   .arg(DB::usersTableName(), DB::usersFieldName(0), DB::usersFieldName(1));
    QSqlQuery lookup(handlerDb());
    lookup.setForwardOnly(true);
    if (!HANDLER_PREPARE(lookup, sql))
        return false;
    lookup.addBindValue(login);
    if (!HANDLER_EXEC_PREPARED(lookup, sql))
        return false;
    noRow = !lookup.next();
    id = noRow ? 0 : lookup.value(0).toLongLong();
    return true;
}

// Device rows of one account, in statements of at most 20 rows.
bool CCustomDbConnectionRoutine::writeBindings(qlonglong id, const QStringList &devEuis)
{
    for (qsizetype from = 0; from < devEuis.size(); from += bindingsPerStatement) {
        const qsizetype count = qMin<qsizetype>(bindingsPerStatement, devEuis.size() - from);
        const QString sql = bindingsInsert(count);
        QSqlQuery insert(handlerDb());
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
}

void CCustomDbConnectionRoutine::addDevicesToUser(uint32_t userId, QStringList devEuis, DB_UNI::SDbRequstParams)
{
    const DB::CUserAccountsChange change(userId);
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
