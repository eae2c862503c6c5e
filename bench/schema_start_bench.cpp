// Start-up schema work on a database with many stored packets: the first start after the
// rows arrived (it creates the packet indexes), then a normal restart.
//   schema_start_bench SQLITE|POSTGRESQL [rows]   (PostgreSQL from the ZELO_TEST_PG_* variables)
#include "db/requests/db_facade.h"
#include "db/schema/custom_db_connection.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <cstdio>

namespace {

// Gives the milliseconds that creating and initializing the handler take together. The instance is
// torn down again before returning, so main can call this three times in one process and each call
// makes a start of its own.
qint64 timedStart()
{
    // Done before the timer starts, so it is not part of the figure.
    CCustomDbConnection::resetSchemaChecked();
    QElapsedTimer t;
    t.start();
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::initialize();
    // Read before deinitInstance(), which keeps the shutdown out of the measured time.
    const qint64 ms = t.elapsed();
    CCustomDbHandler::deinitInstance();
    return ms;
}

// Reports a failed statement with its text and the driver's error, and leaves the consequence to
// the caller: main ends when the fill fails, but goes on after a failed DROP INDEX or VACUUM.
bool run(QSqlQuery &q, const QString &sql)
{
    if (q.exec(sql))
        return true;
    std::fprintf(stderr, "%s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString dialect = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("SQLITE");
    const int rows = argc > 2 ? QString::fromLatin1(argv[2]).toInt() : 1000000;
    // The relative names settings.conf and server.db resolve inside this directory, which is
    // deleted with its contents when main returns.
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    QFile settings(QStringLiteral("settings.conf"));
    settings.open(QIODevice::WriteOnly);
    const bool pg = dialect == QLatin1String("POSTGRESQL");
    // The process id keeps runs that share one PostgreSQL server apart. The name is lower case
    // without special characters, so the unquoted DROP DATABASE at the end refers to the same
    // database.
    const QString dbName = QStringLiteral("zelo_bench_%1").arg(QCoreApplication::applicationPid());
    if (pg) {
        QTextStream(&settings) << "[external_db]\nuseExternalDb=1\ntypeExternalDb=POSTGRESQL\nnameExternalDb=" << dbName
                               << "\nipExternalDb=" << qgetenv("ZELO_TEST_PG_HOST") << "\nportExternalDb="
                               << qgetenv("ZELO_TEST_PG_PORT") << "\nuserExternalDb=" << qgetenv("ZELO_TEST_PG_USER")
                               << "\npasswordExternalDb=" << qgetenv("ZELO_TEST_PG_PASSWORD") << "\n";
    }
    // Closing writes the buffered text out, so the settings are complete before the first start.
    // With SQLITE the file stays empty.
    settings.close();

    // This start also has to come first because the fill below needs the rawdata table to exist.
    const qint64 emptyMs = timedStart();

    QSqlDatabase db = QSqlDatabase::addDatabase(pg ? "QPSQL" : "QSQLITE", "bench");
    if (pg) {
        db.setHostName(qEnvironmentVariable("ZELO_TEST_PG_HOST"));
        db.setPort(qEnvironmentVariableIntValue("ZELO_TEST_PG_PORT"));
        db.setUserName(qEnvironmentVariable("ZELO_TEST_PG_USER"));
        db.setPassword(qEnvironmentVariable("ZELO_TEST_PG_PASSWORD"));
        db.setDatabaseName(dbName);
    } else {
        db.setDatabaseName(QDir::current().filePath("server.db"));
    }
    if (!db.open()) {
        std::fprintf(stderr, "open: %s\n", qPrintable(db.lastError().text()));
        return 1;
    }
    {
        QSqlQuery q(db);
        // Removing the indexes leaves their creation to the next timed start, and the bulk insert
        // does not have to maintain them. A name that does not exist is no error.
        for (const char *idx : {"idx_eui_dir_port", "idx_eui_port", "rd_idx_eui", "idx_time", "idx_mac_dir"})
            run(q, QStringLiteral("DROP INDEX IF EXISTS \"%1\"").arg(QLatin1String(idx)));
        // Row g belongs to device g % 2000, so 1,000,000 rows give 500 per device: row 2001 goes
        // to 0000000000000001. The times are one millisecond apart.
        const QString fill = pg ? QStringLiteral(
            "INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, port, direction, status) "
            "SELECT '\\x0102'::bytea, 'AA555A0000000101', lpad(to_hex(g % 2000), 16, '0'), -70, 7.5, 868100000, 7, "
            "1700000000000 + g, g, 2, g % 2, 'SUCCESS' FROM generate_series(1, %1) g").arg(rows)
                                : QStringLiteral(
            "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < %1) "
            "INSERT INTO rawdata (data, macbs, deveui, rssi, snr, freq, sf, time, fcntup, port, direction, status) "
            "SELECT X'0102', 'AA555A0000000101', printf('%016X', n % 2000), -70, 7.5, 868100000, 7, "
            "1700000000000 + n, n, 2, n % 2, 'SUCCESS' FROM g").arg(rows);
        if (!run(q, fill))
            return 1;
        if (pg)
            run(q, QStringLiteral("VACUUM ANALYZE rawdata"));
    }

    // Gives PostgreSQL's count of sequential scans on rawdata, "-" for SQLite and an empty string
    // when the query yields no row.
    auto seqScans = [&]() -> QString {
        if (!pg)
            return QStringLiteral("-");
        QThread::msleep(1500);  // the server's sessions report their counters when they end
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT pg_stat_clear_snapshot()"));
        q.exec(QStringLiteral("SELECT seq_scan FROM pg_stat_user_tables WHERE relname='rawdata'"));
        return q.next() ? q.value(0).toString() : QString();
    };
    // The order matters: this start finds the indexes missing, the next one finds them present.
    // The counter is read between the two, so the difference between the readings belongs to the
    // normal restart.
    const qint64 firstMs = timedStart();
    const QString scansBefore = seqScans();
    const qint64 restartMs = timedStart();
    const QString scansAfter = seqScans();
    std::printf("%s, %d rawdata rows: empty database %lld ms; first start with index creation %lld ms; "
                "normal restart %lld ms\n",
                qPrintable(dialect), rows, emptyMs, firstMs, restartMs);

    if (pg)
        std::printf("rawdata sequential scans: %s before the normal restart, %s after it\n", qPrintable(scansBefore),
                    qPrintable(scansAfter));
    db.close();
    // Qt wants no QSqlDatabase object to refer to a connection when it is removed, so the handle
    // is emptied first.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("bench");
    if (pg) {
        QSqlDatabase admin = QSqlDatabase::addDatabase("QPSQL", "admin");
        admin.setHostName(qEnvironmentVariable("ZELO_TEST_PG_HOST"));
        admin.setPort(qEnvironmentVariableIntValue("ZELO_TEST_PG_PORT"));
        admin.setUserName(qEnvironmentVariable("ZELO_TEST_PG_USER"));
        admin.setPassword(qEnvironmentVariable("ZELO_TEST_PG_PASSWORD"));
        // PostgreSQL does not drop the database a session is connected to, so the drop goes
        // through another one.
        admin.setDatabaseName("postgres");
        if (admin.open())
            QSqlQuery(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(dbName), admin);
        admin.close();
    }
    return 0;
}
