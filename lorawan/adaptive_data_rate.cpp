// The device session's adaptive-data-rate step: the decision, and the LinkADRReq it adds.
#include "lorawan/device_session.h"

#include "common/console.h"
#include "common/freq_plan.h"
#include "common/logging.h"
#include "common/single_instance.h"
#include "lorawan/adaptive_data_rate.h"
#include "lorawan/mac_commands.h"

// Runs the adaptive-data-rate decision on one uplink, logs its lines in order, and carries the
// result into the session values and the reply. The counter and last power are written back
// whenever the gate let the uplink through, even if no request follows, because the next decision
// continues from them. A request's bytes go both to the caller's MAC payload and to the packet's
// own MAC data.
void CRxDeferredPacket::applyAdaptiveDataRate(QByteArray &extraMacPayload, SDbFullPacketInfo &fullPacketInfo)
{
    const LR::SAdrDecision decision = LR::decideAdr(LR::adrInputOf(fullPacketInfo));
    for (const LR::SAdrLogLine &line : decision.lines)
        CConsole::appendConsoleMsgSafely(CONS::makeLogMsg(line.kind, __PRETTY_FUNCTION__, __LINE__, line.text));
    if (!decision.ran)
        return;
    fullPacketInfo.session.adrThresCounter = decision.adrThresCounter;
    fullPacketInfo.session.lastPower = static_cast<uint32_t>(decision.lastPower);
    if (!decision.sendLinkAdrReq)
        return;

    const QByteArray request =
        LR::linkAdrReq(decision.dr, decision.index, fullPacketInfo.session.channelMask);
    // The lookup's result only selects a debug line; the request is added either way.
    bool planFound = false;
    if (CFreqPlanHandler *plans = CFreqPlanHandler::getInstance())
        planFound = plans->getFreqPlan(fullPacketInfo.session.freqPlan);
    else
        LOG_ERR(notInitedMessage("CFreqPlanHandler"));
    if (!planFound)
        LOG_DEBUG_INFO(QStringLiteral("Frequency plan for dev[") + device + QStringLiteral("] is NOT found"));

    extraMacPayload += request;
    LR::addPacketTypeName(packet.type, LR::LRPacketType_MAC_LINKADR_REQ);
    packet.macData.append(request);
}
