// The LoRaWAN formulas computed with OpenSSL's AES and CMAC, as an independent reference.
#pragma once

#include <QByteArray>

#include <cstdint>

namespace Ref {
// The length of blocks must be a multiple of 16, here and for decryption.
QByteArray aesEcbEncrypt(const QByteArray &key, const QByteArray &blocks);
QByteArray aesEcbDecrypt(const QByteArray &key, const QByteArray &blocks);
QByteArray cmac(const QByteArray &key, const QByteArray &message);

uint32_t mic(const QByteArray &key, const QByteArray &message, uint32_t devAddress,
             uint8_t direction, uint32_t fcnt);
uint32_t joinMic(const QByteArray &key, const QByteArray &message);
// XORs data with a key stream, so the same call with the same counter both encrypts and decrypts.
QByteArray payload(const QByteArray &key, const QByteArray &data, uint32_t devAddress,
                   uint8_t direction, uint32_t fcnt);
// Overwrites both key arguments; appNonceNetId is the 6 bytes as they stand in the join accept.
void sessionKeys(const QByteArray &appKey, const QByteArray &appNonceNetId, uint16_t devNonce,
                 QByteArray &nwkSKey, QByteArray &appSKey);
}  // namespace Ref
