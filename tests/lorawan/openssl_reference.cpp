/*
 * Computes LoRaWAN keys, integrity codes and payload encryption with OpenSSL, so that frames can
 * be built and checked against it. Each result comes down to AES-128 in ECB mode or to CMAC:
 * counterBlock() lays out the 16-byte block that mic() puts before the message and that payload()
 * encrypts into a key stream. No state is kept between calls. OpenSSL return codes are not looked
 * at, so keys must be 16 bytes and ECB input whole blocks.
 */
#include "openssl_reference.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

QByteArray ecb(const QByteArray &key, const QByteArray &blocks, bool encrypt)
{
    // EVP_CipherUpdate may write up to one block more than it is given, so the buffer has 16 spare
    // bytes, cut off again below.
    QByteArray out(blocks.size() + 16, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    int n2 = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                      reinterpret_cast<const unsigned char *>(key.constData()), nullptr,
                      encrypt ? 1 : 0);
    // Without padding the output is as long as the input. With it, encryption would add a block
    // and decryption would try to strip one.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n1,
                     reinterpret_cast<const unsigned char *>(blocks.constData()),
                     static_cast<int>(blocks.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n1 + n2);
    return out;
}

QByteArray le32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xFF);
    return b;
}

// Reads the low byte first and needs at least four bytes: 01 02 03 04 gives 0x04030201.
uint32_t firstFourLe(const QByteArray &tag)
{
    return uint32_t(uint8_t(tag[0])) | (uint32_t(uint8_t(tag[1])) << 8)
           | (uint32_t(uint8_t(tag[2])) << 16) | (uint32_t(uint8_t(tag[3])) << 24);
}

// The fields add up to one AES block: 1 + 4 + 1 + 4 + 4 + 1 + 1 = 16 bytes.
QByteArray counterBlock(char first, uint8_t direction, uint32_t devAddress, uint32_t fcnt,
                        uint8_t last)
{
    QByteArray b;
    b.append(first);
    b.append(QByteArray(4, '\0'));
    b.append(char(direction));
    b.append(le32(devAddress));
    b.append(le32(fcnt));
    b.append('\0');
    b.append(char(last));
    return b;
}

}  // namespace

namespace Ref {

QByteArray aesEcbEncrypt(const QByteArray &key, const QByteArray &blocks)
{
    return ecb(key, blocks, true);
}

QByteArray aesEcbDecrypt(const QByteArray &key, const QByteArray &blocks)
{
    return ecb(key, blocks, false);
}

QByteArray cmac(const QByteArray &key, const QByteArray &message)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char *>(key.constData()),
                 static_cast<size_t>(key.size()), params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(message.constData()),
                   static_cast<size_t>(message.size()));
    QByteArray tag(16, '\0');
    size_t len = 0;
    EVP_MAC_final(ctx, reinterpret_cast<unsigned char *>(tag.data()), &len, 16);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    tag.resize(static_cast<qsizetype>(len));
    return tag;
}

uint32_t mic(const QByteArray &key, const QByteArray &message, uint32_t devAddress,
             uint8_t direction, uint32_t fcnt)
{
    // The last byte of the block holds the message length, so the message must stay below 256
    // bytes.
    const QByteArray b0 = counterBlock(0x49, direction, devAddress, fcnt,
                                       static_cast<uint8_t>(message.size()));
    return firstFourLe(cmac(key, b0 + message));
}

uint32_t joinMic(const QByteArray &key, const QByteArray &message)
{
    return firstFourLe(cmac(key, message));
}

QByteArray payload(const QByteArray &key, const QByteArray &data, uint32_t devAddress,
                   uint8_t direction, uint32_t fcnt)
{
    QByteArray blocks;
    // Rounds up to whole blocks, which count from 1: 17 bytes need blocks 1 and 2, while empty
    // data needs none and comes back empty.
    const int count = static_cast<int>((data.size() + 15) / 16);
    for (int i = 1; i <= count; ++i)
        blocks += counterBlock(0x01, direction, devAddress, fcnt, static_cast<uint8_t>(i));
    const QByteArray stream = aesEcbEncrypt(key, blocks);
    QByteArray out = data;
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = char(out[i] ^ stream[i]);
    return out;
}

void sessionKeys(const QByteArray &appKey, const QByteArray &appNonceNetId, uint16_t devNonce,
                 QByteArray &nwkSKey, QByteArray &appSKey)
{
    // The two nonce bytes and seven zeros fill the block only when appNonceNetId has 6 bytes: 1 +
    // 6 + 2 + 7 = 16.
    QByteArray tail = appNonceNetId;
    tail.append(char(devNonce & 0xFF));
    tail.append(char(devNonce >> 8));
    tail.append(QByteArray(7, '\0'));
    nwkSKey = aesEcbEncrypt(appKey, QByteArray(1, '\x01') + tail);
    appSKey = aesEcbEncrypt(appKey, QByteArray(1, '\x02') + tail);
}

}  // namespace Ref
