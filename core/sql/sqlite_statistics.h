// Planner statistics of a SQLite database, kept in step with a table's size.
//
// SQLite plans without statistics until something runs ANALYZE: it then guesses that an equality
// on any index selects a handful of rows, and so walks a low-cardinality index (every pending job
// of a status) in place of a handful of primary-key lookups. The statistics live in SQLite's own
// `sqlite_stat1` table, not in the schema.
//
// Thread-safety: as the connection it is given (one thread at a time).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error/core_error.h"
#include "core/sql/planner_statistics.h"
#include "core/sql/sqlite.h"

namespace korvel::sql {

// Runs a sampled ANALYZE of the whole database (at most 50,000 rows read per index, so its cost stays bounded on a large table) when the
// statistics of `table` are out of step with its size (`statistics_out_of_step`). Returns whether it ran. Fails with the storage
// error of any statement (a busy database included; the statistics then stay as they were).
Result<bool> refresh_planner_statistics(SqliteConnection& conn, std::string_view table);

}  // namespace korvel::sql
