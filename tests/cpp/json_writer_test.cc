/*
 * Compares the exact output of the JSON value writers and of the base64 coder with fixed texts.
 * The writers append to a string that the caller owns, so two small helpers wrap them for strings
 * and doubles, and the integer test builds one line from several calls. Finite doubles and base64
 * are also read back, because their text must restore the same value. base64_decode returns false
 * on bad input and puts the reason in its last argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/json/base64.h"
#include "core/json/write.h"

namespace korvel::json {
namespace {

std::string string_text(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

std::string double_out(double v) {
  std::string out;
  write_double(out, v);
  return out;
}

TEST(JsonWriterTest, StringEscapesOnlyQuotesBackslashesAndControls) {
  EXPECT_EQ(string_text("a\tb\"c\\d\x01\xc3\xa9/"), "\"a\\tb\\\"c\\\\d\\u0001\xc3\xa9/\"");
  // 0x1f is the last control character below the space and gets an escape; 0x7f stays raw.
  EXPECT_EQ(string_text(std::string("\b\f\n\r\x1f\x7f", 6)), "\"\\b\\f\\n\\r\\u001f\x7f\"");
  EXPECT_EQ(string_text(std::string("\0", 1)), "\"\\u0000\"");
  EXPECT_EQ(string_text(""), "\"\"");
  EXPECT_EQ(string_text("\xe2\x80\xa8"), "\"\xe2\x80\xa8\"");  // U+2028 stays raw
}

TEST(JsonWriterTest, DoublesAreShortestRoundTripText) {
  // Nonzero values use plain digits from 1e-5 up to just below 1e16. Outside that range the
  // exponent form takes over, as 1e-6 and 1e16 show.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.8, "0.8"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(double_out(c.value), c.text) << c.text;
    EXPECT_EQ(std::strtod(double_text(c.value).c_str(), nullptr), c.value) << c.text;
  }
  EXPECT_EQ(double_out(std::nan("")), "null");
  EXPECT_EQ(double_out(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(double_out(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriterTest, IntegersAndByteArrays) {
  std::string out;
  write_int(out, std::numeric_limits<int64_t>::min());
  out.push_back(' ');
  write_int(out, 42);
  out.push_back(' ');
  write_byte_array(out, Bytes{});
  out.push_back(' ');
  write_byte_array(out, Bytes{0, 7, 255});
  EXPECT_EQ(out, "-9223372036854775808 42 [] [0,7,255]");
}

TEST(JsonBase64Test, EncodesPaddedAndDecodesBack) {
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    Bytes back;
    std::string why;
    ASSERT_TRUE(base64_decode(c.text, back, why)) << c.text << ": " << why;
    EXPECT_EQ(back, c.bytes);
  }
  // 100000 leaves a remainder of 1 when divided by 3, so this long input ends in two padding
  // signs. The factor 7 makes the bytes run through all 256 values.
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Bytes back;
  std::string why;
  ASSERT_TRUE(base64_decode(base64_encode(big), back, why));
  EXPECT_EQ(back, big);
}

TEST(JsonBase64Test, RefusesAllButTheCanonicalForm) {
  // Zh== holds the same byte as Zg==, but the low four bits of h (33, binary 100001) are left over
  // and must be zero. The message gives the character code, 104 for h, and an offset counted from
  // 0.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9v!A==", "Invalid symbol 33, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-_", "Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    Bytes out;
    std::string why;
    EXPECT_FALSE(base64_decode(c.text, out, why)) << c.text;
    EXPECT_EQ(why, c.error) << c.text;
  }
}

}  // namespace
}  // namespace korvel::json
