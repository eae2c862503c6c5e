// LoRaWAN 1.0 security operations on AES-128 / AES-CMAC: frame MIC, join MIC, FRMPayload
// encryption, session key derivation, join-accept encryption, and the byte helpers of the
// frame parser. Stateless; any thread. Keys are 16 bytes; values inside the cipher blocks are
// little-endian as in the frames.
#pragma once

#include <QByteArray>

#include <cstdint>

// MIC of a data frame: CMAC over B0 | message; the first four tag bytes as a little-endian value.
uint32_t computeMic(const uint8_t *message, uint8_t length, const uint8_t key[16],
                    uint32_t devAddress, uint8_t direction, uint32_t fcnt);

// MIC of a join request or join accept: CMAC over the message alone.
uint32_t computeJoinMic(const uint8_t *message, uint8_t length, const uint8_t key[16]);

// NwkSKey from block 0x01 and AppSKey from block 0x02 | AppNonce NetID | DevNonce (LE) | 0...
void computeSessionKeys(const uint8_t appKey[16], const uint8_t appNonceNetId[6],
                        uint16_t devNonce, uint8_t nwkSKey[16], uint8_t appSKey[16]);

// FRMPayload encryption with the A_i keystream; the same call decrypts.
QByteArray encryptPayload(const uint8_t *payload, int length, const uint8_t key[16],
                          uint32_t devAddress, uint8_t direction, uint32_t fcnt);
QByteArray decryptPayload(const uint8_t *payload, uint16_t length, const uint8_t key[16],
                          uint32_t devAddress, uint8_t direction, uint32_t fcnt);

// AES decryption block by block (the network side of the join-accept encryption). Only whole
// 16-byte blocks are processed.
QByteArray decryptBlocks(const uint8_t *data, int length, const uint8_t key[16]);

void copyBytes(uint8_t *destination, const uint8_t *source, uint16_t count);
void copyBytesReversed(uint8_t *destination, const uint8_t *source, uint16_t count);
void fillBytes(uint8_t *destination, uint8_t value, uint16_t count);
