// Request 14: of the given devices, the class C ones with something queued, each with the
// session values its class C session needs (the queued items themselves stay in the queue).
#include "db/requests/custom_db_worker.h"

#include "common/packet_record.h"
#include "db/requests/network/request_handler_frame.h"
#include "db/requests/network/waiting_writes.h"
#include "db/schema/table_descriptors.h"

#include <QSqlQuery>

namespace {

constexpr int classC = 3;

// Positions in the select list.
enum ESelect {
    SelDevEui = 0,
    SelDevAddrAbp,
    SelNwksKeyAbp,
    SelAppsKeyAbp,
    SelDevAddrOtaa,
    SelNwksKeyOtaa,
    SelAppsKeyOtaa,
    SelFcntDown,
    SelLastSf,
    SelRx2Dr,
    SelRx2Freq,
    SelMacBs,
    SelActivation,
    SelUseDownQueue,
    SelRx1Delay,
    SelRx2Delay,
    SelAppEui,
    SelReactionTime,
    SelFcntUp,
    // The queue row's, read only when writes of the device wait in memory.
    SelQueueTime,
    SelQueueData,
    SelQueuePort
};

// Address and keys of one side, if its address is set.
bool takeSide(uint32_t address, const QByteArray &nwksKey, const QByteArray &appsKey, DB::SDbDevValidResponse &session)
{
    if (address == 0)
        return false;
    session.devAddress = address;
    session.nwksKey = nwksKey;
    session.appsKey = appsKey;
    return true;
}

}  // namespace

void CCustomDbConnectionRoutine::getClassCDeviceTxData(QStringList devEuis, DB_UNI::SDbRequstParams request)
{
    QList<SDbFullPacketInfo> found;
    if (devEuis.isEmpty()) {
        answerFull(request, Q_ARG(QList<SDbFullPacketInfo>, found));
        return;
    }
    QSqlDatabase &db = handlerDb();

    const QString &dev = DB::devicesTableName();
    const QString &queue = DB::queueTransmitTableName();
    const auto d = [](uint32_t i) -> const QString & { return DB::devicesFieldName(i); };
    // Column positions: deveui, devaddrabp, nwkskeyabp, appskeyabp, devaddrotaa, nwkskeyotaa,
    // appskeyotaa, fcntdown, lastsf, rx2dr, rx2freq, macbs, lastactivatside, usedownqueue, class,
    // rx1delay, rx2delay, then appeui, reactiontime, fcntup.
    const QString head =
        QStringLiteral("SELECT %1.%3, %1.%4, %1.%5, %1.%6, %1.%7, %1.%8, %1.%9, %1.%10, %1.%11, %1.%12, %1.%13, "
                       "%1.%14, %1.%15, %1.%16, %1.%18, %1.%19, %1.%22, %1.%23, %1.%24 FROM %1 JOIN %2 ON "
                       "%1.%3=%2.%21 WHERE %1.%17=%20 AND ( ")
            .arg(dev, queue, d(0), d(4), d(5), d(6), d(7), d(8), d(9), d(23), d(18), d(40), d(41), d(28), d(35), d(47),
                 d(12), d(36), d(37), QString::number(classC), DB::queueTransmitFieldName(0), d(2), d(34), d(22));
    const QString where = QStringLiteral("( %1.%3=? AND %2.%4=? ) ").arg(dev, queue, d(0), DB::queueTransmitFieldName(0)) +
                          QStringLiteral(");");
    const QString text = head + where;
    QString withQueueText;

    QSqlQuery q(db);
    for (const QString &entry : std::as_const(devEuis)) {
        const QString upper = entry.toUpper();
        // The device's writes waiting in memory: what they change, and the queue rows they remove
        // (an item sent during a write outage is never framed again).
        DB::SWaitingDeviceValues waiting;
        const QList<DB_UNI::SDbRequstParams> writes = DB::waitingDeviceWrites(getRequestSource(), upper);
        if (!writes.isEmpty()) {
            if (withQueueText.isEmpty())
                withQueueText = head.left(head.indexOf(QStringLiteral(" FROM "))) +
                                QStringLiteral(", %1.%2, %1.%3, %1.%4").arg(queue, DB::queueTransmitFieldName(1),
                                                                           DB::queueTransmitFieldName(2),
                                                                           DB::queueTransmitFieldName(3)) +
                                head.mid(head.indexOf(QStringLiteral(" FROM "))) + where;
        }
        const QString &statement = writes.isEmpty() ? text : withQueueText;
        bool ok = HANDLER_PREPARE(q, statement);
        if (ok) {
            q.addBindValue(upper);
            q.addBindValue(upper);
            ok = HANDLER_EXEC_PREPARED(q, statement);
        }
        if (!ok) {
            answerFull(request, Q_ARG(QList<SDbFullPacketInfo>, found));
            return;
        }
        QStringList taken;
        while (q.next()) {
            const QString rowEui = q.value(SelDevEui).toString().toUpper();
            // One record per device, however many items it has queued.
            if (taken.contains(rowEui))
                continue;

            // The row's values, then what the waiting writes change in them.
            waiting.otaaAddress = uint32_t(q.value(SelDevAddrOtaa).toULongLong());
            waiting.otaaNwksKey = q.value(SelNwksKeyOtaa).toByteArray();
            waiting.otaaAppsKey = q.value(SelAppsKeyOtaa).toByteArray();
            waiting.fcntUp = q.value(SelFcntUp).toUInt();
            waiting.fcntDown = q.value(SelFcntDown).toUInt();
            waiting.lastSf = uint8_t(q.value(SelLastSf).toUInt());
            waiting.lastGateway = q.value(SelMacBs).toString();
            waiting.lastActivation = q.value(SelActivation).toInt();
            waiting.windows.drRx2 = q.value(SelRx2Dr).toInt();
            waiting.windows.freqRx2 = q.value(SelRx2Freq).toUInt();
            waiting.windows.delayRx1 = uint8_t(q.value(SelRx1Delay).toUInt());
            waiting.windows.delayRx2 = uint8_t(q.value(SelRx2Delay).toUInt());
            if (!writes.isEmpty()) {
                waiting.queueEmptied = false;
                waiting.sentDownlinks.clear();
                DB::applyWaitingWrites(writes, waiting);
                if (DB::queueRowRemoved(waiting, q.value(SelQueueTime).toLongLong(), q.value(SelQueueData).toString(),
                                        q.value(SelQueuePort).toUInt()))
                    continue;
            }
            taken.append(rowEui);

            // A fresh record per row: nothing of an earlier device (its keys above all) carries over.
            SDbFullPacketInfo record;
            record.resetToDefaults();
            DB::SDbDevValidResponse &session = record.session;
            session.devEui = QByteArray::fromHex(rowEui.toLatin1());
            if (session.devEui.isEmpty())
                continue;
            session.activation = waiting.lastActivation;
            const uint32_t abpAddress = uint32_t(q.value(SelDevAddrAbp).toULongLong());
            const QByteArray abpNwksKey = q.value(SelNwksKeyAbp).toByteArray();
            const QByteArray abpAppsKey = q.value(SelAppsKeyAbp).toByteArray();
            if (session.activation == 0) {
                if (!takeSide(abpAddress, abpNwksKey, abpAppsKey, session) &&
                    !takeSide(waiting.otaaAddress, waiting.otaaNwksKey, waiting.otaaAppsKey, session))
                    continue;
            } else if (session.activation == 1) {
                if (!takeSide(waiting.otaaAddress, waiting.otaaNwksKey, waiting.otaaAppsKey, session) &&
                    !takeSide(abpAddress, abpNwksKey, abpAppsKey, session))
                    continue;
            }
            session.devClass = classC;
            session.found = true;
            session.fcntDown = waiting.fcntDown;
            record.sf = waiting.lastSf;
            session.drRx2 = waiting.windows.drRx2;
            session.freqRx2 = waiting.windows.freqRx2;
            record.gatewayId = waiting.lastGateway;
            session.useDownlinkQueueClassC = q.value(SelUseDownQueue).toLongLong() != 0 ? 1 : 0;
            session.delayRx1 = waiting.windows.delayRx1;
            session.delayRx2 = waiting.windows.delayRx2;
            session.appEui = q.value(SelAppEui).toString().toUpper();
            session.reactionTime = q.value(SelReactionTime).toUInt();
            record.fcnt = waiting.fcntUp;
            found.append(record);
        }
    }
    answerFull(request, Q_ARG(QList<SDbFullPacketInfo>, found));
}
