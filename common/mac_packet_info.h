// The MAC command bytes of one frame (at most 15, the largest FOpts field). Plain value, any thread.
#pragma once

#include <QByteArray>
#include <QMetaType>

#include <cstdint>

namespace DB {

struct SDbMacPacketInfo
{
    static constexpr int capacity = 15;

    bool hasData = false;
    uint8_t data[capacity] = {};
    uint8_t size = 0;

    // Appends what still fits; the rest is dropped.
    void append(const QByteArray &bytes);
    QByteArray toByteArray() const
    {
        return QByteArray(reinterpret_cast<const char *>(data), hasData ? size : 0);
    }
};

}  // namespace DB

Q_DECLARE_METATYPE(DB::SDbMacPacketInfo)
