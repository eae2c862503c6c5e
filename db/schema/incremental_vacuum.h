// SQLite's auto-vacuum mode, switched by the schema preparation and relied on by the database
// maintenance. Runs in the thread of the connection it is given.
#pragma once

class QSqlDatabase;
class QString;

namespace DB {
// SQLite gives free pages back in bounded steps only with incremental auto-vacuum. A file made
// without it needs one VACUUM to switch, instant while it is empty; best done before the radio
// side runs. False, with the error, when the switch failed.
bool switchToIncrementalVacuum(QSqlDatabase &db, QString *error);
}  // namespace DB
