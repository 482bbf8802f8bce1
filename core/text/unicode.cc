/*
 * Trims, splits, checks and repairs UTF-8 text. Trimming decodes one code point at a time from
 * either end, and splitting applies it to each piece. Checking and repair both walk the text with
 * utf8_prefix, so they agree on which bytes are well-formed.
 */
#include "core/text/unicode.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace korvel::text {
namespace {

// The code point of the UTF-8 sequence starting at s[i] and its length; {0, 0} when malformed.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E3 80
  // 80 gives 3, then 0xC0, then 0x3000.
  uint32_t cp = b0 & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = decode_at(s, 0);
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = decode_at(s, start);
    // The sequence must end exactly at the end of the text; in "a" followed by a stray 0x80, the
    // step back reaches "a", whose length 1 falls short, and trimming stops.
    if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> split_trimmed(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(separator, start);
    out.push_back(trim_unicode_space(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) return out;
    // After a trailing separator this equals s.size(), which find and substr accept, so "a, b,"
    // gives "a", "b" and an empty piece.
    start = end + 1;
  }
}

namespace {

// How many bytes from s[i] on form a well-formed prefix of a UTF-8 sequence, and the length the
// sequence needs (0 for a byte that starts none).
std::pair<size_t, size_t> utf8_prefix(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  // Narrowed for four lead bytes: E0 and F0 would otherwise admit overlong forms, ED surrogates,
  // and F4 code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 < 0x80) return {1, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
  else if (b0 == 0xE0) need = 3, lo = 0xA0;
  else if (b0 == 0xED) need = 3, hi = 0x9F;
  else if (b0 >= 0xE1 && b0 <= 0xEF) need = 3;
  else if (b0 == 0xF0) need = 4, lo = 0x90;
  else if (b0 == 0xF4) need = 4, hi = 0x8F;
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 4;
  else return {0, 0};
  size_t have = 1;
  while (have < need && i + have < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + have]);
    const bool ok = have == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++have;
  }
  return {have, need};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [have, need] = utf8_prefix(s, i);
    if (need != 0 && have == need) {
      i += have;
      continue;
    }
    // E2 82 at the end of the text is incomplete, while E2 followed by 28 is an invalid sequence
    // of 1 byte.
    if (need != 0 && i + have == s.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(have == 0 ? 1 : have) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [have, need] = utf8_prefix(s, i);
    if (need != 0 && have == need) {
      out.append(s.substr(i, have));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // Moves at least one byte so the loop ends. The byte that broke a sequence is examined afresh:
    // E2 28 becomes U+FFFD and "(".
    i += have == 0 ? 1 : have;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  return !utf8_error(s).has_value();
}

}  // namespace korvel::text
