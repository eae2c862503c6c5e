// Shared pieces of the single-instance pattern: texts, the gateway handler start limit,
// and the helpers that start a component in its own thread and stop it there.
#pragma once

#include "app/console.h"
#include "common/console_message.h"

#include <QMetaObject>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <memory>

int threadStartTimeout();
const char *invalidInvokeMethodMessage();
QString notInitedMessage(const char *className);

namespace SINGLE {

// Runs `start` and waits up to `limitMs` for `signal` of `sender`; true when it came in time.
// The permit is released directly in the emitting thread, so a blocked caller wakes at once.
template <typename Sender, typename Signal, typename Start>
bool waitForSignal(const Sender *sender, Signal signal, int limitMs, Start &&start)
{
    auto permit = std::make_shared<QSemaphore>(0);
    const QMetaObject::Connection conn =
        QObject::connect(sender, signal, [permit]() { permit->release(); });
    start();
    const bool inTime = permit->tryAcquire(1, limitMs);
    QObject::disconnect(conn);
    return inTime;
}

// Moves `object` into a new thread whose start runs `startSlot`, starts it and waits up to
// `limitMs` for the object's `readySignal`. The thread is handed back through `thread`.
template <typename T, typename ReadySignal>
bool startInOwnThread(T *object, QThread *&thread, void (T::*startSlot)(), ReadySignal readySignal,
                      int limitMs)
{
    thread = new QThread();
    object->moveToThread(thread);
    QObject::connect(thread, &QThread::started, object, startSlot);
    return waitForSignal(object, readySignal, limitMs,
                         [thread]() { thread->start(QThread::InheritPriority); });
}

// startInOwnThread for a creator that reports a component not ready in time with the ERR line
// "Таймаут ожидания исполнения метода" under its own signature and line; the component is kept.
template <typename T, typename ReadySignal>
bool startInOwnThreadOrReport(T *object, QThread *&thread, void (T::*startSlot)(), ReadySignal readySignal,
                              int limitMs, const char *creator, int line)
{
    const bool inTime = startInOwnThread(object, thread, startSlot, readySignal, limitMs);
    if (!inTime)
        CConsole::appendConsoleMsgSafely(CONS::makeLogMsg(CONS::ELogKind::Err, creator, line,
                                                          QStringLiteral("Таймаут ожидания исполнения метода")));
    return inTime;
}

// Runs the object's threadStoppedSlot in its own thread: directly when the caller already is
// there and `allowDirect` is set, else with a blocking queued call.
bool invokeThreadStopped(QObject *object, bool allowDirect);

// The same for an object whose thread keeps running after it is stopped (a thread the
// controller ends later): once the slot has run, the object moves itself to the caller's
// thread, so that deleting it there cannot race with an event still being handled.
bool invokeThreadStoppedAndPull(QObject *object);

// quit(), unlimited wait(), delete; the pointer becomes null.
void stopThread(QThread *&thread);

}  // namespace SINGLE
