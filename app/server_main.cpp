/*
 * Prepares the process, reads the command line and runs the controller until its event loop ends.
 * A nonzero parse result returns before the hooks run or a controller exists.
 */
#include "app/server_main.h"

#include "app/app_controller.h"
#include "app/command_line.h"
#include "common/password_digest.h"
#include "common/shell_vocabulary.h"

#include <QCoreApplication>

int runServer(int argc, char *argv[], void (*installHooks)())
{
    PWD::prepare();
    auto *app = new QCoreApplication(argc, argv);
    // "--version" names the program and its version.
    QCoreApplication::setApplicationName(QStringLiteral("zelo-server"));
    QCoreApplication::setApplicationVersion(APP_VERSION);

    const int parsed = parseArguments(true);
    if (parsed != 0) {
        delete app;
        return parsed;
    }
    if (installHooks)
        installHooks();
    auto *controller = new CAppController(app);
    const int code = controller->exec();
    // The controller is a child of app and is destroyed with it, so its code is taken first.
    delete app;
    return code;
}
