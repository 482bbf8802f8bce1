// Writing one durable-step row inside a transaction the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/pending_step.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Inside the caller's open transaction: inserts the `job_steps` row of `step` with a fresh
// time-ordered id, the namespace, result_len = the result's length (0 without one), `wake_at`
// (sleep steps) and created_at = now. Returns the new row's id, or the SQL error unchanged (a
// duplicate step is the caller's to interpret).
Result<std::string> insert_step(sql::Connection& conn, const PendingStep& step, const std::optional<std::string>& ns,
                            std::optional<int64_t> wake_at);

}  // namespace korvel::sql_common
