/*
 * Computes when a failed attempt is due again and takes retry tokens from storage. The shorter
 * next_retry_at overloads supply the random bits and the clock to the full one, which stays
 * deterministic for given inputs.
 */
#include "core/scheduler/retry.h"

#include <algorithm>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/storage/storage.h"

namespace korvel::scheduler::result_handler {
namespace {

constexpr uint32_t kMaxExponent = 30;

uint64_t thread_random_u64() {
  // One generator per thread, seeded once, so drawing jitter needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

}  // namespace

// With a backoff of 1000 ms, attempt 3 gives 8000 ms, unless the maximum delay is lower.
int64_t backoff_bound_ms(const RetryPolicy& policy, int32_t attempt) {
  const uint32_t exponent = std::min(static_cast<uint32_t>(attempt), kMaxExponent);
  const int64_t backoff = saturating_mul(policy.retry_backoff_ms, int64_t{1} << exponent);
  return std::min(policy.max_retry_delay_ms, backoff);
}

int64_t next_retry_at(const RetryPolicy& policy, int32_t attempt, int64_t now_ms, uint64_t random) {
  const auto index = static_cast<uint32_t>(attempt);
  // With delays {100, 500}, attempt 1 waits 500 ms; attempt 2 is past the list and uses backoff
  // with exponent 2. A negative attempt becomes a huge index and also goes there.
  if (policy.retry_delays && index < policy.retry_delays->size()) {
    return saturating_add(now_ms, (*policy.retry_delays)[index]);
  }
  const int64_t bound = backoff_bound_ms(policy, attempt);
  if (bound <= 0) return now_ms;
  // The extra 1 makes the bound itself a possible delay.
  const uint64_t span = static_cast<uint64_t>(bound) + 1;  // bound < 2^63, so no wrap
  return saturating_add(now_ms, static_cast<int64_t>(random % span));
}

int64_t next_retry_at(const RetryPolicy& policy, int32_t attempt, int64_t now_ms) {
  return next_retry_at(policy, attempt, now_ms, thread_random_u64());
}

int64_t next_retry_at(const RetryPolicy& policy, int32_t attempt) {
  return next_retry_at(policy, attempt, clock::now_ms());
}

std::string retry_budget_key(const std::optional<std::string>& ns, std::string_view task_name) {
  return fmt::format("retry::{}::{}", ns.value_or(""), task_name);
}

Result<bool> take_token(const storage::Storage& storage, const std::string& key, const admission::Rate& budget) {
  return storage::acquire_rate_limit(storage, key, 1, budget.count, budget.per_second);
}

}  // namespace korvel::scheduler::result_handler
