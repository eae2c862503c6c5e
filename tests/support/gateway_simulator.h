// A simulated packet-forwarder gateway for tests: one UDP socket on 127.0.0.1 that sends
// PUSH_DATA, PULL_DATA and TX_ACK (protocol v2) with a given gateway EUI and tokens, and
// receives the server's PUSH_ACK, PULL_ACK and PULL_RESP. Used from one thread; works without
// an event loop.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QUdpSocket>

#include <cstdint>

namespace ZTEST {

class CGatewaySimulator
{
public:
    enum EType : uint8_t { PushData = 0, PushAck = 1, PullData = 2, PullResp = 3, PullAck = 4, TxAck = 5 };

    // One datagram from the server.
    struct SDatagram
    {
        QByteArray raw;
        uint8_t version = 0;
        uint16_t token = 0;
        int type = -1;
        QByteArray body;  // the bytes after the 4-byte header (the "txpk" text of a PULL_RESP)
        // When the system received it, on monotonicUs()'s clock: a datagram read late by a busy
        // test thread still arrived on time. The read moment when the system gives no stamp.
        qint64 arrivalUs = 0;
    };

    // The monotonic clock in microseconds.
    static qint64 monotonicUs();

    // `eui` is the gateway EUI as 16 hex digits or 8 raw bytes.
    CGatewaySimulator(const QByteArray &eui, uint16_t serverPort,
                      const QHostAddress &serverAddress = QHostAddress(QHostAddress::LocalHost));

    bool isBound() const { return socket.state() == QAbstractSocket::BoundState; }
    uint16_t localPort() const { return socket.localPort(); }
    QByteArray eui() const { return gatewayEui; }
    QString euiText() const { return QString::fromLatin1(gatewayEui.toHex().toUpper()); }

    // Each returns the token it used: the next of an increasing sequence unless one is given.
    uint16_t sendPushData(const QByteArray &json, int token = -1);
    uint16_t sendPullData(int token = -1);
    // Without `json`, a TX_ACK with no body. Without `token`, the token of the last PULL_RESP taken
    // (by waitFor or drain) and not answered yet, as a packet forwarder echoes it.
    uint16_t sendTxAck(const QByteArray &json = QByteArray(), int token = -1);
    void sendRaw(const QByteArray &datagram);

    // The header of a v2 datagram; the EUI follows for PUSH_DATA, PULL_DATA and TX_ACK.
    static QByteArray datagram(uint8_t version, uint16_t token, uint8_t type, const QByteArray &eui,
                               const QByteArray &body = QByteArray());

    // Waits for a datagram of `type` (and `token`, when given) and takes it out of what was
    // received; the others stay. False after `timeoutMs`.
    bool waitFor(int type, int token = -1, int timeoutMs = 5000, SDatagram *out = nullptr);
    // Everything received and not taken yet, after reading what is pending for `waitMs`.
    QList<SDatagram> drain(int waitMs = 0);

    // A "stat" body, an "rxpk" entry and "txpk_ack" bodies as a packet forwarder writes them.
    static QByteArray statJson(double lati, double longi, int alti);
    static QByteArray rxpkEntry(const QByteArray &phyPayload, double lsnr, uint32_t tmst = 1000000,
                                double freq = 868.1, int sf = 7, int rssi = -50);
    static QByteArray rxpkJson(const QList<QByteArray> &entries);

private:
    void readPending();

    QUdpSocket socket;
    QByteArray gatewayEui;
    QHostAddress server;
    uint16_t port;
    uint16_t nextToken = 1;
    int unansweredPullResp = -1;  // token of the last PULL_RESP taken, until a TX_ACK echoes it
    QList<SDatagram> inbox;
};

// True once a server's UDP socket, living in a thread of its own, is bound: it opens only after
// the registered gateways were read.
bool waitUntilBound(QAbstractSocket *socket, int timeoutMs = 15000);

}  // namespace ZTEST
