// Debounced enqueue on Redis: a burst of enqueues sharing a debounce key (and namespace) collapses
// into one pending job. A new request slides the oldest unclaimed pending job of the key
// ("jobs:debounce:<segment>:<key>", its 8 oldest entries looked at) to min(now + window_ms, its
// created_at + max_wait_ms), and with replace_payload gives it the request's payload; when there is
// none, a new job due at now + window_ms is inserted, under the optional cap on the queue's pending
// jobs. The pick and the insert run in one script, so concurrent enqueuers of one key leave one
// job; the slide is a compare-and-set on the whole document.
//
// Failures: `CoreError::Config` (the debounce arguments), `CoreError::QueueFull` (the cap),
// `CoreError::DependencyNotFound` (insert path only), `CoreError::Redis`, `CoreError::Json`, and
// `CoreError::Other` when three slides in a row lost their target to other writers.
#pragma once

#include "core/error/core_error.h"
#include "core/records/debounce.h"
#include "core/records/job.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

Result<Job> enqueue_debounced(const redis::Store& b, NewJob request, const records::DebounceWindow& window);

}  // namespace korvel::storage::redis_backend
