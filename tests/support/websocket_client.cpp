/*
 * Runs one QWebSocket on the test's own thread and turns its signals into blocking calls with a
 * time limit. A single handler puts incoming texts into a raw list and a queue of JSON objects,
 * and the receiving calls take their answers out of that queue. These calls, the opening and the
 * wait for disconnection share waitUntil(), which spins a local event loop. A message passed over
 * stays queued and may satisfy a later wait, so leftovers matter to the order of calls.
 */
#include "websocket_client.h"

#include "support/sanitizer_build.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>

CTestWsClient::CTestWsClient(QObject *parent) : QObject(parent)
{
    // Both lists grow by one entry for each message: text that is not a JSON object is queued as
    // an empty object, so it still counts for next().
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
    // Members go in reverse order of declaration, so both lists are destroyed before the socket;
    // aborting here ends the connection while the handler's targets still exist.
    socket.abort();
}

bool CTestWsClient::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // A sanitizer build answers several times slower (a login's digest, a session's own pool).
    const qint64 limitMs = qint64(timeoutMs) * ZTEST::sanitizerSlowdown;
    QDeadlineTimer deadline(limitMs);
    const QDeadlineTimer ceiling(patienceCeilingMs);
    const qint64 workAtStart = patienceWork ? patienceWork() : 0;
    // The condition is tested before the time limit, so a zero limit still gets one test and a
    // message that came in the last slice counts.
    while (!done()) {
        qint64 left = deadline.remainingTime();
        // With patience set, a spent limit is renewed by at most one second at a time: with a
        // budget of 500 and 200 used since the start another slice begins, at 500 the wait ends.
        if (left == 0 && patienceWork && !ceiling.hasExpired() && patienceWork() - workAtStart < patienceBudget) {
            deadline = QDeadlineTimer(qMin<qint64>(limitMs, 1000));
            left = deadline.remainingTime();
        }
        // A failed test (its server ended, for one) waits no longer, as the QTRY_* waits do.
        if (left == 0 || QTest::currentTestFailed())
            return false;
        // Woken by what the socket reports; the cap re-checks conditions it does not report.
        QEventLoop loop;
        QTimer cap;
        cap.setSingleShot(true);
        connect(&cap, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(&socket, &QWebSocket::textMessageReceived, &loop, &QEventLoop::quit);
        connect(&socket, &QWebSocket::stateChanged, &loop, &QEventLoop::quit);
        cap.start(int(qMin<qint64>(left < 0 ? 50 : left, 50)));
        loop.exec();
        // As QTest::qWait does: objects deleted later go now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void CTestWsClient::setPatience(const std::function<qint64()> &work, qint64 budget, int ceilingMs)
{
    patienceWork = work;
    patienceBudget = budget;
    patienceCeilingMs = ceilingMs;
}

bool CTestWsClient::open(quint16 port, const QString &path, int timeoutMs)
{
    return openUrl(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)), timeoutMs);
}

bool CTestWsClient::openUrl(const QUrl &url, int timeoutMs, const QSslConfiguration *tls)
{
    if (tls)
        socket.setSslConfiguration(*tls);
    // Both spies exist before open(), so no signal is missed. A disconnect ends the wait early,
    // and the later state check rejects a connection that was made and dropped at once.
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
    socket.open(url);
    waitUntil([&] { return !connected.isEmpty() || !disconnected.isEmpty(); }, timeoutMs);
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
    int at = -1;
    int checked = 0;  // messages before this index did not match
    // The index outlives each call of the condition, so a wake-up tests just the new messages; a
    // new waitFor() starts at 0 again.
    waitUntil(
        [&] {
            for (; checked < queue.size(); ++checked) {
                if (match(queue.at(checked))) {
                    at = checked;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    if (at < 0)
        return QJsonObject();
    const QJsonObject found = queue.takeAt(at);
    // With A, B, C, D queued and C accepted, at is 2: C is taken out, then A and B are erased, and
    // D stays.
    if (dropOthers)
        queue.erase(queue.begin(), queue.begin() + at);
    return found;
}

QJsonObject CTestWsClient::waitForCmd(const QString &cmd, int timeoutMs)
{
    return waitFor([cmd](const QJsonObject &o) { return o.value(QStringLiteral("cmd")).toString() == cmd; }, timeoutMs);
}

QJsonObject CTestWsClient::next(int timeoutMs)
{
    if (!waitUntil([this] { return !queue.isEmpty(); }, timeoutMs))
        return QJsonObject();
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
    // A password check is a digest of many rounds, on a pool shared with every other login: a
    // busy machine answers in seconds, not milliseconds.
    return waitForCmd(QStringLiteral("auth_resp"), 30000);
}

bool CTestWsClient::waitForDisconnected(int timeoutMs)
{
    return waitUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

bool CTestWsClient::isConnected() const
{
    return socket.state() == QAbstractSocket::ConnectedState;
}

void CTestWsClient::close()
{
    socket.close();
}
