// The publishing step of a topic: the message into the topic's log when the topic keeps one, and
// one job per active "fanout" subscription through the quota gate.
#pragma once

#include <vector>

#include "core/error/core_error.h"
#include "core/records/fanout.h"
#include "core/records/job.h"
#include "core/storage/handle.h"

namespace korvel::quota_gate {

// Reads the topic's active subscriptions, appends the message to the log when one of them is a
// "log" subscription or the topic is a declared log topic (storage::publish_to_log), then enqueues
// the fan-out jobs (records::fanout_jobs) in one gated batch: enqueue_unique_batch_gated with an
// idempotency key, where a subscription whose earlier job still holds its unique key gets that job
// back, else enqueue_batch_gated, where a job shed by the namespace quota comes back as its
// dead-letter record. One job per fanout subscription, in fan-out order; empty without one.
//
// Each step is its own storage operation, so a subscription registered or paused meanwhile is not
// seen, and a failure after the append leaves the message in the log. Fails with the first
// storage or admission error. Runs on the caller's thread.
Result<std::vector<Job>> publish_gated(const storage::Storage& storage, const TopicPublishRequest& request);

}  // namespace korvel::quota_gate
