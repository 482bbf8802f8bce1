// Trimming Unicode white space from UTF-8 text, and making text well-formed UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/text/unicode.h"

namespace korvel::text {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceCodePointAtBothEnds) {
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xc2\x85" "x" "\xc2\xa0", "x"},                                      // NEXT LINE, NO-BREAK SPACE
      {"\xe1\x9a\x80" "x" "\xe2\x80\x80" "\xe2\x80\x8a", "x"},               // OGHAM, EN QUAD, HAIR SPACE
      {"\xe2\x80\xa8" "x" "\xe2\x80\xa9" "\xe2\x80\xaf" "\xe2\x81\x9f", "x"},  // LINE/PARAGRAPH SEP, NNBSP, MMSP
      {"\xe3\x80\x80" "x" "\xe3\x80\x80", "x"},                              // IDEOGRAPHIC SPACE
      {" inner  space\xc2\xa0kept ", "inner  space\xc2\xa0kept"},
      {" \xc2\xa0\xe3\x80\x80 ", ""},
      // Not white space: ZERO WIDTH SPACE, BYTE ORDER MARK, MONGOLIAN VOWEL SEPARATOR.
      {"\xe2\x80\x8b" "x" "\xef\xbb\xbf", "\xe2\x80\x8b" "x" "\xef\xbb\xbf"},
      {"\xe1\xa0\x8e" "x", "\xe1\xa0\x8e" "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_space(c.in), c.out);
  }
}

TEST(TrimUnicodeSpace, StopsAtBytesThatStartNoSequence) {
  const Case cases[] = {
      {" \x80 x", "\x80 x"},          // a continuation byte where a sequence should start
      {"x \x80", "x \x80"},           // the same at the end
      {" x \xe3\x80", "x \xe3\x80"},  // IDEOGRAPHIC SPACE cut short by the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_space(c.in), c.out);
  }
}

TEST(TrimUnicodeSpace, ReturnsAViewIntoTheInput) {
  const std::string in = "\xc2\xa0value ";
  const std::string_view out = trim_unicode_space(in);
  EXPECT_EQ(out, "value");
  EXPECT_EQ(out.data(), in.data() + 2);
}

// Each maximal run that cannot be part of a character becomes one U+FFFD; characters stay.
TEST(ToValidUtf8, ReplacesEachIllFormedRunWithOneReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"", ""},
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                       // each stray continuation byte
      {"ab\xe2\x82", "ab" + r},                   // a character cut short by the end
      {"ab\xe2\x82x", "ab" + r + "x"},            // ... or by a byte that does not continue it
      {"\xed\xa0\x80", r + r + r},               // a surrogate
      {"\xc0\x80", r + r},                        // an overlong form
      {"\xf4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xf0\x9f\x98\xe2\x82\xac", r + "\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
  }
}

}  // namespace
}  // namespace korvel::text
