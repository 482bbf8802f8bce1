#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"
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

  // The Redis document: the eleven keys in field order, absent values as null, `args` and
  // `kwargs` as arrays of byte values. Writing to memory cannot fail, so no error is returned.
  std::string write_json() const;
  // Reads one stored document. Required: name, task_name, cron_expr, queue, enabled, next_run;
  // the others may be missing or null (absent); an array of ten values reads with the namespace
  // absent. Fails with CoreError::Json.
  static Result<PeriodicEntry> read_json(std::string_view document);
  // The same read for the Redis operations that change one stored task: a failure is
  // CoreError::Redis "malformed periodic task document: " followed by the reader's text.
  static Result<PeriodicEntry> decode(std::string_view bytes);

  bool operator==(const PeriodicEntry&) const = default;
};

}  // namespace korvel
