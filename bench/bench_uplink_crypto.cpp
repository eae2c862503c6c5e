// Uplink security cost on one core: MIC check plus FRMPayload decryption of a 20-byte data
// frame, with the server's own AES/CMAC and, in the same run, with OpenSSL.
#include "lorawan/crypto/lorawan_crypto.h"

#include <QByteArray>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// MHDR, DevAddr, FCtrl, FCnt, FPort, 7 payload bytes, MIC: 20 bytes.
constexpr int frameSize = 20;
// Both offsets follow from the layout: 1 + 4 + 1 + 2 bytes put FPort at 8 and the payload at 9,
// and 7 payload bytes end at 16. As the MIC comes last, micOffset is also the length of the
// message it covers.
constexpr int micOffset = 16;
constexpr int payloadOffset = 9;
constexpr int payloadSize = 7;
constexpr uint32_t devAddress = 0x49BE7DF1;
constexpr uint32_t fcnt = 2;
const uint8_t nwkSKey[16] = {0x44, 0x02, 0x42, 0x41, 0xED, 0x4C, 0xE9, 0xA6,
                             0x8C, 0x6A, 0x8B, 0xC0, 0x55, 0x23, 0x3F, 0xD3};
const uint8_t appSKey[16] = {0xEC, 0x92, 0x58, 0x02, 0xAE, 0x43, 0x0C, 0xA7,
                             0x7F, 0xD3, 0xDD, 0x73, 0xCB, 0x2C, 0xC5, 0x88};

// The header repeats devAddress and fcnt in little-endian order (F1 7D BE 49, then 02 00), so a
// change to either constant must be made here too. The payload is plain text and the MIC zero
// until main() fills them in.
uint8_t frame[frameSize] = {0x40, 0xF1, 0x7D, 0xBE, 0x49, 0x00, 0x02, 0x00, 0x01,
                            't',  'e',  'm',  'p',  '=',  '2',  '1'};

// Builds both the CMAC prefix B0 and the keystream block A1, which share this layout. Byte 5, the
// direction, stays 0 for uplink; `last` is the message length in B0 and the block number in A1.
void counterBlock(uint8_t b[16], uint8_t first, uint8_t last)
{
    std::memset(b, 0, 16);
    b[0] = first;
    for (int i = 0; i < 4; ++i) {
        b[6 + i] = uint8_t(devAddress >> (8 * i));
        b[10 + i] = uint8_t(fcnt >> (8 * i));
    }
    b[15] = last;
}

// Each byte is widened before its shift, as a promoted int would overflow for a top byte of 0x80
// or more shifted by 24.
uint32_t readLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The server's path: computeMic then decryptPayload, keys expanded per frame as in the handler.
bool ownFrame(QByteArray &plain)
{
    const uint32_t mic = computeMic(frame, micOffset, nwkSKey, devAddress, 0, fcnt);
    if (mic != readLe32(frame + micOffset))
        return false;
    plain = decryptPayload(frame + payloadOffset, payloadSize, appSKey, devAddress, 0, fcnt);
    return true;
}

// Owns its OpenSSL handles, and params points into cipherName of the same object, so an instance
// must not be copied. The members initialise in declaration order: mac has to precede macCtx.
struct OpenSsl
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *macCtx = EVP_MAC_CTX_new(mac);
    EVP_CIPHER_CTX *aesCtx = EVP_CIPHER_CTX_new();
    bool keyed = false;
    char cipherName[12] = "AES-128-CBC";
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
                            OSSL_PARAM_construct_end()};

    ~OpenSsl()
    {
        EVP_CIPHER_CTX_free(aesCtx);
        EVP_MAC_CTX_free(macCtx);
        EVP_MAC_free(mac);
    }

    // The same work: both keys set per frame (contexts reused), CMAC over B0 | frame, one
    // keystream block, XOR into a fresh QByteArray.
    bool frameWork(QByteArray &plain) { return work(plain, true); }
    // Keys set once and kept in the contexts (one device only): OpenSSL's best case.
    bool preKeyedWork(QByteArray &plain) { return work(plain, false); }

    bool work(QByteArray &plain, bool setKeys)
    {
        uint8_t b0[16];
        counterBlock(b0, 0x49, micOffset);
        // A null key restarts the CMAC with the key the context already holds, so the first call
        // has to set it whatever setKeys says.
        if (setKeys || !keyed)
            EVP_MAC_init(macCtx, nwkSKey, 16, params);
        else
            EVP_MAC_init(macCtx, nullptr, 0, nullptr);
        EVP_MAC_update(macCtx, b0, 16);
        EVP_MAC_update(macCtx, frame, micOffset);
        uint8_t tag[16];
        size_t tagLen = 0;
        EVP_MAC_final(macCtx, tag, &tagLen, sizeof tag);
        // The CMAC is 16 bytes long, but the frame carries only its first four.
        if (readLe32(tag) != readLe32(frame + micOffset))
            return false;
        if (setKeys || !keyed) {
            EVP_EncryptInit_ex(aesCtx, EVP_aes_128_ecb(), nullptr, appSKey, nullptr);
            EVP_CIPHER_CTX_set_padding(aesCtx, 0);
            keyed = true;
        }
        uint8_t a1[16];
        uint8_t s1[16];
        // Keystream blocks count from 1, and one 16-byte block covers the 7 payload bytes; a
        // payload over 16 bytes would need more blocks.
        counterBlock(a1, 0x01, 1);
        int outLen = 0;
        EVP_EncryptUpdate(aesCtx, s1, &outLen, a1, 16);
        plain = QByteArray(payloadSize, Qt::Uninitialized);
        for (int i = 0; i < payloadSize; ++i)
            plain[i] = char(frame[payloadOffset + i] ^ s1[i]);
        return true;
    }
};

// Returns the fastest of three runs, which damps disturbance from other load, or 0 as the failure
// mark when a MIC or the final text is wrong.
double framesPerSecond(const std::function<bool(QByteArray &)> &work)
{
    using clock = std::chrono::steady_clock;
    QByteArray plain;
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        long frames = 0;
        const auto start = clock::now();
        auto now = start;
        do {
            // The clock is read once per 1000 frames, so its cost hardly weighs on the result.
            for (int i = 0; i < 1000; ++i) {
                if (!work(plain)) {
                    std::fprintf(stderr, "MIC check failed\n");
                    return 0;
                }
            }
            frames += 1000;
            now = clock::now();
        } while (now - start < std::chrono::milliseconds(700));
        const double seconds = std::chrono::duration<double>(now - start).count();
        // For example, 1,400,000 frames in 0.7 s give 2,000,000 frames/s.
        if (frames / seconds > best)
            best = frames / seconds;
    }
    // Checked outside the timed loop; it sees only the text of the last frame.
    if (plain != QByteArray("temp=21")) {
        std::fprintf(stderr, "decryption gave the wrong text\n");
        return 0;
    }
    return best;
}

}  // namespace

int main()
{
    // Make the frame: encrypt the payload, append the MIC.
    const QByteArray enc = encryptPayload(frame + payloadOffset, payloadSize, appSKey, devAddress,
                                          0, fcnt);
    std::memcpy(frame + payloadOffset, enc.constData(), payloadSize);
    // The MIC covers the encrypted payload, so it can only be computed after the ciphertext is in
    // the frame.
    const uint32_t mic = computeMic(frame, micOffset, nwkSKey, devAddress, 0, fcnt);
    // Lowest byte first, as readLe32 expects: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        frame[micOffset + i] = uint8_t(mic >> (8 * i));

    OpenSsl ssl;
    const double own = framesPerSecond(ownFrame);
    const double reference = framesPerSecond([&ssl](QByteArray &p) { return ssl.frameWork(p); });
    const double preKeyed =
        framesPerSecond([&ssl](QByteArray &p) { return ssl.preKeyedWork(p); });
    // A failed measurement ends the run without a report, which also keeps zero out of the
    // divisions below.
    if (own <= 0 || reference <= 0 || preKeyed <= 0)
        return 1;
    std::printf("20-byte uplink, MIC check + payload decryption, one core\n");
    std::printf("  own AES/CMAC : %12.0f frames/s\n", own);
    std::printf("  OpenSSL EVP  : %12.0f frames/s\n", reference);
    // Above 1 the server's own code is faster: 3,000,000 against 2,000,000 frames/s prints 1.50.
    std::printf("  ratio own/OpenSSL: %.2f\n", own / reference);
    std::printf("  OpenSSL, keys set once (single device): %.0f frames/s, ratio own/that %.2f\n",
                preKeyed, own / preKeyed);
    return 0;
}
