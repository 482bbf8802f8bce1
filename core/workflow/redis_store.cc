/*
 * Keeps workflow definitions, runs and nodes as Redis hashes, with sorted sets and plain sets
 * beside them as indexes for lookups and listings. A read takes a hash through read_hash into a
 * field map, which the Fields readers decode into a struct; a write turns a struct into ordered
 * field pairs and sends them through a Lua script or an atomic pipeline. The scripts join a check
 * and its writes in one step, so concurrent callers cannot slip in between. When the store has a
 * namespace, operations on a single run or its nodes first ask whether that run belongs to it, and
 * listings drop runs that do not. The field names and index scores written at insertion are what
 * the later readers, scripts and listings depend on, so both sides must change together.
 */
#include "core/workflow/redis_store.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/records/unreadable.h"
#include "core/redis/command.h"
#include "core/redis/pipeline.h"
#include "core/redis/pool.h"
#include "core/redis/script.h"
#include "core/text/unicode.h"
#include "core/workflow/step_metadata.h"

namespace korvel::workflow_redis {

namespace {

using redis::Command;
using redis::Pipeline;
using redis::PooledConnection;
using redis::ReplyView;
using workflow::NodeNotFound;
using workflow::RunNotFound;

// Writes the pairs (field, value, field, value, ...) into the hash KEYS[1] when it exists; 1 when
// it did, 0 (nothing written) when not.
const redis::Script kUpdateFields(R"LUA(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
for i = 1, #ARGV, 2 do redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end
return 1
)LUA");

// Removes the field ARGV[1] from the hash KEYS[1] when it exists; 1 when it did, 0 when not.
const redis::Script kClearField(R"LUA(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('HDEL', KEYS[1], ARGV[1])
return 1
)LUA");

// Records a job's outcome (ARGV[1] "1" succeeded, ARGV[2] completed_at, ARGV[3] error) on a node
// that exists and has no outcome yet; 1 when it was written.
const redis::Script kMarkNodeResult(R"LUA(
local status = redis.call('HGET', KEYS[1], 'status')
if not status then return 0 end
if status == 'completed' or status == 'failed' or status == 'skipped' or status == 'cache_hit'
    or status == 'compensated' or status == 'compensation_failed' then
  return 0
end
if ARGV[1] == '1' then
  redis.call('HSET', KEYS[1], 'status', 'completed', 'completed_at', ARGV[2])
  redis.call('HDEL', KEYS[1], 'error')
else
  redis.call('HSET', KEYS[1], 'status', 'failed', 'error', ARGV[3])
end
return 1
)LUA");

// Moves an existing run (KEYS[1]) to state ARGV[1] with its error (ARGV[2] "1" then ARGV[3], else
// removed), and its id ARGV[4] from the old state's set to the new one's (sets named KEYS[2] + the
// state text), all at once; 1 when it did. 0 and nothing written when the run hash does not exist,
// -1 when its stored state is none of the engine's (the run cannot be read and is left as stored).
// With a completed_at in ARGV[5] (a finalisation), only a finalizable run is moved, completed_at
// written with it; any other answers 2 and is left as it is.
const redis::Script& set_run_state_script() {
  // Built once, on the first call, from the engine's own state names, so the Lua tables cannot
  // drift from the C++ list of states. Initialisation of a function-local static is thread-safe in
  // C++.
  static const redis::Script script([] {
    std::string known;
    std::string finalizable;
    const std::span<const std::string_view> names = workflow::run_state_names();
    // The index is cast to the enum below, so this relies on the names standing in the order of
    // the enumerators' values, counted from 0.
    for (size_t i = 0; i < names.size(); ++i) {
      // The debug format quotes and escapes the name, so abc becomes ["abc"] = true. Lua accepts
      // the comma left after the last entry of a table.
      known += fmt::format("[{:?}] = true, ", names[i]);
      if (workflow::is_finalizable(static_cast<WorkflowRunState>(i))) {
        finalizable += fmt::format("[{:?}] = true, ", names[i]);
      }
    }
    // Doubled braces are literal in a fmt string, so each run of three puts the generated entries
    // inside one Lua table. The refusals come before the first HSET, because a script's earlier
    // writes are not rolled back. The index move reuses created_at as the score, which keeps the
    // run's place by age in its new state's set; it is skipped when the state stays the same or no
    // created_at is stored.
    return fmt::format(R"LUA(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local old = redis.call('HGET', KEYS[1], 'state')
local known = {{{}}}
if not old or not known[old] then return -1 end
local finalizable = {{{}}}
if ARGV[5] ~= '' and not finalizable[old] then return 2 end
local created = redis.call('HGET', KEYS[1], 'created_at')
redis.call('HSET', KEYS[1], 'state', ARGV[1])
if ARGV[5] ~= '' then redis.call('HSET', KEYS[1], 'completed_at', ARGV[5]) end
if ARGV[2] == '1' then
  redis.call('HSET', KEYS[1], 'error', ARGV[3])
else
  redis.call('HDEL', KEYS[1], 'error')
end
if created and old ~= ARGV[1] then
  redis.call('ZREM', KEYS[2] .. old, ARGV[4])
  redis.call('ZADD', KEYS[2] .. ARGV[1], created, ARGV[4])
end
return 1
)LUA",
                       known, finalizable);
  }());
  return script;
}

// Stores a new definition: KEYS[1] its hash, KEYS[2] the by-name index of its versions; ARGV[1] its
// version, ARGV[2] its id, then its (field, value) pairs. When the id or the name and version is
// stored already, writes nothing and answers 0; else writes it and answers 1.
const redis::Script kInsertDefinition(R"LUA(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
if #redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[1], ARGV[1], 'LIMIT', 0, 1) > 0 then return 0 end
for i = 3, #ARGV, 2 do redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end
redis.call('ZADD', KEYS[2], ARGV[1], ARGV[2])
return 1
)LUA");

// Stores new nodes: KEYS holds (node hash, run's node set) per node; ARGV per node its name, its
// number of fields and the (field, value) pairs. When any node hash exists, answers its position
// (from 1) and writes nothing; else writes every node and answers 0.
const redis::Script kInsertNodes(R"LUA(
for i = 1, #KEYS, 2 do
  if redis.call('EXISTS', KEYS[i]) == 1 then return (i + 1) / 2 end
end
local a = 1
for i = 1, #KEYS, 2 do
  local name = ARGV[a]
  local n = tonumber(ARGV[a + 1])
  a = a + 2
  for _ = 1, n do
    redis.call('HSET', KEYS[i], ARGV[a], ARGV[a + 1])
    a = a + 2
  end
  redis.call('SADD', KEYS[i + 1], name)
end
return 0
)LUA");

// Joins the store's prefix, the kind of key and its tail: prefix "p:", part "wf:run:" and id "r1"
// give "p:wf:run:r1".
std::string key(const RedisStore& s, std::string_view part, std::string_view rest = {}) {
  std::string k = s.db.prefix;
  k.append(part).append(rest);
  return k;
}
std::string run_key(const RedisStore& s, const std::string& id) { return key(s, "wf:run:", id); }
// The run id and node name are joined by a colon here, as in "wf:node:r1:load". Error texts name
// the same node with a slash instead, so the two forms are not interchangeable.
std::string node_key(const RedisStore& s, const std::string& run_id, const std::string& name) {
  return key(s, "wf:node:", run_id + ":" + name);
}

// Takes a connection from the pool. A failure is reworded as a Redis error that starts with "redis
// conn: ".
Result<PooledConnection> checkout(const RedisStore& s) {
  Result<PooledConnection> conn = s.db.pool->get();
  if (!conn.ok()) {
    const RedisError* e = conn.error().redis_error();
    // The connection_lost flag is carried over from the original error, since record_fields, for
    // one, treats lost connections differently. An error that was not a Redis error gets false.
    return CoreError::redis(RedisError{"redis conn: " + conn.error().to_string(), e && e->connection_lost});
  }
  return conn;
}

CoreError missing_field(std::string_view name) { return CoreError::serialization(fmt::format("missing field '{}'", name)); }

// Passes the value on only when it is valid UTF-8. Redis strings can hold arbitrary bytes, so text
// fields are checked here on their way into the structs.
Result<std::string> as_text(const std::string& value) {
  if (auto bad = text::utf8_error(value)) return CoreError::other("Incompatible type - " + *bad);
  return value;
}

// A decimal integer of T's width: an optional sign and at least one digit, nothing else.
template <class T>
Result<T> parse_int(const std::string& text, std::string_view width) {
  // Each failure quotes the width and the whole input, so the message tells which value was
  // refused.
  auto fail = [&](std::string_view why) {
    return CoreError::serialization(fmt::format("invalid {} '{}': {}", width, text, why));
  };
  // This must come first, because front() on an empty view is undefined.
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  // A plus sign has to be dropped, since std::from_chars does not accept one.
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  // A lone sign leaves no digits and is refused here. The digit test also stops a second sign: for
  // "+-5" the rest is "-5", which from_chars alone would take.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid digit found in string");
  }
  T value{};
  // A negative number is parsed with its minus sign, so the lowest value fits: "-2147483648" is a
  // valid 32-bit integer, while its digits alone would be out of range.
  const std::string_view signed_text = negative ? std::string_view(text) : digits;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // For a 32-bit T, "2147483648" ends here as too large and "-2147483649" as too small.
  if (ec == std::errc::result_out_of_range) {
    return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  // The digit test above leaves little for this to catch; it makes sure the whole text was
  // consumed before the value is returned.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return fail("invalid digit found in string");
  return value;
}

// The field readers of the three documents.
class Fields {
 public:
  // Borrows the map without copying it, so the map must outlive this object.
  explicit Fields(const FieldMap& map) : map_(map) {}

  // Reads a required field: absence is an error, and so is text that is not UTF-8.
  Result<std::string> text(std::string_view name) const {
    const std::string* v = find(name);
    if (v == nullptr) return missing_field(name);
    return as_text(*v);
  }
  // Absence reads as none, matching writers that leave absent values out. A field that is present
  // but not valid UTF-8 still fails.
  Result<std::optional<std::string>> optional_text(std::string_view name) const {
    const std::string* v = find(name);
    if (v == nullptr) return std::optional<std::string>();
    KORVEL_ASSIGN_OR_RETURN(std::string t, as_text(*v));
    return std::optional<std::string>(std::move(t));
  }
  // Reads a required field without the UTF-8 check, for binary content such as dag_data.
  Result<std::string> bytes(std::string_view name) const {
    const std::string* v = find(name);
    if (v == nullptr) return missing_field(name);
    return *v;
  }
  // Goes through text first, so a missing field and a malformed number give different errors.
  template <class T>
  Result<T> integer(std::string_view name) const {
    KORVEL_ASSIGN_OR_RETURN(std::string t, text(name));
    return parse_int<T>(t, width<T>());
  }
  // Only absence gives none; a stored value that is not a number of this width is an error.
  template <class T>
  Result<std::optional<T>> optional_integer(std::string_view name) const {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> t, optional_text(name));
    if (!t) return std::optional<T>();
    KORVEL_ASSIGN_OR_RETURN(T v, parse_int<T>(*t, width<T>()));
    return std::optional<T>(v);
  }

 private:
  // The width label for error messages: int32_t gives "i32", and a type of another size "i64".
  template <class T>
  static std::string_view width() {
    return sizeof(T) == 4 ? "i32" : "i64";
  }
  // Returns a pointer into the borrowed map, or null when the field is absent. It stays valid only
  // while that map keeps the entry.
  const std::string* find(std::string_view name) const {
    auto it = map_.find(std::string(name));
    return it == map_.end() ? nullptr : &it->second;
  }
  const FieldMap& map_;
};

// A key that does not exist gives an empty map. Redis drops a hash along with its last field, so
// callers can take an empty map to mean that nothing is stored.
Result<FieldMap> hgetall(redis::Connection& conn, const std::string& k) {
  KORVEL_ASSIGN_OR_RETURN(redis::Reply reply, conn.query(Command{"HGETALL", k}));
  return read_hash(reply.view());
}

// The record kinds that unreadable-record errors and log notes carry for runs and nodes.
constexpr std::string_view kRun = workflow::kRunRecord;
constexpr std::string_view kNode = workflow::kNodeRecord;

// The fields of the record of `kind` `id` stored as a hash under `k`; a key of another type is an
// unreadable record naming it (core/records/unreadable.h).
Result<FieldMap> record_fields(redis::Connection& conn, const std::string& k, std::string_view kind,
                               std::string_view id) {
  Result<FieldMap> map = hgetall(conn, k);
  if (!map.ok()) {
    const RedisError* e = map.error().redis_error();
    // Only a WRONGTYPE answer says something about the record itself. A lost connection or another
    // Redis error goes back unchanged, so a temporary failure is not reported as a bad record.
    if (e && !e->connection_lost && e->text.find("WRONGTYPE") != std::string::npos) {
      return records::unreadable_record_error(kind, id, "the stored value is not a hash");
    }
  }
  return map;
}

// `decoded`, or an unreadable record of `kind` `id` with its error as the reason.
template <class T>
Result<T> named_unreadable(std::string_view kind, std::string_view id, Result<T> decoded) {
  // The decoding error, such as a missing field, becomes the reason inside an error that names the
  // record.
  if (decoded.ok()) return decoded;
  return records::unreadable_record_error(kind, id, decoded.error().to_string());
}

// `loaded` with an unreadable record logged (rarely) and read as none, for listings.
template <class T>
Result<std::optional<T>> passing_over(std::string_view kind, std::string_view id, Result<std::optional<T>> loaded) {
  // Other failures, such as a lost connection, still end the listing; only a record that cannot be
  // read is passed over.
  if (loaded.ok() || !records::is_unreadable_record_error(loaded.error())) return loaded;
  records::note_unreadable_record(kind, id, loaded.error());
  return std::optional<T>();
}

// Loads one definition by id, none when its hash does not exist. Unlike runs and nodes, its errors
// are returned as they come, without being turned into unreadable-record errors.
Result<std::optional<WorkflowDefinition>> read_definition(redis::Connection& conn, const RedisStore& s,
                                                          const std::string& id) {
  KORVEL_ASSIGN_OR_RETURN(FieldMap map, hgetall(conn, key(s, "wf:def:", id)));
  if (map.empty()) return std::optional<WorkflowDefinition>();
  const Fields f(map);
  WorkflowDefinition d;
  KORVEL_ASSIGN_OR_RETURN(d.id, f.text("id"));
  KORVEL_ASSIGN_OR_RETURN(d.name, f.text("name"));
  KORVEL_ASSIGN_OR_RETURN(d.version, f.integer<int32_t>("version"));
  // The graph is kept as raw bytes, so it must not go through the UTF-8 check that text applies.
  KORVEL_ASSIGN_OR_RETURN(std::string dag, f.bytes("dag_data"));
  d.dag_data.assign(dag.begin(), dag.end());
  KORVEL_ASSIGN_OR_RETURN(std::string metadata, f.text("step_metadata"));
  KORVEL_ASSIGN_OR_RETURN(d.created_at, f.integer<int64_t>("created_at"));
  auto steps = workflow::read_step_metadata_map(metadata);
  if (!steps.ok()) {
    // The JSON error's own text is preferred when there is one; either way the result is a
    // serialization error naming the field.
    const JsonError* json = steps.error().json_error();
    return CoreError::serialization("invalid workflow_definitions.step_metadata: " +
                                    (json ? json->to_string() : steps.error().to_string()));
  }
  d.step_metadata = std::move(steps).value();
  return std::optional<WorkflowDefinition>(std::move(d));
}

// Turns the fields into a run and stops at the first one that is missing or malformed. The error
// does not name the run; read_run adds that.
Result<WorkflowRun> decode_run(const Fields& f) {
  WorkflowRun r;
  KORVEL_ASSIGN_OR_RETURN(r.id, f.text("id"));
  KORVEL_ASSIGN_OR_RETURN(r.definition_id, f.text("definition_id"));
  KORVEL_ASSIGN_OR_RETURN(r.params, f.optional_text("params"));
  KORVEL_ASSIGN_OR_RETURN(std::string state, f.text("state"));
  // The state is stored as text. Text that stored_run_state refuses makes the whole run
  // undecodable, which move_run_state counts on to get a precise error.
  KORVEL_ASSIGN_OR_RETURN(r.state, workflow::stored_run_state(state));
  KORVEL_ASSIGN_OR_RETURN(r.started_at, f.optional_integer<int64_t>("started_at"));
  KORVEL_ASSIGN_OR_RETURN(r.completed_at, f.optional_integer<int64_t>("completed_at"));
  KORVEL_ASSIGN_OR_RETURN(r.error, f.optional_text("error"));
  KORVEL_ASSIGN_OR_RETURN(r.parent_run_id, f.optional_text("parent_run_id"));
  KORVEL_ASSIGN_OR_RETURN(r.parent_node_name, f.optional_text("parent_node_name"));
  KORVEL_ASSIGN_OR_RETURN(r.created_at, f.integer<int64_t>("created_at"));
  KORVEL_ASSIGN_OR_RETURN(r.traceparent, f.optional_text("traceparent"));
  KORVEL_ASSIGN_OR_RETURN(r.tracestate, f.optional_text("tracestate"));
  return r;
}

// The run stored under `id`, none when missing or in another namespace. A run that does not decode
// (a field of the wrong form, a key of another type) fails as an unreadable workflow run naming it.
Result<std::optional<WorkflowRun>> read_run(const RedisStore& s, redis::Connection& conn, const std::string& id) {
  KORVEL_ASSIGN_OR_RETURN(FieldMap map, record_fields(conn, run_key(s, id), kRun, id));
  if (map.empty()) return std::optional<WorkflowRun>();
  const Fields f(map);
  // The namespace is compared before the rest is decoded, so a malformed field in another
  // namespace's run gives none rather than an error. A run stored without a namespace is likewise
  // hidden from a store that has one.
  if (s.ns) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> ns, named_unreadable(kRun, id, f.optional_text("namespace")));
    if (ns != s.ns) return std::optional<WorkflowRun>();
  }
  KORVEL_ASSIGN_OR_RETURN(WorkflowRun r, named_unreadable(kRun, id, decode_run(f)));
  return std::optional<WorkflowRun>(std::move(r));
}

// The fields of a document in order, absent values left out.
class FieldList {
 public:
  // The pairs keep the order in which they were added, and a name is not checked for repeats. An
  // empty string is a value and is kept; only an absent optional is left out.
  void add(std::string_view name, std::string value) { pairs_.emplace_back(std::string(name), std::move(value)); }
  void add(std::string_view name, const std::optional<std::string>& value) {
    if (value) add(name, *value);
  }
  // Takes optionals only: the integer type cannot be deduced from a plain integer, which is why
  // callers wrap theirs in std::optional<int64_t>(...).
  template <class I>
    requires std::is_integral_v<I>
  void add(std::string_view name, std::optional<I> value) {
    if (value) add(name, std::to_string(*value));
  }
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  // One HSET per field.
  void hset_into(Pipeline& p, const std::string& k) const {
    for (const auto& [field, value] : pairs_) p.add(Command{"HSET", k, field, value});
  }
  // Lays the pairs out as one alternating list, so (id, a), (status, b) becomes id, a, status, b.
  // The scripts walk it two entries at a time.
  std::vector<std::string> flat() const {
    std::vector<std::string> out;
    for (const auto& [field, value] : pairs_) {
      out.push_back(field);
      out.push_back(value);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The names here must match those in read_node, which reads the same hash back. The id, run id,
// name and status are written for each node; the other fields appear only when they have a value.
FieldList node_fields(const WorkflowNode& n) {
  FieldList f;
  f.add("id", n.id);
  f.add("run_id", n.run_id);
  f.add("node_name", n.node_name);
  f.add("job_id", n.job_id);
  f.add("status", std::string(workflow::node_status_name(n.status)));
  f.add("result_hash", n.result_hash);
  f.add("fan_out_count", n.fan_out_count);
  f.add("started_at", n.started_at);
  f.add("completed_at", n.completed_at);
  f.add("error", n.error);
  f.add("compensation_job_id", n.compensation_job_id);
  f.add("compensation_started_at", n.compensation_started_at);
  f.add("compensation_completed_at", n.compensation_completed_at);
  f.add("compensation_error", n.compensation_error);
  return f;
}

// Runs the pipeline and keeps only its success or failure. It suits a transaction without watched
// keys, since Redis turns down EXEC only when a watched key has changed.
Status run_atomic(redis::Connection& conn, const Pipeline& p) {
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, p.run(conn));
  (void)replies;
  return {};
}

// Serves both a missing node and a node of a hidden run, so the caller learns nothing about runs
// outside its namespace.
CoreError node_not_found(const std::string& run_id, const std::string& node_name) {
  return workflow::error_into_core(NodeNotFound{run_id, node_name});
}

// Writes the pairs into an existing node of a visible run, else the node-not-found error.
Status update_node_fields(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                          const FieldList& pairs) {
  // The namespace is stored on the run's hash and not on the node's, so it is the run that is
  // checked.
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return node_not_found(run_id, node_name);
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  // The script tests for the hash before writing. A bare HSET would create a partial node, without
  // id or name, for a node that does not exist.
  KORVEL_ASSIGN_OR_RETURN(int64_t written,
                          redis::invoke_script_int(*conn, kUpdateFields, {node_key(s, run_id, node_name)}, pairs.flat()));
  if (written != 1) return node_not_found(run_id, node_name);
  return {};
}

// The index a listing reads: the highest version's runs of a name, a state's runs, or all runs;
// none when the name has no definition.
Result<std::optional<std::string>> listing_index(const RedisStore& s, redis::Connection& conn,
                                                 const std::optional<std::string>& definition_name,
                                                 std::optional<WorkflowRunState> state) {
  // The name takes precedence over the state. With both given, the result is the definition's
  // index, and the caller has to filter by state itself.
  if (definition_name) {
    // The by-name index is scored by version, so the first entry in reverse order is the highest.
    // With versions 1, 2 and 3 stored, only the runs of version 3 are listed.
    KORVEL_ASSIGN_OR_RETURN(redis::Reply reply,
                            conn.query(Command{"ZREVRANGE", key(s, "wf:def:by_name:", *definition_name), "0", "0"}));
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, reply.view().text_list());
    if (ids.empty()) return std::optional<std::string>();
    return std::optional<std::string>(key(s, "wf:runs:by_def:", ids.front()));
  }
  if (state) return std::optional<std::string>(key(s, "wf:runs:by_state:", workflow::run_state_name(*state)));
  return std::optional<std::string>(key(s, "wf:runs:all"));
}

// Reads an index from the highest score down, which is newest first where the score is created_at.
// Both ends are inclusive, and a stop of -1 means the last entry.
Result<std::vector<std::string>> zrevrange(redis::Connection& conn, const std::string& index, int64_t start,
                                           int64_t stop) {
  KORVEL_ASSIGN_OR_RETURN(redis::Reply reply, conn.query(Command("ZREVRANGE").arg(index).arg(start).arg(stop)));
  return reply.view().text_list();
}

// The visible runs of `ids` in order that pass the state filter.
Result<std::vector<WorkflowRun>> read_runs(const RedisStore& s, redis::Connection& conn,
                                           const std::vector<std::string>& ids, std::optional<WorkflowRunState> state) {
  std::vector<WorkflowRun> out;
  for (const std::string& id : ids) {
    // An id whose run is missing, hidden or unreadable is left out, so the result can be shorter
    // than ids.
    KORVEL_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run, passing_over(kRun, id, read_run(s, conn, id)));
    // The state is compared with the one in the run's own hash, whichever index the id came from.
    if (!run || (state && run->state != *state)) continue;
    out.push_back(std::move(*run));
  }
  return out;
}

}  // namespace

// Turns a reply of alternating fields and values into a map. Nil counts as an empty hash, an error
// reply becomes a Redis error, and another shape is a serialization error.
Result<FieldMap> read_hash(ReplyView reply) {
  FieldMap out;
  if (reply.is_nil()) return out;
  if (!reply.is_array()) {
    if (reply.is_error()) return CoreError::redis(RedisError{std::string(reply.raw_text())});
    return CoreError::serialization(
        fmt::format("unexpected HASH reply: {}({:?})", reply.type_name(), std::string(reply.raw_text())));
  }
  // Requiring i + 1 to be in range means an unpaired last element is ignored: of five elements,
  // pairs 0-1 and 2-3 are read.
  for (size_t i = 0; i + 1 < reply.size(); i += 2) {
    KORVEL_ASSIGN_OR_RETURN(std::string field, reply[i].text());
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> value, reply[i + 1].optional_bytes());
    // A nil value is treated as an absent field. If a field comes twice, the later value wins.
    if (value) out.insert_or_assign(std::move(field), std::move(*value));
  }
  return out;
}

// Decodes what node_fields wrote, with absent optional fields read as none. Errors do not name the
// node here; get_node and get_run_nodes wrap them with its id.
Result<WorkflowNode> read_node(const FieldMap& map) {
  const Fields f(map);
  WorkflowNode n;
  KORVEL_ASSIGN_OR_RETURN(n.id, f.text("id"));
  KORVEL_ASSIGN_OR_RETURN(n.run_id, f.text("run_id"));
  KORVEL_ASSIGN_OR_RETURN(n.node_name, f.text("node_name"));
  KORVEL_ASSIGN_OR_RETURN(n.job_id, f.optional_text("job_id"));
  KORVEL_ASSIGN_OR_RETURN(std::string status, f.text("status"));
  KORVEL_ASSIGN_OR_RETURN(n.status, workflow::stored_node_status(status));
  KORVEL_ASSIGN_OR_RETURN(n.result_hash, f.optional_text("result_hash"));
  KORVEL_ASSIGN_OR_RETURN(n.fan_out_count, f.optional_integer<int32_t>("fan_out_count"));
  KORVEL_ASSIGN_OR_RETURN(n.started_at, f.optional_integer<int64_t>("started_at"));
  KORVEL_ASSIGN_OR_RETURN(n.completed_at, f.optional_integer<int64_t>("completed_at"));
  KORVEL_ASSIGN_OR_RETURN(n.error, f.optional_text("error"));
  KORVEL_ASSIGN_OR_RETURN(n.compensation_job_id, f.optional_text("compensation_job_id"));
  KORVEL_ASSIGN_OR_RETURN(n.compensation_started_at, f.optional_integer<int64_t>("compensation_started_at"));
  KORVEL_ASSIGN_OR_RETURN(n.compensation_completed_at, f.optional_integer<int64_t>("compensation_completed_at"));
  KORVEL_ASSIGN_OR_RETURN(n.compensation_error, f.optional_text("compensation_error"));
  return n;
}

// Answers true when the run is hidden from this store. For a store in namespace "a", a run in "a"
// gives false, while a run in "b", one without a namespace and one that does not exist all give
// true.
Result<bool> check_run_namespace(const RedisStore& s, const std::string& run_id) {
  // Without a namespace nothing is hidden and Redis is not asked, so false does not prove that the
  // run exists.
  if (!s.ns) return false;
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  KORVEL_ASSIGN_OR_RETURN(redis::Reply reply, conn->query(Command{"HGET", run_key(s, run_id), "namespace"}));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> ns, reply.view().optional_text());
  return ns != s.ns;
}

// ---- Definitions ----

Result<std::optional<WorkflowDefinition>> get_definition(const RedisStore& s, const std::string& definition_id) {
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  return read_definition(*conn, s, definition_id);
}

// Looks the id up in the by-name index and then loads that definition. An id whose hash is gone
// gives none.
Result<std::optional<WorkflowDefinition>> find_definition(const RedisStore& s, const std::string& name,
                                                          std::optional<int32_t> version) {
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  const std::string index = key(s, "wf:def:by_name:", name);
  // The score is the version, so a range from version to version picks that one exactly. Without a
  // version, the highest score is taken.
  const Command command = version ? Command("ZRANGEBYSCORE").arg(index).arg(*version).arg(*version)
                                  : Command{"ZREVRANGE", index, "0", "0"};
  KORVEL_ASSIGN_OR_RETURN(redis::Reply reply, conn->query(command));
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, reply.view().text_list());
  if (ids.empty()) return std::optional<WorkflowDefinition>();
  return read_definition(*conn, s, ids.front());
}

// Stores a definition and its index entry together, or refuses both when the id, or the name with
// this version, is in use.
Status insert_definition(const RedisStore& s, const WorkflowDefinition& d) {
  FieldList f;
  f.add("id", d.id);
  f.add("name", d.name);
  f.add("version", std::to_string(d.version));
  f.add("dag_data", std::string(d.dag_data.begin(), d.dag_data.end()));
  f.add("step_metadata", workflow::serialize_step_metadata(d.step_metadata));
  f.add("created_at", std::to_string(d.created_at));
  // The script takes the version and id from the first two arguments and the field pairs from the
  // third on, so these two must lead.
  std::vector<std::string> args{std::to_string(d.version), d.id};
  for (std::string& v : f.flat()) args.push_back(std::move(v));
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  KORVEL_ASSIGN_OR_RETURN(int64_t written,
                          redis::invoke_script_int(*conn, kInsertDefinition,
                                                   {key(s, "wf:def:", d.id), key(s, "wf:def:by_name:", d.name)}, args));
  if (written == 1) return {};
  // A refusal is reported as a unique-constraint violation, so callers can handle it as they would
  // a duplicate row in a database.
  return CoreError::storage(SqlError{true, DbErrorKind::UniqueViolation, "",
                                     fmt::format("workflow definition '{}' version {} or id {} is already stored",
                                                 d.name, d.version, d.id)});
}

// ---- Runs ----

Result<std::optional<WorkflowRun>> get_run(const RedisStore& s, const std::string& run_id) {
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  return read_run(s, *conn, run_id);
}

// The ids come from a Redis set, so the children are in no particular order. read_runs leaves out
// those that are hidden or unreadable.
Result<std::vector<WorkflowRun>> get_child_runs(const RedisStore& s, const std::string& parent_run_id) {
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  KORVEL_ASSIGN_OR_RETURN(redis::Reply reply, conn->query(Command{"SMEMBERS", key(s, "wf:children:", parent_run_id)}));
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, reply.view().text_list());
  return read_runs(s, *conn, ids, std::nullopt);
}

namespace {

// insert_run's refusals: a parent hidden from the store, an id taken by a run the store cannot see.
Status check_new_run(const RedisStore& s, const WorkflowRun& run) {
  // With a namespace, a parent that does not exist counts as hidden and is refused too. Without
  // one, the parent is not looked up at all.
  if (run.parent_run_id) {
    KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, *run.parent_run_id));
    if (hidden) return CoreError::other(fmt::format("parent workflow run not found: {}", *run.parent_run_id));
  }
  if (s.ns) {
    KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run.id));
    // Hidden covers both a free id, the usual case for a new run, and one held by a run outside
    // the namespace. EXISTS tells them apart: 0 lets the insert go on, 1 refuses it before the
    // other run's hash is written to.
    if (hidden) {
      KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
      KORVEL_ASSIGN_OR_RETURN(redis::Reply reply, conn->query(Command{"EXISTS", run_key(s, run.id)}));
      KORVEL_ASSIGN_OR_RETURN(int64_t exists, reply.view().integer());
      if (exists != 0) return CoreError::other(fmt::format("workflow run id already taken: {}", run.id));
    }
  }
  return {};
}

// The run's hash fields, its parent's children entry and its three index entries.
void pipe_run(const RedisStore& s, Pipeline& p, const WorkflowRun& run) {
  const std::string k = run_key(s, run.id);
  // An absent value queues no command, so the field is missing from the hash and reads back as
  // none.
  auto hset = [&](std::string_view field, const std::optional<std::string>& value) {
    if (value) p.add(Command{"HSET", k, field, *value});
  };
  auto hset_int = [&](std::string_view field, std::optional<int64_t> value) {
    if (value) p.add(Command{"HSET", k, field}.arg(*value));
  };
  hset("id", run.id);
  hset("definition_id", run.definition_id);
  hset("params", run.params);
  hset("state", std::string(workflow::run_state_name(run.state)));
  hset_int("started_at", run.started_at);
  hset_int("completed_at", run.completed_at);
  hset("error", run.error);
  // The link is stored twice: as a field on the child, and as an entry in the parent's children
  // set, which get_child_runs reads.
  if (run.parent_run_id) {
    hset("parent_run_id", run.parent_run_id);
    p.add(Command{"SADD", key(s, "wf:children:", *run.parent_run_id), run.id});
  }
  hset("parent_node_name", run.parent_node_name);
  hset("traceparent", run.traceparent);
  hset("tracestate", run.tracestate);
  // Written only when the store has a namespace. This is the field that check_run_namespace and
  // read_run compare.
  hset("namespace", s.ns);
  hset_int("created_at", run.created_at);
  // All three indexes are scored by created_at, so reading them in reverse gives the newest runs
  // first. The state script later uses the stored created_at field as the score again, so that
  // field and these scores must agree.
  for (const std::string& index : {key(s, "wf:runs:all"), key(s, "wf:runs:by_state:", workflow::run_state_name(run.state)),
                                   key(s, "wf:runs:by_def:", run.definition_id)}) {
    p.add(Command("ZADD").arg(index).arg(run.created_at).arg(run.id));
  }
}

CoreError node_taken(const WorkflowNode& n) {
  return CoreError::other(fmt::format("node '{}' already exists in workflow run {}", n.node_name, n.run_id));
}

// The first node named twice in the batch, or none.
const WorkflowNode* repeated_node(const std::vector<WorkflowNode>& nodes) {
  std::set<std::pair<std::string, std::string>> names;
  for (const WorkflowNode& n : nodes) {
    // Run id and name together identify a node, as they do in node_key; the same name in two runs
    // is no repeat.
    if (!names.emplace(n.run_id, n.node_name).second) return &n;
  }
  return nullptr;
}

}  // namespace

Status insert_run(const RedisStore& s, const WorkflowRun& run) {
  KORVEL_TRY(check_new_run(s, run));
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  // The transaction makes the hash, the children entry and the index entries appear together, so
  // no reader finds a run that is only partly indexed.
  Pipeline p(/*atomic=*/true);
  pipe_run(s, p, run);
  return run_atomic(*conn, p);
}

Status insert_run_with_nodes(const RedisStore& s, const WorkflowRun& run, const std::vector<WorkflowNode>& nodes) {
  // Needs no connection, so a faulty batch is refused before Redis is asked.
  if (const WorkflowNode* n = repeated_node(nodes)) return node_taken(*n);
  KORVEL_TRY(check_new_run(s, run));
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  // The run and every node in one transaction, refused as a whole when one of the nodes exists
  // already (the check and the writes are fenced by WATCH).
  if (!nodes.empty()) {
    // WATCH has to be sent before EXISTS and on the connection that later runs the transaction. A
    // node created after the check then makes EXEC refuse the whole batch.
    Command watch("WATCH");
    Command exists("EXISTS");
    for (const WorkflowNode& n : nodes) {
      watch.arg(node_key(s, n.run_id, n.node_name));
      exists.arg(node_key(s, n.run_id, n.node_name));
    }
    KORVEL_TRY(conn->query(watch));
    KORVEL_ASSIGN_OR_RETURN(redis::Reply reply, conn->query(exists));
    KORVEL_ASSIGN_OR_RETURN(int64_t taken, reply.view().integer());
    // EXISTS with several keys returns how many of them exist, not which, so the error names only
    // the run.
    if (taken > 0) {
      // The connection goes back to the pool, and keys still watched could make a later user's
      // transaction on it fail.
      KORVEL_TRY(conn->query(Command("UNWATCH")));
      return CoreError::other(fmt::format("a node of workflow run {} already exists", run.id));
    }
  }
  Pipeline p(/*atomic=*/true);
  pipe_run(s, p, run);
  for (const WorkflowNode& n : nodes) {
    node_fields(n).hset_into(p, node_key(s, n.run_id, n.node_name));
    // Adds the name to the run's node set, which is how get_run_nodes finds the node.
    p.add(Command{"SADD", key(s, "wf:run_nodes:", n.run_id), n.node_name});
  }
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, p.run(*conn));
  // Not applied means that a watched node key changed after the check. Neither the run nor its
  // nodes were written.
  if (!replies.applied) return CoreError::other(fmt::format("a node of workflow run {} was written meanwhile", run.id));
  return {};
}

namespace {

// set_run_state_script's call: the run's answer, or the run named when its stored state is none the
// engine knows. A finalisation passes its completed_at.
Result<int64_t> move_run_state(const RedisStore& s, redis::Connection& conn, const std::string& run_id,
                               WorkflowRunState state, const std::optional<std::string>& error,
                               const std::string& completed_at) {
  // The separate "1" or "0" tells an empty error text, which is stored, from no error, which
  // removes the field. An empty completed_at marks a plain state change, for which the script
  // skips the finalizable test.
  KORVEL_ASSIGN_OR_RETURN(int64_t written, redis::invoke_script_int(conn, set_run_state_script(),
                                                                    {run_key(s, run_id), key(s, "wf:runs:by_state:")},
                                                                    {std::string(workflow::run_state_name(state)),
                                                                     error ? "1" : "0", error.value_or(""), run_id,
                                                                     completed_at}));
  // The answers 0, 1 and 2 go to the caller to interpret; only -1, an unknown stored state, goes
  // on to become an error.
  if (written >= 0) return written;
  // The stored state is none the engine knows: the read names the run and why.
  Result<std::optional<WorkflowRun>> stored = read_run(s, conn, run_id);
  // Decoding is expected to fail on the unknown state and to give an error naming the run. The
  // fallback below covers a run that was changed or removed between the script and this read.
  if (!stored.ok()) return std::move(stored).error();
  return records::unreadable_record_error(kRun, run_id, "its stored state is none the engine knows");
}

}  // namespace

// A hidden or missing run counts as success with nothing written. Apart from connection and script
// errors, this fails when the stored state is unknown.
Status set_run_state(const RedisStore& s, const std::string& run_id, WorkflowRunState state,
                     const std::optional<std::string>& error) {
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return {};
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  KORVEL_ASSIGN_OR_RETURN(int64_t written, move_run_state(s, *conn, run_id, state, error, ""));
  (void)written;
  return {};
}

// Answers the state the run ends up with: the requested one when this call moved it, the stored
// one when it was no longer finalizable, or none when the run is missing or hidden. If two callers
// compete and the first leaves the run in a state that is not finalizable, the second gets the
// first one's state.
Result<std::optional<WorkflowRunState>> finalize_run(const RedisStore& s, const std::string& run_id,
                                                     WorkflowRunState state, const std::optional<std::string>& error,
                                                     int64_t completed_at) {
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return std::optional<WorkflowRunState>();
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  KORVEL_ASSIGN_OR_RETURN(int64_t written,
                          move_run_state(s, *conn, run_id, state, error, std::to_string(completed_at)));
  if (written == 1) return std::optional<WorkflowRunState>(state);
  if (written == 0) return std::optional<WorkflowRunState>();
  // Only the answer 2 is left here: the script changed nothing, so the stored state is read back.
  // This is a separate step, and the run may have been removed by then, which gives none.
  KORVEL_ASSIGN_OR_RETURN(std::optional<WorkflowRun> stored, read_run(s, *conn, run_id));
  if (!stored) return std::optional<WorkflowRunState>();
  return std::optional<WorkflowRunState>(stored->state);
}

// Writes this one field and leaves the state and the indexes alone. The script skips a missing
// run, which is reported as success.
Status set_run_completed_at(const RedisStore& s, const std::string& run_id, int64_t completed_at) {
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return {};
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  KORVEL_ASSIGN_OR_RETURN(int64_t written, redis::invoke_script_int(*conn, kUpdateFields, {run_key(s, run_id)},
                                                                    {"completed_at", std::to_string(completed_at)}));
  (void)written;
  return {};
}

// ---- Listings ----

Result<std::vector<WorkflowRun>> list_runs(const RedisStore& s, const std::optional<std::string>& definition_name,
                                           std::optional<WorkflowRunState> state, int64_t limit, int64_t offset) {
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> index, listing_index(s, *conn, definition_name, state));
  if (!index) return std::vector<WorkflowRun>();
  // A negative offset counts as 0; passed on to Redis, it would count from the end of the index.
  const int64_t skip = std::max<int64_t>(offset, 0);
  // Redis can cut the page only when no filter follows. With a namespace, or with both a name and
  // a state, some ids are dropped after reading, and cutting first would give short pages and
  // wrong offsets.
  const bool cut_by_index = !s.ns && !(definition_name && state);
  if (cut_by_index) {
    // The stop is inclusive: offset 20 and limit 10 read entries 20 to 29. A limit of 0 or less
    // reads to the end.
    const int64_t stop = limit > 0 ? skip + limit - 1 : -1;
    KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, zrevrange(*conn, *index, skip, stop));
    return read_runs(s, *conn, ids, state);
  }
  // Reads the whole index and filters it before paging, so the offset and limit count only runs
  // that the caller can see.
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, zrevrange(*conn, *index, 0, -1));
  KORVEL_ASSIGN_OR_RETURN(std::vector<WorkflowRun> runs, read_runs(s, *conn, ids, state));
  std::vector<WorkflowRun> page;
  // The start is capped at the number of runs: with 5 runs and offset 8 it is 5, and the page is
  // empty. A limit of 0 or less sets no bound.
  for (size_t i = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(runs.size())));
       i < runs.size() && (limit <= 0 || static_cast<int64_t>(page.size()) < limit); ++i) {
    page.push_back(std::move(runs[i]));
  }
  return page;
}

Result<std::vector<WorkflowRun>> list_runs_after(const RedisStore& s, const std::optional<std::string>& definition_name,
                                                 std::optional<WorkflowRunState> state, int64_t limit,
                                                 const std::optional<RunCursor>& after) {
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> index, listing_index(s, *conn, definition_name, state));
  // A limit of 0 or less gives an empty page here, whereas in list_runs it means no limit.
  if (!index || limit <= 0) return std::vector<WorkflowRun>();
  // The cursor is a creation time and id, not a rank in the index, so the whole index is read and
  // the position found below.
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, zrevrange(*conn, *index, 0, -1));
  KORVEL_ASSIGN_OR_RETURN(std::vector<WorkflowRun> runs, read_runs(s, *conn, ids, state));
  // Newest first, with the greater id first among runs created at the same time. Distinct ids
  // therefore never tie, which gives pages a fixed order.
  auto newer = [](int64_t ca, const std::string& ia, int64_t cb, const std::string& ib) {
    return ca != cb ? ca > cb : ia > ib;
  };
  // Sorting by the same comparison that tests the cursor keeps a run from being repeated or missed
  // between pages when creation times are equal.
  std::sort(runs.begin(), runs.end(),
            [&](const WorkflowRun& a, const WorkflowRun& b) { return newer(a.created_at, a.id, b.created_at, b.id); });
  std::vector<WorkflowRun> page;
  for (WorkflowRun& r : runs) {
    if (static_cast<int64_t>(page.size()) >= limit) break;
    // Skips whatever does not come strictly after the cursor. With the cursor at (100, "b"), runs
    // (105, "a"), (100, "c") and (100, "b") itself are skipped, and (100, "a") starts the page.
    if (after && !newer(after->created_at, after->id, r.created_at, r.id)) continue;
    page.push_back(std::move(r));
  }
  return page;
}

// ---- Nodes ----

Result<std::optional<WorkflowNode>> get_node(const RedisStore& s, const std::string& run_id,
                                             const std::string& node_name) {
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return std::optional<WorkflowNode>();
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  // Serves only to name the node in errors; the Redis key is built separately by node_key.
  const std::string node_id = run_id + "/" + node_name;
  KORVEL_ASSIGN_OR_RETURN(FieldMap map, record_fields(*conn, node_key(s, run_id, node_name), kNode, node_id));
  if (map.empty()) return std::optional<WorkflowNode>();
  // A node that does not decode is an error here, not none, so callers can tell it from one that
  // is missing.
  KORVEL_ASSIGN_OR_RETURN(WorkflowNode node, named_unreadable(kNode, node_id, read_node(map)));
  return std::optional<WorkflowNode>(std::move(node));
}

Result<std::vector<WorkflowNode>> get_run_nodes(const RedisStore& s, const std::string& run_id) {
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return std::vector<WorkflowNode>();
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  // A set has no order, so the nodes come back in no particular order.
  KORVEL_ASSIGN_OR_RETURN(redis::Reply reply, conn->query(Command{"SMEMBERS", key(s, "wf:run_nodes:", run_id)}));
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> names, reply.view().text_list());
  std::vector<WorkflowNode> out;
  if (names.empty()) return out;
  // Fetches the hashes in one batch instead of one round trip per node. It is not atomic, so nodes
  // may change between the reads.
  Pipeline p;
  for (const std::string& name : names) p.add(Command{"HGETALL", node_key(s, run_id, name)});
  KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies replies, p.send(*conn));
  for (size_t i = 0; i < replies.replies.size(); ++i) {
    // Replies come in the order of the commands, so reply i belongs to names[i].
    const std::string node_id = run_id + "/" + names[i];
    const ReplyView& r = replies.replies[i];
    // Errors of single commands arrive as replies here, so the wrong-type case that record_fields
    // handles for one key is tested again.
    if (r.is_error() && r.raw_text().find("WRONGTYPE") != std::string_view::npos) {
      return records::unreadable_record_error(kNode, node_id, "the stored value is not a hash");
    }
    KORVEL_ASSIGN_OR_RETURN(FieldMap map, read_hash(r));
    // The set may name a node whose hash does not exist; it is left out.
    if (map.empty()) continue;
    // One unreadable node fails the whole call, unlike the run listings, which pass over
    // unreadable runs.
    KORVEL_ASSIGN_OR_RETURN(WorkflowNode node, named_unreadable(kNode, node_id, read_node(map)));
    out.push_back(std::move(node));
  }
  return out;
}

// Loads all the run's nodes and filters them here. The prefix is compared literally, so characters
// such as * or % have no special meaning, and an unreadable node fails the call even if its name
// would not match.
Result<std::vector<WorkflowNode>> find_nodes_like(const RedisStore& s, const std::string& run_id,
                                                  const std::string& prefix) {
  KORVEL_ASSIGN_OR_RETURN(std::vector<WorkflowNode> nodes, get_run_nodes(s, run_id));
  std::erase_if(nodes, [&](const WorkflowNode& n) { return !n.node_name.starts_with(prefix); });
  return nodes;
}

Status insert_nodes(const RedisStore& s, const std::vector<WorkflowNode>& nodes) {
  if (const WorkflowNode* n = repeated_node(nodes)) return node_taken(*n);
  std::set<std::string> checked;
  for (const WorkflowNode& n : nodes) {
    // Each run is checked once, however many of its nodes are in the batch.
    if (!checked.insert(n.run_id).second) continue;
    KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, n.run_id));
    if (hidden) return workflow::error_into_core(RunNotFound{n.run_id});
  }
  if (nodes.empty()) return {};
  std::vector<std::string> keys;
  std::vector<std::string> args;
  // Lays out what kInsertNodes expects: two keys per node, then its name, field count and pairs. A
  // node with no optional values has 4 fields, so it takes 2 keys and 10 arguments: the name, "4"
  // and 8 strings.
  for (const WorkflowNode& n : nodes) {
    keys.push_back(node_key(s, n.run_id, n.node_name));
    keys.push_back(key(s, "wf:run_nodes:", n.run_id));
    const FieldList fields = node_fields(n);
    args.push_back(n.node_name);
    // The count tells the script where this node's pairs end and the next node's name begins,
    // since nodes differ in how many fields they have.
    args.push_back(std::to_string(fields.pairs().size()));
    for (std::string& v : fields.flat()) args.push_back(std::move(v));
  }
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  KORVEL_ASSIGN_OR_RETURN(int64_t taken, redis::invoke_script_int(*conn, kInsertNodes, keys, args));
  // The script answers a position counted from 1, so 3 means nodes[2]. The range test guards the
  // index, and 0 means that all nodes were written.
  if (taken > 0 && static_cast<size_t>(taken) <= nodes.size()) return node_taken(nodes[static_cast<size_t>(taken - 1)]);
  return {};
}

Status insert_node(const RedisStore& s, const WorkflowNode& node) { return insert_nodes(s, {node}); }

// The first outcome wins: true only when this call recorded it, false when the node is missing,
// hidden or already has one. A caller can therefore act on true once, even if a job reports twice.
Result<bool> mark_node_result(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                              bool succeeded, const std::optional<std::string>& error, int64_t completed_at) {
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return false;
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  // completed_at is sent in both cases but stored only on success, and the error text is used only
  // on failure. Success also removes an error stored earlier.
  KORVEL_ASSIGN_OR_RETURN(int64_t written,
                          redis::invoke_script_int(*conn, kMarkNodeResult, {node_key(s, run_id, node_name)},
                                                   {succeeded ? "1" : "0", std::to_string(completed_at),
                                                    error.value_or("fan-out child failed")}));
  return written == 1;
}

namespace {

// The starting list for the setters below. Further fields added to it go out in the same script
// call, so status and details change together.
FieldList status_and(WorkflowNodeStatus status) {
  FieldList f;
  f.add("status", std::string(workflow::node_status_name(status)));
  return f;
}

}  // namespace

Status set_node_job_id(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                       const std::optional<std::string>& job_id) {
  // Clearing needs its own path: a FieldList leaves absent values out, so an update with none
  // would keep the old job id.
  if (job_id) {
    FieldList f;
    f.add("job_id", *job_id);
    return update_node_fields(s, run_id, node_name, f);
  }
  KORVEL_ASSIGN_OR_RETURN(bool hidden, check_run_namespace(s, run_id));
  if (hidden) return node_not_found(run_id, node_name);
  KORVEL_ASSIGN_OR_RETURN(PooledConnection conn, checkout(s));
  // The script answers 1 for an existing node even if it had no job_id, so clearing twice
  // succeeds; 0 means that there is no such node.
  KORVEL_ASSIGN_OR_RETURN(int64_t cleared,
                          redis::invoke_script_int(*conn, kClearField, {node_key(s, run_id, node_name)}, {"job_id"}));
  if (cleared != 1) return node_not_found(run_id, node_name);
  return {};
}

// Replaces the status whatever it was. Unlike mark_node_result, it does not look at the current
// one first.
Status set_node_status(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                       WorkflowNodeStatus status) {
  return update_node_fields(s, run_id, node_name, status_and(status));
}

Status fail_node(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                 const std::string& error) {
  FieldList f = status_and(WorkflowNodeStatus::Failed);
  f.add("error", error);
  return update_node_fields(s, run_id, node_name, f);
}

Status set_node_running(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                        int64_t started_at) {
  FieldList f = status_and(WorkflowNodeStatus::Running);
  f.add("started_at", std::optional<int64_t>(started_at));
  return update_node_fields(s, run_id, node_name, f);
}

Status complete_node(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                     int64_t completed_at, const std::optional<std::string>& result_hash) {
  FieldList f = status_and(WorkflowNodeStatus::Completed);
  f.add("completed_at", std::optional<int64_t>(completed_at));
  // With no result hash the field is left out of the update, so one stored earlier stays in place.
  f.add("result_hash", result_hash);
  return update_node_fields(s, run_id, node_name, f);
}

Status set_node_compensated(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                            int64_t completed_at) {
  FieldList f = status_and(WorkflowNodeStatus::Compensated);
  f.add("compensation_completed_at", std::optional<int64_t>(completed_at));
  return update_node_fields(s, run_id, node_name, f);
}

// Also marks the node as running, in the same write as the count, so a reader does not see the new
// count with the old status.
Status set_node_fan_out_count(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                              int32_t count) {
  FieldList f;
  f.add("fan_out_count", std::optional<int32_t>(count));
  f.add("status", std::string(workflow::node_status_name(WorkflowNodeStatus::Running)));
  return update_node_fields(s, run_id, node_name, f);
}

// Status, job id and start time go out in one call, so the node does not show as compensating
// without its job.
Status set_node_compensation_job(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                                 const std::string& compensation_job_id, int64_t started_at) {
  FieldList f = status_and(WorkflowNodeStatus::Compensating);
  f.add("compensation_job_id", compensation_job_id);
  f.add("compensation_started_at", std::optional<int64_t>(started_at));
  return update_node_fields(s, run_id, node_name, f);
}

// The message goes into compensation_error, so the node's own error from its forward job stays as
// it was.
Status set_node_compensation_failed(const RedisStore& s, const std::string& run_id, const std::string& node_name,
                                    const std::string& error, int64_t completed_at) {
  FieldList f = status_and(WorkflowNodeStatus::CompensationFailed);
  f.add("compensation_completed_at", std::optional<int64_t>(completed_at));
  f.add("compensation_error", error);
  return update_node_fields(s, run_id, node_name, f);
}

}  // namespace korvel::workflow_redis
