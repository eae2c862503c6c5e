// What every request handler of the database worker shares: the call-site macros around the
// worker's frame members (statement steps, dialect lookup). Used only inside members of
// CCustomDbConnectionRoutine, in the worker's thread.
#pragma once

#include "common/logging.h"
#include "db/requests/custom_db_worker.h"

// The failed-statement line names the handler and line that ran the statement.
#define HANDLER_PREPARE(query, statement) prepareStatement((query), (statement), __PRETTY_FUNCTION__, __LINE__)
#define HANDLER_EXEC(query, statement) execStatement((query), (statement), __PRETTY_FUNCTION__, __LINE__)
#define HANDLER_KEPT(statement) keptStatement((statement), __PRETTY_FUNCTION__, __LINE__)
#define HANDLER_EXEC_PREPARED(query, statement) execPrepared((query), (statement), __PRETTY_FUNCTION__, __LINE__)
#define HANDLER_FAILED_SQL(query, statement) failedStatement((query), (statement), __PRETTY_FUNCTION__, __LINE__)
#define HANDLER_DIALECT(type) connectionDialect((type), __PRETTY_FUNCTION__, __LINE__)
#define HANDLER_UNSUPPORTED_DIALECT(type) unsupportedDialect((type), __PRETTY_FUNCTION__, __LINE__)
