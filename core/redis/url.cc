/*
 * Parses a connection URL into ConnectSettings. The scheme picks the form: parse_tcp reads
 * credentials, host, port and database from the authority and path, while parse_unix reads a
 * socket path and takes the rest from the query. Both hand credentials to set_credential and the
 * database to set_db, which leave the setting untouched when the part is empty. The first part
 * that does not parse ends the call with a configuration error.
 */
#include "core/redis/url.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/text/unicode.h"

namespace korvel::redis {
namespace {

// The reasons passed in hold no piece of the URL, which can carry a password; keep it so, as error
// texts tend to be logged.
CoreError connection_error(std::string_view reason) {
  return CoreError::config(fmt::format("Redis connection error: {}", reason));
}

constexpr std::string_view kDidNotParse = "Redis URL did not parse";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; none when an escape is cut short or not hexadecimal.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs three characters from here: in "a%4" two are left, so it is cut short.
    if (s.size() - i < 3) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Status set_credential(std::string_view raw, std::optional<std::string>& slot, std::string_view what) {
  if (raw.empty()) return {};
  std::optional<std::string> decoded = percent_decode(raw);
  if (!decoded) return connection_error(kDidNotParse);
  // Checked after decoding, because escapes can spell bytes that are not UTF-8.
  if (!text::is_valid_utf8(*decoded)) {
    return connection_error(fmt::format("{} is not valid UTF-8 string", what));
  }
  slot = std::move(*decoded);
  return {};
}

Status set_db(std::string_view raw, ConnectSettings& settings) {
  if (raw.empty()) return {};
  int64_t db = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), db);
  // The signed parse accepts a minus, so negatives need their own test; "1/2" fails because the
  // parse stops at the slash.
  if (ec != std::errc() || end != raw.data() + raw.size() || db < 0) {
    return connection_error("Invalid database number");
  }
  settings.db = db;
  return {};
}

// The URL is split before anything is decoded, so a slash, question mark or hash inside a
// credential must be written as an escape.
Result<ConnectSettings> parse_tcp(std::string_view rest) {
  ConnectSettings settings;
  // Query and fragment carry nothing this client uses.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  // The last @ ends the credentials and the first colon splits them: "u:a:b@c@h" gives user "u",
  // password "a:b@c" and host "h".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    KORVEL_TRY(set_credential(userinfo.substr(0, colon), settings.user, "Username"));
    if (colon != std::string_view::npos) {
      KORVEL_TRY(set_credential(userinfo.substr(colon + 1), settings.password, "Password"));
    }
  }

  std::string_view host = authority;
  std::string_view port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:6380" gives host "::1"
  // and port "6380".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return connection_error(kDidNotParse);
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return connection_error(kDidNotParse);
      port = after.substr(1);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return connection_error(kDidNotParse);
  settings.host = std::string(host);
  if (!port.empty()) {
    uint16_t p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // A port above 65535 does not fit uint16_t and fails in the parse; an empty one, as in "h:",
    // skips this block and leaves the setting as it was.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0) {
      return connection_error(kDidNotParse);
    }
    settings.port = p;
  }
  KORVEL_TRY(set_db(path, settings));
  return settings;
}

Result<ConnectSettings> parse_unix(std::string_view rest) {
  ConnectSettings settings;
  rest = rest.substr(0, rest.find('#'));
  const size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  // "unix:///tmp/s" gives an empty authority and the path "/tmp/s"; "localhost" as the authority
  // is accepted and ignored.
  if (path.starts_with("localhost/")) path.remove_prefix(9);
  // Decoded after the query is cut off, so %3F puts a question mark in the path.
  std::optional<std::string> decoded = percent_decode(path);
  if (!decoded) return connection_error(kDidNotParse);
  if (decoded->empty() || decoded->front() != '/') return connection_error("Missing socket path");
  settings.unix_path = std::move(*decoded);

  // Unknown names are skipped, and a repeated name overwrites the earlier value unless its own
  // value is empty.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (name == "db") {
      KORVEL_TRY(set_db(value, settings));
    } else if (name == "user") {
      KORVEL_TRY(set_credential(value, settings.user, "Username"));
    } else if (name == "pass") {
      KORVEL_TRY(set_credential(value, settings.password, "Password"));
    }
  }
  return settings;
}

}  // namespace

// Leaves out user and password. A socket path takes precedence over host and port: "/tmp/s" with
// database 2 gives "unix:/tmp/s/2".
std::string ConnectSettings::describe() const {
  if (!unix_path.empty()) return fmt::format("unix:{}/{}", unix_path, db);
  return fmt::format("{}:{}/{}", host, port, db);
}

Result<ConnectSettings> parse_url(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return connection_error(kDidNotParse);
  const std::string_view scheme = url.substr(0, sep);
  const std::string_view rest = url.substr(sep + 3);
  if (scheme == "redis" || scheme == "valkey") return parse_tcp(rest);
  if (scheme == "redis+unix" || scheme == "valkey+unix" || scheme == "unix") return parse_unix(rest);
  // TLS schemes are recognized just to give a clearer error than a failed parse.
  if (scheme == "rediss" || scheme == "valkeys") {
    return connection_error("can't connect with TLS, the feature is not enabled");
  }
  return connection_error(kDidNotParse);
}

}  // namespace korvel::redis
