// Connection settings of a Redis server, parsed from a database URL.
//
// Accepted forms:
//   redis://[user][:password@]host[:port][/db]      (also "valkey://"); port 6379 by default
//   redis+unix:///path/to/socket[?db=N&user=U&pass=P]  (also "valkey+unix://" and "unix://")
// The TLS schemes "rediss" and "valkeys" are refused: this build has no TLS transport for Redis.
//
// The settings hold the password to log in with; it is never part of an error text or of
// `describe()`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel::redis {

struct ConnectSettings {
  // Either a TCP address (host and port) or a Unix socket path (`unix_path` non-empty).
  std::string host;
  uint16_t port = 6379;
  std::string unix_path;
  std::optional<std::string> user;
  std::optional<std::string> password;
  int64_t db = 0;

  // "host:port/db" or "unix:path/db", without credentials: safe to show.
  std::string describe() const;
};

// Parses `url`. Fails with `CoreError::Config` "Redis connection error: <reason>", where the reason
// is "Redis URL did not parse", "can't connect with TLS, the feature is not enabled", "Invalid
// database number", "Missing socket path", or "Username is not valid UTF-8 string" / "Password is
// not valid UTF-8 string". The URL itself never appears in the error.
Result<ConnectSettings> parse_url(std::string_view url);

}  // namespace korvel::redis
