/*
 * Repeats a caller's delete batch until a batch comes back short, the row budget is used up or the
 * batch cap is reached, adding up the deleted rows.
 */
#include "core/storage/sql_common/purge.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log/log.h"

namespace korvel::sql_common {

std::string cap_warning_text(int64_t batches, int64_t rows) {
  return fmt::format("purge sweep stopped at the {}-batch cap after {} rows; the backlog resumes next tick", batches,
                     rows);
}

void log_cap_warning(int64_t batches, int64_t rows) {
  KORVEL_LOG_WARN("korvel_core::storage::sql_common::purge", "{}", cap_warning_text(batches, rows));
}

Result<int64_t> purge_in_batches(std::optional<int64_t> budget, const BatchFn& batch, const CapReporter& on_cap) {
  int64_t total = 0;
  std::optional<int64_t> remaining;
  // A negative budget becomes 0, which returns before `batch` is called.
  if (budget) remaining = std::max<int64_t>(*budget, 0);
  for (int64_t n = 0; n < kMaxBatches; ++n) {
    if (remaining && *remaining == 0) return total;
    // A budget of 1200 gives limits of 500, 500 and 200; the third batch is below 500 and ends the
    // loop.
    const int64_t limit = remaining ? std::min(*remaining, kBatchRows) : kBatchRows;
    KORVEL_ASSIGN_OR_RETURN(const int64_t deleted, batch(limit));
    total += deleted;
    if (deleted < kBatchRows) return total;
    if (remaining) *remaining = std::max<int64_t>(*remaining - deleted, 0);
  }
  if (on_cap) on_cap(kMaxBatches, total);
  return total;
}

}  // namespace korvel::sql_common
