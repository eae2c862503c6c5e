// Request 1: an account's stored digest, rights, receive settings and device bindings, looked
// up by login.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/registry/registry_records.h"
#include "db/requests/registry/user_copies.h"
#include "db/requests/registry/user_columns.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

// Looks up the account row first and then, by the id found there, its device bindings, filling one
// record that is both answered and handed to the shared user copies. The bool of the answer tells
// whether the account statement ran, not whether the account exists: an unknown login is answered
// true with an unfilled record. The read mark has to be taken before the first statement and
// passed on with each store.
void CCustomDbConnectionRoutine::validateUser(QString login, DB_UNI::SDbRequstParams request)
{
    // The first arg call fills the nine lowest markers, %1 to %9, which leaves %10 for the second
    // call.
    static const QString userSql = QStringLiteral("SELECT %2, %3, %4, %5, %6, %7, %8, %9 FROM %1 WHERE %10=?;")
                                       .arg(DB::usersTableName(), DB::usersFieldName(0), DB::usersFieldName(2),
                                            DB::usersFieldName(3), DB::usersFieldName(4), DB::usersFieldName(5),
                                            DB::usersFieldName(6), DB::usersFieldName(7), DB::usersFieldName(8))
                                       .arg(DB::usersFieldName(1));
    static const QString devicesSql = QStringLiteral("SELECT %2 FROM %1 WHERE %3=?;")
                                          .arg(DB::userDevicesTableName(), DB::userDevicesFieldName(1),
                                               DB::userDevicesFieldName(0));

    // Taken before the statement: a change of accounts from here on is newer than what it finds.
    DB::CUserCopies &copies = DB::CUserCopies::instance();
    const quint64 mark = copies.readMark();
    SDbUserParam value;
    QSqlQuery q(handlerDb());
    if (!HANDLER_PREPARE(q, userSql)) {
        answerFull(request, Q_ARG(bool, false), Q_ARG(SDbUserParam, value));
        return;
    }
    q.addBindValue(login);
    if (!HANDLER_EXEC_PREPARED(q, userSql)) {
        answerFull(request, Q_ARG(bool, false), Q_ARG(SDbUserParam, value));
        return;
    }
    // A row whose id is 0 counts as no account. The unfilled record is stored too, under the login
    // that was asked for.
    if (!q.next() || q.value(0).toUInt() == 0) {
        copies.store(login, value, mark);
        answerFull(request, Q_ARG(bool, true), Q_ARG(SDbUserParam, value));
        return;
    }
    // Keeps the login as the caller wrote it; the stored spelling is not read.
    value.login = login;
    value.id = q.value(0).toUInt();
    value.password = q.value(1).toString();
    value.commandList = REG::commandListFromColumn(q.value(2).toString());
    value.fullDevAccess = q.value(3).toInt();
    value.unsolicited = q.value(4).toInt();
    value.direction = q.value(5).toInt();
    value.withMacCommands = q.value(6).toInt() != 0 ? 1 : 0;
    value.consoleEnable = q.value(7).toInt() != 0 ? 1 : 0;
    // Frees the account result before a second query runs on the same connection.
    q.finish();

    QSqlQuery devices(handlerDb());
    if (!HANDLER_PREPARE(devices, devicesSql)) {
        answerFull(request, Q_ARG(bool, true), Q_ARG(SDbUserParam, value));
        return;
    }
    devices.addBindValue(value.id);
    if (!HANDLER_EXEC_PREPARED(devices, devicesSql)) {
        answerFull(request, Q_ARG(bool, true), Q_ARG(SDbUserParam, value));
        return;
    }
    while (devices.next())
        value.devEuiList.append(devices.value(0).toString().toUpper());
    // Reached only when both statements ran, so a record whose bindings could not be read is
    // answered but not stored.
    copies.store(login, value, mark);
    answerFull(request, Q_ARG(bool, true), Q_ARG(SDbUserParam, value));
}
