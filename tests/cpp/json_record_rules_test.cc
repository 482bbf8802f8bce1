// What each stored record requires, defaults and refuses on read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records/audit.h"
#include "core/records/circuit_breaker.h"
#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/records/metric.h"
#include "core/records/periodic.h"
#include "core/records/replay_history.h"
#include "core/records/retention.h"
#include "core/records/step.h"
#include "core/records/task_log.h"
#include "core/records/topic.h"

namespace korvel {
namespace {

// The record type must be named by the caller, since the argument is only text. Used where the
// position is part of the expectation.
template <class T>
std::string outcome(std::string_view doc) {
  auto r = T::read_json(doc);
  return r.ok() ? "ok" : r.error().to_string();
}

// The message of a failed read without its position.
template <class T>
std::string message(std::string_view doc) {
  auto r = T::read_json(doc);
  if (r.ok()) return "ok";
  // A null pointer means that the error is of another kind, and the full text is returned in its
  // place, so a test still has something to compare.
  const JsonError* e = r.error().json_error();
  return e ? e->message : r.error().to_string();
}

// A document made of `members` (already joined) as an object.
std::string object(std::string_view members) { return "{" + std::string(members) + "}"; }

// Members without their braces, so that a test can append more before `object` closes them. A
// required key appended this way is a duplicate.
constexpr std::string_view kJobRequired =
    R"("id":"a","queue":"q","task_name":"t","payload":[],"status":"Pending","priority":0,"created_at":1,)"
    R"("scheduled_at":2,"retry_count":0,"max_retries":3,"timeout_ms":5,"cancel_requested":false)";

TEST(DocJobTest, RequiredDefaultedAndOptionalKeys) {
  auto job = Job::read_json(object(kJobRequired));
  ASSERT_TRUE(job.ok());
  EXPECT_FALSE(job->has_deps);
  EXPECT_FALSE(job->notes || job->debounce_key || job->enqueued_by || job->ns || job->expires_at ||
               job->result_ttl_ms || job->started_at || job->progress);
  // Leaves out cancel_requested alone, the last of the twelve required keys.
  EXPECT_EQ(message<Job>(R"({"id":"a","queue":"q","task_name":"t","payload":[],"status":"Pending","priority":0,)"
                         R"("created_at":1,"scheduled_at":2,"retry_count":0,"max_retries":3,"timeout_ms":5})"),
            "missing field `cancel_requested`");
  // Eleven keys are missing, but only the first in declared order is named.
  EXPECT_EQ(message<Job>(R"({"task_name":"t"})"), "missing field `id`");
  EXPECT_EQ(message<Job>(object(std::string(kJobRequired) + R"(,"progress":null)")), "ok");
  EXPECT_EQ(message<Job>(object(std::string(kJobRequired) + R"(,"has_deps":true)")), "ok");
  // 2147483648 is one more than the largest i32, so progress is checked against 32 bits.
  EXPECT_EQ(message<Job>(object(std::string(kJobRequired) + R"(,"progress":2147483648)")),
            "invalid value: integer `2147483648`, expected i32");
  // Absent and null read alike, for every optional key.
  for (const char* key : {"started_at", "completed_at", "result", "error", "unique_key", "progress", "metadata",
                          "notes", "expires_at", "result_ttl_ms", "namespace", "debounce_key", "enqueued_by"}) {
    auto with_null = Job::read_json(object(std::string(kJobRequired) + ",\"" + key + "\":null"));
    // ASSERT is needed because the next line dereferences the result. That line compares whole
    // records, so a null that disturbed some other field would also show.
    ASSERT_TRUE(with_null.ok()) << key;
    EXPECT_TRUE(*with_null == *job) << key;
  }
}

// Document names match by exact case. For Python, Complete is written as "complete", while
// "completed" is also read as that state. An unknown name or code gives an empty optional, not a
// default state.
TEST(DocJobTest, StatusConversions) {
  EXPECT_EQ(job_status_from_document_name("Cancelled"), JobStatus::Cancelled);
  EXPECT_FALSE(job_status_from_document_name("cancelled").has_value());
  EXPECT_EQ(job_status_python_name(JobStatus::Complete), "complete");
  EXPECT_EQ(job_status_from_python_name("completed"), JobStatus::Complete);
  EXPECT_EQ(job_status_from_code(4), JobStatus::Dead);
  EXPECT_FALSE(job_status_from_code(6).has_value());
}

// The four result and error keys may be left out of the object form, where they read as absent.
TEST(DocReplayHistoryTest, OnlyTheFourIdentifyingKeysAreRequired) {
  auto e = ReplayHistoryEntry::read_json(R"({"id":"r","original_job_id":"o","replay_job_id":"n","replayed_at":1})");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->original_result || e->replay_result || e->original_error || e->replay_error);
  EXPECT_EQ(message<ReplayHistoryEntry>(R"({"id":"r","original_job_id":"o","replay_job_id":"n"})"),
            "missing field `replayed_at`");
  // The array form has no defaults: an optional position is still needed.
  EXPECT_EQ(outcome<ReplayHistoryEntry>(R"(["r","o","n",1,null,null,null])"),
            "json error: invalid length 7, expected struct ReplayHistoryEntry with 8 elements at line 1 column 30");
  // After the eighth value only the closing bracket may follow, so a ninth is reported at its
  // first character, column 36.
  EXPECT_EQ(outcome<ReplayHistoryEntry>(R"(["r","o","n",1,null,null,null,null,null])"),
            "json error: trailing characters at line 1 column 36");
}

// Holds the keys without a default. The test below checks what the others become when they are
// left out.
constexpr std::string_view kDeadRequired =
    R"("id":"d","original_job_id":"j","queue":"q","task_name":"t","payload":[1],"retry_count":3,"failed_at":9,)"
    R"("priority":0,"max_retries":3,"timeout_ms":5)";

TEST(DocDeadLetterTest, DefaultsAndArrayLengths) {
  auto d = DeadJobEntry::read_json(object(kDeadRequired));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->dlq_retry_count, 0);
  EXPECT_FALSE(d->shed);
  // Absent optionals stay empty, whereas dlq_retry_count and shed are plain values and fall back
  // to 0 and false.
  EXPECT_FALSE(d->error || d->origin_job_id || d->job_metadata || d->ns || d->enqueued_by);
  EXPECT_EQ(message<DeadJobEntry>("{}"), "missing field `id`");
  EXPECT_EQ(message<DeadJobEntry>(
                R"({"id":"d","original_job_id":"j","queue":"q","task_name":"t","payload":[1],"retry_count":3,)"
                R"("priority":0,"max_retries":3,"timeout_ms":5})"),
            "missing field `failed_at`");
  // Thirteen array values without the closing bracket, so that the cases below can end the array
  // there or go on.
  const std::string first13 = R"(["d","j","q","t",[1],"e",3,9,"m",null,0,3,5)";
  // Fifteen of twenty values are enough, because the last five positions have defaults in the
  // array form.
  auto short15 = DeadJobEntry::read_json(first13 + ",null,\"ns\"]");
  ASSERT_TRUE(short15.ok()) << short15.error().to_string();
  EXPECT_EQ(short15->ns, "ns");
  EXPECT_EQ(short15->dlq_retry_count, 0);
  EXPECT_FALSE(short15->shed);
  EXPECT_FALSE(short15->origin_job_id || short15->job_metadata || short15->enqueued_by);
  // Stopping after thirteen fails, because the position after them has no default.
  EXPECT_EQ(outcome<DeadJobEntry>(first13 + "]"),
            "json error: invalid length 13, expected struct DeadJobEntry with 20 elements at line 1 column 44");
}

TEST(DocJobErrorTest, AllFiveKeysAreRequired) {
  EXPECT_EQ(message<JobError>(R"({"id":"e","job_id":"j","attempt":1,"failed_at":5})"), "missing field `error`");
  // A null is not the same as a missing key: the case above names the missing field, and this one
  // is a type error on the value.
  EXPECT_EQ(message<JobError>(R"({"id":"e","job_id":"j","attempt":1,"error":null,"failed_at":5})"),
            "invalid type: null, expected a string");
  // The attempt number is an i32, and this value is the first above its range.
  EXPECT_EQ(message<JobError>(R"({"id":"e","job_id":"j","attempt":2147483648,"error":"x","failed_at":5})"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(outcome<JobError>(R"(["e","j",1,"x"])"),
            "json error: invalid length 4, expected struct JobError with 5 elements at line 1 column 15");
  // With five values the array form is complete, one more than in the failing case above.
  EXPECT_EQ(message<JobError>(R"(["e","j",1,"x",5])"), "ok");
}

TEST(DocAuditTest, DefaultedKindAndAccess) {
  // Leaves out principal_kind, access, target_kind and target, so that each test case can add the
  // ones it needs.
  const std::string base = R"("id":"a","namespace":"default","at_ms":1,"token_id":"","principal":"anonymous",)"
                           R"("operation":"job.cancel","outcome":"OK")";
  auto a = AuditRecord::read_json(object(base));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->principal_kind, "token");
  EXPECT_EQ(a->access, "write");
  EXPECT_FALSE(a->target_kind || a->target);
  // Nulls for the two target keys are accepted, and a principal_kind that is given replaces the
  // default. Its text is not limited to known kinds: "robot" is kept.
  auto nulls = AuditRecord::read_json(object(base + R"(,"target_kind":null,"target":null,"principal_kind":"robot")"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->principal_kind, "robot");
  // Absent optionals are written as explicit nulls and not left out.
  EXPECT_NE(nulls->write_json().find(R"("target_kind":null,"target":null)"), std::string::npos);
  EXPECT_EQ(message<AuditRecord>("{}"), "missing field `id`");
  EXPECT_EQ(message<AuditRecord>(
                R"({"id":"a","namespace":"default","at_ms":1,"principal_kind":"user","token_id":"","principal":"p",)"
                R"("operation":"o","target_kind":null,"target":null,"access":"read"})"),
            "missing field `outcome`");
  // A default covers a missing key only. With the key present, null is a type error and does not
  // turn into "write".
  EXPECT_EQ(message<AuditRecord>(R"({"id":"a","namespace":"n","at_ms":1,"token_id":"","principal":"p","operation":"o","outcome":"OK","access":null})"),
            "invalid type: null, expected a string");
  // Ten of eleven positions. The missing one is access, which has a default in the array form too.
  auto ten = AuditRecord::read_json(R"(["a","n",1,"user","u","u","op","job","j","OK"])");
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(ten->access, "write");
  // Position 3 takes its default and reading goes on to position 4, which has none.
  EXPECT_EQ(outcome<AuditRecord>(R"(["a","n",1])"),
            "json error: invalid length 4, expected struct AuditRecord with 11 elements at line 1 column 11");
}

TEST(DocMetricTest, NamespaceDefaultsToAbsent) {
  // A number is not converted to a boolean, and the next case shows the same for the text "true".
  EXPECT_EQ(message<MetricEntry>(R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1,"memory_bytes":2,"succeeded":1,"recorded_at":3})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(message<MetricEntry>(R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1,"memory_bytes":2,"succeeded":"true","recorded_at":3})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(message<MetricEntry>(R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1,"memory_bytes":2,"succeeded":true})"),
            "missing field `recorded_at`");
  EXPECT_EQ(message<MetricEntry>("{}"), "missing field `id`");
  // The eighth position, the namespace, may be left off the end of the array, and then reads as
  // absent.
  auto seven = MetricEntry::read_json(R"(["m","t","j",1,2,true,3])");
  ASSERT_TRUE(seven.ok());
  EXPECT_FALSE(seven->ns.has_value());
  // With six values recorded_at is missing as well, and it has no default in either form.
  EXPECT_EQ(outcome<MetricEntry>(R"(["m","t","j",1,2,true])"),
            "json error: invalid length 6, expected struct MetricEntry with 8 elements at line 1 column 22");
}

TEST(DocCircuitBreakerTest, HalfOpenKeysTakeTheirDefaults) {
  auto b = CircuitBreakerState::read_json(
      R"({"task_name":"t","state":9,"failure_count":1,"threshold":3,"window_ms":1000,"cooldown_ms":5000})");
  ASSERT_TRUE(b.ok());
  // The state is read as a bare number: 9 is kept and not checked against a list of states.
  EXPECT_EQ(b->state, 9);
  EXPECT_EQ(b->half_open_max_probes, 5);
  // Exact equality works here because the default is expected to be the very same double as the
  // literal, with no arithmetic in between.
  EXPECT_EQ(b->half_open_success_rate, 0.8);
  EXPECT_EQ(b->half_open_probe_count + b->half_open_success_count + b->half_open_failure_count, 0);
  EXPECT_FALSE(b->last_failure_at || b->opened_at || b->half_open_at);
  EXPECT_EQ(message<CircuitBreakerState>(
                R"({"task_name":"t","state":0,"failure_count":1,"threshold":3,"cooldown_ms":5000})"),
            "missing field `window_ms`");
  // The nine values end with the cooldown, and the five half-open settings and counters after it
  // take their defaults. The value at the fifth position is opened_at.
  auto nine = CircuitBreakerState::read_json(R"(["t",1,2,null,3,null,3,1000,5000])");
  ASSERT_TRUE(nine.ok());
  EXPECT_EQ(nine->opened_at, 3);
  EXPECT_EQ(nine->half_open_success_rate, 0.8);
  // One value fewer leaves out the cooldown, which is required.
  EXPECT_EQ(outcome<CircuitBreakerState>(R"(["t",1,2,null,3,null,3,1000])"),
            "json error: invalid length 8, expected struct CircuitBreakerState with 14 elements at line 1 column 28");
}

TEST(DocRetentionTest, EffectiveReportNeedsEveryKeyWindowsNone) {
  // The key windows itself is required, although the next case shows that an empty object is
  // enough for it.
  EXPECT_EQ(message<EffectiveRetention>(R"({"enabled":true,"defaulted":true,"namespace":"default","reported_at":1})"),
            "missing field `windows`");
  EXPECT_EQ(message<EffectiveRetention>(R"({"enabled":true,"defaulted":true,"namespace":"default","reported_at":1,"windows":{}})"),
            "ok");
  auto c = RetentionConfig::read_json(R"({"dead_letter_ttl_ms":null,"x":[1],"job_errors_ttl_ms":7})");
  ASSERT_TRUE(c.ok());
  // The initializer sets only the fifth window. The null and the undeclared `x` leave no trace in
  // the record.
  EXPECT_EQ(*c, (RetentionConfig{{}, {}, {}, {}, 7}));
  EXPECT_EQ(message<RetentionConfig>(R"({"job_errors_ttl_ms":1,"job_errors_ttl_ms":1})"),
            "duplicate field `job_errors_ttl_ms`");
}

// Any text is accepted as extra, even if it holds JSON, but a JSON object in its place is not. A
// missing extra and a null one give equal records.
TEST(DocTaskLogTest, ExtraIsTextAndMayBeMissing) {
  const std::string base = R"("id":"l","job_id":"j","task_name":"t","level":"INFO","message":"m","logged_at":-5)";
  auto l = LogEntry::read_json(object(base));
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE(l->extra || l->ns);
  // Times may be negative; the reader sets no lower bound.
  EXPECT_EQ(l->logged_at, -5);
  auto with_null = LogEntry::read_json(object(base + R"(,"extra":null,"unknown":{"deep":[{}]})"));
  ASSERT_TRUE(with_null.ok());
  EXPECT_TRUE(*with_null == *l);
  auto kept = LogEntry::read_json(object(base + R"(,"extra":"{\"a\": [1, 2]}")"));
  ASSERT_TRUE(kept.ok());
  // The text comes back character for character, with the blanks after the colon and the comma, so
  // it is not parsed and written again.
  EXPECT_EQ(kept->extra, "{\"a\": [1, 2]}");
  EXPECT_EQ(message<LogEntry>(object(base + R"(,"extra":{"a":1})")), "invalid type: map, expected a string");
  EXPECT_EQ(message<LogEntry>(R"({"id":"l","job_id":"j","task_name":"t","level":"INFO","message":"m"})"),
            "missing field `logged_at`");
  // The repeated key is refused before its value is looked at, so the number 3 causes no type
  // error.
  EXPECT_EQ(message<LogEntry>(object(base + R"(,"level":3)")), "duplicate field `level`");
  // Seven of eight values. The namespace may be absent in the object form, but the array form has
  // no default for it here, unlike for metrics.
  EXPECT_EQ(outcome<LogEntry>(R"(["l","j","t","INFO","m",null,1])"),
            "json error: invalid length 7, expected struct LogEntry with 8 elements at line 1 column 31");
}

TEST(DocTopicTest, ModeDefaultsOnlyInTheObjectForm) {
  auto t1 = TopicEntry::read_json(R"({"mode":"log","created_at":5})");
  auto t2 = TopicEntry::read_json(R"({"mode":"log","retention_ms":null,"created_at":5})");
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_TRUE(*t1 == *t2);
  // A topic has to state its mode, while a subscription without one becomes "fanout", as checked
  // below.
  EXPECT_EQ(message<TopicEntry>(R"({"created_at":5})"), "missing field `mode`");

  const std::string base = R"("topic":"tp","subscription_name":"s","task_name":"t","queue":"q","active":true,)"
                           R"("durable":true,"created_at":1)";
  auto s = SubEntry::read_json(object(base));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->mode, "fanout");
  EXPECT_FALSE(s->cursor.has_value());
  std::string out;
  s->write_json(out);
  // The closing brace in the searched text fixes mode and cursor as the last two keys, in that
  // order, and shows an absent cursor written as null.
  EXPECT_NE(out.find(R"("mode":"fanout","cursor":null})"), std::string::npos);
  EXPECT_EQ(message<SubEntry>(object(base + R"(,"mode":null)")), "invalid type: null, expected a string");
  EXPECT_EQ(message<SubEntry>(object(base + R"(,"priority":2147483648)")),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(message<SubEntry>(object(base + R"(,"priority":-1)")), "ok");
  // The duplicate is reported and not the wrong type of "yes", because the key is checked before
  // its value is read. The second created_at further down behaves the same way.
  EXPECT_EQ(message<SubEntry>(object(base + R"(,"active":"yes")")), "duplicate field `active`");
  EXPECT_EQ(message<SubEntry>(R"({"topic":"tp","subscription_name":"s","task_name":"t","queue":"q","active":true,"created_at":1})"),
            "missing field `durable`");
  // Both durable and created_at are missing, yet the wrong type of active is reported, since
  // missing keys are looked for only once the object ends.
  EXPECT_EQ(message<SubEntry>(R"({"topic":"tp","subscription_name":"s","task_name":"t","queue":"q","active":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(message<SubEntry>(object(base + R"(,"created_at":1.5)")), "duplicate field `created_at`");
  // Twelve values: "mode" takes its default, "cursor" has none.
  EXPECT_EQ(message<SubEntry>(R"(["tp","s","t","q",true,true,null,1,null,null,null])"),
            "invalid length 12, expected struct SubEntry with 13 elements");
}

// Texts match by exact case in both directions: "Log" and "Run" give an empty optional.
TEST(DocTopicTest, ModeAndKindTexts) {
  EXPECT_EQ(topic_mode_text(TopicMode::Fanout), "fanout");
  EXPECT_EQ(topic_mode_text(TopicMode::Log), "log");
  EXPECT_EQ(topic_mode_from_text("log"), TopicMode::Log);
  EXPECT_FALSE(topic_mode_from_text("Log").has_value());
  EXPECT_EQ(step_kind_text(StepKind::Run), "run");
  EXPECT_EQ(step_kind_text(StepKind::Sleep), "sleep");
  EXPECT_EQ(step_kind_from_text("sleep"), StepKind::Sleep);
  EXPECT_FALSE(step_kind_from_text("Run").has_value());
}

TEST(DocTopicTest, CursorOnlyMovesForwardOnLogSubscriptions) {
  // The last two members are the mode and the cursor, so this is a log subscription that starts at
  // 10-3.
  SubEntry s{"tp", "s", "t", "q", true, true, {}, 1, {}, {}, {}, "log", "10-3"};
  // The rows share one subscription and must stay in this order, since each starts from the cursor
  // the row before it left. The parts of a position compare as numbers, the first before the
  // second: 9-99 does not move a cursor at 10-4, although as text it would sort later. An equal
  // position does not move it either. 18446744073709551615 is the largest unsigned 64-bit value.
  // The malformed positions `x-1` and `5` return false and change nothing.
  const struct {
    const char* position;
    bool moves;
    const char* cursor_after;
  } steps[] = {
      {"7-0", false, "10-3"},  {"10-3", false, "10-3"}, {"10-4", true, "10-4"},
      {"9-99", false, "10-4"}, {"11-0", true, "11-0"},  {"18446744073709551615-0", true, "18446744073709551615-0"},
      {"x-1", false, "18446744073709551615-0"},          {"5", false, "18446744073709551615-0"},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(records::advance_sub_cursor(s, st.position), st.moves) << st.position;
    EXPECT_EQ(s.cursor, st.cursor_after) << st.position;
  }
  // Without a cursor there is nothing to compare with, so even a position as low as 0-1 is taken.
  SubEntry fresh = s;
  fresh.cursor.reset();
  EXPECT_TRUE(records::advance_sub_cursor(fresh, "0-1"));
  EXPECT_EQ(fresh.cursor, "0-1");
  // In fanout mode no position is taken, not even with an empty cursor, so the mode and not the
  // comparison decides.
  SubEntry fanout = s;
  fanout.mode = "fanout";
  fanout.cursor.reset();
  EXPECT_FALSE(records::advance_sub_cursor(fanout, "99-0"));
  EXPECT_FALSE(fanout.cursor.has_value());
}

TEST(DocStepTest, ResultIsRequiredButNullable) {
  // An explicit null satisfies the required key and reads as no result, whereas leaving the key
  // out is an error, as the next cases show.
  auto s = StepDoc::read_json(R"({"step_key":"a#0","kind":"run","result":null})");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->result || s->wake_at);
  EXPECT_EQ(message<StepDoc>(R"({"step_key":"a#0","kind":"run"})"), "missing field `result`");
  // The result is Base64 text and its padding is mandatory. `AQ==` stands for the single byte 1: A
  // is 0 and Q is 16, so the first eight bits are 00000001.
  EXPECT_EQ(message<StepDoc>(R"({"step_key":"a#0","kind":"run","result":"AQ"})"), "Invalid padding");
  auto padded = StepDoc::read_json(R"({"step_key":"a#0","kind":"run","result":"AQ=="})");
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->result, (Bytes{1}));
  EXPECT_EQ(message<StepDoc>(R"({"step_key":"a#0","kind":5,"result":null})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(message<StepDoc>(R"({"step_key":"a#0","kind":"sleep","result":null,"wake_at":1.5})"),
            "invalid type: floating point `1.5`, expected i64");
  // The smallest i64 has to be read with its sign: its digits without the minus are one above the
  // largest i64.
  auto sleep = StepDoc::read_json(R"({"step_key":"n#0","kind":"sleep","result":null,"wake_at":-9223372036854775808})");
  ASSERT_TRUE(sleep.ok());
  EXPECT_EQ(sleep->wake_at, INT64_MIN);
  // The object form may omit wake_at, but the array form needs all four positions.
  EXPECT_EQ(message<StepDoc>(R"(["a","run",null])"), "invalid length 3, expected struct StepDoc with 4 elements");
}

constexpr std::string_view kPeriodicRequired =
    R"("name":"p","task_name":"t","cron_expr":"* * * * *","queue":"q","enabled":true,"next_run":60000)";

TEST(DocPeriodicTest, ReadingRules) {
  auto p = PeriodicEntry::read_json(object(kPeriodicRequired));
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->args || p->kwargs || p->last_run || p->timezone || p->ns);
  // A null kwargs equals an absent one. The undeclared `extra` is skipped and not stored, so
  // writing the record again loses it.
  auto nulls = PeriodicEntry::read_json(object(std::string(kPeriodicRequired) + R"(,"kwargs":null,"extra":1)"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(*nulls == *p);
  EXPECT_EQ(nulls->write_json().find("extra"), std::string::npos);
  EXPECT_EQ(message<PeriodicEntry>(R"({"name":"p","task_name":"t","cron_expr":"c","queue":"q","next_run":1})"),
            "missing field `enabled`");
  // Each row adds one member after the required ones. Here args is an array of byte values and not
  // Base64 text, unlike a step's result, and last_run may be negative.
  const struct {
    std::string extra;
    std::string expected;
  } cases[] = {
      {R"("next_run":60000)", "duplicate field `next_run`"},
      {R"("last_run":-1)", "ok"},
      {R"("args":"AQI=")", "invalid type: string \"AQI=\", expected a sequence"},
      {R"("args":[])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message<PeriodicEntry>(object(std::string(kPeriodicRequired) + "," + c.extra)), c.expected) << c.extra;
  }
  auto empty_args = PeriodicEntry::read_json(object(std::string(kPeriodicRequired) + R"(,"args":[])"));
  ASSERT_TRUE(empty_args.ok());
  // An empty array is a present value of length zero and must not be confused with absent args, so
  // presence is checked before emptiness.
  ASSERT_TRUE(empty_args->args.has_value());
  EXPECT_TRUE(empty_args->args->empty());
  // A fraction, a number in quotes and a value one above the i64 range must all fail. Only the
  // failure is checked, not its text.
  for (const char* bad : {"1.5", "\"60000\"", "9223372036854775808"}) {
    EXPECT_NE(message<PeriodicEntry>(R"({"name":"p","task_name":"t","cron_expr":"c","queue":"q","enabled":true,"next_run":)" +
                                     std::string(bad) + "}"),
              "ok")
        << bad;
  }
  // Blanks after the closing brace are allowed; the next case shows that anything else there is
  // refused.
  EXPECT_EQ(message<PeriodicEntry>(object(kPeriodicRequired) + "\n"), "ok");
  EXPECT_EQ(message<PeriodicEntry>(object(kPeriodicRequired) + "\n;"), "trailing characters");
  // Ten of eleven values: the last position, the namespace, has a default in the array form. With
  // nine the timezone is missing too, and it has none there.
  auto ten = PeriodicEntry::read_json(R"(["p","t","c",null,null,"q",true,null,5,null])");
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(message<PeriodicEntry>(R"(["p","t","c",null,null,"q",true,null,5])"),
            "invalid length 9, expected struct PeriodicEntry with 11 elements");
}

// The same malformed document gives a different kind of error depending on the entry point: decode
// reports a Redis error and read_json a Json error, so callers can tell them apart by kind.
TEST(DocPeriodicTest, DecodeFailuresAreRedisErrors) {
  auto ok = PeriodicEntry::decode(object(kPeriodicRequired));
  ASSERT_TRUE(ok.ok());
  auto bad = PeriodicEntry::decode(R"({"name":"p"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Redis);
  // The reader's message and position survive inside the Redis text, but without the "json error:"
  // prefix. Column 12 is the closing brace.
  EXPECT_EQ(bad.error().redis_error()->text,
            "malformed periodic task document: missing field `task_name` at line 1 column 12");
  auto listing = PeriodicEntry::read_json(R"({"name":"p"})");
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().kind(), ErrorKind::Json);
}

}  // namespace
}  // namespace korvel
