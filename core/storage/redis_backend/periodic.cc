/*
 * Stores periodic tasks as JSON documents in Redis and maintains two kinds of index beside them:
 * one of due times and one of the task keys per namespace. Registering, pausing and recording a
 * run hand a function to change_task, which repeats try_change until its read and write go through
 * with no other write to that key in between. Deleting skips that loop and removes the document
 * and its index entries in one pipeline. Both listings start from an index, fetch documents in
 * pages, and let task_of drop a document whose own namespace and name do not lead back to its key.
 */
#include "core/storage/redis_backend/periodic.h"

#include <fmt/format.h>

#include <functional>

#include "core/log/log.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/keyspace_backfill.h"
#include "core/storage/redis_backend/set_scan.h"
#include "core/storage/redis_backend/zset_page.h"

namespace korvel::storage::redis_backend {
namespace {

constexpr std::string_view kTarget = "korvel_core::storage::redis_backend";

// Bounds both the keys of one MGET and the due entries read at a time.
constexpr size_t kReadPage = 500;

std::string due_key(const redis::Store& b) { return key(b, {"periodic", "due"}); }

// The set of the task keys of one namespace, entered by every write of a task and left by its
// delete: a listing reads the tasks of its namespace, not the keyspace.
std::string segment_tasks_key(const redis::Store& b, std::string_view segment) {
  // The first part is "periodic_tasks", not "periodic", so these sets do not match the
  // "periodic:*" pattern that backfill_task_sets walks.
  return key(b, {"periodic_tasks", segment});
}
std::string tasks_key(const redis::Store& b, const std::optional<std::string>& ns) {
  return segment_tasks_key(b, namespace_segment(ns));
}

// The namespace segment of a task key "periodic:<segment>:<name>"; none for another key (the due set).
std::optional<std::string_view> segment_of(std::string_view task_key, std::string_view prefix) {
  // The length in front of a namespace makes the split unambiguous even when the namespace holds a
  // ':'. After the prefix, "3:a:b:job" has its first colon at 1 and length 3, so end is 5, where a
  // ':' must stand, and the segment is "3:a:b". "-:job" gives "-", and "due" has no colon and
  // gives none.
  if (!task_key.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = task_key.substr(prefix.size());
  if (rest.starts_with("-:")) return rest.substr(0, 1);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  size_t length = 0;
  for (const char ch : rest.substr(0, colon)) {
    // Testing the length before the next digit is added stops a long run of digits from
    // overflowing it; a length beyond the key's own size cannot be valid anyway.
    if (ch < '0' || ch > '9' || length > rest.size()) return std::nullopt;
    length = length * 10 + static_cast<size_t>(ch - '0');
  }
  const size_t end = colon + 1 + length;
  if (end >= rest.size() || rest[end] != ':') return std::nullopt;
  return rest.substr(0, end);
}

// Enters the tasks of a store written before the namespace sets existed, by their keys, once.
Status backfill_task_sets(const redis::Store& b, Connection& c) {
  // The empty last part makes the key end in the separator, so it serves as a prefix for
  // segment_of and, with "*", as the scan pattern.
  const std::string prefix = key(b, {"periodic", ""});
  return backfill_once(c, key(b, {"periodic_tasks", "backfilled"}), prefix + "*",
                       [&](const std::vector<std::string>& keys) -> Status {
                         redis::Pipeline p;
                         for (const std::string& k : keys) {
                           // SADD ignores a member already present, so a key the scan returns
                           // twice, or one a concurrent write has entered, does no harm.
                           if (auto segment = segment_of(k, prefix)) p.add(Command("SADD").arg(segment_tasks_key(b, *segment)).arg(k), true);
                         }
                         if (!p.empty()) KORVEL_TRY(p.run(c));
                         return {};
                       });
}

// The new document given the stored one; none writes nothing.
using Change = std::function<Result<std::optional<PeriodicEntry>>(const std::optional<PeriodicEntry>&)>;

// One attempt: the result (whether a document was written), or none when another writer changed
// the key after the WATCH.
Result<std::optional<bool>> try_change(const redis::Store& b, Connection& c, const std::optional<std::string>& ns,
                                       const std::string& task_key, const Change& change) {
  // WATCH has to come before GET: a write landing between the two then makes the EXEC fail instead
  // of being overwritten from a stale read. An error return from here on can leave the watch set;
  // change_task clears it.
  KORVEL_TRY(c.query(Command("WATCH").arg(task_key)));
  KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("GET").arg(task_key)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, r.view().optional_bytes());
  std::optional<PeriodicEntry> stored;
  if (doc) {
    KORVEL_ASSIGN_OR_RETURN(PeriodicEntry e, PeriodicEntry::decode(*doc));
    stored = std::move(e);
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<PeriodicEntry> next, change(stored));
  if (!next) {
    // Nothing will be executed, so the watch is lifted here; otherwise it would stay on the
    // connection and could fail a later transaction on it.
    KORVEL_TRY(c.query(Command("UNWATCH")));
    return std::optional<bool>(false);
  }
  // The document and both index entries change in one MULTI, so other clients do not see a new
  // document with an old due entry.
  redis::Pipeline p(/*atomic=*/true);
  p.add(Command("SET").arg(task_key).arg(next->write_json()), true);
  p.add(Command("SADD").arg(tasks_key(b, ns)).arg(task_key), true);
  if (next->enabled) {
    // ZADD on a member already present just moves its score, so the same command serves new and
    // rescheduled tasks. Scores are doubles, which hold integers exactly up to 2^53.
    p.add(Command("ZADD").arg(due_key(b)).arg(static_cast<double>(next->next_run)).arg(task_key), true);
  } else {
    p.add(Command("ZREM").arg(due_key(b)).arg(task_key), true);
  }
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies sent, p.run(c));
  // The empty outer optional means the race was lost and asks for another attempt, while false
  // means the change chose to write nothing.
  if (!sent.applied) return std::optional<bool>();
  return std::optional<bool>(true);
}

// Runs `change` against the stored document until an attempt settles, with no limit on attempts.
// `change` can be called several times for one request, so it must build its result from the
// argument it gets and leave nothing behind from an earlier call. True means a document was
// written.
Result<bool> change_task(const redis::Store& b, const std::optional<std::string>& ns, const std::string& name,
                         const Change& change) {
  const std::string task_key = periodic_key(b, ns, name);
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    while (true) {
      Result<std::optional<bool>> attempt = try_change(b, c, ns, task_key, change);
      if (!attempt.ok()) {
        // An attempt that failed after its WATCH must not leave the connection watching for its
        // next user. A failing UNWATCH is only logged, because the caller needs the first error.
        if (c.watching()) {
          Result<Reply> unwatch = c.query(Command("UNWATCH"));
          if (!unwatch.ok()) {
            KORVEL_LOG_DEBUG(kTarget, "redis UNWATCH after a failed transaction: {}", unwatch.error().to_string());
          }
        }
        return std::move(attempt).error();
      }
      if (*attempt) return **attempt;
    }
  });
}

// The task `doc` stored under `task_key` holds; none when stored under a key not its own.
Result<std::optional<PeriodicEntry>> task_of(const redis::Store& b, const std::string& task_key, const std::string& doc) {
  KORVEL_ASSIGN_OR_RETURN(PeriodicEntry e, PeriodicEntry::read_json(doc));
  // The key is rebuilt from the document's own namespace and name, so a copy stored under a
  // foreign key is left out and not listed as a second task.
  if (periodic_key(b, e.ns, e.name) != task_key) return std::optional<PeriodicEntry>();
  return std::optional<PeriodicEntry>(std::move(e));
}

}  // namespace

// Writers, the delete and the check in task_of share this key form, and segment_of takes it apart
// again; a change to the form must reach all of them.
std::string periodic_key(const redis::Store& b, const std::optional<std::string>& ns, const std::string& name) {
  return key(b, {"periodic", namespace_segment(ns), name});
}

Status register_periodic(const redis::Store& b, const PeriodicEntry& declaration) {
  if (declaration.kwargs) {
    return CoreError::config(
        fmt::format("periodic task '{}': kwargs is reserved; fold keyword arguments into args", declaration.name));
  }
  const Change change = [&](const std::optional<PeriodicEntry>& stored) -> Result<std::optional<PeriodicEntry>> {
    PeriodicEntry next = declaration;
    next.kwargs.reset();
    if (!stored) {
      // A first registration ignores the enabled flag and last run that the declaration carries.
      next.enabled = true;
      next.last_run.reset();
    } else {
      next.enabled = stored->enabled;
      next.last_run = stored->last_run;
      // With an unchanged schedule the stored next run wins: a task due at 5000 that is registered
      // again with a next run of 9000 still fires at 5000. With a different cron expression or
      // time zone the declared 9000 stands.
      if (stored->cron_expr == declaration.cron_expr && stored->timezone == declaration.timezone) {
        next.next_run = stored->next_run;
      }
    }
    return std::optional<PeriodicEntry>(std::move(next));
  };
  KORVEL_TRY(change_task(b, declaration.ns, declaration.name, change));
  return {};
}

Result<bool> set_periodic_enabled(const redis::Store& b, const std::string& name, bool enabled,
                                  const std::optional<std::string>& ns) {
  return change_task(b, ns, name,
                     [&](const std::optional<PeriodicEntry>& stored) -> Result<std::optional<PeriodicEntry>> {
                       // A missing task yields no document, so change_task returns false and no
                       // task is created by pausing one.
                       if (!stored) return std::optional<PeriodicEntry>();
                       PeriodicEntry next = *stored;
                       // try_change moves the due entry to match: pausing removes it, and resuming
                       // enters it at the stored next run, so a task whose time passed while it
                       // was paused is due at once.
                       next.enabled = enabled;
                       return std::optional<PeriodicEntry>(std::move(next));
                     });
}

Status update_periodic_schedule(const redis::Store& b, const std::string& name, int64_t last_run, int64_t next_run,
                                const std::optional<std::string>& ns) {
  KORVEL_TRY(change_task(b, ns, name,
                         [&](const std::optional<PeriodicEntry>& stored) -> Result<std::optional<PeriodicEntry>> {
                           // A task deleted since it was picked up is not written back, and the
                           // caller still gets success.
                           if (!stored) return std::optional<PeriodicEntry>();
                           PeriodicEntry next = *stored;
                           // The enabled flag is carried over, so a task paused meanwhile records
                           // its run but stays out of the due set.
                           next.last_run = last_run;
                           next.next_run = next_run;
                           return std::optional<PeriodicEntry>(std::move(next));
                         }));
  return {};
}

Result<bool> delete_periodic(const redis::Store& b, const std::string& name, const std::optional<std::string>& ns) {
  const std::string task_key = periodic_key(b, ns, name);
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    redis::Pipeline p;
    // DEL must stay the first command, since the answer is read from reply 0. It also touches the
    // watched key, so a change in progress fails its EXEC and reads again.
    p.add(Command("DEL").arg(task_key));
    p.add(Command("ZREM").arg(due_key(b)).arg(task_key), true);
    p.add(Command("SREM").arg(tasks_key(b, ns)).arg(task_key), true);
    KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies sent, p.run(c));
    KORVEL_ASSIGN_OR_RETURN(int64_t deleted, sent.replies.at(0).integer());
    return deleted > 0;
  });
}

Result<std::vector<PeriodicEntry>> list_periodic(const redis::Store& b, const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<PeriodicEntry>> {
    // Must run before the set is read, or tasks stored before the sets existed would be absent
    // from the result.
    KORVEL_TRY(backfill_task_sets(b, c));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> keys, set_members(c, tasks_key(b, ns)));
    std::vector<PeriodicEntry> out;
    for (size_t at = 0; at < keys.size(); at += kReadPage) {
      const auto first = keys.begin() + static_cast<std::ptrdiff_t>(at);
      // The last page is cut to what remains: 1200 keys are read as 500, 500 and 200.
      const std::vector<std::string> page(first, first + static_cast<std::ptrdiff_t>(std::min(kReadPage, keys.size() - at)));
      KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("MGET").args(page)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> docs, r.view().optional_bytes_list());
      for (size_t i = 0; i < docs.size() && i < page.size(); ++i) {
        // The key set and the documents are read at different moments, so a task deleted in
        // between has no document and is skipped.
        if (!docs[i]) continue;
        KORVEL_ASSIGN_OR_RETURN(std::optional<PeriodicEntry> e, task_of(b, page[i], *docs[i]));
        if (e && e->ns == ns) out.push_back(std::move(*e));
      }
    }
    return out;
  });
}

Result<std::vector<PeriodicEntry>> due_periodic(const redis::Store& b, int64_t now,
                                                const std::optional<std::string>& ns) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<PeriodicEntry>> {
    const std::string prefix = key(b, {"periodic", ""});
    std::vector<PeriodicEntry> out;
    std::vector<std::string> stray;
    std::optional<ScoredMember> after;
    // The due entries earliest first, a page at a time, each page's documents in one MGET.
    for (bool more = true; more;) {
      KORVEL_ASSIGN_OR_RETURN(ScoredMembers page, zset_page_up_to(c, due_key(b), after, now, kReadPage));
      // A full page may also be the last one; the next read then comes back empty and ends the
      // loop.
      more = page.size() == kReadPage;
      if (page.empty()) break;
      // Copied before the loop below moves the member strings out of the page; taken later, the
      // cursor for the next page would have lost its member.
      after = page.back();
      std::vector<std::string> keys;
      for (ScoredMember& m : page) {
        if (m.first.starts_with(prefix)) {
          keys.push_back(std::move(m.first));
        } else {
          stray.push_back(std::move(m.first));
        }
      }
      // MGET without keys is an error in Redis, and a page may consist of strays alone.
      if (keys.empty()) continue;
      KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("MGET").args(keys)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> docs, r.view().optional_bytes_list());
      for (size_t i = 0; i < docs.size() && i < keys.size(); ++i) {
        if (!docs[i]) continue;
        KORVEL_ASSIGN_OR_RETURN(std::optional<PeriodicEntry> e, task_of(b, keys[i], *docs[i]));
        // The document decides, not the index entry, because a task may have been paused after the
        // page was read. Here an absent namespace admits every task, whereas in list_periodic it
        // selects those without one.
        if (e && e->enabled && (!ns || e->ns == ns)) out.push_back(std::move(*e));
      }
    }
    // Members without the task prefix can never lead to a task document, so they are dropped once
    // the walk is done; an error earlier leaves them for a later call.
    if (!stray.empty()) KORVEL_TRY(c.query(Command("ZREM").arg(due_key(b)).args(stray)));
    return out;
  });
}

}  // namespace korvel::storage::redis_backend
