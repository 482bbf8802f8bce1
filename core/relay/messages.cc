/*
 * Turns the relay's message variants into compact JSON header lines and back, and moves one long
 * text per message between the header and the trailing bytes. Encoding visits the variant with a
 * HeaderWriter; decoding parses the line, picks a struct by its "type" and reads the fields
 * through one HeaderFields, whose recorded error is checked in `finish`. A sender short of header
 * room calls `give_long_text` before `encode_header`, because the encoder writes the "_len" key
 * when that length is set. A receiver calls `take_long_text` after decoding, once it holds the
 * trailing bytes. The name tables are tied by position to the variants and to StepFailure.
 */
#include "core/relay/messages.h"

#include <fmt/format.h>

#include "core/json/write.h"
#include "core/relay/header.h"
#include "core/text/unicode.h"

namespace korvel::relay {

namespace {

// Merges several lambdas into one overload set for std::visit. A lambda taking a concrete type
// wins over an `auto` one, so the visitors below name the special kinds and let `auto` handle the
// rest.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets `Overloaded{...}` deduce the lambda types from its braces, which C++17 does not do for an
// aggregate without a guide.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Indexed by the variant's index(), so the order must match the alternatives of ExecutorMessage:
// index 3 is TaskLog and "task_log". The decoder compares against its own literals, so a renamed
// type has to change in both places.
constexpr std::string_view kExecutorTypes[] = {"hello",     "heartbeat", "progress",    "task_log", "success",
                                               "failure",   "cancelled", "step_commit", "slept"};
// Same rule as above, for the alternatives of SchedulerMessage.
constexpr std::string_view kSchedulerTypes[] = {"hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown"};
// Ordered as the StepFailure enumerators; the position is cast to the enum when reading and the
// enum to the position when writing.
constexpr std::string_view kFailureNames[] = {"retryable", "permanent", "superseded"};

// The compact JSON array of `items`.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each item but the first, so no items give "[]" and the items a and b
    // give ["a","b"].
    if (i) out += ',';
    json::write_string(out, items[i]);
  }
  return out + "]";
}

// Appends "type" and then each key in the order it is called.
class HeaderWriter {
 public:
  // Writing "type" here means the object is never empty when a key is added, which is why `key`
  // can put its comma first without a test.
  explicit HeaderWriter(std::string_view type) {
    out_.reserve(128);
    out_ += "{\"type\":";
    json::write_string(out_, type);
  }
  HeaderWriter& text(std::string_view key, std::string_view v) {
    // `this->` is needed because the parameter `key` hides the method of that name.
    this->key(key);
    json::write_string(out_, v);
    return *this;
  }
  // Keeps the key and writes null for an absent value, where `omitted_text` leaves the key out.
  // Which one a field uses is part of the wire format.
  HeaderWriter& nullable_text(std::string_view key, const std::optional<std::string>& v) {
    this->key(key);
    if (v) json::write_string(out_, *v);
    else out_ += "null";
    return *this;
  }
  HeaderWriter& omitted_text(std::string_view key, const std::optional<std::string>& v) {
    if (v) text(key, *v);
    return *this;
  }
  HeaderWriter& integer(std::string_view key, int64_t v) {
    this->key(key);
    json::write_int(out_, v);
    return *this;
  }
  // Kept apart from `integer`, whose int64_t parameter could not hold lengths above 2^63 - 1.
  HeaderWriter& unsigned_integer(std::string_view key, uint64_t v) {
    this->key(key);
    out_ += std::to_string(v);
    return *this;
  }
  HeaderWriter& nullable_unsigned(std::string_view key, const std::optional<uint64_t>& v) {
    if (v) return unsigned_integer(key, *v);
    this->key(key);
    out_ += "null";
    return *this;
  }
  HeaderWriter& omitted_integer(std::string_view key, const std::optional<int64_t>& v) {
    if (v) integer(key, *v);
    return *this;
  }
  HeaderWriter& boolean(std::string_view key, bool v) {
    this->key(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  HeaderWriter& list(std::string_view key, const std::vector<std::string>& items) {
    this->key(key);
    out_ += list_text(items);
    return *this;
  }
  // Closes the object and gives the buffer away, so the writer must not be used afterwards. The
  // std::move is needed because a member is not moved implicitly on return.
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void key(std::string_view k) {
    out_ += ',';
    json::write_string(out_, k);
    out_ += ':';
  }
  std::string out_;
};

// On failure the Run it returns is only a filler: the error stays recorded in `f`, and `finish`
// then drops the whole message.
StepKind read_step_kind(HeaderFields& f, const char* key) {
  const std::string text = f.text(key);
  // An error already recorded, by this field or an earlier one, makes the text not worth matching.
  if (f.error()) return StepKind::Run;
  if (auto k = step_kind_from_text(text)) return *k;
  f.fail(fmt::format("unknown variant `{}` for `{}`, expected `run` or `sleep`", text, key));
  return StepKind::Run;
}

// A class by its name, or an object {"<name>": null | {}}.
std::optional<StepFailure> read_step_failure(HeaderFields& f, const char* key) {
  const rapidjson::Value* v = f.raw(key);
  // No value is not a failure here; the result is simply an absent class.
  if (!v) return std::nullopt;
  std::string_view name;
  if (v->IsString()) {
    name = std::string_view(v->GetString(), v->GetStringLength());
  } else if (v->IsObject() && v->MemberCount() == 1) {
    const auto& m = *v->MemberBegin();
    // The object form may carry no content: {"permanent":null} and {"permanent":{}} are read as
    // Permanent, while {"permanent":1} is refused.
    if (!(m.value.IsNull() || (m.value.IsObject() && m.value.MemberCount() == 0))) {
      f.fail(fmt::format("invalid value for `{}`: a failure class takes no content", key));
      return std::nullopt;
    }
    name = std::string_view(m.name.GetString(), m.name.GetStringLength());
  } else {
    f.fail(fmt::format("invalid type: {} for `{}`, expected a failure class", json_type_name(*v), key));
    return std::nullopt;
  }
  // The index of the matching name is the enum value: "superseded" is at 2, which is
  // StepFailure::Superseded. The comparison is exact, so case matters.
  for (size_t i = 0; i < std::size(kFailureNames); ++i) {
    if (name == kFailureNames[i]) return static_cast<StepFailure>(i);
  }
  f.fail(fmt::format("unknown variant `{}` for `{}`, expected `retryable`, `permanent` or `superseded`", name, key));
  return std::nullopt;
}

// Last step of a decoder branch. Field readers carry on after a failure with filler values, so
// this check is what keeps a half-read message from reaching the caller. `Msg` is named explicitly
// at the calls so that the plain struct converts to the variant.
template <class Msg>
Framed<Msg> finish(HeaderFields& f, Msg m) {
  if (f.error()) return ProtocolError::malformed(*f.error());
  return m;
}

// The "type" text of a parsed header; sets a failure when missing or not a string.
std::string read_type(HeaderFields& f) { return f.text("type"); }

// A long text written in its header: the field itself, or its length when it travels in the
// trailing section.
HeaderWriter& long_text(HeaderWriter& w, std::string_view key, const std::string& text,
                        const std::optional<uint64_t>& len) {
  // A set length takes the field's place in the key order: an error of 70000 bytes moved to the
  // trailing section is written as "error_len":70000, with no "error" key.
  if (len) return w.unsigned_integer(std::string(key) + "_len", *len);
  return w.text(key, text);
}

// A required long text: the field into `out`, or the length of the trailing bytes that hold it.
std::optional<uint64_t> read_long_text(HeaderFields& f, const char* key, const char* len_key, std::string& out) {
  // The length is read first because it decides whether the text itself is required. With a
  // length, `out` stays empty until `take_long_text` fills it, and a header that also has the text
  // is refused.
  std::optional<uint64_t> len = f.opt_u64(len_key);
  if (!len) out = f.text(key);
  else if (f.has(key)) f.fail(fmt::format("both `{}` and `{}` given", key, len_key));
  return len;
}

// Compares before adding, since unsigned addition wraps: UINT64_MAX + 1 would become 0 and make a
// huge declared total look small to a size check.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The text field `len` declared at the end of `trailing`, moved into `out`.
FrameStatus take_tail(std::optional<uint64_t>& len, Bytes& trailing, std::string& out, std::string_view key) {
  // No declared length means the text came in the header, so there is nothing to cut. Otherwise
  // `trailing` must hold at least `len` bytes, or the subtraction below would wrap.
  if (!len) return std::nullopt;
  const size_t n = static_cast<size_t>(*len);
  // The text is the last `n` bytes: with 10 trailing bytes and a length of 4 it is bytes 6 to 9,
  // and the first 6 stay as the kind's own data. It is copied before the resize drops those bytes.
  std::string text(reinterpret_cast<const char*>(trailing.data()) + (trailing.size() - n), n);
  // Checked before anything is changed, so a refusal leaves `trailing`, `out` and `len` as they
  // were.
  if (!text::is_valid_utf8(text)) return ProtocolError::malformed(fmt::format("the `{}` bytes are not UTF-8", key));
  trailing.resize(trailing.size() - n);
  out = std::move(text);
  // With the length cleared the message looks as if the text had come in its header: a second call
  // does nothing, and `declared_length` no longer counts the text.
  len.reset();
  return std::nullopt;
}

// Moves a non-empty `text` out, recording its length in `len`.
std::optional<std::string> give_tail(std::string& text, std::optional<uint64_t>& len) {
  // An empty text stays in the header, with no length set, as moving it would save nothing.
  if (text.empty()) return std::nullopt;
  // The size must be taken before the exchange below empties `text`.
  len = text.size();
  return std::exchange(text, {});
}

}  // namespace

bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  for (const auto& c : capabilities) {
    if (c == name) return true;
  }
  return false;
}

std::string_view type_name(const ExecutorMessage& m) { return kExecutorTypes[m.index()]; }
std::string_view type_name(const SchedulerMessage& m) { return kSchedulerTypes[m.index()]; }

// The pointer leads into `m`, so it is valid only while `m` lives and keeps the same alternative.
// The `auto` case makes a new kind without a `job_id` fail to compile until it gets its own case.
const std::string* job_id_of(const ExecutorMessage& m) {
  return std::visit(Overloaded{[](const Hello&) -> const std::string* { return nullptr; },
                               [](const Heartbeat&) -> const std::string* { return nullptr; },
                               [](const auto& x) -> const std::string* { return &x.job_id; }},
                    m);
}

// A null pointer means the kind has no lease field; a pointer to an empty optional means the field
// exists but is unset. The caller can write through it to change the message in place.
std::optional<std::string>* lease_of(ExecutorMessage& m) {
  return std::visit(Overloaded{[](Hello&) -> std::optional<std::string>* { return nullptr; },
                               [](Heartbeat&) -> std::optional<std::string>* { return nullptr; },
                               [](auto& x) -> std::optional<std::string>* { return &x.lease; }},
                    m);
}

std::string_view step_failure_name(StepFailure f) { return kFailureNames[static_cast<size_t>(f)]; }

// Decides what a refused commit is reported as. Kinds not listed fall to Retryable, so a new
// ErrorKind that repeating cannot cure has to be added to the Permanent group.
StepFailure classify_step_failure(const CoreError& e) {
  switch (e.kind()) {
    case ErrorKind::ClaimLost:
      return StepFailure::Superseded;
    case ErrorKind::Json:
    case ErrorKind::TaskNotRegistered:
    case ErrorKind::Serialization:
    case ErrorKind::Config:
    case ErrorKind::ContractFloor:
    case ErrorKind::StepDivergence:
    case ErrorKind::StepSequenceChanged:
    case ErrorKind::StepLimitExceeded:
    case ErrorKind::Permanent:
      return StepFailure::Permanent;
    case ErrorKind::Storage: {
      const SqlError* sql = e.sql();
      // A violated constraint (unique, foreign key, not null, check) would be hit again by the
      // same data, so it is Permanent. Storage errors without SQL details, or not flagged as
      // `database`, stay Retryable.
      if (sql && sql->database &&
          (sql->db_kind == DbErrorKind::UniqueViolation || sql->db_kind == DbErrorKind::ForeignKeyViolation ||
           sql->db_kind == DbErrorKind::NotNullViolation || sql->db_kind == DbErrorKind::CheckViolation)) {
        return StepFailure::Permanent;
      }
      return StepFailure::Retryable;
    }
    default:
      return StepFailure::Retryable;
  }
}

// `ok` and `already` keep their default false and `wake_at` stays empty, so only the text and the
// class describe the refusal.
StepAck refused_step_ack(const std::string& job_id, int32_t seq, const CoreError& e) {
  StepAck ack;
  ack.job_id = job_id;
  ack.seq = seq;
  ack.error = e.to_string();
  ack.failure = classify_step_failure(e);
  return ack;
}

// Counts a moved text only while its "_len" is set: a task_log with 10 extra bytes and a moved
// message of 70000 gives 70010. Kinds without their own case fall to `auto` and give 0, so a new
// kind with trailing bytes must be added here, as the compiler will not ask for it.
uint64_t declared_length(const ExecutorMessage& m) {
  return std::visit(Overloaded{[](const TaskLog& x) -> uint64_t {
                                 return saturating_add(x.extra_len.value_or(0), x.message_len.value_or(0));
                               },
                               [](const Failure& x) -> uint64_t { return x.error_len.value_or(0); },
                               [](const Hello& x) -> uint64_t { return x.tasks_len.value_or(0); },
                               [](const Success& x) -> uint64_t { return x.result_len.value_or(0); },
                               [](const StepCommit& x) -> uint64_t { return x.payload_len; },
                               [](const auto&) -> uint64_t { return 0; }},
                    m);
}

// For a job, the payload and the moved metadata add up: 100 and 70000 give 70100.
uint64_t declared_length(const SchedulerMessage& m) {
  return std::visit(Overloaded{[](const JobFrame& x) -> uint64_t {
                                 return saturating_add(x.payload_len, x.metadata_len.value_or(0));
                               },
                               [](const JobSteps& x) -> uint64_t { return x.payload_len; },
                               [](const auto&) -> uint64_t { return 0; }},
                    m);
}

// The returned text must be sent after the kind's own trailing bytes, because `take_tail` cuts it
// from the end. Call this before `encode_header`, which otherwise still writes the text inline.
std::optional<std::string> give_long_text(ExecutorMessage& m) {
  if (auto* t = std::get_if<TaskLog>(&m)) return give_tail(t->message, t->message_len);
  if (auto* f = std::get_if<Failure>(&m)) return give_tail(f->error, f->error_len);
  auto* h = std::get_if<Hello>(&m);
  if (!h || h->tasks.empty()) return std::nullopt;
  // The list is sent as its JSON text, and the length counts that text: the tasks a and b become
  // ["a","b"], 9 bytes. It is never empty here, so `give_tail` always sets the length.
  std::string tasks = list_text(h->tasks);
  h->tasks.clear();
  return give_tail(tasks, h->tasks_len);
}

std::optional<std::string> give_long_text(SchedulerMessage& m) {
  auto* j = std::get_if<JobFrame>(&m);
  if (!j || !j->metadata) return std::nullopt;
  std::optional<std::string> text = give_tail(*j->metadata, j->metadata_len);
  // Reset only when the text was moved. Empty metadata is not moved and stays an empty string,
  // which is written differently from absent metadata, a null.
  if (text) j->metadata.reset();
  return text;
}

// Must run before the trailing bytes are used as log data, since it shortens `trailing` to the
// part that belongs to the kind.
FrameStatus take_long_text(ExecutorMessage& m, Bytes& trailing) {
  if (auto* t = std::get_if<TaskLog>(&m)) return take_tail(t->message_len, trailing, t->message, "message");
  if (auto* f = std::get_if<Failure>(&m)) return take_tail(f->error_len, trailing, f->error, "error");
  auto* h = std::get_if<Hello>(&m);
  if (!h || !h->tasks_len) return std::nullopt;
  std::string text;
  // On success this has already cut `trailing` and cleared `tasks_len`, so a JSON error found
  // below leaves the message partly restored; the caller should drop it.
  if (FrameStatus st = take_tail(h->tasks_len, trailing, text, "tasks")) return st;
  auto doc = parse_value(text);
  if (!doc.ok()) return ProtocolError::malformed("the `tasks` bytes: " + doc.error().text);
  if (!doc.value().IsArray()) return ProtocolError::malformed("the `tasks` bytes are not an array of strings");
  for (const auto& item : doc.value().GetArray()) {
    if (!item.IsString()) return ProtocolError::malformed("the `tasks` bytes are not an array of strings");
    // Appends to a list that the decoder left empty, as it refuses a hello with both keys. Passing
    // the length keeps names that contain a NUL byte whole.
    h->tasks.emplace_back(item.GetString(), item.GetStringLength());
  }
  return std::nullopt;
}

FrameStatus take_long_text(SchedulerMessage& m, Bytes& trailing) {
  auto* j = std::get_if<JobFrame>(&m);
  if (!j || !j->metadata_len) return std::nullopt;
  std::string text;
  FrameStatus st = take_tail(j->metadata_len, trailing, text, "metadata");
  // Set only on success, so after a failure the metadata stays absent rather than becoming an
  // empty string.
  if (!st) j->metadata = std::move(text);
  return st;
}

// The chained calls fix the key order on the wire, so reordering them changes the header text. The
// message is not altered, and the result has no newline.
std::string encode_header(const ExecutorMessage& m) {
  HeaderWriter w(type_name(m));
  std::visit(Overloaded{
                 [&](const Hello& x) {
                   w.text("executor_id", x.executor_id).text("sdk", x.sdk).text("version", x.version);
                   // Exactly one of the two keys is written; the decoder refuses both together and
                   // also neither.
                   if (x.tasks_len) w.unsigned_integer("tasks_len", *x.tasks_len);
                   else w.list("tasks", x.tasks);
                   w.unsigned_integer("slots", x.slots);
                   w.unsigned_integer("protocol_version", x.protocol_version).list("capabilities", x.capabilities);
                   w.omitted_text("token", x.token);
                 },
                 [&](const Heartbeat& x) { w.unsigned_integer("free_slots", x.free_slots); },
                 [&](const Progress& x) {
                   w.text("job_id", x.job_id).integer("progress", x.progress).omitted_text("lease", x.lease);
                 },
                 [&](const TaskLog& x) {
                   w.text("job_id", x.job_id).text("task_name", x.task_name).text("level", x.level);
                   long_text(w, "message", x.message, x.message_len).nullable_unsigned("extra_len", x.extra_len);
                   w.omitted_text("lease", x.lease);
                 },
                 [&](const Success& x) {
                   // Null and 0 are kept apart: null says there is no result, 0 says there is one
                   // of no bytes.
                   w.text("job_id", x.job_id).nullable_unsigned("result_len", x.result_len);
                   w.text("task_name", x.task_name).integer("wall_time_ns", x.wall_time_ns);
                   w.omitted_text("lease", x.lease);
                 },
                 [&](const Failure& x) {
                   w.text("job_id", x.job_id);
                   long_text(w, "error", x.error, x.error_len).integer("retry_count", x.retry_count);
                   w.integer("max_retries", x.max_retries).text("task_name", x.task_name);
                   w.integer("wall_time_ns", x.wall_time_ns).boolean("should_retry", x.should_retry);
                   w.boolean("timed_out", x.timed_out).omitted_text("lease", x.lease);
                 },
                 [&](const Cancelled& x) {
                   w.text("job_id", x.job_id).text("task_name", x.task_name).integer("wall_time_ns", x.wall_time_ns);
                   w.omitted_text("lease", x.lease);
                 },
                 [&](const StepCommit& x) {
                   w.text("job_id", x.job_id).integer("seq", x.seq).text("step_key", x.step_key);
                   w.text("kind", step_kind_text(x.kind)).omitted_integer("wake_at", x.wake_at);
                   w.unsigned_integer("payload_len", x.payload_len).omitted_text("lease", x.lease);
                 },
                 [&](const Slept& x) {
                   w.text("job_id", x.job_id).text("task_name", x.task_name).integer("wake_at", x.wake_at);
                   w.integer("wall_time_ns", x.wall_time_ns).omitted_text("lease", x.lease);
                 },
             },
             m);
  return w.done();
}

std::string encode_header(const SchedulerMessage& m) {
  HeaderWriter w(type_name(m));
  std::visit(Overloaded{
                 [&](const HelloAck& x) {
                   w.text("scheduler_id", x.scheduler_id).unsigned_integer("protocol_version", x.protocol_version);
                   w.list("capabilities", x.capabilities);
                 },
                 [&](const JobFrame& x) {
                   w.text("id", x.id).text("task_name", x.task_name).unsigned_integer("payload_len", x.payload_len);
                   w.integer("retry_count", x.retry_count).integer("max_retries", x.max_retries);
                   w.text("queue", x.queue).integer("timeout_ms", x.timeout_ms).nullable_text("namespace", x.ns);
                   w.list("disabled_middleware", x.disabled_middleware);
                   // A set length wins over the field. Without it the "metadata" key is still
                   // written, as null when absent.
                   if (x.metadata_len) w.unsigned_integer("metadata_len", *x.metadata_len);
                   else w.nullable_text("metadata", x.metadata);
                   w.omitted_text("lease", x.lease);
                 },
                 [&](const JobSteps& x) { w.text("job_id", x.job_id).unsigned_integer("payload_len", x.payload_len); },
                 [&](const StepAck& x) {
                   w.text("job_id", x.job_id).integer("seq", x.seq).boolean("ok", x.ok).boolean("already", x.already);
                   w.omitted_integer("wake_at", x.wake_at).omitted_text("error", x.error);
                   if (x.failure) w.text("failure", step_failure_name(*x.failure));
                 },
                 [&](const Cancel& x) { w.text("job_id", x.job_id); },
                 [&](const Shutdown&) {},
             },
             m);
  return w.done();
}

// Unlike `finish`, the check after reading "type" returns at once, because without a type no
// branch can be chosen and the caller would get an unknown variant error instead of the real one.
Framed<ExecutorMessage> decode_executor_header(std::string_view line) {
  auto doc = parse_header(line);
  if (!doc.ok()) return doc.error();
  HeaderFields f(doc.value());
  const std::string type = read_type(f);
  if (f.error()) return ProtocolError::malformed(*f.error());
  if (type == "hello") {
    Hello h;
    h.executor_id = f.text("executor_id");
    h.sdk = f.text("sdk");
    h.version = f.text("version");
    h.tasks_len = f.opt_u64("tasks_len");
    // "tasks" must come in one of two forms. Since `text_list_or_empty` would let a missing list
    // pass as empty, the case with neither key is refused by hand.
    if (h.tasks_len && f.has("tasks")) f.fail("both `tasks` and `tasks_len` given");
    else if (f.has("tasks")) h.tasks = f.text_list_or_empty("tasks");
    else if (!h.tasks_len) f.fail("missing field `tasks`");
    h.slots = f.u32("slots");
    h.protocol_version = f.u32("protocol_version");
    h.capabilities = f.text_list_or_empty("capabilities");
    h.token = f.opt_text("token");
    return finish<ExecutorMessage>(f, std::move(h));
  }
  // The argument is read before `finish` runs, so a bad "free_slots" is already recorded when the
  // error is checked.
  if (type == "heartbeat") return finish<ExecutorMessage>(f, Heartbeat{f.u32("free_slots")});
  if (type == "progress") {
    Progress p;
    p.job_id = f.text("job_id");
    p.progress = f.i32("progress");
    p.lease = f.opt_text("lease");
    return finish<ExecutorMessage>(f, std::move(p));
  }
  if (type == "task_log") {
    TaskLog t;
    t.job_id = f.text("job_id");
    t.task_name = f.text("task_name");
    t.level = f.text("level");
    // When this is set, `message` is still empty and the message is complete only after
    // `take_long_text`.
    t.message_len = read_long_text(f, "message", "message_len", t.message);
    t.extra_len = f.opt_u64("extra_len");
    t.lease = f.opt_text("lease");
    return finish<ExecutorMessage>(f, std::move(t));
  }
  if (type == "success") {
    Success s;
    s.job_id = f.text("job_id");
    s.result_len = f.opt_u64("result_len");
    s.task_name = f.text("task_name");
    s.wall_time_ns = f.i64("wall_time_ns");
    s.lease = f.opt_text("lease");
    return finish<ExecutorMessage>(f, std::move(s));
  }
  if (type == "failure") {
    Failure x;
    x.job_id = f.text("job_id");
    x.error_len = read_long_text(f, "error", "error_len", x.error);
    x.retry_count = f.i32("retry_count");
    x.max_retries = f.i32("max_retries");
    x.task_name = f.text("task_name");
    x.wall_time_ns = f.i64("wall_time_ns");
    x.should_retry = f.boolean("should_retry");
    x.timed_out = f.boolean("timed_out");
    x.lease = f.opt_text("lease");
    return finish<ExecutorMessage>(f, std::move(x));
  }
  if (type == "cancelled") {
    Cancelled c;
    c.job_id = f.text("job_id");
    c.task_name = f.text("task_name");
    c.wall_time_ns = f.i64("wall_time_ns");
    c.lease = f.opt_text("lease");
    return finish<ExecutorMessage>(f, std::move(c));
  }
  if (type == "step_commit") {
    StepCommit c;
    c.job_id = f.text("job_id");
    c.seq = f.i32("seq");
    c.step_key = f.text("step_key");
    c.kind = read_step_kind(f, "kind");
    c.wake_at = f.opt_i64("wake_at");
    c.payload_len = f.u64("payload_len");
    c.lease = f.opt_text("lease");
    return finish<ExecutorMessage>(f, std::move(c));
  }
  if (type == "slept") {
    Slept s;
    s.job_id = f.text("job_id");
    s.task_name = f.text("task_name");
    s.wake_at = f.i64("wake_at");
    s.wall_time_ns = f.i64("wall_time_ns");
    s.lease = f.opt_text("lease");
    return finish<ExecutorMessage>(f, std::move(s));
  }
  return ProtocolError::malformed(fmt::format("unknown variant `{}` for `type`", type));
}

// Works as the executor decoder does: the type is checked first, then the fields are read and
// `finish` decides.
Framed<SchedulerMessage> decode_scheduler_header(std::string_view line) {
  auto doc = parse_header(line);
  if (!doc.ok()) return doc.error();
  HeaderFields f(doc.value());
  const std::string type = read_type(f);
  if (f.error()) return ProtocolError::malformed(*f.error());
  if (type == "hello_ack") {
    HelloAck a;
    a.scheduler_id = f.text("scheduler_id");
    a.protocol_version = f.u32("protocol_version");
    a.capabilities = f.text_list_or_empty("capabilities");
    return finish<SchedulerMessage>(f, std::move(a));
  }
  if (type == "job") {
    JobFrame j;
    j.id = f.text("id");
    j.task_name = f.text("task_name");
    j.payload_len = f.u64("payload_len");
    j.retry_count = f.i32("retry_count");
    j.max_retries = f.i32("max_retries");
    j.queue = f.text("queue");
    j.timeout_ms = f.i64("timeout_ms");
    j.ns = f.opt_text("namespace");
    j.disabled_middleware = f.text_list_or_empty("disabled_middleware");
    j.metadata_len = f.opt_u64("metadata_len");
    // Not done with `read_long_text`, which demands the text when there is no length; a job may
    // have no metadata at all.
    if (!j.metadata_len) j.metadata = f.opt_text("metadata");
    else if (f.raw("metadata")) f.fail("both `metadata` and `metadata_len` given");
    j.lease = f.opt_text("lease");
    return finish<SchedulerMessage>(f, std::move(j));
  }
  if (type == "job_steps") {
    JobSteps s;
    s.job_id = f.text("job_id");
    s.payload_len = f.u64("payload_len");
    return finish<SchedulerMessage>(f, std::move(s));
  }
  if (type == "step_ack") {
    StepAck a;
    a.job_id = f.text("job_id");
    a.seq = f.i32("seq");
    a.ok = f.boolean("ok");
    // A missing "already" reads as false, while "ok" has no such default.
    a.already = f.boolean_or("already", false);
    a.wake_at = f.opt_i64("wake_at");
    a.error = f.opt_text("error");
    a.failure = read_step_failure(f, "failure");
    return finish<SchedulerMessage>(f, std::move(a));
  }
  if (type == "cancel") return finish<SchedulerMessage>(f, Cancel{f.text("job_id")});
  // Has no fields to read, and the type was checked above, so there is no error left for `finish`
  // to look at.
  if (type == "shutdown") return SchedulerMessage(Shutdown{});
  return ProtocolError::malformed(fmt::format("unknown variant `{}` for `type`", type));
}

// Reads any header without knowing its kind, so an unknown type is not refused here. Lengths of
// moved texts are not included: a job with a "payload_len" of 100 and a "metadata_len" of 70000
// gives 100, where `declared_length` gives 70100.
Framed<FramePreamble> decode_preamble(std::string_view line) {
  auto doc = parse_header(line);
  if (!doc.ok()) return doc.error();
  HeaderFields f(doc.value());
  FramePreamble p;
  p.type = f.text("type");
  int lengths = 0;
  for (const char* key : {"payload_len", "result_len", "extra_len"}) {
    if (!f.has(key)) continue;
    // The three keys belong to different kinds, so a second one makes the length ambiguous and the
    // header is refused.
    if (++lengths > 1) {
      f.fail("duplicate field `payload_len`");
      break;
    }
    p.trailing_length = f.opt_u64(key).value_or(0);
  }
  if (f.error()) return ProtocolError::malformed(*f.error());
  return p;
}

}  // namespace korvel::relay
