// The SQLite connection pool.
//
// Every connection is opened on the database file and set up by `SqlitePragmaCustomizer` before the
// pool hands it out. By default the pool keeps 8 connections, all opened before `open_sqlite_pool`
// returns, and waits at most 30 seconds for a checkout or for that first fill. WAL checkpoints run
// on a checkpointer of the pool's own (sqlite_checkpoint.h), not on the threads that commit.
// A database in a file also gets one more connection, the pool's writer: every write transaction
// begun on a pooled connection runs on it in turn (see WriterGate in sqlite.h), so its page cache
// outlives each commit; it is never checked out itself.
#pragma once

#include <memory>
#include <string>

#include "core/error/core_error.h"
#include "core/sql/pool.h"
#include "core/sql/sqlite.h"
#include "core/sql/sqlite_checkpoint.h"

namespace korvel::sql {

using SqlitePool = Pool<SqliteConnection>;
using SqlitePooled = Pooled<SqliteConnection>;

// Runs on every new connection, in this order, stopping at the first failure: busy_timeout 5000 ms,
// journal_mode WAL, journal_size_limit 64 MiB, synchronous NORMAL. A failure refuses the
// connection (the pool records its text as its last error).
struct SqlitePragmaCustomizer {
  Status on_acquire(SqliteConnection& conn) const;
};

// 8 connections, all kept open; 30 s connection timeout; 1800 s lifetime; 600 s idle timeout;
// upkeep every 30 s on 3 threads; "SELECT 1" on every checkout.
PoolSettings sqlite_pool_settings();

// Opens the pool over `db_path` (a file name or SQLite URI; "sqlite://" is read as "file:").
//
// The first connection is opened and set up on the calling thread: when that fails the call
// returns at once with a storage error whose text names the path and carries SQLite's own
// failure ("unable to open database file", "file is not a database", ...). A path naming something
// other than a regular file (a directory, a FIFO, a device) is refused before SQLite opens it.
// `statistics_table` is handed to the pool's checkpointer (see `SqliteCheckpointer`).
// Otherwise fails with `CoreError::pool` when the other connections are not all open within the
// timeout.
Result<std::shared_ptr<SqlitePool>> open_sqlite_pool(std::string db_path,
                                                     PoolSettings settings = sqlite_pool_settings(),
                                                     CheckpointSettings checkpoints = {},
                                                     std::string statistics_table = {});

}  // namespace korvel::sql
