// The answers of the radio side's two per-frame lookups, built from what was read of a device: the
// devices row (request 18, validateDevice) and the rows of its downlink queue (request 15,
// getDeviceDataForTx). The handlers build them from the database, CDeviceCopies from its copy of
// the last read; both the same way. Pure functions, any thread.
#pragma once

#include "common/receive_windows.h"
#include "common/session_records.h"
#include "db/framework/db_request.h"
#include "db/requests/network/network_records.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

namespace DB {

struct SWaitingDeviceValues;

// The columns request 18 reads of a devices row, as read (before the writes waiting in memory).
struct SDeviceSessionRow
{
    QByteArray devEui;  // 8 bytes
    uint32_t abpAddress = 0;
    QByteArray abpAppsKey;
    QByteArray abpNwksKey;
    uint32_t otaaAddress = 0;
    QByteArray otaaAppsKey;
    QByteArray otaaNwksKey;
    int32_t devClass = 0;
    int32_t rxWindow = 0;
    uint32_t fcntUp = 0;
    uint32_t fcntDown = 0;
    LR::SReceiveWindows windows;
    uint32_t reactionTime = 0;
    bool useDownlinkQueueClassC = false;
    int32_t adrThresCounter = 0;
    bool serverAdrEnable = false;
    uint32_t preferDr = 0;
    uint32_t preferPower = 0;
    uint16_t channelMask = 0;
    uint32_t lastPower = 255;
    QString appEui;  // as stored (upper-cased in the answer)
    std::array<int32_t, 5> freqs = {};  // channels 4 to 8
};

// Why a row found for an address gives no session.
enum class ESessionFault { None, InvalidOtaaKeys, InvalidAbpKeys, AddressNotInRow };

// The answer to a lookup of `lookup`'s address that found `row`, with the device's writes that wait
// (`waiting`, oldest first) applied; `response.found` when it holds a session.
ESessionFault sessionAnswer(const SDeviceSessionRow &row, const SDbDevValidRequest &lookup,
                            const QList<DB_UNI::SDbRequstParams> &waiting, SDbDevValidResponse &response);

// The line a fault gives (the address as the handler names it).
QString sessionFaultText(ESessionFault fault, uint32_t address);

// What request 15 read of a device's queue: the oldest data row, and the oldest MAC rows (at most
// macRowsRead; none read when the answer wanted no MAC room), those that waiting writes remove
// skipped.
struct SQueueRows
{
    static constexpr int macRowsRead = 10;
    bool hasData = false;
    qint64 timeRx = 0;
    QByteArray data;
    uint8_t port = 0;
    int32_t ack = 0;
    QString forceGwId;
    bool macRead = false;
    QList<SDbQueuedMacCommand> macRows;
};

// The rows that the writes waiting (see applyWaitingWrites) take out of the queue go.
void dropRemovedRows(SQueueRows &rows, const SWaitingDeviceValues &waiting);

// The answer of request 15 for `devEui` from its rows: the data row, and the MAC rows packed into
// at most `maxSize` bytes (none for 0 or less).
SDbDataForTransmit queueAnswer(const QString &devEui, int maxSize, const SQueueRows &rows);

}  // namespace DB
