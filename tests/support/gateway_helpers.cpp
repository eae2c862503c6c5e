/*
 * Parses the datagrams that a simulated gateway received into downlinks and plays the gateway's
 * part in the latency exchange. The waiting functions take PULL_RESP datagrams out of the
 * simulator through waitFor() and read them with txpkOf(). bringOnline() builds on answerProbe():
 * the TX_ACK has to go out before the server can log the latency that is then waited for.
 */
#include "support/gateway_helpers.h"

#include "support/server_process.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTest>

namespace ZTEST {

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}

STxpk txpkOf(const CGatewaySimulator::SDatagram &datagram)
{
    STxpk out;
    out.ok = true;
    out.token = datagram.token;
    // A body that is not valid JSON gives an empty object, so ok tells that a datagram came, not
    // that its txpk could be read.
    out.txpk = QJsonDocument::fromJson(datagram.body).object().value("txpk").toObject();
    out.phy = QByteArray::fromBase64(out.txpk.value("data").toString().toLatin1());
    return out;
}

bool isLatencyProbe(const STxpk &txpk)
{
    return txpk.txpk.value("tmst").toInteger() == 1 && txpk.txpk.value("freq").toDouble() == 0.0;
}

STxpk anyPullResp(CGatewaySimulator &gw, int timeoutMs)
{
    CGatewaySimulator::SDatagram d;
    if (!gw.waitFor(CGatewaySimulator::PullResp, -1, timeoutMs, &d))
        return STxpk();
    return txpkOf(d);
}

STxpk pullResp(CGatewaySimulator &gw, int timeoutMs)
{
    // One deadline covers the whole loop, so a skipped probe uses up time instead of granting a
    // fresh timeout.
    QDeadlineTimer deadline(timeoutMs);
    CGatewaySimulator::SDatagram d;
    while (gw.waitFor(CGatewaySimulator::PullResp, -1, int(deadline.remainingTime()), &d)) {
        const STxpk txpk = txpkOf(d);
        if (!isLatencyProbe(txpk))
            return txpk;
    }
    return STxpk();
}

void txAck(CGatewaySimulator &gw, uint16_t token, const QString &error)
{
    gw.sendTxAck(QStringLiteral("{\"txpk_ack\":{\"error\":\"%1\"}}").arg(error).toUtf8(), token);
}

bool answerProbe(CGatewaySimulator &gw, int probeDelayMs)
{
    const uint16_t token = gw.sendPullData();
    if (!gw.waitFor(CGatewaySimulator::PullAck, token))
        return false;
    CGatewaySimulator::SDatagram probe;
    // The first PULL_RESP is taken without a look at its kind, so no older downlink may be waiting
    // untaken.
    if (!gw.waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe))
        return false;
    QTest::qWait(probeDelayMs);  // the latency the server is to measure
    txAck(gw, probe.token);
    return true;
}

bool bringOnline(CGatewaySimulator &gw, CServerProcess &server, int probeDelayMs, int drainMs)
{
    // The gateway's latency line can only follow its own probe.
    const int from = server.lineCount();
    if (!answerProbe(gw, probeDelayMs))
        return false;
    if (server.waitForLine(QStringLiteral(">> %1 | LATENCY ").arg(gw.euiText()), 5000, from) < 0)
        return false;
    gw.drain(drainMs);
    return true;
}

}  // namespace ZTEST
