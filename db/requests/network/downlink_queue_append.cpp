// Request 13: downlinks join the queue, in INSERT statements of at most 20 rows, all in one
// transaction: a request is stored whole or not at all, so that its answer says per device what
// is stored and sending again what was refused stores nothing twice. A class C device that does
// not use the queue takes one item at a time.
#include "db/requests/custom_db_worker.h"

#include "common/clock.h"
#include "common/logging.h"
#include "db/requests/network/device_copies.h"
#include "db/requests/network/network_records.h"
#include "db/requests/network/queue_text.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/requests/registry/registry_transaction.h"
#include "db/schema/table_descriptors.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QSqlQuery>

#include <atomic>

namespace {

constexpr int rowsPerInsert = 20;
constexpr int classC = 3;

// "... %1=? OR %1=? ...": the OR-list of one batch of bound EUIs, without the trailing " OR ".
QString orList(const QString &column, qsizetype count)
{
    QString text;
    text.reserve(count * (column.size() + 6));
    for (qsizetype i = 0; i < count; ++i)
        text += column + QStringLiteral("=? OR ");
    text.chop(4);
    return text;
}

// The last queue time handed out in this process, by any worker.
std::atomic<qint64> lastQueueTime{0};

// A queue time no other row of this process has: the one asked for, or one past the last handed
// out when a request before (in this or another worker) already took it. A sent row is removed
// by its queue time and content, so two identical items must never share one.
qint64 uniqueQueueTime(qint64 wanted)
{
    qint64 seen = lastQueueTime.load(std::memory_order_relaxed);
    qint64 next = 0;
    do {
        next = qMax(wanted, seen + 1);
    } while (!lastQueueTime.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    return next;
}

// Times given from now on come after `queued`.
void queueTimesAfter(qint64 queued)
{
    qint64 seen = lastQueueTime.load(std::memory_order_relaxed);
    while (seen < queued && !lastQueueTime.compare_exchange_weak(seen, queued, std::memory_order_relaxed)) {
    }
}

}  // namespace

void CCustomDbConnectionRoutine::appendDataForTx(QList<SDbDataForTransmit> items, DB_UNI::SDbRequstParams request)
{
    QStringList valid;
    QStringList invalid;
    if (items.isEmpty()) {
        answerFull(request, Q_ARG(QStringList, valid), Q_ARG(QStringList, invalid));
        return;
    }
    QSqlDatabase &db = handlerDb();
    QSqlQuery q(db);

    // The clock may stand behind rows queued before a restart (stepped back, or overtaken by the
    // counter): new rows continue after the newest one, so the queue keeps its order and no two
    // rows share a time. Read once per opening of the connection: it may be another database.
    if (!queueTimeRead) {
        const QString text = QStringLiteral("SELECT MAX(%2) FROM %1;")
                                 .arg(DB::queueTransmitTableName(), DB::queueTransmitFieldName(1));
        if (!HANDLER_PREPARE(q, text) || !HANDLER_EXEC_PREPARED(q, text)) {
            answerFull(request, Q_ARG(QStringList, valid), Q_ARG(QStringList, invalid));
            return;
        }
        if (q.next())
            queueTimesAfter(q.value(0).toLongLong());
        queueTimeRead = true;
    }

    QStringList requested;
    for (const SDbDataForTransmit &item : std::as_const(items)) {
        const QString upper = item.devEui.toUpper();
        if (!requested.contains(upper))
            requested.append(upper);
    }
    // The server's copy of these queues is read again (or waited for) from here on.
    const DB::CUserChange change(DB::CUserChange::Queues, requested);
    const QStringList existing = verifDeviceExistance(requested);
    // Items of devices without a row are refused: stored, they would wait for no device.
    QSet<QString> unregistered;
    for (const QString &eui : std::as_const(requested))
        if (!existing.contains(eui)) {
            invalid.append(eui);
            unregistered.insert(eui);
        }

    const QString &devTable = DB::devicesTableName();
    const QString &devEui = DB::devicesFieldName(0);
    const QString &queueTable = DB::queueTransmitTableName();
    const QString &queueEui = DB::queueTransmitFieldName(0);

    // Class C devices without the queue: may each still take one item (true) or not (false).
    // Keyed by the upper-case EUI, whatever the spelling stored or given.
    QMap<QString, bool> onlineOnly;
    // Bound EUIs go in batches, below every driver's limit of parameters per statement.
    for (qsizetype start = 0; start < requested.size(); start += maxBoundEuisPerStatement) {
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, requested.size() - start);
        const QString text = QStringLiteral("SELECT %2, %3 FROM %1 WHERE %4=%5 AND ( ")
                                 .arg(devTable, devEui, DB::devicesFieldName(47), DB::devicesFieldName(12),
                                      QString::number(classC)) +
                             orList(devEui, count) + QStringLiteral(" );");
        bool ok = HANDLER_PREPARE(q, text);
        if (ok) {
            for (qsizetype i = 0; i < count; ++i)
                q.addBindValue(requested.at(start + i));
            ok = HANDLER_EXEC_PREPARED(q, text);
        }
        if (!ok) {
            answerFull(request, Q_ARG(QStringList, valid), Q_ARG(QStringList, invalid));
            return;
        }
        while (q.next())
            if (q.value(1).toInt() == 0)
                onlineOnly.insert(q.value(0).toString().toUpper(), true);
    }

    // A data row already waiting for such a device leaves it no room.
    const QStringList onlineKeys = onlineOnly.keys();
    for (qsizetype start = 0; start < onlineKeys.size(); start += maxBoundEuisPerStatement) {
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, onlineKeys.size() - start);
        const QString text = QStringLiteral("SELECT %2 FROM %1 WHERE %3!=0 AND ( ")
                                 .arg(queueTable, queueEui, DB::queueTransmitFieldName(3)) +
                             orList(queueEui, count) + QStringLiteral(");");
        bool ok = HANDLER_PREPARE(q, text);
        if (ok) {
            for (qsizetype i = 0; i < count; ++i)
                q.addBindValue(onlineKeys.at(start + i));
            ok = HANDLER_EXEC_PREPARED(q, text);
        }
        if (!ok) {
            answerFull(request, Q_ARG(QStringList, valid), Q_ARG(QStringList, invalid));
            return;
        }
        while (q.next()) {
            const auto it = onlineOnly.find(q.value(0).toString().toUpper());
            if (it != onlineOnly.end())
                it.value() = false;
        }
    }

    const QString head = QStringLiteral("INSERT INTO %1 ( %2, %3, %4, %5, %6, %7 ) VALUES ")
                             .arg(queueTable, queueEui, DB::queueTransmitFieldName(1), DB::queueTransmitFieldName(2),
                                  DB::queueTransmitFieldName(3), DB::queueTransmitFieldName(4),
                                  DB::queueTransmitFieldName(6));
    QString text = head;
    QVariantList bound;
    int rows = 0;
    QHash<QString, int> perDevice;

    CRegistryTransaction transaction(db);
    // Rows rolled back are no write that succeeded.
    const int writesBefore = writesRun;
    const auto answerNotStored = [&](const QString &failed) {
        if (!failed.isEmpty())
            HANDLER_FAILED_SQL(q, failed);
        transaction.rollback();
        writesRun = writesBefore;
        valid.clear();
        answerFull(request, Q_ARG(QStringList, valid), Q_ARG(QStringList, invalid));
    };
    if (!transaction.isOpen()) {
        answerNotStored(QStringLiteral("BEGIN"));
        return;
    }
    const auto flush = [&]() {
        text.chop(2);
        text += QLatin1Char(';');
        bool ok = HANDLER_PREPARE(q, text);
        if (ok) {
            for (const QVariant &v : std::as_const(bound))
                q.addBindValue(v);
            ok = HANDLER_EXEC_PREPARED(q, text);
        }
        text = head;
        bound.clear();
        rows = 0;
        return ok;
    };

    for (const SDbDataForTransmit &item : std::as_const(items)) {
        if (unregistered.contains(item.devEui.toUpper()))
            continue;
        valid.append(item.devEui);
        const auto online = onlineOnly.find(item.devEui.toUpper());
        if (online != onlineOnly.end()) {
            if (!online.value()) {
                dbLog(1, QStringLiteral("[CCustomDbConnectionRoutine::appendDataForTrans] CLASS_C device [") + item.devEui +
                             QStringLiteral("] is not used queue. Data is skipped!"));
                continue;
            }
            dbLog(1, QStringLiteral("[CCustomDbConnectionRoutine::appendDataForTrans] CLASS_C device [") + item.devEui +
                         QStringLiteral("] is not used queue. Use online transmittion!"));
            online.value() = false;
        }
        // Rising, distinct queue times for the rows of one device in list order, unique in the process.
        const qint64 queueTime = uniqueQueueTime(CLK::wallMs() + (++perDevice[item.devEui]));
        text += QStringLiteral("( ?, %1, ?, %2, %3, ? ), ")
                    .arg(QString::number(queueTime), QString::number(item.port), QString::number(item.ack ? 1 : 0));
        bound << DB::nonNullText(item.devEui) << DB::queueHexText(item.data) << DB::nonNullText(item.forceGwId);
        if (++rows == rowsPerInsert && !flush()) {
            answerNotStored(QString());
            return;
        }
    }
    if (rows > 0 && !flush()) {
        answerNotStored(QString());
        return;
    }
    if (!transaction.commit()) {
        answerNotStored(QStringLiteral("COMMIT"));
        return;
    }
    valid.removeDuplicates();
    answerFull(request, Q_ARG(QStringList, valid), Q_ARG(QStringList, invalid));
}
