// Random source, rounding and uuids; shared type registration; component wiring at start and stop.
#include "app/app_controller.h"
#include "common/console.h"
#include "common/link_quality.h"
#include "common/packet_record.h"
#include "common/radio_vocabulary.h"
#include "common/random_generator.h"
#include "common/reception_statistics.h"
#include "db/requests/network/network_records.h"
#include "gateway/gateway_pool.h"
#include "gateway/packet_forwarder/pf_records.h"
#include "gateway/udp_server.h"
#include "lorawan/uplink_handler.h"
#include "webapi/user_registry.h"
#include "../support/queued_signal_spy.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <vector>

// Receives every shared type through a queued call and keeps the last value it got.
class CEchoReceiver : public QObject
{
    Q_OBJECT
public:
    // Both fields are written in the receiver's thread. The test reads them after it has counted
    // got(), which is emitted once they are set.
    QVariant last;
    QThread *seenIn = nullptr;

signals:
    void got();

public slots:
    // Qt records each overload under its argument type, and a call by name picks the one that
    // fits. A type without its own overload here cannot be delivered, so a newly shared type needs
    // one as well as a round trip in the test.
    void take(SPacketForTransmit v) { keep(v); }
    void take(CONS::SConsoleMsg v) { keep(v); }
    void take(QMap<QString, bool> v) { keep(v); }
    void take(SSecureSelftestEvent v) { keep(v); }
    void take(SDeviceGwQualityInfo v) { keep(v); }
    void take(DB::SDbDevValidResponse v) { keep(v); }
    void take(SDbFullPacketInfo v) { keep(v); }
    void take(uint16_t v) { keep(v); }
    void take(uint32_t v) { keep(v); }
    void take(QStringList v) { keep(v); }
    void take(SDbBsParameters v) { keep(v); }
    void take(PF::SPfPrepareTxpk v) { keep(v); }
    void take(QList<QPair<QString, uint64_t>> v) { keep(v); }
    void take(SDbDevRegisterOTAARequest v) { keep(v); }
    void take(QList<CDeviceGwStatisticV2> v) { keep(v); }
    void take(SDbDataForTransmit v) { keep(v); }
    void take(QList<SDbDataForTransmit> v) { keep(v); }
    void take(QList<SDbFullPacketInfo> v) { keep(v); }
    void take(QList<SDbGatewayParams> v) { keep(v); }
    void take(SDbGatewayParams v) { keep(v); }
    void take(SDbBufferMacParam v) { keep(v); }
    void take(SDbDevValidRequest v) { keep(v); }
    void take(SBaseStationPacketHeader v) { keep(v); }
    void take(SDbDevRegisterResponseValidate v) { keep(v); }
    void take(SDbDevRegisterRequestValidate v) { keep(v); }
    void take(QList<QPair<QString, bool>> v) { keep(v); }
    void take(QList<QPair<QString, QString>> v) { keep(v); }
    void take(LR::ELRDeviceClass v) { keep(v); }

private:
    // A template cannot be a slot, so the overloads above are the slots and pass their value on to
    // this one.
    template <typename T>
    void keep(const T &v)
    {
        // The variant holds a copy along with its exact type, which the test compares before it
        // takes the value out.
        last = QVariant::fromValue(v);
        seenIn = QThread::currentThread();
        emit got();
    }
};

// Counts the queued calls delivered to the object it watches, in that object's thread.
class CMetaCallCounter : public QObject
{
    Q_OBJECT
public:
    // Atomic because the watched object's thread adds to it while the test's thread reads it.
    std::atomic<int> count{0};

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt delivers queued slot calls and queued invokeMethod calls as MetaCall events. Direct
        // calls send no event and are not counted.
        if (event->type() == QEvent::MetaCall)
            ++count;
        // The base class returns false, so the event goes on to the watched object and the wiring
        // works as it would without the counter.
        return QObject::eventFilter(watched, event);
    }
};

namespace {

// An event filter must live in the thread of the object it watches, so the counter is moved there
// and installed from there. The target must live in another thread with a running event loop: the
// blocking call would deadlock in the caller's own thread and wait forever without a loop.
CMetaCallCounter *watchCalls(QObject *target)
{
    // Made without a parent, as Qt refuses to move an object that has one.
    auto *counter = new CMetaCallCounter;
    counter->moveToThread(target->thread());
    // The caller is held until the filter is in place, so a signal emitted right after this
    // returns is counted. The call that installs the filter is not counted itself, as its event is
    // already being delivered; the count starts at 0.
    QMetaObject::invokeMethod(
        target,
        [target, counter]() {
            // The target now owns the counter and deletes it with itself. The returned pointer
            // must not be used after that.
            counter->setParent(target);
            target->installEventFilter(counter);
        },
        Qt::BlockingQueuedConnection);
    return counter;
}

}  // namespace

class TestApp : public QObject
{
    Q_OBJECT

    QThread receiverThread;
    // Made in initTestCase and deleted in cleanupTestCase, after its thread has ended.
    CEchoReceiver *receiver = nullptr;

    // The name must be known to the type system as T, and a value sent by that name through a
    // queued call must arrive intact in the receiver's thread.
    template <typename T>
    void roundTrip(const char *name, const T &value, const std::function<bool(const T &)> &same)
    {
        // Normalizing takes out needless blanks: "QList < QString >" becomes "QList<QString>".
        const QByteArray normalized = QMetaObject::normalizedType(name);
        // A name that was never registered gives an invalid type, which differs from the type of
        // T.
        QVERIFY2(QMetaType::fromName(normalized) == QMetaType::fromType<T>(), name);
        // A new spy for each call, so the count below starts from zero.
        CQueuedSignalSpy spy(receiver, &CEchoReceiver::got);
        // The argument carries just an address and a type name. Qt copies the value into the
        // queued event before this returns, using the type found under that name. It returns false
        // if the name is unknown or no take overload fits.
        QVERIFY2(QMetaObject::invokeMethod(receiver, "take", Qt::QueuedConnection, QGenericArgument(name, &value)),
                 name);
        // The call may be delivered before a wait() could start, so poll the count instead.
        QTRY_VERIFY2_WITH_TIMEOUT(spy.size() == 1, name, 5000);
        // Shows that the call really crossed over and did not run in the test's own thread.
        QCOMPARE(receiver->seenIn, &receiverThread);
        // Checked before value(), which would convert a different type or hand back a default
        // value instead of failing.
        QVERIFY2(receiver->last.metaType() == QMetaType::fromType<T>(), name);
        // The caller decides what counts as intact, so T needs no comparison operator.
        QVERIFY2(same(receiver->last.value<T>()), name);
    }

private slots:
    void seededGeneratorFollowsMt19937()
    {
        // Published MT19937 outputs for the seed 5489: 3499211612, 581869302, 3890346734, ...
        CRandomGenerator generator(5489);
        // The first value handed out is the third in the list above, so the generator drops two
        // outputs of its engine before it serves any.
        QCOMPARE(generator.nextValue(), 3890346734u);
        QCOMPARE(generator.nextValue(), 3586334585u);
    }

    void drawsFromSeveralThreads()
    {
        QCOMPARE(CRandomGenerator::getInstance(), CRandomGenerator::getInstance());

        CRandomGenerator generator(12345);
        // Four threads draw 2000 values each, 8000 in all.
        constexpr int perThread = 2000;
        // Sized before the threads start, so the references they hold stay valid. Each thread
        // fills its own vector, and the generator is all they share.
        std::vector<std::vector<uint32_t>> drawn(4);
        std::vector<std::unique_ptr<QThread>> threads;
        for (auto &out : drawn) {
            threads.emplace_back(QThread::create([&generator, &out]() {
                for (int i = 0; i < perThread; ++i)
                    out.push_back(generator.nextValue());
            }));
            threads.back()->start();
        }
        // The vectors may be read only once their threads have ended.
        for (auto &thread : threads)
            QVERIFY(thread->wait(10000));

        // Together the threads got exactly the engine's outputs 3 .. 8002, each once.
        std::vector<uint32_t> all;
        for (const auto &out : drawn)
            all.insert(all.end(), out.begin(), out.end());
        std::mt19937 reference(12345);
        // Skips the same two outputs as the generator does, which leaves outputs 3 to 8002 for the
        // 8000 draws.
        reference.discard(2);
        std::vector<uint32_t> expected;
        for (int i = 0; i < 4 * perThread; ++i)
            expected.push_back(static_cast<uint32_t>(reference()));
        // How the draws were spread over the threads differs from run to run, so only the sorted
        // values can be compared. A value handed out twice or lost would still show.
        std::sort(all.begin(), all.end());
        std::sort(expected.begin(), expected.end());
        QVERIFY(all == expected);
    }

    void rounding_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<int>("n");
        QTest::addColumn<double>("expected");
        // Exactly half goes towards zero on both sides: 2.5 gives 2 and -2.5 gives -2, while 2.51
        // and -2.51 go outwards to 3 and -3.
        QTest::newRow("half stays down") << 2.5 << 0 << 2.0;
        QTest::newRow("above half") << 2.51 << 0 << 3.0;
        QTest::newRow("negative half") << -2.5 << 0 << -2.0;
        QTest::newRow("negative above half") << -2.51 << 0 << -3.0;
        QTest::newRow("one decimal") << 1.26 << 1 << 1.3;
        QTest::newRow("one decimal negative") << -1.26 << 1 << -1.3;
        // The number of decimals is capped at six: asking for nine gives 0.123457, not
        // 0.123456789.
        QTest::newRow("nine decimals round to six") << 0.1234567891 << 9 << 0.123457;
    }

    void rounding()
    {
        QFETCH(double, x);
        QFETCH(int, n);
        QFETCH(double, expected);
        // QCOMPARE allows doubles a tiny relative difference, so 1.3 need not match to the last
        // bit.
        QCOMPARE(roundTo(x, static_cast<uint16_t>(n)), expected);
    }

    void uuidForm()
    {
        // Braces, lower-case hex digits and groups of 8, 4, 4, 4 and 12: 38 characters in all.
        // Upper-case digits or missing braces fail.
        const QRegularExpression form(
            QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
        const QString first = generateUuid();
        QVERIFY2(form.match(first).hasMatch(), qPrintable(first));
        QVERIFY(first != generateUuid());
    }

    // Qt Test runs this before all other tests and cleanupTestCase after them, wherever they are
    // declared.
    void initTestCase()
    {
        // No parent, so that it can be moved to the other thread.
        receiver = new CEchoReceiver;
        receiver->moveToThread(&receiverThread);
        receiverThread.start();
    }

    void cleanupTestCase()
    {
        receiverThread.quit();
        // The receiver may be deleted from here only because its thread no longer runs. Deleting
        // it earlier could collide with a call being delivered.
        QVERIFY(receiverThread.wait(10000));
        delete receiver;
    }

    // Some checks look at a field that was set, which a default-made object would fail, and some
    // at a field left alone, which must keep its default. The type names are passed as text,
    // several with blanks inside, since lookup by such a name is part of what is tested.
    void sharedTypesCrossThreads()
    {
        // Has to come first: the round trips look the types up by name.
        registerSharedMetaTypes();

        SPacketForTransmit datagram;
        datagram.token = 0x1234;
        datagram.payload = "{\"txpk\":{}}";
        roundTrip<SPacketForTransmit>("SPacketForTransmit", datagram, [](const SPacketForTransmit &v) {
            return v.token == 0x1234 && v.payload == "{\"txpk\":{}}";
        });
        // A failed check inside roundTrip leaves only roundTrip. Without this test after each
        // call, the function would go on with the next type.
        if (QTest::currentTestFailed())
            return;
        roundTrip<CONS::SConsoleMsg>("CONS::SConsoleMsg", CONS::SConsoleMsg{QStringLiteral("line"), 11, 20},
                                     [](const CONS::SConsoleMsg &v) { return v.text == "line" && v.color == 11; });
        if (QTest::currentTestFailed())
            return;
        roundTrip<QMap<QString, bool>>("QMap<QString,bool>", {{QStringLiteral("a"), true}},
                                       [](const QMap<QString, bool> &v) { return v.value("a"); });
        if (QTest::currentTestFailed())
            return;
        const SSecureSelftestEvent event(QStringLiteral("{f}:[1]"), QStringLiteral("warning"), QStringLiteral("m"));
        // The time is compared with that of the event sent. Capturing the event by reference is
        // enough, as roundTrip finishes with the predicate before it returns.
        roundTrip<SSecureSelftestEvent>("SSecureSelftestEvent", event, [&event](const SSecureSelftestEvent &v) {
            return v.time == event.time && v.message == "m";
        });
        if (QTest::currentTestFailed())
            return;
        SDeviceGwQualityInfo sample;
        sample.pnum = 99;
        // Only pnum was set; -120 is the default of rssi and must come through unchanged.
        roundTrip<SDeviceGwQualityInfo>("SDeviceGwQualityInfo", sample,
                                        [](const SDeviceGwQualityInfo &v) { return v.pnum == 99 && v.rssi == -120; });
        if (QTest::currentTestFailed())
            return;
        DB::SDbDevValidResponse session;
        session.nwksKey = QByteArray(16, 'k');
        session.freqPlan.freq4 = 867100000;
        roundTrip<DB::SDbDevValidResponse>("DB::SDbDevValidResponse", session, [](const DB::SDbDevValidResponse &v) {
            return v.nwksKey == QByteArray(16, 'k') && v.freqPlan.freq4 == 867100000 && v.freqRx2 == 869525000;
        });
        if (QTest::currentTestFailed())
            return;
        SDbFullPacketInfo packet;
        packet.fcnt = 7;
        // Two bytes, 02 and 03, are appended, so the size is 2 and the byte at index 1 is 3.
        packet.macData.append(QByteArray::fromHex("0203"));
        packet.macRows.append(SDbQueuedMacCommand{5, QByteArray("m")});
        roundTrip<SDbFullPacketInfo>("SDbFullPacketInfo", packet, [](const SDbFullPacketInfo &v) {
            return v.fcnt == 7 && v.macData.size == 2 && v.macData.data[1] == 3 && v.macRows.size() == 1;
        });
        if (QTest::currentTestFailed())
            return;
        // 65000 does not fit a signed 16-bit number, nor 4000000000 below a signed 32-bit one, so
        // a detour through a signed type would show.
        roundTrip<uint16_t>("uint16_t", 65000, [](const uint16_t &v) { return v == 65000; });
        if (QTest::currentTestFailed())
            return;
        roundTrip<uint32_t>("uint32_t", 4000000000u, [](const uint32_t &v) { return v == 4000000000u; });
        if (QTest::currentTestFailed())
            return;
        roundTrip<QStringList>("QStringList", {"a", "b"}, [](const QStringList &v) { return v == QStringList{"a", "b"}; });
        if (QTest::currentTestFailed())
            return;
        SDbBsParameters bs;
        bs.id = 3;
        bs.mac = QByteArray::fromHex("aa555a0000000101");
        roundTrip<SDbBsParameters>("SDbBsParameters", bs,
                                   [](const SDbBsParameters &v) { return v.id == 3 && v.latency == 65535; });
        if (QTest::currentTestFailed())
            return;
        // The same list type under its other spelling: this name too must lead to QStringList and
        // to its take overload.
        roundTrip<QStringList>("QList < QString >", {"c"}, [](const QStringList &v) { return v == QStringList{"c"}; });
        if (QTest::currentTestFailed())
            return;
        PF::SPfPrepareTxpk txpk;
        txpk.freq = 869525000;
        roundTrip<PF::SPfPrepareTxpk>("PF::SPfPrepareTxpk", txpk,
                                      [](const PF::SPfPrepareTxpk &v) { return v.freq == 869525000; });
        if (QTest::currentTestFailed())
            return;
        // The largest 64-bit unsigned value, which neither a signed integer nor a double could
        // carry exactly.
        roundTrip<QList<QPair<QString, uint64_t>>>("QList < QPair < QString, uint64_t > >", {{"gw", 18446744073709551615ull}},
                                                   [](const QList<QPair<QString, uint64_t>> &v) {
                                                       return v.size() == 1 && v.first().second == 18446744073709551615ull;
                                                   });
        if (QTest::currentTestFailed())
            return;
        SDbDevRegisterOTAARequest otaa;
        otaa.devAddress = 0x020000FF;
        roundTrip<SDbDevRegisterOTAARequest>("SDbDevRegisterOTAARequest", otaa, [](const SDbDevRegisterOTAARequest &v) {
            return v.devAddress == 0x020000FF;
        });
        if (QTest::currentTestFailed())
            return;
        CDeviceGwStatisticV2 statistic(QStringLiteral("0102030405060708"));
        statistic.cur.add(4, QStringLiteral("GW"), 2.5);
        roundTrip<QList<CDeviceGwStatisticV2>>("QList < CDeviceGwStatisticV2 >", {statistic},
                                               [](const QList<CDeviceGwStatisticV2> &v) {
                                                   return v.size() == 1 && v.first().cur.joinGwList() == "GW";
                                               });
        if (QTest::currentTestFailed())
            return;
        SDbDataForTransmit tx;
        tx.devEui = QStringLiteral("0102030405060708");
        tx.macRows.append(SDbQueuedMacCommand{9, QByteArray("x")});
        roundTrip<SDbDataForTransmit>("SDbDataForTransmit", tx, [](const SDbDataForTransmit &v) {
            return v.devEui == "0102030405060708" && v.macRows.first().timeRx == 9;
        });
        if (QTest::currentTestFailed())
            return;
        roundTrip<QList<SDbDataForTransmit>>("QList<SDbDataForTransmit>", {tx, tx},
                                             [](const QList<SDbDataForTransmit> &v) { return v.size() == 2; });
        if (QTest::currentTestFailed())
            return;
        roundTrip<QList<SDbFullPacketInfo>>("QList < SDbFullPacketInfo >", {packet},
                                            [](const QList<SDbFullPacketInfo> &v) { return v.first().fcnt == 7; });
        if (QTest::currentTestFailed())
            return;
        SDbGatewayParams gw;
        gw.gatewayId = QStringLiteral("AA555A0000000101");
        gw.updateMask = SDbGatewayParams::UpdatePosition;
        roundTrip<QList<SDbGatewayParams>>("QList < SDbGatewayParams >", {gw}, [](const QList<SDbGatewayParams> &v) {
            // Compared as a number, which also pins UpdatePosition to 0x20.
            return v.first().updateMask == 0x20;
        });
        if (QTest::currentTestFailed())
            return;
        roundTrip<SDbGatewayParams>("SDbGatewayParams", gw, [](const SDbGatewayParams &v) {
            return v.gatewayId == "AA555A0000000101" && v.latency == -1;
        });
        if (QTest::currentTestFailed())
            return;
        SDbBufferMacParam buffer;
        buffer.rx2FreqSet = true;
        buffer.rx2Freq = 869525000;
        roundTrip<SDbBufferMacParam>("SDbBufferMacParam", buffer, [](const SDbBufferMacParam &v) {
            return v.rx2FreqSet && v.rx2Freq == 869525000 && v.rx1Delay == 1;
        });
        if (QTest::currentTestFailed())
            return;
        roundTrip<SDbDevValidRequest>("SDbDevValidRequest", SDbDevValidRequest{0x01020304, 12},
                                      [](const SDbDevValidRequest &v) { return v.devAddress == 0x01020304 && v.fcnt == 12; });
        if (QTest::currentTestFailed())
            return;
        SBaseStationPacketHeader header;
        header.port = 1700;
        roundTrip<SBaseStationPacketHeader>("SBaseStationPacketHeader", header,
                                            [](const SBaseStationPacketHeader &v) { return v.port == 1700; });
        if (QTest::currentTestFailed())
            return;
        SDbDevRegisterResponseValidate response;
        response.joinVerdict = LR::LRJoinVerdict_repetitionDevNonce;
        response.cfList[2] = 0x84;
        roundTrip<SDbDevRegisterResponseValidate>(
            "SDbDevRegisterResponseValidate", response, [&response](const SDbDevRegisterResponseValidate &v) {
                // The verdict is compared as the number 4, which pins the enumerator's value. The
                // joinTime comes from the object sent, and 1 is the devClass left at its default.
                return v.joinVerdict == 4 && v.cfList[2] == 0x84 && v.joinTime == response.joinTime && v.devClass == 1;
            });
        if (QTest::currentTestFailed())
            return;
        SDbDevRegisterRequestValidate request;
        request.devNonce = 171;
        roundTrip<SDbDevRegisterRequestValidate>("SDbDevRegisterRequestValidate", request,
                                                 [](const SDbDevRegisterRequestValidate &v) { return v.devNonce == 171; });
        if (QTest::currentTestFailed())
            return;
        roundTrip<QList<QPair<QString, bool>>>("QList < QPair<QString, bool> >", {{"u", true}},
                                               [](const QList<QPair<QString, bool>> &v) { return v.first().second; });
        if (QTest::currentTestFailed())
            return;
        roundTrip<QList<QPair<QString, QString>>>("QList< QPair< QString, QString> >", {{"k", "v"}},
                                                  [](const QList<QPair<QString, QString>> &v) {
                                                      return v.first().second == "v";
                                                  });
        if (QTest::currentTestFailed())
            return;
        roundTrip<LR::ELRDeviceClass>("LR::ELRDeviceClass", LR::LRDeviceClass_C,
                                      [](const LR::ELRDeviceClass &v) { return v == LR::LRDeviceClass_C; });
        if (QTest::currentTestFailed())
            return;
    }

    void wiringAtStartAndStop()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The settings file is written, and the log files are later looked for, by names relative
        // to the current directory.
        QVERIFY(QDir::setCurrent(dir.path()));
        {
            // The inner block closes the file, so its text is written out before the controller is
            // made.
            QFile settings(QStringLiteral("settings.conf"));
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write("[console]\nmaxMsgLevel=4\nmaxLogMsgLevel=4\n");
        }

        CAppController controller(nullptr);
        QCOMPARE(controller.attach(), 0);

        // The instances are fetched after attach() and tested together before any of them is used.
        CAllUserHandler *users = CAllUserHandler::getInstance();
        CAllBsHandler *pool = CAllBsHandler::getInstance();
        CUdpServerHandler *uplink = CUdpServerHandler::getInstance();
        QVERIFY(users && pool && uplink);
        // The counters go in before the first signal below, or its calls would be missed.
        CMetaCallCounter *poolCalls = watchCalls(pool);
        CMetaCallCounter *uplinkCalls = watchCalls(uplink);

        // One removal by a user reaches the gateway pool and the uplink handler.
        emit users->deviceDeleted({QStringLiteral("0102030405060708")});
        // The slots run in other threads, so the count is polled and not read at once. Counts add
        // up over the test: 1 here, 2 after the next signal that concerns the pool.
        QTRY_COMPARE(poolCalls->count.load(), 1);
        QTRY_COMPARE(uplinkCalls->count.load(), 1);

        // A removed gateway goes to the pool only; a received "rxpk" to the uplink handler only.
        emit users->needToRemoveGw({QStringLiteral("AA555A0000000101")});
        QTRY_COMPARE(poolCalls->count.load(), 2);
        // Signals are public, so the test can emit one for the server and needs no real datagram.
        emit CUdpServer::getInstance()->newGwRxpkPacket(QByteArray::fromHex("aa555a0000000101"), QJsonObject());
        QTRY_COMPARE(uplinkCalls->count.load(), 2);
        // Negative check: a stray call to the pool would be queued by now; give it a short, bounded
        // time to run before asserting it never came.
        QTest::qWait(50);
        QCOMPARE(poolCalls->count.load(), 2);

        // From here on users, pool and uplink, and the counters they own, must no longer be used;
        // the checks below ask getInstance() afresh.
        controller.detach();
        QVERIFY(!CAllUserHandler::getInstance());
        QVERIFY(!CConsole::getInstance());

        // Lines logged after the user registry was unwired still reached the log file.
        QString log;
        // The lines may be spread over several log files, so all of them are read into one text.
        for (const QString &name : QDir::current().entryList({QStringLiteral("*.log")}, QDir::Files)) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            log += QString::fromUtf8(file.readAll());
        }
        QVERIFY2(log.contains(QStringLiteral("IOT Zelo Server 1.9.0rc18.5")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("CAllUserHandler - stopped")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("CUdpServer - stopped")), qPrintable(log));
        // Leaves the temporary directory before it is removed at the end of the function, as a
        // directory in use as the current one cannot be removed on some platforms.
        QVERIFY(QDir::setCurrent(QDir::tempPath()));
    }
};

QTEST_GUILESS_MAIN(TestApp)
#include "tst_controller_wiring.moc"
