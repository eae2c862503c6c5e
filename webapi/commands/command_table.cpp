// The command blocks of the user API by "cmd". Each area adds its blocks here and defines them
// in webapi/commands/<area>.cpp; a command without a block is dropped silently.
#include "webapi/user_session.h"

#include "common/webapi_vocabulary.h"

// The values are pointers to member functions, so the caller needs a CUserHandler object to run a
// block on. The reference stays valid until the program ends, and callers can only read the table.
const QHash<QString, CUserHandler::CommandBlock> &CUserHandler::commandBlocks()
{
    // Built once, on the first call, and shared by all sessions; C++ makes this initialisation
    // safe when several threads arrive together. Keys are matched exactly, including letter case.
    // Each command should stand here once, since a QHash keeps a single value per key.
    static const QHash<QString, CommandBlock> blocks = {
        {CMD_GET_USERS_REQ, &CUserHandler::getUsersBlock},
        {CMD_MANAGE_USERS_REQ, &CUserHandler::manageUsersBlock},
        {CMD_DELETE_USERS_REQ, &CUserHandler::deleteUsersBlock},
        {CMD_GET_DEVICES_REQ, &CUserHandler::getDevicesBlock},
        {CMD_MANAGE_DEVICES_REQ, &CUserHandler::manageDevicesBlock},
        {CMD_DELETE_DEVICES_REQ, &CUserHandler::deleteDevicesBlock},

        {CMD_GET_DATA_REQ, &CUserHandler::getDataBlock},
        {CMD_SEND_DATA_REQ, &CUserHandler::sendDataBlock},
        {CMD_TX, &CUserHandler::txBlock},
        {CMD_GET_DEVICE_DOWNLINK_QUEUE_REQ, &CUserHandler::getDownlinkQueueBlock},
        {CMD_MANAGE_DEVICE_DOWNLINK_QUEUE_REQ, &CUserHandler::manageDownlinkQueueBlock},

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
