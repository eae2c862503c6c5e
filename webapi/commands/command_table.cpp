// The command blocks of the user API by "cmd". Each area adds its blocks here and defines them
// in webapi/commands/<area>.cpp; a command without a block is dropped silently.
#include "webapi/user_session.h"

const QHash<QString, CUserHandler::CommandBlock> &CUserHandler::commandBlocks()
{
    static const QHash<QString, CommandBlock> blocks = {};
    return blocks;
}
