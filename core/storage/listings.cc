// The plain dispatchers of the archive listings, statistics and job counts.
#include "core/storage/listings.h"

#include "core/storage/dispatch.h"
#include "core/storage/redis_backend/archive.h"
#include "core/storage/redis_backend/stats.h"
#include "core/storage/sql_common/listings.h"
#include "core/storage/sql_common/stats.h"

namespace korvel::storage {

// Paging by offset counts from the newest job, so a job archived between two calls shifts the
// later pages: with limit 10, the tenth job of page one turns up again as the first of page two.
// list_archived_after does not shift this way.
Result<std::vector<Job>> list_archived(const Storage& storage, int64_t limit, int64_t offset,
                                       const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_archived(p, limit, offset, ns); }, [&](const RedisBackend& b) { return redis_backend::list_archived(b, limit, offset, ns); });
}

// Without a cursor the listing starts at the newest job. For the next page, pass the completed_at
// and id of the last job returned; the id separates jobs that finished at the same time.
Result<std::vector<Job>> list_archived_after(const Storage& storage, int64_t limit,
                                             const std::optional<records::KeysetCursor>& cursor,
                                             const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_archived_after(p, limit, cursor, ns); }, [&](const RedisBackend& b) { return redis_backend::list_archived_after(b, limit, cursor, ns); });
}

Result<QueueStats> stats(const Storage& storage, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::stats(p, ns); }, [&](const RedisBackend& b) { return redis_backend::stats(b, ns); });
}

Result<QueueStats> stats_by_queue(const Storage& storage, const std::string& queue,
                                  const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::stats_by_queue(p, queue, ns); }, [&](const RedisBackend& b) { return redis_backend::stats_by_queue(b, queue, ns); });
}

// A queue without jobs has no entry in the map, so a caller should look a queue up with find and
// read a missing entry as zero counts.
Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const Storage& storage,
                                                                     const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::stats_all_queues(p, ns); }, [&](const RedisBackend& b) { return redis_backend::stats_all_queues(b, ns); });
}

// The caller picks the status, so in spite of the name this counts running jobs when given that
// status.
Result<int64_t> count_pending_in_namespace(const Storage& storage, const std::optional<std::string>& ns,
                                           JobStatus status) {
  // ns is passed on even when absent, because here std::nullopt selects the jobs without a
  // namespace. In count_running_by_task it means no filter at all, so the two counts are not
  // comparable without a namespace.
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::count_pending_in_namespace(p, ns, status); }, [&](const RedisBackend& b) { return redis_backend::count_pending_in_namespace(b, ns, status); });
}

Result<int64_t> count_pending_by_queue(const Storage& storage, const std::string& queue) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::count_pending_by_queue(p, queue); }, [&](const RedisBackend& b) { return redis_backend::count_pending_by_queue(b, queue); });
}

Result<int64_t> count_running_by_task(const Storage& storage, const std::string& task_name,
                                      const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::count_running_by_task(p, task_name, ns); }, [&](const RedisBackend& b) { return redis_backend::count_running_by_task(b, task_name, ns); });
}

}  // namespace korvel::storage
