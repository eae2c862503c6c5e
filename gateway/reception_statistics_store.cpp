// The gateway pool's reception statistics on "temp_gw.db": rebuilt from the stored uplinks at
// every start, then one update per link-quality sample. Only the pool's thread touches the file.
#include "gateway/gateway_pool.h"

#include "common/clock.h"
#include "common/logging.h"
#include "db/framework/connect_retry_lines.h"
#include "db/framework/write_failure.h"
#include "common/settings.h"
#include "db/requests/db_facade.h"
#include "db/requests/request_types.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

namespace {

const QString statisticTable = QStringLiteral("statisticv2");
const QString oldStatisticTable = QStringLiteral("statistic");
// The order is a contract: 0 is the key, 1 to 3, 4 to 6 and 7 to 9 are the three records, oldest
// first, and 10 is the time. The statements, bindRow and the reads by position all count on it.
const QStringList statisticColumns = {
    QStringLiteral("deveui"),  QStringLiteral("pprev_gw"), QStringLiteral("pprev_snr"), QStringLiteral("pprev_pnum"),
    QStringLiteral("prev_gw"), QStringLiteral("prev_snr"), QStringLiteral("prev_pnum"), QStringLiteral("cur_gw"),
    QStringLiteral("cur_snr"), QStringLiteral("cur_pnum"), QStringLiteral("cur_begin_ts")};

// A full batch binds 100 x 11 = 1100 values in one statement, which has to stay within SQLite's
// limit on bound parameters.
constexpr int rowsPerInsert = 100;

const QString &insertHead()
{
    static const QString head = [] {
        QString text = QStringLiteral("INSERT INTO %1 ( ").arg(statisticTable);
        text += statisticColumns.join(QStringLiteral(", "));
        text += QStringLiteral(" ) VALUES ");
        return text;
    }();
    return head;
}

const QString &rowPlaceholders()
{
    // One mark for each entry of statisticColumns; bindRow has to add exactly as many values.
    static const QString tuple = QStringLiteral("( ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )");
    return tuple;
}

// The eleven column values of a row, in column order; the texts are the stored forms.
void bindRow(QSqlQuery &query, const CDeviceGwStatisticV2 &row, qint64 now)
{
    query.addBindValue(row.devEui);
    for (const SDeviceGwStatisticRecord *record : {&row.pprev, &row.prev, &row.cur}) {
        query.addBindValue(record->joinGwList());
        query.addBindValue(record->joinValueList());
        query.addBindValue(static_cast<qlonglong>(record->pnum));
    }
    query.addBindValue(now);
}

}  // namespace

// Sorts a failed statement into one of two kinds. A write the file cannot take now is counted and
// reported at intervals; anything else is logged in full each time, with the statement.
void CAllBsHandler::logSqlError(const QString &statement, const QSqlQuery &query) const
{
    const QSqlError error = query.lastError().isValid() ? query.lastError() : tempDb.lastError();
    const DB_UNI::EWriteFailure failure = DB_UNI::classifyWriteFailure(DB_UNI::DbType_SQLITE, error);
    if (failure != DB_UNI::EWriteFailure::None) {
        // The statement is sound: the file cannot take it now. One line a minute, not one a sample.
        ++statisticsLost;
        const qint64 now = CLK::monotonicMs();
        // A negative time means no such line was written yet, so the first loss is told at once.
        // Later ones only raise the count until the interval has passed, and the next line then
        // carries them all.
        if (statisticsLossReportedMs < 0 || now - statisticsLossReportedMs >= statisticsLossReportMs) {
            LOG_ERR(QStringLiteral("[GW_STAT_DB] Reception statistics not written: %1; %2 samples lost since the last "
                                   "such line")
                        .arg(DB_UNI::writeFailureCause(failure, DB_UNI::DbType_SQLITE, tempDb.databaseName(), error))
                        .arg(statisticsLost));
            statisticsLost = 0;
            statisticsLossReportedMs = now;
        }
        return;
    }
    LOG_ERR(QStringLiteral("[GW_STAT_DB] Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                .arg(statement, tempDb.lastError().text(), query.lastError().text()));
}

// Prepares the pool on its own thread: settings, random seed, an emptied statistics table, then
// the request for the stored statistics. Each early return emits ready first, so a broken
// statistics file or a refused request does not keep those waiting for the pool from starting.
void CAllBsHandler::threadStartedSlot()
{
    networkId = static_cast<uint8_t>(CSettings::value(SETTINGS::LORA_NETWORK_ID).toUInt() & 0xFFu);
    maxStatPackets = CSettings::value(SETTINGS::LORA_MAX_STAT_PACKETS).toInt();

    {
        QMutexLocker locker(&randomMutex);
        const uint32_t seconds = static_cast<uint32_t>(seedSeconds());
        uint32_t seed = seconds % 2147483647u;
        // The remainder lies between 0 and 2147483646; 2147483647 seconds would give 0, which is
        // replaced by 1.
        if (seed == 0)
            seed = 1;
        randomEngine.seed(seed);
        randomEngine.discard(1);
    }

    // Qt allows a database connection to be used only from the thread that created it, so it is
    // added here and not in a constructor that may run elsewhere.
    tempDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("temp_gw"));
    tempDb.setDatabaseName(QStringLiteral("temp_gw.db"));
    if (!tempDb.open()) {
        LOG_ERR(QStringLiteral("CRITICAL_ERROR! Temporary data base hasn't been created/opened! Error_text[%1]")
                    .arg(tempDb.lastError().text()));
        emitReadyOnce();
        return;
    }

    QSqlQuery query(tempDb);
    // Rebuilt from the stored uplinks at every start: a sync per sample would only slow the pool.
    query.exec(QStringLiteral("PRAGMA journal_mode=MEMORY;"));
    query.exec(QStringLiteral("PRAGMA synchronous=OFF;"));
    // Fails whenever the old table is not there, which is the usual case; the result is left
    // unchecked so that the start goes on.
    query.exec(QStringLiteral("DROP TABLE %1;").arg(oldStatisticTable));

    if (statisticColumns.size() != 11) {
        LOG_ERR(QStringLiteral("Invalid size of colums in table ") + statisticTable);
        emitReadyOnce();
        return;
    }

    // Each arg() call fills the lowest marker left: the table name takes %1, then the loop puts
    // the eleven columns into %2 to %12 in list order.
    QString create = QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ( %2 TEXT, %3 TEXT, %4 TEXT, %5 INTEGER DEFAULT 0, "
                                    "%6 TEXT, %7 TEXT, %8 INTEGER DEFAULT 0, %9 TEXT, %10 TEXT, %11 INTEGER DEFAULT 0, "
                                    "%12 INTEGER DEFAULT 0 )")
                         .arg(statisticTable);
    for (const QString &column : statisticColumns)
        create = create.arg(column);
    // The table has to exist before the index and the DELETE. One left by an earlier run is kept
    // by IF NOT EXISTS and then emptied, so old rows do not mix with the reloaded ones.
    const QStringList steps = {
        create,
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_1 ON %1 ( %2 ); ").arg(statisticTable, statisticColumns.at(0)),
        QStringLiteral("DELETE FROM %1;").arg(statisticTable)};
    for (const QString &statement : steps) {
        if (!query.exec(statement)) {
            logSqlError(statement, query);
            emitReadyOnce();
            return;
        }
    }

    // The answer comes back to a slot given by its name as text, so renaming
    // threadStartedContinueSlot means changing it here too.
    if (!CCustomDbHandler::makeSafeLoramacRequest(DB_UNI::SDbRequstParams(
            QPointer<QObject>(this), QStringLiteral("threadStartedContinueSlot"), Qt::QueuedConnection,
            DB_UNI::DbReq_getGatewayStatistics, QVariantList(), QVariantList()))) {
        LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
        emitReadyOnce();
        return;
    }
    // A database that never answers (down, or of no usable type) must not hold the start for
    // long: the stored statistics are then loaded whenever their answer comes. One that cannot be
    // reached at all holds it no longer than that is known.
    QTimer::singleShot(statisticsWaitMs, this, &CAllBsHandler::emitReadyOnce);
    auto *unreachable = new QTimer(this);
    unreachable->setInterval(50);
    connect(unreachable, &QTimer::timeout, this, [this, unreachable]() {
        // Polled every 50 ms. The timer also ends once ready went out another way; deleteLater is
        // used because this runs inside the timer's own signal.
        if (readyEmitted || DB_UNI::CConnectRetryLines::instance().anyUnreachable()) {
            unreachable->deleteLater();
            emitReadyOnce();
        }
    });
    unreachable->start();
}

namespace {
const QEvent::Type statisticsCommitEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

// Puts the coming statements into a shared transaction, so that a burst of samples costs one
// commit and not one each. The commit comes when the count reaches statisticsPerCommit or when the
// posted event is handled, whichever is first. If no transaction can be opened, the statements
// still run, each committed by itself.
void CAllBsHandler::openStatisticsWrite()
{
    if (statisticsWrites >= statisticsPerCommit)
        commitStatistics();
    if (!statisticsOpen)
        statisticsOpen = tempDb.transaction();
    if (!statisticsOpen)
        return;
    ++statisticsWrites;
    if (!statisticsCommitPosted) {
        statisticsCommitPosted = true;
        // Low priority lets samples already queued for this object go first: ten waiting samples
        // are written, then committed together. The flag keeps it to one event at a time.
        QCoreApplication::postEvent(this, new QEvent(statisticsCommitEvent), Qt::LowEventPriority);
    }
}

void CAllBsHandler::commitStatistics()
{
    if (!statisticsOpen)
        return;
    if (!tempDb.commit()) {
        // Another connection reading the file holds the commit off: the next burst takes it.
        LOG_ERR(QStringLiteral("[GW_STAT_DB] COMMIT failed: %1").arg(tempDb.lastError().text()));
        return;
    }
    // Reached only after a successful commit. After a failed one the transaction stays open and
    // the count stands, so later samples join it and the commit is tried again.
    statisticsOpen = false;
    statisticsWrites = 0;
}

// Prepares each statement text once and keeps it for reuse. A failed prepare is not kept, so the
// next sample tries again. Use the returned pointer before asking for another statement, since
// that call may insert into the container; null means the error is already logged.
QSqlQuery *CAllBsHandler::statisticsStatement(const QString &text)
{
    auto it = preparedStatistics.find(text);
    if (it == preparedStatistics.end()) {
        QSqlQuery query(tempDb);
        if (!query.prepare(text)) {
            logSqlError(text, query);
            return nullptr;
        }
        it = preparedStatistics.insert(text, query);
    }
    return &it.value();
}

bool CAllBsHandler::event(QEvent *event)
{
    if (event->type() == statisticsCommitEvent) {
        // Cleared before the commit so that the next sample can post a new event, even when this
        // commit fails.
        statisticsCommitPosted = false;
        commitStatistics();
        return true;
    }
    return QObject::event(event);
}

// The answer, the wait timer, the unreachable check and the failed starts all end here, in no
// fixed order; the flag lets only the first of them emit.
void CAllBsHandler::emitReadyOnce()
{
    if (readyEmitted)
        return;
    readyEmitted = true;
    emit ready();
}

// Takes the stored statistics and inserts them in batches: 250 usable entries become statements of
// 100, 100 and 50 rows. It may run long after ready was emitted, with samples already written.
void CAllBsHandler::threadStartedContinueSlot(QList<CDeviceGwStatisticV2> statisticList, QVariantList)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Devices that live samples reached before this answer keep their newer row.
    QSet<QString> live;
    {
        static const QString liveSql = QStringLiteral("SELECT %1 FROM %2;").arg(statisticColumns.at(0), statisticTable);
        QSqlQuery query(tempDb);
        if (!query.exec(liveSql))
            logSqlError(liveSql, query);
        while (query.next())
            live.insert(query.value(0).toString());
    }
    // Points into statisticList, which this call owns, so the pointers must not outlive it.
    QList<const CDeviceGwStatisticV2 *> batch;
    batch.reserve(rowsPerInsert);
    auto flush = [&]() {
        QString statement = insertHead();
        for (qsizetype i = 0; i < batch.size(); ++i) {
            if (i > 0)
                statement += QStringLiteral(", ");
            statement += rowPlaceholders();
        }
        statement += QLatin1Char(';');
        QSqlQuery query(tempDb);
        bool ok = query.prepare(statement);
        if (ok) {
            for (const CDeviceGwStatisticV2 *row : std::as_const(batch))
                bindRow(query, *row, now);
            ok = query.exec();
        }
        // A failed batch loses its own rows only; it is cleared all the same and the following
        // batches go on.
        if (!ok)
            logSqlError(statement, query);
        batch.clear();
    };
    for (const CDeviceGwStatisticV2 &entry : statisticList) {
        if (entry.devEui.isEmpty()) {
            LOG_WARN(QStringLiteral("invalid devEui [%1]").arg(entry.devEui));
            continue;
        }
        if (live.contains(entry.devEui))
            continue;
        batch.append(&entry);
        if (batch.size() >= rowsPerInsert)
            flush();
    }
    // Without rows the statement would end right after VALUES and be invalid.
    if (!batch.isEmpty())
        flush();
    emitReadyOnce();
}

// Records which gateway heard a packet and how well. A row holds three rounds, pprev, prev and
// cur, each with a packet number and lists of gateways and values. A sample with the number of cur
// joins that round; otherwise the rounds move back by one and the sample opens a new cur. A device
// without a row gets one.
void CAllBsHandler::newStatisticPacketSlot(SDeviceGwQualityInfo gwStatistic)
{
    static const QString lookup =
        QStringLiteral("SELECT * FROM %1 WHERE %2=?;").arg(statisticTable, statisticColumns.at(0));
    static const QString updateCur = QStringLiteral("UPDATE %1 SET %2=?, %3=?, %4=?, %5=? WHERE %6=?;")
                                         .arg(statisticTable, statisticColumns.at(7), statisticColumns.at(8),
                                              statisticColumns.at(9), statisticColumns.at(10), statisticColumns.at(0));
    static const QString rewrite = [] {
        QString text = QStringLiteral("UPDATE %1 SET ").arg(statisticTable);
        // Columns 1 to 10, with no comma after the last; the key comes behind them in WHERE, so it
        // has to be bound last.
        for (int i = 1; i <= 10; ++i)
            text += statisticColumns.at(i) + (i < 10 ? QStringLiteral("=?, ") : QStringLiteral("=? "));
        text += QStringLiteral("WHERE %1=?;").arg(statisticColumns.at(0));
        return text;
    }();

    openStatisticsWrite();
    QSqlQuery *query = statisticsStatement(lookup);
    if (!query)
        return;
    query->addBindValue(gwStatistic.devEui);
    if (!query->exec()) {
        logSqlError(lookup, *query);
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const int key = static_cast<int>(gwStatistic.pnum);

    if (!query->next()) {
        query->finish();
        CDeviceGwStatisticV2 row(gwStatistic.devEui);
        row.cur.add(key, gwStatistic.gatewayId, gwStatistic.snr);
        static const QString insert = insertHead() + rowPlaceholders() + QLatin1Char(';');
        QSqlQuery *write = statisticsStatement(insert);
        if (!write)
            return;
        bindRow(*write, row, now);
        if (!write->exec())
            logSqlError(insert, *write);
        return;
    }

    CDeviceGwStatisticV2 row(gwStatistic.devEui);
    row.pprev = SDeviceGwStatisticRecord(query->value(1).toString(), query->value(2).toString(),
                                         static_cast<int>(query->value(3).toULongLong()));
    row.prev = SDeviceGwStatisticRecord(query->value(4).toString(), query->value(5).toString(),
                                        static_cast<int>(query->value(6).toULongLong()));
    row.cur = SDeviceGwStatisticRecord(query->value(7).toString(), query->value(8).toString(),
                                       static_cast<int>(query->value(9).toULongLong()));
    // Only after all values are copied, as finish() drops the result. It also ends the read before
    // the same row is written.
    query->finish();

    // add() runs only when the numbers match, and it changes row.cur; if it refuses the sample, a
    // new round starts as well. With cur at 7, another sample of 7 extends it, while one of 8
    // makes 7 the previous round.
    const bool sameRound = gwStatistic.pnum == row.cur.pnum && row.cur.add(key, gwStatistic.gatewayId, gwStatistic.snr);
    if (!sameRound) {
        // Oldest first: the other way round, prev would be overwritten before it was saved and
        // pprev would receive a copy of cur.
        row.pprev = row.prev;
        row.prev = row.cur;
        row.cur.clear();
        row.cur.add(key, gwStatistic.gatewayId, gwStatistic.snr);
    }
    const QString &statement = sameRound ? updateCur : rewrite;
    QSqlQuery *write = statisticsStatement(statement);
    if (!write)
        return;
    // The same round touches only the cur columns, so three values are bound; a shifted row binds
    // all nine. Time and key follow in both.
    if (sameRound) {
        write->addBindValue(row.cur.joinGwList());
        write->addBindValue(row.cur.joinValueList());
        write->addBindValue(static_cast<qlonglong>(row.cur.pnum));
    } else {
        for (const SDeviceGwStatisticRecord *record : {&row.pprev, &row.prev, &row.cur}) {
            write->addBindValue(record->joinGwList());
            write->addBindValue(record->joinValueList());
            write->addBindValue(static_cast<qlonglong>(record->pnum));
        }
    }
    write->addBindValue(now);
    write->addBindValue(gwStatistic.devEui);
    if (!write->exec())
        logSqlError(statement, *write);
}

// Removes the rows of deleted devices with one statement, one condition per device. The text
// varies with the number of devices, so it is not kept among the prepared ones. On this connection
// it becomes part of a sample transaction that is still open.
void CAllBsHandler::deviceDeletedSlot(QStringList devices)
{
    // An empty list would leave WHERE without a condition.
    if (devices.isEmpty())
        return;
    QString statement = QStringLiteral("DELETE FROM %1 WHERE ").arg(statisticTable);
    for (qsizetype i = 0; i < devices.size(); ++i) {
        if (i > 0)
            statement += QStringLiteral(" OR ");
        statement += statisticColumns.at(0) + QStringLiteral("=?");
    }
    statement += QLatin1Char(';');
    QSqlQuery query(tempDb);
    bool ok = query.prepare(statement);
    if (ok) {
        // Rows are keyed by upper-case EUIs; the devices table may hold either case.
        for (const QString &device : devices)
            query.addBindValue(device.toUpper());
        ok = query.exec();
    }
    if (!ok)
        logSqlError(statement, query);
}
