/*
 * Packs the arguments into one request record and hands it to the database facade, writing an
 * error line when the facade refuses it.
 */
#include "lorawan/mac_db_request.h"

#include "common/logging.h"
#include "db/requests/db_facade.h"
#include "db/framework/db_request.h"

namespace LR {

namespace {

bool send(const DB_UNI::SDbRequstParams &request)
{
    // True means accepted, not carried out; a result reaches the receiver's slot later through the
    // queued connection.
    if (CCustomDbHandler::makeSafeLoramacRequest(request))
        return true;
    LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
    return false;
}

}  // namespace

bool sendDbRequest(int reqType, const QVariantList &args, QObject *receiver, const char *slot,
                   const QVariantList &extraArgs)
{
    return send(DB_UNI::SDbRequstParams(receiver, slot ? QString::fromLatin1(slot) : QString(), Qt::QueuedConnection,
                                        reqType, args, extraArgs));
}

bool sendFirstLookup(int reqType, const QVariantList &args, QObject *receiver, const char *slot,
                     const QVariantList &extraArgs)
{
    DB_UNI::SDbRequstParams request(receiver, QString::fromLatin1(slot), Qt::QueuedConnection, reqType, args, extraArgs);
    // Set before sending, since this flag alone sets the request apart from one of sendDbRequest.
    request.opensWork = true;
    return send(request);
}

}  // namespace LR
