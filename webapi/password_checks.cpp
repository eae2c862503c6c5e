#include "webapi/password_checks.h"

#include "common/password_digest.h"
#include "webapi/session_credentials.h"

#include <QMetaObject>
#include <QMutex>
#include <QPointer>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace PWCHECK {

namespace {

QThreadPool &pool()
{
    static const bool libraryReady = (PWD::prepare(), true);
    Q_UNUSED(libraryReady);
    static QThreadPool digestPool;
    static const bool configured = [] {
        // A few cores at most: the machine also runs the radio side and the database.
        digestPool.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 2, 4));
        digestPool.setObjectName(QStringLiteral("password digests"));
        // The threads are made once, all of them, and stay: a storm leaves no threads behind it
        // that come and go.
        digestPool.setExpiryTimeout(-1);
        // Each thread holds a task until all are made. No waitForDone() at the end: it would end
        // the pool's threads, and they would come back one by one on demand.
        const int threads = digestPool.maxThreadCount();
        QSemaphore started;
        QSemaphore go;
        QSemaphore finished;
        for (int i = 0; i < threads; ++i) {
            digestPool.start([&started, &go, &finished]() {
                started.release();
                go.acquire();
                finished.release();
            });
        }
        started.acquire(threads);
        go.release(threads);
        finished.acquire(threads);
        return true;
    }();
    Q_UNUSED(configured)
    return digestPool;
}

// The record an unknown login is checked against: a digest of a random text, made again only
// when the iterations of new digests change, so that it costs what a real account's check costs.
QString dummyDigest()
{
    // Guards the dummy and its iterations; taken by the digest threads.
    static QMutex mutex;
    static QString dummy;
    static int iterations = 0;
    const QMutexLocker lock(&mutex);
    if (dummy.isEmpty() || iterations != PWD::pbkdf2Iterations) {
        iterations = PWD::pbkdf2Iterations;
        dummy = PWD::makeDigest(QString::number(QRandomGenerator::system()->generate64(), 36));
    }
    return dummy;
}

template<typename T>
void deliver(const QPointer<QObject> &context, std::function<void(T)> done, T value)
{
    if (!context)
        return;
    QMetaObject::invokeMethod(
        context.data(), [done = std::move(done), value = std::move(value)]() { done(value); }, Qt::QueuedConnection);
}

}  // namespace

int maxThreads()
{
    return pool().maxThreadCount();
}

void verify(const QString &password, const QString &stored, int priority, QObject *context,
            std::function<void(bool)> done)
{
    QPointer<QObject> guard(context);
    pool().start(
        [guard, password, stored, done = std::move(done)]() mutable {
            bool ok = false;
            if (CRED::isPbkdf2Digest(stored)) {
                ok = PWD::verify(password, stored);
            } else {
                // No salted digest to check (unknown login, or an MD5 digest of an older database):
                // spend the same time on the dummy record.
                PWD::verify(password, dummyDigest());
                ok = !stored.isEmpty() && PWD::verify(password, stored);
            }
            deliver<bool>(guard, std::move(done), ok);
        },
        priority);
}

void verifyKnown(bool matches, const QString &password, int priority, QObject *context,
                 std::function<void(bool)> done)
{
    QPointer<QObject> guard(context);
    pool().start(
        [guard, matches, password, done = std::move(done)]() mutable {
            PWD::verify(password, dummyDigest());
            deliver<bool>(guard, std::move(done), matches);
        },
        priority);
}

void makeDigests(const QStringList &passwords, int priority, QObject *context,
                 std::function<void(QStringList)> done)
{
    QPointer<QObject> guard(context);
    if (passwords.isEmpty()) {
        deliver<QStringList>(guard, std::move(done), QStringList());
        return;
    }
    // Each digest is its own task, so several threads share a long list and logins can pass
    // between them.
    struct SBatch
    {
        std::vector<QString> digests;
        std::atomic<qsizetype> left{0};
        std::function<void(QStringList)> done;
    };
    auto batch = std::make_shared<SBatch>();
    batch->digests.resize(size_t(passwords.size()));
    batch->left = passwords.size();
    batch->done = std::move(done);
    for (qsizetype i = 0; i < passwords.size(); ++i) {
        pool().start(
            [guard, batch, i, password = passwords.at(i)]() {
                // Each task writes its own element only; the last one hands the list on.
                batch->digests[size_t(i)] = PWD::makeDigest(password);
                if (batch->left.fetch_sub(1) == 1)
                    deliver<QStringList>(guard, std::move(batch->done),
                                         QStringList(batch->digests.begin(), batch->digests.end()));
            },
            priority);
    }
}

}  // namespace PWCHECK
