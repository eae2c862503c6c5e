/*
 * Computes a 16-byte authentication tag over a message that may arrive in pieces. The order is
 * cmacInit, cmacSetKey, the cmacUpdate calls, then cmacFinal; cmacInit also clears the key. The
 * newest bytes are held back in pending, since the last block is masked with a subkey and only
 * cmacFinal knows which block is the last.
 */
#include "lorawan/crypto/cmac.h"

#include <cstring>

namespace {

void absorb(CmacContext *ctx, const uint8_t *block)
{
    for (int i = 0; i < 16; ++i)
        ctx->x[i] ^= block[i];
    aesEncryptBlock(ctx->x, ctx->x, &ctx->aes);
}

void shiftLeftOne(const uint8_t in[16], uint8_t out[16])
{
    // Doubling in the 128-bit field: a bit lost at the top returns as 0x87 in the last byte.
    const bool carry = (in[0] & 0x80) != 0;
    for (int i = 0; i < 15; ++i)
        out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
    out[15] = static_cast<uint8_t>(in[15] << 1);
    if (carry)
        out[15] ^= 0x87;
}

}  // namespace

void cmacInit(CmacContext *ctx)
{
    std::memset(ctx, 0, sizeof(*ctx));
}

void cmacSetKey(CmacContext *ctx, const uint8_t key[16])
{
    aesSetKey(key, 16, &ctx->aes);
}

void cmacUpdate(CmacContext *ctx, const uint8_t *data, uint8_t length)
{
    if (length == 0)
        return;
    // Room is 0 when a full block is pending; the copy then adds nothing and that block is
    // absorbed.
    const uint8_t room = static_cast<uint8_t>(16 - ctx->pendingCount);
    if (length > room) {
        // The pending block is full and more follows, so it is not the last one.
        std::memcpy(ctx->pending + ctx->pendingCount, data, room);
        absorb(ctx, ctx->pending);
        ctx->pendingCount = 0;
        data += room;
        length = static_cast<uint8_t>(length - room);
        // Strictly greater, so a full final block stays pending: 32 bytes absorb one block and
        // keep 16.
        while (length > 16) {
            absorb(ctx, data);
            data += 16;
            length = static_cast<uint8_t>(length - 16);
        }
    }
    std::memcpy(ctx->pending + ctx->pendingCount, data, length);
    ctx->pendingCount = static_cast<uint8_t>(ctx->pendingCount + length);
}

void cmacSubkeys(const AesContext *aes, uint8_t k1[16], uint8_t k2[16])
{
    uint8_t l[16] = {};
    aesEncryptBlock(l, l, aes);
    shiftLeftOne(l, k1);
    shiftLeftOne(k1, k2);
}

void cmacFinal(uint8_t tag[16], CmacContext *ctx)
{
    uint8_t k1[16];
    uint8_t k2[16];
    cmacSubkeys(&ctx->aes, k1, k2);
    uint8_t last[16];
    // A full last block takes k1. A shorter or empty one is padded with 0x80 and zeros and takes
    // k2, so padded and unpadded messages cannot be confused.
    if (ctx->pendingCount == 16) {
        for (int i = 0; i < 16; ++i)
            last[i] = static_cast<uint8_t>(ctx->pending[i] ^ k1[i]);
    } else {
        std::memcpy(last, ctx->pending, ctx->pendingCount);
        last[ctx->pendingCount] = 0x80;
        std::memset(last + ctx->pendingCount + 1, 0, 15 - ctx->pendingCount);
        for (int i = 0; i < 16; ++i)
            last[i] ^= k2[i];
    }
    absorb(ctx, last);
    std::memcpy(tag, ctx->x, 16);
}
