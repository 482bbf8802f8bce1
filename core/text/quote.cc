/*
 * Builds the quoted text byte by byte, leaving multi-byte UTF-8 sequences as they are.
 */
#include "core/text/quote.h"

#include <fmt/format.h>

namespace korvel::text {

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // As a signed char, a byte from 0x80 up would compare below 0x20 and be escaped.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvel::text
