// Settings files: every read sees the file as it is now, from any thread.
#include "common/settings.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

// Writes settings files into a temporary working directory and checks what CSettings returns right
// after, from one thread and from eight at once. It also checks that a value set through
// CTmpSettings is on disk immediately. Each test replaces the whole settings file, so nothing
// carries over, but the first must run before any file exists.
class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void readsTheFileAsItIsNow();
    void nonNumberReadsAsZero();
    void concurrentReads();
    void tmpSettingsWrittenAtOnce();

private:
    void write(const QByteArray &content);
    QTemporaryDir dir;
};

void TestSettings::write(const QByteArray &content)
{
    QFile f(dir.filePath("settings.conf"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

void TestSettings::initTestCase()
{
    QVERIFY(QDir::setCurrent(dir.path()));
}

void TestSettings::readsTheFileAsItIsNow()
{
    // No file has been written yet, so this is the default.
    QCOMPARE(CSettings::value(SETTINGS::HOST_UDP_PORT).toInt(), 555);
    write("[host]\nudpPort=1800\n");
    QCOMPARE(CSettings::value(SETTINGS::HOST_UDP_PORT).toInt(), 1800);
    write("[host]\nudpPort=1800\n[external_db]\nuseExternalDb=true\n");
    QCOMPARE(CSettings::value(SETTINGS::EXTERNAL_DB_USE).toBool(), true);
    // Section names are case-sensitive.
    write("[External_DB]\nuseExternalDb=true\n");
    // The section is not recognised, so the value falls back to false although the file says true.
    QCOMPARE(CSettings::value(SETTINGS::EXTERNAL_DB_USE).toBool(), false);
}

void TestSettings::nonNumberReadsAsZero()
{
    write("[console]\nmaxMsgLevel=text\n");
    QCOMPARE(CSettings::value(SETTINGS::CONSOLE_MAX_MSG_LEVEL).toUInt(), 0u);
}

void TestSettings::concurrentReads()
{
    write("[lora]\nnetworkID=19\n[host]\ntcpPort=8002\n");
    // Counted by the readers and compared in the main thread, because a failed QCOMPARE would
    // merely return from the lambda.
    std::atomic<int> wrong{0};
    QList<QThread *> threads;
    for (int t = 0; t < 8; ++t) {
        threads << QThread::create([&wrong, t]() {
            for (int i = 0; i < 300; ++i) {
                // Neighbouring threads ask for different keys at the same step: at i = 0 thread 0
                // expects 19 and thread 1 expects 8002. A mix-up between readers therefore shows
                // as a wrong number.
                const bool even = (i + t) % 2 == 0;
                const int v = even ? CSettings::value(SETTINGS::LORA_NETWORK_ID).toInt()
                                   : CSettings::value(SETTINGS::HOST_TCP_PORT).toInt();
                if (v != (even ? 19 : 8002))
                    ++wrong;
            }
        });
        threads.last()->start();
    }
    for (QThread *t : threads) {
        // A QThread may be deleted only after it has finished; the limit turns a deadlock into a
        // failure.
        QVERIFY(t->wait(30000));
        delete t;
    }
    QCOMPARE(wrong.load(), 0);
}

void TestSettings::tmpSettingsWrittenAtOnce()
{
    CTmpSettings::setValue(SETTINGS::KEPT_DEFRAG_COUNTDOWN, 7);
    // Opened directly after setValue with no flush between, and read as plain text, so a value
    // held only in memory would not pass.
    QFile f(dir.filePath("tmpsettings.conf"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray content = f.readAll();
    QVERIFY2(content.contains("[common]") && content.contains("counter1=7"), content.constData());
    QCOMPARE(CTmpSettings::value(SETTINGS::KEPT_DEFRAG_COUNTDOWN).toInt(), 7);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
