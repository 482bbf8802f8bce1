#include "core/sql/url.h"

#include <algorithm>
#include <cctype>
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

// Secrets in the URI form: the userinfo's part after ':', and the values of secret query
// parameters. The userinfo ends at the last '@' before the path (libpq ends it at the first one,
// the Redis client at the last: the wider reading hides both). A parameter is looked for after
// every '?' and '&', not only in the query where libpq finds it: a '?' or '@' in an unexpected
// place cannot move a secret out of view.
void uri_secret_spans(std::string_view url, size_t authority_begin, std::vector<Span>& out) {
  size_t path = url.find('/', authority_begin);
  if (path == std::string_view::npos) path = url.size();
  size_t userinfo_end = url.substr(0, path).rfind('@');
  if (userinfo_end == std::string_view::npos || userinfo_end < authority_begin) userinfo_end = authority_begin;
  if (const size_t colon = url.find(':', authority_begin); colon < userinfo_end) {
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
  size_t scheme_end = url.find("://");
  bool uri = scheme_end != std::string_view::npos && scheme_end > 0 &&
             std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
             });
  if (uri) {
    uri_secret_spans(url, scheme_end + 3, spans);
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

}  // namespace korvel::sql
