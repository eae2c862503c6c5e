// Waits on work whose length follows the disk (a purge, a table rebuild, a take-over of server.db):
// a busy machine makes the work slower, not wrong, so the wait goes on as long as the work shows
// progress and gives up only when nothing moved for a stall limit, or after a generous ceiling.
// Used from the test thread only.
#pragma once

#include <QString>

#include <functional>

namespace ZTEST {

class CServerProcess;

struct SProgressLimits
{
    int stallMs = 120000;      // nothing moved for this long: the work is stuck
    int ceilingMs = 900000;    // the whole wait, however steadily it moves
    int probeEveryMs = 1000;   // how often the progress is read (it may cost a query)
};

struct SProgressOutcome
{
    bool done = false;
    qint64 elapsedMs = 0;
    qint64 longestQuietMs = 0;  // the longest time without progress
    int moves = 0;              // how often the progress changed
    QString lastProgress;
    bool stalled = false;       // gave up: nothing moved for the stall limit
    // One line for a failure message or the test's output.
    QString verdict() const;
};

// Waits until `done()` holds. `progress()` describes how far the work is (rows left, lines
// written, a server's own progress figure); any change of it counts as progress. Stops early
// when the running test has failed (a server that ended on its own fails it at once).
SProgressOutcome waitWhileProgressing(const std::function<bool()> &done, const std::function<QString()> &progress,
                                      const SProgressLimits &limits = {});

// The index of the first output line of `server` from `from` on that contains `fragment`,
// waited for while `progress` moves; -1 when it gave up (`outcome` says why).
int waitForLineWhileProgressing(CServerProcess &server, const QString &fragment, int from,
                                const std::function<QString()> &progress, const SProgressLimits &limits,
                                SProgressOutcome *outcome = nullptr);

// CServerProcess::waitUntilUdpOpen() for a start whose length follows the disk (a first start
// prepares its database's schema): waited for while the server writes its lines.
bool waitUntilUdpOpenWhileProgressing(CServerProcess &server, const SProgressLimits &limits = {60000, 300000, 500});

}  // namespace ZTEST
