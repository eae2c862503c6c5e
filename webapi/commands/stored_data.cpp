// "get_data_req": one device's stored packets, page by page, newest first.
#include "webapi/user_session.h"

#include "common/logging.h"
#include "common/radio_vocabulary.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/request_types.h"
#include "webapi/commands/command_checks.h"
#include "webapi/commands/stored_data_answer.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace {

// A number or numeric text as a 64-bit value; anything else counts as 0. Negative values keep
// their two's-complement bits, so that the caller's cast keeps the low bits.
uint64_t jsonNumber(const QJsonValue &v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Converting NaN or an infinity to an integer is undefined in C++, so these are sorted out
        // before the casts below.
        if (!std::isfinite(d))
            return 0;
        // The limit is 2 to the power 64. A double at or above it does not fit the target type, so
        // the value is capped instead of cast: 1e20 gives the largest 64-bit value, and 12.9 gives
        // 12.
        if (d >= 0)
            return d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : std::numeric_limits<uint64_t>::max();
        // A negative number goes through the signed type first, since casting it straight to
        // unsigned is undefined. So -1 becomes 64 set bits, and a caller that casts to 32 bits
        // gets 4294967295.
        return d > -9223372036854775808.0 ? static_cast<uint64_t>(static_cast<int64_t>(d))
                                          : static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    }
    if (v.isString()) {
        bool ok = false;
        const QString text = v.toString().trimmed();
        // Unsigned is tried first so that the upper half of the 64-bit range can be read. Text
        // with a minus sign fails here and is read as signed below; "12.5" fails both times and
        // gives 0.
        const qulonglong u = text.toULongLong(&ok);
        if (ok)
            return u;
        const qlonglong s = text.toLongLong(&ok);
        return ok ? static_cast<uint64_t>(s) : 0;
    }
    return 0;
}

using WSCMD::deviceAccessible;
using WSCMD::given;

}  // namespace

void CUserHandler::getDataBlock(const SCommandContext &ctx)
{
    if (!given(ctx.json, WS_KEY_DEV_EUI)) {
        sendErrorResponse(ctx, ERR_INVALID_CMD);
        return;
    }
    const SDbUserParam user = currentUser();
    SDbGetDeviceDataReq query;
    // Upper-cased once, before the access check, so that the check, the error answer and the query
    // use the same spelling.
    query.devEui = ctx.json.value(WS_KEY_DEV_EUI).toString().toUpper();
    // Access is settled before the filters are read, so a request for a device closed to this user
    // does not reach the database.
    if (!deviceAccessible(user, query.devEui)) {
        sendErrorResponse(ctx, ERR_INACCESSIBLE_DEV_EUI, {{WS_KEY_DEV_EUI, query.devEui}});
        return;
    }
    // The filters are optional. One that is left out keeps the initial value of
    // SDbGetDeviceDataReq, so those initial values are the defaults of the command.
    if (given(ctx.json, WS_KEY_SELECT)) {
        const QJsonObject select = ctx.json.value(WS_KEY_SELECT).toObject();
        if (given(select, WS_KEY_DATE_FROM))
            query.dateFrom = jsonNumber(select.value(WS_KEY_DATE_FROM));
        if (given(select, WS_KEY_DATE_TO))
            query.dateTo = jsonNumber(select.value(WS_KEY_DATE_TO));
        if (given(select, WS_KEY_BEGIN_INDEX))
            query.beginIndex = static_cast<uint32_t>(jsonNumber(select.value(WS_KEY_BEGIN_INDEX)));
        if (given(select, WS_KEY_LIMIT))
            query.limit = static_cast<uint32_t>(jsonNumber(select.value(WS_KEY_LIMIT)));
        if (given(select, WS_KEY_PORT)) {
            // Only a number selects a port; text selects port 0.
            const QJsonValue port = select.value(WS_KEY_PORT);
            // The flag is needed because 0 is itself a port that can be asked for, so the number
            // alone could not say "no filter".
            query.portSet = true;
            query.port = port.isDouble() ? static_cast<uint32_t>(jsonNumber(port)) : 0;
        }
        if (given(select, WS_KEY_DIRECTION)) {
            // The client's text is used as a pattern that must match a whole direction name. The
            // first match wins, so ".*" selects index 0, and the index itself is the direction
            // value stored in the query.
            const QRegularExpression pattern(QRegularExpression::anchoredPattern(select.value(WS_KEY_DIRECTION).toString()),
                                             QRegularExpression::CaseInsensitiveOption);
            // -1 stands for both an invalid pattern and one that matches no name; the two get the
            // same error below.
            int direction = -1;
            if (pattern.isValid()) {
                for (int i = 0; i < DIRECTION_NAMES.size(); ++i) {
                    if (pattern.match(DIRECTION_NAMES.at(i)).hasMatch()) {
                        direction = i;
                        break;
                    }
                }
            }
            if (direction < 0) {
                sendErrorResponse(ctx, ERR_INVALID_DIRECTION);
                return;
            }
            query.direction = direction;
        }
        // The detour through QVariant also accepts numbers and text: 1 and "true" count as true, 0
        // and "false" as false. A plain QJsonValue::toBool() would take JSON booleans only.
        if (given(select, WS_KEY_DATA_WITH_MAC_COMMANDS))
            query.withMacCommands = select.value(WS_KEY_DATA_WITH_MAC_COMMANDS).toVariant().toBool();
    }
    makeCommandRequest(ctx, DB_UNI::DbReq_getDeviceDataList, QStringLiteral("getDeviceDataListResult"),
                       {QVariant::fromValue(query)});
}

void CUserHandler::getDeviceDataListResult(DB::SDbGetDeviceDataResp devDataList, QVariantList extraArgs)
{
    const SExtraArgs parsed = extraArgsParsing(extraArgs);
    if (!parsed.isValid) {
        LOG_ERR(parsed.errText);
        return;
    }
    // Checked before the empty-device test, because a request answered here must not get the
    // second, internal-error answer from below.
    if (answeredNotRun(parsed, CMD_GET_DATA_RESP))
        return;
    // A page that names no device is no history either: the read failed.
    if (devDataList.devEui.isEmpty()) {
        const QJsonObject answer{{WS_KEY_CMD, CMD_GET_DATA_RESP},
                                 {WS_KEY_STATUS, false},
                                 {WS_KEY_ERR_STRING, ERR_SERVER_INTERNAL_ERROR}};
        sendTextMessage(answer, parsed.socket, parsed.cmdUuid, false);
        return;
    }
    // Written straight to text: a page of 10,000 packets as JSON objects took the main thread
    // most of 200 ms.
    sendTextMessage(storedDataAnswerJson(devDataList, parsed.cmdUuid), parsed.socket, false);
}
