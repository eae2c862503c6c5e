// The copy of the accounts that logged in: its bytes on disk and back, what it refuses, its file,
// and the login answered from it.
#include "db/requests/registry/user_copies.h"
#include "db/requests/request_types.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>

namespace {

SDbUserParam account(uint32_t id, const QString &login)
{
    SDbUserParam u;
    u.id = id;
    u.login = login;
    u.password = QStringLiteral("pbkdf2$1000$c2FsdA==$") + login;
    return u;
}

// Every member compared, so that a member the file forgets fails here.
void compareRows(const SDbUserParam &got, const SDbUserParam &want)
{
    QCOMPARE(got.id, want.id);
    QCOMPARE(got.login, want.login);
    QCOMPARE(got.password, want.password);
    QCOMPARE(got.token, want.token);
    QCOMPARE(got.commandList, want.commandList);
    QCOMPARE(got.devEuiList, want.devEuiList);
    QCOMPARE(got.fullDevAccess, want.fullDevAccess);
    QCOMPARE(got.unsolicited, want.unsolicited);
    QCOMPARE(got.direction, want.direction);
    QCOMPARE(got.withMacCommands, want.withMacCommands);
    QCOMPARE(got.consoleEnable, want.consoleEnable);
    QCOMPARE(got.updateMask, want.updateMask);
}

QList<SDbUserParam> sampleRows()
{
    SDbUserParam a = account(7, QStringLiteral("alice"));
    a.commandList = {QStringLiteral("get_users"), QStringLiteral("tx")};
    a.devEuiList = {QStringLiteral("AABBCCDDEEFF0011"), QStringLiteral("0102030405060708")};
    a.fullDevAccess = 1;
    a.unsolicited = 1;
    a.direction = 2;
    a.withMacCommands = 1;
    SDbUserParam b = account(0xFFFFFFF0u, QStringLiteral("бob ' x"));
    b.token = QStringLiteral("t0k");
    b.commandList = {QString()};
    b.fullDevAccess = -3;
    b.consoleEnable = 1;
    b.direction = 1;
    b.updateMask = 0x1FF;
    SDbUserParam c = account(12, QStringLiteral("carol"));
    c.password = QString();
    return {a, b, c};
}

void fill(DB::CUserCopies &copies, const QList<SDbUserParam> &rows)
{
    for (const SDbUserParam &r : rows)
        copies.store(r.login, r, copies.readMark());
}

// `bytes` with its trailing CRC-32 made right again after a change of the body.
QByteArray resealed(QByteArray bytes)
{
    // CRC-32 (IEEE), bit by bit: not the file's own table.
    quint32 c = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < bytes.size() - 4; ++i) {
        c ^= quint8(bytes.at(i));
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    qToBigEndian(c ^ 0xFFFFFFFFu, bytes.data() + bytes.size() - 4);
    return bytes;
}

}  // namespace

class CUserAnswers : public QObject
{
    Q_OBJECT
public:
    QList<QPair<bool, SDbUserParam>> users;
    QList<QVariantList> extras;
    Qt::HANDLE answeredIn = nullptr;

public slots:
    void userResult(bool isValid, SDbUserParam value, QVariantList extra)
    {
        answeredIn = QThread::currentThreadId();
        users.append({isValid, value});
        extras.append(extra);
    }
};

class TestUserCopies : public QObject
{
    Q_OBJECT
private slots:
    void snapshotRoundTrip();
    void damagedBytesRefused_data();
    void damagedBytesRefused();
    void changeForgetsAccounts();
    void fileOwnerOnly();
    void loginAnsweredFromCopy();
};

void TestUserCopies::snapshotRoundTrip()
{
    DB::CUserCopies source;
    const QList<SDbUserParam> rows = sampleRows();
    fill(source, rows);
    QCOMPARE(source.size(), rows.size());

    DB::CUserCopies target;
    fill(target, {account(99, QStringLiteral("stale"))});
    const quint64 before = target.changeCount();
    QVERIFY(target.restore(source.snapshot()));
    QVERIFY(target.changeCount() != before);
    // What the bytes hold replaces what was held.
    QCOMPARE(target.size(), rows.size());
    SDbUserParam got;
    QVERIFY(!target.row(QStringLiteral("stale"), got));
    for (const SDbUserParam &want : rows) {
        QVERIFY2(target.row(want.login, got), qPrintable(want.login));
        compareRows(got, want);
    }
    // An empty copy is a valid file too.
    DB::CUserCopies empty;
    QVERIFY(target.restore(empty.snapshot()));
    QCOMPARE(target.size(), 0);
}

void TestUserCopies::damagedBytesRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    DB::CUserCopies source;
    fill(source, sampleRows());
    const QByteArray good = source.snapshot();
    QVERIFY(good.size() > 40);

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("header only") << good.left(12);
    QTest::newRow("cut in a row") << good.left(good.size() / 2);
    QTest::newRow("last byte missing") << good.left(good.size() - 1);
    QByteArray flipped = good;
    flipped[good.size() / 2] = char(flipped.at(good.size() / 2) ^ 0x10);
    QTest::newRow("a body byte flipped") << flipped;
    QByteArray badCrc = good;
    badCrc[good.size() - 1] = char(badCrc.at(good.size() - 1) ^ 0x01);
    QTest::newRow("crc flipped") << badCrc;
    // Sealed again: only the decoding itself can refuse these (a good body so sealed passes).
    QVERIFY(DB::CUserCopies().restore(resealed(good)));
    QByteArray otherMagic = good;
    otherMagic[0] = 'X';
    QTest::newRow("another magic") << resealed(otherMagic);
    QByteArray otherVersion = good;
    otherVersion[7] = char(otherVersion.at(7) + 1);
    QTest::newRow("another version") << resealed(otherVersion);
    QByteArray moreRows = good;
    qToBigEndian<quint32>(4, moreRows.data() + 8);
    QTest::newRow("more rows than held") << resealed(moreRows);
    QByteArray hugeText = good;
    // The first row's login length (after the header and its id) claims nearly 4 GiB.
    qToBigEndian<quint32>(0xFFFFFFF0u, hugeText.data() + 16);
    QTest::newRow("a text longer than the bytes") << resealed(hugeText);
    QByteArray trailing = good;
    trailing.insert(good.size() - 4, QByteArray("junk"));
    QTest::newRow("bytes after the last row") << resealed(trailing);
}

void TestUserCopies::damagedBytesRefused()
{
    QFETCH(QByteArray, bytes);
    DB::CUserCopies target;
    const SDbUserParam kept = sampleRows().first();
    fill(target, {kept});
    const quint64 before = target.changeCount();
    QVERIFY(!target.restore(bytes));
    QCOMPARE(target.changeCount(), before);
    QCOMPARE(target.size(), 1);
    SDbUserParam got;
    QVERIFY(target.row(kept.login, got));
    compareRows(got, kept);
}

void TestUserCopies::changeForgetsAccounts()
{
    DB::CUserCopies copies;
    const QList<SDbUserParam> rows = sampleRows();
    fill(copies, rows);
    SDbUserParam got;

    // A lookup that began before a change stores nothing, even when it ends after the change.
    const quint64 early = copies.readMark();
    {
        const DB::CUserAccountsChange change(QStringList{rows.at(0).login}, copies);
        QVERIFY(!copies.row(rows.at(0).login, got));
        copies.store(rows.at(0).login, rows.at(0), early);
        QVERIFY(!copies.row(rows.at(0).login, got));
        // A lookup during the change is no newer than its end.
        const quint64 during = copies.readMark();
        copies.store(rows.at(0).login, rows.at(0), during);
        QVERIFY(copies.row(rows.at(0).login, got));
    }
    QVERIFY(!copies.row(rows.at(0).login, got));
    QCOMPARE(copies.size(), rows.size() - 1);
    // A lookup begun after the change is taken.
    copies.store(rows.at(0).login, rows.at(0), copies.readMark());
    QVERIFY(copies.row(rows.at(0).login, got));

    // By id: the account's bindings changed, whatever its login.
    { const DB::CUserAccountsChange change(rows.at(1).id, copies); }
    QVERIFY(!copies.row(rows.at(1).login, got));
    QVERIFY(copies.row(rows.at(2).login, got));

    // A lookup that found no account forgets the login.
    copies.store(rows.at(2).login, SDbUserParam(), copies.readMark());
    QVERIFY(!copies.row(rows.at(2).login, got));
    QCOMPARE(copies.size(), 1);
}

void TestUserCopies::fileOwnerOnly()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QString::fromLatin1(DB::userCopyFileName));
    // A file left readable by others is replaced by one that is not.
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ReadOther));
    DB::CUserCopies source;
    fill(source, sampleRows());
    const QByteArray bytes = source.snapshot();
    QVERIFY(DB::writeUserCopy(path, bytes));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));

    QByteArray read;
    QVERIFY(DB::readUserCopy(path, read));
    QCOMPARE(read, bytes);
    DB::CUserCopies target;
    QVERIFY(target.restore(read));
    QCOMPARE(target.size(), source.size());
    QVERIFY(!DB::readUserCopy(dir.filePath(QStringLiteral("missing")), read));
}

void TestUserCopies::loginAnsweredFromCopy()
{
    DB::CUserCopies copies;
    const SDbUserParam alice = sampleRows().first();
    fill(copies, {alice});
    CUserAnswers answers;
    const QVariantList extra{QVariant::fromValue(account(0, QStringLiteral("alice"))), QStringLiteral("uuid-1")};
    const auto lookup = [&](int kind, const QString &login) {
        return DB_UNI::SDbRequstParams(&answers, QStringLiteral("userResult"), Qt::QueuedConnection, kind,
                                       {QVariant(login)}, extra);
    };

    QVERIFY(!DB::answerUserFromCopy(lookup(DB_UNI::DbReq_validateUser, QStringLiteral("nobody")), copies));
    QVERIFY(!DB::answerUserFromCopy(lookup(DB_UNI::DbReq_getUsersList, QStringLiteral("alice")), copies));
    // Answered from another thread, as the facade does: queued to the receiver's.
    bool posted = false;
    QThread *other = QThread::create([&] {
        posted = DB::answerUserFromCopy(lookup(DB_UNI::DbReq_validateUser, QStringLiteral("alice")), copies);
    });
    other->start();
    QVERIFY(other->wait(5000));
    delete other;
    QVERIFY(posted);
    QCOMPARE(answers.users.size(), 0);
    QTRY_COMPARE(answers.users.size(), 1);
    QCOMPARE(answers.answeredIn, QThread::currentThreadId());
    QVERIFY(answers.users.at(0).first);
    compareRows(answers.users.at(0).second, alice);
    QCOMPARE(answers.extras.at(0).size(), 2);
    QCOMPARE(answers.extras.at(0).at(1).toString(), QStringLiteral("uuid-1"));
    QCOMPARE(answers.extras.at(0).at(0).value<SDbUserParam>().login, QStringLiteral("alice"));
    // Nothing else was posted by the refused lookups.
    QTest::qWait(50);
    QCOMPARE(answers.users.size(), 1);
}

QTEST_GUILESS_MAIN(TestUserCopies)
#include "tst_user_copies.moc"
