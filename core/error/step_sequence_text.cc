#include "core/error/step_sequence_text.h"

#include <fmt/format.h>

namespace korvel {
namespace {

constexpr size_t kQuotedChars = 48;

// The first `kQuotedChars` scalar values of UTF-8 text and "…" when it is longer. Continuation
// bytes (10xxxxxx) do not start a scalar value, so a cut never splits one.
std::string shortened(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == kQuotedChars) return std::string(s.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(s);
}

}  // namespace

StepSequenceSides step_sequence_sides(std::string_view recorded_key, StepKind recorded_kind,
                                      std::string_view asked_key, StepKind asked_kind) {
  if (recorded_key != asked_key) {
    return {fmt::format("'{}'", shortened(recorded_key)), fmt::format("'{}'", shortened(asked_key))};
  }
  return {fmt::format("'{}' as a {} step", recorded_key, step_kind_text(recorded_kind)),
          fmt::format("'{}' as a {} step", asked_key, step_kind_text(asked_kind))};
}

}  // namespace korvel
