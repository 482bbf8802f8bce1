// Quoting a text for a message, so its bounds and control characters show.
#pragma once

#include <string>
#include <string_view>

namespace korvel::text {

// `text` in double quotes with '"' and '\' escaped by a backslash, tab, carriage return and
// newline as \t, \r, \n and the other control characters (and DEL) as \u{hex}.
std::string quoted_literal(std::string_view text);

}  // namespace korvel::text
