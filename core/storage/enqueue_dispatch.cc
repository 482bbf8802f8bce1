// The enqueue dispatchers of the storage facade and the in-process scheduler wake that follows an
// SQLite enqueue.
#include <set>
#include <tuple>

#include "core/clock/clock.h"
#include "core/storage/storage.h"
#include "core/storage/sql_common/enqueue.h"

namespace korvel::storage {
namespace {

std::vector<UniqueOutcome> outcomes(std::vector<sql_common::UniqueEnqueued> stored) {
  std::vector<UniqueOutcome> out;
  out.reserve(stored.size());
  for (sql_common::UniqueEnqueued& s : stored) out.push_back(UniqueOutcome{std::move(s.job), !s.existed});
  return out;
}

// One wake per distinct (namespace, queue) of the jobs due now, then one per distinct (namespace,
// queue, due time) of the later ones.
void wake_for_batch(const SqliteBackend& b, const std::vector<const Job*>& jobs) {
  const int64_t now0 = clock::now_ms();
  using Key = std::tuple<std::optional<std::string>, std::string>;
  using LaterKey = std::tuple<std::optional<std::string>, std::string, int64_t>;
  std::set<Key> immediate;
  std::set<LaterKey> later;
  for (const Job* j : jobs) {
    if (j->scheduled_at > now0) {
      later.emplace(j->ns, j->queue, j->scheduled_at);
    } else {
      immediate.emplace(j->ns, j->queue);
    }
  }
  for (size_t i = 0; i < immediate.size(); ++i) wake_scheduler(b, now0);
  for (const LaterKey& k : later) wake_scheduler(b, std::get<2>(k));
}

std::vector<const Job*> job_ptrs(const std::vector<Job>& jobs) {
  std::vector<const Job*> out;
  for (const Job& j : jobs) out.push_back(&j);
  return out;
}

std::vector<const Job*> job_ptrs(const std::vector<UniqueOutcome>& outs) {
  std::vector<const Job*> out;
  for (const UniqueOutcome& o : outs) out.push_back(&o.job);
  return out;
}

}  // namespace

Result<std::vector<Job>> enqueue(const Storage& storage, std::vector<NewJob> admitted) {
  if (admitted.empty()) return std::vector<Job>();
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) -> Result<std::vector<Job>> {
                          KORVEL_ASSIGN_OR_RETURN(Job job, sql_common::enqueue(b.sql(), std::move(admitted.front())));
                          wake_scheduler(b, job.scheduled_at);
                          return std::vector<Job>{std::move(job)};
                        },
                    },
                    storage.backend);
}

Result<std::vector<UniqueOutcome>> enqueue_unique(const Storage& storage, std::vector<NewJob> admitted) {
  if (admitted.empty()) return std::vector<UniqueOutcome>();
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) -> Result<std::vector<UniqueOutcome>> {
                          KORVEL_ASSIGN_OR_RETURN(sql_common::UniqueEnqueued r,
                                                  sql_common::enqueue_unique(b.sql(), std::move(admitted.front())));
                          wake_scheduler(b, r.job.scheduled_at);
                          return std::vector<UniqueOutcome>{UniqueOutcome{std::move(r.job), !r.existed}};
                        },
                    },
                    storage.backend);
}

Result<std::vector<Job>> enqueue_debounced(const Storage& storage, const records::DebounceWindow& window,
                                           std::vector<NewJob> admitted) {
  if (admitted.empty()) return std::vector<Job>();
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) -> Result<std::vector<Job>> {
                          KORVEL_ASSIGN_OR_RETURN(
                              Job job, sql_common::enqueue_debounced(b.sql(), std::move(admitted.front()), window));
                          wake_scheduler(b, job.scheduled_at);
                          return std::vector<Job>{std::move(job)};
                        },
                    },
                    storage.backend);
}

Result<std::vector<Job>> enqueue_batch(const Storage& storage, std::vector<NewJob> requests) {
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) -> Result<std::vector<Job>> {
                          KORVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs,
                                                  sql_common::enqueue_batch(b.sql(), std::move(requests)));
                          wake_for_batch(b, job_ptrs(jobs));
                          return jobs;
                        },
                    },
                    storage.backend);
}

Result<std::vector<UniqueOutcome>> enqueue_unique_batch(const Storage& storage, std::vector<NewJob> requests) {
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) -> Result<std::vector<UniqueOutcome>> {
                          KORVEL_ASSIGN_OR_RETURN(std::vector<sql_common::UniqueEnqueued> stored,
                                                  sql_common::enqueue_unique_batch(b.sql(), std::move(requests)));
                          std::vector<UniqueOutcome> out = outcomes(std::move(stored));
                          wake_for_batch(b, job_ptrs(out));
                          return out;
                        },
                    },
                    storage.backend);
}

}  // namespace korvel::storage
