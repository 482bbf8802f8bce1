// Keeping database passwords out of texts.
//
// A database URL may carry a password. No error text, log line, repr or report ever holds one: where
// a URL must be shown it goes through `redact_url`, and texts from a client library that may echo
// parts of the connection string go through `scrub_secrets`. Both read PostgreSQL URLs and
// connection strings as libpq opens them, and Redis URLs as the Redis client opens them, erring on
// the side of hiding more when a URL could be read two ways.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/core_error.h"

namespace korvel::sql {

// The URL with every secret it carries replaced by "***":
// - in the URI form (scheme://userinfo@host...), the password of the userinfo (see
//   `pg_connect_params` for where it ends: an unencoded '#', '?', ':', '/' or '@' in the password
//   is hidden with it);
// - the value of every parameter after a '?' or '&' whose name (percent-decoded, any case) is a
//   secret's: "pass", or one ending in "password", "passwd", "secret" or "token" ("password",
//   "sslpassword" ...); the value runs to the next '&' or the end (or the userinfo's end, inside it);
// - in the key/value form (host=db password='se cret'), the value of every such key, quoted or
//   not, backslash escapes included.
// A URL without a secret comes back unchanged.
std::string redact_url(std::string_view url);

// `text` with every occurrence of the URL, and of each secret it holds (as written and
// percent-decoded), replaced: the URL by its redacted form, a secret by "***".
std::string scrub_secrets(std::string_view text, std::string_view url);

// A PostgreSQL URL as the engine connects with it: the keywords handed to libpq in order (a later
// one wins), and whether libpq expands "dbname" itself (the key/value form, read by libpq as it is).
struct PgConnectParams {
  std::vector<std::pair<std::string, std::string>> keywords;
  bool expand_dbname = false;
};

// Reads a URL of the URI form (postgresql://user:password@host:port,host2/dbname?key=value&...)
// into libpq keywords, each part percent-decoded, so libpq never reads the URL another way. The
// userinfo runs to the last '@' before the first '/' (else '?') after its first '@', as
// `redact_url` reads it: an unencoded '@', ':', '?' or '#' in the password stays in the password.
// A userinfo holding an unencoded '/' could as well end before it (the host and port would then
// hold parts of the password): such a URL is refused with `CoreError::config`, whose text shows no
// part of it and asks for the password to be percent-encoded. Any other text is handed to libpq as
// its key/value form.
Result<PgConnectParams> pg_connect_params(std::string_view url);

}  // namespace korvel::sql
