// Gateway commands: list, add or change, and delete the gateways in `bs`; changes and removals
// are relayed to the gateway pool through the user registry.
#include "webapi/user_session.h"

#include "common/logging.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/request_types.h"
#include "gateway/udp_server.h"
#include "webapi/commands/command_checks.h"
#include "webapi/input_checks.h"

#include <QJsonArray>

namespace {

// A JSON number as a whole number, 0 when it is not one.
qint64 wholeNumber(const QJsonValue &value)
{
    // Text, a fraction or a missing value also gives 0, so 14 stays 14 while 14.5 and "14" both
    // become 0. Callers that must not take 0 have to test for it themselves, as readGateway does
    // for the maximum power.
    return value.toInteger(0);
}

using WSCMD::given;

QJsonObject gatewayJson(const SDbGatewayParams &gw)
{
    QJsonObject item;
    item.insert(WS_KEY_GATEWAY_ITEM_ID, gw.gatewayId);
    item.insert(WS_KEY_EXTRA_INFO, gw.extraInfo);
    item.insert(WS_KEY_ACTIVE, gw.active);
    // The detour through an unsigned 32-bit value means that the JSON number is never negative.
    item.insert(WS_KEY_LATENCY, double(static_cast<uint32_t>(gw.latency)));
    item.insert(WS_KEY_MAX_POWER, double(gw.maxPower));
    item.insert(WS_KEY_DOWNLINK_CHANNEL, double(gw.downlinkChannel));
    item.insert(WS_KEY_RX_ONLY, gw.rxOnly);
    QJsonObject position;
    position.insert(WS_KEY_LONGITUDE, gw.longitude);
    position.insert(WS_KEY_LATITUDE, gw.latitude);
    position.insert(WS_KEY_ALTITUDE, gw.altitude);
    item.insert(WS_KEY_POSITION, position);
    // The last-online time is sent just for an inactive gateway, so a client has to expect the key
    // to be missing.
    if (!gw.active)
        item.insert(WS_KEY_LAST_ONLINE, double(gw.lastOnline));
    // The companion is named just for a receive-only gateway, the same pairing that readGateway
    // demands on the way in.
    if (gw.rxOnly)
        item.insert(WS_KEY_COMPANION_GATEWAY, gw.companionGateway);
    return item;
}

// Reads one gateway object of "manage_gateways_req"; false when it is refused.
bool readGateway(const QJsonObject &json, SDbGatewayParams &gw)
{
    // The id is stored in `gw` before it is checked, because manageGatewaysBlock reports a refused
    // gateway by `gw.gatewayId`. Upper case is the form that later comparisons in
    // manageGatewayListResult use.
    gw.gatewayId = json.value(WS_KEY_GATEWAY_ITEM_ID).toString().toUpper();
    if (!INPUT::isEuiText(gw.gatewayId))
        return false;
    // From here on a field that was sent sets its bit in `updateMask`. The bit is what tells a
    // field left out from one sent with a value equal to the default, so a new field needs its own
    // bit as well as its value.
    if (given(json, WS_KEY_EXTRA_INFO)) {
        gw.updateMask |= SDbGatewayParams::UpdateExtraInfo;
        gw.extraInfo = json.value(WS_KEY_EXTRA_INFO).toString();
        if (!CUserHandler::fitsStorage(gw.extraInfo))
            return false;
    }
    if (given(json, WS_KEY_DOWNLINK_CHANNEL)) {
        gw.updateMask |= SDbGatewayParams::UpdateDownlinkChannel;
        gw.downlinkChannel = static_cast<uint16_t>(wholeNumber(json.value(WS_KEY_DOWNLINK_CHANNEL)));
    }
    if (given(json, WS_KEY_MAX_POWER)) {
        gw.updateMask |= SDbGatewayParams::UpdateMaxPower;
        gw.maxPower = static_cast<uint16_t>(wholeNumber(json.value(WS_KEY_MAX_POWER)));
        // The test runs on the value already narrowed to 16 bits. It therefore refuses 0, text and
        // fractions, which wholeNumber turns into 0, and also 65536, whose low 16 bits are 0.
        if (gw.maxPower == 0)
            return false;
    }
    if (given(json, WS_KEY_RX_ONLY)) {
        gw.updateMask |= SDbGatewayParams::UpdateRxOnly;
        gw.rxOnly = json.value(WS_KEY_RX_ONLY).toBool(false);
        // A receive-only gateway must name its companion in the same request, or the whole item is
        // refused. With the flag false, or not a JSON boolean, the companion is not read and its
        // mask bit stays clear.
        if (gw.rxOnly) {
            if (!given(json, WS_KEY_COMPANION_GATEWAY))
                return false;
            gw.updateMask |= SDbGatewayParams::UpdateCompanionGateway;
            gw.companionGateway = json.value(WS_KEY_COMPANION_GATEWAY).toString();
            if (!INPUT::isEuiText(gw.companionGateway))
                return false;
        }
    }
    if (given(json, WS_KEY_POSITION)) {
        // One bit covers the three coordinates together. They are still read one by one, so a
        // coordinate that is left out keeps the initial value of the record.
        gw.updateMask |= SDbGatewayParams::UpdatePosition;
        const QJsonObject position = json.value(WS_KEY_POSITION).toObject();
        if (given(position, WS_KEY_LONGITUDE))
            gw.longitude = position.value(WS_KEY_LONGITUDE).toDouble(0);
        if (given(position, WS_KEY_LATITUDE))
            gw.latitude = position.value(WS_KEY_LATITUDE).toDouble(0);
        if (given(position, WS_KEY_ALTITUDE))
            gw.altitude = static_cast<int32_t>(wholeNumber(position.value(WS_KEY_ALTITUDE)));
    }
    return true;
}

// The gateways a change names answer from their new row, read ahead of unknown gateways.
void rereadAccepted(const QVariantList &accepted)
{
    // The records travel as QVariant because they are also the arguments of the database request;
    // here just their ids are needed.
    QStringList ids;
    ids.reserve(accepted.size());
    for (const QVariant &record : accepted)
        ids.append(record.value<SDbGatewayParams>().gatewayId);
    CUdpServer::rereadGateways(ids, false);
}

}  // namespace

void CUserHandler::getGatewaysBlock(const SCommandContext &ctx)
{
    // The result method is passed as text, so the compiler does not notice when
    // getGatewayListResult is renamed and this text is not.
    makeCommandRequest(ctx, DB_UNI::DbReq_getGatewayList, QStringLiteral("getGatewayListResult"), {});
}

void CUserHandler::getGatewayListResult(QList<SDbGatewayParams> gateways, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    // The socket and the command uuid to answer with come out of these arguments. Without them
    // there is nobody to reply to, so the failure is just logged.
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    // This has to come before the answer is built: further down, an empty list is reported as a
    // success with no gateways.
    if (answeredNotRun(parsed, CMD_GET_GATEWAYS_RESP))
        return;
    QJsonArray list;
    for (const SDbGatewayParams &gw : std::as_const(gateways))
        list.append(gatewayJson(gw));
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_GET_GATEWAYS_RESP);
    answer.insert(WS_KEY_STATUS, true);
    answer.insert(WS_KEY_GATEWAY_LIST, list);
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
}

void CUserHandler::manageGatewaysBlock(const SCommandContext &ctx)
{
    // A missing list and an empty one get different errors. A value that is not an array counts as
    // empty, because toArray() then returns an empty array.
    if (!given(ctx.json, WS_KEY_GATEWAY_LIST)) {
        sendErrorResponse(ctx, ERR_INVALID_CMD);
        return;
    }
    const QJsonArray items = ctx.json.value(WS_KEY_GATEWAY_LIST).toArray();
    if (items.isEmpty()) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    QVariantList accepted;
    QStringList rejected;
    for (const QJsonValue &value : items) {
        const QJsonObject json = value.toObject();
        // An item without an id is passed over silently: it could not be named in the answer, so
        // it goes into neither list.
        if (!given(json, WS_KEY_GATEWAY_ITEM_ID))
            continue;
        SDbGatewayParams gw;
        // One refused item does not stop the others. Its id goes to `rejected` and comes back with
        // status false.
        if (readGateway(json, gw))
            accepted.append(QVariant::fromValue(gw));
        else
            rejected.append(gw.gatewayId);
    }
    rereadAccepted(accepted);
    // Both lists travel with the request and come back in manageGatewayListResult, `rejected` as
    // extraValue1 and `accepted` as extraValue2. Swapping them here would swap their meaning
    // there.
    const QVariant rejectedValue(rejected);
    const QVariant acceptedValue(accepted);
    // The request goes out even when nothing was accepted, since the refused ids are reported by
    // the result method.
    makeCommandRequest(ctx, DB_UNI::DbReq_manageGatewayList, QStringLiteral("manageGatewayListResult"),
                       {QVariant(accepted)}, &rejectedValue, &acceptedValue);
}

// Merges three outcomes into one answer. If A was stored, B was accepted but is missing from
// `gatewayIds`, and C was malformed, the list reads C false, A true, B false, and the overall
// status is false because of B.
void CUserHandler::manageGatewayListResult(QStringList gatewayIds, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    QJsonArray statuses;
    const auto status = [](const QString &id, bool ok) {
        QJsonObject item;
        item.insert(WS_KEY_GATEWAY_ITEM_ID, id);
        item.insert(WS_KEY_STATUS, ok);
        return item;
    };
    // Read again once stored: a check that read the old row meanwhile is not kept.
    rereadAccepted(parsed.extraValue2.toList());
    CUdpServer::rereadGateways(gatewayIds, true);
    const QStringList rejected = parsed.extraValue1.toStringList();
    for (const QString &id : rejected)
        statuses.append(status(id, false));
    for (const QString &id : std::as_const(gatewayIds))
        statuses.append(status(id, true));
    // Accepted but not stored (the database refused the write): never reported as done.
    bool unstored = false;
    // The ids asked for are compared with the ids the database returned. The comparison is
    // case-sensitive and upper-cases just this side, so it relies on `gatewayIds` being in upper
    // case.
    for (const QVariant &record : parsed.extraValue2.toList()) {
        const QString id = record.value<SDbGatewayParams>().gatewayId.toUpper();
        if (!id.isEmpty() && !gatewayIds.contains(id)) {
            statuses.append(status(id, false));
            unstored = true;
        }
    }
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_MANAGE_GATEWAYS_RESP);
    // Malformed items do not lower the overall status; they show just in their own entries. An
    // accepted item that was not stored does lower it.
    answer.insert(WS_KEY_STATUS, !unstored);
    if (unstored)
        answer.insert(WS_KEY_ERR_STRING, ERR_SERVER_INTERNAL_ERROR);
    answer.insert(WS_KEY_GATEWAY_ADD_STATUS, statuses);
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);

    // Only what was stored reaches the running gateways: a refused change changes nothing.
    QList<SDbGatewayParams> accepted;
    const QVariantList records = parsed.extraValue2.toList();
    for (const QVariant &record : records) {
        const SDbGatewayParams params = record.value<SDbGatewayParams>();
        if (gatewayIds.contains(params.gatewayId.toUpper()))
            accepted.append(params);
    }
    // The signal is emitted even when the list is empty, so a receiver has to cope with no
    // gateways.
    emit gatewayParamsUpdated(accepted);
}

void CUserHandler::deleteGatewaysBlock(const SCommandContext &ctx)
{
    const QJsonArray items = ctx.json.value(WS_KEY_GATEWAY_LIST).toArray();
    // A missing list, a value that is not an array and an empty array share one error here, unlike
    // in manageGatewaysBlock.
    if (!given(ctx.json, WS_KEY_GATEWAY_LIST) || items.isEmpty()) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    // Only well-formed ids reach the database; none left is an empty list.
    QStringList ids;
    ids.reserve(items.size());
    for (const QJsonValue &value : items) {
        const QString id = value.toString().toUpper();
        if (INPUT::isEuiText(id))
            ids.append(id);
    }
    if (ids.isEmpty()) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    // First of two calls. This one precedes the request; the second, in deleteGatewayListResult,
    // takes the ids the database reports back.
    CUdpServer::forgetGateways(ids);
    makeCommandRequest(ctx, DB_UNI::DbReq_deleteGatewayList, QStringLiteral("deleteGatewayListResult"),
                       {QVariant(ids)});
}

void CUserHandler::deleteGatewayListResult(QStringList gatewayIds, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    // Refused from now on: a check that read the row before its deletion is not kept.
    CUdpServer::forgetGateways(gatewayIds);
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_DELETE_GATEWAYS_RESP);
    // No id returned means that nothing was deleted. This is answered as a failure, and
    // needToRemoveGw is not emitted.
    if (gatewayIds.isEmpty()) {
        answer.insert(WS_KEY_STATUS, false);
        answer.insert(WS_KEY_ERR_STRING, ERR_EMPTY_INPUT_PARAMETER_LIST);
        sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
        return;
    }
    answer.insert(WS_KEY_STATUS, true);
    answer.insert(WS_KEY_GATEWAY_LIST, QJsonArray::fromStringList(gatewayIds));
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
    emit needToRemoveGw(gatewayIds);
}
