// The plain dispatchers of the archive listings, statistics and job counts.
#include "core/storage/listings.h"

#include "core/storage/dispatch.h"
#include "core/storage/sql_common/listings.h"
#include "core/storage/sql_common/stats.h"

namespace korvel::storage {

Result<std::vector<Job>> list_archived(const Storage& storage, int64_t limit, int64_t offset,
                                       const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_archived(p, limit, offset, ns); }, not_on_redis("list_archived"));
}

Result<std::vector<Job>> list_archived_after(const Storage& storage, int64_t limit,
                                             const std::optional<records::KeysetCursor>& cursor,
                                             const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::list_archived_after(p, limit, cursor, ns); }, not_on_redis("list_archived_after"));
}

Result<QueueStats> stats(const Storage& storage, const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::stats(p, ns); }, not_on_redis("stats"));
}

Result<QueueStats> stats_by_queue(const Storage& storage, const std::string& queue,
                                  const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::stats_by_queue(p, queue, ns); }, not_on_redis("stats_by_queue"));
}

Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const Storage& storage,
                                                                     const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::stats_all_queues(p, ns); }, not_on_redis("stats_all_queues"));
}

Result<int64_t> count_pending_in_namespace(const Storage& storage, const std::optional<std::string>& ns,
                                           JobStatus status) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::count_pending_in_namespace(p, ns, status); }, not_on_redis("count_pending_in_namespace"));
}

Result<int64_t> count_pending_by_queue(const Storage& storage, const std::string& queue) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::count_pending_by_queue(p, queue); }, not_on_redis("count_pending_by_queue"));
}

Result<int64_t> count_running_by_task(const Storage& storage, const std::string& task_name,
                                      const std::optional<std::string>& ns) {
  return dispatch(storage, [&](const sql::SqlPool& p) { return sql_common::count_running_by_task(p, task_name, ns); }, not_on_redis("count_running_by_task"));
}

}  // namespace korvel::storage
