// Account requests (login lookup, user list, user updates, device bindings, user removal) on
// each backend.
#include "registry_test_support.h"

#include "common/password_digest.h"
#include "db/requests/db_facade.h"
#include "db/requests/registry/user_copies.h"

using namespace ZTEST;

// Sends account requests to a database worker on each backend and checks the answers, the rows
// left in the tables, and the errors the worker reports. A test starts a watched worker, prepares
// rows over a direct connection, sends requests with send() or sendUpdate(), and waits for the
// receiver's answer count before reading anything. Requests without an answer are followed by one
// that has an answer, which relies on the worker keeping the order. The receiver, the watch and
// the process-wide copy of accounts outlive a single run, so init() clears them.
class TestUserRequests : public QObject, public CHandlerTestEnv
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    // Qt Test calls the _data slot before the test of the same name, which then runs once for each
    // backend row added.
    void validateUser_data() { addBackendRows(); }
    void validateUser();
    void validateUserDevicesFail_data() { addBackendRows(); }
    void validateUserDevicesFail();
    void validateUserLookupFail_data() { addBackendRows(); }
    void validateUserLookupFail();
    void getUsersList_data() { addBackendRows(); }
    void getUsersList();
    void updateUserList_data() { addBackendRows(); }
    void updateUserList();
    void updateUserBindings_data() { addBackendRows(); }
    void updateUserBindings();
    void updateUserListFailure_data() { addBackendRows(); }
    void updateUserListFailure();
    void bindingBatches_data() { addBackendRows(); }
    void bindingBatches();
    void addDevicesToUser_data() { addBackendRows(); }
    void addDevicesToUser();
    void deleteUserList_data() { addBackendRows(); }
    void deleteUserList();
    void deleteUserListFailure_data() { addBackendRows(); }
    void deleteUserListFailure();
    void throughWebConnection_data() { addBackendRows(); }
    void throughWebConnection();
    void changesForgetCopiedAccount_data() { addBackendRows(); }
    void changesForgetCopiedAccount();

private:
    // A watched worker; false when its connection did not open in time.
    bool start(CCustomDbConnectionRoutine **worker)
    {
        const bool connected = fixture.startWorker(worker);
        // The worker exists only after startWorker(), so what it logs while connecting may not be
        // among the collected lines.
        watch.watch(*worker);
        return connected;
    }
    // Every request carries the same `extra`, so any answer can be checked for bringing it back
    // unchanged.
    void send(CCustomDbConnectionRoutine *worker, const char *method, int type, const QVariantList &args)
    {
        sendRequest(worker, registryRequest(&receiver, method, type, args, extra));
    }
    // A stored account; returns its id.
    qulonglong addUser(const QString &login, const QString &digest, const QString &cmdlist, int full = 0,
                       int unsolicited = 0, int direction = 0, int withMac = 0, int console = 0)
    {
        // Values are stored exactly as passed, including flags above 1, so tests can check how the
        // worker reads them. If the insert fails, the id returned is 0.
        run(fixture.direct(),
            "INSERT INTO users (login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, "
            "consoleen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {login, digest, cmdlist, full, unsolicited, direction, withMac, console});
        return scalar(fixture.direct(), "SELECT id FROM users WHERE login=?", {login}).toULongLong();
    }
    // QVERIFY needs a void function and leaves only this helper when it fails; the calling test
    // goes on but is marked as failed.
    void bind(qulonglong id, const QString &eui)
    {
        QVERIFY(run(fixture.direct(), "INSERT INTO userdevices (iduser, deveui) VALUES (?, ?)", {id, eui}));
    }

    // Sorted by row id, so the result can be compared with the order in which the bindings were
    // written.
    QStringList bindings(qulonglong id)
    {
        QStringList out;
        for (const QVariantList &row :
             rows(fixture.direct(), "SELECT deveui FROM userdevices WHERE iduser=? ORDER BY id", {id}))
            out << row.at(0).toString();
        return out;
    }
    // login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, consoleen of one account.
    QVariantList account(const QString &login)
    {
        // Anything but exactly one row gives an empty list, so size() == 8 proves that the login
        // exists once. Callers index the columns: 1 is the password, 2 the commands, 3 full
        // access, 5 the direction.
        const auto r = rows(fixture.direct(),
                            "SELECT login, password, cmdlist, fulldevaccess, unsolicitedrx, directionrx, withmacrx, "
                            "consoleen FROM users WHERE login=?",
                            {login});
        return r.size() == 1 ? r.first() : QVariantList();
    }
    // 0 when the login does not exist.
    qulonglong idOf(const QString &login)
    {
        return scalar(fixture.direct(), "SELECT id FROM users WHERE login=?", {login}).toULongLong();
    }
    // The mask selects what an update writes. The tests below use 0x01 for the password, 0x02 for
    // the commands, 0x08 for the device bindings, 0x20 for the direction and 0xff for all of them
    // and the remaining rights.
    static SDbUserParam user(const QString &login, uint32_t mask)
    {
        SDbUserParam u;
        u.login = login;
        u.updateMask = mask;
        return u;
    }
    void sendUpdate(CCustomDbConnectionRoutine *worker, const QList<SDbUserParam> &list)
    {
        // The list is wrapped in a QVariant once more so that it stays a single argument; bare in
        // the braces it could be taken for the argument list itself.
        send(worker, "statusResult", DB_UNI::DbReq_updateUserList, {QVariant(variantList(list))});
    }
    // Reduces the answer to names and flags, so that one comparison checks the entries, their
    // results and their order.
    static QList<QPair<QString, bool>> pairs(const QList<COM::SStatus> &list)
    {
        QList<QPair<QString, bool>> out;
        for (const COM::SStatus &s : list)
            out.append({s.name, s.status});
        return out;
    }

    CHandlerBackend fixture;
    CRegistryReceiver receiver;
    CWorkerWatch watch;
    const QVariantList extra{7, QStringLiteral("uuid-x")};
};

// The iteration count is shared by the whole process, so it is lowered once, before the tests make
// their first digest.
void TestUserRequests::initTestCase()
{
    QVERIFY(setUpEnvironment());
    // Digests are checked for their form, not their strength.
    PWD::pbkdf2Iterations = 1000;
}

void TestUserRequests::init()
{
    resetEnvironment();
    // The copy is a single instance that does not belong to a worker or database; accounts of the
    // previous run would otherwise still be held and spoil the size checks.
    DB::CUserCopies::instance().clear();
    receiver.clear();
    watch.clear();
}

void TestUserRequests::cleanupTestCase()
{
    tearDownEnvironment();
}

// Covers a full account, one with empty commands, and two logins that do not exist, and checks
// each field the lookup fills or leaves alone.
void TestUserRequests::validateUser()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));

    const QString digest = PWD::makeDigest(QStringLiteral("s3cret"));
    // Flags larger than 1 are stored on purpose: the 5 for MAC commands here and the 9 for the
    // console of bob must both come back as 1, while the direction 2 stays 2.
    const qulonglong alice = addUser("alice", digest, "get_users+tx+get_devices", 1, 1, 2, 5, 0);
    const qulonglong bob = addUser("bob", PWD::md5Hex("pw"), "", 0, 0, 1, 0, 9);
    // Stored in mixed case and with bob's row in between: alice must get only her own three, in
    // upper case and in the order of insertion.
    bind(alice, "aabbccddeeff0011");
    bind(bob, "1111111111111111");
    bind(alice, "0102030405060708");
    bind(alice, "FFEEDDCCBBAA9988");

    send(worker, "userResult", DB_UNI::DbReq_validateUser, {QStringLiteral("alice")});
    send(worker, "userResult", DB_UNI::DbReq_validateUser, {QStringLiteral("bob")});
    send(worker, "userResult", DB_UNI::DbReq_validateUser, {QStringLiteral("carol")});
    // A quote inside the login is only ever a value.
    send(worker, "userResult", DB_UNI::DbReq_validateUser, {QStringLiteral("x' OR '1'='1")});
    // All four answers are awaited first; they are then read by index, in the order the requests
    // were sent.
    QTRY_COMPARE(receiver.answers, 4);

    const auto [aliceValid, a] = receiver.users.at(0);
    QVERIFY(aliceValid);
    QCOMPARE(a.id, uint32_t(alice));
    QCOMPARE(a.login, QStringLiteral("alice"));
    QCOMPARE(a.password, digest);
    QVERIFY(PWD::verify(QStringLiteral("s3cret"), a.password));
    QVERIFY(!PWD::verify(QStringLiteral("s3cret "), a.password));
    // The column holds the commands in one text joined with plus signs, here
    // get_users+tx+get_devices.
    QCOMPARE(a.commandList, QStringList({"get_users", "tx", "get_devices"}));
    QCOMPARE(a.devEuiList, QStringList({"AABBCCDDEEFF0011", "0102030405060708", "FFEEDDCCBBAA9988"}));
    QCOMPARE(a.fullDevAccess, 1);
    QCOMPARE(a.unsolicited, 1);
    QCOMPARE(a.direction, 2);
    QCOMPARE(a.withMacCommands, 1);
    QCOMPARE(a.consoleEnable, 0);
    // Neither the token nor the update mask comes from the database, so both keep their defaults.
    QVERIFY(a.token.isEmpty());
    QCOMPARE(a.updateMask, 0u);

    const auto [bobValid, b] = receiver.users.at(1);
    QVERIFY(bobValid);
    QCOMPARE(b.id, uint32_t(bob));
    // Splitting an empty text gives a list with one empty string, so an account without commands
    // does not have an empty command list.
    QCOMPARE(b.commandList, QStringList({QString()}));
    QCOMPARE(b.devEuiList, QStringList({"1111111111111111"}));
    QCOMPARE(b.direction, 1);
    QCOMPARE(b.consoleEnable, 1);
    QVERIFY(PWD::verify(QStringLiteral("pw"), b.password));

    // An unknown login is a successful answer with an empty account and id 0. The flag turns false
    // only when the query itself fails, so a caller has to check both.
    for (int i : {2, 3}) {
        QVERIFY(receiver.users.at(i).first);
        QCOMPARE(receiver.users.at(i).second.id, 0u);
        QVERIFY(receiver.users.at(i).second.login.isEmpty());
        QVERIFY(receiver.users.at(i).second.password.isEmpty());
    }
    for (const QVariantList &e : std::as_const(receiver.extras))
        QCOMPARE(e, extra);
    QCOMPARE(watch.invalid, 0);
}

// The lookup reads the account first and its devices with a second statement. When only the second
// fails, the account is still answered as valid, but without devices.
void TestUserRequests::validateUserDevicesFail()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    const qulonglong id = addUser("dave", PWD::md5Hex("x"), "tx", 0, 1, 0, 1, 1);
    bind(id, "aabbccddeeff0011");
    // Dropped after the worker has connected, so the table is missing only when the lookup needs
    // it.
    QVERIFY(run(fixture.direct(), "DROP TABLE userdevices"));

    send(worker, "userResult", DB_UNI::DbReq_validateUser, {QStringLiteral("dave")});
    QTRY_COMPARE(receiver.answers, 1);
    QVERIFY(receiver.users.at(0).first);
    QCOMPARE(receiver.users.at(0).second.id, uint32_t(id));
    QCOMPARE(receiver.users.at(0).second.commandList, QStringList({"tx"}));
    QVERIFY(receiver.users.at(0).second.devEuiList.isEmpty());
    QCOMPARE(receiver.extras.at(0), extra);
    // The report travels apart from the answer and may arrive after it, hence the second wait.
    QTRY_COMPARE(watch.invalid, 1);
    // Compares the whole statement as logged, so a change to the worker's SQL text has to be
    // repeated here.
    QCOMPARE(watch.count("Invalid SQL request [SELECT deveui FROM userdevices WHERE iduser=?;]", 2), 1);
}

// With the account table gone the first statement fails, and nothing about the account can be
// answered.
void TestUserRequests::validateUserLookupFail()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    addUser("erin", PWD::md5Hex("x"), "tx");
    QVERIFY(run(fixture.direct(), "DROP TABLE users"));

    send(worker, "userResult", DB_UNI::DbReq_validateUser, {QStringLiteral("erin")});
    QTRY_COMPARE(receiver.answers, 1);
    // This false is what separates a failed query from an unknown login, which also has id 0 but
    // is answered with true.
    QVERIFY(!receiver.users.at(0).first);
    QCOMPARE(receiver.users.at(0).second.id, 0u);
    QVERIFY(receiver.users.at(0).second.login.isEmpty());
    QTRY_COMPARE(watch.invalid, 1);
    // Only the beginning of the statement is compared, so the remaining columns can change without
    // touching this line.
    QCOMPARE(watch.count("Invalid SQL request [SELECT id, password,", 2), 1);
}

// Asks for the same accounts in the short and the full form and runs the shared checks on both.
void TestUserRequests::getUsersList()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    const qulonglong alice = addUser("alice", PWD::md5Hex("a"), "get_users+tx", 1, 1, 2, 1, 1);
    const qulonglong bob = addUser("bob", PWD::md5Hex("b"), "", 0, 0, 1, 0, 0);
    // Carol has no binding and must still be listed; her MAC flag of 3 is to come back as 1.
    addUser("carol", PWD::md5Hex("c"), "tx", 0, 1, 0, 3, 0);
    // One user's rows are not adjacent; a row of user 0 belongs to nobody.
    bind(alice, "aabbccddeeff0011");
    bind(bob, "1111111111111111");
    bind(0, "2222222222222222");
    bind(alice, "0102030405060708");

    // The argument selects the short form, which leaves the command and device lists empty. The
    // answer repeats it, so the receiver can tell the two forms apart.
    send(worker, "userListResult", DB_UNI::DbReq_getUsersList, {true});
    send(worker, "userListResult", DB_UNI::DbReq_getUsersList, {false});
    QTRY_COMPARE(receiver.answers, 2);

    QVERIFY(receiver.userLists.at(0).second);
    QVERIFY(!receiver.userLists.at(1).second);
    for (int form : {0, 1}) {
        QList<SDbUserParam> list = receiver.userLists.at(form).first;
        QCOMPARE(list.size(), 3);
        // The order of accounts in the answer is not part of the check, so a copy is sorted by
        // login before it is indexed.
        std::sort(list.begin(), list.end(), [](const auto &x, const auto &y) { return x.login < y.login; });
        QCOMPARE(list.at(0).login, QStringLiteral("alice"));
        QCOMPARE(list.at(1).login, QStringLiteral("bob"));
        QCOMPARE(list.at(2).login, QStringLiteral("carol"));
        // Unlike the login lookup, the list gives away neither the id nor the password digest.
        for (const SDbUserParam &u : list) {
            QCOMPARE(u.id, 0u);
            QVERIFY(u.password.isEmpty());
            QVERIFY(u.token.isEmpty());
            QCOMPARE(u.updateMask, 0u);
        }
        QCOMPARE(list.at(0).fullDevAccess, 1);
        QCOMPARE(list.at(0).direction, 2);
        QCOMPARE(list.at(0).consoleEnable, 1);
        QCOMPARE(list.at(1).direction, 1);
        QCOMPARE(list.at(2).unsolicited, 1);
        QCOMPARE(list.at(2).withMacCommands, 1);
        // Index 0 is the short form, because it was requested first.
        if (form == 0) {
            for (const SDbUserParam &u : list)
                QVERIFY(u.commandList.isEmpty() && u.devEuiList.isEmpty());
        } else {
            QCOMPARE(list.at(0).commandList, QStringList({"get_users", "tx"}));
            QCOMPARE(list.at(0).devEuiList, QStringList({"AABBCCDDEEFF0011", "0102030405060708"}));
            // As in the login lookup, empty commands become one empty string.
            QCOMPARE(list.at(1).commandList, QStringList({QString()}));
            QCOMPARE(list.at(1).devEuiList, QStringList({"1111111111111111"}));
            QVERIFY(list.at(2).devEuiList.isEmpty());
        }
    }
    QCOMPARE(receiver.extras.at(1), extra);
}

// Sends six entries in one request, mixing changes, creations and refusals, to show that a refused
// entry does not stop those after it.
void TestUserRequests::updateUserList()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    addUser("alice", PWD::md5Hex("old"), "tx", 0, 0, 0, 0, 0);
    addUser("dora", PWD::md5Hex("keep"), "tx", 1, 1, 2, 1, 1);

    // Alice: password, commands and direction change; everything else stays.
    SDbUserParam a = user("alice", 0x01 | 0x02 | 0x20);
    // The quotes must reach the digest unchanged; the password is verified against the stored
    // value further down.
    a.password = QStringLiteral("n3w 'pass'");
    a.commandList = QStringList({"get_devices", "manage_devices"});
    a.direction = 2;
    a.fullDevAccess = 1;  // not selected: not written
    // A new account with every value given.
    SDbUserParam n = user("newbie", 0xff);
    n.password = QStringLiteral("пароль");
    n.commandList = QStringList({"tx"});
    // Out of range for a flag: 7 here and 3 for the MAC commands are both stored as 1.
    n.fullDevAccess = 7;
    n.unsolicited = 1;
    n.direction = 1;
    n.withMacCommands = 3;
    n.consoleEnable = 0;
    // The login is unknown and the mask does not select a password, so the account cannot be
    // created and the entry answers false.
    SDbUserParam noPassword = user("nopass", 0x02);
    // A second entry for a login created earlier in the same request is refused, and the first
    // password stays.
    SDbUserParam twice = user("newbie", 0x01);
    twice.password = QStringLiteral("other");
    // A mask of 0 selects nothing: the entry succeeds and the row stays as it was.
    SDbUserParam untouched = user("dora", 0);
    SDbUserParam quoted = user("q' OR '1'='1", 0x01);
    quoted.password = QStringLiteral("x");

    sendUpdate(worker, {a, n, noPassword, twice, untouched, quoted});
    QTRY_COMPARE(receiver.answers, 1);
    QCOMPARE(pairs(receiver.statuses.at(0)),
             (QList<QPair<QString, bool>>{{"alice", true},
                                          {"newbie", true},
                                          {"nopass", false},
                                          {"newbie", false},
                                          {"dora", true},
                                          {"q' OR '1'='1", true}}));
    QCOMPARE(receiver.extras.at(0), extra);

    const QVariantList alice = account("alice");
    // The old MD5 value has been replaced by a digest in the newer format, made by the worker from
    // the plain text sent.
    QVERIFY(alice.at(1).toString().startsWith("pbkdf2-sha256$"));
    QVERIFY(PWD::verify(a.password, alice.at(1).toString()));
    QCOMPARE(alice.at(2).toString(), QStringLiteral("get_devices+manage_devices"));
    // The request held 1, but the bit for full access was not set, so the stored 0 remains.
    QCOMPARE(alice.at(3).toInt(), 0);
    QCOMPARE(alice.at(5).toInt(), 2);

    const QVariantList newbie = account("newbie");
    QVERIFY(PWD::verify(QStringLiteral("пароль"), newbie.at(1).toString()));
    QVERIFY(!PWD::verify(QStringLiteral("other"), newbie.at(1).toString()));
    QCOMPARE(newbie.at(2).toString(), QStringLiteral("tx"));
    QCOMPARE(newbie.at(3).toInt(), 1);
    QCOMPARE(newbie.at(4).toInt(), 1);
    QCOMPARE(newbie.at(5).toInt(), 1);
    QCOMPARE(newbie.at(6).toInt(), 1);
    QCOMPARE(newbie.at(7).toInt(), 0);

    QVERIFY(account("nopass").isEmpty());
    const QVariantList dora = account("dora");
    QCOMPARE(dora.at(1).toString(), PWD::md5Hex("keep"));
    QCOMPARE(dora.at(6).toInt(), 1);
    // The two accounts from the start plus newbie and the quoted login; the refused entries left
    // no row.
    QCOMPARE(scalar(fixture.direct(), "SELECT COUNT(*) FROM users").toInt(), 4);
    QCOMPARE(account("q' OR '1'='1").size(), 8);

    // The login lookup gives the new account back with its rights.
    send(worker, "userResult", DB_UNI::DbReq_validateUser, {QStringLiteral("newbie")});
    QTRY_COMPARE(receiver.answers, 2);
    QVERIFY(PWD::verify(QStringLiteral("пароль"), receiver.users.at(0).second.password));
    QCOMPARE(receiver.users.at(0).second.commandList, QStringList({"tx"}));
    QCOMPARE(watch.invalid, 0);
}

// Setting bindings replaces the whole set of an account: eve's old one gives way to 21 new ones,
// fay's is removed, and gus is created together with his.
void TestUserRequests::updateUserBindings()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    const qulonglong eve = addUser("eve", PWD::md5Hex("e"), "tx", 0, 0, 0, 0, 0);
    const qulonglong fay = addUser("fay", PWD::md5Hex("f"), "tx", 0, 0, 0, 0, 0);
    bind(eve, "AAAAAAAAAAAAAAAA");
    bind(fay, "BBBBBBBBBBBBBBBB");

    // 21 is one more than the 20 rows the worker writes in a single statement, so both the full
    // batch and the remainder are used.
    QStringList many;
    // Fourteen zeros and a two-digit number make the 16 characters of an id: 0000000000000000 up
    // to 0000000000000020.
    for (int i = 0; i < 21; ++i)
        many << QStringLiteral("00000000000000%1").arg(i, 2, 10, QLatin1Char('0'));
    many[3] = QStringLiteral("abcdefabcdef0003");  // stored as given
    SDbUserParam onlyBindings = user("eve", 0x08);
    onlyBindings.devEuiList = many;
    // Set without its mask bit 0x01, so the stored password must not change.
    onlyBindings.password = QStringLiteral("ignored");
    // The binding bit with an empty list means "no devices", not "leave them as they are".
    SDbUserParam cleared = user("fay", 0x08);
    // The bindings need the id of the account row, so that row has to be written before them
    // within the same entry.
    SDbUserParam created = user("gus", 0x01 | 0x08);
    created.password = QStringLiteral("g");
    created.devEuiList = QStringList({"CCCCCCCCCCCCCCCC", "dddddddddddddddd"});

    sendUpdate(worker, {onlyBindings, cleared, created});
    QTRY_COMPARE(receiver.answers, 1);
    QCOMPARE(pairs(receiver.statuses.at(0)),
             (QList<QPair<QString, bool>>{{"eve", true}, {"fay", true}, {"gus", true}}));
    // The list must match in order and case, and eve's earlier binding must be gone.
    QCOMPARE(bindings(eve), many);
    QCOMPARE(account("eve").at(1).toString(), PWD::md5Hex("e"));
    QVERIFY(bindings(fay).isEmpty());
    QCOMPARE(bindings(idOf("gus")), QStringList({"CCCCCCCCCCCCCCCC", "dddddddddddddddd"}));
}

// A database error, unlike a refused entry, ends the request: the entries before it stay stored,
// the failing one is undone as a whole, and those after it are not tried.
void TestUserRequests::updateUserListFailure()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    const qulonglong eve = addUser("eve", PWD::md5Hex("e"), "tx", 0, 0, 0, 0, 0);
    bind(eve, "AAAAAAAAAAAAAAAA");
    // Only the one id is refused; any other binding can still be inserted.
    QVERIFY(failOn(fixture.direct(), fixture.type, "userdevices", "INSERT", "deveui", "BAD0BAD0BAD0BAD0"));

    SDbUserParam first = user("hal", 0x01);
    first.password = QStringLiteral("h");
    // Its command change and binding replacement fail together: the old values stay.
    SDbUserParam failing = user("eve", 0x02 | 0x08);
    failing.commandList = QStringList({"get_users"});
    // The good id comes first, yet it must not remain either.
    failing.devEuiList = QStringList({"1111111111111111", "BAD0BAD0BAD0BAD0"});
    SDbUserParam after = user("ivy", 0x01);
    after.password = QStringLiteral("i");

    sendUpdate(worker, {first, failing, after});
    QTRY_COMPARE(receiver.answers, 1);
    // The answer lists only what was finished. Eve is missing rather than marked false, so a
    // caller has to compare the answer with what it sent.
    QCOMPARE(pairs(receiver.statuses.at(0)), (QList<QPair<QString, bool>>{{"hal", true}}));
    QCOMPARE(account("eve").at(2).toString(), QStringLiteral("tx"));
    // Replacing removes the old binding before adding the new ones, so seeing it here proves that
    // the removal was rolled back too.
    QCOMPARE(bindings(eve), QStringList({"AAAAAAAAAAAAAAAA"}));
    QCOMPARE(account("hal").size(), 8);
    QVERIFY(account("ivy").isEmpty());
    QTRY_COMPARE(watch.invalid, 1);
    // Two bindings make one statement with two groups of placeholders.
    QCOMPARE(watch.count("Invalid SQL request [INSERT INTO userdevices (iduser, deveui) VALUES (?, ?), (?, ?);]", 2), 1);
}

// Lets the second of two insert statements fail, to show that the first one is undone along with
// the new account.
void TestUserRequests::bindingBatches()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    QVERIFY(failOn(fixture.direct(), fixture.type, "userdevices", "INSERT", "deveui", "BAD0BAD0BAD0BAD0"));
    // 21 bindings: a statement of 20 rows, then one of a single row, which fails.
    SDbUserParam created = user("max", 0x01 | 0x08);
    created.password = QStringLiteral("m");
    for (int i = 0; i < 20; ++i)
        created.devEuiList << QStringLiteral("00000000000000%1").arg(i, 2, 10, QLatin1Char('0'));
    // The refused id is the 21st, so it lands alone in the second statement.
    created.devEuiList << QStringLiteral("BAD0BAD0BAD0BAD0");
    sendUpdate(worker, {created});
    QTRY_COMPARE(receiver.answers, 1);
    // An answer still comes when the first entry fails; its list is empty.
    QVERIFY(receiver.statuses.at(0).isEmpty());
    // The account and its first twenty bindings go with the failure.
    QVERIFY(account("max").isEmpty());
    // Counts the whole table, so bindings left behind under the id of the removed account would be
    // seen as well.
    QCOMPARE(scalar(fixture.direct(), "SELECT COUNT(*) FROM userdevices").toInt(), 0);
    QTRY_COMPARE(watch.invalid, 1);
    // A single group of placeholders shows that the statement with one row failed, not the one
    // with twenty.
    QCOMPARE(watch.count("Invalid SQL request [INSERT INTO userdevices (iduser, deveui) VALUES (?, ?);]", 2), 1);
}

// Adding devices keeps the existing bindings and gives no answer, so the login lookup sent last
// serves as the sign that both additions ran.
void TestUserRequests::addDevicesToUser()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    const qulonglong id = addUser("jon", PWD::md5Hex("j"), "tx", 0, 0, 0, 0, 0);
    bind(id, "A1A1A1A1A1A1A1A1");

    // The request carries the id as a floating-point number; no answer is wanted.
    sendRequest(worker, DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                                DB_UNI::DbReq_addDevicesToUser,
                                                {double(id), QStringList({"a1a1a1a1a1a1a1a1", "B2b2B2b2B2b2B2b2",
                                                                          "x' OR '1'='1"})},
                                                {}));
    // This one does name a receiver and a slot, and still must not be answered.
    sendRequest(worker, registryRequest(&receiver, "userResult", DB_UNI::DbReq_addDevicesToUser,
                                        {double(id), QStringList({"c3c3c3c3c3c3c3c3"})}, extra));
    send(worker, "userResult", DB_UNI::DbReq_validateUser, {QStringLiteral("jon")});
    QTRY_COMPARE(receiver.answers, 1);
    // One user answer in total: it belongs to the lookup, not to the addition before it.
    QCOMPARE(receiver.users.size(), 1);
    // An existing binding gets a second row.
    QCOMPARE(bindings(id), QStringList({"A1A1A1A1A1A1A1A1", "A1A1A1A1A1A1A1A1", "B2B2B2B2B2B2B2B2", "X' OR '1'='1",
                                        "C3C3C3C3C3C3C3C3"}));
    // The lookup does not merge repeats: both rows of the same device are in the list.
    QCOMPARE(receiver.users.at(0).second.devEuiList.size(), 5);
    QCOMPARE(watch.invalid, 0);
}

// Deletes two of three accounts with their bindings and checks what has to stay: the third
// account, its binding to a shared device, and the device itself.
void TestUserRequests::deleteUserList()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    const qulonglong kim = addUser("kim", PWD::md5Hex("k"), "tx");
    const qulonglong ann = addUser("ann", PWD::md5Hex("a"), "tx");
    const qulonglong lou = addUser("lou", PWD::md5Hex("l"), "tx");
    bind(kim, "1111111111111111");
    bind(ann, "2222222222222222");
    bind(kim, "3333333333333333");
    bind(lou, "1111111111111111");
    // The device is bound to both kim and lou, so its row must survive the removal of kim.
    QVERIFY(run(fixture.direct(), "INSERT INTO devices (deveui) VALUES ('1111111111111111')"));

    const QStringList request({"kim", "nobody", "ann", "x' OR '1'='1"});
    send(worker, "stringPairResult", DB_UNI::DbReq_deleteUserList, {request});
    // Kim is already gone by then, so the second request deletes nobody and is still answered.
    send(worker, "stringPairResult", DB_UNI::DbReq_deleteUserList, {QStringList({"nobody", "kim"})});
    QTRY_COMPARE(receiver.answers, 2);
    // The first list repeats the request, the second holds the logins really deleted.
    QCOMPARE(receiver.stringPairs.at(0).first, request);
    // Ann comes first although kim was both created and requested before her, so callers cannot
    // rely on the order of the request.
    QCOMPARE(receiver.stringPairs.at(0).second, QStringList({"ann", "kim"}));
    QCOMPARE(receiver.stringPairs.at(1).first, QStringList({"nobody", "kim"}));
    QVERIFY(receiver.stringPairs.at(1).second.isEmpty());
    QCOMPARE(receiver.extras.at(0), extra);

    QCOMPARE(scalar(fixture.direct(), "SELECT COUNT(*) FROM users").toInt(), 1);
    QVERIFY(bindings(kim).isEmpty());
    QVERIFY(bindings(ann).isEmpty());
    QCOMPARE(bindings(lou), QStringList({"1111111111111111"}));
    QCOMPARE(scalar(fixture.direct(), "SELECT COUNT(*) FROM devices").toInt(), 1);
    QCOMPARE(watch.invalid, 0);
}

// Removal is all or nothing: one binding that cannot be deleted keeps every account of the
// request, unlike an update, which keeps the entries before the failure.
void TestUserRequests::deleteUserListFailure()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    const qulonglong kim = addUser("kim", PWD::md5Hex("k"), "tx");
    const qulonglong ann = addUser("ann", PWD::md5Hex("a"), "tx");
    bind(kim, "1111111111111111");
    bind(ann, "BAD0BAD0BAD0BAD0");
    // Only the binding of ann refuses to go; kim alone could have been deleted.
    QVERIFY(failOn(fixture.direct(), fixture.type, "userdevices", "DELETE", "deveui", "BAD0BAD0BAD0BAD0"));

    send(worker, "stringPairResult", DB_UNI::DbReq_deleteUserList, {QStringList({"kim", "ann"})});
    QTRY_COMPARE(receiver.answers, 1);
    QCOMPARE(receiver.stringPairs.at(0).first, QStringList({"kim", "ann"}));
    // The request is still repeated in the answer, and the empty second list says that nobody was
    // removed.
    QVERIFY(receiver.stringPairs.at(0).second.isEmpty());
    // Nothing is deleted: accounts and bindings stay together.
    QCOMPARE(scalar(fixture.direct(), "SELECT COUNT(*) FROM users").toInt(), 2);
    QCOMPARE(bindings(kim), QStringList({"1111111111111111"}));
    QTRY_COMPARE(watch.invalid, 1);
    // The bindings of both accounts are removed by one statement, with a placeholder for each id.
    QCOMPARE(watch.count("Invalid SQL request [DELETE FROM userdevices WHERE iduser=? OR iduser=?;]", 2), 1);
}

void TestUserRequests::throughWebConnection()
{
    ZTEST_BACKEND(fixture);
    // A session's road: its own worker pool from the facade (the main pool for SQLite), requests
    // checked and queued by the facade, answers in the session's thread.
    CCustomDbHandler::createInstance(nullptr);
    // A failing check returns from the test at once, so the cleanup hangs on scope guards. They
    // run in reverse order: the session's pool is given back before the facade is taken down.
    auto facadeDown = qScopeGuard([] { CCustomDbHandler::deinitInstance(); });
    CCustomDbHandler::initialize();
    // The tables appear some time after initialize() returns, so the test polls for one of them
    // over its own connection before sending anything.
    QTRY_VERIFY_WITH_TIMEOUT(fixture.direct().tables().contains(QStringLiteral("userdevices")), 15000);
    const QString uuid = QUuid::createUuid().toString();
    // A QPointer turns null when the pool object is deleted, so it does not dangle if the facade
    // removes the pool.
    const QPointer<CDbAbstractGroupConnectionHandler> pool =
        CCustomDbHandler::getInstance()->getFreeConnectionForWeb(uuid);
    QVERIFY(pool);
    auto poolDown = qScopeGuard([&] { CCustomDbHandler::getInstance()->connectionForWebCanBeFree(uuid); });
    // The result only says that the request was accepted; the outcome arrives later at the
    // receiver.
    auto web = [&](const char *method, int type, const QVariantList &args) {
        return CCustomDbHandler::makeSafeForWebRequest(pool, registryRequest(&receiver, method, type, args, extra));
    };

    SDbUserParam created;
    created.login = QStringLiteral("web");
    created.password = QStringLiteral("pw");
    created.commandList = QStringList({"get_devices"});
    // Password and commands, 0x01 and 0x02.
    created.updateMask = 0x03;
    QVERIFY(web("statusResult", DB_UNI::DbReq_updateUserList, {QVariant(variantList(QList<SDbUserParam>{created}))}));
    QTRY_COMPARE(receiver.answers, 1);
    QCOMPARE(receiver.statuses.at(0).size(), 1);
    QVERIFY(receiver.statuses.at(0).first().status);

    // Kept as a floating-point number because the request for adding devices carries the id in
    // that form.
    const double id = double(idOf("web"));
    QVERIFY(id > 0);
    // Accepted but not answered, which is why the count goes from 1 to 2 with the lookup that
    // follows.
    QVERIFY(CCustomDbHandler::makeSafeForWebRequest(
        pool, DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection, DB_UNI::DbReq_addDevicesToUser,
                                      {id, QStringList({"00112233aabbccdd"})}, {})));
    QVERIFY(web("userResult", DB_UNI::DbReq_validateUser, {QStringLiteral("web")}));
    QTRY_COMPARE(receiver.answers, 2);
    const SDbUserParam found = receiver.users.at(0).second;
    QVERIFY(PWD::verify(QStringLiteral("pw"), found.password));
    QCOMPARE(found.devEuiList, QStringList({"00112233AABBCCDD"}));
    // Index 1 because the status answer came first; the user itself is at index 0 of its own list.
    QCOMPARE(receiver.extras.at(1), extra);

    QVERIFY(web("stringPairResult", DB_UNI::DbReq_deleteUserList, {QStringList({"web"})}));
    QTRY_COMPARE(receiver.answers, 3);
    QCOMPARE(receiver.stringPairs.at(0).second, QStringList({"web"}));
    QVERIFY(bindings(qulonglong(id)).isEmpty());
    // A request whose arguments do not fit its kind is refused when it is sent.
    QVERIFY(!web("userResult", DB_UNI::DbReq_validateUser, {42, 43}));
}

// The copy of the accounts holds what the last login lookup found, and forgets an account each of
// the user changes touches until a lookup reads it again.
void TestUserRequests::changesForgetCopiedAccount()
{
    ZTEST_BACKEND(fixture);
    CCustomDbConnectionRoutine *worker = nullptr;
    QVERIFY(start(&worker));
    // The same instance the worker fills, so the test can look into it directly.
    DB::CUserCopies &copies = DB::CUserCopies::instance();
    const qulonglong id = addUser("alice", PWD::makeDigest(QStringLiteral("old")), "tx", 1, 0, 1, 0, 1);
    addUser("bob", PWD::md5Hex("b"), "tx");
    bind(id, "A1A1A1A1A1A1A1A1");
    int expected = 0;
    // Has to be called once after each request that gives an answer. After a silent request it
    // would wait for the full ten seconds and return false.
    const auto answered = [&] {
        ++expected;
        return QTest::qWaitFor([&] { return receiver.answers == expected; }, 10000);
    };
    // Returns the result instead of checking it here, so that QVERIFY at the call ends the test
    // itself.
    const auto lookup = [&](const char *login) {
        send(worker, "userResult", DB_UNI::DbReq_validateUser, {QString::fromLatin1(login)});
        return answered();
    };
    SDbUserParam held;

    QVERIFY(lookup("alice"));
    QVERIFY(copies.row(QStringLiteral("alice"), held));
    QCOMPARE(held.id, uint32_t(id));
    // The copy holds the digest as it was answered, so a login can be verified against either.
    QCOMPARE(held.password, receiver.users.last().second.password);
    QCOMPARE(held.devEuiList, QStringList({"A1A1A1A1A1A1A1A1"}));
    QCOMPARE(held.direction, 1);
    QCOMPARE(held.consoleEnable, 1);
    QVERIFY(lookup("bob"));
    QCOMPARE(copies.size(), 2);

    SDbUserParam change = user("alice", 0x01);
    change.password = QStringLiteral("new");
    sendUpdate(worker, {change});
    QVERIFY(answered());
    // The account is already forgotten when the answer to the change arrives, and only this one:
    // bob is still held.
    QVERIFY(!copies.row(QStringLiteral("alice"), held));
    QVERIFY(copies.row(QStringLiteral("bob"), held));
    QVERIFY(lookup("alice"));
    QVERIFY(copies.row(QStringLiteral("alice"), held));
    QVERIFY(PWD::verify(QStringLiteral("new"), held.password));

    // Silent: a lookup of another login after it shows that it ran.
    sendRequest(worker, DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                                DB_UNI::DbReq_addDevicesToUser,
                                                {double(id), QStringList({"B2B2B2B2B2B2B2B2"})}, {}));
    // The login must not be alice's, because a lookup of hers would store the account again and
    // hide that it was forgotten.
    QVERIFY(lookup("nobody"));
    QVERIFY(!copies.row(QStringLiteral("alice"), held));
    QVERIFY(copies.row(QStringLiteral("bob"), held));
    QVERIFY(lookup("alice"));
    QVERIFY(copies.row(QStringLiteral("alice"), held));
    // Read again from the database, the account now has the old and the added device.
    QCOMPARE(held.devEuiList, QStringList({"A1A1A1A1A1A1A1A1", "B2B2B2B2B2B2B2B2"}));

    send(worker, "stringPairResult", DB_UNI::DbReq_deleteUserList, {QStringList({"alice"})});
    QVERIFY(answered());
    QVERIFY(!copies.row(QStringLiteral("alice"), held));
    // A login no longer found is not held either.
    QVERIFY(run(fixture.direct(), "DELETE FROM users WHERE login='bob'"));
    QVERIFY(lookup("bob"));
    // Alice was deleted by request, bob was dropped by the lookup, and the unknown login "nobody"
    // was not stored.
    QCOMPARE(copies.size(), 0);
    QCOMPARE(watch.invalid, 0);
}

QTEST_MAIN(TestUserRequests)
#include "tst_user_requests.moc"
