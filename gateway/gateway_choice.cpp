// The choice of gateway for one downlink, in the gateway pool's thread: the device's gateways
// ranked by their signal-to-noise ratios, the first usable one takes the downlink.
#include "gateway/gateway_pool.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/single_instance.h"
#include "gateway/gateway_handler.h"

#include <QSqlQuery>

QByteArray CAllBsHandler::chooseGateway(const QString &devEui, PF::SPfPrepareTxpk txPacket,
                                        const LocalQMap &rxGwList, const QString &forceGwId,
                                        const QStringList &passOver, SChoiceOutcome &outcome)
{
    static const QString lookup = QStringLiteral("SELECT * FROM statisticv2 WHERE deveui=?");

    QStringList candidates;
    if (!forceGwId.isEmpty()) {
        candidates.append(forceGwId);
    } else {
        QSqlQuery *found = statisticsStatement(lookup);
        if (!found)
            return QByteArray();
        QSqlQuery &query = *found;
        query.addBindValue(devEui);
        if (!query.exec()) {
            logSqlError(lookup, query);
            return QByteArray();
        }
        if (!query.next()) {
            query.finish();
            LOG_INFO(QStringLiteral("Not enough info for transmit packet! Waiting"));
            return QByteArray();
        }
        CDeviceGwStatisticV2 row(devEui);
        row.pprev = SDeviceGwStatisticRecord(query.value(1).toString(), query.value(2).toString(),
                                             static_cast<int>(query.value(3).toULongLong()));
        row.prev = SDeviceGwStatisticRecord(query.value(4).toString(), query.value(5).toString(),
                                            static_cast<int>(query.value(6).toULongLong()));
        row.cur = SDeviceGwStatisticRecord(query.value(7).toString(), query.value(8).toString(),
                                           static_cast<int>(query.value(9).toULongLong()));
        query.finish();
        const QPair<QStringList, QStringList> ranked = row.rankGateways();
        candidates = ranked.first + ranked.second;
    }

    const QByteArray devEuiBytes = QByteArray::fromHex(devEui.toLatin1());
    // Usable gateways whose latency makes them too late for this window, best first.
    QList<QPair<QByteArray, QPointer<CBsHandler>>> tooLate;
    // A gateway in time but busy may be free before the window: then "too late" is no answer.
    bool busyInTime = false;
    // A gateway not passed over that the pool knows, whether free, busy, offline or late now.
    bool otherKnown = false;
    for (const QString &id : std::as_const(candidates)) {
        if (id.isEmpty() || passOver.contains(id, Qt::CaseInsensitive))
            continue;
        const QByteArray gwEui = QByteArray::fromHex(id.toUtf8());
        const QPointer<CBsHandler> guarded = gateways.value(gwEui);
        CBsHandler *handler = guarded.data();
        if (handler == nullptr)
            continue;
        otherKnown = true;
        if (!handler->isOnline() || !handler->isAlive())
            continue;
        uint_least32_t tmst = 0;
        if (!txPacket.imme) {
            const auto heard = rxGwList.constFind(id);
            if (heard == rxGwList.constEnd())
                continue;
            tmst = static_cast<uint_least32_t>(heard.value() & 0xFFFFFFFFu);
        }
        // The choice may come after the moment the gateway still needed the downlink: never late.
        if (txPacket.sendByMs != 0 && CLK::monotonicMs() > txPacket.sendByMs) {
            LOG_DEBUG_WARN(QStringLiteral("Downlink for devEui %1 is too late for its window: not sent").arg(devEui));
            return QByteArray();
        }
        const int64_t sendBy = handler->sendByFor(txPacket.sendByMs);
        const bool inTime = sendBy == 0 || CLK::monotonicMs() <= sendBy;
        if (handler->isBusy()) {
            busyInTime = busyInTime || inTime;
            continue;
        }
        const SDbBsParameters params = handler->getBsParam();
        txPacket.rfch = static_cast<uint8_t>(params.downlinkChannel & 0xFFu);
        txPacket.powe = static_cast<uint8_t>(params.maxPower & 0xFFu);
        if (!inTime) {
            LOG_DEBUG_WARN(QStringLiteral("GW-%1 is too late for the window of devEui %2 (latency %3 ms): next gateway")
                               .arg(id, devEui)
                               .arg(params.latency));
            // Measured again at once: one slow round trip keeps it out no longer than the next.
            if (!QMetaObject::invokeMethod(handler, "sendPingPacket", Qt::QueuedConnection))
                LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
            tooLate.append({gwEui, guarded});
            continue;
        }
        if (handler->sendImmediately(txPacket, tmst, devEuiBytes, &outcome.statusWaitMs, &outcome.token))
            return gwEui;
        busyInTime = true;  // taken by another downlink just now
        LOG_DEBUG_ERROR(QStringLiteral("GW-%1 is not validated [WARNING]").arg(id));
    }
    // None in time: one of them reports the attempt late at once, so that the session goes on to
    // its next window instead of waiting for a gateway through this one. While one in time is only
    // busy, the session waits for it instead.
    for (const auto &late : std::as_const(tooLate)) {
        if (busyInTime)
            break;
        if (late.second && late.second->refuseAsLate(devEuiBytes))
            return late.first;
    }
    outcome.onlyPassedOver = !passOver.isEmpty() && !otherKnown;
    LOG_DEBUG_ERROR(QStringLiteral("gateway for transmitting to devEui %1 was not found").arg(devEui));
    return QByteArray();
}
