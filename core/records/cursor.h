// The keyset cursor of the `_after` listings: the sort value of the last row handed out, ':' and
// that row's id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel::records {

struct KeysetCursor {
  int64_t value = 0;  // the listing's sort value (for jobs their `created_at`)
  std::string id;

  bool operator==(const KeysetCursor&) const = default;
};

// Splits the text at its first ':'. The part before it is a decimal integer (an optional '+' or
// '-', then digits only) within the signed 64-bit range and not negative ("-0" reads as 0); the
// part after it is the id, taken whole and non-empty. Any other text fails with CoreError::Other
// "invalid cursor: " followed by the whole text.
Result<KeysetCursor> parse_keyset_cursor(std::string_view text);

// The cursor text of a row: the value in decimal, ':' and the id.
std::string keyset_cursor_text(int64_t value, std::string_view id);

}  // namespace korvel::records
