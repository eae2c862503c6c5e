// Request 8: devices removed with everything stored for them. The device row is blanked, not
// deleted; each device is removed in one transaction, and an EUI that is not registered is
// left out of the answer.
#include "db/requests/network/request_handler_frame.h"

#include "db/requests/network/device_copies.h"

#include "db/requests/registry/device_columns.h"
#include "db/requests/registry/registry_transaction.h"

#include <QSqlQuery>

using namespace REG;

// Each EUI gets a transaction of its own, so a failure ends the loop but keeps what was committed
// before it. With A, B and C requested and B failing, A is gone and reported, B is rolled back and
// C is not tried. Every way out sends one answer.
void CCustomDbConnectionRoutine::deleteDeviceList(QStringList devEuis, DB_UNI::SDbRequstParams request)
{
    QStringList deletedDevices;
    // Captures by reference, so it reports the devices removed up to the moment it is called. The
    // second list is the request's own, which lets the receiver tell what was left out.
    auto answer = [&] {
        // The removed devices' addresses are free.
        deviceAddressesFreed();
        answerFull(request, Q_ARG(QStringList, deletedDevices), Q_ARG(QStringList, devEuis));
    };
    if (devEuis.isEmpty()) {
        answer();
        return;
    }
    // The server's copy answers for none of them from here on.
    const DB::CUserChange change(DB::CUserChange::Devices, devEuis);

    static const QString existsSql = QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2=?;")
                                         .arg(DB::devicesTableName(), devCol(DevCol_deveui));
    // Built at the first call and kept. Each statement has exactly one placeholder, the EUI, so
    // that runForEui can run them all alike.
    static const QStringList statements = [] {
        static const EDeviceColumn blanked[] = {
            DevCol_devname,     DevCol_appeui,      DevCol_appkey,       DevCol_devaddrabp,      DevCol_nwkskeyabp,
            DevCol_appskeyabp,  DevCol_nwkskeyotaa, DevCol_appskeyotaa,  DevCol_devnonce,        DevCol_lastjoints,
            DevCol_class,       DevCol_rxwinnum,    DevCol_lastrssi,     DevCol_lastsnr,         DevCol_lastpower,
            DevCol_lastsf,      DevCol_lastch,      DevCol_preferdr,     DevCol_preferpower,     DevCol_fcntup,
            DevCol_fcntdown,    DevCol_dutycycle,   DevCol_chanmask,     DevCol_battery,         DevCol_adr,
            DevCol_macbs,       DevCol_lastdatats,  DevCol_longitude,    DevCol_latitude,        DevCol_altitude,
            DevCol_reactiontime, DevCol_lastactivatside, DevCol_rx1delay, DevCol_rx2delay,       DevCol_join1delay,
            DevCol_join2delay,  DevCol_rx2dr,       DevCol_rx2freq,      DevCol_freq4,           DevCol_freq5,
            DevCol_freq6,       DevCol_freq7,       DevCol_freq8,        DevCol_usedownqueue,    DevCol_adrthrescounter,
            DevCol_serveradrenable, DevCol_recentdevnonces};
        // The WHERE still matches the old EUI, as it is evaluated on the row before the update.
        // Afterwards the row no longer carries that EUI, so the same EUI repeated in the list is
        // found unregistered and reported once.
        QString blank = QStringLiteral("UPDATE %1 SET %2=''").arg(DB::devicesTableName(), devCol(DevCol_deveui));
        for (EDeviceColumn c : blanked)
            blank += QStringLiteral(", %1=NULL").arg(devCol(c));
        blank += QStringLiteral(" WHERE %1=?").arg(devCol(DevCol_deveui));

        const QString remove = QStringLiteral("DELETE FROM %1 WHERE %2=?;");
        return QStringList{blank,
                           remove.arg(DB::rawDataTableName(), DB::rawDataFieldName(2)),
                           remove.arg(DB::queueTransmitTableName(), DB::queueTransmitFieldName(0)),
                           remove.arg(DB::coverageMapTableName(), DB::coverageMapFieldName(1)),
                           remove.arg(DB::deviceAttribTableName(), DB::deviceAttribFieldName(1)),
                           remove.arg(DB::userDevicesTableName(), DB::userDevicesFieldName(1))};
    }();

    QSqlDatabase &db = handlerDb();
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The query is shared by all statements. The value is bound after the prepare, because
    // preparing discards earlier bindings.
    auto runForEui = [&](const QString &sql, const QString &eui) {
        if (!HANDLER_PREPARE(q, sql))
            return false;
        q.addBindValue(eui);
        return HANDLER_EXEC_PREPARED(q, sql);
    };

    for (const QString &eui : std::as_const(devEuis)) {
        // Blank rows of removed devices carry the empty EUI: they are no registered device.
        if (eui.isEmpty())
            continue;
        CRegistryTransaction transaction(db);
        if (!transaction.isOpen()) {
            HANDLER_FAILED_SQL(q, QStringLiteral("BEGIN"));
            answer();
            return;
        }
        if (!runForEui(existsSql, eui)) {
            transaction.rollback();
            answer();
            return;
        }
        const bool registered = q.next() && q.value(0).toLongLong() > 0;
        // Releases the count's result before the query is reused or the transaction ends; an open
        // SELECT can hinder either with some drivers.
        q.finish();
        // Nothing was written yet; leaving the iteration destroys the transaction, which rolls it
        // back.
        if (!registered)
            continue;
        for (const QString &sql : statements) {
            if (!runForEui(sql, eui)) {
                transaction.rollback();
                answer();
                return;
            }
        }
        q.finish();
        if (!transaction.commit()) {
            // Logged before the rollback, which could replace the connection's last error.
            HANDLER_FAILED_SQL(q, QStringLiteral("COMMIT"));
            transaction.rollback();
            answer();
            return;
        }
        // Added only once the commit held. The EUI is reported in upper case while the request's
        // list goes back as received: "00ab" returns as "00AB" in one and "00ab" in the other.
        deletedDevices << eui.toUpper();
    }
    answer();
}
