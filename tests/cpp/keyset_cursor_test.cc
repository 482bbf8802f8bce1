/*
 * Checks the text form of a listing position, a number and an id joined by a colon. Parsing splits
 * at the first colon, so an id may hold colons itself, and keyset_cursor_text() writes a form that
 * parses back to the same pair. Bad text gives an error that quotes the input.
 */
#include <gtest/gtest.h>

#include "core/records/cursor.h"

namespace korvel::records {
namespace {

TEST(CursorTest, AcceptedTextsSplitAtTheFirstColon) {
  struct Case {
    const char* text;
    int64_t value;
    const char* id;
  };
  const Case cases[] = {
      {"5:abc", 5, "abc"},
      {"+5:abc", 5, "abc"},
      {"0:a:b", 0, "a:b"},
      {"-0:x", 0, "x"},
      {"007:x", 7, "x"},
      {"9223372036854775807:id", INT64_MAX, "id"},
      {"1700000000000:0190b8e2-7c1e-7000-8000-000000000000", 1700000000000,
       "0190b8e2-7c1e-7000-8000-000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_keyset_cursor(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, (KeysetCursor{c.value, c.id}));
  }
}

TEST(CursorTest, RefusedTextsQuoteTheWholeInput) {
  // 9223372036854775808 is one more than the largest int64_t and must be refused instead of
  // wrapping. "-5" is refused although "-0" is accepted above, because its value is negative.
  const char* cases[] = {
      "5:",   ":abc", "abc",  "5a:x", "-5:x", "12345678901234567890:x", "9223372036854775808:x",
      "+:x",  "-:x",  "+-5:x", " 5:x", "5 :x", "0x5:x",                 "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = parse_keyset_cursor(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().to_string(), std::string("invalid cursor: ") + text);
  }
}

TEST(CursorTest, TextOfARowReadsBack) {
  std::string text = keyset_cursor_text(1700000000123, "id:with:colons");
  EXPECT_EQ(text, "1700000000123:id:with:colons");
  auto r = parse_keyset_cursor(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (KeysetCursor{1700000000123, "id:with:colons"}));
}

}  // namespace
}  // namespace korvel::records
