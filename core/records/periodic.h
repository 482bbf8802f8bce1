#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/bytes.h"

namespace korvel {

// One periodic (cron) task.
struct PeriodicEntry {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<Bytes> args;
  std::optional<Bytes> kwargs;
  std::string queue;
  bool enabled = true;
  std::optional<int64_t> last_run;
  int64_t next_run = 0;
  std::optional<std::string> timezone;
  std::optional<std::string> ns;  // "namespace"

  bool operator==(const PeriodicEntry&) const = default;
};

}  // namespace korvel
