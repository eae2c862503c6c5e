/*
 * Routes authentication commands to the sessions filed by token and fans pushes out to their
 * connections. A login without a token waits at the gate; startLogin then rechecks the session its
 * connection already holds or makes a new one, which stays pending until it reports a token and is
 * filed. A login with a token goes straight to the filed session. An entry pairs a guarded session
 * pointer, used in the main thread, with shared state that the registry thread reads. Shutdown
 * closes the sessions first and clears the map afterwards.
 */
#include "webapi/user_registry.h"

#include "common/logging.h"
#include "common/shell_vocabulary.h"
#include "common/single_instance.h"
#include "common/json_helpers.h"
#include "common/webapi_vocabulary.h"
#include "webapi/user_session.h"
#include "webapi/websocket_connection.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMutex>
#include <QThread>

namespace {
SINGLE::CInstance<CAllUserHandler> instance;
}  // namespace

// Dead means one of three things: a default-made entry without state, a session that has begun to
// close and only waits for deleteLater, or a session object that is gone. The state is tested
// first because the alive flag is read through it.
bool CAllUserHandler::SEntry::dead() const
{
    return !shared || !shared->alive.load() || handler.isNull();
}

CAllUserHandler::CAllUserHandler(QObject *parent) : QObject(parent) {}

CAllUserHandler::~CAllUserHandler() = default;

CAllUserHandler *CAllUserHandler::createInstance(QObject *parent)
{
    return instance.create([parent]() { return new CAllUserHandler(parent); });
}

CAllUserHandler *CAllUserHandler::getInstance()
{
    return instance.get();
}

void CAllUserHandler::deinitInstance()
{
    SINGLE::CInstance<CAllUserHandler>::CDestroyer dying(instance);
    if (!dying)
        return;
    // The sessions live in the main thread: close them here, before the registry thread is asked
    // to stop, so that no session is touched from there while it is being deleted.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        dying.get()->closeAllSessions();
    if (!SINGLE::invokeThreadStoppedAndPull(dying.get()))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

// Erases dead entries and copies the rest under a single lock. Callers walk the copy with the
// mutex released, so they may take tokens out of the map or call a session that leads back here.
// An entry can still die after the copy is made.
QList<QPair<QString, CAllUserHandler::SEntry>> CAllUserHandler::liveEntries()
{
    QList<QPair<QString, SEntry>> live;
    QMutexLocker locker(&sessions.mutex());
    auto &map = sessions.container();
    live.reserve(map.size());
    for (auto it = map.begin(); it != map.end();) {
        if (it.value().dead()) {
            it = map.erase(it);
        } else {
            live.append({it.key(), it.value()});
            ++it;
        }
    }
    return live;
}

void CAllUserHandler::closeAllSessions()
{
    const QList<QPair<QString, SEntry>> live = liveEntries();
    for (const auto &entry : live) {
        sessions.take(entry.first);
        if (entry.second.handler)
            entry.second.handler->closeNow();
    }
    const QList<QPointer<CUserHandler>> pending = pendingSessions;
    // Emptied before the loop: whatever closeNow sets off finds no pending session and cannot
    // change the list being walked.
    pendingSessions.clear();
    for (const QPointer<CUserHandler> &session : pending) {
        if (session)
            session->closeNow();
    }
    delete loginGate.data();
}

// A token login is decided before the return. A password login returns what the gate's submit
// returns, and its check may finish later. An unknown token yields a default entry without shared
// state, hence false.
bool CAllUserHandler::authRequestSlot(SDbUserParam userParam, QString uuid, CWebSocket *socket)
{
    if (userParam.token.isEmpty()) {
        // Logins by password wait their turn at the gate; the answer comes when one is checked.
        if (!loginGate) {
            loginGate = new CLoginGate([this](const SDbUserParam &user, const QString &loginUuid, CWebSocket *asking,
                                              int priority, CLoginGate::Done done) {
                startLogin(user, loginUuid, asking, priority, std::move(done));
            });
        }
        return loginGate->submit(userParam, uuid, socket);
    }
    const SEntry entry = sessions.value(userParam.token);
    if (!entry.shared)
        return false;
    if (entry.dead()) {
        sessions.take(userParam.token);
        return false;
    }
    CUserHandler *session = entry.handler.data();
    if (session->authRequestSlot(userParam, uuid)) {
        session->appendSocket(QPointer<CWebSocket>(socket));
        return true;
    }
    LOG_WARN(QStringLiteral("Invalid token auth"));
    sessions.take(userParam.token);
    // A session that refuses a token has already closed itself and released its database
    // connection; its dbReleased flag turns this second call into nothing.
    session->connectionForWebCanBeFree();
    return false;
}

// The walk uses a copy of the keys, because entries are taken out on the way. Say the connection
// holds a session of user u1. Logging in again as u1 rechecks that session and makes no new one.
// Logging in as u2 takes the connection out of the u1 session, the walk goes on, and a new session
// is made below.
void CAllUserHandler::startLogin(const SDbUserParam &userParam, const QString &uuid, CWebSocket *socket,
                                 int priority, CLoginGate::Done done)
{
    for (const QString &token : sessions.keys()) {
        const SEntry entry = sessions.value(token);
        if (entry.dead()) {
            sessions.take(token);
            continue;
        }
        CUserHandler *session = entry.handler.data();
        if (!session->hasSocket(socket))
            continue;
        // The connection leaves before the check, so a refusal, which closes the session's
        // connections, does not close the one that must be told. If it was the last one, the token
        // timer may start here; reauthenticate stops it for the same login, and for another login
        // it runs on.
        session->removeSocket(QPointer<CWebSocket>(socket));
        if (userParam.login != entry.shared->login())
            continue;
        QPointer<CAllUserHandler> self(this);
        QPointer<CUserHandler> guarded(session);
        QPointer<CWebSocket> asking(socket);
        session->reauthenticate(
            userParam, uuid, priority,
            [self, guarded, asking, token, entry, uuid, done = std::move(done)](CLoginGate::EOutcome outcome) {
                // The registry, the session or the connection may be gone when the result comes,
                // so each is tested through a guarded pointer. done is called outside these
                // branches, with every outcome.
                if (self && outcome == CLoginGate::Outcome_accepted && guarded) {
                    // The session answers with a new token: file it under that one.
                    const QString newToken = guarded->currentToken();
                    {
                        // The old token goes and the new one comes under one lock, so no other
                        // thread that locks the map finds the session under both or neither.
                        QMutexLocker locker(&self->sessions.mutex());
                        self->sessions.container().remove(token);
                        self->sessions.container().insert(newToken, entry);
                    }
                    if (asking) {
                        asking->refreshAuthStatus(true);
                        guarded->appendSocket(asking);
                    } else {
                        // The connection went during the check: the session keeps its token for the
                        // usual period only.
                        guarded->removeSocket(QPointer<CWebSocket>());
                    }
                } else if (self && outcome == CLoginGate::Outcome_refused) {
                    self->sessions.take(token);
                    // The session has closed its other connections; the one that asked is told why
                    // and stays open, unauthenticated.
                    if (asking) {
                        asking->refreshAuthStatus(false);
                        QJsonObject answer;
                        answer.insert(WS_KEY_CMD, CMD_AUTH_RESP);
                        if (!uuid.isEmpty())
                            answer.insert(WS_KEY_UUID, uuid);
                        answer.insert(WS_KEY_STATUS, false);
                        answer.insert(WS_KEY_ERR_STRING, ERR_INVALID_LOGIN_OR_PASSWORD);
                        CUserHandler::postToSockets({asking}, JSON_COMM::jsonObjToString(answer));
                    }
                }
                done(outcome);
            });
        return;
    }
    CUserHandler *session = new CUserHandler();
    // Direct: the session reports itself in the main thread, where it may be deleted, so the
    // registry files it there and never needs the session object from its own thread.
    QPointer<CUserHandler> guarded(session);
    connect(
        session, &CUserHandler::userValidated, this,
        [this, guarded](QString token) {
            if (guarded)
                fileSession(guarded.data(), token);
        },
        Qt::DirectConnection);
    pendingSessions.removeAll(nullptr);
    pendingSessions.append(session);
    // Must come before initParams, which can fail on the spot and then reports through done
    // straight away.
    session->setLoginDone(std::move(done), priority);
    session->initParams(userParam, uuid, QPointer<CWebSocket>(socket));
}

void CAllUserHandler::endSessionsOf(const QStringList &logins)
{
    if (logins.isEmpty())
        return;
    for (const auto &entry : liveEntries()) {
        if (!logins.contains(entry.second.shared->login()))
            continue;
        sessions.take(entry.first);
        if (entry.second.handler)
            entry.second.handler->endForChangedPassword();
    }
}

// The entry is copied under the lock and the session is called without it. The token is removed
// before the session answers, so it cannot be used again while the connections are closing.
bool CAllUserHandler::closeRequestSlot(SDbUserParam userParam, CWebSocket *socket)
{
    Q_UNUSED(socket)
    if (userParam.token.isEmpty())
        return false;
    SEntry entry;
    {
        QMutexLocker locker(&sessions.mutex());
        const auto it = sessions.container().constFind(userParam.token);
        if (it == sessions.container().constEnd())
            return false;
        entry = it.value();
    }
    if (entry.dead()) {
        LOG_ERR(QStringLiteral("UserObject is NULL!"));
        return false;
    }
    sessions.take(userParam.token);
    return entry.handler->closeRequestSlot();
}

// A closed connection may be waiting at the gate, belong to a filed session, or belong to one
// whose login is still being checked. The gate is told in any case; the search then stops at the
// first session that holds the connection.
void CAllUserHandler::socketIsClosedSlot(CWebSocket *socket)
{
    if (loginGate)
        loginGate->forget(socket);
    for (const auto &entry : liveEntries()) {
        CUserHandler *session = entry.second.handler.data();
        if (session && session->hasSocket(socket)) {
            session->removeSocket(QPointer<CWebSocket>(socket));
            return;
        }
    }
    pendingSessions.removeAll(nullptr);
    for (const QPointer<CUserHandler> &session : QList<QPointer<CUserHandler>>(pendingSessions)) {
        if (session && session->hasSocket(socket)) {
            session->removeSocket(QPointer<CWebSocket>(socket));
            return;
        }
    }
}

void CAllUserHandler::userValidated(QString token)
{
    CUserHandler *session = qobject_cast<CUserHandler *>(sender());
    if (!session) {
        LOG_DEBUG_WARN(QStringLiteral("Empty sender!"));
        return;
    }
    fileSession(session, token);
}

// UniqueConnection keeps a session that is filed twice from being connected twice. Qt supports it
// for member function pointers only, so these connections cannot be turned into lambdas.
void CAllUserHandler::fileSession(CUserHandler *session, const QString &token)
{
    pendingSessions.removeAll(session);
    pendingSessions.removeAll(nullptr);
    sessions.insert(token, SEntry{QPointer<CUserHandler>(session), session->sharedState()});
    connect(session, &CUserHandler::tokenTimeout, this, &CAllUserHandler::tokenTimeoutSlot, Qt::UniqueConnection);
    connect(session, qOverload<QMap<QString, bool>>(&CUserHandler::alterUsers), this,
            qOverload<QMap<QString, bool>>(&CAllUserHandler::alterUsersSlot),
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    connect(session, qOverload<QStringList>(&CUserHandler::alterUsers), this,
            qOverload<QStringList>(&CAllUserHandler::alterUsersSlot),
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    connect(session, &CUserHandler::needToRemoveGw, this, &CAllUserHandler::needToRemoveGw, Qt::UniqueConnection);
    connect(session, &CUserHandler::gatewayParamsUpdated, this, &CAllUserHandler::gatewayParamsUpdated,
            Qt::UniqueConnection);
    connect(session, &CUserHandler::deviceClassChanged, this, &CAllUserHandler::deviceClassChanged,
            Qt::UniqueConnection);
    connect(session, &CUserHandler::deviceDeleted, this, &CAllUserHandler::deviceDeleted, Qt::UniqueConnection);
    connect(session, &CUserHandler::newClassCTransDataExist, this, &CAllUserHandler::newClassCTransDataExist,
            Qt::UniqueConnection);
    // Queued, so the positive answer leaves after the session has finished its validation. The
    // token is filed by then, and the client can use it as soon as it arrives.
    if (!QMetaObject::invokeMethod(session, "validateEventProcessed", Qt::QueuedConnection))
        LOG_DEBUG_WARN(QStringLiteral("Invalid invoke!"));
}

void CAllUserHandler::tokenTimeoutSlot(QString token)
{
    sessions.take(token);
}

// A login with two live sessions gets two refreshes, and a login listed twice would get them twice
// over.
void CAllUserHandler::refreshLogins(const QStringList &logins)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    for (const QString &login : logins) {
        for (const auto &entry : liveEntries()) {
            if (entry.second.shared->login() != login)
                continue;
            // The session is used in the main thread only, where it is also deleted.
            QPointer<CUserHandler> session = entry.second.handler;
            QMetaObject::invokeMethod(
                app,
                [session]() {
                    if (session)
                        session->refreshSettingsNotificationSlot();
                },
                Qt::QueuedConnection);
        }
    }
}

// Only logins mapped to true are refreshed: of {u1: true, u2: false}, u1 alone.
void CAllUserHandler::alterUsersSlot(QMap<QString, bool> userStatusList)
{
    QStringList logins;
    for (auto it = userStatusList.constBegin(); it != userStatusList.constEnd(); ++it) {
        if (it.value())
            logins.append(it.key());
    }
    refreshLogins(logins);
}

void CAllUserHandler::alterUsersSlot(QStringList locUserList)
{
    refreshLogins(locUserList);
}

// With removed devices AA and BB, a user whose list holds aa matches on AA, since case is ignored,
// and the inner loop stops. A second session of that login is skipped here, because refreshLogins
// finds it by name. Each state lock must be released before refreshLogins, which takes it again
// through login().
void CAllUserHandler::refreshDeviceHoldersSlot(QStringList devEuis)
{
    QStringList logins;
    for (const auto &entry : liveEntries()) {
        SUserSessionShared &state = *entry.second.shared;
        QMutexLocker locker(&state.lock);
        if (state.user.fullDevAccess != 0 || logins.contains(state.user.login))
            continue;
        for (const QString &eui : std::as_const(devEuis)) {
            if (state.user.devEuiList.contains(eui, Qt::CaseInsensitive)) {
                logins << state.user.login;
                break;
            }
        }
    }
    refreshLogins(logins);
}

// Targets are collected first, so a packet that no session wants is never turned into JSON.
void CAllUserHandler::transmitOnlineDataSlot(SDbFullPacketInfo data)
{
    QList<QPointer<CWebSocket>> targets;
    for (const auto &entry : liveEntries()) {
        if (entry.second.shared->wantsRx(data))
            targets.append(entry.second.shared->liveSockets());
    }
    if (targets.isEmpty())
        return;
    // One text for every session: the push does not depend on who receives it.
    CUserHandler::postToSockets(targets, QString::fromUtf8(QJsonDocument(data.toRxJson()).toJson(QJsonDocument::Compact)));
}

void CAllUserHandler::newConsoleMsgCmdSlot(CONS::SConsoleMsg msg)
{
    if (!CONSOLE_COLOR_NAMES.contains(msg.color))
        return;
    QList<QPointer<CWebSocket>> targets;
    for (const auto &entry : liveEntries()) {
        if (entry.second.shared->wantsConsole())
            targets.append(entry.second.shared->liveSockets());
    }
    if (targets.isEmpty())
        return;
    QJsonObject push;
    push.insert(WS_KEY_CMD, CMD_CONSOLE);
    push.insert(CONSOLE_KEY_MESSAGE, msg.text);
    push.insert(CONSOLE_KEY_COLOR, CONSOLE_COLOR_NAMES.value(msg.color));
    CUserHandler::postToSockets(targets, JSON_COMM::jsonObjToString(push));
}

void CAllUserHandler::threadStoppedSlot()
{
    // The sessions were closed by the main thread before this ran; only the map is left.
    QMutexLocker locker(&sessions.mutex());
    sessions.container().clear();
}
