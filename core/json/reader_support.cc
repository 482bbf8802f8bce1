/*
 * Classifies number texts, words what was found for the messages, checks decoded strings and turns
 * byte offsets into lines and columns, keeping no state between calls. classify_number tries the
 * integer forms first and hands the rest to float_number, which asks leading_exponent whether a
 * failed conversion was too large or too small. check_string tests the decoded bytes with
 * utf8_sequence and goes back to the source text only when they fail, to find the offset to
 * report. That offset counts from the start of the input, as error_at expects.
 */
#include "core/json/reader_support.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json/write.h"

namespace korvel::json::support {
namespace {

// The decimal exponent of the leading digit of a number text whose conversion left the double
// range: positive means too large, otherwise too small.
int64_t leading_exponent(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    bool negative = false;
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      negative = exp.front() == '-';
      exp.remove_prefix(1);
    }
    for (char c : exp) {
      // The cap keeps an exponent of any length from overflowing: ten times 2^40 plus a digit
      // still fits easily in 64 bits.
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  const size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  const size_t first = whole.find_first_not_of('0');
  // Leading zeros don't count: `12.5e3` has two whole digits, giving 2 - 1 + 3 = 4.
  if (first != std::string_view::npos) return static_cast<int64_t>(whole.size() - first) - 1 + exponent;
  const size_t lead = fraction.find_first_not_of('0');
  // A mantissa of zeros has no leading digit; the minimum makes it count as too small, so the
  // caller takes zero.
  if (lead == std::string_view::npos) return std::numeric_limits<int64_t>::min();
  // Each zero after the point lowers the exponent by one: `0.005e-400` has two, giving -400 - 2 -
  // 1 = -403.
  return exponent - static_cast<int64_t>(lead) - 1;
}

Number float_number(std::string_view text) {
  Number n;
  n.tag = Number::Tag::Float;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto r = std::from_chars(first, last, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code, so the exponent decides:
    // `1e400` is out of range, while `-1e-400` becomes -0.0, keeping its sign.
    if (leading_exponent(text) > 0) {
      n.tag = Number::Tag::OutOfRange;
    } else {
      n.f = text.front() == '-' ? -0.0 : 0.0;
    }
  } else if (std::isinf(n.f)) {
    n.tag = Number::Tag::OutOfRange;
  }
  return n;
}

void append_code_point_escape(std::string& out, uint32_t cp) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
}

}  // namespace

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Number classify_number(std::string_view text) {
  // A point or an exponent makes the number floating point even when its value is whole, as in
  // `1.0` or `1e2`.
  if (text.find_first_of(".eE") != std::string_view::npos) return float_number(text);
  const bool negative = text.front() == '-';
  // The sign is taken off because from_chars accepts no minus for an unsigned type.
  std::string_view digits = negative ? text.substr(1) : text;
  uint64_t magnitude = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Integers above 2^64 - 1 fail here and are read again as floating point, sign included.
  if (r.ec != std::errc()) return float_number(text);
  Number n;
  if (!negative) {
    n.tag = Number::Tag::Unsigned;
    n.u = magnitude;
    return n;
  }
  // Negative zero and magnitudes beyond the signed range are floating point.
  if (magnitude == 0 || magnitude > uint64_t{1} << 63) {
    n.tag = Number::Tag::Float;
    // Negating after the conversion to double keeps the sign of `-0`, which an integer would lose.
    n.f = -static_cast<double>(magnitude);
    return n;
  }
  n.tag = Number::Tag::Signed;
  // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is given
  // directly.
  n.i = magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return n;
}

std::string found_number(const Number& n) {
  switch (n.tag) {
    case Number::Tag::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Tag::Signed: return fmt::format("integer `{}`", n.i);
    default: return fmt::format("floating point `{}`", double_text(n.f));
  }
}

std::string found_string(std::string_view text) {
  // Quoted with the escapes of a debugging representation: the common escapes, other control
  // characters as \u{hex}.
  std::string out = "string \"";
  // Inside the switch, continue goes on to the next byte of the text, so an escaped byte is not
  // appended again below.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_code_point_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      append_code_point_escape(out, static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = fmt::format("unknown variant `{}`, expected ", name);
  switch (variants.size()) {
    // Replaces the text begun above, as there is nothing to list after "expected".
    case 0: out = fmt::format("unknown variant `{}`, there are no variants", name); break;
    case 1: out += fmt::format("`{}`", variants[0]); break;
    case 2: out += fmt::format("`{}` or `{}`", variants[0], variants[1]); break;
    default:
      out += "one of ";
      for (size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", variants[i]);
      }
  }
  return out;
}

JsonError error_at(std::string_view input, size_t index, std::string message) {
  JsonError e;
  e.message = std::move(message);
  // Callers may pass an offset past the end, as check_array_end does.
  index = std::min(index, input.size());
  e.line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (input[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = index - line_start;
  return e;
}

namespace {

// Length of the UTF-8 sequence at `i`, or 0 when it is not well-formed (overlong forms,
// surrogates and code points above U+10FFFF included).
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  // Tests that the byte `k` places on exists and lies in the range. The narrowed ranges for the
  // second byte below shut out overlong forms (E0, F0), surrogates (ED) and code points above
  // U+10FFFF (F4).
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  // Left here are stray continuation bytes, C0 and C1, which could only begin overlong forms, and
  // F5 and above.
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::pair<size_t, std::string_view>> check_string(std::string_view decoded, std::string_view raw,
                                                                size_t raw_end) {
  bool valid = true;
  for (size_t i = 0; i < decoded.size();) {
    const size_t n = utf8_sequence(decoded, i);
    if (n == 0) {
      valid = false;
      break;
    }
    i += n;
  }
  if (valid) return std::nullopt;
  // The parser has already refused unpaired leading surrogates; a trailing one alone decodes to
  // bytes that are not UTF-8 and is reported where its escape ends.
  const size_t raw_start = raw_end - raw.size();
  // Index 0 and the last byte are the quotation marks.
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    if (raw[i + 1] != 'u' || i + 6 > raw.size()) {
      ++i;
      continue;
    }
    uint32_t unit = 0;
    // Relies on the parser having refused escapes without four hex digits, since the -1 of
    // hex_value is not tested.
    for (size_t k = 2; k < 6; ++k) unit = unit * 16 + static_cast<uint32_t>(hex_value(raw[i + k]));
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::make_pair(raw_start + i + 6, std::string_view("lone leading surrogate in hex escape"));
    }
    // With the loop's own step this passes 12 bytes after a leading surrogate, so its paired
    // second half is not reported as a lone one, and 6 after other units.
    i += unit >= 0xD800 && unit <= 0xDBFF ? 11 : 5;
  }
  // No lone escape was found, so the bad bytes stand raw in the source. Where a string has both,
  // the escape is reported even if the raw bytes come first.
  return std::make_pair(raw_end, std::string_view("invalid unicode code point"));
}

}  // namespace korvel::json::support
