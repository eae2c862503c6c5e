#include "webapi/commands/stored_data_answer.h"

#include "common/radio_vocabulary.h"
#include "common/webapi_vocabulary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

enum EItemKey { KeyTs, KeyGateway, KeyAck, KeyFcnt, KeyPort, KeyData, KeyFreq, KeyDr, KeyType, KeyMacData,
                KeyRssi, KeySnr, KeyStatus, KeyCount };

struct SItemKey
{
    EItemKey key;
    QString prefix;  // "\"name\":", after the separator
};

// The keys of one packet in the order a JSON object writes them (its own sorted order).
const QList<SItemKey> &itemKeys()
{
    static const QList<SItemKey> keys = []() {
        const QString names[KeyCount] = {WS_KEY_TS,   WS_KEY_GATEWAY_ID, WS_KEY_ACK,      WS_KEY_FCNT, WS_KEY_PORT,
                                         WS_KEY_DATA, WS_KEY_FREQ,       WS_KEY_DR,       WS_KEY_TYPE, WS_KEY_MAC_DATA,
                                         WS_KEY_RSSI, WS_KEY_SNR,        WS_KEY_PACKET_STATUS};
        QJsonObject all;
        for (int i = 0; i < KeyCount; ++i)
            all.insert(names[i], i);
        QList<SItemKey> ordered;
        const QStringList sorted = all.keys();
        for (const QString &name : sorted)
            ordered.append(SItemKey{EItemKey(all.value(name).toInt()), QLatin1Char('"') + name + QStringLiteral("\":")});
        return ordered;
    }();
    return keys;
}

// Writes into a QString through a pointer, growing it in large steps: a QString append per piece
// costs more than the piece.
class CTextWriter
{
public:
    explicit CTextWriter(QString &out) : out(out) {}
    ~CTextWriter() { out.resize(used); }

    // Room for `count` more characters.
    void room(qsizetype count)
    {
        if (used + count <= out.size())
            return;
        out.resize(std::max(out.size() * 2, used + count));
        data = reinterpret_cast<char16_t *>(out.data());
    }
    void put(char c) { data[used++] = char16_t(uchar(c)); }
    void put(const char *text, qsizetype size)
    {
        for (qsizetype i = 0; i < size; ++i)
            data[used + i] = char16_t(uchar(text[i]));
        used += size;
    }
    void put(QStringView text)
    {
        // A null text has no data pointer, and memcpy may not be given none even for no bytes.
        if (text.isEmpty())
            return;
        std::memcpy(data + used, text.utf16(), size_t(text.size()) * sizeof(char16_t));
        used += text.size();
    }

    // Plain printable ASCII is written as it is; anything else takes the JSON writer's own
    // escaping, so that the bytes stay the same.
    void string(const QString &text)
    {
        const QChar *end = text.constEnd();
        bool plain = true;
        for (const QChar *c = text.constBegin(); c != end && plain; ++c)
            plain = c->unicode() >= 0x20 && c->unicode() < 0x7F && *c != QLatin1Char('"') && *c != QLatin1Char('\\');
        if (plain) {
            room(text.size() + 2);
            put('"');
            put(text);
            put('"');
            return;
        }
        const QByteArray wrapped = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        const QString escaped = QString::fromUtf8(wrapped.constData() + 1, wrapped.size() - 2);  // without "[" and "]"
        room(escaped.size());
        put(escaped);
    }

    void integer(qint64 value)
    {
        char buffer[24];
        char *p = buffer + sizeof(buffer);
        quint64 magnitude = value < 0 ? quint64(0) - quint64(value) : quint64(value);
        do {
            *--p = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            *--p = '-';
        room(buffer + sizeof(buffer) - p);
        put(p, buffer + sizeof(buffer) - p);
    }

    void number(double value)
    {
        if (!std::isfinite(value)) {
            room(4);
            put("null", 4);
            return;
        }
        const QByteArray text = QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
        room(text.size());
        put(text.constData(), text.size());
    }

private:
    QString &out;
    char16_t *data = nullptr;
    qsizetype used = 0;
};

void appendPacket(CTextWriter &w, const DB::SDbDataPacketInfo &p)
{
    w.room(1);
    w.put('{');
    bool first = true;
    for (const SItemKey &key : itemKeys()) {
        switch (key.key) {
        case KeyMacData:
            if (p.macData.isEmpty())
                continue;
            break;
        case KeyRssi:
        case KeySnr:
            if (p.direction != 0)
                continue;
            break;
        case KeyStatus:
            if (p.direction == 0)
                continue;
            break;
        default:
            break;
        }
        w.room(key.prefix.size() + 1);
        if (!first)
            w.put(',');
        first = false;
        w.put(key.prefix);
        switch (key.key) {
        case KeyTs: w.integer(qint64(p.ts)); break;
        case KeyGateway: w.string(p.gatewayId); break;
        case KeyAck:
            w.room(5);
            if (p.ack != 0)
                w.put("true", 4);
            else
                w.put("false", 5);
            break;
        case KeyFcnt: w.integer(qint64(p.fcnt)); break;
        case KeyPort: w.integer(int(p.port)); break;
        case KeyData: w.string(p.data); break;
        case KeyFreq: w.integer(qint64(p.freq)); break;
        case KeyDr: w.string(p.dr); break;
        case KeyType: w.string(p.type); break;
        case KeyMacData: w.string(p.macData); break;
        case KeyRssi: w.integer(p.rssi); break;
        case KeySnr: w.number(p.snr); break;
        case KeyStatus: w.string(p.packetStatus); break;
        case KeyCount: break;
        }
    }
    w.room(1);
    w.put('}');
}

}  // namespace

QString storedDataAnswerJson(const DB::SDbGetDeviceDataResp &page, const QString &cmdUuid)
{
    // The small outer object is written by the JSON writer with an empty list, which is then
    // replaced by the packets: a key is followed by ':' only outside a string, so the list's key
    // cannot be matched inside a value.
    QJsonObject outer{{WS_KEY_CMD, CMD_GET_DATA_RESP},
                      {WS_KEY_STATUS, true},
                      {WS_KEY_DEV_EUI, page.devEui},
                      {WS_KEY_APP_EUI, page.appEui},
                      {WS_KEY_TOTAL_NUM, qint64(page.totalNum)},
                      {WS_KEY_DIRECTION, DIRECTION_NAMES.value(page.direction)},
                      {WS_KEY_DATA_LIST, QJsonArray()}};
    if (!cmdUuid.isEmpty())
        outer.insert(WS_KEY_UUID, cmdUuid);
    const QString shell = QString::fromUtf8(QJsonDocument(outer).toJson(QJsonDocument::Compact));
    const QString emptyList = QLatin1Char('"') + WS_KEY_DATA_LIST + QStringLiteral("\":[]");
    const qsizetype at = shell.indexOf(emptyList);
    if (at < 0)
        return shell;

    // Text, not UTF-8 bytes: the socket takes a text message and converts it once.
    QString out;
    {
        CTextWriter w(out);
        const qsizetype listStart = at + emptyList.size() - 1;  // just after "["
        w.room(shell.size() + page.packets.size() * 240);
        w.put(QStringView(shell).left(listStart));
        for (qsizetype i = 0; i < page.packets.size(); ++i) {
            if (i != 0) {
                w.room(1);
                w.put(',');
            }
            appendPacket(w, page.packets.at(i));
        }
        w.room(shell.size() - listStart);
        w.put(QStringView(shell).mid(listStart));
    }
    return out;
}
