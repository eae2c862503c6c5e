// Uplink MAC commands and the adaptive-data-rate decision are not built yet: an uplink's MAC
// commands get no answer and no data-rate change is requested.
#include "lorawan/device_session.h"

void CRxDeferredPacket::uplinkPacketGetMacDataResult(SDbBufferMacParam, QVariantList extraArgs)
{
    if (extraArgs.isEmpty())
        return;
    checkAdrRoutineAndTxPrepare(QByteArray(), extraArgs.first().value<SDbFullPacketInfo>());
}

void CRxDeferredPacket::applyAdaptiveDataRate(QByteArray &, SDbFullPacketInfo &)
{
}
