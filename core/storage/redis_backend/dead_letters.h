// The dead-letter queue on Redis: entries, their indexes, and the operations that write, take
// back out, list, purge and trim them.
//
// Keys (after the prefix "korvel:"):
//   dlq:<id>               the entry's `DeadJobEntry` JSON document; never rewritten
//   dlq:all                sorted set of every entry id, score the entry's failed_at
//   dlq:by_ns:<segment>    the same, for the entries of one namespace
//   dlq:by_ns:backfilled   "1" once the namespace index holds the entries written before it existed
//   dlq:by_ns:cursor       the ZSCAN cursor over dlq:all of that backfill while it runs
// No key carries an expiry. Readers skip an index member whose document is missing.
//
// Every operation checks out one pooled connection of its own (the retry two, one after the
// other). Command failures are `CoreError::Redis`, documents that do not decode `CoreError::Json`,
// a failed checkout is returned as the pool reports it. Listings return the listing form (no
// payload, no job_metadata, enqueued_by or shed); "namespace filter" means: when a namespace is
// given, only entries of exactly that namespace, otherwise every entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/cursor.h"
#include "core/records/dead_letter.h"
#include "core/records/dead_letter_summary.h"
#include "core/records/job.h"
#include "core/records/job_outcomes.h"
#include "core/redis/connection.h"
#include "core/redis/pipeline.h"
#include "core/redis/store.h"
#include "core/storage/redis_backend/jobs.h"

namespace korvel::storage::redis_backend {

std::string dlq_key(const redis::Store& b, std::string_view id);
std::string dlq_all_key(const redis::Store& b);
// dlq:by_ns:<segment> is `dlq_by_ns_key` (jobs.h).

// The kind an unreadable dead letter is named by: "stored dead letter <id> cannot be read: ...".
inline constexpr std::string_view kDeadLetter = "dead letter";

// The entry the document `doc` of `id` holds, none without one. A document that does not decode
// fails as an unreadable dead letter naming `id`.
Result<std::optional<DeadJobEntry>> decode_dead_entry(const std::string& id, const std::optional<std::string>& doc);

// The entry stored under `id`, or none. A document that does not decode, or a key of another type,
// fails as an unreadable dead letter naming `id` (core/records/unreadable.h).
Result<std::optional<DeadJobEntry>> load_dead_entry(redis::Connection& conn, const redis::Store& b,
                                                    const std::string& id);
// `load_dead_entry` for the walks over many entries (listings, purges): an unreadable entry is
// logged (rarely) and read as none, so the walk passes it over and leaves it as stored.
Result<std::optional<DeadJobEntry>> load_dead_entry_passing_over(redis::Connection& conn, const redis::Store& b,
                                                                 const std::string& id);
// The entry a read document holds, or none for a missing or broken one; a broken entry is passed
// over: left as stored and logged (rarely) with its id.
std::optional<DeadJobEntry> dead_entry_passing_over(const std::string& id,
                                                    const Result<std::optional<std::string>>& doc);
// The entries behind `ids`, in order, read in batches (read_documents); missing documents are
// skipped, broken ones passed over.
Result<std::vector<std::pair<std::string, DeadJobEntry>>> read_dead_entries(redis::Connection& conn,
                                                                            const redis::Store& b,
                                                                            const std::vector<std::string>& ids);
// The listing form of an entry, payload empty.
DeadJobSummary dead_summary_of(const DeadJobEntry& entry);

// ---- Writing and taking back out ---------------------------------------------------------------

// Dead-letters a live job: in one transaction watched on its document, writes the entry (built from
// `job` with `records::dead_letter_entry_for`, its id made once before the first attempt) with its
// index entries and archives the stored job as Dead (error `error`, completed_at = failed_at) from
// the status the store holds now, read again on every attempt. Then ends the pending jobs that wait
// for it ("dependency failed: <id>"). A job no longer live gets nothing: {false, {}}; nor, with
// `running_attempt` given (the settlement of a failed attempt), a job not Running at that attempt.
Result<DeadLetterMove> move_to_dlq(const redis::Store& b, const Job& job, const std::string& error,
                                   const std::optional<std::string>& marker, bool shed,
                                   std::optional<int32_t> running_attempt = std::nullopt);

// Stores jobs refused at enqueue (never stored) as shed entries with their archived Dead copies
// (unique and debounce keys cleared), all in one transaction. A job without an error text fails
// the call with `CoreError::Other` "shed job <id> carries no dead-letter reason" before any write.
Status shed_to_dlq(const redis::Store& b, const std::vector<Job>& jobs, const std::optional<std::string>& marker);

// Turns an entry into a new Pending job due now (`records::retry_request_for`) and removes the
// entry, both in one transaction watched on the entry, so two retries of one entry make one job.
// Returns the new job's id. A missing entry, or one of another namespace (or of none) when a
// namespace is given: `CoreError::JobNotFound` with the entry id, nothing changed.
Result<std::string> retry_dead(const redis::Store& b, const std::string& dead_id, const std::optional<std::string>& ns);

// Appends to `pipeline` the removal of one entry: its document and both index memberships (replies
// ignored). Sends nothing.
void delete_dead_entry(const redis::Store& b, redis::Pipeline& pipeline, const std::string& id,
                       const DeadJobEntry& entry);

// Removes one entry; false when there is none, or (with a namespace given) it belongs to another
// namespace or to none. A document that does not decode fails with `CoreError::Json`, nothing removed.
Result<bool> delete_dead(const redis::Store& b, const std::string& dead_id, const std::optional<std::string>& ns);

// ---- Listings, newest first ----------------------------------------------------------------------

// One offset page (namespace filter). Without a namespace the page is cut on the server; with one,
// the whole index is read newest first until offset + limit entries match. A negative offset
// counts as 0; a limit below 1 gives an empty list.
Result<std::vector<DeadJobSummary>> dead_letters(const redis::Store& b, int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns);
// One offset page of a task's entries (namespace filter).
Result<std::vector<DeadJobSummary>> dead_letters_by_task(const redis::Store& b, const std::string& task_name,
                                                         int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns);
// The keyset page after `cursor` (failed_at, id), filtered by queue and task when given (namespace
// filter). Pages of the index are read until `limit` entries are kept or the index ends, so
// missing documents and filtered-out entries never shorten a page that more entries could fill.
Result<std::vector<DeadJobSummary>> dead_letters_after(const redis::Store& b, const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, int64_t limit,
                                                       const std::optional<records::KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns);
// Entries an automatic retry may take, oldest first: failed at or before `cutoff`, never shed,
// fewer than `max_retry_count` retries of their line, in one of `queues` (none: nothing), of
// exactly the namespace given (none: only entries without one); at most `limit`. Entries whose
// document is missing or does not decode are skipped. The index is read 500 members at a time and
// their entries in batches, however many entries it passes over.
Result<std::vector<DeadJobSummary>> dead_letters_due_for_retry(const redis::Store& b, int64_t cutoff,
                                                               int32_t max_retry_count,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues, int64_t limit);

// ---- Purges and trims ----------------------------------------------------------------------------

// Entries that failed before `cutoff` (strictly), oldest first in rounds of 500 ids (namespace
// filter). Without a namespace, index members whose document is missing are cleaned up and counted
// too. A broken document is passed over: left as stored, with its index members, and logged.
// Returns the number removed; earlier rounds stay removed after a failure.
Result<uint64_t> purge_dead(const redis::Store& b, int64_t cutoff, const std::optional<std::string>& ns);
// Every entry of a task (namespace filter), in one pipeline after every document was read; a
// document that does not decode fails the call before anything is removed.
Result<uint64_t> purge_dead_by_task(const redis::Store& b, const std::string& task_name,
                                    const std::optional<std::string>& ns);

// The retention rule of an entry at `now`: with a result TTL, due once failed_at + ttl (not
// overflowing) lies before `now`, whatever the window; without one, due when a window `cutoff` is
// given and failed_at lies before it. Both bounds strict.
bool dead_entry_due(const DeadJobEntry& entry, std::optional<int64_t> cutoff, int64_t now);

// Removes the entries the retention rule finds due at `now`, walking dlq:all with ZSCAN; with
// `scope` set, only the entries of that namespace (an inner none: the entries without one).
// Missing or broken documents are skipped. Returns the number removed.
Result<uint64_t> purge_dead_with_ttl(const redis::Store& b, std::optional<int64_t> cutoff, int64_t now,
                                     const std::optional<std::optional<std::string>>& scope = std::nullopt);
// What `purge_dead_with_ttl` without scope would remove at `now`; removes nothing.
Result<uint64_t> count_dead_before(const redis::Store& b, std::optional<int64_t> cutoff, int64_t now);

// Cuts the namespace's entries down to max(cap, 0), oldest first, in batches of at most 500 and
// at most 200 batches a call. Each call first moves the namespace-index backfill one ZSCAN step on
// until it is complete. A broken document is passed over (left as stored with its index members,
// and logged), an index member whose document is missing dropped. Returns the number of entries
// removed.
Result<uint64_t> trim_dead_over(const redis::Store& b, const std::optional<std::string>& ns, int64_t cap);

}  // namespace korvel::storage::redis_backend
