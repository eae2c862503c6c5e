// Device registry commands: "get_devices_req", "manage_devices_req", "delete_devices_req" and
// their answers, with the follow-ups to the user's device list and to the radio side.
#include "webapi/user_session.h"

#include "common/logging.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/db_facade.h"
#include "db/requests/registry/device_update_bits.h"
#include "db/requests/request_types.h"
#include "webapi/commands/command_checks.h"
#include "webapi/input_checks.h"
#include "webapi/user_registry.h"
#include "webapi/websocket_connection.h"

#include <QJsonArray>

namespace {

constexpr int euiLength = 16;
// Counts decoded bytes, while euiLength counts characters of text: a key arrives as 32 hexadecimal
// digits and is compared with 16 only after keyOf has turned it into bytes.
constexpr int keyLength = 16;
// Bounds the first window only. The second window gets one second more, so the largest delay ever
// written to a record here is 16.
constexpr int maxDelaySeconds = 15;

using WSCMD::deviceAccessible;
using WSCMD::given;

// Decodes a hexadecimal key to raw bytes. The decoding reports no error, so the callers compare
// the resulting size with keyLength: 32 digits give 16 bytes and pass, 30 digits give 15 and are
// refused.
QByteArray keyOf(const QJsonValue &value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

// Goes through QVariant so that both a JSON number and a number written as text are accepted. Text
// that is not a number gives 0, and the result is in Hz as a 32-bit value.
uint32_t frequencyOf(const QJsonValue &value)
{
    return static_cast<uint32_t>(value.toVariant().toULongLong());
}

// The readers of a device object's groups: each reads its group when it is given and returns the
// refusal code, or an empty text.
QString readName(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    if (given(o, WS_KEY_DEV_NAME)) {
        d.devName = o.value(WS_KEY_DEV_NAME).toString();
        // The command has no word of its own for a bad name.
        if (!CUserHandler::fitsStorage(d.devName))
            return STATUS_EMPTY_DATA_FOR_UPDATE;
        // The mask bit is set only after the value has passed its check. All readers keep this
        // rule, and readDevice relies on the mask to tell whether the object asked for any change.
        d.updateMask |= REG::Group_devName;
    }
    return QString();
}

// Takes the ABP group whole or not at all: the address and both session keys must come together,
// since a record with only some of them is refused before any field is filled.
QString readAbp(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    if (given(o, WS_KEY_ABP)) {
        const QJsonObject abp = o.value(WS_KEY_ABP).toObject();
        if (!given(abp, WS_KEY_DEV_ADDRESS) || !given(abp, WS_KEY_APPS_KEY) || !given(abp, WS_KEY_NWKS_KEY))
            return STATUS_INVALID_ABP_PARAM_LIST;
        d.hasAbp = true;
        d.devAddress = abp.value(WS_KEY_DEV_ADDRESS).toVariant().toUInt();
        d.appsKey = keyOf(abp.value(WS_KEY_APPS_KEY));
        d.nwksKey = keyOf(abp.value(WS_KEY_NWKS_KEY));
        // A key of the wrong length is refused here with hasAbp already set. That does no harm
        // because manageDevicesBlock drops a refused record and keeps only its EUI for the answer.
        if (d.appsKey.size() != keyLength || d.nwksKey.size() != keyLength)
            return STATUS_INVALID_SESSION_KEY_VALUE;
        d.updateMask |= REG::Group_abp;
    }
    return QString();
}

// Requires the application key but treats the application EUI as optional. A bad EUI is tested
// before the key length, so an object with both faults gets the parameter list code.
QString readOtaa(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    if (given(o, WS_KEY_OTAA)) {
        const QJsonObject otaa = o.value(WS_KEY_OTAA).toObject();
        if (!given(otaa, WS_KEY_APP_KEY))
            return STATUS_INVALID_OTAA_PARAM_LIST;
        d.hasOtaa = true;
        d.appKey = keyOf(otaa.value(WS_KEY_APP_KEY));
        // Uses contains instead of given, so a JSON null also lands here; toString turns it into
        // an empty text, which the next check accepts as "no application EUI".
        if (otaa.contains(WS_KEY_APP_EUI))
            d.appEui = otaa.value(WS_KEY_APP_EUI).toString();
        if (!CUserHandler::fitsStorage(d.appEui) || (!d.appEui.isEmpty() && !INPUT::isEuiText(d.appEui)))
            return STATUS_INVALID_OTAA_PARAM_LIST;
        if (d.appKey.size() != keyLength)
            return STATUS_INVALID_APP_KEY_VALUE;
        d.updateMask |= REG::Group_otaa;
    }
    return QString();
}

// Reads five frequencies that are accepted only together. The first loop checks that every key is
// there before the second loop writes, so a partial plan changes none of the fields.
QString readFrequencyPlan(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    if (given(o, WS_KEY_FREQUENCY_PLAN)) {
        const QJsonObject plan = o.value(WS_KEY_FREQUENCY_PLAN).toObject();
        const QString *keys[] = {&WS_KEY_FREQ4, &WS_KEY_FREQ5, &WS_KEY_FREQ6, &WS_KEY_FREQ7, &WS_KEY_FREQ8};
        // Runs parallel to keys: position i of one belongs to position i of the other, so a
        // frequency added or moved in one array must be changed in the other, and in the loop
        // bound of 5.
        uint32_t *fields[] = {&d.freq4, &d.freq5, &d.freq6, &d.freq7, &d.freq8};
        for (const QString *key : keys) {
            if (!given(plan, *key))
                return STATUS_INVALID_FREQUENCY_PLAN;
        }
        for (int i = 0; i < 5; ++i) {
            // Drops the part below one kHz, so 867100999 Hz is stored as 867100000 Hz.
            const uint32_t hz = frequencyOf(plan.value(*keys[i]));
            *fields[i] = hz - hz % 1000;
        }
        d.updateMask |= REG::Group_frequencyPlan;
    }
    return QString();
}

// Packs sixteen named flags into one 16-bit mask, channel 1 in the lowest bit. With only channels
// 1, 2 and 3 true the mask is 1 + 2 + 4 = 7; with all sixteen true it is 65535.
QString readChannelMask(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    if (given(o, WS_KEY_CHANNEL_MASK)) {
        const QJsonObject mask = o.value(WS_KEY_CHANNEL_MASK).toObject();
        uint16_t bits = 0;
        for (int channel = 1; channel <= 16; ++channel) {
            const QString key = QStringLiteral("channel%1En").arg(channel);
            // Every flag has to be named, even a false one: a missing key is refused and not read
            // as "off", so a client cannot switch a channel off by forgetting it.
            if (!given(mask, key))
                return STATUS_INVALID_CHANNEL_MASK_PARAM_LIST;
            if (mask.value(key).toBool())
                bits |= uint16_t(1u << (channel - 1));
        }
        // The field is written once, after the loop, so a refusal halfway leaves the record's mask
        // as it was. All flags false is accepted and stores 0.
        d.channelMask = bits;
        d.updateMask |= REG::Group_channelMask;
    }
    return QString();
}

// Unlike the other grouped objects, the three coordinates are independent and each has its own
// mask bit, so an altitude can be changed alone. An object with none of them sets no bit and is
// not refused here.
QString readPosition(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    if (given(o, WS_KEY_POSITION)) {
        const QJsonObject position = o.value(WS_KEY_POSITION).toObject();
        if (given(position, WS_KEY_LONGITUDE)) {
            d.longitude = position.value(WS_KEY_LONGITUDE).toDouble();
            d.updateMask |= REG::Group_longitude;
        }
        if (given(position, WS_KEY_LATITUDE)) {
            d.latitude = position.value(WS_KEY_LATITUDE).toDouble();
            d.updateMask |= REG::Group_latitude;
        }
        if (given(position, WS_KEY_ALTITUDE)) {
            d.altitude = static_cast<int16_t>(position.value(WS_KEY_ALTITUDE).toInt());
            d.updateMask |= REG::Group_altitude;
        }
    }
    return QString();
}

// Matches the class names exactly, including case. Class B is a known name with a refusal code of
// its own, so the client can tell an unsupported class from a misspelt one.
QString readClass(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    if (given(o, WS_KEY_CLASS)) {
        const QString name = o.value(WS_KEY_CLASS).toString();
        if (name == QLatin1String("CLASS_A"))
            d.devClass = LR::LRDeviceClass_A;
        else if (name == QLatin1String("CLASS_C"))
            d.devClass = LR::LRDeviceClass_C;
        else if (name == QLatin1String("CLASS_B"))
            return STATUS_UNSUPPORT_CLASS;
        else
            return STATUS_INVALID_CLASS;
        d.updateMask |= REG::Group_class;
    }
    return QString();
}

// A delay is one byte on the device: a negative value must not wrap into a large one. The second
// window's delay is one second more.
QString readDelay(const QJsonObject &o, const QString &key, uint8_t &first, uint8_t &second, uint32_t group,
                  SDbUpdateDeviceReginfo &d)
{
    if (given(o, key)) {
        const int delay = o.value(key).toInt();
        if (delay < 0 || delay > maxDelaySeconds)
            return STATUS_INVALID_DELAY;
        // Both casts are exact because the range check came first: 0 gives the pair 0 and 1, and
        // 15 gives 15 and 16. One group bit covers the pair, so the two delays are updated
        // together.
        first = uint8_t(delay);
        second = uint8_t(delay + 1);
        d.updateMask |= group;
    }
    return QString();
}

// Shared by the second window's data rate and the preferred data rate; the caller passes the field
// to fill and its group bit. The field is left alone when the value lies outside 0 to 5.
QString readDataRate(const QJsonObject &o, const QString &key, int32_t &dataRate, uint32_t group,
                     SDbUpdateDeviceReginfo &d)
{
    if (given(o, key)) {
        const int dr = o.value(key).toInt();
        if (dr < 0 || dr > 5)
            return STATUS_INVALID_DATA_RATE;
        dataRate = dr;
        d.updateMask |= group;
    }
    return QString();
}

QString readReceiveWindows(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    if (given(o, WS_KEY_RX_WINDOW)) {
        const int window = o.value(WS_KEY_RX_WINDOW).toInt();
        // A value that is not a whole number is read as 0 by toInt and so is refused here too.
        if (window != 1 && window != 2)
            return STATUS_INVALID_RX_WINDOW;
        d.rxWindow = window;
        d.updateMask |= REG::Group_rxWindow;
    }
    // Each following step runs only while no refusal has been found, which keeps the first one
    // from being overwritten by a later reader's empty text.
    QString refusal = readDelay(o, WS_KEY_DELAY_RX1, d.delayRx1, d.delayRx2, REG::Group_delayRx, d);
    if (refusal.isEmpty())
        refusal = readDelay(o, WS_KEY_DELAY_JOIN1, d.delayJoin1, d.delayJoin2, REG::Group_delayJoin, d);
    if (refusal.isEmpty())
        refusal = readDataRate(o, WS_KEY_DR_RX2, d.drRx2, REG::Group_drRx2, d);
    if (!refusal.isEmpty())
        return refusal;
    if (given(o, WS_KEY_FREQ_RX2)) {
        const uint32_t hz = frequencyOf(o.value(WS_KEY_FREQ_RX2));
        // Rounds to the nearest kHz: 869525499 becomes 869525000 and 869525500 becomes 869526000.
        // The sum is made in 64 bits because adding 500 could overflow 32; the largest input,
        // 4294967295, comes out as 4294967000 and fits again.
        d.freqRx2 = static_cast<uint32_t>((uint64_t(hz) + 500) / 1000 * 1000);
        d.updateMask |= REG::Group_freqRx2;
    }
    return QString();
}

// Collects the settings the server applies on its side. Only the data rate and the power can
// refuse the record; the remaining options are taken over as they are or passed by.
QString readServerOptions(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    const QString refusal = readDataRate(o, WS_KEY_PREFER_DR, d.preferDr, REG::Group_preferDr, d);
    if (!refusal.isEmpty())
        return refusal;
    if (given(o, WS_KEY_PREFER_POWER)) {
        const int power = o.value(WS_KEY_PREFER_POWER).toInt();
        if (power < 2 || power > 20)
            return STATUS_INVALID_POWER;
        d.preferPower = power;
        d.updateMask |= REG::Group_preferPower;
    }
    if (given(o, WS_KEY_REACTION_TIME)) {
        d.reactionTime = static_cast<uint32_t>(o.value(WS_KEY_REACTION_TIME).toInt());
        d.updateMask |= REG::Group_reactionTime;
    }
    if (given(o, WS_KEY_USE_DOWNLINK_QUEUE_CLASS_C)) {
        // The flag is stored as a number, 1 or 0; deviceObject turns it back into a JSON boolean.
        d.useDownlinkQueueClassC = o.value(WS_KEY_USE_DOWNLINK_QUEUE_CLASS_C).toBool() ? 1 : 0;
        d.updateMask |= REG::Group_useQueue;
    }
    if (given(o, WS_KEY_SERVER_ADR_ENABLE)) {
        d.serverAdrEnable = o.value(WS_KEY_SERVER_ADR_ENABLE).toBool() ? 1 : 0;
        d.updateMask |= REG::Group_serverAdr;
    }
    if (given(o, WS_KEY_DATA_STORAGE_PERIOD)) {
        const int days = o.value(WS_KEY_DATA_STORAGE_PERIOD).toInt();
        // Zero or a negative number of days is passed by without a refusal and the mask bit stays
        // clear. If this was the only key in the object, readDevice then answers that there is
        // nothing to update.
        if (days > 0) {
            d.dataStoragePeriod = uint32_t(days);
            d.updateMask |= REG::Group_storagePeriod;
        }
    }
    return QString();
}

// Reads one device object; the refusal code, or an empty text for an accepted record. The groups
// are read in this order: the first refusal is the answer.
QString readDevice(const QJsonObject &o, SDbUpdateDeviceReginfo &d)
{
    if (!given(o, WS_KEY_DEV_EUI))
        return STATUS_INVALID_DEV_EUI;
    // The EUI is stored before its form is checked, so that manageDevicesBlock can name the device
    // in the refusal. Upper case gives one spelling for the comparisons that follow.
    d.devEui = o.value(WS_KEY_DEV_EUI).toString().toUpper();
    if (d.devEui.size() != euiLength || !INPUT::isEuiText(d.devEui))
        return STATUS_INVALID_DEV_EUI;

    using GroupReader = QString (*)(const QJsonObject &, SDbUpdateDeviceReginfo &);
    // Holds plain function pointers, which is why all readers share one signature and return an
    // empty text on success. A new group needs its reader entered here, and its place decides
    // which refusal wins when several groups are bad.
    static constexpr GroupReader readers[] = {readName,        readAbp,   readOtaa,           readFrequencyPlan,
                                              readChannelMask, readPosition, readClass, readReceiveWindows,
                                              readServerOptions};
    for (GroupReader read : readers) {
        const QString refusal = read(o, d);
        if (!refusal.isEmpty())
            return refusal;
    }
    // Reached when the object held an EUI but no group that set a bit, for example only an empty
    // position. Such a record would carry no change, so it is refused.
    if (d.updateMask == 0)
        return STATUS_EMPTY_DATA_FOR_UPDATE;
    return QString();
}

// The reverse of keyOf: each byte becomes two lower-case digits, so a 16-byte key is shown as 32
// characters.
QString hexLower(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Builds the JSON answer for one device, using the same keys that the readers accept plus values
// that are only reported, such as the frame counters and the last signal levels.
QJsonObject deviceObject(const DB::SDbGetDeviceReginfo &d)
{
    QJsonObject o;
    o.insert(WS_KEY_DEV_EUI, d.devEui);
    o.insert(WS_KEY_DEV_NAME, d.devName);
    // A name-only record ends here, so the keys and all other settings stay out of the answer.
    if (d.nameOnly)
        return o;
    if (d.hasAbp) {
        // JSON numbers are written from a double, which holds every 32-bit address exactly.
        o.insert(WS_KEY_ABP, QJsonObject{{WS_KEY_DEV_ADDRESS, double(d.devAddress)},
                                         {WS_KEY_APPS_KEY, hexLower(d.appsKey)},
                                         {WS_KEY_NWKS_KEY, hexLower(d.nwksKey)}});
    }
    if (d.hasOtaa) {
        QJsonObject otaa;
        if (!d.appEui.isEmpty())
            otaa.insert(WS_KEY_APP_EUI, d.appEui);
        otaa.insert(WS_KEY_APP_KEY, hexLower(d.appKey));
        otaa.insert(WS_KEY_LAST_JOIN_TS, double(d.lastJoinTs));
        o.insert(WS_KEY_OTAA, otaa);
    }
    o.insert(WS_KEY_FREQUENCY_PLAN, QJsonObject{{WS_KEY_FREQ4, double(d.freq4)},
                                                {WS_KEY_FREQ5, double(d.freq5)},
                                                {WS_KEY_FREQ6, double(d.freq6)},
                                                {WS_KEY_FREQ7, double(d.freq7)},
                                                {WS_KEY_FREQ8, double(d.freq8)}});
    QJsonObject mask;
    // Undoes the packing of readChannelMask: channel n is read from bit n - 1, so a mask of 7
    // shows channels 1 to 3 as true and the other thirteen as false.
    for (int channel = 1; channel <= 16; ++channel)
        mask.insert(QStringLiteral("channel%1En").arg(channel), ((d.channelMask >> (channel - 1)) & 1) != 0);
    o.insert(WS_KEY_CHANNEL_MASK, mask);
    o.insert(WS_KEY_POSITION, QJsonObject{{WS_KEY_LONGITUDE, d.longitude},
                                          {WS_KEY_LATITUDE, d.latitude},
                                          {WS_KEY_ALTITUDE, d.altitude}});
    // The class key is left out for any other stored number. Class B can be shown here although
    // readClass refuses to set it.
    if (d.devClass == 1)
        o.insert(WS_KEY_CLASS, QStringLiteral("CLASS_A"));
    else if (d.devClass == 2)
        o.insert(WS_KEY_CLASS, QStringLiteral("CLASS_B"));
    else if (d.devClass == 3)
        o.insert(WS_KEY_CLASS, QStringLiteral("CLASS_C"));
    o.insert(WS_KEY_RX_WINDOW, d.rxWindow);
    o.insert(WS_KEY_DELAY_RX1, int(d.delayRx1));
    o.insert(WS_KEY_DELAY_RX2, int(d.delayRx2));
    o.insert(WS_KEY_DELAY_JOIN1, int(d.delayJoin1));
    o.insert(WS_KEY_DELAY_JOIN2, int(d.delayJoin2));
    o.insert(WS_KEY_DR_RX2, d.drRx2);
    o.insert(WS_KEY_FREQ_RX2, double(d.freqRx2));
    o.insert(WS_KEY_ADR, d.adr != 0);
    o.insert(WS_KEY_PREFER_DR, d.preferDr);
    o.insert(WS_KEY_PREFER_POWER, d.preferPower);
    o.insert(WS_KEY_FCNT_UP, double(d.fcntUp));
    o.insert(WS_KEY_FCNT_DOWN, double(d.fcntDown));
    o.insert(WS_KEY_LAST_DATA_TS, double(d.lastDataTs));
    o.insert(WS_KEY_LAST_RSSI, d.lastRssi);
    o.insert(WS_KEY_LAST_SNR, d.lastSnr);
    o.insert(WS_KEY_REACTION_TIME, double(d.reactionTime));
    o.insert(WS_KEY_USE_DOWNLINK_QUEUE_CLASS_C, d.useDownlinkQueueClassC > 0);
    o.insert(WS_KEY_SERVER_ADR_ENABLE, d.serverAdrEnable != 0);
    o.insert(WS_KEY_DATA_STORAGE_PERIOD, double(d.dataStoragePeriod));
    return o;
}

}  // namespace

// Gathers the keyword and the two EUI filters and starts the database request. Filters that were
// not given travel as empty lists. Access is not checked here but on the rows that come back, in
// getDeviceListResult.
void CUserHandler::getDevicesBlock(const SCommandContext &ctx)
{
    QStringList keywords;
    if (given(ctx.json, WS_KEY_KEYWORD)) {
        for (const QJsonValue &v : ctx.json.value(WS_KEY_KEYWORD).toArray()) {
            if (!v.isNull())
                keywords << v.toString();
        }
    }
    QStringList devFilter;
    QStringList appFilter;
    if (given(ctx.json, WS_KEY_SELECT)) {
        const QJsonObject select = ctx.json.value(WS_KEY_SELECT).toObject();
        if (given(select, WS_KEY_DEV_EUI_LIST)) {
            for (const QJsonValue &v : select.value(WS_KEY_DEV_EUI_LIST).toArray()) {
                if (!v.isNull())
                    devFilter << v.toString();
            }
        }
        if (given(select, WS_KEY_APP_EUI_LIST)) {
            for (const QJsonValue &v : select.value(WS_KEY_APP_EUI_LIST).toArray()) {
                if (!v.isNull())
                    appFilter << v.toString().toUpper();
            }
        }
    }
    // The receiving method is named by text, so the compiler does not notice when
    // getDeviceListResult is renamed; this string has to be changed with it.
    makeCommandRequest(ctx, DB_UNI::DbReq_getDeviceList, QStringLiteral("getDeviceListResult"),
                       {QVariant(keywords), QVariant(devFilter), QVariant(appFilter)});
}

void CUserHandler::getDeviceListResult(QList<DB::SDbGetDeviceReginfo> devReginfoList, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    // A true result ends the handling, so that no second answer goes out for the same command.
    if (answeredNotRun(parsed, CMD_GET_DEVICES_RESP))
        return;
    const SDbUserParam user = currentUser();
    QJsonArray devices;
    // The user's rights are read when the rows arrive, not when the command was sent. Devices
    // outside them are left out silently, and the status stays true even if the list ends up
    // empty.
    for (const DB::SDbGetDeviceReginfo &d : std::as_const(devReginfoList)) {
        if (deviceAccessible(user, d.devEui))
            devices.append(deviceObject(d));
    }
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_GET_DEVICES_RESP);
    answer.insert(WS_KEY_STATUS, true);
    answer.insert(WS_KEY_DEVICES_LIST, devices);
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
}

// Sorts the elements into accepted records for the database and refused ones with their codes. One
// bad element does not stop the others.
void CUserHandler::manageDevicesBlock(const SCommandContext &ctx)
{
    if (!given(ctx.json, WS_KEY_DEVICES_LIST)) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    const SDbUserParam user = currentUser();
    QVariantList accepted;
    QVariantList refused;
    for (const QJsonValue &element : ctx.json.value(WS_KEY_DEVICES_LIST).toArray()) {
        // A fresh record for each element, so that no field or mask bit carries over from the
        // device before it.
        SDbUpdateDeviceReginfo d;
        const QString refusal = readDevice(element.toObject(), d);
        if (!refusal.isEmpty()) {
            refused.append(QVariant::fromValue(SStringStringPair{d.devEui, refusal}));
            continue;
        }
        // A user with selected access may register a new device but change only its own.
        d.newDeviceOnly = !deviceAccessible(user, d.devEui);
        accepted.append(QVariant::fromValue(d));
    }
    // The refusals travel with the request and come back as extraValue1 in manageDeviceListResult,
    // which merges them into one answer. The request is made even if every element was refused,
    // because that is how the client learns the reasons.
    const QVariant extra(refused);
    makeCommandRequest(ctx, DB_UNI::DbReq_manageDeviceList, QStringLiteral("manageDeviceListResult"),
                       {QVariant(accepted)}, &extra);
}

void CUserHandler::manageDeviceListResult(QList<COM::SStringStatus> statuses, QStringList classAChangedEui,
                                          QStringList classCChangedEui, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    const SDbUserParam user = currentUser();
    const bool root = user.login == rootLogin;
    QJsonArray list;
    // Records refused before the database come first, then the database's own statuses, so the
    // order of the answer can differ from the order of the command.
    for (const QVariant &v : parsed.extraValue1.toList()) {
        const SStringStringPair pair = v.value<SStringStringPair>();
        list.append(QJsonObject{{WS_KEY_DEV_EUI, pair.first}, {WS_KEY_STATUS, pair.second}});
    }
    QStringList added;
    for (const COM::SStringStatus &s : std::as_const(statuses)) {
        list.append(QJsonObject{{WS_KEY_DEV_EUI, s.name}, {WS_KEY_STATUS, s.status}});
        // Only newly added devices are collected; updated ones need no new binding. The root login
        // is left out and gets no bindings.
        if (!root && s.status == STATUS_ADDED)
            added << s.name.toUpper();
    }
    // Ties the new devices to the user who registered them. The request names no receiver, so its
    // outcome is not reported back here, and alterUsers is emitted only after the request has been
    // handed over.
    if (!added.isEmpty()) {
        DB_UNI::SDbRequstParams bind;
        bind.connectionType = Qt::QueuedConnection;
        bind.reqType = DB_UNI::DbReq_addDevicesToUser;
        bind.args = {QVariant(double(user.id)), QVariant(added)};
        if (!CCustomDbHandler::makeSafeForWebRequest(dbGroup, bind))
            LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
        emit alterUsers(QMap<QString, bool>{{user.login, true}});
    }
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_MANAGE_DEVICES_RESP);
    answer.insert(WS_KEY_STATUS, true);
    answer.insert(WS_KEY_DEVICE_ADD_STATUS, list);
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);

    emit deviceClassChanged(classAChangedEui, classCChangedEui);

    // Asks for the queued data of the devices whose class has just changed. The result goes to
    // newDataForClassCExistedResult, which passes it on only if there is something to send.
    DB_UNI::SDbRequstParams classC;
    classC.receiver = this;
    classC.method = QStringLiteral("newDataForClassCExistedResult");
    classC.connectionType = Qt::QueuedConnection;
    classC.reqType = DB_UNI::DbReq_getClassCDeviceTxData;
    classC.args = {QVariant(classAChangedEui + classCChangedEui)};
    if (!CCustomDbHandler::makeSafeForWebRequest(dbGroup, classC))
        LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
}

void CUserHandler::deleteDevicesBlock(const SCommandContext &ctx)
{
    if (!given(ctx.json, WS_KEY_DEVICES_LIST)) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    const SDbUserParam user = currentUser();
    QStringList devEuis;
    for (const QJsonValue &v : ctx.json.value(WS_KEY_DEVICES_LIST).toArray()) {
        const QString eui = v.toString().toUpper();
        // An element that is malformed or outside the user's access is dropped without stopping
        // the rest: of three EUIs with one foreign, two go on to the deletion.
        if (INPUT::isEuiText(eui) && deviceAccessible(user, eui))
            devEuis << eui;
    }
    if (devEuis.isEmpty()) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    makeCommandRequest(ctx, DB_UNI::DbReq_deleteDeviceList, QStringLiteral("deleteDeviceListResult"),
                       {QVariant(devEuis)});
}

void CUserHandler::deleteDeviceListResult(QStringList deletedDevices, QStringList devEuiList, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_DELETE_DEVICES_RESP);
    // One deleted device is enough for a true status. If two were asked for and one was found, the
    // answer is true and lists one as deleted and the other as not found; if none was, it is false
    // and has no list.
    const bool any = !deletedDevices.isEmpty();
    answer.insert(WS_KEY_STATUS, any);
    if (any) {
        QJsonArray list;
        for (const QString &eui : std::as_const(devEuiList)) {
            const bool deleted = deletedDevices.contains(eui, Qt::CaseInsensitive);
            list.append(QJsonObject{{WS_KEY_DEV_EUI, eui}, {WS_KEY_STATUS, deleted ? STATUS_DELETED : STATUS_NOT_FOUND}});
        }
        answer.insert(WS_KEY_DEVICE_DELETE_STATUS, list);
    }
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);

    emit alterUsers(QMap<QString, bool>{{currentUser().login, true}});
    emit deviceDeleted(deletedDevices);
    // Every session that held a removed device re-reads its list, so that a device registered
    // again under the same EUI does not reach its former users.
    if (any) {
        // The registry may be absent, so the pointer is checked. The slot is called by name and
        // queued, so it runs later from the registry's own event loop; a false result means that
        // the call could not be matched to a slot.
        if (CAllUserHandler *registry = CAllUserHandler::getInstance()) {
            if (!QMetaObject::invokeMethod(registry, "refreshDeviceHoldersSlot", Qt::QueuedConnection,
                                           Q_ARG(QStringList, deletedDevices)))
                LOG_ERR(QString::fromLatin1("Invalid invoke method!"));
        }
    }
}
