// "rxpk" object → frame parser → uplink checks. The input either is a gateway's JSON text (one
// "rxpk" object or a body with an "rxpk" array) or chooses the fields of one "rxpk" object, the
// PHYPayload bytes first; its last byte chooses the form and whether the integrity code is made
// correct. Every parsed frame is read back against the raw bytes; data frames and
// join requests then go through the handler's integrity checks with fixed keys (no database:
// the request that would follow a passed check is refused and logged). A check passes exactly
// when OpenSSL's integrity code matches; the input may ask for a correct code so the decryption
// and FPort 0 paths are reached.
#include "fuzz_support.h"

#include "lorawan/frame_parser.h"
#include "lorawan/uplink_handler.h"
#include "openssl_reference.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

namespace {

// Fixed instead of drawn from the input, so an input gives the same verdict on each run. The
// network and application keys go both to the handler and to the OpenSSL reference, which is why
// their codes can be compared.
const QByteArray gwId = QByteArray::fromHex("AA555A0000000101");
const QByteArray nwkSKey = QByteArray::fromHex("2B7E151628AED2A6ABF7158809CF4F3C");
const QByteArray appSKey = QByteArray::fromHex("000102030405060708090A0B0C0D0E0F");
const QByteArray appKey = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");

CUdpServerHandler *handler = nullptr;
// Raised by the lambda connected to newStatisticPacket, the visible sign that an integrity check
// passed. It is set to 0 before each handler call and read right after it.
int samples = 0;

// Reads four bytes at `p` without a length check, lowest byte first: 04 03 02 01 gives 0x01020304.
// The cast to unsigned matters where char is signed, since a byte from 0x80 up would otherwise
// spread its sign over the higher bits.
uint32_t le32(const char *p)
{
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

void putLe32(QByteArray &raw, qsizetype at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        raw[at + i] = char((v >> (8 * i)) & 0xFF);
}

// The counters the handler tries, from the stored 32-bit counter and the frame's 16 bits.
void trialCounters(uint32_t fcntUp, uint16_t fCnt, uint32_t out[3])
{
    // Stored 0x0001FFFE with frame bits 0x0003 gives 0x00010003, 0x00000003 and 0x00020003: the
    // same upper half, a counter started again from zero, and the lower half rolled over. With an
    // upper half of 0xFFFF the last sum wraps to the plain 16-bit value.
    const uint32_t high = fcntUp & 0xFFFF0000u;
    out[0] = high + fCnt;
    out[1] = fCnt;
    out[2] = high + fCnt + 0x10000u;
}

void checkJoinRequest(const QByteArray &raw, const LR::SParsedRxpk &parsed)
{
    // One header byte, two 8-byte EUIs, a 2-byte nonce and a 4-byte code make 23; the fixed
    // offsets below rely on this check coming first.
    FUZZ_CHECK(raw.size() == 23);
    FUZZ_CHECK((uint8_t(raw[0]) >> 5) == 0);
    const SDbDevRegisterRequestValidate &join = parsed.joinRequest;
    FUZZ_CHECK(join.gatewayId == gwId);
    // The frame carries both EUIs lowest byte first, while the parser hands them out highest byte
    // first, so the copies are reversed before comparing.
    QByteArray devEui = raw.mid(9, 8), appEui = raw.mid(1, 8);
    std::reverse(devEui.begin(), devEui.end());
    std::reverse(appEui.begin(), appEui.end());
    FUZZ_CHECK(join.devEui == devEui);
    FUZZ_CHECK(join.appEui == appEui);
    FUZZ_CHECK(join.devNonce == uint16_t(uint8_t(raw[17]) | (uint8_t(raw[18]) << 8)));

    // A repeated nonce with no session in flight: the code is checked, nothing is started.
    SDbDevRegisterResponseValidate answer;
    answer.gatewayId = gwId;
    answer.devEui = join.devEui;
    answer.appEui = join.appEui;
    answer.devNonce = join.devNonce;
    answer.joinVerdict = LR::LRJoinVerdict_repetitionDevNonce;
    answer.appKey = appKey;
    samples = 0;
    // A direct call runs the slot before invokeMethod returns, so `samples` is final when it is
    // read below. The call returns false when no slot has this name and these argument types, so a
    // renamed slot stops the run instead of going untested.
    FUZZ_CHECK(QMetaObject::invokeMethod(handler, "getRegisterInfoForJoinResult", Qt::DirectConnection,
                                         Q_ARG(bool, true), Q_ARG(SDbDevRegisterResponseValidate, answer),
                                         Q_ARG(QVariantList, QVariantList({QVariant::fromValue(parsed.packet), raw}))));
    // The code covers the first 19 bytes and sits in the four after them.
    const bool genuine = Ref::joinMic(appKey, raw.left(19)) == le32(raw.constData() + 19);
    FUZZ_CHECK(samples == (genuine ? 1 : 0));
}

void checkDataFrame(const QByteArray &raw, const LR::SParsedRxpk &parsed, uint32_t fcntUp)
{
    const qsizetype size = raw.size();
    const auto *b = reinterpret_cast<const uint8_t *>(raw.constData());
    const int mType = b[0] >> 5;
    FUZZ_CHECK(mType == 2 || mType == 4);
    const int fOptsLen = b[5] & 0x0F;
    // Header 1, address 4, control 1, counter 2 and code 4 make the 12 bytes of the shortest
    // frame. A control byte of 0x83 announces 3 option bytes, so such a frame needs at least 15.
    FUZZ_CHECK(size >= 12 + fOptsLen && size <= LR::maxPhyPayloadSize);
    const SLrPhyPayload &frame = parsed.frame;
    FUZZ_CHECK(frame.mhdr == b[0]);
    FUZZ_CHECK(frame.devAddr == le32(raw.constData() + 1));
    FUZZ_CHECK(frame.fCtrl == b[5]);
    FUZZ_CHECK(frame.fCnt == uint16_t(b[6] | (b[7] << 8)));
    FUZZ_CHECK(std::memcmp(frame.fOpts, b + 8, size_t(fOptsLen)) == 0);
    FUZZ_CHECK(parsed.packet.macData.hasData == (fOptsLen != 0));
    if (fOptsLen != 0) {
        FUZZ_CHECK(parsed.packet.macData.size == fOptsLen);
        FUZZ_CHECK(std::memcmp(parsed.packet.macData.data, b + 8, size_t(fOptsLen)) == 0);
    }
    // A port exists only if a byte is left between the options and the code. With 3 option bytes,
    // size 15 has no port, while size 16 has a port and an empty payload (16 - 13 - 3 = 0).
    if (size > 12 + fOptsLen) {
        FUZZ_CHECK(frame.fPort == b[8 + fOptsLen]);
        FUZZ_CHECK(frame.frmPayloadSize == size - 13 - fOptsLen);
        FUZZ_CHECK(std::memcmp(frame.frmPayload, b + 9 + fOptsLen, frame.frmPayloadSize) == 0);
    } else {
        FUZZ_CHECK(frame.fPort == 0 && frame.frmPayloadSize == 0);
    }
    FUZZ_CHECK(frame.mic == le32(raw.constData() + size - 4));

    // Plays the database's answer. The address is copied from the frame, so the session fits
    // whatever address the input holds, and the stored counter comes from the input too.
    DB::SDbDevValidResponse session;
    session.found = true;
    session.devEui = QByteArray::fromHex("0004A30B001C0530");
    session.devAddress = frame.devAddr;
    session.nwksKey = nwkSKey;
    session.appsKey = appSKey;
    session.fcntUp = fcntUp;
    samples = 0;
    FUZZ_CHECK(QMetaObject::invokeMethod(
        handler, "validateDeviceResult1", Qt::DirectConnection, Q_ARG(bool, true),
        Q_ARG(DB::SDbDevValidResponse, session),
        Q_ARG(QVariantList, QVariantList({QVariant::fromValue(parsed.packet), raw, QVariant::fromValue(frame)}))));
    uint32_t trials[3];
    trialCounters(fcntUp, frame.fCnt, trials);
    bool genuine = false;
    // A match on one of the three counters is enough. The code's own four bytes are left out of
    // the computation, and equal trials (the first two when the stored upper half is 0) do no
    // harm.
    for (uint32_t counter : trials)
        genuine = genuine || Ref::mic(nwkSKey, raw.left(size - 4), frame.devAddr, 0, counter) == frame.mic;
    // Checked both ways: a wrong code that is accepted fails here, and so does a correct one that
    // is refused.
    FUZZ_CHECK(samples == (genuine ? 1 : 0));
}

// Puts the integrity code the handler's first counter trial expects into "data".
void correctMic(QJsonObject &rxpk, uint32_t fcntUp)
{
    QByteArray raw = QByteArray::fromBase64(rxpk.value(QStringLiteral("data")).toString().toLatin1());
    // Keeps the reads of bytes 1 to 7 and the write to the last four bytes inside the array.
    // Absent or non-text "data" decodes to nothing and ends here too.
    if (raw.size() < 12)
        return;
    const int mType = uint8_t(raw[0]) >> 5;
    if (mType == 0 && raw.size() == 23) {
        putLe32(raw, 19, Ref::joinMic(appKey, raw.left(19)));
    } else if (mType == 2 || mType == 4) {
        uint32_t trials[3];
        trialCounters(fcntUp, uint16_t(uint8_t(raw[6]) | (uint8_t(raw[7]) << 8)), trials);
        putLe32(raw, raw.size() - 4,
                Ref::mic(nwkSKey, raw.left(raw.size() - 4), le32(raw.constData() + 1), 0, trials[0]));
    } else {
        // Other message types, and join requests of another length, keep the input's own text
        // unchanged.
        return;
    }
    rxpk.insert(QStringLiteral("data"), QString::fromLatin1(raw.toBase64()));
}

void runRxpk(QJsonObject rxpk, uint32_t fcntUp, bool fixMic)
{
    // Must come before the parser, because the comparisons below decode "data" again from this
    // same object and expect the corrected bytes.
    if (fixMic)
        correctMic(rxpk, fcntUp);
    LR::SParsedRxpk parsed;
    const LR::ERxpkParse result = LR::parseRxpk(gwId, rxpk, parsed);
    // Stands before the switch because it must hold for dropped objects too.
    FUZZ_CHECK(parsed.packet.gatewayId == QString::fromLatin1(gwId.toHex().toUpper()));
    switch (result) {
    case LR::ERxpkParse::Dropped:
        return;
    case LR::ERxpkParse::JoinRequest:
        FUZZ_CHECK(parsed.raw == QByteArray::fromBase64(rxpk.value(QStringLiteral("data")).toString().toLatin1()));
        checkJoinRequest(parsed.raw, parsed);
        return;
    case LR::ERxpkParse::DataFrame:
        FUZZ_CHECK(parsed.raw == QByteArray::fromBase64(rxpk.value(QStringLiteral("data")).toString().toLatin1()));
        checkDataFrame(parsed.raw, parsed, fcntUp);
        return;
    }
}

// The object a gateway would send, with the fields the input chooses.
QJsonObject buildRxpk(FuzzedDataProvider &in)
{
    // FuzzedDataProvider takes numbers from the end of the input and byte runs from its front, so
    // the choices below eat the tail and the payload stays a readable prefix. Adding or reordering
    // a choice changes what saved inputs mean.
    QJsonObject rxpk;
    // Four cases: a 32-bit whole number, an arbitrary double, text in place of a number, and no
    // field.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: rxpk.insert(QStringLiteral("tmst"), double(in.ConsumeIntegral<uint32_t>())); break;
    case 1: rxpk.insert(QStringLiteral("tmst"), in.ConsumeFloatingPoint<double>()); break;
    case 2: rxpk.insert(QStringLiteral("tmst"), QStringLiteral("12")); break;
    default: break;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    // Eight steps from 868.1 to 869.5 (868.1 + 0.2 * 7).
    case 0: rxpk.insert(QStringLiteral("freq"), 868.1 + 0.2 * in.ConsumeIntegralInRange<int>(0, 7)); break;
    case 1: rxpk.insert(QStringLiteral("freq"), in.ConsumeFloatingPoint<double>()); break;
    default: break;
    }
    if (in.ConsumeBool())
        rxpk.insert(QStringLiteral("rfch"), in.ConsumeIntegral<int>());
    // Mixes complete rates with spreading factors outside 7 to 12, strings lacking a part, and an
    // empty one.
    static const char *const rates[] = {"SF7BW125", "SF12BW125", "SF9BW250", "SF10BW500", "SF6BW125",
                                        "SF13BW125", "SF7BW62", "SFBW125", "SF7", "BW125", ""};
    // The upper bound is one past the last index: 11 picks no string but the numeric rate below,
    // the form used for FSK.
    const int rate = in.ConsumeIntegralInRange<int>(0, int(std::size(rates)));
    if (rate < int(std::size(rates)))
        rxpk.insert(QStringLiteral("datr"), QString::fromLatin1(rates[rate]));
    else
        rxpk.insert(QStringLiteral("datr"), 50000);
    if (in.ConsumeBool()) {
        QJsonArray rsig;
        const int antennas = in.ConsumeIntegralInRange<int>(0, 3);
        for (int i = 0; i < antennas; ++i) {
            QJsonObject entry;
            // The three low bits choose the fields independently: 5 gives "ant" and "lsnr" without
            // "rssic".
            const uint8_t present = in.ConsumeIntegral<uint8_t>();
            if (present & 1)
                entry.insert(QStringLiteral("ant"), i);
            // The range runs past 32767, so values that do not fit a signed 16-bit number occur.
            if (present & 2)
                entry.insert(QStringLiteral("rssic"), in.ConsumeIntegralInRange<int>(-200, 40000));
            if (present & 4)
                entry.insert(QStringLiteral("lsnr"), in.ConsumeFloatingPointInRange<double>(-40.0, 40.0));
            rsig.append(entry);
        }
        rxpk.insert(QStringLiteral("rsig"), rsig);
    } else {
        if (in.ConsumeBool())
            rxpk.insert(QStringLiteral("rssi"), in.ConsumeIntegralInRange<int>(-200, 40000));
        if (in.ConsumeBool())
            rxpk.insert(QStringLiteral("lsnr"), in.ConsumeFloatingPointInRange<double>(-40.0, 40.0));
    }
    // Has to be the last read, as it takes all that is left, possibly nothing.
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    const QByteArray raw(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    rxpk.insert(QStringLiteral("data"), QString::fromLatin1(raw.toBase64()));
    return rxpk;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzQuietLogging();
    // Static because the application object must outlive this function; it also keeps a reference
    // to `*argc`.
    static QCoreApplication app(*argc, *argv);
    handler = CUdpServerHandler::createInstance();
    // Direct, so the count rises inside the handler call and needs no event loop.
    QObject::connect(handler, &CUdpServerHandler::newStatisticPacket, handler,
                     [](const SDeviceGwQualityInfo &) { ++samples; }, Qt::DirectConnection);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // Only two bits count: bit 0 picks JSON text, bit 1 asks for a correct code. An input too
    // short for these reads yields zeros.
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const uint32_t fcntUp = in.ConsumeIntegral<uint32_t>();
    const bool fixMic = mode & 2;
    if (mode & 1) {
        // A gateway's own text: one object, or a body whose "rxpk" array holds several.
        const std::string text = in.ConsumeRemainingBytesAsString();
        // fromRawData does not copy, so `text` has to stay alive while it is parsed.
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
        if (!doc.isObject())
            return 0;
        const QJsonValue list = doc.object().value(QStringLiteral("rxpk"));
        if (list.isArray()) {
            // An entry that is not an object becomes an empty one and still goes through the
            // parser.
            for (const QJsonValue &entry : list.toArray())
                runRxpk(entry.toObject(), fcntUp, fixMic);
        } else {
            runRxpk(doc.object(), fcntUp, fixMic);
        }
        return 0;
    }
    runRxpk(buildRxpk(in), fcntUp, fixMic);
    return 0;
}
