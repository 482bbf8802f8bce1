// Settings, paused queues, token buckets and circuit-breaker records on Redis.
//
// Keys: "dashboard:settings" (hash of setting name to value), "queues:paused" and
// "queues:paused:<segment>" (sets of queue names), "rate_limit:<key>" (the bucket as JSON:
// key, tokens, max_tokens, refill_rate, last_refill), "cb:<task>" (the breaker's JSON document)
// and "cb:all" (the task names that have one). Refusals are answers (false, absent); only a
// failing connection, command or script is an error (`CoreError::Redis`), and an undecodable
// breaker document is `CoreError::Json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/circuit_breaker.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

Result<std::optional<std::string>> get_setting(const redis::Store& b, const std::string& key);
Status set_setting(const redis::Store& b, const std::string& key, const std::string& value);
Result<std::unordered_map<std::string, std::string>> list_settings(const redis::Store& b);
Result<bool> delete_setting(const redis::Store& b, const std::string& key);
// Writes `value` when the stored value equals `expected` (none: when the setting is unset), in
// one server-side script.
Result<bool> set_setting_if(const redis::Store& b, const std::string& key, const std::optional<std::string>& expected,
                            const std::string& value);

Status pause_queue(const redis::Store& b, const std::string& queue, const std::optional<std::string>& ns);
Status resume_queue(const redis::Store& b, const std::string& queue, const std::optional<std::string>& ns);
Result<std::vector<std::string>> list_paused_queues(const redis::Store& b, const std::optional<std::string>& ns);

// The token bucket of `key`, refilled by the calling process's clock, in one server-side script.
Result<bool> acquire_rate_limit(const redis::Store& b, const std::string& key, uint32_t count, double max_tokens,
                                double refill_rate);

Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const redis::Store& b, const std::string& task_name);
// Skips names whose document is gone.
Result<std::vector<CircuitBreakerState>> list_circuit_breakers(const redis::Store& b);
// A task named "all" is refused with `CoreError::Config` before any write: its key would be the
// index "cb:all".
Status save_circuit_breaker(const redis::Store& b, const CircuitBreakerState& state);

}  // namespace korvel::storage::redis_backend
