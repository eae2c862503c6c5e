// Downlink frame builders: the PHYPayload of a data downlink and the "txpk" text of a PULL_RESP,
// from arbitrary session values and contents. The frame is read back field by field and its
// FRMPayload decrypted with OpenSSL; the txpk text must be one JSON object carrying the values.
#include "fuzz_support.h"

#include "gateway/packet_forwarder/txpk_json.h"
#include "lorawan/phy_payload.h"
#include "openssl_reference.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

namespace {

// Draws a length from 0 to maxSize inclusive, then that many bytes. The result is shorter than the
// drawn length when the input runs out.
QByteArray take(FuzzedDataProvider &in, size_t maxSize)
{
    const std::vector<uint8_t> v = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, maxSize));
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<qsizetype>(v.size()));
}

// Keys as the builder uses them: cut or zero-filled to 16 bytes.
QByteArray key16(const QByteArray &key)
{
    // Both steps are needed: leftJustified pads a short key but leaves a longer one uncut. A
    // 20-byte key loses 4 bytes, a 5-byte key gains 11 zeros.
    return key.left(16).leftJustified(16, '\0');
}

// Recomputes each expected field from the inputs. The layout is one header byte, four of address,
// one of control, two of counter, then the optional MAC commands, port and payload. The expected
// size has no room for a MIC.
void checkPhyPayload(FuzzedDataProvider &in)
{
    const uint32_t devAddress = in.ConsumeIntegral<uint32_t>();
    const int adr = in.ConsumeIntegral<int>();
    const uint32_t fcnt = in.ConsumeIntegral<uint32_t>();
    const bool ack = in.ConsumeBool();
    // Goes beyond 0 and 1 because any non-zero value, -1 included, must count as confirmed.
    const int confirmed = in.ConsumeIntegralInRange<int>(-1, 2);
    const uint8_t port = in.ConsumeIntegral<uint8_t>();
    // The limit of 20 gives keys on both sides of 16 bytes, and MAC commands on both sides of the
    // 15 that fit in the header.
    const QByteArray appsKey = take(in, 20);
    const QByteArray nwksKey = take(in, 20);
    const QByteArray mac = take(in, 20);
    const QByteArray data = take(in, 250);

    const QByteArray frame = LR::prepare_phyPayload(devAddress, adr, appsKey, nwksKey, fcnt, ack, confirmed,
                                                    mac, data, port);
    // The length field has four bits. Commands longer than 15 bytes are expected to be left out
    // whole, not cut: 16 bytes give a length of 0.
    const int fOptsLen = mac.size() <= 15 ? int(mac.size()) : 0;
    // With 3 bytes of commands and 10 of data this is 8 + 3 + 11 = 22. Without data the port byte
    // is absent too.
    FUZZ_CHECK(frame.size() == 8 + fOptsLen + (data.isEmpty() ? 0 : 1 + data.size()));
    const auto *f = reinterpret_cast<const uint8_t *>(frame.constData());
    // In LoRaWAN 0xA0 is a confirmed data downlink and 0x60 an unconfirmed one.
    FUZZ_CHECK(f[0] == (confirmed != 0 ? 0xA0 : 0x60));
    // The address is sent lowest byte first: 0x01020304 appears as 04 03 02 01. The casts keep the
    // shift by 24 in unsigned arithmetic.
    FUZZ_CHECK((uint32_t(f[1]) | uint32_t(f[2]) << 8 | uint32_t(f[3]) << 16 | uint32_t(f[4]) << 24) == devAddress);
    FUZZ_CHECK((f[5] & 0x0F) == fOptsLen);
    FUZZ_CHECK(bool(f[5] & 0x80) == (adr != 0));
    FUZZ_CHECK(bool(f[5] & 0x20) == ack);
    // Bits 6 and 4 of the control byte must stay clear; bit 7 is ADR and bit 5 is ACK.
    FUZZ_CHECK((f[5] & 0x50) == 0);
    // Just the low half of the counter is in the frame, so 0x00012345 appears as 0x2345. The
    // payload cipher below still takes all 32 bits.
    FUZZ_CHECK((f[6] | f[7] << 8) == (fcnt & 0xFFFF));
    FUZZ_CHECK(frame.mid(8, fOptsLen) == mac.left(fOptsLen));
    if (!data.isEmpty()) {
        FUZZ_CHECK(f[8 + fOptsLen] == port);
        // Port 0 carries MAC commands and is encrypted with the network session key; other ports
        // use the application key.
        const QByteArray key = key16(port != 0 ? appsKey : nwksKey);
        // The cipher XORs a key stream, so the reference encryption also decrypts. Direction 1
        // means downlink.
        FUZZ_CHECK(Ref::payload(key, frame.mid(9 + fOptsLen), devAddress, 1, fcnt) == data);
    }
}

void checkTxpk(FuzzedDataProvider &in)
{
    static const char *const modulations[] = {"LORA", "FSK"};
    static const char *const codingRates[] = {"4/5", "4/6", "4/7", "4/8"};
    PF::SPfPrepareTxpk txpk;
    txpk.imme = in.ConsumeBool();
    // Zero is chosen outright about half the time, since a random 64-bit value would rarely reach
    // the case without a send time.
    txpk.tmstOffset = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int64_t>();
    txpk.freq = in.ConsumeIntegral<uint32_t>();
    txpk.rfch = in.ConsumeIntegral<uint8_t>();
    txpk.powe = in.ConsumeIntegral<uint8_t>();
    txpk.modu = QString::fromLatin1(modulations[in.ConsumeIntegralInRange<int>(0, 1)]);
    txpk.sf = in.ConsumeIntegral<uint8_t>();
    txpk.codr = QString::fromLatin1(codingRates[in.ConsumeIntegralInRange<int>(0, 3)]);
    txpk.ipol = in.ConsumeBool();
    txpk.ncrc = in.ConsumeBool();
    // Drawn independently of the data, so it can be negative or disagree with the real length; the
    // builder is expected to write it unchanged.
    txpk.size = in.ConsumeIntegral<int32_t>();
    const uint32_t rxTmst = in.ConsumeIntegral<uint32_t>();
    txpk.data = QString::fromLatin1(take(in, 255).toBase64());

    const QByteArray text = PF::prepare_txpkJson(txpk, rxTmst);
    // Neither immediate nor timed, the packet has no moment to be sent, so the builder must return
    // empty text.
    if (!txpk.imme && txpk.tmstOffset == 0) {
        FUZZ_CHECK(text.isEmpty());
        return;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError);
    FUZZ_CHECK(doc.isObject() && doc.object().size() == 1);
    const QJsonObject o = doc.object().value(QStringLiteral("txpk")).toObject();
    if (txpk.imme) {
        FUZZ_CHECK(o.value(QStringLiteral("imme")).toBool() && !o.contains(QStringLiteral("tmst")));
    } else {
        // The gateway clock is a 32-bit counter that wraps: 4294967000 plus an offset of 1000 must
        // give 704.
        FUZZ_CHECK(o.value(QStringLiteral("tmst")).toInteger() == qint64(uint32_t(rxTmst + uint32_t(txpk.tmstOffset))));
        FUZZ_CHECK(!o.contains(QStringLiteral("imme")));
    }
    // Six significant digits in MHz.
    const double mhz = o.value(QStringLiteral("freq")).toDouble();
    // Rounding to six digits shifts a value by at most 5 parts in a million. For 868123456 Hz the
    // text is 868.123, off by 456 Hz where about 4340 are allowed. The small constant leaves room
    // for floating-point error when the frequency is 0.
    FUZZ_CHECK(std::fabs(mhz * 1e6 - double(txpk.freq)) <= 5e-6 * double(txpk.freq) + 1e-9);
    FUZZ_CHECK(o.value(QStringLiteral("rfch")).toInt() == txpk.rfch);
    FUZZ_CHECK(o.value(QStringLiteral("powe")).toInt() == txpk.powe);
    FUZZ_CHECK(o.value(QStringLiteral("modu")).toString() == txpk.modu);
    // The bandwidth is expected to be 125 in every case, and the same form is expected when the
    // modulation is FSK.
    FUZZ_CHECK(o.value(QStringLiteral("datr")).toString() == QStringLiteral("SF%1BW125").arg(txpk.sf));
    FUZZ_CHECK(o.value(QStringLiteral("codr")).toString() == txpk.codr);
    FUZZ_CHECK(o.value(QStringLiteral("ipol")).toBool() == txpk.ipol);
    FUZZ_CHECK(o.value(QStringLiteral("ncrc")).toBool() == txpk.ncrc);
    FUZZ_CHECK(o.value(QStringLiteral("size")).toInteger() == txpk.size);
    FUZZ_CHECK(o.value(QStringLiteral("data")).toString() == txpk.data);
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
    // The first draw picks one builder per input, so each gets the rest of the bytes to itself.
    if (in.ConsumeBool())
        checkPhyPayload(in);
    else
        checkTxpk(in);
    return 0;
}
