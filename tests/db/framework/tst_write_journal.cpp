// The file that keeps the writes waiting for the database across the process's end: what a start
// finds after a stop, a kill or a cut, in its order, each once; the writes that wait in it alone;
// its limit and a disk that refuses more.
#include "db/framework/write_journal.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/resource.h>

namespace {

QByteArray bytesOf(quint64 key)
{
    return QByteArray("write ") + QByteArray::number(key) + QByteArray(int(key % 7), 'x');
}

// Every write the start finds: keys and bytes, in the order it gives them back.
struct SFoundWrites
{
    CWriteJournal::SFound found;
    QList<quint64> keys;
    bool bytesMatch = true;
};

SFoundWrites reopen(const QString &path)
{
    SFoundWrites out;
    CWriteJournal journal(path, 1 << 20);
    out.found = journal.open([&](quint64 key, QByteArrayView bytes) {
        out.keys.append(key);
        out.bytesMatch = out.bytesMatch && bytes == bytesOf(key);
    });
    return out;
}

}  // namespace

class TestWriteJournal : public QObject
{
    Q_OBJECT
private slots:
    void startFindsWritesInOrder_data();
    void startFindsWritesInOrder();
    void cutEndIsDroppedOnly();
    void spilledComeBackInOrder();
    void limitAndRefusingDisk();
    void resetEmpties();
};

void TestWriteJournal::startFindsWritesInOrder_data()
{
    QTest::addColumn<QList<quint64>>("appended");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QList<quint64>>("found");
    // A write handed back after a failed try goes to the file after newer ones: its key puts it first.
    QTest::newRow("in their order, after a stop") << QList<quint64>{5, 6, 2, 7} << true << QList<quint64>{2, 5, 6, 7};
    QTest::newRow("a write kept twice, once") << QList<quint64>{3, 4, 3, 9} << false << QList<quint64>{3, 4, 9};
    QTest::newRow("killed: nothing said of a stop") << QList<quint64>{1} << false << QList<quint64>{1};
}

void TestWriteJournal::startFindsWritesInOrder()
{
    QFETCH(QList<quint64>, appended);
    QFETCH(bool, stopped);
    QFETCH(QList<quint64>, found);
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(CWriteJournal::fileName));
    {
        CWriteJournal journal(path, 1 << 20);
        QVERIFY(journal.open().opened);
        for (quint64 key : std::as_const(appended))
            QCOMPARE(journal.append(key, bytesOf(key), false), CWriteJournal::EResult::Kept);
        if (stopped)
            journal.markStopped();
    }
    const SFoundWrites first = reopen(path);
    QCOMPARE(first.keys, found);
    QVERIFY(first.bytesMatch);
    QCOMPARE(first.found.records, qint64(found.size()));
    QCOMPARE(first.found.stoppedInTime, stopped);
    QCOMPARE(first.found.cutBytes, 0);
    // A start that ends at once (killed as it stores them) leaves the same writes for the next.
    const SFoundWrites second = reopen(path);
    QCOMPARE(second.keys, found);
    QVERIFY(!second.found.stoppedInTime);
}

void TestWriteJournal::cutEndIsDroppedOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w"));
    qint64 sizeAfterTwo = 0;
    {
        CWriteJournal journal(path, 1 << 20);
        QVERIFY(journal.open().opened);
        journal.append(1, bytesOf(1), false);
        journal.append(2, bytesOf(2), false);
        sizeAfterTwo = journal.sizeBytes();
        journal.append(3, bytesOf(3), false);
    }
    // A power cut in the middle of the third record.
    QFile file(path);
    QVERIFY(file.resize(sizeAfterTwo + 10));
    const SFoundWrites found = reopen(path);
    QCOMPARE(found.keys, (QList<quint64>{1, 2}));
    QCOMPARE(found.found.cutBytes, 10);
    QVERIFY(!found.found.stoppedInTime);

    // A flipped byte in the second record: the rest cannot be trusted.
    {
        CWriteJournal journal(path, 1 << 20);
        QVERIFY(journal.open().opened);
        journal.append(10, bytesOf(10), false);
    }
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray all = file.readAll();
    const qsizetype at = all.indexOf(bytesOf(2));
    QVERIFY(at > 0);
    all[at] = 'W';
    file.seek(0);
    file.write(all);
    file.close();
    const SFoundWrites damaged = reopen(path);
    QCOMPARE(damaged.keys, (QList<quint64>{1}));
    QVERIFY(damaged.found.cutBytes > 0);
}

void TestWriteJournal::spilledComeBackInOrder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w"));
    CWriteJournal journal(path, 1 << 20);
    QVERIFY(journal.open().opened);
    journal.append(1, bytesOf(1), false);
    journal.append(2, bytesOf(2), true);
    journal.append(0, bytesOf(0), false);  // handed back: in memory, not spilled
    journal.append(3, bytesOf(3), true);
    QCOMPARE(journal.spilledCount(), 2);
    quint64 key = 0;
    QByteArray bytes;
    QVERIFY(journal.takeSpilled(key, bytes));
    QCOMPARE(key, 2u);
    QCOMPARE(bytes, bytesOf(2));
    journal.append(4, bytesOf(4), true);
    QVERIFY(journal.takeSpilled(key, bytes));
    QCOMPARE(key, 3u);
    QVERIFY(journal.takeSpilled(key, bytes));
    QCOMPARE(key, 4u);
    QCOMPARE(bytes, bytesOf(4));
    QVERIFY(!journal.takeSpilled(key, bytes));
    QCOMPARE(journal.spilledCount(), 0);

    // A start: every write of the last run waits in the file alone, in its order, keys below the base.
    CWriteJournal next(path, 1 << 20);
    const CWriteJournal::SFound found = next.open();
    QCOMPARE(found.records, 5);
    QCOMPARE(next.spilledCount(), 5);
    QCOMPARE(next.keyBase(), 5u);
    QList<quint64> order;
    while (next.takeSpilled(key, bytes))
        order.append(key);
    QCOMPARE(order, (QList<quint64>{0, 1, 2, 3, 4}));
}

void TestWriteJournal::limitAndRefusingDisk()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w"));
    {
        CWriteJournal journal(path, 200);
        QVERIFY(journal.open().opened);
        int kept = 0;
        while (journal.append(quint64(kept + 1), QByteArray(40, 'a'), false) == CWriteJournal::EResult::Kept)
            ++kept;
        QCOMPARE(kept, 3);  // 4 bytes of mark, 57 a record
        QVERIFY(journal.sizeBytes() <= 200);
    }
    // A disk that refuses more (as a full one does): the write is refused, and the file keeps no
    // half record, so the writes after it are read again.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before{};
    sigaction(SIGXFSZ, &ignore, &before);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const QString other = dir.filePath(QStringLiteral("v"));
    CWriteJournal::EResult refused = CWriteJournal::EResult::Kept;
    {
        CWriteJournal journal(other, 1 << 20);
        QVERIFY(journal.open().opened);
        QCOMPARE(journal.append(1, bytesOf(1), false), CWriteJournal::EResult::Kept);
        rlimit small = old;
        small.rlim_cur = rlim_t(journal.sizeBytes() + 30);
        setrlimit(RLIMIT_FSIZE, &small);
        refused = journal.append(2, QByteArray(100, 'b'), false);
        setrlimit(RLIMIT_FSIZE, &old);
        QVERIFY(!journal.lastError().isEmpty());
        QCOMPARE(journal.append(3, bytesOf(3), false), CWriteJournal::EResult::Kept);
    }
    sigaction(SIGXFSZ, &before, nullptr);
    QCOMPARE(refused, CWriteJournal::EResult::Failed);
    const SFoundWrites found = reopen(other);
    QCOMPARE(found.keys, (QList<quint64>{1, 3}));
    QCOMPARE(found.found.cutBytes, 0);
}

void TestWriteJournal::resetEmpties()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("w"));
    {
        CWriteJournal journal(path, 1 << 20);
        QVERIFY(journal.open().opened);
        journal.append(1, bytesOf(1), true);
        journal.append(2, bytesOf(2), false);
        journal.reset();
        QCOMPARE(journal.recordCount(), 0);
        QCOMPARE(journal.spilledCount(), 0);
        quint64 key = 0;
        QByteArray bytes;
        QVERIFY(!journal.takeSpilled(key, bytes));
        journal.append(7, bytesOf(7), false);
    }
    const SFoundWrites found = reopen(path);
    QCOMPARE(found.keys, (QList<quint64>{7}));
}

QTEST_GUILESS_MAIN(TestWriteJournal)
#include "tst_write_journal.moc"
