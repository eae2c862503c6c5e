// AES-CMAC (RFC 4493) with AES-128. Caller-owned context, any thread, no heap allocation.
#pragma once

#include "lorawan/crypto/aes.h"

#include <cstdint>

struct CmacContext
{
    AesContext aes;
    uint8_t x[16];        // chaining value
    uint8_t pending[16];  // last bytes of the message, not yet absorbed
    uint8_t pendingCount; // 0 to 16
};

void cmacInit(CmacContext *ctx);
void cmacSetKey(CmacContext *ctx, const uint8_t key[16]);
void cmacUpdate(CmacContext *ctx, const uint8_t *data, uint8_t length);
void cmacFinal(uint8_t tag[16], CmacContext *ctx);

// The two subkeys that the last block is masked with (RFC 4493, 2.3).
void cmacSubkeys(const AesContext *aes, uint8_t k1[16], uint8_t k2[16]);
