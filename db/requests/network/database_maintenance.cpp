// The daily maintenance run: purge of expired packets per device, then, when asked, the
// defragmentation of the schema's tables. Never answers.
#include "db/requests/network/request_handler_frame.h"

#include "db/schema/custom_db_connection.h"
#include "db/schema/table_descriptors.h"

#include <QDateTime>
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
}  // namespace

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
        for (const auto &[devEui, days] : std::as_const(devices)) {
            const qint64 minTs = now - days * dayMs;
            remove.bindValue(euiParam, devEui);
            remove.bindValue(timeParam, minTs);
            if (!HANDLER_EXEC_PREPARED(remove, deleteText))
                continue;
            dbLog(0, QStringLiteral("OPTIMIZE_DB_INFO: for device [%1] has been deleted [%2] data packets. "
                                    "Days[%3], CurTs[%4], MinTs[%5]")
                         .arg(devEui.toString())
                         .arg(remove.numRowsAffected())
                         .arg(days)
                         .arg(now)
                         .arg(minTs));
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
        QSqlQuery q(db);
        if (!HANDLER_EXEC(q, text))
            dbLog(0, QStringLiteral("Database defragmentation ended!"));
    }
    dbLog(0, QStringLiteral("Database defragmentation ended!"));
}
