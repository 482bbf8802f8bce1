/*
 * Renders addresses and resolver errors as text. Both error renderings choose their fields by
 * `kind` and share ip_address_text, which sends four-byte addresses to `dotted` and sixteen-byte
 * ones to `v6_text`.
 */
#include "core/net/resolve_error.h"

#include <fmt/format.h>

namespace korvel::net {
namespace {

std::string dotted(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string v6_text(const std::array<uint8_t, 16>& b) {
  std::array<uint16_t, 8> g{};
  // Joins two bytes per group, high byte first: 0x20 and 0x01 give 0x2001.
  for (size_t i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return "::ffff:" + dotted(b.data() + 12);

  // The first longest run of at least two zero groups.
  size_t best = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0. The value 8 means no run, since the output loop never
  // reaches that index.
  if (best_len < 2) best = 8;

  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own increment this moves past the whole run; an all-zero address
      // ends as "::".
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// Escapes only quotes and backslashes; other bytes, control characters included, are copied
// unchanged.
std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string ip_address_text(const IpAddress& a) {
  if (const auto* v4 = std::get_if<std::array<uint8_t, 4>>(&a.bytes)) return dotted(v4->data());
  return v6_text(std::get<std::array<uint8_t, 16>>(a.bytes));
}

std::string ResolveError::to_string() const {
  switch (kind) {
    case Kind::NeverRoutable:
      return fmt::format("host '{}' resolves to {}, which is never a valid destination", host,
                         ip_address_text(address));
    case Kind::NotAllowed:
      return fmt::format("host '{}' resolves to {}, which is not on the allowlist", host, ip_address_text(address));
    case Kind::Resolve:
      return fmt::format("could not resolve '{}': {}", host, reason);
  }
  return {};
}

std::string ResolveError::debug_string() const {
  switch (kind) {
    case Kind::NeverRoutable:
      return fmt::format("NeverRoutable {{ host: {}, address: {} }}", debug_quoted(host), ip_address_text(address));
    case Kind::NotAllowed:
      return fmt::format("NotAllowed {{ host: {}, address: {} }}", debug_quoted(host), ip_address_text(address));
    case Kind::Resolve:
      return fmt::format("Resolve {{ host: {}, reason: {} }}", debug_quoted(host), debug_quoted(reason));
  }
  return {};
}

}  // namespace korvel::net
