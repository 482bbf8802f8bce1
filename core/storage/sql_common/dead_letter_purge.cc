// Deleting dead letters in sweeps: by age and down to a namespace's row quota, batch by batch
// (purge_batch.h).
#include <algorithm>
#include <utility>

#include "core/sql/statements/dead_letters_history.h"
#include "core/storage/sql_common/purge.h"
#include "core/storage/sql_common/dead_letters.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/purge_batch.h"

namespace korvel::sql_common {
namespace {

// Passes a failed sweep's error through unchanged and turns its signed total into an unsigned
// count, a negative total becoming 0 instead of wrapping to a huge number.
Result<uint64_t> as_count(Result<int64_t> n) {
  if (!n.ok()) return std::move(n).error();
  return static_cast<uint64_t>(std::max<int64_t>(*n, 0));
}

}  // namespace

Result<uint64_t> purge_dead(const sql::SqlPool& pool, int64_t cutoff, const std::optional<std::string>& ns) {
  return as_count(sql_common::purge_in_batches(
      std::nullopt, [&](int64_t limit) { return purge_batch::dead_failed_before(pool, cutoff, ns, limit); }));
}

Result<uint64_t> trim_dead_over(const sql::SqlPool& pool, const std::optional<std::string>& ns, int64_t max_rows) {
  int64_t count = 0;
  {
    // The inner scope gives the counting connection back before the sweep starts, since the
    // batches are handed the pool and not this connection.
    KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
    KORVEL_ASSIGN_OR_RETURN(count,
                            query_count(*conn, sql::select_dead_letter_count_in_namespace(conn->dialect(), ns)));
  }
  // A negative max_rows counts as 0. With 1200 rows and a max_rows of 1000 the excess is 200; at
  // or under the quota nothing is deleted.
  const int64_t excess = count - std::max<int64_t>(max_rows, 0);
  if (excess <= 0) return uint64_t{0};
  return as_count(
      sql_common::purge_in_batches(excess, [&](int64_t size) { return purge_batch::dead_trim(pool, ns, size); }));
}

}  // namespace korvel::sql_common
