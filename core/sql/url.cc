#include "core/sql/url.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace korvel::sql {
namespace {

struct Span {
  size_t begin;
  size_t end;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a query parameter or connection keyword of this name carries a secret.
bool is_secret_name(std::string_view raw_name) {
  const std::string name = lowercase(percent_decode(raw_name));
  if (name == "pass") return true;
  for (std::string_view suffix : {"password", "passwd", "secret", "token"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// Where the userinfo of the URI form ends (the position of its '@'), if it has one: the last '@'
// before the first '/' after the first '@' (before the first '?' after it when no '/' follows), so
// that an unencoded '@', '?' or '/' in the password stays in it; and when the path after that '/'
// holds an '@' too, the same from that '@' on (a database name holds no '@', a password may hold
// "@.../...@"). libpq ends the userinfo at the first '@' and the Redis client at the last: this
// reading hides both. A '/' or '?' before the '@' with no ':' before it (no password:
// "host/db?application_name=a@b") ends the authority as usual instead.
std::optional<size_t> userinfo_end(std::string_view url, size_t authority_begin) {
  size_t end = url.find('@', authority_begin);
  if (end == std::string_view::npos) return std::nullopt;
  for (;;) {
    size_t stop = url.find('/', end);
    if (stop == std::string_view::npos) stop = url.find('?', end);
    if (stop == std::string_view::npos) stop = url.size();
    end = url.substr(0, stop).rfind('@');
    const size_t path_end = std::min(url.find('?', stop), url.size());
    const size_t next = url.substr(0, path_end).find('@', stop);
    if (stop >= url.size() || url[stop] != '/' || next == std::string_view::npos) break;
    end = next;
  }
  const size_t slash = url.find_first_of("/?", authority_begin);
  if (slash < end && url.substr(authority_begin, slash - authority_begin).find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  return end;
}

// Where the authority of the URI form begins (just after "scheme://"), if `url` is of that form.
std::optional<size_t> authority_begin(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const bool uri = scheme_end != std::string_view::npos && scheme_end > 0 &&
                   std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                   });
  if (!uri) return std::nullopt;
  return scheme_end + 3;
}

// Secrets in the URI form: the userinfo's part after ':', and the values of secret query
// parameters. A parameter is looked for after every '?' and '&', not only in the query where libpq
// finds it: a '?' or '@' in an unexpected place cannot move a secret out of view.
void uri_secret_spans(std::string_view url, size_t authority_begin, std::vector<Span>& out) {
  const std::optional<size_t> userinfo = userinfo_end(url, authority_begin);
  const size_t userinfo_end = userinfo.value_or(authority_begin);
  if (const size_t colon = url.find(':', authority_begin); userinfo && colon < userinfo_end) {
    out.push_back({colon + 1, userinfo_end});
  }
  for (size_t mark = url.find_first_of("?&", authority_begin); mark != std::string_view::npos;
       mark = url.find_first_of("?&", mark + 1)) {
    const size_t eq = url.find('=', mark + 1);
    if (eq == std::string_view::npos) return;
    const std::string_view name = url.substr(mark + 1, eq - mark - 1);
    if (name.find_first_of("?&/@") != std::string_view::npos || !is_secret_name(name)) continue;
    // A value inside the userinfo ends with it.
    const size_t end = std::min(url.find('&', eq + 1), mark < userinfo_end ? userinfo_end : url.size());
    out.push_back({eq + 1, end});
  }
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Secrets in the key/value form: the values of secret keywords, as libpq reads them (optional
// blanks around '=', a value in single quotes or up to the next blank, a backslash escaping the
// character after it in either).
void keyword_secret_spans(std::string_view s, std::vector<Span>& out) {
  size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    const size_t key_begin = pos;
    while (pos < s.size() && s[pos] != '=' && !is_space(s[pos])) ++pos;
    const std::string_view key = s.substr(key_begin, pos - key_begin);
    while (pos < s.size() && is_space(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != '=') {
      if (pos == key_begin) ++pos;
      continue;
    }
    ++pos;
    while (pos < s.size() && is_space(s[pos])) ++pos;
    const bool quoted = pos < s.size() && s[pos] == '\'';
    if (quoted) ++pos;
    const size_t value_begin = pos;
    while (pos < s.size() && (quoted ? s[pos] != '\'' : !is_space(s[pos]))) {
      pos += (s[pos] == '\\' && pos + 1 < s.size()) ? 2 : 1;
    }
    if (is_secret_name(key)) out.push_back({value_begin, pos});
    if (quoted && pos < s.size()) ++pos;
  }
}

std::vector<Span> secret_spans(std::string_view url) {
  std::vector<Span> spans;
  if (const std::optional<size_t> begin = authority_begin(url)) {
    uri_secret_spans(url, *begin, spans);
  } else {
    keyword_secret_spans(url, spans);
  }
  std::erase_if(spans, [](const Span& s) { return s.end <= s.begin; });
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // A parameter found inside the userinfo's password overlaps it: one span covers both.
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out(url);
  std::vector<Span> spans = secret_spans(url);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    out.replace(it->begin, it->end - it->begin, "***");
  }
  return out;
}

std::string scrub_secrets(std::string_view text, std::string_view url) {
  std::string out(text);
  std::vector<Span> spans = secret_spans(url);
  if (spans.empty()) return out;
  replace_all(out, url, redact_url(url));
  // Longer secrets first, so that a password holding another one is replaced whole.
  std::vector<std::string> secrets;
  for (const Span& s : spans) {
    std::string_view raw = url.substr(s.begin, s.end - s.begin);
    secrets.emplace_back(raw);
    secrets.push_back(percent_decode(raw));
  }
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) replace_all(out, secret, "***");
  return out;
}

namespace {

// Splits `text` at every `separator`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t begin = 0;;) {
    const size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

// The host list of the URI form ("host:port,[::1]:port,...") as libpq's comma-separated "host" and
// "port" keywords (empty when no entry names one).
Status read_hosts(std::string_view list, PgConnectParams& out) {
  std::string hosts;
  std::string ports;
  bool any_host = false;
  bool any_port = false;
  bool first = true;
  for (std::string_view entry : split(list, ',')) {
    if (!first) {
      hosts.push_back(',');
      ports.push_back(',');
    }
    first = false;
    std::string_view host = entry;
    std::string_view port;
    if (entry.starts_with('[')) {
      const size_t close = entry.find(']');
      const std::string_view rest = close == std::string_view::npos ? std::string_view() : entry.substr(close + 1);
      if (close == std::string_view::npos || (!rest.empty() && rest[0] != ':')) {
        return CoreError::config("the PostgreSQL URL holds a bracketed host address without its ']' or a port after it");
      }
      host = entry.substr(1, close - 1);
      if (!rest.empty()) port = rest.substr(1);
    } else if (const size_t colon = entry.find(':'); colon != std::string_view::npos) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    hosts += percent_decode(host);
    ports += percent_decode(port);
    any_host = any_host || !host.empty();
    any_port = any_port || !port.empty();
  }
  if (any_host) out.keywords.emplace_back("host", std::move(hosts));
  if (any_port) out.keywords.emplace_back("port", std::move(ports));
  return {};
}

}  // namespace

Result<PgConnectParams> pg_connect_params(std::string_view url) {
  PgConnectParams out;
  const std::optional<size_t> begin = authority_begin(url);
  if (!begin || !(url.starts_with("postgresql://") || url.starts_with("postgres://"))) {
    out.keywords.emplace_back("dbname", std::string(url));
    out.expand_dbname = true;
    return out;
  }
  size_t pos = *begin;
  if (const std::optional<size_t> end = userinfo_end(url, pos)) {
    const std::string_view userinfo = url.substr(pos, *end - pos);
    if (userinfo.find('/') != std::string_view::npos) {
      return CoreError::config(
          "the PostgreSQL URL can be read in more than one way: its user name or password holds an unencoded "
          "'/' (or '@'); percent-encode them in the URL ('/' as %2F, '@' as %40)");
    }
    const size_t colon = userinfo.find(':');
    if (colon != 0) out.keywords.emplace_back("user", percent_decode(userinfo.substr(0, colon)));
    if (colon != std::string_view::npos) {
      out.keywords.emplace_back("password", percent_decode(userinfo.substr(colon + 1)));
    }
    pos = *end + 1;
  }
  size_t hosts_end = url.find_first_of("/?", pos);
  if (hosts_end == std::string_view::npos) hosts_end = url.size();
  KORVEL_TRY(read_hosts(url.substr(pos, hosts_end - pos), out));
  size_t query = url.find('?', hosts_end);
  if (hosts_end < url.size() && url[hosts_end] == '/') {
    const std::string dbname = percent_decode(url.substr(hosts_end + 1, query == std::string_view::npos
                                                                            ? std::string_view::npos
                                                                            : query - hosts_end - 1));
    if (!dbname.empty()) out.keywords.emplace_back("dbname", dbname);
  }
  if (query == std::string_view::npos) return out;
  for (std::string_view parameter : split(url.substr(query + 1), '&')) {
    const size_t eq = parameter.find('=');
    if (eq == std::string_view::npos) {
      return CoreError::config("the PostgreSQL URL holds a query parameter without '=' and a value");
    }
    std::string key = percent_decode(parameter.substr(0, eq));
    std::string value = percent_decode(parameter.substr(eq + 1));
    if (key == "ssl" && value == "true") {  // the JDBC spelling libpq also takes
      key = "sslmode";
      value = "require";
    }
    out.keywords.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace korvel::sql
