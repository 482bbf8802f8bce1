/*
 * Moves failed or refused jobs into the dead-letter store, and deletes them from it or turns them
 * back into jobs. An entry is a JSON document plus a member in two indexes, and the helpers that
 * store or delete one only queue commands, so the caller decides whether they run in a
 * transaction. Reads share one decoder: operations on a single entry fail on an unreadable
 * document, while walks over many log it and go on. Moves and retries rest on optimistic
 * transactions that start over when the watched document changed, and their follow-up work, ending
 * dependents or waking workers, comes only after the commit.
 */
#include "core/storage/redis_backend/dead_letters.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/records/dead_letter_rules.h"
#include "core/records/new_job.h"
#include "core/storage/redis_backend/cancel.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/documents.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/push.h"
#include "core/storage/redis_backend/topics.h"
#include "core/storage/redis_backend/zset_page.h"

namespace korvel::storage::redis_backend {

using redis::Command;
using redis::Connection;
using redis::Pipeline;
using redis::Reply;

namespace {

// The index members an automatic retry reads at a time.
constexpr size_t kDueForRetryPage = 500;

}  // namespace

std::string dlq_key(const redis::Store& b, std::string_view id) { return key(b, {"dlq", id}); }
std::string dlq_all_key(const redis::Store& b) { return key(b, {"dlq", "all"}); }

// A missing document is a success holding none and an unreadable one is an error, which lets
// callers tell the two apart.
Result<std::optional<DeadJobEntry>> decode_dead_entry(const std::string& id, const std::optional<std::string>& doc) {
  if (!doc) return std::optional<DeadJobEntry>{};
  Result<DeadJobEntry> entry = DeadJobEntry::read_json(*doc);
  if (!entry.ok()) return records::unreadable_record_error(kDeadLetter, id, entry.error().to_string());
  return std::optional<DeadJobEntry>(std::move(entry).value());
}

Result<std::optional<DeadJobEntry>> load_dead_entry(Connection& conn, const redis::Store& b, const std::string& id) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, get_stored_document(conn, dlq_key(b, id), kDeadLetter, id));
  return decode_dead_entry(id, doc);
}

Result<std::optional<DeadJobEntry>> load_dead_entry_passing_over(Connection& conn, const redis::Store& b,
                                                                 const std::string& id) {
  return pass_over_unreadable_record(kDeadLetter, id, load_dead_entry(conn, b, id));
}

std::optional<DeadJobEntry> dead_entry_passing_over(const std::string& id,
                                                    const Result<std::optional<std::string>>& doc) {
  // A failed read and a failed decode are folded into one result, so both are logged in the same
  // place. A missing document decodes to none and is not logged.
  Result<std::optional<DeadJobEntry>> entry =
      doc.ok() ? decode_dead_entry(id, *doc) : Result<std::optional<DeadJobEntry>>(doc.error());
  if (entry.ok()) return std::move(entry).value();
  records::note_unreadable_record(kDeadLetter, id, entry.error());
  return std::nullopt;
}

Result<std::vector<std::pair<std::string, DeadJobEntry>>> read_dead_entries(Connection& conn, const redis::Store& b,
                                                                            const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, DeadJobEntry>> out;
  KORVEL_TRY(read_documents(conn, b, "dlq", kDeadLetter, ids, [&](const std::string& id, Result<std::optional<std::string>> doc) -> Status {
    // The id is kept beside each entry because skipped documents make the result shorter than ids,
    // so positions do not match.
    if (std::optional<DeadJobEntry> entry = dead_entry_passing_over(id, doc)) out.emplace_back(id, std::move(*entry));
    return {};
  }));
  return out;
}

// Fields are copied one by one, so a field added to DeadJobSummary keeps its default in listings
// until it is copied here too.
DeadJobSummary dead_summary_of(const DeadJobEntry& e) {
  DeadJobSummary s;
  s.id = e.id;
  s.original_job_id = e.original_job_id;
  s.queue = e.queue;
  s.task_name = e.task_name;
  s.error = e.error;
  s.retry_count = e.retry_count;
  s.failed_at = e.failed_at;
  s.metadata = e.metadata;
  s.notes = e.notes;
  s.priority = e.priority;
  s.max_retries = e.max_retries;
  s.timeout_ms = e.timeout_ms;
  s.result_ttl_ms = e.result_ttl_ms;
  s.ns = e.ns;
  s.dlq_retry_count = e.dlq_retry_count;
  s.origin_job_id = e.origin_job_id;
  return s;
}

// The entry must be read before the removal is queued: its namespace selects the second index, and
// its notes and original job id are needed for the last step.
void delete_dead_entry(const redis::Store& b, Pipeline& pipeline, const std::string& id, const DeadJobEntry& entry) {
  pipeline.add(Command("DEL").arg(dlq_key(b, id)), true);
  pipeline.add(Command("ZREM").arg(dlq_all_key(b)).arg(id), true);
  pipeline.add(Command("ZREM").arg(dlq_by_ns_key(b, entry.ns)).arg(id), true);
  forget_dead_job(b, pipeline, entry.notes, entry.original_job_id);
}

namespace {

constexpr std::string_view kTarget = "korvel_core::storage::redis_backend";
// Rounds of a watched transaction before giving up on an entry that keeps changing.
constexpr int kMaxWatchRounds = 64;

// The job as stored once it is dead-lettered.
Job dead_copy(Job job, const std::string& error, int64_t now) {
  job.status = JobStatus::Dead;
  job.error = error;
  job.completed_at = now;
  return job;
}

// Appends the entry's document and its two index entries.
void pipe_store_entry(const redis::Store& b, Pipeline& pipeline, const DeadJobEntry& entry) {
  pipeline.add(Command("SET").arg(dlq_key(b, entry.id)).arg(entry.write_json()), true);
  // Scoring by failed_at puts the oldest entries first, which the cutoff purge, the trim and the
  // automatic retry rely on.
  pipeline.add(Command("ZADD").arg(dlq_all_key(b)).arg(entry.failed_at).arg(entry.id), true);
  pipeline.add(Command("ZADD").arg(dlq_by_ns_key(b, entry.ns)).arg(entry.failed_at).arg(entry.id), true);
}

// A WATCH belongs to the connection and would outlive this call, where it could abort an unrelated
// later transaction. A failed UNWATCH is only logged, so that the caller still returns the error
// that came first.
void unwatch_after_failure(Connection& conn) {
  if (!conn.watching() || conn.broken()) return;
  Result<Reply> r = conn.query(Command("UNWATCH"));
  if (!r.ok()) KORVEL_LOG_DEBUG(kTarget, "redis UNWATCH after a failed transaction: {}", r.error().to_string());
}

}  // namespace

Result<DeadLetterMove> move_to_dlq(const redis::Store& b, const Job& job, const std::string& error,
                                   const std::optional<std::string>& marker, bool shed,
                                   std::optional<int32_t> running_attempt) {
  // Read once, outside the watched callback, so that the entry and the archived job carry the same
  // time however often the transaction is tried.
  const int64_t now = clock::now_ms();
  const DeadJobEntry entry = records::dead_letter_entry_for(job, error, marker, shed, now);
  KORVEL_ASSIGN_OR_RETURN(const bool moved, with_connection(b, [&](Connection& conn) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<redis::PipelineReplies> done,
                            update_job_watched(conn, b, job.id, [&](const std::optional<Job>& current, Pipeline& tx) -> Result<bool> {
                              if (!current) return false;
                              // An attempt settled already (retried, or given back) is not settled again.
                              if (running_attempt && (current->status != JobStatus::Running ||
                                                      current->retry_count != *running_attempt)) {
                                // For example, running_attempt 2 against a stored retry_count of 3
                                // stops here: no entry is written and no dependents are ended.
                                return false;
                              }
                              const Job dead = dead_copy(*current, error, now);
                              pipe_store_entry(b, tx, entry);
                              // The old status comes from the job just read under the watch, since
                              // the caller's copy may be out of date.
                              pipe_archive_job(b, tx, dead, current->status, dead.write_json());
                              return true;
                            }));
    return done.has_value();
  }));
  if (!moved) return DeadLetterMove{};
  // The move is already committed here, so an error from the cascade is returned without undoing
  // it.
  KORVEL_ASSIGN_OR_RETURN(std::vector<Job> dependents,
                          cascade_dependents(b, job.id, kDependencyFailedReason, job.ns));
  return DeadLetterMove{true, std::move(dependents)};
}

Status shed_to_dlq(const redis::Store& b, const std::vector<Job>& jobs, const std::optional<std::string>& marker) {
  if (jobs.empty()) return {};
  // All jobs are checked before anything is queued, so one without an error text refuses the whole
  // list, and *job.error below is sure to hold a value.
  for (const Job& job : jobs) {
    if (!job.error) return CoreError::other(fmt::format("shed job {} carries no dead-letter reason", job.id));
  }
  const int64_t now = clock::now_ms();
  Pipeline tx(true);
  for (const Job& refused : jobs) {
    Job job = refused;
    // Cleared before the entry and the archived copy are built, so neither carries the keys of a
    // job that was never stored.
    job.unique_key.reset();
    job.debounce_key.reset();
    pipe_store_entry(b, tx, records::dead_letter_entry_for(job, *job.error, marker, true, now));
    const Job dead = dead_copy(job, *job.error, now);
    pipe_archive_job(b, tx, dead, JobStatus::Pending, dead.write_json());
  }
  return with_connection(b, [&](Connection& conn) -> Status {
    KORVEL_TRY(tx.run(conn));
    return {};
  });
}

Result<std::string> retry_dead(const redis::Store& b, const std::string& dead_id, const std::optional<std::string>& ns) {
  KORVEL_ASSIGN_OR_RETURN(const Job job, with_connection(b, [&](Connection& conn) -> Result<Job> {
    const std::string watched = dlq_key(b, dead_id);
    for (int round = 0; round < kMaxWatchRounds; ++round) {
      // Each round runs in its own lambda so that the early returns of the macros end up in
      // `attempt` instead of leaving the function, and the watch can be cleared below. An error
      // ends the retry, none means the entry changed and another round is due, and a job means the
      // transaction was applied.
      Result<std::optional<Job>> attempt = [&]() -> Result<std::optional<Job>> {
        // Must come before the read: a change made between an earlier read and the WATCH would go
        // unnoticed.
        KORVEL_TRY(conn.query(Command("WATCH").arg(watched)));
        KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, load_dead_entry(conn, b, dead_id));
        if (!entry || (ns && entry->ns != ns)) {
          // No transaction follows on this path to end the watch, so it is ended by hand.
          KORVEL_TRY(conn.query(Command("UNWATCH")));
          return CoreError::job_not_found(dead_id);
        }
        // Built anew each round from the entry just read; the job of a round that was not applied
        // is discarded.
        Job fresh = records::new_job(records::retry_request_for(*entry, clock::now_ms()));
        Pipeline tx(true);
        pipe_insert_job(b, tx, fresh, fresh.write_json(), {});
        delete_dead_entry(b, tx, dead_id, *entry);
        KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies done, tx.run(conn));
        if (!done.applied) return std::optional<Job>();
        return std::optional<Job>(std::move(fresh));
      }();
      if (!attempt.ok()) {
        unwatch_after_failure(conn);
        return attempt.error();
      }
      if (*attempt) return std::move(**attempt);
    }
    return CoreError::redis(RedisError{"dead letter " + dead_id + " kept changing under a transaction"});
  }));
  // Sent after the commit, so a worker that it wakes can find the job.
  publish_wake_now(b, job.ns, job.queue, job.scheduled_at);
  return job.id;
}

Result<bool> delete_dead(const redis::Store& b, const std::string& dead_id, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& conn) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, load_dead_entry(conn, b, dead_id));
    if (!entry || (ns && entry->ns != ns)) return false;
    Pipeline pipeline;
    delete_dead_entry(b, pipeline, dead_id, *entry);
    KORVEL_TRY(pipeline.run(conn));
    return true;
  });
}

Result<std::vector<DeadJobSummary>> dead_letters_due_for_retry(const redis::Store& b, int64_t cutoff,
                                                               int32_t max_retry_count,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues, int64_t limit) {
  std::vector<DeadJobSummary> out;
  if (queues.empty() || limit < 1) return out;
  return with_connection(b, [&](Connection& conn) -> Result<std::vector<DeadJobSummary>> {
    // The index from its oldest entry to the cutoff, a page at a time, each page after the last
    // member read: neither a long index nor the entries no retry may take (shed, out of retries,
    // of other queues) hold the server.
    std::optional<ScoredMember> last;
    for (;;) {
      KORVEL_ASSIGN_OR_RETURN(ScoredMembers page, zset_page_up_to(conn, dlq_all_key(b), last, cutoff, kDueForRetryPage));
      std::vector<std::string> ids;
      for (const auto& [member, score] : page) ids.push_back(member);
      KORVEL_ASSIGN_OR_RETURN(auto entries, read_dead_entries(conn, b, ids));
      for (const auto& [id, entry] : entries) {
        if (static_cast<int64_t>(out.size()) >= limit) break;
        // Unlike in delete_dead, a missing ns is no wildcard here: it matches only entries that
        // have no namespace.
        if (entry.shed || entry.dlq_retry_count >= max_retry_count || entry.ns != ns) continue;
        if (std::find(queues.begin(), queues.end(), entry.queue) == queues.end()) continue;
        out.push_back(dead_summary_of(entry));
      }
      // The end is judged by the members read, not the entries decoded: a page of 500 members with
      // 40 missing documents yields 460 entries, yet more pages may follow.
      if (static_cast<int64_t>(out.size()) >= limit || page.size() < kDueForRetryPage) return std::move(out);
      // Continuing after a member rather than at an offset keeps the place when entries are
      // removed between pages. The page is full at this point, so back() is valid.
      last = page.back();
    }
  });
}

}  // namespace korvel::storage::redis_backend
