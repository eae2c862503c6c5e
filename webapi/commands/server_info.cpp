// Server information command: version and clock, answered at once without the database.
#include "webapi/user_session.h"

#include "common/logging.h"
#include "common/single_instance.h"
#include "common/webapi_vocabulary.h"
#include "db/requests/network/server_info.h"

void CUserHandler::serverInfoBlock(const SCommandContext &ctx)
{
    CSecurityScanerHandler *component = CSecurityScanerHandler::getInstance();
    if (!component) {
        LOG_ERR(notInitedMessage("CSecurityScanerHandler"));
        return;
    }
    QJsonObject answer = component->getServerInfoJson();
    answer.insert(WS_KEY_CMD, CMD_SERVER_INFO_RESP);
    answer.insert(WS_KEY_STATUS, true);
    // This answer carries no "uuid", whatever the request had.
    sendTextMessage(answer, ctx.sender, QString(), false);
}
