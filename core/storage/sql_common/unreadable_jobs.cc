#include "core/storage/sql_common/unreadable_jobs.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/log/log.h"

namespace korvel::sql_common {

namespace {

constexpr const char* kTarget = "korvel_core::storage";
constexpr std::string_view kPrefix = "stored job ";
constexpr std::string_view kMiddle = " cannot be read: ";
constexpr int64_t kRelogMs = 3600 * 1000;
constexpr size_t kRemembered = 10000;

struct Logged {
  std::mutex mu;
  std::unordered_map<std::string, int64_t> last_ms;  // job id -> time of its last line
};

Logged& logged() {
  static Logged* l = new Logged();  // never destroyed: walks may log while the process exits
  return *l;
}

// Whether a line for `id` is due now; remembers the time when it is.
bool line_due(std::string_view id, int64_t now) {
  Logged& l = logged();
  std::lock_guard lock(l.mu);
  auto it = l.last_ms.find(std::string(id));
  if (it != l.last_ms.end()) {
    if (now - it->second < kRelogMs) return false;
    it->second = now;
    return true;
  }
  if (l.last_ms.size() >= kRemembered) l.last_ms.clear();
  l.last_ms.emplace(std::string(id), now);
  return true;
}

}  // namespace

CoreError unreadable_job_error(std::string_view id, std::string_view reason) {
  return CoreError::json(JsonError{fmt::format("{}{}{}{}", kPrefix, id, kMiddle, reason)});
}

bool is_unreadable_job_error(const CoreError& e) {
  const JsonError* j = e.json_error();
  return j && j->message.starts_with(kPrefix) && j->message.find(kMiddle) != std::string::npos;
}

void note_unreadable_job(std::string_view id, std::string_view reason) {
  if (!line_due(id, clock::now_ms())) return;
  KORVEL_LOG_WARN(kTarget, "job {} cannot be read and is passed over: {}", id, reason);
}

void note_unreadable_job(std::string_view id, const CoreError& e) {
  const JsonError* j = e.json_error();
  if (j && is_unreadable_job_error(e)) {
    note_unreadable_job(id, std::string_view(j->message).substr(j->message.find(kMiddle) + kMiddle.size()));
    return;
  }
  note_unreadable_job(id, e.to_string());
}

}  // namespace korvel::sql_common
