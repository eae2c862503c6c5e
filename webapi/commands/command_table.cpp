// The command blocks of the user API by "cmd". Each area adds its blocks here and defines them
// in webapi/commands/<area>.cpp; a command without a block is dropped silently.
#include "webapi/user_session.h"

#include "common/webapi_vocabulary.h"

const QHash<QString, CUserHandler::CommandBlock> &CUserHandler::commandBlocks()
{
    static const QHash<QString, CommandBlock> blocks = {
        {CMD_GET_DEVICE_APPDATA_REQ, &CUserHandler::getDeviceAppdataBlock},
        {CMD_MANAGE_DEVICE_APPDATA_REQ, &CUserHandler::manageDeviceAppdataBlock},
        {CMD_DELETE_DEVICE_APPDATA_REQ, &CUserHandler::deleteDeviceAppdataBlock},
        {CMD_GET_GATEWAYS_REQ, &CUserHandler::getGatewaysBlock},
        {CMD_MANAGE_GATEWAYS_REQ, &CUserHandler::manageGatewaysBlock},
        {CMD_DELETE_GATEWAYS_REQ, &CUserHandler::deleteGatewaysBlock},
        {CMD_GET_COVERAGE_MAP_REQ, &CUserHandler::getCoverageMapBlock},
        {CMD_SERVER_INFO_REQ, &CUserHandler::serverInfoBlock},
    };
    return blocks;
}
