// Coverage map command: the last signal of every device and gateway pair, by device or by gateway.
#include "webapi/user_session.h"

#include "common/logging.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/request_types.h"
#include "webapi/commands/command_checks.h"
#include "webapi/input_checks.h"

#include <QJsonArray>

namespace {

using WSCMD::deviceAccessible;
using WSCMD::given;

}  // namespace

// Two views share one request: keyed by device (0) or by gateway (1). Giving both lists is an
// error, and giving neither means the gateway view of everything.
void CUserHandler::getCoverageMapBlock(const SCommandContext &ctx)
{
    const bool deviceView = given(ctx.json, WS_KEY_DEVICES_LIST);
    const bool gatewaysGiven = given(ctx.json, WS_KEY_GATEWAY_LIST);
    if (deviceView && gatewaysGiven) {
        sendErrorResponse(ctx, ERR_INVALID_CMD);
        return;
    }
    QStringList ids;
    bool all = true;
    if (deviceView) {
        const SDbUserParam user = currentUser();
        const QJsonArray list = ctx.json.value(WS_KEY_DEVICES_LIST).toArray();
        // Whether everything is wanted depends on the list as given, not on the EUIs that pass the
        // checks. A list of one device beyond the user's reach leaves ids empty but all false, so
        // it is not mistaken for a request for every device.
        all = list.isEmpty();
        for (const QJsonValue &value : list) {
            if (value.isNull())
                continue;
            const QString eui = value.toString().toUpper();
            if (deviceAccessible(user, eui))
                ids.append(eui);
        }
    } else if (gatewaysGiven) {
        const QJsonArray list = ctx.json.value(WS_KEY_GATEWAY_LIST).toArray();
        all = list.isEmpty();
        for (const QJsonValue &value : list) {
            const QString id = value.toString();
            // Gateways are checked for form only; the user's reach is applied to the devices under
            // them when the result arrives.
            if (!value.isNull() && INPUT::isEuiText(id))
                ids.append(id.toUpper());
        }
    }
    makeCommandRequest(ctx, DB_UNI::DbReq_getCoverageMap, QStringLiteral("getCoverageMapResult"),
                       {QVariant(ids), QVariant(deviceView ? 0 : 1), QVariant(all)});
}

void CUserHandler::getCoverageMapResult(bool ok, DB::SDbCoverMap map, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    if (answeredNotRun(parsed, CMD_GET_COVERAGE_MAP_RESP))
        return;
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_GET_COVERAGE_MAP_RESP);
    if (!ok) {
        answer.insert(WS_KEY_STATUS, false);
        answer.insert(WS_KEY_ERR_STRING, ERR_EMPTY_INPUT_PARAMETER_LIST);
        sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
        return;
    }
    // The 0 matches the device view's number in the request, and it decides which side of each
    // pair is the outer key.
    const bool byDevice = map.keyKind == 0;
    const SDbUserParam user = currentUser();
    QJsonObject view;
    for (auto it = map.entries.constBegin(); it != map.entries.constEnd(); ++it) {
        // The reach is checked again because a request for everything names no devices. In the
        // device view the outer key is the device; in the gateway view it is each entry's id, so
        // the check moves to the inner loop.
        if (byDevice && !deviceAccessible(user, it.key()))
            continue;
        QJsonArray items;
        for (const DB::SDbCoverMapItem &entry : it.value()) {
            if (!byDevice && !deviceAccessible(user, entry.id))
                continue;
            QJsonObject item;
            item.insert(byDevice ? WS_KEY_GATEWAY_ITEM_ID : WS_KEY_DEV_EUI, entry.id);
            item.insert(WS_KEY_LAST_RSSI, entry.lastRssi);
            item.insert(WS_KEY_LAST_SNR, entry.lastSnr);
            item.insert(WS_KEY_LAST_DATA_TS, double(entry.lastDataTs));
            items.append(item);
        }
        // In the gateway view, a gateway whose devices are all beyond the user's reach still
        // appears, with an empty array.
        view.insert(it.key(), items);
    }
    answer.insert(WS_KEY_STATUS, true);
    answer.insert(byDevice ? WS_KEY_DEVICES_LIST : WS_KEY_GATEWAY_LIST, view);
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
}
