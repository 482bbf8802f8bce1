// What claiming and executing jobs exchanges with storage: claimed batches, orphaned and
// overdue jobs, execution-claim guards and the fence of durable steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/records/job.h"

namespace korvel {

// The names of the queues dispatched newest first; every other queue is dispatched oldest first.
using NewestFirstQueues = std::unordered_set<std::string>;

// The tasks a claim may take: every task (the default), only the named ones, or every task but
// the named ones. A claim passes over the other jobs as if they were not there: they keep their
// place and are not written.
struct TaskFilter {
  enum class Mode : uint8_t { Any, Only, Except };
  Mode mode = Mode::Any;
  std::vector<std::string> names;

  static TaskFilter only(std::vector<std::string> names) { return {Mode::Only, std::move(names)}; }
  static TaskFilter except(std::vector<std::string> names) { return {Mode::Except, std::move(names)}; }
  // Whether the filter leaves some jobs out (Except with no name leaves none out).
  bool filters() const { return mode == Mode::Only || (mode == Mode::Except && !names.empty()); }
  bool admits(const std::string& task_name) const {
    if (!filters()) return true;
    const bool named = std::find(names.begin(), names.end(), task_name) != names.end();
    return named == (mode == Mode::Only);
  }
};

struct ClaimedJobs {
  // Running jobs as read back after the claim (status Running, started_at = the claim time).
  std::vector<Job> claimed;
  // When the claim took execution claims for an owner: one per claimed job, in the same order, the
  // epoch of its execution claim, or nothing when another owner's claim row was already there.
  std::vector<std::optional<int64_t>> epochs;
  // Candidates ended as "expired before execution", as archived.
  std::vector<Job> expired;
  // Pending dependents of the expired jobs, ended with them ("dependency cancelled: <expired id>").
  std::vector<Job> dependents_ended;
};

struct ClaimedJob {
  std::optional<Job> claimed;
  std::optional<int64_t> epoch;  // as `ClaimedJobs::epochs`, for the claimed job
  std::vector<Job> expired;
  std::vector<Job> dependents_ended;
};

// A running job whose claim belongs to an owner that is not alive (summary form: empty payload, no
// result), with that owner.
struct OrphanedJob {
  Job job;
  std::string worker_id;
};

// A running job under one owner's execution claim (summary form), with the claim's epoch (none:
// the claim carries no epoch).
struct OwnedJob {
  Job job;
  std::optional<int64_t> epoch;
};

// A running job past its timeout whose claim carries no settle deadline (`deadline_passed` false)
// or one at or before the listing time (true).
struct SettleMarker {
  Job job;
  bool deadline_passed = false;
};

// The condition under which `clear_claim_settle` clears a deadline.
struct SettleGuard {
  enum class Kind : uint8_t { EpochIs, DeadlinePassed, Always };
  Kind kind = Kind::Always;
  int64_t value = 0;  // the epoch (EpochIs) or a time in epoch ms (DeadlinePassed)

  static SettleGuard epoch_is(int64_t epoch) { return {Kind::EpochIs, epoch}; }
  static SettleGuard deadline_passed(int64_t at_ms) { return {Kind::DeadlinePassed, at_ms}; }
  static SettleGuard always() { return {Kind::Always, 0}; }
};

// One result's claim to check at the fence: the job and the claim it ran under.
struct FenceQuery {
  std::string job_id;
  std::string owner;
  int32_t expected_retry_count = 0;
  std::optional<int64_t> expected_epoch;
};

struct Reclaimed {
  bool reclaimed = false;  // a claim row was re-owned
  int64_t epoch = 0;       // the epoch drawn for it, also when no row changed
};

// Who may write a step: the claim owner and attempt the session was opened for, passed unchanged
// to `fence_claim`.
struct StepFence {
  std::string owner;
  int32_t expected_retry_count = 0;
  std::optional<int64_t> expected_epoch;
  std::optional<std::string> ns;
};

// What one session last committed of its job's steps, so that its next commit need not add up
// every earlier step again. Trusted only while the row it names still holds position `count - 1`:
// rows are never changed and leave only all together with their job, so that row, under its
// unique id, proves the positions 0..count-1 and their bytes are the ones counted here.
struct StepTally {
  std::string job_id;
  int64_t count = 0;        // positions 0..count-1 are stored
  int64_t total_bytes = 0;  // their results' bytes
  std::string last_id;      // the id of the row at position count - 1; empty: nothing known
};

struct SleepCommit {
  bool already = false;  // the sleep was stored by an earlier commit
  int64_t wake_at = 0;   // the deadline in force, epoch ms
};

}  // namespace korvel
