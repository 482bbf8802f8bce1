// Namespace quota documents: reading, the checks after reading, and rate texts.
#include <gtest/gtest.h>

#include <string>

#include "core/admission/admission.h"
#include "core/records/quota.h"

namespace korvel {
namespace {

// Reduces a read to one string so the tables below can compare success and failure the same way.
// Success gives "ok" and drops the parsed quota, so a test that needs field values calls the
// parser itself.
std::string parse_outcome(std::string_view text) {
  auto q = records::parse_namespace_quota(text);
  return q.ok() ? "ok" : q.error().to_string();
}

TEST(DocQuotaTest, EveryKeyIsOptional) {
  auto empty = records::parse_namespace_quota("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, NamespaceQuota{});
  EXPECT_EQ(empty->on_excess, QuotaOnExcess::Reject);

  // Mixes the ways a key can carry little or nothing: an explicit null, a zero, a key that is
  // absent (max_archived_rows) and an undeclared key with a nested value, which is skipped.
  auto q = records::parse_namespace_quota(
      R"({"max_pending":null,"enqueue_rate":null,"max_dead_rows":0,"max_running":10,"other":{"x":[1]},"on_excess":"drop"})");
  ASSERT_TRUE(q.ok()) << q.error().to_string();
  // The operands are optionals, so `||` tests presence and not the number held. The next check
  // shows the difference: a limit of 0 is present and equals 0, while an absent one would not.
  EXPECT_FALSE(q->max_pending || q->enqueue_rate || q->max_archived_rows);
  EXPECT_EQ(q->max_dead_rows, 0);
  EXPECT_EQ(q->max_running, 10);
  EXPECT_EQ(q->on_excess, QuotaOnExcess::Drop);

  // A variant may also be written as an object with the variant name as its one key and null as
  // the value.
  auto object_form = records::parse_namespace_quota(R"({"on_excess":{"drop":null}})");
  ASSERT_TRUE(object_form.ok());
  EXPECT_EQ(object_form->on_excess, QuotaOnExcess::Drop);

  // The array form: positions missing at the end take their defaults.
  auto array = NamespaceQuota::read_json(R"([5,null,7])");
  ASSERT_TRUE(array.ok());
  // `[5,null,7]` fills the first three of six positions. The null in the second reads as absent,
  // and the three missing ones become two empty optionals and Reject.
  EXPECT_EQ(*array, (NamespaceQuota{5, {}, 7, {}, {}, QuotaOnExcess::Reject}));
  EXPECT_TRUE(NamespaceQuota::read_json("[]").ok());

  // The rate text is kept as stored, blanks included.
  auto padded = records::parse_namespace_quota(R"({"enqueue_rate":" 10 / min "})");
  ASSERT_TRUE(padded.ok());
  // The blanks do not make the rate invalid, because the rate reader trims around both the count
  // and the unit; the quota still holds the untrimmed text.
  EXPECT_EQ(padded->enqueue_rate, " 10 / min ");
}

// Failures of the reading step carry the reader's message and position behind a fixed prefix. In
// the first row the value `"Drop"` fills columns 14 to 19 and the error is placed on its closing
// quote. A null is refused for on_excess, unlike for the limits, and 9223372036854775808 is one
// more than an i64 can hold.
TEST(DocQuotaTest, ReadingFailures) {
  const struct {
    const char* doc;
    const char* expected;
  } cases[] = {
      {R"({"on_excess":"Drop"})",
       "config error: invalid namespace quota: unknown variant `Drop`, expected `reject` or `drop` at line 1 column 19"},
      {R"({"on_excess":null})", "config error: invalid namespace quota: expected value at line 1 column 14"},
      {R"({"on_excess":1})", "config error: invalid namespace quota: expected value at line 1 column 14"},
      {R"({"max_pending":1.5})",
       "config error: invalid namespace quota: invalid type: floating point `1.5`, expected i64 at line 1 column 18"},
      {R"({"max_pending":9223372036854775808})",
       "config error: invalid namespace quota: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
       "column 34"},
      {R"({"max_running":1,"max_running":1})",
       "config error: invalid namespace quota: duplicate field `max_running` at line 1 column 30"},
      {R"({"enqueue_rate":5})",
       "config error: invalid namespace quota: invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({} x)", "config error: invalid namespace quota: trailing characters at line 1 column 4"},
      {"not json", "config error: invalid namespace quota: expected ident at line 1 column 2"},
      {"<q/>", "config error: invalid namespace quota: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.doc), c.expected) << c.doc;
}

// These checks work on a document that has already been read, so their messages have no line or
// column. The first failing check decides the message, and the order is not that of the document:
// with max_dead_rows written before max_running and both negative, max_running is named. The rate
// text comes after max_running, and is quoted as stored, which is why the last message has two
// blanks before `100`.
TEST(DocQuotaTest, ChecksRunInAFixedOrderAfterReading) {
  const struct {
    const char* doc;
    const char* expected;
  } cases[] = {
      {R"({"max_pending":0,"max_dead_rows":0})", "ok"},
      {R"({"max_pending":-1,"max_dead_rows":-5})", "config error: namespace quota max_pending must not be negative"},
      {R"({"max_dead_rows":-5,"max_running":-1})", "config error: namespace quota max_running must not be negative"},
      {R"({"max_archived_rows":-1})", "config error: namespace quota max_archived_rows must not be negative"},
      {R"({"max_dead_rows":-1})", "config error: namespace quota max_dead_rows must not be negative"},
      {R"({"enqueue_rate":"fast","max_running":-1})",
       "config error: namespace quota max_running must not be negative"},
      {R"({"enqueue_rate":"0.5/s"})", "config error: namespace quota enqueue_rate 0.5/s is not a rate like \"100/s\""},
      {R"({"enqueue_rate":" 100 /d"})",
       "config error: namespace quota enqueue_rate  100 /d is not a rate like \"100/s\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.doc), c.expected) << c.doc;
}

// The rate per second is the count divided by the length of the unit: 120/m gives 120 / 60 = 2,
// and 36/hour gives 36 / 3600 = 0.01. The count may have a sign, a fraction or an exponent.
TEST(DocQuotaTest, RateTexts) {
  const struct {
    const char* text;
    double count;
    double per_second;
  } good[] = {
      {"100/s", 100, 100},
      {"1/sec", 1, 1},
      {"2/second", 2, 2},
      {"120/m", 120, 2},
      {"30/min", 30, 0.5},
      {"60/minute", 60, 1},
      {"3600/h", 3600, 1},
      {"7200/hr", 7200, 2},
      {"36/hour", 36, 0.01},
      {" 10 / min ", 10, 10.0 / 60},
      {"\xc2\xa0" "5\xe3\x80\x80/\ts", 5, 5},  // NO-BREAK SPACE and IDEOGRAPHIC SPACE trim too
      {"1.5/s", 1.5, 1.5},
      {"1e2/s", 100, 100},
      {"+3/s", 3, 3},
      {"5./s", 5, 5},
  };
  for (const auto& g : good) {
    auto r = admission::parse_rate(g.text);
    // ASSERT leaves the test here, since the two checks below dereference the optional.
    ASSERT_TRUE(r.has_value()) << g.text;
    EXPECT_DOUBLE_EQ(r->count, g.count) << g.text;
    // Quotients such as 10 / 60 have no exact binary form, so the comparison allows a few units in
    // the last place.
    EXPECT_DOUBLE_EQ(r->per_second, g.per_second) << g.text;
  }
  // Covers a unit that is unknown or in upper case, a missing side, a second slash, counts below
  // 1, counts that are not finite or overflow a double (1e999), and number forms such as hex or
  // digit separators. In `100/ s x` trimming removes only the outer blank, so the unit stays `s
  // x`.
  for (const char* bad : {"100/d", "100", "100/s/x", "/s", "0.5/s", "0/s", "-5/s", "inf/s", "nan/s", "1e999/s",
                          "100/S", "100/ s x", "0x10/s", "1_000/s", "", "/", "+-1/s", "abc/s"}) {
    EXPECT_FALSE(admission::parse_rate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace korvel
