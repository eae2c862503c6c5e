// Sends one database request of the radio side through the facade's LoRa pool and logs a
// refusal. Any thread.
#pragma once

#include <QObject>
#include <QVariantList>

namespace LR {

// receiver null: no answer wanted. Returns false (after the ERR line) when the facade refuses.
bool sendDbRequest(int reqType, const QVariantList &args, QObject *receiver = nullptr, const char *slot = nullptr,
                   const QVariantList &extraArgs = QVariantList());
// The first lookup of a received uplink copy: under load the database turns it away unanswered
// (counted) instead of cancelling the work of uplinks already admitted.
bool sendFirstLookup(int reqType, const QVariantList &args, QObject *receiver, const char *slot,
                     const QVariantList &extraArgs);

}  // namespace LR
