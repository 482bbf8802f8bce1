// The job record, its status and the enqueue request a backend builds a job from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"

namespace korvel {

// Stored as its integer code in SQL rows and Redis status-set keys, as its document name in JSON
// documents, and as its lower-case name on the Python surface.
enum class JobStatus : int32_t {
  Pending = 0,
  Running = 1,
  Complete = 2,
  Failed = 3,
  Dead = 4,
  Cancelled = 5,
};

std::optional<JobStatus> job_status_from_code(int64_t code);
inline int32_t job_status_code(JobStatus s) { return static_cast<int32_t>(s); }
// "Pending", "Running", ... as documents store them.
std::string_view job_status_document_name(JobStatus s);
// Exact, case-sensitive match of a document name.
std::optional<JobStatus> job_status_from_document_name(std::string_view name);
// "pending", "running", "complete", ... as the Python layer shows them.
std::string_view job_status_python_name(JobStatus s);
// A Python status filter: the lower-case names, and "completed" for Complete.
std::optional<JobStatus> job_status_from_python_name(std::string_view name);

// One enqueued unit of work. Field order is the key order of its JSON document.
struct Job {
  std::string id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  JobStatus status = JobStatus::Pending;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::optional<Bytes> result;
  std::optional<std::string> error;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  bool cancel_requested = false;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> ns;  // "namespace" in documents and rows
  bool has_deps = false;
  std::optional<std::string> debounce_key;
  std::optional<std::string> enqueued_by;

  // The job document: one compact JSON object with the 26 keys in field order, null for absent
  // values, `status` by its document name, `payload` and `result` as arrays of byte values,
  // `metadata` and `notes` as strings holding their JSON text. The Redis backend's scripts search
  // this exact text, so every job document is written here. Cannot fail.
  std::string write_json() const;
  // Reads one job document (object or array form); the required keys are id, queue, task_name,
  // payload, status, priority, created_at, scheduled_at, retry_count, max_retries, timeout_ms
  // and cancel_requested; `has_deps` defaults to false and `notes`, `debounce_key` and
  // `enqueued_by` to absent. `status` is also read in its {"Pending":null} form. Fails with
  // CoreError::Json.
  static Result<Job> read_json(std::string_view document);

  bool operator==(const Job&) const = default;
};

// The enqueue request handed by the quota gate and the storage facade to a backend.
struct NewJob {
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::vector<std::string> depends_on;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> ns;
  std::optional<std::string> debounce_key;
  std::optional<std::string> enqueued_by;
  int64_t scheduled_at = 0;
  int64_t timeout_ms = 0;
  int32_t priority = 0;
  int32_t max_retries = 0;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  // The id the job is stored under; a fresh time-ordered one when absent. Choosing ids up front
  // lets a batch name its own earlier jobs in `depends_on`.
  std::optional<std::string> id;

  bool operator==(const NewJob&) const = default;
};

}  // namespace korvel
