// The enqueue dispatchers of the storage facade and the in-process scheduler wake that follows an
// SQLite enqueue. A debounced enqueue on PostgreSQL first takes its key's advisory lock.
#include <set>
#include <tuple>

#include "core/clock/clock.h"
#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/debounce.h"
#include "core/storage/redis_backend/enqueue.h"
#include "core/storage/sql_common/advisory_locks.h"
#include "core/storage/storage.h"
#include "core/storage/sql_common/enqueue.h"

namespace korvel::storage {
namespace {

// Takes the vector by value so each job can be moved out of it. The flag is inverted on the way:
// `existed` true becomes false in the outcome, so a newly stored job carries true. Order and
// length stay those of the input.
std::vector<UniqueOutcome> outcomes(std::vector<sql_common::UniqueEnqueued> stored) {
  std::vector<UniqueOutcome> out;
  out.reserve(stored.size());
  for (sql_common::UniqueEnqueued& s : stored) out.push_back(UniqueOutcome{std::move(s.job), !s.existed});
  return out;
}

// One wake per distinct (namespace, queue) of the jobs due now, then one per distinct (namespace,
// queue, due time) of the later ones.
void wake_for_batch(const SqliteBackend& b, const std::vector<const Job*>& jobs) {
  // Read once, so the whole batch is split against a single instant, which also serves as the wake
  // time of the due jobs.
  const int64_t now0 = clock::now_ms();
  using Key = std::tuple<std::optional<std::string>, std::string>;
  using LaterKey = std::tuple<std::optional<std::string>, std::string, int64_t>;
  // Three due jobs on one queue and one on another, all in the same namespace, leave two keys here
  // and so cause two wakes.
  std::set<Key> immediate;
  // The due time is part of this key: jobs of one queue due at 5000, 5000 and 6000 give two wakes,
  // one for each time.
  std::set<LaterKey> later;
  for (const Job* j : jobs) {
    // Strictly greater, so a job scheduled exactly at `now0` counts as due.
    if (j->scheduled_at > now0) {
      later.emplace(j->ns, j->queue, j->scheduled_at);
    } else {
      immediate.emplace(j->ns, j->queue);
    }
  }
  // The wake takes a time and no queue, so only the number of keys matters here.
  for (size_t i = 0; i < immediate.size(); ++i) wake_scheduler(b, now0);
  for (const LaterKey& k : later) wake_scheduler(b, std::get<2>(k));
}

// A unique enqueue on Redis in the SQL backends' answer form.
Result<sql_common::UniqueEnqueued> redis_unique(const RedisBackend& b, NewJob request) {
  // A failed store returns its error from here; otherwise the pair's second part is passed on as
  // `existed`.
  KORVEL_ASSIGN_OR_RETURN(auto stored, redis_backend::enqueue_unique(b, std::move(request)));
  return sql_common::UniqueEnqueued{std::move(stored.first), stored.second};
}

// The pointers refer to the caller's elements, so that vector must outlive them and must not be
// resized while they are in use.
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

// The in-process wake after a successful store; PostgreSQL has none, and Redis enqueues publish
// their wake in their own pipeline.
void wake_after_store(const Storage& storage, const std::vector<const Job*>& jobs) {
  std::visit(Overloaded{
                 [&](const SqliteBackend& b) { wake_for_batch(b, jobs); },
                 [](const PostgresBackend&) {},
                 [](const RedisBackend&) {},
             },
             storage.backend);
}

}  // namespace

// Stores the first element only; the single job comes back as a one-element list.
Result<std::vector<Job>> enqueue(const Storage& storage, std::vector<NewJob> admitted) {
  // Must precede the dispatch, since `front()` on an empty vector is undefined behaviour.
  if (admitted.empty()) return std::vector<Job>();
  // Both lambdas move from the same element, which works because the visit runs just one of them.
  // An error returns here, before any wake.
  KORVEL_ASSIGN_OR_RETURN(Job job, dispatch(storage, [&](const sql::SqlPool& p) {
                            return sql_common::enqueue(p, std::move(admitted.front()));
                          }, [&](const RedisBackend& b) { return redis_backend::enqueue(b, std::move(admitted.front())); }));
  // Has to run before the next line moves `job` away, as the wake reads its namespace, queue and
  // due time.
  wake_after_store(storage, {&job});
  return std::vector<Job>{std::move(job)};
}

Result<std::vector<UniqueOutcome>> enqueue_unique(const Storage& storage, std::vector<NewJob> admitted) {
  if (admitted.empty()) return std::vector<UniqueOutcome>();
  KORVEL_ASSIGN_OR_RETURN(sql_common::UniqueEnqueued r, dispatch(storage, [&](const sql::SqlPool& p) {
                            return sql_common::enqueue_unique(p, std::move(admitted.front()));
                          }, [&](const RedisBackend& b) { return redis_unique(b, std::move(admitted.front())); }));
  std::vector<UniqueOutcome> out{UniqueOutcome{std::move(r.job), !r.existed}};
  // The pointers are taken from `out`, because `r.job` has already been moved from.
  wake_after_store(storage, job_ptrs(out));
  return out;
}

Result<std::vector<Job>> enqueue_debounced(const Storage& storage, const records::DebounceWindow& window,
                                           std::vector<NewJob> admitted) {
  if (admitted.empty()) return std::vector<Job>();
  // Visits the backend directly because `dispatch` would run one SQL lambda for both SQL backends,
  // while here PostgreSQL needs an extra argument.
  KORVEL_ASSIGN_OR_RETURN(
      Job job, std::visit(Overloaded{
                              [&](const SqliteBackend& b) {
                                return sql_common::enqueue_debounced(b.sql(), std::move(admitted.front()), window);
                              },
                              [&](const PostgresBackend& b) {
                                // The lock function is handed over as an argument, so the shared
                                // SQL operation calls it, not this dispatcher.
                                return sql_common::enqueue_debounced(b.sql(), std::move(admitted.front()), window,
                                                                     sql_common::lock_debounce_key);
                              },
                              [&](const RedisBackend& b) {
                                return redis_backend::enqueue_debounced(b, std::move(admitted.front()), window);
                              },
                          },
                          storage.backend));
  wake_after_store(storage, {&job});
  return std::vector<Job>{std::move(job)};
}

Result<std::vector<Job>> enqueue_batch(const Storage& storage, std::vector<NewJob> requests) {
  // An empty list is passed on to the backend, as nothing here reads a first element.
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> jobs, dispatch(storage, [&](const sql::SqlPool& p) {
                            return sql_common::enqueue_batch(p, std::move(requests));
                          }, [&](const RedisBackend& b) { return redis_backend::enqueue_batch(b, std::move(requests)); }));
  wake_after_store(storage, job_ptrs(jobs));
  return jobs;
}

Result<std::vector<UniqueOutcome>> enqueue_unique_batch(const Storage& storage, std::vector<NewJob> requests) {
  // The Redis lambda spells out its return type because it returns both an error and a plain
  // vector, which deduction could not reconcile.
  KORVEL_ASSIGN_OR_RETURN(std::vector<sql_common::UniqueEnqueued> stored, dispatch(storage, [&](const sql::SqlPool& p) {
                            return sql_common::enqueue_unique_batch(p, std::move(requests));
                          }, [&](const RedisBackend& b) -> Result<std::vector<sql_common::UniqueEnqueued>> {
                            std::vector<sql_common::UniqueEnqueued> out;
                            // Requests are stored one at a time in their given order, and the
                            // first error ends the loop with the later ones unsent.
                            for (NewJob& r : requests) {
                              KORVEL_ASSIGN_OR_RETURN(sql_common::UniqueEnqueued one, redis_unique(b, std::move(r)));
                              out.push_back(std::move(one));
                            }
                            return out;
                          }));
  // Converted before the wake so that the job pointers refer to the final list.
  std::vector<UniqueOutcome> out = outcomes(std::move(stored));
  wake_after_store(storage, job_ptrs(out));
  return out;
}

}  // namespace korvel::storage
