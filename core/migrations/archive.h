// The move of finished jobs into archived_jobs that follows every migration run.
//
// Every job in status Complete (2), Dead (4) or Cancelled (5) whose completed_at is set and below
// the cutoff is written to archived_jobs and deleted from jobs, in one transaction. A job whose id
// already has an archived row replaces that row, so the newer state survives. Returns the number of
// jobs moved.
#pragma once

#include <cstdint>

#include "core/error/core_error.h"
#include "core/sql/postgres.h"
#include "core/sql/sqlite.h"

namespace korvel::migrations {

Result<uint64_t> archive_finished_jobs_sqlite(sql::SqliteConnection& conn, int64_t cutoff_ms);
Result<uint64_t> archive_finished_jobs_postgres(sql::PgConnection& conn, int64_t cutoff_ms);

}  // namespace korvel::migrations
