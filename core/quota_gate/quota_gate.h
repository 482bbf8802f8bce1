// The quota gate: every enqueue-type write passes here on its way to the storage facade.
//
// Namespace admission (core/admission/admission.h) decides per request. When it refuses the call (a
// quota whose on_excess is "reject", an unreadable quota, a storage error) nothing is stored or
// recorded and its error is returned. Otherwise the admitted requests go to the facade operation
// of the request kind in one call, and the shed ones become dead jobs (shed_job_record) recorded
// in one call as dead letters with the metadata {"shed":"quota"} and the shed flag; the caller
// gets one result per request, stored job or shed record, in request order. When nothing is shed
// the requests reach the facade unchanged.
//
// Errors: a facade error on the admitted requests fails the call and records no shed job. A
// failed recording fails the call only when nothing was admitted; after the admitted requests were
// stored it is logged (target "korvel_core::storage::quota_gate") and the shed records are still
// returned, without dead-letter entries.
//
// Runs on the caller's thread, holds no lock across storage calls and keeps no state; the quota
// cache of the handle is the only shared state it touches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/debounce.h"
#include "core/records/job.h"
#include "core/storage/handle.h"
#include "core/storage/storage.h"

namespace korvel::quota_gate {

// Target of the gate's log lines.
inline constexpr std::string_view kLogTarget = "korvel_core::storage::quota_gate";

// A single request; storage::enqueue for an admitted one.
Result<Job> enqueue_gated(const storage::Storage& storage, NewJob request);
// A single request with a unique key; storage::enqueue_unique for an admitted one. A shed request
// comes back with `created` true: its record holds no unique key, so no existing job is returned
// in its place, even when a live job holds the key.
Result<storage::UniqueOutcome> enqueue_unique_gated(const storage::Storage& storage, NewJob request);
// A single request with debounce settings; storage::enqueue_debounced with `window`.
Result<Job> enqueue_debounced_gated(const storage::Storage& storage, NewJob request,
                                    const records::DebounceWindow& window);
// storage::enqueue_batch for the admitted requests. An empty list reaches the facade as it is.
Result<std::vector<Job>> enqueue_batch_gated(const storage::Storage& storage, std::vector<NewJob> requests);
// storage::enqueue_unique_batch for the admitted requests; shed ones as in enqueue_unique_gated.
Result<std::vector<storage::UniqueOutcome>> enqueue_unique_batch_gated(const storage::Storage& storage,
                                                                       std::vector<NewJob> requests);

// The job a shed request is recorded as: records::new_job of the request (fresh id, created now),
// status Dead, `error` the admission reason, completed_at now, no unique or debounce key.
Job shed_job_record(NewJob request, std::string reason);

}  // namespace korvel::quota_gate
