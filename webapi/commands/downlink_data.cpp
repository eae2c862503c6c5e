// "send_data_req" and "tx": application data and MAC commands into the downlink queue, and the
// class C follow-up that serves such devices at once.
#include "webapi/user_session.h"

#include "common/logging.h"
#include "common/queued_mac_commands.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/db_facade.h"
#include "db/requests/request_types.h"
#include "webapi/commands/command_checks.h"
#include "webapi/input_checks.h"

#include <QJsonArray>

namespace {

using WSCMD::deviceAccessible;
using WSCMD::given;

// One queued item from its JSON keys; "data", "port" and "devEui" are present.
SDbDataForTransmit queueItem(const QJsonObject &obj, const QString &devEui, bool readGateway)
{
    SDbDataForTransmit item;
    item.isValid = true;
    item.devEui = devEui;
    // Characters that are not hexadecimal digits are skipped.
    item.data = QByteArray::fromHex(obj.value(WS_KEY_DATA).toString().toLatin1());
    // A value that is not an integral number counts as 0; the port keeps its low 8 bits.
    item.port = static_cast<uint8_t>(obj.value(WS_KEY_PORT).toInteger(0) & 0xFF);
    if (given(obj, WS_KEY_ACK))
        item.ack = obj.value(WS_KEY_ACK).toBool() ? 1 : 0;
    if (readGateway && given(obj, WS_KEY_GATEWAY_ID)) {
        const QString gw = obj.value(WS_KEY_GATEWAY_ID).toString().toUpper();
        if (INPUT::isEuiText(gw))
            item.forceGwId = gw;
    }
    return item;
}

// Each device of the items once, in their order.
QStringList askedDevices(const QVariantList &items)
{
    QStringList devices;
    for (const QVariant &item : items) {
        const QString eui = item.value<SDbDataForTransmit>().devEui;
        if (!devices.contains(eui))
            devices.append(eui);
    }
    return devices;
}

// MAC commands (port 0) are queued only when every byte of them can go out in a downlink: a row
// that cannot would wait for ever or leave the queue unsent.
bool sendable(const SDbDataForTransmit &item)
{
    return item.port != 0 || LR::splitQueuedMacRow(item.data).whole();
}

}  // namespace

void CUserHandler::sendDataBlock(const SCommandContext &ctx)
{
    if (!given(ctx.json, WS_KEY_DATA_LIST)) {
        sendErrorResponse(ctx, ERR_INVALID_CMD);
        return;
    }
    const SDbUserParam user = currentUser();
    const QJsonArray elements = ctx.json.value(WS_KEY_DATA_LIST).toArray();
    QStringList rejected;
    QVariantList items;
    for (const QJsonValue &element : elements) {
        if (element.isNull())
            continue;
        const QJsonObject obj = element.toObject();
        if (!given(obj, WS_KEY_DEV_EUI))
            continue;
        const QString devEui = obj.value(WS_KEY_DEV_EUI).toString().toUpper();
        if (!INPUT::isEuiText(devEui) || !given(obj, WS_KEY_DATA) || !given(obj, WS_KEY_PORT) ||
            !deviceAccessible(user, devEui) || !fitsStorage(obj.value(WS_KEY_DATA).toString())) {
            rejected.append(devEui);
            continue;
        }
        const SDbDataForTransmit item = queueItem(obj, devEui, true);
        if (!sendable(item)) {
            rejected.append(devEui);
            continue;
        }
        items.append(QVariant::fromValue(item));
    }
    if (items.isEmpty()) {
        sendErrorResponse(ctx, ERR_EMPTY_INPUT_PARAMETER_LIST);
        return;
    }
    const QVariant rejectedValue = QVariant::fromValue(rejected);
    const QVariant askedValue = QVariant::fromValue(askedDevices(items));
    makeCommandRequest(ctx, DB_UNI::DbReq_appendDataForTx, QStringLiteral("appendDataForTxResult"),
                       {QVariant(items)}, &rejectedValue, &askedValue);
}

void CUserHandler::txBlock(const SCommandContext &ctx)
{
    // Bad input to "tx" is dropped without an answer or a log line.
    if (!given(ctx.json, WS_KEY_DEV_EUI) || !given(ctx.json, WS_KEY_DATA) || !given(ctx.json, WS_KEY_PORT) ||
        !fitsStorage(ctx.json.value(WS_KEY_DATA).toString()))
        return;
    const QString devEui = ctx.json.value(WS_KEY_DEV_EUI).toString().toUpper();
    if (!INPUT::isEuiText(devEui) || !deviceAccessible(currentUser(), devEui))
        return;
    const SDbDataForTransmit item = queueItem(ctx.json, devEui, false);
    if (!sendable(item))
        return;
    const QVariantList items{QVariant::fromValue(item)};
    const QVariant rejectedValue = QVariant::fromValue(QStringList());
    const QVariant askedValue = QVariant::fromValue(askedDevices(items));
    makeCommandRequest(ctx, DB_UNI::DbReq_appendDataForTx, QStringLiteral("appendDataForTxResult"),
                       {QVariant(items)}, &rejectedValue, &askedValue);
}

void CUserHandler::appendDataForTxResult(QStringList validDevEui, QStringList invalidDevEui, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    const QStringList refused = parsed.extraValue1.toStringList() + invalidDevEui;
    QJsonArray statuses;
    for (const QString &eui : refused)
        statuses.append(QJsonObject{{WS_KEY_DEV_EUI, eui}, {WS_KEY_STATUS, false}});
    // A device asked for and neither stored nor refused: its data was not stored (the write
    // failed, or was refused unrun while writes to the database fail).
    const QStringList asked = parsed.extraValue2.toStringList();
    for (const QString &eui : asked) {
        if (!validDevEui.contains(eui, Qt::CaseInsensitive) && !refused.contains(eui, Qt::CaseInsensitive))
            statuses.append(QJsonObject{{WS_KEY_DEV_EUI, eui}, {WS_KEY_STATUS, false}});
    }
    for (const QString &eui : std::as_const(validDevEui))
        statuses.append(QJsonObject{{WS_KEY_DEV_EUI, eui}, {WS_KEY_STATUS, true}});
    const QJsonObject answer{{WS_KEY_CMD, CMD_SEND_DATA_RESP}, {WS_KEY_STATUS, true}, {WS_KEY_APPEND_STATUS, statuses}};
    sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);

    // Class C devices among them get their data at once instead of at their next uplink.
    DB_UNI::SDbRequstParams params;
    params.receiver = this;
    params.method = QStringLiteral("newDataForClassCExistedResult");
    params.connectionType = Qt::QueuedConnection;
    params.reqType = DB_UNI::DbReq_getClassCDeviceTxData;
    params.args = QVariantList{QVariant(validDevEui)};
    if (!CCustomDbHandler::makeSafeForWebRequest(dbGroup, params))
        LOG_ERR(CCustomDbHandler::invalidDbRequestMessage);
}

void CUserHandler::newDataForClassCExistedResult(QList<SDbFullPacketInfo> classCTxData, QVariantList extraArgs)
{
    Q_UNUSED(extraArgs)
    if (!classCTxData.isEmpty())
        emit newClassCTransDataExist(classCTxData);
}
