/*
 * Keeps the record of running workers in Redis as one hash per worker plus a set of all worker
 * ids. Registration writes both, and heartbeats and status changes then touch only the hash.
 * Listing and reaping start from the set and look up each hash, so they must cope with an id whose
 * hash is gone. A drain request is a status written into the hash, which the worker learns of from
 * the result of its next heartbeat.
 */
#include "core/storage/redis_backend/workers.h"

#include <charconv>
#include <limits>
#include <map>

#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;
using redis::Connection;
using redis::Pipeline;
using redis::Reply;

constexpr std::string_view kTarget = "korvel_core::storage::redis_backend";

std::string worker_key(const redis::Store& b, const std::string& id) { return key(b, {"worker", id}); }

// Strict decimal parse in which the whole text must be consumed. One leading '+' is dropped first
// because `from_chars` does not accept it, so "+5" gives 5, while "5x", "+" and the empty text
// give none. A value too large for `I` also gives none, for example "99999999999" read as int32_t.
template <class I>
std::optional<I> parse_int(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  I v{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// One HGET of "last_heartbeat" per id, in one pipeline.
Result<std::vector<std::optional<int64_t>>> read_worker_heartbeats(const redis::Store& b, Connection& c,
                                                                   const std::vector<std::string>& ids) {
  // No reply is ignored here, so the results line up with `ids` by index, and callers rely on
  // that. An id without a hash or without the field yields none in its place.
  Pipeline p;
  for (const std::string& id : ids) p.add(Command("HGET").arg(worker_key(b, id)).arg("last_heartbeat"));
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, p.run(c));
  std::vector<std::optional<int64_t>> out;
  out.reserve(ids.size());
  for (const redis::ReplyView& r : replies.replies) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> beat, r.optional_number());
    out.push_back(beat);
  }
  return out;
}

// SMEMBERS gives no defined order, and a missing set reads as an empty list.
Result<std::vector<std::string>> members(const redis::Store& b, Connection& c) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("SMEMBERS").arg(key(b, {"workers", "all"}))));
  return r.view().text_list();
}

// Registration stores an absent optional as "", so an empty field reads back as none, just like a
// missing one. An optional that was set to the empty string therefore also comes back as none.
std::optional<std::string> non_empty(const std::map<std::string, std::string>& f, const char* name) {
  auto it = f.find(name);
  if (it == f.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// One attempt of the drain transaction: none when a concurrent write spoiled it.
Result<std::optional<bool>> try_drain(Connection& c, const std::string& wkey,
                                      const std::string& expected) {
  // WATCH has to come before the reads: a write to the hash between them and the transaction then
  // stops the transaction from being applied, so the status is never set on the strength of an
  // outdated check.
  KORVEL_TRY(c.query(Command("WATCH").arg(wkey)));
  Pipeline look;
  look.add(Command("EXISTS").arg(wkey));
  look.add(Command("HGET").arg(wkey).arg("namespace"));
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies seen, look.run(c));
  KORVEL_ASSIGN_OR_RETURN(int64_t exists, seen.replies[0].integer());
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> stored, seen.replies[1].optional_text());
  // EXISTS is needed beside HGET because a nil namespace can mean either a missing hash or a
  // missing field. A hash without the field counts as namespace "-", whereas a missing hash must
  // be refused, or the HSET below would create one for an unknown worker.
  if (exists == 0 || stored.value_or("-") != expected) {
    KORVEL_TRY(c.query(Command("UNWATCH")));
    return std::optional<bool>(false);
  }
  Pipeline tx(true);
  tx.add(Command("HSET").arg(wkey).arg("status").arg("draining"));
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies done, tx.run(c));
  if (!done.applied) return std::optional<bool>();
  KORVEL_TRY(c.query(Command("UNWATCH")));
  return std::optional<bool>(true);
}

}  // namespace

// Registering an id again overwrites every field listed here, so the status returns to "active"
// and `started_at` restarts. Absent optionals are written as "" (the pid as 0) rather than left
// out, since otherwise values from an earlier registration under the same id would survive.
Status register_worker(const redis::Store& b, const WorkerRegistration& reg) {
  const std::string now = std::to_string(clock::now_ms());
  const std::string wkey = worker_key(b, reg.worker_id);
  return with_connection(b, [&](Connection& c) -> Status {
    Command hset("HSET");
    hset.arg(wkey)
        .arg("last_heartbeat").arg(now)
        .arg("queues").arg(reg.queues)
        .arg("status").arg("active")
        .arg("tags").arg(reg.tags.value_or(""))
        .arg("resources").arg(reg.resources.value_or(""))
        .arg("resource_health").arg(reg.resource_health.value_or(""))
        .arg("threads").arg(reg.threads)
        .arg("started_at").arg(now)
        .arg("hostname").arg(reg.hostname.value_or(""))
        .arg("pid").arg(reg.pid.value_or(0))
        .arg("pool_type").arg(reg.pool_type.value_or(""))
        .arg("sdk").arg(reg.sdk.value_or(""))
        .arg("sdk_version").arg(reg.sdk_version.value_or(""))
        .arg("registry_fingerprint").arg(reg.registry_fingerprint.value_or(""))
        .arg("namespace").arg(namespace_segment(reg.ns));
    Pipeline p;
    p.add(std::move(hset), true);
    p.add(Command("SADD").arg(key(b, {"workers", "all"})).arg(reg.worker_id), true);
    KORVEL_TRY(p.run(c));
    return {};
  });
}

// Returns whether the worker is asked to drain, or none when the hash has no status, as for an id
// that was never registered or has been removed. The status is what tells, not the existence of
// the hash, because the HSET creates a missing hash itself. An absent `resource_health` clears the
// previous report.
Result<std::optional<bool>> worker_heartbeat(const redis::Store& b, const std::string& worker_id,
                                             const std::optional<std::string>& resource_health) {
  const std::string now = std::to_string(clock::now_ms());
  const std::string wkey = worker_key(b, worker_id);
  return with_connection(b, [&](Connection& c) -> Result<std::optional<bool>> {
    Pipeline p;
    p.add(Command("HSET").arg(wkey).arg("last_heartbeat").arg(now).arg("resource_health").arg(
              resource_health.value_or("")),
          true);
    p.add(Command("HGET").arg(wkey).arg("status"));
    KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, p.run(c));
    // The HSET's reply is ignored and takes no slot, so index 0 is the HGET.
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> status, replies.replies[0].optional_text());
    if (!status) return std::optional<bool>();
    return std::optional<bool>(*status == "draining");
  });
}

Status set_worker_status(const redis::Store& b, const std::string& worker_id, bool draining) {
  return with_connection(b, [&](Connection& c) -> Status {
    KORVEL_TRY(c.query(Command("HSET").arg(worker_key(b, worker_id)).arg("status").arg(draining ? "draining" : "active")));
    return {};
  });
}

Status unregister_worker(const redis::Store& b, const std::string& worker_id) {
  return with_connection(b, [&](Connection& c) -> Status {
    Pipeline p;
    p.add(Command("DEL").arg(worker_key(b, worker_id)), true);
    p.add(Command("SREM").arg(key(b, {"workers", "all"})).arg(worker_id), true);
    KORVEL_TRY(p.run(c));
    return {};
  });
}

// The cutoff is inclusive: with a cutoff of 5000, a heartbeat at 5000 is live and one at 4999 is
// not. Ids without a heartbeat are left out.
Result<std::vector<std::string>> list_live_workers(const redis::Store& b, int64_t cutoff) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<std::string>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, members(b, c));
    if (ids.empty()) return ids;
    KORVEL_ASSIGN_OR_RETURN(auto beats, read_worker_heartbeats(b, c, ids));
    std::vector<std::string> live;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (beats[i] && *beats[i] >= cutoff) live.push_back(ids[i]);
    }
    return live;
  });
}

// A worker is dead when its last heartbeat is older than `kWorkerDeadAfterMs` or is missing
// altogether, which also clears set members whose hash is gone.
Result<std::vector<std::string>> reap_dead_workers(const redis::Store& b) {
  const int64_t now = clock::now_ms();
  const int64_t cutoff = now - kWorkerDeadAfterMs;
  return with_connection(b, [&](Connection& c) -> Result<std::vector<std::string>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, members(b, c));
    std::vector<std::string> reaped;
    if (ids.empty()) return reaped;
    KORVEL_ASSIGN_OR_RETURN(auto beats, read_worker_heartbeats(b, c, ids));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (beats[i] && *beats[i] >= cutoff) continue;
      Pipeline p;
      p.add(Command("DEL").arg(worker_key(b, ids[i])), true);
      p.add(Command("SREM").arg(key(b, {"workers", "all"})).arg(ids[i]));
      KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies r, p.run(c));
      KORVEL_ASSIGN_OR_RETURN(int64_t removed, r.replies[0].integer());
      // SREM returns 1 only to the caller that really removed the id, so when two reapers run at
      // once each dead worker is reported by just one of them.
      if (removed == 1) reaped.push_back(ids[i]);
    }
    return reaped;
  });
}

// Retries for as long as concurrent writes to the hash, heartbeats included, spoil the attempt.
// False means that the worker is unknown or belongs to another namespace.
Result<bool> request_worker_drain(const redis::Store& b, const std::string& worker_id,
                                  const std::optional<std::string>& ns) {
  const std::string expected = namespace_segment(ns);
  const std::string wkey = worker_key(b, worker_id);
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    while (true) {
      Result<std::optional<bool>> attempt = try_drain(c, wkey, expected);
      if (!attempt.ok()) {
        // A failure after WATCH can leave the key watched on this connection, where it could abort
        // a later, unrelated transaction. A failing UNWATCH is only logged, so that the caller
        // gets the original error.
        if (c.watching() || c.broken()) {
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

// The namespace filter always applies, so passing none does not list the workers of every
// namespace.
Result<std::vector<sql::WorkerRow>> list_workers(const redis::Store& b, const std::optional<std::string>& ns) {
  const std::string expected = namespace_segment(ns);
  return with_connection(b, [&](Connection& c) -> Result<std::vector<sql::WorkerRow>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, members(b, c));
    std::vector<sql::WorkerRow> rows;
    for (const std::string& id : ids) {
      KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HGETALL").arg(worker_key(b, id))));
      KORVEL_ASSIGN_OR_RETURN(auto f, r.view().text_map());
      // HGETALL on a missing key gives an empty map, which means the id is still in the set but
      // its hash is gone.
      if (f.empty()) continue;
      auto stored_ns = f.find("namespace");
      if ((stored_ns == f.end() ? std::string("-") : stored_ns->second) != expected) continue;
      auto text = [&](const char* name) -> std::string_view {
        auto it = f.find(name);
        return it == f.end() ? std::string_view() : std::string_view(it->second);
      };
      sql::WorkerRow row;
      row.worker_id = id;
      // Missing or malformed numbers become 0, so one bad field does not fail the whole listing.
      row.last_heartbeat = parse_int<int64_t>(text("last_heartbeat")).value_or(0);
      row.queues = f.contains("queues") ? f["queues"] : "default";
      row.status = f.contains("status") ? f["status"] : "active";
      row.tags = non_empty(f, "tags");
      row.resources = non_empty(f, "resources");
      row.resource_health = non_empty(f, "resource_health");
      row.threads = parse_int<int32_t>(text("threads")).value_or(0);
      row.started_at = parse_int<int64_t>(text("started_at")).value_or(0);
      row.hostname = non_empty(f, "hostname");
      // Registration writes 0 for an unknown pid, so 0 leaves `pid` unset.
      if (std::optional<int32_t> pid = parse_int<int32_t>(text("pid")); pid && *pid != 0) row.pid = pid;
      row.pool_type = non_empty(f, "pool_type");
      row.sdk = non_empty(f, "sdk");
      row.sdk_version = non_empty(f, "sdk_version");
      row.registry_fingerprint = non_empty(f, "registry_fingerprint");
      row.ns = ns;
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

}  // namespace korvel::storage::redis_backend
