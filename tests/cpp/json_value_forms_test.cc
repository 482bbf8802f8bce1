// Value forms of the stored documents: what each field type accepts and the texts of what it
// refuses, the enumeration forms, and the array form of a record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records/circuit_breaker.h"
#include "core/records/job.h"
#include "core/records/step.h"

namespace korvel {
namespace {

// Folds a read into one string, "ok" or the error text, so success and failure can be compared in
// the same way.
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

// A job document whose member `key` holds `value` (the key comes first, so positions are short).
std::string job_with(std::string_view key, std::string_view value) {
  // The value is pasted as it stands, so it may be broken JSON. It starts at column key length +
  // 5: column 7 for id, column 13 for priority. The brace added here follows even when the value
  // leaves a list open.
  return "{\"" + std::string(key) + "\":" + std::string(value) + "}";
}

struct Case {
  std::string key;
  std::string value;
  std::string expected;  // the message without "json error: "
};

// The documents lack nearly all members of a job, so a case works only because a bad value stops
// the reader before it reports missing ones. An acceptable value would give the missing field
// message instead.
void expect_job_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string doc = job_with(c.key, c.value);
    EXPECT_EQ(outcome(Job::read_json(doc)), "json error: " + c.expected) << doc;
  }
}

// Columns depend on the kind of value. A scalar is reported at its last character: null in id
// fills columns 7 to 10, so 10. A list or map is reported just before its opening bracket, which
// is column 6 for id.
TEST(JsonValueFormsTest, WrongTypesNameWhatWasFoundAndWhatWasExpected) {
  // A number counts as an integer by how it is written: 1.0 and 1e3 are floating point though
  // whole. So are -0, which no integer can hold, and 18446744073709551616, which is one past the
  // unsigned 64-bit range.
  expect_job_cases({
      {"id", "5", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"id", "-5", "invalid type: integer `-5`, expected a string at line 1 column 8"},
      {"id", "1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
      {"id", "true", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {"id", "null", "invalid type: null, expected a string at line 1 column 10"},
      {"id", "[\"a\"]", "invalid type: sequence, expected a string at line 1 column 6"},
      {"id", "{}", "invalid type: map, expected a string at line 1 column 6"},
      {"priority", "\"1\"", "invalid type: string \"1\", expected i32 at line 1 column 15"},
      {"priority", "\"a\\tb\\\"c\"", "invalid type: string \"a\\tb\\\"c\", expected i32 at line 1 column 21"},
      {"priority", "null", "invalid type: null, expected i32 at line 1 column 16"},
      {"created_at", "1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 17"},
      {"created_at", "1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 17"},
      {"created_at", "-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 16"},
      {"created_at", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 34"},
      {"cancel_requested", "1", "invalid type: integer `1`, expected a boolean at line 1 column 21"},
      {"cancel_requested", "\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 26"},
      {"cancel_requested", "null", "invalid type: null, expected a boolean at line 1 column 24"},
      {"has_deps", "null", "invalid type: null, expected a boolean at line 1 column 16"},
      {"payload", "\"AQI=\"", "invalid type: string \"AQI=\", expected a sequence at line 1 column 17"},
      {"payload", "null", "invalid type: null, expected a sequence at line 1 column 15"},
      {"result", "\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 13"},
  });
}

// A number that parses as an integer but is too large gives "invalid value"; one that has to
// become floating point gives "invalid type". So 9223372036854775808 is the first kind, as it fits
// in 64 unsigned bits, and -9223372036854775809 the second, as it is below the int64 minimum.
TEST(JsonValueFormsTest, IntegersMustFitTheirWidth) {
  // The unclosed list [1 is followed by the closing brace from job_with at column 14, so the
  // message asks for a comma or bracket rather than reporting the end of the text.
  expect_job_cases({
      {"priority", "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 22"},
      {"priority", "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 23"},
      {"progress", "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 22"},
      {"created_at", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {"created_at", "-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 34"},
      {"payload", "[1,256]", "invalid value: integer `256`, expected u8 at line 1 column 17"},
      {"payload", "[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 14"},
      {"payload", "[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 15"},
      {"payload", "[[1]]", "invalid type: sequence, expected u8 at line 1 column 12"},
      {"payload", "[null]", "invalid type: null, expected u8 at line 1 column 16"},
      {"payload", "[1,]", "trailing comma at line 1 column 15"},
      {"payload", "[1", "expected `,` or `]` at line 1 column 14"},
  });
  // The extremes themselves are accepted. The document also leaves out the nullable members and
  // has_deps, which shows that they need not be written, although null for has_deps is refused
  // above.
  const std::string bounds = R"({"id":"a","queue":"q","task_name":"t","payload":[0,255],"status":"Pending",)"
                             R"("priority":-2147483648,"created_at":-9223372036854775808,"scheduled_at":9223372036854775807,)"
                             R"("retry_count":2147483647,"max_retries":0,"timeout_ms":0,"cancel_requested":true})";
  auto job = Job::read_json(bounds);
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  EXPECT_EQ(job->priority, INT32_MIN);
  EXPECT_EQ(job->created_at, INT64_MIN);
  EXPECT_EQ(job->scheduled_at, INT64_MAX);
  EXPECT_EQ(job->payload, (Bytes{0, 255}));
}

// The object form must have one key naming the status, with null as its value, and names are
// case-sensitive. A wrong kind of token is reported where the value starts, column 11, but an
// unknown name at its closing quote: "pending" fills columns 11 to 19. The last check proves
// acceptance indirectly: the reader complains of the missing id, not of the status.
TEST(JsonValueFormsTest, StatusIsANameOrAOneKeyObject) {
  expect_job_cases({
      {"status", "\"pending\"",
       "unknown variant `pending`, expected one of `Pending`, `Running`, `Complete`, `Failed`, `Dead`, `Cancelled` "
       "at line 1 column 19"},
      {"status", "0", "expected value at line 1 column 11"},
      {"status", "true", "expected value at line 1 column 11"},
      {"status", "null", "expected value at line 1 column 11"},
      {"status", "[\"Pending\"]", "expected value at line 1 column 11"},
      {"status", "nul", "expected value at line 1 column 11"},
      {"status", "{}", "expected value at line 1 column 12"},
      {"status", "{5:null}", "key must be a string at line 1 column 12"},
      {"status", "{\"Running\":null,\"x\":1}", "expected value at line 1 column 25"},
      {"status", "{\"Running\":5}", "invalid type: integer `5`, expected unit at line 1 column 22"},
      {"status", "{\"Running\":nul}", "expected ident at line 1 column 25"},
      {"status", "{\"Running\" null}", "expected `:` at line 1 column 22"},
      {"status", "{\"Runnin\":null}", "unknown variant `Runnin`, expected one of `Pending`, `Running`, `Complete`, "
                                      "`Failed`, `Dead`, `Cancelled` at line 1 column 19"},
  });
  // Both forms read; blanks around each token of the object form.
  EXPECT_EQ(outcome(Job::read_json(job_with("status", "{ \"Running\" : null }"))),
            "json error: missing field `id` at line 1 column 31");
}

TEST(JsonValueFormsTest, DoublesAcceptAnyNumber) {
  const std::string head = R"({"task_name":"t","state":0,"failure_count":0,"threshold":3,"window_ms":1,"cooldown_ms":2,)";
  for (const auto& [text, value] : std::vector<std::pair<std::string, double>>{
           {"1", 1.0}, {"0.25", 0.25}, {"-3", -3.0}, {"1e-2", 0.01}, {"18446744073709551616", 18446744073709551616.0}}) {
    auto b = CircuitBreakerState::read_json(head + "\"half_open_success_rate\":" + text + "}");
    ASSERT_TRUE(b.ok()) << text << ": " << b.error().to_string();
    // The comparison is exact: the text must give the nearest double, and 18446744073709551616 is
    // a power of two that a double holds without rounding.
    EXPECT_EQ(b->half_open_success_rate, value) << text;
  }
  EXPECT_EQ(outcome(CircuitBreakerState::read_json(head + R"("half_open_success_rate":null})")),
            "json error: invalid type: null, expected f64 at line 1 column 118");
  // 1e999 is beyond the largest double, about 1.8e308, and is refused rather than read as
  // infinity.
  EXPECT_EQ(outcome(CircuitBreakerState::read_json(head + R"("half_open_success_rate":1e999})")),
            "json error: number out of range at line 1 column 119");
}

TEST(JsonValueFormsTest, ArrayFormTakesTheValuesInDeclarationOrder) {
  const std::string first18 = R"(["a","q","t",[1],"Running",0,1,2,3,null,0,0,null,null,5,null,null,"{}")";
  // Stops at ns, the 23rd of 26 values. The three after it, has_deps, debounce_key and
  // enqueued_by, may be left off the end.
  auto job = Job::read_json(first18 + R"(,"n",true,null,null,"ns"])");
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  EXPECT_EQ(job->status, JobStatus::Running);
  EXPECT_EQ(job->started_at, 3);
  EXPECT_EQ(job->notes, "n");
  EXPECT_TRUE(job->cancel_requested);
  EXPECT_EQ(job->ns, "ns");
  EXPECT_FALSE(job->has_deps);
  EXPECT_FALSE(job->debounce_key.has_value());

  // The length in the message can differ from the count of values given. The 18 values of first18
  // yield 19: notes, the next one, may be absent, but cancel_requested after it may not. After the
  // 26th value only the closing bracket may follow: a further value is trailing characters, a
  // comma right before the bracket a trailing comma.
  const struct {
    std::string doc;
    std::string expected;
  } cases[] = {
      {first18 + R"(,"n",true,null,null,"ns",true,"d","e"])", "ok"},
      {first18 + R"(])", "json error: invalid length 19, expected struct Job with 26 elements at line 1 column 71"},
      {R"(["a","q"])", "json error: invalid length 2, expected struct Job with 26 elements at line 1 column 9"},
      {"[]", "json error: invalid length 0, expected struct Job with 26 elements at line 1 column 2"},
      {first18 + R"(,"n",true,null,null,"ns",true,"d","e",1])",
       "json error: trailing characters at line 1 column 109"},
      {first18 + R"(,"n",true,null,null,"ns",true,"d","e",])", "json error: trailing comma at line 1 column 109"},
      {first18 + R"(,"n",true,null,null,"ns",true,"d","e")", "json error: EOF while parsing a list at line 1 column 107"},
      {first18 + R"(,"n",true,null,null,"ns",true,"d","e" x])",
       "json error: trailing characters at line 1 column 109"},
      {R"(["a",5])", "json error: invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"(["a",])", "json error: trailing comma at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Job::read_json(c.doc)), c.expected) << c.doc;
}

// AQ lacks the two padding signs of AQ==. It is still a valid JSON string, so the fault is placed
// after it: in the object the closing quote is at column 42 and the error at 43, while in the
// array the comma is at 16 and the error at 17.
TEST(JsonValueFormsTest, Base64ResultIsStrictAndItsFailurePlacedAfterTheValue) {
  EXPECT_EQ(outcome(StepDoc::read_json(R"({"step_key":"a","kind":"run","result":"AQ"})")),
            "json error: Invalid padding at line 1 column 43");
  EXPECT_EQ(outcome(StepDoc::read_json(R"({"step_key":"a","kind":"run","result":"AQ" ,"wake_at":1})")),
            "json error: Invalid padding at line 1 column 43");
  EXPECT_EQ(outcome(StepDoc::read_json(R"(["a","run","AQ", 1])")),
            "json error: Invalid padding at line 1 column 17");
  EXPECT_EQ(outcome(StepDoc::read_json(R"({"step_key":"a","kind":"run","result":[1]})")),
            "json error: invalid type: sequence, expected a string at line 1 column 38");
}

}  // namespace
}  // namespace korvel
