// New jobs on Redis: the plain and batch enqueues (one plain pipeline each, ending in the wake
// PUBLISH of the job's scheduled time on its queue's notify channel; a batch's jobs with unique
// keys go through an insert script first) and the unique enqueue (a probe script, then an insert
// script that takes the unique key atomically).
//
// Every dependency is checked before anything is written: a live dependency must be in the new
// job's namespace and not Dead or Cancelled; an archived one must be Complete and in the namespace;
// a missing one is refused. A refusal is `CoreError::DependencyNotFound` "dependency not found or
// already dead/cancelled" and writes nothing. A parent that ends after its check is met by
// settle_against_ended_parents once the new job is stored.
//
// The plain pipelines are not transactions: when a command fails the others still land and the
// call reports `CoreError::Redis`; a refused wake PUBLISH alone never fails an enqueue.
// Thread-safety: every call checks out its own connection.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/redis/connection.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Id to namespace of every job of a batch, for dependencies inside the batch.
using BatchNamespaces = std::unordered_map<std::string, std::optional<std::string>>;

// A job built from its request, with the dependency list records::new_job consumes.
struct BuiltJob {
  Job job;
  std::vector<std::string> depends_on;
};
BuiltJob build_job(NewJob request);
// The script arguments of the dependencies: per dependency, "job:<id>:depends_on", its id and
// "job:<dependency>:dependents".
std::vector<std::string> dependency_args(const redis::Store& b, const BuiltJob& built);
// Lua shared by the insert scripts, whose KEYS[2..8] are the new job's document key, the Pending
// set, the queue's pending set, the by-queue, by-task, all-jobs and by-namespace indexes:
// insert_live_job(id, document, pending score, created_at); link_dependencies(id, first ARGV
// position of the triples, n); publish_wake(ARGV position of the channel), whose refusal is ignored.
extern const std::string_view kInsertJobLua;

// A script's reply that is a job document or nil.
Result<std::optional<Job>> decode_job_reply(const redis::Reply& reply);

Status check_dependencies(redis::Connection& conn, const redis::Store& b, const std::vector<std::string>& depends_on,
                          const std::optional<std::string>& ns, const BatchNamespaces* batch = nullptr);

// Run after `inserted` (jobs with dependencies) are stored, on the same connection: each stored
// parent (those not in `batch`) found Dead or Cancelled gets the dependents cascade of its end.
// A parent's end is stored before its cascade reads the dependents, and a new job is stored before
// this reads the parent, so a job whose check saw a live parent that then ended is cancelled by
// one cascade or the other, never left waiting.
Status settle_against_ended_parents(redis::Connection& conn, const redis::Store& b,
                                    const std::vector<const BuiltJob*>& inserted,
                                    const BatchNamespaces* batch = nullptr);

Result<Job> enqueue(const redis::Store& b, NewJob request);

// (job, existed): the Pending or Running job holding the request's unique key and namespace, or
// the job this call inserted (which then holds the key). Without a unique key, a plain enqueue.
// A key a batch enqueue is taking is waited for until the batch has stored its job under it (then
// returned) or let it go; a batch that keeps it past its reservation's life refuses the call with
// `CoreError::Storage` of kind UniqueViolation.
Result<std::pair<Job, bool>> enqueue_unique(const redis::Store& b, NewJob request);

// All requests checked first (a dependency on an earlier job of the batch, by the id its request
// chose, needs no look-up but must share its namespace), then one pipeline; wakes are one PUBLISH per (namespace, queue) for
// the jobs already due (their earliest time) plus one per distinct later time. No unique-key
// pointers are written for jobs without a unique key. Jobs with one are stored first, by scripts
// that take their keys (see insert_keyed in the source): a key held by a live job, or given to two
// jobs of the batch in one namespace, refuses the whole batch before anything is written, with
// `CoreError::Storage` of kind UniqueViolation, as the SQL backends' unique index does; also when
// the key is taken by another enqueue while a batch of several script calls runs.
Result<std::vector<Job>> enqueue_batch(const redis::Store& b, std::vector<NewJob> requests);

}  // namespace korvel::storage::redis_backend
