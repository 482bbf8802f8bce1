// Cutting UTF-8 text to a number of characters for quoting it in messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::text {

// `s` whole when it has at most `max_chars` Unicode scalar values, else its first `max_chars`
// followed by "…" (U+2026). Counts lead bytes only, so a cut never splits a UTF-8 sequence.
std::string shorten_chars(std::string_view s, size_t max_chars);

}  // namespace korvel::text
