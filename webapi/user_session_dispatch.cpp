// Command dispatch, named sockets, extra arguments and answer delivery of a user session.
#include "webapi/user_session.h"

#include "common/json_helpers.h"
#include "common/logging.h"
#include "common/random_generator.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/db_facade.h"
#include "webapi/websocket_connection.h"

#include <QDebug>
#include <QJsonDocument>

// Runs one client command. Each early return before the context is built drops the message without
// an answer, because there is no usable session or connection to answer to; from then on a refusal
// goes back through sendErrorResponse.
void CUserHandler::messageReceivedSlot(QJsonObject jsonObj)
{
    SDbUserParam user;
    {
        QMutexLocker locker(&shared->lock);
        if (!shared->validated)
            return;
        // The user is copied so that the rights check and the command block run without the lock.
        // A rights change that arrives meanwhile counts from the next command on.
        user = shared->user;
    }
    bool noSockets = false;
    {
        QMutexLocker locker(&shared->sockets.mutex());
        noSockets = shared->sockets.container().isEmpty();
    }
    if (noSockets) {
        LOG_WARN(QStringLiteral("Socket for user [") + user.login + QStringLiteral("] is not determine!"));
        return;
    }
    // sender() gives the connection whose signal started this slot, so the slot works only when
    // reached through a signal; a plain call finds no connection and is dropped here.
    CWebSocket *socket = qobject_cast<CWebSocket *>(sender());
    if (!socket) {
        LOG_ERR(QStringLiteral("Invalid webSocket for user [") + user.login + QStringLiteral("]"));
        return;
    }
    SCommandContext ctx;
    ctx.json = jsonObj;
    ctx.cmd = jsonObj.value(WS_KEY_CMD).toString();
    ctx.cmdUuid = jsonObj.contains(WS_KEY_UUID) ? jsonObj.value(WS_KEY_UUID).toString() : QString();
    ctx.sender = socket;
    // Every command is checked by its name without "_req"; "tx" keeps its whole name.
    if (!user.commandList.contains(ctx.cmd.left(ctx.cmd.size() - 4))) {
        // For "abc_req" the name looked up is left(3), "abc". For "tx" the length is -2, and
        // left() returns the whole string for a negative length.
        sendErrorResponse(ctx, ERR_INACCESSIBLE_COMMAND);
        return;
    }
    // A permitted name that is missing from the table gives a null block, and the command then
    // ends without an answer.
    const CommandBlock block = commandBlocks().value(ctx.cmd, nullptr);
    if (block)
        (this->*block)(ctx);
}

void CUserHandler::sendErrorResponse(const SCommandContext &ctx, const QString &errWord,
                                     const QHash<QString, QJsonValue> &extraFields)
{
    QString name;
    if (ctx.cmd == CMD_TX) {
        // "tx" is answered as "send_data_resp", its errors too.
        name = CMD_SEND_DATA_RESP;
    } else {
        // The last three characters are swapped, so "abc_req" becomes "abc_" and then "abc_resp".
        name = ctx.cmd;
        name.remove(name.size() - 3, 3);
        name += QStringLiteral("resp");
    }
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, name);
    answer.insert(WS_KEY_STATUS, false);
    answer.insert(WS_KEY_ERR_STRING, errWord);
    // The extra fields go in last, so one that uses the key of the command, status or error text
    // replaces it.
    for (auto it = extraFields.constBegin(); it != extraFields.constEnd(); ++it)
        answer.insert(it.key(), it.value());
    sendTextMessage(answer, ctx.sender, ctx.cmdUuid, false);
}

// Starts a database request whose answer arrives later in the slot given by `method`. That slot
// has to pass its extra arguments to extraArgsParsing, which finds the connection again and
// removes the named entry made here.
bool CUserHandler::makeCommandRequest(const SCommandContext &ctx, int reqType, const QString &method,
                                      const QVariantList &args, const QVariant *extraValue,
                                      const QVariant *extraValue2)
{
    const QString wsUuid = createNamedSocket(QPointer<CWebSocket>(ctx.sender));
    if (wsUuid.isEmpty()) {
        if (ctx.cmd != CMD_TX)
            LOG_ERR(QStringLiteral("Invalid using createNamedSocket!"));
        return false;
    }
    DB_UNI::SDbRequstParams params;
    params.receiver = this;
    params.method = method;
    params.connectionType = Qt::QueuedConnection;
    params.reqType = reqType;
    params.args = args;
    // The second extra value is added only behind a first one, because extraArgsParsing tells them
    // apart by position alone.
    params.extraArgs = extraValue ? makeExtraArgs(wsUuid, ctx.cmdUuid, *extraValue) : makeExtraArgs(wsUuid, ctx.cmdUuid);
    if (extraValue && extraValue2)
        params.extraArgs.append(*extraValue2);
    // Lets extraArgsParsing tell a default answer from a real result, which answeredNotRun relies
    // on.
    params.markNotRun = true;
    if (CCustomDbHandler::makeSafeForWebRequest(dbGroup, params))
        return true;
    // No answer will come to take this entry out, so it would stay in the map for the life of the
    // session.
    removeNamedSocket(wsUuid);
    LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
    sendErrorResponse(ctx, ERR_SERVER_INTERNAL_ERROR);
    return false;
}

// Meant for an answer slot, after extraArgsParsing. It returns true even when the connection is
// gone and sendTextMessage drops the answer, so the caller must stop in either case.
bool CUserHandler::answeredNotRun(const SExtraArgs &parsed, const QString &answerCmd)
{
    if (!parsed.notRun)
        return false;
    const QJsonObject answer{
        {WS_KEY_CMD, answerCmd}, {WS_KEY_STATUS, false}, {WS_KEY_ERR_STRING, ERR_SERVER_INTERNAL_ERROR}};
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
    return true;
}

// Makes one entry per request, not per connection, so several requests of one client can wait at
// once. The stored QPointer turns null if the connection is deleted before the answer comes.
QString CUserHandler::createNamedSocket(QPointer<CWebSocket> socket)
{
    const QString uuid = generateUuid();
    {
        QMutexLocker locker(&shared->namedSockets.mutex());
        auto &map = shared->namedSockets.container();
        if (!map.contains(uuid)) {
            map.insert(uuid, socket);
            return uuid;
        }
    }
    // Reached only if the new uuid is already a key. The existing entry stays with its own
    // request, and the empty string tells the caller to give up.
    LOG_ERR(QStringLiteral("NamedSocket already exist for [") + shared->login() + QStringLiteral("] with uuid[") + uuid +
            QStringLiteral("]"));
    return QString();
}

// Gives nullptr both for an unknown uuid and for a connection that has been deleted since.
CWebSocket *CUserHandler::getNamedSocket(QString uuid)
{
    CWebSocket *socket = nullptr;
    {
        QMutexLocker locker(&shared->namedSockets.mutex());
        socket = shared->namedSockets.container().value(uuid).data();
    }
    if (!socket)
        qDebug() << "OUT: Socket is null!";
    return socket;
}

void CUserHandler::removeNamedSocket(QString uuid)
{
    shared->namedSockets.take(uuid);
}

// The second element says whether a third one holds the client's uuid: the list is [ws, false]
// without it and [ws, true, uuid] with it. extraArgsParsing depends on this layout.
QVariantList CUserHandler::makeExtraArgs(QString wsUuid, QString cmdUuid)
{
    QVariantList list{QVariant(wsUuid), QVariant(!cmdUuid.isEmpty())};
    if (!cmdUuid.isEmpty())
        list.append(QVariant(cmdUuid));
    return list;
}

QVariantList CUserHandler::makeExtraArgs(QString wsUuid, QString cmdUuid, QVariant extra)
{
    QVariantList list = makeExtraArgs(wsUuid, cmdUuid);
    list.append(extra);
    return list;
}

// Undoes makeExtraArgs and uses up the named entry, so a second call with the same arguments fails
// with a null socket. isValid is set only at the very end; notRun is filled in even when parsing
// fails.
CUserHandler::SExtraArgs CUserHandler::extraArgsParsing(QVariantList extraArgs)
{
    SExtraArgs parsed;
    // After the requester's own arguments: they keep their places.
    parsed.notRun = DB_UNI::takeNotRunMark(extraArgs);
    // The mark is already off the list, so the sizes below count only what makeCommandRequest put
    // in.
    if (extraArgs.size() < 2) {
        parsed.errText = QStringLiteral("extraArgsParsing: empty inputs!");
        return parsed;
    }
    // The exact type is compared because toString() and toBool() would quietly convert other types
    // too.
    if (extraArgs.at(0).metaType() != QMetaType::fromType<QString>()) {
        parsed.errText = QStringLiteral("extraArgsParsing: invalid arg[wsUuid] type");
        return parsed;
    }
    if (extraArgs.at(1).metaType() != QMetaType::fromType<bool>()) {
        parsed.errText = QStringLiteral("extraArgsParsing: invalid arg[cmdUuidExisted] type");
        return parsed;
    }
    const QString wsUuid = extraArgs.at(0).toString();
    parsed.socket = getNamedSocket(wsUuid);
    // Removed before the null check, so the entry goes even when its connection no longer exists.
    removeNamedSocket(wsUuid);
    if (!parsed.socket) {
        parsed.errText = QStringLiteral("extraArgsParsing: null socket object");
        return parsed;
    }
    parsed.cmdUuidExisted = extraArgs.at(1).toBool();
    // Index of the first extra value. With [ws, true, uuid, a, b] it becomes 3, giving a and b
    // from places 3 and 4; with [ws, false, a] it stays 2.
    int next = 2;
    if (parsed.cmdUuidExisted) {
        if (extraArgs.size() == 2) {
            parsed.errText = QStringLiteral("extraArgsParsing: invalid size for cmdUuidExisted=[true]!");
            return parsed;
        }
        parsed.cmdUuid = extraArgs.at(2).toString();
        next = 3;
    }
    // Missing extra values are no error: they stay invalid QVariants and the result still counts
    // as valid.
    if (extraArgs.size() > next)
        parsed.extraValue1 = extraArgs.at(next);
    if (extraArgs.size() > next + 1)
        parsed.extraValue2 = extraArgs.at(next + 1);
    parsed.isValid = true;
    return parsed;
}

void CUserHandler::sendTextMessage(QJsonObject json, CWebSocket *curSocket, QString cmdUuid, bool broadcast)
{
    if (!cmdUuid.isEmpty())
        json.insert(WS_KEY_UUID, cmdUuid);
    sendTextMessage(QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)), curSocket, broadcast);
}

// With `broadcast` set, `curSocket` is ignored. Otherwise it serves only as a key and is not
// dereferenced, since it may point to a connection that is already deleted.
void CUserHandler::sendTextMessage(QString msg, CWebSocket *curSocket, bool broadcast)
{
    if (broadcast) {
        for (const QPointer<CWebSocket> &socket : shared->liveSockets())
            sendTextMessageViaSocket(socket.data(), msg);
        return;
    }
    if (!curSocket)
        return;
    QPointer<CWebSocket> stored;
    {
        QMutexLocker locker(&shared->sockets.mutex());
        auto &map = shared->sockets.container();
        const auto it = map.find(curSocket);
        if (it == map.end())
            return;  // the connection has left the session
        if (it.value().isNull()) {
            map.erase(it);
            return;
        }
        stored = it.value();
    }
    // Sent after the block has released the container's mutex.
    sendTextMessageViaSocket(stored.data(), msg);
}

bool CUserHandler::sendTextMessageViaSocket(CWebSocket *socket, QString message)
{
    if (!socket) {
        LOG_DEBUG_WARN(QStringLiteral("Invalid message sending - socket is invalid! For user [") + shared->login() +
                       QStringLiteral("]"));
        return false;
    }
    if (message.isEmpty())
        return false;
    // The method is found by its name at run time, so renaming CWebSocket::sendMessage would still
    // compile but fail here. True means the call was queued, not that the text was sent.
    const bool invoked = QMetaObject::invokeMethod(socket, "sendMessage", Qt::QueuedConnection, Q_ARG(QString, message));
    if (!invoked)
        LOG_ERR(QString::fromLatin1("Invalid invoke method!"));
    return invoked;
}
