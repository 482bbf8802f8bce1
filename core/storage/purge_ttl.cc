// The two-phase retention purges of the storage facade.
#include "core/clock/clock.h"
#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/retention.h"
#include "core/storage/storage.h"
#include "core/storage/sql_common/purge.h"
#include "core/storage/sql_common/purge_batch.h"

namespace korvel::storage {
namespace {

using SqlBatch = Result<int64_t> (*)(const sql::SqlPool&, int64_t, int64_t);

// Phase 1 with `by_window` over the cutoff when there is one, then phase 2 with `by_ttl` over now.
Result<int64_t> two_phase(const sql::SqlPool& pool, std::optional<int64_t> cutoff, SqlBatch by_window,
                          SqlBatch by_ttl) {
  // The time is read once, before phase 1, so every batch of phase 2 uses the same bound. A result
  // that expires while the purge runs waits for the next one.
  const int64_t now = clock::now_ms();
  int64_t total = 0;
  // Without a cutoff there is no retention window, and only entries past their own TTL are
  // deleted.
  if (cutoff) {
    KORVEL_ASSIGN_OR_RETURN(const int64_t phase1, sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) {
                              return by_window(pool, *cutoff, limit);
                            }));
    total += phase1;
  }
  KORVEL_ASSIGN_OR_RETURN(const int64_t phase2, sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) {
                            return by_ttl(pool, now, limit);
                          }));
  // Rows deleted in phase 1 are gone before phase 2 looks, so none is counted twice: 40 and then 5
  // give 45. If phase 2 fails, its error is returned in place of the phase 1 count.
  return total + phase2;
}

}  // namespace

Result<int64_t> purge_dead_with_ttl(const Storage& storage, std::optional<int64_t> cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return two_phase(p, cutoff, sql_common::purge_batch::dead_by_window, sql_common::purge_batch::dead_by_result_ttl);
  }, [&](const RedisBackend& b) -> Result<int64_t> {
    // Redis takes the cutoff and the current time in one call, so two_phase is not used. The
    // explicit return type on the lambda is needed because the macro returns an error while the
    // last line returns an integer.
    KORVEL_ASSIGN_OR_RETURN(const uint64_t n, redis_backend::purge_dead_with_ttl(b, cutoff, clock::now_ms()));
    return static_cast<int64_t>(n);
  });
}

Result<int64_t> purge_completed_with_ttl(const Storage& storage, std::optional<int64_t> cutoff) {
  return dispatch(storage, [&](const sql::SqlPool& p) {
    return two_phase(p, cutoff, sql_common::purge_batch::archived_by_window,
                     sql_common::purge_batch::archived_by_result_ttl);
  }, [&](const RedisBackend& b) { return redis_backend::purge_completed_with_ttl(b, cutoff, clock::now_ms(), std::nullopt); });
}

}  // namespace korvel::storage
