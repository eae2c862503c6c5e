// Hostile clients of the user API against the running zelo-server: oversized messages before and
// after login, over-long stored texts, a client that never reads, and the descriptor limit. The
// server's memory (VmRSS) and CPU time are read from /proc while it is under attack.
#include "support/sanitizer_build.h"
#include "support/websocket_client.h"
#include "webapi_test_support.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using Settings = QList<QPair<QString, QString>>;

const Settings rootSettings{{"root/root", "root"}, {"root/password", "s3cret"}};

const qint64 MiB = 1024 * 1024;

// Resident memory of a process in bytes, -1 when unreadable.
qint64 residentBytes(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// User plus system CPU time of a process in milliseconds, -1 when unreadable.
qint64 cpuMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray all = f.readAll();
    // Fields after the command name, which may hold spaces, start behind its closing bracket.
    const QList<QByteArray> fields = all.mid(all.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const long ticks = sysconf(_SC_CLK_TCK);
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / ticks;
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().trimmed()) : QString();
}

QString figure(qint64 bytes)
{
    return QString::number(double(bytes) / double(MiB), 'f', 1) + QStringLiteral(" MB");
}

// A JSON text of about `size` bytes: a ping, or without "cmd" when `withCmd` is false (the server
// then echoes it whole).
QString paddedMessage(qint64 size, bool withCmd = true)
{
    const QString head = withCmd ? QStringLiteral("{\"cmd\":\"ping_req\",\"pad\":\"") : QStringLiteral("{\"pad\":\"");
    return head + QString(qMax<qint64>(0, size - head.size() - 2), QLatin1Char('x')) + QStringLiteral("\"}");
}

// A client on a plain socket: the opening handshake by hand, then masked text frames written
// blocking; it reads nothing unless told to.
class CRawClient
{
public:
    ~CRawClient() { closeNow(); }

    bool connectTo(quint16 port, int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval sendTimeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }

    bool sendHandshake()
    {
        static const QByteArray request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        return sendAll(request);
    }

    // Reads the handshake answer only; true for "101 Switching Protocols" within `timeoutMs`.
    bool handshakeAnswered(int timeoutMs)
    {
        QByteArray reply;
        QDeadlineTimer deadline(timeoutMs);
        while (!reply.contains("\r\n\r\n")) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(qMax<qint64>(0, deadline.remainingTime()))) <= 0)
                return false;
            char c;
            // One byte at a time: nothing behind the answer is taken off the socket.
            if (::recv(fd, &c, 1, 0) != 1)
                return false;
            reply += c;
        }
        return reply.startsWith("HTTP/1.1 101");
    }

    // One masked frame (a zero mask keeps the payload as it is): text (1) or ping (9).
    static QByteArray frame(int opcode, const QByteArray &payload)
    {
        QByteArray frame;
        frame.append(char(0x80 | opcode));
        const quint64 n = quint64(payload.size());
        if (n < 126) {
            frame.append(char(0x80 | n));
        } else if (n < 65536) {
            frame.append(char(0x80 | 126));
            frame.append(char(n >> 8));
            frame.append(char(n & 0xff));
        } else {
            frame.append(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.append(char((n >> shift) & 0xff));
        }
        frame.append(4, '\0');
        frame.append(payload);
        return frame;
    }

    // Writes all of `bytes`; while the server takes nothing, `keepWaiting` decides whether to go on.
    bool sendRaw(const QByteArray &bytes, const std::function<bool()> &keepWaiting)
    {
        return sendAll(bytes, keepWaiting);
    }

    // errno of the last failed send.
    int lastError = 0;

    void closeNow()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    bool sendAll(const QByteArray &data, const std::function<bool()> &keepWaiting = {})
    {
        qsizetype sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n < 0) {
                lastError = errno;
                if (errno == EINTR)
                    continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && keepWaiting && keepWaiting())
                    continue;
                return false;
            }
            sent += n;
        }
        return true;
    }

    int fd = -1;
};

}  // namespace

class TestWebSocketLimits : public QObject
{
    Q_OBJECT
private slots:
    void oversizedMessageBeforeLogin();
    void messageLimitAfterLogin();
    void overlongStoredTexts();
    void slowReaderIsDropped_data();
    void slowReaderIsDropped();
    void descriptorLimit();
};

void TestWebSocketLimits::oversizedMessageBeforeLogin()
{
    CWsServer server;
    QVERIFY(server.start(rootSettings));
    CTestWsClient client;
    QVERIFY(client.open(server.wsPort));
    // A small message still works before login.
    client.sendText(paddedMessage(60 * 1024));
    QCOMPARE(client.waitForCmd(QStringLiteral("ping_resp"), 10000).value("cmd").toString(), QStringLiteral("ping_resp"));

    const qint64 before = residentBytes(server.pid());
    QVERIFY(before > 0);
    qint64 peak = before;
    client.sendText(paddedMessage(8 * MiB));
    QDeadlineTimer deadline(30000);
    while (client.isConnected() && !deadline.hasExpired()) {
        peak = qMax(peak, residentBytes(server.pid()));
        QTest::qWait(20);
    }
    peak = qMax(peak, residentBytes(server.pid()));
    qInfo().noquote() << "8 MiB frame before login: server VmRSS" << figure(before) << "->" << figure(peak)
                      << "peak; loadavg" << loadAverage();
    QVERIFY(client.waitForDisconnected(10000));
    QCOMPARE(client.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    QVERIFY(client.noneWithin([](const QJsonObject &o) { return o.value("cmd") == "ping_resp"; }, 100));
    QVERIFY2(peak - before < 30 * MiB, qPrintable(figure(peak - before)));

    // The server goes on serving others.
    CTestWsClient other;
    QVERIFY(other.open(server.wsPort));
    QCOMPARE(other.login("root", "s3cret").value("status").toBool(), true);
    QCOMPARE(server.stop(), 0);
}

void TestWebSocketLimits::messageLimitAfterLogin()
{
    CWsServer server;
    QVERIFY(server.start(rootSettings));
    CTestWsClient client;
    QVERIFY(client.open(server.wsPort));
    QCOMPARE(client.login("root", "s3cret").value("status").toBool(), true);

    // A thousand devices with long names in one request are taken whole after login.
    QJsonArray devices;
    for (int i = 0; i < 1000; ++i)
        devices.append(QJsonObject{{"devEui", QStringLiteral("70B3D57ED%1").arg(i, 7, 16, QLatin1Char('0')).toUpper()},
                                   {"devName", QString(1000, QLatin1Char('n'))},
                                   {"OTAA", QJsonObject{{"appKey", QString(32, QLatin1Char('a'))}}}});
    const QJsonObject bulk{{"cmd", "manage_devices_req"}, {"uuid", "bulk"}, {"devices_list", devices}};
    QVERIFY(QJsonDocument(bulk).toJson(QJsonDocument::Compact).size() > 1 * MiB);
    client.send(bulk);
    const QJsonObject answer = client.waitForCmd(QStringLiteral("manage_devices_resp"), 120000);
    QCOMPARE(answer.value("device_add_status").toArray().size(), 1000);
    QCOMPARE(answer.value("device_add_status").toArray().at(999).toObject().value("status").toString(),
             QStringLiteral("added"));

    // A larger message than any request needs is refused by the socket.
    const qint64 before = residentBytes(server.pid());
    qint64 peak = before;
    client.sendText(paddedMessage(17 * MiB));
    QDeadlineTimer deadline(30000);
    while (client.isConnected() && !deadline.hasExpired()) {
        peak = qMax(peak, residentBytes(server.pid()));
        QTest::qWait(20);
    }
    qInfo().noquote() << "17 MiB message after login: server VmRSS" << figure(before) << "->" << figure(peak)
                      << "peak; loadavg" << loadAverage();
    QVERIFY(client.waitForDisconnected(30000));
    QCOMPARE(client.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    QVERIFY(client.noneWithin([](const QJsonObject &o) { return o.value("cmd") == "ping_resp"; }, 100));

    // The limit belongs to the login: a connection whose login failed keeps the small one.
    CTestWsClient refused;
    QVERIFY(refused.open(server.wsPort));
    QCOMPARE(refused.login("root", "wrong").value("status").toBool(), false);
    refused.sendText(paddedMessage(100 * 1024));
    QVERIFY(refused.waitForDisconnected(10000));
    QCOMPARE(refused.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    QCOMPARE(server.stop(), 0);
}

void TestWebSocketLimits::overlongStoredTexts()
{
    CWsServer server;
    QVERIFY(server.start(rootSettings));
    CTestWsClient client;
    QVERIFY(client.open(server.wsPort));
    QCOMPARE(client.login("root", "s3cret").value("status").toBool(), true);

    const QString fits(4096, QLatin1Char('v'));
    const QString tooLong(4097, QLatin1Char('v'));
    const QString euiA = QStringLiteral("70B3D57ED0000A01");
    const QString euiB = QStringLiteral("70B3D57ED0000A02");
    const QString euiC = QStringLiteral("70B3D57ED0000A03");
    const QJsonObject otaa{{"appKey", QString(32, QLatin1Char('a'))}};

    // Device names: the long one is refused for its device alone.
    client.send(QJsonObject{{"cmd", "manage_devices_req"},
                            {"devices_list", QJsonArray{QJsonObject{{"devEui", euiA}, {"devName", fits}, {"OTAA", otaa}},
                                                        QJsonObject{{"devEui", euiB}, {"devName", "b"}, {"OTAA", otaa}},
                                                        QJsonObject{{"devEui", euiC}, {"devName", tooLong}, {"OTAA", otaa}}}}});
    QMap<QString, QString> deviceStatus;
    for (const QJsonValue &v : client.waitForCmd(QStringLiteral("manage_devices_resp"), 30000).value("device_add_status").toArray())
        deviceStatus.insert(v.toObject().value("devEui").toString(), v.toObject().value("status").toString());
    QCOMPARE(deviceStatus.value(euiA), QStringLiteral("added"));
    QCOMPARE(deviceStatus.value(euiB), QStringLiteral("added"));
    QCOMPARE(deviceStatus.value(euiC), QStringLiteral("emptyDataForUpdate"));

    // Attribute values and names: the device with a long one is refused, the other stored.
    client.send(QJsonObject{{"cmd", "manage_device_appdata_req"},
                            {"data_list", QJsonArray{QJsonObject{{"devEui", euiA}, {"note", fits}},
                                                     QJsonObject{{"devEui", euiB}, {"note", tooLong}},
                                                     QJsonObject{{"devEui", euiB}, {QString(4097, QLatin1Char('k')), "x"}}}}});
    const QJsonArray updates = client.waitForCmd(QStringLiteral("manage_device_appdata_resp"), 30000).value("update_status").toArray();
    QCOMPARE(updates.size(), 3);
    QCOMPARE(updates.at(0).toObject(), (QJsonObject{{"devEui", euiA}, {"status", true}}));
    QCOMPARE(updates.at(1).toObject(), (QJsonObject{{"devEui", euiB}, {"status", false}}));
    QCOMPARE(updates.at(2).toObject(), (QJsonObject{{"devEui", euiB}, {"status", false}}));
    client.send(QJsonObject{{"cmd", "get_device_appdata_req"}});
    QMap<QString, QJsonObject> stored;
    for (const QJsonValue &v : client.waitForCmd(QStringLiteral("get_device_appdata_resp"), 30000).value("devices_list").toArray())
        stored.insert(v.toObject().value("devEui").toString(), v.toObject());
    QCOMPARE(stored.value(euiA).value("note").toString(), fits);
    QCOMPARE(stored.value(euiA).value("devName").toString(), fits);
    QVERIFY(stored.contains(euiB));
    QVERIFY(!stored.value(euiB).contains("note"));
    QVERIFY(!stored.contains(euiC));

    // Gateway comments.
    client.send(QJsonObject{{"cmd", "manage_gateways_req"},
                            {"gateway_list", QJsonArray{QJsonObject{{"gatewayId", "AA555A0000000001"}, {"extraInfo", fits}},
                                                        QJsonObject{{"gatewayId", "AA555A0000000002"}, {"extraInfo", tooLong}}}}});
    QMap<QString, bool> gatewayStatus;
    for (const QJsonValue &v : client.waitForCmd(QStringLiteral("manage_gateways_resp"), 30000).value("gateway_add_status").toArray())
        gatewayStatus.insert(v.toObject().value("gatewayId").toString(), v.toObject().value("status").toBool());
    QCOMPARE(gatewayStatus.value("AA555A0000000001", false), true);
    QCOMPARE(gatewayStatus.value("AA555A0000000002", true), false);

    // Downlink payloads in hexadecimal.
    client.send(QJsonObject{{"cmd", "send_data_req"},
                            {"data_list", QJsonArray{QJsonObject{{"devEui", euiA}, {"data", "0102"}, {"port", 2}},
                                                     QJsonObject{{"devEui", euiB}, {"data", QString(4098, QLatin1Char('0'))}, {"port", 2}}}}});
    QMap<QString, bool> sendStatus;
    for (const QJsonValue &v : client.waitForCmd(QStringLiteral("send_data_resp"), 30000).value("append_status").toArray())
        sendStatus.insert(v.toObject().value("devEui").toString(), v.toObject().value("status").toBool());
    QCOMPARE(sendStatus.value(euiA, false), true);
    QCOMPARE(sendStatus.value(euiB, true), false);

    // Accounts: a granted command name is stored text too.
    client.send(QJsonObject{{"cmd", "manage_users_req"},
                            {"user_list", QJsonArray{QJsonObject{{"login", "short"}, {"password", "p1"}, {"command_list", QJsonArray{"get_users"}}},
                                                     QJsonObject{{"login", "long"}, {"password", "p2"}, {"command_list", QJsonArray{tooLong}}}}}});
    QMap<QString, bool> userStatus;
    for (const QJsonValue &v : client.waitForCmd(QStringLiteral("manage_users_resp"), 30000).value("add_user_list").toArray())
        userStatus.insert(v.toObject().value("login").toString(), v.toObject().value("status").toBool());
    QCOMPARE(userStatus.value("short", false), true);
    QCOMPARE(userStatus.value("long", true), false);
    QCOMPARE(server.stop(), 0);
}

void TestWebSocketLimits::slowReaderIsDropped_data()
{
    QTest::addColumn<QByteArray>("burst");
    // Requests without "cmd" are echoed whole: every one asks for as much as it brings.
    QTest::newRow("echoed requests") << CRawClient::frame(1, paddedMessage(60 * 1024, false).toUtf8());
    // Pings are answered by the WebSocket layer itself.
    QByteArray pings;
    for (int i = 0; i < 480; ++i)
        pings += CRawClient::frame(9, QByteArray(125, 'p'));
    QTest::newRow("pings") << pings;
}

void TestWebSocketLimits::slowReaderIsDropped()
{
    QFETCH(QByteArray, burst);
    CWsServer server;
    ZTEST::prepareForMeasurement(server.proc);
    QVERIFY(server.start(rootSettings));
    const int from = server.mark();
    const qint64 before = residentBytes(server.pid());
    const qint64 cpuBefore = cpuMs(server.pid());
    QVERIFY(before > 0);

    // This client never reads an answer.
    CRawClient client;
    QVERIFY(client.connectTo(server.wsPort, 4096));
    QVERIFY(client.sendHandshake());
    QVERIFY(client.handshakeAnswered(5000));
    qint64 peak = before;
    qint64 sent = 0;
    QElapsedTimer clock;
    clock.start();
    const auto keepWaiting = [&]() {
        peak = qMax(peak, residentBytes(server.pid()));
        return clock.elapsed() < 120000 && !server.proc.hasLine(QStringLiteral("reads too slowly"), from);
    };
    while (sent < 300 * MiB && clock.elapsed() < 120000) {
        if (!client.sendRaw(burst, keepWaiting))
            break;  // dropped by the server, or it stopped reading
        sent += burst.size();
        if ((sent / burst.size()) % 32 == 0)
            peak = qMax(peak, residentBytes(server.pid()));
    }
    peak = qMax(peak, residentBytes(server.pid()));
    const qint64 cpu = cpuMs(server.pid()) - cpuBefore;
    QVERIFY2(server.waitForText(QStringLiteral("reads too slowly"), 15000, from),
             qPrintable(QStringLiteral("%1 sent, server grew by %2").arg(figure(sent), figure(peak - before))));
    // Freed memory goes back once the client is gone.
    QTest::qWait(1000);
    const qint64 after = residentBytes(server.pid());
    qInfo().noquote() << "never-reading client:" << figure(sent) << "sent in" << clock.elapsed() << "ms; server VmRSS"
                      << figure(before) << "->" << figure(peak) << "peak ->" << figure(after) << "after the drop; CPU"
                      << cpu << "ms; loadavg" << loadAverage();
    QVERIFY2(peak - before < 100 * MiB, qPrintable(figure(peak - before)));
    QVERIFY2(after - before < 40 * MiB, qPrintable(figure(after - before)));
    QCOMPARE(server.proc.countLines(QStringLiteral("reads too slowly"), from), 1);

    // Others are served as before.
    CTestWsClient other;
    QVERIFY(other.open(server.wsPort));
    QCOMPARE(other.login("root", "s3cret").value("status").toBool(), true);
    QCOMPARE(server.stop(), 0);
}

void TestWebSocketLimits::descriptorLimit()
{
    // A low soft limit under a hard one the server may raise it to.
    const rlim_t soft = 100;
    const rlim_t hard = 160;
    CWsServer server;
    server.proc.setChildSetup([soft, hard]() {
        const struct rlimit limit{soft, hard};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    QVERIFY(server.start(rootSettings));
    QVERIFY(server.waitForText(QStringLiteral("Open file limit: %1").arg(hard), 1000));
    const int from = server.mark();

    // Connections until one is no longer answered: the server is out of descriptors.
    std::vector<std::unique_ptr<CRawClient>> clients;
    std::unique_ptr<CRawClient> waiting;
    while (clients.size() < size_t(hard)) {
        auto client = std::make_unique<CRawClient>();
        QVERIFY(client->connectTo(server.wsPort));
        QVERIFY(client->sendHandshake());
        if (!client->handshakeAnswered(3000)) {
            waiting = std::move(client);
            break;
        }
        clients.push_back(std::move(client));
    }
    QVERIFY2(waiting, "every connection was answered");
    QVERIFY(server.waitForText(QStringLiteral("Out of file descriptors"), 5000, from));

    // Idle at the limit: no spinning.
    const qint64 cpuBefore = cpuMs(server.pid());
    QTest::qWait(4000);
    const qint64 cpu = cpuMs(server.pid()) - cpuBefore;
    qInfo().noquote() << clients.size() << "connections at the descriptor limit: server CPU" << cpu
                      << "ms in 4000 ms; VmRSS" << figure(residentBytes(server.pid())) << "; loadavg" << loadAverage();
    QVERIFY2(cpu < 800, qPrintable(QString::number(cpu)));
    QVERIFY2(server.proc.countLines(QStringLiteral("Out of file descriptors"), from) == 1,
             qPrintable(server.proc.lines().mid(from).join(QLatin1Char('\n'))));

    // Descriptors come free: the waiting connection is taken, and new ones too.
    for (int i = 0; i < 10; ++i) {
        clients.back()->closeNow();
        clients.pop_back();
    }
    QVERIFY(waiting->handshakeAnswered(10000));
    CTestWsClient fresh;
    QVERIFY(fresh.open(server.wsPort, QStringLiteral("/"), 10000));
    QCOMPARE(fresh.login("root", "s3cret").value("status").toBool(), true);
    clients.clear();
    waiting.reset();
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestWebSocketLimits)
#include "tst_websocket_limits.moc"
