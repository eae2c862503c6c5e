// AES, CMAC and the LoRaWAN security functions against published vectors and OpenSSL; LoRa air
// time and payload limits; the downlink PHY payload.
#include "alloc_counter.h"
#include "openssl_reference.h"

#include "common/console.h"
#include "common/lora_data_rate.h"
#include "lorawan/crypto/aes.h"
#include "lorawan/crypto/cmac.h"
#include "lorawan/crypto/lorawan_crypto.h"
#include "lorawan/frame_parser.h"
#include "lorawan/phy_payload.h"
#include "lorawan/uplink_handler.h"
#include "../support/queued_signal_spy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Gives a view, not a copy: the pointer is good only while the array lives and is not changed. A
// temporary passed straight into a call therefore works, but its pointer must not be stored.
const uint8_t *u8(const QByteArray &b)
{
    return reinterpret_cast<const uint8_t *>(b.constData());
}

// Copies the raw buffer, so the result stays as it was when the buffer is written again, and
// QCOMPARE can print both sides when they differ.
QByteArray bytes(const uint8_t *p, int n)
{
    return QByteArray(reinterpret_cast<const char *>(p), n);
}

// QByteArray::fromHex skips characters that are not hex digits, so a mistyped vector gets shorter
// instead of failing here.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Shifts instead of copying memory, so the result does not depend on the host's byte order:
// 0x01020304 becomes 04 03 02 01, the order LoRaWAN uses on air for addresses, counters and the
// MIC.
QByteArray le32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xFF);
    return b;
}

// Takes exactly n draws from the caller's generator. With a fixed seed the content is the same in
// every run, but adding or moving a call shifts all values drawn after it.
QByteArray randomBytes(QRandomGenerator &rng, int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(rng.bounded(256));
    return b;
}

// Key for the CMAC vectors; the subkeys and tags expected below hold for this key only.
const QByteArray rfcKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
// 64 bytes, four AES blocks. The tests take prefixes of it, so the order of the bytes matters as
// much as their values.
const QByteArray rfcMessage = hex("6bc1bee22e409f96e93d7e117393172a"
                                  "ae2d8a571e03ac9c9eb76fac45af8e51"
                                  "30c81c46a35ce411e5fbc1191a0a52ef"
                                  "f69f2445df4f9b17ad2b417be66c3710");

// The published uplink: DevAddr 49BE7DF1, FCnt 2, FPort 1, "test", MIC 2B11FF0D.
const QByteArray sampleFrame = hex("40F17DBE4900020001954378762B11FF0D");
// Network session key of the sample frame: the MIC is computed with it over the first 13 of the 17
// bytes, the last four being the MIC itself.
const QByteArray sampleNwkSKey = hex("44024241ED4CE9A68C6A8BC055233FD3");
// Application session key: decrypts the four payload bytes that follow the port byte.
const QByteArray sampleAppSKey = hex("EC925802AE430CA77FD3DD73CB2CC588");

}  // namespace

// Runs the crypto functions, the data rate tables, the frame builder and parser and the uplink
// handler directly, without a server. initTestCase prepares a scratch directory, the console
// singleton and a spy on its messages, which the tests share; cleanupTestCase takes them down in
// reverse. Expected values are either fixed vectors or come from the Ref functions, so the code is
// not compared with itself alone.
class TestLorawan : public QObject
{
    Q_OBJECT

private:
    // Current directory for the whole run, so that anything opened by a relative path lands here
    // and goes away with the test object.
    QTemporaryDir workDir;
    // Put back at the end, so that the process no longer stands in the scratch directory when that
    // is removed.
    QString previousDir;
    // Null until initTestCase has made the console; records its messages for consoleHasLine.
    CQueuedSignalSpy *consoleSpy = nullptr;

    // Searches all messages since the last clear() for a substring. It does not wait: a message
    // may still be in the event queue, so callers poll it with QTRY_VERIFY, which runs the event
    // loop between tries.
    bool consoleHasLine(const QString &fragment)
    {
        // as_const keeps the range loop from detaching, and so copying, the recorded list.
        for (const QList<QVariant> &args : std::as_const(*consoleSpy))
            if (args.at(0).value<CONS::SConsoleMsg>().text.contains(fragment))
                return true;
        return false;
    }

private slots:
    void initTestCase()
    {
        // Order matters: the directory is changed before the console is created, and the spy comes
        // last because it needs the console's instance to connect to.
        QVERIFY(workDir.isValid());
        previousDir = QDir::currentPath();
        QDir::setCurrent(workDir.path());
        QVERIFY(CConsole::createInstance());
        consoleSpy = new CQueuedSignalSpy(CConsole::getInstance(), &CConsole::newConsoleMsgCmd);
    }

    void cleanupTestCase()
    {
        // The spy goes before the console it listens to.
        delete consoleSpy;
        CConsole::deinitInstance();
        QDir::setCurrent(previousDir);
    }

    // --- AES ---

    void aesFipsVectors_data()
    {
        // The plaintext is the same for the three key sizes, so a row carries only the key and the
        // ciphertext.
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("cipher");
        QTest::newRow("AES-128") << hex("009e604a6e419cd6a010ed980eea3d8a")
                                 << hex("69c4e0d86a7b0430d8cdb78070b4c55a");
        QTest::newRow("AES-192") << hex("009e604a6e419cd6a010ed980eea3d8a1011121314151617")
                                 << hex("dda97ca4864cdfe06eaf70a0ec0d7191");
        QTest::newRow("AES-256")
            << hex("009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f")
            << hex("8ea2b7ca516745bfeafc49904b496089");
    }

    void aesFipsVectors()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, cipher);
        const QByteArray plain = hex("00112233445566778899aabbccddeeff");
        AesContext ctx;
        QCOMPARE(aesSetKey(u8(key), static_cast<uint8_t>(key.size()), &ctx), 0);
        // Rounds follow from the key length in bytes: 16 / 4 + 6 = 10, 24 / 4 + 6 = 12, 32 / 4 + 6
        // = 14.
        QCOMPARE(int(ctx.rounds), key.size() / 4 + 6);
        uint8_t out[16];
        QCOMPARE(aesEncryptBlock(u8(plain), out, &ctx), 0);
        QCOMPARE(bytes(out, 16), cipher);
        // Decrypts the published ciphertext and not the output from above, so an error made the
        // same way in both directions cannot cancel out.
        QCOMPARE(aesDecryptBlock(u8(cipher), out, &ctx), 0);
        QCOMPARE(bytes(out, 16), plain);
        // In place.
        uint8_t block[16];
        // Input and output may be the same buffer. The second call undoes the first, so the block
        // has to pass through the ciphertext and end as the plaintext.
        std::memcpy(block, plain.constData(), 16);
        aesEncryptBlock(block, block, &ctx);
        QCOMPARE(bytes(block, 16), cipher);
        aesDecryptBlock(block, block, &ctx);
        QCOMPARE(bytes(block, 16), plain);
    }

    void aesRejectsBadKeyLength()
    {
        const QByteArray key = hex("009e604a6e419cd6a010ed980eea3d8a");
        AesContext ctx;
        // A valid key first, so that the context holds a usable schedule when the 15-byte key is
        // refused. The refusal must reset the rounds to 0, or the next block would silently be
        // encrypted with the old key.
        QCOMPARE(aesSetKey(u8(key), 16, &ctx), 0);
        QCOMPARE(aesSetKey(u8(key), 15, &ctx), -1);
        QCOMPARE(int(ctx.rounds), 0);
        uint8_t in[16] = {};
        uint8_t out[16];
        // The pattern shows whether a refused call still wrote to the output: all 16 bytes must
        // keep 0xA5.
        std::memset(out, 0xA5, sizeof out);
        QVERIFY(aesEncryptBlock(in, out, &ctx) != 0);
        QVERIFY(aesDecryptBlock(in, out, &ctx) != 0);
        QCOMPARE(bytes(out, 16), QByteArray(16, char(0xA5)));
    }

    // --- CMAC ---

    void cmacSubkeysRfc()
    {
        AesContext aes;
        aesSetKey(u8(rfcKey), 16, &aes);
        uint8_t k1[16];
        uint8_t k2[16];
        // Each subkey is the previous value shifted left by one bit, with 0x87 XORed into the last
        // byte if a one was shifted out. K1 starts with 0xFB, so its top bit is set and K2 covers
        // that case: its last byte is 0xDE shifted to 0xBC, XOR 0x87 = 0x3B.
        cmacSubkeys(&aes, k1, k2);
        QCOMPARE(bytes(k1, 16), hex("fbeed618357133667c85e08f7236a8de"));
        QCOMPARE(bytes(k2, 16), hex("f7ddac306ae266ccf90bc11ee46d513b"));
    }

    void cmacRfcVectors_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("tag");
        // The lengths cover both ways to finish: 16 and 64 end on a full block, which is mixed
        // with K1, while 0 and 40 leave an incomplete block, which is padded and mixed with K2.
        QTest::newRow("0 bytes") << 0 << hex("bb1d6929e95937287fa37d129b756746");
        QTest::newRow("16 bytes") << 16 << hex("070a16b46b4d4144f79bdd9dd04a287c");
        QTest::newRow("40 bytes") << 40 << hex("dfa66747de9ae63030ca32611497c827");
        QTest::newRow("64 bytes") << 64 << hex("51f0bebf7e3b9d92fc49741779363cfe");
    }

    void cmacRfcVectors()
    {
        QFETCH(int, length);
        QFETCH(QByteArray, tag);
        const QByteArray message = rfcMessage.left(length);
        uint8_t out[16];

        CmacContext ctx;
        cmacInit(&ctx);
        cmacSetKey(&ctx, u8(rfcKey));
        cmacUpdate(&ctx, u8(message), static_cast<uint8_t>(length));
        cmacFinal(out, &ctx);
        QCOMPARE(bytes(out, 16), tag);

        // Every split into two pieces, and byte by byte, gives the same tag.
        for (int split = 0; split <= length; ++split) {
            // Every pass starts over with cmacInit and cmacSetKey, because the context carries the
            // chaining state from one update to the next.
            cmacInit(&ctx);
            cmacSetKey(&ctx, u8(rfcKey));
            // At the first and last split one of the two updates has length 0 and must change
            // nothing. With 16 bytes split at 16, the full block must still be treated as the last
            // one after the empty update.
            cmacUpdate(&ctx, u8(message), static_cast<uint8_t>(split));
            cmacUpdate(&ctx, u8(message) + split, static_cast<uint8_t>(length - split));
            cmacFinal(out, &ctx);
            // QVERIFY2 instead of QCOMPARE, so that a failure names the split.
            QVERIFY2(bytes(out, 16) == tag, qPrintable(QStringLiteral("split %1").arg(split)));
        }
        cmacInit(&ctx);
        cmacSetKey(&ctx, u8(rfcKey));
        // For length 0 the loop makes no update at all, so cmacFinal must give the empty message's
        // tag straight after the key is set.
        for (int i = 0; i < length; ++i)
            cmacUpdate(&ctx, u8(message) + i, 1);
        cmacFinal(out, &ctx);
        QCOMPARE(bytes(out, 16), tag);
    }

    // --- LoRaWAN security ---

    void publishedUplink()
    {
        // 13 bytes are the frame without its MIC: header 1, address 4, control 1, counter 2, port
        // 1, payload 4. Direction 0 is uplink.
        const uint32_t mic = computeMic(u8(sampleFrame), 13, u8(sampleNwkSKey), 0x49BE7DF1, 0, 2);
        // The MIC travels least significant byte first, so the number has to go through le32
        // before it can match the frame's last four bytes.
        QCOMPARE(le32(mic), sampleFrame.right(4));
        QCOMPARE(le32(mic), hex("2B11FF0D"));
        // The payload starts at offset 9, after the header, address, control, counter and port
        // bytes.
        QCOMPARE(decryptPayload(u8(sampleFrame) + 9, 4, u8(sampleAppSKey), 0x49BE7DF1, 0, 2),
                 QByteArray("test"));
    }

    void micBlockB0()
    {
        const QByteArray frame = sampleFrame.left(13);
        const QByteArray key = sampleNwkSKey;
        const uint32_t up = computeMic(u8(frame), 13, u8(key), 0x49BE7DF1, 0, 2);
        const uint32_t down = computeMic(u8(frame), 13, u8(key), 0x49BE7DF1, 1, 2);
        // Frame bytes, key, address and counter are equal; only the direction differs. The MICs
        // can differ only because the direction goes into block B0 in front of the message.
        QVERIFY(up != down);
        QCOMPARE(down, Ref::mic(key, frame, 0x49BE7DF1, 1, 2));
        // The upper counter half is part of B0.
        const uint32_t high = computeMic(u8(frame), 13, u8(key), 0x49BE7DF1, 0, 0x00010002);
        // 0x00010002 and 2 share their low 16 bits, which is all the frame itself carries. A
        // counter cut to 16 bits would give equal MICs here and break every session past 65535
        // frames.
        QVERIFY(high != up);
        QCOMPARE(high, Ref::mic(key, frame, 0x49BE7DF1, 0, 0x00010002));
    }

    void payloadEncryption()
    {
        const QByteArray key = sampleAppSKey;
        // Lengths on both sides of the 16-byte block borders, where a wrong block count or a wrong
        // tail shows up, and 222, the largest payload limit checked in payloadLimits.
        for (int length : {1, 15, 16, 17, 31, 32, 33, 222}) {
            const QByteArray plain = QByteArray(length, 'x');
            const QByteArray enc = encryptPayload(u8(plain), length, u8(key), 0x11223344, 1, 7);
            QCOMPARE(enc.size(), length);
            // The cipher is an XOR with a keystream, so encrypting twice with the same address,
            // direction and counter gives the plaintext back.
            QCOMPARE(encryptPayload(u8(enc), length, u8(key), 0x11223344, 1, 7), plain);
            QCOMPARE(enc, Ref::payload(key, plain, 0x11223344, 1, 7));
        }
        // With length 0 a null pointer is accepted and the result is empty.
        QVERIFY(encryptPayload(nullptr, 0, u8(key), 1, 0, 0).isEmpty());
    }

    void payloadBlockCount_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("blocks");
        // Blocks are the length divided by 16, rounded up: 17 needs a second block, while 16 and
        // 32 must not get an extra one.
        QTest::newRow("16") << 16 << 1;
        QTest::newRow("17") << 17 << 2;
        QTest::newRow("32") << 32 << 2;
    }

    void payloadBlockCount()
    {
        // A zero payload exposes the keystream: S_1 S_2 ... from the A_i blocks.
        QFETCH(int, length);
        // Tells how many A_i blocks the test builds for the reference, not what the function
        // reports.
        QFETCH(int, blocks);
        const QByteArray key = sampleAppSKey;
        const QByteArray zeros(length, '\0');
        const QByteArray stream = encryptPayload(u8(zeros), length, u8(key), 0x01020304, 0, 9);
        QByteArray aBlocks;
        // One A_i is 16 bytes: 01, four zeros, direction, address and counter least significant
        // byte first, a zero and the block number. The number starts at 1; counting from 0 would
        // give a keystream no device can undo.
        for (int i = 1; i <= blocks; ++i)
            aBlocks += hex("0100000000") + QByteArray(1, '\0') + le32(0x01020304) + le32(9)
                       + QByteArray(1, '\0') + QByteArray(1, char(i));
        // The reference yields whole blocks. For 17 bytes that is 32, of which only the first 17
        // are used.
        QCOMPARE(stream, Ref::aesEcbEncrypt(key, aBlocks).left(length));
    }

    void sessionKeys()
    {
        const QByteArray appKey = hex("009e604a6e419cd6a010ed980eea3d8a");
        const QByteArray nonceNetId = hex("A1A2A3B1B2B3");
        uint8_t nwk[16];
        uint8_t app[16];
        computeSessionKeys(u8(appKey), u8(nonceNetId), 0xA1B2, nwk, app);
        // Both keys are one encrypted block: a byte 01 or 02, these six nonce and network bytes as
        // given, the device nonce least significant byte first (0xA1B2 becomes B2 A1) and seven
        // zeros, 16 bytes in all.
        const QByteArray tail = nonceNetId + hex("B2A1") + QByteArray(7, '\0');
        QCOMPARE(bytes(nwk, 16), Ref::aesEcbEncrypt(appKey, hex("01") + tail));
        QCOMPARE(bytes(app, 16), Ref::aesEcbEncrypt(appKey, hex("02") + tail));
    }

    void decryptBlocksIsAesDecryption()
    {
        const QByteArray key = hex("2b7e151628aed2a6abf7158809cf4f3c");
        // Whole blocks only, one and two. The second shows that each block is decrypted on its
        // own, without chaining.
        for (int length : {16, 32}) {
            const QByteArray data = rfcMessage.left(length);
            const QByteArray out = decryptBlocks(u8(data), length, u8(key));
            QCOMPARE(out, Ref::aesEcbDecrypt(key, data));
            // What the device does to read it back.
            QCOMPARE(Ref::aesEcbEncrypt(key, out), data);
        }
    }

    void byteHelpers()
    {
        const QByteArray src = hex("0102030405060708");
        uint8_t dst[8];
        // 0xEE marks bytes that nobody wrote, so a helper that runs past its count is seen.
        std::memset(dst, 0xEE, sizeof dst);
        copyBytesReversed(dst, u8(src), 8);
        QCOMPARE(bytes(dst, 8), hex("0807060504030201"));
        // A count of 0 must leave the destination alone for all three helpers.
        std::memset(dst, 0xEE, sizeof dst);
        copyBytesReversed(dst, u8(src), 0);
        copyBytes(dst, u8(src), 0);
        fillBytes(dst, 0x11, 0);
        QCOMPARE(bytes(dst, 8), QByteArray(8, char(0xEE)));
        copyBytes(dst, u8(src), 3);
        QCOMPARE(bytes(dst, 8), hex("010203EEEEEEEEEE"));
        // Starts in the middle: the three copied bytes before and the three 0xEE bytes after must
        // stay as they are.
        fillBytes(dst + 3, 0x11, 2);
        QCOMPARE(bytes(dst, 8), hex("0102031111EEEEEE"));
    }

    void crossCheckWithOpenSsl()
    {
        // A fixed seed, so a failing round comes back with the same data in the next run.
        QRandomGenerator rng(20240613);
        for (int round = 0; round < 300; ++round) {
            const QByteArray key = randomBytes(rng, 16);
            const uint32_t devAddress = rng.generate();
            // The full 32-bit range, so the counter's upper half takes part in nearly all rounds.
            const uint32_t fcnt = rng.generate();
            const uint8_t direction = static_cast<uint8_t>(rng.bounded(2));
            // 0 to 255, the whole range that fits the 8-bit length of the MIC functions, empty
            // message included.
            const int length = rng.bounded(256);
            const QByteArray message = randomBytes(rng, length);

            QCOMPARE(computeMic(u8(message), static_cast<uint8_t>(length), u8(key), devAddress,
                                direction, fcnt),
                     Ref::mic(key, message, devAddress, direction, fcnt));
            QCOMPARE(computeJoinMic(u8(message), static_cast<uint8_t>(length), u8(key)),
                     Ref::joinMic(key, message));
            QCOMPARE(encryptPayload(u8(message), length, u8(key), devAddress, direction, fcnt),
                     Ref::payload(key, message, devAddress, direction, fcnt));

            const QByteArray nonceNetId = randomBytes(rng, 6);
            const uint16_t devNonce = static_cast<uint16_t>(rng.bounded(65536));
            uint8_t nwk[16];
            uint8_t app[16];
            computeSessionKeys(u8(key), u8(nonceNetId), devNonce, nwk, app);
            QByteArray refNwk;
            QByteArray refApp;
            Ref::sessionKeys(key, nonceNetId, devNonce, refNwk, refApp);
            QCOMPARE(bytes(nwk, 16), refNwk);
            QCOMPARE(bytes(app, 16), refApp);
        }
    }

    void noHeapOnMicAndBlockPaths()
    {
        // Frame, key and buffers are made before counting starts, so that their own allocations
        // are not counted.
        const QByteArray frame = sampleFrame;
        const QByteArray key = sampleNwkSKey;
        uint8_t block[16] = {};
        uint8_t tag[16];
        uint8_t nwk[16];
        uint8_t app[16];
        // Being volatile, it makes the MIC results count as used, so the optimiser cannot drop the
        // calls being measured.
        volatile uint32_t sink = 0;

        AllocCounter::start();
        AesContext aes;
        aesSetKey(u8(key), 16, &aes);
        aesEncryptBlock(block, block, &aes);
        aesDecryptBlock(block, block, &aes);
        CmacContext cmac;
        cmacInit(&cmac);
        cmacSetKey(&cmac, u8(key));
        cmacUpdate(&cmac, u8(frame), static_cast<uint8_t>(frame.size()));
        cmacFinal(tag, &cmac);
        sink = sink + computeMic(u8(frame), 13, u8(key), 0x49BE7DF1, 0, 2);
        sink = sink + computeJoinMic(u8(frame), 13, u8(key));
        computeSessionKeys(u8(key), u8(frame), 0x1234, nwk, app);
        // Counting ends before QCOMPARE, so that nothing the test macro allocates is included.
        const long counted = AllocCounter::stop();
        QCOMPARE(counted, 0L);

        // The counter does see allocations.
        AllocCounter::start();
        // encryptPayload returns a QByteArray, which needs heap storage. Without this check, a
        // counter that never counts would let the zero above pass.
        const QByteArray enc = encryptPayload(u8(frame), 4, u8(key), 1, 0, 0);
        QVERIFY(AllocCounter::stop() > 0);
        QCOMPARE(enc.size(), 4);
    }

    // --- Data rates and air time ---

    void timeOnAir_data()
    {
        QTest::addColumn<uint>("dr");
        QTest::addColumn<int>("payloadSize");
        QTest::addColumn<int>("ms");
        // Worked as in the SF11 row: q = (96 - 28) / 28 = 2, so 30.25 symbols of 1.024 ms are
        // 30.976 ms, rounded to 31.
        QTest::newRow("SF7, 12 bytes") << 5u << 12 << 31;
        QTest::newRow("SF12, 12 bytes") << 0u << 12 << 827;
        // 3 bytes give 24 - 28 = -4. A negative numerator counts as zero, which leaves 20.25
        // symbols, 20.736 ms, rounded to 21.
        QTest::newRow("SF7, 3 bytes, numerator below zero") << 5u << 3 << 21;
        // SF11 with the low data rate optimisation: q = (400 - 44) / 36 = 9, 65.25 symbols of 16.384 ms.
        QTest::newRow("SF11, 50 bytes") << 1u << 50 << 1069;
        QTest::newRow("DR6 has no LoRa air time") << 6u << 12 << 0;
        QTest::newRow("DR12 (SF0)") << 12u << 12 << 0;
        // With the spreading factor as 12 minus the data rate, this value wraps round to 13 in
        // 32-bit arithmetic, just above SF12. The answer must be 0 ms and not the time of a
        // spreading factor that does not exist.
        QTest::newRow("DR above SF range") << 0xFFFFFFFFu << 12 << 0;
    }

    void timeOnAir()
    {
        QFETCH(uint, dr);
        QFETCH(int, payloadSize);
        QFETCH(int, ms);
        QCOMPARE(LR::getTimeOnAir(dr, payloadSize), ms);
    }

    void payloadLimits()
    {
        // The limit is inclusive: 51 bytes still go out at DR0, 52 do not.
        QVERIFY(51 <= LR::maxPayloadSize[LR::LoRaDr_DR0]);
        QVERIFY(!(52 <= LR::maxPayloadSize[LR::LoRaDr_DR0]));
        QCOMPARE(LR::maxPayloadSize[1], uint16_t(51));
        QCOMPARE(LR::maxPayloadSize[2], uint16_t(51));
        QCOMPARE(LR::maxPayloadSize[3], uint16_t(115));
        for (uint32_t dr = 4; dr <= 7; ++dr)
            QCOMPARE(LR::maxPayloadSize[dr], uint16_t(222));
        // An index past the last data rate must be answered with 0, so that no payload fits. As a
        // plain array access, 0xFFFFFFFF would read far outside the table.
        QCOMPARE(LR::maxPayloadSize[8], uint16_t(0));
        QCOMPARE(LR::maxPayloadSize[0xFFFFFFFFu], uint16_t(0));
    }

    // --- Downlink PHY payload ---

    void phyPayloadHeaderOnly()
    {
        const QByteArray nwk = sampleNwkSKey;
        const QByteArray app = sampleAppSKey;
        // Port 5 is passed but there is no data, so no port byte is written and the frame is the
        // 8-byte header alone. The counter 0x00015678 appears as 78 56: only its low half is sent.
        QByteArray frame = LR::prepare_phyPayload(0x26011B2C, 0, app, nwk, 0x00015678, false, 0,
                                                  QByteArray(), QByteArray(), 5);
        QCOMPARE(frame, hex("602C1B0126007856"));
        // The builder leaves the MIC to its caller, who must compute it with direction 1 and the
        // full 32-bit counter, although the frame shows only 16 bits of it.
        frame += le32(computeMic(u8(frame), static_cast<uint8_t>(frame.size()), u8(nwk),
                                 0x26011B2C, 1, 0x00015678));
        QCOMPARE(frame.size(), 12);
        QCOMPARE(frame.right(4), le32(Ref::mic(nwk, frame.left(8), 0x26011B2C, 1, 0x00015678)));

        const QByteArray acked = LR::prepare_phyPayload(0x26011B2C, 1, app, nwk, 0x00015678, true,
                                                        1, QByteArray(), QByteArray(), 0);
        // Message type 1 turns the first byte from 0x60 into 0xA0, confirmed downlink. The two
        // flag arguments set 0x80 (ADR) and 0x20 (ACK) in the control byte, together 0xA0.
        QCOMPARE(acked, hex("A02C1B0126A07856"));
    }

    void phyPayloadWithMacAndData()
    {
        const QByteArray nwk = sampleNwkSKey;
        const QByteArray app = sampleAppSKey;
        const QByteArray mac = hex("020A0B");
        const QByteArray data = hex("0102030405");
        const QByteArray frame = LR::prepare_phyPayload(0x26011B2C, 0, app, nwk, 0x00015678,
                                                        false, 0, mac, data, 10);
        // 8 header bytes, 3 MAC command bytes, 1 port byte and 5 data bytes. The control byte's
        // low four bits carry the MAC length, hence 03.
        QCOMPARE(frame.size(), 17);
        QCOMPARE(frame.left(8), hex("602C1B0126037856"));
        QCOMPARE(frame.mid(8, 3), mac);
        QCOMPARE(frame.at(11), char(0x0A));
        // Only the data is encrypted, with the application key as the port is not 0; the MAC
        // commands before it stay in plain form.
        QCOMPARE(frame.mid(12), Ref::payload(app, data, 0x26011B2C, 1, 0x00015678));

        // Port 0 carries MAC commands as payload, so it is encrypted with the network key. The
        // port byte is written even though it is 0, because there is data: 8 + 1 + 5 = 14.
        const QByteArray port0 = LR::prepare_phyPayload(0x26011B2C, 0, app, nwk, 0x00015678,
                                                        false, 0, QByteArray(), data, 0);
        QCOMPARE(port0.size(), 14);
        QCOMPARE(port0.at(8), char(0));
        QCOMPARE(port0.mid(9), Ref::payload(nwk, data, 0x26011B2C, 1, 0x00015678));
    }

    void phyPayloadTooManyMacBytes()
    {
        // Forgets earlier messages, so that only a warning from this call can satisfy the check
        // below.
        consoleSpy->clear();
        // One byte more than the four-bit length field can express (15). The commands are left out
        // as a whole, not cut, and the frame goes on without them.
        const QByteArray mac(16, '\x03');
        const QByteArray frame = LR::prepare_phyPayload(0x26011B2C, 0, sampleAppSKey, sampleNwkSKey,
                                                        0x00015678, false, 0, mac, QByteArray(), 1);
        QCOMPARE(frame, hex("602C1B0126007856"));
        QTRY_VERIFY(consoleHasLine(QStringLiteral(
            "WARNING: [prepare_phyPayload] too big size of MAC packet [03030303030303030303030303030303]")));
    }

    // --- "rxpk" parsing ---

    // A frequency no 32-bit Hz value can hold is taken as absent, never as a wrapped number.
    void rxpkFrequency_data()
    {
        // A QJsonValue column, so that one row can hold a text where a number belongs.
        QTest::addColumn<QJsonValue>("freq");
        QTest::addColumn<uint>("expected");
        QTest::newRow("868.1 MHz") << QJsonValue(868.1) << 868100000u;
        QTest::newRow("433.175 MHz") << QJsonValue(433.175) << 433175000u;
        // 5000 MHz is 5000000000 Hz, above the 32-bit maximum of 4294967295. Wrapped it would look
        // like a plausible 705032704 Hz.
        QTest::newRow("above 4294 MHz") << QJsonValue(5000.0) << 0u;
        QTest::newRow("negative") << QJsonValue(-868.1) << 0u;
        QTest::newRow("huge") << QJsonValue(1e300) << 0u;
        QTest::newRow("text") << QJsonValue(QStringLiteral("868.1")) << 0u;
    }

    void rxpkFrequency()
    {
        QFETCH(QJsonValue, freq);
        QFETCH(uint, expected);
        // Apart from the frequency the entry is well formed, so the outcome depends on that field
        // alone.
        const QJsonObject rxpk{{"tmst", 1000}, {"freq", freq}, {"datr", "SF7BW125"}, {"rssi", -40},
                               {"lsnr", 7.5}, {"data", QString::fromLatin1(sampleFrame.toBase64())}};
        LR::SParsedRxpk parsed;
        // A bad frequency does not reject the packet: the frame is still parsed and only the
        // frequency reads 0.
        QCOMPARE(LR::parseRxpk(hex("AA555A0000000101"), rxpk, parsed), LR::ERxpkParse::DataFrame);
        QCOMPARE(parsed.packet.freq, expected);
        QCOMPARE(parsed.frame.devAddr, 0x49BE7DF1u);
    }

    // --- Copies held while their frame is looked up ---

    // With no database every lookup goes unanswered, as one turned away at a full queue does.
    // A frame replayed without end holds a bounded number of copies, however long it goes on;
    // frames that are all new are held up to the bound, the oldest going first.
    void copiesInLookupBounded()
    {
        // The tolerance is static and shared by the whole process. The guard restores it even when
        // a failed check leaves the function early.
        const int tolerance = CUdpServerHandler::copyArrivalToleranceMs;
        auto restore = qScopeGuard([tolerance] { CUdpServerHandler::copyArrivalToleranceMs = tolerance; });
        CUdpServerHandler::copyArrivalToleranceMs = 20;
        CUdpServerHandler *handler = CUdpServerHandler::createInstance(nullptr);
        QVERIFY(handler);
        // Declared after the other guard, so it runs first: the handler is gone before the
        // tolerance changes back.
        auto deinit = qScopeGuard([] { CUdpServerHandler::deinitInstance(); });
        const QByteArray gw = hex("AA555A0000000101");
        // The published frame with another counter (its MIC no longer matters: nothing answers).
        auto frameWith = [](uint16_t fcnt) {
            // Offsets 6 and 7 hold the counter, low byte first. Address and payload stay the same,
            // so the frames differ in the counter alone.
            QByteArray frame = sampleFrame;
            frame[6] = char(fcnt & 0xFF);
            frame[7] = char(fcnt >> 8);
            return frame;
        };
        // Copies of one frame get different tmst values, as separate receptions would.
        auto rxpk = [](const QByteArray &frame, uint32_t tmst) {
            return QJsonObject{{"tmst", double(tmst)}, {"freq", 868.1}, {"datr", "SF7BW125"}, {"rssi", -40},
                               {"lsnr", 7.5}, {"data", QString::fromLatin1(frame.toBase64())}};
        };

        // One frame replayed for fifty times its copy tolerance, about a copy every 0.1 ms.
        const QByteArray replayed = frameWith(7);
        QElapsedTimer clock;
        clock.start();
        int sent = 0;
        qsizetype most = 0;
        // 50 times 20 ms, about a second: long enough for the copies to pass their tolerance many
        // times while new ones keep coming.
        while (clock.elapsed() < 50 * CUdpServerHandler::copyArrivalToleranceMs) {
            for (int i = 0; i < 10; ++i)
                handler->processPushData_rxpk(gw, rxpk(replayed, uint32_t(++sent)));
            // Sampled after each batch, because the number held may fall again before the loop
            // ends.
            most = qMax(most, handler->copiesInLookupCount());
            QTest::qWait(1);
        }
        // Makes sure the load was well above the bound; on a slow machine too few copies would
        // prove nothing.
        QVERIFY2(sent > 10 * CUdpServerHandler::maxCopiesPerFrame, qPrintable(QString::number(sent)));
        QVERIFY2(most <= CUdpServerHandler::maxCopiesPerFrame,
                 qPrintable(QStringLiteral("%1 copies held of %2 sent").arg(most).arg(sent)));
        // However many copies came, they share one entry for their frame.
        QCOMPARE(handler->framesInLookupCount(), 1);

        // Its age counts from its first copy: once that has passed, a new frame finds it gone.
        QTest::qWait(10 * CUdpServerHandler::copyArrivalToleranceMs + 50);
        // The arrival of another frame clears out the expired one, so the single entry left is
        // frame 8. Its first arrival is not counted as a copy, hence 0 below.
        handler->processPushData_rxpk(gw, rxpk(frameWith(8), 1));
        QCOMPARE(handler->framesInLookupCount(), 1);
        QCOMPARE(handler->copiesInLookupCount(), 0);

        // New frames only, faster than they age: held up to the bound.
        CUdpServerHandler::copyArrivalToleranceMs = 600000;
        // Frame 8 is still held, so 301 frames more than the bound have to leave, counters 8 to
        // 308. The counter is cut to 16 bits: the bound plus 308 must stay below 65536, or frames
        // would repeat.
        for (int fcnt = 9; fcnt < 9 + CUdpServerHandler::maxFramesInLookup + 300; ++fcnt)
            handler->processPushData_rxpk(gw, rxpk(frameWith(uint16_t(fcnt)), 1));
        QCOMPARE(handler->framesInLookupCount(), qsizetype(CUdpServerHandler::maxFramesInLookup));
        // The newest is held: a copy of it waits with it; the oldest went, a copy of it is looked up.
        const int last = 9 + CUdpServerHandler::maxFramesInLookup + 300 - 1;
        handler->processPushData_rxpk(gw, rxpk(frameWith(uint16_t(last)), 2));
        QCOMPARE(handler->copiesInLookupCount(), 1);
        // Counter 9 was pushed out, so this arrival counts as a new frame: the number of copies
        // stays at 1, and another old frame makes room for it.
        handler->processPushData_rxpk(gw, rxpk(frameWith(9), 2));
        QCOMPARE(handler->copiesInLookupCount(), 1);
        QCOMPARE(handler->framesInLookupCount(), qsizetype(CUdpServerHandler::maxFramesInLookup));
    }
};

// Starts a QCoreApplication without a GUI: the event loop that qWait and QTRY_VERIFY need, but no
// display.
QTEST_GUILESS_MAIN(TestLorawan)
#include "tst_lorawan.moc"
