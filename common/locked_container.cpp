// The layers above use the container only as a header; compiling it here with both container
// kinds keeps it building on its own within common.
#include "common/locked_container.h"

#include <QHash>
#include <QMap>
#include <QString>

template class CLockedContainer<QHash, QString, int>;
template class CLockedContainer<QMap, QString, int>;
