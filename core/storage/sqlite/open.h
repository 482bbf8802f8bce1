// Opening an SQLite database as a storage backend.
#pragma once

#include <string>

#include "core/error/core_error.h"
#include "core/sql/sqlite_pool.h"

namespace korvel::sqlite {

// Opens the pool over `db_path` (8 connections, each with the four PRAGMAs, all open before this
// returns, at most 30 s) and applies pending migrations when `auto_migrate` is set (the report is
// dropped). Fails with CoreError::pool ("timed out waiting for connection" and the last failure),
// or with the migration's error, in which case the pool is closed again.
Result<std::shared_ptr<sql::SqlitePool>> open_pool(std::string db_path, bool auto_migrate);

}  // namespace korvel::sqlite
