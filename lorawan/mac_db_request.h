// The radio side's names for the facade's request helper. Any thread.
#pragma once

#include "db/requests/db_facade.h"

#include <QObject>
#include <QVariantList>

namespace LR {

// receiver null: no answer wanted. Returns false (after the ERR line) when the facade refuses.
inline bool sendDbRequest(int reqType, const QVariantList &args, QObject *receiver = nullptr,
                          const char *slot = nullptr, const QVariantList &extraArgs = QVariantList())
{
    return CCustomDbHandler::sendLoramacRequest(reqType, args, receiver, slot, extraArgs);
}

// The first lookup of a received uplink copy: under load the database turns it away unanswered
// (counted) instead of cancelling the work of uplinks already admitted.
inline bool sendFirstLookup(int reqType, const QVariantList &args, QObject *receiver, const char *slot,
                            const QVariantList &extraArgs)
{
    return CCustomDbHandler::sendLoramacRequest(reqType, args, receiver, slot, extraArgs, CCustomDbHandler::OpensWork);
}

}  // namespace LR
