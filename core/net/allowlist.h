// The outbound allowlist of an HTTP event sink: which hosts and addresses the sink may reach.
//
// Entries are exact host names ("api.example.com"), domain suffixes (".example.com": the domain and
// every name under it) and IP networks ("10.0.0.0/8", or a bare address). Besides them a fixed set
// of never-routable addresses (unspecified, loopback, link-local, multicast, broadcast and two
// cloud metadata addresses) is refused whatever the entries say; loopback addresses only pass when
// `allow_loopback` is set and an entry admits them.
//
// An Allowlist is immutable once parsed and may be read from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/net/resolve_error.h"

namespace korvel::net {

struct AllowEntry {
  enum class Kind : uint8_t { Host, Suffix, Network };
  Kind kind = Kind::Host;
  std::string name;      // Host: lower-cased; Suffix: lower-cased, without its leading '.'
  IpAddress address;     // Network
  uint32_t prefix = 0;   // Network
};

struct AllowlistError {
  enum class Kind : uint8_t { Empty, Malformed };
  Kind kind = Kind::Empty;
  std::string entry;
  std::string reason;

  // "allowlist is empty", "malformed allowlist entry '{}': {}".
  std::string to_string() const;
};

struct Allowlist {
  std::vector<AllowEntry> entries;
  bool allow_loopback = false;
};

// The address an IPv4 or IPv6 literal (no brackets) stands for.
std::optional<IpAddress> parse_ip(std::string_view text);

// Parses comma-separated entries; the first malformed one ends the parse.
std::variant<std::vector<AllowEntry>, AllowlistError> parse_allowlist(std::string_view text);

// Does a network entry cover the address (IPv4-mapped IPv6 addresses count as IPv4)?
bool allows_ip(const Allowlist& list, const IpAddress& address);
// A host name (lower-cased, one trailing dot dropped) against the host and suffix entries; an IP
// literal against the network entries.
bool allows_host(const Allowlist& list, std::string_view host);
bool never_routable(const IpAddress& address);
bool is_loopback(const IpAddress& address);
// The never-routable rule (loopback apart with allow_loopback), then `allows_ip`.
bool allows_addr(const Allowlist& list, const IpAddress& address);
// The test of a URL's host: IP literals by `allows_addr`, names by `allows_host`.
bool admits_url_host(const Allowlist& list, std::string_view host);
// Every looked-up address of `host` must pass, or the first refused one is the error. A host
// admitted by name reaches every routable address; otherwise only addresses a network entry covers.
std::optional<ResolveError> filter_resolved(const Allowlist& list, std::string_view host,
                                            const std::vector<IpAddress>& addresses);

}  // namespace korvel::net
