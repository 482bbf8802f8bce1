/*
 * Recognises quota settings by their key and extracts the namespace. The stated length must equal
 * the byte count of the remaining text, so a truncated or extended key is refused.
 */
#include "core/quota/setting_key.h"

#include <cstdint>
#include <limits>

namespace korvel::quota {
namespace {

constexpr std::string_view kDefaultKey = "quota:default";
constexpr std::string_view kNamespacePrefix = "quota:ns:";

// An optional '+' then one or more digits, within 64 bits.
std::optional<uint64_t> parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap: after 1844674407370955161 a digit 5
    // still fits, while a 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<QuotaScope> parse_setting_key(std::string_view key) {
  if (key == kDefaultKey) return QuotaScope{};
  if (!key.starts_with(kNamespacePrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kNamespacePrefix.size());
  // The first colon ends the length, so later ones belong to the namespace: "quota:ns:3:a:b" gives
  // length 3 and namespace "a:b".
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> length = parse_length(rest.substr(0, colon));
  const std::string_view ns = rest.substr(colon + 1);
  if (!length || *length != ns.size()) return std::nullopt;
  return QuotaScope{std::string(ns)};
}

}  // namespace korvel::quota
