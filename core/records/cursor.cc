/*
 * Parses and formats the "value:id" text that marks where a listing resumes. Parsing is strict and
 * turns every malformed text into one error that quotes it.
 */
#include "core/records/cursor.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace korvel::records {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Requiring digits after the one sign rejects "+-5", which from_chars would otherwise accept
  // once the plus is dropped.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  // from_chars takes a '-' but not a '+'.
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<KeysetCursor> parse_keyset_cursor(std::string_view text) {
  auto invalid = [&] { return CoreError::other(fmt::format("invalid cursor: {}", text)); };
  // Only the first colon splits, so "12:a:b" gives value 12 and id "a:b".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return invalid();
  std::optional<int64_t> value = parse_decimal(text.substr(0, colon));
  std::string_view id = text.substr(colon + 1);
  if (!value || *value < 0 || id.empty()) return invalid();
  return KeysetCursor{*value, std::string(id)};
}

// Does no checking: a negative value or an empty id gives text the parser refuses.
std::string keyset_cursor_text(int64_t value, std::string_view id) { return fmt::format("{}:{}", value, id); }

}  // namespace korvel::records
