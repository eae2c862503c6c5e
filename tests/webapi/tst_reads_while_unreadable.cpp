// Users' reads while the database server is stopped, end to end on PostgreSQL and MariaDB: every
// read command of the user API is answered at once with a failure ("server_internal_error"),
// never with an empty result that would pass for the truth; the same reads succeed before the
// stop and again once the server is back.
#include "api_backend.h"
#include "common/webapi_vocabulary.h"
#include "support/gateway_helpers.h"
#include "support/sanitizer_build.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>

using namespace ZTEST;

namespace {

constexpr int deviceCount = 10;
const QList<QByteArray> gateways{QByteArray::fromHex("AA555A00000000F1"), QByteArray::fromHex("AA555A00000000F2")};
// A read that cannot run is answered within this.
constexpr qint64 answerMs = 1000 * sanitizerSlowdown;
// A read sent as the database server stops meets its lost connection; the server knows the server
// is gone after a failed reopening (tried every second), and answers what waited then.
constexpr qint64 knownMs = 5000 * sanitizerSlowdown;

QString devEui(int i)
{
    return QStringLiteral("00000000000000%1").arg(i + 0xA0, 2, 16).toUpper();
}

struct SRead
{
    QString cmd;
    QJsonObject request;
    QString answer;
};

// Every read command of the user API; each asks the database.
QList<SRead> readCommands()
{
    const auto read = [](const QString &cmd, QJsonObject request) {
        request.insert(QStringLiteral("cmd"), cmd);
        QString answer = cmd;
        answer.replace(answer.size() - 3, 3, QStringLiteral("resp"));
        return SRead{cmd, request, answer};
    };
    return {
        read(CMD_GET_USERS_REQ, {}),
        read(CMD_GET_DEVICES_REQ, {}),
        read(CMD_GET_DEVICE_APPDATA_REQ, {}),
        read(CMD_GET_DATA_REQ, {{"devEui", devEui(0)}}),
        read(CMD_GET_GATEWAYS_REQ, {}),
        read(CMD_GET_COVERAGE_MAP_REQ, {}),
        read(CMD_GET_DEVICE_DOWNLINK_QUEUE_REQ, {}),
    };
}

// The rows a successful answer lists, or -1 when it has no such list.
int listed(const QJsonObject &answer)
{
    for (const char *key : {"user_list", "devices_list", "gateway_list", "data_list"}) {
        const QJsonValue v = answer.value(QLatin1String(key));
        if (v.isArray())
            return int(v.toArray().size());
        if (v.isObject())
            return int(v.toObject().size());
    }
    return -1;
}

}  // namespace

class TestReadsWhileUnreadable : public QObject
{
    Q_OBJECT
private slots:
    void everyReadCommandListed();
    void readsFailAtOnce_data();
    void readsFailAtOnce();

private:
    // Each answered within `withinMs`, status false, "server_internal_error" and no list.
    static void checkFailures(const QList<SRead> &reads, const QList<QJsonObject> &answers, const QList<qint64> &ms,
                              qint64 withinMs);
    // Sends every read at once; each answer by its "uuid", and in `ms` how long it took.
    static QList<QJsonObject> askAll(CTestWsClient &c, const QList<SRead> &reads, QList<qint64> &ms);
};

QList<QJsonObject> TestReadsWhileUnreadable::askAll(CTestWsClient &c, const QList<SRead> &reads, QList<qint64> &ms)
{
    static int round = 0;
    ++round;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < reads.size(); ++i) {
        QJsonObject request = reads.at(i).request;
        request.insert(QStringLiteral("uuid"), QStringLiteral("r%1-%2").arg(round).arg(i));
        c.send(request);
    }
    QList<QJsonObject> answers(reads.size());
    ms = QList<qint64>(reads.size(), -1);
    const QDeadlineTimer deadline(10000);
    for (int i = 0; i < reads.size(); ++i) {
        const QString uuid = QStringLiteral("r%1-%2").arg(round).arg(i);
        answers[i] = c.waitFor(
            [&](const QJsonObject &o) {
                return o.value("cmd").toString() == reads.at(i).answer && o.value("uuid").toString() == uuid;
            },
            int(qMax<qint64>(0, deadline.remainingTime())));
        // Those already queued were answered when the first wait took them: no later than now.
        if (!answers.at(i).isEmpty())
            ms[i] = clock.elapsed();
    }
    return answers;
}

void TestReadsWhileUnreadable::checkFailures(const QList<SRead> &reads, const QList<QJsonObject> &answers,
                                             const QList<qint64> &ms, qint64 withinMs)
{
    QStringList times;
    for (qint64 t : ms)
        times << QString::number(t);
    qInfo().noquote() << "answered after" << times.join(QStringLiteral(", ")) << "ms";
    for (int i = 0; i < reads.size(); ++i) {
        const QString text = reads.at(i).cmd + QStringLiteral(": ") + QString::number(ms.at(i)) +
                             QStringLiteral(" ms, ") +
                             QString::fromUtf8(QJsonDocument(answers.at(i)).toJson(QJsonDocument::Compact));
        QVERIFY2(!answers.at(i).isEmpty() && ms.at(i) <= withinMs, qPrintable(text));
        QVERIFY2(answers.at(i).value("status") == QJsonValue(false), qPrintable(text));
        QVERIFY2(answers.at(i).value("err_string").toString() == ERR_SERVER_INTERNAL_ERROR, qPrintable(text));
        QVERIFY2(listed(answers.at(i)) < 0, qPrintable(text));
    }
}

// The table holds every read ("get_...") command the server knows.
void TestReadsWhileUnreadable::everyReadCommandListed()
{
    QStringList known;
    for (const SRead &r : readCommands())
        known << r.cmd;
    for (const QString &cmd : WEB_COMMAND_LIST)
        if (cmd.startsWith(QLatin1String("get_")))
            QVERIFY2(known.contains(cmd), qPrintable(cmd));
}

void TestReadsWhileUnreadable::readsFailAtOnce_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("postgres") << QStringLiteral("postgres");
    QTest::newRow("mariadb") << QStringLiteral("mariadb");
}

void TestReadsWhileUnreadable::readsFailAtOnce()
{
    QFETCH(QString, backend);
    const QString script = qEnvironmentVariable("ZELO_TEST_DB_SCRIPT");
    if (script.isEmpty())
        QSKIP("ZELO_TEST_DB_SCRIPT is not set (scripts/test-db-servers.sh)");
    const QString prefix = backend == QLatin1String("postgres") ? QStringLiteral("pg-") : QStringLiteral("mysql-");
    CApiBackend b;
    if (!b.start(backend))
        QSKIP("No test database server (scripts/test-db-servers.sh)");
    for (const QByteArray &eui : gateways)
        QVERIFY(b.exec("INSERT INTO bs (mac, active, latency) VALUES (?, 1, 100)", {hex(eui)}));
    QVERIFY(insertAbpDevices(b.db, deviceCount, devEui, 0x26030000, QByteArray(16, 1), QByteArray(16, 2)));
    QVERIFY(b.exec("INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, "
                   "consoleen) VALUES ('alice', 'x', 'get_data', 1, 0, 0, 0, 0)"));
    auto root = b.client(QStringLiteral("root"), QStringLiteral("s3cret"));
    QVERIFY(root);
    const QList<SRead> reads = readCommands();
    QList<qint64> ms;

    // Before the stop every read succeeds, with what was stored.
    QList<QJsonObject> answers = askAll(*root, reads, ms);
    for (int i = 0; i < reads.size(); ++i)
        QVERIFY2(answers.at(i).value("status").toBool(), qPrintable(reads.at(i).cmd));
    QCOMPARE(listed(answers.at(0)), 1);             // alice
    QCOMPARE(listed(answers.at(1)), deviceCount);
    QCOMPARE(listed(answers.at(4)), gateways.size());

    const int from = b.ws.mark();
    QCOMPARE(QProcess::execute(QStringLiteral("bash"), {script, prefix + QStringLiteral("stop")}), 0);
    // The database server must come back whatever happens below: the other tests use it.
    auto restart = qScopeGuard([&] { QProcess::execute(QStringLiteral("bash"), {script, prefix + QStringLiteral("start")}); });

    // Sent before the server can know: each read meets the lost connection and waits until the
    // server knows that the database is gone, then fails like the others.
    answers = askAll(*root, reads, ms);
    checkFailures(reads, answers, ms, knownMs);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(b.ws.proc.waitForLine(QStringLiteral("Writes to the database fail"), 30000, from) >= 0,
             qPrintable(b.ws.proc.lines().mid(from).join(QLatin1Char('\n')).right(3000)));

    // Once it knows: each read answered at once with a failure.
    answers = askAll(*root, reads, ms);
    checkFailures(reads, answers, ms, answerMs);
    if (QTest::currentTestFailed())
        return;

    restart.dismiss();
    QCOMPARE(QProcess::execute(QStringLiteral("bash"), {script, prefix + QStringLiteral("start")}), 0);
    // The reads succeed again once the server has its connections back.
    QTRY_VERIFY2_WITH_TIMEOUT(askAll(*root, {reads.at(4)}, ms).value(0).value("status").toBool(),
                              qPrintable(b.ws.proc.lines().mid(from).join(QLatin1Char('\n')).right(3000)), 60000);
    answers = askAll(*root, reads, ms);
    for (int i = 0; i < reads.size(); ++i)
        QVERIFY2(answers.at(i).value("status").toBool(), qPrintable(reads.at(i).cmd));
    QCOMPARE(listed(answers.at(4)), gateways.size());
}

QTEST_GUILESS_MAIN(TestReadsWhileUnreadable)
#include "tst_reads_while_unreadable.moc"
