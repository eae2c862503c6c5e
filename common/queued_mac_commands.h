// MAC commands queued for a device (downlink queue rows on port 0): which of them a server may
// send, and how one row splits into the commands that go into a downlink's FOpts. Stateless;
// any thread.
#pragma once

#include "common/radio_vocabulary.h"

#include <QByteArray>
#include <QList>

namespace LR {

// The most queued MAC bytes one downlink carries: a longer row never goes out.
constexpr int QUEUED_MAC_ROOM = 12;

// One queued row, split.
struct SQueuedMacRow
{
    struct SCommand
    {
        ELRPacketType name;
        QByteArray bytes;  // with the CID
    };
    QList<SCommand> commands;   // what goes out, in row order; a proprietary command takes the rest
    int deviceTimeAnswers = 0;  // DeviceTimeAns left out: one is only ever built as an answer
    bool invalid = false;       // an identifier no server sends: it and the bytes behind it stay out
    bool tooLong = false;       // longer than QUEUED_MAC_ROOM: nothing of it goes out
    bool cutShort = false;      // the last command lacks bytes: a device would read a malformed one

    QByteArray sendable() const;
    // Every byte of the row goes out.
    bool whole() const { return !tooLong && !invalid && !cutShort && deviceTimeAnswers == 0; }
};

SQueuedMacRow splitQueuedMacRow(const QByteArray &row);

}  // namespace LR
