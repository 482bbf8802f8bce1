// How a job becomes a dead-letter entry, and the metadata of the job made when an entry is taken
// back out. Every backend forms entries with these rules, so a line of retries keeps one origin
// and counts up the same way everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/dead_letter.h"
#include "core/records/job.h"

namespace korvel::records {

// Reason markers an entry keeps in `metadata` in place of the job's own metadata.
inline constexpr std::string_view kShedQuotaMarker = "{\"shed\":\"quota\"}";
inline constexpr std::string_view kShedRateLimitMarker = "{\"shed\":\"rate_limit\"}";
inline constexpr std::string_view kCodelMarker = "{\"codel\":true}";
inline constexpr std::string_view kRetryBudgetExhaustedMarker = "retry_budget_exhausted";  // not JSON

// Reserved members of a job's metadata object that carry its line of dead-letter retries.
inline constexpr std::string_view kDlqRetryCountKey = "__dlq_retry_count";
inline constexpr std::string_view kOriginJobIdKey = "__origin_job_id";

// The retries already behind a job's line: the low 32 bits of the integer under
// "__dlq_retry_count" when the metadata is a JSON object holding a signed 64-bit integer there;
// 0 otherwise (absent, not JSON, not an object, missing, a float, a string, out of range).
int32_t dlq_retry_count_of(const std::optional<std::string>& metadata);

// The first job of the job's line of retries: the non-empty string under "__origin_job_id" of
// its metadata object, else the job's own id.
std::string origin_job_id(const Job& job);

// The entry of a job that is dead-lettered now. With a marker, `metadata` holds the marker and
// `job_metadata` the job's metadata; without one, `metadata` holds the job's metadata. The id is a
// fresh version 7 UUID; the retry count and origin are read from the job's own metadata, never
// from the marker. Never fails.
DeadJobEntry dead_letter_entry_for(const Job& job, std::string error, std::optional<std::string> marker, bool shed,
                                   int64_t failed_at);

// The metadata text of the job made when the entry is taken back out: the entry's `job_metadata`,
// else (for an entry that was not shed) its `metadata`, read as a JSON object (anything else
// counts as an empty object); a shed entry's marker is never the base. "__dlq_retry_count" is set
// to `dlq_retry_count` + 1 (saturating) and "__origin_job_id" to the entry's non-empty
// `origin_job_id`, else the object's own non-empty string there, else `original_job_id`. Written
// compact with members in ascending byte order of their names. Never fails.
std::string retry_metadata_for(const DeadJobEntry& entry);

// The request of the job that takes an entry's place, due at `now`: the entry's queue, task,
// payload, priority, retries, timeout, result TTL, namespace, notes and enqueuer, and the metadata
// of `retry_metadata_for`; no dependencies, unique key, debounce key or expiry.
NewJob retry_request_for(const DeadJobEntry& entry, int64_t now);

}  // namespace korvel::records
