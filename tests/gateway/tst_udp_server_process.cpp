// The UDP server of the running zelo-server (child process) seen from simulated gateways: the
// bind lines, acknowledgements, plug-and-play, a flood of garbage, and the stop with live
// gateways.
#include "db/db_test_support.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"

#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QtTest>

using ZTEST::CGatewaySimulator;
using ZTEST::CServerProcess;

namespace {

const QByteArray euiG1 = "AA555A0000000001";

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
    QVariant result;
    QSqlDatabase db;
    if (backend.type.isEmpty()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QUuid::createUuid().toString());
        db.setDatabaseName(server.filePath(QStringLiteral("server.db")));
        db.open();
    } else {
        db = ZTEST::openDirect(backend.srv, backend.dbName);
    }
    if (db.isOpen()) {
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

bool registerGateway(const CServerProcess &server, const QByteArray &euiHex, const SBackendDb &backend = SBackendDb())
{
    return onServerDb(server,
                      QStringLiteral("INSERT INTO bs (mac, comment, latency) VALUES ('%1', 'test', 9999)")
                          .arg(QString::fromLatin1(euiHex)),
                      backend)
        .isValid();
}

}  // namespace

class TestUdpServerProcess : public QObject
{
    Q_OBJECT

private slots:
    void opensConfiguredSocket()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port)));
        QVERIFY(server.start());
        QVERIFY(server.waitForLine(QStringLiteral("UDP socket has opened. IP[127.0.0.1:%1]").arg(port)) >= 0);
        QVERIFY(server.waitForLine(QStringLiteral("UdpServer handler is started")) >= 0);
        QVERIFY(!server.hasLine(QStringLiteral("Need to init <host/ip> settings!")));
        QCOMPARE(server.stop(), 0);
    }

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
            db.dbName = QStringLiteral("zelo_g%1").arg(QRandomGenerator::global()->generate() % 100000000);
        }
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
        auto value = [&](const char *sql) { return onServerDb(server, QString::fromLatin1(sql), db); };

        CGatewaySimulator gw(euiG1, port);
        CGatewaySimulator::SDatagram ack;
        gw.sendPullData(0x1234);
        QVERIFY(gw.waitFor(CGatewaySimulator::PullAck, 0x1234, 5000, &ack));
        QCOMPARE(ack.raw, QByteArray::fromHex("02341204"));
        QVERIFY(gw.waitFor(CGatewaySimulator::PullResp));
        QTest::qWait(30);  // a round trip the latency can measure, not a wait for the server
        gw.sendTxAck();
        QVERIFY(server.waitForLine(QStringLiteral(">> AA555A0000000001 | LATENCY ")) >= 0);
        QTRY_VERIFY(value("SELECT latency FROM bs WHERE mac='AA555A0000000001'").toInt() < 9999);
        QCOMPARE(value("SELECT active FROM bs WHERE mac='AA555A0000000001'").toInt(), 1);
        QCOMPARE(value("SELECT downport FROM bs WHERE mac='AA555A0000000001'").toInt(), int(gw.localPort()));
        QCOMPARE(value("SELECT hostaddress FROM bs WHERE mac='AA555A0000000001'").toString(), QStringLiteral("127.0.0.1"));

        // An online gateway's "stat" stores its position with its latency.
        gw.sendPushData(CGatewaySimulator::statJson(-33.9, 18.4, 5), 0x2222);
        QVERIFY(gw.waitFor(CGatewaySimulator::PushAck, 0x2222, 5000, &ack));
        QCOMPARE(ack.raw, QByteArray::fromHex("02222201"));
        QTRY_COMPARE(value("SELECT latitude FROM bs WHERE mac='AA555A0000000001'").toDouble(), -33.9);
        QCOMPARE(value("SELECT longitude FROM bs WHERE mac='AA555A0000000001'").toDouble(), 18.4);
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
            QVERIFY(server.waitForLine(QStringLiteral("invalid or unknown GwID received [0a0b0c0d0e0f1011]")) >= 0);
            QVERIFY(gw.drain(300).isEmpty());
            QCOMPARE(onServerDb(server, "SELECT COUNT(*) FROM bs").toInt(), 0);
        }
        QCOMPARE(server.stop(), 0);
    }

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
        QVERIFY(!server.hasLine(QStringLiteral("UdpServer state changed"), from));
        QVERIFY(!server.hasLine(QStringLiteral("Unsuccessfull to bind"), from));
        QCOMPARE(server.stop(), 0);
    }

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
                d.resize(random.bounded(65));
                for (char &c : d)
                    c = char(random.bounded(256));
                break;
            case 1: {  // a real header with an unknown type or a truncated body
                d = CGatewaySimulator::datagram(2, quint16(random.bounded(65536)), quint8(random.bounded(256)),
                                                QByteArray::fromHex("0102030405060708"), "{\"rxpk\":[{\"da");
                d.truncate(random.bounded(d.size() + 1));
                break;
            }
            case 2: {  // another protocol version
                quint8 version = quint8(random.bounded(256));
                if (version == 2)
                    version = 1;
                d = CGatewaySimulator::datagram(version, quint16(i), 0, registered, "{}");
                break;
            }
            default: {  // the registered gateway, cut anywhere, bodies of any shape
                static const QList<QByteArray> bodies = {"{", "[]", "null", "{\"stat\":5}", "{\"rxpk\":{}}",
                                                         "{\"rxpk\":[1,{\"data\":7}]}", "{\"txpk_ack\":[]}"};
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
        while (!acknowledged && timer.elapsed() < 30000) {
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

    void stopsWithLiveGateways()
    {
        CServerProcess server;
        const uint16_t port = CServerProcess::freeUdpPort();
        QVERIFY(server.writeSettings(udpSettings(port, {{"console/maxMsgLevel", "4"}})));
        const QList<QByteArray> euis = {"AA555A0000000011", "AA555A0000000012", "AA555A0000000013"};
        for (int run = 0; run < 10; ++run) {
            QVERIFY(server.start());
            QVERIFY2(server.waitUntilUdpOpen(), qPrintable(QString::number(run)));
            if (run == 0)
                for (const QByteArray &eui : euis)
                    QVERIFY(registerGateway(server, eui));
            QList<CGatewaySimulator *> gateways;
            for (const QByteArray &eui : euis)
                gateways.append(new CGatewaySimulator(eui, port));
            auto cleanup = qScopeGuard([&] { qDeleteAll(gateways); });
            // Every gateway has a handler thread with a probe in flight and keeps sending.
            for (CGatewaySimulator *gw : std::as_const(gateways)) {
                const uint16_t token = gw->sendPullData();
                QVERIFY(gw->waitFor(CGatewaySimulator::PullAck, token));
                QVERIFY(gw->waitFor(CGatewaySimulator::PullResp));
                gw->sendPushData(CGatewaySimulator::statJson(1, 2, 3));
            }
            QElapsedTimer timer;
            timer.start();
            QCOMPARE(server.stop(15000), 0);
            QVERIFY(timer.elapsed() < 10000);
            const int prepare = server.waitForLine(QStringLiteral("CUdpServer - prepare for stopping..."), 0);
            const int stopped = server.waitForLine(QStringLiteral("CUdpServer - stopped"), 0);
            const int poolStopped = server.waitForLine(QStringLiteral("CAllBsHandler - stopped"), 0);
            QVERIFY(prepare >= 0 && stopped > prepare && poolStopped > stopped);
        }
    }
};

QTEST_GUILESS_MAIN(TestUdpServerProcess)
#include "tst_udp_server_process.moc"
