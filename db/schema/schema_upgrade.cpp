// In-place upgrade of tables written by older server versions: probes each column a version
// added and adds what is missing, folds the legacy timing/frequency tables into `devices` and
// turns plain-text passwords into digests. Runs in the worker thread of the connection.
#include "db/schema/custom_db_connection.h"

#include "common/receive_windows.h"
#include "db/schema/table_descriptors.h"

#include <QCryptographicHash>
#include <QHash>
#include <QPair>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <vector>

namespace {

// Fills %1, %2, ... in order; the highest numbers first, so that %1 never eats into %10.
QString fill(const QString &templ, const QStringList &values)
{
    // Values go in as raw text, without quoting, so the templates take names and constants while
    // row data is bound to placeholders. Every occurrence of a number is replaced: "SET %2=:%2"
    // with "pw" as the second value becomes "SET pw=:pw".
    QString text = templ;
    for (qsizetype i = values.size(); i > 0; --i)
        text.replace(QLatin1Char('%') + QString::number(i), values.at(i - 1));
    return text;
}

bool tableExists(const QSqlDatabase &db, const QString &name)
{
    // The comparison ignores case because the server may report a name in another case than the
    // one used here; PostgreSQL, for one, folds unquoted names to lower case.
    const QStringList tables = db.tables(QSql::Tables);
    return std::any_of(tables.cbegin(), tables.cend(),
                       [&name](const QString &t) { return t.compare(name, Qt::CaseInsensitive) == 0; });
}

// A stored password that is already a digest: the MD5 form of older databases, or the salted
// form this server writes.
bool isPasswordDigest(const QString &stored)
{
    // Both patterns are anchored at both ends, so a longer text that merely contains a digest does
    // not match. Being static, they are compiled once and reused for every row of the users table.
    static const QRegularExpression md5(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    static const QRegularExpression salted(
        QStringLiteral("^pbkdf2-sha256\\$[0-9]+\\$[A-Za-z0-9+/=]+\\$[A-Za-z0-9+/=]+$"));
    return md5.match(stored).hasMatch() || salted.match(stored).hasMatch();
}

// A row of the legacy timing table; a device without one gets the defaults.
using STimingProfile = LR::SReceiveWindows;

struct SFrequencyPlan
{
    // The zeros match the column defaults of device fields 42 to 46, so a device whose plan number
    // has no row ends up with the same values as a freshly added column.
    uint32_t freq[5] = {0, 0, 0, 0, 0};
};

// What the fold needs from one device row, copied out of the result set so that the shared query
// can be reused for the updates.
struct SDeviceRefs
{
    QString key;     // deveui upper-cased: the order of the updates
    QString stored;  // deveui as stored: the row the update finds
    uint32_t timingProf = 0;
    uint32_t freqPlan = 0;
};

// Holds the state of one upgrade run. Nearly all statements go through the one query `q`, so a
// result has to be read to its end, or copied out, before the next probe() or exec() replaces it.
// Code that needs a second query at the same time, such as columnType(), creates its own.
class CSchemaUpgrade
{
public:
    // Whatever is not SQLite counts as a server dialect, and a server dialect that is not MySQL
    // gets PostgreSQL syntax. A further database type would therefore need its own branches
    // wherever `mysql` picks between two statements.
    CSchemaUpgrade(CCustomDbConnection &conn, QSqlDatabase &db, DB_UNI::EDbTypes type, const char *function)
        : conn(conn), db(db), q(db), serverDialect(type != DB_UNI::DbType_SQLITE), mysql(type == DB_UNI::DbType_MYSQL),
          function(function)
    {
    }

    bool run()
    {
        // The steps that return nothing cannot stop the run, while a false from one of the others
        // ends it at once. Nothing is rolled back here: each step probes for its own work, so the
        // next run skips what is done and resumes at what is missing.
        upgradeGateways();
        if (!upgradeDevices())
            return false;
        if (!upgradeRawData())
            return false;
        upgradeUsers();
        return upgradeQueueAndLinks();
    }

private:
    // Steps 1, 2: failures of the additions are not looked at.
    void upgradeGateways()
    {
        const QString &bs = DB::bsTableName();
        const QString &mac = DB::bsFieldName(1);
        const QString &lastOnline = DB::bsFieldName(14);
        const QString &lastToken = DB::bsFieldName(15);

        // Naming the column in the WHERE clause makes the statement fail when the column does not
        // exist. Whether a row comes back does not matter, so an empty table still counts as
        // having the column.
        if (!probe(fill(QStringLiteral("SELECT %2 FROM %1 WHERE %3>=0 LIMIT 1;"), {bs, mac, lastOnline}))) {
            // Milliseconds since the epoch: 32 bits are not enough where the type is enforced.
            exec(fill(serverDialect ? QStringLiteral("ALTER TABLE %1 ADD %2 BIGINT DEFAULT 0;")
                                    : QStringLiteral("ALTER TABLE %1 ADD %2 INTEGER DEFAULT 0;"),
                      {bs, lastOnline}));
            info(__LINE__, QStringLiteral("Table for \"gateways\" is updated from version 1.0.1..1.0.3"));
        } else if (serverDialect) {
            // The column exists but may have been added as a 32-bit integer. Its signed maximum,
            // 2147483647, is less than 25 days when counted in milliseconds. SQLite needs no such
            // step, as its INTEGER holds up to 64 bits.
            widenInteger(bs, lastOnline, QStringLiteral("DEFAULT 0"));
        }

        if (!probe(fill(QStringLiteral("SELECT %2 FROM %1 WHERE %3>=0 LIMIT 1;"), {bs, mac, lastToken}))) {
            exec(fill(QStringLiteral("ALTER TABLE %1 ADD %2 INTEGER DEFAULT 0;"), {bs, lastToken}));
            info(__LINE__, QStringLiteral("Table for \"gateways\" is updated from version 1.0.1..1.1.3"));
        }
    }

    // Steps 3 to 9.
    bool upgradeDevices()
    {
        const QString &devices = DB::devicesTableName();
        const QString &devEui = DB::devicesFieldName(0);
        // %1 is the table, %2 a column known to exist and %3 the column being looked for.
        const QString probeTempl = QStringLiteral("SELECT %2 FROM %1 WHERE %3>=0 LIMIT 1;");
        const QString addTempl = QStringLiteral("ALTER TABLE %1 ADD %2 INTEGER DEFAULT %3;");

        // Step 3.
        const QString &lastActivatSide = DB::devicesFieldName(35);
        // The result of the addition is not checked; if it fails, the column is still missing and
        // the probe of the next run tries again.
        if (!probe(fill(probeTempl, {devices, devEui, lastActivatSide}))) {
            exec(fill(QStringLiteral("ALTER TABLE %1 ADD %2 INTEGER DEFAULT 0;"), {devices, lastActivatSide}));
            info(__LINE__, QStringLiteral("INFO: Table for \"devices\" is updated from version 1.0.4"));
        }

        // Step 4.
        if (!foldTimingsAndFrequencies())
            return false;

        // Step 5.
        const QString &useDownQueue = DB::devicesFieldName(47);
        if (!probe(fill(probeTempl, {devices, devEui, useDownQueue}))) {
            exec(fill(QStringLiteral("ALTER TABLE %1 ADD %2 INTEGER DEFAULT 0;"), {devices, useDownQueue}));
            info(__LINE__, QStringLiteral("INFO: Table for \"devices\" is updated from version 1.1.0rc"));
        }

        // Step 6: each column probed on its own, so that a half-done run completes next time.
        const QString addedIn110rc1[] = {DB::devicesFieldName(48), DB::devicesFieldName(49)};
        const char *defaults110rc1[] = {"0", "1"};
        bool added = false;
        for (int i = 0; i < 2; ++i) {
            if (probe(fill(probeTempl, {devices, devEui, addedIn110rc1[i]})))
                continue;
            const QString statement = fill(addTempl, {devices, addedIn110rc1[i], QLatin1String(defaults110rc1[i])});
            if (!exec(statement)) {
                sqlError(__LINE__,
                         QStringLiteral("while DataBaseHandler is start (create ver1.1.0rc1 column to devices): "));
                return false;
            }
            added = true;
        }
        if (added)
            info(__LINE__, QStringLiteral("INFO: Table for \"devices\" is updated from version 1.1.0rc"));

        // Step 7.
        const QString &id = DB::devicesFieldName(50);
        // SQLite is left out because its ALTER TABLE cannot add a primary key column. On the
        // servers, AUTO_INCREMENT and BIGSERIAL also number the rows that already exist.
        if (serverDialect && !probe(fill(QStringLiteral("SELECT %2 FROM %1 LIMIT 1;"), {devices, id}))) {
            if (!exec(fill(mysql ? QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 BIGINT(20) PRIMARY KEY NOT NULL "
                                                  "AUTO_INCREMENT UNIQUE;")
                                 : QStringLiteral("ALTER TABLE %1 ADD %2 BIGSERIAL PRIMARY KEY;"),
                           {devices, id})))
                sqlError(__LINE__, QStringLiteral("while DataBaseHandler is start (create ver1.2.0 column to devices): "));
            info(__LINE__, QStringLiteral("INFO: Table for \"devices\" is updated from versions 1.1.x"));
        }

        // Step 8.
        const QString &storagePeriod = DB::devicesFieldName(51);
        // No WHERE clause is needed here: selecting a missing column is already an error. Existing
        // rows take the 365 of the DEFAULT clause when the column is added. The 10 in INT(10) is a
        // MySQL display width, not a limit on the value.
        if (!probe(fill(QStringLiteral("SELECT %2 FROM %1 LIMIT 1;"), {devices, storagePeriod}))) {
            if (!exec(fill(mysql ? QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 INT(10) DEFAULT 365;")
                                 : QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 INTEGER DEFAULT 365;"),
                           {devices, storagePeriod})))
                sqlError(__LINE__,
                         QStringLiteral("while DataBaseHandler is start (create ver1.2.0rc3 column to devices): "));
            info(__LINE__, QStringLiteral("INFO: Table for \"devices\" is updated from versions 1.2.0rc2"));
        }

        // Step 9.
        const QString &lastFreq = DB::devicesFieldName(52);
        if (!probe(fill(QStringLiteral("SELECT %2 FROM %1 LIMIT 1;"), {devices, lastFreq}))) {
            if (!exec(fill(mysql ? QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 INT(10) DEFAULT 0;")
                                 : QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 INTEGER DEFAULT 0;"),
                           {devices, lastFreq})))
                sqlError(__LINE__,
                         QStringLiteral("while DataBaseHandler is start (create ver1.2.0rc6 column to devices): "));
            info(__LINE__, QStringLiteral("INFO: Table for \"devices\" is updated from versions 1.2.0rc5"));
        }

        // The DevNonces of the recent joins (older versions keep the last one only).
        const QString &recentNonces = DB::devicesFieldName(53);
        // NULL is the default that works in all the dialects, since MySQL refuses a plain literal
        // default on a TEXT column. A failure here ends the whole run, so the later tables stay
        // untouched until the next one.
        if (!probe(fill(QStringLiteral("SELECT %2 FROM %1 LIMIT 1;"), {devices, recentNonces}))) {
            if (!exec(fill(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 TEXT DEFAULT NULL;"), {devices, recentNonces}))) {
                sqlError(__LINE__,
                         QStringLiteral("while DataBaseHandler is start (create ver1.9.0 column to devices): "));
                return false;
            }
            info(__LINE__, QStringLiteral("INFO: Table for \"devices\" is updated from versions 1.9.0rc18"));
        }
        return true;
    }

    // Step 4. The eleven columns are probed one by one and only the missing ones added; the fold
    // runs while a legacy table is still there. So a run that stopped part way is completed by
    // the next one, and a legacy table that is absent counts as empty.
    bool foldTimingsAndFrequencies()
    {
        const QString &devices = DB::devicesTableName();
        const QString &devEui = DB::devicesFieldName(0);
        const QString &timings = DB::timingsProfileTableName();
        const QString &plans = DB::frequencyPlanTableName();
        const QString prefix = QStringLiteral("while DataBaseHandler is start: ");

        // A default-constructed profile supplies the defaults of the new columns, and the same
        // defaults serve again below for devices whose profile number is unknown. Both ways thus
        // give a device equal values.
        const STimingProfile windows;
        // The order has to follow device fields 36 to 46, because the loop below pairs entry i
        // with field 36 + i. For example, i = 4 gives field 40 the value of drRx2, and i = 6 gives
        // field 42, the first frequency, the value 0.
        const QStringList defaults = {QString::number(windows.delayRx1), QString::number(windows.delayRx2),
                                      QString::number(windows.delayJoin1), QString::number(windows.delayJoin2),
                                      QString::number(windows.drRx2), QString::number(windows.freqRx2),
                                      QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"),
                                      QStringLiteral("0"), QStringLiteral("0")};
        QStringList added;
        for (int i = 0; i < 11; ++i) {
            const QString &column = DB::devicesFieldName(uint32_t(36 + i));
            if (!probe(fill(QStringLiteral("SELECT %2 FROM %1 WHERE %3>=0 LIMIT 1;"), {devices, devEui, column})))
                added << column;
        }
        // A second pass over the same range, so that each missing column keeps the index that
        // selects its default. The first failure returns; columns already added are found by the
        // probes of the next run.
        for (int i = 0; i < 11; ++i) {
            const QString &column = DB::devicesFieldName(uint32_t(36 + i));
            if (!added.contains(column))
                continue;
            if (!exec(fill(QStringLiteral("ALTER TABLE %1 ADD %2 INTEGER DEFAULT %3;"),
                           {devices, column, defaults.at(i)}))) {
                sqlError(__LINE__, QStringLiteral("while DataBaseHandler is start (create ver1.1.0 column to devices): "));
                return false;
            }
        }
        if (!added.isEmpty())
            info(__LINE__, QStringLiteral("INFO: Table for \"devices\" is updated to version 1.1.0: add new column"));

        // Both answers are taken once, before anything is dropped, and then decide what is read,
        // which columns are set and what is bound. With neither table left there is nothing to
        // fold, which is the usual case after a completed upgrade.
        const bool haveTimings = tableExists(db, timings);
        const bool havePlans = tableExists(db, plans);
        if (!haveTimings && !havePlans)
            return true;

        QHash<uint32_t, STimingProfile> profiles;
        if (haveTimings) {
            // The first entry is the table, so fields 1 to 6 become %2 to %7 and field 0 becomes
            // %8. In the result this puts the six values at positions 0 to 5 and the profile
            // number at position 6.
            QStringList names = {timings};
            for (uint32_t i = 1; i <= 6; ++i)
                names << DB::timingsProfileFieldList(i);
            names << DB::timingsProfileFieldList(0);
            if (!exec(fill(QStringLiteral("SELECT %2, %3, %4, %5, %6, %7, %8 from %1;"), names))) {
                sqlError(__LINE__, prefix);
                return false;
            }
            while (q.next()) {
                STimingProfile p;
                // The four delays are held in 8 bits, so just the low byte of the stored number is
                // kept: 257 would become 1. A NULL reads as 0.
                p.delayRx1 = uint8_t(q.value(0).toUInt() & 0xFFu);
                p.delayRx2 = uint8_t(q.value(1).toUInt() & 0xFFu);
                p.delayJoin1 = uint8_t(q.value(2).toUInt() & 0xFFu);
                p.delayJoin2 = uint8_t(q.value(3).toUInt() & 0xFFu);
                p.drRx2 = int32_t(q.value(4).toUInt());
                p.freqRx2 = q.value(5).toUInt();
                // Should a profile number occur twice, the row read last wins, as insert()
                // replaces an existing entry.
                profiles.insert(q.value(6).toUInt(), p);
            }
        }

        QHash<uint32_t, SFrequencyPlan> freqPlans;
        if (havePlans) {
            QStringList names = {plans};
            for (uint32_t i = 1; i <= 5; ++i)
                names << DB::frequencyPlanFieldList(i);
            names << DB::frequencyPlanFieldList(0);
            if (!exec(fill(QStringLiteral("SELECT %2, %3, %4, %5, %6, %7 from %1;"), names))) {
                sqlError(__LINE__, prefix);
                return false;
            }
            while (q.next()) {
                SFrequencyPlan p;
                // Here the values are fetched by column name, so the order of the SELECT list does
                // not matter, unlike in the timing loop above.
                for (uint32_t i = 0; i < 5; ++i)
                    p.freq[i] = q.value(DB::frequencyPlanFieldList(i + 1)).toUInt();
                freqPlans.insert(q.value(DB::frequencyPlanFieldList(0)).toUInt(), p);
            }
        }

        std::vector<SDeviceRefs> refs;
        // A NULL deveui never compares equal in SQL, so the UPDATE below could not find such a
        // row. Fields 14 and 33 hold the numbers of the timing profile and the frequency plan,
        // read back as values 1 and 2.
        if (!exec(fill(QStringLiteral("SELECT %2, %3, %4 FROM %1 WHERE %2 IS NOT NULL AND %2 != '';"),
                       {devices, devEui, DB::devicesFieldName(14), DB::devicesFieldName(33)}))) {
            sqlError(__LINE__, prefix);
            return false;
        }
        while (q.next()) {
            SDeviceRefs r;
            r.stored = q.value(0).toString();
            r.key = r.stored.toUpper();
            r.timingProf = q.value(1).toUInt();
            r.freqPlan = q.value(2).toUInt();
            refs.push_back(std::move(r));
        }
        // Sorting by the upper-cased key gives the updates an order that does not depend on how
        // each deveui was typed. The stable sort keeps rows with equal keys in the order they were
        // read.
        std::stable_sort(refs.begin(), refs.end(),
                         [](const SDeviceRefs &a, const SDeviceRefs &b) { return a.key < b.key; });

        // With no devices the update is skipped, but the legacy tables are still dropped below.
        if (!refs.empty()) {
            // Only the values of a legacy table still present are written: a table dropped by an
            // earlier run has already been folded, and its values must not be reset.
            QStringList setColumns;
            if (haveTimings)
                for (uint32_t i = 36; i <= 41; ++i)
                    setColumns << DB::devicesFieldName(i);
            if (havePlans)
                for (uint32_t i = 42; i <= 46; ++i)
                    setColumns << DB::devicesFieldName(i);
            QStringList sets;
            // Each placeholder carries the name of its column, "name=:name", which is why the
            // binds below build theirs from the same field list.
            for (const QString &c : std::as_const(setColumns))
                sets << c + QStringLiteral("=:") + c;
            // The SET list cannot be empty, because the method has already returned if both legacy
            // tables are absent. prepare() does not go through exec(), so lastStatement is filled
            // by hand for sqlError() to report the right text.
            lastStatement = QStringLiteral("UPDATE ") + devices + QStringLiteral(" SET ") + sets.join(QStringLiteral(", ")) +
                            QStringLiteral(" WHERE ") + devEui + QStringLiteral("=:") + devEui + QLatin1Char(';');
            if (!q.prepare(lastStatement)) {
                sqlError(__LINE__, prefix);
                return false;
            }
            const STimingProfile defaultProfile;
            const SFrequencyPlan defaultPlan;
            // One prepared statement is executed once per device with fresh values. Repeating the
            // loop after an interrupted run is harmless to the result, since the values come from
            // legacy tables that are still unchanged.
            for (const SDeviceRefs &r : refs) {
                if (haveTimings) {
                    // An unknown number falls back to the defaults: with profiles 1 and 2 in the
                    // table, a device that refers to 3 gets the default windows. An empty legacy
                    // table puts every device on the defaults.
                    const STimingProfile p = profiles.value(r.timingProf, defaultProfile);
                    q.bindValue(QLatin1Char(':') + DB::devicesFieldName(36), int(p.delayRx1));
                    q.bindValue(QLatin1Char(':') + DB::devicesFieldName(37), int(p.delayRx2));
                    q.bindValue(QLatin1Char(':') + DB::devicesFieldName(38), int(p.delayJoin1));
                    q.bindValue(QLatin1Char(':') + DB::devicesFieldName(39), int(p.delayJoin2));
                    q.bindValue(QLatin1Char(':') + DB::devicesFieldName(40), int(p.drRx2));
                    q.bindValue(QLatin1Char(':') + DB::devicesFieldName(41), p.freqRx2);
                }
                if (havePlans) {
                    // The same fallback as for the timings, here to five zeros.
                    const SFrequencyPlan p = freqPlans.value(r.freqPlan, defaultPlan);
                    for (uint32_t i = 0; i < 5; ++i)
                        q.bindValue(QLatin1Char(':') + DB::devicesFieldName(42 + i), p.freq[i]);
                }
                // The deveui is bound exactly as stored, because a case-sensitive comparison would
                // miss the row if the upper-cased key were used.
                q.bindValue(QLatin1Char(':') + devEui, r.stored);
                if (!q.exec()) {
                    sqlError(__LINE__, prefix);
                    return false;
                }
            }
        }

        // The tables go last, after every device has been updated, because their presence is what
        // tells the next run that the fold is unfinished. If the first drop succeeds and the
        // second fails, the next run finds just the plans and rewrites fields 42 to 46 alone.
        for (const QString *table : {&timings, &plans}) {
            if (!tableExists(db, *table))
                continue;
            if (!exec(fill(QStringLiteral("DROP TABLE %1;"), {*table}))) {
                sqlError(__LINE__, prefix);
                return false;
            }
            info(__LINE__, QStringLiteral("INFO: table [%1] has been deleted").arg(*table));
        }
        return true;
    }

    // Steps 10 and 11.
    bool upgradeRawData()
    {
        const QString &rawData = DB::rawDataTableName();
        const QString &activationSide = DB::rawDataFieldName(15);
        // The packet table is probed without reading it: a scan for its first row would wade through
        // every dead row the purge has left at its start.
        if (!probe(fill(QStringLiteral("SELECT %2 FROM %1 WHERE 1=0;"), {rawData, activationSide}))) {
            if (!exec(fill(QStringLiteral("ALTER TABLE %1 ADD %2 TEXT DEFAULT NULL;"), {rawData, activationSide}))) {
                sqlError(__LINE__, QString());
                return false;
            }
            info(__LINE__, QStringLiteral("INFO: Table for \"rawData\" is updated from version 1.0.1..1.0.4"));
        }

        const QString &id = DB::rawDataFieldName(16);
        // As with the devices, the numbering column is added on the servers alone. Existing
        // packets are numbered by the same statement, so on a large table this step can take long.
        if (serverDialect && !probe(fill(QStringLiteral("SELECT %2 FROM %1 WHERE 1=0;"), {rawData, id}))) {
            if (!addIdentity(rawData, id)) {
                sqlError(__LINE__, QStringLiteral("while DataBaseHandler is start (create ver1.2.0 column to rawdata): "));
                return false;
            }
            info(__LINE__, QStringLiteral("INFO: Table for \"rawData\" is updated from versions 1.1.x"));
        }
        return true;
    }

    // Steps 12 and 13.
    void upgradeUsers()
    {
        const QString &users = DB::usersTableName();
        const QString &id = DB::usersFieldName(0);
        const QString &password = DB::usersFieldName(2);
        const QString &consoleEn = DB::usersFieldName(8);

        // This does the work of probe() by hand, including the update of lastStatement.
        lastStatement = fill(QStringLiteral("SELECT %2 FROM %1 WHERE %3>=0 LIMIT 1;"), {users, id, consoleEn});
        if (!q.prepare(lastStatement) || !q.exec()) {
            if (!exec(fill(QStringLiteral("ALTER TABLE %1 ADD %2 INTEGER DEFAULT 0;"), {users, consoleEn})))
                sqlError(__LINE__, QString());
            info(__LINE__, QStringLiteral("INFO: Table for \"users\" is updated from version 1.0.1"));
        }

        if (!exec(fill(QStringLiteral("SELECT %2, %3 FROM %1;"), {users, id, password}))) {
            sqlError(__LINE__, QString());
            return;
        }
        // Every row is looked at: a digest in one row says nothing about the others.
        QList<QPair<quint64, QString>> plain;
        while (q.next()) {
            const QString stored = q.value(1).toString();
            if (!isPasswordDigest(stored))
                plain.append({q.value(0).toULongLong(), stored});
        }
        // Closes the read before the updates begin; on SQLite an unfinished SELECT can keep a lock
        // that gets in the way of writing.
        q.finish();
        for (const auto &row : std::as_const(plain)) {
            // The update has a query of its own, so errors are passed to logSqlError() with that
            // query; sqlError() would report the state of `q` instead.
            QSqlQuery update(db);
            const QString statement = fill(QStringLiteral("UPDATE %1 SET %2=:%2 WHERE %3=:%3;"), {users, password, id});
            update.prepare(statement);
            update.bindValue(QLatin1Char(':') + password,
                             QString::fromLatin1(
                                 QCryptographicHash::hash(row.second.toUtf8(), QCryptographicHash::Md5).toHex()));
            update.bindValue(QLatin1Char(':') + id, row.first);
            // The first failure ends the conversion. Rows not yet reached keep their plain text
            // and are collected again by the next run, while run() goes on with the queue table.
            if (!update.exec()) {
                logSqlError(__LINE__, statement, update);
                return;
            }
        }
    }

    // Steps 14 to 16.
    bool upgradeQueueAndLinks()
    {
        const QString &queue = DB::queueTransmitTableName();
        const QString &queueEui = DB::queueTransmitFieldName(0);
        const QString &queueId = DB::queueTransmitFieldName(5);
        const QString &gatewayId = DB::queueTransmitFieldName(6);

        // The comparison with 0 is there to name the id column; an empty queue passes the probe as
        // well.
        if (serverDialect &&
            !probe(fill(QStringLiteral("SELECT %2 FROM %1 WHERE %3>0 LIMIT 1;"), {queue, queueEui, queueId}))) {
            if (!addIdentity(queue, queueId)) {
                sqlError(__LINE__,
                         QStringLiteral("while DataBaseHandler is start (create ver1.2.0 column to queueTransmit): "));
                return false;
            }
            info(__LINE__, QStringLiteral("INFO: Table for \"queueTransmit\" is updated from versions 1.1.x"));
        }

        if (!probe(fill(QStringLiteral("SELECT %2 FROM %1 ORDER BY %2 LIMIT 1;"), {queue, gatewayId}))) {
            // A gateway id is 16 hexadecimal characters.
            if (!exec(fill(serverDialect ? QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 VARCHAR(16) DEFAULT NULL;")
                                         : QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 TEXT DEFAULT NULL;"),
                           {queue, gatewayId}))) {
                sqlError(__LINE__,
                         QStringLiteral("while DataBaseHandler is start (create ver1.9.0 column to queueTransmit): "));
                return false;
            }
            info(__LINE__, QStringLiteral("INFO: Table for \"queueTransmit\" is updated from versions 1.2.x"));
        } else if (serverDialect) {
            // The column is there, but a server enforces the length of a VARCHAR, so one declared
            // too short for a gateway id is widened. TEXT in SQLite has no such limit.
            widenText(queue, gatewayId, 16);
        }

        // What remains is the numbering column of the user-device links, which is added on the
        // servers alone.
        if (!serverDialect)
            return true;
        const QString &links = DB::userDevicesTableName();
        const QString &linkId = DB::userDevicesFieldName(2);
        if (probe(fill(QStringLiteral("SELECT %2 FROM %1 WHERE %3>0 LIMIT 1;"),
                       {links, DB::userDevicesFieldName(1), linkId})))
            return true;
        if (!addIdentity(links, linkId)) {
            sqlError(__LINE__, QStringLiteral("while DataBaseHandler is start (create ver1.2.0 column to userDevices): "));
            return false;
        }
        info(__LINE__, QStringLiteral("INFO: Table for \"userDevices\" is updated from versions 1.1.x"));
        return true;
    }

    // Adds a numbering column that becomes the primary key and is filled for existing rows. The
    // table must not have a primary key yet, since both dialects allow one per table and would
    // reject the statement.
    bool addIdentity(const QString &table, const QString &column)
    {
        return exec(fill(mysql ? QStringLiteral("ALTER TABLE %1 ADD %2 BIGINT PRIMARY KEY AUTO_INCREMENT NOT NULL UNIQUE;")
                               : QStringLiteral("ALTER TABLE %1 ADD %2 BIGSERIAL PRIMARY KEY;"),
                         {table, column}));
    }

    // Reads a column's type from the catalogue of a MySQL or PostgreSQL database.
    bool columnType(const QString &table, const QString &column, QString &dataType, int &length)
    {
        // A separate query leaves `q` and its last error untouched.
        QSqlQuery c(db);
        // Limiting the lookup to the current schema keeps a table of the same name elsewhere from
        // answering. Both sides of each comparison are in lower case, so the spelling of the names
        // does not matter.
        c.prepare(mysql ? QStringLiteral("SELECT DATA_TYPE, CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
                                         "WHERE TABLE_SCHEMA = DATABASE() AND LOWER(TABLE_NAME) = ? "
                                         "AND LOWER(COLUMN_NAME) = ?;")
                        : QStringLiteral("SELECT data_type, character_maximum_length FROM information_schema.columns "
                                         "WHERE table_schema = current_schema() AND LOWER(table_name) = ? "
                                         "AND LOWER(column_name) = ?;"));
        c.addBindValue(table.toLower());
        c.addBindValue(column.toLower());
        // A failed lookup and an unknown column both give false, and the callers then leave the
        // column as it is.
        if (!c.exec() || !c.next())
            return false;
        dataType = c.value(0).toString().toLower();
        // The catalogue has no character length for types such as integers or unbounded text; 0
        // stands for that case.
        length = c.value(1).isNull() ? 0 : c.value(1).toInt();
        return true;
    }

    // A column that older versions added as a 32-bit integer becomes BIGINT.
    void widenInteger(const QString &table, const QString &column, const QString &columnDefault)
    {
        QString dataType;
        int length = 0;
        if (!columnType(table, column, dataType, length))
            return;
        // MySQL reports "int" and PostgreSQL "integer". A column that is already "bigint" matches
        // none of the names, so the ALTER is not repeated on later runs.
        if (dataType != QLatin1String("int") && dataType != QLatin1String("integer") &&
            dataType != QLatin1String("mediumint") && dataType != QLatin1String("smallint"))
            return;
        // MODIFY in MySQL restates the whole column definition and would lose a default that is
        // not repeated. PostgreSQL changes the type alone and keeps the default, so columnDefault
        // is not used there.
        const QString statement =
            mysql ? fill(QStringLiteral("ALTER TABLE %1 MODIFY %2 BIGINT %3;"), {table, column, columnDefault})
                  : fill(QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 TYPE BIGINT;"), {table, column});
        if (!exec(statement)) {
            sqlError(__LINE__, QString());
            return;
        }
        info(__LINE__, QStringLiteral("INFO: column [%1.%2] is widened to BIGINT").arg(table, column));
    }

    // A VARCHAR column narrower than `width` is widened to it.
    void widenText(const QString &table, const QString &column, int width)
    {
        QString dataType;
        int length = 0;
        if (!columnType(table, column, dataType, length))
            return;
        // With a width of 16, a VARCHAR(8) is widened, while a VARCHAR(16) or VARCHAR(32) is left
        // alone, so a column is never narrowed. A length of 0 means that the catalogue gave none.
        if ((dataType != QLatin1String("varchar") && dataType != QLatin1String("character varying")) || length <= 0 ||
            length >= width)
            return;
        const QString type = QStringLiteral("VARCHAR(%1)").arg(width);
        const QString statement =
            mysql ? fill(QStringLiteral("ALTER TABLE %1 MODIFY %2 %3 DEFAULT NULL;"), {table, column, type})
                  : fill(QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 TYPE %3;"), {table, column, type});
        if (!exec(statement)) {
            sqlError(__LINE__, QString());
            return;
        }
        info(__LINE__, QStringLiteral("INFO: column [%1.%2] is widened to %3").arg(table, column, type));
    }

    // True when the probed column is there; a failing probe is the normal sign that it is not.
    bool probe(const QString &statement)
    {
        // On PostgreSQL a failed statement aborts the transaction it runs in. Since failing probes
        // are expected, the upgrade needs a connection without an open transaction.
        lastStatement = statement;
        const bool ok = q.exec(statement);
        // Releases the result at once, so that an open cursor on the table does not block the
        // ALTER TABLE that may follow.
        q.finish();
        return ok;
    }

    bool exec(const QString &statement)
    {
        // Recorded before the statement runs, so that sqlError() can quote it after a failure.
        lastStatement = statement;
        return q.exec(statement);
    }

    void info(int line, const QString &text) { conn.emitDbLog(0, function, line, text); }

    // Reports lastStatement with the error state of `q`, so it has to be called before another
    // probe() or exec() replaces both.
    void sqlError(int line, const QString &prefix) { logSqlError(line, prefix + lastStatement, q); }

    void logSqlError(int line, const QString &statement, const QSqlQuery &query)
    {
        // Messages of the upgrade use level 0 for progress and 2 for errors. Passing the three
        // texts to a single arg() call fills them in one pass, so a percent sign inside the SQL or
        // an error text is not taken for a placeholder.
        conn.emitDbLog(2, function, line,
                       QStringLiteral("Invalid SQL request [%1]: \n\tDB_ERR[%2], \n\tQUERY_ERR[%3]")
                           .arg(statement, db.lastError().text(), query.lastError().text()));
    }

    CCustomDbConnection &conn;
    // Held by reference, like the connection object, so both must outlive the upgrade.
    QSqlDatabase &db;
    QSqlQuery q;
    QString lastStatement;
    const bool serverDialect;
    const bool mysql;
    // The pointer is kept without copying the text, so it has to stay valid for the whole run; a
    // function-name constant does.
    const char *function;
};

}  // namespace

bool CCustomDbConnection::updateDatabase(QSqlDatabase &database, DB_UNI::EDbTypes type)
{
    // Log entries carry the name of this function, while their line numbers come from the upgrade
    // method that reported them.
    CSchemaUpgrade upgrade(*this, database, type, __PRETTY_FUNCTION__);
    return upgrade.run();
}
