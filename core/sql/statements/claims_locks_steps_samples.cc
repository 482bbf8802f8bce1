// Representative renderings of the claim, lock and step statements.
#include "core/sql/statements/claims_locks_steps.h"

namespace korvel::sql {
namespace {

// Builds the claim row shared by the insert, upsert and batch samples. The values fill the
// aggregate by position: worker_id "w1", claimed_at 100, epoch 7, so reordering the struct's
// fields would silently shift them. The epoch is present here; a row without one isn't rendered by
// these samples.
ExecutionClaimRow claim(std::string job_id) { return {std::move(job_id), "w1", 100, 7}; }
// Lock row for the two acquiring inserts, again filled by position: acquired_at 100 and expires_at
// 30100, a lease of 30000.
DistributedLockRow lock() { return {"korvel:reaper", "w1", 100, 30100}; }

}  // namespace

// Entries pair a builder's name with a lambda that renders nothing until it is called with a
// dialect. The two trailing flags say where the statement exists, PostgreSQL first and SQLite
// second: true, false marks the PostgreSQL upserts, and false, true the SQLite REPLACE. Builders
// returning a single Statement go through one(), while the claim batch already returns a vector
// and is passed on as it is. A builder added to the header needs an entry here to stay
// represented.
std::vector<StatementSample> claims_locks_steps_samples() {
  std::vector<StatementSample> s = {
      {"insert_into_execution_claims", [](Dialect d) { return one(insert_into_execution_claims(d, claim("j1"))); }},
      {"upsert_execution_claims", [](Dialect) { return one(upsert_execution_claims(claim("j1"))); }, true, false},
      {"insert_execution_claims_batch_returning",
       [](Dialect) { return insert_execution_claims_batch_returning({claim("j1"), claim("j2")}); }, true, false},
      {"update_execution_claims_set_worker_id_claimed_at_epoch",
       [](Dialect d) { return one(update_execution_claims_set_worker_id_claimed_at_epoch(d, "w2", 200, 9, "j1", "w1")); }},
      {"update_execution_claims_set_settle_deadline_ms",
       [](Dialect d) { return one(update_execution_claims_set_settle_deadline_ms(d, "j1", {7, 300})); }},
      {"delete_from_execution_claims_by_job_id",
       [](Dialect d) { return one(delete_from_execution_claims_by_job_id(d, "j1")); }},
      {"delete_from_execution_claims_by_claimed_at_settle_deadline_ms",
       [](Dialect d) { return one(delete_from_execution_claims_by_claimed_at_settle_deadline_ms(d, 100, 200)); }},
      {"select_execution_claims_worker_id_epoch_by_job_id",
       [](Dialect d) { return one(select_execution_claims_worker_id_epoch_by_job_id(d, "j1")); }},
      {"select_jobs_execution_claims_fence_by_ids",
       [](Dialect d) { return one(select_jobs_execution_claims_fence_by_ids(d, {"j1", "j2"})); }},
      {"delete_from_execution_claims_by_job_ids",
       [](Dialect d) { return one(delete_from_execution_claims_by_job_ids(d, {"j1", "j2"})); }},
      {"delete_from_job_steps_by_job_ids",
       [](Dialect d) { return one(delete_from_job_steps_by_job_ids(d, {"j1", "j2"})); }},
      {"select_execution_claims_job_id_by_job_id",
       [](Dialect d) { return one(select_execution_claims_job_id_by_job_id(d, {"j1", "j2"})); }},
      {"select_execution_claims_job_id_settle_deadline_ms_by_job_id_settle_deadline_ms_notnull",
       [](Dialect d) {
         // A list of one id, where the other id-list samples pass two.
         return one(select_execution_claims_job_id_settle_deadline_ms_by_job_id_settle_deadline_ms_notnull(d, {"j1"}));
       }},
      {"select_execution_claims_job_id_worker_id_by_worker_id",
       [](Dialect d) { return one(select_execution_claims_job_id_worker_id_by_worker_id(d, {"w1", "w2"})); }},
      {"select_execution_claims_job_id_epoch_by_worker_id",
       [](Dialect d) { return one(select_execution_claims_job_id_epoch_by_worker_id(d, "w1")); }},
      {"replace_into_distributed_locks", [](Dialect) { return one(replace_into_distributed_locks(lock())); }, false,
       true},
      {"upsert_distributed_locks", [](Dialect) { return one(upsert_distributed_locks(lock())); }, true, false},
      {"update_distributed_locks_set_owner_id_acquired_at_expires_at",
       [](Dialect) {
         // The lock name comes last because it binds the WHERE clause, after the three SET values.
         // The sample hands "korvel:reaper" to "w2" at 200 with a new expiry of 30200.
         return one(update_distributed_locks_set_owner_id_acquired_at_expires_at("w2", 200, 30200, "korvel:reaper"));
       },
       true, false},
      {"update_distributed_locks_set_expires_at",
       [](Dialect d) { return one(update_distributed_locks_set_expires_at(d, 60000, "korvel:reaper", "w1")); }},
      {"delete_from_distributed_locks_by_lock_name_owner_id",
       [](Dialect d) { return one(delete_from_distributed_locks_by_lock_name_owner_id(d, "korvel:reaper", "w1")); }},
      {"delete_from_distributed_locks_by_expires_at",
       [](Dialect d) { return one(delete_from_distributed_locks_by_expires_at(d, 100)); }},
      {"select_distributed_locks_rows_by_lock_name",
       [](Dialect d) { return one(select_distributed_locks_rows_by_lock_name(d, "korvel:reaper")); }},
      {"insert_into_job_steps",
       [](Dialect d) {
         // Positional again: namespace and result are present and wake_at is absent, so the
         // optional columns are shown both filled and empty. result_len has no field in this row,
         // as the insert derives it from the result, here 3 for three bytes.
         JobStepInsertRow row{"s1", "j1", "ns", "charge", 0, StepKind::Run, Bytes{1, 2, 3}, std::nullopt, 100};
         return one(insert_into_job_steps(d, row));
       }},
      {"delete_from_job_steps_by_job_id", [](Dialect d) { return one(delete_from_job_steps_by_job_id(d, "j1")); }},
      {"select_job_steps_by_filter", [](Dialect d) { return one(select_job_steps_by_filter(d, "j1", "ns")); }},
      {"select_job_steps_count_sum_result_len_by_job_id",
       [](Dialect d) { return one(select_job_steps_count_sum_result_len_by_job_id(d, "j1")); }},
      {"select_job_steps_seq_by_job_id_step_key",
       [](Dialect d) { return one(select_job_steps_seq_by_job_id_step_key(d, "j1", "charge")); }},
      {"select_job_steps_step_key_kind_result_by_job_id_seq",
       [](Dialect d) { return one(select_job_steps_step_key_kind_result_by_job_id_seq(d, "j1", 0)); }},
      {"select_job_steps_step_key_kind_wake_at_by_job_id_seq",
       [](Dialect d) { return one(select_job_steps_step_key_kind_wake_at_by_job_id_seq(d, "j1", 0)); }},
      {"select_job_steps_id_by_job_id_seq",
       [](Dialect d) { return one(select_job_steps_id_by_job_id_seq(d, "j1", 0)); }},
  };
  return s;
}

}  // namespace korvel::sql
