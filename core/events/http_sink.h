// The HTTP event sink: posts job events as CloudEvents to one HTTPS endpoint (or HTTP to a
// loopback host when the configuration allows it).
//
// Everything outbound is constrained: the URL's host must be on the sink's allowlist, every address
// a connection uses comes from the allowlist-checking resolver, no proxy is used (proxy variables of
// the environment are ignored, so no connection can bypass the resolver), redirects are never
// followed, and secrets come only from environment variables and never appear in a message.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/events/config.h"
#include "core/events/hub.h"
#include "core/net/allowlist.h"

namespace korvel::events::http {

// A checked endpoint URL.
struct CheckedUrl {
  std::string url;     // as given, trimmed
  std::string scheme;  // "http" or "https"
  std::string host;    // a domain name, or an IP address in its standard text form (no brackets)
  uint16_t port = 0;
};

// Trims, parses and checks the URL against the allowlist; the error text on failure.
std::variant<CheckedUrl, std::string> check_url(std::string_view text, const net::Allowlist& allowlist);

// An IPv4 literal whose first byte is 127, ::1, an IPv4-mapped address of 127.x, or "localhost" in
// any ASCII case (one trailing '.' dropped); always false without allow_loopback.
bool is_loopback_host(std::string_view host, bool allow_loopback);

// The secret held by the environment variable that `key`'s value names; none when `variable` is
// absent. Unset, empty or not UTF-8: "{key} names '{variable}', which is unset or empty".
std::variant<std::optional<std::string>, std::string> secret_from_env(std::string_view key,
                                                                      const std::optional<std::string>& variable);

// HMAC-SHA256 of `message` keyed by `secret`.
std::array<uint8_t, 32> sign_request(std::string_view secret, std::string_view message);

// Builds the sink; the error text on failure.
std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const HttpSinkConfig& config,
                                                                 std::string_view source);

}  // namespace korvel::events::http
