// A full disk for the outage tests: a small tmpfs mounted over a folder (root only), and a file
// that takes every free byte of the file system it is on. Used from the test thread only.
#pragma once

#include <QFile>
#include <QString>

namespace ZTEST {

// Writes to an open `file` until its file system has no byte left; the bytes written.
qint64 fillToLastByte(QFile &file);
// The bytes free on the file system of `path`, read afresh.
qint64 freeBytesAt(const QString &path);

// A small tmpfs mounted over a directory for the life of the object.
class CSmallFileSystem
{
public:
    CSmallFileSystem() = default;
    CSmallFileSystem(const CSmallFileSystem &) = delete;
    CSmallFileSystem &operator=(const CSmallFileSystem &) = delete;
    ~CSmallFileSystem();

    bool mount(const QString &path, int mebibytes);
    // Writes `name` until the file system has no byte left; its size.
    qint64 fill(const QString &name);
    qint64 freeBytes() const;

private:
    QString dir;
    bool mounted = false;
};

}  // namespace ZTEST
