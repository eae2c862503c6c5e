/*
 * Cuts a queued row of MAC commands into single commands by walking it from its first byte: each
 * identifier gives the length of its command, and with it the place of the next identifier.
 * splitQueuedMacRow() notes in the result why bytes were left out, and sendable() joins the kept
 * commands into one byte string.
 */
#include "common/queued_mac_commands.h"

namespace LR {

namespace {

constexpr uint8_t deviceTimeAnsCid = 13;
constexpr int deviceTimeAnsLength = 6;
constexpr uint8_t firstProprietaryCid = 0x80;

// Length (with the CID) and name of a command a server sends; false for any other identifier.
bool serverCommand(uint8_t cid, int &length, ELRPacketType &name)
{
    switch (cid) {
    case 2: length = 3; name = LRPacketType_MAC_LINKCHECK_ANS; return true;
    case 3: length = 5; name = LRPacketType_MAC_LINKADR_REQ; return true;
    case 4: length = 2; name = LRPacketType_MAC_DUTYCYCLE_REQ; return true;
    case 5: length = 5; name = LRPacketType_MAC_RXPARAMSETUP_REQ; return true;
    case 6: length = 1; name = LRPacketType_MAC_DEVSTATUS_REQ; return true;
    case 7: length = 6; name = LRPacketType_MAC_NEWCHAN_REQ; return true;
    case 8: length = 2; name = LRPacketType_MAC_RXTIMING_REQ; return true;
    case 9: length = 2; name = LRPacketType_MAC_TXPARAM_REQ; return true;
    case 10: length = 5; name = LRPacketType_MAC_DLCHAN_REQ; return true;
    default: return false;
    }
}

}  // namespace

QByteArray SQueuedMacRow::sendable() const
{
    QByteArray out;
    for (const SCommand &c : commands)
        out.append(c.bytes);
    return out;
}

SQueuedMacRow splitQueuedMacRow(const QByteArray &row)
{
    SQueuedMacRow out;
    // Refused before any parsing, so commands stays empty and sendable() returns no bytes.
    if (row.size() > QUEUED_MAC_ROOM) {
        out.tooLong = true;
        return out;
    }
    qsizetype pos = 0;
    while (pos < row.size()) {
        // With the bytes 6, 4, 7 the 6 is a whole command, and the 4 starts one of 2 bytes that
        // ends the row.
        const uint8_t cid = static_cast<uint8_t>(row.at(pos));
        int length = 0;
        ELRPacketType name = LRPacketType_MAC_PROPRIETARY;
        if (serverCommand(cid, length, name)) {
            // Tested before the copy, because mid() would simply return the shorter rest.
            if (row.size() - pos < length) {
                out.cutShort = true;
                break;
            }
            out.commands.append({name, row.mid(pos, length)});
            pos += length;
        } else if (cid == deviceTimeAnsCid) {
            ++out.deviceTimeAnswers;
            // May lead past the end when the answer itself lacks bytes: the loop then ends with
            // cutShort still false, and whole() is false through the count.
            pos += deviceTimeAnsLength;
        } else if (cid >= firstProprietaryCid) {
            out.commands.append({LRPacketType_MAC_PROPRIETARY, row.mid(pos)});
            break;
        } else {
            // The length of an unknown command is unknown: nothing behind it can be read.
            out.invalid = true;
            break;
        }
    }
    return out;
}

}  // namespace LR
