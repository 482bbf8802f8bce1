// When a failed job runs again, and whether its task may retry at all right now.
//
// The schedule: an explicit list of delays (one per attempt, not capped, not cycled), else
// exponential backoff from retry_backoff_ms, capped at max_retry_delay_ms, with full jitter (a
// uniform whole number of milliseconds between 0 and the bound). Every sum saturates.
//
// The budget: an optional token bucket per namespace and task, shared by every worker of the
// namespace through storage ("retry::" + namespace or "" + "::" + task).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"
#include "core/admission/admission.h"
#include "core/scheduler/state.h"

namespace korvel::storage {
struct Storage;
}  // namespace korvel::storage

namespace korvel::scheduler::result_handler {

// The jitter bound of a backoff retry: min(max_retry_delay_ms, retry_backoff_ms x 2^min(attempt,
// 30)), the product saturating. The attempt is taken as unsigned, so a negative one counts as
// past 30. A bound of 0 or less means "at once".
int64_t backoff_bound_ms(const RetryPolicy& policy, int32_t attempt);

// The due time of the attempt after failed attempt `attempt` (0 after the first failure), given
// the wall clock `now_ms` and 64 uniformly random bits. Pure.
int64_t next_retry_at(const RetryPolicy& policy, int32_t attempt, int64_t now_ms, uint64_t random);
// The same with the calling thread's generator, and with the wall clock too.
int64_t next_retry_at(const RetryPolicy& policy, int32_t attempt, int64_t now_ms);
int64_t next_retry_at(const RetryPolicy& policy, int32_t attempt);

// "retry::{namespace or empty}::{task}".
std::string retry_budget_key(const std::optional<std::string>& ns, std::string_view task_name);

// Takes one token from the bucket `key` whose capacity is the budget's count and which refills at
// its rate per second; true when taken, false when the bucket is empty. Storage errors are
// returned unchanged.
Result<bool> take_token(const storage::Storage& storage, const std::string& key, const admission::Rate& budget);

}  // namespace korvel::scheduler::result_handler
