/*
 * Keeps one facade object and the QThread it is moved to, creating both on the first
 * createInstance and tearing them down in deinitInstance. Creation tests the pointer without a
 * lock, again under outerMutex, and then waits for the thread to start, while teardown takes
 * innerMutex. The slots and initialize do no work yet.
 */
#include "db/framework/db_facade.h"

#include "common/logging.h"
#include "common/single_instance.h"

#include <QMutex>
#include <QThread>

namespace {
QPointer<CCustomDbHandler> instance;
QThread *facadeThread = nullptr;
// Serialises creators while one of them waits for the facade thread.
QMutex outerMutex;
// Serialises the making of the facade against its destruction (main thread).
QMutex innerMutex;
}  // namespace

int CCustomDbHandler::threadStartTimeoutMs = 10000;

// Made without a parent because moveToThread refuses an object that has one; createInstance
// therefore ignores its argument.
CCustomDbHandler::CCustomDbHandler() : QObject(nullptr) {}

CCustomDbHandler *CCustomDbHandler::createInstance(QObject *)
{
    if (instance)
        return instance;
    QMutexLocker outer(&outerMutex);
    if (instance)
        return instance;
    QMutexLocker inner(&innerMutex);
    CCustomDbHandler *facade = new CCustomDbHandler();
    instance = facade;
    facadeThread = new QThread();
    facade->moveToThread(facadeThread);
    QObject::connect(facadeThread, &QThread::started, facade, &CCustomDbHandler::threadStartedSlot);
    QThread *thread = facadeThread;
    // A timeout is only logged: the caller still gets the facade, whose thread may not be running
    // yet.
    if (!SINGLE::waitForSignal(thread, &QThread::started, threadStartTimeoutMs,
                               [thread]() { thread->start(QThread::InheritPriority); }))
        LOG_ERR(QStringLiteral("Таймаут ожидания исполнения метода"));
    return instance;
}

CCustomDbHandler *CCustomDbHandler::getInstance()
{
    return instance;
}

void CCustomDbHandler::deinitInstance()
{
    QMutexLocker inner(&innerMutex);
    if (instance && !SINGLE::invokeThreadStopped(instance, true))
        LOG_ERR(QString::fromLatin1(invalidInvokeMethodMessage()));
    SINGLE::stopThread(facadeThread);
    delete instance.data();
    instance = nullptr;
}

bool CCustomDbHandler::initialize()
{
    return true;
}

void CCustomDbHandler::threadStartedSlot() {}

void CCustomDbHandler::threadStoppedSlot() {}
