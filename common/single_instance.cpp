/*
 * Stops a component inside the thread it lives in and then ends that thread. The stop slot is
 * called by name, so renaming it compiles but makes the call return false. The blocking calls need
 * a running event loop in the object's thread.
 */
#include "common/single_instance.h"

int threadStartTimeout()
{
    return 10000;
}

const char *invalidInvokeMethodMessage()
{
    return "Invalid invoke method!";
}

QString notInitedMessage(const char *className)
{
    static const QString suffix =
        QStringLiteral(" handler is not inited! Internal error - send this message to Zelo Corvant!");
    return QString::fromUtf8(className) + suffix;
}

namespace SINGLE {

bool invokeThreadStopped(QObject *object, bool allowDirect)
{
    // A blocking queued call into the caller's own thread would deadlock, hence the direct call.
    if (allowDirect && object->thread() == QThread::currentThread())
        return QMetaObject::invokeMethod(object, "threadStoppedSlot", Qt::DirectConnection);
    return QMetaObject::invokeMethod(object, "threadStoppedSlot", Qt::BlockingQueuedConnection);
}

bool invokeThreadStoppedAndPull(QObject *object)
{
    QThread *caller = QThread::currentThread();
    if (object->thread() == caller)
        return QMetaObject::invokeMethod(object, "threadStoppedSlot", Qt::DirectConnection);
    bool invoked = false;
    // Capturing a local by reference works because the caller blocks until the lambda has ended.
    const bool queued = QMetaObject::invokeMethod(
        object,
        [object, caller, &invoked]() {
            invoked = QMetaObject::invokeMethod(object, "threadStoppedSlot", Qt::DirectConnection);
            // Qt lets an object be moved only from its current thread, so this runs there, after
            // the slot.
            object->moveToThread(caller);
        },
        Qt::BlockingQueuedConnection);
    return queued && invoked;
}

void stopThread(QThread *&thread)
{
    if (!thread)
        return;
    thread->quit();
    // A QThread must have finished before it is deleted.
    thread->wait();
    delete thread;
    thread = nullptr;
}

}  // namespace SINGLE
