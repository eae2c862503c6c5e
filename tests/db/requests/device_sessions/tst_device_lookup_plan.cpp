// The device lookup by address (request 18) on a devices table of thousands of rows whose
// statistics are known: served by the indexes on SQLite, MariaDB and PostgreSQL, with the rows of
// the plain OR in the same order, and the first of them answered.
#include "../handler_fixture.h"

#include "db/requests/request_types.h"
#include "db/requests/network/network_records.h"

using namespace ZTEST;

namespace {

// Gathers lookup answers in arrival order. The answers are delivered over a queued connection, so
// the list grows while the test's event loop runs, and the test picks answers by index.
class CLookupReceiver : public QObject
{
    Q_OBJECT
public:
    QList<DB::SDbDevValidResponse> answers;

public slots:
    // Called by its name, "result", which the request carries as a string, so renaming this slot
    // must go with the request below. The flag and the extra values are dropped.
    void result(bool, DB::SDbDevValidResponse response, QVariantList) { answers << response; }
};

// Lies outside the range 0x01000002 to 0x01000BB8 given to the filler devices, so exactly devices
// 1 and 3001 match it.
constexpr uint32_t sharedAddress = 0x26011234;

QString eui(int n)
{
    // Sixteen upper-case hex digits padded with zeros: eui(1234) is "00000000000004D2".
    return QStringLiteral("%1").arg(n, 16, 16, QLatin1Char('0')).toUpper();
}

QStringList euisOf(QSqlQuery &q)
{
    // Reads from the query's current position to its end and keeps the row order, which the
    // comparison below depends on.
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    return out;
}

}  // namespace

class TestDeviceLookupPlan : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(setUpEnvironment()); }
    void init() { resetEnvironment(); }
    void cleanupTestCase() { tearDownEnvironment(); }
    void indexedLookup_data() { addBackendRows(); }
    void indexedLookup();

private:
    CHandlerBackend fixture;
};

void TestDeviceLookupPlan::indexedLookup()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(fixture.startWorker(&worker));
    QCOMPARE(worker->getConnectionState(), DB_UNI::DbState_connected);
    QSqlDatabase db = fixture.direct();
    const bool sqlite = fixture.type == QLatin1String("SQLITE");
    const bool mysql = fixture.type == QLatin1String("MYSQL");

    // 3000 OTAA devices (ABP address 0), then a later OTAA and an earlier ABP device sharing one address.
    QVERIFY(db.transaction());
    QSqlQuery insert(db);
    QVERIFY(insert.prepare(QStringLiteral("INSERT INTO devices (deveui, devaddrabp, devaddrotaa, appskeyotaa, nwkskeyotaa, "
                                          "appskeyabp, nwkskeyabp) VALUES (?, ?, ?, ?, ?, ?, ?)")));
    const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    // The bind order must follow the column list of the INSERT. One prepared statement serves all
    // 3001 rows, since binding starts again at the first placeholder after each exec.
    auto add = [&](int n, uint32_t abp, uint32_t otaa) {
        insert.addBindValue(eui(n));
        insert.addBindValue(abp);
        insert.addBindValue(otaa);
        insert.addBindValue(key);
        insert.addBindValue(key);
        insert.addBindValue(key);
        insert.addBindValue(key);
        return insert.exec();
    };
    QVERIFY2(add(1, sharedAddress, 0), qPrintable(insert.lastError().text()));
    // Device n gets address 0x01000000 + n, so device 1234 holds 0x010004D2, the address looked up
    // at the end.
    for (int n = 2; n <= 3000; ++n)
        QVERIFY2(add(n, 0, 0x01000000u + uint32_t(n)), qPrintable(insert.lastError().text()));
    QVERIFY(add(3001, 0, sharedAddress));
    QVERIFY(db.commit());
    QSqlQuery analyze(db);
    // Runs after the commit, so the planner chooses from statistics of the full table. MariaDB
    // wants the table named.
    QVERIFY2(analyze.exec(mysql ? QStringLiteral("ANALYZE TABLE devices") : QStringLiteral("ANALYZE")),
             qPrintable(analyze.lastError().text()));

    // The plan: no full scan of devices.
    QString statement = CCustomDbConnectionRoutine::sessionLookupStatement(sqlite);
    QSqlQuery plan(db);
    QStringList lines;
    if (sqlite) {
        QVERIFY(plan.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + statement));
        plan.bindValue(QStringLiteral(":devaddrabp"), sharedAddress);
        plan.bindValue(QStringLiteral(":devaddrotaa"), sharedAddress);
        QVERIFY2(plan.exec(), qPrintable(plan.lastError().text()));
        // Column 3 of EXPLAIN QUERY PLAN is the readable step. A scan that walks an index also
        // starts with "SCAN devices" but mentions INDEX, and is accepted.
        while (plan.next())
            lines << plan.value(3).toString();
        for (const QString &line : std::as_const(lines))
            QVERIFY2(!(line.startsWith(QLatin1String("SCAN devices")) && !line.contains(QLatin1String("INDEX"))),
                     qPrintable(lines.join(" | ")));
    } else {
        // Here the placeholders are replaced by literal numbers, so EXPLAIN runs as plain text and
        // the planner sees the real address.
        statement.replace(QStringLiteral(":devaddrabp"), QString::number(sharedAddress))
            .replace(QStringLiteral(":devaddrotaa"), QString::number(sharedAddress));
        QVERIFY2(plan.exec(QStringLiteral("EXPLAIN ") + statement), qPrintable(plan.lastError().text()));
        while (plan.next()) {
            // MariaDB gives the access type in column 3, where "ALL" means a full table scan.
            // PostgreSQL gives one line of plan text per row.
            const QString line = mysql ? plan.value(3).toString() : plan.value(0).toString();
            lines << line;
            QVERIFY2(mysql ? line != QLatin1String("ALL") : !line.contains(QLatin1String("Seq Scan on devices")),
                     qPrintable(lines.join(" | ")));
        }
    }
    // With no plan lines the loops above would have checked nothing and passed.
    QVERIFY(!lines.isEmpty());

    // The same rows, in the order of the plain OR over the whole table.
    if (sqlite) {
        // NOT INDEXED is SQLite syntax that forbids the use of an index, so this query reads the
        // table itself and gives the reference order.
        QSqlQuery plain(db);
        QVERIFY(plain.prepare(QStringLiteral("SELECT deveui FROM devices NOT INDEXED WHERE devaddrabp=? OR devaddrotaa=?")));
        plain.addBindValue(sharedAddress);
        plain.addBindValue(sharedAddress);
        QVERIFY(plain.exec());
        QSqlQuery indexed(db);
        QVERIFY(indexed.prepare(CCustomDbConnectionRoutine::sessionLookupStatement(true)));
        indexed.bindValue(QStringLiteral(":devaddrabp"), sharedAddress);
        indexed.bindValue(QStringLiteral(":devaddrotaa"), sharedAddress);
        QVERIFY(indexed.exec());
        const QStringList expected = euisOf(plain);
        // Pins the reference to known devices first, so that two empty results can't pass as
        // equal.
        QCOMPARE(expected, (QStringList{eui(1), eui(3001)}));
        QCOMPARE(euisOf(indexed), expected);
    }

    // The handler answers the first of them; an address of one device finds that device.
    CLookupReceiver receiver;
    // Both requests go to one worker, so answer 0 belongs to the shared address and answer 1 to
    // device 1234.
    for (uint32_t address : {sharedAddress, 0x01000000u + 1234u}) {
        SDbDevValidRequest request;
        request.devAddress = address;
        sendRequest(worker, DB_UNI::SDbRequstParams(&receiver, QStringLiteral("result"), Qt::QueuedConnection,
                                                    DB_UNI::DbReq_validateDevice, {QVariant::fromValue(request)}, {}));
    }
    QTRY_COMPARE(receiver.answers.size(), 2);
    QVERIFY(receiver.answers.at(1).found);
    QCOMPARE(receiver.answers.at(1).devEui, QByteArray::fromHex(eui(1234).toLatin1()));
    // The order of the two matching rows is checked on SQLite alone, so the choice between them is
    // too. Activation 0 shows that the ABP device, inserted first, won.
    if (sqlite) {
        QVERIFY(receiver.answers.at(0).found);
        QCOMPARE(receiver.answers.at(0).devEui, QByteArray::fromHex(eui(1).toLatin1()));
        QCOMPARE(receiver.answers.at(0).activation, 0);
    }
}

QTEST_GUILESS_MAIN(TestDeviceLookupPlan)
#include "tst_device_lookup_plan.moc"
