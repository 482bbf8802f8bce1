// Claiming due jobs on Redis. A server-side script walks the queue's pending set from the lowest
// score (highest priority, then earliest due time) and moves the due jobs of the caller's namespace
// whose dependencies are all Complete from Pending to Running by patching the stored document in
// place. It reads only due entries (per priority band, up to band + now), by rank, and at most a
// bounded number per call: a claim that has to pass over many entries (another task's backlog,
// another namespace, jobs waiting for a dependency) goes on in further calls from where the last
// one stopped, so the server serves other clients in between, and later claims of the same queue,
// namespace and task filter start past the entries they would only pass over again, so not-yet-due
// or untakeable entries never hide due ones and are not read on every poll. What a walk learnt
// stays sound through the queue's walk marks ("queue:<q>:pending:walks"): per priority band the
// highest score a walk left an entry at, a count of the entries that left the pending set (or
// moved in it) at or below it and a count of the completions that left jobs of the queue no longer
// waiting for them; a remembered stretch holds only while it holds no more entries than its walk
// found less the exits counted since, and no such completion came, so a job entering it (enqueued,
// put back, retried) even as another leaves, or a dependency completed by any process, makes the
// next claim walk it again. An enqueue writes nothing for this. A claim of chosen tasks
// whose task indexes hold few jobs reads those jobs' entries only. A dependency found
// neither live nor archived (removed by retention after it completed) counts as complete, as on
// the SQL backends. Jobs found past their
// expiry are ended as Cancelled "expired before execution" (each by one guarded transaction, so of
// two claimers only one ends and reports it), and their pending dependents are ended with them.
//
// A "lifo" queue is served in score order like any other on Redis.
//
// With an owner, the execution claims of the claimed jobs are taken by the claim script itself
// (one SET NX per job, in the same atomic step), their epochs returned beside the jobs, so no job
// is Running without its execution claim. Once the claim script ran, a failure to end an expired
// candidate or to claim a deferred one is logged and the claimed jobs are still returned.
//
// A job whose stored document cannot be read is passed over and logged (once, then rarely): it stays
// as stored, and the jobs behind it in its queue are claimed. One the script defers to the engine
// (another JSON layout) that the engine cannot decode leaves its queue's claim order as stored, so
// it does not use up later claims. A large document is read and patched
// around its payload, which the claim script never reads; the caller reads such a document itself.
// A claimed job the caller then cannot decode (a damaged payload) goes back to Pending as stored,
// out of its queue's claim order, so it is never claimed again; one whose document cannot be read
// back (the connection failed) is read again, else given back to its queue. No job is left Running
// under a claim its claimer will not run, unless the server stays away (then it is logged).
//
// Failures: the pool's error, `CoreError::Redis` (script, reply shape). When a
// later queue fails after earlier queues claimed jobs, the jobs already claimed are returned and
// the failure is logged, so none is left Running without being dispatched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/claims.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Up to `count` jobs over `queues`, in queue order, of the tasks `tasks` admits.
Result<ClaimedJobs> claim_job(const redis::Store& b, const std::vector<std::string>& queues, int64_t now_ms,
                              const std::optional<std::string>& ns, uint64_t count,
                              const std::optional<std::string>& owner, const TaskFilter& tasks = TaskFilter{});

// At most one job: the first queue that yields one ends the walk.
Result<ClaimedJob> claim_batch(const redis::Store& b, const std::vector<std::string>& queues, int64_t now_ms,
                               const std::optional<std::string>& ns, const std::optional<std::string>& owner,
                               const TaskFilter& tasks = TaskFilter{});

}  // namespace korvel::storage::redis_backend
