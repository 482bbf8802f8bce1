/*
 * Decides which hosts and addresses an outbound connection may reach. parse_allowlist turns
 * comma-separated text into typed entries, and the test functions compare a host name or an
 * address with them. An address under test that is IPv4-mapped IPv6 is first reduced to its four
 * IPv4 bytes, so both spellings get the same answer. admits_url_host tests a host as written,
 * while filter_resolved tests the addresses a lookup gave for it; both apply the never-routable
 * rule to addresses before the entries can admit them.
 */
#include "core/net/allowlist.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

#include "core/text/unicode.h"

namespace korvel::net {
namespace {

// Changes only A to Z, so the result does not depend on the locale. Entry names and tested hosts
// both pass through it, which lets allows_host compare them with plain ==.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view drop_trailing_dot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool prefix_matches(const uint8_t* a, const uint8_t* b, size_t bytes, uint32_t n) {
  if (n > 8 * bytes) return false;
  const size_t whole = n / 8;
  for (size_t i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  const uint32_t bits = n % 8;
  // Has to return before the masked compare: with n = 32 and four bytes, `whole` is 4 and a[whole]
  // would lie past the end.
  if (bits == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - bits));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The four IPv4 bytes of an IPv4 address or an IPv4-mapped IPv6 address.
std::optional<std::array<uint8_t, 4>> as_v4(const IpAddress& a) {
  if (const auto* v4 = std::get_if<std::array<uint8_t, 4>>(&a.bytes)) return *v4;
  const auto& v6 = std::get<std::array<uint8_t, 16>>(a.bytes);
  for (size_t i = 0; i < 10; ++i) {
    if (v6[i] != 0) return std::nullopt;
  }
  if (v6[10] != 0xFF || v6[11] != 0xFF) return std::nullopt;
  return std::array<uint8_t, 4>{v6[12], v6[13], v6[14], v6[15]};
}

bool v4_never_routable(const std::array<uint8_t, 4>& b) {
  if (b == std::array<uint8_t, 4>{0, 0, 0, 0} || b == std::array<uint8_t, 4>{255, 255, 255, 255}) return true;
  if (b[0] == 127) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  // Keeping the top four bits maps 224 to 239 onto 224, which covers all of IPv4 multicast.
  if ((b[0] & 0xF0) == 224) return true;
  return b == std::array<uint8_t, 4>{100, 100, 100, 200};
}

}  // namespace

std::string AllowlistError::to_string() const {
  if (kind == Kind::Empty) return "allowlist is empty";
  return fmt::format("malformed allowlist entry '{}': {}", entry, reason);
}

// inet_pton needs a terminated string, hence the copy. It takes only the full four-part decimal
// form for IPv4, so "127.1" is no address here and callers go on to treat it as a name.
std::optional<IpAddress> parse_ip(std::string_view text) {
  const std::string s(text);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return IpAddress::v4(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return IpAddress::v6(v6);
  return std::nullopt;
}

// Works in two passes: the first checks the syntax of each entry, the second the prefix lengths. A
// syntax error late in the text is therefore reported ahead of an oversized prefix near its start.
std::variant<std::vector<AllowEntry>, AllowlistError> parse_allowlist(std::string_view text) {
  std::vector<AllowEntry> entries;
  auto malformed = [](std::string_view entry, std::string reason) {
    return AllowlistError{AllowlistError::Kind::Malformed, std::string(entry), std::move(reason)};
  };
  for (const std::string_view piece : text::split_trimmed(text, ',')) {
    if (piece.empty()) continue;
    AllowEntry e;
    if (const size_t slash = piece.find('/'); slash != std::string_view::npos) {
      if (piece.find('/', slash + 1) != std::string_view::npos) {
        return malformed(piece, "a CIDR entry takes exactly one '/'");
      }
      const std::string_view addr = piece.substr(0, slash);
      std::string_view len = piece.substr(slash + 1);
      auto ip = parse_ip(addr);
      if (!ip) return malformed(piece, fmt::format("'{}' is not an IP address", addr));
      const std::string_view digits = !len.empty() && len[0] == '+' ? len.substr(1) : len;
      uint8_t n = 0;
      // `n` is one byte, so /256 overflows and is rejected here, whereas /33 on an IPv4 address
      // parses and is left to the limit check after the loop.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || digits[0] == '-' || ec != std::errc{} || end != digits.data() + digits.size()) {
        return malformed(piece, fmt::format("'{}' is not a valid prefix length", len));
      }
      e.kind = AllowEntry::Kind::Network;
      e.address = *ip;
      e.prefix = n;
    } else if (auto ip = parse_ip(piece)) {
      e.kind = AllowEntry::Kind::Network;
      e.address = *ip;
      e.prefix = std::holds_alternative<std::array<uint8_t, 4>>(ip->bytes) ? 32 : 128;
    } else if (piece[0] == '.') {
      if (piece.size() == 1) return malformed(piece, "a suffix rule needs a name after the leading dot");
      e.kind = AllowEntry::Kind::Suffix;
      e.name = lower_ascii(piece.substr(1));
    } else {
      e.name = lower_ascii(piece);
    }
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return AllowlistError{};
  for (const AllowEntry& e : entries) {
    if (e.kind != AllowEntry::Kind::Network) continue;
    const uint32_t limit = std::holds_alternative<std::array<uint8_t, 4>>(e.address.bytes) ? 32 : 128;
    if (e.prefix > limit) {
      return malformed(fmt::format("{}/{}", ip_address_text(e.address), e.prefix),
                       fmt::format("prefix /{} exceeds /{} for this address family", e.prefix, limit));
    }
  }
  return entries;
}

bool allows_ip(const Allowlist& list, const IpAddress& address) {
  const auto v4 = as_v4(address);
  for (const AllowEntry& e : list.entries) {
    if (e.kind != AllowEntry::Kind::Network) continue;
    if (const auto* net4 = std::get_if<std::array<uint8_t, 4>>(&e.address.bytes)) {
      if (v4 && prefix_matches(v4->data(), net4->data(), 4, e.prefix)) return true;
      continue;
    }
    if (auto mapped = as_v4(e.address)) {
      if (v4 && prefix_matches(v4->data(), mapped->data(), 4, e.prefix)) return true;
      continue;
    }
    // An IPv4 address never matches a true IPv6 network, so ::/0 admits no IPv4. The skip also
    // keeps std::get below from throwing on a four-byte address.
    if (v4) continue;
    const auto& net6 = std::get<std::array<uint8_t, 16>>(e.address.bytes);
    const auto& a6 = std::get<std::array<uint8_t, 16>>(address.bytes);
    if (prefix_matches(a6.data(), net6.data(), 16, e.prefix)) return true;
  }
  return false;
}

bool allows_host(const Allowlist& list, std::string_view host) {
  const std::string name = lower_ascii(drop_trailing_dot(host));
  if (auto ip = parse_ip(name)) return allows_ip(list, *ip);
  for (const AllowEntry& e : list.entries) {
    if (e.kind == AllowEntry::Kind::Host && e.name == name) return true;
    // The byte before the suffix must be a dot: with the entry ".example.com", "api.example.com"
    // and "example.com" pass but "badexample.com" does not.
    if (e.kind == AllowEntry::Kind::Suffix &&
        (name == e.name || (name.size() > e.name.size() && name.ends_with(e.name) &&
                            name[name.size() - e.name.size() - 1] == '.'))) {
      return true;
    }
  }
  return false;
}

bool never_routable(const IpAddress& address) {
  if (auto v4 = as_v4(address)) return v4_never_routable(*v4);
  const auto& b = std::get<std::array<uint8_t, 16>>(address.bytes);
  bool zero_to_14 = true;
  for (size_t i = 0; i < 15; ++i) zero_to_14 = zero_to_14 && b[i] == 0;
  if (zero_to_14 && (b[15] == 0 || b[15] == 1)) return true;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: the link-local
  // range fe80::/10.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
  if (b[0] == 0xFF) return true;
  static const auto metadata = parse_ip("fd00:ec2::254");
  return address == *metadata;
}

bool is_loopback(const IpAddress& address) {
  if (auto v4 = as_v4(address)) return (*v4)[0] == 127;
  const auto& b = std::get<std::array<uint8_t, 16>>(address.bytes);
  for (size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool allows_addr(const Allowlist& list, const IpAddress& address) {
  if (never_routable(address)) return list.allow_loopback && is_loopback(address) && allows_ip(list, address);
  return allows_ip(list, address);
}

bool admits_url_host(const Allowlist& list, std::string_view host) {
  const std::string_view trimmed = drop_trailing_dot(host);
  // Literals are caught here because allows_host would send them to allows_ip alone, without the
  // never-routable rule.
  if (auto ip = parse_ip(trimmed)) return allows_addr(list, *ip);
  return allows_host(list, host);
}

std::optional<ResolveError> filter_resolved(const Allowlist& list, std::string_view host,
                                            const std::vector<IpAddress>& addresses) {
  if (addresses.empty()) return ResolveError::resolve(std::string(host), "no addresses");
  const bool name_ok = !parse_ip(drop_trailing_dot(host)) && allows_host(list, host);
  for (const IpAddress& a : addresses) {
    // Comes before the `name_ok` shortcut, so a name entry cannot admit a link-local or metadata
    // address. One refused address fails the whole host, even when others would pass.
    if (never_routable(a) && !(list.allow_loopback && is_loopback(a))) {
      return ResolveError::never_routable(std::string(host), a);
    }
    if (name_ok) continue;
    if (!allows_ip(list, a)) return ResolveError::not_allowed(std::string(host), a);
  }
  return std::nullopt;
}

}  // namespace korvel::net
