// Retention of the archive on Redis: the purge of archived jobs whose own result TTL ran out or
// that an archive window passed, the row cap of one namespace's archive, and the preview of what a
// retention purge would delete. Retention keeps a job's error history.
//
// The purges first advance, by one ZSCAN page of "archived:all" per call, the backfill of the set
// they read when the store was written before it was kept ("archived:expiry", scored by completion
// time + result TTL; "archived:by_ns:<segment>"), resuming from "<set>:cursor" and finished for
// good once "<set>:backfilled" exists. An index entry whose document is gone is removed and not
// counted; a failing command is `CoreError::Redis`, an undecodable document `CoreError::Json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/retention_counts.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// A namespace to keep to (none inside: the jobs without one); none: every namespace.
using NamespaceScope = std::optional<std::optional<std::string>>;

// Deletes the archived jobs whose completed_at + result_ttl_ms lies before `now` and, with
// `older_than`, those completed before it that no unexpired result TTL protects. The number deleted.
Result<int64_t> purge_completed_with_ttl(const redis::Store& b, std::optional<int64_t> older_than, int64_t now,
                                         const NamespaceScope& scope);
// Deletes the namespace's oldest archived jobs beyond `max_rows` (0 or less: all of them), at most
// 200 pages of 500 per call.
Result<int64_t> trim_archived_over(const redis::Store& b, const std::optional<std::string>& ns, int64_t max_rows);

// Counts, without writing, what the purges would delete at `now`; task logs, metrics and job errors
// count 0 when their cutoff is absent.
Result<RetentionCounts> dry_run_retention(const redis::Store& b, const RetentionCutoffs& cutoffs, int64_t now);

}  // namespace korvel::storage::redis_backend
