// Relay frames over an in-memory stream: limits, header rules, hostile input, both message
// families, step snapshots and refusal classes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/relay/frame.h"
#include "core/relay/jobs.h"
#include "core/relay/limits.h"
#include "core/relay/snapshot.h"

namespace korvel::relay {
namespace {

// Serves a fixed byte string in reads of at most `chunk` bytes; counts what was consumed.
class MemorySource final : public ByteSource {
 public:
  // The reader takes ownership of the source, so the position is reported through a pointer to a
  // caller's variable. It may be null, and otherwise must outlive the reader.
  MemorySource(std::string data, size_t chunk, size_t* consumed) : data_(std::move(data)), chunk_(chunk), consumed_(consumed) {}
  long read_some(char* buf, size_t n, std::string&) override {
    // Once the data is used up this becomes 0, and the reader takes a return of 0 as the end of
    // the stream. A chunk of 0 would look the same, so it must be at least 1.
    const size_t take = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    if (consumed_) *consumed_ = pos_;
    return static_cast<long>(take);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  size_t* consumed_;
};

class StringSink final : public ByteSink {
 public:
  // Writes go to a string owned by the caller, because the sink itself disappears into the writer.
  // That lets a test check that a refused frame left no bytes behind.
  explicit StringSink(std::string* out) : out_(out) {}
  bool write_all(const char* buf, size_t n, std::string&) override {
    out_->append(buf, n);
    return true;
  }

 private:
  std::string* out_;
};

BufferedReader reader_of(std::string data, size_t* consumed = nullptr, size_t chunk = 4096) {
  return BufferedReader(std::make_unique<MemorySource>(std::move(data), chunk, consumed));
}

std::string error_text(const ProtocolError& e) { return e.to_string(); }

// Drops the frame type from the result, so that reads of executor and scheduler messages can be
// compared through one type.
template <class T>
std::optional<ProtocolError> error_of(const Framed<T>& read) {
  return read.ok() ? std::nullopt : std::optional<ProtocolError>(read.error());
}

template <class Msg>
std::string written(const Msg& m, std::string_view trailing = {}) {
  std::string out;
  BufferedWriter w(std::make_unique<StringSink>(&out));
  FrameStatus st;
  // The two message families have separate writers, and `if constexpr` compiles just the one that
  // fits Msg. A type other than ExecutorMessage goes to the scheduler writer, so executor frames
  // must be passed as the variant itself.
  if constexpr (std::is_same_v<Msg, ExecutorMessage>) st = write_executor_message(w, m, trailing);
  else st = write_scheduler_message(w, m, trailing);
  EXPECT_FALSE(st.has_value()) << (st ? st->to_string() : "");
  return out;
}

// A header of exactly `total` bytes (its "\n" included), padded through an ignored key.
std::string heartbeat_line_of(size_t total) {
  const std::string head = R"({"type":"heartbeat","free_slots":1,"pad":")";
  const std::string tail = "\"}\n";
  // `total` must be at least the length of head and tail together. A smaller value would wrap
  // around in unsigned arithmetic and ask for an enormous padding string.
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(RelayFrames, HeaderLimitIsCountedWithItsNewline) {
  // Reads of at most 1000 bytes mean the header has to be put together from at least 66 pieces, so
  // the limit is tested on the running total and not on one read.
  auto ok = reader_of(heartbeat_line_of(65536), nullptr, 1000);
  auto frame = read_frame(ok);
  ASSERT_TRUE(frame.ok()) << error_text(frame.error());
  EXPECT_EQ(std::get<Heartbeat>(frame.value().message).free_slots, 1u);

  auto over = reader_of(heartbeat_line_of(65537));
  auto failed = read_frame(over);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(error_text(failed.error()), "frame header exceeds 65536 bytes");
}

TEST(RelayFrames, StreamEndsAtAndInsideFrames) {
  auto empty = reader_of("");
  // An end of stream between frames is an orderly close with its own text. An end inside a header
  // or a payload is an I/O error, so callers can tell a peer that left from a broken connection.
  // The last frame here declares 4 bytes and delivers 2.
  EXPECT_EQ(error_text(read_frame(empty).error()), "peer closed the connection");
  auto partial = reader_of(R"({"type":"heart)");
  EXPECT_EQ(error_text(read_frame(partial).error()), "protocol I/O error: peer closed mid-header");
  auto short_payload = reader_of("{\"type\":\"step_commit\",\"job_id\":\"j\",\"seq\":0,\"step_key\":\"a#0\","
                                 "\"kind\":\"run\",\"payload_len\":4}\nab");
  EXPECT_EQ(read_frame(short_payload).error().kind, ProtocolErrorKind::Io);
}

TEST(RelayFrames, PayloadLimitRefusesBeforeReadingPayload) {
  const std::string header = "{\"type\":\"step_commit\",\"job_id\":\"j\",\"seq\":0,\"step_key\":\"a#0\",\"kind\":\"run\","
                             "\"payload_len\":67108865}\n";
  size_t consumed = 0;
  // With single-byte reads the reader cannot fetch ahead, so `consumed` shows exactly how far it
  // went. It stops right after the header, which means an oversized length is refused before any
  // payload is read.
  auto r = reader_of(header + "trailing bytes", &consumed, 1);
  auto frame = read_frame(r);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(error_text(frame.error()), "frame payload of 67108865 bytes exceeds the 67108864 byte limit");
  EXPECT_EQ(consumed, header.size());

  std::string max_header = header;
  // Both numbers have eight digits, so the replacement changes only the value. 67108864 is 64 *
  // 1024 * 1024, and a payload of exactly that size is accepted.
  max_header.replace(max_header.find("67108865"), 8, "67108864");
  auto at_limit = reader_of(max_header + std::string(kMaxPayloadBytes, 'p'));
  auto big = read_frame(at_limit);
  ASSERT_TRUE(big.ok()) << error_text(big.error());
  EXPECT_EQ(big.value().trailing.size(), kMaxPayloadBytes);
}

// Hostile and malformed headers: each is MalformedHeader, and reading stops at the header.
TEST(RelayFrames, MalformedHeadersAreRefused) {
  // The array sits inside the header object, which adds one level: 129 brackets make a depth of
  // 130 and are refused, while the 127 used below reach 128 and are accepted.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // The rows cover text after the object, missing and repeated keys, wrong types and invalid
  // UTF-8. 4294967296 is one past the largest unsigned 32-bit value, and 2147483648 is one past
  // the largest signed one. Kind names are case-sensitive, so "Run" fails. A null list of
  // capabilities is not the same as an absent one. An unknown type such as "pause" is an error in
  // this direction, whereas the scheduler message reader skips it.
  const char* cases[] = {
      "not json",
      R"({"type":"heartbeat","free_slots":1} {"x":1})",
      R"({"type":"heartbeat"})",
      R"({"type":"heartbeat","free_slots":1,"free_slots":2})",
      R"({"type":"heartbeat","free_slots":-1})",
      R"({"type":"heartbeat","free_slots":4294967296})",
      R"({"type":"heartbeat","free_slots":1.5})",
      R"({"type":"heartbeat","free_slots":"1"})",
      R"({"type":"pause"})",
      R"({"type":7})",
      R"(["heartbeat",1])",
      R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,"capabilities":null})",
      R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"a#0","kind":"Run","payload_len":0})",
      R"({"type":"progress","job_id":"j","progress":2147483648})",
      R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":1,"lease":5})",
      "{\"type\":\"heartbeat\",\"free_slots\":1,\"s\":\"\xff\"}",
  };
  for (const char* header : cases) {
    auto r = reader_of(std::string(header) + "\n");
    auto frame = read_frame(r);
    ASSERT_FALSE(frame.ok()) << header;
    EXPECT_EQ(frame.error().kind, ProtocolErrorKind::MalformedHeader) << header << ": " << error_text(frame.error());
    EXPECT_EQ(error_text(frame.error()).rfind("malformed frame header: ", 0), 0u);
  }
  auto nested = reader_of("{\"type\":\"heartbeat\",\"free_slots\":1,\"x\":" + deep + "}\n");
  EXPECT_EQ(read_frame(nested).error().kind, ProtocolErrorKind::MalformedHeader);
  const std::string shallow = std::string(127, '[') + std::string(127, ']');
  // This header ends in "\r\n", so a carriage return before the newline is tolerated.
  auto ok = reader_of("{\"type\":\"heartbeat\",\"free_slots\":1,\"x\":" + shallow + "}\r\n");
  EXPECT_TRUE(read_frame(ok).ok());
}

TEST(RelayFrames, KeysInAnyOrderAndUnknownKeysSkipped) {
  // The type comes last, so the fields cannot be bound to a message until the whole header has
  // been seen. The unknown key holds nested values that must be skipped as a unit. No lease is
  // given, which leaves that field empty.
  auto r = reader_of(R"({"wall_time_ns":5,"note":[1,{"a":2}],"task_name":"t","job_id":"j","type":"cancelled"})"
                     "\n");
  auto frame = read_frame(r);
  ASSERT_TRUE(frame.ok()) << error_text(frame.error());
  const auto& c = std::get<Cancelled>(frame.value().message);
  EXPECT_EQ(c.job_id, "j");
  EXPECT_EQ(c.wall_time_ns, 5);
  EXPECT_FALSE(c.lease);
}

TEST(RelayFrames, ExecutorMessagesWriteTheirExactForms) {
  struct Case {
    ExecutorMessage message;
    std::string trailing;
    std::string expected;
  };
  // Key order and the treatment of empty fields are part of the format. result_len and extra_len
  // are written as null when empty, while lease, wake_at and token are left out. A result_len of 0
  // means an empty result and must stay distinct from null. The quote and newline in the step key
  // are escaped, because a raw newline would end the header early.
  const Case cases[] = {
      {Hello{"w1", "python", "2.1.0", {"t"}, 1, 1, {"steps", "lease"}, std::string("s3cret")}, "",
       R"({"type":"hello","executor_id":"w1","sdk":"python","version":"2.1.0","tasks":["t"],"slots":1,"protocol_version":1,"capabilities":["steps","lease"],"token":"s3cret"})"},
      {Success{"j", std::nullopt, "t", 7, std::nullopt}, "",
       R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":7})"},
      {Success{"j", 0, "t", 7, std::string("L")}, "",
       R"({"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":7,"lease":"L"})"},
      {StepCommit{"j", 2, "nap#0", StepKind::Sleep, 99, 0, std::nullopt}, "",
       R"({"type":"step_commit","job_id":"j","seq":2,"step_key":"nap#0","kind":"sleep","wake_at":99,"payload_len":0})"},
      {StepCommit{"j", 0, "a\"\n#0", StepKind::Run, std::nullopt, 3, std::nullopt}, "abc",
       R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"a\"\n#0","kind":"run","payload_len":3})"},
      {TaskLog{"j", "t", "INFO", "m", std::nullopt, std::nullopt}, "",
       R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"m","extra_len":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.message, c.trailing), c.expected + "\n" + c.trailing);
    auto r = reader_of(c.expected + "\n" + c.trailing);
    auto back = read_frame(r);
    ASSERT_TRUE(back.ok()) << error_text(back.error());
    // Encoding the decoded message again and comparing the text checks every field that is
    // written, for each message type in the table.
    EXPECT_EQ(encode_header(back.value().message), c.expected);
    EXPECT_EQ(as_chars(back.value().trailing), c.trailing);
  }
}

TEST(RelayFrames, WriterRefusesMismatchedTrailingBytes) {
  std::string out;
  BufferedWriter w(std::make_unique<StringSink>(&out));
  // The length in the header must match the bytes supplied, since otherwise the reader would take
  // its next header from the wrong place. Shutdown declares no payload, so a single byte is
  // refused there. Both checks come before any output, so the stream stays usable.
  FrameStatus st = write_executor_message(w, Success{"j", 5, "t", 1, std::nullopt}, "abcd");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->to_string(), "frame declared 5 payload bytes but 4 were supplied");
  EXPECT_TRUE(write_scheduler_message(w, Shutdown{}, "x").has_value());
  EXPECT_EQ(out, "");
}

TEST(RelayFrames, SchedulerMessagesWriteAndReadBack) {
  Job job;
  job.id = "j1";
  job.task_name = "send_email";
  job.payload = {'p', 'q'};
  job.retry_count = 1;
  job.max_retries = 3;
  job.queue = "default";
  job.timeout_ms = 1000;
  const std::string frame = written(SchedulerMessage(build_job_message(job, {}, std::nullopt)), "pq");
  // Empty namespace and metadata are written as null in a job frame, while the empty fields of the
  // step acknowledgement below are omitted. The payload length 2 comes from the job itself, and
  // the bytes follow the newline.
  EXPECT_EQ(frame,
            R"({"type":"job","id":"j1","task_name":"send_email","payload_len":2,"retry_count":1,"max_retries":3,"queue":"default","timeout_ms":1000,"namespace":null,"disabled_middleware":[],"metadata":null})"
            "\npq");
  EXPECT_EQ(written(SchedulerMessage(StepAck{"j", 0, true, false, std::nullopt, std::nullopt, std::nullopt})),
            R"({"type":"step_ack","job_id":"j","seq":0,"ok":true,"already":false})"
            "\n");
  EXPECT_EQ(written(SchedulerMessage(HelloAck{"prefork", 1, {"lease"}})),
            R"({"type":"hello_ack","scheduler_id":"prefork","protocol_version":1,"capabilities":["lease"]})"
            "\n");

  auto r = reader_of(frame);
  auto back = read_scheduler_message(r);
  ASSERT_TRUE(back.ok());
  const auto& f = std::get<Frame<SchedulerMessage>>(back.value());
  // The header carries only the payload's length, so the trailing bytes must be handed over with
  // it. The frame has no status field, and the rebuilt job is set to Running.
  const Job rebuilt = job_from_frame(std::get<JobFrame>(f.message), f.trailing);
  EXPECT_EQ(rebuilt.payload, job.payload);
  EXPECT_EQ(rebuilt.status, JobStatus::Running);
  EXPECT_EQ(rebuilt.timeout_ms, 1000);
}

// A long text that would not fit the header travels after the kind's own trailing bytes and is
// put back in its field by the reader; one that fits stays in the header.
TEST(RelayFrames, LongTextsTravelAfterTheTrailingBytes) {
  Job job;
  job.id = "j1";
  job.task_name = "t";
  job.payload = {'p', 'q'};
  job.queue = "default";
  // Changes the captured `job` on each call, so it always holds the metadata of the latest one.
  // The text is n + 8 bytes long because of the JSON around the filler.
  auto job_with = [&](size_t n) {
    job.metadata = "{\"k\":\"" + std::string(n, 'm') + "\"}";
    return SchedulerMessage(build_job_message(job, {}, std::string("L")));
  };
  // The largest metadata whose header line, "\n" included, is exactly 65536 bytes.
  const size_t fits = 65535 - encode_header(job_with(0)).size();
  ASSERT_EQ(encode_header(job_with(fits)).size(), 65535u);
  const std::string inline_frame = written(job_with(fits), "pq");
  // The first newline at index 65535 ends the header at the full limit, and the metadata is still
  // inside it.
  EXPECT_EQ(inline_frame.find('\n'), 65535u);

  struct Case {
    std::string name;
    std::variant<ExecutorMessage, SchedulerMessage> message;
    std::string own;        // the kind's own trailing bytes
    std::string long_text;  // what must come back in the field
    std::string len_key;
  };
  const std::string big(1 << 20, 'e');
  // Contains newlines and a two-byte UTF-8 character. The declared length is that of the raw
  // bytes, not of their escaped JSON form or of the characters.
  const std::string traceback = "Traceback (most recent call last):\n" + std::string(100000, 'x') + "\u00e9";
  auto metadata_of = [](const SchedulerMessage& m) { return *std::get<JobFrame>(m).metadata; };
  std::vector<std::string> many_tasks;
  // The task list travels as a compact JSON array, built here by hand for comparison. Each name
  // has 28 bytes, so 3000 of them with quotes, commas and brackets come to 93001 bytes, well past
  // the header limit.
  std::string many_tasks_text = "[";
  for (int i = 0; i < 3000; ++i) {
    many_tasks.push_back(fmt::format("app.tasks.some_task_\u00e9_{:05d}", i));
    many_tasks_text += (i ? ",\"" : "\"") + many_tasks.back() + "\"";
  }
  many_tasks_text += "]";
  // The second row has one filler byte more than fits, so its inline header would be 65537 bytes
  // and the text has to move out. The task log has trailing bytes of its own, which must come
  // before the long message.
  const Case cases[] = {
      {"metadata of 1 MiB", job_with(1 << 20), "pq", metadata_of(job_with(1 << 20)), "metadata_len"},
      {"metadata one byte over", job_with(fits + 1), "pq", metadata_of(job_with(fits + 1)), "metadata_len"},
      {"failure", ExecutorMessage(Failure{"j", traceback, 0, 3, "t", 1, true, false, std::string("L")}), "",
       traceback, "error_len"},
      {"task log", ExecutorMessage(TaskLog{"j", "t", "info", big, 2, std::nullopt}), "ex", big, "message_len"},
      {"hello of many tasks", ExecutorMessage(Hello{"e", "python", "2.1.0", many_tasks, 1, 1, {"lease"}, std::nullopt}),
       "", many_tasks_text, "tasks_len"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The visit hands `written` the concrete message family, which is how it finds the matching
    // writer.
    const std::string frame = std::visit([&](const auto& m) { return written(m, c.own); }, c.message);
    const size_t eol = frame.find('\n');
    ASSERT_LT(eol, kMaxHeaderBytes);
    const std::string header = frame.substr(0, eol);
    EXPECT_NE(header.find("\"" + c.len_key + "\":" + std::to_string(c.long_text.size())), std::string::npos);
    // Own bytes first, then the long text, with nothing between them. The reader can separate the
    // two only by the lengths in the header.
    EXPECT_EQ(frame.substr(eol + 1), c.own + c.long_text);
    auto r = reader_of(frame);
    if (std::holds_alternative<SchedulerMessage>(c.message)) {
      auto back = read_scheduler_message(r);
      ASSERT_TRUE(back.ok()) << error_text(back.error());
      const auto& f = std::get<Frame<SchedulerMessage>>(back.value());
      EXPECT_EQ(as_chars(f.trailing), c.own);
      const auto& j = std::get<JobFrame>(f.message);
      EXPECT_EQ(j.metadata, c.long_text);
      // The length is cleared once the text is back in its field, so the message looks as if it
      // had never been split. Leaving both set would be the very combination that the reader
      // refuses.
      EXPECT_FALSE(j.metadata_len);
      EXPECT_EQ(j.lease, "L");
      EXPECT_EQ(job_from_frame(j, f.trailing).metadata, c.long_text);
    } else {
      auto back = read_frame(r);
      ASSERT_TRUE(back.ok()) << error_text(back.error());
      EXPECT_EQ(as_chars(back.value().trailing), c.own);
      // encode_header does not move long texts out, so equal results mean that the text returned
      // to its field intact and left no length key behind.
      EXPECT_EQ(encode_header(back.value().message), encode_header(std::get<ExecutorMessage>(c.message)));
    }
  }
}

// Frames a peer sends with a long text section that breaks the rules, and a header that does not
// fit even without its long text, which the writer refuses before writing anything.
TEST(RelayFrames, LongTextSectionsThatBreakTheRulesAreRefused) {
  // These prefixes end in a comma and are not complete JSON. Each row adds the last keys, the
  // closing brace and the bytes after the header.
  const std::string job = R"({"type":"job","id":"j","task_name":"t","payload_len":1,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0,)";
  const std::string failure = R"({"type":"failure","job_id":"j","retry_count":0,"max_retries":0,"task_name":"t","wall_time_ns":1,"should_retry":true,"timed_out":false,)";
  const std::string hello = R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","slots":1,"protocol_version":1,)";
  struct Case {
    std::string frame;
    ProtocolErrorKind kind;
  };
  // A text may come inline or by length, not both, and a required one not neither. The size limit
  // applies to the sum: 67108864 is allowed alone, but with the payload byte it is one too many.
  // 18446744073709551615 plus 1 would wrap to 0 in 64 bits, so the sum must not be computed
  // naively. Moved texts must be valid UTF-8, and a task list must be a complete array of strings.
  // Fewer bytes than declared is an I/O error.
  const Case cases[] = {
      {job + R"("metadata":"{}","metadata_len":2})" "\np{}", ProtocolErrorKind::MalformedHeader},
      {job + R"("metadata_len":2})" "\np\xff\xfe", ProtocolErrorKind::MalformedHeader},
      {job + R"("metadata_len":-1})" "\np", ProtocolErrorKind::MalformedHeader},
      {job + R"("metadata_len":67108864})" "\np", ProtocolErrorKind::PayloadTooLarge},
      {job + R"("metadata_len":18446744073709551615})" "\np", ProtocolErrorKind::PayloadTooLarge},
      {job + R"("metadata_len":5})" "\npab", ProtocolErrorKind::Io},
      {failure + R"("error":"e","error_len":1})" "\ne", ProtocolErrorKind::MalformedHeader},
      {failure + R"("lease":"L"})" "\n", ProtocolErrorKind::MalformedHeader},
      {hello + R"("tasks":[],"tasks_len":2})" "\n[]", ProtocolErrorKind::MalformedHeader},
      {hello + R"("tasks_len":7})" "\n{\"a\":1}", ProtocolErrorKind::MalformedHeader},
      {hello + R"("tasks_len":5})" "\n[\"a\",", ProtocolErrorKind::MalformedHeader},
      {hello + R"("tasks_len":7})" "\n[\"a\",1]", ProtocolErrorKind::MalformedHeader},
      {R"({"type":"task_log","job_id":"j","task_name":"t","level":"info","extra_len":1,"message_len":18446744073709551615})" "\nx",
       ProtocolErrorKind::PayloadTooLarge},
  };
  for (const Case& c : cases) {
    size_t consumed = 0;
    auto r = reader_of(c.frame, &consumed, 1);
    const bool scheduler = c.frame.starts_with(R"({"type":"job")");
    const std::optional<ProtocolError> error = scheduler ? error_of(read_scheduler_message(r)) : error_of(read_frame(r));
    ASSERT_TRUE(error) << c.frame;
    EXPECT_EQ(error->kind, c.kind) << c.frame << ": " << error_text(*error);
    if (c.kind == ProtocolErrorKind::PayloadTooLarge) {
      // Single-byte reads make this count exact, ending with the newline of the header.
      EXPECT_EQ(consumed, c.frame.find('\n') + 1) << c.frame;  // refused before reading on
    }
  }

  Job long_named;
  long_named.id = "j";
  // The task name has no long-text form, so moving the metadata out does not bring the header
  // under the limit. The writer has to find this out before it sends anything.
  long_named.task_name = std::string(kMaxHeaderBytes, 't');
  long_named.metadata = std::string(kMaxHeaderBytes, 'm');
  std::string out;
  BufferedWriter w(std::make_unique<StringSink>(&out));
  FrameStatus st = write_scheduler_message(w, build_job_message(long_named, {}, std::nullopt), {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->to_string(), "frame header exceeds 65536 bytes");
  EXPECT_EQ(out, "");
}

TEST(RelayFrames, SchedulerHeaderReadingRules) {
  struct Case {
    const char* header;
    bool ok;
  };
  // An absent list of capabilities is fine, but null is not, and the same null is refused for
  // disabled_middleware. A null namespace or failure is accepted, while timeout_ms is required. A
  // failure class may also be written as an object with one key and a null value, and its name
  // must be in lower case. Keys that a kind does not know are ignored.
  const Case cases[] = {
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1})", true},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1,"capabilities":null})", false},
      {R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0,"namespace":null})", true},
      {R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q"})", false},
      {R"({"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0,"disabled_middleware":null})", false},
      {R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"failure":null})", true},
      {R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"failure":{"superseded":null}})", true},
      {R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"failure":"Permanent"})", false},
      {R"({"type":"step_ack","job_id":"j","seq":1,"ok":true,"already":null})", false},
      {R"({"type":"shutdown","reason":"bye","n":[1]})", true},
  };
  for (const Case& c : cases) {
    auto decoded = decode_scheduler_header(c.header);
    EXPECT_EQ(decoded.ok(), c.ok) << c.header << (decoded.ok() ? "" : ": " + error_text(decoded.error()));
  }
  // Refers to the row with the object form of the failure by position, so adding a row before it
  // means changing this index.
  auto superseded = decode_scheduler_header(cases[6].header);
  EXPECT_EQ(std::get<StepAck>(superseded.value()).failure, StepFailure::Superseded);
}

TEST(RelayFrames, UnknownSchedulerKindsAreSkippedWithTheirBytes) {
  // The unknown frame declares 3 bytes, and the reader has to skip "xyz" to find the next header.
  // A known kind with missing fields is not skipped: the incomplete job at the end is malformed.
  auto r = reader_of("{\"type\":\"pause\",\"payload_len\":3}\nxyz{\"type\":\"cancel\",\"job_id\":\"j\"}\n"
                     "{\"type\":\"job\",\"id\":\"j\"}\n");
  auto first = read_scheduler_message(r);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::get<UnknownFrame>(first.value()).type, "pause");
  auto second = read_scheduler_message(r);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::get<Cancel>(std::get<Frame<SchedulerMessage>>(second.value()).message).job_id, "j");
  auto third = read_scheduler_message(r);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind, ProtocolErrorKind::MalformedHeader);

  // An unknown kind may declare at most one length, so this frame is refused even though the sum
  // of its lengths is small.
  auto two_lengths = reader_of("{\"type\":\"pause\",\"payload_len\":1,\"extra_len\":1}\nx");
  EXPECT_FALSE(read_scheduler_message(two_lengths).ok());
  auto handshake = reader_of("{\"type\":\"pause\"}\n");
  // During the handshake an unknown kind is an error, because the caller is waiting for one
  // particular reply and cannot go on without it.
  EXPECT_EQ(read_handshake_reply(handshake).error().kind, ProtocolErrorKind::MalformedHeader);
}

TEST(RelayFrames, ErrorTextsOfEveryKind) {
  // The first argument is our own version and the second the peer's. Both are plain numbers, so
  // only the text shows a mix-up.
  EXPECT_EQ(ProtocolError::version_mismatch(1, 2).to_string(), "protocol version mismatch: we speak 1, peer speaks 2");
  EXPECT_EQ(ProtocolError::unexpected_frame("hello_ack").to_string(), "expected a hello_ack frame");
  EXPECT_EQ(ProtocolError::io("x").to_string(), "protocol I/O error: x");
}

// Uses job id "J" throughout, because a snapshot does not store the id and the decoder takes it
// from its argument. The creation times differ by step, so steps that were swapped would not
// compare equal.
RecordedStep step(int32_t seq, std::string key, StepKind kind, std::optional<Bytes> result,
                  std::optional<int64_t> wake_at = std::nullopt) {
  RecordedStep s;
  s.job_id = "J";
  s.seq = seq;
  s.step_key = std::move(key);
  s.kind = kind;
  s.result = std::move(result);
  s.wake_at = wake_at;
  s.created_at = 1000 + seq;
  return s;
}

TEST(StepSnapshot, RoundTripKeepsEmptyAndAbsentResultsApart) {
  const std::vector<RecordedStep> steps = {step(0, "a#0", StepKind::Run, Bytes{'x', 'y'}),
                                           step(1, "b#0", StepKind::Run, Bytes{}),
                                           step(2, "nap#0", StepKind::Sleep, std::nullopt, 77)};
  const Bytes encoded = encode_step_snapshot(steps);
  // The results are joined after the metadata line without separators, and each step takes its
  // share by result_len. The first step takes "xy", the second takes 0 bytes, and the sleep has
  // null and takes none. The length is therefore all that tells an empty result from an absent
  // one.
  EXPECT_EQ(std::string(encoded.begin(), encoded.end()),
            R"([{"seq":0,"step_key":"a#0","kind":"run","result_len":2,"wake_at":null,"created_at":1000},)"
            R"({"seq":1,"step_key":"b#0","kind":"run","result_len":0,"wake_at":null,"created_at":1001},)"
            R"({"seq":2,"step_key":"nap#0","kind":"sleep","result_len":null,"wake_at":77,"created_at":1002}])"
            "\nxy");
  auto decoded = decode_frame("J", encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), steps);

  // No steps still need the metadata line with its newline. An input without any bytes is an
  // error, as the damaged snapshots show.
  auto none = decode_frame("J", Bytes{'[', ']', '\n'});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

TEST(StepSnapshot, DamagedSnapshotsFailWithTheirTexts) {
  const std::string entry = R"([{"seq":0,"step_key":"k","kind":"run","result_len":5,"wake_at":null,"created_at":1}])";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The one step claims 5 bytes. Three are too few, and with seven, 2 are left over. The last row
  // leaves 1048576 - 5 = 1048571 bytes. Leftovers are refused, since they mean that the lengths
  // and the data do not belong together.
  const Case cases[] = {
      {"", "the step snapshot for job J has no metadata line"},
      {entry + "\nabc", "the step snapshot for job J is truncated at step k (3 of 5 bytes)"},
      {entry + "\nabcdefg", "the step snapshot for job J carries 2 byte(s) no step claims"},
      {entry + "\n" + std::string(1u << 20, 'z'), "the step snapshot for job J carries 1048571 byte(s) no step claims"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_frame("J", Bytes(c.bytes.begin(), c.bytes.end()));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().to_string(), c.text);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::Other);
  }
  // Valid JSON, but an object where the list of steps should be. The parser's own text follows the
  // fixed part, so only the start is compared.
  auto unreadable = decode_frame("J", Bytes{'{', '}', '\n'});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().to_string().rfind("the step snapshot for job J has an unreadable metadata line: ", 0), 0u);
  const std::string bad_kind = R"([{"seq":0,"step_key":"k","kind":"Run","created_at":1}])" "\n";
  EXPECT_FALSE(decode_frame("J", Bytes(bad_kind.begin(), bad_kind.end())).ok());
}

TEST(StepFailureClass, RefusalsCarryTheClassOfTheirError) {
  SqlError unique{true, DbErrorKind::UniqueViolation, "23505", "dup"};
  SqlError serial{true, DbErrorKind::SerializationFailure, "40001", "serial"};
  struct Case {
    CoreError error;
    const char* failure;
  };
  // The class tells the executor what to do next. A lost claim means that this run no longer owns
  // the job. A unique violation would happen again on every try, but a serialization failure can
  // succeed on the next one, so storage errors are divided by their kind. Errors with no special
  // class, such as the last two, count as retryable.
  const Case cases[] = {
      {CoreError::claim_lost("J"), "superseded"},
      {CoreError::storage(unique), "permanent"},
      {CoreError::storage(serial), "retryable"},
      {CoreError::permanent("no"), "permanent"},
      {CoreError::step_limit_exceeded("s", "max_steps", 2, 1), "permanent"},
      {CoreError::other("later"), "retryable"},
      {CoreError::job_not_found("J"), "retryable"},
  };
  for (const Case& c : cases) {
    // The refusal keeps both the class and the full error text, so the executor can act on one and
    // report the other.
    const StepAck ack = refused_step_ack("J", 3, c.error);
    const std::string header = encode_header(SchedulerMessage(ack));
    EXPECT_NE(header.find(std::string("\"failure\":\"") + c.failure + "\""), std::string::npos) << header;
    EXPECT_FALSE(ack.ok);
    EXPECT_EQ(ack.error, c.error.to_string());
  }
  EXPECT_EQ(refused_step_ack("J", 0, CoreError::claim_lost("J")).error, "execution claim lost for job J");
}

}  // namespace
}  // namespace korvel::relay
