/*
 * Gathers MAC command bytes in a fixed 15-byte buffer over several appends, keeping the earliest
 * bytes.
 */
#include "common/mac_packet_info.h"

#include "common/logging.h"

#include <algorithm>
#include <cstring>

namespace DB {

void SDbMacPacketInfo::append(const QByteArray &bytes)
{
    if (!hasData) {
        if (bytes.isEmpty())
            return;
        hasData = true;
        size = static_cast<uint8_t>(std::min<qsizetype>(bytes.size(), capacity));
        std::memcpy(data, bytes.constData(), size);
        return;
    }
    // With 12 bytes stored, room is 3, so a 5-byte append keeps its first 3 silently; only an
    // already full buffer warns.
    const int room = capacity - size;
    if (room <= 0) {
        LOG_DEBUG_WARN(QStringLiteral("[SDbMacPacketInfo] MAC data is full! Skip appending!"));
        return;
    }
    const int n = static_cast<int>(std::min<qsizetype>(bytes.size(), room));
    std::memcpy(data + size, bytes.constData(), static_cast<size_t>(n));
    size = static_cast<uint8_t>(size + n);
}

}  // namespace DB
