// Planner statistics of a PostgreSQL table, kept in step with its size.
//
// Without statistics (a table filled since autovacuum last looked at it) PostgreSQL guesses that an
// equality on a column selects half a percent of the rows, so a queue's pending jobs look like a
// single row: a claim then sorts every pending job of the queue, or joins them all, to take the
// first few. A plan made so is kept by every connection that prepared the claim until the table's
// statistics change.
//
// Thread-safety: as the connection it is given (one thread at a time).
#pragma once

#include <string_view>

#include "core/error/core_error.h"
#include "core/sql/planner_statistics.h"
#include "core/sql/postgres.h"

namespace korvel::sql {

// Runs ANALYZE of `table` (SKIP_LOCKED: while another session analyzes or vacuums it, that one's
// statistics are the fresh ones) when its statistics are out of step with its size
// (`statistics_out_of_step`). The size now is counted, up to the count that decides, while the
// statistics are missing or were taken at under `kStatisticsMinRows` rows; past that it is the
// planner's own estimate, the rows per page at the last count times the pages now. Returns whether
// it ran; false too when `table` does not exist. Fails with the SQL layer's error of any statement
// (the statistics then stay as they were).
Result<bool> refresh_planner_statistics(PgConnection& conn, std::string_view table);

}  // namespace korvel::sql
