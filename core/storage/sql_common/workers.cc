/*
 * Keeps the `workers` table up to date through one statement builder per operation, on a
 * connection checked out for the length of the call. A worker's row is written by registration,
 * refreshed by heartbeats that also carry back the drain request, and removed either by
 * unregistering or by the sweep. Drain requests travel through the status column: one caller sets
 * it and the worker sees it on its next heartbeat. Liveness is never stored; it follows from
 * comparing last_heartbeat with a cutoff, so the listing and the sweep must agree on the boundary.
 */
#include "core/storage/sql_common/workers.h"

#include <limits>
#include <span>
#include <utility>

#include "core/clock/clock.h"
#include "core/sql/builder/chunk.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


// now - kWorkerStaleMs without wrapping below the smallest signed 64-bit value.
int64_t stale_threshold(int64_t now_ms) {
  // The comparison adds to the minimum instead of subtracting from now_ms, because signed overflow
  // is undefined and has to be ruled out before the subtraction. With now_ms = 100000 the result
  // is 70000; with now_ms = kMin + 10 it is kMin, and since no heartbeat lies below kMin, nothing
  // counts as stale.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  return now_ms < kMin + kWorkerStaleMs ? kMin : now_ms - kWorkerStaleMs;
}

}  // namespace

Status register_worker(const sql::SqlPool& pool, const WorkerRegistration& reg) {
  // One clock reading serves both last_heartbeat and started_at, so a fresh row carries equal
  // values in the two columns.
  const int64_t now = clock::now_ms();
  sql::WorkerRow row;
  row.worker_id = reg.worker_id;
  row.last_heartbeat = now;
  row.queues = reg.queues;
  row.status = std::string(kWorkerActive);
  row.tags = reg.tags;
  row.resources = reg.resources;
  row.resource_health = reg.resource_health;
  row.threads = reg.threads;
  row.started_at = now;
  row.hostname = reg.hostname;
  row.pid = reg.pid;
  row.pool_type = reg.pool_type;
  row.sdk = reg.sdk;
  row.sdk_version = reg.sdk_version;
  row.registry_fingerprint = reg.registry_fingerprint;
  row.ns = reg.ns;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Both forms assign every column, absent values as NULL.
  KORVEL_TRY(execute(*conn, conn->dialect() == sql::Dialect::Sqlite ? sql::replace_into_workers(row)
                                                                    : sql::upsert_workers(row)));
  refresh_statistics(*conn);  // the worker's claims are planned next
  return {};
}

Status unregister_worker(const sql::SqlPool& pool, const std::string& worker_id) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_TRY(execute(*conn, sql::delete_from_workers_by_worker_id(conn.dialect(), worker_id)));
  return {};
}

// The update comes first and the status is read on the same connection. An update that matches no
// row is not an error here; the missing row shows up only in the select that follows. The same
// holds if a sweep deletes the row between the two statements: the caller gets absent and knows to
// register again.
Result<std::optional<bool>> worker_heartbeat(const sql::SqlPool& pool, const std::string& worker_id,
                                             const std::optional<std::string>& resource_health) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_TRY(execute(*conn, sql::update_workers_set_last_heartbeat_resource_health(conn.dialect(), now, resource_health, worker_id)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> status,
                          query_one<std::string>(*conn, sql::select_workers_status_by_worker_id(conn.dialect(), worker_id),
                                                 [](const sql::Row& r) { return r.text(0); }));
  // Absent must stay distinct from false: false means registered and not draining, absent means
  // there is no row.
  if (!status) return std::optional<bool>();
  return std::optional<bool>(*status == kWorkerDraining);
}

Result<bool> request_worker_drain(const sql::SqlPool& pool, const std::string& worker_id,
                                  const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(int64_t changed,
                          execute(*conn, sql::update_workers_set_status_filtered(conn.dialect(), std::string(kWorkerDraining),
                                                                                 worker_id, ns)));
  return changed > 0;
}

// The number of changed rows is dropped, so an unknown worker id also returns success.
// request_worker_drain is the variant that reports whether a row was hit.
Status set_worker_status(const sql::SqlPool& pool, const std::string& worker_id, bool draining) {
  const std::string status(draining ? kWorkerDraining : kWorkerActive);
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_TRY(execute(*conn, sql::update_workers_set_status(conn.dialect(), status, worker_id)));
  return {};
}

Result<std::vector<sql::WorkerRow>> list_workers(const sql::SqlPool& pool, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_all<sql::WorkerRow>(*conn, sql::select_workers_by_filter(conn.dialect(), ns),
                                   [](const sql::Row& row) { return sql::read_worker_row(row); });
}

// The boundary is inclusive here and exclusive in the sweep, so the two never overlap for the same
// instant. With now = 100000 the cutoff is 70000: a heartbeat at 70000 is live, one at 69999 can
// be reaped.
Result<std::vector<std::string>> list_live_workers(const sql::SqlPool& pool, int64_t cutoff) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_texts(*conn, sql::select_workers_worker_id_by_last_heartbeat_at_or_after(conn.dialect(), cutoff));
}

Result<std::vector<std::string>> reap_dead_workers(const sql::SqlPool& pool) {
  return reap_dead_workers_at(pool, clock::now_ms());
}

Result<std::vector<std::string>> reap_dead_workers_at(const sql::SqlPool& pool, int64_t now_ms) {
  // Computed once, so the selection and every chunk of the delete judge staleness against the same
  // instant.
  const int64_t threshold = stale_threshold(now_ms);
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // On SQLite the write lock keeps every heartbeat out between the selection and the delete, so the
  // selected ids are exactly the deleted ones. On PostgreSQL a heartbeat may land in between; the
  // delete's own heartbeat test then keeps that row, and the ids still present afterwards are
  // dropped from the answer.
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<std::vector<std::string>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                            query_texts(*conn, sql::select_workers_worker_id_by_last_heartbeat_before(conn.dialect(), threshold)));
    int64_t deleted = 0;
    // The ids are deleted in chunks to keep each statement's bind list bounded; all chunks share
    // the one transaction.
    for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
      KORVEL_ASSIGN_OR_RETURN(const int64_t n, execute(*conn, sql::delete_from_workers_by_worker_id_last_heartbeat(
                                                              conn.dialect(), std::vector<std::string>(chunk.begin(), chunk.end()), threshold)));
      deleted += n;
    }
    // Each delete is confined to the selected ids, so equal totals prove that every one of them
    // went and the per-id check can be skipped.
    if (deleted == static_cast<int64_t>(ids.size())) return ids;
    std::vector<std::string> gone;
    // Some selected row survived. If a, b and c were selected and b sent a heartbeat before the
    // delete, deleted is 2, the lookup still finds b, and the answer is a and c. The status value
    // itself is ignored; only the presence of a row matters.
    for (std::string& id : ids) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> left,
                              query_texts(*conn, sql::select_workers_status_by_worker_id(conn.dialect(), id)));
      if (left.empty()) gone.push_back(std::move(id));
    }
    return gone;
  });
}

}  // namespace korvel::sql_common
