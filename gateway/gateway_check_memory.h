// The UDP server's memory of each registered gateway's last successful check (request 31), so
// that its datagrams are acknowledged as soon as they are parsed, and a short one of gateways a
// check has just found unknown, so that their repeats are refused without the database.
// Process-wide: the UDP thread fills it with every registered gateway before its socket opens,
// reads and refreshes it; the user API's thread forgets the gateways it deleted and marks those it
// registered or changed to be read again.
#pragma once

#include "common/settings_table.h"
#include "db/requests/network/network_records.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <cstdint>
#include <deque>
#include <utility>

class CGatewayCheckMemory
{
public:
    static CGatewayCheckMemory &instance();

    // The stamp a check carries from its sending to its answer.
    uint64_t stamp() const;
    // Rereading: registered or changed through the user API and not read since; `out` holds its
    // last check when there is one (id 0 otherwise).
    enum ERecall { NotRemembered, Remembered, Rereading };
    ERecall recall(const QByteArray &eui, SDbBsParameters &out) const;
    // Kept only when the gateway was not forgotten or marked to be read again since the check was
    // sent: an answer read before a deletion must not bring the gateway back.
    void remember(const QByteArray &eui, const SDbBsParameters &params, uint64_t sentAt);
    // Most gateways remembered as unknown; the oldest go first.
    static constexpr int unknownCapacity = 4096;
    // How long a gateway found unknown is refused without a check (set before the first datagram).
    void setUnknownKeepMs(qint64 ms);
    // Found unknown by a check sent at `sentAt` (kept only when the gateway was not touched since).
    void rememberUnknown(const QByteArray &eui, qint64 nowMs, uint64_t sentAt);
    bool recallUnknown(const QByteArray &eui, qint64 nowMs);
    // Deleted elsewhere: checks sent before are not kept either.
    void forget(const QByteArray &eui);
    // Registered or changed elsewhere: what is remembered stays, to be read again; checks sent
    // before are not kept. True when the gateway was remembered.
    bool reread(const QByteArray &eui);
    // A check sent at `sentAt` answered "not found"; the checks of one gateway answer in their
    // order.
    void drop(const QByteArray &eui, uint64_t sentAt);
    // Gateways remembered as registered.
    int registeredCount() const;
    // Every gateway remembered as registered, and the count of changes to them so far (`changes`).
    QList<SDbBsParameters> registered(uint64_t &changesNow) const;
    uint64_t changeCount() const;
    void clear();

private:
    void trimUnknown(qint64 nowMs);
    // Forgotten, marked or cleared after a check sent at `sentAt`.
    bool touchedSince(const QByteArray &eui, uint64_t sentAt) const;
    void touch(const QByteArray &eui);

    // Guards every member; taken by the UDP thread and by the threads that drop gateways.
    mutable QMutex mutex;
    QHash<QByteArray, SDbBsParameters> checked;
    QSet<QByteArray> rereading;
    uint64_t forgetCount = 0;
    // When each gateway was last forgotten or marked, and the memory last cleared (forgetCount).
    QHash<QByteArray, uint64_t> touchedAt;
    uint64_t clearedAt = 0;
    uint64_t changes = 0;  // the registered gateways remembered changed (kept on disk by their user)
    // When each gateway was last found unknown, and the same in that order (an EUI found again is
    // in it twice: only its newest entry counts).
    QHash<QByteArray, qint64> unknownAt;
    std::deque<std::pair<QByteArray, qint64>> unknownOrder;
    qint64 unknownKeepMs = SETTINGS::LORA_UNKNOWN_GATEWAY_MEMORY_MS.number;
};
