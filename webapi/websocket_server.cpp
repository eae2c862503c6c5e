/*
 * Listens for WebSocket clients, plain or over TLS 1.3, and turns each one that asks for the
 * configured path into a CWebSocket; clients with another path are closed and deleted. The
 * constructor only reads the path: threadStartedSlot loads the settings, creates the
 * QWebSocketServer and connects its signals, so it has to run before a client can connect. When
 * the process runs out of file descriptors, accepting is paused and a one-shot timer probes until
 * a descriptor can be opened again. threadStoppedSlot ends both the watching and the listening.
 */
#include "webapi/websocket_server.h"

#include "common/logging.h"
#include "common/password_digest.h"
#include "common/settings.h"
#include "common/single_instance.h"
#include "webapi/login_gate.h"
#include "webapi/user_session.h"
#include "webapi/websocket_connection.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
SINGLE::CInstance<CWebSocketServer> instance;

const QString unsupportedPath = QStringLiteral("Unsupported URL extension (user-role)!");
// How long accepting rests when the process has run out of descriptors.
constexpr int acceptPauseMs = 1000;

// QWebSocketServer keeps the TCP socket under each connection as a child of its own listener.
QAbstractSocket *transportOf(const QWebSocketServer *server, const QWebSocket *socket)
{
    // The search is recursive, so it finds sockets at any depth below the server. Ports alone do
    // not identify a client, because two hosts may use the same source port; the peer address
    // settles it. The result is null when no child matches.
    const QList<QAbstractSocket *> candidates = server->findChildren<QAbstractSocket *>();
    for (QAbstractSocket *candidate : candidates) {
        if (candidate->peerPort() == socket->peerPort() && candidate->localPort() == socket->localPort() &&
            candidate->peerAddress() == socket->peerAddress())
            return candidate;
    }
    return nullptr;
}

QString dropLeadingSlash(QString s)
{
    // Removes one slash at most: "/api" becomes "api", but "//api" becomes "/api".
    // newConnectionSlot therefore collapses repeated slashes before it calls this.
    if (s.startsWith(QLatin1Char('/')))
        s.remove(0, 1);
    return s;
}

// The root user has every right; its built-in password is known to anyone.
void warnOnDefaultRootPassword()
{
    const QString builtIn = SETTINGS::ROOT_PASSWORD.defaultValue().toString();
    const QString password = CSettings::value(SETTINGS::ROOT_PASSWORD).toString();
    const bool digest = CSettings::value(SETTINGS::ROOT_ENCRYPT_PASSWORD).toString() == QLatin1String("1");
    // In digest mode the setting is compared as an MD5 hex string, so the built-in password is
    // hashed first; lowering the case lets a digest typed in capitals match too.
    if (digest ? password.toLower() == PWD::md5Hex(builtIn) : password == builtIn)
        LOG_WARN(QStringLiteral("WARNING: the root password of the user API is the built-in default: set "
                                "<root/password> in settings.conf"));
}
}  // namespace

CWebSocketServer::CWebSocketServer(QObject *parent) : QObject(parent)
{
    // This applies to the whole process, not just to this server: Qt sockets no longer pick up a
    // proxy from the system settings.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    webSocketPath = dropLeadingSlash(CSettings::value(SETTINGS::HOST_WEB_SOCKET_PATH).toString());
}

CWebSocketServer *CWebSocketServer::createInstance(QObject *parent)
{
    return instance.create([parent]() { return new CWebSocketServer(parent); });
}

CWebSocketServer *CWebSocketServer::getInstance()
{
    return instance.get();
}

void CWebSocketServer::deinitInstance()
{
    SINGLE::CInstance<CWebSocketServer>::CDestroyer dying(instance);
    if (dying && !SINGLE::invokeThreadStopped(dying.get(), true))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

// The server pointer is null until threadStartedSlot has run, and after a bad certificate or a
// failed listen it exists without listening, so both conditions are tested.
quint16 CWebSocketServer::serverPort() const
{
    return server && server->isListening() ? server->serverPort() : 0;
}

void CWebSocketServer::readTimerSettings()
{
    const QVariant ping = CSettings::valueIfSet(SETTINGS::HOST_WEB_SOCKET_PING_INTERVAL_MS);
    // Zero, a negative number or text that is not a number (toInt gives 0) leaves the built-in
    // interval in place.
    if (ping.isValid() && ping.toInt() > 0)
        CWebSocket::keepAliveIntervalMs = ping.toInt();
    const QVariant keep = CSettings::valueIfSet(SETTINGS::HOST_SESSION_KEEP_MS);
    if (keep.isValid() && keep.toInt() > 0)
        CUserHandler::tokenKeepMs = keep.toInt();
    const QVariant loginDelay = CSettings::valueIfSet(SETTINGS::HOST_LOGIN_DELAY_MAX_MS);
    // Unlike the two periods above, 0 is accepted here, so the flag is needed to tell a real "0"
    // from text such as "abc", which also converts to 0.
    bool loginDelayOk = false;
    const int loginDelayMs = loginDelay.toInt(&loginDelayOk);
    if (loginDelay.isValid() && loginDelayOk && loginDelayMs >= 0)
        CLoginGate::failureDelayMaxMs = loginDelayMs;
}

void CWebSocketServer::raiseDescriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // An unprivileged process may raise its soft limit up to the hard one: with 1024 soft and 4096
    // hard it ends at 4096. If the call fails, limit keeps the old value, so the log line shows
    // what is in force.
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    LOG_INFO(QStringLiteral("Open file limit: %1")
                 .arg(limit.rlim_cur == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(limit.rlim_cur)));
}

void CWebSocketServer::threadStartedSlot()
{
    // The keepalive, session and login delay values are static members of other classes; they are
    // set here before listening starts, so the first connection already sees them.
    readTimerSettings();
    raiseDescriptorLimit();
    warnOnDefaultRootPassword();
    const bool secure = CSettings::value(SETTINGS::HOST_USE_SSL).toInt() != 0;
    server = new QWebSocketServer(QStringLiteral("iot-zelo-server"),
                                  secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (secure) {
        const QString certName =
            dropLeadingSlash(CSettings::value(SETTINGS::HOST_CERT_FILE_NAME).toString());
        const QString keyName =
            dropLeadingSlash(CSettings::value(SETTINGS::HOST_KEY_FILE_NAME).toString());
        // Both names are taken relative to the working directory, even when written with a leading
        // slash: "/certs/a.pem" means certs/a.pem below it.
        QFile certFile(QDir::currentPath() + QLatin1Char('/') + certName);
        QFile keyFile(QDir::currentPath() + QLatin1Char('/') + keyName);
        const bool certOpened = certFile.open(QIODevice::ReadOnly);
        const bool keyOpened = keyFile.open(QIODevice::ReadOnly);
        const QSslCertificate certificate(&certFile, QSsl::Pem);
        // The algorithm is fixed, so the PEM file must hold an RSA key; what cannot be decoded
        // gives a null key and is caught by the check below.
        const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray());
        certFile.close();
        keyFile.close();
        // Without a usable certificate and key every handshake would fail: say so and stay closed.
        if (!certOpened || certificate.isNull()) {
            LOG_ERR(QStringLiteral("[CWebSocketServer] Is not opened! Error: TLS certificate [%1] is missing or unreadable")
                        .arg(certName));
            return;
        }
        if (!keyOpened || key.isNull()) {
            LOG_ERR(QStringLiteral("[CWebSocketServer] Is not opened! Error: TLS private key [%1] is missing or unreadable")
                        .arg(keyName));
            return;
        }
        QSslConfiguration config;
        // Clients are not asked for a certificate; they identify themselves later, through the
        // authentication commands.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        config.setLocalCertificate(certificate);
        config.setPrivateKey(key);
        config.setProtocol(QSsl::TlsV1_3);
        server->setSslConfiguration(config);
    }
    const quint16 port = static_cast<quint16>(CSettings::value(SETTINGS::HOST_TCP_PORT).toInt());
    if (!server->listen(QHostAddress::Any, port)) {
        LOG_ERR(QStringLiteral("[CWebSocketServer] Is not opened! Error: %1").arg(server->errorString()));
        return;
    }
    // The port is read back from the server because a configured 0 lets the system choose one.
    LOG_INFO(QStringLiteral("WebSocketServer has opened. Port[%1]").arg(server->serverPort()));
    const qintptr listening = server->socketDescriptor();
    // The duplicate refers to the same listening socket, so it becomes readable at the same
    // moments. If duplicating fails, there is no notifier, and a shortage is noticed only through
    // acceptErrorSlot.
    if (listening >= 0)
        listenWatchFd = ::fcntl(int(listening), F_DUPFD_CLOEXEC, 0);
    if (listenWatchFd >= 0) {
        listenWatch = new QSocketNotifier(listenWatchFd, QSocketNotifier::Read, this);
        connect(listenWatch, &QSocketNotifier::activated, this, &CWebSocketServer::checkDescriptorsSlot);
    }

    // Connecting after listen loses no client: new connections are reported from the event loop,
    // which runs again only once this slot has returned.
    connect(server, &QWebSocketServer::newConnection, this, &CWebSocketServer::newConnectionSlot);
    connect(server, &QWebSocketServer::sslErrors, this, &CWebSocketServer::sslErrorSlot);
    connect(server, &QWebSocketServer::serverError, this, &CWebSocketServer::serverErrorSlot);
    connect(server, &QWebSocketServer::acceptError, this, &CWebSocketServer::acceptErrorSlot, Qt::DirectConnection);
    connect(
        server, &QWebSocketServer::closed, this, []() { LOG_ERR(QStringLiteral("ERROR: [QWebSocketServer::closed]")); },
        Qt::DirectConnection);
    connect(
        server, &QWebSocketServer::peerVerifyError, this,
        [](const QSslError &error) { LOG_ERR(error.errorString()); }, Qt::DirectConnection);
}

void CWebSocketServer::acceptErrorSlot(QAbstractSocket::SocketError error)
{
    // Only a lack of resources is cured by waiting; other errors are logged and accepting goes on.
    if (error != QAbstractSocket::SocketResourceError) {
        LOG_ERR(QStringLiteral("ERROR: [QWebSocketServer::acceptError] %1").arg(int(error)));
        return;
    }
    pauseForDescriptors();
}

void CWebSocketServer::checkDescriptorsSlot()
{
    if (!descriptorFree())
        pauseForDescriptors();
}

bool CWebSocketServer::descriptorFree() const
{
    // Opens a descriptor and closes it at once, as the direct way to learn whether one is left.
    // Only EMFILE (process limit) and ENFILE (system limit) count as a shortage; another failure,
    // such as a bad descriptor, must not keep accepting paused.
    const int probe = ::fcntl(listenWatchFd, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        return true;
    }
    return errno != EMFILE && errno != ENFILE;
}

void CWebSocketServer::pauseForDescriptors()
{
    if (!shortageReported.isValid() || shortageReported.hasExpired(60000)) {
        shortageReported.start();
        LOG_WARN(QStringLiteral("WARNING: [CWebSocketServer] Out of file descriptors: new connections wait"));
    }
    // The notifier and acceptErrorSlot can both report the same shortage; the flag keeps a single
    // chain of timers running.
    if (acceptResting)
        return;
    acceptResting = true;
    server->pauseAccepting();
    // The notifier fires for as long as a client is waiting, so left enabled it would keep the
    // event loop busy during the pause.
    if (listenWatch)
        listenWatch->setEnabled(false);
    resumeWhenDescriptorFree();
}

void CWebSocketServer::resumeWhenDescriptorFree()
{
    QTimer::singleShot(acceptPauseMs, this, [this]() {
        // The server may have been closed while the timer ran; then nothing is resumed and the
        // chain ends.
        if (!server || !server->isListening())
            return;
        // Still short, so another full pause follows. If a descriptor comes free 2.3 s after the
        // pause began, the probes at 1 s and 2 s fail and the one at 3 s resumes. Without a
        // duplicate to probe, accepting resumes after the first pause.
        if (listenWatchFd >= 0 && !descriptorFree()) {
            resumeWhenDescriptorFree();
            return;
        }
        acceptResting = false;
        server->resumeAccepting();
        if (listenWatch)
            listenWatch->setEnabled(true);
    });
}

void CWebSocketServer::newConnectionSlot()
{
    QWebSocket *socket = server->nextPendingConnection();
    if (!socket)
        return;
    // Without it an answer of a few tens of KiB waits for the client's delayed ACK (~40 ms). The
    // connection's TCP socket stays below the WebSocket server, not below the QWebSocket.
    const auto transports = server->findChildren<QAbstractSocket *>();
    for (QAbstractSocket *transport : transports) {
        if (transport->peerPort() == socket->peerPort() && transport->localPort() == socket->localPort()
            && transport->peerAddress() == socket->peerAddress())
            transport->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    // Only the decoded path counts, the query is left out: "/api?x=1" gives "/api" and "/%61pi"
    // gives "/api" as well.
    QString path = QUrl(socket->resourceName(), QUrl::TolerantMode).path(QUrl::FullyDecoded);
    if (path.isEmpty()) {
        socket->close(QWebSocketProtocol::CloseCodeNormal, unsupportedPath);
        LOG_WARN(QStringLiteral("[WebSocket] Invalid PATH: empty"));
        delete socket;
        return;
    }
    // One pass may leave a pair behind, as "///" becomes "//" first, so it repeats until none is
    // left. The configured path is not collapsed this way, so it has to be written without double
    // slashes to match.
    while (path.contains(QStringLiteral("//")))
        path.replace(QStringLiteral("//"), QStringLiteral("/"));
    path = dropLeadingSlash(path);
    // The comparison is exact: case and a trailing slash matter, so "api/" does not match "api".
    if (path == webSocketPath) {
        auto *connection = new CWebSocket(socket, this, COM::WsUserRole_default);
        connection->watchTransport(transportOf(server, socket));
        return;
    }
    socket->close(QWebSocketProtocol::CloseCodeNormal, unsupportedPath);
    LOG_WARN(QStringLiteral("[WebSocket] Invalid PATH: ") + path + QStringLiteral(", need to use: ") + webSocketPath);
    delete socket;
}

void CWebSocketServer::sslErrorSlot(QList<QSslError> sslErr)
{
    for (const QSslError &e : sslErr)
        LOG_ERR(QStringLiteral("WebSocketServer SslError: ") + e.errorString());
}

void CWebSocketServer::serverErrorSlot(QWebSocketProtocol::CloseCode closeCode)
{
    LOG_ERR(QStringLiteral("Server error: %1").arg(int(closeCode)));
}

void CWebSocketServer::threadStoppedSlot()
{
    // The notifier goes before its descriptor is closed, because a closed number can be reused by
    // another file while still being watched. Resetting both members makes a second call harmless.
    delete listenWatch;
    listenWatch = nullptr;
    if (listenWatchFd >= 0)
        ::close(listenWatchFd);
    listenWatchFd = -1;
    if (server)
        server->close();
}
