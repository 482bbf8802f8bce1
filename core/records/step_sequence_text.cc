/*
 * Words the two sides of a step mismatch so that the texts show what differs.
 */
#include "core/records/step_sequence_text.h"

#include <fmt/format.h>

#include "core/text/shorten.h"

namespace korvel {
namespace {

constexpr size_t kQuotedChars = 48;  // as step names are quoted everywhere

std::string shortened(std::string_view s) { return text::shorten_chars(s, kQuotedChars); }

}  // namespace

StepSequenceSides step_sequence_sides(std::string_view recorded_key, StepKind recorded_kind,
                                      std::string_view asked_key, StepKind asked_kind) {
  // Differing keys are enough to tell the steps apart, so the kinds are left out even if they
  // differ too.
  if (recorded_key != asked_key) {
    return {fmt::format("'{}'", shortened(recorded_key)), fmt::format("'{}'", shortened(asked_key))};
  }
  // Both keys are equal here, so only the kind can distinguish the sides.
  return {fmt::format("'{}' as a {} step", recorded_key, step_kind_text(recorded_kind)),
          fmt::format("'{}' as a {} step", asked_key, step_kind_text(asked_kind))};
}

}  // namespace korvel
