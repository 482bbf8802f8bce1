/*
 * Turns task options and queue JSON into scheduler settings, refusing unusable values with a
 * config error that names the setting and its owner. Task options go through a number check first,
 * then unit conversion, rate parsing and defaults; queue entries are parsed and entered in the
 * scheduler one at a time. Conversions saturate instead of overflowing, and both paths share the
 * same rate parser, so their messages agree.
 */
#include "core/worker/settings.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text/quote.h"

namespace korvel::worker {

namespace {

// Starts with a colon because it is appended directly after the owner's name.
constexpr std::string_view kRateHint = ": expected a count of at least 1 over a unit, as in \"100/m\"";

// Milliseconds of whole seconds, saturating at the signed 64-bit bounds.
int64_t whole_seconds_to_ms(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Comparing against the bound divided by 1000 avoids the overflow itself: 9223372036854775
  // seconds still multiplies exactly, while 9223372036854776 becomes the maximum.
  if (seconds > kMax / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  return seconds * 1000;
}

// Clamps where a plain cast could change the value: 3000000000 becomes 2147483647.
int32_t saturate_i32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Renders a value of any JSON type for an error message, so a rate_limit of 5 is reported as 5.
std::string compact_json(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// A positive integer member of at most INT64_MAX; none for anything else.
std::optional<int64_t> positive_integer(const rapidjson::Value& queue, const char* name) {
  auto it = queue.FindMember(name);
  // A number written as 5.0 is a double to the parser and counts as absent, as does one above the
  // signed 64-bit range.
  if (it == queue.MemberEnd() || !it->value.IsInt64()) return std::nullopt;
  int64_t v = it->value.GetInt64();
  return v >= 1 ? std::optional<int64_t>(v) : std::nullopt;
}

// Builds one queue's entry and hands the parsed rate back through `rate`, which stays untouched
// when the rate is absent or null. Only a bad rate_limit is an error; other members of the wrong
// type are skipped, and a value that is not an object gives a default entry.
Result<scheduler::QueueConfigEntry> queue_entry(const std::string& name, const rapidjson::Value& value,
                                                std::optional<scheduler::Rate>* rate) {
  scheduler::QueueConfigEntry entry;
  if (!value.IsObject()) return entry;
  if (auto it = value.FindMember("rate_limit"); it != value.MemberEnd() && !it->value.IsNull()) {
    if (!it->value.IsString()) {
      return CoreError::config(fmt::format("invalid rate_limit {} for queue {}: expected a rate string like \"100/m\"",
                                           compact_json(it->value), name));
    }
    std::string text(it->value.GetString(), it->value.GetStringLength());
    auto parsed = parse_optional_rate(text, "rate_limit", "queue", name);
    if (!parsed.ok()) return parsed.error();
    *rate = *parsed;
  }
  if (auto it = value.FindMember("max_concurrent"); it != value.MemberEnd()) {
    if (it->value.IsInt64()) {
      // Zero and negative counts pass through here, unlike the codel values, which must be at
      // least 1.
      entry.max_concurrent = saturate_i32(it->value.GetInt64());
    }
  }
  entry.codel_target_ms = positive_integer(value, "codel_target_ms");
  entry.codel_interval_ms = positive_integer(value, "codel_interval_ms");
  if (auto it = value.FindMember("dispatch_order"); it != value.MemberEnd() && it->value.IsString()) {
    entry.dispatch_order = std::string(it->value.GetString(), it->value.GetStringLength());
  }
  return entry;
}

Status number_error(std::string_view setting, std::string_view value, std::string_view task,
                    std::string_view expected) {
  return CoreError::config(fmt::format("invalid {} {} for task {}: expected {}", setting, value, task, expected));
}

constexpr std::string_view kSecondsHint = "a finite number of seconds, at least 0";
constexpr std::string_view kCountHint = "a count of at least 0";

// The numbers no run can use: a delay that is not a finite number of seconds at least 0, a
// negative count or duration.
Status check_task_numbers(const TaskOptions& o) {
  // The finiteness test is needed for NaN, which compares false with 0 and would otherwise pass.
  if (!std::isfinite(o.retry_backoff) || o.retry_backoff < 0) {
    return number_error("retry_backoff", fmt::format("{}", o.retry_backoff), o.name, kSecondsHint);
  }
  for (double d : o.retry_delays.value_or(std::vector<double>{})) {
    if (!std::isfinite(d) || d < 0) {
      return number_error("retry_delays item", fmt::format("{}", d), o.name, kSecondsHint);
    }
  }
  if (o.max_retries < 0) return number_error("max_retries", fmt::format("{}", o.max_retries), o.name, kCountHint);
  // The 32-bit options widen to 64 bits so that one loop can check them all; an absent option is
  // skipped and 0 is accepted.
  const std::pair<std::string_view, std::optional<int64_t>> non_negative[] = {
      {"max_retry_delay", o.max_retry_delay},
      {"circuit_breaker_window", o.circuit_breaker_window},
      {"circuit_breaker_cooldown", o.circuit_breaker_cooldown},
      {"circuit_breaker_threshold", o.circuit_breaker_threshold},
      {"circuit_breaker_half_open_probes", o.circuit_breaker_half_open_probes},
  };
  for (const auto& [setting, value] : non_negative) {
    if (value && *value < 0) {
      // Selects the wording: the threshold and the probes are counts, the other three are
      // durations.
      const bool count = setting == "circuit_breaker_threshold" || setting == "circuit_breaker_half_open_probes";
      return number_error(setting, fmt::format("{}", *value), o.name,
                          count ? kCountHint : "a number of seconds, at least 0");
    }
  }
  return {};
}

}  // namespace

std::chrono::nanoseconds poll_interval_of(uint64_t ms) {
  // The largest whole millisecond count that fits in signed 64-bit nanoseconds, 9223372036854;
  // anything longer would overflow in the conversion on return.
  constexpr uint64_t kLongestMs = static_cast<uint64_t>(std::chrono::nanoseconds::max().count()) / 1000000;
  return std::chrono::milliseconds(std::min(ms, kLongestMs));
}

int64_t seconds_to_ms(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  // Truncates toward zero: 1.5 seconds gives 1500, and 0.0019 seconds gives 1.
  double ms = std::min(seconds, 9223372036854776.0) * 1000.0;
  // As a double this bound is 2 to the power 63, one past the integer maximum, so equality must be
  // caught too: casting that value would be undefined.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

Result<std::optional<scheduler::Rate>> parse_optional_rate(const std::optional<std::string>& text,
                                                           std::string_view setting, std::string_view owner_kind,
                                                           std::string_view owner) {
  // Only a missing text means no rate; a text that is present must parse.
  if (!text) return std::optional<scheduler::Rate>();
  if (auto rate = admission::parse_rate(*text)) return std::optional<scheduler::Rate>(*rate);
  return CoreError::config(
      fmt::format("invalid {} {} for {} {}{}", setting, text::quoted_literal(*text), owner_kind, owner, kRateHint));
}

Result<bool> parse_on_excess(const std::optional<std::string>& text, std::string_view task) {
  // A missing text means the same as "defer"; "Drop" with a capital is refused.
  if (!text || *text == "defer") return false;
  if (*text == "drop") return true;
  return CoreError::config(fmt::format("invalid on_excess {} for task {}: expected \"defer\" or \"drop\"",
                                       text::quoted_literal(*text), task));
}

Result<scheduler::TaskSettings> task_settings(const TaskOptions& o) {
  // Runs before any conversion because seconds_to_ms would quietly turn a negative or NaN delay
  // into 0.
  KORVEL_TRY(check_task_numbers(o));
  scheduler::TaskSettings s;
  // A list that is present but empty is stored as an empty list, distinct from no list at all.
  if (o.retry_delays) {
    std::vector<int64_t> delays;
    delays.reserve(o.retry_delays->size());
    for (double d : *o.retry_delays) delays.push_back(seconds_to_ms(d));
    s.retry.retry_delays = std::move(delays);
  }
  s.retry.retry_backoff_ms = seconds_to_ms(o.retry_backoff);
  // The default is 300000 ms, five minutes; a given value is in seconds, so 60 becomes 60000.
  s.retry.max_retry_delay_ms = o.max_retry_delay ? whole_seconds_to_ms(*o.max_retry_delay) : 300000;
  s.max_retries = o.max_retries;
  auto rate = parse_optional_rate(o.rate_limit, "rate_limit", "task", o.name);
  if (!rate.ok()) return rate.error();
  s.rate_limit = *rate;
  auto budget = parse_optional_rate(o.retry_budget, "retry_budget", "task", o.name);
  if (!budget.ok()) return budget.error();
  s.retry_budget = *budget;
  // The presence of a threshold, even 0, enables the breaker. Without one, the other breaker
  // options are still checked for negative numbers but otherwise have no effect.
  if (o.circuit_breaker_threshold) {
    s.breaker_enabled = true;
    s.threshold = *o.circuit_breaker_threshold;
    s.window_ms = o.circuit_breaker_window ? whole_seconds_to_ms(*o.circuit_breaker_window) : 60000;
    s.cooldown_ms = o.circuit_breaker_cooldown ? whole_seconds_to_ms(*o.circuit_breaker_cooldown) : 300000;
    s.half_open_success_rate = o.circuit_breaker_half_open_success_rate.value_or(0.8);
    s.half_open_probes = o.circuit_breaker_half_open_probes.value_or(5);
  }
  auto drop = parse_on_excess(o.on_excess, o.name);
  if (!drop.ok()) return drop.error();
  s.on_excess_drop = *drop;
  if (o.max_in_flight_per_task) {
    // Raised to 1 before the cast, since -1 converted to unsigned would become an enormous limit.
    s.max_in_flight_per_task = static_cast<uint64_t>(std::max<int32_t>(*o.max_in_flight_per_task, 1));
  }
  s.max_concurrent = o.max_concurrent;
  return s;
}

Result<bool> apply_queue_configs(scheduler::SchedulerState& state, std::string_view text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  // An empty object passes this test and answers true with nothing entered.
  if (doc.HasParseError() || !doc.IsObject()) return false;
  for (const auto& member : doc.GetObject()) {
    std::string name(member.name.GetString(), member.name.GetStringLength());
    std::optional<scheduler::Rate> rate;
    auto entry = queue_entry(name, member.value, &rate);
    // Queues are entered in document order, so an error in the second leaves the first one
    // configured.
    if (!entry.ok()) return entry.error();
    // The rate is checked above with its own texts; the scheduler gets it as a plain rate text.
    if (auto st = scheduler::configure_queue(state, name, *entry); !st.ok()) return st.error();
    // The parsed rate is written straight into the queue's settings, after the entry; a queue
    // without one has no rate written here.
    if (rate) state.queue_settings[name].rate_limit = rate;
  }
  return true;
}

}  // namespace korvel::worker
