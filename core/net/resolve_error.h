// The error of the outbound host resolver: why a host name gave no address an HTTP sink may use.
//
// The HTTP client knows it only through its two renderings: `to_string` (one line, the error's
// display text) and `debug_string` (the variant name and its fields by name, in field order).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace korvel::net {

// One IPv4 or IPv6 address, network byte order.
struct IpAddress {
  std::variant<std::array<uint8_t, 4>, std::array<uint8_t, 16>> bytes;

  static IpAddress v4(std::array<uint8_t, 4> b) { return {b}; }
  static IpAddress v6(std::array<uint8_t, 16> b) { return {b}; }
  bool operator==(const IpAddress&) const = default;
};

// The address's standard text: dotted decimal for IPv4; for IPv6 the RFC 5952 form (lower-case
// groups without leading zeros, the first longest run of two or more zero groups as "::"), and
// "::ffff:" with the dotted decimal form for an IPv4-mapped address. No brackets, no port.
std::string ip_address_text(const IpAddress& a);

struct ResolveError {
  enum class Kind : uint8_t {
    NeverRoutable = 0,  // a resolved address that outbound connections must never reach
    NotAllowed = 1,     // a resolved address the sink's allowlist does not admit
    Resolve = 2,        // the host gave no address at all
  };

  Kind kind = Kind::Resolve;
  std::string host;    // as the HTTP client asked for it
  IpAddress address;   // NeverRoutable, NotAllowed: the first refused address
  std::string reason;  // Resolve: "no addresses", "semaphore closed", the lookup's own text, ...

  static ResolveError never_routable(std::string host, IpAddress address) {
    return {Kind::NeverRoutable, std::move(host), address, {}};
  }
  static ResolveError not_allowed(std::string host, IpAddress address) {
    return {Kind::NotAllowed, std::move(host), address, {}};
  }
  static ResolveError resolve(std::string host, std::string reason) {
    return {Kind::Resolve, std::move(host), {}, std::move(reason)};
  }

  // "host 'h' resolves to 10.0.0.1, which is not on the allowlist", "could not resolve 'h': ...".
  std::string to_string() const;
  // NotAllowed { host: "h", address: 10.0.0.1 }
  std::string debug_string() const;
};

}  // namespace korvel::net
