// The "get_data_resp" text written straight from the records against the same answer built as
// JSON objects and written by Qt's JSON writer: the bytes must not differ, whatever the texts and
// numbers hold.
#include "common/radio_vocabulary.h"
#include "common/webapi_vocabulary.h"
#include "webapi/commands/stored_data_answer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>

namespace {

// Makes the expected bytes. QJsonObject keeps its members sorted by key, so the order they are
// inserted in here has no effect, and the direct writer has to emit that same sorted order.
QByteArray byJsonObjects(const DB::SDbGetDeviceDataResp &page, const QString &uuid)
{
    QJsonArray list;
    for (const DB::SDbDataPacketInfo &p : page.packets) {
        QJsonObject item{{WS_KEY_TS, qint64(p.ts)},     {WS_KEY_GATEWAY_ID, p.gatewayId}, {WS_KEY_ACK, p.ack != 0},
                         {WS_KEY_FCNT, qint64(p.fcnt)}, {WS_KEY_PORT, int(p.port)},       {WS_KEY_DATA, p.data},
                         {WS_KEY_FREQ, qint64(p.freq)}, {WS_KEY_DR, p.dr},                {WS_KEY_TYPE, p.type}};
        // An empty text drops the key altogether; it is not written as "".
        if (!p.macData.isEmpty())
            item.insert(WS_KEY_MAC_DATA, p.macData);
        // Direction 0 carries the radio readings, and any other value carries the packet status.
        // The two sets never appear together in one item.
        if (p.direction == 0) {
            item.insert(WS_KEY_RSSI, p.rssi);
            item.insert(WS_KEY_SNR, p.snr);
        } else {
            item.insert(WS_KEY_PACKET_STATUS, p.packetStatus);
        }
        list.append(item);
    }
    QJsonObject answer{{WS_KEY_CMD, CMD_GET_DATA_RESP},
                       {WS_KEY_STATUS, true},
                       {WS_KEY_DEV_EUI, page.devEui},
                       {WS_KEY_APP_EUI, page.appEui},
                       {WS_KEY_TOTAL_NUM, qint64(page.totalNum)},
                       {WS_KEY_DIRECTION, DIRECTION_NAMES.value(page.direction)},
                       {WS_KEY_DATA_LIST, list}};
    if (!uuid.isEmpty())
        answer.insert(WS_KEY_UUID, uuid);
    // Compact output has no spaces or line breaks, which a byte comparison depends on.
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

// Puts the same text into data, type and packetStatus, so one row tries its characters in several
// places of the item.
DB::SDbDataPacketInfo packet(int direction, const QString &text, double snr)
{
    DB::SDbDataPacketInfo p;
    p.direction = direction;
    p.ts = 1765584000123ULL;
    p.gatewayId = QStringLiteral("AA555A00000000E7");
    // Direction 0 gives ack false and direction 1 gives true, so one pair of packets covers both
    // values.
    p.ack = direction;
    // The largest 32-bit value. It must come out as 4294967295, not as -1 from a signed 32-bit
    // conversion.
    p.fcnt = 4294967295U;
    p.port = 65535;
    p.data = text;
    p.freq = 868100000;
    p.dr = QStringLiteral("SF7 BW125 4/5");
    p.rssi = -120;
    p.snr = snr;
    p.type = text;
    p.packetStatus = text;
    return p;
}

}  // namespace

class TestStoredDataAnswer : public QObject
{
    Q_OBJECT
private slots:
    void sameBytes_data();
    void sameBytes();
};

void TestStoredDataAnswer::sameBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("snr");
    QTest::addColumn<QString>("devEui");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<int>("direction");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("hex and a quarter dB") << "40aabbccdd" << -7.25 << "0102030405060708" << "u-1" << 2;
    QTest::newRow("empty texts, whole snr") << "" << 9.0 << "" << "" << 0;
    QTest::newRow("quotes and backslashes") << "a\"b\\c/d" << 0.1 << "\"data_list\":[]" << "q\"1" << 1;
    QTest::newRow("control characters") << QStringLiteral("\b\f\n\r\t\x01\x1f\x7f") << -0.0 << "x" << "y" << 2;
    QTest::newRow("Cyrillic and emoji") << QStringLiteral("Ошибка \U0001F600") << 1e-7 << "Ё" << "ж" << 0;
    // Half of a surrogate pair has no valid UTF-8 form, and 1e21 is beyond any 64-bit integer.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "z" << 1e21 << "e" << "" << 2;
    // JSON has no infinity or NaN; Qt's writer puts null in their place.
    QTest::newRow("not finite") << "n" << inf << "e" << "u" << 0;
    QTest::newRow("not a number") << "n" << std::numeric_limits<double>::quiet_NaN() << "e" << "u" << 0;
    QTest::newRow("unknown direction") << "n" << 123456.789 << "e" << "u" << 7;
}

void TestStoredDataAnswer::sameBytes()
{
    QFETCH(QString, text);
    QFETCH(double, snr);
    QFETCH(QString, devEui);
    QFETCH(QString, uuid);
    QFETCH(int, direction);
    DB::SDbGetDeviceDataResp page;
    page.devEui = devEui;
    page.appEui = text;
    page.direction = direction;
    // The reference casts this to qint64, which gives -1, so the direct writer must print -1 too.
    page.totalNum = 18446744073709551615ULL;
    QCOMPARE(storedDataAnswerJson(page, uuid).toUtf8(), byJsonObjects(page, uuid));  // no packets

    page.packets.append(packet(0, text, snr));
    page.packets.append(packet(1, text, snr));
    DB::SDbDataPacketInfo withMac = packet(0, QStringLiteral("00ff"), snr);
    // With an empty row text the key would be left out, so a fixed value keeps the macData branch
    // covered in each row.
    withMac.macData = text.isEmpty() ? QStringLiteral("0203") : text;
    // Zero numbers must still be written; only an empty macData removes its key.
    withMac.ts = 0;
    withMac.fcnt = 0;
    withMac.rssi = 0;
    withMac.port = 0;
    page.packets.append(withMac);
    // Combines macData with the status branch. The copied rssi and snr are still set but must not
    // appear.
    DB::SDbDataPacketInfo downWithMac = withMac;
    downWithMac.direction = 1;
    page.packets.append(downWithMac);
    QCOMPARE(storedDataAnswerJson(page, uuid).toUtf8(), byJsonObjects(page, uuid));
}

QTEST_GUILESS_MAIN(TestStoredDataAnswer)
#include "tst_stored_data_answer.moc"
