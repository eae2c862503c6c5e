// Class C data handed over by the user registry, inside a started controller (real UDP datagrams
// on loopback, the internal database, frames checked with OpenSSL): the registry's "new class C
// data" and "class changed" signals open, feed and end class C sessions, and an extra downlink
// is fitted to an uplink whose receive windows are still pending.
#include "class_a_frames.h"

#include "app/app_controller.h"
#include "common/link_quality.h"
#include "db/db_test_support.h"
#include "db/requests/request_types.h"
#include "db/schema/custom_db_connection.h"
#include "gateway/gateway_pool.h"
#include "gateway/udp_server.h"
#include "lorawan/mac_db_request.h"
#include "support/gateway_helpers.h"
#include "support/gateway_simulator.h"
#include "support/server_process.h"
#include "support/sql_helpers.h"
#include "webapi/user_registry.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QtTest>

using namespace ZTEST;

namespace {

// The same two keys go into the device rows and into the frame helpers, so a downlink's MIC
// verifies when the server signed it with what the row holds. The devices share the keys and
// differ by EUI and address.
const SKeys keys{QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                 QByteArray::fromHex("000102030405060708090A0B0C0D0E0F")};
// Kept as hex text because the bs row and the quality sample take it as text, while the simulator
// takes the bytes decoded from it. The three must name one gateway.
const QByteArray gwHex = "AA555A00000000D1";
// Has no row in bs and no simulator. A queued item bound to it finds no gateway, which keeps its
// session making attempts.
const QString absentGateway = QStringLiteral("AA555A00000000DF");

// Receives the class C records of the database (the answer the user API relays).
class CClassCData : public QObject
{
    Q_OBJECT
public:
    QList<SDbFullPacketInfo> records;
    // Tells an empty answer from no answer yet: records is empty in both cases, so the waiting
    // code tests this flag.
    bool answered = false;

public slots:
    // The slot is found by its name, which classCRecords passes as the text "classCData", so
    // renaming it here alone still compiles but the answer no longer arrives. The second argument
    // is not used.
    void classCData(QList<SDbFullPacketInfo> list, QVariantList)
    {
        records = list;
        answered = true;
    }
};

}  // namespace

class TestClassCRegistry : public QObject
{
    Q_OBJECT

private:
    // The process runs inside this directory, so the relative names settings.conf and server.db
    // resolve here. It is deleted with the test object, after cleanupTestCase has moved the
    // current directory back.
    QTemporaryDir workDir;
    QString startDir;
    uint16_t port = 0;
    CAppController *controller = nullptr;
    CLineCollector *collector = nullptr;
    // A second connection to the controller's own database file. Tests add devices and queue rows
    // through it and read back what the controller stored.
    QSqlDatabase direct;
    std::unique_ptr<CGatewaySimulator> gw;
    // Incremented before use, so the first device gets 0x260D0001. Device rows stay in the
    // database between tests, and a fresh address keeps a frame from matching an earlier device.
    uint32_t nextAddr = 0x260D0000;

    bool exec(const QString &sql, const QVariantList &bind = {}) { return sqlExec(direct, sql, bind); }
    QVariant scalar(const QString &sql, const QVariantList &bind = {}) { return sqlValue(direct, sql, bind); }

    // The value 3 in the class column makes the device class C. fcntDown is the last counter used,
    // so 5 makes the next downlink carry 6. RX2 opens one second after RX1: a delay of 3 gives 3 s
    // and 4 s. The RX2 columns are what the tests later see as 869.525 MHz and SF12BW125.
    bool addClassC(const QString &eui, uint32_t addr, uint32_t fcntDown, int rx1Delay, int useQueue)
    {
        return exec("INSERT INTO devices (deveui, devaddrabp, nwkskeyabp, appskeyabp, class, rxwinnum, fcntup, fcntdown, "
                    "rx1delay, rx2delay, rx2dr, rx2freq, lastpower, lastactivatside, usedownqueue, reactiontime) "
                    "VALUES (?, ?, ?, ?, 3, 1, 0, ?, ?, ?, 0, 869525000, 255, 0, ?, 0)",
                    {eui, addr, keys.nwk, keys.app, fcntDown, rx1Delay, rx1Delay + 1, useQueue});
    }

    // The payload is stored as hex text, not as a blob. The ack column is fixed at 0, so these
    // rows ask for no confirmation from the device.
    bool addQueued(const QString &eui, const QByteArray &data, int port_, qint64 timeRx,
                   const QString &gateway = QStringLiteral(""))
    {
        return exec("INSERT INTO queuetransmit (deveui, timerx, data, port, ack, gatewayid) VALUES (?, ?, ?, ?, 0, ?)",
                    {eui, timeRx, QString::fromLatin1(data.toHex()), port_, gateway});
    }

    // The gateway heard the device well: a statistic sample, as an uplink leaves it.
    void heardBy(const QString &eui)
    {
        SDeviceGwQualityInfo sample;
        sample.devEui = eui;
        sample.gatewayId = QString::fromLatin1(gwHex);
        sample.snr = 7.0;
        sample.pnum = 1;
        QMetaObject::invokeMethod(CAllBsHandler::getInstance(), "newStatisticPacketSlot", Qt::QueuedConnection,
                                  Q_ARG(SDeviceGwQualityInfo, sample));
        // An empty call posted to the same object after the sample: events for one receiver run in
        // posting order, so when this returns the sample has been handled. It blocks the caller
        // and would deadlock if run on the handler's own thread.
        QMetaObject::invokeMethod(CAllBsHandler::getInstance(), []() {}, Qt::BlockingQueuedConnection);
    }

    // The device's class C records as the database gives them to the user API; false when the
    // database did not answer in time.
    bool classCRecords(const QString &eui, QList<SDbFullPacketInfo> *records)
    {
        CClassCData receiver;
        // The receiver has to live until the answer arrives, so the function waits below instead
        // of returning after the request.
        if (!LR::sendDbRequest(DB_UNI::DbReq_getClassCDeviceTxData, {QStringList{eui}}, &receiver, "classCData"))
            return false;
        // The wait runs the event loop, without which a queued answer could not reach the
        // receiver. On a timeout the caller's list is left untouched.
        if (!QTest::qWaitFor([&receiver] { return receiver.answered; }, 5000))
            return false;
        *records = receiver.records;
        return true;
    }

    // The namespace must be written out: inside the class the plain name finds this member and
    // hides the helper of the same name.
    STxpk pullResp(int timeoutMs) { return ZTEST::pullResp(*gw, timeoutMs); }
    void txAck(uint16_t token) { ZTEST::txAck(*gw, token); }

    // Takes no starting position, unlike the server process's method of the same name, so the text
    // should hold something particular to the test, such as its EUI.
    bool waitForLine(const QString &part, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return collector->has(part); }, timeoutMs);
    }

    // Direction 1 marks downlinks in rawdata and 0 marks uplinks. A row appears once the outcome
    // of a downlink is known, so tests poll this after sending the TX_ACK.
    int downlinks(const QString &eui)
    {
        return scalar("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=1", {eui}).toInt();
    }

    int queued(const QString &eui)
    {
        return scalar("SELECT COUNT(*) FROM queuetransmit WHERE deveui=?", {eui}).toInt();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(workDir.isValid());
        startDir = QDir::currentPath();
        // Must come before the settings file is written and the controller is made, since both
        // settings.conf and server.db are relative names.
        QDir::setCurrent(workDir.path());
        port = CServerProcess::freeUdpPort();
        QFile f(QStringLiteral("settings.conf"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("[console]\nmaxMsgLevel=20\nmaxLogMsgLevel=0\n[host]\nip=127.0.0.1\nudpPort=%1\n")
                    .arg(port)
                    .toUtf8());
        f.close();
        CCustomDbConnection::resetSchemaChecked();
        controller = new CAppController(nullptr);
        QCOMPARE(controller->attach(), 0);
        // UDP does not resend, so a datagram sent before the socket is bound would be lost and the
        // probe exchange below would not start.
        QVERIFY(waitUntilBound(CUdpServer::getInstance()));
        QVERIFY(CAllUserHandler::getInstance());
        collector = new CLineCollector();
        collector->attach();
        // A named connection, so that it does not take the place of the default connection in this
        // process.
        direct = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("class_c_direct"));
        direct.setDatabaseName(QStringLiteral("server.db"));
        // The controller writes to the same file. With this option SQLite waits up to 10 s for a
        // lock to clear before it reports the database as busy.
        direct.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        QVERIFY(direct.open());
        QVERIFY(exec("INSERT INTO bs (mac, comment, latency, downlinkchannel, maxpower) VALUES (?, 'test', 100, 0, 14)",
                     {QString::fromLatin1(gwHex)}));

        gw = std::make_unique<CGatewaySimulator>(QByteArray::fromHex(gwHex), port);
        QVERIFY(answerProbe(*gw));
        // The latency line shows that the controller has processed the probe's answer. Tests start
        // after it, because an immediate downlink needs a gateway that is ready.
        QVERIFY(waitForLine(QStringLiteral(">> %1 | LATENCY ").arg(gw->euiText()), 5000));
    }

    void cleanupTestCase()
    {
        gw.reset();
        direct.close();
        // Drops the last handle to the connection. Qt warns that the connection is still in use if
        // removeDatabase is called while a handle exists.
        direct = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("class_c_direct"));
        // initTestCase can stop before the controller is made, and Qt Test still runs this
        // cleanup.
        if (controller) {
            controller->detach();
            delete controller;
        }
        delete collector;
        QDir::setCurrent(startDir);
    }

    // Throws away datagrams left over from the previous test, so that the next pullResp does not
    // take an old frame for its own.
    void init() { gw->drain(50); }

    // No uplink is sent here, so the session can come from the signal alone and the gateway choice
    // rests on the sample from heardBy. The stored counter 5 gives a frame with counter 6.
    void newDataSignalOpensSession()
    {
        const QString eui = QStringLiteral("00000000000D0001");
        const uint32_t addr = ++nextAddr;
        QVERIFY(addClassC(eui, addr, 5, 1, 0));
        heardBy(eui);
        const QByteArray data = QByteArray::fromHex("0d0e0f");
        QVERIFY(addQueued(eui, data, 12, 11));
        QList<SDbFullPacketInfo> records;
        QVERIFY(classCRecords(eui, &records));
        QCOMPARE(records.size(), 1);

        emit CAllUserHandler::getInstance()->newClassCTransDataExist(records);
        const STxpk resp = pullResp(5000);
        QVERIFY(resp.ok);
        // There is no uplink whose timestamp could set the moment, so the frame has to be an
        // immediate one on the RX2 channel.
        QCOMPARE(resp.txpk.value("imme").toBool(), true);
        QCOMPARE(resp.txpk.value("freq").toDouble(), 869.525);
        QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF12BW125"));
        const SDownlink down = readDownlink(resp.phy, keys, 6);
        QVERIFY(down.micOk);
        QCOMPARE(down.devAddr, addr);
        QCOMPARE(down.port, 12);
        QCOMPARE(down.payload, data);
        txAck(resp.token);
        QTRY_COMPARE_WITH_TIMEOUT(downlinks(eui), 1, 10000);
        QCOMPARE(scalar("SELECT status FROM rawdata WHERE deveui=? AND direction=1", {eui}).toString(),
                 QStringLiteral("SUCCESS"));
        QTRY_COMPARE(queued(eui), 0);
        QTRY_COMPARE(scalar("SELECT fcntdown FROM devices WHERE deveui=?", {eui}).toUInt(), 6u);
        // Waiting for the session's last line keeps its remaining steps from running into the next
        // test.
        QVERIFY(waitForLine(QStringLiteral("DEV[%1] Empty data queue").arg(eui), 12000));
    }

    void extraDownlinkWhileWindowsPending_data()
    {
        // handOverAfterMs is counted from just before the uplink is sent, and timed says whether
        // the frame must carry the uplink's timestamp or go out immediately.
        QTest::addColumn<int>("rx1Delay");
        QTest::addColumn<int>("handOverAfterMs");
        QTest::addColumn<bool>("timed");
        // RX1 (3 s) is far enough: the extra downlink goes in it, on the uplink's channel.
        QTest::newRow("in RX1") << 3 << 0 << true;
        // RX1 (1 s) has passed, the session still waits (until 2 s): the downlink goes at once on RX2.
        QTest::newRow("after RX1") << 1 << 1300 << false;
    }

    void extraDownlinkWhileWindowsPending()
    {
        QFETCH(int, rx1Delay);
        QFETCH(int, handOverAfterMs);
        QFETCH(bool, timed);
        // Static, so it lasts across the data rows: the first gets an EUI ending in 11 and the
        // second one ending in 12.
        static int serial = 0;
        const QString eui = QStringLiteral("00000000000D001%1").arg(++serial);
        const uint32_t addr = ++nextAddr;
        QVERIFY(addClassC(eui, addr, 30, rx1Delay, 0));
        const uint32_t tmst = 11000000;
        QElapsedTimer sinceUplink;
        sinceUplink.start();
        gw->sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(
            dataUplink(0x40, addr, 0x00, 1, 1, QByteArray("u"), keys), 6.0, tmst, 868.3, 9)}));
        // The uplink must be stored before anything is queued. A row already waiting could
        // otherwise go out as the uplink's ordinary answer, and the signal would not be what was
        // tested.
        QTRY_COMPARE_WITH_TIMEOUT(
            scalar("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=0", {eui}).toInt(), 1, 3000);
        const QByteArray data = QByteArray::fromHex("e0e1");
        QVERIFY(addQueued(eui, data, 2, 21));
        QList<SDbFullPacketInfo> records;
        QVERIFY(classCRecords(eui, &records));
        QCOMPARE(records.size(), 1);
        // The hand-over comes at a set moment after the uplink: a schedule, not a wait for the server.
        if (sinceUplink.elapsed() < handOverAfterMs)
            QTest::qWait(int(handOverAfterMs - sinceUplink.elapsed()));

        emit CAllUserHandler::getInstance()->newClassCTransDataExist(records);
        const STxpk resp = pullResp(6000);
        QVERIFY(resp.ok);
        // Console lines arrive through the console's own queue: waited for, not just looked up.
        QVERIFY(waitForLine(QStringLiteral("Extra downlink for [%1] while waiting RX timeouts").arg(eui), 3000));
        if (timed) {
            QCOMPARE(resp.txpk.value("imme").toBool(), false);
            // The gateway clock counts microseconds: 11000000 plus 3 s gives 14000000, the opening
            // of RX1.
            QCOMPARE(resp.txpk.value("tmst").toVariant().toULongLong(), quint64(tmst) + quint64(rx1Delay) * 1000000);
            QCOMPARE(resp.txpk.value("freq").toDouble(), 868.3);
            QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF9BW125"));
            QVERIFY(waitForLine(QStringLiteral("%1 CLASS_C try to tx to RX1 with time reference.").arg(eui), 3000));
        } else {
            QCOMPARE(resp.txpk.value("imme").toBool(), true);
            QCOMPARE(resp.txpk.value("freq").toDouble(), 869.525);
            QCOMPARE(resp.txpk.value("datr").toString(), QStringLiteral("SF12BW125"));
        }
        // The uplink itself got no answer, so the first downlink after the stored 30 carries 31 in
        // both data rows.
        const SDownlink down = readDownlink(resp.phy, keys, 31);
        QVERIFY(down.micOk);
        QCOMPARE(down.payload, data);
        txAck(resp.token);
        QTRY_COMPARE_WITH_TIMEOUT(downlinks(eui), 1, 10000);
        QTRY_COMPARE(queued(eui), 0);
        QVERIFY(waitForLine(QStringLiteral("DEV[%1] Empty data queue").arg(eui), 15000));
    }

    void twoAnnouncementsWhileReady()
    {
        // The uplink needed no answer: the session still waits out its windows, ready for an
        // immediate downlink. Two announcements of one item meanwhile frame it once.
        const QString eui = QStringLiteral("00000000000D0041");
        const uint32_t addr = ++nextAddr;
        QVERIFY(addClassC(eui, addr, 40, 3, 0));
        gw->sendPushData(CGatewaySimulator::rxpkJson({CGatewaySimulator::rxpkEntry(
            dataUplink(0x40, addr, 0x00, 1, 1, QByteArray("u"), keys), 6.0, 12000000, 868.3, 9)}));
        QTRY_COMPARE_WITH_TIMEOUT(
            scalar("SELECT COUNT(*) FROM rawdata WHERE deveui=? AND direction=0", {eui}).toInt(), 1, 3000);
        const QByteArray data = QByteArray::fromHex("a1a2a3");
        QVERIFY(addQueued(eui, data, 5, 61));
        QList<SDbFullPacketInfo> records;
        QVERIFY(classCRecords(eui, &records));
        QCOMPARE(records.size(), 1);
        // Both signals carry the same records and are emitted back to back, before the first frame
        // can be acknowledged and its row deleted.
        emit CAllUserHandler::getInstance()->newClassCTransDataExist(records);
        emit CAllUserHandler::getInstance()->newClassCTransDataExist(records);

        // Every frame that comes is taken by the gateway; the session's cycle ends after.
        QList<SDownlink> frames;
        QElapsedTimer clock;
        clock.start();
        // Runs its full 10 s and does not stop at the first frame, because a second frame is
        // exactly what it looks for. A repeat would raise the list's size to 2 even if it failed
        // the MIC check for counter 41.
        while (clock.elapsed() < 10000) {
            const STxpk resp = pullResp(500);
            if (!resp.ok)
                continue;
            frames << readDownlink(resp.phy, keys, 41);
            txAck(resp.token);
        }
        QCOMPARE(frames.size(), 1);
        QVERIFY(frames.first().micOk);
        QCOMPARE(frames.first().fCnt, uint16_t(41));
        QCOMPARE(frames.first().payload, data);
        QTRY_COMPARE(queued(eui), 0);
        QCOMPARE(downlinks(eui), 1);
    }

    void classChangedToCSendsAtOnce()
    {
        const QString eui = QStringLiteral("00000000000D0021");
        const uint32_t addr = ++nextAddr;
        QVERIFY(addClassC(eui, addr, 0, 1, 0));
        heardBy(eui);
        const QByteArray data("now C");
        QVERIFY(addQueued(eui, data, 3, 31));
        // The second list holds the devices that became class C. It carries EUIs and no records,
        // so the handler has to find the waiting row by itself.
        emit CAllUserHandler::getInstance()->deviceClassChanged(QStringList(), QStringList{eui});
        const STxpk resp = pullResp(5000);
        QVERIFY(resp.ok);
        QCOMPARE(resp.txpk.value("imme").toBool(), true);
        const SDownlink down = readDownlink(resp.phy, keys, 1);
        QVERIFY(down.micOk);
        QCOMPARE(down.payload, data);
        txAck(resp.token);
        QTRY_COMPARE_WITH_TIMEOUT(downlinks(eui), 1, 10000);
        QTRY_COMPARE(queued(eui), 0);
    }

    void classChangedToAEndsSession()
    {
        const QString eui = QStringLiteral("00000000000D0031");
        const uint32_t addr = ++nextAddr;
        // The queue option is on here, so an item without a gateway stays queued and is tried
        // again, which keeps the session alive for the class change to end.
        QVERIFY(addClassC(eui, addr, 0, 1, 1));
        heardBy(eui);
        QVERIFY(addQueued(eui, QByteArray("wait"), 3, 41, absentGateway));
        QList<SDbFullPacketInfo> records;
        QVERIFY(classCRecords(eui, &records));
        emit CAllUserHandler::getInstance()->newClassCTransDataExist(records);
        const QString attempt = QStringLiteral("%1 CLASS_C next attempt is begin").arg(eui);
        // Proves that the session is running before it is told to end. Without this the silence
        // checked below would prove nothing.
        QVERIFY(waitForLine(attempt, 8000));

        // The device row still holds class 3, so it is the signal that ends the session here, not
        // a new reading of the database.
        emit CAllUserHandler::getInstance()->deviceClassChanged(QStringList{eui}, QStringList());
        // The session goes; no attempt follows (the next would come within 3 s). Negative check:
        // nothing announces the end of the session, so a short bounded wait for an attempt already
        // under way, then one attempt period.
        QTest::qWait(200);
        // Counted after the short wait, so an attempt that was under way at the class change
        // belongs to the old total and does not fail the comparison.
        const int attempts = collector->matching(attempt).size();
        QTest::qWait(3500);
        QCOMPARE(collector->matching(attempt).size(), attempts);
        // Ending the session neither deletes the waiting row nor records it as a failed downlink.
        QCOMPARE(queued(eui), 1);
        QCOMPARE(downlinks(eui), 0);
        QVERIFY(!pullResp(200).ok);
    }
};

// Supplies the application object whose event loop the waits run. The moc output is included after
// it because the Q_OBJECT classes are declared in this source file.
QTEST_MAIN(TestClassCRegistry)
#include "tst_class_c_registry.moc"
