// The UDP server's memory of each registered gateway's last successful check (request 31), so
// that its datagrams are acknowledged as soon as they are parsed, and a short one of gateways a
// check has just found unknown, so that their repeats are refused without the database.
// Process-wide: the UDP thread reads and refreshes it; the user API's thread forgets gateways it
// registered, deleted or changed.
#pragma once

#include "db/requests/network/network_records.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>

#include <cstdint>
#include <deque>
#include <utility>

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
    // Most gateways remembered as unknown; the oldest go first.
    static constexpr int unknownCapacity = 4096;
    // How long a gateway found unknown is refused without a check (set before the first datagram).
    void setUnknownKeepMs(qint64 ms);
    // Found unknown by a check sent at `sentAt` (kept only when nothing was forgotten since).
    void rememberUnknown(const QByteArray &eui, qint64 nowMs, uint64_t sentAt);
    bool recallUnknown(const QByteArray &eui, qint64 nowMs);
    // Registered, deleted or changed elsewhere: checks sent before are not kept either.
    void forget(const QByteArray &eui);
    // A check answered "not found"; the checks of one gateway answer in their order.
    void drop(const QByteArray &eui);
    void clear();

private:
    void trimUnknown(qint64 nowMs);

    // Guards every member; taken by the UDP thread and by the threads that drop gateways.
    mutable QMutex mutex;
    QHash<QByteArray, SDbBsParameters> checked;
    uint64_t forgetCount = 0;
    // When each gateway was last found unknown, and the same in that order (an EUI found again is
    // in it twice: only its newest entry counts).
    QHash<QByteArray, qint64> unknownAt;
    std::deque<std::pair<QByteArray, qint64>> unknownOrder;
    qint64 unknownKeepMs = 5000;
};
