#include "lorawan/mac_db_request.h"

#include "common/logging.h"
#include "db/framework/db_facade.h"
#include "db/framework/db_request.h"

namespace LR {

bool sendDbRequest(int reqType, const QVariantList &args, QObject *receiver, const char *slot,
                   const QVariantList &extraArgs)
{
    const DB_UNI::SDbRequstParams request(receiver, slot ? QString::fromLatin1(slot) : QString(), Qt::QueuedConnection,
                                          reqType, args, extraArgs);
    if (CCustomDbHandler::makeSafeLoramacRequest(request))
        return true;
    LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
    return false;
}

}  // namespace LR
