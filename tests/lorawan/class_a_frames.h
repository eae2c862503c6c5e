// LoRaWAN frames of the class A road tests, built with OpenSSL (openssl_reference), never with
// the server's own code: uplinks, join requests, and the checks of the server's downlinks.
#pragma once

#include "openssl_reference.h"

#include <QByteArray>
#include <QJsonObject>

#include <cstdint>

namespace ZTEST {

// The nwk key goes into the MIC of each data frame and encrypts port 0 payloads; app encrypts the
// payloads of the other ports.
struct SKeys
{
    QByteArray nwk;
    QByteArray app;
};

// A data uplink; mhdr 0x40 unconfirmed, 0x80 confirmed. fcnt is the 32-bit counter of the MIC.
inline QByteArray dataUplink(uint8_t mhdr, uint32_t devAddr, uint8_t fCtrl, uint32_t fcnt, int port,
                             const QByteArray &payload, const SKeys &keys, const QByteArray &fOpts = QByteArray())
{
    QByteArray f;
    f.append(char(mhdr));
    // Least significant byte first: 0x26B00001 goes out as 01 00 B0 26.
    for (int i = 0; i < 4; ++i)
        f.append(char((devAddr >> (8 * i)) & 0xFF));
    // The low four bits come from the size of fOpts, whatever the caller put there, so fOpts must
    // stay within 15 bytes: 16 would be announced as 0.
    f.append(char((fCtrl & 0xF0) | (fOpts.size() & 0x0F)));
    // Only the low 16 bits travel; the payload encryption and the MIC below take the whole
    // counter, so 0x10002 is sent as 02 00.
    f.append(char(fcnt & 0xFF));
    f.append(char((fcnt >> 8) & 0xFF));
    f.append(fOpts);
    // A negative port leaves out the port byte and the payload with it.
    if (port >= 0) {
        f.append(char(port));
        f.append(Ref::payload(port == 0 ? keys.nwk : keys.app, payload, devAddr, 0, fcnt));
    }
    // Taken last, over the payload as encrypted. The 0 is the uplink direction; readDownlink
    // passes 1.
    const uint32_t mic = Ref::mic(keys.nwk, f, devAddr, 0, fcnt);
    for (int i = 0; i < 4; ++i)
        f.append(char((mic >> (8 * i)) & 0xFF));
    return f;
}

// Both EUIs must hold 8 bytes; they are reversed here for the air.
inline QByteArray joinRequest(const QByteArray &appEuiMsbFirst, const QByteArray &devEuiMsbFirst, uint16_t devNonce,
                              const QByteArray &appKey)
{
    QByteArray f(1, char(0x00));
    for (int i = 7; i >= 0; --i)
        f.append(appEuiMsbFirst.at(i));
    for (int i = 7; i >= 0; --i)
        f.append(devEuiMsbFirst.at(i));
    f.append(char(devNonce & 0xFF));
    f.append(char(devNonce >> 8));
    const uint32_t mic = Ref::joinMic(appKey, f);
    for (int i = 0; i < 4; ++i)
        f.append(char((mic >> (8 * i)) & 0xFF));
    return f;
}

// A downlink data frame as the device sees it.
struct SDownlink
{
    bool micOk = false;
    uint8_t mhdr = 0;
    uint32_t devAddr = 0;
    uint8_t fCtrl = 0;
    uint16_t fCnt = 0;
    QByteArray fOpts;
    int port = -1;
    QByteArray payload;  // decrypted
};

// The frame shows only 16 counter bits, so the caller supplies the full value. With a wrong one
// the header fields still read correctly, but micOk and payload do not: a first call with 0 can
// fetch fCnt for a second.
inline SDownlink readDownlink(const QByteArray &phy, const SKeys &keys, uint32_t fcnt32)
{
    SDownlink d;
    // The shortest frame: MHDR 1, address 4, FCtrl 1, FCnt 2 and MIC 4.
    if (phy.size() < 12)
        return d;
    const auto *b = reinterpret_cast<const uint8_t *>(phy.constData());
    d.mhdr = b[0];
    d.devAddr = uint32_t(b[1]) | (uint32_t(b[2]) << 8) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 24);
    d.fCtrl = b[5];
    d.fCnt = uint16_t(b[6] | (b[7] << 8));
    const int optsLen = d.fCtrl & 0x0F;
    d.fOpts = phy.mid(8, optsLen);
    const int body = 8 + optsLen;
    const QByteArray message = phy.left(phy.size() - 4);
    const uint32_t mic = uint32_t(b[phy.size() - 4]) | (uint32_t(b[phy.size() - 3]) << 8) |
                         (uint32_t(b[phy.size() - 2]) << 16) | (uint32_t(b[phy.size() - 1]) << 24);
    d.micOk = Ref::mic(keys.nwk, message, d.devAddr, 1, fcnt32) == mic;
    // With 3 option bytes body is 11; a message that ends there has no port, and port stays -1.
    if (message.size() > body) {
        d.port = b[body];
        d.payload = Ref::payload(d.port == 0 ? keys.nwk : keys.app, message.mid(body + 1), d.devAddr, 1, fcnt32);
    }
    return d;
}

// A join accept as the device decrypts it (AES encryption of the received blocks).
struct SJoinAccept
{
    bool micOk = false;
    QByteArray plain;  // MHDR .. MIC
    uint32_t devAddr = 0;
    SKeys keys;
};

inline SJoinAccept readJoinAccept(const QByteArray &phy, const QByteArray &appKey, uint16_t devNonce)
{
    SJoinAccept a;
    // MHDR plus one or two whole 16-byte AES blocks.
    if (phy.size() != 17 && phy.size() != 33)
        return a;
    a.plain = phy.left(1) + Ref::aesEcbEncrypt(appKey, phy.mid(1));
    const auto *b = reinterpret_cast<const uint8_t *>(a.plain.constData());
    const int n = a.plain.size();
    const uint32_t mic = uint32_t(b[n - 4]) | (uint32_t(b[n - 3]) << 8) | (uint32_t(b[n - 2]) << 16) |
                         (uint32_t(b[n - 1]) << 24);
    a.micOk = Ref::joinMic(appKey, a.plain.left(n - 4)) == mic;
    a.devAddr = uint32_t(b[7]) | (uint32_t(b[8]) << 8) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 24);
    // Bytes 1 to 6 are the AppNonce and NetID. Keys are derived even when the MIC fails, so check
    // micOk before using them.
    Ref::sessionKeys(appKey, a.plain.mid(1, 6), devNonce, a.keys.nwk, a.keys.app);
    return a;
}

}  // namespace ZTEST
