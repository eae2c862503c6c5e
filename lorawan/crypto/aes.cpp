/*
 * Expands AES keys and ciphers single 16-byte blocks with lookup tables computed at compile time.
 * aesSetKey has to fill the context first; the block functions check its round count and then walk
 * the round keys, forwards to encrypt and backwards to decrypt. Encryption works on four
 * big-endian column words through one combined table, decryption on single bytes through the
 * inverse S-box and the multiplication tables.
 */
#include "lorawan/crypto/aes.h"

#include <cstring>

namespace {

// Doubles a byte in the AES field: a bit shifted out at the top is folded back in with 0x1B. 0x57
// gives 0xAE, and 0xAE gives 0x5C ^ 0x1B = 0x47.
constexpr uint8_t xtime(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

// Shift and add: r collects a doubled copy of a for each set bit of b. With b = 9 the result is a
// ^ 8a.
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int s)
{
    return static_cast<uint8_t>((x << s) | (x >> (8 - s)));
}

// The tables are derived at compile time from the field arithmetic, so no hand-typed constant
// can be wrong; the published vectors in the tests pin the result.
struct Tables
{
    uint8_t sbox[256] = {};
    uint8_t invSbox[256] = {};
    uint32_t te[256] = {};  // column (2S, S, S, 3S) packed big-endian
    uint8_t mul9[256] = {};
    uint8_t mul11[256] = {};
    uint8_t mul13[256] = {};
    uint8_t mul14[256] = {};

    constexpr Tables()
    {
        // Inverses through powers of the generator 3: a few thousand steps, inside every
        // compiler's constant-evaluation limit (a search over all products is not).
        uint8_t power[255] = {};
        uint8_t logarithm[256] = {};
        uint8_t p = 1;
        // p ^ xtime(p) is p times 3, so p runs 1, 3, 5, 15 and so on. The 255 powers meet each
        // non-zero byte exactly once, which fills the logarithm table except for entry 0.
        for (int i = 0; i < 255; ++i) {
            power[i] = p;
            logarithm[p] = static_cast<uint8_t>(i);
            p = static_cast<uint8_t>(p ^ xtime(p));
        }
        for (int x = 0; x < 256; ++x) {
            // The logarithm of an inverse is 255 minus the logarithm. The modulo is needed for x =
            // 1, whose logarithm 0 would otherwise index power[255], past the end. Zero has no
            // inverse and maps to 0.
            const uint8_t inv = x == 0 ? 0 : power[(255 - logarithm[x]) % 255];
            const uint8_t s = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2)
                                                   ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
            sbox[x] = s;
            invSbox[s] = static_cast<uint8_t>(x);
            const uint8_t s2 = xtime(s);
            const uint8_t s3 = static_cast<uint8_t>(s2 ^ s);
            te[x] = (uint32_t(s2) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | s3;
            mul9[x] = gmul(static_cast<uint8_t>(x), 9);
            mul11[x] = gmul(static_cast<uint8_t>(x), 11);
            mul13[x] = gmul(static_cast<uint8_t>(x), 13);
            mul14[x] = gmul(static_cast<uint8_t>(x), 14);
        }
    }
};

constexpr Tables T{};
static_assert(T.sbox[0x00] == 0x63 && T.sbox[0x53] == 0xED && T.invSbox[0x16] == 0xFF, "S-box");

// Moves a table column down by one row, so the single table te serves all four rows.
inline uint32_t ror8(uint32_t x)
{
    return (x >> 8) | (x << 24);
}

inline uint32_t load32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void store32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Besides null and unset contexts this bounds the key walk: 14 rounds read 15 * 16 = 240 bytes,
// the whole roundKeys array.
inline bool validRounds(const AesContext *ctx)
{
    return ctx && (ctx->rounds == 10 || ctx->rounds == 12 || ctx->rounds == 14);
}

}  // namespace

int aesSetKey(const uint8_t *key, uint8_t keyLength, AesContext *ctx)
{
    if (!ctx)
        return -1;
    if (!key || (keyLength != 16 && keyLength != 24 && keyLength != 32)) {
        // Without this a context that held an earlier key would go on ciphering with it.
        ctx->rounds = 0;
        return -1;
    }
    const int nk = keyLength / 4;
    // A 16-byte key gives nk 4, 10 rounds and 176 bytes of round keys; a 32-byte key gives nk 8,
    // 14 rounds and 240 bytes.
    const int rounds = nk + 6;
    const int totalBytes = 16 * (rounds + 1);
    uint8_t *w = ctx->roundKeys;
    std::memcpy(w, key, keyLength);
    uint8_t rcon = 0x01;
    for (int i = keyLength; i < totalBytes; i += 4) {
        uint8_t t[4] = {w[i - 4], w[i - 3], w[i - 2], w[i - 1]};
        const int word = i / 4;
        if (word % nk == 0) {
            // Saved because t[0] is overwritten before t[3] needs its old value.
            const uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(T.sbox[t[1]] ^ rcon);
            t[1] = T.sbox[t[2]];
            t[2] = T.sbox[t[3]];
            t[3] = T.sbox[first];
            rcon = xtime(rcon);
        } else if (nk > 6 && word % nk == 4) {
            // Reached only with 32-byte keys, which take an extra substitution halfway between two
            // rotated words.
            for (uint8_t &b : t)
                b = T.sbox[b];
        }
        for (int j = 0; j < 4; ++j)
            w[i + j] = static_cast<uint8_t>(w[i - keyLength + j] ^ t[j]);
    }
    ctx->rounds = static_cast<uint8_t>(rounds);
    return 0;
}

int aesEncryptBlock(const uint8_t in[16], uint8_t out[16], const AesContext *ctx)
{
    if (!validRounds(ctx))
        return -1;
    const uint8_t *rk = ctx->roundKeys;
    uint32_t s0 = load32(in) ^ load32(rk);
    uint32_t s1 = load32(in + 4) ^ load32(rk + 4);
    uint32_t s2 = load32(in + 8) ^ load32(rk + 8);
    uint32_t s3 = load32(in + 12) ^ load32(rk + 12);

    // SubBytes, ShiftRows and MixColumns of one output column through one table and rotations.
    auto column = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        // Each argument supplies one row, a the top byte and d the lowest. The calls pass the
        // state words rotated by one each time, and that is what performs ShiftRows.
        return T.te[a >> 24] ^ ror8(T.te[(b >> 16) & 0xFF]) ^ ror8(ror8(T.te[(c >> 8) & 0xFF]))
               ^ ror8(ror8(ror8(T.te[d & 0xFF])));
    };
    // Runs one round fewer than the count, because the final round has no MixColumns and uses the
    // plain S-box instead.
    for (int r = 1; r < ctx->rounds; ++r) {
        rk += 16;
        const uint32_t t0 = column(s0, s1, s2, s3) ^ load32(rk);
        const uint32_t t1 = column(s1, s2, s3, s0) ^ load32(rk + 4);
        const uint32_t t2 = column(s2, s3, s0, s1) ^ load32(rk + 8);
        const uint32_t t3 = column(s3, s0, s1, s2) ^ load32(rk + 12);
        // Each new column depends on all four old ones, so the state is replaced only after all
        // four are computed.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 16;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t(T.sbox[a >> 24]) << 24) | (uint32_t(T.sbox[(b >> 16) & 0xFF]) << 16)
               | (uint32_t(T.sbox[(c >> 8) & 0xFF]) << 8) | T.sbox[d & 0xFF];
    };
    const uint32_t o0 = last(s0, s1, s2, s3) ^ load32(rk);
    const uint32_t o1 = last(s1, s2, s3, s0) ^ load32(rk + 4);
    const uint32_t o2 = last(s2, s3, s0, s1) ^ load32(rk + 8);
    const uint32_t o3 = last(s3, s0, s1, s2) ^ load32(rk + 12);
    // The input was fully read into the state words at the start, so writing here is correct even
    // when in and out are the same array.
    store32(out, o0);
    store32(out + 4, o1);
    store32(out + 8, o2);
    store32(out + 12, o3);
    return 0;
}

int aesDecryptBlock(const uint8_t in[16], uint8_t out[16], const AesContext *ctx)
{
    if (!validRounds(ctx))
        return -1;
    uint8_t s[16];
    // Decryption starts at the last round key and steps back to the first.
    const uint8_t *rk = ctx->roundKeys + 16 * ctx->rounds;
    for (int i = 0; i < 16; ++i)
        s[i] = static_cast<uint8_t>(in[i] ^ rk[i]);

    for (int r = ctx->rounds - 1; r >= 0; --r) {
        // InvShiftRows and InvSubBytes together (state is column-major: s[4c + row]).
        uint8_t t[16];
        // A byte in row n moves n columns to the right, wrapping around: row 1 of column 3 lands
        // in column (3 + 1) & 3 = 0.
        for (int c = 0; c < 4; ++c)
            for (int row = 0; row < 4; ++row)
                t[4 * ((c + row) & 3) + row] = T.invSbox[s[4 * c + row]];
        rk = ctx->roundKeys + 16 * r;
        for (int i = 0; i < 16; ++i)
            t[i] ^= rk[i];
        // The step with round key 0 undoes the initial key addition, which had no MixColumns to
        // invert.
        if (r == 0) {
            std::memcpy(s, t, 16);
            break;
        }
        for (int c = 0; c < 4; ++c) {
            const uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
            s[4 * c] = T.mul14[a0] ^ T.mul11[a1] ^ T.mul13[a2] ^ T.mul9[a3];
            s[4 * c + 1] = T.mul9[a0] ^ T.mul14[a1] ^ T.mul11[a2] ^ T.mul13[a3];
            s[4 * c + 2] = T.mul13[a0] ^ T.mul9[a1] ^ T.mul14[a2] ^ T.mul11[a3];
            s[4 * c + 3] = T.mul11[a0] ^ T.mul13[a1] ^ T.mul9[a2] ^ T.mul14[a3];
        }
    }
    std::memcpy(out, s, 16);
    return 0;
}
