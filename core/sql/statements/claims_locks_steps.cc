/*
 * Builds the SQL for three tables, job claims, named locks and recorded job steps, and returns
 * each statement with its bound values without running it. A function describes its statement once
 * in a function-local static, built on the first call, and later calls only bind new values.
 * Parameters are numbered slots from 0, and the Args list must give its values in slot order, so
 * both sides change together. Functions that take a Dialect serve both databases, while those
 * without one are compiled for a single database. Shared helpers keep the inserts, their argument
 * lists and the repeated conditions in step.
 */
#include "core/sql/statements/claims_locks_steps.h"

#include "core/records/job.h"
#include "core/sql/statements/jobs.h"

namespace korvel::sql {
namespace {

namespace ec = schema::execution_claims;
namespace dl = schema::distributed_locks;
namespace js = schema::job_steps;
using T = BindType;

BindValue text(std::string s) { return BindValue::text(std::move(s)); }
// The value for a LIMIT slot. The number passed to limit() names a slot, not a row count: limit(2)
// means the third bound value, and that value is this 1.
BindValue one_row() { return BindValue::i64(1); }

// ---- execution_claims

Insert claim_insert() {
  // The field order fixes the slots that claim_args fills: job id 0, worker 1, claim time 2, epoch
  // 3. settle_deadline_ms is not listed, so a fresh claim starts with that column's default.
  return Insert(ec::table)
      .field(ec::job_id, T::Text)
      .field(ec::worker_id, T::Text)
      .field(ec::claimed_at, T::Int64)
      .optional_field(ec::epoch, T::Int64);
}

Args claim_args(ExecutionClaimRow& r) {
  // Moves both strings out of the row, so a row can be bound only once. An absent epoch is passed
  // on as absent, which the optional field allows for.
  return Args::of(text(std::move(r.job_id)), text(std::move(r.worker_id)), BindValue::i64(r.claimed_at),
                  i64_if(r.epoch));
}

// ((claimed_at < cutoff) AND ((settle_deadline_ms IS NULL) OR (settle_deadline_ms < now)))
Expr stale_claim(Slot cutoff, Slot now) {
  // Both comparisons are strict. With cutoff 1000 and now 5000, a claim made at 999 is stale if it
  // has no settle deadline or one of 4999, but not with a deadline of 5000; a claim made at 1000
  // is not stale at all.
  return and_(lt(col(ec::claimed_at), i64_param(cutoff)),
              or_(is_null(col(ec::settle_deadline_ms)), lt(col(ec::settle_deadline_ms), i64_param(now))));
}

// The claim's job is in `status` (the purge binds Running).
Expr claim_job_in_status(Slot status) {
  namespace j = schema::jobs;
  // The subquery is tied to the outer statement's claim row through job_id and selects a constant,
  // since only the existence of a row matters. For a claim whose job has no row in jobs it is
  // false, so the purge, which negates it, treats that claim like one whose job is not Running.
  return exists(Select(j::table)
                    .columns({fixed("1")})
                    .where(and_(eq(col(j::id), col(ec::job_id)), col_eq(j::status, status, T::Int32))));
}


Insert lock_insert() {
  // Shared by the SQLite and PostgreSQL ways of taking a lock, which differ only in what they do
  // when the name is already present. lock_args must follow this field order.
  return Insert(dl::table)
      .field(dl::lock_name, T::Text)
      .field(dl::owner_id, T::Text)
      .field(dl::acquired_at, T::Int64)
      .field(dl::expires_at, T::Int64);
}

Args lock_args(DistributedLockRow& r) {
  return Args::of(text(std::move(r.lock_name)), text(std::move(r.owner_id)), BindValue::i64(r.acquired_at),
                  BindValue::i64(r.expires_at));
}

Expr lock_owned(Slot name, Slot owner) {
  // Matching the owner as well as the name means a caller that has lost the lock changes no row,
  // instead of touching the new holder's.
  return and_(col_eq(dl::lock_name, name, T::Text), col_eq(dl::owner_id, owner, T::Text));
}

// ---- job_steps

Expr step_at(Slot job, Expr second) { return and_(col_eq(js::job_id, job, T::Text), std::move(second)); }

Select step_slot_select(std::vector<Expr> columns) {
  // Fixes the slots for the three lookups by position: job id 0, seq 1, row limit 2. The selected
  // columns must bring no parameters of their own, or these numbers would no longer fit.
  return Select(js::table)
      .columns(std::move(columns))
      .where(step_at(0, col_eq(js::seq, 1, T::Int32)))
      .limit(2);
}

}  // namespace

// ---- execution_claims

Result<Statement> insert_into_execution_claims(Dialect d, ExecutionClaimRow row) {
  // No conflict clause here: a job that already has a claim makes the statement fail, where the
  // PostgreSQL variants below skip the row.
  static const CachedStatement stmt(claim_insert());
  return stmt.bind(d, claim_args(row));
}

Result<Statement> upsert_execution_claims(ExecutionClaimRow row) {
  // An existing claim is left as it is, whoever holds it. The number of changed rows tells the
  // outcome: 1 when the claim was taken, 0 when the job was already claimed.
  static const Template stmt = Template::compile(claim_insert().on_conflict_do_nothing({ec::job_id}), Dialect::Postgres);
  return stmt.bind(claim_args(row));
}

Result<std::vector<Statement>> insert_execution_claims_batch_returning(std::vector<ExecutionClaimRow> rows,
                                                                       size_t max_rows) {
  // RETURNING yields only the rows really inserted, so a job id missing from the output was
  // already claimed. If one batch names a job twice, the first row wins and the second is skipped
  // in the same way.
  static const Template stmt = Template::compile(claim_insert()
                                                     .multi_row()
                                                     .on_conflict_do_nothing({ec::job_id})
                                                     .returning({col(ec::job_id), col(ec::epoch)}),
                                                 Dialect::Postgres);
  std::vector<Args> args;
  args.reserve(rows.size());
  // The reference is not const because claim_args empties the strings of each row; rows is not
  // read afterwards.
  for (ExecutionClaimRow& r : rows) args.push_back(claim_args(r));
  return stmt.bind_batch(std::move(args), max_rows);
}

Result<Statement> update_execution_claims_set_worker_id_claimed_at_epoch(Dialect d, std::string new_owner,
                                                                        int64_t claimed_at,
                                                                        std::optional<int64_t> epoch,
                                                                        std::string job_id,
                                                                        std::string expected_owner) {
  // Hands a claim over only while expected_owner still holds it. If another worker got there
  // first, the WHERE matches nothing and the changed-row count is 0. The settle deadline is not
  // touched.
  static const CachedStatement stmt(
      Update(ec::table)
          .set(ec::worker_id, text_param(0))
          .set(ec::claimed_at, i64_param(1))
          .set(ec::epoch, i64_param(2))
          .where(and_(col_eq(ec::job_id, 3, T::Text), col_eq(ec::worker_id, 4, T::Text))));
  // An absent epoch is written as NULL here, not left out, so the previous owner's epoch cannot
  // survive the handover.
  return stmt.bind(d, Args::of(text(std::move(new_owner)), BindValue::i64(claimed_at), i64_or_null(epoch),
                               text(std::move(job_id)), text(std::move(expected_owner))));
}

Result<Statement> update_execution_claims_set_settle_deadline_ms(Dialect d, std::string job_id,
                                                                 SettleClearGuard guard) {
  // Each Cond joins the WHERE only when the argument in its slot is present. With epoch 7 and
  // due_by 5000, a deadline of 5000 is cleared and one of 5001 stays; with neither guard, whatever
  // deadline is set is cleared. The not-null test keeps claims without a deadline out of the
  // changed-row count.
  static const CachedStatement stmt(
      Update(ec::table)
          .set(ec::settle_deadline_ms, i64_param(0))
          .where(all_of({and_(col_eq(ec::job_id, 1, T::Text), is_not_null(col(ec::settle_deadline_ms))),
                         Cond(col_eq(ec::epoch, 2, T::Int64), 2),
                         Cond(le(col(ec::settle_deadline_ms), i64_param(3)), 3)})));
  // Slot 0 is a real NULL, the new column value, while an empty guard is an absent argument that
  // removes its condition. The two must not be swapped.
  return stmt.bind(d, Args::of(BindValue::null(T::Int64), text(std::move(job_id)), i64_if(guard.epoch),
                               i64_if(guard.due_by)));
}

Result<Statement> delete_from_execution_claims_by_job_id(Dialect d, std::string job_id) {
  static const CachedStatement stmt(Delete(ec::table).where(col_eq(ec::job_id, 0, T::Text)));
  return stmt.bind(d, Args::of(text(std::move(job_id))));
}

Result<Statement> delete_from_execution_claims_by_job_ids(Dialect d, std::vector<std::string> job_ids) {
  static const CachedStatement stmt(Delete(ec::table).where(in_list(col(ec::job_id), 0, T::TextList)));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(job_ids))));
}

Result<Statement> delete_from_execution_claims_by_claimed_at_settle_deadline_ms(Dialect d, int64_t cutoff,
                                                                                int64_t now) {
  // Slots 0 and 1 feed the staleness test and slot 2 the job status. A claim of a Running job is
  // kept however old it is.
  static const CachedStatement stmt(Delete(ec::table).where(and_(stale_claim(0, 1), not_(claim_job_in_status(2)))));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff), BindValue::i64(now),
                               BindValue::i32(job_status_code(JobStatus::Running))));
}

Result<Statement> select_jobs_execution_claims_fence_by_ids(Dialect d, std::vector<std::string> job_ids) {
  namespace j = schema::jobs;
  // The left join keeps jobs that nobody has claimed, with NULL for worker_id and epoch. A NULL
  // epoch alone does not prove the claim is missing, since a claim may be stored without one;
  // worker_id tells the cases apart. Ids with no row in jobs are missing from the output.
  static const CachedStatement stmt(Select(LeftJoin{j::table, ec::table, eq(col(ec::job_id), col(j::id))})
                                        .columns({col(j::id), col(j::status), col(j::retry_count), col(j::ns),
                                                  col(ec::worker_id), col(ec::epoch)})
                                        .where(in_list(col(j::id), 0, T::TextList)));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(job_ids))));
}

Result<Statement> select_execution_claims_worker_id_epoch_by_job_id(Dialect d, std::string job_id) {
  static const CachedStatement stmt(Select(ec::table)
                                        .columns({col(ec::worker_id), col(ec::epoch)})
                                        .where(col_eq(ec::job_id, 0, T::Text))
                                        .limit(1));
  return stmt.bind(d, Args::of(text(std::move(job_id)), one_row()));
}

Result<Statement> select_execution_claims_job_id_by_job_id(Dialect d, std::vector<std::string> job_ids) {
  // Returns the subset of the given ids that have a claim; an id that does not come back is
  // unclaimed.
  static const CachedStatement stmt(
      Select(ec::table).columns({col(ec::job_id)}).where(in_list(col(ec::job_id), 0, T::TextList)));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(job_ids))));
}

Result<Statement> select_execution_claims_job_id_settle_deadline_ms_by_job_id_settle_deadline_ms_notnull(
    Dialect d, std::vector<std::string> job_ids) {
  // Claims without a deadline are filtered out, so a missing id means either no claim or no
  // deadline set.
  static const CachedStatement stmt(
      Select(ec::table)
          .columns({col(ec::job_id), col(ec::settle_deadline_ms)})
          .where(and_(in_list(col(ec::job_id), 0, T::TextList), is_not_null(col(ec::settle_deadline_ms)))));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(job_ids))));
}

Result<Statement> select_execution_claims_job_id_worker_id_by_worker_id(Dialect d,
                                                                        std::vector<std::string> live_workers) {
  // Finds claims held by workers outside the live list. An empty list excludes nobody, so every
  // claim comes back.
  static const CachedStatement stmt(Select(ec::table)
                                        .columns({col(ec::job_id), col(ec::worker_id)})
                                        .where(not_(in_list(col(ec::worker_id), 0, T::TextList))));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(live_workers))));
}

Result<Statement> select_execution_claims_job_id_epoch_by_worker_id(Dialect d, std::string owner) {
  static const CachedStatement stmt(
      Select(ec::table).columns({col(ec::job_id), col(ec::epoch)}).where(col_eq(ec::worker_id, 0, T::Text)));
  return stmt.bind(d, Args::of(text(std::move(owner))));
}

// ---- distributed_locks

Result<Statement> replace_into_distributed_locks(DistributedLockRow row) {
  // REPLACE removes the row that clashes on the lock name and inserts this one, without testing
  // its owner or expiry. Whether the lock may be taken has to be decided before this runs.
  static const Template stmt = Template::compile(lock_insert().replace(), Dialect::Sqlite);
  return stmt.bind(lock_args(row));
}

Result<Statement> upsert_distributed_locks(DistributedLockRow row) {
  // A held lock stays unchanged and the changed-row count is 0, even if its expires_at has passed;
  // taking over such a row is left to the update below.
  static const Template stmt = Template::compile(lock_insert().on_conflict_do_nothing({dl::lock_name}), Dialect::Postgres);
  return stmt.bind(lock_args(row));
}

Result<Statement> update_distributed_locks_set_owner_id_acquired_at_expires_at(std::string owner_id,
                                                                               int64_t acquired_at,
                                                                               int64_t expires_at,
                                                                               std::string lock_name) {
  // Matches by name alone, unlike the renewal and the release, because the new owner is by
  // definition not the one stored in the row.
  static const Template stmt = Template::compile(Update(dl::table)
                                                     .set(dl::owner_id, text_param(0))
                                                     .set(dl::acquired_at, i64_param(1))
                                                     .set(dl::expires_at, i64_param(2))
                                                     .where(col_eq(dl::lock_name, 3, T::Text)),
                                                 Dialect::Postgres);
  return stmt.bind(Args::of(text(std::move(owner_id)), BindValue::i64(acquired_at), BindValue::i64(expires_at),
                            text(std::move(lock_name))));
}

Result<Statement> update_distributed_locks_set_expires_at(Dialect d, int64_t expires_at, std::string lock_name,
                                                          std::string owner_id) {
  // The new expiry is an absolute time, not an extension added to the old one. A count of 0 means
  // this owner no longer has the lock.
  static const CachedStatement stmt(Update(dl::table).set(dl::expires_at, i64_param(0)).where(lock_owned(1, 2)));
  return stmt.bind(d, Args::of(BindValue::i64(expires_at), text(std::move(lock_name)), text(std::move(owner_id))));
}

Result<Statement> delete_from_distributed_locks_by_lock_name_owner_id(Dialect d, std::string lock_name,
                                                                      std::string owner_id) {
  static const CachedStatement stmt(Delete(dl::table).where(lock_owned(0, 1)));
  return stmt.bind(d, Args::of(text(std::move(lock_name)), text(std::move(owner_id))));
}

Result<Statement> delete_from_distributed_locks_by_expires_at(Dialect d, int64_t now) {
  // The bound is inclusive: at now 5000, a lock with expires_at 5000 is deleted and one with 5001
  // stays.
  static const CachedStatement stmt(Delete(dl::table).where(le(col(dl::expires_at), i64_param(0))));
  return stmt.bind(d, Args::of(BindValue::i64(now)));
}

Result<Statement> select_distributed_locks_rows_by_lock_name(Dialect d, std::string lock_name) {
  // The row is returned even when expired, so the caller has to compare expires_at with its own
  // clock.
  static const CachedStatement stmt(
      Select(dl::table)
          .columns({col(dl::lock_name), col(dl::owner_id), col(dl::acquired_at), col(dl::expires_at)})
          .where(col_eq(dl::lock_name, 0, T::Text))
          .limit(1));
  return stmt.bind(d, Args::of(text(std::move(lock_name)), one_row()));
}

// ---- job_steps

const std::vector<Expr>& job_step_columns() {
  // The order here is the order of the values in each returned row, so moving or inserting a
  // column shifts the positions for code that reads by index.
  static const std::vector<Expr> list = {col(js::id),   col(js::job_id), col(js::ns),         col(js::step_key),
                                         col(js::seq),  col(js::kind),   col(js::result),     col(js::result_len),
                                         col(js::wake_at), col(js::created_at)};
  return list;
}

Result<Statement> insert_into_job_steps(Dialect d, const JobStepInsertRow& row) {
  static const CachedStatement stmt(Insert(js::table)
                                        .field(js::id, T::Text)
                                        .field(js::job_id, T::Text)
                                        .optional_field(js::ns, T::Text)
                                        .field(js::step_key, T::Text)
                                        .field(js::seq, T::Int32)
                                        .field(js::kind, T::Text)
                                        .optional_field(js::result, T::Blob)
                                        .field(js::result_len, T::Int32)
                                        .optional_field(js::wake_at, T::Int64)
                                        .field(js::created_at, T::Int64));
  // Results are far below 2 GiB; the length is stored as the table's 32-bit column.
  const auto len = static_cast<int32_t>(row.result ? row.result->size() : 0);
  // A missing result and an empty one both store length 0; only the result column tells them
  // apart. The row is const, so its values are copied and the caller keeps it intact.
  return stmt.bind(d, Args::of(text(row.id), text(row.job_id), text_if(row.ns), text(row.step_key),
                               BindValue::i32(row.seq), text(std::string(step_kind_text(row.kind))),
                               blob_if(row.result), BindValue::i32(len), i64_if(row.wake_at),
                               BindValue::i64(row.created_at)));
}

Result<Statement> delete_from_job_steps_by_job_id(Dialect d, std::string job_id) {
  static const CachedStatement stmt(Delete(js::table).where(col_eq(js::job_id, 0, T::Text)));
  return stmt.bind(d, Args::of(text(std::move(job_id))));
}

Result<Statement> delete_from_job_steps_by_job_ids(Dialect d, std::vector<std::string> job_ids) {
  static const CachedStatement stmt(Delete(js::table).where(in_list(col(js::job_id), 0, T::TextList)));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(job_ids))));
}

Result<Statement> select_job_steps_by_filter(Dialect d, std::string job_id, std::optional<std::string> ns) {
  // Without a namespace the second condition is dropped and the job's steps are read whatever
  // their namespace. Sorting by seq gives the steps in their recorded positions rather than in
  // insertion order.
  static const CachedStatement stmt(
      Select(js::table)
          .columns(job_step_columns())
          .where(all_of({col_eq(js::job_id, 0, T::Text), Cond(col_eq(js::ns, 1, T::Text), 1)}))
          .order_by({asc(js::seq)}));
  return stmt.bind(d, Args::of(text(std::move(job_id)), text_if(ns)));
}

Result<Statement> select_job_steps_count_sum_result_len_by_job_id(Dialect d, std::string job_id) {
  // An aggregate without grouping returns exactly one row, even for a job with no steps: the count
  // is then 0 but the sum is NULL, which a reader must accept as no bytes.
  static const CachedStatement stmt(Select(js::table)
                                        .columns({count_star(), func("sum", {col(js::result_len)})})
                                        .where(col_eq(js::job_id, 0, T::Text)));
  return stmt.bind(d, Args::of(text(std::move(job_id))));
}

Result<Statement> select_job_steps_seq_by_job_id_step_key(Dialect d, std::string job_id, std::string step_key) {
  // The reverse of the lookups by seq below: it finds the position at which a step key was
  // recorded, and no row means the key is not recorded for this job.
  static const CachedStatement stmt(Select(js::table)
                                        .columns({col(js::seq)})
                                        .where(step_at(0, col_eq(js::step_key, 1, T::Text)))
                                        .limit(2));
  return stmt.bind(d, Args::of(text(std::move(job_id)), text(std::move(step_key)), one_row()));
}

Result<Statement> select_job_steps_step_key_kind_result_by_job_id_seq(Dialect d, std::string job_id, int32_t seq) {
  // Key and kind come along with the result so that the caller can check that the step stored at
  // this position is the one it expects before using the bytes.
  static const CachedStatement stmt(step_slot_select({col(js::step_key), col(js::kind), col(js::result)}));
  return stmt.bind(d, Args::of(text(std::move(job_id)), BindValue::i32(seq), one_row()));
}

Result<Statement> select_job_steps_step_key_kind_wake_at_by_job_id_seq(Dialect d, std::string job_id,
                                                                       int32_t seq) {
  // Reads the wake time instead of the result, so no stored bytes are fetched.
  static const CachedStatement stmt(step_slot_select({col(js::step_key), col(js::kind), col(js::wake_at)}));
  return stmt.bind(d, Args::of(text(std::move(job_id)), BindValue::i32(seq), one_row()));
}

Result<Statement> select_job_steps_id_by_job_id_seq(Dialect d, std::string job_id, int32_t seq) {
  // Selects only the id, enough to learn whether the position is already taken; no row means it is
  // free.
  static const CachedStatement stmt(step_slot_select({col(js::id)}));
  return stmt.bind(d, Args::of(text(std::move(job_id)), BindValue::i32(seq), one_row()));
}

}  // namespace korvel::sql
