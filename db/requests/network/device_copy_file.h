// The server's copy of its devices (CDeviceCopies::snapshot) kept in a file of the working
// directory, so that a server started while its database cannot be read answers the devices it
// knew at once. Plain functions, any thread: the bytes are checked when the copy restores them.
#pragma once

#include <QByteArray>
#include <QString>

namespace DB {

// The file's name in the working directory.
inline constexpr const char *deviceCopyFileName = "devices.copy";

// Replaces the file with `snapshot` (written aside, then renamed: a crash leaves the old one).
bool writeDeviceCopy(const QString &path, const QByteArray &snapshot);
// The file's bytes; false for a missing or unreadable file.
bool readDeviceCopy(const QString &path, QByteArray &snapshot);

}  // namespace DB
