// Reset of the run-time values the tables keep (gateway state, ADR counters, the downlink
// queue). Kept for maintenance; the schema preparation does not run it.
#include "db/schema/custom_db_connection.h"

#include "db/schema/table_descriptors.h"

#include <QSqlError>

// The database type is ignored: the same statements go to every dialect.
bool CCustomDbConnection::initTables(QSqlDatabase &db, DB_UNI::EDbTypes)
{
    QSqlQuery q(db);
    // In order, the columns are active, downport, hostaddress and latency. The values match the
    // defaults these columns get when the table is created.
    q.exec(QStringLiteral("UPDATE %1 SET %2=0, %3=0, %4=NULL, %5=65535;")
               .arg(DB::bsTableName(), DB::bsFieldName(9), DB::bsFieldName(4), DB::bsFieldName(5), DB::bsFieldName(3)));
    // Index 48 is "adrthrescounter"; with no WHERE clause the counter is zeroed for every device.
    q.exec(QStringLiteral("UPDATE %1 SET %2=0;").arg(DB::devicesTableName(), DB::devicesFieldName(48)));

    const QString clearQueue = QStringLiteral("DELETE FROM %1;").arg(DB::queueTransmitTableName());
    if (!q.exec(clearQueue)) {
        dbLog(2, QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                     .arg(QStringLiteral("Invalid cleaning table ") + DB::queueTransmitTableName() + clearQueue,
                          db.lastError().text(), q.lastError().text()));
        return false;
    }
    dbLog(0, QStringLiteral("INFO: Table \"") + DB::queueTransmitTableName() + QStringLiteral("\" is cleaned"));

    // This table belongs to older schemas, and the statement fails where it does not exist. The
    // downlink queue has been emptied by then, so false does not mean that nothing changed.
    if (!q.exec(QStringLiteral("DELETE FROM %1;").arg(DB::bufMacDevParamsTableName()))) {
        dbLog(2, QStringLiteral("Table \"bufMacDevParams\" is NOT cleared"));
        return false;
    }
    dbLog(0, QStringLiteral("Table \"bufMacDevParams\" is cleared"));
    return true;
}
