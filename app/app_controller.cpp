#include "app/app_controller.h"

#include "app/console.h"
#include "app/freq_plan.h"
#include "app/log_file.h"
#include "app/signal_handler.h"
#include "common/logging.h"
#include "common/shell_vocabulary.h"
#include "common/single_instance.h"
#include "db/framework/db_facade.h"
#include "db/requests/network/server_info.h"
#include "gateway/gateway_pool.h"
#include "gateway/udp_server.h"
#include "lorawan/uplink_handler.h"
#include "webapi/user_registry.h"
#include "webapi/websocket_server.h"

#include <QCoreApplication>
#include <QDebug>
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

void startControllerThread(QThread *&thread, QObject *component)
{
    thread = new QThread();
    component->moveToThread(thread);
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

CAppController::CAppController(QObject *parent) : CCoreApplication(parent)
{
    registerSharedMetaTypes();
}

void CAppController::waitUntilRunning(QThread *thread)
{
    while (!thread->isRunning())
        QThread::msleep(30);
}

int CAppController::onAttach()
{
    CConsole::createInstance(nullptr);

    CLogFile *logFile = CLogFile::createInstance(nullptr);
    startControllerThread(logThread, logFile);
    QObject::connect(logThread, &QThread::started, logFile, &CLogFile::start);
    logThread->start(QThread::InheritPriority);
    waitUntilRunning(logThread);

    // Wiring step 1: console lines that pass the log level go to the log file.
    QObject::connect(CConsole::getInstance(), &CConsole::newLogMsg, logFile, &CLogFile::addNewMessageSlot,
                     Qt::QueuedConnection);

    CConsole::appendConsoleMsgSafely(CONS::SConsoleMsg{APP_NAME_AND_VERSION, 15, 0});

    CFreqPlanHandler::createInstance(nullptr);

    CCustomDbHandler::createInstance(nullptr);
    CCustomDbHandler::getInstance()->initialize();

    CSecurityScanerHandler::createInstance(nullptr);
    CAllBsHandler::createInstance(nullptr);

    CUdpServer *udpServer = CUdpServer::createInstance(nullptr);
    startControllerThread(udpThread, udpServer);
    QObject::connect(udpThread, &QThread::started, udpServer, &CUdpServer::start);
    udpThread->start(QThread::InheritPriority);
    waitUntilRunning(udpThread);

    CUdpServerHandler *uplinkHandler = CUdpServerHandler::createInstance(nullptr);
    startControllerThread(macThread, uplinkHandler);
    macThread->start(QThread::InheritPriority);
    waitUntilRunning(macThread);

    CWebSocketServer *webSocketServer = CWebSocketServer::createInstance(nullptr);
    webSocketServer->threadStartedSlot();

    CAllUserHandler *userRegistry = CAllUserHandler::createInstance(nullptr);
    startControllerThread(userRegistryThread, userRegistry);
    userRegistryThread->start(QThread::InheritPriority);
    waitUntilRunning(userRegistryThread);

    return 0;
}

int CAppController::onDetach()
{
    LOG_INFO(QStringLiteral("QCoreApplication::aboutToQuit"));

    LOG_INFO(QStringLiteral("CAllUserHandler - prepare for stopping..."));
    LOG_INFO(QStringLiteral("CAllUserHandler - deinitInstance started..."));
    CAllUserHandler::deinitInstance();
    SINGLE::stopThread(userRegistryThread);
    LOG_INFO(QStringLiteral("CAllUserHandler - stopped"));

    LOG_INFO(QStringLiteral("CWebSocketServer - prepare for stopping..."));
    CWebSocketServer::deinitInstance();
    LOG_INFO(QStringLiteral("CWebSocketServer - stopped"));

    LOG_INFO(QStringLiteral("CUdpServerHandler - prepare for stopping..."));
    LOG_INFO(QStringLiteral("CUdpServerHandler - deinitInstance started..."));
    CUdpServerHandler::deinitInstance();
    SINGLE::stopThread(macThread);
    LOG_INFO(QStringLiteral("CUdpServerHandler - stopped"));

    LOG_INFO(QStringLiteral("CUdpServer - prepare for stopping..."));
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
    CLogFile::deinitInstance();
    SINGLE::stopThread(logThread);
    LOG_INFO(QStringLiteral("CLogFile - stopped"));

    LOG_INFO(QStringLiteral("CConsole - prepare for stopping..."));
    CConsole::deinitInstance();
    LOG_INFO(QStringLiteral("CConsole - stopped"));
    return 0;
}
