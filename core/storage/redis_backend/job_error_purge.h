// The retention sweeps of job error histories on Redis ("job_errors:<job id>", a list of `JobError`
// documents, oldest first).
//
// Each list is filtered and rewritten by one server-side script, so an error the result handler
// appends while the sweep runs is never lost. Keys are collected with SCAN (COUNT 100) before any
// is read. Failures: `CoreError::Redis` (lists handled before it stay purged), or the pool's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Removes every entry that failed before `cutoff` (strictly) and every entry that does not decode,
// deleting a list left empty. Returns the number of decodable entries removed.
Result<uint64_t> purge_job_errors(const redis::Store& b, int64_t cutoff);

// The same for the histories of one namespace's jobs: a list goes with the namespace of the live or
// archived job it belongs to; the lists of jobs stored nowhere go with the sweep of no namespace.
Result<uint64_t> purge_job_errors_in(const redis::Store& b, const std::optional<std::string>& ns, int64_t cutoff);

// The number of decodable entries that failed before `cutoff`; removes nothing.
Result<uint64_t> count_job_errors_before(const redis::Store& b, int64_t cutoff);

}  // namespace korvel::storage::redis_backend
