/*
 * Wraps one client's QWebSocket: incoming text is parsed into a JSON command, and pings and
 * malformed or unknown requests are answered on the spot. Logins and token requests go to the user
 * registry, and other commands are emitted as messageReceived once the connection is authorized.
 * Outgoing text passes sendBounded, which drops a client whose unsent backlog grows too large,
 * while a timer drops one that stops answering pings. Both ways of ending, and a disconnect by the
 * peer, meet in closeConnectionSlot, which does its work once, tells the registry and schedules
 * the deletion.
 */
#include "webapi/websocket_connection.h"

#include "common/logging.h"
#include "common/settings_table.h"
#include "common/single_instance.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/registry/registry_records.h"
#include "webapi/input_checks.h"
#include "webapi/user_registry.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSslError>
#include <QWebSocket>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int CWebSocket::keepAliveIntervalMs = SETTINGS::HOST_WEB_SOCKET_PING_INTERVAL_MS.number;

// A null socket is accepted: nothing is connected, but the timer still starts, and its first tick
// closes and deletes the object.
CWebSocket::CWebSocket(QWebSocket *socket, QObject *parent, COM::EWsUserRole role)
    : QObject(parent), webSocket(socket), role(role)
{
    if (socket) {
        // A new connection starts with the message limits that hold before login.
        setLoggedIn(false);
        connect(socket, &QWebSocket::disconnected, this, &CWebSocket::closeConnectionSlot);
        connect(socket, &QWebSocket::textMessageReceived, this, &CWebSocket::textMessageReceivedSlot);
        connect(
            socket, &QWebSocket::sslErrors, this,
            [](const QList<QSslError> &errors) {
                for (const QSslError &e : errors)
                    LOG_ERR(QStringLiteral("ERROR: WebSocket SslError: ") + e.errorString());
            },
            Qt::DirectConnection);
        connect(
            socket, &QWebSocket::pong, this, [this](quint64, const QByteArray &) { missedPongs = 0; },
            Qt::DirectConnection);
    }
    keepAliveTimer.setSingleShot(false);
    keepAliveTimer.setInterval(keepAliveIntervalMs);
    connect(&keepAliveTimer, &QTimer::timeout, this, &CWebSocket::keepAliveStep, Qt::QueuedConnection);
    keepAliveTimer.start();
}

CWebSocket::~CWebSocket()
{
    keepAliveTimer.stop();
}

QString CWebSocket::getPeerInfo() const
{
    if (!webSocket)
        return QStringLiteral("UNKNOWN");
    return QStringLiteral("%1:%2").arg(webSocket->peerAddress().toString()).arg(webSocket->peerPort());
}

// Counts pings without a pong. For a silent client the count goes from 0 to 1 on the first tick
// and to 2 on the second, and the third tick closes the connection. One pong sets it back to 0.
void CWebSocket::keepAliveStep()
{
    if (!webSocket) {
        LOG_WARN(QStringLiteral("WARNING: [CWebSocket] WebSocket is NULL"));
        closeConnectionSlot();
        return;
    }
    if (!webSocket->isValid()) {
        LOG_WARN(QStringLiteral("WARNING: [CWebSocket] WebSocket is INVALID"));
        closeConnectionSlot();
        return;
    }
    if (missedPongs == 2) {
        LOG_WARN(QStringLiteral("WARNING: [CWebSocket] WebSocket is OFFLINE [PONG is not received]"));
        closeConnectionSlot();
        return;
    }
    webSocket->ping();
    ++missedPongs;
}

void CWebSocket::setLoggedIn(bool loggedIn)
{
    if (!webSocket)
        return;
    const qint64 limit = loggedIn ? messageLimitAfterLogin : messageLimitBeforeLogin;
    // One frame may carry the whole message, so the frame limit is the same.
    webSocket->setMaxAllowedIncomingFrameSize(quint64(limit));
    webSocket->setMaxAllowedIncomingMessageSize(quint64(limit));
}

void CWebSocket::sendAnswer(const QJsonObject &answer)
{
    if (webSocket)
        sendBounded(QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
}

// Callers must have checked that webSocket is not null. With nothing waiting, a message of any
// size goes out; with 1 byte waiting, one as long as the limit is already refused. A refusal also
// closes the connection, so -1 is not a reason to retry.
qint64 CWebSocket::sendBounded(const QString &message)
{
    // A single large answer to a client that keeps up still goes; only a backlog is refused.
    // The text's length stands in for its UTF-8 size: answers are almost all ASCII.
    const qint64 waiting = webSocket->bytesToWrite();
    if (waiting > 0 && waiting + qint64(message.size()) > unsentLimit) {
        dropLagging(waiting);
        return -1;
    }
    return webSocket->sendTextMessage(message);
}

// Replies that the WebSocket queues by itself, such as pongs to a client's pings, never pass
// sendBounded. Checking whenever data arrives catches a backlog made of those.
void CWebSocket::watchTransport(QAbstractSocket *transport)
{
    // Connected after the WebSocket's own handler, so the check sees what that handler queued.
    if (transport)
        connect(transport, &QIODevice::readyRead, this, &CWebSocket::checkBacklog);
}

void CWebSocket::checkBacklog()
{
    // After closing has begun the backlog no longer matters, and a second drop would repeat the
    // work.
    if (closing || !webSocket)
        return;
    const qint64 waiting = webSocket->bytesToWrite();
    if (waiting > unsentLimit)
        dropLagging(waiting);
}

void CWebSocket::dropLagging(qint64 waiting)
{
    LOG_WARN(QStringLiteral("WARNING: [CWebSocket] Client %1 reads too slowly: %2 bytes wait unsent, connection closed")
                 .arg(getPeerInfo())
                 .arg(waiting));
    // What waits unsent goes at once; a close frame could never reach this client anyway.
    webSocket->abort();
    // abort() may already have led here through the disconnected signal; the `closing` flag then
    // makes this call return at once. If not, the socket is unconnected by now and no close frame
    // is tried.
    closeConnectionSlot();
#if defined(__GLIBC__)
    // The dropped backlog was many large blocks: hand the freed pages back to the system.
    malloc_trim(0);
#endif
}

// The order of the checks matters: a ping is answered without a login, login commands must pass
// before the authorization check, and nothing reaches the session until every check has passed.
void CWebSocket::textMessageReceivedSlot(QString message)
{
    if (!webSocket)
        return;
    QJsonObject answer;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(message.toUtf8(), &parseError);
    // Valid JSON is not enough: an array such as [1] parses without error but cannot carry a
    // command.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        LOG_ERR(QStringLiteral("Invalid message!"));
        answer.insert(WS_KEY_ERR_STRING, ERR_INVALID_JSON_MSG);
        sendAnswer(answer);
        return;
    }
    const QJsonObject request = doc.object();
    // A "\ud800" escape parses into a lone surrogate, which no UTF-8 text can hold: such a
    // message is refused whole before any of its texts is used or stored.
    if (message.contains(QLatin1String("\\u"), Qt::CaseInsensitive) && !INPUT::isWellFormed(request)) {
        LOG_ERR(QStringLiteral("Invalid message!"));
        answer.insert(WS_KEY_ERR_STRING, ERR_INVALID_JSON_MSG);
        sendAnswer(answer);
        return;
    }
    if (!request.contains(WS_KEY_CMD)) {
        LOG_WARN(QStringLiteral("Message type is unsupported (<cmd> is not found)!"));
        // The whole request is sent back with the error added, since there is no command name by
        // which the client could match the answer.
        QJsonObject echo = request;
        echo.insert(WS_KEY_ERR_STRING, ERR_CMD_NOT_FOUND);
        sendAnswer(echo);
        return;
    }
    // A value that is not a string becomes an empty name and is then looked up like any other.
    const QString cmd = request.value(WS_KEY_CMD).toString();
    QString uuid;
    if (request.contains(WS_KEY_UUID)) {
        uuid = request.value(WS_KEY_UUID).toString();
        answer.insert(WS_KEY_UUID, uuid);
    }
    if (!WEB_COMMAND_LIST.contains(cmd)) {
        answer.insert(WS_KEY_CMD, cmd);
        answer.insert(WS_KEY_ERR_STRING, ERR_UNKNOWN_CMD);
        sendAnswer(answer);
        LOG_WARN(QStringLiteral("Invalid cmd!"));
        return;
    }
    if (cmd == CMD_PING_REQ) {
        answer.insert(WS_KEY_CMD, CMD_PING_RESP);
        sendAnswer(answer);
        return;
    }
    if (WEB_AUTH_COMMAND_LIST.contains(cmd)) {
        authenticate(cmd, uuid, request, answer);
        return;
    }
    if (!isAuthorized) {
        answer.insert(WS_KEY_CMD, cmd);
        answer.insert(WS_KEY_ERR_STRING, ERR_UNKNOWN_AUTH);
        sendAnswer(answer);
        return;
    }
    // The session finds the requesting connection through sender(), so the signal has to come from
    // this object.
    emit messageReceived(request);
}

// `answer` arrives with the client's uuid, if there was one, and is a copy that `refuse` completes
// and sends.
void CWebSocket::authenticate(const QString &cmd, const QString &uuid, const QJsonObject &request, QJsonObject answer)
{
    SDbUserParam user;
    CAllUserHandler *registry = CAllUserHandler::getInstance();
    if (!registry) {
        LOG_ERR(notInitedMessage("CAllUserHandler"));
        answer.insert(WS_KEY_CMD, cmd);
        answer.insert(WS_KEY_ERR_STRING, ERR_SERVER_INTERNAL_ERROR);
        sendAnswer(answer);
        return;
    }
    auto refuse = [this, &answer](const QString &err) {
        answer.insert(WS_KEY_STATUS, false);
        answer.insert(WS_KEY_ERR_STRING, err);
        sendAnswer(answer);
    };
    if (cmd == CMD_AUTH_REQ) {
        answer.insert(WS_KEY_CMD, CMD_AUTH_RESP);
        if (!request.contains(WS_KEY_LOGIN) || !request.contains(WS_KEY_PASSWORD))
            return refuse(ERR_INVALID_CMD);
        if (request.value(WS_KEY_LOGIN).isNull() || request.value(WS_KEY_PASSWORD).isNull())
            return refuse(ERR_EMPTY_INPUT_PARAMETER_LIST);
        // Logins ignore case, so "Root" and "root" are the same user; the password is kept as
        // typed.
        user.login = request.value(WS_KEY_LOGIN).toString().toLower();
        user.password = request.value(WS_KEY_PASSWORD).toString();
        if (!INPUT::isAcceptableLogin(user.login))
            return refuse(ERR_INVALID_LOGIN_OR_PASSWORD);
        // Unlike the token path below, a false result sends nothing from here; it only leaves the
        // connection unauthorized.
        isAuthorized = registry->authRequestSlot(user, uuid, this);
        return;
    }
    const bool closeCmd = cmd == CMD_CLOSE_AUTH_REQ;
    answer.insert(WS_KEY_CMD, closeCmd ? CMD_CLOSE_AUTH_RESP : CMD_TOKEN_AUTH_RESP);
    if (!request.contains(WS_KEY_TOKEN))
        return refuse(ERR_INVALID_CMD);
    if (request.value(WS_KEY_TOKEN).isNull())
        return refuse(ERR_EMPTY_INPUT_PARAMETER_LIST);
    user.token = request.value(WS_KEY_TOKEN).toString();
    bool accepted = false;
    if (closeCmd) {
        // The connection loses its authorization even if the registry then refuses the token.
        isAuthorized = false;
        accepted = registry->closeRequestSlot(user, this);
    } else {
        isAuthorized = accepted = registry->authRequestSlot(user, uuid, this);
    }
    if (!accepted)
        refuse(ERR_INVALID_TOKEN);
}

// Called by name through the event queue, so the socket may have closed since the text was queued;
// the validity check covers that gap.
qint64 CWebSocket::sendMessage(QString message)
{
    QMutexLocker locker(&mutex);
    if (!webSocket || !webSocket->isValid())
        return -1;
    return sendBounded(message);
}

// Passing true sets only the flag; the larger message limits come from setLoggedIn(true). Passing
// false takes back both.
void CWebSocket::refreshAuthStatus(bool status)
{
    isAuthorized = status;
    if (!status)
        setLoggedIn(false);
}

void CWebSocket::closeConnectionSlot()
{
    if (closing)
        return;
    closing = true;
    keepAliveTimer.stop();
    if (webSocket) {
        // Disconnected before close(), so that closing does not bring this slot back and no
        // further text is processed on a connection that is ending.
        disconnect(webSocket.data(), &QWebSocket::disconnected, this, &CWebSocket::closeConnectionSlot);
        disconnect(webSocket.data(), &QWebSocket::textMessageReceived, this, &CWebSocket::textMessageReceivedSlot);
        if (webSocket->state() != QAbstractSocket::UnconnectedState)
            webSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    }
    // The registry is told while the object still exists, so it can use the pointer to find its
    // entries.
    if (CAllUserHandler *registry = CAllUserHandler::getInstance())
        registry->socketIsClosedSlot(this);
    // Deletion waits for the event loop because this slot can run inside the object's own methods,
    // for example below sendBounded, which still return through it.
    deleteLater();
}
