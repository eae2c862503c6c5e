// Request 2: every stored account, in the short form (login and flags) or in full (with command
// names and device bindings). Passwords are never read.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/registry/registry_records.h"
#include "db/requests/registry/user_columns.h"
#include "db/schema/table_descriptors.h"

#include <QHash>
#include <QSqlQuery>

// Collects the accounts in one list and hands it to the requester together with shortForm. The
// short form needs a single statement on the users table. The full form first gathers the bindings
// of all accounts into a hash keyed by account id, then reads the accounts and joins each with its
// entry, so no statement per account is run. A statement that fails ends the request with the list
// still empty.
void CCustomDbConnectionRoutine::getUsersList(bool shortForm, DB_UNI::SDbRequstParams request)
{
    static const QString shortSql = QStringLiteral("SELECT %2, %3, %4, %5, %6, %7 FROM %1;")
                                        .arg(DB::usersTableName(), DB::usersFieldName(1), DB::usersFieldName(4),
                                             DB::usersFieldName(5), DB::usersFieldName(6), DB::usersFieldName(7),
                                             DB::usersFieldName(8));
    static const QString linksSql = QStringLiteral("SELECT %2, %3 FROM %1;")
                                        .arg(DB::userDevicesTableName(), DB::userDevicesFieldName(0),
                                             DB::userDevicesFieldName(1));
    // Result positions are 0 for the id, 1 login, 2 command names and 3 to 7 the settings. The
    // reads below go by position, so a column added or moved here shifts them.
    static const QString fullSql = QStringLiteral("SELECT %2, %3, %4, %5, %6, %7, %8, %9 FROM %1;")
                                       .arg(DB::usersTableName(), DB::usersFieldName(0), DB::usersFieldName(1),
                                            DB::usersFieldName(3), DB::usersFieldName(4), DB::usersFieldName(5),
                                            DB::usersFieldName(6), DB::usersFieldName(7), DB::usersFieldName(8));

    QList<SDbUserParam> users;
    auto answer = [&] { answerFull(request, Q_ARG(QList<SDbUserParam>, users), Q_ARG(bool, shortForm)); };
    // The five settings, from `first` on: fulldevaccess, unsolicitedrx, directionrx, withmacrx, consoleen.
    auto readSettings = [](const QSqlQuery &q, int first, SDbUserParam &user) {
        user.fullDevAccess = q.value(first).toInt();
        user.unsolicited = q.value(first + 1).toInt();
        user.direction = q.value(first + 2).toInt();
        // Any non-zero value becomes 1 here and in the next setting, while the three above keep
        // the stored number.
        user.withMacCommands = q.value(first + 3).toInt() != 0 ? 1 : 0;
        user.consoleEnable = q.value(first + 4).toInt() != 0 ? 1 : 0;
    };

    QSqlQuery q(handlerDb());
    q.setForwardOnly(true);
    if (shortForm) {
        if (!HANDLER_EXEC(q, shortSql)) {
            answer();
            return;
        }
        while (q.next()) {
            SDbUserParam user;
            user.login = q.value(0).toString();
            readSettings(q, 1, user);
            users.append(user);
        }
        answer();
        return;
    }

    if (!HANDLER_EXEC(q, linksSql)) {
        answer();
        return;
    }
    QHash<qlonglong, QStringList> devices;
    while (q.next()) {
        const qlonglong id = q.value(0).toLongLong();
        // A null or non-numeric id also converts to 0, so such rows are dropped rather than bound
        // to an account.
        if (id != 0)
            devices[id].append(q.value(1).toString().toUpper());
    }
    // The same query object runs the next statement, so the finished result is released first.
    q.finish();
    if (!HANDLER_EXEC(q, fullSql)) {
        answer();
        return;
    }
    while (q.next()) {
        SDbUserParam user;
        user.login = q.value(1).toString();
        user.commandList = REG::commandListFromColumn(q.value(2).toString());
        readSettings(q, 3, user);
        // An account without bindings gets an empty list.
        user.devEuiList = devices.value(q.value(0).toLongLong());
        users.append(user);
    }
    answer();
}
