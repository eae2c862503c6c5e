/*
 * Pins the schema descriptors without opening a database: field names by position, field counts,
 * table names, index definitions and the lists of obsolete indexes. Expected values are written as
 * literals, so a changed descriptor fails here until the literal is changed as well. The list
 * check is run on the real lists and then on shortened copies, to cover both of its outcomes.
 */
#include "db/schema/index_table.h"
#include "db/schema/table_descriptors.h"

#include <QtConcurrent/QtConcurrent>
#include <QtTest>

#include <limits>

using FieldFn = const QString &(*)(uint32_t);

class TestSchemaDescriptors : public QObject
{
    Q_OBJECT
private slots:
    void fieldNames_data();
    void fieldNames();
    void countsMatchLists_data();
    void countsMatchLists();
    void devicesLayout();
    void verifFieldLists();
    void shortenedListReportedOnce();
    void concurrentFirstCall();
    void indexList();
    void obsoleteLists();
};

// The rows concentrate on the edges: first field, last field, one past the end and the largest
// possible position.
void TestSchemaDescriptors::fieldNames_data()
{
    QTest::addColumn<void *>("fn");
    QTest::addColumn<uint>("pos");
    QTest::addColumn<QString>("expected");
    // Test data travels in a QVariant, which takes void * without registration, so the function
    // pointer is cast here and cast back in fieldNames. This needs a platform where both kinds of
    // pointer have the same size.
    auto fn = [](FieldFn f) { return reinterpret_cast<void *>(f); };
    const uint maxPos = std::numeric_limits<uint32_t>::max();
    // Positions count from 0. With 54 fields the last one is 53, so 54 is the first that gives
    // "unknown".
    QTest::newRow("devices 52") << fn(DB::devicesFieldName) << 52u << "lastfreq";
    QTest::newRow("devices 53") << fn(DB::devicesFieldName) << 53u << "recentdevnonces";
    QTest::newRow("devices 54") << fn(DB::devicesFieldName) << 54u << "unknown";
    QTest::newRow("devices 14") << fn(DB::devicesFieldName) << 14u << "timingprof";
    QTest::newRow("bs 0") << fn(DB::bsFieldName) << 0u << "id";
    QTest::newRow("bs 11") << fn(DB::bsFieldName) << 11u << "complimentarybsmac";
    QTest::newRow("rawdata 16") << fn(DB::rawDataFieldName) << 16u << "id";
    QTest::newRow("queuetransmit 6") << fn(DB::queueTransmitFieldName) << 6u << "gatewayid";
    QTest::newRow("userdevices 0") << fn(DB::userDevicesFieldName) << 0u << "iduser";
    QTest::newRow("users 8") << fn(DB::usersFieldName) << 8u << "consoleen";
    // uint(-1) wraps to 4294967295, which is how a caller's -1 would arrive at the unsigned
    // parameter.
    QTest::newRow("negative") << fn(DB::usersFieldName) << uint(-1) << "unknown";
    QTest::newRow("timings 6") << fn(DB::timingsProfileFieldList) << 6u << "rx2freq";
    QTest::newRow("timings 7") << fn(DB::timingsProfileFieldList) << 7u << "unknown";
    QTest::newRow("freqplan 5") << fn(DB::frequencyPlanFieldList) << 5u << "freq8";
    // Each function gets the largest position, which must not wrap round into the list. The
    // address in the row name keeps the rows apart.
    for (FieldFn f : {DB::bsFieldName, DB::devicesFieldName, DB::rawDataFieldName, DB::queueTransmitFieldName,
                      DB::coverageMapFieldName, DB::deviceAttribFieldName, DB::usersFieldName,
                      DB::userDevicesFieldName, DB::timingsProfileFieldList, DB::frequencyPlanFieldList})
        QTest::addRow("max %p", reinterpret_cast<void *>(f)) << fn(f) << maxPos << "unknown";
}

void TestSchemaDescriptors::fieldNames()
{
    QFETCH(void *, fn);
    QFETCH(uint, pos);
    QFETCH(QString, expected);
    // Bound as a reference, because the address of the returned string is compared below and a
    // copy would have its own.
    const QString &name = reinterpret_cast<FieldFn>(fn)(pos);
    QCOMPARE(name, expected);
    // Every field function hands out the one shared "unknown".
    if (expected == QLatin1String("unknown"))
        QCOMPARE(&name, &DB::bsFieldName(1000));
}

// The count and the list come from separate functions and can drift apart, so each is set against
// the same literal. The casts give the int that the column was declared with, since QtTest checks
// the type of every value in a row.
void TestSchemaDescriptors::countsMatchLists_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("listSize");
    QTest::addColumn<int>("expected");
    QTest::newRow("bs") << DB::bsTableName() << DB::bsFieldCount() << int(DB::bsFieldList().size()) << 16;
    QTest::newRow("devices") << DB::devicesTableName() << DB::devicesFieldCount() << int(DB::devicesFieldList().size()) << 54;
    QTest::newRow("rawdata") << DB::rawDataTableName() << DB::rawDataFieldCount() << int(DB::rawDataFieldList().size()) << 17;
    QTest::newRow("queuetransmit") << DB::queueTransmitTableName() << DB::queueTransmitFieldCount()
                                   << int(DB::queueTransmitFieldList().size()) << 7;
    QTest::newRow("coveragemap") << DB::coverageMapTableName() << DB::coverageMapFieldCount()
                                 << int(DB::coverageMapFieldList().size()) << 6;
    QTest::newRow("deviceattributes") << DB::deviceAttribTableName() << DB::deviceAttribFieldCount()
                                      << int(DB::deviceAttribFieldList().size()) << 4;
    QTest::newRow("users") << DB::usersTableName() << DB::usersFieldCount() << int(DB::usersFieldList().size()) << 9;
    QTest::newRow("userdevices") << DB::userDevicesTableName() << DB::userDevicesFieldCount()
                                 << int(DB::userDevicesFieldList().size()) << 3;
}

void TestSchemaDescriptors::countsMatchLists()
{
    QFETCH(QString, table);
    QFETCH(int, count);
    QFETCH(int, listSize);
    QFETCH(int, expected);
    // The row name doubles as the expected table name, so a new row must be named exactly like its
    // table.
    QCOMPARE(table, QString::fromLatin1(QTest::currentDataTag()));
    QCOMPARE(count, expected);
    QCOMPARE(listSize, expected);
}

// Fixes positions inside the devices list, because a field inserted in the middle would shift each
// later one while the names stayed valid.
void TestSchemaDescriptors::devicesLayout()
{
    const QStringList &list = DB::devicesFieldList();
    QCOMPARE(list.indexOf("id"), 50);
    QCOMPARE(list.indexOf("datastorageperiod"), 51);
    QCOMPARE(list.indexOf("freqplan"), 33);
    QCOMPARE(list.indexOf("lastactivatside"), 35);
    QCOMPARE(list.indexOf("adrthrescounter"), 48);
    // A set drops repeated names, so the sizes agree only when each field occurs once.
    QCOMPARE(QSet<QString>(list.begin(), list.end()).size(), list.size());
    QCOMPARE(DB::timingsProfileTableName(), QString("timingsprofile"));
    QCOMPARE(DB::frequencyPlanTableName(), QString("frequencyplan"));
    QCOMPARE(DB::bufMacDevParamsTableName(), QString("bufmacdevparams"));
}

// Covers the real lists. The error pointer is optional, and the string stays empty on success.
void TestSchemaDescriptors::verifFieldLists()
{
    QVERIFY(DB::verifFieldLists(nullptr));
    QString error;
    QVERIFY(DB::verifFieldLists(&error));
    QVERIFY(error.isEmpty());
}

// Feeds the checker lists that are one name short of their count, for example 53 names against 54
// for devices.
void TestSchemaDescriptors::shortenedListReportedOnce()
{
    QStringList shortDevices = DB::devicesFieldList();
    shortDevices.removeLast();
    QStringList shortUsers = DB::usersFieldList();
    shortUsers.removeLast();
    using DB::detail::SFieldListCheck;
    // The faulty entry stands between two correct ones, so the check has to go past a good entry
    // and must not report its neighbours.
    const SFieldListCheck one[] = {
        {DB::bsTableName(), DB::bsFieldList(), DB::bsFieldCount()},
        {DB::devicesTableName(), shortDevices, DB::devicesFieldCount()},
        {DB::rawDataTableName(), DB::rawDataFieldList(), DB::rawDataFieldCount()},
    };
    // Without an error string the result must still be false.
    QVERIFY(!DB::detail::checkFieldLists(one, 3, nullptr));
    QString error;
    QVERIFY(!DB::detail::checkFieldLists(one, 3, &error));
    // Compares the whole text, so a message repeated for the same table would fail. The trailing
    // space belongs to the message and separates it from the next one.
    QCOMPARE(error, QString("Wrong field list for <devices> table! "));

    const SFieldListCheck two[] = {
        {DB::devicesTableName(), shortDevices, DB::devicesFieldCount()},
        {DB::usersTableName(), shortUsers, DB::usersFieldCount()},
    };
    error.clear();
    QVERIFY(!DB::detail::checkFieldLists(two, 2, &error));
    // Two faulty entries give two messages, joined in input order; the check does not stop at the
    // first.
    QCOMPARE(error, QString("Wrong field list for <devices> table! Wrong field list for <users> table! "));
}

// Eight tasks ask for the same position from the thread pool, and each must get the complete name
// whatever thread runs it.
void TestSchemaDescriptors::concurrentFirstCall()
{
    // Legacy list not touched by any test before this one.
    QList<QFuture<QString>> futures;
    // The lambda returns a QString by value, so each future holds its own copy and not a reference
    // into the list.
    for (int i = 0; i < 8; ++i)
        futures << QtConcurrent::run([]() { return DB::frequencyPlanFieldList(3); });
    // result() blocks until its task has finished, so no other waiting is needed.
    for (auto &f : futures)
        QCOMPARE(f.result(), QString("freq6"));
}

// Checks the whole index table in order. The names are all different, which matters because SQLite
// and PostgreSQL require index names to be unique across the tables of a schema.
void TestSchemaDescriptors::indexList()
{
    const auto &list = DB::INDEX_LIST;
    QCOMPARE(list.size(), 18);
    const QStringList names = {"idx_mac", "idx_eui", "idx_devaddr", "idx_devaddr_otaa", "idx_class_eui",
                               "idx_storageperiod", "idx_eui_dir_port", "idx_eui_port", "rd_idx_eui", "idx_time",
                               "idx_mac_dir", "qt_idx_eui", "cm_idx_mac", "idx_eui_mac", "idx_eui_attrib",
                               "idx_login", "ud_idx_id", "ud_idx_eui"};
    QStringList got;
    QStringList withOldName;
    for (const auto &idx : list) {
        got << idx.name;
        if (!idx.oldName.isEmpty())
            withOldName << idx.name + "<-" + idx.oldName;
        for (const auto &col : idx.columns) {
            // Text columns carry the prefix length that MySQL needs; 0 stands for the whole
            // column. freshSchema reads the same 16, 50 and 32 back from a MySQL server.
            const int expectedPrefix = (col.column == "deveui" || col.column == "mac" || col.column == "macbs") ? 16
                                       : col.column == "attribute"                                            ? 50
                                       : col.column == "login"                                                ? 32
                                                                                                              : 0;
            QCOMPARE(col.prefixLength, expectedPrefix);
        }
    }
    QCOMPARE(got, names);
    // idx_eui is the old name of three entries and also the current name of another. An old name
    // therefore identifies an index only together with its table.
    QCOMPARE(withOldName, QStringList({"rd_idx_eui<-idx_eui", "qt_idx_eui<-idx_eui", "cm_idx_mac<-idx_mac",
                                       "ud_idx_id<-idx_id", "ud_idx_eui<-idx_eui"}));
    auto cols = [](const DB::SIndex &idx) {
        QStringList out;
        for (const auto &c : idx.columns)
            out << c.column;
        return out;
    };
    // Positions follow the names list above: 4 is idx_class_eui, 6 is idx_eui_dir_port. Inserting
    // an entry earlier in the list moves them.
    QCOMPARE(list.at(4).table, QString("devices"));
    QCOMPARE(cols(list.at(4)), QStringList({"class", "deveui"}));
    QCOMPARE(list.at(6).table, QString("rawdata"));
    QCOMPARE(cols(list.at(6)), QStringList({"deveui", "direction", "port", "time"}));
    // Field 51 is datastorageperiod, as devicesLayout pins it, so the index and the field list are
    // held to the same column.
    QCOMPARE(cols(list.at(5)), QStringList({DB::devicesFieldName(51)}));
    QCOMPARE(list.at(14).table, QString("deviceattributes"));
    QCOMPARE(list.at(16).table, QString("userdevices"));
    QCOMPARE(cols(list.at(16)), QStringList({"iduser"}));
}

// Each dialect has its own list of indexes to remove, and a name in one need not appear in
// another: rawdata.idx_raw_deveui_type is in the MySQL list alone.
void TestSchemaDescriptors::obsoleteLists()
{
    QStringList mysql;
    // Compared together with the table, because MySQL index names are unique only within a table
    // and DROP INDEX has to name it.
    for (const auto &o : DB::OBSOLETE_MYSQL_INDEX_LIST)
        mysql << o.table + "." + o.name;
    QCOMPARE(mysql, QStringList({"coveragemap.idx_eui", "deviceattributes.idx_eui", "rawdata.idx_eui_dir",
                                 "rawdata.idx_raw_deveui_type", "users.idx_id"}));
    // The name alone is compared here and for SQLite, where it identifies the index within the
    // schema.
    QStringList pg;
    for (const auto &o : DB::OBSOLETE_POSTGRESQL_INDEX_LIST)
        pg << o.name;
    QCOMPARE(pg, QStringList({"idx_eui_dir", "idx_id"}));
    QStringList lite;
    for (const auto &o : DB::OBSOLETE_SQLITE_INDEX_LIST)
        lite << o.name;
    QCOMPARE(lite, QStringList({"cm_idx_eui", "da_idx_eui", "idx_eui_dir", "idx_id"}));
}

// The guiless variant creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestSchemaDescriptors)
#include "tst_schema_descriptors.moc"
