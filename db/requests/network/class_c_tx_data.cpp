// Request 14: of the given devices, the class C ones with something queued, each with the
// session values its class C session needs (the queued items themselves stay in the queue).
#include "db/requests/custom_db_worker.h"

#include "common/packet_record.h"
#include "db/requests/network/request_handler_frame.h"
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
    SelFcntUp
};

// Address and keys of one side (ABP at the ABP positions, OTAA three further), if its address is set.
bool takeSide(const QSqlQuery &q, int addressPos, DB::SDbDevValidResponse &session)
{
    if (q.value(addressPos).toULongLong() == 0)
        return false;
    session.devAddress = uint32_t(q.value(addressPos).toULongLong());
    session.nwksKey = q.value(addressPos + 1).toByteArray();
    session.appsKey = q.value(addressPos + 2).toByteArray();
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
    const QString text = head + QStringLiteral("( %1.%3=? AND %2.%4=? ) ").arg(dev, queue, d(0), DB::queueTransmitFieldName(0)) +
                         QStringLiteral(");");

    QSqlQuery q(db);
    for (const QString &entry : std::as_const(devEuis)) {
        const QString upper = entry.toUpper();
        bool ok = HANDLER_PREPARE(q, text);
        if (ok) {
            q.addBindValue(upper);
            q.addBindValue(upper);
            ok = HANDLER_EXEC_PREPARED(q, text);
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
            taken.append(rowEui);

            // A fresh record per row: nothing of an earlier device (its keys above all) carries over.
            SDbFullPacketInfo record;
            record.resetToDefaults();
            DB::SDbDevValidResponse &session = record.session;
            session.devEui = QByteArray::fromHex(rowEui.toLatin1());
            if (session.devEui.isEmpty())
                continue;
            session.activation = q.value(SelActivation).toInt();
            if (session.activation == 0) {
                if (!takeSide(q, SelDevAddrAbp, session) && !takeSide(q, SelDevAddrOtaa, session))
                    continue;
            } else if (session.activation == 1) {
                if (!takeSide(q, SelDevAddrOtaa, session) && !takeSide(q, SelDevAddrAbp, session))
                    continue;
            }
            session.devClass = classC;
            session.found = true;
            session.fcntDown = q.value(SelFcntDown).toUInt();
            record.sf = uint8_t(q.value(SelLastSf).toUInt());
            session.drRx2 = q.value(SelRx2Dr).toInt();
            session.freqRx2 = q.value(SelRx2Freq).toUInt();
            record.gatewayId = q.value(SelMacBs).toString();
            session.useDownlinkQueueClassC = q.value(SelUseDownQueue).toLongLong() != 0 ? 1 : 0;
            session.delayRx1 = uint8_t(q.value(SelRx1Delay).toUInt());
            session.delayRx2 = uint8_t(q.value(SelRx2Delay).toUInt());
            session.appEui = q.value(SelAppEui).toString().toUpper();
            session.reactionTime = q.value(SelReactionTime).toUInt();
            record.fcnt = q.value(SelFcntUp).toUInt();
            found.append(record);
        }
    }
    answerFull(request, Q_ARG(QList<SDbFullPacketInfo>, found));
}
