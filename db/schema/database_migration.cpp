// Take-over of the internal database file into a newly configured external database: copies
// gateways, devices, packets, coverage map, attributes, users and their device links, adding
// only what the destination lacks. Runs in the worker thread of the connection being prepared.
#include "db/schema/custom_db_connection.h"

#include "common/console.h"
#include "common/console_message.h"
#include "db/schema/table_descriptors.h"

#include <QHash>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// Rows per page read from the source. It bounds how much one SELECT returns, and copyPackets()
// steps its offset by the same number, so the page size and the step cannot drift apart.
constexpr quint64 PACKET_PAGE = 100000;
constexpr quint32 PACKET_PROGRESS_STEP = 500;

// Replaces the numbered markers %1, %2 and so on in an SQL template, where a marker may occur
// several times. Table and column names cannot be bound as parameters, so they enter the text
// here. Text already inserted is searched again for the lower numbers, so a value must not itself
// contain a marker such as %1.
QString fill(const QString &templ, const QStringList &values)
{
    QString text = templ;
    // Runs from the highest number down, because %1 is also the beginning of %10. With ten values,
    // replacing %1 first would turn %10 into the first value followed by a 0.
    for (qsizetype i = values.size(); i > 0; --i)
        text.replace(QLatin1Char('%') + QString::number(i), values.at(i - 1));
    return text;
}

// Turns column names into named parameters: {a, b} becomes ":a, :b". The callers bind under the
// same names, a colon plus the column, so the two spellings must stay alike.
QString placeholders(const QStringList &columns)
{
    QStringList out;
    out.reserve(columns.size());
    for (const QString &c : columns)
        out << QLatin1Char(':') + c;
    return out.join(QStringLiteral(", "));
}

// The value types a device column can be bound as. converted() has one branch for each.
enum class EBind { Text, Bytes, Uint32, Uint64, Int64, Double, Int32 };

// Looks up how a column of the devices table is bound. The names are matched exactly, including
// case, and a column not listed here counts as Int32. A new text, binary, floating or wide column
// therefore has to be added to one of the lists, or its values would pass through toInt().
EBind deviceBinding(const QString &column)
{
    // Filled once, on the first call; later calls only read it, and the language makes this
    // initialisation safe between threads.
    static const QHash<QString, EBind> kinds = [] {
        QHash<QString, EBind> k;
        for (const char *c : {"deveui", "devname", "appeui", "macbs", "recentdevnonces"})
            k.insert(QLatin1String(c), EBind::Text);
        for (const char *c : {"appkey", "nwkskeyabp", "appskeyabp", "nwkskeyotaa", "appskeyotaa"})
            k.insert(QLatin1String(c), EBind::Bytes);
        for (const char *c : {"devaddrabp", "devaddrotaa", "fcntup", "fcntdown", "rx2freq", "freq4", "freq5", "freq6",
                              "freq7", "freq8"})
            k.insert(QLatin1String(c), EBind::Uint32);
        k.insert(QStringLiteral("lastjoints"), EBind::Uint64);
        k.insert(QStringLiteral("lastdatats"), EBind::Int64);
        for (const char *c : {"lastsnr", "longitude", "latitude"})
            k.insert(QLatin1String(c), EBind::Double);
        return k;
    }();
    // The fallback covers the plain integer columns, which are not listed above.
    return kinds.value(column, EBind::Int32);
}

// The source value as the destination column takes it; a NULL stays NULL.
QVariant converted(const QVariant &value, EBind kind)
{
    // Each branch gives a NULL the type of its column instead of an untyped QVariant, so the
    // driver is told the same type whether or not the row holds a value. Without the null test,
    // toInt() would turn a NULL into 0 and toString() would turn it into an empty text.
    switch (kind) {
    case EBind::Text:
        return value.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(value.toString());
    case EBind::Bytes:
        return value.isNull() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(value.toByteArray());
    case EBind::Uint32:
        return value.isNull() ? QVariant(QMetaType::fromType<uint>()) : QVariant(value.toUInt());
    case EBind::Uint64:
        return value.isNull() ? QVariant(QMetaType::fromType<qulonglong>()) : QVariant(value.toULongLong());
    case EBind::Int64:
        return value.isNull() ? QVariant(QMetaType::fromType<qlonglong>()) : QVariant(value.toLongLong());
    case EBind::Double:
        return value.isNull() ? QVariant(QMetaType::fromType<double>()) : QVariant(value.toDouble());
    // Leaves the switch for the return below, which also gives the function a result after the
    // last case.
    case EBind::Int32:
        break;
    }
    return value.isNull() ? QVariant(QMetaType::fromType<int>()) : QVariant(value.toInt());
}

// Holds one take-over from start to end. Every copy method follows the same path: open the source
// rows in src, read the keys the destination already has through dest, then reuse dest for the
// INSERT. The key set must be read to its end before dest is prepared again, since preparing
// discards the open result.
class CDatabaseMigration
{
public:
    // Both databases must be open and outlive this object, which keeps references to them and
    // builds its two queries on them.
    CDatabaseMigration(CCustomDbConnection &conn, QSqlDatabase &srcDb, QSqlDatabase &destDb, DB_UNI::EDbTypes type,
                       const char *function)
        : conn(conn), srcDb(srcDb), destDb(destDb), src(srcDb), dest(destDb), type(type), function(function)
    {
        // Has to be set before the first exec(). The source rows are read only with next(), so the
        // driver need not cache rows already passed, which matters for the packet pages.
        src.setForwardOnly(true);
    }

    // Runs the copies in a fixed order and stops at the first failure. Users come before links,
    // because copyLinks() looks up the ids the users have in the destination.
    bool run()
    {
        // These two run outside the transaction. Rows added before a failure may stay, and the
        // next run finds them in its key set and skips them.
        if (!copyGateways() || !copyDevices())
            return false;
        // From the packets on, the copy is one transaction: a failure leaves no packet behind, so
        // the next take-over adds each packet exactly once.
        if (!destDb.transaction()) {
            logError(__LINE__, QStringLiteral("<rawData> migration: BEGIN"), destDb, dest);
            return false;
        }
        // The rollback also takes back the coverage, attributes, users and links written since the
        // transaction began, not just the packets.
        if (!copyPackets() || !copyCoverage() || !copyAttributes() || !copyUsers() || !copyLinks()) {
            destDb.rollback();
            return false;
        }
        if (!destDb.commit()) {
            logError(__LINE__, QStringLiteral("<userDevices> migration: COMMIT"), destDb, dest);
            destDb.rollback();
            return false;
        }
        return true;
    }

private:
    // Copies the gateways whose MAC the destination lacks. Both sides are folded to upper case, so
    // "00ab..." and "00AB..." count as the same gateway.
    bool copyGateways()
    {
        const QString prefix = QStringLiteral("<bs> migration: ");
        const QString &table = DB::bsTableName();
        const QString &mac = DB::bsFieldName(1);
        if (!srcExec(prefix, fill(QStringLiteral("SELECT * FROM %1;"), {table})))
            return false;
        if (!destExec(prefix, fill(QStringLiteral("SELECT %2 FROM %1;"), {table, mac})))
            return false;
        // The keys the destination held before the copy. They are collected in full here because
        // the INSERT below takes over the dest query.
        QSet<QString> present;
        while (dest.next())
            present.insert(dest.value(0).toString().toUpper());

        QStringList columns;
        // Only these nine descriptor positions are carried over. A column left out of the INSERT
        // gets its default in the destination.
        for (uint32_t i : {1u, 2u, 6u, 7u, 8u, 10u, 11u, 12u, 13u})
            columns << DB::bsFieldName(i);
        // The table and the nine columns make ten values, so %10 is in use and fill() must work
        // downwards. Each column marker occurs twice, once as a name and once after a colon as its
        // parameter.
        const QString insert = fill(QStringLiteral("INSERT INTO %1 (%2, %3, %4, %5, %6, %7, %8, %9, %10) VALUES "
                                                   "(:%2, :%3, :%4, :%5, :%6, :%7, :%8, :%9, :%10);"),
                                    QStringList{table} + columns);
        quint32 counter = 0;
        while (src.next()) {
            ++counter;
            const QString key = src.value(mac).toString().toUpper();
            // A key that is not exactly 16 characters long is no complete MAC, so the row is
            // passed over without an error. This also covers a NULL, which reads as an empty
            // string.
            if (present.contains(key) || key.size() != 16)
                continue;
            dest.prepare(insert);
            for (const QString &c : std::as_const(columns))
                dest.bindValue(QLatin1Char(':') + c, src.value(c));
            if (!destRun(prefix, insert))
                return false;
        }
        log(0, __LINE__, QStringLiteral("\tTable <bs> migration complete: add [%1] records").arg(counter));
        return true;
    }

    // Copies the devices whose EUI the destination lacks. A device that is already there keeps its
    // own row untouched, even where the source differs.
    bool copyDevices()
    {
        const QString prefix = QStringLiteral("<device> migration: ");
        const QString &table = DB::devicesTableName();
        const QString &devEui = DB::devicesFieldName(0);
        // Legacy references, the row id and the last frequency stay behind.
        QStringList columns = DB::devicesFieldList();
        // The names are taken from the full descriptor by position and removed by value, so one
        // removal does not shift the positions of the next. Field 0, the EUI, stays first in the
        // list, and the loop below relies on that when it reads value(0).
        for (uint32_t i : {14u, 33u, 50u, 52u})
            columns.removeOne(DB::devicesFieldName(i));
        // Runs parallel to columns: kinds.at(i) belongs to columns.at(i). It is worked out once
        // here so that the row loop needs no lookup by name.
        QList<EBind> kinds;
        kinds.reserve(columns.size());
        for (const QString &c : std::as_const(columns))
            kinds << deviceBinding(c);

        // The columns are named instead of using *, so result position i is columns.at(i) whatever
        // the physical order in the source table. The condition drops rows with an empty EUI and
        // also those with NULL, for which the comparison is not true.
        if (!srcExec(prefix, QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) +
                                 fill(QStringLiteral(" FROM %1 WHERE %2 != '';"), {table, devEui})))
            return false;
        if (!destExec(prefix, fill(QStringLiteral("SELECT %2 FROM %1 WHERE %2 != '';"), {table, devEui})))
            return false;
        QSet<QString> present;
        while (dest.next())
            present.insert(dest.value(0).toString().toUpper());

        const QString insert = fill(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3);"),
                                    {table, columns.join(QStringLiteral(", ")), placeholders(columns)});
        // Prepared once for all rows. The loop binds every parameter again for each row, so no
        // value of the previous device is left over.
        if (!destPrepare(prefix, insert))
            return false;
        quint32 counter = 0;
        while (src.next()) {
            if (present.contains(src.value(0).toString().toUpper()))
                continue;
            ++counter;
            for (qsizetype i = 0; i < columns.size(); ++i)
                dest.bindValue(QLatin1Char(':') + columns.at(i), converted(src.value(int(i)), kinds.at(i)));
            if (!destRun(prefix, insert))
                return false;
        }
        log(0, __LINE__, QStringLiteral("\tTable <devices> migration complete: add [%1] records").arg(counter));
        return true;
    }

    // Appends the packets without comparing them with the destination, as there is no key set
    // here. It must therefore run inside the transaction opened by run().
    bool copyPackets()
    {
        const QString prefix = QStringLiteral("<rawData> migration: ");
        const QString &table = DB::rawDataTableName();
        if (!srcExec(prefix, fill(QStringLiteral("SELECT COUNT(*) FROM %1;"), {table})))
            return false;
        // The row count fixes how many pages are read. A count of 0 skips the page loop and the
        // copy succeeds with nothing to do.
        const quint64 size = src.next() ? src.value(0).toULongLong() : 0;
        // Ends the counting query before src is used for the pages.
        src.finish();
        log(0, __LINE__, QStringLiteral("\tTable <rawData> (size=[%1]) migration started...").arg(size));

        // The first 15 fields are copied. Field 16 is not among them and serves only as the sort
        // key of the page query on MySQL and PostgreSQL.
        const QStringList columns = DB::rawDataFieldList().mid(0, 15);
        // The parameter names are built once, because the inner loop would otherwise put together
        // 15 strings for each packet.
        QStringList names;
        names.reserve(columns.size());
        for (const QString &c : columns)
            names << QLatin1Char(':') + c;
        const QString insert = fill(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3);"),
                                    {table, columns.join(QStringLiteral(", ")), names.join(QStringLiteral(", "))});
        if (!destPrepare(prefix, insert))
            return false;

        // Pages in a stable order, so that no packet is skipped or read twice between pages.
        const QString page =
            type == DB_UNI::DbType_SQLITE
                ? QStringLiteral("SELECT * FROM %1 ORDER BY rowid LIMIT %2, %3;")
                : (type == DB_UNI::DbType_POSTGRESQL ? QStringLiteral("SELECT * FROM %1 ORDER BY %4 LIMIT %3 OFFSET %2;")
                                                     : QStringLiteral("SELECT * FROM %1 ORDER BY %4 LIMIT %2, %3;"));
        quint32 counter = 0;
        // With 250000 packets the offsets are 0, 100000 and 200000, and the last page returns the
        // remaining 50000 rows.
        for (quint64 offset = 0; offset < size; offset += PACKET_PAGE) {
            // The markers stand for table, offset, page size and sort column. The statement is in
            // the dialect of the source, since it runs on src; PostgreSQL takes the count before
            // the offset, and the SQLite form has no %4, which fill() then ignores.
            if (!srcExec(prefix, fill(page, {table, QString::number(offset), QString::number(PACKET_PAGE),
                                             DB::rawDataFieldName(16)})))
                return false;
            // Values are taken by position, so the first 15 columns of SELECT * must come in the
            // order of the descriptor.
            while (src.next()) {
                ++counter;
                for (int i = 0; i < 15; ++i)
                    dest.bindValue(names.at(i), src.value(i));
                if (!dest.exec()) {
                    logError(__LINE__, prefix + dest.lastQuery(), destDb, dest);
                    return false;
                }
                // Reports after packets 500, 1000, 1500 and so on, so a long copy shows that it is
                // alive.
                if (counter % PACKET_PROGRESS_STEP == 0)
                    log(0, __LINE__, QStringLiteral("\t\tprocess [%1] records").arg(counter));
            }
        }
        log(0, __LINE__, QStringLiteral("\tTable <rawData> migration complete: add [%1] records").arg(counter));
        return true;
    }

    bool copyCoverage()
    {
        // Takes fields 1 to 5, which include both key fields, and leaves out field 0. The second
        // key is a gateway MAC, so it is compared without regard to case like the device EUI.
        return copyPairKeyed(QStringLiteral("coverageMap"), DB::coverageMapTableName(), DB::coverageMapFieldName(1),
                             DB::coverageMapFieldName(2), DB::coverageMapFieldList().mid(1, 5), true);
    }

    bool copyAttributes()
    {
        // Takes fields 1 to 3 and leaves out field 0. The second key is the attribute name, whose
        // case counts: "Floor" and "floor" are two attributes of one device.
        return copyPairKeyed(QStringLiteral("deviceAttributes"), DB::deviceAttribTableName(),
                             DB::deviceAttribFieldName(1), DB::deviceAttribFieldName(2),
                             DB::deviceAttribFieldList().mid(1, 3), false);
    }

    // Copies the rows whose (device, second key) pair the destination lacks; the device EUI is
    // compared without regard to case, the second key so only when `upperSecond` is set.
    bool copyPairKeyed(const QString &name, const QString &table, const QString &devEui, const QString &second,
                       const QStringList &columns, bool upperSecond)
    {
        const QString prefix = QStringLiteral("<%1> migration: ").arg(name);
        if (!srcExec(prefix, fill(QStringLiteral("SELECT * FROM %1;"), {table})))
            return false;
        if (!destExec(prefix, fill(QStringLiteral("SELECT %2, %3 FROM %1;"), {table, devEui, second})))
            return false;
        // Used for both the destination and the source keys, so the two sides cannot be folded
        // differently.
        const auto secondKey = [upperSecond](const QVariant &v) {
            return upperSecond ? v.toString().toUpper() : v.toString();
        };
        // Maps each device EUI to the second keys it already has. If the destination holds (AA,
        // Floor), a source row (aa, Floor) is skipped, while (aa, floor) is copied as long as
        // upperSecond is false.
        QHash<QString, QSet<QString>> present;
        while (dest.next())
            present[dest.value(0).toString().toUpper()].insert(secondKey(dest.value(1)));

        // The three-argument arg() replaces all markers in one pass, so the inserted column lists
        // are not searched for markers again.
        const QString insert = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3);")
                                   .arg(table, columns.join(QStringLiteral(", ")), placeholders(columns));
        if (!destPrepare(prefix, insert))
            return false;
        quint32 counter = 0;
        while (src.next()) {
            ++counter;
            // constFind() looks without inserting, whereas operator[] would add an empty set for
            // each unknown device.
            const auto it = present.constFind(src.value(devEui).toString().toUpper());
            if (it != present.cend() && it->contains(secondKey(src.value(second))))
                continue;
            for (const QString &c : columns)
                dest.bindValue(QLatin1Char(':') + c, src.value(c));
            if (!destRun(prefix, insert))
                return false;
        }
        log(0, __LINE__, QStringLiteral("\tTable <%1> migration complete: add [%2] records").arg(name).arg(counter));
        return true;
    }

    // Copies the users whose login the destination lacks. For a login that is already taken the
    // destination row stays as it is, with all its other columns.
    bool copyUsers()
    {
        const QString prefix = QStringLiteral("<users> migration: ");
        const QString &table = DB::usersTableName();
        const QString &login = DB::usersFieldName(1);
        if (!srcExec(prefix, fill(QStringLiteral("SELECT * FROM %1;"), {table})))
            return false;
        if (!destExec(prefix, fill(QStringLiteral("SELECT %2 FROM %1;"), {table, login})))
            return false;
        QSet<QString> present;  // logins folded to lower case: a login is taken without regard to case
        while (dest.next())
            present.insert(dest.value(0).toString().toCaseFolded());

        // Takes fields 1 to 8. Field 0, the user id, stays behind, so a user can have another id
        // in the destination; copyLinks() therefore goes by login.
        const QStringList columns = DB::usersFieldList().mid(1, 8);
        const QString insert = fill(QStringLiteral("INSERT INTO %1 (%2, %3, %4, %5, %6, %7, %8, %9) VALUES "
                                                   "(:%2, :%3, :%4, :%5, :%6, :%7, :%8, :%9);"),
                                    QStringList{table} + columns);
        if (!destPrepare(prefix, insert))
            return false;
        quint32 counter = 0;
        while (src.next()) {
            ++counter;
            // With "admin" in the destination, a source user "Admin" folds to the same key and is
            // not added.
            if (present.contains(src.value(login).toString().toCaseFolded()))
                continue;
            for (const QString &c : columns)
                dest.bindValue(QLatin1Char(':') + c, src.value(c));
            if (!destRun(prefix, insert))
                return false;
        }
        log(0, __LINE__, QStringLiteral("\tTable <users> migration complete: add [%1] records").arg(counter));
        return true;
    }

    // Copies the links between users and devices. The ids of the two databases need not agree, so
    // a link is carried as login plus EUI and given the destination's id on insertion. If "anna"
    // is 3 in the source and 12 in the destination, her link is written with 12.
    bool copyLinks()
    {
        const QString prefix = QStringLiteral("<userDevices> migration: ");
        const QString &links = DB::userDevicesTableName();
        const QString &users = DB::usersTableName();
        const QString &login = DB::usersFieldName(1);
        const QString &userId = DB::usersFieldName(0);
        const QString &linkUser = DB::userDevicesFieldName(0);
        const QString &linkEui = DB::userDevicesFieldName(1);

        // Yields login and EUI. The inner join drops links whose user row no longer exists in the
        // source.
        if (!srcExec(prefix, fill(QStringLiteral("SELECT %2.%3, %1.%4 FROM %1 JOIN %2 ON %2.%5 = %1.%6;"),
                                  {links, users, login, linkEui, userId, linkUser})))
            return false;
        // Yields id, login and EUI. The RIGHT JOIN also returns users without a link, whose ids
        // are needed just as much. Users added by copyUsers() are visible although not yet
        // committed, because this is the same connection.
        if (!destExec(prefix, fill(QStringLiteral("SELECT %2.%6, %2.%4, %1.%5 FROM %1 RIGHT JOIN %2 ON %2.%6 = %1.%3;"),
                                   {links, users, linkUser, login, linkEui, userId})))
            return false;
        // Login to destination id. A user with several links appears in several rows, and the
        // first one sets the id.
        QHash<QString, int> ids;
        QHash<QString, QSet<QString>> linked;
        while (dest.next()) {
            const QString name = dest.value(1).toString();
            if (!ids.contains(name))
                ids.insert(name, dest.value(0).toInt());
            // For a user without links the EUI is NULL and goes in as an empty string.
            linked[name].insert(dest.value(2).toString().toUpper());
        }

        const QString insert = fill(QStringLiteral("INSERT INTO %1 (%2, %3) VALUES ( ?, ? );"), {links, linkUser, linkEui});
        if (!dest.prepare(insert))
            CConsole::appendConsoleMsgSafely(
                CONS::makeLogMsg(CONS::ELogKind::Err, function, __LINE__, dest.lastError().text()));
        quint32 counter = 0;
        while (src.next()) {
            ++counter;
            const QString name = src.value(0).toString();
            // The upper-case form serves for the comparison and is also what gets written.
            const QString eui = src.value(1).toString().toUpper();
            const auto list = linked.constFind(name);
            if (list != linked.cend() && list->contains(eui))
                continue;
            const auto id = ids.constFind(name);
            // A link without a known user cannot be given an id. It is reported and left out, and
            // the rest of the copy goes on.
            if (id == ids.cend()) {
                log(1, __LINE__, QStringLiteral("WARNING: unknown user [%1] [line %2]").arg(name).arg(__LINE__));
                continue;
            }
            dest.bindValue(0, *id);
            dest.bindValue(1, eui);
            if (!dest.exec()) {
                // The message adds the driver's text and native error code to what the other
                // copies report.
                const QSqlError error = dest.lastError();
                log(2, __LINE__,
                    QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                        .arg(prefix + insert, destDb.lastError().text(),
                             error.text() + QStringLiteral("],{") + error.driverText() + QStringLiteral("},[") +
                                 error.nativeErrorCode() + QLatin1Char(']')));
                return false;
            }
        }
        log(0, __LINE__, QStringLiteral("\tTable <userDevices> migration complete: add [%1] records").arg(counter));
        return true;
    }

    // On failure logs the statement and returns false, which the copy methods pass up to run().
    // The prefix names the table, since the logged line is the one in this helper.
    bool srcExec(const QString &prefix, const QString &statement)
    {
        if (src.exec(statement))
            return true;
        logError(__LINE__, prefix + statement, srcDb, src);
        return false;
    }

    // For the key queries. The previous result or prepared statement of dest is gone after this
    // call.
    bool destExec(const QString &prefix, const QString &statement)
    {
        if (dest.exec(statement))
            return true;
        logError(__LINE__, prefix + statement, destDb, dest);
        return false;
    }

    // Executes the prepared statement `statement` with the values bound to it.
    bool destRun(const QString &prefix, const QString &statement)
    {
        if (dest.exec())
            return true;
        logError(__LINE__, prefix + statement, destDb, dest);
        return false;
    }

    // Ends the key query still held by dest, so it may be called only after those rows have been
    // read.
    bool destPrepare(const QString &prefix, const QString &statement)
    {
        if (dest.prepare(statement))
            return true;
        logError(__LINE__, prefix + statement, destDb, dest);
        return false;
    }

    // Of the criteria used here, 0 is progress, 1 a warning and 2 an error.
    void log(int criteria, int line, const QString &text) { conn.emitDbLog(criteria, function, line, text); }

    // Must be called before the query is used again, because lastError() describes only its latest
    // action.
    void logError(int line, const QString &statement, const QSqlDatabase &db, const QSqlQuery &query)
    {
        log(2, line,
            QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                .arg(statement, db.lastError().text(), query.lastError().text()));
    }

    CCustomDbConnection &conn;
    QSqlDatabase &srcDb;
    QSqlDatabase &destDb;
    QSqlQuery src;
    // Shared by the key queries and the INSERTs, one after the other, never at the same time.
    QSqlQuery dest;
    // The type of the source, not of the destination; it selects the page statement in
    // copyPackets().
    const DB_UNI::EDbTypes type;
    // Kept as a bare pointer, so the text must outlive the object; __PRETTY_FUNCTION__ does, being
    // static.
    const char *function;
};

}  // namespace

// The type describes srcDb. The source should already have the current schema, because the copies
// address its columns through the current descriptors; the schema preparation upgrades it first.
// On false, gateways and devices may have been added, but nothing of the later tables. Both
// queries are destroyed on return, so the caller can close the source.
bool CCustomDbConnection::migrateDatabase(QSqlDatabase &srcDb, QSqlDatabase &destDb, DB_UNI::EDbTypes type)
{
    CDatabaseMigration migration(*this, srcDb, destDb, type, __PRETTY_FUNCTION__);
    return migration.run();
}
