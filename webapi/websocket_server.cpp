#include "webapi/websocket_server.h"

#include "app/settings.h"
#include "common/logging.h"
#include "common/single_instance.h"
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
#include <QThread>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {
SINGLE::CInstance<CWebSocketServer> instance;

const QString hostGroup = QStringLiteral("host/");
const QString unsupportedPath = QStringLiteral("Unsupported URL extension (user-role)!");

QString dropLeadingSlash(QString s)
{
    if (s.startsWith(QLatin1Char('/')))
        s.remove(0, 1);
    return s;
}
}  // namespace

CWebSocketServer::CWebSocketServer(QObject *parent) : QObject(parent)
{
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    webSocketPath = dropLeadingSlash(CSettings::getValue(hostGroup + QStringLiteral("webSocketPath"), QString()).toString());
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

quint16 CWebSocketServer::serverPort() const
{
    return server && server->isListening() ? server->serverPort() : 0;
}

void CWebSocketServer::readTimerSettings()
{
    const QVariant ping = CSettings::getValue(hostGroup + QStringLiteral("webSocketPingIntervalMs"));
    if (ping.isValid() && ping.toInt() > 0)
        CWebSocket::keepAliveIntervalMs = ping.toInt();
    const QVariant keep = CSettings::getValue(hostGroup + QStringLiteral("sessionKeepMs"));
    if (keep.isValid() && keep.toInt() > 0)
        CUserHandler::tokenKeepMs = keep.toInt();
}

void CWebSocketServer::threadStartedSlot()
{
    readTimerSettings();
    const bool secure = CSettings::getValue(hostGroup + QStringLiteral("useSSL"), 0).toInt() != 0;
    server = new QWebSocketServer(QStringLiteral("iot-zelo-server"),
                                  secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (secure) {
        const QString certName =
            dropLeadingSlash(CSettings::getValue(hostGroup + QStringLiteral("certFileName"), QString()).toString());
        const QString keyName =
            dropLeadingSlash(CSettings::getValue(hostGroup + QStringLiteral("keyFileName"), QString()).toString());
        QFile certFile(QDir::currentPath() + QLatin1Char('/') + certName);
        QFile keyFile(QDir::currentPath() + QLatin1Char('/') + keyName);
        const bool certOpened = certFile.open(QIODevice::ReadOnly);
        const bool keyOpened = keyFile.open(QIODevice::ReadOnly);
        const QSslCertificate certificate(&certFile, QSsl::Pem);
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
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        config.setLocalCertificate(certificate);
        config.setPrivateKey(key);
        config.setProtocol(QSsl::TlsV1_3);
        server->setSslConfiguration(config);
    }
    const quint16 port = static_cast<quint16>(CSettings::getValue(hostGroup + QStringLiteral("tcpPort"), 555).toInt());
    if (!server->listen(QHostAddress::Any, port)) {
        LOG_ERR(QStringLiteral("[CWebSocketServer] Is not opened! Error: %1").arg(server->errorString()));
        return;
    }
    LOG_INFO(QStringLiteral("WebSocketServer has opened. Port[%1]").arg(server->serverPort()));

    connect(server, &QWebSocketServer::newConnection, this, &CWebSocketServer::newConnectionSlot);
    connect(server, &QWebSocketServer::sslErrors, this, &CWebSocketServer::sslErrorSlot);
    connect(server, &QWebSocketServer::serverError, this, &CWebSocketServer::serverErrorSlot);
    connect(
        server, &QWebSocketServer::acceptError, this,
        [](QAbstractSocket::SocketError error) {
            LOG_ERR(QStringLiteral("ERROR: [QWebSocketServer::acceptError] %1").arg(int(error)));
        },
        Qt::DirectConnection);
    connect(
        server, &QWebSocketServer::closed, this, []() { LOG_ERR(QStringLiteral("ERROR: [QWebSocketServer::closed]")); },
        Qt::DirectConnection);
    connect(
        server, &QWebSocketServer::peerVerifyError, this,
        [](const QSslError &error) { LOG_ERR(error.errorString()); }, Qt::DirectConnection);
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
    QString path = QUrl(socket->resourceName(), QUrl::TolerantMode).path(QUrl::FullyDecoded);
    if (path.isEmpty()) {
        socket->close(QWebSocketProtocol::CloseCodeNormal, unsupportedPath);
        LOG_WARN(QStringLiteral("[WebSocket] Invalid PATH: empty"));
        delete socket;
        return;
    }
    while (path.contains(QStringLiteral("//")))
        path.replace(QStringLiteral("//"), QStringLiteral("/"));
    path = dropLeadingSlash(path);
    if (path == webSocketPath) {
        new CWebSocket(socket, this, COM::WsUserRole_default);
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
    if (server)
        server->close();
}
