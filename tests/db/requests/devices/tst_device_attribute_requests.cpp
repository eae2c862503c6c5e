// Device attribute requests (list, set, delete) on each backend.
#include "../registry/registry_test_support.h"

using namespace ZTEST;

namespace {

// Upper case with letters in them, so a toLower() copy really differs, and ascending in text
// order, so a list sorted by EUI comes out as A, B, C.
const QString euiA = QStringLiteral("AAAAAAAAAAAAAAA1");
const QString euiB = QStringLiteral("BBBBBBBBBBBBBBB2");
const QString euiC = QStringLiteral("CCCCCCCCCCCCCCC3");

using Attributes = QList<QPair<QString, QString>>;

// Leaving the attributes out has a different effect per request: a delete then drops all
// attributes of the device, while a set stores nothing and still names the device in its answer.
SDbGetDevices entry(const QString &eui, const Attributes &attributes = {})
{
    SDbGetDevices d;
    d.devEui = eui;
    d.attributes = attributes;
    return d;
}

}  // namespace

// Runs each request against a worker and checks both its answer and the tables. A test selects its
// backend, starts a watched worker, seeds rows through fixture.direct(), then sends requests whose
// answers arrive later in receiver. The lists in receiver fill in arrival order, so a test waits
// on receiver.answers before it indexes them. watch counts the statements reported as invalid,
// which is how a test tells a quiet refusal from a failed query.
class TestDeviceAttributeRequests : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void getAttributes_data() { addBackendRows(); }
    void getAttributes();
    void getAttributesFails_data() { addBackendRows(); }
    void getAttributesFails();
    void manageAttributes_data() { addBackendRows(); }
    void manageAttributes();
    void manageAttributesFailure_data() { addBackendRows(); }
    void manageAttributesFailure();
    void deleteAttributes_data() { addBackendRows(); }
    void deleteAttributes();
    void deleteAttributesFailure_data() { addBackendRows(); }
    void deleteAttributesFailure();

private:
    // A watched worker; false when its connection did not open in time.
    bool start(CCustomDbConnectionRoutine **worker)
    {
        const bool connected = fixture.startWorker(worker);
        // Watching starts before the test can send anything, so no report about a request is
        // missed. It happens even when the connection failed, and the caller's QVERIFY then ends
        // the test.
        watch.watch(*worker);
        return connected;
    }
    void send(CCustomDbConnectionRoutine *worker, const char *method, int type, const QVariantList &args)
    {
        // The method is the receiver's slot name for the answer, so it must match the kind of
        // request. The extra values travel with the request and must come back unchanged.
        sendRequest(worker, registryRequest(&receiver, method, type, args, extra));
    }
    void get(CCustomDbConnectionRoutine *worker, const QStringList &options, const QStringList &apps = {})
    {
        send(worker, "attributeListResult", DB_UNI::DbReq_getDevicesAttribList, {options, apps});
    }
    void manage(CCustomDbConnectionRoutine *worker, const QList<SDbGetDevices> &list)
    {
        // The explicit QVariant makes the whole list one argument of the request.
        send(worker, "flaggedResult", DB_UNI::DbReq_manageDevicesAttribList, {QVariant(variantList(list))});
    }
    void remove(CCustomDbConnectionRoutine *worker, const QList<SDbGetDevices> &list)
    {
        send(worker, "flaggedResult", DB_UNI::DbReq_deleteDevicesAttribList, {QVariant(variantList(list))});
    }
    void device(const QString &eui, const QString &name, const QString &app, qlonglong ts = 0, qlonglong up = 0,
                qlonglong down = 0)
    {
        // A failing QVERIFY in a helper returns from the helper only. The test is marked as
        // failed, but the calling test function runs on.
        QVERIFY(run(fixture.direct(),
                    "INSERT INTO devices (deveui, devname, appeui, lastdatats, fcntup, fcntdown) VALUES (?, ?, ?, ?, ?, ?)",
                    {eui, name, app, ts, up, down}));
    }
    void attribute(const QString &eui, const QString &name, const QVariant &value)
    {
        // The value is a QVariant so that a test can store NULL as well as text. No row in devices
        // is needed first; the delete tests rely on that.
        QVERIFY(run(fixture.direct(), "INSERT INTO deviceattributes (deveui, attribute, value) VALUES (?, ?, ?)",
                    {eui, name, value}));
    }
    // (attribute, value) of one device, ordered by name.
    Attributes stored(const QString &eui)
    {
        // toString() turns NULL into an empty string, so this list can't tell NULL from ''. A test
        // that cares has to query the column itself.
        Attributes out;
        for (const QVariantList &row : rows(fixture.direct(),
                                            "SELECT attribute, value FROM deviceattributes WHERE deveui=? ORDER BY attribute",
                                            {eui}))
            out.append({row.at(0).toString(), row.at(1).toString()});
        return out;
    }

    CHandlerBackend fixture;
    CRegistryReceiver receiver;
    CWorkerWatch watch;
    const QVariantList extra{11, QStringLiteral("uuid-a")};
};

void TestDeviceAttributeRequests::initTestCase()
{
    QVERIFY(setUpEnvironment());
}

void TestDeviceAttributeRequests::init()
{
    resetEnvironment();
    // Runs before each backend row too, so answer indexes and the invalid count start from zero
    // for every run.
    receiver.clear();
    watch.clear();
}

void TestDeviceAttributeRequests::cleanupTestCase()
{
    tearDownEnvironment();
}

void TestDeviceAttributeRequests::getAttributes()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    // C goes in first, so an answer in insertion order would fail the checks below. Its
    // application is in lower case to show the conversion, and 4000000000 is above the signed
    // 32-bit limit of 2147483647.
    device(euiC, "third", "70b3d57ed0000002", 1700000000555LL, 4000000000LL, 3);
    device(euiA, "first", "70B3D57ED0000001", 1700000000111LL, 10, 2);
    device(euiB, "второй", "70B3D57ED0000001");
    // A row without an EUI, in the same application as A and B. It must stay out of the plain list
    // and the filtered one.
    device(QString(), QString(), "70B3D57ED0000001");
    attribute(euiA, "zeta", "last");
    attribute(euiA, "alpha", "first");
    attribute(euiA, "alpha", "again");  // a duplicate pair comes after, by row id
    // Attributes are joined to devices by the exact stored EUI, so this lower-case row must not
    // turn up under A, nor the blank one below under any device.
    attribute(euiA.toLower(), "lower", "never");
    attribute(QString(""), "blank", "never");
    attribute(euiC, "empty", QVariant(QMetaType::fromType<QString>()));

    get(worker, {});
    get(worker, {"add_data_info"});
    get(worker, {"add_data_info", "no_attributes", "unknown"});
    get(worker, {}, {"70b3d57ed0000001", "' OR '1'='1"});
    // All four requests are sent before the wait. The answers come back in the order of sending,
    // which is why indexes 0 to 3 below stand for the four calls.
    QTRY_COMPARE(receiver.answers, 4);
    QCOMPARE(receiver.extras.at(3), extra);

    const QList<SDbGetDevices> plain = receiver.attributeLists.at(0);
    QCOMPARE(plain.size(), 3);
    QCOMPARE(plain.at(0).devEui, euiA);
    QCOMPARE(plain.at(1).devEui, euiB);
    QCOMPARE(plain.at(2).devEui, euiC);
    QCOMPARE(plain.at(0).devName, QStringLiteral("first"));
    QCOMPARE(plain.at(1).devName, QStringLiteral("второй"));
    QCOMPARE(plain.at(2).appEui, QStringLiteral("70B3D57ED0000002"));
    QCOMPARE(plain.at(0).attributes, (Attributes{{"alpha", "first"}, {"alpha", "again"}, {"zeta", "last"}}));
    QVERIFY(plain.at(1).attributes.isEmpty());
    QCOMPARE(plain.at(2).attributes, (Attributes{{"empty", QString()}}));
    // Time and counters are stored for A and C, but without add_data_info they stay at 0 in the
    // answer.
    QCOMPARE(plain.at(0).lastDataTs, 0u);
    QCOMPARE(plain.at(2).fcntUp, 0u);

    const QList<SDbGetDevices> data = receiver.attributeLists.at(1);
    QCOMPARE(data.size(), 3);
    QCOMPARE(data.at(0).lastDataTs, 1700000000111ull);
    QCOMPARE(data.at(0).fcntUp, 10u);
    QCOMPARE(data.at(0).fcntDown, 2u);
    QCOMPARE(data.at(2).fcntUp, 4000000000u);
    QCOMPARE(data.at(0).attributes.size(), 3);

    // no_attributes empties the attribute lists but leaves the data fields in place, and the
    // unknown option is ignored.
    const QList<SDbGetDevices> bare = receiver.attributeLists.at(2);
    QCOMPARE(bare.size(), 3);
    QCOMPARE(bare.at(2).lastDataTs, 1700000000555ull);
    for (const SDbGetDevices &d : bare)
        QVERIFY(d.attributes.isEmpty());

    // The lower-case filter finds applications stored in upper case. The quoted text is bound as a
    // plain value and matches nothing; if it were read as SQL, C would be listed too.
    const QList<SDbGetDevices> filtered = receiver.attributeLists.at(3);
    QCOMPARE(filtered.size(), 2);
    QCOMPARE(filtered.at(0).devEui, euiA);
    QCOMPARE(filtered.at(1).devEui, euiB);
    QCOMPARE(watch.invalid, 0);
}

void TestDeviceAttributeRequests::getAttributesFails()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    device(euiA, "first", "70B3D57ED0000001");
    // Only the attribute table goes, so a request with no_attributes still succeeds. The full
    // request answers with an empty list, not with devices that merely lack attributes.
    QVERIFY(run(fixture.direct(), "DROP TABLE deviceattributes"));
    get(worker, {"no_attributes"});
    get(worker, {});
    QTRY_COMPARE(receiver.answers, 2);
    QCOMPARE(receiver.attributeLists.at(0).size(), 1);
    QVERIFY(receiver.attributeLists.at(1).isEmpty());
    // The report is not tied to the arrival of the answer, so it gets a wait of its own.
    QTRY_COMPARE(watch.invalid, 1);
    QCOMPARE(watch.count("Invalid SQL request [SELECT deveui, attribute, value FROM deviceattributes ORDER BY", 2), 1);
}

void TestDeviceAttributeRequests::manageAttributes()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    device(euiA, "a", "APP");
    device(euiB, "b", "APP");
    device(euiC, "c", "APP");
    attribute(euiA, "color", "red");
    // The row id is kept to prove that a new value changes the existing row and does not replace
    // it with another.
    const qulonglong colorId =
        scalar(fixture.direct(), "SELECT id FROM deviceattributes WHERE attribute='color'").toULongLong();

    manage(worker, {});
    // A device without a row gets nothing stored and is left out of the answer.
    const QString unregistered = QStringLiteral("DDDDDDDDDDDDDDD4");
    manage(worker, {entry(euiA, {{"color", "blue"}, {"size", ""}}), entry(euiB), entry(unregistered, {{"x", "y"}}),
                    entry(euiA, {{"note", "it's \"x\""}}), entry(euiC, {{"k' OR '1'='1", "v"}})});
    QTRY_COMPARE(receiver.answers, 2);
    QCOMPARE(receiver.flagged.at(0), (QPair<bool, QStringList>{true, {}}));
    // One name per handled entry, in request order: A appears twice because it was sent twice, and
    // B appears although it had nothing to store.
    QCOMPARE(receiver.flagged.at(1), (QPair<bool, QStringList>{true, {euiA, euiB, euiA, euiC}}));
    QVERIFY(stored(unregistered).isEmpty());
    QCOMPARE(stored(euiA), (Attributes{{"color", "blue"}, {"note", "it's \"x\""}, {"size", ""}}));
    // An empty value is stored as '' and not as NULL, which stored() would not show.
    QVERIFY(!scalar(fixture.direct(), "SELECT value FROM deviceattributes WHERE attribute='size'").isNull());
    QCOMPARE(scalar(fixture.direct(), "SELECT id FROM deviceattributes WHERE attribute='color'").toULongLong(), colorId);
    QCOMPARE(stored(euiC), (Attributes{{"k' OR '1'='1", "v"}}));
    // Three rows for A (color, note, size) and one for C make 4, so color was not doubled.
    QCOMPARE(scalar(fixture.direct(), "SELECT COUNT(*) FROM deviceattributes").toInt(), 4);
    QCOMPARE(watch.invalid, 0);
}

void TestDeviceAttributeRequests::manageAttributesFailure()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    device(euiA, "a", "APP");
    device(euiB, "b", "APP");
    device(euiC, "c", "APP");
    // Makes the insert of the attribute named bad fail, in the middle of B's list.
    QVERIFY(failOn(fixture.direct(), fixture.type, "deviceattributes", "INSERT", "attribute", "bad"));
    manage(worker, {entry(euiA, {{"good", "1"}}), entry(euiB, {{"ok", "2"}, {"bad", "3"}, {"never", "4"}}),
                    entry(euiC, {{"late", "5"}})});
    QTRY_COMPARE(receiver.answers, 1);
    // The device at which the work stopped is still named, so with a false flag the last name is
    // not a complete success. C was never reached.
    QCOMPARE(receiver.flagged.at(0), (QPair<bool, QStringList>{false, {euiA, euiB}}));
    // What was written before the failure stays: ok is kept, bad failed, and never was not tried.
    QCOMPARE(stored(euiB), (Attributes{{"ok", "2"}}));
    QVERIFY(stored(euiC).isEmpty());
    QTRY_COMPARE(watch.invalid, 1);
}

void TestDeviceAttributeRequests::deleteAttributes()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    Attributes many;
    // Names run from n00 to n20. That is 21, one more than the twenty terms a single DELETE holds,
    // so the request must spread over two statements and still remove them all.
    for (int i = 0; i < 21; ++i) {
        const QString name = QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0'));
        attribute(euiA, name, "v");
        many.append({name, QString()});
    }
    attribute(euiA, "kept", "v");
    attribute(euiB, "x", "1");
    attribute(euiB, "y", "2");
    attribute(euiC, "z", "3");
    attribute(euiC, "k' OR '1'='1", "4");

    remove(worker, {});
    // A device named in lower case is matched in upper case; C loses only the quoted name.
    remove(worker, {entry(euiA.toLower(), many), entry(euiB), entry(euiA, {{"absent", ""}}),
                    entry(euiC, {{"k' OR '1'='1", "ignored"}})});
    QTRY_COMPARE(receiver.answers, 2);
    QCOMPARE(receiver.flagged.at(0), (QPair<bool, QStringList>{true, {}}));
    // A was sent twice, once in lower case, but is named once and in upper case. Unlike the set
    // request, a delete answers without repeats. An absent attribute is no error, and the value
    // sent with a name plays no part.
    QCOMPARE(receiver.flagged.at(1), (QPair<bool, QStringList>{true, {euiA, euiB, euiC}}));
    QCOMPARE(stored(euiA), (Attributes{{"kept", "v"}}));
    QVERIFY(stored(euiB).isEmpty());
    QCOMPARE(stored(euiC), (Attributes{{"z", "3"}}));
    QCOMPARE(watch.invalid, 0);
}

void TestDeviceAttributeRequests::deleteAttributesFailure()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    Attributes twenty;
    // Exactly twenty terms fill the first statement, so B and C fall into the next one.
    for (int i = 0; i < 20; ++i) {
        const QString name = QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0'));
        attribute(euiA, name, "v");
        twenty.append({name, QString()});
    }
    attribute(euiB, "x", "1");
    attribute(euiC, "bad", "2");
    QVERIFY(failOn(fixture.direct(), fixture.type, "deviceattributes", "DELETE", "attribute", "bad"));

    // The first statement holds A's twenty terms; the second, with B and C, fails.
    remove(worker, {entry(euiA, twenty), entry(euiB), entry(euiC)});
    QTRY_COMPARE(receiver.answers, 1);
    // All three are named despite the failure, so the list alone does not show what was deleted.
    QCOMPARE(receiver.flagged.at(0), (QPair<bool, QStringList>{false, {euiA, euiB, euiC}}));
    QVERIFY(stored(euiA).isEmpty());
    // B and C share one statement. C's row makes it fail, and so B's row survives as well, while
    // A's deletions from the earlier statement stand.
    QCOMPARE(stored(euiB).size(), 1);
    QTRY_COMPARE(watch.invalid, 1);
    QCOMPARE(watch.count("Invalid SQL request [DELETE FROM deviceattributes WHERE ( ( deveui=? ) OR ( deveui=? ));]", 2),
             1);
}

QTEST_MAIN(TestDeviceAttributeRequests)
#include "tst_device_attribute_requests.moc"
