// Retention cutoffs per kind of row, and what a purge would delete.
#pragma once

#include <cstdint>
#include <optional>

namespace korvel {

// Per kind of row, the time before which a row of that kind is due; absent: never due by age.
struct RetentionCutoffs {
  std::optional<int64_t> archived_jobs;
  std::optional<int64_t> dead_letter;
  std::optional<int64_t> task_logs;
  std::optional<int64_t> task_metrics;
  std::optional<int64_t> job_errors;
};

// What a retention purge would delete now, per kind of row.
struct RetentionCounts {
  int64_t archived_jobs = 0;
  int64_t dead_letter = 0;
  int64_t task_logs = 0;
  int64_t task_metrics = 0;
  int64_t job_errors = 0;

  int64_t total() const { return archived_jobs + dead_letter + task_logs + task_metrics + job_errors; }
  bool operator==(const RetentionCounts&) const = default;
};

}  // namespace korvel
