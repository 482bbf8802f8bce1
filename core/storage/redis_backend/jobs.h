// Jobs on Redis: one JSON document per job ("job:<id>", written by Job::write_json) and the index
// keys that stand in for the SQL backends' `jobs` and `archived_jobs` tables.
//
// Live jobs: "job:<id>"; "jobs:all" (score -created_at); "jobs:status:<code>"; "jobs:by_queue:<q>";
// "jobs:by_task:<task>"; "jobs:by_ns:<segment>"; "queue:<q>:pending" (score: pending_score) while
// Pending, and "queue:<q>:pending:walks", the walk marks of its claims (see claim.h);
// "jobs:debounce:<segment>:<key>" (score created_at) while Pending with a debounce key;
// "jobs:unique:<segment>:<key>" holding the id of the job that owns a unique key;
// "job:<id>:depends_on" and "job:<id>:dependents"; "jobs:cancel_requested".
// Archive: "archived:<id>"; "archived:all" and "archived:by_ns:<segment>" (score: the settle time);
// "archived:status:<code>" and "archived:by_created:<code>" (score -created_at, see
// `archived_by_created_key`); "archived:by_queue:<q>"; "archived:expiry" (completed_at + result_ttl_ms, see `result_expiry`).
//
// A job id lives in exactly one of the two families: the archive move takes it out of every live
// key and writes the archive entries in the same pipeline.
//
// Errors: a failing command or transaction is `CoreError::Redis`, a document that does not decode
// (or a job key holding another type) `CoreError::Json` naming the job. Every operation runs on the caller's connection; none holds state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/redis/connection.h"
#include "core/redis/pipeline.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Lua text for the server scripts that read stored job documents. `kStoredReadLua` defines:
// - `read_stored_job(key)`: nil when the key does not exist; false and a reason when it holds
//   another type; else the stored text as a table {slim, tail, tail_at, whole}. A document of up to
//   64 KiB is read whole (tail = the text, tail_at 0, whole true); slim is the text itself up to
//   4 KiB and the text with an empty payload above. A larger one is read as its head and its last
//   64 KiB around the payload array: slim is the document with an empty payload, tail the text
//   from the payload's closing bracket on, tail_at its 0-based offset; when the fields after the
//   payload outgrow that tail it is read whole. The payload array is never walked.
// - `decode_stored_object(stored)`: the decoded `stored.slim`, or false and a reason when it is not
//   a JSON object: enough for a script that only compares fields (the fence and settle scripts).
// Every script pays for the functions it defines on each call, so a script takes only what it uses.
extern const std::string_view kStoredReadLua;
// `kStoredReadLua` and besides:
// - `decode_stored_job(stored)`: `decode_stored_object`, or false and a reason when a field a
//   script acts on (id, queue, task_name, payload, status, priority, retry_count, created_at,
//   scheduled_at, expires_at, namespace, debounce_key, has_deps) is missing or of the wrong type,
//   or a text of them is not UTF-8. The rest, and the payload's bytes, are checked by the engine's
//   decoder when it reads the job.
// - `stored_once(text, token)`: whether `token` occurs at most once in `text`.
const std::string& stored_job_lua();

// The ordering key of a job in its queue's pending set: scheduled_at + (1000 - clamp(priority, 0,
// 999)) x 10^13, saturating. Higher priority first, then earlier scheduled_at. Not a due time.
int64_t pending_score(int32_t priority, int64_t scheduled_at);

std::string job_key(const redis::Store& b, std::string_view id);
std::string archived_key(const redis::Store& b, std::string_view id);
std::string status_key(const redis::Store& b, JobStatus status);
std::string pending_key(const redis::Store& b, std::string_view queue);
// "jobs:expiry": the Pending jobs that carry an expires_at, scored by it, which the expiry sweep
// reads up to now. Every write that puts a job with an expiry in Pending adds its entry and every
// write that takes it out of Pending removes it, so the index holds each such job; an entry may
// outlive its job's stay in Pending (a write made by a build before the index), which the sweep
// drops when it meets it. "jobs:expiry:complete" is set once the jobs a store held before the
// index were entered in it (see the sweep).
std::string expiry_index_key(const redis::Store& b);
std::string expiry_index_complete_key(const redis::Store& b);
// Appends the expiry index entry of `job` when it is Pending and carries an expiry.
void pipe_index_expiry(const redis::Store& b, redis::Pipeline& pipeline, const Job& job);
// Lua text defining `index_expiry(index, id, expires_at)`: the entry of job `id` when
// `expires_at` (a decoded document field, or its text) is a number.
extern const std::string_view kIndexExpiryLua;
// The walk marks of the claims of `queue` (see claim.h).
std::string pending_walks_key(const redis::Store& b, std::string_view queue);

// Lua text defining `note_pending_exit(pending set, score)`, which every script that takes an
// entry out of a queue's pending set, or moves one, runs for the entry's score: the walk marks
// count the exit ("removes:<band>") when the entry lay at or below the highest score a claim's walk
// of its band left an entry at. A pipeline that does the same raises the count whatever the score
// (pipe_note_pending_exit). Entries that enter need no note: a remembered stretch holds only while
// it has no more entries than its walk found, less the exits counted since (see claim.h). The
// claim script counts its own exits the same way, reading each band's marks once per call.
extern const std::string_view kPendingExitLua;
std::string unique_key(const redis::Store& b, const std::optional<std::string>& ns, std::string_view unique);
std::string debounce_key(const redis::Store& b, const std::optional<std::string>& ns, std::string_view debounce);
std::string jobs_by_ns_key(const redis::Store& b, const std::optional<std::string>& ns);
std::string archived_by_ns_key(const redis::Store& b, const std::optional<std::string>& ns);
std::string dlq_by_ns_key(const redis::Store& b, const std::optional<std::string>& ns);
// The debounce index of the job when it carries a debounce key.
std::optional<std::string> job_debounce_key(const redis::Store& b, const Job& job);

// Whether a job of namespace `job_ns` is visible to a caller of namespace `wanted` (none sees all).
inline bool visible_in(const std::optional<std::string>& job_ns, const std::optional<std::string>& wanted) {
  return !wanted || job_ns == wanted;
}

// `document` decoded; a document that does not decode is an unreadable job naming `id`
// (sql_common::unreadable_job_error).
Result<Job> decode_job_document(std::string_view id, std::string_view document);
// "job:<id>" decoded; none when the key does not exist. A document that does not decode, or a key
// of another type, is an unreadable job naming `id`.
Result<std::optional<Job>> load_job(redis::Connection& conn, const redis::Store& b, std::string_view id);
// "archived:<id>" decoded, its debounce key cleared; none when the key does not exist.
Result<std::optional<Job>> load_archived_job(redis::Connection& conn, const redis::Store& b, std::string_view id);
// For walks over many jobs: an unreadable job in `loaded` is logged (rarely) and read as none, so
// the walk passes it over; other results pass through.
Result<std::optional<Job>> pass_over_unreadable(std::string_view id, Result<std::optional<Job>> loaded);
// The live job; `CoreError::JobNotFound` when missing or not visible in `ns`.
Result<Job> load_live_job(redis::Connection& conn, const redis::Store& b, const std::string& id,
                          const std::optional<std::string>& ns);
// The live document, else the archived one; none when neither exists or the job is not visible.
Result<std::optional<Job>> lookup_job(redis::Connection& conn, const redis::Store& b, const std::string& id,
                                      const std::optional<std::string>& ns);

// Appends the writes of a new live job: document, status, queue, task, namespace and all-jobs
// indexes, its pending and debounce index entries when Pending, and both directions of each
// dependency, in an order that holds without a transaction: a claim that finds the pending entry
// finds what the job waits for, and a cascade that finds the job among a parent's dependents finds
// it whole.
void pipe_insert_job(const redis::Store& b, redis::Pipeline& pipeline, const Job& job, const std::string& document,
                     const std::vector<std::string>& depends_on);

// Appends the count of the exit of Pending `job`'s entry from its pending set (see kPendingExitLua),
// to come before the write that takes the entry out or moves it.
void pipe_note_pending_exit(const redis::Store& b, redis::Pipeline& pipeline, const Job& job);

// Appends the archive move of `job` (as it is to be stored, indexed now under `from`): every live
// key and index entry goes, the archive document and indexes are written. Replies are ignored.
void pipe_archive_job(const redis::Store& b, redis::Pipeline& pipeline, const Job& job, JobStatus from,
                      const std::string& document);

// The time a job's result expires (completed_at + result_ttl_ms), its score in "archived:expiry";
// none without both or on overflow: such a job is never purged by TTL.
std::optional<int64_t> result_expiry(const Job& job);

// Appends only the archive entries of the archive move: document and archive indexes. An archived
// job's score in "archived:all" is its completed_at (the time it is archived when it has none);
// where that lies below its created_at, the member "lead" of the sorted set
// `archived_lead_key` holds the most it ever did, so no archived job's created_at lies above its
// score by more than that score (0 when absent).
std::string archived_lead_key(const redis::Store& b);
// "archived:by_created:<code>": the archived jobs of a status scored -created_at, as "jobs:all"
// holds the live jobs, so a listing of a finished status reads it only as far as its page reaches.
// Every archive move enters the job and every deletion of an archived job takes it out.
// "archived:by_created:complete" is set once the jobs a store archived before the index were
// entered in it (see advance_archived_by_created).
std::string archived_by_created_key(const redis::Store& b, JobStatus status);
std::string archived_by_created_complete_key(const redis::Store& b);
void pipe_archive_entries(const redis::Store& b, redis::Pipeline& pipeline, const Job& job, const std::string& document);

// Appends the re-entry of `job` (as it is to be stored, Pending) into its queue, in place of
// `stored` (the job as stored now): document, status sets (when `stored` is not Pending), pending
// score (the exit of its old entry noted when it was Pending: see kPendingExitLua), debounce index;
// with `release_claim` the execution claim is deleted.
void pipe_store_pending(const redis::Store& b, redis::Pipeline& pipeline, const Job& job, const Job& stored,
                        bool release_claim);

// Ends a WATCH left by a transaction that was not sent; a failure is only logged.
void unwatch_quietly(redis::Connection& conn);

// Runs `plan` on the live job `id` under WATCH, as one optimistic transaction: `plan` sees the
// stored job (none when missing) and either appends the writes to the atomic pipeline it is given
// and returns true, or returns false to write nothing. When another client changed the document
// in between, the job is read again and `plan` runs again, so a write never rests on a stale
// status. Returns the replies of the transaction (none when `plan` wrote nothing).
using JobPlan = std::function<Result<bool>(const std::optional<Job>& current, redis::Pipeline& tx)>;
Result<std::optional<redis::PipelineReplies>> update_job_watched(redis::Connection& conn, const redis::Store& b,
                                                                 const std::string& id, const JobPlan& plan);

// Stores a live job as the archived `job` (its new status already set) when the stored document is
// still in status `from`; false (nothing written) when the job is gone or its status changed.
Result<bool> write_job_state(redis::Connection& conn, const redis::Store& b, const Job& job, JobStatus from);

// Deletes an archived job with its archive entries and dependency sets, its error history when
// `with_errors`, then releases its unique key when it still holds it.
Status delete_archived_job(redis::Connection& conn, const redis::Store& b, const Job& job, bool with_errors);

// Deletes the unique-key pointer when it still holds `job_id`.
Status compare_and_delete(redis::Connection& conn, const redis::Store& b, const std::optional<std::string>& ns,
                          std::string_view unique, const std::string& job_id);

}  // namespace korvel::storage::redis_backend
