// Packet-forwarder UDP server: the one socket through which every gateway datagram arrives and
// every acknowledgement and PULL_RESP leaves. Every registered gateway is loaded into the memory
// of checks before the socket opens; a load that fails is tried again until it succeeds, and until
// then every gateway's check goes ahead of unknown ones' and plug-and-play registers none. A
// gateway remembered from its last successful check is answered as soon as its datagram is parsed
// while a check runs behind to refresh that memory; one registered or changed through the user API
// waits for a check sent ahead of unknown gateways'; any other gateway waits for its check, served
// after the uplinks and bounded on its own, and a gateway just found unknown is refused from
// memory. Refusals are totalled in one line per interval. Lives in the UDP thread, made and ended
// by the controller.
#pragma once

#include "common/settings_table.h"
#include "db/requests/network/network_records.h"
#include "gateway/gateway_check_memory.h"
#include "gateway/packet_forwarder/pf_records.h"
#include "gateway/packet_forwarder/udp_received_packet.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>
#include <QVariantList>

#include <cstdint>
#include <deque>

class CUdpServer : public QUdpSocket
{
    Q_OBJECT
public:
    static CUdpServer *createInstance(QObject *parent = nullptr);
    static CUdpServer *getInstance();
    static void deinitInstance();
    // Gateways deleted elsewhere (EUIs as hex text): refused from now on. Any thread.
    static void forgetGateways(const QStringList &gatewayIds);
    // Gateways registered or changed elsewhere: their next datagrams wait for a new check, sent
    // ahead of every unknown gateway's; once `stored`, those not remembered yet are read at once.
    // Any thread.
    static void rereadGateways(const QStringList &gatewayIds, bool stored);
    // The server stops: from now on PUSH_DATA is neither acknowledged nor handled (nothing would
    // store its uplinks). Returns once the datagrams taken before are handed on. Never from the
    // server's own thread.
    static void refuseUplinks();

    // Most checks of gateways not known that wait or run at once, and most sent per second;
    // datagrams beyond are refused unchecked.
    static constexpr int maxUnknownChecks = 32;
    static constexpr int maxUnknownChecksPerSecond = 200;
    // How long the socket waits at the start for the registered gateways to be loaded.
    static constexpr int gatewayLoadWaitMs = 10000;
    // How soon a failed load of the registered gateways is tried again.
    static constexpr int gatewayLoadRetryMs = 1000;
    // How often the copy of the registered gateways on disk is brought up to date, when they changed.
    static constexpr int gatewayCopyMs = 1000;
    // Tests only: after each PUSH_DATA the thread sleeps this long before its next read, so that
    // the datagrams behind it wait in the socket's buffer as behind a backlog (0: never).
    static int pushDataHoldMs;
    // Tests only: a PULL_RESP to an address and port for which this answers true is not written,
    // as by a socket that refuses it (null: none is refused).
    static bool (*refusesPullResp)(const QHostAddress &address, quint16 port);

signals:
    void newAbstractGwPacketReceived(QByteArray gwId, uint16_t token);
    void newPacketToGwTransmit(SPacketForTransmit);
    void refreshGwParameters(SDbBsParameters);
    void newGwStatPacket(QByteArray, QJsonObject);
    // Only TX_ACKs from the address and port of the gateway's latest PULL_DATA. token: the
    // TX_ACK's; roundTripMs: from the gateway's PULL_RESP of that token leaving the socket to the
    // TX_ACK's arrival (monotonic); CBsHandler::tokenAnsweredBefore when that PULL_RESP had a
    // TX_ACK already, tokenGivenLongAgo when it left longer than CBsHandler::latencyWindowMs ago
    // (but within CBsHandler::tokenMemoryMs), tokenNeverGiven when no PULL_RESP of it left then.
    void newGwTxAckPacket(QByteArray, QJsonObject, int token = -1, qint64 roundTripMs = -1);
    // A PULL_RESP held back: its send-by moment had passed when its turn came here.
    void gwTxRefusedAsLate(QByteArray gwEui, int token);
    // A PULL_RESP that did not leave the socket (not bound, or the write failed).
    void gwTxNotWritten(QByteArray gwEui, int token);
    // arrivalMs: when the datagram arrived (monotonic ms, CLK::monotonicMs); 0 unknown.
    void newGwRxpkPacket(QByteArray, QJsonObject, qint64 arrivalMs = 0);

public slots:
    void newBaseStationPacketTransmiteSlot(SPacketForTransmit bsPacket);
    void start();

private slots:
    void threadStoppedSlot();
    void readDatagramSlot();
    void validateGatewayResult(SDbBsParameters bsParameters, QVariantList extraArgs);
    void pnpGatewayAddedResult(QStringList gwIds, QVariantList extraArgs);
    void validatePnpGatewayResult(SDbBsParameters bsParameters, QVariantList extraArgs);
    void refreshGatewayCheckResult(SDbBsParameters bsParameters, QVariantList extraArgs);
    // read: false when the rows could not be read (gateways then empty).
    void registeredGatewaysLoaded(bool read, QList<SDbGatewayParams> gateways, QVariantList extraArgs);
    void parseGwPacket(SDbBsParameters bsParameters, SUdpReceivedPacket bsPacket);
    void doReconnect();
    void reportRefused();
    void onSocketError(QAbstractSocket::SocketError socketErr);
    void onStateChanged(QAbstractSocket::SocketState socketState);

private:
    bool uplinksRefused = false;  // this thread only
    explicit CUdpServer(QObject *parent);
    bool bindToSettings(const QString &ip);
    void openSocket();
    bool readGateway(const QByteArray &gwEui);
    // Sends the load of the registered gateways; false when it could not be sent (tried again).
    bool loadRegisteredGateways();
    void loadFailed();
    // The copy of the registered gateways on disk: taken at start, written again as they change.
    bool takeGatewayCopy();
    void keepGatewayCopy();
    void processGwJson(const SBaseStationPacketHeader &header, const QJsonDocument &json);
    void processRxpkArray(const QByteArray &gwEui, const QJsonArray &rxpk, qint64 arrivalMs);
    void handleValidated(const SDbBsParameters &bsParameters, const SUdpReceivedPacket &packet);
    void refreshGatewayCheck(const QByteArray &gwEui);
    bool checksWaiting(const QByteArray &gwEui);
    enum ERefusal {
        FoundUnknown,
        RememberedUnknown,
        NotChecked,
        WaitingForPnp,
        BeyondPnpLimit,
        CheckFailed,
        RefusalCauses
    };
    void refuse(const QByteArray &gwEui, ERefusal why);
    // The round trip of a TX_ACK's PULL_RESP (see newGwTxAckPacket), given once.
    qint64 takeRoundTrip(const SBaseStationPacketHeader &header);
    // A TX_ACK from anywhere but the gateway's latest PULL_DATA address and port: a packet
    // forwarder sends both from one socket, so it is nobody's answer. Counted for reportRefused.
    bool txAckFromElsewhere(const SUdpReceivedPacket &packet);

    int32_t usePnPGateway = SETTINGS::LORA_USE_PNP_GATEWAY.number;
    uint16_t udpPort = static_cast<uint16_t>(SETTINGS::HOST_UDP_PORT.number);
    QByteArray receiveBuffer;
    bool holdBeforeRead = false;  // pushDataHoldMs is due before the next read
    CGatewayCheckMemory &memory;
    // When each gateway's refresh check was sent, until it answers; UDP thread only.
    QHash<QByteArray, qint64> refreshSentAt;
    // Datagrams of each gateway waiting for their check (not answered from memory); UDP thread
    // only.
    struct SWaitingChecks
    {
        int count = 0;
        qint64 lastSentMs = 0;
    };
    QHash<QByteArray, SWaitingChecks> waitingChecks;
    QElapsedTimer clock;
    // Checks of gateways not known, sent and not answered yet; UDP thread only.
    int unknownChecks = 0;
    // Checks of gateways not known sent in the current tenth of a second, and when it began (clock).
    int unknownChecksInTenth = 0;
    qint64 unknownTenthMs = 0;
    int pnpIntervalMs = SETTINGS::LORA_PNP_GATEWAY_INTERVAL_MS.number;
    qint64 lastPnpMs = -1;  // the last plug-and-play registration sent (clock)
    int pnpLimit = SETTINGS::LORA_PNP_GATEWAY_LIMIT.number;
    int pnpInFlight = 0;  // registrations sent and not yet remembered
    // The registered gateways were loaded; until then plug-and-play cannot count the table.
    bool gatewaysLoaded = false;
    // Rows of the table the memory does not hold (their EUI is no check's): they count against
    // pnpLimit beside the gateways remembered.
    int rowsNotRemembered = 0;
    // Failed loads in a row (their first is told), and the timer that tries again.
    int loadFailures = 0;
    QTimer *loadRetry = nullptr;
    bool stopped = false;
    // The socket opens once, after the registered gateways were loaded or their wait ran out.
    bool socketOpening = true;
    QTimer *loadWait = nullptr;
    // Gateways taken from the copy on disk and not yet confirmed by the database's load; the
    // changes the copy on disk holds (CGatewayCheckMemory::changeCount), and its timer.
    QSet<QByteArray> fromCopy;
    uint64_t copiedChanges = 0;
    bool copyWritten = false;
    QTimer *copyTimer = nullptr;
    // Refusals since the last line, by ERefusal, and a few of their gateways; UDP thread only.
    qint64 refused[RefusalCauses] = {};
    QStringList refusedExamples;
    // Per interval, each in a line of its own: the first refusals, and the first of each gateway.
    static constexpr int refusalsToldAtOnce = 3;
    static constexpr int gatewaysToldAtOnce = 5;
    int toldAtOnce = 0;
    QList<QByteArray> toldGateways;
    QTimer *refusalTimer = nullptr;
    int refusalReportMs = SETTINGS::LORA_UNKNOWN_GATEWAY_REPORT_MS.number;
    // Where each gateway's latest PULL_DATA came from: its TX_ACKs count only from there. UDP
    // thread only.
    struct SPeer
    {
        QHostAddress address;
        quint16 port = 0;
    };
    QHash<QByteArray, SPeer> pullDataPeers;
    // TX_ACKs refused as from elsewhere since the last line, and a few of them; UDP thread only.
    qint64 foreignTxAcks = 0;
    QStringList foreignTxAckExamples;
    // The PULL_RESPs written to each gateway in the last CBsHandler::tokenMemoryMs: token and
    // monotonic moment after the write, so that its latency is the network's, not this server's
    // queues'. Those of the last CBsHandler::latencyWindowMs still measure the link or tell what
    // they answer; older ones only tell that a TX_ACK is late, not a forwarder's own token. A
    // token not among them was never given to the gateway in that time. UDP thread only.
    struct SSentPullResp
    {
        uint16_t token = 0;
        bool answered = false;
        qint64 sentMs = 0;
    };
    // A bound a gateway that takes one downlink at a time rarely reaches in that time; the
    // oldest go first.
    static constexpr int sentPullRespsKept = 4096;
    using SSentPullResps = std::deque<SSentPullResp>;
    QHash<QByteArray, SSentPullResps> sentPullResps;
};
