/*
 * Tracks which owner is executing each job through a claim row holding the owner, the claim time
 * and a random epoch. A claim is won by inserting the row, taken over by an update conditional on
 * the previous owner, and checked by a fence that compares job state, owner and epoch. Recovery
 * reads the same rows from the other side, looking for running jobs whose owner is not alive or
 * whose timeout has passed. Operations on several rows, and checks that must hold until a write,
 * run in an immediate transaction.
 */
#include "core/storage/sqlite/execution_claims.h"

#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/clock/clock.h"
#include "core/sql/builder/chunk.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/jobs.h"
#include "core/sql/statements/row_read.h"
#include "core/storage/sqlite/job_reads.h"
#include "core/storage/sqlite/statement_exec.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kLite = sql::Dialect::Sqlite;

// Inserts one claim row. Nothing when the job already has one (unique violation); the epoch
// written otherwise.
Result<std::optional<int64_t>> insert_claim(sql::SqliteConnection& conn, const std::string& job_id,
                                            const std::string& owner, int64_t now) {
  // The epoch is drawn before the insert, so the value returned to the winner is exactly the one
  // stored in its row.
  const int64_t epoch = exec::new_epoch();
  Result<int64_t> inserted =
      exec::run(conn, sql::insert_into_execution_claims(kLite, sql::ExecutionClaimRow{job_id, owner, now, epoch}));
  if (inserted.ok()) return std::optional<int64_t>(epoch);
  // Losing the race is a normal outcome, reported as an empty value. Any other database error goes
  // to the caller.
  if (inserted.error().is_db_error(DbErrorKind::UniqueViolation)) return std::optional<int64_t>();
  return std::move(inserted).error();
}

std::vector<std::string> to_vector(std::span<const std::string> ids) { return {ids.begin(), ids.end()}; }

// (job_id, worker_id) of every claim whose owner is not alive. A long owner list is not bound (it
// could pass the bind limit): every claim is read and the live owners are skipped here.
Result<std::vector<std::pair<std::string, std::string>>> foreign_claims(sql::SqliteConnection& conn,
                                                                        const std::vector<std::string>& live) {
  // Up to kIdChunk owners are bound into the statement, which then does the filtering. Beyond that
  // an empty list is passed, the statement returns every claim, and the set below does the work.
  const bool bind_owners = live.size() <= sql::kIdChunk;
  auto stmt = sql::select_execution_claims_job_id_worker_id_by_worker_id(
      kLite, bind_owners ? live : std::vector<std::string>());
  if (!stmt.ok()) return std::move(stmt).error();
  const std::unordered_set<std::string> alive(live.begin(), live.end());
  KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, exec::prepare(conn, *stmt));
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    KORVEL_ASSIGN_OR_RETURN(bool has_row, st.step());
    if (!has_row) return out;
    const sql::SqliteRow row(st);
    KORVEL_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
    KORVEL_ASSIGN_OR_RETURN(std::string worker_id, row.text(1));
    // Needed only when the owners were not bound; otherwise the statement has already left the
    // live ones out.
    if (!bind_owners && alive.count(worker_id) != 0) continue;
    out.emplace_back(std::move(job_id), std::move(worker_id));
  }
}

// Settle deadlines of the given jobs' claims that carry one.
Result<std::unordered_map<std::string, int64_t>> settle_deadlines(sql::SqliteConnection& conn,
                                                                  const std::vector<std::string>& ids) {
  std::unordered_map<std::string, int64_t> out;
  // Jobs without a claim, or whose claim has no deadline, get no entry in the map.
  // list_settle_markers relies on that absence.
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    auto stmt = sql::select_execution_claims_job_id_settle_deadline_ms_by_job_id_settle_deadline_ms_notnull(
        kLite, to_vector(chunk));
    if (!stmt.ok()) return std::move(stmt).error();
    KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, exec::prepare(conn, *stmt));
    while (true) {
      KORVEL_ASSIGN_OR_RETURN(bool has_row, st.step());
      if (!has_row) break;
      const sql::SqliteRow row(st);
      KORVEL_ASSIGN_OR_RETURN(std::string job_id, row.text(0));
      KORVEL_ASSIGN_OR_RETURN(int64_t deadline, row.i64(1));
      out.emplace(std::move(job_id), deadline);
    }
  }
  return out;
}

}  // namespace

Result<std::optional<int64_t>> claim_execution(sql::SqlitePool& pool, const std::string& job_id,
                                               const std::string& owner) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  return insert_claim(*conn, job_id, owner, clock::now_ms());
}

// The result has one entry per input id, in the same order: an epoch where the claim was won,
// empty where the job was already claimed. An id given twice gets an epoch the first time and
// empty the second, because its own first insert then stands in the way.
Result<std::vector<std::optional<int64_t>>> claim_execution_batch(sql::SqlitePool& pool,
                                                                  const std::vector<std::string>& job_ids,
                                                                  const std::string& owner) {
  using Epochs = std::vector<std::optional<int64_t>>;
  if (job_ids.empty()) return Epochs();
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  // All inserts share one transaction and one claim time. A job that is already claimed does not
  // stop the loop, but any other error ends the whole batch.
  return exec::immediate(*conn, [&](sql::SqliteConnection& c) -> Result<Epochs> {
    Epochs out;
    out.reserve(job_ids.size());
    for (const std::string& id : job_ids) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> epoch, insert_claim(c, id, owner, now));
      out.push_back(epoch);
    }
    return out;
  });
}

Status clear_execution_claim(sql::SqlitePool& pool, const std::string& job_id, const std::optional<std::string>& ns) {
  // With a namespace, the job must first be found in it; otherwise the call succeeds without
  // deleting anything. get_job runs before the checkout below because it takes the pool itself, so
  // this function does not hold a connection meanwhile.
  if (ns.has_value()) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(pool, job_id, ns));
    if (!job.has_value()) return {};
  }
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  KORVEL_TRY(exec::run(*conn, sql::delete_from_execution_claims_by_job_id(kLite, job_id)));
  return {};
}

// Confirms that the caller still holds the job, and returns the job's namespace if so. The job
// must be running with the expected retry count, and an existing claim must name the owner. Every
// mismatch gives the same claim_lost error, while other errors mean the check could not be made.
// It works on the caller's connection, so inside an open transaction the check and the caller's
// later writes belong together.
Result<std::optional<std::string>> fence_claim(sql::SqliteConnection& conn, const std::string& job_id,
                                               const std::string& owner, int32_t expected_retry_count,
                                               std::optional<int64_t> expected_epoch,
                                               const std::optional<std::string>& ns, bool insert) {
  std::optional<std::string> job_ns;
  {
    auto stmt = sql::select_jobs_status_retry_count_namespace_by_id(kLite, job_id);
    if (!stmt.ok()) return std::move(stmt).error();
    KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, exec::prepare(conn, *stmt));
    KORVEL_ASSIGN_OR_RETURN(bool found, st.step());
    if (!found) return CoreError::claim_lost(job_id);
    const sql::SqliteRow row(st);
    KORVEL_ASSIGN_OR_RETURN(int64_t status, row.i64(0));
    KORVEL_ASSIGN_OR_RETURN(int64_t retry_count, row.i64(1));
    KORVEL_ASSIGN_OR_RETURN(job_ns, row.opt_text(2));
    // The retry count tells attempts of the same job apart. If a worker started at retry_count 1
    // and the job now runs again at 2, the older attempt fails here even though the status is
    // running.
    if (status != job_status_code(JobStatus::Running) || retry_count != expected_retry_count) {
      return CoreError::claim_lost(job_id);
    }
    // A job without a namespace also fails when the caller names one, since an empty optional
    // never equals a set one.
    if (ns.has_value() && job_ns != ns) return CoreError::claim_lost(job_id);
  }
  bool has_claim = false;
  {
    auto stmt = sql::select_execution_claims_worker_id_epoch_by_job_id(kLite, job_id);
    if (!stmt.ok()) return std::move(stmt).error();
    KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, exec::prepare(conn, *stmt));
    KORVEL_ASSIGN_OR_RETURN(has_claim, st.step());
    if (has_claim) {
      const sql::SqliteRow row(st);
      KORVEL_ASSIGN_OR_RETURN(std::string worker_id, row.text(0));
      KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> epoch, row.opt_i64(1));
      if (worker_id != owner) return CoreError::claim_lost(job_id);
      // Epochs are compared only when both sides have one. A claim stored without an epoch, or a
      // caller that passes none, is judged by owner alone.
      if (epoch.has_value() && expected_epoch.has_value() && *epoch != *expected_epoch) {
        return CoreError::claim_lost(job_id);
      }
    }
  }
  // A missing claim is not a loss by itself, as the job row has already passed its checks. With
  // insert set, the claim is written again under the caller's own epoch, so later fences with that
  // epoch still match.
  if (!has_claim && insert) {
    KORVEL_TRY(exec::run(conn, sql::insert_into_execution_claims(
                                   kLite, sql::ExecutionClaimRow{job_id, owner, clock::now_ms(), expected_epoch})));
  }
  return job_ns;
}

// Returns true when the claim is lost and false when it still holds. Passing insert as false keeps
// this a pure check that writes nothing.
Result<bool> check_claim_fence(sql::SqlitePool& pool, const std::string& job_id, const std::string& owner,
                               int32_t expected_retry_count, std::optional<int64_t> expected_epoch,
                               const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  Result<std::optional<std::string>> fence =
      fence_claim(*conn, job_id, owner, expected_retry_count, expected_epoch, ns, false);
  if (fence.ok()) return false;
  if (fence.error().kind() == ErrorKind::ClaimLost) return true;
  return std::move(fence).error();
}

// A compare-and-set: the update names the expected owner, so of several callers trying to take
// over from the same owner, only the first finds it still there, provided the new owner differs.
// The previous owner then fails fence_claim on the owner test.
Result<Reclaimed> reclaim_execution(sql::SqlitePool& pool, const std::string& job_id,
                                    const std::string& expected_owner, const std::string& new_owner) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  const int64_t now = clock::now_ms();
  const int64_t epoch = exec::new_epoch();
  KORVEL_ASSIGN_OR_RETURN(int64_t changed, exec::run(*conn, sql::update_execution_claims_set_worker_id_claimed_at_epoch(
                                                                kLite, new_owner, now, epoch, job_id, expected_owner)));
  // The epoch is filled in even when no row changed. It is stored nowhere in that case, so the
  // flag has to be tested first.
  return Reclaimed{changed > 0, epoch};
}

Result<std::vector<OrphanedJob>> list_orphaned_jobs(sql::SqlitePool& pool, const std::vector<std::string>& live_owners,
                                                    const std::optional<std::string>& ns) {
  std::vector<OrphanedJob> out;
  // With no live owners every claim would look foreign and every running job orphaned. An empty
  // list therefore reports nothing.
  if (live_owners.empty()) return out;
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  KORVEL_ASSIGN_OR_RETURN(auto claims, foreign_claims(*conn, live_owners));
  if (claims.empty()) return out;
  std::unordered_map<std::string, std::string> owner_of;
  std::vector<std::string> ids;
  ids.reserve(claims.size());
  for (auto& [job_id, worker_id] : claims) {
    // The id is copied into the list before the next line moves it into the map; the other order
    // would push an emptied string.
    ids.push_back(job_id);
    owner_of.emplace(std::move(job_id), std::move(worker_id));
  }
  for (std::span<const std::string> chunk : sql::chunks(ids, sql::kIdChunk)) {
    // A foreign claim alone is not enough: the job must also be running and pass the namespace
    // filter. Claims of other jobs drop out here.
    KORVEL_ASSIGN_OR_RETURN(std::vector<Job> running,
                            exec::jobs(*conn, sql::select_jobs_summary_by_ids_status(kLite, to_vector(chunk),
                                                                                     JobStatus::Running, ns),
                                       sql::JobRowList::Summary));
    for (Job& job : running) {
      // The owner is looked up before the job is moved from, because the key is the job's own id.
      std::string owner = owner_of[job.id];
      out.push_back(OrphanedJob{std::move(job), std::move(owner)});
    }
  }
  return out;
}

// Sorts timed-out running jobs by their settle deadline. With now_ms = 1000, a job without a
// deadline is returned with false, one with deadline 900 or 1000 with true, and one with deadline
// 1500 is left out because it still has time to settle.
Result<std::vector<SettleMarker>> list_settle_markers(sql::SqlitePool& pool, int64_t now_ms,
                                                      const std::optional<std::string>& ns) {
  std::vector<SettleMarker> out;
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  KORVEL_ASSIGN_OR_RETURN(
      std::vector<Job> timed_out,
      exec::jobs(*conn, sql::select_jobs_running_timed_out(kLite, now_ms, ns), sql::JobRowList::Summary));
  if (timed_out.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(timed_out.size());
  for (const Job& j : timed_out) ids.push_back(j.id);
  KORVEL_ASSIGN_OR_RETURN(auto deadlines, settle_deadlines(*conn, ids));
  for (Job& job : timed_out) {
    auto it = deadlines.find(job.id);
    if (it == deadlines.end()) {
      out.push_back(SettleMarker{std::move(job), false});
    } else if (it->second <= now_ms) {
      out.push_back(SettleMarker{std::move(job), true});
    }
  }
  return out;
}

Result<bool> clear_claim_settle(sql::SqlitePool& pool, const std::string& job_id, SettleGuard guard,
                                const std::optional<std::string>& ns) {
  // At most one condition is set, depending on the kind of guard; for any other kind both fields
  // stay unset.
  sql::SettleClearGuard condition;
  if (guard.kind == SettleGuard::Kind::EpochIs) condition.epoch = guard.value;
  if (guard.kind == SettleGuard::Kind::DeadlinePassed) condition.due_by = guard.value;
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  // The namespace check and the update share the write lock, so the job cannot change between
  // them.
  return exec::immediate(*conn, [&](sql::SqliteConnection& c) -> Result<bool> {
    if (ns.has_value()) {
      auto stmt = sql::select_jobs_namespace_by_id(kLite, job_id);
      if (!stmt.ok()) return std::move(stmt).error();
      KORVEL_ASSIGN_OR_RETURN(sql::SqliteStatement st, exec::prepare(c, *stmt));
      KORVEL_ASSIGN_OR_RETURN(bool found, st.step());
      if (!found) return true;
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> job_ns, sql::SqliteRow(st).opt_text(0));
      if (job_ns != ns) return true;
    }
    KORVEL_ASSIGN_OR_RETURN(
        int64_t changed, exec::run(c, sql::update_execution_claims_set_settle_deadline_ms(kLite, job_id, condition)));
    // True means that nothing was cleared, matching the early returns above for a missing job or a
    // different namespace. False means the update changed the claim.
    return changed == 0;
  });
}

// Two times go into the statement: the caller's cutoff for the age of the claim, and the current
// time for its settle deadline. The result is the number from the delete.
Result<int64_t> purge_execution_claims(sql::SqlitePool& pool, int64_t cutoff) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  const int64_t now = clock::now_ms();
  return exec::run(*conn, sql::delete_from_execution_claims_by_claimed_at_settle_deadline_ms(kLite, cutoff, now));
}

Result<int64_t> reap_expired_locks(sql::SqlitePool& pool, int64_t now_ms) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, exec::checkout(pool));
  return exec::run(*conn, sql::delete_from_distributed_locks_by_expires_at(kLite, now_ms));
}

}  // namespace korvel::sqlite
