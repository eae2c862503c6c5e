// The bytes of one write that waits in memory, as its journal on disk keeps it: its kind, method,
// connection type and arguments. What the write's requester holds (receiver, extra arguments) and
// the pool's own marks do not survive a restart, so they are not kept. Any thread.
#pragma once

#include "db/framework/db_request.h"

#include <QByteArray>
#include <QByteArrayView>

namespace DB {

// Appends the bytes of `request` to `out`; false, with `out` as it was, for an argument of a type
// it does not know.
bool encodeJournalWrite(const DB_UNI::SDbRequstParams &request, QByteArray &out);

// The request those bytes hold (receiver none, extra arguments none, other fields default); false,
// with `request` untouched, for bytes that are cut short, of an unknown version or argument type,
// or that do not end where the request does.
bool decodeJournalWrite(QByteArrayView bytes, DB_UNI::SDbRequstParams &request);

}  // namespace DB
