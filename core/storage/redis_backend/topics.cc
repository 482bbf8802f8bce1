// Declared topics, the topic stream's append and the subscriptions on Redis.
#include "core/storage/redis_backend/topics.h"

#include <algorithm>
#include <charconv>

#include "core/clock/clock.h"
#include "core/clock/saturating.h"
#include "core/records/unreadable.h"
#include "core/redis/pipeline.h"
#include "core/redis/script.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/documents.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/topics_internal.h"
#include "core/text/unicode.h"

namespace korvel::storage::redis_backend {

namespace {

// How old an ephemeral subscription must be before the reaper may remove it. Until then it
// survives even when its owner is not in the list of live workers.
constexpr int64_t kEphemeralGraceMs = 60000;

// The names in the set KEYS[1] and their subscriptions' documents, read on the server in one step
// (a publish reads them every time), as pairs: ARGV[1] is the key prefix the names complete; a name
// whose document is gone answers nil, one whose key holds another type 0.
constexpr const char* kTopicDocumentsScript = R"lua(
local names = redis.call('SMEMBERS', KEYS[1])
local out = {}
for i, name in ipairs(names) do
  local doc = redis.pcall('GET', ARGV[1] .. name)
  if type(doc) == 'table' and doc.err then doc = 0 end
  out[2 * i - 1] = name
  out[2 * i] = doc
end
return out
)lua";

constexpr std::string_view kSubscriptionRecord = "topic subscription";

// This form, "topic/name", only identifies a record in errors and logs. The Redis key comes from
// sub_key and the index member from member_of.
std::string subscription_id(std::string_view topic, std::string_view name) {
  return std::string(topic).append("/").append(name);
}

// The subscription stored as `doc` under (topic, name), or the unreadable record naming it.
Result<SubEntry> decode_sub(std::string_view topic, std::string_view name, std::string_view doc) {
  // The encoding is checked before parsing, so that damaged bytes are reported as such and not as
  // a JSON error.
  if (std::optional<std::string> bad = text::utf8_error(doc)) {
    return records::unreadable_record_error(kSubscriptionRecord, subscription_id(topic, name),
                                            "the stored document is not UTF-8 text: " + *bad);
  }
  Result<SubEntry> s = SubEntry::read_json(doc);
  if (!s.ok()) return records::unreadable_record_error(kSubscriptionRecord, subscription_id(topic, name), s.error().to_string());
  return s;
}

// The subscription a GET (or the topic script) answered for (topic, name), none when it has no
// document: a key of another type (a WRONGTYPE refusal, or the script's 0) is unreadable, another
// refusal the server's.
Result<std::optional<SubEntry>> read_reply(std::string_view topic, std::string_view name, const redis::ReplyView& r) {
  // An index set can still name a subscription whose document is gone; that counts as absent, not
  // as an error.
  if (r.is_nil()) return std::optional<SubEntry>();
  // Two forms of the same finding: a plain GET is refused with WRONGTYPE, while the topic script
  // turns that refusal into the integer 0 so that one bad key does not abort the whole script.
  if ((r.is_error() && r.raw_text().starts_with("WRONGTYPE")) || r.integer().ok()) {
    return records::unreadable_record_error(kSubscriptionRecord, subscription_id(topic, name),
                                            "the stored value is not a text");
  }
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, r.optional_bytes());
  KORVEL_ASSIGN_OR_RETURN(SubEntry s, decode_sub(topic, name, doc.value_or("")));
  return std::optional<SubEntry>(std::move(s));
}

// The subscription of a walk over many: one that cannot be read is logged (rarely) and read as none.
Result<std::optional<SubEntry>> read_passing_over(std::string_view topic, std::string_view name,
                                                  const redis::ReplyView& r) {
  // Listings use this so that one damaged document does not hide the others. A request for a
  // single subscription goes through read_sub instead and reports the damage as an error.
  return pass_over_unreadable_record(kSubscriptionRecord, subscription_id(topic, name), read_reply(topic, name, r));
}

// All declared topics share this one hash: the field is the topic name, the value its TopicEntry
// document.
std::string topics_key(const redis::Store& b) { return key(b, {"topics"}); }
// The member form used in "subs:all" and in the sets by owner. load_all splits it at '|' again,
// which is unambiguous only because check_topic_names refuses that character on registration.
std::string member_of(const std::string& topic, const std::string& name) { return topic + "|" + name; }

// The index removals of one stored subscription (unsubscribe and the sweep).
void add_removal(const redis::Store& b, Pipeline& p, const SubEntry& s) {
  // Only queues the commands; the caller's atomic pipeline makes them take effect together. The
  // keys come from the names inside `s`, so these must be the names the document is stored under.
  const std::string member = member_of(s.topic, s.subscription_name);
  p.add(Command("DEL").arg(sub_key(b, s.topic, s.subscription_name)));
  // The set by topic holds bare names, because its key already carries the topic; the other two
  // sets hold the "topic|name" member.
  p.add(Command("SREM").arg(key(b, {"subs", "by_topic", s.topic})).arg(s.subscription_name));
  p.add(Command("SREM").arg(key(b, {"subs", "all"})).arg(member));
  if (s.owner_worker_id) p.add(Command("SREM").arg(key(b, {"subs", "by_owner", *s.owner_worker_id})).arg(member));
}

// Every stored subscription named by "subs:all".
Result<std::vector<SubEntry>> load_all(const redis::Store& b, Connection& c) {
  KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("SMEMBERS").arg(key(b, {"subs", "all"}))));
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> members, r.view().text_list());
  // The set serves only as an index, and each document is then read by key. Members without a
  // readable document drop out, and since a Redis set has no order, neither has the result.
  return load_subscriptions(b, c, ::korvel::redis_backend::split_pipe_pairs(members));
}

}  // namespace

// Splits an id into numbers that compare in stream order. "5-3" gives (5, 3) and a bare "5" gives
// (5, 0). A half that is not a plain unsigned number counts as 0, so an unreadable cursor ranks as
// the very oldest and makes trim_topic keep entries instead of dropping them.
std::pair<uint64_t, uint64_t> parse_stream_id(std::string_view id) {
  auto number = [](std::string_view t) -> uint64_t {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole half has to be consumed; "12x" is therefore 0 and not 12.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
    return v;
  };
  const size_t dash = id.find('-');
  if (dash == std::string_view::npos) return {number(id), 0};
  return {number(id.substr(0, dash)), number(id.substr(dash + 1))};
}

// Both characters are separators in the stored names. If '|' were allowed, topic "a|b" with name
// "c" and topic "a" with name "b|c" would share the member "a|b|c". The calls that create data
// check this before they touch Redis.
Status check_topic_names(std::string_view topic, std::optional<std::string_view> name) {
  auto bad = [](std::string_view t) { return t.find_first_of(":|") != std::string_view::npos; };
  if (bad(topic)) {
    return CoreError::config("topic name \"" + std::string(topic) + "\" cannot hold ':' or '|' on Redis");
  }
  if (name && bad(*name)) {
    return CoreError::config("subscription name \"" + std::string(*name) + "\" cannot hold ':' or '|' on Redis");
  }
  return {};
}

// The name has to stay the last part of the key: topic_subscriptions passes the part before it to
// its script, which appends each name to it.
std::string sub_key(const redis::Store& b, const std::string& topic, const std::string& name) {
  return key(b, {"sub", topic, name});
}

topics::Subscription to_subscription(SubEntry s) {
  topics::Subscription out;
  out.topic = std::move(s.topic);
  out.subscription_name = std::move(s.subscription_name);
  out.task_name = std::move(s.task_name);
  out.queue = std::move(s.queue);
  out.active = s.active;
  out.durable = s.durable;
  out.owner_worker_id = std::move(s.owner_worker_id);
  out.created_at = s.created_at;
  out.priority = s.priority;
  out.max_retries = s.max_retries;
  out.timeout_ms = s.timeout_ms;
  // The stored mode text is reduced to a flag here; any text other than the log mode's counts as
  // fanout.
  out.log = s.mode == topic_mode_text(TopicMode::Log);
  out.cursor = std::move(s.cursor);
  return out;
}

// A missing document gives none, an unreadable one an error. The names in the result are those
// inside the document, so callers that write it back first set them to the requested ones.
Result<std::optional<SubEntry>> read_sub(const redis::Store& b, Connection& c, const std::string& topic,
                                         const std::string& name) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc,
                          get_stored_document(c, sub_key(b, topic, name), kSubscriptionRecord,
                                              subscription_id(topic, name)));
  if (!doc) return std::optional<SubEntry>();
  KORVEL_ASSIGN_OR_RETURN(SubEntry s, decode_sub(topic, name, *doc));
  return std::optional<SubEntry>(std::move(s));
}

// Replaces the document alone and leaves the index sets as they are. That suits changes to an
// existing subscription, such as its cursor or active flag; a new one or a change of owner must go
// through register_subscription.
Status write_sub(const redis::Store& b, Connection& c, const SubEntry& s) {
  std::string doc;
  s.write_json(doc);
  KORVEL_TRY(c.query(Command("SET").arg(sub_key(b, s.topic, s.subscription_name)).arg(doc)));
  return {};
}

Result<std::vector<SubEntry>> load_subscriptions(const redis::Store& b, Connection& c,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<SubEntry> out;
  if (pairs.empty()) return out;
  Pipeline p;
  // One GET for each pair, all in one pipeline, so many subscriptions do not cost a round trip
  // each.
  for (const auto& [topic, name] : pairs) p.add(Command("GET").arg(sub_key(b, topic, name)));
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, p.send(c));
  // Reply i belongs to pair i. A missing or unreadable document is left out, so the result can be
  // shorter than `pairs` and must not be matched to it by index.
  for (size_t i = 0; i < replies.replies.size() && i < pairs.size(); ++i) {
    const auto& [topic, name] = pairs[i];
    KORVEL_ASSIGN_OR_RETURN(std::optional<SubEntry> s, read_passing_over(topic, name, replies.replies[i]));
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

// ---- Declared topics and the stream -------------------------------------------------------------

Status declare_topic(const redis::Store& b, const std::string& name, TopicMode mode,
                     std::optional<int64_t> retention_ms) {
  if (mode == TopicMode::Fanout) return CoreError::config("only \"log\" topics are declarable, got Fanout");
  // Zero is allowed: such a message expires at the moment it is published and goes with the next
  // trim that reaches it.
  if (retention_ms && *retention_ms < 0) return CoreError::config("topic retention_ms must be non-negative");
  KORVEL_TRY(check_topic_names(name, std::nullopt));
  return with_connection(b, [&](Connection& c) -> Status {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HGET").arg(topics_key(b)).arg(name)));
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> stored, r.view().optional_bytes());
    // Declaring a topic again replaces its retention, and giving none removes the earlier one;
    // only the first creation time is carried over below.
    TopicEntry entry{std::string(topic_mode_text(TopicMode::Log)), retention_ms, clock::now_ms()};
    if (stored) {
      // A stored document that does not read is replaced.
      if (auto earlier = TopicEntry::read_json(*stored); earlier.ok()) entry.created_at = earlier->created_at;
    }
    std::string doc;
    entry.write_json(doc);
    KORVEL_TRY(c.query(Command("HSET").arg(topics_key(b)).arg(name).arg(doc)));
    return {};
  });
}

namespace {

// A document that does not read is an error here, unlike in declare_topic, which overwrites it.
// Declaring the topic again is thus a way to get past such an error.
Result<topics::DeclaredTopic> declared_of(const std::string& name, std::string_view doc) {
  KORVEL_ASSIGN_OR_RETURN(TopicEntry e, TopicEntry::read_json(doc));
  return topics::DeclaredTopic{name, e.mode == topic_mode_text(TopicMode::Log), e.retention_ms, e.created_at};
}

}  // namespace

Result<std::optional<topics::DeclaredTopic>> get_declared_topic(const redis::Store& b, const std::string& name) {
  return with_connection(b, [&](Connection& c) -> Result<std::optional<topics::DeclaredTopic>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HGET").arg(topics_key(b)).arg(name)));
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, r.view().optional_bytes());
    if (!doc) return std::optional<topics::DeclaredTopic>();
    KORVEL_ASSIGN_OR_RETURN(topics::DeclaredTopic t, declared_of(name, *doc));
    return std::optional<topics::DeclaredTopic>(std::move(t));
  });
}

Result<std::vector<topics::DeclaredTopic>> list_declared_topics(const redis::Store& b) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<topics::DeclaredTopic>> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(Command("HGETALL").arg(topics_key(b))));
    const redis::ReplyView v = r.view();
    if (!v.is_array()) return v.text_list().error();
    std::vector<topics::DeclaredTopic> out;
    // HGETALL answers field and value alternately. The first unreadable document fails the whole
    // list; it is not passed over as in the subscription listings.
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
      KORVEL_ASSIGN_OR_RETURN(topics::DeclaredTopic t,
                              declared_of(std::string(v[i].raw_text()), v[i + 1].raw_text()));
      out.push_back(std::move(t));
    }
    return out;
  });
}

Result<topics::TopicMessage> append_topic_message(const redis::Store& b, const std::string& topic, Bytes payload,
                                                  std::optional<std::string> metadata,
                                                  std::optional<std::string> notes,
                                                  std::optional<int64_t> expires_at) {
  KORVEL_TRY(check_topic_names(topic, std::nullopt));
  // This is the publisher's clock, while the entry id ("*") is made by the Redis server, so the
  // two times can differ. Ages in the log statistics are measured from this field, not from the
  // id.
  const int64_t created_at = clock::now_ms();
  Command xadd("XADD");
  xadd.arg(stream_key(b, topic)).arg("*");
  // The payload is passed as a view with its length, so zero bytes inside it do not cut it short.
  xadd.arg("payload").arg(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  xadd.arg("created_at").arg(created_at);
  // An absent value writes no field at all, and decode_entry then leaves it unset. The field names
  // must match the ones decode_entry looks for, as it ignores unknown names.
  if (metadata) xadd.arg("metadata").arg(*metadata);
  if (notes) xadd.arg("notes").arg(*notes);
  if (expires_at) xadd.arg("expires_at").arg(*expires_at);
  return with_connection(b, [&](Connection& c) -> Result<topics::TopicMessage> {
    KORVEL_ASSIGN_OR_RETURN(Reply r, c.query(xadd));
    KORVEL_ASSIGN_OR_RETURN(std::string id, r.view().text());
    // The message is assembled from the values just sent and the id Redis assigned, which saves
    // reading the entry back.
    return topics::TopicMessage{std::move(id), topic, std::move(payload), std::move(metadata), std::move(notes),
                                created_at, expires_at};
  });
}

Result<std::optional<topics::TopicMessage>> publish_to_log(const redis::Store& b, const TopicPublishRequest& request,
                                                           const std::vector<topics::Subscription>& active) {
  std::optional<int64_t> expires_at = request.expires_at;
  // One active log subscription is reason enough to store the message, whether or not the topic
  // was declared.
  const bool read_by_log = std::any_of(active.begin(), active.end(), [](const auto& s) { return s.log; });
  if (!read_by_log) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<topics::DeclaredTopic> declared, get_declared_topic(b, request.topic));
    // Nobody reads the stream now, so the message is kept only when the topic is declared as a
    // log, for subscriptions still to come. Otherwise nothing is appended and the caller gets
    // none.
    if (!declared || !declared->log) return std::optional<topics::TopicMessage>();
    // An expiry set by the request wins over the retention. With now 1000 and a retention of 500
    // the message expires at 1500; a very large retention saturates instead of wrapping into the
    // past.
    if (!expires_at && declared->retention_ms) expires_at = saturating_add(clock::now_ms(), *declared->retention_ms);
  }
  KORVEL_ASSIGN_OR_RETURN(topics::TopicMessage m, append_topic_message(b, request.topic, request.payload,
                                                                        request.metadata, request.notes, expires_at));
  return std::optional<topics::TopicMessage>(std::move(m));
}

// ---- Subscriptions ------------------------------------------------------------------------------

Status register_subscription(const redis::Store& b, const topics::Subscription& values) {
  KORVEL_TRY(check_topic_names(values.topic, values.subscription_name));
  return with_connection(b, [&](Connection& c) -> Status {
    // The values are matched to SubEntry's fields by position, so their order must follow its
    // declaration. The last one is the cursor: a new subscription has none and starts at the
    // beginning of the stream.
    SubEntry s{values.topic,
               values.subscription_name,
               values.task_name,
               values.queue,
               values.active,
               values.durable,
               values.owner_worker_id,
               values.created_at,
               values.priority,
               values.max_retries,
               values.timeout_ms,
               std::string(topic_mode_text(values.log ? TopicMode::Log : TopicMode::Fanout)),
               std::nullopt};
    KORVEL_ASSIGN_OR_RETURN(std::optional<SubEntry> earlier, read_sub(b, c, values.topic, values.subscription_name));
    std::optional<std::string> previous_owner;
    // Registering again must not reset what happened since: the creation time, a pause and the
    // reading position survive, while the task, queue, limits, mode and owner take the new values.
    // An unreadable earlier document ends the call with its error above, before anything is
    // written.
    if (earlier) {
      s.created_at = earlier->created_at;
      s.active = earlier->active;
      s.cursor = earlier->cursor;
      previous_owner = earlier->owner_worker_id;
    }
    std::string doc;
    s.write_json(doc);
    const std::string member = member_of(s.topic, s.subscription_name);
    // The document and its index entries change in one transaction. A document without its entries
    // would be missed by the listings, and an entry without its document would point to nothing.
    Pipeline p(/*atomic=*/true);
    p.add(Command("SET").arg(sub_key(b, s.topic, s.subscription_name)).arg(doc));
    p.add(Command("SADD").arg(key(b, {"subs", "by_topic", s.topic})).arg(s.subscription_name));
    p.add(Command("SADD").arg(key(b, {"subs", "all"})).arg(member));
    // When the owner changes, the old owner's set must lose the member, or the subscription would
    // stay listed under both.
    if (previous_owner && previous_owner != s.owner_worker_id) {
      p.add(Command("SREM").arg(key(b, {"subs", "by_owner", *previous_owner})).arg(member));
    }
    if (s.owner_worker_id) p.add(Command("SADD").arg(key(b, {"subs", "by_owner", *s.owner_worker_id})).arg(member));
    KORVEL_TRY(p.run(c));
    return {};
  });
}

Result<bool> unsubscribe(const redis::Store& b, const std::string& topic, const std::string& name) {
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<SubEntry> s, read_sub(b, c, topic, name));
    if (!s) return false;
    Pipeline p(/*atomic=*/true);
    // The stored names may differ from the requested ones only by a split at '|'; remove by the
    // key that was found.
    s->topic = topic;
    s->subscription_name = name;
    // The rest of the record is used as stored, so the member is also removed from the set of the
    // owner it was last registered with.
    add_removal(b, p, *s);
    KORVEL_TRY(p.run(c));
    return true;
  });
}

Result<bool> set_subscription_active(const redis::Store& b, const std::string& topic, const std::string& name,
                                     bool active) {
  return with_connection(b, [&](Connection& c) -> Result<bool> {
    KORVEL_ASSIGN_OR_RETURN(std::optional<SubEntry> s, read_sub(b, c, topic, name));
    if (!s) return false;
    // Only this flag changes; the document is written back whole. topic_subscriptions leaves
    // inactive subscriptions out, so a paused one is skipped from the next such read on, while
    // list_subscriptions still shows it.
    s->active = active;
    s->topic = topic;
    s->subscription_name = name;
    KORVEL_TRY(write_sub(b, c, *s));
    return true;
  });
}

Result<std::vector<topics::Subscription>> list_subscriptions(const redis::Store& b) {
  return with_connection(b, [&](Connection& c) -> Result<std::vector<topics::Subscription>> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<SubEntry> stored, load_all(b, c));
    std::vector<topics::Subscription> out;
    out.reserve(stored.size());
    // Inactive subscriptions are included, so that statistics and the trim still take account of a
    // paused reader.
    for (SubEntry& s : stored) out.push_back(to_subscription(std::move(s)));
    return out;
  });
}

Result<std::vector<topics::Subscription>> topic_subscriptions(const redis::Store& b, const std::string& topic) {
  static const redis::Script kTopicDocuments(kTopicDocumentsScript);
  return with_connection(b, [&](Connection& c) -> Result<std::vector<topics::Subscription>> {
    // Names and documents come back from a single request, without a GET for each name. A missing
    // document arrives as nil and keeps its place, so names and documents stay paired in the loop
    // below.
    KORVEL_ASSIGN_OR_RETURN(Reply r, redis::invoke_script(c, kTopicDocuments, {key(b, {"subs", "by_topic", topic})},
                                                          {sub_key(b, topic, "")}));
    const redis::ReplyView pairs = r.view();
    if (!pairs.is_array()) return pairs.text_list().error();
    std::vector<topics::Subscription> out;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      KORVEL_ASSIGN_OR_RETURN(std::optional<SubEntry> s, read_passing_over(topic, pairs[i].raw_text(), pairs[i + 1]));
      if (s && s->active) out.push_back(to_subscription(std::move(*s)));
    }
    // Set members come in no defined order. Sorting by creation time, then by name, gives callers
    // the same sequence each time, also when two subscriptions were created in the same
    // millisecond.
    std::stable_sort(out.begin(), out.end(), [](const topics::Subscription& x, const topics::Subscription& y) {
      if (x.created_at != y.created_at) return x.created_at < y.created_at;
      return x.subscription_name < y.subscription_name;
    });
    return out;
  });
}

Result<int64_t> reap_ephemeral_subscriptions(const redis::Store& b, const std::vector<std::string>& live_workers) {
  const int64_t cutoff = saturating_sub(clock::now_ms(), kEphemeralGraceMs);
  return with_connection(b, [&](Connection& c) -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(std::vector<SubEntry> stored, load_all(b, c));
    Pipeline p(/*atomic=*/true);
    int64_t reaped = 0;
    for (const SubEntry& s : stored) {
      // Durable subscriptions and those without an owner are not reaped. With now at 100000 the
      // cutoff is 40000: one created at 39999 may go, one created at exactly 40000 stays.
      if (s.durable || !s.owner_worker_id || s.created_at >= cutoff) continue;
      // An empty `live_workers` matches nobody, so every ephemeral subscription past the grace
      // period is then removed.
      if (std::find(live_workers.begin(), live_workers.end(), *s.owner_worker_id) != live_workers.end()) continue;
      add_removal(b, p, s);
      ++reaped;
    }
    // All removals go out as one transaction, and with nothing to remove no request is sent.
    if (reaped > 0) KORVEL_TRY(p.run(c));
    return reaped;
  });
}

}  // namespace korvel::storage::redis_backend
