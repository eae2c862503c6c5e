// User management commands: "get_users_req", "manage_users_req", "delete_users_req" and their
// answers. The live sessions of changed or deleted logins re-read their user afterwards.
#include "webapi/user_session.h"

#include "common/json_helpers.h"
#include "common/logging.h"
#include "common/radio_vocabulary.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/request_types.h"
#include "webapi/commands/command_checks.h"
#include "webapi/input_checks.h"
#include "webapi/password_checks.h"
#include "webapi/user_registry.h"
#include "webapi/websocket_connection.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Update bits of an account item, one per field group.
enum EUserField : uint32_t {
    // The bits are combined in `updateMask`: an item with a new password and a new command list
    // carries 0x03. UserUpdate_passwordDigested is put into the same mask later, so a bit added
    // here must not collide with it either.
    UserField_password = 0x01,
    UserField_commandList = 0x02,
    UserField_deviceAccess = 0x04,
    UserField_devEuiList = 0x08,
    UserField_unsolicited = 0x10,
    UserField_direction = 0x20,
    UserField_withMacCommands = 0x40,
    UserField_consoleEnable = 0x80,
};

using WSCMD::given;

// A value that is not an array gives an empty list. An entry that is not text becomes an empty
// string, and `skipNull` decides whether null entries are dropped or kept in that form.
QStringList textsOf(const QJsonValue &value, bool skipNull)
{
    QStringList out;
    for (const QJsonValue &v : value.toArray()) {
        if (skipNull && v.isNull())
            continue;
        out << v.toString();
    }
    return out;
}

// The direction a pattern names: the first of the names it matches whole, ignoring case; -1 for none.
int directionOf(const QString &pattern)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern), QRegularExpression::CaseInsensitiveOption);
    // A pattern that does not compile is treated like one that matches nothing, so callers have
    // just the negative result to test.
    if (!re.isValid())
        return -1;
    for (int i = 0; i < DIRECTION_NAMES.size(); ++i) {
        if (re.match(DIRECTION_NAMES.at(i)).hasMatch())
            return i;
    }
    return -1;
}

bool allFitStorage(const QStringList &texts)
{
    // An empty list passes, so a client can send one to leave an account without commands or
    // devices.
    return std::all_of(texts.cbegin(), texts.cend(), [](const QString &t) { return CUserHandler::fitsStorage(t); });
}

}  // namespace

void CUserHandler::getUsersBlock(const SCommandContext &ctx)
{
    // Just this exact keyword selects the short form; other text gives the full list. The flag
    // comes back to getUsersListResult as `noCommnadAndDeveui`.
    const bool shortForm =
        given(ctx.json, WS_KEY_KEYWORD) && ctx.json.value(WS_KEY_KEYWORD).toString() == KEYWORD_NO_COMMAND_AND_DEV_EUI;
    makeCommandRequest(ctx, DB_UNI::DbReq_getUsersList, QStringLiteral("getUsersListResult"), {QVariant(shortForm)});
}

void CUserHandler::getUsersListResult(QList<SDbUserParam> value, bool noCommnadAndDeveui, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    if (answeredNotRun(parsed, CMD_GET_USERS_RESP))
        return;
    QJsonArray users;
    for (const SDbUserParam &user : std::as_const(value)) {
        QJsonObject item;
        item.insert(WS_KEY_LOGIN, user.login);
        item.insert(WS_KEY_DEVICE_ACCESS, user.fullDevAccess != 0 ? DEVICE_ACCESS_FULL : DEVICE_ACCESS_SELECTED);
        item.insert(WS_KEY_CONSOLE_ENABLE, user.consoleEnable != 0);
        item.insert(WS_KEY_RX_SETTINGS, rxSettingsJson(user));
        // In the short form both keys are missing altogether, not sent as empty lists, so a client
        // can tell "not asked for" from "none".
        if (!noCommnadAndDeveui) {
            item.insert(WS_KEY_DEV_EUI_LIST, QJsonArray::fromStringList(user.devEuiList));
            item.insert(WS_KEY_COMMAND_LIST, QJsonArray::fromStringList(user.commandList));
        }
        users.append(item);
    }
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_GET_USERS_RESP);
    answer.insert(WS_KEY_STATUS, true);
    answer.insert(WS_KEY_USER_LIST, users);
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
}

// Works in three stages: the items are checked one by one and sorted into `records` and
// `refusedUsers`, new passwords are digested, and then one database request carries the records.
// An item is taken whole or not at all, because `user` joins `records` only at the end of the loop
// body.
void CUserHandler::manageUsersBlock(const SCommandContext &ctx)
{
    if (!given(ctx.json, WS_KEY_USER_LIST)) {
        sendErrorResponse(ctx, ERR_INVALID_CMD);
        return;
    }
    // Keyed by login, with false as the status to report. updateUserListResult later adds the
    // database results to this same map.
    QMap<QString, bool> refusedUsers;
    QVariantList records;
    for (const QJsonValue &element : ctx.json.value(WS_KEY_USER_LIST).toArray()) {
        const QJsonObject item = element.toObject();
        SDbUserParam user;
        const QJsonValue login = item.value(WS_KEY_LOGIN);
        // Without a login there is no name to report, so the item is skipped and not counted as
        // refused.
        if (login.isNull() || login.isUndefined())
            continue;
        // Lower-cased before the checks, so "Ann" and "ann" are one account. The comparison with
        // `rootLogin` below uses this form too.
        user.login = login.toString().toLower();
        if (user.login.isEmpty())
            continue;
        auto refuse = [&] { refusedUsers.insert(user.login, false); };
        if (!INPUT::isAcceptableLogin(user.login)) {
            refuse();
            continue;
        }

        // Three cases are kept apart: no key leaves the password alone, null drops the whole item
        // without a report, and empty text refuses it. That is why the key is tested with
        // contains() and null is looked at separately.
        if (item.contains(WS_KEY_PASSWORD)) {
            const QJsonValue password = item.value(WS_KEY_PASSWORD);
            if (password.isNull())
                continue;
            user.password = password.toString();
            if (user.password.isEmpty()) {
                refuse();
                continue;
            }
            user.updateMask |= UserField_password;
        }
        if (given(item, WS_KEY_CONSOLE_ENABLE)) {
            user.consoleEnable = item.value(WS_KEY_CONSOLE_ENABLE).toBool() ? 1 : 0;
            user.updateMask |= UserField_consoleEnable;
        }
        if (given(item, WS_KEY_COMMAND_LIST)) {
            // Null entries are dropped from the command list, while the device list below keeps
            // them as empty text, which then has to pass the id check.
            user.commandList = textsOf(item.value(WS_KEY_COMMAND_LIST), true);
            if (!allFitStorage(user.commandList)) {
                refuse();
                continue;
            }
            user.updateMask |= UserField_commandList;
        }
        if (given(item, WS_KEY_DEVICE_ACCESS)) {
            // Only the exact text for full access grants it; another value, or one that is not
            // text, means selected devices.
            user.fullDevAccess = item.value(WS_KEY_DEVICE_ACCESS).toString() == DEVICE_ACCESS_FULL ? 1 : 0;
            user.updateMask |= UserField_deviceAccess;
        }
        if (given(item, WS_KEY_DEV_EUI_LIST)) {
            user.devEuiList = textsOf(item.value(WS_KEY_DEV_EUI_LIST), false);
            if (!allFitStorage(user.devEuiList) ||
                !std::all_of(user.devEuiList.cbegin(), user.devEuiList.cend(), INPUT::isEuiText)) {
                refuse();
                continue;
            }
            user.updateMask |= UserField_devEuiList;
        }
        if (given(item, WS_KEY_RX_SETTINGS)) {
            const QJsonObject rx = item.value(WS_KEY_RX_SETTINGS).toObject();
            if (given(rx, WS_KEY_UNSOLICITED)) {
                user.unsolicited = rx.value(WS_KEY_UNSOLICITED).toBool() ? 1 : 0;
                user.updateMask |= UserField_unsolicited;
            }
            if (given(rx, WS_KEY_DIRECTION)) {
                const int direction = directionOf(rx.value(WS_KEY_DIRECTION).toString());
                // A bad direction refuses the whole item, including the fields already read, since
                // they exist just in the local `user`.
                if (direction < 0) {
                    refuse();
                    continue;
                }
                user.direction = direction;
                user.updateMask |= UserField_direction;
            }
            if (given(rx, WS_KEY_RX_WITH_MAC_COMMANDS)) {
                user.withMacCommands = rx.value(WS_KEY_RX_WITH_MAC_COMMANDS).toBool() ? 1 : 0;
                user.updateMask |= UserField_withMacCommands;
            }
        }
        // The root account lives in the settings, not in the database.
        if (user.login == rootLogin) {
            refuse();
            continue;
        }
        records.append(QVariant::fromValue(user));
    }
    // When no item is left, this single error is the whole answer and the refused logins are not
    // listed. They are reported only along with at least one accepted record.
    if (records.isEmpty()) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    // Passwords are digested in the digest pool before the request leaves, so the database worker
    // goes on serving other requests meanwhile.
    QStringList passwords;
    // Runs parallel to `passwords`, but keeps just the logins. It comes back in
    // updateUserListResult, which needs to know whose sessions to end.
    QStringList newPasswordLogins;
    for (const QVariant &record : std::as_const(records)) {
        const SDbUserParam user = record.value<SDbUserParam>();
        if (user.updateMask & UserField_password) {
            passwords << user.password;
            newPasswordLogins << user.login;
        }
    }
    // The digests arrive later, and the connection may be closed by then. QPointer turns null when
    // the socket is destroyed, which a plain pointer would not show.
    const QPointer<CWebSocket> sender(ctx.sender);
    // A copy, because `ctx` is a reference that may no longer be valid when the lambda runs.
    SCommandContext request = ctx;
    auto send = [this, request, sender, records, refusedUsers, newPasswordLogins](const QStringList &digests) mutable {
        // If the client has gone, the request is not sent, so none of its changes are stored.
        if (!sender)
            return;
        request.sender = sender.data();
        // Counts digests, not records. With records A (no password), B and C (both with one), B
        // takes digest 0 and C digest 1. This holds as long as the loop visits the records in the
        // order in which `passwords` was filled.
        qsizetype next = 0;
        for (QVariant &record : records) {
            SDbUserParam user = record.value<SDbUserParam>();
            if (!(user.updateMask & UserField_password))
                continue;
            user.password = digests.value(next++);
            // Marks that the field now holds a digest and no longer the plain password, which the
            // value alone would not tell.
            user.updateMask |= UserUpdate_passwordDigested;
            // `user` is a copy taken out of the variant, so it has to be written back or the
            // digest would be lost.
            record = QVariant::fromValue(user);
        }
        const QVariant refused = QVariant::fromValue(refusedUsers);
        const QVariant changed = QVariant(newPasswordLogins);
        makeCommandRequest(request, DB_UNI::DbReq_updateUserList, QStringLiteral("updateUserListResult"),
                           {QVariant(records)}, &refused, &changed);
    };
    // Without new passwords there is nothing to wait for, so the request leaves within this call
    // and bypasses the digest pool.
    if (passwords.isEmpty()) {
        send({});
        return;
    }
    PWCHECK::makeDigests(passwords, PWCHECK::Priority_newDigest, this, send);
}

void CUserHandler::updateUserListResult(QList<COM::SStatus> statusList, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    QMap<QString, bool> results = parsed.extraValue1.value<QMap<QString, bool>>();
    // Database results are added after the refusals and replace them for the same login. If "ann"
    // was sent twice, once refused and once stored, the answer says true.
    for (const COM::SStatus &status : std::as_const(statusList))
        results.insert(status.name, status.status);
    QJsonArray list;
    for (auto it = results.constBegin(); it != results.constEnd(); ++it)
        list.append(QJsonObject{{WS_KEY_LOGIN, it.key()}, {WS_KEY_STATUS, it.value()}});
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_MANAGE_USERS_RESP);
    // The overall status says just that the command was carried out; success or failure per user
    // is in the list.
    answer.insert(WS_KEY_STATUS, true);
    answer.insert(WS_KEY_ADD_USER_LIST, list);
    // Every connection of the session learns of the change, without "uuid".
    sendTextMessage(JSON_COMM::jsonObjToString(answer), nullptr, true);
    emit alterUsers(results);
    // A new password ends the user's sessions: the old token must not outlive it.
    QStringList ended;
    for (const QString &login : parsed.extraValue2.toStringList()) {
        // A login missing from the results reads as false, so a password change that was refused
        // or failed leaves the sessions running.
        if (results.value(login))
            ended << login;
    }
    // Comes after the answer has been handed over, since the sender's own session may be among
    // those that end.
    if (CAllUserHandler *registry = CAllUserHandler::getInstance())
        registry->endSessionsOf(ended);
}

void CUserHandler::deleteUsersBlock(const SCommandContext &ctx)
{
    const QJsonValue list = ctx.json.value(WS_KEY_USER_LIST);
    // A missing list, a value of another type and an empty array get the same error.
    if (!list.isArray() || list.toArray().isEmpty()) {
        sendErrorResponse(ctx, ERR_INVALID_CMD);
        return;
    }
    const QStringList logins = textsOf(list, false);
    makeCommandRequest(ctx, DB_UNI::DbReq_deleteUserList, QStringLiteral("deleteUserListResult"), {QVariant(logins)});
}

void CUserHandler::deleteUserListResult(QStringList users, QStringList deletedUsers, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    QJsonArray list;
    // The answer follows the list of requested logins, so one that was not deleted still appears,
    // with status false. The lookup is case-sensitive.
    for (const QString &login : std::as_const(users))
        list.append(QJsonObject{{WS_KEY_LOGIN, login}, {WS_KEY_STATUS, deletedUsers.contains(login)}});
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_DELETE_USERS_RESP);
    answer.insert(WS_KEY_STATUS, true);
    answer.insert(WS_KEY_DELETE_USER_LIST, list);
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
    // Just the logins really deleted are passed on, as a plain list, whereas updateUserListResult
    // emits a map with statuses.
    emit alterUsers(deletedUsers);
}
