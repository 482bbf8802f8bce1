#include "core/clock/saturating.h"
#include "core/storage/sql_common/enqueue.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/clock/clock.h"
#include "core/records/new_job.h"
#include "core/records/uuid.h"
#include "core/sql/statements/archive.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs.h"
#include "core/storage/sql_common/dependency_waits.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {

constexpr int kUniqueAttempts = 3;
constexpr size_t kInsertChunk = 50;
// A batch this large can move the jobs table's size far enough for its statistics to be refreshed.
constexpr size_t kStatisticsBatch = 500;

// A job with its dependency list, kept apart because records::new_job consumes the request's.
struct Built {
  Job job;
  std::vector<std::string> depends_on;
};

Built build(NewJob request) {
  std::vector<std::string> deps = request.depends_on;
  return Built{records::new_job(std::move(request)), std::move(deps)};
}

std::vector<Built> build_all(std::vector<NewJob> requests) {
  std::vector<Built> out;
  out.reserve(requests.size());
  for (NewJob& r : requests) out.push_back(build(std::move(r)));
  return out;
}

// The checks of a job's dependencies, each parent once, in id order: the checks lock the parents
// (see check_dependency), and two enqueues that lock them in one order never wait on each other.
Status check_dependencies(sql::Connection& conn, const Built& b) {
  std::vector<std::string_view> parents(b.depends_on.begin(), b.depends_on.end());
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  for (std::string_view dep : parents) KORVEL_TRY(check_dependency(conn, std::string(dep), b.job.ns));
  return {};
}

// The ids of the jobs of a batch that have dependencies, in batch order.
std::vector<std::string> ids_with_dependencies(const std::vector<Built>& built) {
  std::vector<std::string> out;
  for (const Built& b : built) {
    if (!b.depends_on.empty()) out.push_back(b.job.id);
  }
  return out;
}

bool is_unique_violation(const CoreError& e) { return e.is_db_error(DbErrorKind::UniqueViolation); }

// The look-up a unique enqueue makes after a unique violation, on a connection of its own outside
// any transaction.
Result<std::optional<Job>> holder_after_violation(const sql::SqlPool& pool, const std::string& key,
                                                  const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return find_live_by_unique_key(*conn, key, ns);
}

}  // namespace

Status check_dependency(sql::Connection& conn, const std::string& dep_id,
                        const std::optional<std::string>& ns) {
  // The parent's row is read under a share lock: a transaction that is ending the parent (and
  // cancelling its dependents) is waited for and its outcome read, and one that starts to end it
  // after this read waits for this enqueue, so its cascade sees the new dependent.
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> live,
                          query_job(conn, sql::select_jobs_rows_by_id_for_share(conn.dialect(), dep_id),
                                    sql::JobRowList::Full));
  if (live) {
    const bool ended = live->status == JobStatus::Dead || live->status == JobStatus::Cancelled;
    if (ended || live->ns != ns) return CoreError::dependency_not_found(kDependencyRefused);
    return {};
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<Job> archived,
                          query_archived_job(conn, sql::select_archived_jobs_by_id(conn.dialect(), dep_id)));
  if (archived && archived->status == JobStatus::Complete && archived->ns == ns) return {};
  return CoreError::dependency_not_found(kDependencyRefused);
}

Status insert_dependency_rows(sql::Connection& conn, const std::string& job_id,
                              const std::vector<std::string>& depends_on) {
  for (const std::string& dep : depends_on) {
    KORVEL_TRY(execute(conn, sql::insert_into_job_dependencies(conn.dialect(), records::new_uuid_v7(), job_id, dep)));
  }
  return {};
}

Status insert_job_rows(sql::Connection& conn, const Job& job, const std::vector<std::string>& depends_on) {
  KORVEL_TRY(execute(conn, sql::insert_into_jobs(conn.dialect(), sql::job_insert_row(job))));
  KORVEL_TRY(insert_dependency_rows(conn, job.id, depends_on));
  if (depends_on.empty()) return {};
  return release_enqueued(conn, {job.id});
}

Result<std::optional<Job>> find_live_by_unique_key(sql::Connection& conn, const std::string& key,
                                                   const std::optional<std::string>& ns) {
  return query_job(conn, sql::select_jobs_rows_by_unique_key_live(conn.dialect(), key, ns), sql::JobRowList::Full);
}

Result<std::optional<Job>> find_debounce_target(sql::Connection& conn, const std::string& key,
                                                const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(
      std::vector<Job> pending,
      query_jobs(conn, sql::select_jobs_debounce_matches(conn.dialect(), key, JobStatus::Pending, ns), sql::JobRowList::Summary));
  if (pending.empty()) return std::optional<Job>();
  std::vector<std::string> ids;
  ids.reserve(pending.size());
  for (const Job& j : pending) ids.push_back(j.id);
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> claimed_ids,
                          query_texts(conn, sql::select_execution_claims_job_id_by_job_id(conn.dialect(), ids)));
  const std::unordered_set<std::string> claimed(claimed_ids.begin(), claimed_ids.end());
  for (Job& j : pending) {
    if (claimed.count(j.id) == 0) return std::optional<Job>(std::move(j));
  }
  return std::optional<Job>();
}

Result<Job> enqueue(const sql::SqlPool& pool, NewJob request) {
  Built b = build(std::move(request));
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  if (b.depends_on.empty()) {
    // One statement needs no transaction of its own, and skips two round trips on PostgreSQL.
    KORVEL_TRY(execute(*conn, sql::insert_into_jobs(conn.dialect(), sql::job_insert_row(b.job))));
    return std::move(b.job);
  }
  KORVEL_TRY(in_transaction(*conn, sql::TxnKind::Write, [&]() -> Status {
    KORVEL_TRY(check_dependencies(*conn, b));
    return insert_job_rows(*conn, b.job, b.depends_on);
  }));
  return std::move(b.job);
}

namespace {

// Checks the dependencies of a batch. An earlier job of the batch is a dependency of the same
// standing as a stored live one. The stored ones are checked after, each once per namespace
// asking, in id order (see check_dependencies).
Status check_batch_dependencies(sql::Connection& conn, const std::vector<Built>& built) {
  std::unordered_map<std::string_view, const std::optional<std::string>*> earlier;
  std::vector<std::pair<std::string_view, const std::optional<std::string>*>> stored;
  for (const Built& b : built) {
    for (const std::string& dep : b.depends_on) {
      const auto it = earlier.find(dep);
      if (it == earlier.end()) {
        stored.emplace_back(dep, &b.job.ns);
      } else if (*it->second != b.job.ns) {
        return CoreError::dependency_not_found(kDependencyRefused);
      }
    }
    earlier.emplace(b.job.id, &b.job.ns);
  }
  std::sort(stored.begin(), stored.end(),
            [](const auto& x, const auto& y) { return std::tie(x.first, *x.second) < std::tie(y.first, *y.second); });
  stored.erase(std::unique(stored.begin(), stored.end(),
                           [](const auto& x, const auto& y) { return x.first == y.first && *x.second == *y.second; }),
               stored.end());
  for (const auto& [dep, ns] : stored) KORVEL_TRY(check_dependency(conn, std::string(dep), *ns));
  return {};
}

// The writes of a checked batch: the INSERTs of its rows chunk by chunk, then those of its
// dependency rows and the release of its jobs whose dependencies are all met already.
struct BatchWrites {
  std::vector<std::vector<sql::Statement>> chunks;
  std::vector<sql::Statement> after;
};

Result<BatchWrites> batch_writes(sql::Dialect d, const std::vector<Built>& built) {
  BatchWrites out;
  for (size_t start = 0; start < built.size(); start += kInsertChunk) {
    const size_t end = std::min(built.size(), start + kInsertChunk);
    std::vector<sql::JobInsertRow> rows;
    rows.reserve(end - start);
    for (size_t i = start; i < end; ++i) rows.push_back(sql::job_insert_row(built[i].job));
    KORVEL_ASSIGN_OR_RETURN(std::vector<sql::Statement> inserts, sql::insert_into_jobs_batch(d, rows));
    out.chunks.push_back(std::move(inserts));
  }
  std::vector<sql::JobDependencyRow> deps;
  for (const Built& b : built) {
    for (const std::string& dep : b.depends_on) deps.push_back({records::new_uuid_v7(), b.job.id, dep});
  }
  if (deps.empty()) return out;
  KORVEL_ASSIGN_OR_RETURN(out.after, sql::insert_into_job_dependencies_batch(d, std::move(deps)));
  KORVEL_TRY(add_release_enqueued(d, ids_with_dependencies(built), out.after));
  return out;
}

// PostgreSQL: the batch in one transaction whose writes travel with its COMMIT, in one round trip
// after the dependency checks (the BEGIN travels with the first of those, or with the writes).
Status store_batch_pipelined(sql::Connection& conn, sql::PgConnection& pg, const std::vector<Built>& built) {
  KORVEL_ASSIGN_OR_RETURN(sql::PgTransaction txn, sql::PgTransaction::begin(pg));
  Status checked = check_batch_dependencies(conn, built);
  if (!checked.ok()) return txn.abort(std::move(checked).error());
  Result<BatchWrites> writes = batch_writes(sql::Dialect::Postgres, built);
  if (!writes.ok()) return txn.abort(std::move(writes).error());
  std::vector<sql::PgConnection::Pipelined> steps;
  for (const std::vector<sql::Statement>& chunk : writes->chunks) {
    for (const sql::Statement& stmt : chunk) steps.push_back({stmt.text(), stmt.binds()});
  }
  for (const sql::Statement& stmt : writes->after) steps.push_back({stmt.text(), stmt.binds()});
  Status committed = txn.commit_after(steps);
  if (!committed.ok()) return txn.abort(std::move(committed).error());
  return {};
}

// SQLite: the batch in one write transaction, one INSERT per row, each chunk of rows in a
// savepoint.
Status store_batch(sql::Connection& conn, const std::vector<Built>& built) {
  return in_transaction(conn, sql::TxnKind::Write, [&]() -> Status {
    KORVEL_TRY(check_batch_dependencies(conn, built));
    KORVEL_ASSIGN_OR_RETURN(const BatchWrites writes, batch_writes(conn.dialect(), built));
    for (const std::vector<sql::Statement>& chunk : writes.chunks) {
      KORVEL_TRY(in_transaction(conn, sql::TxnKind::Read, [&]() -> Status {
        for (const sql::Statement& insert : chunk) KORVEL_TRY(conn.execute(insert));
        return {};
      }));
    }
    for (const sql::Statement& stmt : writes.after) KORVEL_TRY(conn.execute(stmt));
    return {};
  });
}

}  // namespace

Result<std::vector<Job>> enqueue_batch(const sql::SqlPool& pool, std::vector<NewJob> requests) {
  std::vector<Built> built = build_all(std::move(requests));
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  sql::PgConnection* pg = conn->postgres();
  KORVEL_TRY(pg != nullptr ? store_batch_pipelined(*conn, *pg, built) : store_batch(*conn, built));
  if (built.size() >= kStatisticsBatch) refresh_statistics(*conn);
  std::vector<Job> out;
  out.reserve(built.size());
  for (Built& b : built) out.push_back(std::move(b.job));
  return out;
}

Result<UniqueEnqueued> enqueue_unique(const sql::SqlPool& pool, NewJob request) {
  const Built b = build(std::move(request));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    Result<UniqueEnqueued> r = [&]() -> Result<UniqueEnqueued> {
      KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
      return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<UniqueEnqueued> {
        if (b.job.unique_key) {
          KORVEL_ASSIGN_OR_RETURN(std::optional<Job> held, find_live_by_unique_key(*conn, *b.job.unique_key, b.job.ns));
          if (held) return UniqueEnqueued{std::move(*held), true};
        }
        KORVEL_TRY(check_dependencies(*conn, b));
        KORVEL_TRY(insert_job_rows(*conn, b.job, b.depends_on));
        return UniqueEnqueued{b.job, false};
      });
    }();
    if (r.ok() || !is_unique_violation(r.error())) return r;
    if (b.job.unique_key) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> held, holder_after_violation(pool, *b.job.unique_key, b.job.ns));
      if (held) return UniqueEnqueued{std::move(*held), true};
    }
  }
  return CoreError::other("enqueue_unique: unique key contended across retries");
}

Result<std::vector<UniqueEnqueued>> enqueue_unique_batch(const sql::SqlPool& pool, std::vector<NewJob> requests) {
  const std::vector<Built> built = build_all(std::move(requests));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    Result<std::vector<UniqueEnqueued>> r = [&]() -> Result<std::vector<UniqueEnqueued>> {
      KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
      return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<std::vector<UniqueEnqueued>> {
        std::vector<UniqueEnqueued> out;
        out.reserve(built.size());
        for (const Built& b : built) {
          if (b.job.unique_key) {
            KORVEL_ASSIGN_OR_RETURN(std::optional<Job> held,
                                    find_live_by_unique_key(*conn, *b.job.unique_key, b.job.ns));
            if (held) {
              out.push_back(UniqueEnqueued{std::move(*held), true});
              continue;
            }
          }
          KORVEL_TRY(check_dependencies(*conn, b));
          KORVEL_TRY(insert_job_rows(*conn, b.job, b.depends_on));
          out.push_back(UniqueEnqueued{b.job, false});
        }
        return out;
      });
    }();
    if (r.ok() || !is_unique_violation(r.error())) return r;
  }
  return CoreError::other("enqueue_unique_batch: unique key contended across retries");
}

Result<Job> enqueue_debounced(const sql::SqlPool& pool, NewJob request, records::DebounceWindow window,
                              const DebounceSerialiser& serialise) {
  KORVEL_ASSIGN_OR_RETURN(const std::string key, records::validate_debounce(request, window));
  Built b = build(std::move(request));
  const int64_t now = clock::now_ms();
  b.job.created_at = now;
  b.job.scheduled_at = saturating_add(now, window.window_ms);
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<Job> {
    if (serialise) KORVEL_TRY(serialise(*conn, b.job.ns, key));
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> target, find_debounce_target(*conn, key, b.job.ns));
    if (target) {
      const int64_t due = std::min(saturating_add(target->created_at, window.max_wait_ms), b.job.scheduled_at);
      if (window.replace_payload) {
        KORVEL_TRY(execute(*conn, sql::update_jobs_set_scheduled_at_payload(conn.dialect(), due, b.job.payload, target->id)));
      } else {
        KORVEL_TRY(execute(*conn, sql::update_jobs_set_scheduled_at(conn.dialect(), due, target->id)));
      }
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> slid,
                              query_job(*conn, sql::select_jobs_rows_by_id(conn.dialect(), target->id), sql::JobRowList::Full));
      if (!slid) return sql::sqlite_layer_error("debounce target vanished inside its transaction");
      return std::move(*slid);
    }
    KORVEL_TRY(check_dependencies(*conn, b));
    if (window.max_pending) {
      KORVEL_ASSIGN_OR_RETURN(
          const int64_t pending,
          query_count(*conn, sql::select_jobs_count_by_queue_status(conn.dialect(), b.job.queue, JobStatus::Pending)));
      if (pending >= *window.max_pending) return CoreError::queue_full(b.job.queue, pending, *window.max_pending);
    }
    KORVEL_TRY(insert_job_rows(*conn, b.job, b.depends_on));
    return b.job;
  });
}

}  // namespace korvel::sql_common
