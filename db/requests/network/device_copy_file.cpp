/*
 * Saves a byte snapshot to a file and loads it back whole; failure shows only in the return value,
 * and the contents are not examined.
 */
#include "db/requests/network/device_copy_file.h"

#include <QFile>
#include <QSaveFile>

namespace DB {

bool writeDeviceCopy(const QString &path, const QByteArray &snapshot)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A short write skips commit, so the old file stays in place.
    return file.write(snapshot) == snapshot.size() && file.commit();
}

bool readDeviceCopy(const QString &path, QByteArray &snapshot)
{
    snapshot.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = file.readAll();
    // readAll cannot tell an empty file from a failed read.
    if (file.error() != QFileDevice::NoError)
        return false;
    snapshot = std::move(bytes);
    return true;
}

}  // namespace DB
