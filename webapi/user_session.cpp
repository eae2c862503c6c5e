/*
 * Runs one login session from its first password check to its deletion. The user's record is
 * fetched, or built for root, the password is checked in the digest pool, and completeValidation
 * makes the token and the answer and reports to the registry. Connections then come and go; when
 * the last one leaves, a timer keeps the token for a while. Session and registry share one state
 * object, whose user data and connection map have separate locks. Every ending clears the alive
 * flag, releases the database connection and schedules the deletion.
 */
#include "webapi/user_session.h"

#include "common/json_helpers.h"
#include "common/logging.h"
#include "common/password_digest.h"
#include "common/settings.h"
#include "webapi/session_credentials.h"
#include "common/radio_vocabulary.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/db_facade.h"
#include "db/requests/request_types.h"
#include "webapi/password_checks.h"
#include "webapi/websocket_connection.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTimer>
#include <QUuid>

// How long, in milliseconds, a validated session outlives its last connection; removeSocket passes
// it to the token timer.
int CUserHandler::tokenKeepMs = SETTINGS::HOST_SESSION_KEEP_MS.number;

QList<QPointer<CWebSocket>> SUserSessionShared::liveSockets()
{
    QList<QPointer<CWebSocket>> live;
    QMutexLocker locker(&sockets.mutex());
    auto &map = sockets.container();
    for (auto it = map.begin(); it != map.end();) {
        if (it.value().isNull()) {
            it = map.erase(it);
        } else {
            live.append(it.value());
            ++it;
        }
    }
    return live;
}

QString SUserSessionShared::login() const
{
    QMutexLocker locker(&lock);
    return user.login;
}

// The root credentials are read once, here, so a change in the settings reaches only sessions made
// afterwards.
CUserHandler::CUserHandler() : shared(std::make_shared<SUserSessionShared>())
{
    rootLogin = CSettings::value(SETTINGS::ROOT_LOGIN).toString();
    rootPassword = CSettings::value(SETTINGS::ROOT_PASSWORD).toString();
    encryptRootPassword = CSettings::value(SETTINGS::ROOT_ENCRYPT_PASSWORD).toString();
    sessionUuid = QUuid::createUuid().toString();
    loginPriority = PWCHECK::Priority_login;
    // With an external database the session's own pool is made after a good login, off the main
    // thread; the shared main pool costs nothing to hand out.
    CCustomDbHandler *facade = CCustomDbHandler::getInstance();
    if (facade && facade->isSingleConnection())
        dbGroup = facade->getFreeConnectionForWeb(sessionUuid);
}

// Registry entries share the state object and may outlive the session; the flag tells them it is
// gone. If no outcome was reported yet, the gate hears abandoned now.
CUserHandler::~CUserHandler()
{
    shared->alive = false;
    reportLogin(CLoginGate::Outcome_abandoned);
}

void CUserHandler::setLoginDone(CLoginGate::Done done, int priority)
{
    loginDone = std::move(done);
    loginPriority = priority;
}

// Reports at most once per login: the callback is moved out and the member cleared before the
// call, so a report made from inside it does nothing. The explicit nullptr is needed because a
// moved-from std::function is left in an unspecified state.
void CUserHandler::reportLogin(CLoginGate::EOutcome outcome)
{
    if (!loginDone)
        return;
    CLoginGate::Done done = std::move(loginDone);
    loginDone = nullptr;
    done(outcome);
}

bool CUserHandler::hasSocket(CWebSocket *socket) const
{
    QMutexLocker locker(&shared->sockets.mutex());
    return shared->sockets.container().contains(socket);
}

SDbUserParam CUserHandler::currentUser() const
{
    QMutexLocker locker(&shared->lock);
    return shared->user;
}

QString CUserHandler::currentToken() const
{
    QMutexLocker locker(&shared->lock);
    return shared->user.token;
}

// The password stays empty in this record, so later checks of a root session must go through
// rootPasswordMatches, as reauthenticate does, and not use the stored user.
SDbUserParam CUserHandler::rootRecord(const SDbUserParam &request) const
{
    SDbUserParam root;
    root.id = 0;
    root.login = request.login;
    // The session keeps no password for root: re-authentication checks the settings again.
    root.commandList = USER_COMMAND_LIST;
    root.fullDevAccess = 1;
    root.unsolicited = 1;
    root.direction = 2;
    root.withMacCommands = 1;
    root.consoleEnable = 1;
    return root;
}

// Only the exact setting 1 means that the stored value is an MD5 digest in hex; any other value
// means plain text. The digest is lower-cased, so capitals in the settings make no difference.
bool CUserHandler::rootPasswordMatches(const QString &password) const
{
    if (encryptRootPassword == QLatin1String("1"))
        return CRED::constantTimeEquals(rootPassword.toLower(), PWD::md5Hex(password));
    return CRED::constantTimeEquals(rootPassword, password);
}

QJsonObject CUserHandler::rxSettingsJson(const SDbUserParam &user) const
{
    QJsonObject rx;
    rx.insert(WS_KEY_UNSOLICITED, user.unsolicited != 0);
    rx.insert(WS_KEY_DIRECTION, DIRECTION_NAMES.value(user.direction));
    rx.insert(WS_KEY_RX_WITH_MAC_COMMANDS, user.withMacCommands != 0);
    return rx;
}

// The connection joins first because the failures below answer through it. The request and its
// uuid travel with the query as extraArgs and come back to continueValidating. That slot is found
// by its name in a string, so renaming it means changing the string too.
void CUserHandler::initParams(SDbUserParam userParam, QString uuid, QPointer<CWebSocket> socket)
{
    appendSocket(socket);
    if (!userParam.token.isEmpty()) {
        LOG_ERR(QStringLiteral("Invalid creation info"));
        invalidValidation(ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    if (userParam.login == rootLogin) {
        validatingRoutine(userParam, rootRecord(userParam), uuid);
        return;
    }
    DB_UNI::SDbRequstParams params;
    params.receiver = this;
    params.method = QStringLiteral("continueValidating");
    params.connectionType = Qt::QueuedConnection;
    params.reqType = DB_UNI::DbReq_validateUser;
    params.args = {QVariant(userParam.login)};
    params.extraArgs = {QVariant::fromValue(userParam), QVariant(uuid)};
    // The login is read on a shared connection: no pool of its own before the password is known good.
    CCustomDbHandler *facade = CCustomDbHandler::getInstance();
    const QPointer<CDbAbstractGroupConnectionHandler> lookup = facade ? facade->getLoginConnection() : dbGroup;
    if (!CCustomDbHandler::makeSafeForWebRequest(lookup, params)) {
        LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
        invalidValidation(ERR_SERVER_INTERNAL_ERROR);
    }
}

// isValid tells whether the query worked, not whether the user exists: an unknown login arrives as
// a valid result with an empty login.
void CUserHandler::continueValidating(bool isValid, SDbUserParam value, QVariantList extraArgs)
{
    if (!isValid) {
        LOG_ERR(QStringLiteral("Internal server error!"));
        invalidValidation(ERR_SERVER_INTERNAL_ERROR);
        return;
    }
    if (extraArgs.size() < 2) {
        LOG_ERR(QStringLiteral("Uncorrect args size [%1], should be [2]!").arg(extraArgs.size()));
        invalidValidation(ERR_SERVER_INTERNAL_ERROR);
        return;
    }
    const SDbUserParam request = extraArgs.at(0).value<SDbUserParam>();
    const QString uuid = extraArgs.at(1).toString();
    if (value.login.isEmpty()) {
        // An unknown login costs the same digest as a wrong password.
        PWCHECK::verify(request.password, QString(), loginPriority, this,
                        [this](bool) { invalidValidation(ERR_INVALID_LOGIN_OR_PASSWORD); });
        return;
    }
    validatingRoutine(request, value, uuid);
}

// value is what the client sent, refValue the record it is checked against. Root's comparison is
// made here and only its result goes along. The callback holds copies, because it may run after
// the arguments are gone.
void CUserHandler::validatingRoutine(SDbUserParam value, SDbUserParam refValue, QString uuid)
{
    // Every check, root's included, costs one salted digest in the digest pool.
    auto finish = [this, refValue, uuid](bool ok) { finishValidation(ok, refValue, uuid); };
    if (value.login == rootLogin)
        PWCHECK::verifyKnown(rootPasswordMatches(value.password), value.password, loginPriority, this, finish);
    else
        PWCHECK::verify(value.password, refValue.password, loginPriority, this, finish);
}

void CUserHandler::finishValidation(bool passwordOk, SDbUserParam refValue, QString uuid)
{
    if (!passwordOk) {
        invalidValidation(ERR_INVALID_LOGIN_OR_PASSWORD);
        return;
    }
    CCustomDbHandler *facade = CCustomDbHandler::getInstance();
    if (!dbGroup && facade && !facade->isSingleConnection()) {
        // The session's own pool opens its connection off the main thread; the answer waits for it.
        dbRequested = true;
        // The two flags let connectionForWebCanBeFree tell a pool that is still opening from one
        // never asked for: a session closed at this moment still gives it back and logs no missing
        // connection.
        dbPending = true;
        facade->getFreeConnectionForWebLater(sessionUuid, this,
                                             [this, refValue, uuid](QPointer<CDbAbstractGroupConnectionHandler> group) {
                                                 dbPending = false;
                                                 dbGroup = group;
                                                 completeValidation(refValue, uuid);
                                             });
        return;
    }
    completeValidation(refValue, uuid);
}

void CUserHandler::completeValidation(const SDbUserParam &refValue, const QString &uuid)
{
    // The timer is made only after a good login, and removeSocket relies on that: a session
    // without one that loses its last connection is still being checked and is closed at once.
    if (!tokenTimer) {
        tokenTimer = new QTimer(this);
        tokenTimer->setSingleShot(true);
        connect(tokenTimer, &QTimer::timeout, this, &CUserHandler::tokenTimeoutSlot);
    }
    const QString token = CRED::newToken();
    SDbUserParam user;
    {
        // Filled under the lock, since the registry thread reads this record too. The copy in user
        // lets the answer be built after the lock is released.
        QMutexLocker locker(&shared->lock);
        shared->validated = true;
        SDbUserParam &u = shared->user;
        u.id = refValue.id;
        u.login = refValue.login;
        u.password = refValue.password;
        u.commandList = refValue.commandList;
        u.devEuiList = refValue.devEuiList;
        u.fullDevAccess = refValue.fullDevAccess;
        u.unsolicited = refValue.unsolicited;
        u.direction = refValue.direction;
        u.withMacCommands = refValue.withMacCommands;
        u.consoleEnable = refValue.consoleEnable;
        u.updateMask = refValue.updateMask;
        u.token = token;
        user = u;
    }
    authResponse = QJsonObject();
    authResponse.insert(WS_KEY_CMD, CMD_AUTH_RESP);
    if (!uuid.isEmpty())
        authResponse.insert(WS_KEY_UUID, uuid);
    authResponse.insert(WS_KEY_STATUS, true);
    authResponse.insert(WS_KEY_TOKEN, token);
    authResponse.insert(WS_KEY_DEVICE_ACCESS, user.fullDevAccess != 0 ? DEVICE_ACCESS_FULL : DEVICE_ACCESS_SELECTED);
    authResponse.insert(WS_KEY_COMMAND_LIST, QJsonArray::fromStringList(user.commandList));
    authResponse.insert(WS_KEY_RX_SETTINGS, rxSettingsJson(user));
    // The connection may have left another session on the way here; it is this one's now.
    for (const QPointer<CWebSocket> &socket : shared->liveSockets())
        socket->refreshAuthStatus(true);
    // The registry files the token during this emit, through a direct connection, so the gate
    // hears accepted only when the session can already be found.
    emit userValidated(token);
    reportLogin(CLoginGate::Outcome_accepted);
}

// The answer goes to the first live connection, then all are detached. Only the text for a wrong
// login or password is reported as refused; any other error counts as abandoned. The deletion is
// deferred because the callers are still running inside this object.
void CUserHandler::invalidValidation(QString errText)
{
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_AUTH_RESP);
    answer.insert(WS_KEY_STATUS, false);
    answer.insert(WS_KEY_ERR_STRING, errText);
    const QString text = JSON_COMM::jsonObjToString(answer);
    // A failed login frees the session and its database pool; the connections stay open and
    // unauthenticated, so the client may try again.
    const QList<QPointer<CWebSocket>> live = shared->liveSockets();
    if (!live.isEmpty())
        sendTextMessageViaSocket(live.first(), text);
    for (const QPointer<CWebSocket> &socket : live) {
        disconnect(socket.data(), &CWebSocket::messageReceived, this, &CUserHandler::messageReceivedSlot);
        socket->refreshAuthStatus(false);
    }
    {
        QMutexLocker locker(&shared->sockets.mutex());
        shared->sockets.container().clear();
    }
    shared->alive = false;
    connectionForWebCanBeFree();
    reportLogin(errText == ERR_INVALID_LOGIN_OR_PASSWORD ? CLoginGate::Outcome_refused
                                                         : CLoginGate::Outcome_abandoned);
    deleteLater();
}

// Sends the stored answer once and clears it. With no live connection it stays stored, and
// appendSocket hands it to the next one that joins.
void CUserHandler::validateEventProcessed()
{
    const QList<QPointer<CWebSocket>> live = shared->liveSockets();
    if (live.isEmpty() || authResponse.isEmpty())
        return;
    for (const QPointer<CWebSocket> &socket : live)
        socket->setLoggedIn(true);
    sendTextMessageViaSocket(live.first(), JSON_COMM::jsonObjToString(authResponse));
    authResponse = QJsonObject();
}

void CUserHandler::appendSocket(QPointer<CWebSocket> socket)
{
    if (!socket)
        return;
    {
        QMutexLocker locker(&shared->sockets.mutex());
        auto &map = shared->sockets.container();
        if (map.contains(socket.data()))
            return;
        map.insert(socket.data(), socket);
    }
    connect(socket.data(), &CWebSocket::messageReceived, this, &CUserHandler::messageReceivedSlot,
            Qt::UniqueConnection);
    // A token login or a recheck stores its answer before the connection joins, so joining is what
    // sends it. During initParams nothing is stored yet.
    if (!authResponse.isEmpty()) {
        socket->setLoggedIn(true);
        sendTextMessageViaSocket(socket.data(), JSON_COMM::jsonObjToString(authResponse));
        authResponse = QJsonObject();
    }
}

// Removes the given connection and any that have vanished; a null pointer does only the sweep.
// With connections A and B, removing A changes nothing else. Removing B then empties the map,
// clears validated and starts the timer, and the token can bring the session back until it fires.
void CUserHandler::removeSocket(QPointer<CWebSocket> socket)
{
    if (socket) {
        disconnect(socket.data(), &CWebSocket::messageReceived, this, &CUserHandler::messageReceivedSlot);
        socket->refreshAuthStatus(false);
    }
    bool empty = false;
    {
        QMutexLocker locker(&shared->sockets.mutex());
        auto &map = shared->sockets.container();
        for (auto it = map.begin(); it != map.end();) {
            if (it.key() == socket.data() || it.value().isNull())
                it = map.erase(it);
            else
                ++it;
        }
        empty = map.isEmpty();
    }
    if (!empty)
        return;
    bool wasValidated = false;
    {
        QMutexLocker locker(&shared->lock);
        wasValidated = shared->validated;
        if (wasValidated)
            shared->validated = false;
    }
    // With a timer but no validated flag, as while reauthenticate awaits its result, neither
    // branch runs and the session stays.
    if (wasValidated && tokenTimer) {
        tokenTimer->start(tokenKeepMs);
    } else if (!tokenTimer) {
        // Its login is still being checked and nobody is left to answer: nothing to keep.
        aboutToClose();
    }
}

// Accepts a token only and keeps it unchanged. The timer is stopped first, so the session cannot
// expire under a returning client. On a mismatch the session closes itself, and the caller removes
// the token from the map.
bool CUserHandler::authRequestSlot(SDbUserParam userParam, QString uuid)
{
    if (tokenTimer)
        tokenTimer->stop();
    SDbUserParam user;
    {
        QMutexLocker locker(&shared->lock);
        shared->validated = false;
        user = shared->user;
    }
    bool accepted = false;
    QJsonObject answer;
    if (!userParam.token.isEmpty()) {
        if (CRED::constantTimeEquals(userParam.token, user.token)) {
            accepted = true;
            answer.insert(WS_KEY_CMD, CMD_TOKEN_AUTH_RESP);
            if (!uuid.isEmpty())
                answer.insert(WS_KEY_UUID, uuid);
            answer.insert(WS_KEY_STATUS, true);
            answer.insert(WS_KEY_TOKEN, user.token);
        }
    }
    // A login by password never reaches here: it is checked off the main thread (reauthenticate).
    if (!accepted) {
        aboutToClose();
        return false;
    }
    {
        QMutexLocker locker(&shared->lock);
        shared->validated = true;
        shared->user.token = user.token;
    }
    authResponse = answer;
    return true;
}

// Checks the password against the session's own copy, without a database query. The caller has
// just removed the asking connection, which may have started the timer; it is stopped here so that
// the session does not expire during the check.
void CUserHandler::reauthenticate(SDbUserParam userParam, QString uuid, int priority, CLoginGate::Done done)
{
    loginDone = std::move(done);
    if (tokenTimer)
        tokenTimer->stop();
    SDbUserParam user;
    {
        QMutexLocker locker(&shared->lock);
        shared->validated = false;
        user = shared->user;
    }
    auto onResult = [this, uuid](bool ok) {
        // The asking connection is no longer in the map, so this closing leaves it open and the
        // callback can still tell it why.
        if (!ok) {
            aboutToClose();
            reportLogin(CLoginGate::Outcome_refused);
            return;
        }
        QJsonObject answer;
        SDbUserParam current;
        {
            QMutexLocker locker(&shared->lock);
            shared->user.token = CRED::newToken();
            shared->validated = true;
            current = shared->user;
        }
        answer.insert(WS_KEY_CMD, CMD_AUTH_RESP);
        if (!uuid.isEmpty())
            answer.insert(WS_KEY_UUID, uuid);
        answer.insert(WS_KEY_STATUS, true);
        answer.insert(WS_KEY_TOKEN, current.token);
        answer.insert(WS_KEY_COMMAND_LIST, QJsonArray::fromStringList(current.commandList));
        answer.insert(WS_KEY_RX_SETTINGS, rxSettingsJson(current));
        // Must be set before the report: the callback files the session under the new token and
        // calls appendSocket, which sends this answer.
        authResponse = answer;
        reportLogin(CLoginGate::Outcome_accepted);
    };
    if (user.login == rootLogin)
        PWCHECK::verifyKnown(rootPasswordMatches(userParam.password), userParam.password, priority, this, onResult);
    else
        PWCHECK::verify(userParam.password, user.password, priority, this, onResult);
}

void CUserHandler::endForChangedPassword()
{
    // Queued behind the answers already on their way, like any other close of the session.
    aboutToClose();
}

bool CUserHandler::closeRequestSlot()
{
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_CLOSE_AUTH_RESP);
    answer.insert(WS_KEY_STATUS, true);
    sendTextMessage(JSON_COMM::jsonObjToString(answer), nullptr, true);
    aboutToClose();
    return true;
}

// Does not wait for the event loop: the answer and the closing are direct calls. The flag is
// cleared without a test, and a later aboutToClose then does nothing.
void CUserHandler::closeNow()
{
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_CLOSE_AUTH_RESP);
    answer.insert(WS_KEY_STATUS, true);
    const QString text = JSON_COMM::jsonObjToString(answer);
    for (const QPointer<CWebSocket> &socket : shared->liveSockets())
        socket->sendMessage(text);
    closeSockets(true);
    shared->alive = false;
    connectionForWebCanBeFree();
    deleteLater();
}

void CUserHandler::tokenTimeoutSlot()
{
    QString token;
    {
        QMutexLocker locker(&shared->lock);
        shared->validated = false;
        token = shared->user.token;
    }
    emit tokenTimeout(token);
    aboutToClose();
}

void CUserHandler::closeSockets(bool immediate)
{
    const QList<QPointer<CWebSocket>> live = shared->liveSockets();
    {
        // The map is emptied before any connection is touched, so a close notice coming back
        // through the registry no longer finds the connection here and cannot start the token
        // timer.
        QMutexLocker locker(&shared->sockets.mutex());
        shared->sockets.container().clear();
    }
    for (const QPointer<CWebSocket> &socket : live) {
        disconnect(socket.data(), &CWebSocket::messageReceived, this, &CUserHandler::messageReceivedSlot);
        socket->refreshAuthStatus(false);
        if (immediate) {
            socket->closeConnectionSlot();
        } else if (!QMetaObject::invokeMethod(socket.data(), "closeConnectionSlot", Qt::QueuedConnection)) {
            // Queued behind the answers already handed to the connection, so they leave first.
            LOG_ERR(QString::fromLatin1("Invalid invoke method!"));
        }
    }
}

// Several paths can end the same session; the exchange lets only the first do the work. After
// closeNow or invalidValidation the flag is already false.
void CUserHandler::aboutToClose()
{
    if (!shared->alive.exchange(false)) {
        return;
    }
    closeSockets(false);
    connectionForWebCanBeFree();
    deleteLater();
}

// A refused token leads here twice, from aboutToClose and from the registry; dbReleased makes the
// second call do nothing. With an external database, a login that failed on its password never set
// dbRequested and returns early.
void CUserHandler::connectionForWebCanBeFree()
{
    if (dbReleased)
        return;
    dbReleased = true;
    CCustomDbHandler *facade = CCustomDbHandler::getInstance();
    // A session whose login never succeeded had no pool of its own to give back.
    if (facade && !facade->isSingleConnection() && !dbRequested)
        return;
    if (!dbGroup && !dbPending)
        LOG_ERR(QStringLiteral("DB connection for user[") + shared->login() + QStringLiteral("] is NULL!"));
    if (facade)
        facade->connectionForWebCanBeFree(sessionUuid);
}

// Root is skipped because its record comes from rootRecord, not from the database.
void CUserHandler::refreshSettingsNotificationSlot()
{
    const QString login = shared->login();
    if (login == rootLogin)
        return;
    DB_UNI::SDbRequstParams params;
    params.receiver = this;
    params.method = QStringLiteral("refreshSettingsNotificationSlotResult");
    params.connectionType = Qt::QueuedConnection;
    params.reqType = DB_UNI::DbReq_validateUser;
    params.args = {QVariant(login)};
    if (!CCustomDbHandler::makeSafeForWebRequest(dbGroup, params))
        LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
}

// The lambda carries copies of the list and the text to the main thread and tests each pointer
// again there, since a connection can close while the call is queued.
void CUserHandler::postToSockets(const QList<QPointer<CWebSocket>> &targets, const QString &text)
{
    if (targets.isEmpty() || text.isEmpty())
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [targets, text]() {
            for (const QPointer<CWebSocket> &socket : targets) {
                if (socket)
                    socket->sendMessage(text);
            }
        },
        Qt::QueuedConnection);
}
