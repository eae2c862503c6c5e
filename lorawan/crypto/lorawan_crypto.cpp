/*
 * Produces the integrity codes, session keys and payload ciphering of LoRaWAN frames from AES and
 * CMAC. Data-frame codes and the payload keystream share one counter block layout and are told
 * apart by its first byte. Each operation builds its cipher context on the stack from the key it
 * is given, so no state survives a call and no call order is needed.
 */
#include "lorawan/crypto/lorawan_crypto.h"

#include "lorawan/crypto/aes.h"
#include "lorawan/crypto/cmac.h"

#include <cstring>

namespace {

inline void putLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// B0 and A_i share this layout: tag, four zero bytes, direction, DevAddr, FCnt, 0, last byte.
inline void fillCounterBlock(uint8_t block[16], uint8_t tag, uint8_t direction,
                             uint32_t devAddress, uint32_t fcnt, uint8_t last)
{
    block[0] = tag;
    block[1] = block[2] = block[3] = block[4] = 0;
    block[5] = direction;
    putLe32(block + 6, devAddress);
    putLe32(block + 10, fcnt);
    block[14] = 0;
    block[15] = last;
}

// Tag bytes 01 02 03 04 become 0x04030201; the other twelve bytes are dropped.
inline uint32_t tagToMic(const uint8_t tag[16])
{
    return uint32_t(tag[0]) | (uint32_t(tag[1]) << 8) | (uint32_t(tag[2]) << 16)
           | (uint32_t(tag[3]) << 24);
}

}  // namespace

uint32_t computeMic(const uint8_t *message, uint8_t length, const uint8_t key[16],
                    uint32_t devAddress, uint8_t direction, uint32_t fcnt)
{
    uint8_t b0[16];
    // The message length goes into the block's last byte, which ties the code to the length as
    // well as to the direction, address and counter.
    fillCounterBlock(b0, 0x49, direction, devAddress, fcnt, length);
    CmacContext ctx;
    cmacInit(&ctx);
    cmacSetKey(&ctx, key);
    cmacUpdate(&ctx, b0, 16);
    cmacUpdate(&ctx, message, length);
    uint8_t tag[16];
    cmacFinal(tag, &ctx);
    return tagToMic(tag);
}

// There is no leading counter block here, because a joining device has no session address or frame
// counter yet.
uint32_t computeJoinMic(const uint8_t *message, uint8_t length, const uint8_t key[16])
{
    CmacContext ctx;
    cmacInit(&ctx);
    cmacSetKey(&ctx, key);
    cmacUpdate(&ctx, message, length);
    uint8_t tag[16];
    cmacFinal(tag, &ctx);
    return tagToMic(tag);
}

void computeSessionKeys(const uint8_t appKey[16], const uint8_t appNonceNetId[6],
                        uint16_t devNonce, uint8_t nwkSKey[16], uint8_t appSKey[16])
{
    AesContext aes;
    aesSetKey(appKey, 16, &aes);
    // Zero-filled, so bytes 9 to 15 are already the padding that the derivation needs.
    uint8_t block[16] = {};
    std::memcpy(block + 1, appNonceNetId, 6);
    block[7] = uint8_t(devNonce);
    block[8] = uint8_t(devNonce >> 8);
    block[0] = 0x01;
    aesEncryptBlock(block, nwkSKey, &aes);
    // Only byte 0 differs between the two encryptions; changing it is enough to give two unrelated
    // keys.
    block[0] = 0x02;
    aesEncryptBlock(block, appSKey, &aes);
}

QByteArray encryptPayload(const uint8_t *payload, int length, const uint8_t key[16],
                          uint32_t devAddress, uint8_t direction, uint32_t fcnt)
{
    if (length <= 0)
        return QByteArray();
    QByteArray out(length, Qt::Uninitialized);
    uint8_t *dst = reinterpret_cast<uint8_t *>(out.data());
    AesContext aes;
    aesSetKey(key, 16, &aes);
    uint8_t a[16];
    uint8_t s[16];
    fillCounterBlock(a, 0x01, direction, devAddress, fcnt, 0);
    // Block numbers start at 1, so 20 bytes use block 1 for the first 16 and block 2 for the last
    // 4. The number fits its single byte for payloads up to 4080 bytes.
    for (int offset = 0, i = 1; offset < length; offset += 16, ++i) {
        a[15] = uint8_t(i);
        aesEncryptBlock(a, s, &aes);
        // A short last block uses only the first n keystream bytes, so the output is as long as
        // the input and needs no padding.
        const int n = (length - offset < 16) ? length - offset : 16;
        for (int j = 0; j < n; ++j)
            dst[offset + j] = static_cast<uint8_t>(payload[offset + j] ^ s[j]);
    }
    return out;
}

QByteArray decryptPayload(const uint8_t *payload, uint16_t length, const uint8_t key[16],
                          uint32_t devAddress, uint8_t direction, uint32_t fcnt)
{
    // XOR with the same keystream undoes itself, provided key, address, direction and counter
    // match those of the sender.
    return encryptPayload(payload, length, key, devAddress, direction, fcnt);
}

QByteArray decryptBlocks(const uint8_t *data, int length, const uint8_t key[16])
{
    // Integer division drops an incomplete tail: 33 bytes give 2 blocks. Negative lengths and
    // those below 16 give an empty result.
    const int blocks = length > 0 ? length / 16 : 0;
    if (blocks == 0)
        return QByteArray();
    QByteArray out(blocks * 16, Qt::Uninitialized);
    uint8_t *dst = reinterpret_cast<uint8_t *>(out.data());
    AesContext aes;
    aesSetKey(key, 16, &aes);
    for (int b = 0; b < blocks; ++b)
        aesDecryptBlock(data + 16 * b, dst + 16 * b, &aes);
    return out;
}

void copyBytes(uint8_t *destination, const uint8_t *source, uint16_t count)
{
    for (uint16_t i = 0; i < count; ++i)
        destination[i] = source[i];
}

void copyBytesReversed(uint8_t *destination, const uint8_t *source, uint16_t count)
{
    // With a count of 8, source[0] lands in destination[7]. The ranges must not overlap, or bytes
    // would be overwritten before they are read.
    for (uint16_t i = 0; i < count; ++i)
        destination[count - 1 - i] = source[i];
}

void fillBytes(uint8_t *destination, uint8_t value, uint16_t count)
{
    // A zero count leaves the destination untouched, so the pointer may then be null.
    if (count)
        std::memset(destination, value, count);
}
