#include "app/app_controller.h"

#include "app/signal_handler.h"
#include "common/console.h"
#include "common/freq_plan.h"
#include "common/log_file.h"
#include "common/logging.h"
#include "common/shell_vocabulary.h"
#include "common/single_instance.h"
#include "db/framework/write_journal.h"
#include "db/requests/db_facade.h"
#include "db/requests/network/device_copy_file.h"
#include "db/requests/network/server_info.h"
#include "db/requests/registry/user_copies.h"
#include "gateway/gateway_pool.h"
#include "gateway/udp_server.h"
#include "lorawan/uplink_handler.h"
#include "webapi/user_registry.h"
#include "webapi/websocket_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QMetaObject>
#include <QThread>

#include <cstdio>
#include <exception>

namespace {
// The component threads the controller makes; touched only by the start and stop hooks.
QThread *logThread = nullptr;
QThread *udpThread = nullptr;
QThread *macThread = nullptr;
QThread *userRegistryThread = nullptr;

void controllerDebug(const char *signature, int line, const QString &text)
{
    qDebug().noquote() << QStringLiteral("DEBUG(%2:%3) - %4").arg(QString::fromLatin1(signature)).arg(line).arg(text);
}

// The lines already handed to the console pass two queued hops before they are written; wait
// for both so that the stop lines are in the file when it closes.
void drainConsoleIntoLogFile()
{
    CConsole *console = CConsole::getInstance();
    CLogFile *logFile = CLogFile::getInstance();
    if (!console || !logFile)
        return;
    QMetaObject::invokeMethod(console, []() {}, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(logFile, []() {}, Qt::BlockingQueuedConnection);
}

// The name shows in `top -H` and in per-thread CPU figures (at most 15 characters on Linux).
void startControllerThread(QThread *&thread, QObject *component, const char *name)
{
    thread = new QThread();
    thread->setObjectName(QString::fromLatin1(name));
    component->moveToThread(thread);
}

// Starts the thread and returns once it has emitted started(): the start slots connected to
// it before have run.
void startAndWaitUntilRunning(QThread *thread)
{
    SINGLE::waitForSignal(thread, &QThread::started, -1, [thread]() { thread->start(QThread::InheritPriority); });
}

// Wiring step 2: the gateway pool and the UDP server (connections 2-6).
void wireGatewayPoolAndUdpServer(CAllBsHandler *pool, CUdpServer *udp)
{
    QObject::connect(pool, &CAllBsHandler::newBaseStationPacketTransmite, udp,
                     &CUdpServer::newBaseStationPacketTransmiteSlot, Qt::QueuedConnection);
    QObject::connect(udp, &CUdpServer::newAbstractGwPacketReceived, pool, &CAllBsHandler::saveToken,
                     Qt::QueuedConnection);
    QObject::connect(udp, &CUdpServer::refreshGwParameters, pool, &CAllBsHandler::refreshBsParameters,
                     Qt::QueuedConnection);
    QObject::connect(udp, &CUdpServer::newGwStatPacket, pool, &CAllBsHandler::addStatusPacketSlot,
                     Qt::QueuedConnection);
    QObject::connect(udp, &CUdpServer::newGwTxAckPacket, pool, &CAllBsHandler::addTxAckPacketSlot,
                     Qt::QueuedConnection);
    QObject::connect(udp, &CUdpServer::gwTxRefusedAsLate, pool, &CAllBsHandler::txRefusedAsLateSlot,
                     Qt::QueuedConnection);
    QObject::connect(udp, &CUdpServer::gwTxNotWritten, pool, &CAllBsHandler::txNotWrittenSlot, Qt::QueuedConnection);
}

void unwireGatewayPoolAndUdpServer(CAllBsHandler *pool, CUdpServer *udp)
{
    QObject::disconnect(pool, &CAllBsHandler::newBaseStationPacketTransmite, udp,
                        &CUdpServer::newBaseStationPacketTransmiteSlot);
    QObject::disconnect(udp, &CUdpServer::newAbstractGwPacketReceived, pool, &CAllBsHandler::saveToken);
    QObject::disconnect(udp, &CUdpServer::refreshGwParameters, pool, &CAllBsHandler::refreshBsParameters);
    QObject::disconnect(udp, &CUdpServer::newGwStatPacket, pool, &CAllBsHandler::addStatusPacketSlot);
    QObject::disconnect(udp, &CUdpServer::newGwTxAckPacket, pool, &CAllBsHandler::addTxAckPacketSlot);
    QObject::disconnect(udp, &CUdpServer::gwTxRefusedAsLate, pool, &CAllBsHandler::txRefusedAsLateSlot);
    QObject::disconnect(udp, &CUdpServer::gwTxNotWritten, pool, &CAllBsHandler::txNotWrittenSlot);
}

// Wiring step 3: the uplink handler to the gateway pool (7), the UDP server to the uplink handler (8).
void wireUplinkHandler(CUdpServerHandler *uplink, CAllBsHandler *pool, CUdpServer *udp)
{
    QObject::connect(uplink, &CUdpServerHandler::newStatisticPacket, pool, &CAllBsHandler::newStatisticPacketSlot,
                     Qt::QueuedConnection);
    QObject::connect(udp, &CUdpServer::newGwRxpkPacket, uplink, &CUdpServerHandler::processPushData_rxpk,
                     Qt::QueuedConnection);
}

// Wiring step 4: the user registry to the gateway pool and the uplink handler, the uplink
// handler and the console to the user registry (connections 9-16, in this order).
void wireUserRegistry(CAllUserHandler *users, CAllBsHandler *pool, CUdpServerHandler *uplink, CConsole *console)
{
    QObject::connect(users, &CAllUserHandler::gatewayParamsUpdated, pool, &CAllBsHandler::needToRefreshBsTxParam,
                     Qt::AutoConnection);
    QObject::connect(uplink, &CUdpServerHandler::newOnlineDataReceived, users,
                     &CAllUserHandler::transmitOnlineDataSlot, Qt::QueuedConnection);
    QObject::connect(console, &CConsole::newConsoleMsgCmd, users, &CAllUserHandler::newConsoleMsgCmdSlot,
                     Qt::QueuedConnection);
    QObject::connect(users, &CAllUserHandler::needToRemoveGw, pool, &CAllBsHandler::removeGwList,
                     Qt::QueuedConnection);
    QObject::connect(users, &CAllUserHandler::deviceClassChanged, uplink, &CUdpServerHandler::deviceClassUpdatedSlot,
                     Qt::QueuedConnection);
    QObject::connect(users, &CAllUserHandler::deviceDeleted, pool, &CAllBsHandler::deviceDeletedSlot,
                     Qt::QueuedConnection);
    QObject::connect(users, &CAllUserHandler::deviceDeleted, uplink, &CUdpServerHandler::deviceDeletedSlot,
                     Qt::QueuedConnection);
    QObject::connect(users, &CAllUserHandler::newClassCTransDataExist, uplink,
                     &CUdpServerHandler::newDataForTransExistSlot, Qt::QueuedConnection);
}

// Each group only when both of its ends still exist.
void unwireUserRegistry(CAllUserHandler *users)
{
    if (CAllBsHandler *pool = CAllBsHandler::getInstance()) {
        QObject::disconnect(users, &CAllUserHandler::gatewayParamsUpdated, pool,
                            &CAllBsHandler::needToRefreshBsTxParam);
        QObject::disconnect(users, &CAllUserHandler::needToRemoveGw, pool, &CAllBsHandler::removeGwList);
        QObject::disconnect(users, &CAllUserHandler::deviceDeleted, pool, &CAllBsHandler::deviceDeletedSlot);
    }
    if (CUdpServerHandler *uplink = CUdpServerHandler::getInstance()) {
        QObject::disconnect(uplink, &CUdpServerHandler::newOnlineDataReceived, users,
                            &CAllUserHandler::transmitOnlineDataSlot);
        QObject::disconnect(users, &CAllUserHandler::deviceClassChanged, uplink,
                            &CUdpServerHandler::deviceClassUpdatedSlot);
        QObject::disconnect(users, &CAllUserHandler::deviceDeleted, uplink, &CUdpServerHandler::deviceDeletedSlot);
        QObject::disconnect(users, &CAllUserHandler::newClassCTransDataExist, uplink,
                            &CUdpServerHandler::newDataForTransExistSlot);
    }
    if (CConsole *console = CConsole::getInstance()) {
        // In the console's thread, so that no line is still being handed to the registry while it
        // moves out of its thread.
        const auto cut = [console, users]() {
            QObject::disconnect(console, &CConsole::newConsoleMsgCmd, users, &CAllUserHandler::newConsoleMsgCmdSlot);
        };
        if (console->thread() == QThread::currentThread())
            cut();
        else
            QMetaObject::invokeMethod(console, cut, Qt::BlockingQueuedConnection);
    }
}

void unwireUplinkHandler(CUdpServerHandler *uplink)
{
    if (CAllBsHandler *pool = CAllBsHandler::getInstance())
        QObject::disconnect(uplink, &CUdpServerHandler::newStatisticPacket, pool,
                            &CAllBsHandler::newStatisticPacketSlot);
    if (CUdpServer *udp = CUdpServer::getInstance())
        QObject::disconnect(udp, &CUdpServer::newGwRxpkPacket, uplink, &CUdpServerHandler::processPushData_rxpk);
}
}  // namespace

CCoreApplication::CCoreApplication(QObject *parent) : QObject(parent) {}

int CCoreApplication::attach()
{
    const int result = onAttach();
    if (result == 0)
        controllerDebug("int CCoreApplication::attach()", __LINE__,
                        QStringLiteral("Started controller %1").arg(QString::fromLatin1(metaObject()->className())));
    return result;
}

int CCoreApplication::detach()
{
    const QString name = QString::fromLatin1(metaObject()->className());
    controllerDebug("int CCoreApplication::detach()", __LINE__, QStringLiteral("Stopping controller ") + name);
    const int result = onDetach();
    controllerDebug("int CCoreApplication::detach()", __LINE__, QStringLiteral("Stopped controller ") + name);
    return result;
}

int CCoreApplication::exec()
{
    CSignalHandler signals_(this);

    if (attach() != 0) {
        std::fputs("Unable to init application!\n", stdout);
        std::fflush(stdout);
        return -1;
    }

    int code = -1;
    try {
        code = QCoreApplication::exec();
    } catch (...) {
        code = -1;
    }
    if (code == 15 || code == 21)
        code = 0;
    detach();
    return code;
}

CAbstractController::CAbstractController(QObject *parent) : QObject(parent) {}

void CAbstractController::attach()
{
    const QString name = QString::fromLatin1(metaObject()->className());
    controllerDebug("void CAbstractController::attach()", __LINE__, QStringLiteral("Starting controller %1").arg(name));
    onAttach();
    controllerDebug("void CAbstractController::attach()", __LINE__, QStringLiteral("Started controller %1").arg(name));
}

void CAbstractController::detach()
{
    const QString name = QString::fromLatin1(metaObject()->className());
    controllerDebug("void CAbstractController::detach()", __LINE__, QStringLiteral("Stopping controller ") + name);
    onDetach();
    controllerDebug("void CAbstractController::detach()", __LINE__, QStringLiteral("Stopped controller ") + name);
}

int CAppController::uplinkDrainMs = 1000;

CAppController::CAppController(QObject *parent) : CCoreApplication(parent)
{
    registerSharedMetaTypes();
}

int CAppController::onAttach()
{
    CConsole::createInstance(nullptr);

    CLogFile *logFile = CLogFile::createInstance(nullptr);
    startControllerThread(logThread, logFile, "zelo-log-file");
    QObject::connect(logThread, &QThread::started, logFile, &CLogFile::start);
    startAndWaitUntilRunning(logThread);

    // Wiring step 1: console lines that pass the log level go to the log file.
    QObject::connect(CConsole::getInstance(), &CConsole::newLogMsg, logFile, &CLogFile::addNewMessageSlot,
                     Qt::QueuedConnection);

    CConsole::appendConsoleMsgSafely(CONS::SConsoleMsg{APP_NAME_AND_VERSION, 15, CONS::LogLevelAlways});

    CFreqPlanHandler::createInstance(nullptr);

    // What waits for the database and what the server knows of its devices outlive the process.
    CCustomDbHandler::journalFile = QDir::current().filePath(QString::fromLatin1(CWriteJournal::fileName));
    CCustomDbHandler::deviceCopyFile = QDir::current().filePath(QString::fromLatin1(DB::deviceCopyFileName));
    CCustomDbHandler::userCopyFile = QDir::current().filePath(QString::fromLatin1(DB::userCopyFileName));
    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::getInstance()->initialize();

    CSecurityScanerHandler::createInstance(nullptr);
    CAllBsHandler::createInstance(nullptr);

    CUdpServer *udpServer = CUdpServer::createInstance(nullptr);
    startControllerThread(udpThread, udpServer, "zelo-udp");
    QObject::connect(udpThread, &QThread::started, udpServer, &CUdpServer::start);

    wireGatewayPoolAndUdpServer(CAllBsHandler::getInstance(), udpServer);

    CUdpServerHandler *uplinkHandler = CUdpServerHandler::createInstance(nullptr);
    startControllerThread(macThread, uplinkHandler, "zelo-uplink");
    startAndWaitUntilRunning(macThread);

    wireUplinkHandler(uplinkHandler, CAllBsHandler::getInstance(), udpServer);

    // The socket opens last: a server that has its gateways' copy opens it at once, and what it
    // acknowledges must find every receiver wired.
    startAndWaitUntilRunning(udpThread);

    CWebSocketServer *webSocketServer = CWebSocketServer::createInstance(nullptr);
    webSocketServer->threadStartedSlot();

    CAllUserHandler *userRegistry = CAllUserHandler::createInstance(nullptr);
    startControllerThread(userRegistryThread, userRegistry, "zelo-users");
    startAndWaitUntilRunning(userRegistryThread);

    wireUserRegistry(userRegistry, CAllBsHandler::getInstance(), uplinkHandler, CConsole::getInstance());

    return 0;
}

int CAppController::onDetach()
{
    LOG_INFO(QStringLiteral("QCoreApplication::aboutToQuit"));
    // First of all no uplink is acknowledged any more: those acknowledged before reach the handler,
    // whose stop stores them or counts the ones it cannot, and nothing comes after the stop's lines.
    CUdpServer::refuseUplinks();

    LOG_INFO(QStringLiteral("CAllUserHandler - prepare for stopping..."));
    if (CAllUserHandler *users = CAllUserHandler::getInstance())
        unwireUserRegistry(users);
    LOG_INFO(QStringLiteral("CAllUserHandler - deinitInstance started..."));
    CAllUserHandler::deinitInstance();
    SINGLE::stopThread(userRegistryThread);
    LOG_INFO(QStringLiteral("CAllUserHandler - stopped"));

    LOG_INFO(QStringLiteral("CWebSocketServer - prepare for stopping..."));
    CWebSocketServer::deinitInstance();
    LOG_INFO(QStringLiteral("CWebSocketServer - stopped"));

    LOG_INFO(QStringLiteral("CUdpServerHandler - prepare for stopping..."));
    // The uplinks acknowledged before the stop are handled to their rows, which the database's
    // stop then stores or keeps in its journal; a frame that waits for a database that does not
    // answer is not waited for past uplinkDrainMs (the stop's line counts it).
    for (const QDeadlineTimer drain(uplinkDrainMs); CUdpServerHandler::uplinksInFlight() > 0 && !drain.hasExpired();)
        QThread::msleep(10);
    if (CUdpServerHandler *uplink = CUdpServerHandler::getInstance()) {
        QMetaObject::invokeMethod(uplink, []() {}, Qt::BlockingQueuedConnection);
        unwireUplinkHandler(uplink);
    }
    LOG_INFO(QStringLiteral("CUdpServerHandler - deinitInstance started..."));
    CUdpServerHandler::deinitInstance();
    SINGLE::stopThread(macThread);
    LOG_INFO(QStringLiteral("CUdpServerHandler - stopped"));

    LOG_INFO(QStringLiteral("CUdpServer - prepare for stopping..."));
    CUdpServer *udp = CUdpServer::getInstance();
    CAllBsHandler *pool = CAllBsHandler::getInstance();
    if (udp && pool)
        unwireGatewayPoolAndUdpServer(pool, udp);
    CUdpServer::deinitInstance();
    SINGLE::stopThread(udpThread);
    LOG_INFO(QStringLiteral("CUdpServer - stopped"));

    LOG_INFO(QStringLiteral("CAllBsHandler - prepare for stopping..."));
    CAllBsHandler::deinitInstance();
    LOG_INFO(QStringLiteral("CAllBsHandler - stopped"));

    LOG_INFO(QStringLiteral("CSecurityScanerHandler - prepare for stopping..."));
    CSecurityScanerHandler::deinitInstance();
    LOG_INFO(QStringLiteral("CSecurityScanerHandler - stopped"));

    LOG_INFO(QStringLiteral("CCustomDbHandler - prepare for stopping..."));
    CCustomDbHandler::deinitInstance();
    LOG_INFO(QStringLiteral("CCustomDbHandler - stopped"));

    LOG_INFO(QStringLiteral("CFreqPlanHandler - prepare for stopping..."));
    CFreqPlanHandler::deinitInstance();
    LOG_INFO(QStringLiteral("CFreqPlanHandler - stopped"));

    LOG_INFO(QStringLiteral("CLogFile - prepare for stopping..."));
    drainConsoleIntoLogFile();
    CLogFile::deinitInstance();
    SINGLE::stopThread(logThread);
    LOG_INFO(QStringLiteral("CLogFile - stopped"));

    LOG_INFO(QStringLiteral("CConsole - prepare for stopping..."));
    CConsole::deinitInstance();
    // The console is gone: its entry puts its "not created yet" complaint on the debug output in
    // place of this line.
    LOG_INFO(QStringLiteral("CConsole - stopped"));
    return 0;
}
