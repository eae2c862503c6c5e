/*
 * Takes received radio frames from parsing to a device's session. processPushData_rxpk parses a
 * frame, firstOfCopies sends its first copy to the database, and the answers come back to slots of
 * this class. A data frame needs two answers: validateDeviceResult1 checks the MIC and finds the
 * full counter, then validateDeviceResult2 delivers; a join request needs one. Copies that arrive
 * in between wait in framesInLookup under the frame's raw bytes, and later ones are matched by
 * counter against recentFrames. The sessions hash keeps one entry per device EUI, used with
 * registryMutex held, and its serial tells a session from its replacement.
 */
#include "lorawan/uplink_handler.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/single_instance.h"
#include "db/requests/request_types.h"
#include "gateway/packet_forwarder/txpk_json.h"
#include "lorawan/crypto/lorawan_crypto.h"
#include "lorawan/mac_db_request.h"
#include "lorawan/phy_payload.h"

#include <QDateTime>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <chrono>

#include <cstring>

int CUdpServerHandler::copyArrivalToleranceMs = 1000;
int CUdpServerHandler::recentFrameMemoryMs = 600000;
int CUdpServerHandler::sessionHoldMs = 0;

namespace {
SINGLE::CInstance<CUdpServerHandler> instance;

// Frames remembered per device and kind: a device has at most one frame in flight.
constexpr int framesPerDevice = 4;
// forgetOldFrames walks the whole recentFrames hash, so it does this at most once per interval and
// not for every remembered frame.
constexpr int64_t forgetIntervalMs = 60000;

// Answers that cannot be used go straight to the debug output, as the answer itself is suspect.
void debugError(const char *function, int line, const char *text)
{
    qDebug().noquote() << QStringLiteral("DEBUG-ERROR  [%1](%2:%3) - %4")
                              .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd-MM-yyyy hh:mm:ss.zzz")),
                                   QString::fromLatin1(function))
                              .arg(line)
                              .arg(QString::fromLatin1(text));
}
// A macro, because __PRETTY_FUNCTION__ and __LINE__ must expand where the error is found; inside a
// function they would name that function.
#define HANDLER_DEBUG_ERROR(text) debugError(__PRETTY_FUNCTION__, __LINE__, text)

// Fills a fixed 16-byte key buffer for the crypto calls. The buffer is cleared first so that a key
// of, say, 10 bytes leaves its last six bytes defined; bytes past the sixteenth are ignored.
inline void keyBytes(const QByteArray &key, uint8_t out[16])
{
    std::memset(out, 0, 16);
    std::memcpy(out, key.constData(), size_t(qMin<qsizetype>(16, key.size())));
}

}  // namespace

CUdpServerHandler::CUdpServerHandler(QObject *parent) : QObject(parent)
{
    // SLrPhyPayload travels through the lookups inside a QVariant, and validateDeviceResult1
    // compares its meta type before using the value.
    qRegisterMetaType<SLrPhyPayload>("SLrPhyPayload");
    qRegisterMetaType<CRxDeferredPacket::ERxDeferPacketInitialState>("CRxDeferredPacket::ERxDeferPacketInitialState");
    networkId = CSettings::value(SETTINGS::LORA_NETWORK_ID).toUInt();
    // With a direct connection the coverage request is sent inside the emit in publishSample,
    // before that call returns.
    connect(this, &CUdpServerHandler::newStatisticPacket, this, [](const SDeviceGwQualityInfo &sample) {
        LR::sendDbRequest(DB_UNI::DbReq_updateCoverageMap, {QVariant::fromValue(sample)});
    }, Qt::DirectConnection);
}

CUdpServerHandler *CUdpServerHandler::createInstance(QObject *parent)
{
    return instance.create([parent]() { return new CUdpServerHandler(parent); });
}

CUdpServerHandler *CUdpServerHandler::getInstance()
{
    return instance.get();
}

void CUdpServerHandler::deinitInstance()
{
    SINGLE::CInstance<CUdpServerHandler>::CDestroyer dying(instance);
    if (dying && !SINGLE::invokeThreadStoppedAndPull(dying.get()))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
}

QByteArray CUdpServerHandler::prepare_phyPayload(uint32_t devAddress, int adr, const QByteArray &appsKey,
                                                 const QByteArray &nwksKey, uint32_t fcnt, bool ack, int confirmed,
                                                 const QByteArray &macData, const QByteArray &data, uint8_t port)
{
    return LR::prepare_phyPayload(devAddress, adr, appsKey, nwksKey, fcnt, ack, confirmed, macData, data, port);
}

QByteArray CUdpServerHandler::prepare_txpkJson(const PF::SPfPrepareTxpk &txpk, uint32_t rxTmst)
{
    return PF::prepare_txpkJson(txpk, rxTmst);
}

int CUdpServerHandler::uplinksInFlight()
{
    CUdpServerHandler *handler = getInstance();
    // A blocking queued call to the caller's own thread would deadlock, so the handler's thread
    // gets 0 here, as does a caller when no handler exists.
    if (!handler || handler->thread() == QThread::currentThread())
        return 0;
    int held = 0;
    // framesInLookup belongs to the handler's thread, so the count is made there. The lambda may
    // capture held by reference because this call does not return before it has run; the handler's
    // event loop must be running for that.
    QMetaObject::invokeMethod(handler, [handler, &held]() {
        QMutexLocker lock(&handler->registryMutex);
        // Frames in lookup count once each, without their waiting copies. With 3 frames in lookup
        // and two live sessions holding 2 and 1, the result is 6.
        held = int(handler->framesInLookup.size());
        for (SSessionEntry &entry : handler->sessions)
            if (entry.session && !entry.session->isDeleted())
                held += entry.session->uplinksHeld();
    }, Qt::BlockingQueuedConnection);
    return held;
}

void CUdpServerHandler::threadStartedSlot() {}

void CUdpServerHandler::threadStoppedSlot()
{
    QMutexLocker lock(&registryMutex);
    // The uplinks still on their way to their rows are lost with the stop: its line counts them
    // (a frame in lookup has no session yet).
    int held = int(framesInLookup.size());
    framesInLookup.clear();
    // This runs in the sessions' own thread: they can go at once.
    for (SSessionEntry &entry : sessions) {
        // The session's count has to be read before the delete below; ended sessions add nothing
        // to it.
        if (entry.session && !entry.session->isDeleted())
            held += entry.session->uplinksHeld();
        delete entry.session.data();
    }
    sessions.clear();
    CCustomDbHandler::uplinksLostAtStop(held);
}

void CUdpServerHandler::processPushData_rxpk(QByteArray gwId, QJsonObject rxpkStruct, qint64 arrivalMs)
{
    LR::SParsedRxpk parsed;
    const LR::ERxpkParse kind = LR::parseRxpk(gwId, rxpkStruct, parsed);
    // Set before firstOfCopies, which may store this packet among the waiting copies. classifyCopy
    // and holdOrDeliver later measure from this time, so the datagram's arrival is preferred to
    // the time of this call, which may come after a wait in the event queue.
    parsed.packet.arrivalMs = arrivalMs > 0 ? arrivalMs : CLK::monotonicMs();
    switch (kind) {
    case LR::ERxpkParse::Dropped:
        return;
    case LR::ERxpkParse::JoinRequest:
        if (!firstOfCopies(parsed))
            return;
        // The answer slot is found by name, and the list given here comes back as its extraArgs,
        // read by position: packet first, raw bytes second. Slot name, order and types must change
        // together on both sides.
        LR::sendFirstLookup(DB_UNI::DbReq_getRegisterInfoForJoin, {QVariant::fromValue(parsed.joinRequest)}, this,
                            "getRegisterInfoForJoinResult", {QVariant::fromValue(parsed.packet), parsed.raw});
        return;
    case LR::ERxpkParse::DataFrame: {
        if (!firstOfCopies(parsed))
            return;
        SDbDevValidRequest request;
        request.devAddress = parsed.frame.devAddr;
        request.fcnt = parsed.frame.fCnt;
        // validateDeviceResult1 needs the parsed frame as a third argument in addition to packet
        // and raw bytes, since the MIC check and the decryption both read its fields.
        LR::sendFirstLookup(DB_UNI::DbReq_validateDevice, {QVariant::fromValue(request)}, this, "validateDeviceResult1",
                            {QVariant::fromValue(parsed.packet), parsed.raw, QVariant::fromValue(parsed.frame)});
        return;
    }
    }
}

bool CUdpServerHandler::firstOfCopies(const LR::SParsedRxpk &parsed)
{
    // Further copies of a frame whose lookups are under way wait for their answers instead of
    // looking the device up again: the bytes are the same, so is every check.
    const int64_t now = CLK::monotonicMs();
    auto inLookup = framesInLookup.find(parsed.raw);
    // Room for one more is asked only when the frame is not held yet. Dropping entries invalidates
    // the iterator and may have removed this very frame, hence the second find.
    if (forgetStalledLookups(now, inLookup == framesInLookup.end() ? 1 : 0))
        inLookup = framesInLookup.find(parsed.raw);
    if (inLookup == framesInLookup.end()) {
        SFrameInLookup &added = *framesInLookup.emplace(parsed.raw);
        added.firstMs = now;
        added.sentMs = now;
        added.serial = ++lookupSerial;
        // The serial pairs this queue key with this entry. If the same bytes are answered and
        // later looked up again, the old key no longer matches the new entry and cannot remove it.
        lookupOrder.emplace_back(added.serial, parsed.raw);
        return true;
    }
    // With a tolerance of 1000 ms and a lookup sent at 0, a copy at 400 ms waits in copies, while
    // one at 1200 ms falls through and is sent as a new lookup. That copy is not added to the
    // list, because it travels in its own lookup's arguments.
    if (now - inLookup->sentMs < copyArrivalToleranceMs) {
        // More copies than gateways hear one frame: a replay, not a reception.
        if (inLookup->copies.size() < maxCopiesPerFrame)
            inLookup->copies.append(parsed.packet);
        return false;
    }
    // A lookup unanswered for that long may have been turned away: this copy is looked up anew.
    // The copies already waiting stay: whichever answer comes first takes them along. The frame's
    // age still counts from its first copy.
    inLookup->sentMs = now;
    return true;
}

qsizetype CUdpServerHandler::copiesInLookupCount() const
{
    qsizetype copies = 0;
    for (const SFrameInLookup &frame : framesInLookup)
        copies += frame.copies.size();
    return copies;
}

// Answer to the first lookup of a data frame. On a passed check the frame and this answer are kept
// for the waiting copies, and the second lookup is sent; on a failed one the entry goes with its
// copies.
void CUdpServerHandler::validateDeviceResult1(bool isValid, DB::SDbDevValidResponse response, QVariantList extraArgs)
{
    if (!isValid) {
        HANDLER_DEBUG_ERROR("Invalid DB request!");
        return;
    }
    if (extraArgs.size() < 3) {
        HANDLER_DEBUG_ERROR("Invalid extra arguments count!");
        return;
    }
    const QByteArray raw = extraArgs.at(1).toByteArray();
    const auto inLookup = framesInLookup.find(raw);
    // The pointer refers to the value inside extraArgs and holds only during this call. A value of
    // another type gives null, which is refused below.
    const auto *frame = extraArgs.at(2).metaType() == QMetaType::fromType<SLrPhyPayload>()
                            ? static_cast<const SLrPhyPayload *>(extraArgs.at(2).constData())
                            : nullptr;
    SDbFullPacketInfo record = extraArgs.at(0).value<SDbFullPacketInfo>();
    // A frame that fails here fails for each of its copies alike.
    if (!response.found || !frame || raw.size() < 12 || !checkDataCopy(record, raw, *frame, response)) {
        if (inLookup != framesInLookup.end())
            framesInLookup.erase(inLookup);
        return;
    }
    if (inLookup != framesInLookup.end()) {
        inLookup->frame = *frame;
        inLookup->firstLookup = response;
        inLookup->checked = true;
    }

    SDbDevValidRequest request;
    request.devAddress = response.devAddress;
    // The first request had only the counter bits sent in the frame; this one carries the full
    // 32-bit counter that passed the MIC check.
    request.fcnt = record.fcnt;
    LR::sendDbRequest(DB_UNI::DbReq_validateDevice, {QVariant::fromValue(request)}, this, "validateDeviceResult2",
                      {QVariant::fromValue(record), raw});
}

bool CUdpServerHandler::checkDataCopy(SDbFullPacketInfo &record, const QByteArray &raw, const SLrPhyPayload &frame,
                                      const DB::SDbDevValidResponse &response)
{
    record.session = response;
    uint8_t nwkSKey[16];
    keyBytes(response.nwksKey, nwkSKey);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(raw.constData());
    // The MIC is computed over everything except the last four bytes, which are the MIC itself.
    const uint8_t micLength = static_cast<uint8_t>(raw.size() - 4);
    const uint32_t high = response.fcntUp & 0xFFFF0000u;
    // A frame carries only the low 16 bits of its counter, while the MIC covers all 32, so the
    // upper half is found by trial: the last known one, zero for a counter that began again, and
    // the next one after a wrap. With fcntUp 0x0001FFFE and a frame counter of 0x0003, the trials
    // are 0x00010003, 0x00000003 and 0x00020003.
    const uint32_t trials[3] = {high + frame.fCnt, uint32_t(frame.fCnt), high + frame.fCnt + 0x10000u};
    bool matched = false;
    for (uint32_t counter : trials) {
        if (computeMic(bytes, micLength, nwkSKey, response.devAddress, 0, counter) == frame.mic) {
            // The counter that matched is also needed for the decryption below, for the second
            // lookup and for telling copies from new frames.
            record.fcnt = counter;
            matched = true;
            break;
        }
    }
    // Forged or corrupted copies must not steer the gateway choice: samples follow a passed check.
    if (!matched)
        return false;
    publishSample(record);

    // Bit 7 of FCtrl is ADR and bit 6 is ADRACKReq: 0x80 gives adr 1 and adrAckReq 0, 0xC0 gives 1
    // for both.
    record.adrAckReq = (frame.fCtrl >> 6) & 0x01;
    record.adr = (frame.fCtrl >> 7) & 0x01;
    record.port = frame.fPort;
    // The port decides the key: port 0 carries MAC commands under the network session key, the
    // other ports carry application data under the application session key.
    if (frame.fPort != 0) {
        uint8_t appSKey[16];
        keyBytes(response.appsKey, appSKey);
        record.data = decryptPayload(frame.frmPayload, frame.frmPayloadSize, appSKey, response.devAddress, 0,
                                     record.fcnt);
    } else if (frame.frmPayloadSize > 0) {
        // macData has a fixed capacity, so the size is tested before the memcpy below. An
        // oversized frame is refused, although its sample has already been published.
        if (frame.frmPayloadSize > DB::SDbMacPacketInfo::capacity) {
            LOG_WARN(QStringLiteral("Invalid size of packet for FPort == 0"));
            return false;
        }
        const QByteArray commands =
            decryptPayload(frame.frmPayload, frame.frmPayloadSize, nwkSKey, response.devAddress, 0, record.fcnt);
        record.macData = DB::SDbMacPacketInfo();
        std::memcpy(record.macData.data, commands.constData(), size_t(commands.size()));
        record.macData.size = static_cast<uint8_t>(commands.size());
        record.macData.hasData = true;
    }
    return true;
}

void CUdpServerHandler::validateDeviceResult2(bool isValid, DB::SDbDevValidResponse response, QVariantList extraArgs)
{
    if (!isValid) {
        HANDLER_DEBUG_ERROR("Invalid DB request!");
        return;
    }
    if (extraArgs.isEmpty()) {
        HANDLER_DEBUG_ERROR("Invalid extra arguments count!");
        return;
    }
    SDbFullPacketInfo record = extraArgs.at(0).value<SDbFullPacketInfo>();
    record.session = response;
    // The copies that came while the frame was looked up share its answers.
    const QByteArray raw = extraArgs.value(1).toByteArray();
    SFrameInLookup copies;
    const auto inLookup = framesInLookup.find(raw);
    // Another lookup of the same bytes may have been answered first and the frame entered anew
    // since. An entry whose first lookup has not passed yet has no frame or firstLookup to check
    // copies with, so it stays for its own answers.
    if (inLookup != framesInLookup.end() && inLookup->checked) {
        copies = std::move(*inLookup);
        framesInLookup.erase(inLookup);
    }
    // The device may have gone between the two lookups.
    if (!response.found || response.devEui.size() != 8)
        return;

    // The looked-up copy goes first: it opens or joins the session's collection, and the waiting
    // copies are then classified against the frame it left in recentFrames.
    holdOrDeliver(record);
    for (SDbFullPacketInfo &copy : copies.copies) {
        // Waiting copies are checked with the first lookup's answer, as the first copy was, so the
        // counter trials are the same. checkDataCopy writes that answer into copy.session, so the
        // newer one must be assigned after it.
        if (!checkDataCopy(copy, raw, copies.frame, copies.firstLookup))
            continue;
        copy.session = response;
        holdOrDeliver(copy);
    }
}

void CUdpServerHandler::holdOrDeliver(const SDbFullPacketInfo &record)
{
    if (sessionHoldMs > 0) {
        // For an arrival at 5000, a hold of 300 and a clock at 5100, the wait is 200 ms. The
        // lambda keeps its own copy of the record, and the timer is dropped if the handler is
        // destroyed first.
        const int64_t wait = record.arrivalMs + sessionHoldMs - CLK::monotonicMs();
        if (wait > 0) {
            QTimer::singleShot(std::chrono::milliseconds(wait), Qt::PreciseTimer, this,
                               [this, record]() { deliverDataCopy(record); });
            return;
        }
    }
    deliverDataCopy(record);
}

bool CUdpServerHandler::forgetStalledLookups(int64_t now, int room)
{
    // A lookup turned away at the database queue is never answered: its copies go with it, and
    // under a flood the oldest frames make room for new ones.
    const int64_t maxAgeMs = 10 * int64_t(copyArrivalToleranceMs);
    bool forgot = false;
    while (!lookupOrder.empty()) {
        const auto &[serial, raw] = lookupOrder.front();
        const auto frame = framesInLookup.find(raw);
        if (frame != framesInLookup.end() && frame->serial == serial) {
            // The queue is ordered by first copy, so the walk can stop at the first entry that is
            // young enough and fits. With 2048 frames held and room 1, the sum 2049 is over the
            // bound and the oldest frame goes.
            if (now - frame->firstMs <= maxAgeMs && framesInLookup.size() + room <= maxFramesInLookup)
                break;
            framesInLookup.erase(frame);
            forgot = true;
        }
        // serial and raw refer into the front element, so it is popped only after their last use.
        // Keys whose frame is gone or has another serial are popped without touching
        // framesInLookup.
        lookupOrder.pop_front();
    }
    // Keys of frames answered out of order pile up behind an older one still waiting.
    if (lookupOrder.size() > 2 * size_t(framesInLookup.size()) + 64) {
        std::deque<std::pair<quint64, QByteArray>> kept;
        for (auto &entry : lookupOrder) {
            const auto frame = framesInLookup.constFind(entry.second);
            if (frame != framesInLookup.constEnd() && frame->serial == entry.first)
                kept.push_back(std::move(entry));
        }
        lookupOrder.swap(kept);
    }
    return forgot;
}

// Looks for a remembered frame before touching any session: a late copy is dropped, a copy in the
// window joins the session already collecting its frame, and a new frame goes to the live session
// or opens one. The lock is held throughout, as the helpers require.
void CUdpServerHandler::deliverDataCopy(const SDbFullPacketInfo &record)
{
    const QByteArray &devEui = record.session.devEui;
    QMutexLocker lock(&registryMutex);
    CRxDeferredPacket *session = nullptr;
    switch (classifyCopy(devEui, false, record.fcnt, record, session)) {
    case ECopy::Late:
        LOG_DEBUG_INFO(QStringLiteral("Late copy of a frame already handled is dropped: device [%1], FCnt [%2], GW [%3]")
                           .arg(QString::fromLatin1(devEui.toHex().toUpper()))
                           .arg(record.fcnt)
                           .arg(record.gatewayId.toUpper()));
        return;
    case ECopy::InWindow:
        session->appendDataPacketSlot(record);
        return;
    case ECopy::NewFrame:
        break;
    }
    session = liveSession(devEui);
    if (!session)
        session = createDeferredPacket(devEui, networkId, static_cast<LR::ELRDeviceClass>(record.session.devClass),
                                       CRxDeferredPacket::RxDeferInit_uplink);
    session->appendDataPacketSlot(record);
    // Called after the session is registered and has taken the frame, because rememberFrame reads
    // the session's serial and its current collect window.
    rememberFrame(devEui, false, record.fcnt, record, session);
}

CUdpServerHandler::ECopy CUdpServerHandler::classifyCopy(const QByteArray &devEui, bool join, uint32_t counter,
                                                        const SDbFullPacketInfo &copy, CRxDeferredPacket *&session)
{
    auto frames = recentFrames.find(devEui);
    if (frames == recentFrames.end())
        return ECopy::NewFrame;
    QList<SRecentFrame> &list = join ? frames->joins : frames->data;
    const QString gateway = copy.gatewayId.toUpper();
    // The newest entries are tried first, since the same counter may be remembered more than once
    // after a repetition.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        SRecentFrame &frame = list[i];
        if (frame.counter != counter)
            continue;
        if (!join) {
            // A data frame's counter comes again when the device repeats it: not before its RX2
            // window has passed, and a gateway that heard both gives the repetition a new tmst.
            const int64_t tolerance = qMax<int64_t>(copyArrivalToleranceMs, int64_t(copy.session.delayRx2) * 1000);
            if (qAbs(copy.arrivalMs - frame.arrivalMs) >= tolerance)
                continue;
            bool otherReception = false;
            for (const auto &heard : std::as_const(frame.gateways))
                otherReception = otherReception || (heard.first == gateway && heard.second != copy.tmst);
            if (otherReception)
                continue;
        }
        // A join request's DevNonce is never answered twice, however late its copy.
        const auto entry = sessions.constFind(devEui);
        CRxDeferredPacket *live = liveSession(devEui);
        // The copy joins only if the same session is still collecting in the same window.
        // Comparing the serial rules out a successor session, and comparing the window rules out a
        // later collection of the same session. For a join request the session must also be
        // collecting a join.
        if (live && entry->serial == frame.sessionSerial && live->isCollecting() &&
            live->collectWindow() == frame.collectWindow && (!join || live->joinCollecting)) {
            frame.gateways.append({gateway, copy.tmst});
            session = live;
            return ECopy::InWindow;
        }
        return ECopy::Late;
    }
    return ECopy::NewFrame;
}

void CUdpServerHandler::rememberFrame(const QByteArray &devEui, bool join, uint32_t counter,
                                      const SDbFullPacketInfo &copy, CRxDeferredPacket *session)
{
    const int64_t now = CLK::monotonicMs();
    // Done before the reference into recentFrames is taken below, as erasing entries could
    // invalidate it.
    forgetOldFrames(now);
    SRecentFrame frame;
    frame.counter = counter;
    frame.arrivalMs = copy.arrivalMs;
    frame.sessionSerial = sessions.value(devEui).serial;
    frame.collectWindow = session->collectWindow();
    frame.gateways.append({copy.gatewayId.toUpper(), copy.tmst});
    SRecentFrames &frames = recentFrames[devEui];
    QList<SRecentFrame> &list = join ? frames.joins : frames.data;
    list.append(frame);
    while (list.size() > framesPerDevice)
        list.removeFirst();
    frames.lastMs = now;
}

void CUdpServerHandler::forgetOldFrames(int64_t now)
{
    if (now - lastForgetMs < forgetIntervalMs)
        return;
    lastForgetMs = now;
    for (auto it = recentFrames.begin(); it != recentFrames.end();) {
        // Age counts from the last frame remembered for the device. As sweeps run only when a new
        // frame is remembered, an entry can outlive recentFrameMemoryMs until the next one.
        if (now - it->lastMs > recentFrameMemoryMs)
            it = recentFrames.erase(it);
        else
            ++it;
    }
}

void CUdpServerHandler::getRegisterInfoForJoinResult(bool isValid, SDbDevRegisterResponseValidate regResponce,
                                                     QVariantList extraArgs)
{
    if (!isValid) {
        HANDLER_DEBUG_ERROR("Invalid DB request!");
        return;
    }
    if (extraArgs.size() < 2) {
        HANDLER_DEBUG_ERROR("Invalid extra arguments count!");
        return;
    }
    SDbFullPacketInfo record = extraArgs.at(0).value<SDbFullPacketInfo>();
    const QByteArray raw = extraArgs.at(1).toByteArray();
    // The copies that came while the join request was looked up share its answer.
    QList<SDbFullPacketInfo> copies;
    const auto inLookup = framesInLookup.find(raw);
    if (inLookup != framesInLookup.end()) {
        // The list is moved out before the erase destroys its entry; the looked-up copy is then
        // handled first, so that it can open the collection the others join.
        copies = std::move(inLookup->copies);
        framesInLookup.erase(inLookup);
    }
    handleJoinCopy(regResponce, record, raw);
    for (SDbFullPacketInfo &copy : copies)
        handleJoinCopy(regResponce, copy, raw);
}

void CUdpServerHandler::handleJoinCopy(const SDbDevRegisterResponseValidate &regResponce, SDbFullPacketInfo &record,
                                       const QByteArray &raw)
{
    record.joinVerdict = regResponce.joinVerdict;
    record.devNonce = regResponce.devNonce;
    record.session.devEui = regResponce.devEui;
    record.session.appEui = QString::fromLatin1(regResponce.appEui.toHex().toUpper());

    const bool validated = regResponce.joinVerdict == LR::LRJoinVerdict_validated;
    const bool repeated = regResponce.joinVerdict == LR::LRJoinVerdict_repetitionDevNonce;
    if (validated || repeated) {
        // A join request is exactly 23 bytes: MHDR 1, AppEUI 8, DevEUI 8, DevNonce 2 and MIC 4.
        // The MIC therefore covers the first 19 bytes and is read from offsets 19 to 22.
        if (raw.size() != 23 || regResponce.appKey.size() != 16)
            return;
        uint8_t appKey[16];
        keyBytes(regResponce.appKey, appKey);
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(raw.constData());
        // The MIC is sent lowest byte first: 78 56 34 12 in hex becomes 0x12345678.
        const uint32_t mic = uint32_t(bytes[19]) | (uint32_t(bytes[20]) << 8) | (uint32_t(bytes[21]) << 16) |
                             (uint32_t(bytes[22]) << 24);
        if (computeJoinMic(bytes, 19, appKey) != mic)
            return;
        publishSample(record);
    }

    QMutexLocker lock(&registryMutex);
    // Only verdicts whose MIC was checked above are matched against remembered frames; a copy with
    // another verdict touches no session and only has its line printed.
    if (validated || repeated) {
        CRxDeferredPacket *collecting = nullptr;
        switch (classifyCopy(regResponce.devEui, true, regResponce.devNonce, record, collecting)) {
        case ECopy::Late:
            LOG_DEBUG_INFO(QStringLiteral("Late copy of a frame already handled is dropped: device [%1], DevNonce [%2], GW [%3]")
                               .arg(QString::fromLatin1(regResponce.devEui.toHex().toUpper()))
                               .arg(regResponce.devNonce)
                               .arg(record.gatewayId.toUpper()));
            return;
        case ECopy::InWindow:
            collecting->appendJoinRequestSlot(regResponce, record);
            return;
        case ECopy::NewFrame:
            break;
        }
    }
    auto it = sessions.find(regResponce.devEui);
    CRxDeferredPacket *session = it != sessions.end() ? it->session.data() : nullptr;
    if (validated) {
        // A validated join with a DevNonce not remembered yet still goes into a join collection
        // that is already open, and does not start a second session.
        if (session && session->joinCollecting && !session->isDeleted()) {
            session->appendJoinRequestSlot(regResponce, record);
            rememberFrame(regResponce.devEui, true, regResponce.devNonce, record, session);
            return;
        }
        // A new join replaces whatever session the device had. The old entry is removed before
        // createDeferredPacket runs, so the new session gets a fresh one; the iterator is not
        // valid after this.
        if (session || it != sessions.end())
            dropSession(regResponce.devEui, true);
        CRxDeferredPacket *created = createDeferredPacket(regResponce.devEui, networkId, LR::LRDeviceClass_A,
                                                          CRxDeferredPacket::RxDeferInit_uplink);
        created->appendJoinRequestSlot(regResponce, record);
        rememberFrame(regResponce.devEui, true, regResponce.devNonce, record, created);
        return;
    }
    // A repeat is never merged into the collection of another join: the copies of the frame
    // being collected were matched above by their DevNonce, so this is an older join request
    // sent again (its gateway and tmst must not carry the accept).
    record.printUplinkLine();
}

// Makes a session and registers it under the device EUI; the callers here hold registryMutex. The
// session has no parent and QPointer does not own it, so it has to be deleted through the
// registry.
CRxDeferredPacket *CUdpServerHandler::createDeferredPacket(QByteArray curDevEui, uint32_t curNetworkId,
                                                           LR::ELRDeviceClass curDevClass,
                                                           CRxDeferredPacket::ERxDeferPacketInitialState initialState)
{
    auto *session = new CRxDeferredPacket(curDevEui, curNetworkId, curDevClass, initialState);
    const quint64 serial = ++sessionSerial;
    SSessionEntry &entry = sessions[curDevEui];
    if (entry.session) {
        // An ended session waiting for its removal: it goes, the new one takes its place.
        entry.session->deleteLater();
    }
    entry.session = session;
    entry.serial = serial;
    // The queued connection lets the session finish emitting before the slot deletes it. The
    // serial is captured by value, so the report still names this session after a replacement.
    connect(session, &CRxDeferredPacket::timeoutLifetime, this, [this, curDevEui, serial]() { deferredPacketTimeoutSlot(curDevEui, serial); },
            Qt::QueuedConnection);
    connect(session, &CRxDeferredPacket::newOnlineDataReceived, this, &CUdpServerHandler::storeAndForward);
    return session;
}

void CUdpServerHandler::deferredPacketTimeoutSlot(QByteArray devEui, quint64 serial)
{
    QMutexLocker lock(&registryMutex);
    auto it = sessions.find(devEui);
    if (it == sessions.end() || it->serial != serial) {
        LOG_ERR(QStringLiteral("[deferredPacketTimeoutSlot] ERROR! packet [%1] is NOT FOUND")
                    .arg(QString::fromLatin1(devEui.toHex())));
        return;
    }
    CRxDeferredPacket *session = it->session.data();
    sessions.erase(it);
    delete session;
}

// An ended session can stay registered until its timeout report is handled, so finding an entry is
// not enough: null and ended sessions are both treated as absent.
CRxDeferredPacket *CUdpServerHandler::liveSession(const QByteArray &devEui)
{
    auto it = sessions.constFind(devEui);
    if (it == sessions.constEnd() || !it->session || it->session->isDeleted())
        return nullptr;
    return it->session.data();
}

void CUdpServerHandler::dropSession(const QByteArray &devEui, bool deleteNow)
{
    auto it = sessions.find(devEui);
    if (it == sessions.end())
        return;
    CRxDeferredPacket *session = it->session.data();
    // The entry is erased before the session goes, so a timeout report still in the queue finds no
    // matching serial and deletes nothing.
    sessions.erase(it);
    if (!session)
        return;
    if (deleteNow)
        delete session;
    else
        session->deleteLater();
}

void CUdpServerHandler::storeAndForward(const SDbFullPacketInfo &packet)
{
    LR::sendDbRequest(DB_UNI::DbReq_appendDevicePacket, {QVariant::fromValue(packet)});
    emit newOnlineDataReceived(packet);
}

void CUdpServerHandler::publishSample(const SDbFullPacketInfo &packet)
{
    emit newStatisticPacket(SDeviceGwQualityInfo(packet));
}

void CUdpServerHandler::deviceDeletedSlot(QStringList devEuiList)
{
    for (const QString &text : std::as_const(devEuiList)) {
        const QByteArray devEui = QByteArray::fromHex(text.toLatin1());
        QMutexLocker lock(&registryMutex);
        // Deletion is left to the event loop here, while the entry disappears at once, so the next
        // frame of the device opens a new session.
        dropSession(devEui, false);
        // Registered anew, the device starts afresh: its next frames are not copies of older ones.
        recentFrames.remove(devEui);
    }
}

void CUdpServerHandler::deviceClassUpdatedSlot(QStringList classAEui, QStringList classCEui)
{
    // Sessions of both lists are dropped because a session is created with a fixed device class.
    // deviceDeletedSlot locks registryMutex itself, and QMutex is not recursive, so the lock must
    // not be held here.
    deviceDeletedSlot(classAEui);
    deviceDeletedSlot(classCEui);
    // One request per device: each waits in its device's lane only.
    for (const QString &eui : std::as_const(classCEui))
        LR::sendDbRequest(DB_UNI::DbReq_getClassCDeviceTxData, {QStringList{eui}}, this, "newDataForClassCResult");
}

void CUdpServerHandler::newDataForClassCResult(QList<SDbFullPacketInfo> classCTxData, QVariantList)
{
    newDataForTransExistSlot(classCTxData);
}

void CUdpServerHandler::newDataForTransExistSlot(QList<SDbFullPacketInfo> packetList)
{
    for (const SDbFullPacketInfo &record : std::as_const(packetList)) {
        QMutexLocker lock(&registryMutex);
        if (CRxDeferredPacket *session = liveSession(record.session.devEui)) {
            // A busy session is left as it is and the record is not queued here; in neither case
            // is a second session made beside a live one.
            if (!session->isBusy())
                session->appendPacketToSendImme(record, false);
            continue;
        }
        CRxDeferredPacket *session = createDeferredPacket(record.session.devEui, networkId, LR::LRDeviceClass_C,
                                                          CRxDeferredPacket::RxDeferInit_downlinkQueue);
        session->appendPacketToSendImme(record, false);
    }
}
