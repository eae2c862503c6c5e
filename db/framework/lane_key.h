// The key of a request lane (a device, a device address, a gateway, an address block); any thread.
#pragma once

#include <QHashFunctions>
#include <QtGlobal>

// What orders requests: those sharing a key never run at once nor out of order.
struct SDbLaneKey
{
    // AddressBlock: the allocations of one network's address block, one at a time.
    enum EKind : quint32 { Device = 1, DeviceAddress = 2, Gateway = 3, AddressBlock = 4 };
    quint32 kind = 0;
    quint64 value = 0;
    bool operator==(const SDbLaneKey &o) const { return kind == o.kind && value == o.value; }
};
inline size_t qHash(const SDbLaneKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.kind, key.value);
}
