// Device attribute commands: list devices with their attributes, set attributes, delete them.
#include "webapi/user_session.h"

#include "common/logging.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/request_types.h"
#include "webapi/commands/command_checks.h"
#include "webapi/input_checks.h"

#include <QJsonArray>
#include <QSet>

namespace {

using WSCMD::deviceAccessible;
using WSCMD::given;

}  // namespace

// The keywords are passed on to the database and also searched here for the one that asks for data
// fields. That yes or no travels as the first extra value and comes back to
// getDevicesAttribListResult, which then needs no copy of the request. The user's reach plays no
// part yet: the result method filters the devices.
void CUserHandler::getDeviceAppdataBlock(const SCommandContext &ctx)
{
    QStringList options;
    if (given(ctx.json, WS_KEY_KEYWORD)) {
        const QJsonArray words = ctx.json.value(WS_KEY_KEYWORD).toArray();
        for (const QJsonValue &word : words)
            options.append(word.toString());
    }
    QStringList appEuis;
    // A missing or null selection leaves appEuis empty and the request is still made. Qt's
    // toObject() and toArray() give empty values for JSON of another type, so a selection of the
    // wrong type ends the same way.
    if (given(ctx.json, WS_KEY_SELECT)) {
        const QJsonObject select = ctx.json.value(WS_KEY_SELECT).toObject();
        if (given(select, WS_KEY_APP_EUI_LIST)) {
            const QJsonArray list = select.value(WS_KEY_APP_EUI_LIST).toArray();
            for (const QJsonValue &eui : list)
                if (!eui.isNull())
                    appEuis.append(eui.toString().toUpper());
        }
    }
    const QVariant withDataInfo(options.contains(KEYWORD_ADD_DATA_INFO));
    // The string names the method that takes the result, so the two have to be renamed together.
    makeCommandRequest(ctx, DB_UNI::DbReq_getDevicesAttribList, QStringLiteral("getDevicesAttribListResult"),
                       {QVariant(options), QVariant(appEuis)}, &withDataInfo);
}

void CUserHandler::getDevicesAttribListResult(QList<SDbGetDevices> devList, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    if (answeredNotRun(parsed, CMD_GET_DEVICE_APPDATA_RESP))
        return;
    const bool withDataInfo = parsed.extraValue1.toBool();
    const SDbUserParam user = currentUser();
    QJsonArray devices;
    for (const SDbGetDevices &device : std::as_const(devList)) {
        // The arguments sent to the database hold only keywords and application EUIs, so this
        // check is what keeps devices beyond the user's reach out of the answer. They are left out
        // silently, without an error entry.
        if (!deviceAccessible(user, device.devEui))
            continue;
        QJsonObject item;
        item.insert(WS_KEY_DEV_EUI, device.devEui);
        item.insert(WS_KEY_APP_EUI, device.appEui);
        item.insert(WS_KEY_DEV_NAME, device.devName);
        if (withDataInfo) {
            // JSON numbers are doubles, which hold whole numbers exactly up to 2^53.
            item.insert(WS_KEY_LAST_DATA_TS, double(device.lastDataTs));
            item.insert(WS_KEY_FCNT_UP, double(device.fcntUp));
            item.insert(WS_KEY_FCNT_DOWN, double(device.fcntDown));
        }
        // Attributes become direct fields of the device's object, beside the EUIs and the name, in
        // the same flat shape that manageDeviceAppdataBlock reads.
        for (const auto &attribute : device.attributes)
            item.insert(attribute.first, attribute.second);
        devices.append(item);
    }
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, CMD_GET_DEVICE_APPDATA_RESP);
    answer.insert(WS_KEY_STATUS, true);
    answer.insert(WS_KEY_DEVICES_LIST, devices);
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
}

// Sorts the items into devices to store and refused EUIs before a single request is made. Both the
// refused and the sent EUIs travel along as extra values, because manageDevicesAttribListResult
// needs them to give a status for each. An item without a device EUI, or one that is not an
// object, is skipped and gets no status.
void CUserHandler::manageDeviceAppdataBlock(const SCommandContext &ctx)
{
    if (!given(ctx.json, WS_KEY_DATA_LIST)) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    const SDbUserParam user = currentUser();
    const QJsonArray items = ctx.json.value(WS_KEY_DATA_LIST).toArray();
    QVariantList devices;
    QStringList refused;
    QStringList sent;
    for (const QJsonValue &value : items) {
        const QJsonObject json = value.toObject();
        if (!json.contains(WS_KEY_DEV_EUI))
            continue;
        SDbGetDevices device;
        device.devEui = json.value(WS_KEY_DEV_EUI).toString().toUpper();
        // The EUI is already upper case here, and the refused list keeps that spelling, so the
        // answer may show it in another case than the request did.
        if (!INPUT::isEuiText(device.devEui) || !deviceAccessible(user, device.devEui)) {
            refused.append(device.devEui);
            continue;
        }
        bool fits = true;
        for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
            // Every key but the device EUI is taken as an attribute name, so a new reserved key in
            // these items would have to be skipped here as well.
            if (it.key() == WS_KEY_DEV_EUI)
                continue;
            device.attributes.append({it.key(), it.value().toString()});
            // One name or value that does not fit refuses the whole device, so an update is not
            // stored in part: with two attributes of which one is too long, neither is sent.
            fits = fits && fitsStorage(it.key()) && fitsStorage(device.attributes.last().second);
        }
        if (!fits) {
            refused.append(device.devEui);
            continue;
        }
        // Kept in step with devices: the result method treats each EUI in this list that the
        // database does not report back as refused.
        sent.append(device.devEui);
        devices.append(QVariant::fromValue(device));
    }
    const QVariant refusedValue(refused);
    const QVariant sentValue(sent);
    makeCommandRequest(ctx, DB_UNI::DbReq_manageDevicesAttribList, QStringLiteral("manageDevicesAttribListResult"),
                       {QVariant(devices)}, &refusedValue, &sentValue);
}

// Works like manageDeviceAppdataBlock but names attributes by key alone and passes only the
// refused EUIs along. A missing or null list is answered with an error at once, while an empty
// array still goes to the database as an empty request.
void CUserHandler::deleteDeviceAppdataBlock(const SCommandContext &ctx)
{
    if (!given(ctx.json, WS_KEY_DATA_LIST)) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    const SDbUserParam user = currentUser();
    const QJsonArray items = ctx.json.value(WS_KEY_DATA_LIST).toArray();
    QVariantList devices;
    QStringList refused;
    for (const QJsonValue &value : items) {
        if (value.isNull())
            continue;
        const QJsonObject json = value.toObject();
        if (!given(json, WS_KEY_DEV_EUI))
            continue;
        SDbGetDevices device;
        // Stored EUIs are upper case, as the other commands write them.
        device.devEui = json.value(WS_KEY_DEV_EUI).toString().toUpper();
        if (!INPUT::isEuiText(device.devEui) || !deviceAccessible(user, device.devEui)) {
            refused.append(device.devEui);
            continue;
        }
        // Without keys the device is still sent, with an empty attribute list. Given keys are
        // stored as pairs with an empty value, since the record holds name and value pairs and
        // only the name matters here.
        if (given(json, WS_KEY_DELETE_KEYS)) {
            const QJsonArray keys = json.value(WS_KEY_DELETE_KEYS).toArray();
            for (const QJsonValue &key : keys)
                if (!key.isNull())
                    device.attributes.append({key.toString(), QString()});
        }
        devices.append(QVariant::fromValue(device));
    }
    const QVariant refusedValue(refused);
    makeCommandRequest(ctx, DB_UNI::DbReq_deleteDevicesAttribList, QStringLiteral("deleteDevicesAttribListResult"),
                       {QVariant(devices)}, &refusedValue);
}

namespace {

// Shared by the set and delete answers, which differ in command name and list key. A failed
// request gives one error text and no list, so the statuses of single devices appear only when
// isValid is true. With devEuiList {A} and refused {B}, the list holds A with true, then B with
// false.
QJsonObject attributeStatusAnswer(const QString &cmd, const QString &listKey, bool isValid,
                                  const QStringList &devEuiList, const QStringList &refused)
{
    QJsonObject answer;
    answer.insert(WS_KEY_CMD, cmd);
    answer.insert(WS_KEY_STATUS, isValid);
    if (!isValid) {
        answer.insert(WS_KEY_ERR_STRING, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return answer;
    }
    QJsonArray statuses;
    const auto status = [&statuses](const QString &eui, bool ok) {
        QJsonObject item;
        item.insert(WS_KEY_DEV_EUI, eui);
        item.insert(WS_KEY_STATUS, ok);
        statuses.append(item);
    };
    for (const QString &eui : devEuiList)
        status(eui, true);
    for (const QString &eui : refused)
        status(eui, false);
    answer.insert(listKey, statuses);
    return answer;
}

}  // namespace

void CUserHandler::manageDevicesAttribListResult(bool isValid, QStringList devEuiList, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    // Devices that the database found unregistered are refused too: nothing was stored for them.
    QStringList refused = parsed.extraValue1.toStringList();
    // The lookup is case-sensitive, and it relies on the database reporting EUIs in the upper case
    // they were sent in. With A and B sent and only A reported, B joins the EUIs refused before
    // the request.
    const QSet<QString> handled(devEuiList.cbegin(), devEuiList.cend());
    for (const QString &eui : parsed.extraValue2.toStringList())
        if (!handled.contains(eui))
            refused.append(eui);
    sendTextMessage(attributeStatusAnswer(CMD_MANAGE_DEVICE_APPDATA_RESP, WS_KEY_UPDATE_STATUS, isValid, devEuiList,
                                          refused),
                    parsed.socket, parsed.cmdUuid, false);
}

// The first extra value is the refused list that deleteDeviceAppdataBlock filled, so its order
// there and here must agree.
void CUserHandler::deleteDevicesAttribListResult(bool isValid, QStringList devEuiList, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    sendTextMessage(attributeStatusAnswer(CMD_DELETE_DEVICE_APPDATA_RESP, WS_KEY_DELETE_STATUS, isValid, devEuiList,
                                          parsed.extraValue1.toStringList()),
                    parsed.socket, parsed.cmdUuid, false);
}
