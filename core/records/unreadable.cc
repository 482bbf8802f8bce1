#include "core/records/unreadable.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/log/sink_state.h"

namespace korvel::records {

namespace {

constexpr const char* kTarget = "korvel_core::storage";
constexpr std::string_view kStored = "stored ";
constexpr std::string_view kMiddle = " cannot be read: ";
constexpr int64_t kRelogMs = 3600 * 1000;
constexpr size_t kRemembered = 10000;

struct Logged {
  std::mutex mu;
  std::unordered_map<std::string, int64_t> last_ms;  // "<kind> <id>" -> time of its last line
};

Logged& logged() {
  static Logged* l = new Logged();  // never destroyed: walks may log while the process exits
  return *l;
}

// Whether a line for `name` is due now; remembers the time when it is.
bool line_due(const std::string& name, int64_t now) {
  Logged& l = logged();
  std::lock_guard lock(l.mu);
  auto it = l.last_ms.find(name);
  if (it != l.last_ms.end()) {
    if (now - it->second < kRelogMs) return false;
    it->second = now;
    return true;
  }
  if (l.last_ms.size() >= kRemembered) l.last_ms.clear();
  l.last_ms.emplace(name, now);
  return true;
}

}  // namespace

CoreError unreadable_record_error(std::string_view kind, std::string_view id, std::string_view reason) {
  return CoreError::json(JsonError{fmt::format("{}{} {}{}{}", kStored, kind, id, kMiddle, reason)});
}

bool is_unreadable_record_error(const CoreError& e) {
  const JsonError* j = e.json_error();
  return j && j->message.starts_with(kStored) && j->message.find(kMiddle) != std::string::npos;
}

bool is_unreadable_record_error(const CoreError& e, std::string_view kind) {
  if (!is_unreadable_record_error(e)) return false;
  const std::string_view named = std::string_view(e.json_error()->message).substr(kStored.size());
  return named.starts_with(kind) && named.size() > kind.size() && named[kind.size()] == ' ';
}

void note_unreadable_record(std::string_view kind, std::string_view id, std::string_view reason) {
  // A line nobody would see spends nothing: one passed over before the program set up its logging
  // (a store opened first, as the worker command does) is logged when it is next met.
  if (!log::reaches_sink(log::Level::Warn)) return;
  if (!line_due(fmt::format("{} {}", kind, id), clock::now_ms())) return;
  KORVEL_LOG_WARN(kTarget, "{} {} cannot be read and is passed over: {}", kind, id, reason);
}

void note_unreadable_record(std::string_view kind, std::string_view id, const CoreError& e) {
  if (is_unreadable_record_error(e)) {
    const std::string& message = e.json_error()->message;
    note_unreadable_record(kind, id, std::string_view(message).substr(message.find(kMiddle) + kMiddle.size()));
    return;
  }
  note_unreadable_record(kind, id, e.to_string());
}

}  // namespace korvel::records
