// Class C downlinks under load: a started controller in this process (real UDP on loopback, the
// internal SQLite database), simulated gateways that acknowledge every PULL_RESP at once. Queued
// data of many class C devices is handed over as the user registry does; reported: downlinks per
// second and the time from the hand-over to the PULL_RESP (p50/p99), through one gateway and
// through ten, and the same time for one device on an idle server.
//
//   bench_class_c [--devices N] [--idle K]
#include "app/app_controller.h"
#include "common/link_quality.h"
#include "db/requests/request_types.h"
#include "db/schema/custom_db_connection.h"
#include "gateway/gateway_pool.h"
#include "gateway/udp_server.h"
#include "lorawan/mac_db_request.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "webapi/user_registry.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace ZTEST;

namespace {

// All devices share these two session keys; a downlink is told apart by its address alone.
const QByteArray nwkKey = QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C");
const QByteArray appKey = QByteArray::fromHex("00CF3BA3E3CC6CC2887CA4115725F521");

// Takes the answer of the database request in records(), which names the slot as text, so renaming
// classCData here breaks the request there.
class CClassCData : public QObject
{
    Q_OBJECT
public:
    QList<SDbFullPacketInfo> records;
    // Tells an empty answer from one that has not come yet; the list alone cannot.
    bool answered = false;

public slots:
    void classCData(QList<SDbFullPacketInfo> list, QVariantList)
    {
        records = list;
        answered = true;
    }
};

// Works on a sorted copy and gives -1 for an empty vector. Devices that got nothing carry -1, sort
// to the front and take part in the rank: with 300 devices, 10 of them unanswered, p50 is index
// 150, the 141st smallest real latency.
qint64 percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Waits while this thread's event loop keeps running. A plain sleep would hold up whatever the
// controller has queued to objects of this thread.
void spin(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

// State kept over all rounds: the simulators once added stay online, and the address and EUI
// counters go only upwards, so each call of addDevices makes new devices and a late downlink of an
// older round matches none of them.
struct SBench
{
    QSqlDatabase db;
    uint16_t port = 0;
    std::vector<std::unique_ptr<CGatewaySimulator>> gateways;
    uint32_t nextAddr = 0x26200000;
    uint64_t nextEui = 0x00000000000E0000ULL;

    // Binds the values in order to the question marks. A failed execution is printed; a statement
    // that cannot be prepared just returns false.
    bool exec(const QString &sql, const QVariantList &bind = {})
    {
        QSqlQuery q(db);
        if (!q.prepare(sql))
            return false;
        for (const QVariant &v : bind)
            q.addBindValue(v);
        if (!q.exec()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
            return false;
        }
        return true;
    }

    // count is the total wanted, not the number to add: a call with 1 and then one with 10 adds
    // nine. Existing gateways are never removed, so rounds have to go from few to many.
    bool addGateways(int count)
    {
        while (int(gateways.size()) < count) {
            // The number of gateways so far is the suffix: the fourth gets AA555A0000000E03. The
            // leading digit is not zero, so the hex text has its full 16 digits and gives 8 bytes.
            const QByteArray eui = QByteArray::fromHex(QByteArray::number(0xAA555A0000000E00ULL + gateways.size(), 16));
            if (!exec("INSERT INTO bs (mac, comment, latency, downlinkchannel, maxpower) VALUES (?, 'bench', 100, 0, 14)",
                      {QString::fromLatin1(eui.toHex().toUpper())}))
                return false;
            auto gw = std::make_unique<CGatewaySimulator>(eui, port);
            const uint16_t token = gw->sendPullData();
            if (!gw->waitFor(CGatewaySimulator::PullAck, token))
                return false;
            CGatewaySimulator::SDatagram probe;
            // The first PULL_RESP after coming online is taken and acknowledged here, so that it
            // does not turn up in a measured run. Unlike in a mere warm-up, its absence ends the
            // bench.
            if (!gw->waitFor(CGatewaySimulator::PullResp, -1, 5000, &probe))
                return false;
            gw->sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), probe.token);
            gateways.push_back(std::move(gw));
        }
        spin(300);
        return true;
    }

    // `count` class C devices with one queued row each, heard by the first `heardBy` gateways.
    QStringList addDevices(int count, int heardBy, QHash<uint32_t, int> &indexOfAddr)
    {
        QStringList euis;
        // One transaction for the whole burst, so the rows become visible to the server together
        // and cost a single commit.
        exec("BEGIN");
        for (int i = 0; i < count; ++i) {
            const QString eui = QStringLiteral("%1").arg(++nextEui, 16, 16, QLatin1Char('0')).toUpper();
            const uint32_t addr = ++nextAddr;
            // The row holds a complete session, with address, both keys and counters at 0, so the
            // device needs neither a join nor an uplink before its downlink.
            exec("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, fcntdown, "
                 "rx1delay, rx2delay, rx2dr, rx2freq, lastpower, lastactivatside, usedownqueue, reactiontime) "
                 "VALUES (?, ?, ?, ?, 3, 1, 0, 0, 1, 2, 0, 869525000, 255, 0, 1, 0)",
                 {eui, addr, nwkKey, appKey});
            exec("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, 2, 0, '')",
                 {eui, qint64(1000 + i), QStringLiteral("0102030405060708")});
            // The position i ties everything together: it is the place in the returned EUI list
            // and the slot for the latency in run().
            indexOfAddr.insert(addr, i);
            euis << eui;
        }
        exec("COMMIT");
        for (int i = 0; i < count; ++i) {
            // With ten gateways device 3 gets 11.0 dB at gateway 6 (9 mod 10) and 2.0 dB at
            // gateway 7 (10 mod 10), so the best gateway moves on by one from device to device and
            // the burst is spread. With one gateway each value is 2.0.
            for (int g = 0; g < heardBy; ++g) {
                SDeviceGwQualityInfo sample;
                sample.devEui = euis.at(i);
                sample.gatewayId = gateways[size_t(g)]->euiText();
                // Each device prefers another gateway.
                sample.snr = 2.0 + double((i + g) % heardBy);
                sample.pnum = 1;
                // Queued, so that the slot runs in the handler's own thread and not in this one.
                QMetaObject::invokeMethod(CAllBsHandler::getInstance(), "newStatisticPacketSlot", Qt::QueuedConnection,
                                          Q_ARG(SDeviceGwQualityInfo, sample));
            }
        }
        // An empty call that returns once the handler's thread has reached it, and thus after the
        // samples queued before it. Without it the hand-over could overtake the link qualities. It
        // needs the handler to live in another thread, since a blocking call to the own thread
        // deadlocks.
        QMetaObject::invokeMethod(CAllBsHandler::getInstance(), []() {}, Qt::BlockingQueuedConnection);
        return euis;
    }

    // Fetches the queued data the way a database request delivers it: the answer comes as an
    // event, so the loop processes events until it is there. A refused request or 60 s without an
    // answer gives an empty list.
    QList<SDbFullPacketInfo> records(const QStringList &euis)
    {
        CClassCData receiver;
        if (!LR::sendDbRequest(DB_UNI::DbReq_getClassCDeviceTxData, {euis}, &receiver, "classCData"))
            return {};
        QDeadlineTimer deadline(60000);
        while (!receiver.answered && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(200);
        }
        return receiver.records;
    }

    // Hands the records over and acknowledges every PULL_RESP at once; latencies per device in
    // ms, -1 for a device that got nothing within the limit. Returns the time to the last one.
    qint64 run(const QList<SDbFullPacketInfo> &list, const QHash<uint32_t, int> &indexOfAddr, int activeGateways,
               std::vector<qint64> &latencyUs, int limitMs)
    {
        // The slots are sized by the list but indexed by the device's place in addDevices, so the
        // list has to cover the same devices as indexOfAddr.
        latencyUs.assign(size_t(list.size()), -1);
        int received = 0;
        qint64 lastUs = 0;
        QElapsedTimer clock;
        clock.start();
        // The clock starts just before the signal, so the latency includes the work the hand-over
        // itself does in this thread.
        emit CAllUserHandler::getInstance()->newClassCTransDataExist(list);
        while (received < list.size() && clock.elapsed() < limitMs) {
            bool any = false;
            // Reads the first activeGateways simulators alone, so the devices must have been heard
            // by no others.
            for (int g = 0; g < activeGateways; ++g) {
                for (const CGatewaySimulator::SDatagram &d : gateways[size_t(g)]->drain(0)) {
                    if (d.type != CGatewaySimulator::PullResp)
                        continue;
                    any = true;
                    // Acknowledged before the frame is decoded, so that decoding here does not
                    // delay the server's next step.
                    gateways[size_t(g)]->sendTxAck(QByteArray("{\"txpk_ack\":{\"error\":\"NONE\"}}"), d.token);
                    const QByteArray phy = QByteArray::fromBase64(
                        QJsonDocument::fromJson(d.body).object().value("txpk").toObject().value("data").toString().toLatin1());
                    // The address ends at the fifth byte, so a shorter frame cannot be read.
                    if (phy.size() < 5)
                        continue;
                    // LoRaWAN sends DevAddr with the lowest byte first, after the one-byte header:
                    // 01 00 20 26 is 0x26200001. The casts to uint8_t keep bytes from 0x80 up from
                    // being sign-extended.
                    const uint32_t addr = uint8_t(phy.at(1)) | (uint32_t(uint8_t(phy.at(2))) << 8) |
                                          (uint32_t(uint8_t(phy.at(3))) << 16) | (uint32_t(uint8_t(phy.at(4))) << 24);
                    const int index = indexOfAddr.value(addr, -1);
                    // Addresses of other rounds and repeated downlinks are passed over; the first
                    // downlink of a device sets its latency.
                    if (index < 0 || latencyUs[size_t(index)] >= 0)
                        continue;
                    lastUs = clock.nsecsElapsed() / 1000;
                    latencyUs[size_t(index)] = lastUs;
                    ++received;
                }
            }
            // Parts of the controller that live in this thread get their turn here; without it
            // their queued work would stand still during the measurement.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            // Pauses only when no PULL_RESP came, so a busy run is read without gaps.
            if (!any)
                QThread::usleep(100);
        }
        return lastUs;
    }
};

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"devices", "class C devices per burst", "n", "300"});
    parser.addOption({"idle", "single hand-overs on an idle server", "n", "30"});
    parser.addOption({"console-level", "console message level (20: every debug line)", "n", "0"});
    parser.process(app);
    const int devices = parser.value("devices").toInt();
    const int idle = parser.value("idle").toInt();

    QTemporaryDir dir;
    const QString startDir = QDir::currentPath();
    // The settings file and server.db are opened by relative names, so the temporary directory has
    // to be current before either is touched.
    QDir::setCurrent(dir.path());
    SBench bench;
    bench.port = CServerProcess::freeUdpPort();
    {
        // The block closes the file, so its text is on disk before the controller is created.
        QFile f(QStringLiteral("settings.conf"));
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        // arg() fills the lowest number first: the port goes to %1 although %2 stands earlier in
        // the text.
        f.write(QStringLiteral("[console]\nmaxMsgLevel=%2\nmaxLogMsgLevel=0\n[host]\nip=127.0.0.1\nudpPort=%1\n")
                    .arg(bench.port)
                    .arg(parser.value("console-level").toInt())
                    .toUtf8());
    }
    CCustomDbConnection::resetSchemaChecked();
    auto *controller = new CAppController(nullptr);
    if (controller->attach() != 0) {
        std::fprintf(stderr, "controller did not start\n");
        return 1;
    }
    // Returns once the UDP server's thread runs its event loop and has done what was queued to it
    // before, so no gateway sends too early.
    QMetaObject::invokeMethod(CUdpServer::getInstance(), []() {}, Qt::BlockingQueuedConnection);
    bench.db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
    bench.db.setDatabaseName(QStringLiteral("server.db"));
    // The controller writes to the same file; a lock it holds is waited for up to 10 s.
    bench.db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!bench.db.open())
        return 1;

    std::printf("class C downlinks, %d devices handed over at once, usedownqueue on, TX_ACK at once\n", devices);
    for (int gatewayCount : {1, 10}) {
        if (!bench.addGateways(gatewayCount)) {
            std::fprintf(stderr, "gateways did not come online\n");
            return 1;
        }
        QHash<uint32_t, int> indexOfAddr;
        const QStringList euis = bench.addDevices(devices, gatewayCount, indexOfAddr);
        const QList<SDbFullPacketInfo> list = bench.records(euis);
        std::vector<qint64> latency;
        const qint64 lastUs = bench.run(list, indexOfAddr, gatewayCount, latency, 120000);
        // Slots still at -1 are devices without a downlink.
        const long got = std::count_if(latency.begin(), latency.end(), [](qint64 v) { return v >= 0; });
        // The rate uses the time of the last counted downlink, not the limit: 300 downlinks with
        // the last at 2000000 us give 150/s. No downlink at all prints 0.0.
        std::printf("%2d gateway(s): %ld/%d sent in %.3f s = %.1f downlinks/s; hand-over to PULL_RESP p50 %.1f ms, "
                    "p99 %.1f ms\n",
                    gatewayCount, got, int(list.size()), double(lastUs) / 1e6,
                    lastUs > 0 ? double(got) * 1e6 / double(lastUs) : 0.0, double(percentile(latency, 0.5)) / 1000.0,
                    double(percentile(latency, 0.99)) / 1000.0);
        std::fflush(stdout);
        spin(3000);  // the sessions end (1.45 s after their status)
    }

    std::vector<qint64> single;
    // A new device each turn, through the first gateway and with nothing else queued, so this is
    // the latency without waiting behind others. Turns without an answer are left out and show in
    // the final count.
    for (int i = 0; i < idle; ++i) {
        QHash<uint32_t, int> indexOfAddr;
        const QStringList euis = bench.addDevices(1, 1, indexOfAddr);
        const QList<SDbFullPacketInfo> list = bench.records(euis);
        std::vector<qint64> latency;
        bench.run(list, indexOfAddr, 1, latency, 10000);
        if (latency.front() >= 0)
            single.push_back(latency.front());
        spin(50);
    }
    std::printf("idle server, one device: hand-over to PULL_RESP p50 %.2f ms, p99 %.2f ms (%zu of %d)\n",
                double(percentile(single, 0.5)) / 1000.0, double(percentile(single, 0.99)) / 1000.0, single.size(),
                idle);

    bench.db.close();
    // Qt wants no QSqlDatabase object left on a connection when it is removed, so the copy in
    // bench is replaced first.
    bench.db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    bench.gateways.clear();
    controller->detach();
    delete controller;
    // Leaves the temporary directory before its object goes out of scope and deletes it.
    QDir::setCurrent(startDir);
    return 0;
}

#include "bench_class_c.moc"
