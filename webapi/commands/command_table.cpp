// The command blocks of the user API by "cmd". Each area adds its blocks here and defines them
// in webapi/commands/<area>.cpp; a command without a block is dropped silently.
#include "webapi/user_session.h"

#include "common/webapi_vocabulary.h"

const QHash<QString, CUserHandler::CommandBlock> &CUserHandler::commandBlocks()
{
    static const QHash<QString, CommandBlock> blocks = {
        {CMD_GET_USERS_REQ, &CUserHandler::getUsersBlock},
        {CMD_MANAGE_USERS_REQ, &CUserHandler::manageUsersBlock},
        {CMD_DELETE_USERS_REQ, &CUserHandler::deleteUsersBlock},
        {CMD_GET_DEVICES_REQ, &CUserHandler::getDevicesBlock},
        {CMD_MANAGE_DEVICES_REQ, &CUserHandler::manageDevicesBlock},
        {CMD_DELETE_DEVICES_REQ, &CUserHandler::deleteDevicesBlock},
    };
    return blocks;
}
