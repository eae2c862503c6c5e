// Stored data and downlink data over the user API on the running zelo-server with its internal
// SQLite database holding 1,000,000 stored packets (100 devices, 30 days; the server makes the
// schema, the packets go in while it is stopped): the round trips of "send_data_req" and of
// "get_data_req" (limit 100 and 10,000) with a QWebSocket client and, first and last byte, with a
// plain socket; the PUSH_ACK latency of a simulated gateway sending real uplinks with no user
// activity and while a loop of "get_data_req" limit 10,000 runs, with the state of the database
// worker thread meanwhile; and, in-process on the same file, the worker's time for one
// "get_data_req" against one gateway check (what every PUSH_ACK waits for). Frames are built
// with OpenSSL. Release build only (build-rel, -DZELO_BUILD_BENCH=ON).
//
//   stored_data_bench [--packets N] [--devices D] [--rates 50,200] [--seconds S]
//                     [--send-samples N] [--get-samples N] [--console-level N] [--smoke]
#include "app/app_controller.h"
#include "db/requests/db_facade.h"
#include "db/requests/request_types.h"
#include "db/requests/network/history_queue_records.h"
#include "db/schema/custom_db_connection.h"
#include "gateway/gateway_pool.h"
#include "gateway/packet_forwarder/udp_received_packet.h"
#include "lorawan/class_a_frames.h"
#include "support/server_process.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace ZTEST;

namespace {

// The seeding stores this pair with each device and the PUSH_DATA runs build their uplinks with
// it. Both must use the same keys, or the server could not verify and decrypt the frames.
const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
const QByteArray gwEui = QByteArray::fromHex("AA555A00000000E7");
// The stored packets name these three gateways at random. Just the first, the same as gwEui, gets
// a row in the gateway table, and it is the one that is simulated later.
const QStringList historyGateways = {QStringLiteral("AA555A00000000E7"), QStringLiteral("AA555A00000000E8"),
                                     QStringLiteral("AA555A00000000E9")};

// The monotonic clock does not jump when the system time is set, so differences between two
// readings are valid durations. The value itself is not a date.
int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Four hexadecimal digits follow a fixed prefix of twelve, so d = 26 gives 00000000000D001A. The
// result keeps its 16 digits up to d = 65535.
QString devEuiOf(int d)
{
    return QStringLiteral("00000000000D%1").arg(d, 4, 16, QLatin1Char('0')).toUpper();
}

// One address per device, for example 0x2603001A for d = 26. The seeding and the simulated uplinks
// both call this, which is how a frame finds its stored device.
uint32_t devAddrOf(int d)
{
    return 0x26030000u + uint32_t(d);
}

// Figures in the unit of the samples. With no samples everything stays zero, and n = 0 tells that
// apart from a real result.
struct SStats
{
    double p50 = 0, p95 = 0, p99 = 0, max = 0, mean = 0;
    int n = 0;
};

// Takes the samples by value, because sorting would otherwise change the order in the caller's
// vector.
SStats stats(std::vector<double> v)
{
    SStats s;
    s.n = int(v.size());
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    // Picks the nearest stored sample instead of interpolating. With 40 samples p95 is 0.95 * 39 +
    // 0.5 = 37.55, cut to index 37 of the sorted values. The minimum keeps the index inside the
    // vector.
    auto at = [&v](double p) { return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))]; };
    s.p50 = at(0.5);
    s.p95 = at(0.95);
    s.p99 = at(0.99);
    s.max = v.back();
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / double(v.size());
    return s;
}

// What the seeding wrote, per device: the counts "get_data_req" must answer.
struct SDeviceHistory
{
    int uplinksWithPort = 0;  // direction 0, port != 0: the default selection
    int all = 0;              // every packet of the device
    uint32_t fcnt = 0;        // last uplink counter
};

// Runs one statement with its values bound in the order of the question marks. Errors of preparing
// and of executing are both printed and both give false, so callers can chain calls with "ok &&".
bool exec(QSqlDatabase &db, const QString &sql, const QVariantList &bind = {})
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        std::fprintf(stderr, "SQL prepare: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    for (const QVariant &v : bind)
        q.addBindValue(v);
    if (!q.exec()) {
        std::fprintf(stderr, "SQL: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

// Gateway, devices, the benchmark user and `packets` stored packets spread at random over the
// devices and evenly over the last 30 days: 85 % uplinks (10 % confirmed, 3 % with MAC commands
// in FOpts), 5 % port-0 uplinks with MAC commands, 10 % downlinks. One transaction of prepared
// statements, with the server stopped.
bool seed(const QString &file, int devices, int packets, std::vector<SDeviceHistory> &history)
{
    // A random name cannot clash with another connection. The block below ends before
    // removeDatabase(), so that the connection object and its query are gone by then.
    const QString name = QUuid::createUuid().toString();
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (!db.open())
            return false;
        // The server sets its own journal mode again when it opens the file.
        for (const char *pragma : {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", "PRAGMA cache_size=-262144"})
            QSqlQuery(QString::fromLatin1(pragma), db).finish();
        // From here on a failure turns ok to false, which skips the remaining inserts and the
        // commit. main then stops instead of measuring on partial data.
        ok = db.transaction();
        ok = ok && exec(db, QStringLiteral("INSERT INTO bs (mac, comment, active, latency) VALUES (?, 'bench', 1, 100)"),
                        {QString::fromLatin1(gwEui.toHex().toUpper())});
        ok = ok && exec(db, QStringLiteral("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, "
                                           "directionrx, withmacrx, consoleen) VALUES ('bench', ?, 'send_data+get_data', 1, 0, 0, 0, 0)"),
                        {QString::fromLatin1(QCryptographicHash::hash("bench", QCryptographicHash::Md5).toHex())});

        history.assign(size_t(devices), SDeviceHistory());
        // The fixed seed repeats the same choice of devices, kinds and payloads for the same
        // arguments. Only the times move with the current date.
        std::mt19937 rng(19);
        // Ending a minute before now keeps the stored times in the past even after the random part
        // of up to 999 ms is added.
        const int64_t end = QDateTime::currentMSecsSinceEpoch() - 60000;
        const int64_t span = 30LL * 24 * 3600 * 1000;
        QSqlQuery q(db);
        ok = ok && q.prepare(QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, port, "
                                            "ack, macdata, type, direction, status, activationside) "
                                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)"));
        // Empty but not null: a null QByteArray would be bound as SQL NULL instead of an empty
        // blob.
        const QByteArray noBytes("", 0);
        QVariantList euis;
        for (int d = 0; d < devices; ++d)
            euis << devEuiOf(d);
        for (int i = 0; ok && i < packets; ++i) {
            const int d = int(rng() % uint32_t(devices));
            SDeviceHistory &h = history[size_t(d)];
            // One number from 0 to 99 decides the kind: 0 to 84 is an uplink with a port, of which
            // 0 to 2 also carry MAC commands, 85 to 89 is a port-0 uplink and 90 to 99 is a
            // downlink.
            const int kind = int(rng() % 100);
            const bool down = kind >= 90;
            const bool macOnly = kind >= 85 && kind < 90;
            // Ports of ordinary packets are 1 to 10, so port 0 occurs just with the MAC-only kind.
            // The count in uplinksWithPort depends on that.
            const int port = macOnly ? 0 : 1 + int(rng() % 10);
            QByteArray data;
            if (!macOnly) {
                // Between 8 and 24 random bytes.
                data.resize(8 + int(rng() % 17));
                for (char &c : data)
                    c = char(rng());
            }
            QByteArray mac = noBytes;
            if (macOnly)
                mac = down ? QByteArray::fromHex("0350FF0001") : QByteArray::fromHex("030706");
            else if (!down && kind < 3)
                mac = QByteArray::fromHex("02");
            const int sf = 7 + int(rng() % 6);
            // Downlinks do not advance the uplink counter and are stored with counter 0. After the
            // loop fcnt holds the device's last uplink, and the simulated gateway continues from
            // there.
            if (!down)
                ++h.fcnt;
            ++h.all;
            // Must follow the server's default selection, because the answers to "get_data_req"
            // are checked against this count later.
            if (!down && port != 0)
                ++h.uplinksWithPort;
            const bool confirmed = rng() % 10 == 0;
            q.bindValue(0, data.isEmpty() ? noBytes : data);
            q.bindValue(1, historyGateways.at(int(rng() % 3)));
            q.bindValue(2, euis.at(d));
            q.bindValue(3, down ? 0 : -40 - int(rng() % 80));
            // Gives -20.0 to 9.9 in steps of a tenth for uplinks.
            q.bindValue(4, down ? 0.0 : double(int(rng() % 300) - 200) / 10.0);
            q.bindValue(5, 868100000 + 200000 * int(rng() % 3));
            q.bindValue(6, sf);
            // Rows are evenly spaced plus a random part below one second. 1,000,000 packets over
            // 30 days are 2592 ms apart, so the times still rise with the row number; with a much
            // larger number of packets neighbours can swap.
            q.bindValue(7, qint64(end - span + span * int64_t(i) / packets + int64_t(rng() % 1000)));
            q.bindValue(8, down ? 0u : h.fcnt);
            q.bindValue(9, port);
            q.bindValue(10, confirmed ? 1 : 0);
            q.bindValue(11, mac);
            q.bindValue(12, down ? (confirmed ? QStringLiteral("CONF_DOWN") : QStringLiteral("UNCONF_DOWN"))
                                 : (confirmed ? QStringLiteral("CONF_UP") : QStringLiteral("UNCONF_UP")));
            q.bindValue(13, down ? 1 : 0);
            // An uplink gets an empty text, not NULL, since QString("") is empty without being
            // null.
            q.bindValue(14, down ? QStringLiteral("SUCCESS") : QString(""));
            ok = q.exec();
            if (!ok)
                std::fprintf(stderr, "SQL: %s\n", qPrintable(q.lastError().text()));
        }
        // The devices' counters continue where their stored history ends.
        for (int d = 0; ok && d < devices; ++d)
            ok = exec(db, QStringLiteral("INSERT INTO devices (deveui, appeui, devaddrabp, nwkskeyabp, appskeyabp, class, "
                                         "rxwinnum, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, rx2freq, lastpower, "
                                         "datastorageperiod) VALUES (?, '70b3d57ed0000019', ?, ?, ?, 1, 1, ?, 0, 1, 2, 0, "
                                         "869525000, 255, 0)"),
                      {devEuiOf(d), devAddrOf(d), keys.nwk, keys.app, history[size_t(d)].fcnt});
        // Nothing is committed unless each insert before it succeeded.
        ok = ok && db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// One WebSocket client in the main thread: a request, and the answer that carries its "uuid".
class CClient
{
public:
    // Connects the handler that recognizes answers, then waits up to 5 seconds for the connection.
    // The waiting loop has to process events itself, as nothing else runs the main thread's event
    // loop at this point.
    bool open(quint16 port)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            if (!waiting.isEmpty() && text.contains(waiting)) {
                // The time is taken before the text is stored or parsed, so the client's later
                // work on the answer is not part of the round trip.
                answeredAt = nowNs();
                answer = text;
                // An empty string is the sign for ask() that the answer has come.
                waiting.clear();
                if (loop)
                    loop->quit();
            }
        });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        const int64_t until = nowNs() + 5000000000LL;
        while (socket.state() != QAbstractSocket::ConnectedState && nowNs() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return socket.state() == QAbstractSocket::ConnectedState;
    }

    // The round trip in ms, -1 after `timeoutMs`; the answer's text in `answer`.
    double ask(QJsonObject request, int timeoutMs = 60000)
    {
        // A fresh id for each request keeps answers apart, and other messages from the server are
        // ignored by the handler.
        const QString uuid = QStringLiteral("b%1").arg(++counter);
        request.insert(QStringLiteral("uuid"), uuid);
        const QString text = QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
        // The closing quote is part of the searched text, so the answer to b12 is not taken for
        // that of b1. The match relies on the server writing the pair without spaces, as compact
        // JSON does.
        waiting = QStringLiteral("\"uuid\":\"%1\"").arg(uuid);
        answer.clear();
        // Taken after the request is serialized, which leaves building the JSON out of the round
        // trip.
        const int64_t sent = nowNs();
        socket.sendTextMessage(text);
        socket.flush();
        QEventLoop wait;
        loop = &wait;
        // The local event loop is the timer's context object. When the answer comes first and the
        // loop is destroyed, Qt drops the timer's call, so an old timeout cannot end a later wait.
        QTimer::singleShot(timeoutMs, &wait, &QEventLoop::quit);
        if (!waiting.isEmpty())
            wait.exec();
        // The loop is a local object, so the handler must not keep a pointer to it after this
        // function returns.
        loop = nullptr;
        if (!waiting.isEmpty()) {
            // Forgetting the id makes the handler ignore an answer that comes after the timeout.
            waiting.clear();
            return -1;
        }
        return double(answeredAt - sent) / 1e6;
    }

    QWebSocket socket;
    QString answer;

private:
    // The text that marks the awaited answer, empty while none is awaited.
    QString waiting;
    QEventLoop *loop = nullptr;
    int64_t answeredAt = 0;
    int counter = 0;
};

// A minimal blocking WebSocket client on a plain socket: it times the first and the last byte
// of an answer, so that the server's share (first byte) and the transfer show apart from the
// client's own work.
class CRawClient
{
public:
    ~CRawClient()
    {
        if (fd >= 0)
            close(fd);
    }
    // Connects, asks for the upgrade to WebSocket and reads up to the blank line that ends the
    // reply's headers. Succeeds just with status 101. The calls block, and the connection stays
    // open for ask().
    bool open(quint16 port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            return false;
        const QByteArray hello = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd, hello.constData(), size_t(hello.size()), 0);
        while (!buffer.contains("\r\n\r\n")) {
            if (!readSome())
                return false;
        }
        const bool upgraded = buffer.startsWith("HTTP/1.1 101");
        // Removes the headers alone. Bytes that arrived behind them already belong to the first
        // frame and must stay in the buffer.
        buffer.remove(0, buffer.indexOf("\r\n\r\n") + 4);
        return upgraded;
    }
    // Sends one text frame and reads one text frame back; false on a closed connection.
    bool ask(const QByteArray &text, QByteArray *answer, int64_t *firstByteNs, int64_t *lastByteNs)
    {
        QByteArray f;
        // The final-frame bit together with the opcode for text: the request goes out as one
        // frame.
        f.append(char(0x81));
        // Lengths below 126 fit in the second byte, whose top bit says that the frame is masked.
        // Longer requests put 126 there and the length in two bytes, high byte first: 300 bytes
        // give FE 01 2C. This form holds up to 65,535 bytes, so a request must not be longer.
        if (text.size() < 126) {
            f.append(char(0x80 | text.size()));
        } else {
            f.append(char(0x80 | 126));
            f.append(char(text.size() >> 8));
            f.append(char(text.size() & 0xFF));
        }
        // The WebSocket protocol requires frames from a client to be masked. A constant mask is
        // enough for a benchmark on the local host.
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (qsizetype i = 0; i < text.size(); ++i)
            f.append(char(text.at(i) ^ mask[i % 4]));
        // Taken once the frame is ready, so masking is not timed.
        const int64_t sent = nowNs();
        ::send(fd, f.constData(), size_t(f.size()), 0);
        int64_t first = 0;
        QByteArray message;
        for (;;) {
            qint64 len = 0;
            int head = 0;
            // Reads until the header and the whole payload of the next frame are in the buffer.
            // One read may bring part of a frame or several of them.
            if (!frameSize(&len, &head) || buffer.size() < head + len) {
                if (!readSome())
                    return false;
                // Set at the first read that brings data after the request and kept through later
                // reads, so it marks the start of the answer even when that is spread over many
                // reads.
                if (!first)
                    first = nowNs();
                continue;
            }
            // A long message comes in several frames; control frames in between are skipped.
            const uchar b0 = uchar(buffer.at(0));
            // Opcodes below 8 carry data, including the continuation frames of a long message.
            // Those from 8 up are control frames and add nothing to the text.
            if ((b0 & 0x0F) < 8)
                message += buffer.mid(head, len);
            buffer.remove(0, head + len);
            // Goes on to the next frame after a control frame, or while the final bit is missing
            // from a data frame.
            if ((b0 & 0x0F) >= 8 || !(b0 & 0x80))
                continue;
            *lastByteNs = nowNs() - sent;
            *firstByteNs = (first ? first : nowNs()) - sent;
            *answer = message;
            return true;
        }
    }

private:
    // Blocks until something arrives. A closed connection and a socket error both give false,
    // which ends the caller's loop.
    bool readSome()
    {
        char chunk[1 << 16];
        const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0)
            return false;
        buffer.append(chunk, got);
        return true;
    }
    // Reads the frame header at the start of the buffer without consuming it; false means that
    // more bytes are needed. The bytes 81 7E 27 10 give a length of 10,000 and a header of 4. No
    // room is counted for a mask key, because servers send their frames unmasked.
    bool frameSize(qint64 *len, int *head) const
    {
        if (buffer.size() < 2)
            return false;
        const auto *b = reinterpret_cast<const uchar *>(buffer.constData());
        *len = b[1] & 0x7F;
        *head = 2;
        if (*len == 126) {
            if (buffer.size() < 4)
                return false;
            *len = (b[2] << 8) | b[3];
            *head = 4;
        } else if (*len == 127) {
            if (buffer.size() < 10)
                return false;
            *len = 0;
            for (int i = 0; i < 8; ++i)
                *len = (*len << 8) | b[2 + i];
            *head = 10;
        }
        return true;
    }

    int fd = -1;
    // Bytes received but not yet consumed. They carry over from one ask() to the next.
    QByteArray buffer;
};

// One line of /proc/<pid>/task/<tid>/stat: the state letter and utime + stime in seconds.
bool threadStat(qint64 pid, const QString &tid, char *state, double *cpu)
{
    QFile f(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = f.readAll();
    // The thread name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last closing one.
    const int close = line.lastIndexOf(')');
    // After the name, entry 0 is the state and entries 11 and 12 are user and system time in clock
    // ticks. At 100 ticks per second, 250 and 50 make 3.0 seconds. On failure the output arguments
    // keep the values they had.
    const QList<QByteArray> rest = line.mid(close + 2).split(' ');
    if (close < 0 || rest.size() < 13)
        return false;
    *state = rest.at(0).isEmpty() ? '?' : rest.at(0).at(0);
    *cpu = (rest.at(11).toDouble() + rest.at(12).toDouble()) / 100.0;
    return true;
}

// CPU seconds used so far, by thread id. Two of these snapshots are subtracted to see which thread
// did the work. A thread that ends between the listing and the reading is left out.
QHash<QString, double> threadCpu(qint64 pid)
{
    QHash<QString, double> out;
    for (const QString &tid : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        char state;
        double cpu;
        if (threadStat(pid, tid, &state, &cpu))
            out.insert(tid, cpu);
    }
    return out;
}

// Samples one thread's state every millisecond: running (R: on a CPU or waiting for one), in
// uninterruptible sleep (D: the disk, fsync) or sleeping (S: idle, waiting for work).
class CThreadSampler
{
public:
    // With an empty thread id nothing is started, and stop() then returns an empty string.
    void start(qint64 pid, const QString &tid)
    {
        if (tid.isEmpty())
            return;
        char st;
        // The baseline for the CPU share, read before sampling begins.
        threadStat(pid, tid, &st, &cpuStart);
        // The thread works on its own copies of pid and tid. The members of the same names are set
        // after it has started and serve stop() alone.
        worker = std::thread([this, pid, tid]() {
            const QByteArray path = QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid).toLatin1();
            while (!stopping.load()) {
                const int fd = ::open(path.constData(), O_RDONLY);
                // The file can no longer be opened once the sampled thread has ended, so the
                // sampling ends too.
                if (fd < 0)
                    break;
                char buf[1024];
                // One byte is kept free for the terminating zero that strrchr() needs.
                const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
                ::close(fd);
                if (n > 0) {
                    buf[n] = 0;
                    const char *close = strrchr(buf, ')');
                    if (close && close[1] == ' ') {
                        // Counted for each readable state, sleeping included, so it is the total
                        // that the shares of running and disk refer to.
                        ++samples;
                        if (close[2] == 'R')
                            ++running;
                        else if (close[2] == 'D')
                            ++disk;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        this->pid = pid;
        this->tid = tid;
    }
    // "busy x % (R y %, D z %), CPU w %" over the run.
    QString stop(double seconds)
    {
        if (!worker.joinable())
            return QString();
        stopping = true;
        // The sample counters are plain numbers written by the sampling thread; joining it first
        // makes it valid to read them here.
        worker.join();
        char st;
        // If the last reading fails, the value stays at the baseline and the CPU share comes out
        // as 0.
        double cpuEnd = cpuStart;
        threadStat(pid, tid, &st, &cpuEnd);
        // At least 1, so that a run without samples does not divide by zero. The R and D shares
        // are fractions of the samples, while the CPU share is measured against the clock: 1.2 CPU
        // seconds in a run of 10 seconds are 12 %.
        const double n = std::max<double>(1, double(samples));
        return QStringLiteral("worker R %1 % + D %2 %, CPU %3 %")
            .arg(100.0 * double(running) / n, 0, 'f', 0)
            .arg(100.0 * double(disk) / n, 0, 'f', 0)
            .arg(100.0 * (cpuEnd - cpuStart) / seconds, 0, 'f', 0);
    }

private:
    std::thread worker;
    std::atomic<bool> stopping{false};
    long samples = 0, running = 0, disk = 0;
    double cpuStart = 0;
    qint64 pid = 0;
    QString tid;
};

// One simulated gateway in its own thread: PUSH_DATA datagrams at a fixed rate, the PUSH_ACK
// of each timed by its token; a PULL_DATA first and every 5 s, as a packet forwarder does.
class CGateway
{
public:
    // Binds to the loopback address with port 0, so the system picks a free port and the server's
    // replies come back to this socket. It is non-blocking because run() reads until nothing is
    // left.
    explicit CGateway(uint16_t serverPort)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local));
        server.sin_family = AF_INET;
        server.sin_port = htons(serverPort);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~CGateway() { close(fd); }

    // Builds the 12-byte header of the packet forwarder protocol, version 2, followed by the body:
    // the token with its low byte first, the type, then the gateway's 8-byte EUI. Token 50000 goes
    // out as 50 C3. Type 0 is PUSH_DATA and type 2 is PULL_DATA.
    void send(uint16_t token, uint8_t type, const QByteArray &body = QByteArray())
    {
        QByteArray d;
        d.reserve(12 + body.size());
        d.append(char(2));
        d.append(char(token & 0xFF));
        d.append(char(token >> 8));
        d.append(char(type));
        d.append(gwEui);
        d.append(body);
        sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<const sockaddr *>(&server), sizeof(server));
    }

    struct SResult
    {
        std::vector<double> latencies;  // ms
        long sent = 0;
        long pullResp = 0;
    };

    // Sends `bodies` at `rate` per second; returns once every PUSH_ACK came or 3 s after the last.
    SResult run(const std::vector<QByteArray> &bodies, int rate)
    {
        SResult r;
        // Send time by token, 0 meaning that no answer is awaited for it. The size covers each
        // possible 16-bit token.
        std::vector<int64_t> sentAt(65536, 0);
        const int64_t interval = 1000000000LL / rate;
        const int64_t start = nowNs();
        int64_t nextPull = start;
        size_t k = 0;
        long acked = 0;
        int64_t lastSend = start;
        for (;;) {
            const int64_t now = nowNs();
            // Ends early when all answers are in. Lost ones hold the run for 3 seconds after the
            // last send, then stay out of the latencies.
            if (k == bodies.size() && (acked == r.sent || now > lastSend + 3000000000LL))
                break;
            if (now >= nextPull) {
                // PULL_DATA uses tokens 60000 to 64999 and PUSH_DATA 1 to 50000, so the two never
                // share one.
                send(uint16_t(60000 + (pullToken++ % 5000)), 2);
                nextPull = now + 5000000000LL;
            }
            // Due times are counted from the start of the run, not from the previous send, so
            // small delays do not add up. At 200 per second datagram 10 is due 50 ms after the
            // start, however late datagram 9 was.
            const int64_t due = start + int64_t(k) * interval;
            if (k < bodies.size() && now >= due) {
                // Tokens repeat after 50,000 datagrams, which is 250 seconds at 200 per second. An
                // answer has to arrive within that time to be matched to its own datagram.
                const uint16_t token = uint16_t(k % 50000 + 1);
                sentAt[token] = nowNs();
                send(token, 0, bodies[k]);
                ++k;
                ++r.sent;
                lastSend = now;
                // Checks for the next due datagram before reading, so a sender that fell behind
                // catches up first.
                continue;
            }
            // Until the next datagram is due, or 20 ms at a time once all are sent and just
            // answers are awaited.
            const int64_t wait = k < bodies.size() ? due - now : 20000000LL;
            pollfd p{fd, POLLIN, 0};
            // poll() takes whole milliseconds, so a remainder of 0.7 ms becomes 0 and returns at
            // once. The loop then spins up to the due time, which keeps the sending punctual.
            poll(&p, 1, int(std::max<int64_t>(0, wait / 1000000)));
            unsigned char buf[4096];
            ssize_t got;
            // Takes everything that has arrived. With the socket empty recv() returns -1, which
            // ends the loop, as would a datagram shorter than the 4 bytes inspected here.
            while ((got = recv(fd, buf, sizeof(buf), 0)) >= 4) {
                const int64_t at = nowNs();
                // Type 3 is PULL_RESP, a downlink for the gateway; type 1 is PUSH_ACK. Other
                // types, such as the answer to PULL_DATA, are passed over.
                if (buf[3] == 3)
                    ++r.pullResp;
                if (buf[3] != 1)
                    continue;
                const uint16_t token = uint16_t(buf[1] | (buf[2] << 8));
                if (sentAt[token] != 0) {
                    r.latencies.push_back(double(at - sentAt[token]) / 1e6);
                    // Freeing the token makes a repeated PUSH_ACK count once, so acked cannot
                    // exceed the number sent.
                    sentAt[token] = 0;
                    ++acked;
                }
            }
        }
        return r;
    }

private:
    int fd = -1;
    sockaddr_in server{};
    // Kept across runs, so the PULL_DATA tokens continue where the previous run stopped.
    int pullToken = 0;
};

// With `all` false neither direction nor MAC commands are named, which leaves the server's default
// selection: uplinks with a port. An index of 0 is left out of the request.
QJsonObject getDataReq(const QString &eui, int limit, bool all, int begin = 0)
{
    QJsonObject select{{"limit", limit}};
    if (begin)
        select.insert("begin_index", begin);
    if (all) {
        select.insert("direction", "ALL");
        select.insert("withMacCommands", true);
    }
    return QJsonObject{{"cmd", "get_data_req"}, {"devEui", eui}, {"select", select}};
}

// Receives the answers of requests 12 and 31 in its own thread, for the in-process timings.
class CAnswerSink : public QObject
{
    Q_OBJECT
public:
    // Released once per answer in the sink's thread and acquired once per request in the main
    // thread. It also orders the write of `packets` before the main thread reads it.
    QSemaphore answered;
    int packets = 0;
public slots:
    // main names this slot and the next as text in its requests, so a rename has to be made there
    // too.
    void getDeviceDataListResult(DB::SDbGetDeviceDataResp resp, QVariantList)
    {
        packets = int(resp.packets.size());
        answered.release();
    }
    void validateGatewayResult(SDbBsParameters, QVariantList) { answered.release(); }
};

// The columns follow the header lines that main prints: n, p50, p95, p99, max, then free text.
void printRow(const char *what, const SStats &s, const QString &extra = QString())
{
    std::printf("  %-44s %5d  %8.2f %8.2f %8.2f %8.2f  %s\n", what, s.n, s.p50, s.p95, s.p99, s.max, qPrintable(extra));
}

// The load averages over 1, 5 and 15 minutes, or an empty string when the file cannot be read.
QString loadNow()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readAll().trimmed().split(' ').mid(0, 3).join(' '));
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerSharedMetaTypes();
    QCommandLineParser parser;
    parser.addOptions({{"packets", "Stored packets.", "N", "1000000"},
                       {"devices", "Devices the packets belong to.", "D", "100"},
                       {"rates", "PUSH_DATA datagrams per second, comma-separated.", "list", "50,200"},
                       {"seconds", "Length of each PUSH_DATA run.", "S", "10"},
                       {"send-samples", "send_data_req round trips.", "N", "500"},
                       {"get-samples", "get_data_req round trips per kind.", "N", "40"},
                       {"console-level", "The server's console level (0: errors only).", "N", "0"},
                       {"smoke", "20,000 packets, short runs."}});
    parser.addHelpOption();
    parser.process(app);
    // Takes precedence over the given packets, seconds and sample counts. Devices and rates still
    // come from their own options.
    const bool smoke = parser.isSet("smoke");
    const int packets = smoke ? 20000 : parser.value("packets").toInt();
    const int devices = std::max(1, parser.value("devices").toInt());
    const int seconds = smoke ? 2 : std::max(1, parser.value("seconds").toInt());
    const int sendSamples = smoke ? 50 : parser.value("send-samples").toInt();
    const int getSamples = smoke ? 5 : parser.value("get-samples").toInt();
    QList<int> rates;
    // Text that is not a number converts to 0. Raising it to 1 keeps the gateway from dividing by
    // zero when it computes its sending interval.
    for (const QString &r : parser.value("rates").split(','))
        rates << std::max(1, r.toInt());

    std::printf("stored_data_bench: %d packets, %d devices, load %s\n", packets, devices, qPrintable(loadNow()));
    std::fflush(stdout);

    // The server makes its schema, stops; the packets go in; it starts again on them.
    CServerProcess server;
    const uint16_t udpPort = CServerProcess::freeUdpPort();
    // Listening on port 0 makes the system choose a free port. The probe closes at the end of the
    // block, before the server needs the port.
    quint16 wsPort = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        wsPort = probe.serverPort();
    }
    const QString level = parser.value("console-level");
    const QList<QPair<QString, QString>> settings{{"console/maxMsgLevel", level}, {"console/maxLogMsgLevel", "0"},
                                                  {"host/tcpPort", QString::number(wsPort)},
                                                  {"host/udpPort", QString::number(udpPort)},
                                                  {"host/ip", "127.0.0.1"}, {"root/password", "pw"}};
    if (!server.writeSettings(settings) || !server.start() || server.waitForLine("Started controller", 60000) < 0) {
        std::printf("server did not start\n");
        return 1;
    }
    // The server must be down before the seeding, which writes to the same file with journaling
    // switched off.
    if (server.stop() != 0) {
        std::printf("server did not stop cleanly\n");
        return 1;
    }
    std::vector<SDeviceHistory> history;
    const int64_t seedStart = nowNs();
    if (!seed(server.filePath("server.db"), devices, packets, history)) {
        std::printf("seeding failed\n");
        return 1;
    }
    std::printf("seeded %d packets in %.1f s (server.db %.0f MB)\n", packets, double(nowNs() - seedStart) / 1e9,
                double(QFileInfo(server.filePath("server.db")).size()) / 1e6);
    // The measured time runs from launching the process to its ready line, so schema work on the
    // full database is included.
    const int64_t restart = nowNs();
    if (!server.start() || server.waitForLine("Started controller", 120000) < 0) {
        std::printf("server did not start on the seeded database\n");
        return 1;
    }
    std::printf("server start on the seeded database: %.1f s\n", double(nowNs() - restart) / 1e9);

    CClient client;
    // Logs in as the user the seeding inserted. The session belongs to this connection, so later
    // requests go through the same client.
    if (!client.open(wsPort) ||
        client.ask(QJsonObject{{"cmd", "auth_req"}, {"login", "bench"}, {"password", "bench"}}) < 0 ||
        !client.answer.contains("\"status\":true")) {
        std::printf("login failed: %s\n", qPrintable(client.answer));
        return 1;
    }
    // The first statements on a fresh connection read the file into the page cache.
    client.ask(getDataReq(devEuiOf(0), 10000, true));

    std::printf("\nround trips over WebSocket (ms), load %s\n", qPrintable(loadNow()));
    std::printf("  %-44s %5s  %8s %8s %8s %8s\n", "request", "n", "p50", "p95", "p99", "max");

    // "send_data_req": one item each, a different device each time.
    {
        std::vector<double> rt;
        int failed = 0;
        for (int i = 0; i < sendSamples; ++i) {
            const QJsonObject item{{"devEui", devEuiOf(i % devices)}, {"data", "0102030405060708"}, {"port", 2}};
            const double ms = client.ask(QJsonObject{{"cmd", "send_data_req"}, {"data_list", QJsonArray{item}}});
            // The closing brace restricts the match to a status that ends its object. Failed and
            // timed-out requests are counted but leave no latency.
            if (ms < 0 || !client.answer.contains("\"status\":true}"))
                ++failed;
            else
                rt.push_back(ms);
            server.poll();
        }
        printRow("send_data_req (1 item)", stats(rt), failed ? QStringLiteral("%1 failed").arg(failed) : QString());
        std::vector<double> rt10;
        // A fifth as many requests of ten items each: 500 samples give 100 requests with 1000
        // items.
        for (int i = 0; i < sendSamples / 5; ++i) {
            QJsonArray items;
            // With 100 devices request 1 covers devices 10 to 19. The ten are different as long as
            // there are at least ten devices.
            for (int j = 0; j < 10; ++j)
                items.append(QJsonObject{{"devEui", devEuiOf((i * 10 + j) % devices)}, {"data", "0a0b0c0d"}, {"port", 3}});
            const double ms = client.ask(QJsonObject{{"cmd", "send_data_req"}, {"data_list", items}});
            if (ms >= 0)
                rt10.push_back(ms);
            server.poll();
        }
        printRow("send_data_req (10 items, 10 devices)", stats(rt10));
    }
    // The queued rows would otherwise go out as downlinks during the PUSH_DATA runs.
    {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(server.filePath("server.db"));
            // The running server has the same file open. With this timeout the delete waits up to
            // 10 seconds for a lock instead of failing at once.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
            if (db.open())
                exec(db, QStringLiteral("DELETE FROM queuetransmit"));
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    // "get_data_req": one device per request (the command names exactly one), cycling.
    struct SKind
    {
        const char *name;
        int limit;
        bool all;
        int begin;
    };
    // The index of 9000 suits the default size, where a device has about 10,000 packets. With
    // --smoke it has about 200, so that row expects empty lists.
    const SKind kinds[] = {{"get_data_req limit 100, uplinks", 100, false, 0},
                           {"get_data_req limit 100, ALL + MAC", 100, true, 0},
                           {"get_data_req limit 100, ALL + MAC, index 9000", 100, true, 9000},
                           {"get_data_req limit 10000, uplinks", 10000, false, 0},
                           {"get_data_req limit 10000, ALL + MAC", 10000, true, 0}};
    // The database worker is the thread, besides the main one, that works most while only
    // "get_data_req" runs.
    const QHash<QString, double> cpuBefore = threadCpu(server.pid());
    for (const SKind &kind : kinds) {
        std::vector<double> rt;
        qint64 bytes = 0;
        int wrong = 0;
        for (int i = 0; i < getSamples; ++i) {
            // Steps of 7 spread the requests over the devices: with 100 devices none comes back
            // before the 101st request.
            const int d = (i * 7) % devices;
            const double ms = client.ask(getDataReq(devEuiOf(d), kind.limit, kind.all, kind.begin));
            if (ms < 0) {
                ++wrong;
                continue;
            }
            rt.push_back(ms);
            bytes += client.answer.size();
            const QJsonObject a = QJsonDocument::fromJson(client.answer.toUtf8()).object();
            const int total = kind.all ? history[size_t(d)].all : history[size_t(d)].uplinksWithPort;
            // What is left after the start index, but no more than the limit and never below zero.
            // A total of 10,050 from index 9000 leaves 1050, so 100 are expected; a total of 200
            // gives 0. totalNum must be the full count whatever the limit.
            const int expect = std::max(0, std::min(kind.limit, total - kind.begin));
            if (a.value("totalNum").toInt() != total || a.value("data_list").toArray().size() != expect)
                ++wrong;
            server.poll();
        }
        printRow(kind.name, stats(rt),
                 QStringLiteral("%1 kB/answer%2")
                     .arg(rt.empty() ? 0 : double(bytes) / double(rt.size()) / 1000.0, 0, 'f', 0)
                     .arg(wrong ? QStringLiteral(", %1 WRONG").arg(wrong) : QString()));
    }
    QString workerTid;
    {
        const QHash<QString, double> cpuAfter = threadCpu(server.pid());
        double most = -1;
        double mainCpu = 0;
        for (auto it = cpuAfter.cbegin(); it != cpuAfter.cend(); ++it) {
            // A thread that did not exist at the first snapshot counts from 0.
            const double used = it.value() - cpuBefore.value(it.key());
            // On Linux the main thread's id equals the process id.
            if (it.key() == QString::number(server.pid())) {
                mainCpu = used;
                continue;
            }
            // Starting from -1 means that some thread is chosen even if none used measurable CPU
            // time. If the main thread is the only one, the id stays empty and the sampler does
            // nothing.
            if (used > most) {
                most = used;
                workerTid = it.key();
            }
        }
        std::printf("  (CPU during the get_data_req runs: database worker %.1f s, main thread %.1f s)\n", most, mainCpu);
    }
    // The client's own share of a 10,000-packet round trip: parsing the answer as JSON.
    {
        client.ask(getDataReq(devEuiOf(1), 10000, true));
        const QByteArray text = client.answer.toUtf8();
        const int64_t t = nowNs();
        // Five passes, and the division by 5e6 below turns their nanoseconds into milliseconds per
        // pass.
        for (int i = 0; i < 5; ++i)
            QJsonDocument::fromJson(text);
        std::printf("  (the benchmark times the answer on arrival, before it parses it: %.1f ms to parse one of "
                    "10,000 packets)\n", double(nowNs() - t) / 5e6);
    }
    // The same requests on a plain socket: first byte (the server's share: database worker, then
    // the answer built in the main thread) and last byte (the transfer).
    {
        // This is a connection of its own, so it has to log in again before it may ask for data.
        CRawClient raw;
        const QByteArray auth = QJsonDocument(QJsonObject{{"cmd", "auth_req"}, {"login", "bench"}, {"password", "bench"}})
                                    .toJson(QJsonDocument::Compact);
        QByteArray answer;
        int64_t first = 0, last = 0;
        if (raw.open(wsPort) && raw.ask(auth, &answer, &first, &last)) {
            std::printf("  plain-socket client: first byte / last byte of the answer, p50 (p95)\n");
            for (const SKind &kind : {SKind{"get_data_req limit 100, uplinks", 100, false, 0},
                                      SKind{"get_data_req limit 100, ALL + MAC", 100, true, 0},
                                      SKind{"get_data_req limit 10000, uplinks", 10000, false, 0},
                                      SKind{"get_data_req limit 10000, ALL + MAC", 10000, true, 0}}) {
                std::vector<double> firsts, lasts;
                for (int i = 0; i < getSamples; ++i) {
                    const QByteArray text = QJsonDocument(getDataReq(devEuiOf((i * 7) % devices), kind.limit, kind.all))
                                                .toJson(QJsonDocument::Compact);
                    // A closed connection ends this kind early; the figures then cover the answers
                    // received so far, and n shows how many.
                    if (!raw.ask(text, &answer, &first, &last))
                        break;
                    firsts.push_back(double(first) / 1e6);
                    lasts.push_back(double(last) / 1e6);
                    server.poll();
                }
                const SStats f = stats(firsts), l = stats(lasts);
                std::printf("  %-44s %5d  first %8.2f (%7.2f)   last %8.2f (%7.2f)\n", kind.name, f.n, f.p50, f.p95,
                            l.p50, l.p95);
            }
        } else {
            std::printf("  plain-socket client: no login\n");
        }
    }
    std::fflush(stdout);

    // PUSH_DATA from one gateway, real uplinks of the registered devices, with no user activity
    // and while get_data_req limit 10,000 (ALL + MAC) runs back to back.
    std::printf("\nPUSH_ACK latency (ms), one simulated gateway, uplinks of %d ABP devices\n", devices);
    std::printf("  %-44s %5s  %8s %8s %8s %8s  %s\n", "run", "acked", "p50", "p95", "p99", "max", "");
    // One gateway serves all runs, so the server sees the same address and port throughout.
    CGateway gateway(udpPort);
    for (int rate : rates) {
        // Each rate runs quiet first and then under load, which puts the two rows to compare next
        // to each other.
        for (const bool busy : {false, true}) {
            // All datagrams are built before the sending thread starts, so encryption and encoding
            // cannot delay the sending.
            std::vector<QByteArray> bodies;
            const int total = rate * seconds;
            bodies.reserve(size_t(total));
            for (int k = 0; k < total; ++k) {
                const int d = k % devices;
                // Counts on from the seeded history and across runs. A LoRaWAN server rejects
                // uplink counters it has already seen, so starting again at 1 would make the
                // uplinks replays.
                const uint32_t fcnt = ++history[size_t(d)].fcnt;
                const QByteArray phy = dataUplink(0x40, devAddrOf(d), 0x00, fcnt, 2, QByteArray("0123456789"), keys);
                bodies.push_back("{\"rxpk\":[{\"tmst\":" + QByteArray::number(1000000 + k * 1000) +
                                 ",\"chan\":0,\"rfch\":0,\"freq\":868.100000,\"stat\":1,\"modu\":\"LORA\","
                                 "\"datr\":\"SF7BW125\",\"codr\":\"4/5\",\"lsnr\":7.5,\"rssi\":-57,\"size\":" +
                                 QByteArray::number(phy.size()) + ",\"data\":\"" + phy.toBase64() + "\"}]}");
            }
            const QString loadBefore = loadNow();
            std::atomic<bool> done{false};
            CGateway::SResult result;
            // The gateway needs its own thread because the main thread is busy with the WebSocket
            // client's event loop during the run.
            std::thread gw([&]() {
                result = gateway.run(bodies, rate);
                done = true;
            });
            std::vector<double> getRt;
            int64_t busyNs = 0;
            CThreadSampler sampler;
            sampler.start(server.pid(), workerTid);
            // Remembers where the output stands, so that error lines are counted for this run
            // alone.
            const int linesBefore = server.lineCount();
            const int64_t runStart = nowNs();
            int d = 0;
            // A request in flight when the gateway finishes is still completed, so a busy run can
            // last a little longer than the gateway's part.
            while (!done.load()) {
                if (busy) {
                    const double ms = client.ask(getDataReq(devEuiOf(d++ % devices), 10000, true));
                    if (ms >= 0) {
                        getRt.push_back(ms);
                        busyNs += int64_t(ms * 1e6);
                    }
                } else {
                    // Keeps the idle client's socket served. The sleep keeps the benchmark from
                    // using CPU time that would disturb the quiet run.
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                    QThread::msleep(20);
                }
                server.poll();
            }
            // `result` is written by the gateway's thread and may be read only after this.
            gw.join();
            // Includes the gateway's wait for its last answers, so it can exceed the requested
            // number of seconds.
            const double runS = double(nowNs() - runStart) / 1e9;
            const QString workerUse = sampler.stop(runS);
            const SStats s = stats(result.latencies);
            const QString label = QStringLiteral("%1/s, %2").arg(rate).arg(busy ? "get_data_req 10000 loop" : "no user activity");
            // Looks at answered datagrams alone. Unanswered ones show as the difference between
            // the sent and acked figures.
            const long late = long(std::count_if(result.latencies.begin(), result.latencies.end(),
                                                 [](double ms) { return ms > 100.0; }));
            // The packet forwarder gives up on a PUSH_ACK after 100 ms.
            QString extra = QStringLiteral("sent %1, >100 ms %2, load %3").arg(result.sent).arg(late).arg(loadBefore);
            const int errors = server.countLines(QStringLiteral("ERR"), linesBefore);
            if (errors)
                extra += QStringLiteral(", %1 ERR lines").arg(errors);
            if (result.pullResp)
                extra += QStringLiteral(", %1 PULL_RESP").arg(result.pullResp);
            extra += QStringLiteral("; ") + workerUse;
            std::printf("  %-44s %5d  %8.2f %8.2f %8.2f %8.2f  %s\n", qPrintable(label), s.n, s.p50, s.p95, s.p99, s.max,
                        qPrintable(extra));
            if (busy) {
                const SStats g = stats(getRt);
                // The last figure is the sum of the round trips over the length of the run: 9
                // seconds of requests in a run of 10 are 90 %. It shows how steady the load was.
                std::printf("  %-44s %5d  %8.2f %8.2f %8.2f %8.2f  (its round trips; requests in flight %.0f %% "
                            "of the run)\n",
                            "  get_data_req 10000 during the run", g.n, g.p50, g.p95, g.p99, g.max,
                            100.0 * double(busyNs) / 1e9 / runS);
            }
            std::fflush(stdout);
            // A pause between runs, so that work left over from one does not fall into the next.
            QThread::msleep(1000);
            server.poll();
        }
    }
    // The server has to be stopped here too, because the part after this opens its database from
    // within the benchmark.
    std::printf("server stop: exit %d\n", server.stop());
    // What the server said meanwhile, by kind.
    {
        QMap<QString, int> kinds;
        static const QRegularExpression stamp(QStringLiteral("\\[[^\\]]*\\]"));
        for (const QString &line : server.lines()) {
            // Takes the text after the first ") - ", cut to 60 characters. Lines without that
            // separator give an empty text and are skipped.
            QString kind = line.section(QStringLiteral(") - "), 1).left(60);
            if (kind.isEmpty())
                continue;
            // Emptying bracketed parts lets messages that differ just there count as one kind.
            kind.replace(stamp, QStringLiteral("[]"));
            ++kinds[line.section(QLatin1Char(' '), 0, 0).left(14) + QLatin1Char(' ') + kind];
        }
        for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
            if (it.value() >= 5)
                std::printf("  server output x%d: %s\n", it.value(), qPrintable(it.key()));
    }

    // In-process on the same file: the database worker's time for one request 12 (what a
    // get_data_req costs in the one SQLite worker) against one request 31 (what each PUSH_ACK
    // waits for on that worker).
    std::printf("\ndatabase worker time per request, in-process on the same server.db (ms)\n");
    std::printf("  %-44s %5s  %8s %8s %8s %8s\n", "request", "n", "p50", "p95", "p99", "max");
    {
        // The in-process server works with relative file names, so the working directory moves to
        // that of the stopped server and is put back at the end.
        const QString previous = QDir::currentPath();
        QDir::setCurrent(server.workDir());
        {
            // Overwrites the settings the separate server ran with, which is possible now that it
            // has stopped.
            QFile f(QStringLiteral("settings.conf"));
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write("[console]\nmaxMsgLevel=0\nmaxLogMsgLevel=0\n[host]\nip=127.0.0.1\nudpPort=0\ntcpPort=0\n");
        }
        // The in-process server's debug lines are not part of the figures.
        const QtMessageHandler previousHandler =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        CCustomDbConnection::resetSchemaChecked();
        CAppController controller(nullptr);
        controller.attach();
        QThread sinkThread;
        CAnswerSink sink;
        // The slots run in the thread the sink lives in. The main thread blocks on the semaphore
        // and runs no event loop, so without this move a queued answer would never be delivered.
        sink.moveToThread(&sinkThread);
        sinkThread.start();
        // Sends one request 12 and returns without waiting; each call has to be paired with one
        // acquire() of the semaphore. Direction 2 goes with the ALL selection, 0 with uplinks.
        auto request12 = [&](int d, int limit, bool all) {
            SDbGetDeviceDataReq q;
            q.devEui = devEuiOf(d);
            q.limit = uint32_t(limit);
            q.direction = all ? 2 : 0;
            q.withMacCommands = all;
            return CCustomDbHandler::makeSafeLoramacRequest(DB_UNI::SDbRequstParams(
                QPointer<QObject>(&sink), QStringLiteral("getDeviceDataListResult"), Qt::QueuedConnection,
                DB_UNI::DbReq_getDeviceDataList, {QVariant::fromValue(q)}, {}));
        };
        for (const SKind &kind : kinds) {
            // request12 passes no start index, so the kind that needs one is left out.
            if (kind.begin)
                continue;
            std::vector<double> t;
            // One untimed request per kind first, so that reading the file into memory does not
            // fall on the first sample.
            request12(0, kind.limit, kind.all);
            sink.answered.acquire();
            for (int i = 0; i < getSamples; ++i) {
                const int64_t s = nowNs();
                request12((i * 7) % devices, kind.limit, kind.all);
                // Waiting here keeps a single request in flight. The time therefore covers handing
                // it over, the worker's share and the queued delivery of the answer, but no
                // waiting behind other requests.
                sink.answered.acquire();
                t.push_back(double(nowNs() - s) / 1e6);
            }
            // Cuts the 13 characters of "get_data_req " off the name, leaving for example "limit
            // 100, uplinks".
            printRow(QStringLiteral("request 12 (%1)").arg(QString::fromLatin1(kind.name).mid(13)).toLatin1().constData(),
                     stats(t), QStringLiteral("%1 packets").arg(sink.packets));
        }
        std::vector<double> t31;
        // The number is fixed and does not shrink with --smoke. gwEui is the gateway that the
        // seeding registered.
        for (int i = 0; i < 2000; ++i) {
            const int64_t s = nowNs();
            CCustomDbHandler::makeSafeLoramacRequest(DB_UNI::SDbRequstParams(
                QPointer<QObject>(&sink), QStringLiteral("validateGatewayResult"), Qt::QueuedConnection,
                DB_UNI::DbReq_validateGateway, {gwEui}, {QVariant::fromValue(SUdpReceivedPacket())}));
            sink.answered.acquire();
            t31.push_back(double(nowNs() - s) / 1e6);
        }
        printRow("request 31 (gateway check before PUSH_ACK)", stats(t31));
        // The sink's thread ends before the controller is detached and before the sink is
        // destroyed at the end of the block. No answer is outstanding, since each request was
        // waited for.
        sinkThread.quit();
        sinkThread.wait();
        controller.detach();
        // Restored after detach(), so the messages of the in-process shutdown are suppressed as
        // well.
        qInstallMessageHandler(previousHandler);
        QDir::setCurrent(previous);
    }
    std::printf("load at the end: %s\n", qPrintable(loadNow()));
    return 0;
}

#include "stored_data_bench.moc"
