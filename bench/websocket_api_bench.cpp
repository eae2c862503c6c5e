// User API benchmark against the real zelo-server (child process in a temporary directory):
//   logins per second (root; database users with MD5 and salted digests, SQLite and PostgreSQL),
//   the answer times of 200 root logins from one address 20 at a time,
//   "rx" push latency from PUSH_DATA to a WebSocket client with 1, 100 and 1,000 logged-in
//   sessions at a given uplink rate, memory per idle connection, and the ping round trip of an
//   unrelated client during a login storm.
//
//   websocket_api_bench [--server PATH] [--postgres] [--rate N] [--seconds S]
// PostgreSQL comes from the ZELO_TEST_PG_* variables (scripts/test-db-servers.sh).
#include "../tests/lorawan/class_a_frames.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>
#include <QWebSocket>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace ZTEST;

namespace {

using Settings = QList<QPair<QString, QString>>;

// The device rows and the uplinks in benchPush both use this pair, so the server can check and
// decrypt the frames. Changing it in just one of the two places would leave no "rx" message to
// measure.
const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
// Shared by the gateway row in the "bs" table, stored as upper-case hex, and by the simulated
// gateway, so both have to name the same eight bytes.
const QByteArray gwEui = QByteArray::fromHex("AA555A00000000B1");

// Lower-case hex of the unsalted MD5, the stored form for the "md5user" and "pushuser" rows.
QString md5(const QString &p)
{
    return QString::fromLatin1(QCryptographicHash::hash(p.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Builds the salted form of a stored password, "pbkdf2-sha256$iterations$salt$hash", with salt and
// hash in Base64. Neither "$" nor "%" belongs to the Base64 alphabet, so the separators stay
// unambiguous and the chained arg() calls cannot hit a placeholder inside the data.
QString pbkdf2(const QString &password, int iterations)
{
    // A fixed salt makes the row the same on every run; the cost of a check depends on the
    // iteration count, not on the salt.
    const QByteArray salt = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const QByteArray pw = password.toUtf8();
    QByteArray hash(32, '\0');
    PKCS5_PBKDF2_HMAC(pw.constData(), int(pw.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                      int(salt.size()), iterations, EVP_sha256(), 32, reinterpret_cast<unsigned char *>(hash.data()));
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

// Nearest-rank percentile with p from 0 to 1. The list is taken by value because it is sorted here
// while callers go on using theirs. Empty input gives 0, so a run without answers still prints a
// line.
double percentile(QList<double> v, double p)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    // With 200 values and p = 0.99 this is 0.99 * 199 + 0.5 = 197.51, cut to index 197, the third
    // highest. p = 1.0 gives 199.5, cut to 199, the maximum. The std::min keeps rounding from
    // stepping past the end.
    return v.at(std::min<qsizetype>(v.size() - 1, qsizetype(p * double(v.size() - 1) + 0.5)));
}

// Resident memory of a process from Linux's /proc, in KiB. It returns 0 if the file cannot be
// opened or has no VmRSS line, for example after the process has ended.
qint64 rssKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// A minimal WebSocket client over TCP: masked text frames out, frames in parsed just enough to
// count them and to read the first answers. Cheap enough for a thousand in one thread.
class CRawClient : public QObject
{
public:
    // Connects and does the HTTP upgrade with blocking waits of up to 5 s each, so on return the
    // client is ready for sendText(). The result is true if the server answered with status 101;
    // the accept key in the reply is not compared.
    bool open(quint16 port)
    {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray reply;
        QElapsedTimer t;
        t.start();
        while (!reply.contains("\r\n\r\n") && t.elapsed() < 5000) {
            socket.waitForReadyRead(50);
            reply += socket.readAll();
        }
        // Bytes after the blank line already belong to WebSocket frames, so they start the buffer
        // that parse() works on.
        buffer = reply.mid(reply.indexOf("\r\n\r\n") + 4);
        // Connected after the handshake, since the loop above has to read the HTTP reply itself;
        // an earlier connection would take those bytes away and hand them to parse() as frames.
        connect(&socket, &QTcpSocket::readyRead, this, [this]() {
            buffer += socket.readAll();
            parse();
        });
        return reply.startsWith("HTTP/1.1 101");
    }
    // Sends one unfragmented text frame. The lengths written here cover texts up to 65,535 bytes;
    // there is no branch for the 8-byte length form. The data is queued on the socket and goes out
    // when the event loop runs or the socket is flushed.
    void sendText(const QByteArray &text)
    {
        QByteArray f;
        // Final-fragment bit plus opcode 1 (text).
        f.append(char(0x81));
        // Lengths up to 125 fit in the second byte; 126 there announces a 16-bit big-endian
        // length. A text of 300 bytes gives 0xFE, 0x01, 0x2C. The 0x80 bit says that a mask
        // follows.
        if (text.size() < 126) {
            f.append(char(0x80 | text.size()));
        } else {
            f.append(char(0x80 | 126));
            f.append(char(text.size() >> 8));
            f.append(char(text.size() & 0xFF));
        }
        // The protocol requires frames from a client to be masked. The mask is sent along with the
        // frame, so a constant one works as well as a random one.
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (qsizetype i = 0; i < text.size(); ++i)
            f.append(char(text.at(i) ^ mask[i % 4]));
        socket.write(f);
    }
    // Takes complete frames off the front of the buffer until the rest is too short. An incomplete
    // frame is left untouched, header included, and is read again from its start when more bytes
    // have come in.
    void parse()
    {
        for (;;) {
            if (buffer.size() < 2)
                return;
            // Fetched anew in each round, because the remove() at the end changes the buffer and
            // would leave an older pointer stale.
            const auto *b = reinterpret_cast<const uchar *>(buffer.constData());
            // Frames from a server carry no mask, so the payload follows the length directly. For
            // 300 bytes, b[1] is 126, b[2] is 1 and b[3] is 44: 256 + 44 = 300, with a header of 4
            // bytes.
            qint64 len = b[1] & 0x7F;
            int head = 2;
            if (len == 126) {
                if (buffer.size() < 4)
                    return;
                len = (b[2] << 8) | b[3];
                head = 4;
            } else if (len == 127) {
                if (buffer.size() < 10)
                    return;
                len = 0;
                for (int i = 0; i < 8; ++i)
                    len = (len << 8) | b[2 + i];
                head = 10;
            }
            if (buffer.size() < head + len)
                return;
            // Opcode 1 is a text frame. Frames with other opcodes are dropped whole, neither
            // counted nor answered.
            if ((b[0] & 0x0F) == 1) {
                ++frames;
                if (keepTexts)
                    texts.append(buffer.mid(head, len));
            }
            buffer.remove(0, head + len);
        }
    }
    QTcpSocket socket;
    QByteArray buffer;
    QList<QByteArray> texts;
    // Switched off for the large groups of clients, which then count frames without storing them.
    // Code that waits for an answer through texts needs it on.
    bool keepTexts = true;
    // Text frames received, counted whether or not the texts are kept. The first one is the login
    // answer, which benchPush subtracts again.
    qint64 frames = 0;
};

// One server process with its own ports and settings, plus a second connection to its database
// through which the benchmarks insert users, devices and gateways. The destructor ends the process
// and removes a PostgreSQL database.
struct SServer
{
    CServerProcess proc;
    quint16 wsPort = 0;
    uint16_t udpPort = 0;
    QSqlDatabase db;
    // Stays empty with SQLite, which tells the destructor that there is no database to drop.
    QString pgName;

    // Picks free ports, writes the settings, starts the process and waits up to 30 s for its ready
    // line before opening the database. False means that one of these steps failed; the destructor
    // still cleans up.
    bool start(const QString &binary, bool postgres)
    {
        Q_UNUSED(binary)
        udpPort = CServerProcess::freeUdpPort();
        {
            // Port 0 lets the system choose a free TCP port. The inner block ends the probe's life
            // and so releases the port before the server has to bind it.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            wsPort = probe.serverPort();
        }
        // Errors only on the console: traffic lines would cost the server more than the pushes.
        Settings s{{"console/maxMsgLevel", "0"}, {"console/maxLogMsgLevel", "0"}, {"host/tcpPort", QString::number(wsPort)},
                   {"host/udpPort", QString::number(udpPort)}, {"host/ip", "127.0.0.1"}, {"root/password", "pw"}};
        if (postgres) {
            // Ten random hex digits keep runs on the same PostgreSQL server apart. They also make
            // the name harmless to paste into the DROP statement, where an identifier cannot be a
            // bound value.
            pgName = QStringLiteral("zelo_bench_") + QUuid::createUuid().toString(QUuid::Id128).left(10);
            s += Settings{{"external_db/useExternalDb", "1"},
                          {"external_db/typeExternalDb", "POSTGRESQL"},
                          {"external_db/nameExternalDb", pgName},
                          {"external_db/ipExternalDb", qEnvironmentVariable("ZELO_TEST_PG_HOST")},
                          {"external_db/portExternalDb", qEnvironmentVariable("ZELO_TEST_PG_PORT")},
                          {"external_db/userExternalDb", qEnvironmentVariable("ZELO_TEST_PG_USER")},
                          {"external_db/passwordExternalDb", qEnvironmentVariable("ZELO_TEST_PG_PASSWORD")}};
        }
        if (!proc.writeSettings(s) || !proc.start())
            return false;
        // The database is opened after this line has appeared. Nothing here creates the database
        // or its tables, so they have to exist by then.
        if (proc.waitForLine(QStringLiteral("Started controller"), 30000) < 0)
            return false;
        // Qt keeps connections in a registry by name, and adding a name again replaces the earlier
        // connection. A fresh UUID keeps the servers of successive benchmarks apart.
        const QString name = QUuid::createUuid().toString();
        if (postgres) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(qEnvironmentVariable("ZELO_TEST_PG_HOST"));
            db.setPort(qEnvironmentVariableIntValue("ZELO_TEST_PG_PORT"));
            db.setUserName(qEnvironmentVariable("ZELO_TEST_PG_USER"));
            db.setPassword(qEnvironmentVariable("ZELO_TEST_PG_PASSWORD"));
            db.setDatabaseName(pgName);
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(proc.filePath(QStringLiteral("server.db")));
            // The server process has the same file open. With this, a statement that meets a lock
            // is retried for up to 10 s instead of failing at once.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        }
        return db.open();
    }
    // Runs one statement with its values bound in order to the "?" marks. An SQL error is printed
    // and returned as false.
    bool exec(const QString &sql, const QVariantList &bind = {})
    {
        QSqlQuery q(db);
        q.prepare(sql);
        for (const QVariant &v : bind)
            q.addBindValue(v);
        if (!q.exec()) {
            fprintf(stderr, "SQL: %s\n", qPrintable(q.lastError().text()));
            return false;
        }
        return true;
    }
    ~SServer()
    {
        // The order matters for PostgreSQL, which refuses to drop a database that still has
        // connections: first this connection closes, then the server stops, then the drop runs.
        db.close();
        proc.stop();
        if (!pgName.isEmpty()) {
            QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
            admin.setHostName(qEnvironmentVariable("ZELO_TEST_PG_HOST"));
            admin.setPort(qEnvironmentVariableIntValue("ZELO_TEST_PG_PORT"));
            admin.setUserName(qEnvironmentVariable("ZELO_TEST_PG_USER"));
            admin.setPassword(qEnvironmentVariable("ZELO_TEST_PG_PASSWORD"));
            // A session cannot drop the database it is connected to, so the statement runs from
            // the maintenance database.
            admin.setDatabaseName(QStringLiteral("postgres"));
            if (admin.open())
                QSqlQuery(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(pgName), admin);
        }
    }
};

QByteArray authText(const QString &login, const QString &password)
{
    return QJsonDocument(QJsonObject{{"cmd", "auth_req"}, {"login", login}, {"password", password}})
        .toJson(QJsonDocument::Compact);
}

// `total` fresh connections, each logging in once, `parallel` in flight; logins per second.
double loginRate(quint16 port, const QString &login, const QString &password, int total, int parallel)
{
    // Clients are held by pointer because a QObject can be neither copied nor moved, and the
    // readyRead handler keeps the client's address while the vector shifts its elements.
    std::vector<std::unique_ptr<CRawClient>> clients;
    int started = 0, done = 0, failed = 0;
    QElapsedTimer timer;
    // Started before the first connection, so the rate includes the TCP connect and the WebSocket
    // handshake of each login.
    timer.start();
    auto startOne = [&]() {
        auto c = std::make_unique<CRawClient>();
        if (!c->open(port)) {
            ++failed;
            return;
        }
        c->sendText(authText(login, password));
        clients.push_back(std::move(c));
        ++started;
    };
    while (started < std::min(parallel, total))
        startOne();
    // Gives up after 5 minutes, so that missing answers cannot hold the run forever.
    while (done < total && timer.elapsed() < 300000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        int finished = 0;
        for (auto &c : clients) {
            if (!c || c->texts.isEmpty())
                continue;
            const QJsonObject answer = QJsonDocument::fromJson(c->texts.first()).object();
            // A refused login is reported as failed but still counts as done: the rate is answers
            // per second.
            if (!answer.value("status").toBool())
                ++failed;
            else  // end the session at once, so that sessions (and their connections) do not pile up
                c->sendText(QJsonDocument(QJsonObject{{"cmd", "close_auth_req"}, {"token", answer.value("token")}})
                                .toJson(QJsonDocument::Compact));
            // Pushes the close request out to the system now, since the client is destroyed just
            // below and unsent data would go with it.
            c->socket.flush();
            ++done;
            ++finished;
            c.reset();
        }
        clients.erase(std::remove(clients.begin(), clients.end(), nullptr), clients.end());
        // Replacements start after the scan, one for each finished login. Adding them inside the
        // loop would grow the vector while it is being iterated.
        for (int i = 0; i < finished && started < total; ++i)
            startOne();
    }
    const double seconds = timer.elapsed() / 1000.0;
    if (failed)
        fprintf(stderr, "  %d logins failed\n", failed);
    return done / seconds;
}

void benchLogins(const QString &binary, bool postgres)
{
    SServer s;
    if (!s.start(binary, postgres)) {
        fprintf(stderr, "server did not start\n");
        return;
    }
    s.exec("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, consoleen) "
           "VALUES ('md5user', ?, 'get_data', 1, 1, 2, 1, 0)",
           {md5("pw")});
    s.exec("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, consoleen) "
           "VALUES ('saltuser', ?, 'get_data', 1, 1, 2, 1, 0)",
           {pbkdf2("pw", 100000)});
    const char *backend = postgres ? "PostgreSQL" : "SQLite";
    if (!postgres)
        printf("logins/s root (8 in flight):                      %8.1f\n", loginRate(s.wsPort, "root", "pw", 2000, 8));
    // PostgreSQL gets 500 logins instead of 2,000, and the PBKDF2 user below 200, since each of
    // those checks runs 100,000 iterations. The result is a rate, so the totals need not match.
    printf("logins/s %-10s MD5 user (8 in flight):    %8.1f\n", backend, loginRate(s.wsPort, "md5user", "pw", postgres ? 500 : 2000, 8));
    printf("logins/s %-10s PBKDF2 100k user (8):      %8.1f\n", backend, loginRate(s.wsPort, "saltuser", "pw", 200, 8));
    fflush(stdout);
}

// `total` logins of `login` on fresh connections from one address, `parallel` in flight: the
// milliseconds from each "auth_req" to its "auth_resp".
QList<double> loginLatencies(quint16 port, const QString &login, const QString &password, int total, int parallel,
                             int *failed)
{
    struct SPending
    {
        std::unique_ptr<CRawClient> client;
        QElapsedTimer sent;
    };
    std::vector<SPending> pending;
    QList<double> latencies;
    int started = 0;
    auto startOne = [&]() {
        SPending p{std::make_unique<CRawClient>(), QElapsedTimer()};
        // Counted before the connection attempt, so a failed one uses up its place in `total` and
        // the loops below still come to an end.
        ++started;
        if (!p.client->open(port)) {
            ++*failed;
            return;
        }
        // Started after open(), so connect and handshake stay out of the latency, unlike in
        // loginRate().
        p.sent.start();
        p.client->sendText(authText(login, password));
        pending.push_back(std::move(p));
    };
    QElapsedTimer timer;
    timer.start();
    while (started < std::min(parallel, total))
        startOne();
    // Runs until each started login is answered and none is left to start, or for 10 minutes at
    // most. The list returned can therefore be shorter than `total`.
    while ((!pending.empty() || started < total) && timer.elapsed() < 600000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (SPending &p : pending) {
            if (p.client->texts.isEmpty())
                continue;
            // The time is taken when this scan finds the answer, so it includes any wait until the
            // event loop and the scan get to it.
            latencies.append(double(p.sent.nsecsElapsed()) / 1e6);
            if (!QJsonDocument::fromJson(p.client->texts.first()).object().value("status").toBool())
                ++*failed;
            // Marks the entry as finished; it is erased after the loop, which must not change the
            // vector it walks over.
            p.client.reset();
        }
        pending.erase(std::remove_if(pending.begin(), pending.end(), [](const SPending &p) { return !p.client; }),
                      pending.end());
        while (int(pending.size()) < parallel && started < total)
            startOne();
    }
    return latencies;
}

// 200 root logins with the right password, 20 at a time from one address: each costs the check
// against the dummy digest, on the digest pool.
void benchRootLogins(const QString &binary)
{
    SServer s;
    if (!s.start(binary, false)) {
        fprintf(stderr, "server did not start\n");
        return;
    }
    int failed = 0;
    QElapsedTimer t;
    t.start();
    const QList<double> ms = loginLatencies(s.wsPort, "root", "pw", 200, 20, &failed);
    printf("root logins 200, 20 in flight: p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms; %lld answered (%d failed) in "
           "%.1f s\n",
           percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), qlonglong(ms.size()), failed,
           t.elapsed() / 1000.0);
    fflush(stdout);
}

void benchMemoryAndPing(const QString &binary)
{
    SServer s;
    if (!s.start(binary, false)) {
        fprintf(stderr, "server did not start\n");
        return;
    }
    // Lets the server settle after its start, so that start-up work does not count as connection
    // memory.
    QTest::qWait(500);
    const qint64 before = rssKiB(s.proc.pid());
    std::vector<std::unique_ptr<CRawClient>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<CRawClient>());
        idle.back()->open(s.wsPort);
    }
    QTest::qWait(1000);
    const qint64 after = rssKiB(s.proc.pid());
    printf("memory per idle connection (1000 open):          %8.1f KiB\n", double(after - before) / 1000.0);
    for (auto &c : idle) {
        c->keepTexts = false;
        c->sendText(authText("root", "pw"));
    }
    // Besides giving the server time, this runs the event loop, which is what sends the queued
    // login frames.
    QTest::qWait(1500);
    const qint64 logged = rssKiB(s.proc.pid());
    // Measured from the idle level, so this is what a login adds on top of an open connection.
    printf("memory per logged-in root session (1000):        %8.1f KiB\n", double(logged - after) / 1000.0);
    idle.clear();

    s.exec("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, consoleen) "
           "VALUES ('saltuser', ?, 'get_data', 1, 1, 2, 1, 0)",
           {pbkdf2("pw", 100000)});
    QWebSocket pinger;
    QList<double> rtts;
    QElapsedTimer clock;
    clock.start();
    // Send time of the ping in flight, or -1 when there is none. With one ping out at a time, the
    // next text message can be taken as its answer without an identifier.
    qint64 sentAt = -1;
    QObject::connect(&pinger, &QWebSocket::textMessageReceived, [&](const QString &) {
        if (sentAt >= 0)
            rtts.append((clock.nsecsElapsed() - sentAt) / 1e6);
        sentAt = -1;
    });
    pinger.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(s.wsPort)));
    while (pinger.state() != QAbstractSocket::ConnectedState)
        QTest::qWait(5);
    // Sends pings back to back for `ms` milliseconds, calls `load` once per round and returns p50
    // and p99. The samples are cleared at the start so that the phases do not mix; sentAt is kept,
    // so a ping still in flight is not sent twice.
    auto pingPhase = [&](int ms, const std::function<void()> &load) {
        rtts.clear();
        QElapsedTimer phase;
        phase.start();
        while (phase.elapsed() < ms) {
            if (sentAt < 0) {
                sentAt = clock.nsecsElapsed();
                pinger.sendTextMessage(QStringLiteral("{\"cmd\":\"ping_req\"}"));
            }
            load();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
        return QPair<double, double>(percentile(rtts, 0.5), percentile(rtts, 0.99));
    };
    // The quiet phase has to come before the storm to serve as the reference for it.
    const auto quiet = pingPhase(2000, []() {});
    std::vector<std::unique_ptr<CRawClient>> storm;
    int loginsSent = 0;
    const auto busy = pingPhase(5000, [&]() {
        // Keep 16 salted-digest logins in flight.
        for (auto &c : storm) {
            if (c && !c->texts.isEmpty())
                c.reset();
        }
        storm.erase(std::remove(storm.begin(), storm.end(), nullptr), storm.end());
        while (storm.size() < 16) {
            storm.push_back(std::make_unique<CRawClient>());
            storm.back()->open(s.wsPort);
            // Even numbers log in as root and odd ones as the salted user: 0, 2, 4 are root and 1,
            // 3, 5 are "saltuser". The count is of logins sent, so up to 16 of them may be
            // unanswered when the phase ends.
            storm.back()->sendText(authText(loginsSent % 2 ? "saltuser" : "root", "pw"));
            ++loginsSent;
        }
    });
    printf("ping RTT idle          p50 %6.2f ms  p99 %6.2f ms\n", quiet.first, quiet.second);
    printf("ping RTT login storm   p50 %6.2f ms  p99 %6.2f ms  (%d logins, half PBKDF2 100k)\n", busy.first,
           busy.second, loginsSent);
    fflush(stdout);
}

void benchPush(const QString &binary, int sessions, int rate, int seconds)
{
    SServer s;
    if (!s.start(binary, false)) {
        fprintf(stderr, "server did not start\n");
        return;
    }
    s.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {QString::fromLatin1(gwEui.toHex().toUpper())});
    const int devices = 100;
    for (int d = 0; d < devices; ++d) {
        // Counters start at 0 and the uplinks at 1. For d = 26 the row has device EUI
        // "00000000000B001A" and address 0x2602001A; the uplink loop below derives the same two
        // values from d.
        s.exec("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, fcntdown, "
               "rx1delay, rx2delay, rx2dr, rx2freq, lastpower) VALUES (?, ?, ?, ?, 1, 1, 0, 0, 1, 2, 0, 869525000, 255)",
               {QStringLiteral("00000000000B%1").arg(d, 4, 16, QLatin1Char('0')).toUpper(), 0x26020000 + d, keys.nwk,
                keys.app});
    }
    // Every session sees every packet and no console line.
    s.exec("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, consoleen) "
           "VALUES ('pushuser', ?, 'get_data', 1, 1, 2, 1, 0)",
           {md5("pw")});
    // Sessions: one measuring QWebSocket, the rest raw clients that only count frames.
    QWebSocket measure;
    measure.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(s.wsPort)));
    while (measure.state() != QAbstractSocket::ConnectedState)
        QTest::qWait(5);
    QElapsedTimer clock;
    clock.start();
    // Filled just before each send and looked up by the message handler. The key text has to match
    // the EUI in the "rx" message exactly, which is why keysOf uses the same upper-case format as
    // the device rows.
    QHash<QString, qint64> sentAt;  // "devEui/fcnt" -> ns
    QList<double> latencies;
    bool loggedIn = false;
    QObject::connect(&measure, &QWebSocket::textMessageReceived, [&](const QString &text) {
        const qint64 now = clock.nsecsElapsed();
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        if (o.value("cmd").toString() == "auth_resp")
            loggedIn = true;
        if (o.value("cmd").toString() != "rx")
            return;
        const QString key = o.value("devEui").toString() + '/' + QString::number(o.value("fcnt").toInt());
        // A message whose key was not sent in this run adds no sample.
        const auto it = sentAt.constFind(key);
        if (it != sentAt.constEnd())
            latencies.append((now - it.value()) / 1e6);
    });
    measure.sendTextMessage(QString::fromUtf8(authText("pushuser", "pw")));
    std::vector<std::unique_ptr<CRawClient>> others;
    for (int i = 1; i < sessions; ++i) {
        others.push_back(std::make_unique<CRawClient>());
        others.back()->keepTexts = false;
        others.back()->open(s.wsPort);
        others.back()->sendText(authText("pushuser", "pw"));
    }
    QElapsedTimer wait;
    wait.start();
    // Waits for the logins, up to 60 s, because a session not yet logged in would miss the first
    // packets. For the raw clients, a first text frame counts as the login answer.
    while ((!loggedIn || std::any_of(others.begin(), others.end(), [](auto &c) { return c->frames == 0; })) &&
           wait.elapsed() < 60000)
        QTest::qWait(10);

    CGatewaySimulator gw(gwEui, s.udpPort);
    gw.sendPullData();
    QTest::qWait(500);
    // Frames made before the clock runs, so that sending costs little.
    const int total = rate * seconds;
    QList<QByteArray> datagrams;
    QStringList keysOf;
    datagrams.reserve(total);
    for (int i = 0; i < total; ++i) {
        // Uplinks go round the devices, and the counter rises by one per round: i = 250 gives
        // device 50 with counter 3. No pair of device and counter occurs twice, so each uplink has
        // its own key.
        const int d = i % devices;
        const uint32_t fcnt = uint32_t(i / devices + 1);
        const QByteArray phy = dataUplink(0x40, 0x26020000 + d, 0x00, fcnt, 2, QByteArray("0123456789"), keys);
        datagrams.append(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 7.0, 1000 + i)}));
        keysOf.append(QStringLiteral("00000000000B%1").arg(d, 4, 16, QLatin1Char('0')).toUpper() + '/' + QString::number(fcnt));
    }
    QElapsedTimer run;
    run.start();
    for (int i = 0; i < total; ++i) {
        // Due times count from the start of the run, so a late send does not delay the later ones:
        // at 1,000 uplinks/s, number 1,500 is due at 1.5 s. The product needs 64 bits, as it
        // passes the 32-bit range from i = 3 on.
        const qint64 due = qint64(i) * 1000000000LL / rate;
        // The wait runs the event loop, so "rx" messages are received and timed while sending goes
        // on.
        while (run.nsecsElapsed() < due)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        sentAt.insert(keysOf.at(i), clock.nsecsElapsed());
        gw.sendPushData(datagrams.at(i));
        if (i % 64 == 0)
            gw.drain(0);
    }
    QElapsedTimer tail;
    tail.start();
    // Collects late messages for up to 10 s and stops early once there are as many samples as
    // uplinks.
    while (latencies.size() < total && tail.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    qint64 otherFrames = 0;
    // Takes off the login answer, leaving the pushed packets. They are compared with total *
    // (sessions - 1), for example 5,000 * 999 = 4,995,000.
    for (auto &c : others)
        otherFrames += c->frames - 1;
    printf("rx push %4d sessions, %d uplinks/s: received %lld/%d, p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms; "
           "other sessions got %lld of %lld\n",
           sessions, rate, qlonglong(latencies.size()), total, percentile(latencies, 0.5), percentile(latencies, 0.99),
           percentile(latencies, 1.0), qlonglong(otherFrames), qlonglong(qint64(total) * (sessions - 1)));
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"server", "zelo-server binary", "path", QStringLiteral(ZELO_SERVER_BINARY)});
    parser.addOption({"postgres", "also on PostgreSQL (ZELO_TEST_PG_*)"});
    parser.addOption({"rate", "uplinks per second", "n", "1000"});
    parser.addOption({"seconds", "seconds of uplinks per run", "s", "5"});
    // Selects a single part; without it all four run in turn. An unknown name matches none of the
    // tests below, so nothing runs.
    parser.addOption({"only", "logins|root-logins|memory|push", "part"});
    parser.addHelpOption();
    parser.process(app);
    const QString binary = parser.value("server");
    const QString only = parser.value("only");
    if (only.isEmpty() || only == "logins") {
        benchLogins(binary, false);
        // This option affects the login rates alone; the other parts use SQLite.
        if (parser.isSet("postgres"))
            benchLogins(binary, true);
    }
    if (only.isEmpty() || only == "root-logins")
        benchRootLogins(binary);
    if (only.isEmpty() || only == "memory")
        benchMemoryAndPing(binary);
    if (only.isEmpty() || only == "push") {
        // Each session count gets a fresh server and database, so that device counters start again
        // at 0. A rate or duration that is not a number becomes 0, which sends no uplinks.
        for (int sessions : {1, 100, 1000})
            benchPush(binary, sessions, parser.value("rate").toInt(), parser.value("seconds").toInt());
    }
    return 0;
}
