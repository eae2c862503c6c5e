/*
 * Exchanges packet-forwarder datagrams with the server over one UDP socket and keeps what comes
 * back until a test takes it. The send methods choose a token, build the bytes with datagram() and
 * pass them to sendRaw(). waitFor() and drain() first empty the socket into the shared inbox
 * through readPending(), then take from there. Taking a PULL_RESP leaves its token in
 * unansweredPullResp for the next sendTxAck() without a token, so a downlink must be taken before
 * it can be acknowledged that way.
 */
#include "support/gateway_simulator.h"

#include <QDeadlineTimer>
#include <QTest>

#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <ctime>

namespace ZTEST {

// Sixteen bytes are read as hex digits; another length is kept as raw bytes.
CGatewaySimulator::CGatewaySimulator(const QByteArray &eui, uint16_t serverPort, const QHostAddress &serverAddress)
    : gatewayEui(eui.size() == 16 ? QByteArray::fromHex(eui) : eui), server(serverAddress), port(serverPort)
{
    // Port 0 lets the system choose, so several gateways can run side by side.
    socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
}

QByteArray CGatewaySimulator::datagram(uint8_t version, uint16_t token, uint8_t type, const QByteArray &eui,
                                       const QByteArray &body)
{
    QByteArray out;
    out.reserve(12 + body.size());
    out.append(char(version));
    // The token goes low byte first, as readPending() puts it together again: 0x1234 is sent as 34
    // 12.
    out.append(char(token & 0xFF));
    out.append(char(token >> 8));
    out.append(char(type));
    out.append(eui);
    out.append(body);
    return out;
}

uint16_t CGatewaySimulator::sendPushData(const QByteArray &json, int token)
{
    // The sequence wraps from 65535 to 0, and a given token does not advance it.
    const uint16_t used = token < 0 ? nextToken++ : static_cast<uint16_t>(token);
    sendRaw(datagram(2, used, PushData, gatewayEui, json));
    return used;
}

uint16_t CGatewaySimulator::sendPullData(int token)
{
    const uint16_t used = token < 0 ? nextToken++ : static_cast<uint16_t>(token);
    sendRaw(datagram(2, used, PullData, gatewayEui));
    return used;
}

uint16_t CGatewaySimulator::sendTxAck(const QByteArray &json, int token)
{
    if (token < 0 && unansweredPullResp >= 0)
        token = unansweredPullResp;
    // Cleared for a given token too, so that a later TX_ACK without one does not echo a downlink
    // already answered.
    unansweredPullResp = -1;
    const uint16_t used = token < 0 ? nextToken++ : static_cast<uint16_t>(token);
    sendRaw(datagram(2, used, TxAck, gatewayEui, json));
    return used;
}

qint64 CGatewaySimulator::monotonicUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void CGatewaySimulator::sendRaw(const QByteArray &bytes)
{
    socket.writeDatagram(bytes, server, port);
}

void CGatewaySimulator::readPending()
{
    while (socket.hasPendingDatagrams()) {
        SDatagram d;
        d.raw.resize(qMax<qint64>(0, socket.pendingDatagramSize()));
        const qint64 got = socket.readDatagram(d.raw.data(), d.raw.size());
        if (got < 0)
            continue;
        d.raw.resize(got);
        d.arrivalUs = monotonicUs();
        // The stamp of the datagram just read (stamping starts with the first such call, so the
        // very first datagram has none).
        timeval stamp{};
        timespec now{};
        if (ioctl(int(socket.socketDescriptor()), SIOCGSTAMP, &stamp) == 0 && clock_gettime(CLOCK_REALTIME, &now) == 0) {
            // The stamp is wall-clock time, so only the difference of two wall-clock readings is
            // carried over to the monotonic clock. Stamped at 10.00 s and read at 10.25 s gives
            // 250000, and arrivalUs moves back by that much.
            const qint64 waitedUs = (qint64(now.tv_sec) - qint64(stamp.tv_sec)) * 1000000 +
                                    (qint64(now.tv_nsec) / 1000 - qint64(stamp.tv_usec));
            // The wall clock may be set between stamp and reading; a difference that is not
            // positive, or is ten seconds or more, is dropped and the read moment stays.
            if (waitedUs > 0 && waitedUs < 10000000)
                d.arrivalUs -= waitedUs;
        }
        // A shorter datagram keeps type -1, so a wait for a protocol type passes it by, while
        // drain() still returns it.
        if (d.raw.size() >= 4) {
            d.version = static_cast<uint8_t>(d.raw.at(0));
            d.token = static_cast<uint16_t>(uint8_t(d.raw.at(1)) | (uint16_t(uint8_t(d.raw.at(2))) << 8));
            d.type = static_cast<uint8_t>(d.raw.at(3));
            d.body = d.raw.mid(4);
        }
        inbox.append(d);
    }
}

bool CGatewaySimulator::waitFor(int type, int token, int timeoutMs, SDatagram *out)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readPending();
        for (qsizetype i = 0; i < inbox.size(); ++i) {
            const SDatagram &d = inbox.at(i);
            if (d.type == type && (token < 0 || d.token == token)) {
                if (out)
                    *out = d;
                if (d.type == PullResp)
                    unansweredPullResp = d.token;
                inbox.removeAt(i);
                return true;
            }
        }
        // Checked after reading and searching, so that a timeout of 0 still finds what has already
        // arrived.
        if (deadline.hasExpired())
            return false;
        socket.waitForReadyRead(static_cast<int>(qBound(qint64(1), deadline.remainingTime(), qint64(50))));
    }
}

QList<CGatewaySimulator::SDatagram> CGatewaySimulator::drain(int waitMs)
{
    QDeadlineTimer deadline(waitMs);
    do {
        readPending();
        if (!deadline.hasExpired())
            socket.waitForReadyRead(static_cast<int>(qBound(qint64(1), deadline.remainingTime(), qint64(50))));
    } while (!deadline.hasExpired());
    readPending();
    QList<SDatagram> out = inbox;
    inbox.clear();
    // Later tokens overwrite earlier ones: of several drained PULL_RESPs the last received is the
    // one left to echo.
    for (const SDatagram &d : std::as_const(out)) {
        if (d.type == PullResp)
            unansweredPullResp = d.token;
    }
    return out;
}

QByteArray CGatewaySimulator::statJson(double lati, double longi, int alti)
{
    return QStringLiteral("{\"stat\":{\"time\":\"2026-12-13 12:00:00 GMT\",\"lati\":%1,\"long\":%2,\"alti\":%3,"
                          "\"rxnb\":1,\"rxok\":1,\"rxfw\":1,\"ackr\":100.0,\"dwnb\":0,\"txnb\":0}}")
        .arg(lati, 0, 'g', 10)
        .arg(longi, 0, 'g', 10)
        .arg(alti)
        .toUtf8();
}

QByteArray CGatewaySimulator::rxpkEntry(const QByteArray &phyPayload, double lsnr, uint32_t tmst, double freq, int sf,
                                        int rssi)
{
    // The frequency has six decimals (868.1 becomes 868.100000), and size counts the raw payload
    // bytes, not the Base64 characters.
    return QStringLiteral("{\"tmst\":%1,\"chan\":0,\"rfch\":0,\"freq\":%2,\"stat\":1,\"modu\":\"LORA\","
                          "\"datr\":\"SF%3BW125\",\"codr\":\"4/5\",\"lsnr\":%4,\"rssi\":%5,\"size\":%6,\"data\":\"%7\"}")
        .arg(tmst)
        .arg(freq, 0, 'f', 6)
        .arg(sf)
        .arg(lsnr, 0, 'g', 6)
        .arg(rssi)
        .arg(phyPayload.size())
        .arg(QString::fromLatin1(phyPayload.toBase64()))
        .toUtf8();
}

QByteArray CGatewaySimulator::rxpkJson(const QList<QByteArray> &entries)
{
    QByteArray out = "{\"rxpk\":[";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out += ',';
        out += entries.at(i);
    }
    out += "]}";
    return out;
}

bool waitUntilBound(QAbstractSocket *socket, int timeoutMs)
{
    return QTest::qWaitFor(
        [socket] {
            bool bound = false;
            // The state is read in the socket's own thread. The blocking call keeps bound alive
            // until the lambda has run; it needs an event loop in that thread and would deadlock
            // if called from it.
            QMetaObject::invokeMethod(
                socket, [socket, &bound] { bound = socket->state() == QAbstractSocket::BoundState; },
                Qt::BlockingQueuedConnection);
            return bound;
        },
        timeoutMs);
}

}  // namespace ZTEST
