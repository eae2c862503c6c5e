/*
 * Queues logins per connection and hands each to the starter once its delay and the load limits
 * allow. submit() appends an attempt and posts pump(); pump() starts what is due and sets the
 * timer for what is not; the callback given to the starter leads to finished(), which frees the
 * counts, records the outcome and posts pump() again. These steps share the maps of connections,
 * failures and running checks without a lock, so all of them, the callback included, must run in
 * one thread. Times are milliseconds since construction.
 */
#include "webapi/login_gate.h"

#include "common/logging.h"
#include "common/settings_table.h"
#include "webapi/password_checks.h"
#include "webapi/websocket_connection.h"

#include <QMetaObject>

#include <algorithm>
#include <memory>

int CLoginGate::failureDelayMaxMs = SETTINGS::HOST_LOGIN_DELAY_MAX_MS.number;
int CLoginGate::maxWaitingPerConnection = 256;
qsizetype CLoginGate::maxWaitingBytesPerConnection = 64 * 1024;
// Clean and suspect checks are counted apart, so this limit applies to each kind by itself;
// suspect ones drop to one while delays are on.
int CLoginGate::maxChecksPerAddress = 2;

namespace {

// The first delay after one failure; each further failure doubles it up to the cap.
constexpr qint64 firstDelayMs = 125;
// Failures older than this are forgotten.
constexpr qint64 forgetAfterMs = 15 * 60 * 1000;
// Failure records kept before the forgotten and elapsed ones are pruned.
constexpr qsizetype pruneAbove = 4096;

QString addressOf(CWebSocket *socket)
{
    // "address:port"; an IPv6 address holds colons of its own.
    const QString peer = socket->getPeerInfo();
    const qsizetype colon = peer.lastIndexOf(QLatin1Char(':'));
    return colon > 0 ? peer.left(colon) : peer;
}

}  // namespace

CLoginGate::CLoginGate(Starter starterFn, QObject *parent) : QObject(parent), starter(std::move(starterFn))
{
    clock.start();
    timer.setSingleShot(true);
    // The default coarse timer may fire a few percent off, which would blur the short delays.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &CLoginGate::pump);
}

qint64 CLoginGate::delayOf(const SFailures &f, int capMs) const
{
    if (f.count <= 0 || capMs <= 0)
        return 0;
    // Failures 1, 2, 3 and 4 give 125, 250, 500 and 1000 ms before the cap. Limiting the shift to
    // 20 keeps the product far inside 64 bits however high the count grows.
    const qint64 grown = firstDelayMs << std::min(f.count - 1, 20);
    return std::min<qint64>(grown, capMs);
}

qint64 CLoginGate::waitFor(const SFailures &f, int capMs) const
{
    const qint64 t = now();
    if (f.count <= 0 || t - f.lastMs > forgetAfterMs)
        return 0;
    // The delay runs from the last failure: with three failures, the last 200 ms ago, and a cap
    // above 500, 300 ms remain.
    return std::max<qint64>(0, f.lastMs + delayOf(f, capMs) - t);
}

void CLoginGate::recordFailure(QHash<QString, SFailures> &map, const QString &key)
{
    // An elapsed slot means the same as no entry, since pump() reads a missing one as 0, so
    // dropping it changes nothing.
    if (addressNextSlotMs.size() > pruneAbove) {
        const qint64 t = now();
        for (auto it = addressNextSlotMs.begin(); it != addressNextSlotMs.end();)
            it = it.value() <= t ? addressNextSlotMs.erase(it) : std::next(it);
    }
    const qint64 t = now();
    SFailures &f = map[key];
    // Three failures followed by one 20 minutes later count as 1 again, not 4.
    if (t - f.lastMs > forgetAfterMs)
        f.count = 0;
    ++f.count;
    f.lastMs = t;
    if (map.size() <= pruneAbove)
        return;
    // Random unknown logins must not grow the record without bound: drop those that no longer delay.
    for (auto it = map.begin(); it != map.end();) {
        // The full cap is used for both maps, so an address record, whose own delay is capped
        // lower, is not dropped while it still delays.
        if (it.key() != key && waitFor(it.value(), failureDelayMaxMs) == 0)
            it = map.erase(it);
        else
            ++it;
    }
}

bool CLoginGate::isClean(const SConnection &conn) const
{
    // Failures of the peer address are not looked at here: they lengthen the wait in makeCurrent()
    // but do not make a login suspect.
    if (conn.failures.count > 0 && now() - conn.failures.lastMs <= forgetAfterMs)
        return false;
    // A client logs in once and waits for the answer: logins queued behind this one are a flood.
    if (conn.waiting.size() > 1)
        return false;
    if (conn.waiting.isEmpty())
        return true;
    const auto it = loginFailures.constFind(conn.waiting.first().user.login);
    return it == loginFailures.constEnd() || now() - it->lastMs > forgetAfterMs;
}

bool CLoginGate::submit(const SDbUserParam &user, const QString &uuid, CWebSocket *socket)
{
    if (!socket)
        return false;
    auto it = connections.find(socket);
    // A record whose socket has been destroyed may sit under a pointer value that a new socket now
    // has; it is replaced, so the old failures and queue are not inherited.
    if (it == connections.end() || it->socket.isNull()) {
        SConnection conn;
        conn.socket = socket;
        conn.address = addressOf(socket);
        it = connections.insert(socket, conn);
    }
    SConnection &conn = *it;
    const qsizetype bytes = (user.login.size() + user.password.size() + uuid.size()) * qsizetype(sizeof(QChar));
    // Tested before appending, so a single login above the byte limit is refused even on an empty
    // queue.
    if (conn.waiting.size() >= maxWaitingPerConnection || conn.waitingBytes + bytes > maxWaitingBytesPerConnection) {
        LOG_WARN(QStringLiteral("Too many logins waiting on connection [%1]: closed").arg(socket->getPeerInfo()));
        conn.waiting.clear();
        conn.waitingBytes = 0;
        QMetaObject::invokeMethod(socket, "closeConnectionSlot", Qt::QueuedConnection);
        return false;
    }
    conn.waiting.append(SAttempt{user, uuid, bytes});
    conn.waitingBytes += bytes;
    // Only the head of the queue holds an order and a start time; later logins get theirs in
    // finished(), when they become the head.
    if (!conn.running && conn.waiting.size() == 1)
        makeCurrent(conn);
    schedulePump();
    return true;
}

void CLoginGate::forget(CWebSocket *socket)
{
    // A check in flight still ends through its own `done`, which finds no connection then.
    connections.remove(socket);
}

void CLoginGate::makeCurrent(SConnection &conn)
{
    // Needs a non-empty queue. The order is taken on becoming the head, not on submission, so a
    // connection with many queued logins lines up again behind the others after each one.
    conn.order = nextOrder++;
    const int addressCap = failureDelayMaxMs / 8;
    qint64 wait = waitFor(conn.failures, failureDelayMaxMs);
    // The longest of the three waits counts, not their sum: 500, 250 and 125 ms give 500.
    wait = std::max(wait, waitFor(loginFailures.value(conn.waiting.first().user.login), failureDelayMaxMs));
    wait = std::max(wait, waitFor(addressFailures.value(conn.address), addressCap));
    // Fixed now: later failures of others must not push a waiting login back again and again.
    conn.notBeforeMs = now() + wait;
}

void CLoginGate::schedulePump()
{
    if (pumpPosted)
        return;
    pumpPosted = true;
    QMetaObject::invokeMethod(this, &CLoginGate::pump, Qt::QueuedConnection);
}

void CLoginGate::pump()
{
    // Cleared before the work, so a request made while this pass runs posts another pass instead
    // of being lost.
    pumpPosted = false;
    const qint64 t = now();
    qint64 nextWake = -1;
    // Connections whose next login may start, by peer address.
    QHash<QString, QList<CWebSocket *>> ready;
    for (auto it = connections.begin(); it != connections.end();) {
        SConnection &conn = it.value();
        if (conn.socket.isNull()) {
            it = connections.erase(it);
            continue;
        }
        if (!conn.running && !conn.waiting.isEmpty()) {
            if (conn.notBeforeMs <= t)
                ready[conn.address].append(it.key());
            else if (nextWake < 0 || conn.notBeforeMs < nextWake)
                nextWake = conn.notBeforeMs;
        }
        ++it;
    }
    for (auto group = ready.begin(); group != ready.end(); ++group) {
        QList<CWebSocket *> &keys = group.value();
        // Logins without recent failures first, then in arrival order.
        std::sort(keys.begin(), keys.end(), [this](CWebSocket *a, CWebSocket *b) {
            const SConnection &ca = connections[a];
            const SConnection &cb = connections[b];
            const bool cleanA = isClean(ca);
            const bool cleanB = isClean(cb);
            return cleanA != cleanB ? cleanA : ca.order < cb.order;
        });
        for (CWebSocket *key : std::as_const(keys)) {
            auto it = connections.find(key);
            // Checked again because the starter called for an earlier key may have changed the
            // connections; the load below is read anew for the same reason.
            if (it == connections.end() || it->running || it->waiting.isEmpty() || it->socket.isNull())
                continue;
            SConnection &conn = *it;
            const bool clean = isClean(conn);
            const SLoad load = running.value(conn.address);
            if (clean && load.clean >= maxChecksPerAddress)
                continue;
            if (!clean) {
                // Suspect logins never take every digest thread: one stays free for the others.
                // While failures delay, they leave an address one at a time, however many
                // connections they come on, and the address's delay runs from the end of the
                // previous check: a slow digest cannot let a storm take a whole core.
                const int perAddress = failureDelayMaxMs > 0 ? 1 : maxChecksPerAddress;
                // With four digest threads at most three run suspect logins; max() still lets one
                // through if there is a single thread. No wake time is needed here, since
                // finished() posts a pump when a check ends.
                if (load.suspect >= perAddress || suspectRunning >= std::max(1, PWCHECK::maxThreads() - 1))
                    continue;
                const qint64 slot = addressNextSlotMs.value(conn.address, 0);
                if (slot > t) {
                    if (nextWake < 0 || slot < nextWake)
                        nextWake = slot;
                    continue;
                }
            }
            const SAttempt attempt = conn.waiting.takeFirst();
            conn.waitingBytes -= attempt.bytes;
            // The attempt is taken off and the counts are raised before the starter is called, so
            // a callback that comes at once finds the state it has to undo.
            conn.running = true;
            if (clean) {
                ++running[conn.address].clean;
            } else {
                ++running[conn.address].suspect;
                ++suspectRunning;
            }
            QPointer<CLoginGate> self(this);
            const QPointer<CWebSocket> socket = conn.socket;
            const QString address = conn.address;
            const QString login = attempt.user.login;
            // Copies of the callback share this flag, so a second call cannot lower the counts
            // twice.
            auto once = std::make_shared<bool>(false);
            starter(attempt.user, attempt.uuid, key,
                    clean ? PWCHECK::Priority_login : PWCHECK::Priority_suspectLogin,
                    [self, key, socket, address, login, clean, once](EOutcome outcome) {
                        if (*once)
                            return;
                        *once = true;
                        // With the socket gone, a null pointer is passed: the counts are still
                        // freed and the outcome recorded, but no connection is touched.
                        if (self)
                            self->finished(socket ? key : nullptr, address, login, clean, outcome);
                    });
        }
    }
    // Logins held back by the load limits set no wake time, so the timer may stop while some still
    // wait.
    if (nextWake >= 0)
        timer.start(int(std::max<qint64>(0, nextWake - t)));
    else
        timer.stop();
}

void CLoginGate::finished(CWebSocket *socket, const QString &address, const QString &login, bool clean,
                          EOutcome outcome)
{
    auto slot = running.find(address);
    if (slot != running.end()) {
        // Uses the kind fixed at the start, because the login's standing may have changed since
        // and the wrong counter would be lowered.
        if (clean) {
            --slot->clean;
        } else {
            --slot->suspect;
            --suspectRunning;
        }
        if (slot->clean <= 0 && slot->suspect <= 0)
            running.erase(slot);
    }
    if (outcome == Outcome_refused) {
        recordFailure(loginFailures, login);
        recordFailure(addressFailures, address);
    } else if (outcome == Outcome_accepted) {
        // Success clears the record of this login; that of the address stays.
        loginFailures.remove(login);
    }
    // Applies after any outcome of a suspect check, accepted ones included, as long as the address
    // has failures on record.
    if (!clean) {
        const qint64 spacing = delayOf(addressFailures.value(address), failureDelayMaxMs / 8);
        if (spacing > 0)
            addressNextSlotMs.insert(address, now() + spacing);
    }
    auto it = socket ? connections.find(socket) : connections.end();
    if (it != connections.end() && it->running) {
        SConnection &conn = *it;
        conn.running = false;
        if (outcome == Outcome_refused) {
            if (now() - conn.failures.lastMs > forgetAfterMs)
                conn.failures.count = 0;
            ++conn.failures.count;
            conn.failures.lastMs = now();
        } else if (outcome == Outcome_accepted) {
            conn.failures = SFailures();
        }
        // Comes after the failures are updated, so the next login's delay already includes this
        // outcome.
        if (!conn.waiting.isEmpty())
            makeCurrent(conn);
    }
    schedulePump();
}
