// Password digests of the user API off the main thread and off the database workers: a small
// pool of threads of its own, bounded, with priorities so that logins pass before digests made
// for new accounts. Every check costs one salted digest, whether the login exists, what kind of
// digest it has stored, or whether it is root, so answer times do not tell logins apart.
// Callable from any thread; the results come back in the thread of the given context object.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace PWCHECK {

// Priorities in the pool: a login whose connection and login have no recent failure goes first.
enum EPriority { Priority_newDigest = 0, Priority_suspectLogin = 1, Priority_login = 2 };

// Checks `password` against the stored digest `stored` (an empty text: no such login, checked
// against a dummy record). `done(ok)` runs in `context`'s thread, and not at all once the
// context is gone.
void verify(const QString &password, const QString &stored, int priority, QObject *context,
            std::function<void(bool)> done);

// A check whose answer is already known (root's password, compared in constant time): the pool
// spends the same digest on it before `done(matches)` runs.
void verifyKnown(bool matches, const QString &password, int priority, QObject *context,
                 std::function<void(bool)> done);

// Salted digests of `passwords`, in their order; `done` runs in `context`'s thread once all are made.
void makeDigests(const QStringList &passwords, int priority, QObject *context,
                 std::function<void(QStringList)> done);

// Threads of the pool; the most that run digests at once.
int maxThreads();

}  // namespace PWCHECK
