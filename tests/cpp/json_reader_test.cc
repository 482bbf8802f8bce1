// The stored-document reader's rules and texts, shown on the job record (26 keys, every value form
// but doubles and Base64) and on small records of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json/document.h"
#include "core/records/job.h"
#include "core/records/retention.h"

namespace korvel {
namespace {

// The required keys of a job, in order.
constexpr std::string_view kRequired =
    R"("id":"a","queue":"q","task_name":"t","payload":[1,2],"status":"Pending","priority":0,)"
    R"("created_at":1,"scheduled_at":2,"retry_count":0,"max_retries":3,"timeout_ms":5,"cancel_requested":false)";

// The extra members go after the required ones, so a required key repeated in them is the second
// occurrence. Without extras the document is 190 characters long; with them the comma stands at
// column 190 and the first extra key starts at 191, which the expected columns rely on.
std::string job_doc(std::string_view extra = {}) {
  std::string doc = "{" + std::string(kRequired);
  if (!extra.empty()) doc += "," + std::string(extra);
  return doc + "}";
}

// Keeps the whole error text, position included, and takes any record's result, so the job and
// retention tests share it.
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

std::string job_outcome(std::string_view doc) { return outcome(Job::read_json(doc)); }

// Holds std::string and not a C string because some documents are built at run time and one
// contains a NUL byte, at which a C string would end.
struct Case {
  std::string doc;
  std::string expected;
};

// Uses EXPECT, so a failing row does not hide the rows after it, and prints the document to tell
// the rows apart.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(job_outcome(c.doc), c.expected) << c.doc;
}

TEST(JsonReaderTest, ReadsBlanksAroundAndInsideTheDocument) {
  // Uses all four JSON blanks (space, tab, carriage return, newline) before, between and after
  // tokens, and gives the status in its object form, `{"Running": null}`.
  const std::string spaced = " \r\n\t{ \"id\" :\n\"a\" , \"queue\":\"q\",\"task_name\":\"t\",\"payload\":[ 1 , 2 ],"
                             "\"status\": { \"Running\" : null } ,\"priority\":0,\"created_at\":1,\"scheduled_at\":2,"
                             "\"retry_count\":0,\"max_retries\":3,\"timeout_ms\":5,\"cancel_requested\":false }\n ";
  auto job = Job::read_json(spaced);
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  EXPECT_EQ(job->status, JobStatus::Running);
  EXPECT_EQ(job->payload, (Bytes{1, 2}));
  // The document holds the required keys only, so has_deps falls back to false and notes stays
  // absent.
  EXPECT_FALSE(job->has_deps);
  EXPECT_FALSE(job->notes.has_value());
}

TEST(JsonReaderTest, StructureFailures) {
  expect_cases({
      {"", "json error: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "json error: EOF while parsing a value at line 2 column 1"},
      {"5", "json error: invalid type: integer `5`, expected struct Job at line 1 column 1"},
      {"\"x\"", "json error: invalid type: string \"x\", expected struct Job at line 1 column 3"},
      {"null", "json error: invalid type: null, expected struct Job at line 1 column 4"},
      {"x", "json error: expected value at line 1 column 1"},
      {"{}", "json error: missing field `id` at line 1 column 2"},
      {"{\n}", "json error: missing field `id` at line 2 column 1"},
      {R"({"queue":"q"})", "json error: missing field `id` at line 1 column 13"},
      {job_doc() + " x", "json error: trailing characters at line 1 column 192"},
      {job_doc() + "{}", "json error: trailing characters at line 1 column 191"},
      {"{", "json error: EOF while parsing an object at line 1 column 1"},
      {R"({"id")", "json error: EOF while parsing an object at line 1 column 5"},
      {R"({"id":)", "json error: EOF while parsing a value at line 1 column 6"},
      {R"({"id":"a",)", "json error: EOF while parsing a value at line 1 column 10"},
      {R"({"id":"a")", "json error: EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a)", "json error: EOF while parsing a string at line 1 column 8"},
      {R"({"id" "a"})", "json error: expected `:` at line 1 column 7"},
      {R"({"status" 5})", "json error: expected `:` at line 1 column 11"},
      {R"({"id":"a" "q"})", "json error: expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a",})", "json error: trailing comma at line 1 column 11"},
      {R"({5:1})", "json error: key must be a string at line 1 column 2"},
      {R"({"id":})", "json error: expected value at line 1 column 7"},
      {R"({"id":nul})", "json error: expected ident at line 1 column 10"},
      {R"({"id":01})", "json error: invalid number at line 1 column 8"},
      {R"({"id":-})", "json error: invalid number at line 1 column 8"},
      {R"({"id":1.})", "json error: invalid number at line 1 column 9"},
      {R"({"id":1e})", "json error: invalid number at line 1 column 9"},
      {R"({"id":1e400})", "json error: number out of range at line 1 column 11"},
      {R"({"id":"\q"})", "json error: invalid escape at line 1 column 9"},
      {"{\"id\":\"a\tb\"}", "json error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":"\ud800"})", "json error: unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\ud800\u0041"})", "json error: lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"id":"\udc00"})", "json error: lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"id":"\u12x4"})", "json error: invalid escape at line 1 column 13"},
      {"{\"id\":\"\xff\"}", "json error: invalid unicode code point at line 1 column 9"},
      {std::string("{\"id\"\0:1}", 9), "json error: expected `:` at line 1 column 6"},
  });
}

TEST(JsonReaderTest, KeysAreDecodedMatchedExactlyAndNeverRepeated) {
  auto job = Job::read_json(R"({"\u0069d":"a",)" + std::string(kRequired.substr(9)) + "}");
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  EXPECT_EQ(job->id, "a");
  // `ID` counts as an undeclared key, so the first row fails for want of `queue`. A repeat is
  // reported once the key is read, whatever its value, and even ahead of a missing colon. The
  // column is the one just before the colon, blanks included, which gives 22 in the third row;
  // without a colon it is that of the character found instead, 15 in the fourth.
  expect_cases({
      {R"({"id":"a","ID":"b"})", "json error: missing field `queue` at line 1 column 19"},
      {R"({"id":"a","id":"a"})", "json error: duplicate field `id` at line 1 column 14"},
      {R"({"id":"a" , "\u0069d" : 1})", "json error: duplicate field `id` at line 1 column 22"},
      {R"({"id":"a","id"})", "json error: duplicate field `id` at line 1 column 15"},
      {job_doc(R"("notes":null,"notes":null)"), "json error: duplicate field `notes` at line 1 column 210"},
      {job_doc(R"("status":"Pending")"), "json error: duplicate field `status` at line 1 column 198"},
  });
}

TEST(JsonReaderTest, UndeclaredKeysAreSkippedButMustBeWellFormed) {
  // Undeclared keys may repeat, and the `id` nested inside `x` is not taken for the job's own
  // `id`.
  EXPECT_EQ(job_outcome(job_doc(R"("x":1,"x":{"id":[true,null,{"a":"\u00e9"}]},"y":-1.5e3)")), "ok");
  EXPECT_EQ(job_outcome(job_doc("\"x\":\"\xff\"")), "ok");  // skipped text is not decoded
  // Skipping still checks commas, colons, numbers, literals and control characters. Some texts
  // differ from those for declared content: a comma before `}` gives "key must be a string" here
  // but "trailing comma" in the job's own object, and input that ends after a comma is an
  // unfinished object here but an unfinished value there.
  expect_cases({
      {R"({"x":[1,]})", "json error: expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "json error: key must be a string at line 1 column 13"},
      {R"({"x":{"a" 1}})", "json error: expected `:` at line 1 column 11"},
      {R"({"x":[)", "json error: EOF while parsing a list at line 1 column 6"},
      {R"({"x":{"a":1,)", "json error: EOF while parsing an object at line 1 column 12"},
      {R"({"x":1.)", "json error: invalid number at line 1 column 7"},
      {R"({"x":-)", "json error: invalid number at line 1 column 6"},
      {R"({"x":01})", "json error: invalid number at line 1 column 7"},
      {"{\"x\":\"a\x01\"}", "json error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":tru})", "json error: expected ident at line 1 column 9"},
  });
}

TEST(JsonReaderTest, DeepUndeclaredValuesAreSkippedWithoutTheDepthBudget) {
  // 100000 levels is far beyond the budget of 128 that applies to declared records, so this passes
  // only if skipped values do not count against it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(job_outcome(job_doc("\"x\":" + deep)), "ok");
  std::string objects;
  // Leaves 50000 objects open, each waiting for the value of `a`; the next line supplies the
  // innermost value and the closing braces.
  for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(50000, '}');
  EXPECT_EQ(job_outcome(job_doc("\"x\":" + objects)), "ok");
  // Unclosed: a clean error at the end of the input, no exhaustion of the stack.
  EXPECT_EQ(job_outcome("{\"x\":" + std::string(100000, '[')),
            "json error: EOF while parsing a list at line 1 column 100005");
  // The first bracket opens the array form of a job and the second stands where `id` is expected.
  // That is a type error at once, so the other brackets are never entered.
  EXPECT_EQ(job_outcome(std::string(100000, '[')),
            "json error: invalid type: sequence, expected a string at line 1 column 1");
}

// A record that nests itself, so that declared containers can go deeper than any stored record.
struct Chain {
  // Owns the nested record, so destroying the root frees the whole chain. It is null until a
  // nested record is read.
  std::unique_ptr<Chain> next;
};

// Gives the reader somewhere to put the nested record: it creates a new Chain under the parent and
// returns a plain pointer to it. The parent keeps ownership. The argument must point to a Chain,
// since the cast is unchecked.
void* next_of(void* record) {
  auto* c = static_cast<Chain*>(record);
  c->next = std::make_unique<Chain>();
  return c->next.get();
}
// The read-only counterpart of next_of: it creates nothing and returns null when there is no
// nested record.
const void* view_next(const void* record) { return static_cast<const Chain*>(record)->next.get(); }

// The spec points to its fields and the field points back to the spec, so one of them has to be
// declared before it is defined. Without `extern` this line would itself be a definition.
extern const json::RecordSpec kChain;
// Stores only the address of kChain, which is valid before kChain is initialized. The key is
// required, as the missing-field error in the budget test shows.
json::FieldSpec chain_field() {
  json::FieldSpec f;
  f.name = "next";
  f.kind = json::Kind::Record;
  f.nested_spec = &kChain;
  f.slot = &next_of;
  f.view = &view_next;
  return f;
}
// Has to stand before kChain, which is built from this array.
const json::FieldSpec kChainFields[] = {chain_field()};
const json::RecordSpec kChain{"Chain", kChainFields};

// Wraps an empty object `depth` times, so the document holds depth + 1 records: a depth of 1 gives
// `{"next":{}}`. The innermost one always lacks its required key, so no depth reads as "ok"; what
// matters is which error comes first.
std::string chain_outcome(int depth) {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "{\"next\":";
  doc += "{}";
  doc += std::string(static_cast<size_t>(depth), '}');
  Chain root;
  Status st = json::read_document(kChain, doc, &root);
  return st.ok() ? "ok" : st.error().to_string();
}

TEST(JsonReaderTest, DeclaredNestingHasABudgetOf128) {
  // 127 records deep is within the budget (the innermost then lacks its key), 128 is not.
  EXPECT_EQ(chain_outcome(126), "json error: missing field `next` at line 1 column 1010");
  // One level of `{"next":` takes 8 characters, so 127 levels end at column 1016 and the brace at
  // 1017 opens record 128, where the budget is spent. With a depth of 126 the document is 126 * 8
  // + 2 = 1010 characters long and fails only at its last brace. A depth of 5000 stops at the same
  // column as 127, which shows that reading goes no deeper.
  EXPECT_EQ(chain_outcome(127), "json error: recursion limit exceeded at line 1 column 1017");
  EXPECT_EQ(chain_outcome(5000), "json error: recursion limit exceeded at line 1 column 1017");
}

TEST(JsonReaderTest, NestedRecordIsReadAndItsFailuresArePlacedInside) {
  auto r = EffectiveRetention::read_json(
      R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":5,"windows":{"dead_letter_ttl_ms":9}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->windows.dead_letter_ttl_ms, 9);
  EXPECT_FALSE(r->windows.archived_jobs_ttl_ms.has_value());
  // Columns count from the start of the whole document, not of the nested one: `windows` opens at
  // column 77 and its second key ends at 116.
  EXPECT_EQ(outcome(EffectiveRetention::read_json(
                R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":5,"windows":{"task_logs_ttl_ms":1,"task_logs_ttl_ms":1}})")),
            "json error: duplicate field `task_logs_ttl_ms` at line 1 column 116");
  // The nested record also has an array form, but its five positions have no defaults there,
  // although the object form may leave keys out. The error is placed at the closing bracket,
  // column 85.
  EXPECT_EQ(outcome(EffectiveRetention::read_json(
                R"({"enabled":true,"defaulted":false,"namespace":"n","reported_at":5,"windows":[1,2,3,4]})")),
            "json error: invalid length 4, expected struct RetentionConfig with 5 elements at line 1 column 85");
  // A nested record does not accept null. The other keys are missing too, but that is checked at
  // the closing brace, so the type error comes first.
  EXPECT_EQ(outcome(EffectiveRetention::read_json(R"({"windows":null})")),
            "json error: invalid type: null, expected struct RetentionConfig at line 1 column 15");
}

}  // namespace
}  // namespace korvel
