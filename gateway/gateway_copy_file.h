// The registered gateways as the server last knew them, kept in a file of the working directory,
// so that a server started while its database cannot be reached acknowledges them at once. Plain
// functions, any thread.
#pragma once

#include "db/requests/network/network_records.h"

#include <QList>
#include <QString>

namespace GW {

// The file's name in the working directory.
inline constexpr const char *gatewayCopyFileName = "gateways.copy";

// Replaces the file with `gateways` (written aside, then renamed: a crash leaves the old one).
bool writeGatewayCopy(const QString &path, const QList<SDbBsParameters> &gateways);
// The gateways the file holds; false (and none) for a file that is missing, cut short or not one.
bool readGatewayCopy(const QString &path, QList<SDbBsParameters> &gateways);

}  // namespace GW
