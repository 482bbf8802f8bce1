/*
 * Converts a job status between its integer code, document name and Python name. Both name tables
 * are indexed by the enum's value, so their order must follow JobStatus, and a new status needs an
 * entry in each table and a higher bound in job_status_from_code.
 */
#include "core/records/job.h"

#include <array>

namespace korvel {

namespace {
constexpr std::array<std::string_view, 6> kDocumentNames = {"Pending", "Running",  "Complete",
                                                            "Failed",  "Dead",     "Cancelled"};
constexpr std::array<std::string_view, 6> kPythonNames = {"pending", "running", "complete",
                                                          "failed",  "dead",    "cancelled"};
}  // namespace

std::optional<JobStatus> job_status_from_code(int64_t code) {
  // The test runs on the full 64-bit code before the cast, so 4294967296 is refused instead of
  // being narrowed to 0 and read as Pending.
  if (code < 0 || code > 5) return std::nullopt;
  return static_cast<JobStatus>(code);
}

std::string_view job_status_document_name(JobStatus s) { return kDocumentNames[static_cast<size_t>(s)]; }

std::optional<JobStatus> job_status_from_document_name(std::string_view name) {
  for (size_t i = 0; i < kDocumentNames.size(); ++i) {
    if (kDocumentNames[i] == name) return static_cast<JobStatus>(i);
  }
  return std::nullopt;
}

std::string_view job_status_python_name(JobStatus s) { return kPythonNames[static_cast<size_t>(s)]; }

std::optional<JobStatus> job_status_from_python_name(std::string_view name) {
  if (name == "completed") return JobStatus::Complete;
  for (size_t i = 0; i < kPythonNames.size(); ++i) {
    if (kPythonNames[i] == name) return static_cast<JobStatus>(i);
  }
  return std::nullopt;
}

}  // namespace korvel
