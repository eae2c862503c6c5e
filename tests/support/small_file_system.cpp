/*
 * Runs a file system out of space by mounting a size-limited tmpfs with the system's mount command
 * and writing until nothing more fits.
 */
#include "support/small_file_system.h"

#include <QDir>
#include <QProcess>
#include <QStorageInfo>

namespace ZTEST {

qint64 fillToLastByte(QFile &file)
{
    // The chunk halves from 1 MiB to 1 byte, so what one size cannot fill a smaller one takes:
    // with 3 bytes free and larger writes refused whole, 2 and then 1 are written.
    qint64 total = 0;
    for (qint64 chunk = 1 << 20; chunk >= 1; chunk /= 2) {
        const QByteArray bytes(int(chunk), 'f');
        for (;;) {
            const qint64 written = file.write(bytes);
            if (written <= 0)
                break;
            total += written;
            if (written < chunk)
                break;
        }
    }
    return total;
}

qint64 freeBytesAt(const QString &path)
{
    QStorageInfo s(path);
    s.refresh();
    return s.bytesAvailable();
}

CSmallFileSystem::~CSmallFileSystem()
{
    // The lazy unmount detaches the folder even while a file in it is open.
    if (mounted)
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), dir});
}

bool CSmallFileSystem::mount(const QString &path, int mebibytes)
{
    dir = path;
    mounted = QProcess::execute(QStringLiteral("mount"),
                                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                 QStringLiteral("size=%1m").arg(mebibytes), QStringLiteral("tmpfs"), dir}) == 0;
    return mounted;
}

qint64 CSmallFileSystem::fill(const QString &name)
{
    QFile f(QDir(dir).filePath(name));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return -1;
    return fillToLastByte(f);
}

qint64 CSmallFileSystem::freeBytes() const
{
    return freeBytesAt(dir);
}

}  // namespace ZTEST
