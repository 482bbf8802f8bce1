/*
 * Records in the database which process runs a job, and judges from those rows whether a result
 * still counts. An insert that gives way to an existing row decides who gets a job, and the epoch
 * it hands out is what the owner later presents to the fence. The fence checks share one path: job
 * row and claim row are read together, then tested for status, attempt, namespace, owner and
 * epoch. The listings read one table first and match the other in memory by job id. Nothing is
 * kept in the process between calls, so the tables are the only shared state.
 */
#include "core/storage/sql_common/execution_claims.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/sql/builder/chunk.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/row_read.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/job_reads.h"

namespace korvel::sql_common {
namespace {


// Inserts one claim row. Nothing when the job already has one (unique violation); the epoch
// written otherwise.
Result<std::optional<int64_t>> insert_claim(sql::Connection& conn, const std::string& job_id,
                                            const std::string& owner, int64_t now) {
  // The epoch is drawn before the insert and returned from this variable, not read back, so it
  // must be the same value that goes into the row.
  const int64_t epoch = new_epoch();
  sql::ExecutionClaimRow row{job_id, owner, now, epoch};
  if (conn.dialect() == sql::Dialect::Postgres) {
    // A failed statement would abort the whole transaction on PostgreSQL, so a taken claim is
    // told by the row count of ON CONFLICT DO NOTHING instead of by a unique violation.
    KORVEL_ASSIGN_OR_RETURN(const int64_t changed, execute(conn, sql::upsert_execution_claims(std::move(row))));
    // Zero changed rows means another claim was there first. The epoch drawn above is then
    // dropped, since it stands in no row.
    return changed > 0 ? std::optional<int64_t>(epoch) : std::optional<int64_t>();
  }
  // On SQLite a unique violation undoes only the failed statement and leaves an open transaction
  // usable, so a batch can go on with its next id. Only that error becomes an empty result; any
  // other is passed on so that the caller rolls back.
  Result<int64_t> inserted = execute(conn, sql::insert_into_execution_claims(conn.dialect(), std::move(row)));
  if (inserted.ok()) return std::optional<int64_t>(epoch);
  if (inserted.error().is_db_error(DbErrorKind::UniqueViolation)) return std::optional<int64_t>();
  return std::move(inserted).error();
}


// PostgreSQL, inside the caller's transaction: the claim rows of `job_ids` as multi-row inserts
// that skip taken claims; a job gets its epoch when its own row went in (a job listed twice gets
// it once).
Result<std::vector<std::optional<int64_t>>> insert_claims_together(sql::Connection& conn,
                                                                   const std::vector<std::string>& job_ids,
                                                                   const std::string& owner, int64_t now) {
  // The rows are kept after the statements are built, because the answers below are found by
  // comparing each row's own epoch with the one the database returned.
  std::vector<sql::ExecutionClaimRow> rows;
  rows.reserve(job_ids.size());
  // Each listing draws its own epoch, even for a repeated id. This is what later tells the listing
  // that went in from its duplicate.
  for (const std::string& id : job_ids) rows.push_back(sql::ExecutionClaimRow{id, owner, now, new_epoch()});
  KORVEL_ASSIGN_OR_RETURN(std::vector<sql::Statement> stmts, sql::insert_execution_claims_batch_returning(rows));
  using Inserted = std::pair<std::string, int64_t>;
  {
    // Holds only the claims these statements inserted. A job whose claim was already taken returns
    // no row and so has no entry here.
    std::unordered_map<std::string, int64_t> inserted;
    for (const sql::Statement& stmt : stmts) {
      KORVEL_ASSIGN_OR_RETURN(std::vector<Inserted> got,
                              query_all<Inserted>(conn, stmt, [](const sql::Row& row) -> Result<Inserted> {
                                KORVEL_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
                                KORVEL_ASSIGN_OR_RETURN(int64_t epoch, row.i64(1));
                                return Inserted(std::move(job_id), epoch);
                              }));
      for (Inserted& i : got) inserted.emplace(std::move(i.first), i.second);
    }
    std::vector<std::optional<int64_t>> out;
    out.reserve(rows.size());
    for (const sql::ExecutionClaimRow& row : rows) {
      const auto it = inserted.find(row.job_id);
      // Finding the id is not enough when a job is listed twice. Say job a is listed with epochs 5
      // and 9 and the row with 5 goes in: the map holds a = 5, so the first listing gets 5, while
      // the second compares 9 with 5 and gets nothing.
      const bool ours = it != inserted.end() && row.epoch.has_value() && it->second == *row.epoch;
      out.push_back(ours ? row.epoch : std::nullopt);
    }
    return out;
  }
}

using TextPair = std::pair<std::string, std::string>;

// What the fence reads of the job row and of its claim row.
struct JobFence {
  // Holds the numeric code that job_status_code gives, not the enum, so compare it only with such
  // a code.
  int64_t status = 0;
  int64_t retry_count = 0;
  // Empty when the job's namespace column is NULL.
  std::optional<std::string> ns;
};
// Exists only for a job that has a claim row; the absence of a claim is told by an empty optional
// around this type, not by an empty worker_id.
struct ClaimFence {
  std::string worker_id;
  // Empty when the stored epoch is NULL; the fence then cannot compare epochs and goes by the
  // owner alone.
  std::optional<int64_t> epoch;
};

// The job is no longer running under the attempt the result came from, or is outside the namespace.
bool job_fence_lost(const JobFence& job, int32_t expected_retry_count, const std::optional<std::string>& ns) {
  // Running alone does not prove it is the same attempt. A result sent by the attempt with
  // retry_count 2 must be refused once the row says 3, even though the job is Running again.
  if (job.status != job_status_code(JobStatus::Running) || job.retry_count != expected_retry_count) return true;
  // Without a namespace the job may be in any. With one, a job whose own namespace is NULL does
  // not match, since an empty optional never equals a filled one.
  return ns.has_value() && job.ns != ns;
}

// The claim row belongs to another owner (an empty `owner` accepts any), or to another claim.
bool claim_fence_lost(const ClaimFence& claim, const std::string& owner, std::optional<int64_t> expected_epoch) {
  // The owner is tested before the epoch, so a claim taken over by another process is lost even
  // when one of the two epochs is unknown.
  if (!owner.empty() && claim.worker_id != owner) return true;
  return claim.epoch.has_value() && expected_epoch.has_value() && *claim.epoch != *expected_epoch;
}

// A missing claim row does not lose the fence; the job row alone then decides. fence_claim calls
// the two halves itself, because it may have to write the missing claim after them.
bool fence_lost(const JobFence& job, const std::optional<ClaimFence>& claim, const std::string& owner,
                int32_t expected_retry_count, std::optional<int64_t> expected_epoch,
                const std::optional<std::string>& ns) {
  if (job_fence_lost(job, expected_retry_count, ns)) return true;
  return claim.has_value() && claim_fence_lost(*claim, owner, expected_epoch);
}

// The job row and its claim row, when there is one.
using Fence = std::pair<JobFence, std::optional<ClaimFence>>;

// Runs `stmt` and hands each row to `on_row`. On PostgreSQL outside a transaction the read runs its
// generic plan: planned per call, the id list's custom plan costs more than the lookups it plans.
Status each_row_generic_plan(sql::Connection& conn, const sql::Statement& stmt,
                             const std::function<Status(const sql::Row&)>& on_row) {
  sql::PgConnection* pg = conn.postgres();
  // Only a PostgreSQL connection outside a transaction takes the generic-plan path below; both
  // paths hand the same rows to the callback.
  if (pg == nullptr || pg->in_transaction()) return conn.each_row(stmt, on_row);
  KORVEL_ASSIGN_OR_RETURN(sql::PgResult res, pg->query_generic_plan(stmt.text(), stmt.binds()));
  // The whole result is already in memory here. The first error from the callback ends the loop
  // and becomes the result of the read.
  for (int r = 0; r < res.rows(); ++r) KORVEL_TRY(on_row(sql::Row(res, r)));
  return {};
}

// The fences of the listed jobs that exist, by job id, each read with its claim in one statement.
Result<std::unordered_map<std::string, Fence>> read_fences(sql::Connection& conn, const std::vector<std::string>& ids) {
  // An id without an entry has no live job row, and callers must take that as a lost fence. The
  // map has no order, so callers that owe answers in input order walk their own list.
  std::unordered_map<std::string, Fence> found;
  // The ids go out in chunks so that a long list cannot pass the bind limit of one statement.
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(sql::Statement stmt,
                            sql::select_jobs_execution_claims_fence_by_ids(conn.dialect(), to_vector(chunk)));
    // The macros inside the lambda return from the lambda only. Its error stops the reading, and
    // the outer KORVEL_TRY then returns it from read_fences.
    KORVEL_TRY(each_row_generic_plan(conn, stmt, [&](const sql::Row& row) -> Status {
      KORVEL_ASSIGN_OR_RETURN(std::string id, row.text(0));
      JobFence job;
      KORVEL_ASSIGN_OR_RETURN(job.status, row.i64(1));
      KORVEL_ASSIGN_OR_RETURN(job.retry_count, row.i64(2));
      KORVEL_ASSIGN_OR_RETURN(job.ns, row.opt_text(3));
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> worker, row.opt_text(4));
      std::optional<ClaimFence> claim;
      // A NULL worker id stands for a job without a claim row, so the claim stays empty and the
      // epoch column is not read.
      if (worker) {
        claim.emplace();
        claim->worker_id = std::move(*worker);
        KORVEL_ASSIGN_OR_RETURN(claim->epoch, row.opt_i64(5));
      }
      // An id listed in two chunks is read twice; emplace keeps the first reading.
      found.emplace(std::move(id), Fence(std::move(job), std::move(claim)));
      return {};
    }));
  }
  return found;
}

// Takes the columns by position: foreign_claims relies on the job id coming first and the worker
// id second.
Result<TextPair> read_text_pair(const sql::Row& row) {
  KORVEL_ASSIGN_OR_RETURN(std::string first, row.text(0));
  KORVEL_ASSIGN_OR_RETURN(std::string second, row.text(1));
  return TextPair(std::move(first), std::move(second));
}

// (job_id, worker_id) of every claim whose owner is not alive. A long owner list is not bound (it
// could pass the bind limit): every claim is read and the live owners are skipped here.
Result<std::vector<TextPair>> foreign_claims(sql::Connection& conn, const std::vector<std::string>& live) {
  // An empty owner list makes the statement return every claim, which is how the long-list case
  // reads them all. An empty `live` would have the same effect, so list_orphaned_jobs must return
  // before calling this.
  const bool bind_owners = live.size() <= sql::kIdChunk;
  KORVEL_ASSIGN_OR_RETURN(std::vector<TextPair> claims,
                          query_all<TextPair>(conn,
                                              sql::select_execution_claims_job_id_worker_id_by_worker_id(
                                                  conn.dialect(), bind_owners ? live : std::vector<std::string>()),
                                              read_text_pair));
  if (bind_owners) return claims;
  // The hash set keeps the filter at one look-up per claim, instead of a scan of an owner list
  // known to be long here.
  const std::unordered_set<std::string> alive(live.begin(), live.end());
  std::erase_if(claims, [&](const TextPair& claim) { return alive.count(claim.second) != 0; });
  return claims;
}

// The jobs among `ids` that are Running (in the namespace when given), as summaries.
Result<std::vector<Job>> running_summaries(sql::Connection& conn, const std::vector<std::string>& ids,
                                           const std::optional<std::string>& ns) {
  std::vector<Job> out;
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> running,
                            query_jobs(conn, sql::select_jobs_summary_by_ids_status(conn.dialect(), to_vector(chunk),
                                                                                    JobStatus::Running, ns),
                                       sql::JobRowList::Summary));
    // Results are appended chunk by chunk, so with more than one chunk the order is that of the id
    // list's chunks, and within a chunk that of the query.
    std::move(running.begin(), running.end(), std::back_inserter(out));
  }
  return out;
}

// Settle deadlines of the given jobs' claims that carry one.
Result<std::unordered_map<std::string, int64_t>> settle_deadlines(sql::Connection& conn,
                                                                  const std::vector<std::string>& ids) {
  using Deadline = std::pair<std::string, int64_t>;
  // A job is missing here both when it has no claim and when its claim has no deadline;
  // list_settle_markers treats the two alike.
  std::unordered_map<std::string, int64_t> out;
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    KORVEL_ASSIGN_OR_RETURN(
        std::vector<Deadline> rows,
        query_all<Deadline>(conn,
                            sql::select_execution_claims_job_id_settle_deadline_ms_by_job_id_settle_deadline_ms_notnull(
                                conn.dialect(), to_vector(chunk)),
                            [](const sql::Row& row) -> Result<Deadline> {
                              KORVEL_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
                              KORVEL_ASSIGN_OR_RETURN(int64_t deadline, row.i64(1));
                              return Deadline(std::move(job_id), deadline);
                            }));
    for (Deadline& row : rows) out.emplace(std::move(row.first), row.second);
  }
  return out;
}

}  // namespace

Result<std::optional<int64_t>> claim_execution(const sql::SqlPool& pool, const std::string& job_id,
                                               const std::string& owner) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // No transaction is opened, because the single INSERT both tests for an existing claim and takes
  // it. A separate look-up first would let two processes find the claim free.
  return insert_claim(*conn, job_id, owner, clock::now_ms());
}

Result<std::vector<std::optional<int64_t>>> claim_execution_batch(const sql::SqlPool& pool,
                                                                  const std::vector<std::string>& job_ids,
                                                                  const std::string& owner) {
  using Epochs = std::vector<std::optional<int64_t>>;
  // Returning before the checkout means an empty list succeeds even when the pool has no
  // connection to give.
  if (job_ids.empty()) return Epochs();
  // Read once, so that all claims of the batch share one claimed_at.
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // A claim already taken is an empty entry in a successful result, so it does not roll back the
  // others; only an error returned from the lambda does.
  return in_transaction(*conn, sql::TxnKind::Write,
                        [&]() -> Result<Epochs> { return claim_executions_in(*conn, job_ids, owner, now); });
}

// Both dialects answer a repeated id alike: one listing gets the epoch and the other nothing. On
// SQLite this follows from the loop, where the second insert meets the row written by the first.
Result<std::vector<std::optional<int64_t>>> claim_executions_in(sql::Connection& conn,
                                                                const std::vector<std::string>& job_ids,
                                                                const std::string& owner, int64_t now) {
  using Epochs = std::vector<std::optional<int64_t>>;
  if (job_ids.empty()) return Epochs();
  if (conn.dialect() == sql::Dialect::Postgres) return insert_claims_together(conn, job_ids, owner, now);
  Epochs out;
  out.reserve(job_ids.size());
  for (const std::string& id : job_ids) {
    // An error here leaves the claims of earlier ids inserted, and only the rollback of the
    // caller's transaction takes them out again.
    KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> epoch, insert_claim(conn, id, owner, now));
    out.push_back(epoch);
  }
  return out;
}

Status clear_execution_claim(const sql::SqlPool& pool, const std::string& job_id, const std::optional<std::string>& ns) {
  if (ns.has_value()) {
    // get_job is given the pool, not a connection, so it runs before this function's own checkout.
    // In the other order one call could need two connections at once and stall on a small pool.
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(pool, job_id, ns));
    // A job not visible in the namespace is reported as success with the claim left in place, so
    // the caller cannot tell this from a deletion.
    if (!job.has_value()) return {};
  }
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The row count is dropped: deleting a claim that does not exist is a success, and repeating the
  // call does no harm.
  KORVEL_TRY(execute(*conn, sql::delete_from_execution_claims_by_job_id(conn.dialect(), job_id)));
  return {};
}

Result<std::optional<std::string>> fence_claim(sql::Connection& conn, const std::string& job_id,
                                               const std::string& owner, int32_t expected_retry_count,
                                               std::optional<int64_t> expected_epoch,
                                               const std::optional<std::string>& ns, bool insert) {
  // A writer behind the fence holds the job until it commits, so two writers never both find the
  // claim missing.
  if (insert) KORVEL_TRY(lock_job_row(conn, job_id));
  // Must come after the lock above: rows read before it could be out of date by the time the claim
  // is written.
  KORVEL_ASSIGN_OR_RETURN(auto found, read_fences(conn, {job_id}));
  const auto it = found.find(job_id);
  // A job without a live row is tested first, since the iterator may be read only when the job was
  // found.
  if (it == found.end() || job_fence_lost(it->second.first, expected_retry_count, ns)) {
    return CoreError::claim_lost(job_id);
  }
  const std::optional<ClaimFence>& claim = it->second.second;
  if (claim && claim_fence_lost(*claim, owner, expected_epoch)) return CoreError::claim_lost(job_id);
  // A claim that passed the fence keeps its row, claimed_at and epoch; only a missing one is
  // written. Without an expected epoch NULL is stored, and later fences on this claim then compare
  // the owner only.
  if (!claim && insert) {
    KORVEL_TRY(execute(conn, sql::insert_into_execution_claims(
                                 conn.dialect(), sql::ExecutionClaimRow{job_id, owner, clock::now_ms(), expected_epoch})));
  }
  // An empty namespace in a successful result means that the job has none. A lost claim is
  // reported only as the ClaimLost error, so the two cannot be confused.
  return std::move(it->second.first.ns);
}

Result<std::vector<bool>> check_claim_fences(const sql::SqlPool& pool, const std::vector<FenceQuery>& queries,
                                             const std::optional<std::string>& ns) {
  std::vector<bool> out;
  if (queries.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(queries.size());
  for (const FenceQuery& q : queries) ids.push_back(q.job_id);
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(auto found, read_fences(*conn, ids));
  out.reserve(queries.size());
  // Walks the queries, not the map, to keep one answer per query in input order. Two queries for
  // one job share the same reading, but each is judged by its own owner, retry count and epoch.
  for (const FenceQuery& q : queries) {
    const auto it = found.find(q.job_id);
    // True means lost, and a job with no live row counts as lost.
    out.push_back(it == found.end() || fence_lost(it->second.first, it->second.second, q.owner,
                                                  q.expected_retry_count, q.expected_epoch, ns));
  }
  return out;
}

Result<bool> check_claim_fence(const sql::SqlPool& pool, const std::string& job_id, const std::string& owner,
                               int32_t expected_retry_count, std::optional<int64_t> expected_epoch,
                               const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  Result<std::optional<std::string>> fence =
      fence_claim(*conn, job_id, owner, expected_retry_count, expected_epoch, ns, false);
  if (fence.ok()) return false;
  // Only ClaimLost is an answer. Other errors stay errors, so a failed read is not mistaken for a
  // superseded result, which would make the caller drop valid work.
  if (fence.error().kind() == ErrorKind::ClaimLost) return true;
  return std::move(fence).error();
}

Result<Reclaimed> reclaim_execution(const sql::SqlPool& pool, const std::string& job_id,
                                    const std::string& expected_owner, const std::string& new_owner) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  const int64_t now = clock::now_ms();
  const int64_t epoch = new_epoch();
  // The owner test and the change are one statement. If B and C both try to take a claim from A,
  // the first update makes its caller the owner; the second no longer finds A in the row and
  // changes nothing.
  KORVEL_ASSIGN_OR_RETURN(int64_t changed, execute(*conn, sql::update_execution_claims_set_worker_id_claimed_at_epoch(
                                                              conn.dialect(), new_owner, now, epoch, job_id, expected_owner)));
  // The epoch is filled in even when no row changed, and then it belongs to no claim. Callers must
  // look at the first member before using it.
  return Reclaimed{changed > 0, epoch};
}

Result<std::vector<OrphanedJob>> list_orphaned_jobs(const sql::SqlPool& pool, const std::vector<std::string>& live_owners,
                                                    const std::optional<std::string>& ns) {
  std::vector<OrphanedJob> out;
  // With no live owners given, every claim would count as foreign and every running job as
  // orphaned, so the call lists nothing instead.
  if (live_owners.empty()) return out;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(auto claims, foreign_claims(*conn, live_owners));
  if (claims.empty()) return out;
  std::unordered_map<std::string, std::string> owner_of;
  std::vector<std::string> ids;
  ids.reserve(claims.size());
  for (auto& [job_id, worker_id] : claims) {
    // The id is copied here before the next line moves it into the map; swapping the two lines
    // would collect emptied strings.
    ids.push_back(job_id);
    owner_of.emplace(std::move(job_id), std::move(worker_id));
  }
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> running, running_summaries(*conn, ids, ns));
  for (Job& job : running) {
    // The subscript finds an entry because the jobs were selected by the ids collected with the
    // map. The owner is fetched first, as job.id can no longer be relied on once the job is moved.
    std::string owner = owner_of[job.id];
    out.push_back(OrphanedJob{std::move(job), std::move(owner)});
  }
  return out;
}

Result<std::vector<OwnedJob>> list_owned_jobs(const sql::SqlPool& pool, const std::string& owner,
                                             const std::optional<std::string>& ns) {
  using Owned = std::pair<std::string, std::optional<int64_t>>;
  std::vector<OwnedJob> out;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(
      std::vector<Owned> claims,
      query_all<Owned>(*conn, sql::select_execution_claims_job_id_epoch_by_worker_id(conn.dialect(), owner),
                       [](const sql::Row& row) -> Result<Owned> {
                         KORVEL_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
                         KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> epoch, row.opt_i64(1));
                         return Owned(std::move(job_id), epoch);
                       }));
  if (claims.empty()) return out;
  std::unordered_map<std::string, std::optional<int64_t>> epoch_of;
  std::vector<std::string> ids;
  ids.reserve(claims.size());
  for (auto& [job_id, epoch] : claims) {
    ids.push_back(job_id);
    epoch_of.emplace(std::move(job_id), epoch);
  }
  // Claims can belong to jobs that are not Running or are outside the namespace; those drop out
  // here, so the result may be shorter than the claim list.
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> running, running_summaries(*conn, ids, ns));
  for (Job& job : running) {
    const std::optional<int64_t> epoch = epoch_of[job.id];
    out.push_back(OwnedJob{std::move(job), epoch});
  }
  return out;
}

Result<std::vector<SettleMarker>> list_settle_markers(const sql::SqlPool& pool, int64_t now_ms,
                                                      const std::optional<std::string>& ns) {
  std::vector<SettleMarker> out;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(
      std::vector<Job> timed_out,
      query_jobs(*conn, sql::select_jobs_running_timed_out(conn.dialect(), now_ms, ns), sql::JobRowList::Summary));
  if (timed_out.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(timed_out.size());
  for (const Job& j : timed_out) ids.push_back(j.id);
  KORVEL_ASSIGN_OR_RETURN(auto deadlines, settle_deadlines(*conn, ids));
  for (Job& job : timed_out) {
    auto it = deadlines.find(job.id);
    // With now_ms = 1000, a timed-out job without a deadline is listed with false, one with
    // deadline 900 or 1000 is listed with true, and one with deadline 1001 is left out because it
    // still has time to settle.
    if (it == deadlines.end()) {
      out.push_back(SettleMarker{std::move(job), false});
    } else if (it->second <= now_ms) {
      out.push_back(SettleMarker{std::move(job), true});
    }
  }
  return out;
}

Result<bool> clear_claim_settle(const sql::SqlPool& pool, const std::string& job_id, SettleGuard guard,
                                const std::optional<std::string>& ns) {
  // A guard has one kind, so at most one of the two conditions is set: an EpochIs guard with value
  // 5 sets epoch to 5 and leaves due_by empty.
  sql::SettleClearGuard condition;
  if (guard.kind == SettleGuard::Kind::EpochIs) condition.epoch = guard.value;
  if (guard.kind == SettleGuard::Kind::DeadlinePassed) condition.due_by = guard.value;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The namespace check and the update share one write transaction, so the job cannot change
  // between them.
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<bool> {
    if (ns.has_value()) {
      // Outer optional: the job exists; inner: its namespace.
      KORVEL_ASSIGN_OR_RETURN(
          std::optional<std::optional<std::string>> job_ns,
          query_one<std::optional<std::string>>(*conn, sql::select_jobs_namespace_by_id(conn.dialect(), job_id),
                                                [](const sql::Row& r) { return r.opt_text(0); }));
      // The result means the deadline was kept, so a missing job or another namespace answers
      // true. This is a normal return, not an error.
      if (!job_ns || *job_ns != ns) return true;
    }
    KORVEL_ASSIGN_OR_RETURN(
        int64_t changed, execute(*conn, sql::update_execution_claims_set_settle_deadline_ms(conn.dialect(), job_id, condition)));
    // The guard is tested by the update itself; zero changed rows covers both a failed guard and a
    // claim with no deadline.
    return changed == 0;
  });
}

Result<int64_t> purge_execution_claims(const sql::SqlPool& pool, int64_t cutoff) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Two times are at work: `cutoff` is compared with claimed_at, while the clock's now decides
  // whether a settle deadline has passed. An old claim with a deadline still ahead therefore
  // survives.
  const int64_t now = clock::now_ms();
  return execute(*conn, sql::delete_from_execution_claims_by_claimed_at_settle_deadline_ms(conn.dialect(), cutoff, now));
}

Result<int64_t> reap_expired_locks(const sql::SqlPool& pool, int64_t now_ms) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Expiry is judged by the caller's now_ms, not by the clock read here, so the caller decides
  // which locks count as expired.
  return execute(*conn, sql::delete_from_distributed_locks_by_expires_at(conn.dialect(), now_ms));
}

}  // namespace korvel::sql_common
