#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records/job.h"

namespace korvel::records {

// Builds the job a backend stores from an enqueue request: the request's id or a fresh time-ordered one, `created_at`
// from clock::now_ms, status Pending, no run state, `has_deps` from the dependency list (which is
// consumed and not kept). Cannot fail; touches no storage.
Job new_job(NewJob request);

// Each job's id to its namespace (absent for the default namespace).
std::unordered_map<std::string, std::optional<std::string>> job_namespace_index(const std::vector<Job>& jobs);

}  // namespace korvel::records
