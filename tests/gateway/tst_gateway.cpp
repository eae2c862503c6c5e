// Packet-forwarder wire format: datagram parsing, the "txpk" text, the records' defaults.
#include "common/console.h"
#include "gateway/gateway_copy_file.h"
#include "gateway/packet_forwarder/pf_records.h"
#include "gateway/packet_forwarder/txpk_json.h"
#include "gateway/packet_forwarder/udp_received_packet.h"
#include "../support/queued_signal_spy.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// QByteArray::fromHex() skips characters that are not hex digits, so a typing error shortens the
// datagram without any message.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Shared base of the txpk tests, which change single fields of their copy. The fields agree with
// each other: "AAEC" is Base64 for the bytes 00 01 02, hence size 3. Changing a value here changes
// the texts expected below.
PF::SPfPrepareTxpk exampleTxpk()
{
    PF::SPfPrepareTxpk txpk;
    txpk.tmstOffset = 1000000;
    txpk.freq = 869525000;
    txpk.sf = 12;
    txpk.size = 3;
    txpk.data = QStringLiteral("AAEC");
    return txpk;
}

}  // namespace

// All tests share one console and one spy on it, so a test that reads console lines clears the spy
// first. Qt Test runs the slots in the order of declaration, between initTestCase() and
// cleanupTestCase().
class TestGateway : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir workDir;
    QString previousDir;
    // Exists from initTestCase() to cleanupTestCase(), as it needs a living CConsole instance to
    // listen to.
    CQueuedSignalSpy *consoleSpy = nullptr;

    QStringList consoleLines() const
    {
        QStringList lines;
        // The first signal argument carries the message. as_const keeps the loop from detaching
        // the spy's list.
        for (const QList<QVariant> &args : std::as_const(*consoleSpy))
            lines << args.at(0).value<CONS::SConsoleMsg>().text;
        return lines;
    }

    bool consoleHasLine(const QString &fragment) const
    {
        for (const QString &line : consoleLines())
            if (line.contains(fragment))
                return true;
        return false;
    }

private slots:
    // The working directory is switched before the console is created, so files opened by relative
    // path from then on land in the temporary directory.
    void initTestCase()
    {
        QVERIFY(workDir.isValid());
        previousDir = QDir::currentPath();
        QDir::setCurrent(workDir.path());
        QVERIFY(CConsole::createInstance());
        consoleSpy = new CQueuedSignalSpy(CConsole::getInstance(), &CConsole::newConsoleMsgCmd);
    }

    // Undoes the setup backwards: the spy goes before the console it listens to, and the old
    // directory is restored before workDir is deleted, since some platforms refuse to delete the
    // current directory.
    void cleanupTestCase()
    {
        delete consoleSpy;
        CConsole::deinitInstance();
        QDir::setCurrent(previousDir);
    }

    // The copy of the registered gateways reads back what was written; a file cut short, of
    // another kind or missing gives none.
    void gatewayCopyFile()
    {
        // The first record sets values that differ from the second's, which keeps defaults apart
        // from id and mac. A reader that mixed up fields or carried a value over to the next
        // record would be noticed.
        SDbBsParameters a;
        a.id = 7;
        a.mac = QByteArray::fromHex("AA555A0000000001");
        a.latency = 120;
        a.downlinkChannel = 3;
        a.rxOnly = true;
        a.companionGateway = QStringLiteral("AA555A0000000002");
        a.maxPower = 20;
        SDbBsParameters b;
        b.id = 8;
        b.mac = QByteArray::fromHex("AA555A0000000002");
        const QString path = workDir.filePath(QStringLiteral("gateways.copy"));
        QVERIFY(GW::writeGatewayCopy(path, {a, b}));
        QList<SDbBsParameters> read;
        QVERIFY(GW::readGatewayCopy(path, read));
        QCOMPARE(read.size(), 2);
        QCOMPARE(read.at(0).id, 7);
        QCOMPARE(read.at(0).mac, a.mac);
        QCOMPARE(read.at(0).latency, 120u);
        QCOMPARE(read.at(0).downlinkChannel, uint16_t(3));
        QCOMPARE(read.at(0).rxOnly, true);
        QCOMPARE(read.at(0).companionGateway, a.companionGateway);
        QCOMPARE(read.at(0).maxPower, uint16_t(20));
        QCOMPARE(read.at(1).mac, b.mac);
        // The first record had true here, so this also shows that the flag is stored per record.
        QCOMPARE(read.at(1).rxOnly, false);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Taking three bytes off the end leaves the last record incomplete while the beginning of
        // the file stays as written.
        QVERIFY(file.resize(file.size() - 3));
        file.close();
        QVERIFY(!GW::readGatewayCopy(path, read));
        // `read` still held two gateways from the good read above, so a failed read must empty the
        // list and not leave old or partial entries.
        QVERIFY(read.isEmpty());
        // Plain text in place of the copy format: the reader has to refuse it by content, as the
        // path is the same as before.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("settings=1\n");
        file.close();
        QVERIFY(!GW::readGatewayCopy(path, read));
        QVERIFY(!GW::readGatewayCopy(workDir.filePath(QStringLiteral("none.copy")), read));
    }

    // Senders may leave these fields unset, so a changed default would change what goes into the
    // txpk text without any change at the caller.
    void recordDefaults()
    {
        const PF::SPfPrepareTxpk txpk;
        QCOMPARE(txpk.imme, false);
        QCOMPARE(txpk.tmstOffset, int64_t(0));
        QCOMPARE(txpk.rfch, uint8_t(0));
        QCOMPARE(txpk.powe, uint8_t(14));
        QCOMPARE(txpk.modu, QStringLiteral("LORA"));
        QCOMPARE(txpk.codr, QStringLiteral("4/5"));
        QCOMPARE(txpk.ipol, true);
        QCOMPARE(txpk.ncrc, false);
        QVERIFY(txpk.data.isEmpty());

        const SPacketForTransmit packet;
        QVERIFY(packet.address.isNull());
        QCOMPARE(packet.packetType, int32_t(PF::PfPacketType_NOT_SET));
        // Pins the number besides the enum name. parseDatagram() yields types from -128 to 127, so
        // 255 cannot be mistaken for a received type.
        QCOMPARE(packet.packetType, 255);
        const SBaseStationPacketHeader header;
        QCOMPARE(header.packetType, 255);
        const SUdpReceivedPacket received;
        QCOMPARE(received.packetType, 255);
        QVERIFY(received.json.isNull());
    }

    // --- txpk text ---

    void txpkExample()
    {
        // The offset is added to the gateway's 32-bit counter, which wraps: 4294000000 + 1000000 =
        // 4295000000, less 4294967296 leaves 32704. The text is compared byte by byte, so key
        // order and the absence of spaces count too.
        QCOMPARE(PF::prepare_txpkJson(exampleTxpk(), 4294000000u),
                 QByteArray("{\"txpk\":{\"tmst\":32704,\"freq\":869.525,\"rfch\":0,\"powe\":14,"
                            "\"modu\":\"LORA\",\"datr\":\"SF12BW125\",\"codr\":\"4/5\","
                            "\"ipol\":true,\"size\":3,\"data\":\"AAEC\",\"ncrc\":false}}"));
    }

    // With `imme` set, "imme" takes the place of "tmst", the counter 12345 does not appear, and a
    // zero offset is accepted, unlike in txpkWithoutTimeReference(). The other fields are moved
    // off their defaults to show that they reach the text.
    void txpkImmediate()
    {
        PF::SPfPrepareTxpk txpk = exampleTxpk();
        txpk.imme = true;
        txpk.tmstOffset = 0;
        txpk.freq = 868100000;
        txpk.sf = 7;
        txpk.rfch = 1;
        txpk.powe = 27;
        txpk.ipol = false;
        txpk.ncrc = true;
        QCOMPARE(PF::prepare_txpkJson(txpk, 12345),
                 QByteArray("{\"txpk\":{\"imme\":true,\"freq\":868.1,\"rfch\":1,\"powe\":27,"
                            "\"modu\":\"LORA\",\"datr\":\"SF7BW125\",\"codr\":\"4/5\","
                            "\"ipol\":false,\"size\":3,\"data\":\"AAEC\",\"ncrc\":true}}"));
    }

    // The frequency is given in Hz and written in MHz with six significant digits and no trailing
    // zeros: 868123456 becomes 868.123, and 868999900 rounds up to 869. The comma in each expected
    // text makes sure that the number ends there.
    void txpkFrequency_data()
    {
        QTest::addColumn<uint>("freq");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("867.85") << 867850000u << QByteArray("\"freq\":867.85,");
        QTest::newRow("whole MHz") << 868000000u << QByteArray("\"freq\":868,");
        QTest::newRow("rounded to six digits") << 868123456u << QByteArray("\"freq\":868.123,");
        QTest::newRow("rounded up") << 868999900u << QByteArray("\"freq\":869,");
    }

    void txpkFrequency()
    {
        QFETCH(uint, freq);
        QFETCH(QByteArray, text);
        PF::SPfPrepareTxpk txpk = exampleTxpk();
        txpk.freq = freq;
        const QByteArray json = PF::prepare_txpkJson(txpk, 0);
        QVERIFY2(json.contains(text), json.constData());
        // With a counter of 0 the time stamp equals the offset of the example.
        QVERIFY(json.contains("\"tmst\":1000000,"));
    }

    // A zero offset without `imme` gives no moment to send at, so the result is an empty array and
    // a warning, not a text with a meaningless time.
    void txpkWithoutTimeReference()
    {
        consoleSpy->clear();
        PF::SPfPrepareTxpk txpk = exampleTxpk();
        txpk.tmstOffset = 0;
        QVERIFY(PF::prepare_txpkJson(txpk, 4294000000u).isEmpty());
        // Console messages arrive through the event loop, so the check is repeated until the line
        // is there or the time runs out.
        QTRY_VERIFY(consoleHasLine(QStringLiteral("WARNING! [prepare_txpkJson] Invalid time reference!")));
        QVERIFY(consoleLines().first().startsWith(QStringLiteral("WARN ")));
    }

    void txpkOffsetLow32BitsOnly()
    {
        PF::SPfPrepareTxpk txpk = exampleTxpk();
        // 2^32 + 5 keeps just 5 in its low 32 bits, and with the counter 10 the result is 15.
        txpk.tmstOffset = (int64_t(1) << 32) + 5;
        QVERIFY(PF::prepare_txpkJson(txpk, 10).startsWith("{\"txpk\":{\"tmst\":15,"));
    }

    // --- Datagram parsing ---

    void parseShortHeader()
    {
        SUdpReceivedPacket packet;
        const QHostAddress address(QStringLiteral("192.0.2.7"));
        // Three bytes are one short of the four-byte header. The sender is stored even so, which
        // lets a caller say where the refused datagram came from.
        QVERIFY(!packet.parseDatagram(hex("020102"), address, 1700));
        QCOMPARE(packet.error, QStringLiteral("Invalid header size"));
        QCOMPARE(packet.sender, address);
        QCOMPARE(packet.senderPort, uint16_t(1700));
    }

    // Each row gives the datagram and what must be read from it. The header is version, two token
    // bytes and type; the token is little-endian, so 78 56 reads as 0x5678, which is 22136. The
    // types 0, 2 and 5 carry an eight-byte gateway identifier before any body.
    void parseDatagram_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("packetType");
        QTest::addColumn<uint>("token");
        QTest::addColumn<QByteArray>("gwEui");
        QTest::addColumn<bool>("hasJson");

        const QByteArray eui = hex("0102030405060708");
        const QByteArray body = QByteArray("{\"rxpk\":[]}");
        // A header alone is accepted: the identifier stays empty and parsing still succeeds.
        QTest::newRow("4-byte PUSH_DATA") << hex("02785600") << 0 << 22136u << QByteArray()
                                          << false;
        QTest::newRow("PUSH_DATA with body") << hex("02785600") + eui + body << 0 << 22136u << eui
                                             << true;
        // A body that gives no JSON document leaves `json` null, and the identifier in front of it
        // is kept.
        QTest::newRow("PUSH_DATA one-byte body") << hex("02ABCD00") + eui + "5" << 0 << 0xCDABu
                                                 << eui << false;
        QTest::newRow("PUSH_DATA bad JSON") << hex("02000000") + eui + "{\"rxpk\":" << 0 << 0u
                                            << eui << false;
        // Four header bytes and seven more: one too few for an identifier, so none is taken, not
        // even in part.
        QTest::newRow("11-byte PULL_DATA") << hex("0200000201020304050607") << 2 << 0u
                                           << QByteArray() << false;
        QTest::newRow("12-byte PULL_DATA") << hex("02000002") + eui << 2 << 0u << eui << false;
        // PULL_DATA has no body in the protocol, so valid JSON behind the identifier is not read.
        QTest::newRow("PULL_DATA trailing bytes") << hex("02000002") + eui + body << 2 << 0u << eui
                                                  << false;
        QTest::newRow("12-byte TX_ACK") << hex("02010005") + eui << 5 << 1u << eui << false;
        QTest::newRow("TX_ACK with body") << hex("02010005") + eui + "{\"txpk_ack\":{}}" << 5
                                          << 1u << eui << true;
        // PULL_RESP has no identifier; its body starts right after the header.
        QTest::newRow("inbound PULL_RESP") << hex("02000003") + "{\"txpk\":{}}" << 3 << 0u
                                           << QByteArray() << true;
        // The eight bytes after this header are left unread, as this type yields neither
        // identifier nor body.
        QTest::newRow("PUSH_ACK") << hex("02000001") + eui << 1 << 0u << QByteArray() << false;
        // The type byte is read as signed, so 0xFF gives -1 and not 255, the value for "not set".
        // An unknown type is still no parse error.
        QTest::newRow("identifier 0xFF") << hex("020000FF") + eui + body << -1 << 0u
                                         << QByteArray() << false;
        QTest::newRow("identifier 0x80") << hex("02000080") << -128 << 0u << QByteArray() << false;
    }

    void parseDatagram()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(int, packetType);
        QFETCH(uint, token);
        QFETCH(QByteArray, gwEui);
        QFETCH(bool, hasJson);

        // Runs once per row above. Each datagram there has a full header, so parsing must succeed.
        SUdpReceivedPacket packet;
        QVERIFY(packet.parseDatagram(datagram, QHostAddress::LocalHost, 40000));
        QCOMPARE(packet.protocolVersion, uint8_t(datagram.at(0)));
        QCOMPARE(packet.packetType, packetType);
        QCOMPARE(uint(packet.token), token);
        QCOMPARE(packet.gwEui, gwEui);
        // Missing or broken JSON shows up as a null document alone; the return value stays true
        // and `error` stays empty.
        QCOMPARE(!packet.json.isNull(), hasJson);
        QVERIFY(packet.error.isEmpty());
    }

    // A reused record describes only the last datagram, never a field left from an earlier one.
    void parseDatagramReused_data() { parseDatagram_data(); }
    // Uses the same rows as parseDatagram(), this time on a record that already holds other
    // values.
    void parseDatagramReused()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(int, packetType);
        QFETCH(uint, token);
        QFETCH(QByteArray, gwEui);
        QFETCH(bool, hasJson);

        SUdpReceivedPacket packet;
        // Fills token, identifier and JSON with values that no row uses, so that anything left
        // over is noticed.
        QVERIFY(packet.parseDatagram(hex("02FFFF00AA555A0000000101") + "{\"stat\":{}}",
                                     QHostAddress(QStringLiteral("192.0.2.9")), 9));
        // A one-byte datagram fails at the header check, and even then the fields must be back at
        // their defaults, not at the values of the datagram before.
        QVERIFY(!packet.parseDatagram(hex("02"), QHostAddress::LocalHost, 8));
        QCOMPARE(packet.packetType, int(PF::PfPacketType_NOT_SET));
        QCOMPARE(packet.token, uint16_t(0));
        QVERIFY(packet.gwEui.isEmpty());
        QVERIFY(packet.json.isNull());

        // The failed parse has emptied the record, so it is filled again to test a successful
        // parse over old values as well.
        QVERIFY(packet.parseDatagram(hex("02FFFF00AA555A0000000101") + "{\"stat\":{}}",
                                     QHostAddress(QStringLiteral("192.0.2.9")), 9));
        QVERIFY(packet.parseDatagram(datagram, QHostAddress::LocalHost, 40000));
        QCOMPARE(packet.sender, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(packet.senderPort, uint16_t(40000));
        QCOMPARE(packet.protocolVersion, uint8_t(datagram.at(0)));
        QCOMPARE(packet.packetType, packetType);
        QCOMPARE(uint(packet.token), token);
        QCOMPARE(packet.gwEui, gwEui);
        QCOMPARE(!packet.json.isNull(), hasJson);
        QVERIFY(packet.error.isEmpty());
    }

    void parsePushDataBody()
    {
        SUdpReceivedPacket packet;
        const QByteArray datagram = hex("02785600AA555A0000000101")
                                    + QByteArray("{\"stat\":{\"rxnb\":2}}");
        QVERIFY(packet.parseDatagram(datagram, QHostAddress::LocalHost, 1));
        // Reads a nested value to show that the body was cut at the right byte, 12 bytes into the
        // datagram, and not merely recognised as JSON.
        QCOMPARE(packet.json.object().value("stat").toObject().value("rxnb").toInt(), 2);
        // The identifier is kept as raw bytes; toHex() writes lower case, although the datagram
        // was spelled in upper case.
        QCOMPARE(packet.gwEui.toHex(), QByteArray("aa555a0000000101"));
    }

    void showErrLines()
    {
        consoleSpy->clear();
        SUdpReceivedPacket packet;
        // Version 1 passes parseDatagram(), which stores the version without judging it; showErr()
        // prints the record for a caller that refuses it.
        QVERIFY(packet.parseDatagram(hex("01785600AA555A0000000101") + "{\"a\":1}",
                                     QHostAddress(QStringLiteral("127.0.0.1")), 5000));
        packet.showErr();
        // Waits for the full number of lines before reading them, as they are delivered one by one
        // through the event loop.
        QTRY_COMPARE(consoleLines().size(), 7);
        const QStringList lines = consoleLines();
        const QStringList expected = {
            QStringLiteral("Skip gateway msg, invalid protocol version:"),
            QStringLiteral("\tIP: [127.0.0.1]:[5000]"),
            QStringLiteral("\ttoken: [22136]"),
            QStringLiteral("\tprotocol version: [1]"),
            QStringLiteral("\tpaketType: [0]"),
            QStringLiteral("\tMAC: [aa555a0000000101]"),
            QStringLiteral("\tjson: [{\n    \"a\": 1\n}\n]"),
        };
        // Only the start and the end of each line are compared, so the part between the level and
        // the message may vary.
        for (int i = 0; i < expected.size(); ++i) {
            QVERIFY2(lines.at(i).startsWith(QStringLiteral("WARN ")), qPrintable(lines.at(i)));
            QVERIFY2(lines.at(i).endsWith(QStringLiteral(" - ") + expected.at(i)),
                     qPrintable(lines.at(i)));
        }

        // PULL_DATA has no body line, PULL_RESP no MAC line.
        consoleSpy->clear();
        SUdpReceivedPacket pull;
        // Here the last line is the MAC one, which leaves six lines of the seven.
        pull.parseDatagram(hex("01000002AA555A0000000101"), QHostAddress::LocalHost, 1);
        pull.showErr();
        QTRY_COMPARE(consoleLines().size(), 6);
        QVERIFY(consoleLines().last().contains(QStringLiteral("\tMAC: [")));
        consoleSpy->clear();
        SUdpReceivedPacket resp;
        // "{}" is an empty but valid document, so the body line is printed, and the missing
        // identifier makes it six lines again.
        resp.parseDatagram(hex("01000003") + "{}", QHostAddress::LocalHost, 1);
        resp.showErr();
        QTRY_COMPARE(consoleLines().size(), 6);
        QVERIFY(consoleLines().last().contains(QStringLiteral("\tjson: [")));
    }

    void showErrCutsLongBody()
    {
        // A large body of a refused datagram is logged as its first bytes and its length only.
        consoleSpy->clear();
        // Far longer than the part that is logged, and made of one repeated letter, so the cut can
        // fall anywhere in it.
        const QByteArray value(28000, 'q');
        SUdpReceivedPacket packet;
        QVERIFY(packet.parseDatagram(hex("01785600AA555A0000000101") + "{\"a\":\"" + value + "\"}",
                                     QHostAddress::LocalHost, 1));
        // The logged length is that of the indented text, not of the datagram: 28000 letters plus
        // 16 characters of braces, quotes, key and line breaks make 28016.
        const qsizetype indented = packet.json.toJson(QJsonDocument::Indented).size();
        packet.showErr();
        QTRY_COMPARE(consoleLines().size(), 7);
        const QString last = consoleLines().last();
        // The limit covers the whole line, with the level and the closing length note included.
        QVERIFY2(last.size() < 600, qPrintable(last.left(700)));
        QVERIFY(last.contains(QStringLiteral("\tjson: [{\n    \"a\": \"qqq")));
        QVERIFY(last.endsWith(QStringLiteral("... (%1 bytes)]").arg(indented)));
    }
};

// Starts a QCoreApplication without a GUI, which provides the event loop the queued console
// signals need and lets the tests run without a display.
QTEST_GUILESS_MAIN(TestGateway)
#include "tst_gateway.moc"
