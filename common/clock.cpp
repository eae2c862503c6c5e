#include "common/clock.h"

#include <QDateTime>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>

namespace CLK {

namespace {

int64_t systemWallMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

int64_t systemMonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<int64_t (*)()> wallSource{&systemWallMs};
std::atomic<int64_t (*)()> monotonicSource{&systemMonotonicMs};

QString &offsetFilePath()
{
    static QString path;
    return path;
}

int64_t offsetWallMs()
{
    QFile file(offsetFilePath());
    int64_t offset = 0;
    if (file.open(QIODevice::ReadOnly))
        offset = file.readAll().trimmed().toLongLong();
    return systemWallMs() + offset;
}

}  // namespace

int64_t wallMs()
{
    return wallSource.load(std::memory_order_relaxed)();
}

int64_t monotonicMs()
{
    return monotonicSource.load(std::memory_order_relaxed)();
}

SClockSource systemSource()
{
    return {&systemWallMs, &systemMonotonicMs};
}

void setSource(const SClockSource &source)
{
    wallSource.store(source.wallMs ? source.wallMs : &systemWallMs);
    monotonicSource.store(source.monotonicMs ? source.monotonicMs : &systemMonotonicMs);
}

void installTestSourceFromEnvironment()
{
    const QString path = qEnvironmentVariable("ZELO_TEST_WALL_OFFSET_FILE");
    if (path.isEmpty())
        return;
    offsetFilePath() = path;
    setSource({&offsetWallMs, &systemMonotonicMs});
}

}  // namespace CLK
