// The UDP server of the running zelo-server (child process) seen from simulated gateways: the
// bind lines, acknowledgements, plug-and-play, a flood of garbage, a flood of spoofed gateway
// EUIs, and the stop with live gateways.
#include "db/db_test_support.h"
#include "lorawan/class_a_frames.h"
#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/progress_wait.h"
#include "support/server_process.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QtTest>

#include <algorithm>

using ZTEST::CGatewaySimulator;
using ZTEST::CServerProcess;

namespace {

// The EUI is kept as upper-case hex text, the form in which the bs.mac column is queried below.
// Where a raw eight-byte header field is needed it goes through QByteArray::fromHex().
const QByteArray euiG1 = "AA555A0000000001";

// Settings for a server on the loopback address. The extra pairs are appended after the two host
// ones, so a test states just what differs from this base.
QList<QPair<QString, QString>> udpSettings(uint16_t port, const QList<QPair<QString, QString>> &more = {})
{
    QList<QPair<QString, QString>> values{{"host/ip", "127.0.0.1"}, {"host/udpPort", QString::number(port)}};
    values += more;
    return values;
}

// The database the server under test uses: its own SQLite file, or a fresh database on the
// MariaDB or PostgreSQL test server (dropped at the end).
struct SBackendDb
{
    QString type;  // empty for the internal SQLite file
    ZTEST::SServer srv;
    QString dbName;

    // The internal SQLite case adds no pairs, so the server gets no database settings at all and
    // uses the server.db that onServerDb() opens. For the other backends the pairs name dbName,
    // the same database onServerDb() reads.
    QList<QPair<QString, QString>> settings() const
    {
        if (type.isEmpty())
            return {};
        return ZTEST::externalSettingPairs(srv, dbName);
    }
};

// Runs one statement on the server's database; the first value of the first row, "<done>"
// without rows, invalid on failure.
QVariant onServerDb(const CServerProcess &server, const QString &sql, const SBackendDb &backend = SBackendDb())
{
    // Stays invalid when the database does not open or the statement fails. registerGateway() and
    // the inserts below rely on that to tell failure from success.
    QVariant result;
    QSqlDatabase db;
    if (backend.type.isEmpty()) {
        // A fresh connection name per call, because addDatabase() with a name already in use
        // replaces the earlier connection.
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString());
        db.setDatabaseName(server.filePath(QStringLiteral("server.db")));
        db.open();
    } else {
        db = ZTEST::openDirect(backend.srv, backend.dbName);
    }
    if (db.isOpen()) {
        // The query lives inside this block so that it is gone before closeDirect() gets the
        // connection. Qt warns about and breaks queries that outlive theirs.
        QSqlQuery q(db);
        if (!q.exec(sql))
            qWarning() << sql << q.lastError().text();
        else if (q.next())
            result = q.value(0);
        else
            result = QStringLiteral("<done>");
    }
    ZTEST::closeDirect(db);
    return result;
}

// Datagrams from random gateway EUIs (PULL_DATA, every fourth a PUSH_DATA) on a few sockets of
// their own.
class CSpoofedGateways
{
public:
    // Port 0 lets the system choose a free port for each of the four sockets, so the flood comes
    // from several source ports and answers can be counted in answered().
    explicit CSpoofedGateways(uint16_t serverPort) : port(serverPort)
    {
        for (int i = 0; i < 4; ++i) {
            sockets.append(new QUdpSocket());
            sockets.last()->bind(QHostAddress::LocalHost, 0);
        }
    }
    ~CSpoofedGateways() { qDeleteAll(sockets); }

    // The counter runs on across calls, so tokens and the push/pull pattern continue where the
    // last call ended. With four sockets and a push at sent = 3, 7, 11 and so on, the pushes all
    // leave from the fourth socket. The token is the low 16 bits of the counter and wraps after
    // 65,536 datagrams.
    void send(int count)
    {
        for (int i = 0; i < count; ++i, ++sent) {
            // Left uninitialized because the loop below writes all eight bytes, lowest byte of the
            // random value first.
            QByteArray eui(8, Qt::Uninitialized);
            const quint64 value = random.generate64();
            for (int k = 0; k < 8; ++k)
                eui[k] = char(value >> (8 * k));
            const bool push = sent % 4 == 3;
            sockets.at(sent % sockets.size())
                ->writeDatagram(CGatewaySimulator::datagram(2, quint16(sent), push ? 0 : 2, eui, push ? "{}" : ""),
                                QHostAddress::LocalHost, port);
        }
    }
    // Datagrams the server sent back to them.
    int answered()
    {
        // Reads the datagrams away while counting, since a pending one would keep
        // hasPendingDatagrams() true. A second call therefore counts just what arrived since the
        // first.
        int count = 0;
        for (QUdpSocket *socket : std::as_const(sockets))
            while (socket->hasPendingDatagrams()) {
                socket->receiveDatagram();
                ++count;
            }
        return count;
    }
    int sentCount() const { return sent; }

private:
    uint16_t port;
    QList<QUdpSocket *> sockets;
    // The fixed seed gives the same sequence of EUIs in each run, so a failure can be repeated.
    QRandomGenerator random{20261215};
    int sent = 0;
};

// This text is also the beginning of refusalTotalsLine, so counting it counts the lines about
// single gateways ("received [...]") and the totals lines ("received: ") together. The line limits
// below rest on that sum.
const QString unknownGatewayLine = QStringLiteral("invalid or unknown GwID");
const QString refusalTotalsLine = QStringLiteral("invalid or unknown GwID received: ");

// Inserts straight into the server's database, so it is called once the server is up and the bs
// table exists. The latency of 9999 is a start value that a measured one must undercut. An INSERT
// returns no rows, so success shows as the valid "<done>" marker.
bool registerGateway(const CServerProcess &server, const QByteArray &euiHex, const SBackendDb &backend = SBackendDb())
{
    return onServerDb(server,
                      QStringLiteral("INSERT INTO bs (mac, comment, latency) VALUES ('%1', 'test', 9999)")
                          .arg(QString::fromLatin1(euiHex)),
                      backend)
        .isValid();
}

}  // namespace

// Each test runs its own server process: it picks a free port, writes the settings, starts the
// server, talks to it over loopback UDP and requires stop() to return 0. What the server did is
// read from three places: the datagrams it returns, its log lines and its database. Log lines and
// rows arrive later than the datagrams that cause them, so tests wait for them before checking
// that something did not happen. Where earlier output would disturb a check, the line count is
// noted first and passed on as "from".
class TestUdpServerProcess : public QObject
{
    Q_OBJECT

private slots:
    void opensConfiguredSocket()
    {
        CServerProcess server;
        // Chosen before the start because the port has to be in the settings the server reads, and
        // the test needs the same number for the expected line.
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port)));
        QVERIFY(server.start());
        QVERIFY(server.waitForLine(QStringLiteral("UDP socket has opened. IP[127.0.0.1:%1]").arg(port)) >= 0);
        QVERIFY(server.waitForLine(QStringLiteral("UdpServer handler is started")) >= 0);
        // Checked after both waits, when the server has passed the point at which it would have
        // complained about its address.
        QVERIFY(!server.hasLine(QStringLiteral("Need to init <host/ip> settings!")));
        QCOMPARE(server.stop(), 0);
    }

    // Leaves host/ip out and gives just the port. The server must name the missing setting, still
    // start its UDP handler and stop normally.
    void missingAddressReported()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings({{"host/udpPort", QString::number(port)}}));
        QVERIFY(server.start());
        QVERIFY(server.waitForLine(QStringLiteral("Need to init <host/ip> settings!")) >= 0);
        QVERIFY(server.waitForLine(QStringLiteral("UdpServer handler is started")) >= 0);
        QCOMPARE(server.stop(), 0);
    }

    void registeredGatewayServed_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("internal sqlite") << QString();
        QTest::newRow("mariadb") << QStringLiteral("MYSQL");
        QTest::newRow("postgresql") << QStringLiteral("POSTGRESQL");
    }

    void registeredGatewayServed()
    {
        QFETCH(QString, backend);
        SBackendDb db;
        db.type = backend;
        if (!backend.isEmpty()) {
            db.srv = ZTEST::server(backend);
            ZTEST_REQUIRE_SERVER(db.srv);
            // The random suffix, below 100,000,000, keeps runs on a shared database server out of
            // each other's database.
            db.dbName = QStringLiteral("zelo_g%1").arg(QRandomGenerator::global()->generate() % 100000000);
        }
        // Declared before the server object, so on leaving the test, also through a failed
        // QVERIFY, the server is destroyed first and its database dropped after it. The SQLite row
        // leaves db.srv at its default and relies on available() to skip the drop.
        auto dropDatabase = qScopeGuard([&] {
            if (db.srv.available())
                ZTEST::dropDatabases(db.srv, {db.dbName});
        });
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port, db.settings())));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        QVERIFY(registerGateway(server, euiG1, db));
        // Opens and closes a connection for each read, so a retried check sees what the server has
        // written in the meantime.
        auto value = [&](const char *sql) { return onServerDb(server, QString::fromLatin1(sql), db); };

        CGatewaySimulator gw(euiG1, port);
        CGatewaySimulator::SDatagram ack;
        gw.sendPullData(0x1234);
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, 0x1234, 5000, &ack));
        // Protocol version 2, the token with its low byte first (0x1234 becomes 34 12), then 04
        // for PULL_ACK.
        QCOMPARE(ack.raw, QByteArray::fromHex("02341204"));
        // Besides the acknowledgement the server sends a PULL_RESP of its own to a gateway that
        // has just pulled. The TX_ACK below closes that round trip, and the LATENCY line follows
        // from it.
        QVERIFY(gw.waitFor(CGatewaySimulator::PullResp));
        QTest::qWait(30);  // a round trip the latency can measure, not a wait for the server
        gw.sendTxAck();
        QVERIFY(server.waitForLine(QStringLiteral(">> AA555A0000000001 | LATENCY ")) >= 0);
        // Retried because the row may be written after the log line. 9999 is the value
        // registerGateway() put in.
        QTRY_VERIFY(value("SELECT latency FROM bs WHERE mac='AA555A0000000001'").toInt() < 9999);
        QCOMPARE(value("SELECT active FROM bs WHERE mac='AA555A0000000001'").toInt(), 1);
        // The downlink port must be the one the PULL_DATA came from, as that is where later
        // PULL_RESP datagrams have to go.
        QCOMPARE(value("SELECT downport FROM bs WHERE mac='AA555A0000000001'").toInt(), int(gw.localPort()));
        QCOMPARE(value("SELECT hostaddress FROM bs WHERE mac='AA555A0000000001'").toString(), QStringLiteral("127.0.0.1"));

        // An online gateway's "stat" stores its position with its latency.
        gw.sendPushData(CGatewaySimulator::statJson(-33.9, 18.4, 5), 0x2222);
        QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, 0x2222, 5000, &ack));
        QCOMPARE(ack.raw, QByteArray::fromHex("02222201"));
        // Latitude is retried until it arrives. Longitude is then read once, since both must be
        // stored together.
        QTRY_COMPARE(value("SELECT latitude FROM bs WHERE mac='AA555A0000000001'").toDouble(), -33.9);
        QCOMPARE(value("SELECT longitude FROM bs WHERE mac='AA555A0000000001'").toDouble(), 18.4);
        // The same token as the "stat" above, with another body. The server must take it for a
        // repetition by its token, log it, and send no second PUSH_ACK, which the empty drain
        // confirms.
        gw.sendPushData("{}", 0x2222);
        QVERIFY(server.waitForLine(QStringLiteral("Repetition packet from GW [aa555a0000000001]")) >= 0);
        QVERIFY(gw.drain(200).isEmpty());
        QVERIFY(!server.hasLine(QStringLiteral("Invalid SQL request")));
        QCOMPARE(server.stop(), 0);
    }

    void unknownAndPlugAndPlayGateways_data()
    {
        QTest::addColumn<bool>("plugAndPlay");
        QTest::newRow("plug-and-play off") << false;
        QTest::newRow("plug-and-play on") << true;
    }

    // Sends one PUSH_DATA from an EUI that is not in the database. With plug-and-play on, this
    // first datagram is already acknowledged and the gateway gets a row. With it off, the gateway
    // gets no answer and no row, just a log line.
    void unknownAndPlugAndPlayGateways()
    {
        QFETCH(bool, plugAndPlay);
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port, {{"lora/usePnPGateway", plugAndPlay ? "1" : "0"}})));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        CGatewaySimulator gw("0A0B0C0D0E0F1011", port);
        const uint16_t token = gw.sendPushData("{}");
        if (plugAndPlay) {
            QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, token));
            QVERIFY(server.waitForLine(QStringLiteral("New Plug_and_Play gateway [0A0B0C0D0E0F1011] has been registered")) >= 0);
            QCOMPARE(onServerDb(server, "SELECT comment FROM bs WHERE mac='0A0B0C0D0E0F1011'").toString(),
                     QStringLiteral("PnP_GW_0A0B0C0D0E0F1011"));
        } else {
            // Waiting for the refusal first means the datagram has been handled, so the silence
            // checked next is the server's decision and not a delay. This line prints the EUI in
            // lower case, the registration line in upper case.
            QVERIFY(server.waitForLine(QStringLiteral("invalid or unknown GwID received [0a0b0c0d0e0f1011]")) >= 0);
            QVERIFY(gw.drain(300).isEmpty());
            QCOMPARE(onServerDb(server, "SELECT COUNT(*) FROM bs").toInt(), 0);
        }
        QCOMPARE(server.stop(), 0);
    }

    // A flood of datagrams from random gateway EUIs: refused in a few lines per interval, while a
    // registered gateway is acknowledged at once and its confirmed uplinks are stored and answered
    // in RX1.
    void spoofedGatewayFlood()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(
            udpSettings(port, {{"console/maxMsgLevel", "4"}, {"lora/unknownGatewayReportMs", "1000"}})));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        // Inserted directly as already active and with a plausible latency, not through
        // registerGateway().
        QVERIFY(onServerDb(server, QStringLiteral("INSERT INTO bs (mac, active, latency) VALUES ('%1', 1, 100)")
                                       .arg(QString::fromLatin1(euiG1)))
                    .isValid());
        const ZTEST::SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                                QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
        // One uplink every 250 ms puts the twelfth at 2,750 ms, just inside the 3,000 ms flood.
        constexpr int devices = 12;
        constexpr uint32_t firstAddress = 0x26012000;
        // Device d gets d as the last two hex digits of its EUI and firstAddress + d as its
        // address, so d = 11 is 000000000000000b at 0x2601200B. All share one key pair. The first
        // receive delay of 1 is the second added to the expected tmst further down.
        for (int d = 0; d < devices; ++d)
            QVERIFY(onServerDb(server, QStringLiteral("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, "
                                                      "class, rxwinnum, fcntup, fcntdown, rx1delay, rx2delay, rx2dr, "
                                                      "rx2freq, lastpower) VALUES ('00000000000000%1', %2, x'%3', "
                                                      "x'%4', 1, 1, 0, 0, 1, 2, 0, 869525000, 255)")
                                           .arg(d, 2, 16, QLatin1Char('0'))
                                           .arg(firstAddress + uint32_t(d))
                                           .arg(QString::fromLatin1(keys.nwk.toHex()))
                                           .arg(QString::fromLatin1(keys.app.toHex())))
                        .isValid());
        CGatewaySimulator gw(euiG1, port);
        QVERIFY(ZTEST::bringOnline(gw, server));
        // Taken after the gateway is online, so that start-up lines do not count against the
        // flood's limit.
        const int from = server.lineCount();

        // 8,000 datagrams a second for 3 s; a confirmed uplink every 250 ms and a PULL_DATA
        // beside them.
        CSpoofedGateways spoofed(port);
        QHash<uint16_t, bool> acked;   // the gateway's tokens
        QHash<uint32_t, uint32_t> owed;  // device address -> uplink tmst
        QHash<uint32_t, uint32_t> answeredRx1;
        // Reads whatever has arrived without waiting, ticks off acknowledged tokens, and notes for
        // each downlink the device and the send time. It is the one place that reads the gateway's
        // socket during the flood.
        const auto takeAnswers = [&] {
            for (const CGatewaySimulator::SDatagram &d : gw.drain(0)) {
                if (d.type == CGatewaySimulator::PushAck || d.type == CGatewaySimulator::PullAck) {
                    acked[d.token] = true;
                } else if (d.type == CGatewaySimulator::PullResp) {
                    const ZTEST::STxpk txpk = ZTEST::txpkOf(d);
                    // A header byte and a four-byte address are the least a device downlink holds.
                    // Shorter payloads are skipped, as the address could not be read from them.
                    if (txpk.phy.size() < 5)
                        continue;
                    const auto *b = reinterpret_cast<const uint8_t *>(txpk.phy.constData());
                    // LoRaWAN sends the device address low byte first: 03 20 01 26 gives
                    // 0x26012003. The cast on the top byte avoids shifting into the sign bit of an
                    // int.
                    const uint32_t addr = b[1] | b[2] << 8 | b[3] << 16 | uint32_t(b[4]) << 24;
                    answeredRx1[addr] = uint32_t(txpk.txpk.value("tmst").toVariant().toULongLong());
                    // Confirms the transmission as a real gateway would.
                    ZTEST::txAck(gw, txpk.token);
                }
            }
        };
        QElapsedTimer clock;
        clock.start();
        int uplinks = 0;
        while (clock.elapsed() < 3000) {
            // Sends what is missing to reach 8 datagrams per elapsed millisecond: at 100 ms the
            // target is 800, so with 750 sent it adds 50. A late turn of the loop is thus caught
            // up, and qMax keeps a count that is ahead from going negative.
            spoofed.send(qMax<qint64>(0, clock.elapsed() * 8 - spoofed.sentCount()));
            if (uplinks < devices && clock.elapsed() >= uplinks * 250) {
                const uint32_t addr = firstAddress + uint32_t(uplinks);
                // The gateway's clock in microseconds, in step with the 250 ms pace. Uplink 3 gets
                // 5,750,000, so its RX1 answer is due at 6,750,000.
                const uint32_t tmst = 5000000 + uint32_t(uplinks) * 250000;
                // 0x80 is the LoRaWAN header byte of a confirmed data uplink, so the server owes
                // each of these a downlink.
                const QByteArray phy = ZTEST::dataUplink(0x80, addr, 0x00, 1, 1, QByteArray("flood"), keys);
                // Marked false after sending. This cannot overwrite an acknowledgement, because
                // answers are read in takeAnswers() further down the loop.
                acked.insert(gw.sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(phy, 5.0, tmst)})),
                             false);
                acked.insert(gw.sendPullData(), false);
                owed.insert(addr, tmst);
                ++uplinks;
            }
            takeAnswers();
            QTest::qWait(1);
        }
        // Taken before settling, so the line limit below is based on the flood's own length.
        const qint64 floodMs = clock.elapsed();
        QElapsedTimer settle;
        settle.start();
        // The last uplinks are sent shortly before the flood ends, so their answers may still be
        // on the way. The wait ends as soon as all have come, or after 5 s.
        while (answeredRx1.size() < owed.size() && settle.elapsed() < 5000) {
            takeAnswers();
            QTest::qWait(10);
        }
        // At the full pace 24,000 would be sent. This guards against a slow machine passing the
        // test without a real flood.
        QVERIFY(spoofed.sentCount() > 20000);
        QCOMPARE(spoofed.answered(), 0);
        QCOMPARE(uplinks, devices);
        for (auto it = acked.cbegin(); it != acked.cend(); ++it)
            QVERIFY2(it.value(), qPrintable(QStringLiteral("token %1 not acknowledged").arg(it.key())));
        // RX1 opens one second after the uplink, 1,000,000 on the gateway's clock. A device
        // without an answer reads as 0 here and fails the comparison.
        for (auto it = owed.cbegin(); it != owed.cend(); ++it)
            QCOMPARE(answeredRx1.value(it.key()), it.value() + 1000000);
        // Stored behind the flood's refusals: waited for while the rows come.
        const auto stored = [&] { return onServerDb(server, "SELECT COUNT(*) FROM rawdata WHERE direction=0").toInt(); };
        const ZTEST::SProgressOutcome storing = ZTEST::waitWhileProgressing(
            [&] { return stored() >= devices; }, [&] { return QString::number(stored()); }, {30000, 300000, 200});
        QVERIFY2(storing.done, qPrintable(storing.verdict()));
        // The wait accepted twelve or more. Exactly twelve rows from twelve different devices
        // means that no uplink was lost and none stored twice.
        QCOMPARE(stored(), devices);
        QCOMPARE(onServerDb(server, "SELECT COUNT(DISTINCT deveui) FROM rawdata WHERE direction=0").toInt(), devices);

        // A few lines told at once and one with the totals per interval, however many datagrams.
        QVERIFY(server.waitForLine(refusalTotalsLine, 3000, from) >= 0);
        const int lines = server.countLines(unknownGatewayLine, from);
        // Ten lines for each second, with four seconds of slack: a 3,000 ms flood may cause 70
        // lines, against some 24,000 datagrams.
        QVERIFY2(lines <= 10 * int(floodMs / 1000 + 4), qPrintable(QString::number(lines)));
        // Just the gateway inserted above: no spoofed EUI has found its way into the table.
        QCOMPARE(onServerDb(server, "SELECT COUNT(*) FROM bs").toInt(), 1);
        QCOMPARE(server.stop(), 0);
    }

    // Plug-and-play under a flood of new EUIs: gateways are registered at a bounded rate, and a
    // new gateway that keeps sending is registered once its turn comes.
    void plugAndPlayFloodRegistersAtBoundedRate()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port, {{"console/maxMsgLevel", "4"},
                                                        {"lora/usePnPGateway", "1"},
                                                        {"lora/unknownGatewayReportMs", "1000"},
                                                        {"lora/unknownGatewayMemoryMs", "1000"},
                                                        {"lora/pnpGatewayIntervalMs", "500"}})));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        CSpoofedGateways spoofed(port);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1000) {
            // Half a datagram per millisecond, about 500 in the second this lasts. The check below
            // accepts 400.
            spoofed.send(qMax<qint64>(0, clock.elapsed() / 2 - spoofed.sentCount()));
            QTest::qWait(5);
        }
        const int flood = spoofed.sentCount();
        QVERIFY(flood >= 400);
        CGatewaySimulator gw("AA555A00000000F1", port);
        bool acknowledged = false;
        // Sends a new PULL_DATA every 250 ms until one is acknowledged. While its turn has not
        // come the gateway is refused, so a single datagram would not do. The 20 s run from the
        // start of the flood.
        while (!acknowledged && clock.elapsed() < 20000)
            acknowledged = gw.waitFor(CGatewaySimulator::PullAck, gw.sendPullData(), 250);
        QVERIFY(acknowledged);
        const qint64 elapsed = clock.elapsed();
        // Longer than one 500 ms registration interval, so a registration already under way can
        // reach the database before the count.
        QTest::qWait(600);
        const int registered = onServerDb(server, "SELECT COUNT(*) FROM bs").toInt();
        // At least this gateway and one from the flood. At most one per 500 ms plus three: 2,300
        // ms allows 4 + 3 = 7. The slack also covers the pause above, which is not part of
        // elapsed.
        QVERIFY2(registered >= 2 && registered <= int(elapsed / 500) + 3,
                 qPrintable(QStringLiteral("%1 gateways registered in %2 ms").arg(registered).arg(elapsed)));
        QCOMPARE(onServerDb(server, "SELECT comment FROM bs WHERE mac='AA555A00000000F1'").toString(),
                 QStringLiteral("PnP_GW_AA555A00000000F1"));
        QVERIFY(server.countLines(unknownGatewayLine) <= 10 * int(elapsed / 1000 + 3));
        QCOMPARE(server.stop(), 0);
    }

    // Plug-and-play under a flood of new EUIs registers no more gateways than its limit, whatever
    // its rate; the others are refused under a cause of their own.
    void plugAndPlayFloodStopsAtLimit()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        // An interval of 0 takes the rate limit away, so the limit of 5 gateways is what has to
        // stop the registrations.
        QVERIFY(server.writeSettings(udpSettings(port, {{"console/maxMsgLevel", "4"},
                                                        {"lora/usePnPGateway", "1"},
                                                        {"lora/unknownGatewayReportMs", "1000"},
                                                        {"lora/unknownGatewayMemoryMs", "1000"},
                                                        {"lora/pnpGatewayIntervalMs", "0"},
                                                        {"lora/pnpGatewayLimit", "5"}})));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        CSpoofedGateways spoofed(port);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 2000) {
            spoofed.send(qMax<qint64>(0, clock.elapsed() - spoofed.sentCount()));
            QTest::qWait(5);
        }
        QVERIFY(spoofed.sentCount() >= 1500);
        // The 5 in the pattern has to match pnpGatewayLimit above.
        const QRegularExpression totals(
            QStringLiteral("(\\d+) beyond the plug-and-play limit of 5 gateways"));
        // True once a totals line reports a count above zero for this cause. A line that does not
        // match captures an empty text, which converts to 0 and is passed over.
        const auto refusedBeyondLimit = [&] {
            const QStringList lines = server.lines();
            return std::any_of(lines.cbegin(), lines.cend(),
                               [&](const QString &l) { return totals.match(l).captured(1).toInt() > 0; });
        };
        // Refusals beyond the limit count a registration still on its way: its row and its line
        // (written when the answer reaches the UDP thread, behind the flood still in the socket)
        // may come after them. Waited for while the server writes.
        const QString pnpLine = QStringLiteral("New Plug_and_Play gateway");
        const ZTEST::SProgressOutcome limitReached = ZTEST::waitWhileProgressing(
            [&] {
                // The log is checked first, so the database is not opened until the refusals and
                // five registration lines are there.
                return refusedBeyondLimit() && server.countLines(pnpLine) >= 5 &&
                       onServerDb(server, "SELECT COUNT(*) FROM bs").toInt() >= 5;
            },
            [&] { return QString::number(server.lineCount()); }, {30000, 300000, 200});
        QVERIFY2(limitReached.done, qPrintable(limitReached.verdict()));
        // Nothing more comes later (no line marks it: a pause).
        QTest::qWait(500);
        // The wait accepted five or more. After the pause, rows and registration lines must both
        // be exactly five, so the limit was not overrun by registrations still in progress when it
        // was reached.
        QCOMPARE(onServerDb(server, "SELECT COUNT(*) FROM bs").toInt(), 5);
        QCOMPARE(server.countLines(pnpLine), 5);
        QCOMPARE(server.stop(), 0);
    }

    // A flood the UDP thread cannot outpace (each PUSH_DATA holds it 5 ms) does not hold its
    // timers and queued work for as long as it lasts: the refusals' summary line, written by the
    // thread's timer each second, comes while the flood goes on.
    void timersRunBesideFloodThreadCannotOutpace()
    {
        CServerProcess server;
        // Together with the environment variable this has to come before start(), because a
        // process gets its program and environment when it is launched.
        server.useTestServer();
        server.setEnvironmentValue(QStringLiteral("ZELO_TEST_UDP_PUSH_HOLD_MS"), QStringLiteral("5"));
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port, {{"console/maxMsgLevel", "4"},
                                                        {"lora/unknownGatewayReportMs", "1000"}})));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        const int from = server.lineCount();
        CSpoofedGateways spoofed(port);
        QElapsedTimer clock;
        clock.start();
        // 4,000 a second, every fourth a PUSH_DATA: five times what the thread can read.
        while (server.countLines(refusalTotalsLine, from) < 2 && clock.elapsed() < 30000) {
            spoofed.send(qMax<qint64>(0, clock.elapsed() * 4 - spoofed.sentCount()));
            QTest::qWait(5);
        }
        const qint64 floodMs = clock.elapsed();
        QVERIFY2(server.countLines(refusalTotalsLine, from) >= 2,
                 qPrintable(QStringLiteral("%1 datagrams in %2 ms").arg(spoofed.sentCount()).arg(floodMs)));
        // At least half the intended pace: a flood of 2,000 ms must have sent more than 4,000 of
        // its 8,000 datagrams. Otherwise the thread might have kept up, and the test would show
        // nothing.
        QVERIFY2(spoofed.sentCount() > 4 * floodMs / 2, qPrintable(QString::number(spoofed.sentCount())));
        QCOMPARE(spoofed.answered(), 0);
        QCOMPARE(server.stop(), 0);
    }

    // Answers sent to a closed port can come back as an ICMP error, which a UDP socket may report
    // on a later call. The server must neither change its socket's state nor bind again because of
    // it, and must go on serving the other gateway.
    void closedGatewayPortLeavesOthersServed()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port)));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        QVERIFY(registerGateway(server, euiG1));
        QVERIFY(registerGateway(server, "AA555A0000000002"));
        const int from = server.lineCount();
        // The second gateway vanishes at once: its PULL_ACK and probe meet a closed port.
        for (int i = 0; i < 5; ++i) {
            // Destroyed at the end of each pass, which closes its port right after the pull. Five
            // passes give the answers several chances to meet a closed port.
            CGatewaySimulator gone("AA555A0000000002", port);
            gone.sendPullData();
        }
        // The server has taken the pulls (and answered them into the closed ports) once it marks
        // the gateway online.
        QTRY_COMPARE_WITH_TIMEOUT(onServerDb(server, "SELECT active FROM bs WHERE mac='AA555A0000000002'").toInt(), 1,
                                  10000);
        CGatewaySimulator gw(euiG1, port);
        for (int i = 0; i < 3; ++i) {
            const uint16_t token = gw.sendPushData("{}");
            QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, token));
        }
        // Searched from the line noted before the pulls, so the state changes and binding of the
        // start do not count.
        QVERIFY(!server.hasLine(QStringLiteral("UdpServer state changed"), from));
        QVERIFY(!server.hasLine(QStringLiteral("Unsuccessfull to bind"), from));
        QCOMPARE(server.stop(), 0);
    }

    // Sends 10,000 malformed datagrams in four kinds by turns, then requires the server to be
    // running, to acknowledge a registered gateway, and to have logged three kinds of refusal.
    void garbageNeitherCrashesNorStalls()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port, {{"console/maxMsgLevel", "4"}})));
        QVERIFY(server.start());
        QVERIFY(server.waitUntilUdpOpen());
        QVERIFY(registerGateway(server, euiG1));
        const int from = server.lineCount();

        QRandomGenerator random(20261213);
        QList<QUdpSocket *> senders;
        for (int i = 0; i < 8; ++i) {
            senders.append(new QUdpSocket());
            QVERIFY(senders.last()->bind(QHostAddress::LocalHost, 0));
        }
        auto cleanup = qScopeGuard([&] { qDeleteAll(senders); });
        const QByteArray registered = QByteArray::fromHex(euiG1);
        for (int i = 0; i < 10000; ++i) {
            QByteArray d;
            switch (i % 4) {
            case 0:  // pure noise, 0 to 64 bytes
                // The upper bound is exclusive, so 65 gives lengths of 0 to 64.
                d.resize(random.bounded(65));
                for (char &c : d)
                    c = char(random.bounded(256));
                break;
            case 1: {  // a real header with an unknown type or a truncated body
                // This EUI is not registered. A datagram that keeps its whole header after the cut
                // can lead to the "unknown GwID" line expected at the end.
                d = CGatewaySimulator::datagram(2, quint16(random.bounded(65536)), quint8(random.bounded(256)),
                                                QByteArray::fromHex("0102030405060708"), "{\"rxpk\":[{\"da");
                d.truncate(random.bounded(d.size() + 1));
                break;
            }
            case 2: {  // another protocol version
                quint8 version = quint8(random.bounded(256));
                // Version 2 is the valid one and is swapped for 1, so that all datagrams of this
                // kind carry a wrong version.
                if (version == 2)
                    version = 1;
                d = CGatewaySimulator::datagram(version, quint16(i), 0, registered, "{}");
                break;
            }
            default: {  // the registered gateway, cut anywhere, bodies of any shape
                static const QList<QByteArray> bodies = {"{", "[]", "null", "{\"stat\":5}", "{\"rxpk\":{}}",
                                                         "{\"rxpk\":[1,{\"data\":7}]}", "{\"txpk_ack\":[]}"};
                // Tokens run from 30003 to 39999, apart from the 1 to 20000 used for the final
                // pulls, so that a pull is not mistaken for a repetition of one of these.
                d = CGatewaySimulator::datagram(2, quint16(30000 + i), quint8(random.bounded(6)), registered,
                                                bodies.at(random.bounded(bodies.size())));
                d.truncate(random.bounded(d.size() + 1));
                break;
            }
            }
            senders.at(i % senders.size())->writeDatagram(d, QHostAddress::LocalHost, port);
            if (i % 200 == 199)
                QTest::qWait(5);  // a burst of 200, then the next: the sockets' buffers stay within bounds
        }

        // Still serving: a registered gateway is acknowledged.
        CGatewaySimulator gw(euiG1, port);
        QElapsedTimer timer;
        timer.start();
        bool acknowledged = false;
        // The first pulls may be lost or wait behind the garbage still queued, so the gateway
        // tries again each second for up to 30 s.
        while (!acknowledged && timer.elapsed() < 30000) {
            // Taken from the clock, so each try has a new token between 1 and 20000 and its
            // acknowledgement can be told from an earlier one's.
            const uint16_t token = gw.sendPullData(quint16(1 + timer.elapsed() % 20000));
            acknowledged = gw.waitFor(CGatewaySimulator::PullAck, token, 1000);
        }
        QVERIFY(acknowledged);
        QVERIFY(server.isRunning());
        QVERIFY(server.waitForLine(QStringLiteral("unsuccess parsing datagramm. Err [Invalid header size]"), 5000, from) >= 0);
        QVERIFY(server.waitForLine(QStringLiteral("Skip gateway msg, invalid protocol version:"), 5000, from) >= 0);
        QVERIFY(server.waitForLine(QStringLiteral("invalid or unknown GwID received [0102030405060708]"), 5000, from) >= 0);
        QCOMPARE(server.stop(), 0);
    }

    // Starts and stops the same server ten times with three gateways active, as a fault in the
    // order of stopping threads may show in just some runs.
    void stopsWithLiveGateways()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port, {{"console/maxMsgLevel", "4"}})));
        const QList<QByteArray> euis = {"AA555A0000000011", "AA555A0000000012", "AA555A0000000013"};
        for (int run = 0; run < 10; ++run) {
            QVERIFY(server.start());
            QVERIFY2(server.waitUntilUdpOpen(), qPrintable(QString::number(run)));
            // Registered in the first run alone; the later runs find the rows in the database kept
            // between starts.
            if (run == 0)
                for (const QByteArray &eui : euis)
                    QVERIFY(registerGateway(server, eui));
            QList<CGatewaySimulator *> gateways;
            for (const QByteArray &eui : euis)
                gateways.append(new CGatewaySimulator(eui, port));
            auto cleanup = qScopeGuard([&] { qDeleteAll(gateways); });
            // Every gateway has a handler thread with a probe in flight and keeps sending.
            for (CGatewaySimulator *gw : std::as_const(gateways)) {
                // Waiting for the PULL_RESP makes sure the probe is out. No TX_ACK is sent, so the
                // probe is still unanswered when the stop comes.
                const uint16_t token = gw->sendPullData();
                QVERIFY(gw->waitFor(CGatewaySimulator::PullAck, token));
                QVERIFY(gw->waitFor(CGatewaySimulator::PullResp));
                gw->sendPushData(CGatewaySimulator::statJson(1, 2, 3));
            }
            QElapsedTimer timer;
            timer.start();
            // The stop may take up to 15 s, but the next check fails it from 10 s on, so a stop
            // that is slow but ends normally is reported as well.
            QCOMPARE(server.stop(15000), 0);
            QVERIFY(timer.elapsed() < 10000);
            const int prepare = server.waitForLine(QStringLiteral("CUdpServer - prepare for stopping..."), 0);
            const int stopped = server.waitForLine(QStringLiteral("CUdpServer - stopped"), 0);
            const int poolStopped = server.waitForLine(QStringLiteral("CAllBsHandler - stopped"), 0);
            // The line positions give the order of the stop: the UDP server announces it, then
            // reports itself stopped, and the pool of gateway handlers follows after it.
            QVERIFY(prepare >= 0 && stopped > prepare && poolStopped > stopped);
        }
    }
};

// Runs the tests under a QCoreApplication, which gives sockets and timers their event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestUdpServerProcess)
#include "tst_udp_server_process.moc"
