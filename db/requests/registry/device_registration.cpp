// Request 7: devices registered or updated, one status word per device, with the lists of
// devices whose class changed. A registration already stored is never replaced.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/device_copies.h"
#include "db/requests/network/network_records.h"
#include "db/requests/registry/device_columns.h"
#include "db/requests/registry/device_update_bits.h"

#include <QSqlQuery>

using namespace REG;

namespace {

// Largest receive and join delay in seconds that a device can be given.
constexpr uint8_t maxDelaySeconds = 15;

// Empty texts and keys are stored as empty values, never NULL.
QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}
QByteArray bytes(const QByteArray &value)
{
    return value.isNull() ? QByteArray("") : value;
}

// The value of a devices column as a registration writes it.
QVariant columnValue(const SDbUpdateDeviceReginfo &d, EDeviceColumn column)
{
    // A column without a case yields an invalid QVariant, which is bound as NULL. A column added
    // to insertColumns or changedColumns() therefore needs a case here as well.
    switch (column) {
    case DevCol_deveui: return text(d.devEui);
    case DevCol_devname: return text(d.devName);
    case DevCol_devaddrabp: return uint(d.devAddress);
    case DevCol_nwkskeyabp: return bytes(d.nwksKey);
    case DevCol_appskeyabp: return bytes(d.appsKey);
    case DevCol_appeui: return text(d.appEui);
    case DevCol_appkey: return bytes(d.appKey);
    case DevCol_chanmask: return int(d.channelMask);
    case DevCol_longitude: return d.longitude;
    case DevCol_latitude: return d.latitude;
    case DevCol_altitude: return int(d.altitude);
    case DevCol_class: return int(d.devClass);
    case DevCol_rxwinnum: return int(d.rxWindow);
    case DevCol_rx1delay: return int(d.delayRx1);
    case DevCol_rx2delay: return int(d.delayRx2);
    case DevCol_join1delay: return int(d.delayJoin1);
    case DevCol_join2delay: return int(d.delayJoin2);
    case DevCol_rx2dr: return int(d.drRx2);
    case DevCol_rx2freq: return uint(d.freqRx2);
    case DevCol_preferdr: return int(d.preferDr);
    case DevCol_preferpower: return int(d.preferPower);
    // A new device starts with its last power equal to the preferred one. Only the insert writes
    // this column, and a later change of the preferred power leaves it alone.
    case DevCol_lastpower: return int(d.preferPower);
    case DevCol_reactiontime: return uint(d.reactionTime);
    case DevCol_freq4: return uint(d.freq4);
    case DevCol_freq5: return uint(d.freq5);
    case DevCol_freq6: return uint(d.freq6);
    case DevCol_freq7: return uint(d.freq7);
    case DevCol_freq8: return uint(d.freq8);
    case DevCol_usedownqueue: return int(d.useDownlinkQueueClassC);
    case DevCol_serveradrenable: return int(d.serverAdrEnable);
    case DevCol_datastorageperiod: return uint(d.dataStoragePeriod);
    default: return QVariant();
    }
}

// The placeholder is the column name behind a colon. updateStatement() writes the same form by
// itself, and bindColumns() finds the values by it, so the two must stay alike.
QString placeholder(EDeviceColumn column)
{
    return QLatin1Char(':') + devCol(column);
}

// The columns of a new device: every group, those left out taking their defaults.
constexpr EDeviceColumn insertColumns[] = {
    DevCol_deveui,   DevCol_devname,     DevCol_devaddrabp,   DevCol_nwkskeyabp,   DevCol_appskeyabp,
    DevCol_appeui,   DevCol_appkey,      DevCol_chanmask,     DevCol_longitude,    DevCol_latitude,
    DevCol_altitude, DevCol_class,       DevCol_rxwinnum,     DevCol_rx1delay,     DevCol_rx2delay,
    DevCol_join1delay, DevCol_join2delay, DevCol_rx2dr,       DevCol_rx2freq,      DevCol_preferdr,
    DevCol_preferpower, DevCol_reactiontime, DevCol_freq4,    DevCol_freq5,        DevCol_freq6,
    DevCol_freq7,    DevCol_freq8,       DevCol_usedownqueue, DevCol_serveradrenable, DevCol_lastpower,
    DevCol_datastorageperiod};

// Names and placeholders are collected in the same loop and so stay paired. For columns a and b
// the statement ends in "( a, b ) VALUES ( :a, :b );".
QString insertStatement()
{
    QStringList names;
    QStringList holders;
    for (EDeviceColumn c : insertColumns) {
        names << devCol(c);
        holders << placeholder(c);
    }
    return QStringLiteral("INSERT INTO %1 ( %2 ) VALUES ( %3 );")
        .arg(DB::devicesTableName(), names.join(QStringLiteral(", ")), holders.join(QStringLiteral(", ")));
}

// Columns a and b give "SET a=:a, b=:b". At least one column is needed, or the SET part would be
// empty, and updateDevice() returns before calling this with none. The EUI belongs only to the
// condition.
QString updateStatement(const QList<EDeviceColumn> &columns)
{
    QString setList;
    for (EDeviceColumn c : columns)
        setList += QStringLiteral("%1=:%1, ").arg(devCol(c));
    setList.chop(2);
    return QStringLiteral("UPDATE %1 SET %2 WHERE %3=:%3;")
        .arg(DB::devicesTableName(), setList, devCol(DevCol_deveui));
}

// The template accepts both the fixed insertColumns array and the list built for an update. The
// query must have been prepared from the same columns, since the values are bound by name.
template <typename Columns>
void bindColumns(QSqlQuery &query, const SDbUpdateDeviceReginfo &d, const Columns &columns)
{
    for (EDeviceColumn c : columns)
        query.bindValue(placeholder(c), columnValue(d, c));
}

const QString &queueDeleteStatement()
{
    static const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2=?;")
                                   .arg(DB::queueTransmitTableName(), DB::queueTransmitFieldName(0));
    return sql;
}

// The refusal of a delay a device cannot be given, or an empty text.
QString delayRefusal(const SDbUpdateDeviceReginfo &d)
{
    // The delays are bytes: a value above the largest delay would wrap in RX2 and join 2.
    if (((d.updateMask & Group_delayRx) && d.delayRx1 > maxDelaySeconds) ||
        ((d.updateMask & Group_delayJoin) && d.delayJoin1 > maxDelaySeconds))
        return QStringLiteral("invalidDelay");
    return QString();
}

// The refusal of a registration given what is stored, or an empty text.
QString registrationRefusal(const SDbUpdateDeviceReginfo &d, bool storedAbp, bool storedOtaa)
{
    const bool abpRequested = (d.updateMask & Group_abp) != 0;
    const bool otaaRequested = (d.updateMask & Group_otaa) != 0;
    // A device counts as new when neither an ABP address nor an OTAA key is stored for it.
    const bool isNew = !storedAbp && !storedOtaa;
    // This test comes first, so a caller that wants only new devices gets this one answer
    // whichever registration is stored.
    if (!isNew && d.newDeviceOnly)
        return QStringLiteral("inaccessible_devEui");
    if (isNew && !abpRequested && !otaaRequested)
        return QStringLiteral("noRegisterKeys");
    // A known device may gain the kind of registration it lacks, but only when that kind is
    // requested alone. With ABP stored, a request for OTAA passes, while a request for both is
    // refused here as at least one of them would be replaced.
    if (!isNew && abpRequested && otaaRequested)
        return QStringLiteral("reginfoAlreadyExist");
    if (abpRequested && storedAbp)
        return QStringLiteral("abpReginfoAlreadyExist");
    if (otaaRequested && storedOtaa)
        return QStringLiteral("otaaReginfoAlreadyExist");
    return QString();
}

// A group given whose value differs from the stored one.
bool changed(uint32_t mask, uint32_t group, bool equal)
{
    return (mask & group) && !equal;
}

// The columns an update writes: those of the groups given whose value really changes.
QList<EDeviceColumn> changedColumns(const SDbUpdateDeviceReginfo &d, const DB::SDbGetDeviceReginfo &stored)
{
    // Groups compared with changed() are left out when the value is the same. ABP, OTAA, position
    // and frequencies are written whenever they are given, so a request with one of those never
    // ends as "nothingToUpdate".
    QList<EDeviceColumn> columns;
    const uint32_t mask = d.updateMask;

    if (changed(mask, Group_devName, d.devName == stored.devName))
        columns << DevCol_devname;
    // No comparison is needed for the two registrations: registrationRefusal() has already turned
    // away a request for a kind that is stored.
    if (mask & Group_abp)
        columns << DevCol_devaddrabp << DevCol_appskeyabp << DevCol_nwkskeyabp;
    if (mask & Group_otaa) {
        columns << DevCol_appkey;
        // An OTAA registration given without an application EUI leaves the stored one as it is.
        if (!d.appEui.isEmpty())
            columns << DevCol_appeui;
    }
    if (changed(mask, Group_channelMask, d.channelMask == stored.channelMask))
        columns << DevCol_chanmask;
    if (mask & Group_longitude)
        columns << DevCol_longitude;
    if (mask & Group_latitude)
        columns << DevCol_latitude;
    if (mask & Group_altitude)
        columns << DevCol_altitude;
    if (changed(mask, Group_class, int32_t(d.devClass) == stored.devClass))
        columns << DevCol_class;
    if (changed(mask, Group_rxWindow, d.rxWindow == stored.rxWindow))
        columns << DevCol_rxwinnum;
    // RX1 stands for the pair: when it differs, both receive delays are written. The join delays
    // below work the same way.
    if (changed(mask, Group_delayRx, d.delayRx1 == stored.delayRx1))
        columns << DevCol_rx1delay << DevCol_rx2delay;
    if (changed(mask, Group_delayJoin, d.delayJoin1 == stored.delayJoin1))
        columns << DevCol_join1delay << DevCol_join2delay;
    if (changed(mask, Group_drRx2, d.drRx2 == stored.drRx2))
        columns << DevCol_rx2dr;
    if (changed(mask, Group_freqRx2, d.freqRx2 == stored.freqRx2))
        columns << DevCol_rx2freq;
    if (changed(mask, Group_preferDr, d.preferDr == stored.preferDr))
        columns << DevCol_preferdr;
    if (changed(mask, Group_preferPower, d.preferPower == stored.preferPower))
        columns << DevCol_preferpower;
    if (changed(mask, Group_reactionTime, d.reactionTime == stored.reactionTime))
        columns << DevCol_reactiontime;
    if (mask & Group_frequencyPlan)
        columns << DevCol_freq4 << DevCol_freq5 << DevCol_freq6 << DevCol_freq7 << DevCol_freq8;
    if (changed(mask, Group_useQueue, d.useDownlinkQueueClassC == stored.useDownlinkQueueClassC))
        columns << DevCol_usedownqueue;
    // The request is reduced to 0 or 1 because the stored value was read that way. A requested 5
    // against a stored 1 is therefore no change.
    if (changed(mask, Group_serverAdr, (d.serverAdrEnable != 0 ? 1 : 0) == stored.serverAdrEnable))
        columns << DevCol_serveradrenable;
    if (changed(mask, Group_storagePeriod, d.dataStoragePeriod == stored.dataStoragePeriod))
        columns << DevCol_datastorageperiod;
    return columns;
}

// The MAC command that gives the device its new channel mask.
SDbDataForTransmit linkAdrCommand(const SDbUpdateDeviceReginfo &d)
{
    SDbDataForTransmit linkAdr;
    linkAdr.isValid = true;
    linkAdr.devEui = d.devEui;
    // In LoRaWAN, port 0 is the port whose payload consists of MAC commands.
    linkAdr.port = 0;
    linkAdr.ack = 0;
    // LinkADRReq: data rate 0 / power index 1, the mask low byte first, ChMaskCntl 0, NbTrans 1.
    linkAdr.data = QByteArray::fromRawData("\x03\x01\x00\x00\x01", 5);
    // fromRawData() only points at the literal, whose length is passed explicitly because it
    // contains zero bytes. The copy made here is what the two mask bytes are written into.
    linkAdr.data.detach();
    // A channel mask of 0x0107 puts 0x07 into byte 2 and 0x01 into byte 3.
    linkAdr.data[2] = char(d.channelMask & 0xFF);
    linkAdr.data[3] = char(d.channelMask >> 8);
    return linkAdr;
}

}  // namespace

// What a device list request answers.
struct CCustomDbConnectionRoutine::SDeviceListAnswer
{
    // The EUIs here keep the case of the request, while the two class lists below hold them in
    // upper case.
    QList<COM::SStringStatus> statuses;
    // Every changed class other than C is reported in this list.
    QStringList classAChanged;
    QStringList classCChanged;
};

// The devices are handled one after another by registerDevice(), which adds their statuses to the
// shared answer. A refused device does not stop the others; only a failing database statement
// does.
void CCustomDbConnectionRoutine::manageDeviceList(QList<SDbUpdateDeviceReginfo> devices,
                                                  DB_UNI::SDbRequstParams request)
{
    SDeviceListAnswer answer;
    // Keys, addresses and settings change: the server's copy answers for none of these devices
    // until it has read them again.
    QStringList changed;
    changed.reserve(devices.size());
    for (const SDbUpdateDeviceReginfo &d : std::as_const(devices))
        changed << d.devEui;
    // The object must be a named local. A temporary would be destroyed at the end of this line,
    // before the first write, whereas this one lives until after the answer has been sent. Its
    // list covers every requested device, including those refused later.
    const DB::CUserChange change(DB::CUserChange::Devices, changed);
    for (const SDbUpdateDeviceReginfo &d : std::as_const(devices)) {
        // A failing statement ends the request: the device gets "serverInternalError".
        if (!registerDevice(d, answer)) {
            answer.statuses.append({d.devEui, QStringLiteral("serverInternalError")});
            // Devices after the failing one get no status. What was written for earlier devices is
            // not undone here, and the answer with their statuses is still sent.
            break;
        }
    }
    // A changed address may have freed the old one.
    deviceAddressesFreed();
    answerFull(request, Q_ARG(QList<COM::SStringStatus>, answer.statuses), Q_ARG(QStringList, answer.classAChanged),
               Q_ARG(QStringList, answer.classCChanged));
}

// The checks run from the cheapest to the costliest: the request alone, then the stored
// registration, then the search for the address. False means that a statement failed and ends the
// whole request; a refusal is a status and returns true.
bool CCustomDbConnectionRoutine::registerDevice(const SDbUpdateDeviceReginfo &d, SDeviceListAnswer &answer)
{
    QString refusal = delayRefusal(d);
    if (!refusal.isEmpty()) {
        answer.statuses.append({d.devEui, refusal});
        return true;
    }
    // storedRegistration() sets these only when it finds a row, so they have to start as false.
    bool storedAbp = false;
    bool storedOtaa = false;
    if (!storedRegistration(d.devEui, storedAbp, storedOtaa))
        return false;
    refusal = registrationRefusal(d, storedAbp, storedOtaa);
    // The address is searched only for a request that has passed the other checks, so an earlier
    // refusal is not replaced by "repetitionDevAddr".
    if (refusal.isEmpty() && (d.updateMask & Group_abp)) {
        bool inUse = true;
        if (!abpAddressInUse(d.devAddress, inUse))
            return false;
        if (inUse)
            refusal = QStringLiteral("repetitionDevAddr");
    }
    if (!refusal.isEmpty()) {
        answer.statuses.append({d.devEui, refusal});
        return true;
    }
    // A device with either registration is updated, and this is also how the missing kind gets
    // added: with OTAA stored and ABP requested, the ABP columns are written into the existing
    // row.
    if (storedAbp || storedOtaa)
        return updateDevice(d, answer);
    if (!insertDevice(d))
        return false;
    answer.statuses.append({d.devEui, QStringLiteral("added")});
    return true;
}

// A non-empty application key means OTAA and a non-zero address means ABP. The return value says
// only whether the query worked; a device that is not found still gives true and leaves both flags
// untouched.
bool CCustomDbConnectionRoutine::storedRegistration(const QString &devEui, bool &abp, bool &otaa)
{
    static const QString lookupSql = QStringLiteral("SELECT %1, %2 FROM %3 WHERE %4=?;")
                                         .arg(devCol(DevCol_appkey), devCol(DevCol_devaddrabp), DB::devicesTableName(),
                                              devCol(DevCol_deveui));
    QSqlQuery q(handlerDb());
    q.setForwardOnly(true);
    if (!HANDLER_PREPARE(q, lookupSql))
        return false;
    q.addBindValue(devEui);
    if (!HANDLER_EXEC_PREPARED(q, lookupSql))
        return false;
    if (q.next()) {
        otaa = !q.value(0).toByteArray().isEmpty();
        abp = q.value(1).toULongLong() != 0;
    }
    return true;
}

// An ABP address must not be in use, by any device's ABP or OTAA address.
bool CCustomDbConnectionRoutine::abpAddressInUse(uint32_t address, bool &inUse)
{
    static const QString addressSql = QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2=? OR %3=?;")
                                          .arg(DB::devicesTableName(), devCol(DevCol_devaddrabp),
                                               devCol(DevCol_devaddrotaa));
    QSqlQuery q(handlerDb());
    q.setForwardOnly(true);
    if (!HANDLER_PREPARE(q, addressSql))
        return false;
    q.addBindValue(uint(address));
    q.addBindValue(uint(address));
    if (!HANDLER_EXEC_PREPARED(q, addressSql))
        return false;
    // Should the count row be missing, the address is taken as in use, so that doubt leads to a
    // refusal and not to a shared address. The count includes the device's own row.
    inUse = !q.next() || q.value(0).toLongLong() != 0;
    return true;
}

// All of insertColumns are written whatever the update mask says. For a group that was not given,
// the value already held in `d` goes into the row.
bool CCustomDbConnectionRoutine::insertDevice(const SDbUpdateDeviceReginfo &d)
{
    static const QString insertSql = insertStatement();
    QSqlQuery insert(handlerDb());
    if (!HANDLER_PREPARE(insert, insertSql))
        return false;
    bindColumns(insert, d, insertColumns);
    return HANDLER_EXEC_PREPARED(insert, insertSql);
}

// An update of the columns that really change.
bool CCustomDbConnectionRoutine::updateDevice(const SDbUpdateDeviceReginfo &d, SDeviceListAnswer &answer)
{
    // The stored row is read first and compared with the request, and only the differing columns
    // are written. A class change or a switched-off queue also clears waiting downlinks before the
    // row is updated.
    static const QString readSql = deviceReginfoSelect() + QStringLiteral(" WHERE %1=?;").arg(devCol(DevCol_deveui));
    QSqlQuery read(handlerDb());
    read.setForwardOnly(true);
    if (!HANDLER_PREPARE(read, readSql))
        return false;
    read.addBindValue(d.devEui);
    if (!HANDLER_EXEC_PREPARED(read, readSql))
        return false;
    // A row that cannot be found, or that readDeviceReginfo() rejects, is logged and returns true
    // without a status, so the remaining devices are still handled.
    if (!read.next()) {
        dbLog(1, QStringLiteral("[CCustomDbConnectionRoutine::updateDeviceRegInfo] Device is not found!"));
        return true;
    }
    DB::SDbGetDeviceReginfo stored;
    if (!readDeviceReginfo(read, stored)) {
        dbLog(1, QStringLiteral("[CCustomDbConnectionRoutine::updateDeviceRegInfo] Invalid founded device!"));
        return true;
    }
    // The read result is closed before further statements run on the same connection.
    read.finish();

    const QList<EDeviceColumn> columns = changedColumns(d, stored);
    // The outcome of this deletion is ignored, whereas a failed deletion for the switched-off
    // queue below ends the request.
    if (columns.contains(DevCol_class))
        changeDeviceClass(d, answer);
    // Without the queue its waiting downlinks go.
    if (columns.contains(DevCol_usedownqueue) && d.useDownlinkQueueClassC == 0 && !deleteQueuedDownlinks(d.devEui))
        return false;
    // Both steps above need a column in the list, so nothing has been deleted when this return is
    // taken.
    if (columns.isEmpty()) {
        answer.statuses.append({d.devEui, QStringLiteral("nothingToUpdate")});
        return true;
    }
    // The text depends on which columns changed, so unlike the insert it is built anew for each
    // device.
    const QString updateSql = updateStatement(columns);
    QSqlQuery update(handlerDb());
    if (!HANDLER_PREPARE(update, updateSql))
        return false;
    bindColumns(update, d, columns);
    // The EUI is not among the changed columns, so bindColumns() has not bound it. Left unbound,
    // the condition would match no row.
    update.bindValue(placeholder(DevCol_deveui), d.devEui);
    if (!HANDLER_EXEC_PREPARED(update, updateSql))
        return false;
    answer.statuses.append({d.devEui, QStringLiteral("updated")});
    // The command is queued only after the new mask has been stored, so a failed update does not
    // send the device a mask that the database lacks.
    if (columns.contains(DevCol_chanmask))
        appendDataForTx({linkAdrCommand(d)}, DB_UNI::SDbRequstParams());
    return true;
}

// The queued downlinks of the old class go; a failure here does not stop the update.
void CCustomDbConnectionRoutine::changeDeviceClass(const SDbUpdateDeviceReginfo &d, SDeviceListAnswer &answer)
{
    const QString upperEui = d.devEui.toUpper();
    deleteQueuedDownlinks(upperEui);
    (d.devClass == LR::LRDeviceClass_C ? answer.classCChanged : answer.classAChanged) << upperEui;
}

// True means that the statement ran, even if the device had no waiting downlinks. The EUI is
// compared as passed in, without a change of case here.
bool CCustomDbConnectionRoutine::deleteQueuedDownlinks(const QString &devEui)
{
    const QString &sql = queueDeleteStatement();
    QSqlQuery remove(handlerDb());
    if (!HANDLER_PREPARE(remove, sql))
        return false;
    remove.addBindValue(devEui);
    return HANDLER_EXEC_PREPARED(remove, sql);
}
