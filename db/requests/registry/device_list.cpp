// Request 6: the registered devices, by EUI and name only or with their whole registration and
// state, optionally narrowed by device and application EUIs.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/registry/device_columns.h"

#include <QSet>
#include <QSqlQuery>

namespace REG {

// The text is built at the first call and shared afterwards. It has neither a condition nor a
// semicolon, so callers append their own WHERE.
const QString &deviceReginfoSelect()
{
    static const QString sql = [] {
        // The order of this array is a contract with readDeviceReginfo(), which reads by position:
        // DevCol_appeui is sixth and is read as value(5), DevCol_datastorageperiod is last and is
        // read as value(36). A column put in the middle shifts every index after it, so new ones
        // belong at the end.
        static const EDeviceColumn columns[] = {
            DevCol_deveui,     DevCol_devname,     DevCol_devaddrabp,   DevCol_nwkskeyabp,      DevCol_appskeyabp,
            DevCol_appeui,     DevCol_appkey,      DevCol_lastjoints,   DevCol_chanmask,        DevCol_longitude,
            DevCol_latitude,   DevCol_altitude,    DevCol_class,        DevCol_rxwinnum,        DevCol_rx1delay,
            DevCol_rx2delay,   DevCol_join1delay,  DevCol_join2delay,   DevCol_rx2dr,           DevCol_rx2freq,
            DevCol_adr,        DevCol_preferdr,    DevCol_preferpower,  DevCol_fcntup,          DevCol_fcntdown,
            DevCol_lastdatats, DevCol_lastrssi,    DevCol_lastsnr,      DevCol_reactiontime,    DevCol_freq4,
            DevCol_freq5,      DevCol_freq6,       DevCol_freq7,        DevCol_freq8,           DevCol_usedownqueue,
            DevCol_serveradrenable, DevCol_datastorageperiod};
        QStringList names;
        for (EDeviceColumn c : columns)
            names << devCol(c);
        return QStringLiteral("SELECT %1 FROM %2").arg(names.join(QStringLiteral(", ")), DB::devicesTableName());
    }();
    return sql;
}

// The query must already stand on a row. `info` should be freshly constructed, because the ABP and
// OTAA flags are only ever set here, not cleared. When the result is false, `info` already carries
// the rejected EUI.
bool readDeviceReginfo(const QSqlQuery &q, DB::SDbGetDeviceReginfo &info)
{
    info.devEui = q.value(0).toString().toUpper();
    if (info.devEui.size() != 16)
        return false;
    info.devName = q.value(1).toString();
    const auto devAddress = static_cast<uint32_t>(q.value(2).toULongLong());
    // A stored address of 0 means that the device has no ABP registration, and its session keys
    // are then not read. storedRegistration() applies the same test.
    if (devAddress != 0) {
        info.hasAbp = true;
        info.devAddress = devAddress;
        info.nwksKey = q.value(3).toByteArray();
        info.appsKey = q.value(4).toByteArray();
    }
    const QByteArray appKey = q.value(6).toByteArray();
    // A non-empty application key is what marks an OTAA registration. The join time and the
    // application EUI are filled in only together with it.
    if (!appKey.isEmpty()) {
        info.hasOtaa = true;
        info.appKey = appKey;
        info.lastJoinTs = q.value(7).toULongLong();
        const QByteArray appEui = q.value(5).toByteArray();
        if (!appEui.isEmpty())
            info.appEui = QString::fromUtf8(appEui);
    }
    // A NULL column converts to 0 in this and the following numeric reads, so missing settings do
    // not cause the row to be rejected.
    info.channelMask = static_cast<uint16_t>(q.value(8).toULongLong() & 0xFFFF);
    info.longitude = q.value(9).toDouble();
    info.latitude = q.value(10).toDouble();
    info.altitude = q.value(11).toInt();
    info.devClass = q.value(12).toInt();
    info.rxWindow = q.value(13).toInt();
    // The delays are kept as single bytes, so only the low eight bits of the stored number
    // survive: 5 stays 5, while 256 would become 0.
    info.delayRx1 = static_cast<uint8_t>(q.value(14).toInt() & 0xFF);
    info.delayRx2 = static_cast<uint8_t>(q.value(15).toInt() & 0xFF);
    info.delayJoin1 = static_cast<uint8_t>(q.value(16).toInt() & 0xFF);
    info.delayJoin2 = static_cast<uint8_t>(q.value(17).toInt() & 0xFF);
    info.drRx2 = q.value(18).toInt();
    info.freqRx2 = static_cast<uint32_t>(q.value(19).toULongLong());
    info.adr = q.value(20).toInt();
    info.preferDr = q.value(21).toInt();
    info.preferPower = q.value(22).toInt();
    info.fcntUp = static_cast<uint32_t>(q.value(23).toULongLong());
    info.fcntDown = static_cast<uint32_t>(q.value(24).toULongLong());
    info.lastDataTs = q.value(25).toULongLong();
    info.lastRssi = q.value(26).toInt();
    info.lastSnr = q.value(27).toDouble();
    info.reactionTime = static_cast<uint32_t>(q.value(28).toULongLong());
    info.freq4 = static_cast<uint32_t>(q.value(29).toULongLong());
    info.freq5 = static_cast<uint32_t>(q.value(30).toULongLong());
    info.freq6 = static_cast<uint32_t>(q.value(31).toULongLong());
    info.freq7 = static_cast<uint32_t>(q.value(32).toULongLong());
    info.freq8 = static_cast<uint32_t>(q.value(33).toULongLong());
    info.useDownlinkQueueClassC = q.value(34).toInt();
    // Any non-zero value is read as 1. changedColumns() reduces the requested value the same way
    // before it compares the two.
    info.serverAdrEnable = q.value(35).toULongLong() != 0 ? 1 : 0;
    info.dataStoragePeriod = static_cast<uint32_t>(q.value(36).toULongLong());
    return true;
}

}  // namespace REG

namespace {

// Upper-cased, each once, in first-seen order.
QStringList upperOnce(const QStringList &list)
{
    // The set answers whether an entry was seen, and the list keeps the order: "ab", "AB", "cd"
    // gives "AB", "CD".
    QStringList out;
    QSet<QString> seen;
    for (const QString &entry : list) {
        const QString upper = entry.toUpper();
        if (!seen.contains(upper)) {
            seen.insert(upper);
            out << upper;
        }
    }
    return out;
}

// Two terms on column c give "( c=? OR c=? ) ". At least one term is required, since with none the
// final chop would eat the opening bracket.
QString orGroup(const QString &column, qsizetype terms)
{
    QString group = QStringLiteral("( ");
    for (qsizetype i = 0; i < terms; ++i)
        group += column + QStringLiteral("=? OR ");
    group.chop(3);
    return group + QStringLiteral(") ");
}

}  // namespace

// A short form reads only EUI and name in one statement. The full form runs one statement per
// group of device EUIs and turns the rows into records with readDeviceReginfo(). A failing
// statement discards what earlier groups delivered, so the answer is either complete or empty.
void CCustomDbConnectionRoutine::getDeviceList(QStringList keywords, QStringList devEuis, QStringList appEuis,
                                               DB_UNI::SDbRequstParams request)
{
    QList<DB::SDbGetDeviceReginfo> devices;
    auto answer = [&] { answerFull(request, Q_ARG(QList<DB::SDbGetDeviceReginfo>, devices)); };
    QSqlQuery q(handlerDb());
    q.setForwardOnly(true);

    // This form applies neither the device filter nor the application filter: every row of the
    // table is answered.
    if (keywords.contains(QStringLiteral("no_reginfo"))) {
        static const QString shortSql = QStringLiteral("SELECT %2, %3 FROM %1;")
                                            .arg(DB::devicesTableName(), REG::devCol(REG::DevCol_deveui),
                                                 REG::devCol(REG::DevCol_devname));
        if (!HANDLER_EXEC(q, shortSql)) {
            answer();
            return;
        }
        while (q.next()) {
            DB::SDbGetDeviceReginfo info;
            info.devEui = q.value(0).toString();
            info.devName = q.value(1).toString();
            // The flag tells the receiver that the other fields hold their initial values and were
            // not read from the database.
            info.nameOnly = true;
            devices.append(info);
        }
        answer();
        return;
    }

    // The device filter is bound in groups below every driver's parameter limit; each EUI once,
    // so that no row comes twice.
    const QStringList devFilter = upperOnce(devEuis);
    // The application filter is not divided. It is repeated in full in each statement, because it
    // has to hold for every group of devices.
    const QStringList appFilter = upperOnce(appEuis);
    qsizetype from = 0;
    do {
        // An empty device filter gives a count of 0, and the loop still runs once, limited by the
        // application filter alone or by nothing.
        const qsizetype count = qMin<qsizetype>(maxBoundEuisPerStatement, devFilter.size() - from);
        QString sql = REG::deviceReginfoSelect();
        if (count > 0 || !appFilter.isEmpty())
            sql += QStringLiteral(" WHERE ");
        if (count > 0) {
            // The brackets from orGroup() matter when both filters are given. AND binds tighter
            // than OR, so without them a device EUI could match whatever its application is.
            sql += orGroup(REG::devCol(REG::DevCol_deveui), count);
            if (!appFilter.isEmpty())
                sql += QStringLiteral("AND ");
        }
        if (!appFilter.isEmpty())
            sql += orGroup(REG::devCol(REG::DevCol_appeui), appFilter.size());
        sql += QLatin1Char(';');

        if (!HANDLER_PREPARE(q, sql)) {
            devices.clear();
            answer();
            return;
        }
        // The device values are bound first and the application values second, as their
        // placeholders stand in the statement.
        for (qsizetype i = 0; i < count; ++i)
            q.addBindValue(devFilter.at(from + i));
        for (const QString &app : appFilter)
            q.addBindValue(app);
        if (!HANDLER_EXEC_PREPARED(q, sql)) {
            devices.clear();
            answer();
            return;
        }
        while (q.next()) {
            // Each row needs a new record, or the ABP and OTAA flags of one device would carry
            // over to the next.
            DB::SDbGetDeviceReginfo info;
            if (REG::readDeviceReginfo(q, info))
                devices.append(info);
        }
        // The query is prepared again for the next group, so its current result is released first.
        q.finish();
        from += maxBoundEuisPerStatement;
    } while (from < devFilter.size());
    answer();
}
