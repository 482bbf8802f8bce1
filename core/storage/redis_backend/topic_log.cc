// Reading a topic's stream on Redis: by cursor, by lease with ack and nack, the statistics of both
// kinds of consumer, the trim of consumed and expired entries, and the job index sets of fan-out
// subscriptions.
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/log/log.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/topics.h"
#include "core/storage/redis_backend/topics_internal.h"

namespace korvel::storage::redis_backend {

using redis::ReplyView;

namespace {

constexpr std::string_view kPubsubTarget = "korvel_core::storage::redis_backend::pubsub";
// This text marks a message as finished for one subscription. Both scripts below spell it out
// literally, so a change here has to be made in them too, or acknowledged messages would be leased
// again.
constexpr std::string_view kAcked = "acked";

// Leases the available entries of the stream KEYS[1] against the markers KEYS[2], in one step on
// the server: ARGV limit, now, the new deadline. An entry is available unless its marker is
// "acked" or a deadline after now (a marker that is not a 64-bit integer counts as available). The
// stream is walked from its first entry in pages of 500 whatever the limit, the markers of a page
// read with one HMGET: the acknowledged entries in front of the first available one cost a share
// of a page each, not a request of their own.
constexpr const char* kLeaseScript = R"lua(
local limit = tonumber(ARGV[1])
local now = tonumber(ARGV[2])
local page_size = 500
local leased = {}
local start = '-'
while true do
  local page = redis.call('XRANGE', KEYS[1], start, '+', 'COUNT', page_size)
  if #page == 0 then break end
  local ids = {}
  for i, entry in ipairs(page) do ids[i] = entry[1] end
  local markers = redis.call('HMGET', KEYS[2], unpack(ids))
  for i, entry in ipairs(page) do
    if #leased >= limit then break end
    local marker = markers[i]
    local available = true
    if marker == 'acked' then
      available = false
    elseif marker then
      local sign, digits = string.match(marker, '^([+-]?)(%d+)$')
      if digits and sign ~= '-' then
        digits = string.gsub(digits, '^0+', '')
        local in_range = #digits < 19 or (#digits == 19 and digits <= '9223372036854775807')
        if in_range and #digits > 0 and tonumber(digits) > now then available = false end
      end
    end
    if available then
      redis.call('HSET', KEYS[2], entry[1], ARGV[3])
      leased[#leased + 1] = entry
    end
  end
  if #page < page_size or #leased >= limit then break end
  start = '(' .. page[#page][1]
end
return leased
)lua";

// Sets the marker KEYS[1][ARGV[1]] to ARGV[2] unless it is missing or "acked"; 1 when it did.
constexpr const char* kSettleScript = R"lua(
local marker = redis.call('HGET', KEYS[1], ARGV[1])
if not marker or marker == 'acked' then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1
)lua";

// One leading '+' is dropped first, because std::from_chars does not accept it. "+42" gives 42,
// while an empty text, "42x" and a number beyond 64 bits all give none.
std::optional<int64_t> parse_i64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer is compared to refuse texts with a tail such as "42x".
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// One stream entry: [id, [field, value, ...]].
Result<topics::TopicMessage> decode_entry(const std::string& topic, ReplyView entry) {
  // An entry of another shape is an error here and fails the whole read, whereas entry_created_at,
  // which serves only the statistics, answers none for it.
  if (!entry.is_array() || entry.size() != 2 || !entry[1].is_array()) {
    return CoreError::redis(RedisError{"Response was of incompatible type - expected a stream entry"});
  }
  topics::TopicMessage m;
  m.id = std::string(entry[0].raw_text());
  m.topic = topic;
  const ReplyView fields = entry[1];
  // Names and values alternate in one flat list, hence the step of two; the bound i + 1 keeps a
  // last name without a value from being read past the end. Names not listed below are ignored.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view name = fields[i].raw_text();
    const std::string_view value = fields[i + 1].raw_text();
    if (name == "payload") {
      m.payload.assign(value.begin(), value.end());
    } else if (name == "created_at") {
      // A time that does not parse becomes 0 here. The statistics go through entry_created_at
      // instead, where such a time means no age rather than a huge one.
      m.created_at = parse_i64(value).value_or(0);
    } else if (name == "metadata") {
      m.metadata = std::string(value);
    } else if (name == "notes") {
      m.notes = std::string(value);
    } else if (name == "expires_at") {
      // A value that does not parse leaves the field unset, and trim_topic then treats the message
      // as one that does not expire.
      m.expires_at = parse_i64(value);
    }
  }
  return m;
}

// The "created_at" field of one stream entry as a 64-bit integer; none when the entry has none, or
// one that is not such an integer.
std::optional<int64_t> entry_created_at(ReplyView entry) {
  if (!entry.is_array() || entry.size() != 2 || !entry[1].is_array()) return std::nullopt;
  const ReplyView fields = entry[1];
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].raw_text() == "created_at") return parse_i64(fields[i + 1].raw_text());
  }
  return std::nullopt;
}

Result<std::vector<topics::TopicMessage>> decode_entries(const std::string& topic, ReplyView entries) {
  // text_list() is called only for the error it reports on a reply that is not a list.
  if (!entries.is_array()) return entries.text_list().error();
  std::vector<topics::TopicMessage> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The first entry that does not decode ends the loop with its error, so a caller gets the
    // complete list or none of it.
    KORVEL_ASSIGN_OR_RETURN(topics::TopicMessage m, decode_entry(topic, entries[i]));
    out.push_back(std::move(m));
  }
  return out;
}

// Reads from `start` to the end of the stream, in id order. `start` is used as XRANGE understands
// it: "-" is the very beginning, "(5-1" is everything after 5-1. Without `count` the whole rest of
// the stream is loaded.
Result<std::vector<topics::TopicMessage>> xrange(const redis::Store& b, Connection& c, const std::string& topic,
                                                 const std::string& start, std::optional<int64_t> count) {
  Command cmd("XRANGE");
  cmd.arg(stream_key(b, topic)).arg(start).arg("+");
  if (count) cmd.arg("COUNT").arg(*count);
  KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(cmd));
  return decode_entries(topic, r.view());
}

// The exclusive start of the entries after `cursor` (all without one); none when no stream id can
// follow it (the greatest one, which XRANGE refuses as an exclusive start).
std::optional<std::string> after(const std::optional<std::string>& cursor) {
  if (!cursor) return std::string("-");
  // Without this case the caller would send a range that Redis refuses, and a consumer that has
  // read everything would get an error instead of an empty answer.
  if (*cursor == "18446744073709551615-18446744073709551615") return std::nullopt;
  return "(" + *cursor;
}

// The log subscription (topic, name), or none when it is missing or a fanout one.
Result<std::optional<SubEntry>> log_subscription(const redis::Store& b, Connection& c, const std::string& topic,
                                                 const std::string& name) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<SubEntry> s, read_sub(b, c, topic, name));
  // Dropping a fanout subscription here lets the read and lease paths treat it like a missing one
  // and answer with an empty list.
  if (s && s->mode != topic_mode_text(TopicMode::Log)) s.reset();
  return s;
}

// Shared by ack and nack. The marker is checked and replaced inside one script, so no lease or
// other settlement can come in between. The answer is false for a message that was not leased to
// this subscription and for one already acknowledged. The deadline is not compared, so a lease
// that has run out can still be settled until another settlement makes it "acked".
Result<bool> settle(const redis::Store& b, const std::string& topic, const std::string& name,
                    const std::string& message_id, std::string_view marker) {
  static const redis::Script kSettle(kSettleScript);
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(int64_t changed, redis::invoke_script_int(c, kSettle, {markers_key(b, topic, name)},
                                                                      {message_id, std::string(marker)}));
    return changed == 1;
  });
}

// Sorted set scores are doubles, and converting NaN or a value outside the 64-bit range to an
// integer is undefined in C++. The upper bound is 2^63, one more than the greatest int64_t, which
// is why the comparison is >= and not >.
int64_t score_ms(double score) {
  if (std::isnan(score)) return 0;
  if (score >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (score <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(score);
}

// The id just after (ms, seq) in stream order.
std::string next_stream_id(std::pair<uint64_t, uint64_t> id) {
  // A full sequence number carries into the milliseconds: after (5, 3) comes "5-4", after (5,
  // greatest) comes "6-0".
  if (id.second == std::numeric_limits<uint64_t>::max()) return std::to_string(id.first + 1) + "-0";
  return std::to_string(id.first) + "-" + std::to_string(id.second + 1);
}

// Returns how many entries were really deleted; ids already gone are not counted. `ids` must not
// be empty, since XDEL needs at least one id, and both callers check that first.
Result<int64_t> xdel(const redis::Store& b, Connection& c, const std::string& topic,
                     const std::vector<std::string>& ids) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("XDEL").arg(stream_key(b, topic)).args(ids)));
  return r.view().integer();
}

// The trim of one topic read by the log subscriptions `subs`.
Result<int64_t> trim_topic(const redis::Store& b, Connection& c, const std::string& topic,
                           const std::vector<const topics::Subscription*>& subs, int64_t now, int64_t limit) {
  // Three passes add to this count: entries behind the slowest cursor, then expired ones, then
  // those acknowledged by each subscription. Entries removed by an earlier pass stay removed if a
  // later one fails.
  int64_t removed = 0;
  std::optional<std::pair<uint64_t, uint64_t>> slowest;
  bool every_cursor = true;
  for (const topics::Subscription* s : subs) {
    // A subscription without a cursor has not confirmed any position, so it may still need the
    // first entry; one such subscription is enough to rule out the cursor trim for the topic.
    if (!s->cursor) {
      every_cursor = false;
      break;
    }
    // Cursors are compared as number pairs because text order would be wrong: "10-0" sorts before
    // "9-0" as text but comes later in the stream.
    const auto at = parse_stream_id(*s->cursor);
    if (!slowest || at < *slowest) slowest = at;
  }
  // MINID keeps the id it is given and drops the smaller ones. The slowest cursor's own entry is
  // already consumed, so the id after it is sent: with cursors 7-0 and 5-2 the command gets 5-3,
  // and everything up to and including 5-2 goes.
  if (every_cursor && slowest) {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("XTRIM").arg(stream_key(b, topic)).arg("MINID").arg(
                                         next_stream_id(*slowest))));
    KORVEL_ASSIGN_OR_RETURN(int64_t n, r.view().integer());
    removed += n;
  }
  // The limit bounds only the two passes below, which load entries into memory; the cursor trim
  // above runs entirely on the server and ignores it.
  if (limit <= 0) return removed;

  // Only the oldest `limit` entries are looked at, so an expired entry further back waits for a
  // later call.
  KORVEL_ASSIGN_OR_RETURN(std::vector<topics::TopicMessage> oldest, xrange(b, c, topic, "-", limit));
  std::vector<std::string> expired;
  for (const topics::TopicMessage& m : oldest) {
    // A message expires at the very millisecond of expires_at, not one later. Messages without the
    // field are kept.
    if (m.expires_at && *m.expires_at <= now) expired.push_back(m.id);
  }
  if (!expired.empty()) {
    KORVEL_ASSIGN_OR_RETURN(int64_t n, xdel(b, c, topic, expired));
    removed += n;
  }

  std::vector<std::map<std::string, std::string>> markers;
  for (const topics::Subscription* s : subs) {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HGETALL").arg(markers_key(b, topic, s->subscription_name))));
    KORVEL_ASSIGN_OR_RETURN(auto m, r.view().text_map());
    // HGETALL answers an empty map for a missing key. A subscription without markers has
    // acknowledged nothing, so no entry can be acknowledged by all and the pass ends, still
    // reporting what the earlier passes removed.
    if (m.empty()) return removed;
    markers.push_back(std::move(m));
  }
  // The front of the stream is read again because the expired pass may have deleted part of it;
  // the old list would hold ids that no longer exist.
  KORVEL_ASSIGN_OR_RETURN(oldest, xrange(b, c, topic, "-", limit));
  std::vector<std::string> acked;
  for (const topics::TopicMessage& m : oldest) {
    // Each subscription must hold the "acked" marker. With two subscriptions, "acked" in one and
    // "0", a deadline or nothing in the other keeps the entry. With no subscription at all this
    // would stay true for every entry, so `subs` must not be empty.
    bool by_all = true;
    for (const auto& hash : markers) {
      auto it = hash.find(m.id);
      by_all = by_all && it != hash.end() && it->second == kAcked;
    }
    if (by_all) acked.push_back(m.id);
  }
  if (acked.empty()) return removed;
  KORVEL_ASSIGN_OR_RETURN(int64_t n, xdel(b, c, topic, acked));
  removed += n;
  // The markers go only after their entries. In the opposite order, a failure in between would
  // leave acknowledged entries in the stream without a marker, and the lease script would hand
  // them out again.
  for (const topics::Subscription* s : subs) {
    KORVEL_TRY(c.query(Command("HDEL").arg(markers_key(b, topic, s->subscription_name)).args(acked)));
  }
  return removed;
}

// The three index keys of a subscription's jobs.
struct JobSets {
  // `pending` is a sorted set scored by the job's created_at, so its first member is the oldest
  // waiting job; `running` and `dead` are plain sets. The Z and S commands below must match these
  // types, or Redis refuses them.
  std::string pending, running, dead;
};
JobSets job_sets(const redis::Store& b, const std::string& topic, const std::string& name) {
  return {job_set_key(b, "pending", topic, name), job_set_key(b, "running", topic, name),
          job_set_key(b, "dead", topic, name)};
}

}  // namespace

// ---- Cursor -------------------------------------------------------------------------------------

Result<std::vector<topics::TopicMessage>> read_topic_messages(const redis::Store& b, const std::string& topic,
                                                              const std::string& name, int64_t limit) {
  if (limit <= 0) return std::vector<topics::TopicMessage>();
  return with_connection(b, [&](Connection& c) -> Result<std::vector<topics::TopicMessage>> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<SubEntry> s, log_subscription(b, c, topic, name));
    // There is no start both for a missing or fanout subscription and for a cursor at the greatest
    // id; either way the answer is an empty list. Reading does not move the cursor, so the same
    // messages come back until ack_topic_cursor advances it.
    const std::optional<std::string> start = s ? after(s->cursor) : std::nullopt;
    if (!start) return std::vector<topics::TopicMessage>();
    return xrange(b, c, topic, *start, limit);
  });
}

Result<bool> ack_topic_cursor(const redis::Store& b, const std::string& topic, const std::string& name,
                              const std::string& cursor) {
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<SubEntry> s, read_sub(b, c, topic, name));
    // When advance_sub_cursor declines the new position, nothing is written and the caller gets
    // false, the same answer as for a missing subscription.
    if (!s || !records::advance_sub_cursor(*s, cursor)) return false;
    // write_sub builds its key from the names inside the record, so they are set to the requested
    // ones to make sure that the document just read is the one overwritten.
    s->topic = topic;
    s->subscription_name = name;
    KORVEL_TRY(write_sub(b, c, *s));
    return true;
  });
}

// ---- Leases -------------------------------------------------------------------------------------

Result<std::vector<topics::TopicMessage>> lease_topic_messages(const redis::Store& b, const std::string& topic,
                                                               const std::string& name, int64_t limit,
                                                               int64_t visibility_ms, int64_t now) {
  static const redis::Script kLease(kLeaseScript);
  if (limit < 1) return std::vector<topics::TopicMessage>();
  // The sum saturates so that a huge visibility cannot wrap round into a deadline in the past.
  // With now 1000 and visibility 30000 the marker is 31000, and the message is available again
  // once now reaches 31000.
  const int64_t deadline = saturating_add(now, visibility_ms);
  return with_connection(b, [&](Connection& c) -> Result<std::vector<topics::TopicMessage>> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<SubEntry> s, log_subscription(b, c, topic, name));
    if (!s) return std::vector<topics::TopicMessage>();
    // The order of keys and arguments is fixed by the script: stream then markers, limit then now
    // then deadline. Markers belong to one subscription, so each subscription leases the same
    // stream independently.
    KORVEL_ASSIGN_OR_RETURN(Reply r, redis::invoke_script(c, kLease, {stream_key(b, topic), markers_key(b, topic, name)},
                                                          {std::to_string(limit), std::to_string(now),
                                                           std::to_string(deadline)}));
    return decode_entries(topic, r.view());
  });
}

Result<bool> ack_message(const redis::Store& b, const std::string& topic, const std::string& name,
                         const std::string& message_id) {
  return settle(b, topic, name, message_id, kAcked);
}

Result<bool> nack_message(const redis::Store& b, const std::string& topic, const std::string& name,
                          const std::string& message_id) {
  // "0" makes the message available at once: the script strips leading zeros, finds no digits left
  // and so sees no running deadline. The marker stays in the hash, which means a later ack without
  // a new lease still succeeds.
  return settle(b, topic, name, message_id, "0");
}

// ---- Statistics ---------------------------------------------------------------------------------

Result<std::vector<topics::LogStats>> topic_log_stats(const redis::Store& b) {
  // list_subscriptions checks out a connection of its own, so it is called before with_connection
  // rather than inside it.
  KORVEL_ASSIGN_OR_RETURN(std::vector<topics::Subscription> subs, list_subscriptions(b));
  return with_connection(b, [&](Connection& c) -> Result<std::vector<topics::LogStats>> {
    const int64_t now = clock::now_ms();
    std::vector<topics::LogStats> out;
    for (const topics::Subscription& s : subs) {
      if (!s.log) continue;
      topics::LogStats row{s.topic, s.subscription_name, s.cursor, 0, std::nullopt};
      const std::optional<std::string> start = after(s.cursor);
      // Nothing can follow the greatest id, so the row is reported with lag 0 and no age instead
      // of being left out.
      if (!start) {
        out.push_back(std::move(row));
        continue;
      }
      // The entries are counted, and only the first one's time is read.
      KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("XRANGE").arg(stream_key(b, s.topic)).arg(*start).arg("+")));
      const ReplyView behind = r.view();
      if (!behind.is_array()) return behind.text_list().error();
      // With cursor 5-0 and entries 5-0, 6-0 and 7-0 the lag is 2. A subscription without a cursor
      // counts the whole stream.
      row.lag = static_cast<int64_t>(behind.size());
      // A first entry without a readable time has no age.
      const std::optional<int64_t> created = behind.size() > 0 ? entry_created_at(behind[0]) : std::nullopt;
      // A creation time ahead of this process's clock gives age 0 instead of a negative one.
      if (created) row.oldest_unacked_age_ms = std::max<int64_t>(0, saturating_sub(now, *created));
      out.push_back(std::move(row));
    }
    return out;
  });
}

Result<std::vector<topics::BacklogEntry>> topic_backlog_stats(const redis::Store& b) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<topics::Subscription> subs, list_subscriptions(b));
  std::vector<topics::BacklogEntry> out;
  if (subs.empty()) return out;
  return with_connection(b, [&](Connection& c) -> Result<std::vector<topics::BacklogEntry>> {
    const int64_t now = clock::now_ms();
    // The replies are matched to subscriptions by position alone: three in `counts` and one in
    // `oldest` for each, in the order of `subs`. The second subscription (i = 1) owns count
    // replies 3, 4 and 5, so adding a count here means changing the factor 3 below.
    Pipeline counts;
    Pipeline oldest;
    for (const topics::Subscription& s : subs) {
      const JobSets sets = job_sets(b, s.topic, s.subscription_name);
      counts.add(Command("ZCARD").arg(sets.pending));
      counts.add(Command("SCARD").arg(sets.running));
      counts.add(Command("SCARD").arg(sets.dead));
      oldest.add(Command("ZRANGE").arg(sets.pending).arg(0).arg(0).arg("WITHSCORES"));
    }
    KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies count_replies, counts.run(c));
    KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies oldest_replies, oldest.run(c));
    for (size_t i = 0; i < subs.size(); ++i) {
      const topics::Subscription& s = subs[i];
      topics::BacklogEntry e{s.topic, s.subscription_name, s.task_name, s.queue, s.active, s.durable, 0, 0, 0,
                             std::nullopt};
      KORVEL_ASSIGN_OR_RETURN(e.pending, count_replies.replies[3 * i].integer());
      KORVEL_ASSIGN_OR_RETURN(e.running, count_replies.replies[3 * i + 1].integer());
      KORVEL_ASSIGN_OR_RETURN(e.dead, count_replies.replies[3 * i + 2].integer());
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> first, oldest_replies.replies[i].text_list());
      // The reply is the member followed by its score; for an empty pending set it is empty and
      // the age stays unset. A score of 1000 at now 4000 gives an age of 3000.
      if (first.size() == 2) {
        char* end = nullptr;
        const double score = std::strtod(first[1].c_str(), &end);
        e.oldest_pending_age_ms = std::max<int64_t>(0, saturating_sub(now, score_ms(score)));
      }
      out.push_back(std::move(e));
    }
    return out;
  });
}

// ---- Trim ---------------------------------------------------------------------------------------

Result<int64_t> purge_topic_messages(const redis::Store& b, int64_t now, int64_t limit) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<topics::Subscription> subs, list_subscriptions(b));
  // The groups hold pointers into `subs`, which therefore must not be changed or destroyed before
  // the trim is done.
  std::unordered_map<std::string, std::vector<const topics::Subscription*>> by_topic;
  for (const topics::Subscription& s : subs) {
    // Fanout subscriptions do not read the stream, so they must not hold the trim back. A group is
    // created only together with its first member, which gives trim_topic the non-empty list it
    // relies on.
    if (s.log) by_topic[s.topic].push_back(&s);
  }
  return with_connection(b, [&](Connection& c) -> Result<int64_t> {
    int64_t total = 0;
    for (const auto& [topic, group] : by_topic) {
      // `limit` applies to each topic separately, not to the total. The first failing topic ends
      // the call, and what was trimmed before stays trimmed.
      KORVEL_ASSIGN_OR_RETURN(int64_t n, trim_topic(b, c, topic, group, now, limit));
      total = saturating_add(total, n);
    }
    return total;
  });
}

// ---- Subscription job index sets ----------------------------------------------------------------

void reindex_job(const redis::Store& b, Pipeline& p, const Job& job, JobStatus status) {
  // The job's notes name the subscription that created it; a job without that note belongs to no
  // index set, and nothing is queued for it.
  const auto owner = records::notes_topic_subscription(job.notes);
  if (!owner) return;
  const JobSets sets = job_sets(b, owner->first, owner->second);
  switch (status) {
    case JobStatus::Pending:
      p.add(Command("SREM").arg(sets.running).arg(job.id), true);
      // The score is the creation time, not the time of this change, so a job that returns from
      // running to pending keeps its age in the backlog statistics.
      p.add(Command("ZADD").arg(sets.pending).arg(static_cast<double>(job.created_at)).arg(job.id), true);
      return;
    case JobStatus::Running:
      p.add(Command("ZREM").arg(sets.pending).arg(job.id), true);
      p.add(Command("SADD").arg(sets.running).arg(job.id), true);
      return;
    default:
      // A job in any other status has left the queue and is taken out of both live sets, whichever
      // it was in. Only a dead one is then recorded, and it stays in that set until
      // forget_dead_job removes it.
      p.add(Command("ZREM").arg(sets.pending).arg(job.id), true);
      p.add(Command("SREM").arg(sets.running).arg(job.id), true);
      if (status == JobStatus::Dead) p.add(Command("SADD").arg(sets.dead).arg(job.id), true);
      return;
  }
}

void reindex_job_logged(const redis::Store& b, Connection& c, const std::vector<Job>& jobs, JobStatus status) {
  Pipeline p;
  for (const Job& job : jobs) reindex_job(b, p, job, status);
  // When none of the jobs belongs to a subscription, no request is sent.
  if (p.empty()) return;
  auto sent = p.run(c);
  // The failure is logged and not returned, so callers cannot tell; these sets feed the backlog
  // figures, which may then be off for the jobs concerned.
  if (!sent.ok()) {
    KORVEL_LOG_WARN(kPubsubTarget, "pub/sub backlog reindex failed (metrics only): {}", sent.error().to_string());
  }
}

std::optional<std::string> subscription_pending_key(const redis::Store& b, const Job& job) {
  const auto owner = records::notes_topic_subscription(job.notes);
  if (!owner) return std::nullopt;
  // This has to stay the same key that reindex_job uses for its pending set, or the two would work
  // on different sets.
  return job_set_key(b, "pending", owner->first, owner->second);
}

// The counterpart of the Dead case in reindex_job. It needs only the notes and the id, not the
// whole job, and merely queues the removal; the caller runs the pipeline.
void forget_dead_job(const redis::Store& b, Pipeline& p, const std::optional<std::string>& notes,
                     const std::string& job_id) {
  const auto owner = records::notes_topic_subscription(notes);
  if (!owner) return;
  p.add(Command("SREM").arg(job_sets(b, owner->first, owner->second).dead).arg(job_id), true);
}

}  // namespace korvel::storage::redis_backend
