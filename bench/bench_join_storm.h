// The join storm of the uplink road benchmark: OTAA devices each send one join request through
// simulated gateways (half heard by two), then one confirmed uplink with the keys of the accept.
#pragma once

#include "support/server_process.h"

#include <QSqlDatabase>
#include <QString>

#include <cstdint>

// The server is running with `db` open on its database. Prints the report; false when the
// storm could not be run.
bool runJoinStorm(ZTEST::CServerProcess &server, QSqlDatabase &db, uint16_t port, const QString &backend,
                  int gateways, double joinsPerSecond, int seconds);
