#include "core/storage/contract.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/storage/sqlite/settings.h"

namespace korvel::contract {
namespace {

// The code point of the UTF-8 sequence at s[i] and its length; length 0 when malformed.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  uint32_t cp = b0 & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = decode_at(s, 0);
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = decode_at(s, start);
    if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<uint32_t> parse_level(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Result<uint32_t> stored_floor(const std::optional<std::string>& stored) {
  if (!stored) return kSpeaks;
  if (std::optional<uint32_t> level = parse_level(trim_unicode_space(*stored))) return *level;
  return CoreError::config(fmt::format(
      "{} holds {}, which is not a contract level;              set it to a whole number to repair the floor",
      kFloorKey, quoted(*stored)));
}

Status check_floor(const std::optional<std::string>& stored) {
  KORVEL_ASSIGN_OR_RETURN(const uint32_t level, stored_floor(stored));
  if (level > kSpeaks) return CoreError::contract_floor(level, kSpeaks);
  return {};
}

}  // namespace korvel::contract

namespace korvel::storage {

Status check_contract_floor(const Storage& storage) {
  return std::visit(Overloaded{
                        [](const SqliteBackend& b) -> Status {
                          KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                                                  sqlite::get_setting(*b.pool, std::string(contract::kFloorKey)));
                          return contract::check_floor(stored);
                        },
                    },
                    storage.backend);
}

}  // namespace korvel::storage
