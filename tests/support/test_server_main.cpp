// zelo-server-test: the server as zelo-server runs it, plus switches the end-to-end tests set in
// its environment. zelo-server itself reads none of them.
//   ZELO_TEST_SESSION_HOLD_MS   a data copy reaches its session no earlier than this many
//                               milliseconds after its datagram arrived
//   ZELO_TEST_UDP_PUSH_HOLD_MS  after each PUSH_DATA the UDP thread sleeps this many milliseconds
//                               before its next read, so that the datagrams behind it wait in
//                               the socket
//   ZELO_TEST_WALL_OFFSET_FILE  the wall clock runs ahead by the milliseconds this file holds at
//                               each reading (a test steps the clock by rewriting the file); "="
//                               and a number stand for the wall clock itself, held still there
//   ZELO_TEST_REFUSED_PORT_FILE while this file holds a port number, PULL_RESPs to that port are
//                               not written, as by a socket that refuses them
//   ZELO_TEST_PBKDF2_ITERATIONS iterations of the password digests the server makes (new
//                               accounts, the record an unknown login or root is checked
//                               against), for tests that log in often but do not test the digest
//   ZELO_TEST_SELF_TEST_MS      a device session's watchdog interval (20000 ms in zelo-server)
//   ZELO_TEST_REPEAT_WAIT_FIRST_MS  class C: the first extra wait after a downlink that failed
//                               for a reason that repeats at once (2000 ms in zelo-server)
//   ZELO_TEST_CLASS_C_ITEM_HOLD_MS  class C: the cycle's queued item is taken this many
//                               milliseconds after the database answered with it (0 in zelo-server)
//   ZELO_TEST_OUTAGE_BUDGET_KIB the memory budget of the writes waiting in a write outage, in KiB
//                               (zelo-server: database/outageWriteBudgetMiB)
//   ZELO_TEST_WRITE_SUMMARY_MS  while writes fail, the shortest time between two of the lines that
//                               say they still fail (60000 ms in zelo-server)
#include "app/server_main.h"
#include "common/clock.h"
#include "common/password_digest.h"
#include "db/requests/custom_db_pool.h"
#include "gateway/udp_server.h"
#include "lorawan/device_session.h"
#include "lorawan/uplink_handler.h"

#include <QFile>
#include <QString>

#include <QtGlobal>

namespace {

QString &wallOffsetFile()
{
    static QString path;
    return path;
}

int64_t offsetWallMs()
{
    QFile file(wallOffsetFile());
    int64_t offset = 0;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray text = file.readAll().trimmed();
        if (text.startsWith('='))
            return text.mid(1).toLongLong();
        offset = text.toLongLong();
    }
    return CLK::systemSource().wallMs() + offset;
}

QString &refusedPortFile()
{
    static QString path;
    return path;
}

bool refusedPort(const QHostAddress &, quint16 port)
{
    QFile file(refusedPortFile());
    return file.open(QIODevice::ReadOnly) && file.readAll().trimmed().toUInt() == port;
}

void installTestHooks()
{
    CUdpServerHandler::sessionHoldMs = qMax(0, qEnvironmentVariableIntValue("ZELO_TEST_SESSION_HOLD_MS"));
    CUdpServer::pushDataHoldMs = qMax(0, qEnvironmentVariableIntValue("ZELO_TEST_UDP_PUSH_HOLD_MS"));
    if (const int iterations = qEnvironmentVariableIntValue("ZELO_TEST_PBKDF2_ITERATIONS"); iterations > 0)
        PWD::pbkdf2Iterations = iterations;
    if (const int ms = qEnvironmentVariableIntValue("ZELO_TEST_SELF_TEST_MS"); ms > 0)
        CRxDeferredPacket::selfTestIntervalMs = ms;
    if (const int ms = qEnvironmentVariableIntValue("ZELO_TEST_REPEAT_WAIT_FIRST_MS"); ms > 0)
        CRxDeferredPacket::repeatWaitFirstMs = ms;
    CRxDeferredPacket::cycleItemHoldMs = qMax(0, qEnvironmentVariableIntValue("ZELO_TEST_CLASS_C_ITEM_HOLD_MS"));
    if (const int kib = qEnvironmentVariableIntValue("ZELO_TEST_OUTAGE_BUDGET_KIB"); kib > 0)
        CCustomDbGroupConnectionHandler::writeBudgetBytes = qint64(kib) << 10;
    if (const int ms = qEnvironmentVariableIntValue("ZELO_TEST_WRITE_SUMMARY_MS"); ms > 0)
        CDbAbstractGroupConnectionHandler::writeFailureSummaryMs = ms;
    refusedPortFile() = qEnvironmentVariable("ZELO_TEST_REFUSED_PORT_FILE");
    if (!refusedPortFile().isEmpty())
        CUdpServer::refusesPullResp = &refusedPort;
    const QString path = qEnvironmentVariable("ZELO_TEST_WALL_OFFSET_FILE");
    if (path.isEmpty())
        return;
    wallOffsetFile() = path;
    CLK::setSource({&offsetWallMs, CLK::systemSource().monotonicMs});
}

}  // namespace

int main(int argc, char *argv[])
{
    return runServer(argc, argv, &installTestHooks);
}
