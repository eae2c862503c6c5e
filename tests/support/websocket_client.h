// A WebSocket client for the end-to-end tests of the user API: a real QWebSocket that queues
// every text message as a JSON object and waits for the one a test needs, with a time limit.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <functional>

class CTestWsClient : public QObject
{
    Q_OBJECT
public:
    explicit CTestWsClient(QObject *parent = nullptr);
    ~CTestWsClient() override;

    // Opens ws://127.0.0.1:<port><path> (or wss:// with `tls`); true once connected.
    bool open(quint16 port, const QString &path = QStringLiteral("/"), int timeoutMs = 5000);
    bool openUrl(const QUrl &url, int timeoutMs = 5000, const QSslConfiguration *tls = nullptr);

    void send(const QJsonObject &obj);
    void sendText(const QString &text);

    // The next queued message (in arrival order) that `match` accepts; an empty object on time-out.
    // Messages passed over stay queued unless `dropOthers`.
    QJsonObject waitFor(const std::function<bool(const QJsonObject &)> &match, int timeoutMs = 5000,
                        bool dropOthers = false);
    QJsonObject waitForCmd(const QString &cmd, int timeoutMs = 5000);
    // The next message, whatever it is.
    QJsonObject next(int timeoutMs = 5000);
    // True when no message matching `match` arrives within `ms`.
    bool noneWithin(const std::function<bool(const QJsonObject &)> &match, int ms);

    // Logs in with login and password; the "auth_resp" object (empty on time-out).
    QJsonObject login(const QString &login, const QString &password, const QString &uuid = QString());

    bool waitForDisconnected(int timeoutMs = 5000);
    bool isConnected() const;
    QWebSocketProtocol::CloseCode closeCode() const { return socket.closeCode(); }
    QString closeReason() const { return socket.closeReason(); }
    QList<QJsonObject> &received() { return queue; }
    // Raw texts in arrival order, messages that are not JSON objects included.
    const QStringList &texts() const { return rawTexts; }
    QWebSocket &webSocket() { return socket; }
    void close();

    // A wait whose time limit runs out goes on while `work()` (CPU time the server spent, say)
    // has grown by less than `budget` since the wait began, up to `ceilingMs` of the wall clock:
    // on a machine busy with other work the limit is then what the server was given of it.
    void setPatience(const std::function<qint64()> &work, qint64 budget, int ceilingMs = 600000);

private:
    // Runs the event loop until `done` holds; false after `timeoutMs`.
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);

    QWebSocket socket;
    std::function<qint64()> patienceWork;
    qint64 patienceBudget = 0;
    int patienceCeilingMs = 0;
    QList<QJsonObject> queue;
    QStringList rawTexts;
};
