/*
 * Appends JSON values to a string the caller passes in, so a document grows through successive
 * calls on one buffer. Integers and bytes are formatted in small stack buffers first. Doubles take
 * a longer path: std::to_chars chooses the digits in scientific form, and these are laid out again
 * around a computed decimal point.
 */
#include "core/json/write.h"

#include <charconv>
#include <cmath>

namespace korvel::json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a UTF-8 byte such as 0xC3 could be negative as a plain char and be taken
    // for a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void write_int(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

std::string double_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits come from to_chars; the layout is the usual one for JSON documents: plain
  // decimals with at least one fraction digit from 1e-5 up to 1e16, an exponent outside.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus but no plus, and to_chars writes 1e20 as "1e+20".
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits[0..point) stand before the decimal point
  const int last = point - length;  // the power of ten of the last digit
  // Whole numbers: 1200 has digits "12" and point 4, so two zeros are added for "1200.0".
  if (last >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    // 0.00015 has digits "15" and point -3, so three zeros follow "0.".
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

void write_double(std::string& out, double value) {
  // double_text relies on finding an 'e', which the texts for NaN and the infinities lack, so they
  // must stop here.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  out += double_text(value);
}

void write_byte_array(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    char buf[4];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(bytes[i]));
    out.append(buf, r.ptr);
  }
  out.push_back(']');
}

}  // namespace korvel::json
