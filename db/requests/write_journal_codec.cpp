// The journal's bytes of one write: a format version, then a QDataStream of a fixed version (big
// endian) with the kind, method, connection type and the arguments, each behind a tag of its type.
// Records are streamed member by member, each in a fixed width: the bytes do not change with
// Qt's own streaming of a type, nor with how the platform spells an integer.
#include "db/requests/write_journal_codec.h"

#include "common/link_quality.h"
#include "common/packet_record.h"
#include "db/requests/network/network_records.h"

#include <QBuffer>
#include <QDataStream>
#include <QMetaType>
#include <QStringList>
#include <QVariant>

#include <type_traits>

namespace {

constexpr quint8 formatVersion = 1;
constexpr QDataStream::Version streamVersion = QDataStream::Qt_6_0;
// Deeper lists are refused both ways: hostile bytes must not nest the decoder through its stack.
constexpr int maxNesting = 8;

// Stored: never renumbered.
enum ETag : quint8 {
    TagInvalid = 0,
    TagBool = 1,
    TagInt = 2,
    TagUInt = 3,
    TagLongLong = 4,
    TagDouble = 5,
    TagString = 6,
    TagStringList = 7,
    TagByteArray = 8,
    TagVariantList = 9,
    TagFullPacket = 32,
    TagDataForTransmit = 33,
    TagBufferMacParam = 34,
    TagOtaaSession = 35,
    TagBsParameters = 36,
    TagQualitySample = 37,
};

template <size_t Size, bool Signed>
struct SWire;
template <>
struct SWire<1, false> { using type = quint8; };
template <>
struct SWire<1, true> { using type = qint8; };
template <>
struct SWire<2, false> { using type = quint16; };
template <>
struct SWire<2, true> { using type = qint16; };
template <>
struct SWire<4, false> { using type = quint32; };
template <>
struct SWire<4, true> { using type = qint32; };
template <>
struct SWire<8, false> { using type = quint64; };
template <>
struct SWire<8, true> { using type = qint64; };
// int64_t and qint64 may be different types of one width: the stream knows only the latter.
template <typename T>
using Wire = typename SWire<sizeof(T), std::is_signed_v<T>>::type;

template <typename T>
constexpr bool streamedAsIs = std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, QString> ||
                              std::is_same_v<T, QByteArray>;

// The members of each record, in their stored order; one list for both ways, so the two cannot
// drift apart. R is the record, const when written.
template <typename T>
struct SMembers;

template <typename Base, typename R>
auto &asBase(R &record)
{
    using B = std::conditional_t<std::is_const_v<R>, const Base, Base>;
    return static_cast<B &>(record);
}

template <>
struct SMembers<LR::SReceiveWindows>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.delayRx1), io(r.delayRx2), io(r.delayJoin1), io(r.delayJoin2), io(r.drRx2), io(r.freqRx2);
    }
};

template <>
struct SMembers<CFullFreqPlan>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.name), io(r.freq1), io(r.freq2), io(r.freq3), io(r.freq4), io(r.freq5), io(r.freq6), io(r.freq7),
            io(r.freq8);
    }
};

template <>
struct SMembers<DB::SDbMacPacketInfo>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.hasData), io(r.data), io(r.size);
    }
};

template <>
struct SMembers<SDbQueuedMacCommand>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.timeRx), io(r.data);
    }
};

template <>
struct SMembers<DB::SDbDevValidResponse>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(asBase<LR::SReceiveWindows>(r));
        io(r.found), io(r.fcntRepeated), io(r.devEui), io(r.appEui), io(r.devAddress), io(r.activation),
            io(r.appsKey), io(r.nwksKey), io(r.devClass), io(r.rxWindow), io(r.fcntUp), io(r.fcntDown),
            io(r.reactionTime), io(r.useDownlinkQueueClassC), io(r.adrThresCounter), io(r.serverAdrEnable),
            io(r.preferDr), io(r.preferPower), io(r.freqPlan), io(r.channelMask), io(r.lastPower);
    }
};

template <>
struct SMembers<SDbFullPacketInfo>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.tmst), io(r.sf), io(r.rfch), io(r.fcnt), io(r.adr), io(r.adrAckReq), io(r.ack), io(r.type),
            io(r.packetStatus), io(r.direction), io(r.data), io(r.port), io(r.gatewayId), io(r.rssi), io(r.snr),
            io(r.freq), io(r.ts), io(r.mType), io(r.macData), io(r.session), io(r.joinVerdict), io(r.devNonce),
            io(r.timeRx), io(r.macRows), io(r.forceGwId), io(r.arrivalMs);
    }
};

template <>
struct SMembers<SDbDataForTransmit>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.isValid), io(r.devEui), io(r.data), io(r.port), io(r.ack), io(r.macData), io(r.timeRx), io(r.macRows),
            io(r.forceGwId);
    }
};

template <>
struct SMembers<SDbBufferMacParam>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.rx1DelaySet), io(r.rx2DrSet), io(r.rx2FreqSet), io(r.channelMaskSet), io(r.freq4Set), io(r.freq5Set),
            io(r.freq6Set), io(r.freq7Set), io(r.freq8Set), io(r.rx1Delay), io(r.rx2Dr), io(r.rx2Freq),
            io(r.channelMask), io(r.freq4), io(r.freq5), io(r.freq6), io(r.freq7), io(r.freq8);
    }
};

template <>
struct SMembers<SDbDevRegisterOTAARequest>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.devEui), io(r.appsKey), io(r.nwksKey), io(r.devAddress), io(r.devNonce), io(r.joinedAtMs);
    }
};

template <>
struct SMembers<SDbBsParameters>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.id), io(r.mac), io(r.latency), io(r.downPort), io(r.hostAddress), io(r.downlinkChannel), io(r.rxOnly),
            io(r.companionGateway), io(r.maxPower), io(r.hasPosition), io(r.latitude), io(r.longitude),
            io(r.altitude), io(r.dbProblem);
    }
};

template <>
struct SMembers<SDeviceGwQualityInfo>
{
    template <typename IO, typename R>
    static void visit(IO &io, R &r)
    {
        io(r.devEui), io(r.gatewayId), io(r.rssi), io(r.snr), io(r.ts), io(r.pnum);
    }
};

// The fewest bytes an element of a list takes: a count is refused when the bytes left cannot
// hold that many, before anything is reserved for it.
template <typename T>
constexpr qint64 leastBytes()
{
    if constexpr (std::is_same_v<T, QVariant>)
        return 1;  // its tag
    else if constexpr (std::is_same_v<T, SDbQueuedMacCommand>)
        return 8 + 4;
    else
        return 4;  // a text's or bytes' length
}

struct SWriter
{
    QDataStream &s;

    template <typename T>
    void operator()(const T &value)
    {
        if constexpr (std::is_enum_v<T>)
            (*this)(static_cast<std::underlying_type_t<T>>(value));
        else if constexpr (streamedAsIs<T>)
            s << value;
        else if constexpr (std::is_integral_v<T>)
            s << static_cast<Wire<T>>(value);
        else
            SMembers<T>::visit(*this, value);
    }
    template <size_t N>
    void operator()(const uint8_t (&bytes)[N])
    {
        s.writeRawData(reinterpret_cast<const char *>(bytes), int(N));
    }
    template <typename T>
    void operator()(const QList<T> &list)
    {
        s << quint32(list.size());
        for (const T &item : list)
            (*this)(item);
    }
};

// Reads nothing more once the stream has failed: the caller checks it once at the end of a value.
struct SReader
{
    QDataStream &s;

    bool ok() const { return s.status() == QDataStream::Ok; }
    // `count` elements of at least `each` bytes fit in what is left.
    bool fits(quint32 count, qint64 each)
    {
        if (qint64(count) <= s.device()->bytesAvailable() / each)
            return true;
        s.setStatus(QDataStream::ReadCorruptData);
        return false;
    }

    template <typename T>
    void operator()(T &value)
    {
        if (!ok())
            return;
        if constexpr (std::is_enum_v<T>) {
            std::underlying_type_t<T> raw{};
            (*this)(raw);
            value = static_cast<T>(raw);
        } else if constexpr (streamedAsIs<T>) {
            s >> value;
        } else if constexpr (std::is_integral_v<T>) {
            Wire<T> raw{};
            s >> raw;
            value = static_cast<T>(raw);
        } else {
            SMembers<T>::visit(*this, value);
        }
    }
    template <size_t N>
    void operator()(uint8_t (&bytes)[N])
    {
        if (ok() && s.readRawData(reinterpret_cast<char *>(bytes), int(N)) != int(N))
            s.setStatus(QDataStream::ReadPastEnd);
    }
    // Not for QVariant (see readVariant).
    template <typename T>
    void operator()(QList<T> &list)
    {
        quint32 count = 0;
        (*this)(count);
        list.clear();
        if (!ok() || !fits(count, leastBytes<T>()))
            return;
        list.reserve(count);
        for (quint32 i = 0; i < count && ok(); ++i)
            (*this)(list.emplace_back());
    }
};

template <typename T>
const T &held(const QVariant &value)
{
    return *static_cast<const T *>(value.constData());
}

template <typename T>
void writeAs(SWriter &w, ETag tag, const QVariant &value)
{
    w(quint8(tag));
    w(held<T>(value));
}

template <typename T>
bool writeRecord(SWriter &w, ETag tag, const QVariant &value)
{
    if (value.metaType() != QMetaType::fromType<T>())
        return false;
    writeAs<T>(w, tag, value);
    return true;
}

bool writeVariant(SWriter &w, const QVariant &value, int depth)
{
    switch (value.metaType().id()) {
    case QMetaType::UnknownType:
        w(quint8(TagInvalid));
        return true;
    case QMetaType::Bool:
        writeAs<bool>(w, TagBool, value);
        return true;
    case QMetaType::Int:
        writeAs<int>(w, TagInt, value);
        return true;
    case QMetaType::UInt:
        writeAs<uint>(w, TagUInt, value);
        return true;
    case QMetaType::LongLong:
        writeAs<qint64>(w, TagLongLong, value);
        return true;
    case QMetaType::Double:
        writeAs<double>(w, TagDouble, value);
        return true;
    case QMetaType::QString:
        writeAs<QString>(w, TagString, value);
        return true;
    case QMetaType::QStringList:
        writeAs<QStringList>(w, TagStringList, value);
        return true;
    case QMetaType::QByteArray:
        writeAs<QByteArray>(w, TagByteArray, value);
        return true;
    case QMetaType::QVariantList: {
        if (depth >= maxNesting)
            return false;
        const QVariantList &items = held<QVariantList>(value);
        w(quint8(TagVariantList));
        w(quint32(items.size()));
        for (const QVariant &item : items)
            if (!writeVariant(w, item, depth + 1))
                return false;
        return true;
    }
    default:
        break;
    }
    return writeRecord<SDbFullPacketInfo>(w, TagFullPacket, value) ||
           writeRecord<SDbDataForTransmit>(w, TagDataForTransmit, value) ||
           writeRecord<SDbBufferMacParam>(w, TagBufferMacParam, value) ||
           writeRecord<SDbDevRegisterOTAARequest>(w, TagOtaaSession, value) ||
           writeRecord<SDbBsParameters>(w, TagBsParameters, value) ||
           writeRecord<SDeviceGwQualityInfo>(w, TagQualitySample, value);
}

// Read in place: the variant holds exactly T, and a record is never copied into it.
template <typename T>
bool readAs(SReader &r, QVariant &value)
{
    value = QVariant(QMetaType::fromType<T>());
    r(*static_cast<T *>(value.data()));
    return r.ok();
}

bool readVariant(SReader &r, QVariant &value, int depth)
{
    quint8 tag = TagInvalid;
    r(tag);
    if (!r.ok())
        return false;
    switch (tag) {
    case TagInvalid:
        value = QVariant();
        return true;
    case TagBool:
        return readAs<bool>(r, value);
    case TagInt:
        return readAs<int>(r, value);
    case TagUInt:
        return readAs<uint>(r, value);
    case TagLongLong:
        return readAs<qint64>(r, value);
    case TagDouble:
        return readAs<double>(r, value);
    case TagString:
        return readAs<QString>(r, value);
    case TagStringList:
        return readAs<QStringList>(r, value);
    case TagByteArray:
        return readAs<QByteArray>(r, value);
    case TagVariantList: {
        quint32 count = 0;
        r(count);
        if (depth >= maxNesting || !r.ok() || !r.fits(count, leastBytes<QVariant>()))
            return false;
        value = QVariant(QMetaType::fromType<QVariantList>());
        QVariantList &items = *static_cast<QVariantList *>(value.data());
        items.reserve(count);
        for (quint32 i = 0; i < count; ++i)
            if (!readVariant(r, items.emplace_back(), depth + 1))
                return false;
        return true;
    }
    case TagFullPacket:
        return readAs<SDbFullPacketInfo>(r, value);
    case TagDataForTransmit:
        return readAs<SDbDataForTransmit>(r, value);
    case TagBufferMacParam:
        return readAs<SDbBufferMacParam>(r, value);
    case TagOtaaSession:
        return readAs<SDbDevRegisterOTAARequest>(r, value);
    case TagBsParameters:
        return readAs<SDbBsParameters>(r, value);
    case TagQualitySample:
        return readAs<SDeviceGwQualityInfo>(r, value);
    default:
        return false;
    }
}

}  // namespace

namespace DB {

bool encodeJournalWrite(const DB_UNI::SDbRequstParams &request, QByteArray &out)
{
    const qsizetype start = out.size();
    // Most writes are one record of a few hundred bytes; growth stays geometric for a caller that
    // appends many requests to one buffer.
    const qsizetype need = start + 32 + 2 * request.method.size() + 256 * request.args.size();
    if (out.capacity() < need)
        out.reserve(qMax(need, 2 * out.capacity()));

    bool written = true;
    {
        QDataStream s(&out, QIODevice::WriteOnly | QIODevice::Append);
        s.setVersion(streamVersion);
        SWriter w{s};
        w(formatVersion);
        w(qint32(request.reqType));
        w(request.method);
        w(qint32(request.connectionType));
        w(quint32(request.args.size()));
        for (const QVariant &arg : request.args)
            if (!writeVariant(w, arg, 0)) {
                written = false;
                break;
            }
        written = written && s.status() == QDataStream::Ok;
    }
    if (!written)
        out.truncate(start);
    return written;
}

bool decodeJournalWrite(QByteArrayView bytes, DB_UNI::SDbRequstParams &request)
{
    const QByteArray raw = QByteArray::fromRawData(bytes.data(), bytes.size());
    QDataStream s(raw);
    s.setVersion(streamVersion);
    SReader r{s};

    quint8 version = 0;
    r(version);
    if (!r.ok() || version != formatVersion)
        return false;

    DB_UNI::SDbRequstParams decoded;
    qint32 kind = 0;
    qint32 connectionType = 0;
    quint32 count = 0;
    r(kind);
    r(decoded.method);
    r(connectionType);
    r(count);
    if (!r.ok() || !r.fits(count, leastBytes<QVariant>()))
        return false;
    decoded.reqType = kind;
    decoded.connectionType = connectionType;
    decoded.args.reserve(count);
    for (quint32 i = 0; i < count; ++i)
        if (!readVariant(r, decoded.args.emplace_back(), 0))
            return false;
    if (!r.ok() || !s.atEnd())
        return false;
    request = decoded;
    return true;
}

}  // namespace DB
