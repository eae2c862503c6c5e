/*
 * Polls until the work is done, has gone quiet for too long or has reached a ceiling, and measures
 * how it moved meanwhile. waitWhileProgressing() asks done() in each round and progress() less
 * often, comparing its text with the last reading; the other two waits supply callbacks that read
 * the server's output. The quiet timer restarts when a changed text is seen, so a stall is
 * measured between readings, not from the moment the work really stopped.
 */
#include "progress_wait.h"

#include "server_process.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

namespace ZTEST {

QString SProgressOutcome::verdict() const
{
    const QString figures = QStringLiteral("after %1 s, %2 moves, longest quiet %3 s, last progress [%4]")
                                .arg(elapsedMs / 1000.0, 0, 'f', 1)
                                .arg(moves)
                                .arg(longestQuietMs / 1000.0, 0, 'f', 1)
                                .arg(lastProgress);
    if (done)
        return QStringLiteral("done ") + figures;
    if (stalled)
        return QStringLiteral("nothing moved for the stall limit, ") + figures;
    return QStringLiteral("still not done at the ceiling or the test failed, ") + figures;
}

SProgressOutcome waitWhileProgressing(const std::function<bool()> &done, const std::function<QString()> &progress,
                                      const SProgressLimits &limits)
{
    SProgressOutcome outcome;
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    QElapsedTimer sinceProbe;
    sinceProbe.start();
    outcome.lastProgress = progress();
    // True when the work moved since the last reading.
    auto moved = [&] {
        const QString now = progress();
        // Restarted after progress() has returned, so a slow query does not eat into the pause
        // before the next one.
        sinceProbe.restart();
        if (now == outcome.lastProgress)
            return false;
        outcome.lastProgress = now;
        ++outcome.moves;
        // The gap that has just ended is recorded before its timer restarts; the one still open at
        // the end is added after the loop.
        outcome.longestQuietMs = qMax(outcome.longestQuietMs, quiet.elapsed());
        quiet.restart();
        return true;
    };
    for (;;) {
        // Asked before the limits, so that work found finished after the ceiling has passed still
        // counts as done.
        if (done()) {
            outcome.done = true;
            break;
        }
        if (QTest::currentTestFailed() || total.elapsed() >= limits.ceilingMs)
            break;
        if (sinceProbe.elapsed() >= limits.probeEveryMs)
            moved();
        // A last reading before giving up: on a busy machine the test itself may have slept long.
        if (quiet.elapsed() >= limits.stallMs && !moved()) {
            // The work may have finished since the check at the top of the loop, so it is asked
            // once more before this counts as a stall.
            outcome.done = done();
            outcome.stalled = !outcome.done;
            break;
        }
        // The event loop runs here, so the end of a server process can be noticed and fail the
        // test.
        QTest::qWait(20);
    }
    outcome.elapsedMs = total.elapsed();
    outcome.longestQuietMs = qMax(outcome.longestQuietMs, quiet.elapsed());
    return outcome;
}

int waitForLineWhileProgressing(CServerProcess &server, const QString &fragment, int from,
                                const std::function<QString()> &progress, const SProgressLimits &limits,
                                SProgressOutcome *outcome)
{
    // Kept across rounds so that each line is searched once: after 120 lines the next round begins
    // at index 120.
    int next = from;
    int found = -1;
    auto done = [&] {
        server.poll();
        const QStringList lines = server.lines();
        for (; next < lines.size(); ++next) {
            if (lines.at(next).contains(fragment)) {
                found = next;
                return true;
            }
        }
        return false;
    };
    const SProgressOutcome result = waitWhileProgressing(done, progress, limits);
    // Stacks are taken for a stall only, not at the ceiling or after a failed test.
    if (!result.done && result.stalled) {
        const QString stacks = server.threadStacks();
        if (!stacks.isEmpty())
            qWarning().noquote() << "the server while nothing moved:\n" << stacks;
    }
    if (outcome)
        *outcome = result;
    return found;
}

bool waitUntilUdpOpenWhileProgressing(CServerProcess &server, const SProgressLimits &limits)
{
    static const QRegularExpression bound(QStringLiteral("UDP socket has opened|Unsuccessfull to bind UdpServer"));
    bool boundSeen = false;
    const SProgressOutcome outcome = waitWhileProgressing(
        [&] {
            const QStringList lines = server.lines();
            boundSeen = boundSeen || !lines.filter(bound).isEmpty();
            // A server that has ended also ends the wait; the check after it turns that into
            // false.
            return (boundSeen && !lines.filter(QStringLiteral("Started controller")).isEmpty()) ||
                   !server.isRunning();
        },
        [&] { return QString::number(server.lineCount()); }, limits);
    if (!outcome.done || !boundSeen || !server.isRunning()) {
        qWarning().noquote() << "the server's start:" << outcome.verdict();
        return false;
    }
    return true;
}

}  // namespace ZTEST
