#include "websocket_client.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

CTestWsClient::CTestWsClient(QObject *parent) : QObject(parent)
{
    connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        rawTexts.append(text);
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        queue.append(doc.isObject() ? doc.object() : QJsonObject());
    });
    // Self-signed test certificates.
    connect(&socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError> &) { socket.ignoreSslErrors(); });
}

CTestWsClient::~CTestWsClient()
{
    socket.abort();
}

bool CTestWsClient::open(quint16 port, const QString &path, int timeoutMs)
{
    return openUrl(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)), timeoutMs);
}

bool CTestWsClient::openUrl(const QUrl &url, int timeoutMs, const QSslConfiguration *tls)
{
    if (tls)
        socket.setSslConfiguration(*tls);
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
    socket.open(url);
    QElapsedTimer timer;
    timer.start();
    while (connected.isEmpty() && disconnected.isEmpty() && timer.elapsed() < timeoutMs)
        QTest::qWait(5);
    return !connected.isEmpty() && socket.state() == QAbstractSocket::ConnectedState;
}

void CTestWsClient::send(const QJsonObject &obj)
{
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)));
}

void CTestWsClient::sendText(const QString &text)
{
    socket.sendTextMessage(text);
}

QJsonObject CTestWsClient::waitFor(const std::function<bool(const QJsonObject &)> &match, int timeoutMs,
                                   bool dropOthers)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        for (int i = 0; i < queue.size(); ++i) {
            if (match(queue.at(i))) {
                const QJsonObject found = queue.takeAt(i);
                if (dropOthers)
                    queue.erase(queue.begin(), queue.begin() + i);
                return found;
            }
        }
        if (timer.elapsed() >= timeoutMs)
            return QJsonObject();
        QTest::qWait(2);
    }
}

QJsonObject CTestWsClient::waitForCmd(const QString &cmd, int timeoutMs)
{
    return waitFor([cmd](const QJsonObject &o) { return o.value(QStringLiteral("cmd")).toString() == cmd; }, timeoutMs);
}

QJsonObject CTestWsClient::next(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (rawTexts.size() == 0 || queue.isEmpty()) {
        if (timer.elapsed() >= timeoutMs)
            return QJsonObject();
        QTest::qWait(2);
    }
    return queue.takeFirst();
}

bool CTestWsClient::noneWithin(const std::function<bool(const QJsonObject &)> &match, int ms)
{
    return waitFor(match, ms).isEmpty();
}

QJsonObject CTestWsClient::login(const QString &login, const QString &password, const QString &uuid)
{
    QJsonObject req{{"cmd", "auth_req"}, {"login", login}, {"password", password}};
    if (!uuid.isEmpty())
        req.insert(QStringLiteral("uuid"), uuid);
    send(req);
    return waitForCmd(QStringLiteral("auth_resp"));
}

bool CTestWsClient::waitForDisconnected(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (socket.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < timeoutMs)
        QTest::qWait(5);
    return socket.state() == QAbstractSocket::UnconnectedState;
}

bool CTestWsClient::isConnected() const
{
    return socket.state() == QAbstractSocket::ConnectedState;
}

void CTestWsClient::close()
{
    socket.close();
}
