// LoRaWAN security functions against OpenSSL on arbitrary keys, counters and messages: frame and
// join MICs, FRMPayload encryption and its inverse, session keys, block decryption, and CMAC fed
// in arbitrary pieces.
#include "fuzz_support.h"

#include "lorawan/crypto/cmac.h"
#include "lorawan/crypto/lorawan_crypto.h"
#include "openssl_reference.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

namespace {

// The pointer is borrowed and stays valid while the array lives unchanged, so it must not be taken
// from a temporary that is used later.
const uint8_t *u8(const QByteArray &bytes)
{
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

// Copies the bytes, so the vector may be a temporary.
QByteArray bytesOf(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<qsizetype>(v.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // A short input yields fewer than 16 bytes. Zero filling keeps the key at full length, since
    // the functions get a bare pointer without a size.
    const QByteArray key = bytesOf(in.ConsumeBytes<uint8_t>(16)).leftJustified(16, '\0');
    const uint32_t devAddress = in.ConsumeIntegral<uint32_t>();
    const uint32_t fcnt = in.ConsumeIntegral<uint32_t>();
    const uint8_t direction = in.ConsumeBool() ? 1 : 0;
    const uint16_t devNonce = in.ConsumeIntegral<uint16_t>();
    const QByteArray nonceNetId = bytesOf(in.ConsumeBytes<uint8_t>(6)).leftJustified(6, '\0');
    const size_t pieces = in.ConsumeIntegralInRange<size_t>(1, 8);
    std::vector<uint8_t> cuts;
    // The cut lengths are drawn before the message because the message takes all that remains.
    // Changing the order of these reads changes what saved inputs mean.
    for (size_t i = 0; i < pieces; ++i)
        cuts.push_back(in.ConsumeIntegral<uint8_t>());
    // Frames are at most 255 bytes, which the length parameters assume.
    const QByteArray message = bytesOf(in.ConsumeRemainingBytes<uint8_t>()).left(255);
    // Loses nothing, because the message was cut to 255 bytes.
    const auto length = static_cast<uint8_t>(message.size());

    FUZZ_CHECK(computeMic(u8(message), length, u8(key), devAddress, direction, fcnt)
               == Ref::mic(key, message, devAddress, direction, fcnt));
    FUZZ_CHECK(computeJoinMic(u8(message), length, u8(key)) == Ref::joinMic(key, message));

    const QByteArray encrypted = encryptPayload(u8(message), length, u8(key), devAddress, direction, fcnt);
    FUZZ_CHECK(encrypted == Ref::payload(key, message, devAddress, direction, fcnt));
    // Checks the round trip separately from the comparison with OpenSSL above.
    FUZZ_CHECK(decryptPayload(u8(encrypted), length, u8(key), devAddress, direction, fcnt) == message);

    uint8_t nwk[16];
    uint8_t app[16];
    computeSessionKeys(u8(key), u8(nonceNetId), devNonce, nwk, app);
    QByteArray refNwk;
    QByteArray refApp;
    Ref::sessionKeys(key, nonceNetId, devNonce, refNwk, refApp);
    FUZZ_CHECK(QByteArray(reinterpret_cast<const char *>(nwk), 16) == refNwk);
    FUZZ_CHECK(QByteArray(reinterpret_cast<const char *>(app), 16) == refApp);

    // Only complete blocks are expected back: 37 bytes give 32, and fewer than 16 give an empty
    // result.
    const qsizetype whole = message.size() / 16 * 16;
    FUZZ_CHECK(decryptBlocks(u8(message), length, u8(key)) == Ref::aesEcbDecrypt(key, message.left(whole)));

    // CMAC streamed in the pieces the input chose, empty ones included.
    CmacContext ctx;
    // The context needs this order: initialise, set the key, update, finish.
    cmacInit(&ctx);
    cmacSetKey(&ctx, u8(key));
    qsizetype offset = 0;
    for (uint8_t cut : cuts) {
        // Each cut is limited to what is left. With 20 bytes and cuts of 7, 200 and 5 the pieces
        // are 7, 13 and 0.
        const auto n = static_cast<uint8_t>(qMin<qsizetype>(cut, message.size() - offset));
        cmacUpdate(&ctx, u8(message) + offset, n);
        offset += n;
    }
    // The cuts may not reach the end, so the rest goes in here; it can be empty and is at most 255
    // bytes.
    cmacUpdate(&ctx, u8(message) + offset, static_cast<uint8_t>(message.size() - offset));
    uint8_t tag[16];
    cmacFinal(tag, &ctx);
    FUZZ_CHECK(QByteArray(reinterpret_cast<const char *>(tag), 16) == Ref::cmac(key, message));
    return 0;
}
