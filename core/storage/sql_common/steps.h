// The durable-step store on an SQLite database: the `job_steps` rows of a job, read back for a new
// attempt and written one step per commit under the job's execution claim.
//
// A job's rows always hold the positions 0, 1, ..., n-1 without a gap, each step key at most once.
// A commit is accepted only at the next free position, or as a repeat of exactly the step already
// stored at its position (`already`); anything else is a CoreError::StepDivergence carrying the
// step's job id and position. Rows are never updated or deleted here; they leave with the job.
//
// Every commit runs in one "BEGIN IMMEDIATE" transaction: the claim fence, the reads and the writes
// see no other writer, so two commits of one job from any threads or processes run one after the
// other and the second sees the first's row. A failed commit leaves nothing behind, not even a
// claim row its fence wrote.
//
// Failures: CoreError::ClaimLost (the attempt no longer owns the job), CoreError::StepDivergence,
// CoreError::StepLimitExceeded, CoreError::pool (no connection), CoreError::storage (any statement,
// "database is locked" after the busy timeout included).
// Thread-safety: every operation checks out its own connection; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/claims.h"
#include "core/records/pending_step.h"
#include "core/records/step.h"
#include "core/records/step_limits.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// The job's steps in ascending position. With a namespace only the rows stored under it; without
// one every row of the job, whatever its namespace. One read, no transaction.
Result<std::vector<RecordedStep>> load_steps(const sql::SqlPool& pool, const std::string& job_id,
                                             const std::optional<std::string>& ns);

// Records a run step (its result exactly as given) at `step.seq`, under the fence. A result longer
// than the step-bytes limit is refused before the database is touched. When the job has no claim
// row the caller's claim is written and kept. Returns `already` = true, writing nothing, when the
// same key, kind and result (absent counting as empty) already hold the position; the step-count
// and total-bytes limits are then not consulted. The job stays Running.
// With a `tally`, the count and bytes of the earlier steps come from it when its last row is still
// stored where it says (one index read instead of reading every earlier step), and it is set to
// the job's steps after a new row is committed; a tally that no longer matches is read past.
// The tally is the caller's: one commit at a time may use it.
Result<bool> commit_run(const sql::SqlPool& pool, const StepFence& fence, const PendingStep& step, StepLimits limits,
                        StepTally* tally = nullptr);

// Records a sleep step until `wake_at` (the step's kind and result are not consulted: a sleep step
// without a result is written) and parks the job: its claim is dropped and it goes back to Pending,
// scheduled at the deadline in force, with started_at, completed_at and error cleared and its
// retry count kept, so the attempt that resumes is fenced on the same count. When the same sleep
// step is already stored, its stored deadline stays in force (`already` = true) and `wake_at` is
// ignored. Only the step-count limit applies.
Result<SleepCommit> commit_sleep(const sql::SqlPool& pool, const StepFence& fence, const PendingStep& step,
                                 int64_t wake_at, StepLimits limits);

}  // namespace korvel::sql_common
