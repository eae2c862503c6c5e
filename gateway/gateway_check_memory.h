// The UDP server's memory of each registered gateway's last successful check (request 31), so
// that its datagrams are acknowledged as soon as they are parsed. Process-wide: the UDP thread
// reads and refreshes it; the user API's thread forgetCount gateways it deleted or changed.
#pragma once

#include "db/requests/network/network_records.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>

#include <cstdint>

class CGatewayCheckMemory
{
public:
    static CGatewayCheckMemory &instance();

    // The stamp a check carries from its sending to its answer.
    uint64_t stamp() const;
    bool recall(const QByteArray &eui, SDbBsParameters &out) const;
    // Kept only when no gateway was forgotten since the check was sent: an answer read before a
    // deletion must not bring the gateway back.
    void remember(const QByteArray &eui, const SDbBsParameters &params, uint64_t sentAt);
    // Deleted or changed elsewhere: checks sent before are not kept either.
    void forget(const QByteArray &eui);
    // A check answered "not found"; the checks of one gateway answer in their order.
    void drop(const QByteArray &eui);
    void clear();

private:
    // Guards both members; taken by the UDP thread and by the threads that drop gateways.
    mutable QMutex mutex;
    QHash<QByteArray, SDbBsParameters> checked;
    uint64_t forgetCount = 0;
};
