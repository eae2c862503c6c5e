// What the radio tests do with a simulated gateway besides sending uplinks: bring it online with
// the server's latency probe, take a PULL_RESP apart, answer it with a TX_ACK. Used from the test
// thread only.
#pragma once

#include "support/gateway_simulator.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace ZTEST {

class CServerProcess;

// Upper-case hex, the way the server names gateways and devices.
QString hex(const QByteArray &bytes);

// A downlink as a gateway received it.
struct STxpk
{
    bool ok = false;
    int gateway = -1;  // which of several gateways took it, where a test asks several
    uint16_t token = 0;
    QJsonObject txpk;
    QByteArray phy;
};

STxpk txpkOf(const CGatewaySimulator::SDatagram &datagram);
// The server's latency probe (timestamp 1, no frequency) rather than a downlink.
bool isLatencyProbe(const STxpk &txpk);
// The next downlink PULL_RESP of the gateway, passing over latency probes; not ok after timeoutMs.
STxpk pullResp(CGatewaySimulator &gw, int timeoutMs = 5000);
// The next PULL_RESP of the gateway, a latency probe too; not ok after timeoutMs.
STxpk anyPullResp(CGatewaySimulator &gw, int timeoutMs = 5000);
// The TX_ACK of a downlink with the packet forwarder's error word ("NONE" when it was sent).
void txAck(CGatewaySimulator &gw, uint16_t token, const QString &error = QStringLiteral("NONE"));

// PULL_DATA, then the server's latency probe answered with a TX_ACK after probeDelayMs: the TX_ACK
// makes the gateway online. False when the server did not acknowledge or probe.
bool answerProbe(CGatewaySimulator &gw, int probeDelayMs = 0);
// answerProbe(), and true once the server has logged the measured latency. What else came is
// drained for drainMs.
bool bringOnline(CGatewaySimulator &gw, CServerProcess &server, int probeDelayMs = 0, int drainMs = 50);

}  // namespace ZTEST
