// The PostgreSQL forms of the control-state reads that take row locks, where the shared operations
// (core/storage/sql_common/locks.cc, rate_limits.cc) differ from SQLite. On SQLite the write
// transaction ("BEGIN IMMEDIATE") already keeps other writers out; on PostgreSQL the rows are
// locked instead.
#pragma once

#include <string>

#include "core/error/core_error.h"
#include "core/sql/builder/template.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/workers_control.h"

namespace korvel::sql {

// The lock row (lock_name, owner_id, acquired_at, expires_at) FOR UPDATE SKIP LOCKED: no row when
// it is missing or another transaction holds it.
sql::Statement select_lock_row_skip_locked(std::string lock_name);

// A full bucket for `row.key` unless one exists: INSERT ... ON CONFLICT ("key") DO NOTHING. A
// concurrent first insert of the same key waits for the other to commit, then does nothing.
sql::Statement insert_bucket_if_missing(const sql::RateLimitRow& row);
// The bucket (key, tokens, max_tokens, refill_rate, last_refill) FOR UPDATE.
sql::Statement select_bucket_for_update(std::string key);

}  // namespace korvel::sql
