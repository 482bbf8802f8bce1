#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

  bool operator==(const LogEntry&) const = default;
};

}  // namespace korvel
