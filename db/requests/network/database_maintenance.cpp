// The daily maintenance run: purge of expired packets per device, then, when asked, the
// defragmentation of the schema's tables. Never answers.
#include "db/requests/network/request_handler_frame.h"

#include "db/framework/request_types.h"
#include "db/schema/custom_db_connection.h"
#include "db/schema/table_descriptors.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlQuery>

namespace {
enum : uint32_t { DEV_DEVEUI = 0, DEV_STORAGE = 51 };
enum : uint32_t { RD_DEVEUI = 2, RD_TIME = 7 };
constexpr qint64 dayMs = 86400000;
constexpr int maxStorageDays = 365;

const QStringList &defragmentationTables()
{
    static const QStringList tables = {DB::bsTableName(),           DB::devicesTableName(),
                                       DB::rawDataTableName(),      DB::queueTransmitTableName(),
                                       DB::coverageMapTableName(),  DB::deviceAttribTableName(),
                                       DB::usersTableName(),        DB::userDevicesTableName()};
    return tables;
}

bool notMaintenance(const DB_UNI::SDbRequstParams &request)
{
    return request.reqType != DB_UNI::DbReq_startOptimizeDatabase;
}
}  // namespace

int CCustomDbConnectionRoutine::purgeSliceDevices = 16;
int CCustomDbConnectionRoutine::purgeSliceMs = 25;

void CCustomDbConnectionRoutine::serveWaitingRequests()
{
    CDbRequestSource *source = getRequestSource();
    if (!source)
        return;
    // Only what waits now: the purge goes on even while requests keep coming.
    int count = source->waitingRequests();
    DB_UNI::SDbRequstParams request;
    while (count-- > 0 && source->takeWaitingRequest(&notMaintenance, request)) {
        CDbAbstractConnection *connection = getConnection();
        if (!connection || !connection->isDbActive()) {
            dbLog(2, QStringLiteral("[") + (connection ? connection->getConnectionName() : QString()) +
                         QStringLiteral("] Invalid connection to DB"));
            continue;
        }
        processRequest(request);
    }
}

void CCustomDbConnectionRoutine::startOptimizeDatabase(bool defragment, DB_UNI::SDbRequstParams request)
{
    Q_UNUSED(request)
    dbLog(0, QStringLiteral("Database optimization started!  Stay Awhile and Wait"));

    DB_UNI::EDbTypes type;
    if (!HANDLER_DIALECT(type)) {
        dbLog(0, QStringLiteral("Database optimization aborted!"));
        return;
    }
    if (type != DB_UNI::DbType_MYSQL && type != DB_UNI::DbType_POSTGRESQL && type != DB_UNI::DbType_SQLITE) {
        HANDLER_UNSUPPORTED_DIALECT(type);
        dbLog(0, QStringLiteral("Database optimization aborted!"));
        return;
    }

    QSqlDatabase &db = handlerDb();
    const QString &euiColumn = DB::devicesFieldName(DEV_DEVEUI);
    const QString &periodColumn = DB::devicesFieldName(DEV_STORAGE);
    const QString devicesText = QStringLiteral("SELECT %2, %3 FROM %1 WHERE %2!='' AND %2 IS NOT NULL AND %3 > 0 AND "
                                               "%3 <= %4;")
                                    .arg(DB::devicesTableName(), euiColumn, periodColumn)
                                    .arg(maxStorageDays);
    // The device rows are read out before the first delete: PostgreSQL drops a result still being
    // streamed when the connection runs another statement, and SQLite refuses VACUUM while a
    // statement is in progress.
    QList<QPair<QVariant, qint64>> devices;
    bool devicesRead = false;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (HANDLER_EXEC(q, devicesText)) {
            devicesRead = true;
            while (q.next())
                devices.append({q.value(0), q.value(1).toLongLong()});
        }
    }
    if (devicesRead) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QString &rdEui = DB::rawDataFieldName(RD_DEVEUI);
        const QString &rdTime = DB::rawDataFieldName(RD_TIME);
        const QString euiParam = QStringLiteral(":%1").arg(rdEui);
        const QString timeParam = QStringLiteral(":%1").arg(rdTime);
        const QString deleteText = QStringLiteral("DELETE FROM %1 WHERE %2=:%2 AND %3 < :%3")
                                       .arg(DB::rawDataTableName(), rdEui, rdTime);
        QSqlQuery remove(db);
        remove.prepare(deleteText);
        const bool sliced = purgeSliceDevices > 0;
        qsizetype next = 0;
        while (next < devices.size()) {
            // One slice: a transaction over a bounded run of devices, its lines out after its
            // COMMIT; then the requests that waited meanwhile run before the next slice.
            QElapsedTimer sliceClock;
            sliceClock.start();
            QList<QPair<QString, int>> lines;
            const bool inTransaction = sliced && db.transaction();
            if (inTransaction)
                setLogHold(&lines);
            const qsizetype end = sliced ? qMin<qsizetype>(devices.size(), next + purgeSliceDevices) : devices.size();
            for (; next < end; ++next) {
                const auto &[devEui, days] = devices.at(next);
                const qint64 minTs = now - days * dayMs;
                remove.bindValue(euiParam, devEui);
                remove.bindValue(timeParam, minTs);
                // A failing device does not abort the slice (PostgreSQL aborts the transaction).
                const bool savepoint = inTransaction && QSqlQuery(db).exec(QStringLiteral("SAVEPOINT zelo_purge;"));
                if (!HANDLER_EXEC_PREPARED(remove, deleteText)) {
                    if (savepoint)
                        QSqlQuery(db).exec(QStringLiteral("ROLLBACK TO SAVEPOINT zelo_purge;"));
                    continue;
                }
                dbLog(0, QStringLiteral("OPTIMIZE_DB_INFO: for device [%1] has been deleted [%2] data packets. "
                                        "Days[%3], CurTs[%4], MinTs[%5]")
                             .arg(devEui.toString())
                             .arg(remove.numRowsAffected())
                             .arg(days)
                             .arg(now)
                             .arg(minTs));
                if (sliced && sliceClock.elapsed() >= purgeSliceMs) {
                    ++next;
                    break;
                }
            }
            if (inTransaction) {
                setLogHold(nullptr);
                if (!db.commit()) {
                    failedStatement(QSqlQuery(db), QStringLiteral("COMMIT"), __PRETTY_FUNCTION__, __LINE__);
                    db.rollback();
                    lines.clear();
                }
                for (const auto &line : std::as_const(lines))
                    emit logMessage(line.first, line.second);
            }
            if (sliced && next < devices.size())
                serveWaitingRequests();
        }
    }
    dbLog(0, QStringLiteral("Database optimization ended!"));
    if (!defragment)
        return;

    dbLog(0, QStringLiteral("Database defragmentation started! Stay Awhile and Wait"));
    if (!HANDLER_DIALECT(type))
        return;
    for (const QString &table : defragmentationTables()) {
        QString text;
        switch (type) {
        case DB_UNI::DbType_MYSQL:
            text = QStringLiteral("OPTIMIZE TABLE %1;").arg(table);
            break;
        case DB_UNI::DbType_POSTGRESQL:
            text = QStringLiteral("VACUUM %1;").arg(table);
            break;
        case DB_UNI::DbType_SQLITE:
            text = QStringLiteral("VACUUM;");
            break;
        default:
            dbLog(2, QStringLiteral("Unsupport database type!"));
            break;
        }
        {
            QSqlQuery q(db);
            if (!HANDLER_EXEC(q, text))
                dbLog(0, QStringLiteral("Database defragmentation ended!"));
        }
        if (purgeSliceDevices > 0)
            serveWaitingRequests();
    }
    dbLog(0, QStringLiteral("Database defragmentation ended!"));
}
