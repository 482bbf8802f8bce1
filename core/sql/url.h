// Keeping database passwords out of texts.
//
// A database URL may carry a password. No error text, log line, repr or report ever holds one: where
// a URL must be shown it goes through `redact_url`, and texts from a client library that may echo
// parts of the connection string go through `scrub_secrets`.
#pragma once

#include <string>
#include <string_view>

namespace korvel::sql {

// The URL with its password replaced by "***". Understands the URI form
// (scheme://user:password@host/..., and a "password" query parameter) and the key/value form
// (password=secret or password='se cret'). A URL without a password comes back unchanged.
std::string redact_url(std::string_view url);

// `text` with every occurrence of the URL, and of the password it holds (as written and
// percent-decoded), replaced: the URL by its redacted form, the password by "***".
std::string scrub_secrets(std::string_view text, std::string_view url);

}  // namespace korvel::sql
