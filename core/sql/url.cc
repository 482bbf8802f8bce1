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

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Password in the URI form: the userinfo's part after ':', and "password" query parameters.
void uri_password_spans(std::string_view url, size_t authority_begin, std::vector<Span>& out) {
  size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos && colon < at) {
      out.push_back({authority_begin + colon + 1, authority_begin + at});
    }
  }
  size_t query = url.find('?', authority_end);
  if (query == std::string_view::npos) return;
  size_t end = url.find('#', query);
  if (end == std::string_view::npos) end = url.size();
  size_t pos = query + 1;
  while (pos < end) {
    size_t amp = url.find('&', pos);
    if (amp == std::string_view::npos || amp > end) amp = end;
    std::string_view pair = url.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && iequals(pair.substr(0, eq), "password")) {
      out.push_back({pos + eq + 1, amp});
    }
    pos = amp + 1;
  }
}

// Password in the key/value form: password=value or password = 'quoted \' value'.
void keyword_password_spans(std::string_view s, std::vector<Span>& out) {
  size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    size_t key_begin = pos;
    while (pos < s.size() && s[pos] != '=' && !std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    std::string_view key = s.substr(key_begin, pos - key_begin);
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos >= s.size() || s[pos] != '=') {
      if (pos == key_begin) ++pos;
      continue;
    }
    ++pos;
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    size_t value_begin = pos;
    if (pos < s.size() && s[pos] == '\'') {
      ++pos;
      while (pos < s.size() && s[pos] != '\'') pos += (s[pos] == '\\' && pos + 1 < s.size()) ? 2 : 1;
      if (pos < s.size()) ++pos;
      if (iequals(key, "password") && pos - value_begin >= 2) {
        out.push_back({value_begin + 1, s[pos - 1] == '\'' ? pos - 1 : pos});
      }
    } else {
      while (pos < s.size() && !std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
      if (iequals(key, "password")) out.push_back({value_begin, pos});
    }
  }
}

std::vector<Span> password_spans(std::string_view url) {
  std::vector<Span> spans;
  size_t scheme_end = url.find("://");
  bool uri = scheme_end != std::string_view::npos && scheme_end > 0 &&
             std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
             });
  if (uri) {
    uri_password_spans(url, scheme_end + 3, spans);
  } else {
    keyword_password_spans(url, spans);
  }
  std::erase_if(spans, [](const Span& s) { return s.end <= s.begin; });
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return spans;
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
  std::vector<Span> spans = password_spans(url);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    out.replace(it->begin, it->end - it->begin, "***");
  }
  return out;
}

std::string scrub_secrets(std::string_view text, std::string_view url) {
  std::string out(text);
  std::vector<Span> spans = password_spans(url);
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
