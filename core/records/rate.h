// Rate texts: "<count>/<unit>", as quotas, task rate limits and retry budgets write them.
#pragma once

#include <optional>
#include <string_view>

namespace korvel::records {

struct Rate {
  double count = 0;       // the count as written
  double per_second = 0;  // tokens per second
};

// A rate text: exactly two parts around one '/'. The first, trimmed of Unicode white space, is a
// decimal number that is finite and at least 1; the second, trimmed the same way, is a unit in
// lower case: "s", "sec" or "second" (the count per second), "m", "min" or "minute" (divided by
// 60), "h", "hr" or "hour" (divided by 3600). Nothing for any other text.
std::optional<Rate> parse_rate(std::string_view text);

}  // namespace korvel::records
