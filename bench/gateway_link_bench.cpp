// PUSH_ACK and PULL_ACK latency and lost datagrams of the running zelo-server at 1,000 and 5,000
// datagrams/s from 50 simulated gateways on loopback, on the internal SQLite database and (when
// ZELO_TEST_PG_* / ZELO_TEST_MYSQL_* are set) on PostgreSQL and MariaDB; at 5,000/s once more
// while a WebSocket user runs "get_data_req" limit 10,000 back to back on a device with 10,000
// stored packets; then where a datagram's time goes, measured in-process: the JSON parse,
// request 31 on the database worker and the gateway pool's token hop.
//
//   gateway_link_bench [seconds per rate, default 5]
#include "app/app_controller.h"
#include "db/requests/db_facade.h"
#include "db/requests/request_types.h"
#include "db/schema/custom_db_connection.h"
#include "gateway/gateway_pool.h"
#include "gateway/packet_forwarder/udp_received_packet.h"
#include "support/server_process.h"

#include <QCoreApplication>
#include <QMap>
#include <QRegularExpression>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <functional>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Datagrams go round robin over these, so 5,000/s means 100 a second from each gateway.
// gatewayEui() has room for at most 256.
constexpr int gatewayCount = 50;

// Monotonic, so a change of the wall clock can't distort a latency. The sending and receiving
// threads share this clock, which makes their differences valid.
int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The load averages over 1, 5 and 15 minutes, the first three fields: "0.52 0.58 0.59 1/389 12345"
// gives "0.52 0.58 0.59". Empty if the file can't be opened.
QString loadNow()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readAll().trimmed()).section(QLatin1Char(' '), 0, 2);
}

// Seven fixed bytes and the index as the eighth: 10 becomes "0a" and ends the EUI in 0A. An index
// above 255 would take three digits and break the length of eight bytes, which the datagram header
// relies on.
QByteArray gatewayEui(int i)
{
    return QByteArray::fromHex(QByteArray("AA555B00000000") + QByteArray::number(i, 16).rightJustified(2, '0'));
}

// The payload is 8 fixed bytes and n as 12 ASCII digits, 20 bytes in all, which is what "size"
// reports before the base64 step. With n = 123 the digits are 000000000123 and tmst is 1000123, so
// each n gives a different packet.
QByteArray pushBody(int n)
{
    // One typical uplink entry, as a packet forwarder writes it.
    QByteArray payload = QByteArray::fromHex("40AABBCCDD800100") + QByteArray::number(n).rightJustified(12, '0');
    return "{\"rxpk\":[{\"tmst\":" + QByteArray::number(1000000 + n) +
           ",\"chan\":2,\"rfch\":0,\"freq\":868.500000,\"stat\":1,\"modu\":\"LORA\",\"datr\":\"SF7BW125\","
           "\"codr\":\"4/5\",\"lsnr\":9.5,\"rssi\":-47,\"size\":" +
           QByteArray::number(payload.size()) + ",\"data\":\"" + payload.toBase64() + "\"}]}";
}

// One simulated gateway: its socket, its EUI and the send times of its open datagrams. The sending
// thread writes a time and the receiving thread takes it out, hence the atomics.
struct SGateway
{
    int fd = -1;
    QByteArray eui;
    std::vector<std::atomic<int64_t>> sentAt;  // by token; 0 = not in flight
    // 65536 slots cover all 16-bit tokens, so a token read from the network can index the vector
    // without a range check.
    SGateway() : sentAt(65536) {}
};

// All times are in milliseconds. A datagram without an answer appears only as the difference
// between sent and acked; it has no latency and so does not raise the percentiles.
struct SRateResult
{
    long sent = 0;
    long acked = 0;
    // Acknowledged after more than 100 ms; these are counted in acked as well.
    long late = 0;
    double p50 = 0, p99 = 0, max = 0;
    long pulls = 0;
    long pullAcked = 0;
    double pullP50 = 0, pullP99 = 0, pullMax = 0;
};

// Plays the gateways against one server port. warmUp() reads the sockets in the calling thread and
// run() reads them in a receiver thread of its own, so the two must not run at the same time.
class CLoad
{
public:
    explicit CLoad(uint16_t serverPort) : port(serverPort)
    {
        epollFd = epoll_create1(0);
        for (int i = 0; i < gatewayCount; ++i) {
            auto gw = std::make_unique<SGateway>();
            gw->eui = gatewayEui(i);
            gw->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            // Asks for 4 MiB, which the kernel may cap. A small buffer could drop acknowledgements
            // on this side, and they would be counted as lost by the server.
            int size = 4 << 20;
            setsockopt(gw->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Port 0 lets the kernel pick a free port, so each gateway sends from an address of
            // its own.
            bind(gw->fd, reinterpret_cast<sockaddr *>(&local), sizeof(local));
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The index comes back with each event and leads the reader to the gateway's socket
            // and send times.
            ev.data.u32 = uint32_t(i);
            epoll_ctl(epollFd, EPOLL_CTL_ADD, gw->fd, &ev);
            gateways.push_back(std::move(gw));
        }
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    ~CLoad()
    {
        for (auto &gw : gateways)
            close(gw->fd);
        close(epollFd);
    }

    // Writes the 12-byte header: version 2, the token with its low byte first (0x1234 goes out as
    // 34 12), the type and the 8-byte EUI, then the body. Type 0 is PUSH_DATA and type 2 is
    // PULL_DATA, which has no body. The result of sendto is not looked at: a datagram that fails
    // here ends up among the lost ones.
    void send(int gw, uint16_t token, uint8_t type, const QByteArray &body)
    {
        QByteArray d;
        d.reserve(12 + body.size());
        d.append(char(2));
        d.append(char(token & 0xFF));
        d.append(char(token >> 8));
        d.append(char(type));
        d.append(gateways[gw]->eui);
        d.append(body);
        sendto(gateways[gw]->fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<const sockaddr *>(&server),
               sizeof(server));
    }

    // PULL_DATA and a first PUSH_DATA from every gateway, until all are acknowledged.
    bool warmUp()
    {
        // Up to 20 rounds of one second each. The tokens run from 60000 to 60039, apart from those
        // of run(), so a late warm-up answer finds an empty slot there and is ignored.
        for (int round = 0; round < 20; ++round) {
            for (int i = 0; i < gatewayCount; ++i) {
                send(i, uint16_t(60000 + round * 2), 2, QByteArray());
                send(i, uint16_t(60001 + round * 2), 0, pushBody(0));
            }
            // Starts empty in each round, so all gateways have to be acknowledged within the same
            // second.
            std::vector<bool> seen(gatewayCount, false);
            const int64_t until = nowNs() + 1000000000LL;
            while (nowNs() < until) {
                epoll_event events[64];
                const int n = epoll_wait(epollFd, events, 64, 50);
                for (int e = 0; e < n; ++e) {
                    const int i = int(events[e].data.u32);
                    char buf[2048];
                    // Drains the socket until recv finds nothing more and returns -1. Only type 1,
                    // PUSH_ACK, marks the gateway as seen; a PULL_ACK is read and dropped.
                    while (recv(gateways[i]->fd, buf, sizeof(buf), 0) >= 4)
                        if (buf[3] == 1)
                            seen[i] = true;
                }
                if (std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }))
                    return true;
            }
        }
        return false;
    }

    // `idle` runs every 20 ms or so between sends: it reads the server's output, whose pipe
    // would otherwise fill and block the server's writers.
    SRateResult run(int rate, int seconds, const std::function<void()> &idle)
    {
        // Lost datagrams of an earlier run leave their send time behind. As tokens start at 1
        // again, these slots must be 0 before the new run.
        for (auto &gw : gateways)
            for (auto &t : gw->sentAt)
                t.store(0);
        std::vector<double> latencies;
        // Room for an answer to each datagram, so the receiver doesn't have to move the vector
        // while it measures.
        latencies.reserve(size_t(rate) * size_t(seconds));
        std::vector<double> pullLatencies;
        long pulls = 0;
        std::atomic<bool> sending{true};
        std::atomic<long> acked{0};
        std::atomic<bool> receiverDone{false};
        // Only this thread fills the two latency vectors, and the caller reads them after join(),
        // so they need no lock.
        std::thread receiver([&]() {
            int64_t quietUntil = 0;
            for (;;) {
                epoll_event events[64];
                // The 20 ms timeout lets the loop look at `sending` and the deadline even when
                // nothing arrives.
                const int n = epoll_wait(epollFd, events, 64, 20);
                const int64_t now = nowNs();
                for (int e = 0; e < n; ++e) {
                    SGateway &gw = *gateways[events[e].data.u32];
                    unsigned char buf[2048];
                    ssize_t got;
                    while ((got = recv(gw.fd, buf, sizeof(buf), 0)) >= 4) {
                        if (buf[3] != 1 && buf[3] != 4)
                            continue;
                        // Low byte first, the reverse of what send() writes.
                        const uint16_t token = uint16_t(buf[1] | (buf[2] << 8));
                        // Takes the send time and clears the slot in one step. A repeated
                        // acknowledgement, or one for a token that was not sent, finds 0 and is
                        // not counted.
                        const int64_t at = gw.sentAt[token].exchange(0);
                        if (at == 0)
                            continue;
                        if (buf[3] == 1) {
                            latencies.push_back(double(now - at) / 1e6);
                            ++acked;
                        } else {
                            pullLatencies.push_back(double(now - at) / 1e6);
                        }
                    }
                }
                // While sending goes on, the deadline moves ahead of the clock. Afterwards it
                // stands, which leaves about 3 seconds for the last answers; what comes later
                // counts as lost.
                if (sending.load()) {
                    quietUntil = now + 3000000000LL;
                } else if (now > quietUntil) {
                    break;
                }
            }
            // Lets the caller go on calling idle() during those last seconds; a plain join() would
            // leave the server's pipe unread.
            receiverDone = true;
        });

        const long total = long(rate) * seconds;
        // 1,000,000 ns at 1,000/s and 200,000 ns at 5,000/s.
        const int64_t interval = 1000000000LL / rate;
        const int64_t start = nowNs();
        int64_t nextIdle = start;
        for (long k = 0; k < total; ++k) {
            // Counted from the start and not from the previous send, so delays don't add up. After
            // a stall the overdue datagrams go out back to back until the schedule is met again.
            const int64_t due = start + k * interval;
            int64_t now;
            if (nowNs() >= nextIdle) {
                idle();
                nextIdle = nowNs() + 20000000LL;
            }
            while ((now = nowNs()) < due) {
                // Sleeps only up to 100 us before the due time and spins for the rest, since a
                // sleep may overrun. With 1 ms to go it sleeps for 0.9 ms. At 5,000/s the gap is
                // never above 200,000 ns, so there the loop just spins.
                if (due - now > 200000) {
                    timespec ts{0, long(due - now - 100000)};
                    nanosleep(&ts, nullptr);
                }
            }
            const int gw = int(k % gatewayCount);
            // The token rises once per round over the gateways: k = 0 to 49 use token 1, k = 50 is
            // gateway 0 again with token 2. A gateway reuses a token only after 50,000 datagrams
            // of its own.
            const uint16_t token = uint16_t((k / gatewayCount) % 50000 + 1);
            // Stored before the send: on loopback the answer could otherwise arrive while the slot
            // still holds 0 and be dropped.
            gateways[gw]->sentAt[token].store(nowNs());
            send(gw, token, 0, pushBody(int(k)));
            // Each gateway also keeps its downlink path open, as a forwarder does every 10 s; here
            // 20 a second in all, for a PULL_ACK percentile worth the name.
            const long pullEvery = std::max(1, rate / 20);
            // At 5,000/s pullEvery is 250, so the first PULL_DATA follows k = 249 and the next k =
            // 499, which makes 20 a second. They come on top of the pushes and are not part of
            // `total`.
            if (k % pullEvery == pullEvery - 1) {
                const long pull = k / pullEvery;
                const int pgw = int(pull % gatewayCount);
                // Tokens 55000 to 59999 stay clear of the pushes' 1 to 50000. Both kinds share
                // sentAt, and a common token would let one overwrite the other's send time.
                const uint16_t pullToken = uint16_t(55000 + (pull / gatewayCount) % 5000);
                gateways[pgw]->sentAt[pullToken].store(nowNs());
                send(pgw, pullToken, 2, QByteArray());
                ++pulls;
            }
        }
        sending = false;
        while (!receiverDone.load()) {
            idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // From here on the vectors belong to this thread alone.
        receiver.join();

        SRateResult r;
        r.sent = total;
        r.acked = acked.load();
        std::sort(latencies.begin(), latencies.end());
        for (double l : latencies)
            if (l > 100.0)
                ++r.late;
        // Without any answer the figures keep their 0, and back() isn't called on an empty vector.
        if (!latencies.empty()) {
            r.p50 = latencies[latencies.size() / 2];
            // With 25,000 answers this is index 24,750 of the sorted times, and the median above
            // is index 12,500. The min() keeps the index inside the vector.
            r.p99 = latencies[std::min(latencies.size() - 1, size_t(double(latencies.size()) * 0.99))];
            r.max = latencies.back();
        }
        r.pulls = pulls;
        r.pullAcked = long(pullLatencies.size());
        std::sort(pullLatencies.begin(), pullLatencies.end());
        if (!pullLatencies.empty()) {
            r.pullP50 = pullLatencies[pullLatencies.size() / 2];
            r.pullP99 = pullLatencies[std::min(pullLatencies.size() - 1, size_t(double(pullLatencies.size()) * 0.99))];
            r.pullMax = pullLatencies.back();
        }
        return r;
    }

private:
    uint16_t port;
    int epollFd = -1;
    sockaddr_in server{};
    std::vector<std::unique_ptr<SGateway>> gateways;
};

// One database to measure on. `settings` goes into the server's configuration; the other fields
// let the bench open the same database itself through Qt.
struct SBackend
{
    QString name;
    QList<QPair<QString, QString>> settings;  // external database settings, empty for SQLite
    QString driver;
    QString host, user, password, database;
    int port = 0;
};

// Writes the simulated gateways straight into the server's table through a connection of its own.
// The server must have started before, because the bench does not create the table. Stops at the
// first failed insert and returns false.
bool registerGateways(ZTEST::CServerProcess &server, const SBackend &backend)
{
    // A fresh name for each call, since adding a connection under a name in use would replace the
    // existing one.
    const QString name = QUuid::createUuid().toString();
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(backend.driver, name);
        if (backend.driver == QLatin1String("QSQLITE")) {
            // For SQLite, the bench opens the very file the running server works on.
            db.setDatabaseName(server.filePath(QStringLiteral("server.db")));
        } else {
            db.setHostName(backend.host);
            db.setPort(backend.port);
            db.setUserName(backend.user);
            db.setPassword(backend.password);
            db.setDatabaseName(backend.database);
        }
        ok = db.open();
        for (int i = 0; ok && i < gatewayCount; ++i) {
            QSqlQuery q(db);
            ok = q.exec(QStringLiteral("INSERT INTO bs (mac, comment, latency) VALUES ('%1', 'bench', 100)")
                            .arg(QString::fromLatin1(gatewayEui(i).toHex().toUpper())));
            if (!ok)
                std::printf("  insert failed: %s\n", qPrintable(q.lastError().text()));
        }
    }
    // Comes after the inner block on purpose: the connection object and its queries have to be
    // gone before Qt removes the connection.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Used for the seeded rows and for the request of CGetDataLoop, which must name the same device.
const QString historyDevice = QStringLiteral("70B3D57ED0001234");
// Both the number of stored rows and the limit of the request, so one answer can cover the whole
// history.
constexpr int historyPackets = 10000;

// One device with 10,000 stored packets, the page a "get_data_req" limit 10,000 reads.
bool seedHistory(ZTEST::CServerProcess &server, const SBackend &backend)
{
    const QString name = QUuid::createUuid().toString();
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(backend.driver, name);
        if (backend.driver == QLatin1String("QSQLITE")) {
            db.setDatabaseName(server.filePath(QStringLiteral("server.db")));
        } else {
            db.setHostName(backend.host);
            db.setPort(backend.port);
            db.setUserName(backend.user);
            db.setPassword(backend.password);
            db.setDatabaseName(backend.database);
        }
        // One transaction for all rows: a commit for each of the 10,000 inserts would be far
        // slower, and after a failure nothing is committed.
        ok = db.open() && db.transaction();
        QSqlQuery q(db);
        ok = ok && q.prepare(QStringLiteral("INSERT INTO devices (deveui, appeui, devaddrabp, nwkskeyabp, appskeyabp, "
                                            "class, rxwinnum, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, "
                                            "lastpower, datastorageperiod) VALUES (?, '70b3d57ed0000019', '01020304', "
                                            "?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255, 0)"));
        // The values fill the question marks in the order of these calls, so the calls have to
        // follow the column list.
        q.addBindValue(historyDevice);
        q.addBindValue(QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"));
        q.addBindValue(QByteArray::fromHex("000102030405060708090A0B0C0D0E0F"));
        ok = ok && q.exec();
        ok = ok && q.prepare(QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, "
                                            "fcntup, port, ack, macdata, type, direction, status, activationside) "
                                            "VALUES (?, 'AA555B0000000000', ?, -57, 7.5, 868100000, 7, ?, ?, ?, 0, ?, "
                                            "?, ?, ?, 1)"));
        // One packet a minute, with the oldest 10,000 minutes (almost 7 days) back and the newest
        // one minute before now.
        const int64_t t0 = QDateTime::currentMSecsSinceEpoch() - int64_t(historyPackets) * 60000;
        // The statement is prepared once, and each pass binds a full set of nine values before it
        // runs.
        for (int i = 0; ok && i < historyPackets; ++i) {
            // Each fifth row is a downlink: i = 4, 9, 14 and so on, 2,000 of the 10,000. Type,
            // direction and status below follow from this.
            const bool down = i % 5 == 4;
            q.addBindValue(QByteArray::fromHex("0123456789abcdef0123456789abcdef"));
            q.addBindValue(historyDevice);
            q.addBindValue(qlonglong(t0 + int64_t(i) * 60000));
            q.addBindValue(i);
            // Each seventh row gets port 0, which LoRaWAN keeps for MAC commands; the others get
            // port 2.
            q.addBindValue(i % 7 == 0 ? 0 : 2);
            q.addBindValue(QByteArray::fromHex("0203"));
            q.addBindValue(down ? QStringLiteral("UNCONFIRMED_DATA_DOWN") : QStringLiteral("UNCONFIRMED_DATA_UP"));
            q.addBindValue(down ? 1 : 0);
            q.addBindValue(down ? QStringLiteral("SUCCESS") : QString());
            ok = q.exec();
        }
        if (!ok)
            std::printf("  history seeding failed: %s\n", qPrintable(q.lastError().text()));
        ok = ok && db.commit();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// A WebSocket user in its own thread that asks for the device's newest 10,000 packets (all
// directions, with MAC data) again as soon as each answer is in, while `active` holds.
class CGetDataLoop : public QObject
{
    Q_OBJECT
public:
    CGetDataLoop(const QUrl &url, const QString &password) : url(url), password(password) {}
    // Switched by the bench's thread and read in the user's thread, hence atomic. Clearing it does
    // not call back a request that is already out.
    std::atomic<bool> active{false};
    std::atomic<bool> loggedIn{false};

    // The round trips (ms) since the last call.
    std::vector<double> take()
    {
        std::vector<double> out;
        // Swaps the vector out in the object's own thread, the only one that touches it, so no
        // lock is needed. The caller must be in another thread and this one's event loop must run,
        // or the call would block for good.
        QMetaObject::invokeMethod(this, [&]() { out.swap(roundTrips); }, Qt::BlockingQueuedConnection);
        return out;
    }

public slots:
    // Called through the thread's started signal, so the socket and the timer are created in the
    // thread that will serve them.
    void start()
    {
        socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        // Raised to 64 MiB, because an answer with 10,000 packets is a very long message.
        socket->setMaxAllowedIncomingMessageSize(64 << 20);
        connect(socket, &QWebSocket::connected, this, [this]() {
            socket->sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{{"cmd", "auth_req"},
                                                                                  {"login", "root"},
                                                                                  {"password", password}})
                                                          .toJson(QJsonDocument::Compact)));
        });
        connect(socket, &QWebSocket::textMessageReceived, this, &CGetDataLoop::onText);
        auto *tick = new QTimer(this);
        // Only starts the loop: it sends the first request once the login is done and `active` is
        // set. From then on onText() sends the next one itself, and inFlight keeps the timer from
        // adding a second.
        connect(tick, &QTimer::timeout, this, [this]() {
            if (loggedIn && active && !inFlight)
                ask();
        });
        tick->start(20);
        socket->open(url);
    }

private:
    void onText(const QString &message)
    {
        if (message.contains(QLatin1String("\"auth_resp\""))) {
            // A plain text search, which expects the answer without a space after the colon. Any
            // other status leaves the user logged out.
            loggedIn = message.contains(QLatin1String("\"status\":true"));
            return;
        }
        if (!message.contains(QLatin1String("\"get_data_resp\"")))
            return;
        // From the send until the whole message is here, in milliseconds, with the transfer
        // included.
        roundTrips.push_back(double(nowNs() - askedAt) / 1e6);
        inFlight = false;
        // Once `active` is off, the last answer is still recorded but no further request follows.
        if (active)
            ask();
    }

    void ask()
    {
        inFlight = true;
        askedAt = nowNs();
        // Built once and kept, so a repeated request costs no JSON work on the client's side.
        static const QString request = QString::fromUtf8(
            QJsonDocument(QJsonObject{{"cmd", "get_data_req"},
                                      {"devEui", historyDevice},
                                      {"select", QJsonObject{{"limit", historyPackets},
                                                             {"direction", "ALL"},
                                                             {"withMacCommands", true}}}})
                .toJson(QJsonDocument::Compact));
        socket->sendTextMessage(request);
    }

    QUrl url;
    QString password;
    QWebSocket *socket = nullptr;
    bool inFlight = false;
    int64_t askedAt = 0;
    std::vector<double> roundTrips;
};

// Loss covers the pushes only: 25,000 sent and 24,990 acknowledged print as lost 10 (0.04 %). The
// pulls are shown as answered of sent. r.sent must not be 0, which holds as the callers send for
// at least one second.
void printRate(const char *label, int rate, const SRateResult &r)
{
    std::printf("  %5d datagrams/s%s: sent %ld, acknowledged %ld, lost %ld (%.2f %%), later than 100 ms %ld; "
                "PUSH_ACK p50 %.3f ms, p99 %.3f ms, max %.3f ms; PULL_ACK %ld of %ld, p50 %.3f ms, p99 %.3f ms, "
                "max %.3f ms; load %s\n",
                rate, label, r.sent, r.acked, r.sent - r.acked, 100.0 * double(r.sent - r.acked) / double(r.sent),
                r.late, r.p50, r.p99, r.max, r.pullAcked, r.pulls, r.pullP50, r.pullP99, r.pullMax,
                qPrintable(loadNow()));
    // Shows each result at once, even when the output goes to a file or a pipe.
    std::fflush(stdout);
}

// Starts a server on this backend, fills its database, and then measures three times: 1,000/s,
// 5,000/s, and 5,000/s with the WebSocket user active. The first failure to start or to fill ends
// the function, so no rates are printed for that backend.
void runProcessLoad(const SBackend &backend, int seconds)
{
    std::printf("\n== running server, %s ==\n", qPrintable(backend.name));
    ZTEST::CServerProcess server;
    // Chosen here because the port has to be in the settings before the server starts, and CLoad
    // needs the same number.
    const uint16_t port = ZTEST::CServerProcess::freeUdpPort();
    QList<QPair<QString, QString>> settings{{"console/maxMsgLevel", "4"},
                                            {"console/maxLogMsgLevel", "4"},
                                            {"host/ip", "127.0.0.1"},
                                            {"host/udpPort", QString::number(port)},
                                            {"host/tcpPort", "0"},
                                            {"root/root", "root"},
                                            {"root/password", "bench"}};
    settings += backend.settings;
    server.writeSettings(settings);
    if (!server.start() || !server.waitUntilUdpOpen(60000)) {
        std::printf("  server did not start\n");
        return;
    }
    std::printf("  server pid %lld\n", static_cast<long long>(server.pid()));
    std::fflush(stdout);
    // Only after the start: the inserts need the tables, and the bench does not create any.
    if (!registerGateways(server, backend) || !seedHistory(server, backend)) {
        server.stop();
        return;
    }
    // The settings give TCP port 0, so the real port has to be read from the server's output.
    static const QRegularExpression opened(QStringLiteral("WebSocketServer has opened\\. Port\\[(\\d+)\\]"));
    const int openedLine = server.waitForLine(opened, 20000);
    // If the line doesn't appear within 20 seconds the port stays empty. The login then fails, and
    // the third measurement is left out.
    const auto wsPort = openedLine >= 0 ? opened.match(server.lines().at(openedLine)).captured(1) : QString();
    QThread userThread;
    CGetDataLoop user(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(wsPort)), QStringLiteral("bench"));
    // Moved before the thread starts, so that start() runs over there and not in this thread,
    // which is busy sending.
    user.moveToThread(&userThread);
    QObject::connect(&userThread, &QThread::started, &user, &CGetDataLoop::start);
    userThread.start();
    CLoad load(port);
    if (!load.warmUp()) {
        std::printf("  warm-up: not every gateway was acknowledged\n");
    }
    // The warm-up's gateway updates (one database write per PULL_DATA) settle first.
    for (int i = 0; i < 150; ++i) {
        // 150 passes of 20 ms make about 3 seconds. Polling in between keeps the server's output
        // pipe from filling, which one long sleep would not do.
        server.poll();
        QThread::msleep(20);
    }
    // Both rates run before the user becomes active, so the 5,000/s figures serve as the baseline
    // for the run with the get_data_req loop.
    for (int rate : {1000, 5000})
        printRate("", rate, load.run(rate, seconds, [&server]() { server.poll(); }));
    // Waits at most 10 seconds for the login, again reading the server's output meanwhile.
    for (int i = 0; i < 500 && !user.loggedIn; ++i) {
        server.poll();
        QThread::msleep(20);
    }
    if (user.loggedIn) {
        user.active = true;
        const SRateResult r = load.run(5000, seconds, [&server]() { server.poll(); });
        user.active = false;
        printRate(", get_data_req 10000 loop", 5000, r);
        // Gives the request that was still out when `active` was cleared time to be answered and
        // counted.
        QThread::msleep(500);
        std::vector<double> rt = user.take();
        std::sort(rt.begin(), rt.end());
        if (!rt.empty())
            std::printf("  get_data_req limit %d meanwhile: %zu answered, p50 %.1f ms, max %.1f ms\n", historyPackets,
                        rt.size(), rt[rt.size() / 2], rt.back());
    } else {
        std::printf("  WebSocket user: no login (port %s)\n", qPrintable(wsPort));
    }
    // The user's socket and timer go in their own thread.
    QMetaObject::invokeMethod(&user, [&user]() { qDeleteAll(user.children()); }, Qt::BlockingQueuedConnection);
    // Only after the deletion above: that call waits for the thread's event loop and would hang if
    // the loop had ended.
    userThread.quit();
    userThread.wait();
    // What the server said while under load, by kind (the lines of one start aside).
    QMap<QString, int> kinds;
    static const QRegularExpression stamp(QStringLiteral("\\[[^\\]]*\\]"));
    for (const QString &line : server.lines()) {
        // Keeps what follows the first ") - ", cut to 48 characters, so lines that differ only in
        // their prefix count as one kind. A line without that separator is used from its
        // beginning.
        QString kind = line.section(QStringLiteral(") - "), 1).left(48);
        if (kind.isEmpty())
            kind = line.left(48);
        // Empties the brackets, so "Port[1700]" and "Port[1701]" both become "Port[]". The cut
        // came first, so a bracket that lost its end stays as it is.
        kind.replace(stamp, QStringLiteral("[]"));
        ++kinds[kind];
    }
    // Kinds seen 20 times or fewer are left out, which keeps ordinary start-up lines out of the
    // report.
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
        if (it.value() > 20)
            std::printf("  output x%d: %s\n", it.value(), qPrintable(it.key()));
    std::printf("  stop: exit %d\n", server.stop());
}

// Receives the answers of request 31 in its own thread.
class CAnswerSink : public QObject
{
    Q_OBJECT
public:
    // One permit per answer; the measuring thread takes them to wait for one answer or for a whole
    // burst.
    QSemaphore answered;
public slots:
    // Found by its name, which request31 gives as a string, so the two have to be renamed
    // together.
    void validateGatewayResult(SDbBsParameters, QVariantList) { answered.release(); }
};

// Runs the server's parts inside this process and times them one by one, without sockets in
// between. It works in a temporary directory, so settings.conf and other files with relative names
// stay out of the caller's directory.
void runComponentTimes(const SBackend &backend)
{
    std::printf("\n== where the time goes (in-process), %s ==\n", qPrintable(backend.name));
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    {
        // The inner block closes the file, and so writes it out, before the controller starts.
        QFile f(QStringLiteral("settings.conf"));
        f.open(QIODevice::WriteOnly);
        f.write("[console]\nmaxMsgLevel=0\nmaxLogMsgLevel=0\n[host]\nip=127.0.0.1\nudpPort=0\n");
        for (const auto &kv : backend.settings) {
            // "external_db/useExternalDb" is split into group external_db and key useExternalDb,
            // and each pair is written under a group line of its own.
            const QString group = kv.first.section('/', 0, 0);
            const QString key = kv.first.section('/', 1);
            f.write(QStringLiteral("[%1]\n%2=%3\n").arg(group, key, kv.second).toUtf8());
        }
    }
    // This function runs once per backend in the same process, so the static state is reset before
    // the next database is opened.
    CCustomDbConnection::resetSchemaChecked();
    CAppController controller(nullptr);
    controller.attach();

    // JSON parse of one typical PUSH_DATA.
    const QByteArray datagram = QByteArray("\x02\x01\x00\x00", 4) + gatewayEui(0) + pushBody(123);
    QElapsedTimer t;
    const int parses = 100000;
    t.start();
    for (int i = 0; i < parses; ++i) {
        // A new packet in each pass, so its construction is part of the reported time.
        SUdpReceivedPacket p;
        p.parseDatagram(datagram, QHostAddress(QHostAddress::LocalHost), 5000);
    }
    std::printf("  datagram parse (header + JSON, %lld bytes): %.2f us each\n", static_cast<long long>(datagram.size()),
                double(t.nsecsElapsed()) / 1000.0 / parses);

    // Request 31 through the facade and the worker, answered into another thread.
    QThread sinkThread;
    CAnswerSink sink;
    // The answers arrive as queued calls, which need a running event loop. The main thread can't
    // offer one while it blocks on the semaphore.
    sink.moveToThread(&sinkThread);
    sinkThread.start();
    auto request31 = [&]() {
        return CCustomDbHandler::makeSafeLoramacRequest(DB_UNI::SDbRequstParams(
            QPointer<QObject>(&sink), QStringLiteral("validateGatewayResult"), Qt::QueuedConnection,
            DB_UNI::DbReq_validateGateway, {gatewayEui(7)}, {QVariant::fromValue(SUdpReceivedPacket())}));
    };
    std::vector<double> roundTrips;
    // The next request leaves only after the answer to the last one, so the queue never builds up.
    // The time includes the hand-over to the sink's thread, in microseconds.
    for (int i = 0; i < 2000; ++i) {
        const int64_t s = nowNs();
        request31();
        sink.answered.acquire();
        roundTrips.push_back(double(nowNs() - s) / 1000.0);
    }
    std::sort(roundTrips.begin(), roundTrips.end());
    // Of the 2,000 sorted times, these are index 1,000 for the median and index 1,980 for p99.
    std::printf("  request 31 one at a time: p50 %.1f us, p99 %.1f us\n", roundTrips[roundTrips.size() / 2],
                roundTrips[roundTrips.size() * 99 / 100]);
    const int burst = 400;
    t.restart();
    for (int i = 0; i < burst; ++i)
        request31();
    // Returns when all 400 answers are in, so the rate covers the handling and not just the
    // queueing.
    sink.answered.acquire(burst);
    std::printf("  request 31 throughput (burst of %d): %.0f per second\n", burst,
                burst * 1e9 / double(t.nsecsElapsed()));

    // The pool's token hop: a queued saveToken for an existing gateway handler.
    CAllBsHandler *pool = CAllBsHandler::getInstance();
    // The first token is saved with a blocking call, so whatever the pool sets up for a new
    // gateway is done before the clock starts.
    QMetaObject::invokeMethod(pool, "saveToken", Qt::BlockingQueuedConnection, Q_ARG(QByteArray, gatewayEui(3)),
                              Q_ARG(uint16_t, 1));
    const int hops = 20000;
    t.restart();
    for (int i = 0; i < hops; ++i)
        QMetaObject::invokeMethod(pool, "saveToken", Qt::QueuedConnection, Q_ARG(QByteArray, gatewayEui(3)),
                                  Q_ARG(uint16_t, uint16_t(i + 2)));
    // Queued calls run in the order they were posted, so this empty one returns only after all
    // 20,000 tokens are saved. It needs the pool to live in another thread.
    QMetaObject::invokeMethod(pool, []() {}, Qt::BlockingQueuedConnection);
    std::printf("  gateway pool token hop (queued saveToken): %.2f us each\n",
                double(t.nsecsElapsed()) / 1000.0 / hops);

    // The sink's thread ends first, so that the sink, a local object, is not destroyed while a
    // slot may still run.
    sinkThread.quit();
    sinkThread.wait();
    controller.detach();
    // Back to the old directory before `dir` goes out of scope and deletes the temporary one.
    QDir::setCurrent(previous);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Before any queued call: Qt can carry the program's own types between threads only once they
    // are registered.
    registerSharedMetaTypes();
    // atoi gives 0 for text that is no number, and max() turns that into one second, so run() has
    // something to send.
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    QList<SBackend> backends;
    backends.append(SBackend{QStringLiteral("internal SQLite"), {}, QStringLiteral("QSQLITE"), {}, {}, {}, {}, 0});
    const QString pgHost = qEnvironmentVariable("ZELO_TEST_PG_HOST");
    if (!pgHost.isEmpty()) {
        SBackend pg;
        pg.name = QStringLiteral("PostgreSQL");
        pg.driver = QStringLiteral("QPSQL");
        pg.host = pgHost;
        pg.port = qEnvironmentVariableIntValue("ZELO_TEST_PG_PORT");
        pg.user = qEnvironmentVariable("ZELO_TEST_PG_USER");
        pg.password = qEnvironmentVariable("ZELO_TEST_PG_PASSWORD");
        // The last eight digits of the time in milliseconds, which come round again only after
        // about 28 hours, so runs close together get different databases. The server's settings
        // and the DROP at the end use this same name.
        pg.database = QStringLiteral("zelo_bench_%1").arg(QDateTime::currentMSecsSinceEpoch() % 100000000);
        pg.settings = {{"external_db/useExternalDb", "1"},          {"external_db/typeExternalDb", "POSTGRESQL"},
                       {"external_db/nameExternalDb", pg.database}, {"external_db/ipExternalDb", pg.host},
                       {"external_db/portExternalDb", QString::number(pg.port)},
                       {"external_db/userExternalDb", pg.user},     {"external_db/passwordExternalDb", pg.password}};
        backends.append(pg);
    } else {
        std::printf("ZELO_TEST_PG_* not set: PostgreSQL skipped (source build/test-db/env)\n");
    }
    const QString myHost = qEnvironmentVariable("ZELO_TEST_MYSQL_HOST");
    if (!myHost.isEmpty()) {
        SBackend my;
        my.name = QStringLiteral("MariaDB");
        my.driver = QStringLiteral("QMYSQL");
        my.host = myHost;
        my.port = qEnvironmentVariableIntValue("ZELO_TEST_MYSQL_PORT");
        my.user = qEnvironmentVariable("ZELO_TEST_MYSQL_USER");
        my.password = qEnvironmentVariable("ZELO_TEST_MYSQL_PASSWORD");
        // Built separately from the PostgreSQL name and likewise kept for the DROP at the end.
        my.database = QStringLiteral("zelo_bench_%1").arg(QDateTime::currentMSecsSinceEpoch() % 100000000);
        my.settings = {{"external_db/useExternalDb", "1"},          {"external_db/typeExternalDb", "MYSQL"},
                       {"external_db/nameExternalDb", my.database}, {"external_db/ipExternalDb", my.host},
                       {"external_db/portExternalDb", QString::number(my.port)},
                       {"external_db/userExternalDb", my.user},     {"external_db/passwordExternalDb", my.password}};
        backends.append(my);
    } else {
        std::printf("ZELO_TEST_MYSQL_* not set: MariaDB skipped (source build/test-db/env)\n");
    }
    // Backends by name: gateway_link_bench [seconds] [sqlite,postgresql,mariadb]
    if (argc > 2) {
        // A plain search for each backend's key in the text, so "sqlite,mariadb" keeps two of them
        // and the separator doesn't matter. Without this argument all configured backends stay.
        const QString wanted = QString::fromLatin1(argv[2]).toLower();
        backends.erase(std::remove_if(backends.begin(), backends.end(),
                                      [&](const SBackend &b) {
                                          const QString key = b.driver == QLatin1String("QSQLITE") ? "sqlite"
                                                              : b.driver == QLatin1String("QPSQL") ? "postgresql"
                                                                                                    : "mariadb";
                                          return !wanted.contains(key);
                                      }),
                       backends.end());
    }

    for (const SBackend &backend : std::as_const(backends))
        runProcessLoad(backend, seconds);
    // Runs after all server processes have stopped, and uses the external databases they have
    // already set up and filled.
    for (const SBackend &backend : std::as_const(backends))
        runComponentTimes(backend);

    // The external databases of this run go again.
    for (const SBackend &backend : std::as_const(backends)) {
        if (backend.driver == QLatin1String("QSQLITE"))
            continue;
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(backend.driver, name);
            db.setHostName(backend.host);
            db.setPort(backend.port);
            db.setUserName(backend.user);
            db.setPassword(backend.password);
            // PostgreSQL can't drop the database a connection is using, so this one goes to the
            // standard "postgres" database. MariaDB accepts a connection without any database.
            if (backend.driver == QLatin1String("QPSQL"))
                db.setDatabaseName(QStringLiteral("postgres"));
            // The temporary query runs its statement as it is constructed. If the connection
            // fails, the database stays where it is and the exit code is still 0.
            if (db.open())
                QSqlQuery(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(backend.database), db);
        }
        QSqlDatabase::removeDatabase(name);
    }
    return 0;
}

#include "gateway_link_bench.moc"
