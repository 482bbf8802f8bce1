/*
 * Finds the cut in one pass, stopping at the first character over the limit.
 */
#include "core/text/shorten.h"

namespace korvel::text {

std::string shorten_chars(std::string_view s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // "abc" with limit 2 stops at index 2.
    if (chars == max_chars) return std::string(s.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(s);
}

}  // namespace korvel::text
