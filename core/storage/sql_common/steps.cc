/*
 * Stores the steps of a running job at consecutive positions from 0 and reads them back. A commit
 * first proves its claim through fence_claim, then looks at its position: the same step already
 * there counts as a repeat, a different one is a divergence, and a free position gets a new row if
 * slot and limits allow. A sleep commit also drops the claim and parks the job as Pending until
 * the deadline. Each commit is one write transaction, so checks and writes hold or fail together.
 * A StepTally carried between run commits can replace the aggregate count.
 */
#include "core/storage/sql_common/steps.h"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/records/job.h"
#include "core/sql/statements/claims_locks_steps.h"
#include "core/sql/statements/jobs_write.h"
#include "core/sql/statements/row_read.h"
#include "core/storage/sql_common/execution_claims.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/step_rows.h"

namespace korvel {

// Limits can be lowered but not raised past the caps: a step_count above kStepCountCap becomes the
// cap, and a smaller one stays as it is.
StepLimits StepLimits::clamped() const {
  return StepLimits{std::min(step_bytes, kStepBytesCap), std::min(total_bytes, kTotalBytesCap),
                    std::min(step_count, kStepCountCap)};
}

}  // namespace korvel

namespace korvel::sql_common {
namespace {


// The step already stored at a position: its key, its kind text, and the result (run commits) or
// deadline (sleep commits).
template <class Third>
struct StoredSlot {
  std::string step_key;
  std::string kind;
  Third third;
};

using RunSlot = StoredSlot<std::optional<Bytes>>;
using SleepSlot = StoredSlot<std::optional<int64_t>>;

Result<RunSlot> read_run_slot(const sql::Row& r) {
  KORVEL_TRY(r.expect_columns(3));
  RunSlot s;
  KORVEL_ASSIGN_OR_RETURN(s.step_key, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(s.kind, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(s.third, r.opt_bytes(2));
  return s;
}

Result<SleepSlot> read_sleep_slot(const sql::Row& r) {
  KORVEL_TRY(r.expect_columns(3));
  SleepSlot s;
  KORVEL_ASSIGN_OR_RETURN(s.step_key, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(s.kind, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(s.third, r.opt_i64(2));
  return s;
}

// Positions run from 0 without gaps, so `count` is also the next free position: with 3 steps
// stored at 0, 1 and 2, the next commit must have seq 3.
struct StepUsage {
  int64_t count = 0;
  int64_t total_bytes = 0;
};

// The statement yields ten columns; 0, 2 and 7 have no place in RecordedStep and are skipped, so
// the indexes below must follow the column order of the SELECT.
Result<RecordedStep> read_recorded_step(const sql::Row& r) {
  KORVEL_TRY(r.expect_columns(10));
  RecordedStep s;
  KORVEL_ASSIGN_OR_RETURN(s.job_id, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(s.step_key, r.text(3));
  KORVEL_ASSIGN_OR_RETURN(s.seq, r.i32(4));
  KORVEL_ASSIGN_OR_RETURN(std::string kind, r.text(5));
  // Any kind text other than that of Sleep is read as Run; an unknown one raises no error.
  s.kind = kind == step_kind_text(StepKind::Sleep) ? StepKind::Sleep : StepKind::Run;
  KORVEL_ASSIGN_OR_RETURN(s.result, r.opt_bytes(6));
  KORVEL_ASSIGN_OR_RETURN(s.wake_at, r.opt_i64(8));
  KORVEL_ASSIGN_OR_RETURN(s.created_at, r.i64(9));
  return s;
}

// The job's step count and bytes, in one read.
Result<StepUsage> step_usage(sql::Connection& conn, const std::string& job_id) {
  KORVEL_ASSIGN_OR_RETURN(
      std::optional<StepUsage> usage,
      query_one<StepUsage>(conn, sql::select_job_steps_count_sum_result_len_by_job_id(conn.dialect(), job_id),
                           [](const sql::Row& r) -> Result<StepUsage> {
                             KORVEL_TRY(r.expect_columns(2));
                             StepUsage u;
                             KORVEL_ASSIGN_OR_RETURN(u.count, r.i64(0));
                             // SUM over no rows is NULL in SQL, so a job without steps reads as no
                             // value here and becomes 0 bytes.
                             KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> bytes, r.opt_i64(1));
                             u.total_bytes = bytes.value_or(0);
                             return u;
                           }));
  return usage.value_or(StepUsage{});
}

// The usage `tally` holds when it is still the job's (its last row is still stored at its
// position and the commit takes the next one), else as `step_usage` reads it.
Result<StepUsage> step_usage_at(sql::Connection& conn, const PendingStep& step, const StepTally* tally) {
  // The tally is a hint and is checked before use. With count 3 and a commit at seq 3, the row at
  // position 2 must still have the id in last_id; then one lookup replaces the aggregate over the
  // job's steps. A tally of another job, or one that is behind, falls through to step_usage.
  if (tally != nullptr && !tally->last_id.empty() && tally->job_id == step.job_id && tally->count == step.seq) {
    KORVEL_ASSIGN_OR_RETURN(
        std::optional<std::string> last_id,
        query_one<std::string>(conn, sql::select_job_steps_id_by_job_id_seq(conn.dialect(), step.job_id, step.seq - 1),
                               [](const sql::Row& r) { return r.text(0); }));
    // Each inserted row gets a new id, so a row deleted and written again at the same position
    // does not match. When no row is found the optional is empty and the comparison is false.
    if (last_id == tally->last_id) return StepUsage{tally->count, tally->total_bytes};
  }
  return step_usage(conn, step.job_id);
}

// A new step may only take the next free position, under a key the job does not use yet.
Status check_step_slot(sql::Connection& conn, const PendingStep& step, int64_t count) {
  // The key is looked up before the position is compared, so reusing a key is reported with the
  // place where it was committed and not as a plain position mismatch.
  KORVEL_ASSIGN_OR_RETURN(std::optional<int32_t> taken,
                          query_one<int32_t>(conn,
                                             sql::select_job_steps_seq_by_job_id_step_key(conn.dialect(), step.job_id,
                                                                                          step.step_key),
                                             [](const sql::Row& r) { return r.i32(0); }));
  if (taken.has_value()) {
    return CoreError::step_divergence(step.job_id, step.seq, "an unused step key",
                                      fmt::format("'{}', already committed at position {}", step.step_key, *taken));
  }
  // Refusing any other position keeps the numbering free of gaps, on which the count and the tally
  // check rely. With 2 steps stored, seq 5 fails and the error names position 2 as the expected
  // one.
  if (step.seq != count) {
    return CoreError::step_divergence(step.job_id, step.seq, fmt::format("position {}", count),
                                      fmt::format("position {}", step.seq));
  }
  return {};
}

// `n` includes the step about to be added. With a limit of 100, a count of 99 gives 100 and
// passes; a count of 100 gives 101 and is refused.
Status check_step_count(int64_t count, const std::string& step_key, const StepLimits& limits) {
  const uint64_t n = static_cast<uint64_t>(count) + 1;
  if (n > limits.step_count) return CoreError::step_limit_exceeded(step_key, "step count", n, limits.step_count);
  return {};
}

CoreError other_step_at_position(const PendingStep& step, std::string_view pending_kind, const std::string& stored_kind,
                                 const std::string& stored_key) {
  return CoreError::step_divergence(step.job_id, step.seq, fmt::format("a {} step '{}'", stored_kind, stored_key),
                                    fmt::format("a {} step '{}'", pending_kind, step.step_key));
}

// A missing result and an empty one become the same empty span, so they compare as equal when a
// commit is repeated, and both add 0 bytes to the total.
std::span<const uint8_t> bytes_or_empty(const std::optional<Bytes>& b) {
  return b.has_value() ? std::span<const uint8_t>(*b) : std::span<const uint8_t>();
}

// What a run commit did: nothing (the step was stored already), or the tally after its new row.
using RunCommitted = std::optional<StepTally>;

Result<RunCommitted> commit_run_txn(sql::Connection& conn, const StepFence& fence, const PendingStep& step,
                                    const StepLimits& limits, const StepTally* tally) {
  // The claim is checked first and in the same write transaction as the insert, so it cannot pass
  // to another owner in between. The new row takes the namespace returned here, not the one in the
  // fence.
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> job_ns,
                          fence_claim(conn, step.job_id, fence.owner, fence.expected_retry_count,
                                      fence.expected_epoch, fence.ns, true));
  KORVEL_ASSIGN_OR_RETURN(
      std::optional<RunSlot> stored,
      query_one<RunSlot>(conn, sql::select_job_steps_step_key_kind_result_by_job_id_seq(conn.dialect(), step.job_id, step.seq),
                         read_run_slot));
  const std::string_view kind = step_kind_text(step.kind);
  // A repeat of a stored step is answered before slot and limits are checked, so a step already
  // committed is still accepted when the job is at its limits.
  if (stored.has_value()) {
    if (stored->step_key != step.step_key || stored->kind != kind) {
      return other_step_at_position(step, kind, stored->kind, stored->step_key);
    }
    const auto have = bytes_or_empty(stored->third);
    const auto want = bytes_or_empty(step.result);
    // This form of std::equal also compares the lengths, so a result that is merely a prefix of
    // the stored one is a divergence. The empty RunCommitted makes commit_run return true.
    if (std::equal(have.begin(), have.end(), want.begin(), want.end())) return RunCommitted();
    return CoreError::step_divergence(step.job_id, step.seq,
                                      fmt::format("the stored result of '{}'", stored->step_key),
                                      "a different result for the same step");
  }
  KORVEL_ASSIGN_OR_RETURN(StepUsage usage, step_usage_at(conn, step, tally));
  KORVEL_TRY(check_step_slot(conn, step, usage.count));
  KORVEL_TRY(check_step_count(usage.count, step.step_key, limits));
  // With 900 bytes stored and a limit of 1000, a result of 100 bytes gives 1000 and passes, while
  // 101 bytes gives 1001 and is refused.
  const uint64_t total = static_cast<uint64_t>(usage.total_bytes) + bytes_or_empty(step.result).size();
  if (total > limits.total_bytes) {
    return CoreError::step_limit_exceeded(step.step_key, "total bytes", total, limits.total_bytes);
  }
  KORVEL_ASSIGN_OR_RETURN(std::string id, insert_step(conn, step, job_ns, std::nullopt));
  // The tally describes the job after this row, with the row's id as last_id, so the commit at the
  // next position can use it without counting again.
  return RunCommitted(StepTally{step.job_id, usage.count + 1, static_cast<int64_t>(total), std::move(id)});
}

Result<SleepCommit> commit_sleep_txn(sql::Connection& conn, const StepFence& fence, const PendingStep& step,
                                     int64_t wake_at, const StepLimits& limits) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> job_ns,
                          fence_claim(conn, step.job_id, fence.owner, fence.expected_retry_count,
                                      fence.expected_epoch, fence.ns, true));
  KORVEL_ASSIGN_OR_RETURN(
      std::optional<SleepSlot> stored,
      query_one<SleepSlot>(conn,
                           sql::select_job_steps_step_key_kind_wake_at_by_job_id_seq(conn.dialect(), step.job_id, step.seq),
                           read_sleep_slot));
  const std::string_view sleep = step_kind_text(StepKind::Sleep);
  SleepCommit out;
  if (stored.has_value()) {
    if (stored->step_key != step.step_key || stored->kind != sleep) {
      return other_step_at_position(step, sleep, stored->kind, stored->step_key);
    }
    // Without a stored deadline there is no time to park the job until, so the commit stops here
    // instead of falling back to the new `wake_at`.
    if (!stored->third.has_value()) {
      return CoreError::step_divergence(step.job_id, step.seq, "a sleep step with a deadline",
                                        fmt::format("'{}' with none", stored->step_key));
    }
    // The stored deadline wins over the argument, so repeating a sleep does not lengthen it: with
    // 5000 stored, a repeat asking for 8000 still wakes at 5000.
    out = SleepCommit{true, *stored->third};
  } else {
    KORVEL_ASSIGN_OR_RETURN(StepUsage usage, step_usage(conn, step.job_id));
    KORVEL_TRY(check_step_slot(conn, step, usage.count));
    KORVEL_TRY(check_step_count(usage.count, step.step_key, limits));
    PendingStep row = step;
    row.kind = StepKind::Sleep;
    // A sleep row carries no result and adds no bytes, which is why this branch checks the step
    // count but not the total bytes.
    row.result.reset();
    KORVEL_TRY(insert_step(conn, row, job_ns, wake_at));
    out = SleepCommit{false, wake_at};
  }

  // Runs for a repeated sleep as well: the job is Running under a claim again and has to be parked
  // until the stored deadline.
  KORVEL_TRY(execute(conn, sql::delete_from_execution_claims_by_job_id(conn.dialect(), step.job_id)));
  sql::JobStateUpdate parked;
  parked.status = JobStatus::Pending;
  parked.scheduled_at = out.wake_at;
  auto park = sql::update_jobs_set_status_scheduled_at_started_at_completed_at_error_by_id_status(
      conn.dialect(), parked, step.job_id, JobStatus::Running);
  KORVEL_ASSIGN_OR_RETURN(int64_t changed, execute(conn, park));
  // The update matches only a job that is still Running. If none does, the error rolls back the
  // whole transaction, including the new step row and the deleted claim.
  if (changed == 0) return CoreError::claim_lost(step.job_id);
  return out;
}

}  // namespace

Result<std::vector<RecordedStep>> load_steps(const sql::SqlPool& pool, const std::string& job_id,
                                             const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_all<RecordedStep>(*conn, sql::select_job_steps_by_filter(conn.dialect(), job_id, ns), read_recorded_step);
}

Result<bool> commit_run(const sql::SqlPool& pool, const StepFence& fence, const PendingStep& step, StepLimits limits,
                        StepTally* tally) {
  limits = limits.clamped();
  // Checked before the checkout, so an oversized result costs no connection or transaction. It
  // therefore also applies to a repeat of a step that is already stored.
  if (step.result.has_value() && step.result->size() > limits.step_bytes) {
    return CoreError::step_limit_exceeded(step.step_key, "step bytes", step.result->size(), limits.step_bytes);
  }
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(RunCommitted committed,
                          in_transaction(*conn, sql::TxnKind::Write, [&]() -> Result<RunCommitted> {
                            return commit_run_txn(*conn, fence, step, limits, tally);
                          }));
  if (!committed.has_value()) return true;
  // Written only once the transaction has succeeded; a failed commit leaves the caller's tally as
  // it was, so it cannot name a row that was rolled back. A repeat returns above and leaves it
  // alone too.
  if (tally != nullptr) *tally = std::move(*committed);
  return false;
}

Result<SleepCommit> commit_sleep(const sql::SqlPool& pool, const StepFence& fence, const PendingStep& step,
                                 int64_t wake_at, StepLimits limits) {
  limits = limits.clamped();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write,
                        [&]() -> Result<SleepCommit> { return commit_sleep_txn(*conn, fence, step, wake_at, limits); });
}

}  // namespace korvel::sql_common
