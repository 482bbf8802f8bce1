/*
 * Publishes one message to a topic: the subscriptions read at the start decide both the log append
 * and the fan-out jobs, which then pass through the quota gate.
 */
#include "core/quota_gate/publish.h"

#include <utility>

#include "core/quota_gate/quota_gate.h"
#include "core/storage/topics.h"

namespace korvel::quota_gate {

Result<std::vector<Job>> publish_gated(const storage::Storage& storage, const TopicPublishRequest& request) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<topics::Subscription> active, storage::topic_subscriptions(storage, request.topic));
  KORVEL_TRY(storage::publish_to_log(storage, request, active));
  std::vector<NewJob> jobs = records::fanout_jobs(request, active);
  // The append has already happened, so a topic with only log subscriptions ends here
  // successfully.
  if (jobs.empty()) return std::vector<Job>();
  if (!request.idempotency_key) return enqueue_batch_gated(storage, std::move(jobs));
  KORVEL_ASSIGN_OR_RETURN(std::vector<storage::UniqueOutcome> outcomes,
                          enqueue_unique_batch_gated(storage, std::move(jobs)));
  std::vector<Job> out;
  out.reserve(outcomes.size());
  // Reduces the outcomes to their jobs, in order, matching the other path's result type.
  for (storage::UniqueOutcome& o : outcomes) out.push_back(std::move(o.job));
  return out;
}

}  // namespace korvel::quota_gate
