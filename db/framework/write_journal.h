// The writes that wait for the database, kept in a file of the working directory as well as in
// memory, so that a stop, a crash or a power cut does not take them with the process. Each record
// goes to the file as it comes (one write: a killed process loses none of them) and the file is
// synced at least once a second (a power cut loses at most the last second). Past the memory
// budget the newest writes wait in the file alone ("spilled") and are read back, in their order,
// as memory frees. A start stores what the last run left. Not locked itself: its pool guards it
// with its queue's lock; sync() alone may run beside the others.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <functional>

class CWriteJournal
{
public:
    // The file's name in the working directory.
    static constexpr const char *fileName = "writes.journal";

    // `limitBytes`: the most the file may grow to.
    CWriteJournal(QString path, qint64 limitBytes);
    ~CWriteJournal();
    CWriteJournal(const CWriteJournal &) = delete;
    CWriteJournal &operator=(const CWriteJournal &) = delete;

    // What the last run left, as the start found it.
    struct SFound
    {
        qint64 records = 0;       // writes to store, each once
        qint64 cutBytes = 0;      // a record the end of the process cut, or bytes that are none
        bool stoppedInTime = true;  // the last run wrote its stop: nothing it took is missing
        bool opened = false;
        QString error;
    };
    // Opens (or makes) the file. What it holds is put in its order (by key, each key once) and
    // becomes the spill: read back with takeSpilled. `each` sees every write, in that order.
    SFound open(const std::function<void(quint64 key, QByteArrayView bytes)> &each = {});
    bool isOpen() const { return fd >= 0; }

    enum class EResult { Kept, Full, Failed };
    // A write, with its order among all (`key`, growing) and its bytes; `spilled`: it waits in the
    // file alone. Full: past the limit; Failed: the disk refused it (the file is as it was).
    EResult append(quint64 key, QByteArrayView bytes, bool spilled);
    // The next write that waits in the file alone, in its order; false when none does.
    bool takeSpilled(quint64 &key, QByteArray &bytes);
    qint64 spilledCount() const { return spilled; }
    // The writes the file holds (in memory or spilled) since it was last emptied.
    qint64 recordCount() const { return records; }
    qint64 sizeBytes() const { return size; }
    qint64 limit() const { return limitBytes; }
    const QString &filePath() const { return path; }
    // The reason of the last failure (the system's words).
    const QString &lastError() const { return error; }

    // Pushes what was written to the disk, when something was since the last time; any thread.
    void sync();
    // Nothing waits any more: the file is emptied.
    void reset();
    // The process stops in its own time: the file says so (and is synced).
    void markStopped();

    // The key every later write must exceed: above all the file held at its opening.
    quint64 keyBase() const { return base; }

private:
    bool writeAll(const char *data, qint64 length);
    bool rewriteInOrder(SFound &found, const std::function<void(quint64, QByteArrayView)> &each);

    QString path;
    qint64 limitBytes = 0;
    int fd = -1;
    qint64 size = 0;
    qint64 records = 0;
    qint64 spilled = 0;
    qint64 readAt = 0;  // where the next spilled record is looked for
    quint64 base = 0;
    QString error;
    std::atomic<bool> dirty{false};
};
