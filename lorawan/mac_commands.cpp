// The device session's walk over an uplink's MAC commands and its DeviceTimeAns.
#include "lorawan/device_session.h"

#include "common/clock.h"
#include "common/console.h"
#include "common/logging.h"
#include "db/requests/request_types.h"
#include "lorawan/mac_commands.h"
#include "lorawan/mac_db_request.h"


// Lets the walk narrow bufParamSet to what the device confirmed, stores that result, then passes
// the answer bytes on to the ADR check and the downlink preparation.
void CRxDeferredPacket::uplinkPacketGetMacDataResult(SDbBufferMacParam bufParamSet, QVariantList extraArgs)
{
    if (extraArgs.isEmpty())
        return;
    SDbFullPacketInfo uplink = extraArgs.first().value<SDbFullPacketInfo>();

    // Taken outside the lambda, where __PRETTY_FUNCTION__ would name the lambda instead of this
    // method.
    const char *signature = __PRETTY_FUNCTION__;
    LR::SUplinkMacWalkHooks hooks;
    hooks.log = [signature](CONS::ELogKind kind, const QString &text) {
        CConsole::appendConsoleMsgSafely(CONS::makeLogMsg(kind, signature, __LINE__, text));
    };
    // Capturing the local uplink by reference holds because the walk calls the hook before it
    // returns.
    hooks.deviceTimeReq = [this, &uplink](QByteArray &payload, QByteArray &answers) {
        device_time_req(uplink, payload, answers);
    };
    const QByteArray answers =
        LR::walkUplinkMacCommands(uplink, packet, bufParamSet, int(frameCopies.size()), hooks);

    // Must follow the walk, which rewrites the flags in bufParamSet. No receiver is given, so no
    // answer comes back.
    LR::sendDbRequest(DB_UNI::DbReq_applyMacDataForTx,
                      {QString::fromLatin1(uplink.session.devEui.toHex().toUpper()), QVariant::fromValue(bufParamSet),
                       QVariant::fromValue(uplink.session.devAddress)});
    checkAdrRoutineAndTxPrepare(answers, uplink);
}

void CRxDeferredPacket::device_time_req(SDbFullPacketInfo &uplink, QByteArray &payload, QByteArray &answers)
{
    // One clock reading serves both the log line and the answer.
    const int64_t now = CLK::wallMs();
    LOG_INFO(QStringLiteral("Current ts: ") + QString::number(now));
    LR::answerDeviceTimeReq(uplink, packet, payload, answers, now);
}
