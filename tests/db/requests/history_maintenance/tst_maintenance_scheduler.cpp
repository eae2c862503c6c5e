// The server-information and maintenance component: the information object, the time of the
// next daily run, the countdown of defragmentations, self-test events, and the daily task of a
// running server.
#include "../../db_test_support.h"

#include "app/app_controller.h"
#include "common/settings.h"
#include "db/requests/db_facade.h"
#include "db/requests/network/server_info.h"
#include "support/progress_wait.h"
#include "support/server_process.h"
#include "support/sanitizer_build.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QSettings>
#include <QTimer>

#include <ctime>

using namespace ZTEST;

namespace {
// Switches the process's local time zone for one scope.
class CZoneScope
{
public:
    explicit CZoneScope(const QByteArray &zone) : hadZone(qEnvironmentVariableIsSet("TZ")), previous(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~CZoneScope()
    {
        if (hadZone)
            qputenv("TZ", previous);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool hadZone;
    QByteArray previous;
};

void writeMaintenanceSettings(const QString &time, const QString &period)
{
    writeSettings(QStringLiteral("[database]\ntaskOptimizationTime=%1\ndefragPeriod=%2\n").arg(time, period));
}

const SETTINGS::SEntry &countdownKey = SETTINGS::KEPT_DEFRAG_COUNTDOWN;
}  // namespace

class TestMaintenance : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void serverInfo_data();
    void serverInfo();
    void nextRun_data();
    void nextRun();
    void selftestEvent();
    void dailyTask();
    void runningServer_data();
    void runningServer();

private:
    void runDailyTask(CSecurityScanerHandler *handler)
    {
        QMetaObject::invokeMethod(handler, [handler]() { handler->dailyTask(); }, Qt::BlockingQueuedConnection);
    }
    int timerRemaining(CSecurityScanerHandler *handler)
    {
        int remaining = -2;
        QMetaObject::invokeMethod(
            handler, [handler, &remaining]() { remaining = handler->dailyTimer->remainingTime(); },
            Qt::BlockingQueuedConnection);
        return remaining;
    }

    QTemporaryDir workDir;
    QString startDir;
    CLineCollector collector;
};

void TestMaintenance::initTestCase()
{
    registerSharedMetaTypes();
    QVERIFY(workDir.isValid());
    startDir = QDir::currentPath();
    QDir::setCurrent(workDir.path());
    writeSettings(QString());
    CConsole::createInstance(nullptr);
    collector.attach();
}

void TestMaintenance::cleanupTestCase()
{
    CSecurityScanerHandler::deinitInstance();
    CCustomDbHandler::deinitInstance();
    CConsole::deinitInstance();
    QDir::setCurrent(startDir);
}

void TestMaintenance::serverInfo_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("abbreviation");
    QTest::addColumn<int>("offset");
    QTest::newRow("UTC") << QByteArray("UTC") << QStringLiteral("UTC") << 0;
    QTest::newRow("three hours east") << QByteArray("Europe/Moscow") << QStringLiteral("MSK") << 10800;
    QTest::newRow("west") << QByteArray("America/Sao_Paulo") << QStringLiteral("-03") << -10800;
}

void TestMaintenance::serverInfo()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, abbreviation);
    QFETCH(int, offset);
    CZoneScope scope(zone);
    CSecurityScanerHandler *handler = CSecurityScanerHandler::createInstance(nullptr);
    QVERIFY(handler);
    auto stop = qScopeGuard([] { CSecurityScanerHandler::deinitInstance(); });
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Called directly from another thread than the maintenance thread, as the sessions do.
    const QJsonObject info = handler->getServerInfoJson();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    QCOMPARE(info.keys(), (QStringList{"time", "version"}));
    QCOMPARE(info.value("version").toString(), QStringLiteral("1.9.0rc18.5 [WIN]"));
    const QJsonObject time = info.value("time").toObject();
    QCOMPARE(time.keys(), (QStringList{"time_zone", "time_zone_utc_offset", "utc"}));
    QVERIFY(time.value("utc").isDouble());
    const qint64 utc = time.value("utc").toInteger();
    QVERIFY2(utc >= before && utc <= after, qPrintable(QString::number(utc)));
    QCOMPARE(time.value("time_zone").toString(), abbreviation);
    QCOMPARE(time.value("time_zone_utc_offset").toInt(), offset);
}

void TestMaintenance::nextRun_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("now");  // local time of the zone
    QTest::addColumn<QTime>("target");
    QTest::addColumn<bool>("afterRun");
    QTest::addColumn<qint64>("expected");

    const QDate day(2024, 6, 10);
    const QTime def(0, 0, 10);
    QTest::newRow("before the time") << QByteArray("UTC") << QDateTime(day, QTime(0, 0, 5)) << def << false << qint64(5000);
    QTest::newRow("after the time: tomorrow")
        << QByteArray("UTC") << QDateTime(day, QTime(12, 0)) << def << false << qint64(43210000);
    QTest::newRow("exactly at the time: at once")
        << QByteArray("UTC") << QDateTime(day, def) << def << false << qint64(0);
    // A run that fires on the millisecond of its time was that time's run.
    QTest::newRow("run on its time: tomorrow")
        << QByteArray("UTC") << QDateTime(day, def) << def << true << qint64(86400000);
    // A run that really comes early is followed by the same day's run.
    QTest::newRow("early run: same day")
        << QByteArray("UTC") << QDateTime(day, QTime(0, 0, 9, 900)) << def << true << qint64(100);
    QTest::newRow("run late: tomorrow")
        << QByteArray("UTC") << QDateTime(day, QTime(0, 0, 10, 3)) << def << true << qint64(86400000 - 3);

    // Berlin skips 02:00-03:00 on 2024-03-31: a time inside the gap moves to 03:00.
    const QDate spring(2024, 3, 31);
    QTest::newRow("gap today") << QByteArray("Europe/Berlin") << QDateTime(spring, QTime(1, 0)) << QTime(2, 30, 15)
                               << false << qint64(3600000);
    QTest::newRow("gap tomorrow") << QByteArray("Europe/Berlin") << QDateTime(spring.addDays(-1), QTime(12, 0))
                                  << QTime(2, 30) << false << qint64(14 * 3600000);
    QTest::newRow("after the gap") << QByteArray("Europe/Berlin") << QDateTime(spring, QTime(3, 10)) << QTime(2, 30)
                                   << false << qint64((23 * 60 + 20) * 60000);
    // A day of 25 hours when the clocks go back.
    QTest::newRow("long day") << QByteArray("Europe/Berlin") << QDateTime(QDate(2024, 10, 26), QTime(12, 0))
                              << QTime(12, 0) << true << qint64(25 * 3600000);
}

void TestMaintenance::nextRun()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, now);
    QFETCH(QTime, target);
    QFETCH(bool, afterRun);
    QFETCH(qint64, expected);
    CZoneScope scope(zone);
    // Rebuilt in the zone of the row.
    const QDateTime local(now.date(), now.time());
    QVERIFY(local.isValid());
    QCOMPARE(CSecurityScanerHandler::msToNextOptimizationAt(local, target, afterRun), expected);
}

void TestMaintenance::selftestEvent()
{
    const QDateTime made = QDateTime::currentDateTime();
    const SSecureSelftestEvent event(QStringLiteral("{f}:[1]"), QStringLiteral("warning"), QStringLiteral("m"));
    const QDateTime stamped = QDateTime::fromString(event.time, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    QVERIFY2(stamped.isValid(), qPrintable(event.time));
    QVERIFY(qAbs(made.msecsTo(stamped)) < 1000);

    // The clock moves on: a copy keeps the original's stamp.
    QTest::qWait(20);
    const SSecureSelftestEvent copy = event;
    QCOMPARE(copy.time, event.time);
    QCOMPARE(copy.function, event.function);

    collector.clear();
    copy.show();
    const QString expected = QStringLiteral("TEST-ERROR: [%1] {{f}:[1]}-{warning} m").arg(event.time);
    QTRY_VERIFY(collector.has(expected));
    const auto lines = collector.all();
    for (const auto &m : lines) {
        if (!m.text.contains(expected))
            continue;
        QVERIFY2(m.text.startsWith(QStringLiteral("ERR  [")) && m.text.endsWith(QStringLiteral(" - ") + expected),
                 qPrintable(m.text));
        QCOMPARE(m.color, 4);
        QCOMPARE(m.level, 0);
    }

    const SSecureSelftestEvent empty;
    empty.show();
    QTRY_VERIFY(collector.has(QStringLiteral("TEST-ERROR: [%1] {}-{} ").arg(empty.time)));
    QVERIFY(collector.matching(QStringLiteral("TEST-ERROR: [%1] {}-{} ").arg(empty.time)).first().endsWith(
        QStringLiteral("{}-{} ")));
}

void TestMaintenance::dailyTask()
{
    // The internal database behind the facade; the first run a few seconds ahead.
    writeMaintenanceSettings(QTime::currentTime().addSecs(2).toString(QStringLiteral("hh:mm:ss")), "30");
    QFile::remove(QStringLiteral("tmpsettings.conf"));
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    collector.clear();
    CSecurityScanerHandler *handler = CSecurityScanerHandler::createInstance(nullptr);
    QVERIFY(handler);
    QCOMPARE(CSecurityScanerHandler::getInstance(), handler);
    QCOMPARE(CSecurityScanerHandler::createInstance(nullptr), handler);
    QVERIFY(CTmpSettings::valueIfSet(countdownKey).isNull());
    // Self-test events are taken and dropped.
    QVERIFY(QMetaObject::invokeMethod(handler, "appendSelftestEvent", Qt::QueuedConnection,
                                      Q_ARG(SSecureSelftestEvent, SSecureSelftestEvent())));

    const QString started = QStringLiteral("Database optimization started!  Stay Awhile and Wait");
    const QString defragStarted = QStringLiteral("Database defragmentation started! Stay Awhile and Wait");
    const QString ended = QStringLiteral("Database optimization ended!");
    QTRY_COMPARE_WITH_TIMEOUT(collector.matching(ended).size(), 1, 5000);
    QCOMPARE(CTmpSettings::valueIfSet(countdownKey).toUInt(), 30u);
    QVERIFY(!collector.has(defragStarted));
    // Armed for the same time tomorrow, and no second run today.
    const int remaining = timerRemaining(handler);
    QVERIFY2(remaining > 86400000 - 5000 && remaining <= 90000000, qPrintable(QString::number(remaining)));
    // Negative check: no second run today; the first was due two seconds after the start, so a
    // bounded wait past that moment.
    QTest::qWait(1500);
    QCOMPARE(collector.matching(started).size(), 1);

    // The following days count down; the run that finds 1 asks for the defragmentation.
    for (uint expected = 29; expected >= 1; --expected) {
        runDailyTask(handler);
        QCOMPARE(CTmpSettings::valueIfSet(countdownKey).toUInt(), expected);
    }
    QTRY_COMPARE(collector.matching(ended).size(), 30);
    QVERIFY(!collector.has(defragStarted));
    runDailyTask(handler);
    QCOMPARE(CTmpSettings::valueIfSet(countdownKey).toUInt(), 30u);
    QTRY_COMPARE(collector.matching(QStringLiteral("Database defragmentation ended!")).size(), 1);
    QCOMPARE(collector.matching(defragStarted).size(), 1);
    QCOMPARE(collector.matching(started).size(), 31);
    QVERIFY(!collector.has(QStringLiteral("Invalid SQL request")));
    QVERIFY(!collector.has(CCustomDbHandler::invalidDbRequestMessage));

    // A period outside 1..365 sends nothing and leaves the countdown; the timer is re-armed.
    CTmpSettings::setValue(countdownKey, 7u);
    for (const char *period : {"0", "366", "abc"}) {
        writeMaintenanceSettings(QStringLiteral("00:00:10"), QString::fromLatin1(period));
        runDailyTask(handler);
        QCOMPARE(CTmpSettings::valueIfSet(countdownKey).toUInt(), 7u);
        QVERIFY(timerRemaining(handler) > 0);
    }
    // Negative check: a short bounded wait for a stray run.
    QTest::qWait(300);
    QCOMPARE(collector.matching(started).size(), 31);

    // A countdown that is no number counts as 0.
    writeMaintenanceSettings(QStringLiteral("00:00:10"), QStringLiteral("30"));
    CTmpSettings::setValue(countdownKey, QStringLiteral("x"));
    runDailyTask(handler);
    QCOMPARE(CTmpSettings::valueIfSet(countdownKey).toUInt(), 30u);
    QTRY_COMPARE(collector.matching(started).size(), 32);

    // Without a database facade the request is refused; the countdown has moved on.
    CCustomDbHandler::deinitInstance();
    runDailyTask(handler);
    QCOMPARE(CTmpSettings::valueIfSet(countdownKey).toUInt(), 29u);
    QTRY_VERIFY(collector.has(CCustomDbHandler::invalidDbRequestMessage));
    QVERIFY(collector.matching(CCustomDbHandler::invalidDbRequestMessage).first().startsWith(QStringLiteral("ERR  [")));

    CSecurityScanerHandler::deinitInstance();
    QVERIFY(!CSecurityScanerHandler::getInstance());
    CSecurityScanerHandler::deinitInstance();
}

void TestMaintenance::runningServer_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("internal sqlite") << QString();
    QTest::newRow("mariadb") << QStringLiteral("MYSQL");
    QTest::newRow("postgresql") << QStringLiteral("POSTGRESQL");
}

void TestMaintenance::runningServer()
{
    QFETCH(QString, backend);
    SServer srv;
    const QString dbName = QStringLiteral("zelo_m%1").arg(QDateTime::currentMSecsSinceEpoch() % 100000000);
    if (!backend.isEmpty()) {
        srv = server(backend);
        ZTEST_REQUIRE_SERVER(srv);
    }
    auto dropDatabase = qScopeGuard([&] {
        if (srv.available())
            dropDatabases(srv, {dbName});
    });

    // A fresh server whose countdown stands at 1: its first daily run purges and defragments. A
    // first start, its run hours away, prepares the schema as slowly as the disk makes it; the run's
    // moment of the real start lies ahead by a margin grown from that start's length, so that it
    // still lies ahead once the real start has armed its timer.
    CServerProcess zelo;
    QVERIFY(zelo.isValid());
    auto writeSettingsRunAt = [&](const QTime &at) {
        QList<QPair<QString, QString>> values{{"database/taskOptimizationTime", at.toString(QStringLiteral("hh:mm:ss"))},
                                              {"database/defragPeriod", "30"}};
        if (!backend.isEmpty())
            values += externalSettingPairs(srv, dbName);
        return zelo.writeSettings(values);
    };
    QVERIFY(writeSettingsRunAt(QTime::currentTime().addSecs(-3600)));
    QElapsedTimer firstStart;
    firstStart.start();
    QVERIFY(zelo.start());
    QVERIFY(waitUntilUdpOpenWhileProgressing(zelo));
    const qint64 firstStartMs = firstStart.elapsed();
    QCOMPARE(zelo.stop(), 0);
    QVERIFY(!zelo.hasLine(QStringLiteral("Database optimization started!")));

    const int startMarginS = qMax(3 * ZTEST::sanitizerSlowdown, int(2 * firstStartMs / 1000) + 2);
    {
        QFile t(zelo.filePath(QStringLiteral("tmpsettings.conf")));
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("[common]\ncounter1=1\n");
    }
    QVERIFY(writeSettingsRunAt(QTime::currentTime().addSecs(startMarginS)));
    QElapsedTimer realStart;
    realStart.start();
    QVERIFY(zelo.start());
    QVERIFY(waitUntilUdpOpenWhileProgressing(zelo));
    // Each start has armed its timer once its UDP socket is open.
    qInfo().noquote() << QStringLiteral("first start %1 ms, the real start %2 ms, margin %3 s")
                             .arg(firstStartMs)
                             .arg(realStart.elapsed())
                             .arg(startMarginS);
    // The run takes as long as the disk makes it: waited for while the server writes its lines.
    SProgressOutcome run;
    waitForLineWhileProgressing(
        zelo, QStringLiteral("Database defragmentation ended!"), 0,
        [&] { return QString::number(zelo.lineCount()); },
        {17000 + startMarginS * 1000, 240000 + startMarginS * 1000, 200}, &run);
    qInfo().noquote() << "the run:" << run.verdict();
    QCOMPARE(zelo.stop(15000), 0);
    const QString text = zelo.lines().join(QLatin1Char('\n'));
    QVERIFY2(text.contains(QStringLiteral("Database optimization started!  Stay Awhile and Wait")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Database defragmentation started! Stay Awhile and Wait")), qPrintable(text));
    QCOMPARE(text.count(QStringLiteral("Database defragmentation ended!")), 1);
    QVERIFY2(!text.contains(QStringLiteral("Invalid SQL request")), qPrintable(text));
    QVERIFY(text.indexOf(QStringLiteral("CSecurityScanerHandler - stopped")) > text.indexOf(QStringLiteral("Database defragmentation ended!")));
    QSettings tmp(zelo.filePath(QStringLiteral("tmpsettings.conf")), QSettings::IniFormat);
    QCOMPARE(tmp.value(countdownKey.name()).toUInt(), 30u);
}

QTEST_MAIN(TestMaintenance)
#include "tst_maintenance_scheduler.moc"
