// Downlink of a device session: fetching the queued item, building the frame, and timing it
// for the device's receive windows.
#include "lorawan/device_session.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/queued_mac_commands.h"
#include "common/single_instance.h"
#include "db/requests/request_types.h"
#include "gateway/gateway_pool.h"
#include "lorawan/crypto/lorawan_crypto.h"
#include "lorawan/mac_db_request.h"
#include "lorawan/phy_payload.h"

#include <cstring>

namespace {

// Bytes of MAC commands planned for one downlink. The server's own answers are taken off first, so
// 4 bytes of them leave 11 to ask the queue for.
constexpr int macRoom = 15;

}  // namespace

// Ends in preparePacketForTx by one of two routes: through the database, whose answer arrives in
// getDeviceDataForTxResult1, or directly with an empty item.
void CRxDeferredPacket::checkAdrRoutineAndTxPrepare(QByteArray extraMacPayload, SDbFullPacketInfo fullPacketInfo)
{
    applyAdaptiveDataRate(extraMacPayload, fullPacketInfo);

    // Class C too: whatever its cycle waited for, the uplink is answered with what is queued,
    // unless a frame of the queue is out and its status still awaited.
    if (devClass == LR::LRDeviceClass_A || (devClass == LR::LRDeviceClass_C && !queueFrameOut())) {
        // While the answer is awaited this copy is the uplink's only record for storeOwedRow,
        // should the watchdog or a failed request end the frame first.
        if (rowOwed)
            owedRow = fullPacketInfo;
        // frameSerial travels with the request and comes back in the answer, which is how an
        // answer to a frame already given up is recognised.
        LR::sendDbRequest(DB_UNI::DbReq_getDeviceDataForTx,
                          {QString::fromLatin1(fullPacketInfo.session.devEui.toHex().toUpper()),
                           int(macRoom - extraMacPayload.size())},
                          this, "getDeviceDataForTxResult1",
                          {extraMacPayload, QVariant::fromValue(fullPacketInfo), frameSerial});
        return;
    }
    // With an empty item in place of a queued one, the reply can hold only the server's own MAC
    // answers or a bare acknowledgement.
    preparePacketForTx(extraMacPayload, SDbDataForTransmit(), fullPacketInfo);
}

// isValid tells whether the request itself succeeded; an empty queue is told by
// dataForTransmit.isValid and still goes on to preparePacketForTx, since the uplink may need an
// answer anyway.
void CRxDeferredPacket::getDeviceDataForTxResult1(bool isValid, SDbDataForTransmit dataForTransmit,
                                                  QVariantList extraArgs)
{
    // A frame the watchdog ended has its row already.
    if (extraArgs.size() > 2 && extraArgs.at(2).toULongLong() != frameSerial)
        return;
    if (!isValid || extraArgs.size() < 2) {
        LOG_ERR(QStringLiteral("Internal error for device [") + device + QStringLiteral("]. Handler is stoped!"));
        // The uplink was received even though its reply fails, so its row is stored before the
        // session ends.
        storeOwedRow();
        finishProcessing();
        return;
    }
    const QByteArray extraMacPayload = extraArgs.at(0).toByteArray();
    const SDbFullPacketInfo fullPacketInfo = extraArgs.at(1).value<SDbFullPacketInfo>();
    packet.timeRx = dataForTransmit.timeRx;
    packet.macRows = dataForTransmit.macRows;
    packet.forceGwId = dataForTransmit.forceGwId;
    preparePacketForTx(extraMacPayload, dataForTransmit, fullPacketInfo);
}

// Splits queued rows into commands, appended to the caller's list in row order, and returns the
// rows that stay tied to this downlink. Of three rows, one whole, one partly sendable and one with
// nothing sendable, the first two are returned and the third is deleted from the queue. The
// immediate flag changes only what is logged.
QList<SDbQueuedMacCommand> CRxDeferredPacket::takeQueuedMacRows(const QList<SDbQueuedMacCommand> &rows,
                                                                QList<LR::SQueuedMacRow::SCommand> &commands,
                                                                bool immediate)
{
    const QString eui = device.toUpper();
    QList<SDbQueuedMacCommand> kept;
    SDbDataForTransmit dropped;
    for (const SDbQueuedMacCommand &row : rows) {
        const LR::SQueuedMacRow split = LR::splitQueuedMacRow(row.data);
        for (int i = 0; i < split.deviceTimeAnswers; ++i)
            LOG_WARN(eui + QStringLiteral(" DeviceTimeAns from database is ignored: it must be answer to DeviceTimeReq"));
        if (immediate && (split.invalid || (!split.commands.isEmpty() &&
                                            split.commands.last().name == LR::LRPacketType_MAC_PROPRIETARY)))
            LOG_INFO(QStringLiteral("receive Proprietary MAC command. Skip analys of MAC commands"));
        if (split.invalid) {
            if (immediate)
                LOG_WARN(QStringLiteral("invalid MAC command for [%1] device").arg(eui));
            else
                LOG_ERR(QStringLiteral("ERROR: invalid MAC command for [%1] device").arg(eui));
        }
        commands.append(split.commands);
        const QString bytes = QString::fromLatin1(row.data.toHex());
        // A row with no bytes at all does not count as unsendable: it is kept, and adds no
        // command.
        if (split.commands.isEmpty() && !row.data.isEmpty()) {
            // Nothing of it can ever go out: it leaves the queue now rather than at every downlink.
            LOG_WARN(QStringLiteral("%1 queued MAC row [%2] holds nothing a downlink can carry: it leaves the queue unsent")
                         .arg(eui, bytes));
            dropped.macRows.append(row);
            continue;
        }
        if (!split.whole())
            LOG_WARN(QStringLiteral("%1 queued MAC row [%2]: only [%3] goes out, the rest cannot be sent")
                         .arg(eui, bytes, QString::fromLatin1(split.sendable().toHex())));
        // A partly sendable row is kept in full, so the caller's list still names the stored row
        // and not just the bytes that go out.
        kept.append(row);
    }
    // All dropped rows leave in one request. It names no result slot, so the frame is built
    // without waiting for the deletion.
    if (!dropped.macRows.isEmpty()) {
        dropped.isValid = true;
        dropped.devEui = eui;
        LR::sendDbRequest(DB_UNI::DbReq_deleteDeviceDataForTx, {QVariant::fromValue(dropped)});
    }
    return kept;
}

// Builds the frame and its radio settings, reports the uplink, then hands over to txRoutine. It
// gets there with or without a downlink: an uplink that needs no reply still has to end its
// handling.
void CRxDeferredPacket::preparePacketForTx(QByteArray extraMacPayload, SDbDataForTransmit dataForTransmit,
                                           SDbFullPacketInfo fullPacketInfo)
{
    const DB::SDbDevValidResponse &uplinkSession = fullPacketInfo.session;
    QList<LR::SQueuedMacRow::SCommand> queuedCommands;
    if (!dataForTransmit.macRows.isEmpty()) {
        packet.macRows = takeQueuedMacRows(dataForTransmit.macRows, queuedCommands, false);
        // Rows that could not go out have left the queue: they alone ask for no downlink.
        if (packet.macRows.isEmpty() && dataForTransmit.timeRx <= 0)
            dataForTransmit.isValid = false;
    }
    // An empty type means no downlink. A queued item decides first, then the server's MAC answers,
    // then a confirmed uplink (mType 4) or an ADR acknowledgement request with server ADR on. An
    // unconfirmed uplink with none of these gets no reply.
    QString baseType;
    if (dataForTransmit.isValid)
        baseType = PACKET_TYPE_NAMES.at(dataForTransmit.ack != 0 ? LR::LRPacketType_CONF_DOWN
                                                                 : LR::LRPacketType_UNCONF_DOWN);
    else if (!extraMacPayload.isEmpty())
        baseType = PACKET_TYPE_NAMES.at(LR::LRPacketType_UNCONF_DOWN);
    else if (fullPacketInfo.mType == 4 || (fullPacketInfo.adrAckReq != 0 && uplinkSession.serverAdrEnable))
        baseType = PACKET_TYPE_NAMES.at(LR::LRPacketType_UNCONF_DOWN);

    bool needToTx = false;
    if (!baseType.isEmpty()) {
        // Text already in packet.type becomes the suffix of the base type; each queued command
        // then adds its own name after a plus sign.
        packet.type = baseType + packet.type;
        // Queued MAC commands follow the server's own.
        for (const LR::SQueuedMacRow::SCommand &command : std::as_const(queuedCommands)) {
            extraMacPayload.append(command.bytes);
            packet.type += QLatin1Char('+') + PACKET_TYPE_NAMES.at(command.name);
            packet.macData.append(command.bytes);
        }
        dataForTransmit.macData = extraMacPayload;

        // RX1 answers on the uplink's own frequency and spreading factor, RX2 on the session's.
        // The offset is in microseconds, so a delay of 1 s gives 1000000. For RX2, data rate 0
        // gives SF12 and 3 gives SF9.
        if (devClass == LR::LRDeviceClass_A && uplinkSession.rxWindow == 1) {
            txpk.tmstOffset = int64_t(uplinkSession.delayRx1) * 1000000;
            txpk.freq = fullPacketInfo.freq;
            txpk.sf = fullPacketInfo.sf;
        } else if (devClass == LR::LRDeviceClass_A) {
            txpk.tmstOffset = int64_t(uplinkSession.delayRx2) * 1000000;
            txpk.freq = uplinkSession.freqRx2;
            txpk.sf = static_cast<uint8_t>(12 - uplinkSession.drRx2);
        } else {
            // RX2 settings are only the starting point for class C: txRoutine replaces them with
            // the uplink's when RX1 can still be met.
            txpk.freq = uplinkSession.freqRx2;
            txpk.sf = static_cast<uint8_t>(12 - uplinkSession.drRx2);
        }

        packet.ack = (fullPacketInfo.mType == 4 || fullPacketInfo.adrAckReq != 0) ? 1 : 0;
        // With fcntDown at 41, only a result of 42 is checked against frames already out; another
        // value is used as it stands.
        packet.fcnt = getDownlinkFcnt(fullPacketInfo);
        // The uplink's lookup may predate the counter of a frame already out (its status, or its
        // stored counter, still to come): the device that took that frame would drop this one.
        if (packet.fcnt == uplinkSession.fcntDown + 1)
            packet.fcnt = aboveFcntOut(packet.fcnt);

        QByteArray phy = LR::prepare_phyPayload(uplinkSession.devAddress, fullPacketInfo.adr, uplinkSession.appsKey,
                                                uplinkSession.nwksKey, packet.fcnt, packet.ack != 0,
                                                dataForTransmit.ack, dataForTransmit.macData, dataForTransmit.data,
                                                dataForTransmit.port);
        // The copy is capped at 16 bytes and never reads past a shorter key, whose missing bytes
        // stay zero.
        uint8_t key[16] = {};
        std::memcpy(key, uplinkSession.nwksKey.constData(), size_t(qMin<qsizetype>(16, uplinkSession.nwksKey.size())));
        // The MIC covers the frame as it stands here, so it is computed before its own bytes are
        // appended, with the same counter the payload was built with.
        const uint32_t mic = computeMic(reinterpret_cast<const uint8_t *>(phy.constData()),
                                        static_cast<uint8_t>(phy.size()), key, uplinkSession.devAddress, 1, packet.fcnt);
        // Lowest byte first: 0x11223344 is appended as 44 33 22 11.
        for (int i = 0; i < 4; ++i)
            phy.append(char((mic >> (8 * i)) & 0xFF));
        // Counts the raw bytes including the MIC, not the longer base64 text.
        txpk.size = static_cast<int32_t>(phy.size());
        txpk.data = QString::fromLatin1(phy.toBase64());

        // 5 is a confirmed downlink, 3 an unconfirmed one. A class C repeat reads this back to
        // rebuild its item.
        packet.mType = dataForTransmit.ack != 0 ? 5 : 3;
        packet.data = dataForTransmit.isValid ? dataForTransmit.data : QByteArray();
        // The timing code reads its delays and window from packet.session, and may move that
        // window from RX1 to RX2.
        packet.session = uplinkSession;
        packet.freq = txpk.freq;
        packet.sf = txpk.sf;
        packet.ts = CLK::wallMs();
        packet.direction = 1;
        packet.port = dataForTransmit.port;
        packet.forceGwId = dataForTransmit.forceGwId;
        needToTx = true;
    }

    // A repeated uplink leaves the stored receive parameters as they are.
    if (!uplinkSession.fcntRepeated)
        LR::sendDbRequest(DB_UNI::DbReq_updateDeviceRxParam, {QVariant::fromValue(fullPacketInfo)});
    // The signal below delivers the uplink's row, so from here the watchdog must not store it
    // again.
    rowOwed = false;
    emit newOnlineDataReceived(fullPacketInfo);
    txRoutine(needToTx, fullPacketInfo);
}

// Chooses what follows a handled uplink: end the session, wait for new data, or send in the window
// that can still be reached.
void CRxDeferredPacket::txRoutine(bool needToTx, SDbFullPacketInfo fullPacketInfo)
{
    packet.gatewayId.clear();
    // Handling the next frame clears frameCopies, while an extra class C downlink still needs this
    // uplink's frequency and spreading factor.
    lastUplinkCopies = frameCopies;
    // A class A reply keeps the device's next frame waiting until it is sent or given up; a
    // class C device's next frame takes over the session as soon as it is handled.
    if (!needToTx || devClass != LR::LRDeviceClass_A)
        endFrameHandling();

    if (!gatewayPoolReady(SESSION_LOG_SITE))
        return;

    if (!needToTx) {
        if (devClass == LR::LRDeviceClass_A) {
            finishProcessing();
        } else if (devClass == LR::LRDeviceClass_C) {
            {
                QMutexLocker lock(&busyMutex);
                // Lets data that arrives during the wait go out as an extra downlink;
                // getDeviceDataForTxResult2 drops its item once this flag is cleared.
                immeReady = true;
            }
            const int64_t elapsed = elapsedSinceUplink();
            // Waits until one second after RX1. With a 1 s delay and 300 ms elapsed that is 1700
            // ms; with 2500 ms elapsed it would be -500, and 1000 is used instead.
            int64_t wait = int64_t(packet.session.delayRx1) * 1000 - elapsed + 1000;
            if (wait < 0) {
                LOG_WARN(QStringLiteral("%1 Negative wait period [%2]").arg(device).arg(wait));
                wait = 1000;
            }
            txState = TxState_waitStatus;
            startTransmitTimer(wait);
            restartSelfTest();
        }
        return;
    }

    {
        QMutexLocker lock(&busyMutex);
        // This downlink takes the window, so an extra item still being fetched must not be framed
        // over it.
        immeReady = false;
    }
    const int64_t elapsed = elapsedSinceUplink();
    storeOtaaSession();
    const bool join = packet.mType == 1;

    if (devClass == LR::LRDeviceClass_A) {
        classATiming();
        return;
    }

    if (devClass != LR::LRDeviceClass_C)
        return;

    // Class C: timed to RX1 while it is ahead, else at once.
    const int delay1 = join ? packet.session.delayJoin1 : packet.session.delayRx1;
    // With a 1 s delay, 350 ms elapsed leaves 650 and the frame is timed to RX1; 960 ms leaves 40,
    // too little to time it, so the attempt is put off for 1040 ms; a negative rest is sent at
    // once.
    const int64_t remaining = int64_t(delay1) * 1000 - elapsed;
    if (remaining > 100) {
        txpk.imme = false;
        txpk.tmstOffset = int64_t(delay1) * 1000000;
        txpk.freq = fullPacketInfo.freq;
        txpk.sf = fullPacketInfo.sf;
        // packet repeats the settings in txpk, so what is recorded matches what is transmitted.
        packet.freq = txpk.freq;
        packet.sf = txpk.sf;
        LOG_INFO(QStringLiteral("%1 CLASS_C To RX1 less 1000ms. Tx with time reference.").arg(device));
        if (!sendAttempt(remaining + 1000, {SESSION_LOG_SITE, QStringLiteral(" %1 CLASS_C ").arg(device)}))
            classCBackoff(SESSION_LOG_SITE, QStringLiteral(" %1 ").arg(device), remaining + 1000, 1100);
        return;
    }
    if (remaining >= 0) {
        LOG_INFO(QStringLiteral(" %1 CLASS_C Is too late for tx before RX1-PF_PREAMBLE_DURATION_MAX. Go to next attemp [%2]")
                     .arg(device)
                     .arg(remaining + 1000));
        txState = TxState_waitWindow;
        startTransmitTimer(remaining + 1000);
        restartSelfTest();
        return;
    }
    txpk.imme = true;
    if (!sendAttempt(retryStatusWaitMs, {SESSION_LOG_SITE, QStringLiteral(" %1 CLASS_C ").arg(device)}))
        classCBackoff(SESSION_LOG_SITE, QStringLiteral(" %1 ").arg(device), 1000, 1000);
}

// Sends a class A reply, waits, or gives it up. It may call itself after a failed attempt, which
// ends because time only runs down and the window moves only from RX1 to RX2.
void CRxDeferredPacket::classATiming()
{
    const int64_t elapsed = elapsedSinceUplink();
    int64_t remaining = int64_t(windowDelaySeconds()) * 1000 - elapsed;
    QString tooEarlyLine = QStringLiteral(" %1 Is too early to init tx on RX%2. Waiting for begin")
                               .arg(device)
                               .arg(packet.session.rxWindow);
    if (packet.session.rxWindow == 1) {
        if (remaining <= windowMarginMs) {
            LOG_INFO(QStringLiteral("%1 Is too late for RX1. Try to send via RX2").arg(device));
            const int delay2 = rx2DelaySeconds();
            const int64_t remaining2 = int64_t(delay2) * 1000 - elapsed;
            if (remaining2 <= windowMarginMs) {
                // RX2 is out of reach as well; the label names the window the reply was first
                // meant for.
                giveUp(TX_STATUS_NAMES.at(LR::LRTxStatus_LATENCY_ERR), QStringLiteral(" [RX1]"));
                return;
            }
            aimAtRx2(delay2);
            packet.session.rxWindow = 2;
            // The checks below must measure against RX2 now, not the RX1 time that has run out.
            remaining = remaining2;
            tooEarlyLine = QStringLiteral("%1 Is too early to init tx on RX2. Waiting for begin").arg(device);
        }
    } else if (remaining <= windowMarginMs) {
        giveUp(TX_STATUS_NAMES.at(LR::LRTxStatus_LATENCY_ERR), QStringLiteral(" [RX2]"));
        return;
    }

    if (remaining > largestTimerMs) {
        LOG_INFO(tooEarlyLine);
        txState = TxState_idle;
        // The timer runs out when largestTimerMs is left before the window, so the gateway is not
        // asked earlier than that.
        startTransmitTimer(remaining - largestTimerMs);
        restartSelfTest();
        return;
    }
    if (sendAttempt(int64_t(windowDelaySeconds()) * 1000 + statusWaitExtraMs,
                    {SESSION_LOG_SITE, QStringLiteral(" %1 ").arg(device)}))
        return;
    // The time is measured again because asking the gateways took some of it.
    if (int64_t(windowDelaySeconds()) * 1000 - elapsedSinceUplink() <= windowMarginMs) {
        // The window came too close while the gateways were asked (none sends that late): RX1
        // falls back to RX2, RX2 is given up.
        classATiming();
        return;
    }
    // There is still time before the window, so the wait for a gateway is given exactly what
    // remains.
    awaitFreeGateway(SESSION_LOG_SITE, QStringLiteral(" %1 ").arg(device),
                     int64_t(windowDelaySeconds()) * 1000 - elapsedSinceUplink());
    restartSelfTest();
}
