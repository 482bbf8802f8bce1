/*
 * Limits rates with token buckets kept in the database. `acquire_rate_limit` reads a bucket in a
 * write transaction, lets `refill_and_take` work out the new level from the elapsed time, and
 * stores the result whether or not tokens were granted. The arithmetic touches no database state.
 */
#include "core/storage/sql_common/rate_limits.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/clock/clock.h"
#include "core/sql/statements/workers_control.h"
#include "core/sql/statements/pg_row_locks.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {

// Reads by position, so the select must return exactly these five columns in this order.
Result<sql::RateLimitRow> read_bucket(const sql::Row& r) {
  KORVEL_TRY(r.expect_columns(5));
  sql::RateLimitRow row;
  KORVEL_ASSIGN_OR_RETURN(row.key, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(row.tokens, r.f64(1));
  KORVEL_ASSIGN_OR_RETURN(row.max_tokens, r.f64(2));
  KORVEL_ASSIGN_OR_RETURN(row.refill_rate, r.f64(3));
  KORVEL_ASSIGN_OR_RETURN(row.last_refill, r.i64(4));
  return row;
}

}  // namespace

BucketTake refill_and_take(double tokens, int64_t last_refill, int64_t now, uint32_t count, double max_tokens,
                           double refill_rate) {
  int64_t elapsed = 0;
  // If the subtraction overflows, the gap counts as the longest possible when `now` is later and
  // as none otherwise.
  if (__builtin_sub_overflow(now, last_refill, &elapsed)) elapsed = now > last_refill ? INT64_MAX : 0;
  // A clock that went backwards adds no tokens instead of removing some.
  elapsed = std::max<int64_t>(elapsed, 0);
  // Milliseconds become seconds: 2 tokens, 1500 ms and a rate of 4 give 1.5 * 4 + 2 = 8. With a
  // maximum of 5 and a count of 3, the take succeeds and leaves 2.
  const double refilled = (static_cast<double>(elapsed) / 1000.0) * refill_rate + tokens;
  double capped = refilled;
  // A NaN maximum means no cap, and a NaN level becomes the maximum.
  if (!std::isnan(max_tokens)) capped = std::isnan(refilled) ? max_tokens : std::min(refilled, max_tokens);
  const double wanted = static_cast<double>(count);
  if (capped >= wanted) return BucketTake{true, capped - wanted};
  return BucketTake{false, capped};
}

Result<bool> acquire_rate_limit(const sql::SqlPool& pool, const std::string& key, uint32_t count, double max_tokens,
                                double refill_rate) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<bool> {
    // A key seen for the first time starts with a full bucket and no elapsed time.
    const sql::RateLimitRow full{key, max_tokens, max_tokens, refill_rate, now};
    const bool sqlite = conn->dialect() == sql::Dialect::Sqlite;
    // PostgreSQL: make sure the row exists, then lock it, so that two takers never read one state.
    if (!sqlite) KORVEL_TRY(conn->execute(sql::insert_bucket_if_missing(full)));
    KORVEL_ASSIGN_OR_RETURN(std::optional<sql::RateLimitRow> stored,
                            query_one<sql::RateLimitRow>(*conn,
                                                         sqlite ? sql::select_rate_limits_rows_by_key(key)
                                                                : Result<sql::Statement>(sql::select_bucket_for_update(key)),
                                                         read_bucket));
    sql::RateLimitRow row = stored ? *stored : full;
    const BucketTake take = refill_and_take(row.tokens, row.last_refill, now, count, max_tokens, refill_rate);
    row.tokens = take.tokens;
    row.last_refill = now;
    // Also written on a refusal: the refilled level and the new time must be stored together, or
    // refill time would be lost or counted twice.
    KORVEL_TRY(execute(*conn, sqlite ? sql::replace_into_rate_limits(row) : sql::upsert_rate_limits(row)));
    return take.taken;
  });
}

}  // namespace korvel::sql_common
