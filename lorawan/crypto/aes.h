// AES block cipher (FIPS-197) for 128-, 192- and 256-bit keys. Stateless functions over a
// caller-owned context: any thread, one context per concurrent user, no heap allocation.
#pragma once

#include <cstdint>

struct AesContext
{
    uint8_t roundKeys[240];  // up to 15 round keys of 16 bytes
    uint8_t rounds;          // 10, 12 or 14; 0 while no valid key is set
};

// Expands the key; -1 (and rounds 0) unless keyLength is 16, 24 or 32.
int aesSetKey(const uint8_t *key, uint8_t keyLength, AesContext *ctx);

// One 16-byte block; in and out may be the same array. Non-zero (all bits set), output
// untouched, when the context holds no valid key.
int aesEncryptBlock(const uint8_t in[16], uint8_t out[16], const AesContext *ctx);
int aesDecryptBlock(const uint8_t in[16], uint8_t out[16], const AesContext *ctx);
