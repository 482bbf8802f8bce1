#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel {

// One structured log line of a task.
struct LogEntry {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
  int64_t logged_at = 0;
  std::optional<std::string> ns;  // "namespace"

  // Appends the Redis document to `out`: the eight keys in field order, an absent "extra" or
  // "namespace" as null, "extra" as a string holding the caller's text. Cannot fail.
  void write_json(std::string& out) const;
  // Reads one document (object form, or an array of exactly eight values). "extra" and
  // "namespace" may be missing. Fails with CoreError::Json.
  static Result<LogEntry> read_json(std::string_view document);

  bool operator==(const LogEntry&) const = default;
};

}  // namespace korvel
