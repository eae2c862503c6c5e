// Shared pieces of the single-instance pattern: texts, the gateway handler start limit, the
// class-wide state of a single instance (CInstance) and the helpers that start a component in
// its own thread and stop it there.
#pragma once

#include "common/console.h"
#include "common/console_message.h"

#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

int threadStartTimeout();
const char *invalidInvokeMethodMessage();
QString notInitedMessage(const char *className);

namespace SINGLE {

// A one-shot permit on std primitives: thread sanitizers see its ordering (QSemaphore's futex
// inside Qt is invisible to them, so a freed slot object looked like a race).
class CPermit
{
public:
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        given = true;
        cond.notify_all();
    }
    // A negative limit waits without one, as QSemaphore::tryAcquire does.
    bool tryAcquire(int limitMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (limitMs < 0) {
            cond.wait(lock, [this] { return given; });
            return true;
        }
        return cond.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return given; });
    }

private:
    std::mutex mutex;  // guards `given`; taken by the waiter and the emitting thread
    std::condition_variable cond;
    bool given = false;
};

// Runs `start` and waits up to `limitMs` for `signal` of `sender`; true when it came in time.
// The permit is released directly in the emitting thread, so a blocked caller wakes at once.
template <typename Sender, typename Signal, typename Start>
bool waitForSignal(const Sender *sender, Signal signal, int limitMs, Start &&start)
{
    auto permit = std::make_shared<CPermit>();
    const QMetaObject::Connection conn =
        QObject::connect(sender, signal, [permit]() { permit->release(); });
    start();
    const bool inTime = permit->tryAcquire(limitMs);
    QObject::disconnect(conn);
    return inTime;
}

// Starts the object's thread (a new one, into which the object moves, when `thread` is null)
// with `startSlot` run at its start, and waits up to `limitMs` for the object's `readySignal`.
template <typename T, typename ReadySignal>
bool startInOwnThread(T *object, QThread *&thread, void (T::*startSlot)(), ReadySignal readySignal,
                      int limitMs)
{
    if (!thread) {
        thread = new QThread();
        object->moveToThread(thread);
    }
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

// The class-wide state of one single-instance class: the instance, its own thread (for a member
// that has one) and the locks of creator and destroyer. Reading the instance takes no lock; a
// caller in another thread that goes on to use it holds a CUse, and the destroyer waits for
// every CUse that may hold the object before it deletes it. CUse never blocks and nests in one
// thread. Uses are counted in two slots chosen by the epoch: the destroyer moves new uses to the
// other slot and drains the old one, so a stream of new callers cannot keep it waiting.
template <typename T>
class CInstance
{
public:
    // The instance while it is alive, else null.
    T *get() const { return object.load(); }
    QThread *&thread() { return ownThread; }

    class CUse
    {
    public:
        explicit CUse(CInstance &owner) : owner(owner)
        {
            for (;;) {
                epoch = owner.epoch.load();
                owner.users[epoch & 1].fetch_add(1);
                if (owner.epoch.load() == epoch)
                    break;
                owner.release(epoch);
            }
            held = owner.object.load();
        }
        ~CUse() { owner.release(epoch); }
        CUse(const CUse &) = delete;
        CUse &operator=(const CUse &) = delete;

        T *get() const { return held; }
        T *operator->() const { return held; }
        explicit operator bool() const { return held != nullptr; }

    private:
        CInstance &owner;
        unsigned epoch = 0;
        T *held = nullptr;
    };

    // Creator of a member without a thread of its own: `make()` returns the new object.
    template <typename Make>
    T *create(Make &&make)
    {
        if (T *alive = get())
            return alive;
        QMutexLocker inner(&innerMutex);
        if (T *alive = get())
            return alive;
        T *made = make();
        object.store(made);
        return made;
    }

    // Creator of a member with a thread of its own: the new object moves into a new thread and
    // is stored, then `start(object, thread())` starts that thread and waits for it; concurrent
    // creators wait meanwhile. It is stored only once it belongs to its thread: a caller that
    // posts to it reads its thread, which moveToThread writes.
    template <typename Make, typename Start>
    T *createInOwnThread(Make &&make, Start &&start)
    {
        if (T *alive = get())
            return alive;
        QMutexLocker outer(&outerMutex);
        if (T *alive = get())
            return alive;
        QMutexLocker inner(&innerMutex);
        T *made = make();
        ownThread = new QThread();
        made->moveToThread(ownThread);
        object.store(made);
        start(made, ownThread);
        return made;
    }

    // The destroyer's scope: while it lasts the creators wait and `get()` is the live object
    // (null when there is none), for the component to be stopped in its own thread. At its
    // end the instance becomes null and the uses still running are waited for, before the own
    // thread is ended (nothing is posted to a thread that is finishing) and the object deleted.
    class CDestroyer
    {
    public:
        explicit CDestroyer(CInstance &owner)
            : owner(owner), outer(&owner.outerMutex), inner(&owner.innerMutex), dying(owner.get())
        {
        }
        ~CDestroyer()
        {
            if (!dying)
                return;
            owner.retire();
            stopThread(owner.ownThread);
            CInstance::destroy(dying);
        }
        CDestroyer(const CDestroyer &) = delete;
        CDestroyer &operator=(const CDestroyer &) = delete;

        T *get() const { return dying; }
        explicit operator bool() const { return dying != nullptr; }

    private:
        CInstance &owner;
        QMutexLocker<QMutex> outer;
        QMutexLocker<QMutex> inner;
        T *dying;
    };

private:
    // Through the holder, so that a component may keep its destructor private.
    static void destroy(T *object) { delete object; }

    void retire()
    {
        object.store(nullptr);
        retiring.store(true);
        const unsigned old = epoch.fetch_add(1);
        std::unique_lock<std::mutex> lock(drainMutex);
        drained.wait(lock, [this, old]() { return users[old & 1].load() == 0; });
        retiring.store(false);
    }

    void release(unsigned usedEpoch)
    {
        if (users[usedEpoch & 1].fetch_sub(1) == 1 && retiring.load()) {
            std::lock_guard<std::mutex> lock(drainMutex);
            drained.notify_all();
        }
    }

    std::atomic<T *> object{nullptr};
    // Callers between reading the instance and the end of their use, per epoch slot; any thread.
    std::atomic<int> users[2] = {0, 0};
    std::atomic<unsigned> epoch{0};
    std::atomic<bool> retiring{false};
    // Pairs with `drained`: the destroyer sleeps on it until `users` is 0; taken by the
    // destroyer and by the last user to leave while it waits.
    std::mutex drainMutex;
    std::condition_variable drained;
    // Serialises creators while one of them waits for the component's thread (creators' threads).
    QMutex outerMutex;
    // Serialises the making of the object against its destruction (creators and destroyer).
    QMutex innerMutex;
    QThread *ownThread = nullptr;
};

}  // namespace SINGLE
