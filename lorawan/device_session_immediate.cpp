// Immediate class C transmission of queued data. Not built yet: a session that reaches it ends
// without sending, and the queued item stays in the queue for a later attempt.
#include "lorawan/device_session.h"

#include "common/logging.h"

void CRxDeferredPacket::getDeviceDataForTxResult2(bool, SDbDataForTransmit, QVariantList)
{
    LOG_DEBUG_WARN(QStringLiteral("DEV[%1] immediate class C transmission is not available").arg(device));
    finishProcessing();
}

void CRxDeferredPacket::getDeviceDataForTxResult3(bool, SDbDataForTransmit, QVariantList)
{
    LOG_DEBUG_WARN(QStringLiteral("DEV[%1] immediate class C transmission is not available").arg(device));
    finishProcessing();
}

void CRxDeferredPacket::sendImmediatelyRoutine(SDbDataForTransmit)
{
    LOG_DEBUG_WARN(QStringLiteral("DEV[%1] immediate class C transmission is not available").arg(device));
    finishProcessing();
}

void CRxDeferredPacket::processDataForTx(SDbDataForTransmit)
{
    LOG_DEBUG_WARN(QStringLiteral("DEV[%1] immediate class C transmission is not available").arg(device));
    finishProcessing();
}
