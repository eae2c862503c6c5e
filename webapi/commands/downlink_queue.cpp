// "get_device_downlink_queue_req" and "manage_device_downlink_queue_req": the rows waiting in the
// downlink queue, listed per device and deleted whole or by queue time.
#include "webapi/user_session.h"

#include "common/logging.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/request_types.h"
#include "webapi/commands/command_checks.h"
#include "webapi/input_checks.h"

#include <QJsonArray>

namespace {

// The index is the action of a queue deletion; only "delete" acts.
const QStringList QUEUE_ACTION_NAMES{QStringLiteral("delete"), QStringLiteral("uncknown")};

using WSCMD::deviceAccessible;
using WSCMD::given;

}  // namespace

// Asks for the waiting rows of the chosen devices, or of all devices when the command selects
// none.
void CUserHandler::getDownlinkQueueBlock(const SCommandContext &ctx)
{
    bool allDevices = true;
    QStringList devices;
    if (given(ctx.json, WS_KEY_SELECT)) {
        const QJsonObject select = ctx.json.value(WS_KEY_SELECT).toObject();
        if (given(select, WS_KEY_DEVICES_LIST)) {
            const QJsonArray list = select.value(WS_KEY_DEVICES_LIST).toArray();
            if (!list.isEmpty()) {
                // A non-empty list ends the "all devices" mode even if none of its elements is a
                // valid EUI, so a list of misspelt EUIs does not turn into a request for every
                // queue.
                allDevices = false;
                for (const QJsonValue &v : list) {
                    const QString eui = v.toString().toUpper();
                    if (INPUT::isEuiText(eui) && !devices.contains(eui))
                        devices.append(eui);
                }
            }
        }
    }
    const SDbUserParam user = currentUser();
    // Narrows a named list to what a user with selected access may see. For "all devices" there is
    // nothing to narrow yet, so getDeviceDownlinkQueueResult does the filtering on the rows.
    if (!allDevices && user.fullDevAccess == 0) {
        QStringList own;
        for (const QString &eui : std::as_const(devices))
            if (deviceAccessible(user, eui))
                own.append(eui);
        devices = own;
    }
    makeCommandRequest(ctx, DB_UNI::DbReq_getDeviceDownlinkQueue, QStringLiteral("getDeviceDownlinkQueueResult"),
                       {QVariant(devices), QVariant(allDevices)});
}

void CUserHandler::getDeviceDownlinkQueueResult(bool isValid, DB::SDbDownlinkQueue downlinkQueue,
                                                QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    if (answeredNotRun(parsed, CMD_GET_DEVICE_DOWNLINK_QUEUE_RESP))
        return;
    QJsonObject answer{{WS_KEY_CMD, CMD_GET_DEVICE_DOWNLINK_QUEUE_RESP}, {WS_KEY_STATUS, isValid}};
    if (!isValid) {
        answer.insert(WS_KEY_ERR_STRING, ERR_EMPTY_INPUT_PARAMETER_LIST);
    } else {
        const SDbUserParam user = currentUser();
        QJsonObject devices;
        for (auto it = downlinkQueue.entries.cbegin(); it != downlinkQueue.entries.cend(); ++it) {
            // This check is what limits an "all devices" answer for a user with selected access.
            // It also applies the rights as they are now, in case they changed since the request.
            if (!deviceAccessible(user, it.key()))
                continue;
            QJsonArray items;
            for (const DB::SDbDownlinkQueueItem &item : it->items) {
                QJsonObject o{{WS_KEY_TS, qint64(item.ts)},
                              {WS_KEY_DATA, item.data},
                              {WS_KEY_PORT, int(item.port)},
                              {WS_KEY_ACK, item.ack != 0}};
                // The gateway key appears only for rows tied to a particular gateway.
                if (!item.gatewayId.isEmpty())
                    o.insert(WS_KEY_GATEWAY_ID, item.gatewayId);
                items.append(o);
            }
            // The answer is an object keyed by device EUI, each holding an array of its rows,
            // unlike the plain EUI array that the command takes.
            devices.insert(it.key(), items);
        }
        answer.insert(WS_KEY_DEVICES_LIST, devices);
    }
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
}

void CUserHandler::manageDownlinkQueueBlock(const SCommandContext &ctx)
{
    // Only a missing key is an invalid command. A null or a value of another type passes, reads as
    // an empty array and ends in the empty list error below.
    if (!ctx.json.contains(WS_KEY_DEVICES_LIST)) {
        sendErrorResponse(ctx, ERR_INVALID_CMD);
        return;
    }
    SDbManageDownlinkQueue request;
    const QJsonArray elements = ctx.json.value(WS_KEY_DEVICES_LIST).toArray();
    for (const QJsonValue &element : elements) {
        if (element.isNull())
            continue;
        const QJsonObject obj = element.toObject();
        if (!given(obj, WS_KEY_DEV_EUI) || !given(obj, WS_KEY_ACTION))
            continue;
        // The position in the name list is the action number: "delete" gives 0, and a name not in
        // the list gives -1, which skips the element.
        const int action = int(QUEUE_ACTION_NAMES.indexOf(obj.value(WS_KEY_ACTION).toString()));
        if (action < 0)
            continue;
        const QString devEui = obj.value(WS_KEY_DEV_EUI).toString().toUpper();
        if (!INPUT::isEuiText(devEui))
            continue;
        // The presence of the time list decides between deleting single rows and the whole queue.
        // An empty or malformed list therefore skips the element; falling through to the other
        // branch would remove every row of the device.
        if (obj.contains(WS_KEY_TS_LIST)) {
            const QJsonValue tsValue = obj.value(WS_KEY_TS_LIST);
            if (!tsValue.isArray() || tsValue.toArray().isEmpty())
                continue;
            // Each time is added by its own call, so three times for one device make three calls
            // with the same EUI.
            for (const QJsonValue &ts : tsValue.toArray()) {
                if (!ts.isNull())
                    request.append(devEui, uint32_t(action), false, ts.toVariant(), QVariant());
            }
        } else {
            request.append(devEui, uint32_t(action), true, QVariant(), QVariant());
        }
    }
    if (request.entries.isEmpty()) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    const SDbUserParam user = currentUser();
    // Devices outside the user's access are taken out after the whole command has been read, so
    // that the database request holds only permitted ones. A user with full access skips this
    // step.
    if (user.fullDevAccess == 0) {
        QStringList kept;
        for (const QString &eui : request.entries.keys())
            if (deviceAccessible(user, eui))
                kept.append(eui);
        request.retainDevices(kept);
    }
    makeCommandRequest(ctx, DB_UNI::DbReq_manageDeviceDownlinkQueue, QStringLiteral("manageDeviceDownlinkQueueResult"),
                       {QVariant::fromValue(request)});
}

// Reports the devices that the database confirmed, each with the action "delete", or a server
// error when the request as a whole failed.
void CUserHandler::manageDeviceDownlinkQueueResult(bool isValid, QStringList validDevEuiList, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    QJsonObject answer{{WS_KEY_CMD, CMD_MANAGE_DEVICE_DOWNLINK_QUEUE_RESP}, {WS_KEY_STATUS, isValid}};
    if (isValid) {
        QJsonArray statuses;
        for (const QString &eui : std::as_const(validDevEuiList))
            statuses.append(QJsonObject{{WS_KEY_DEV_EUI, eui}, {WS_KEY_ACTION, QUEUE_ACTION_NAMES.at(0)}, {WS_KEY_STATUS, true}});
        answer.insert(WS_KEY_QUEUE_MANAGE_STATUS, statuses);
    } else {
        answer.insert(WS_KEY_ERR_STRING, ERR_SERVER_INTERNAL_ERROR);
    }
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
}
