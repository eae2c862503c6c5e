// The daily maintenance run on a large packet table: 1,000,000 stored packets of 1000 devices,
// half of them older than the devices' storage period. Prints how long the purge and the
// defragmentation hold the worker. Usage: purge_bench SQLITE|POSTGRESQL [packets]
// (PostgreSQL from the ZELO_TEST_PG_* variables of scripts/test-db-servers.sh).
#include "db/framework/custom_db_worker.h"
#include "db/framework/db_log_base.h"
#include "db/framework/request_types.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdio>

namespace {
class CBenchGroup : public DB_UNI::CCommonDbClass
{
protected:
    void processLogMessage(const QString &, int) override {}
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

bool exec(QSqlDatabase &db, const QString &text)
{
    QSqlQuery q(db);
    if (q.exec(text))
        return true;
    std::fprintf(stderr, "%s\n%s\n", qPrintable(text), qPrintable(q.lastError().text()));
    return false;
}

qint64 count(QSqlDatabase &db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT COUNT(*) FROM rawdata"));
    return q.next() ? q.value(0).toLongLong() : -1;
}
}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString backend = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("SQLITE");
    const qint64 packets = argc > 2 ? QString::fromLatin1(argv[2]).toLongLong() : 1000000;
    const bool pg = backend == QLatin1String("POSTGRESQL");
    qInstallMessageHandler(quiet);

    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    const QString dbName = QStringLiteral("zelo_purge_bench");
    const QString host = qEnvironmentVariable("ZELO_TEST_PG_HOST");
    const QString port = qEnvironmentVariable("ZELO_TEST_PG_PORT");
    const QString user = qEnvironmentVariable("ZELO_TEST_PG_USER");
    const QString password = qEnvironmentVariable("ZELO_TEST_PG_PASSWORD");
    {
        QFile f(QStringLiteral("settings.conf"));
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        if (pg)
            f.write(QStringLiteral("[external_db]\nuseExternalDb=1\ntypeExternalDb=POSTGRESQL\nnameExternalDb=%1\n"
                                   "ipExternalDb=%2\nportExternalDb=%3\nuserExternalDb=%4\npasswordExternalDb=%5\n")
                        .arg(dbName, host, port, user, password)
                        .toUtf8());
        else
            f.write(QStringLiteral("[external_db]\nuseExternalDb=1\ntypeExternalDb=SQLITE\nnameExternalDb=%1\n")
                        .arg(dbName)
                        .toUtf8());
    }

    CBenchGroup group;
    CCustomDbConnectionRoutine *worker = CCustomDbConnectionRoutine::createHandler(600000, &group);

    QSqlDatabase db = QSqlDatabase::addDatabase(pg ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"),
                                                QUuid::createUuid().toString());
    if (pg) {
        db.setHostName(host);
        db.setPort(port.toInt());
        db.setUserName(user);
        db.setPassword(password);
        db.setDatabaseName(dbName);
    } else {
        db.setDatabaseName(dbName + QStringLiteral(".db"));
    }
    if (!db.open()) {
        std::fprintf(stderr, "open: %s\n", qPrintable(db.lastError().text()));
        return 1;
    }

    const qint64 dayMs = 86400000;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString expired = QString::number(now - 60 * dayMs);
    const QString kept = QString::number(now - dayMs);
    QElapsedTimer fill;
    fill.start();
    bool ok;
    if (pg) {
        ok = exec(db, QStringLiteral("INSERT INTO devices (deveui, datastorageperiod) SELECT "
                                     "lpad(upper(to_hex(x)), 16, '0'), 30 FROM generate_series(0, 999) x"));
        ok = ok && exec(db, QStringLiteral("INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, "
                                           "port, ack, direction, status) SELECT '\\x0102'::bytea, 'AA555A0000000101', "
                                           "lpad(upper(to_hex(x % 1000)), 16, '0'), -90, 5.5, 868100000, 7, "
                                           "CASE WHEN x % 2 = 0 THEN %1 ELSE %2 END - x, x, 1, 0, 0, 'SUCCESS' "
                                           "FROM generate_series(0, %3) x")
                                .arg(expired, kept)
                                .arg(packets - 1));
        ok = ok && exec(db, QStringLiteral("ANALYZE"));
    } else {
        ok = exec(db, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 999) "
                                     "INSERT INTO devices (deveui, datastorageperiod) SELECT printf('%016X', x), 30 FROM c"));
        ok = ok && exec(db, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < %3) "
                                           "INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, "
                                           "port, ack, direction, status) SELECT x'0102', 'AA555A0000000101', "
                                           "printf(%4, x % 1000), -90, 5.5, 868100000, 7, "
                                           "CASE WHEN x % 2 = 0 THEN %1 ELSE %2 END - x, x, 1, 0, 0, 'SUCCESS' FROM c")
                                .arg(expired, kept)
                                .arg(packets - 1)
                                .arg(QStringLiteral("'%016X'")));
    }
    if (!ok)
        return 1;
    std::printf("%s: %lld packets stored in %lld ms\n", qPrintable(backend), count(db), fill.elapsed());

    auto run = [worker](bool defragment) {
        QElapsedTimer t;
        t.start();
        QMetaObject::invokeMethod(
            worker,
            [worker, defragment]() {
                static_cast<CDbAbstractConnectionRoutine *>(worker)->makeRequest(DB_UNI::SDbRequstParams(nullptr, QString(), Qt::QueuedConnection,
                                                            DB_UNI::DbReq_startOptimizeDatabase, {defragment}, {}));
            },
            Qt::BlockingQueuedConnection);
        return t.elapsed();
    };
    const qint64 purgeMs = run(false);
    std::printf("%s: purge %lld ms, %lld packets left\n", qPrintable(backend), purgeMs, count(db));
    const qint64 defragMs = run(true);
    std::printf("%s: purge of nothing and defragmentation %lld ms\n", qPrintable(backend), defragMs);

    db.close();
    db = QSqlDatabase();
    CDbAbstractConnectionRoutine::destroyHandler(worker);
    if (pg) {
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
        admin.setHostName(host);
        admin.setPort(port.toInt());
        admin.setUserName(user);
        admin.setPassword(password);
        admin.setDatabaseName(QStringLiteral("postgres"));
        if (admin.open())
            exec(admin, QStringLiteral("DROP DATABASE IF EXISTS %1").arg(dbName));
    }
    return 0;
}
