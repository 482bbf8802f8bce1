/*
 * Parses rate texts into a count and a per-second rate, giving nothing for text that does not fit.
 * For example, "90/m" yields a count of 90 and 1.5 per second.
 */
#include "core/records/rate.h"

#include <charconv>
#include <cmath>

#include "core/text/unicode.h"

namespace korvel::records {
namespace {

// A decimal number: optional sign, digits with an optional fraction (".5" and "5." included),
// optional exponent. "inf" and "nan" spellings parse too but are not finite.
std::optional<double> decimal(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed here. Without the second
  // check "+-5" would read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  double v = 0;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v, std::chars_format::general);
  // Requiring the end of the text refuses trailing characters, as in "10x".
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Rate> parse_rate(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const auto count = decimal(text::trim_unicode_space(text.substr(0, slash)));
  // The finite check is needed because infinity and NaN would both get past the comparison with 1.
  if (!count || !std::isfinite(*count) || *count < 1) return std::nullopt;
  const std::string_view unit = text::trim_unicode_space(text.substr(slash + 1));
  double seconds = 0;
  if (unit == "s" || unit == "sec" || unit == "second") {
    seconds = 1;
  } else if (unit == "m" || unit == "min" || unit == "minute") {
    seconds = 60;
  } else if (unit == "h" || unit == "hr" || unit == "hour") {
    seconds = 3600;
  } else {
    return std::nullopt;
  }
  return Rate{*count, *count / seconds};
}

}  // namespace korvel::records
