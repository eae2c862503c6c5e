/*
 * Keeps keyed byte records in one append-only file, so that they outlive the process. open() comes
 * first: it checks what an earlier run left, rewrites it in key order and reports each record.
 * After that append() adds at the end, takeSpilled() reads forward from readAt through the records
 * marked as spilled, and reset() cuts the file back to its mark. markStopped() comes last. The
 * methods share the descriptor, the size and the counters without taking a lock; only the dirty
 * flag is atomic.
 */
#include "db/framework/write_journal.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file: this mark, then records. A record: its bytes' length (u32), flags (u8), key (u64),
// CRC-32 of flags, key and bytes (u32), the bytes; little endian.
constexpr char fileMark[4] = {'Z', 'W', 'J', '1'};
constexpr qint64 markSize = 4;
// 17 bytes: length at 0, flags at 4, key at 5, CRC at 13. fillHead, rewriteInOrder and takeSpilled
// use these offsets as plain numbers, so a new layout has to change all three.
constexpr qint64 headSize = 4 + 1 + 8 + 4;
// Marks the records takeSpilled hands out. Those without it are passed over there and matter only
// to the next open().
constexpr quint8 spilledFlag = 0x01;
constexpr quint8 stopFlag = 0x02;
// A record longer than this is no record (a torn length).
constexpr quint32 largestRecord = 64u << 20;

const std::array<quint32, 256> &crcTable()
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            // Eight shifts per entry, one for each bit. For 128 the first seven only move the bit
            // down to 1, and the eighth gives 0xEDB88320.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

quint32 crcUpdate(quint32 crc, const char *data, qint64 length)
{
    const std::array<quint32, 256> &table = crcTable();
    for (qint64 i = 0; i < length; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Runs over two separate pieces as if they were one. The 9 bytes are the flag byte and the 8 of
// the key; the starting value and the final inversion apply once, around both.
quint32 recordCrc(const char *flagsAndKey, const char *bytes, qint64 length)
{
    quint32 crc = crcUpdate(0xFFFFFFFFu, flagsAndKey, 9);
    return crcUpdate(crc, bytes, length) ^ 0xFFFFFFFFu;
}

void fillHead(char *head, quint32 length, quint8 flags, quint64 key, const char *bytes)
{
    qToLittleEndian(length, head);
    head[4] = char(flags);
    qToLittleEndian(key, head + 5);
    // Has to come last: the checksum reads the flags and the key back out of the head.
    qToLittleEndian(recordCrc(head + 4, bytes, length), head + 13);
}

// pread may deliver less than asked, so it goes on until all is there. The end of the file counts
// as a failure; a length of 0 succeeds without touching the buffer.
bool readAll(int fd, qint64 offset, char *into, qint64 length)
{
    while (length > 0) {
        const ssize_t n = ::pread(fd, into, size_t(length), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        offset += n;
        length -= n;
    }
    return true;
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

}  // namespace

CWriteJournal::CWriteJournal(QString path, qint64 limitBytes) : path(std::move(path)), limitBytes(limitBytes) {}

// Only closes. Without markStopped() before it, a file that holds records is taken for an
// interrupted run at the next open().
CWriteJournal::~CWriteJournal()
{
    if (fd >= 0)
        ::close(fd);
}

CWriteJournal::SFound CWriteJournal::open(const std::function<void(quint64, QByteArrayView)> &each)
{
    SFound found;
    fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = systemError(errno);
        found.error = error;
        return found;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        error = systemError(errno);
        found.error = error;
        ::close(fd);
        fd = -1;
        return found;
    }
    if (st.st_size > 0 && !rewriteInOrder(found, each)) {
        found.error = error;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return found;
    }
    // st still holds the size from before any rewriting, so only a new or empty file gets its mark
    // here.
    if (st.st_size == 0) {
        if (!writeAll(fileMark, markSize)) {
            found.error = error;
            ::close(fd);
            fd = -1;
            return found;
        }
        size = markSize;
    }
    readAt = markSize;
    found.opened = true;
    return found;
}

// Reads records up to the first one that is torn or fails its CRC, sorts them by key and writes
// them to a fresh file. Afterwards fd and size belong to that file. Stop records are not carried
// over, so the mark of an earlier stop cannot vouch for this run.
bool CWriteJournal::rewriteInOrder(SFound &found, const std::function<void(quint64, QByteArrayView)> &each)
{
    struct SAt
    {
        quint64 key;
        qint64 offset;  // of the bytes
        quint32 length;
    };
    std::vector<SAt> index;
    struct stat st{};
    ::fstat(fd, &st);
    const qint64 fileSize = st.st_size;
    char mark[markSize];
    qint64 at = markSize;
    bool lastWasStop = false;
    bool any = false;
    if (fileSize >= markSize && readAll(fd, 0, mark, markSize) && std::memcmp(mark, fileMark, markSize) == 0) {
        QByteArray bytes;
        while (at + headSize <= fileSize) {
            char head[headSize];
            if (!readAll(fd, at, head, headSize))
                break;
            const quint32 length = qFromLittleEndian<quint32>(head);
            const quint8 flags = quint8(head[4]);
            const quint64 key = qFromLittleEndian<quint64>(head + 5);
            // Checked before the buffer is resized, so a torn length cannot ask for a huge
            // allocation.
            if (length > largestRecord || at + headSize + length > fileSize)
                break;
            bytes.resize(length);
            if (!readAll(fd, at + headSize, bytes.data(), length))
                break;
            if (qFromLittleEndian<quint32>(head + 13) != recordCrc(head + 4, bytes.constData(), length))
                break;
            any = true;
            lastWasStop = (flags & stopFlag) != 0;
            if (!lastWasStop)
                index.push_back({key, at + headSize, length});
            at += headSize + length;
        }
    } else {
        // Without the mark nothing in the file is read as a record: all of it counts as cut, and
        // an empty journal takes its place.
        at = 0;
    }
    // What follows the last good record: with 100 bytes and one record of 10 bytes, at ends at 4 +
    // 17 + 10 = 31 and 69 are cut.
    found.cutBytes = fileSize - at;
    // The stop record counts only as the very last one. A file with nothing beyond its mark had
    // nothing to lose and passes as well.
    found.stoppedInTime = lastWasStop || (!any && fileSize <= markSize);
    // The stable sort keeps equal keys in file order and unique keeps the first of them, so of a
    // key written twice the earlier record stays.
    std::stable_sort(index.begin(), index.end(), [](const SAt &a, const SAt &b) { return a.key < b.key; });
    index.erase(std::unique(index.begin(), index.end(), [](const SAt &a, const SAt &b) { return a.key == b.key; }),
                index.end());
    // Rewritten aside in their order, each a spilled write, then put in the old one's place: a
    // crash meanwhile leaves the old file, read the same way next time.
    const QString aside = path + QStringLiteral(".new");
    const int out = ::open(QFile::encodeName(aside).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        error = systemError(errno);
        return false;
    }
    const int old = fd;
    // writeAll works on fd and size, so both are switched to the new file while old remains open
    // for reading.
    fd = out;
    size = 0;
    bool ok = writeAll(fileMark, markSize);
    QByteArray record;
    for (const SAt &item : index) {
        if (!ok)
            break;
        record.resize(headSize + item.length);
        if (!readAll(old, item.offset, record.data() + headSize, item.length)) {
            error = systemError(errno ? errno : EIO);
            ok = false;
            break;
        }
        fillHead(record.data(), item.length, spilledFlag, item.key, record.constData() + headSize);
        ok = writeAll(record.constData(), record.size());
        // The view points into a buffer the next round overwrites, so the callback must copy what
        // it wants to keep.
        if (ok && each)
            each(item.key, QByteArrayView(record.constData() + headSize, item.length));
        // Ends above the highest key found: keys 3 and 7 raise it to at least 8.
        base = qMax(base, item.key + 1);
    }
    // The contents must be on disk before the rename, or a power loss could leave the journal's
    // name on a file without its data.
    if (ok && ::fsync(out) != 0) {
        error = systemError(errno);
        ok = false;
    }
    if (ok && ::rename(QFile::encodeName(aside).constData(), QFile::encodeName(path).constData()) != 0) {
        error = systemError(errno);
        ok = false;
    }
    ::close(old);
    if (!ok) {
        ::close(out);
        fd = -1;
        ::unlink(QFile::encodeName(aside).constData());
        return false;
    }
    // The rename is an entry in the folder, so the folder is synced as well to make it last. If it
    // cannot be opened, the journal is used all the same.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    records = qint64(index.size());
    spilled = records;
    found.records = records;
    return true;
}

// Writes at size and moves size only once everything is written, so a failed record is never
// counted and the next one starts at the same offset.
bool CWriteJournal::writeAll(const char *data, qint64 length)
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(length - done), off_t(size + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = systemError(n < 0 ? errno : ENOSPC);
            // Nothing of a record half written stays: the next one begins where this one did.
            if (::ftruncate(fd, off_t(size)) != 0) {
                // The torn record stays; a start reads up to it.
            }
            return false;
        }
        done += n;
    }
    size += length;
    dirty.store(true, std::memory_order_relaxed);
    return true;
}

CWriteJournal::EResult CWriteJournal::append(quint64 key, QByteArrayView bytes, bool spill)
{
    if (fd < 0)
        return EResult::Failed;
    const qint64 length = headSize + bytes.size();
    // The limit covers the mark and the heads too: with a limit of 100 and an empty journal, 79
    // bytes still fit (4 + 17 + 79) and 80 give Full, with nothing written.
    if (size + length > limitBytes)
        return EResult::Full;
    thread_local QByteArray record;
    record.resize(length);
    std::memcpy(record.data() + headSize, bytes.data(), size_t(bytes.size()));
    fillHead(record.data(), quint32(bytes.size()), spill ? spilledFlag : 0, key, record.constData() + headSize);
    if (!writeAll(record.constData(), length))
        return EResult::Failed;
    ++records;
    if (spill)
        ++spilled;
    return EResult::Kept;
}

bool CWriteJournal::takeSpilled(quint64 &key, QByteArray &bytes)
{
    while (spilled > 0 && readAt + headSize <= size) {
        char head[headSize];
        if (!readAll(fd, readAt, head, headSize))
            break;
        const quint32 length = qFromLittleEndian<quint32>(head);
        const quint8 flags = quint8(head[4]);
        const qint64 at = readAt;
        // Moves on before the flags are looked at, so skipped records are not visited again. A
        // first record of 10 bytes takes readAt from 4 to 31.
        readAt += headSize + length;
        if (!(flags & spilledFlag))
            continue;
        bytes.resize(length);
        if (!readAll(fd, at + headSize, bytes.data(), length)) {
            error = systemError(errno ? errno : EIO);
            break;
        }
        key = qFromLittleEndian<quint64>(head + 5);
        --spilled;
        return true;
    }
    // What cannot be read any more is not waited for.
    if (spilled > 0 && readAt + headSize > size)
        spilled = 0;
    return false;
}

void CWriteJournal::sync()
{
    // The flag is cleared before the sync, so a write that arrives meanwhile sets it again and is
    // covered by the next call.
    if (fd >= 0 && dirty.exchange(false, std::memory_order_relaxed))
        ::fdatasync(fd);
}

// Forgets all records, including spilled ones not yet taken, so it belongs where none of them is
// needed any more.
void CWriteJournal::reset()
{
    if (fd < 0 || size == markSize)
        return;
    if (::ftruncate(fd, off_t(markSize)) == 0)
        size = markSize;
    records = 0;
    spilled = 0;
    readAt = markSize;
    // Cutting the file is a change like a write, and the next sync() carries it to disk.
    dirty.store(true, std::memory_order_relaxed);
}

// Must be the last write: any record after it makes the next open() see an interrupted run. It
// ignores the limit, so a full journal can still be marked, and it is not counted in records.
void CWriteJournal::markStopped()
{
    if (fd < 0)
        return;
    char head[headSize];
    fillHead(head, 0, stopFlag, 0, nullptr);
    writeAll(head, headSize);
    sync();
}
