// Pushes of a user session: "rx", "console" and "alter_user_resp".
#include "webapi/user_session.h"

#include "common/json_helpers.h"
#include "common/radio_vocabulary.h"
#include "common/shell_vocabulary.h"
#include "common/webapi_vocabulary.h"
#include "webapi/websocket_connection.h"

#include <QJsonArray>
#include <QJsonDocument>

// Checks the user's settings from the broadest to the narrowest. The registry thread may call this
// while the main thread changes rights, so all fields are read under one lock.
bool SUserSessionShared::wantsRx(const SDbFullPacketInfo &data) const
{
    QMutexLocker locker(&lock);
    if (!user.unsolicited)
        return false;
    // A user direction of 2 accepts every packet; any other value must equal the packet's, so a
    // user with 1 does not get a packet with 0.
    if (user.direction != 2 && user.direction != data.direction)
        return false;
    if (data.data.isEmpty() && !user.withMacCommands)
        return false;
    if (user.fullDevAccess)
        return true;
    // toHex() writes lower case while the list may hold either case: bytes 0A FF give "0aff",
    // which must match "0AFF".
    const QString devEui = QString::fromLatin1(data.session.devEui.toHex());
    return user.devEuiList.contains(devEui, Qt::CaseInsensitive);
}

bool SUserSessionShared::wantsConsole() const
{
    QMutexLocker locker(&lock);
    return user.consoleEnable != 0;
}

void CUserHandler::transmitOnlineDataSlot(SDbFullPacketInfo data)
{
    if (!shared->wantsRx(data))
        return;
    // The filter and the list of targets come first, so no JSON is built for a packet that nobody
    // receives.
    const QList<QPointer<CWebSocket>> targets = shared->liveSockets();
    if (targets.isEmpty())
        return;
    postToSockets(targets, QString::fromUtf8(QJsonDocument(data.toRxJson()).toJson(QJsonDocument::Compact)));
}

void CUserHandler::newConsoleMsgCmdSlot(QString msg, int color)
{
    // A color without an entry in the name table drops the message, since the push sends the color
    // by name.
    if (!shared->wantsConsole() || !CONSOLE_COLOR_NAMES.contains(color))
        return;
    const QList<QPointer<CWebSocket>> targets = shared->liveSockets();
    if (targets.isEmpty())
        return;
    QJsonObject push;
    push.insert(WS_KEY_CMD, CMD_CONSOLE);
    push.insert(CONSOLE_KEY_MESSAGE, msg);
    push.insert(CONSOLE_KEY_COLOR, CONSOLE_COLOR_NAMES.value(color));
    postToSockets(targets, JSON_COMM::jsonObjToString(push));
}

// Compares the user record just read with the session's copy. A deleted user or a changed password
// ends the session; otherwise the differences are copied in and only the changed settings are
// pushed.
void CUserHandler::refreshSettingsNotificationSlotResult(bool isValid, SDbUserParam value, QVariantList extraArgs)
{
    Q_UNUSED(extraArgs)
    // A failed read says nothing about the user: keep the session as it is.
    if (!isValid)
        return;
    QJsonObject push;
    push.insert(WS_KEY_CMD, CMD_ALTER_USER_RESP);
    push.insert(WS_KEY_LOGIN, shared->login());
    // The read succeeded but brought no login, which means the user no longer exists.
    if (value.login.isEmpty()) {
        push.insert(WS_KEY_USER_DELETED, true);
        const QString text = JSON_COMM::jsonObjToString(push);
        for (const QPointer<CWebSocket> &socket : shared->liveSockets()) {
            // The text is only queued, while refreshAuthStatus acts at once: further commands are
            // refused until the connection logs in again.
            sendTextMessageViaSocket(socket.data(), text);
            socket->refreshAuthStatus(false);
        }
        tokenTimeoutSlot();
        return;
    }
    bool passwordChanged = false;
    {
        // Only the comparison needs the lock; it is released before endForChangedPassword runs.
        QMutexLocker locker(&shared->lock);
        passwordChanged = shared->user.password != value.password;
    }
    if (passwordChanged) {
        // The session was opened with a password that no longer holds: it ends, its token with it.
        endForChangedPassword();
        return;
    }
    bool changed = false;
    {
        // Comparing and copying share one lock, so wantsRx in the other thread sees either the old
        // rights or the new ones, not a mix.
        QMutexLocker locker(&shared->lock);
        SDbUserParam &u = shared->user;
        if (value.fullDevAccess != u.fullDevAccess) {
            push.insert(WS_KEY_DEVICE_ACCESS, value.fullDevAccess != 0 ? DEVICE_ACCESS_FULL : DEVICE_ACCESS_SELECTED);
            if (value.fullDevAccess == 0) {
                push.insert(WS_KEY_DEV_EUI_LIST, QJsonArray::fromStringList(value.devEuiList));
                // The list is taken over only for selected access. With full access the old list
                // may stay, because wantsRx returns before reading it.
                u.devEuiList = value.devEuiList;
            }
            u.fullDevAccess = value.fullDevAccess;
            changed = true;
        } else if (value.fullDevAccess == 0 && value.devEuiList != u.devEuiList) {
            // Access stays selected but the list differs. The comparison respects order, so the
            // same devices in another order count as a change too.
            push.insert(WS_KEY_DEV_EUI_LIST, QJsonArray::fromStringList(value.devEuiList));
            u.devEuiList = value.devEuiList;
            changed = true;
        }
        if (value.consoleEnable != u.consoleEnable) {
            push.insert(WS_KEY_CONSOLE_ENABLE, value.consoleEnable != 0);
            u.consoleEnable = value.consoleEnable;
            changed = true;
        }
        if (value.unsolicited != u.unsolicited || value.direction != u.direction ||
            value.withMacCommands != u.withMacCommands) {
            // The fields are copied first because rxSettingsJson builds its answer from `u`. One
            // changed field sends the whole group.
            u.unsolicited = value.unsolicited;
            u.direction = value.direction;
            u.withMacCommands = value.withMacCommands;
            push.insert(WS_KEY_RX_SETTINGS, rxSettingsJson(u));
            changed = true;
        }
        if (value.commandList != u.commandList) {
            push.insert(WS_KEY_COMMAND_LIST, QJsonArray::fromStringList(value.commandList));
            u.commandList = value.commandList;
            changed = true;
        }
    }
    // The push already holds the command and login, so its content cannot tell whether anything
    // changed. It goes out after the lock is released.
    if (changed)
        sendTextMessage(JSON_COMM::jsonObjToString(push), nullptr, true);
}
