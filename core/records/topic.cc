/*
 * Converts topic modes to and from text and moves a log subscription's cursor forward. Positions
 * are parsed into number pairs for comparison, while the cursor itself stays text.
 */
#include "core/records/topic.h"

#include <charconv>
#include <cstdint>
#include <utility>

namespace korvel {
namespace {

// A stream entry id: decimal milliseconds, '-', decimal sequence number, both unsigned 64-bit.
std::optional<std::pair<uint64_t, uint64_t>> stream_position(std::string_view text) {
  // Splits at the first dash; a second one, as in "5-1-2", lands in the sequence part and fails
  // there.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    uint64_t v = 0;
    if (digits.empty()) return std::nullopt;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
  };
  auto ms = number(text.substr(0, dash));
  auto seq = number(text.substr(dash + 1));
  if (!ms || !seq) return std::nullopt;
  return std::make_pair(*ms, *seq);
}

}  // namespace

std::string_view topic_mode_text(TopicMode m) { return m == TopicMode::Log ? "log" : "fanout"; }

std::optional<TopicMode> topic_mode_from_text(std::string_view s) {
  if (s == "fanout") return TopicMode::Fanout;
  if (s == "log") return TopicMode::Log;
  return std::nullopt;
}

namespace records {

bool advance_sub_cursor(SubEntry& sub, std::string_view position) {
  if (sub.mode != topic_mode_text(TopicMode::Log)) return false;
  const auto next = stream_position(position);
  if (!next) return false;
  if (sub.cursor) {
    const auto stored = stream_position(*sub.cursor);
    // Numeric order matters: "10-0" comes after "9-5", though as text it would sort before it. An
    // equal position counts as no move, so repeating an acknowledgement returns false.
    if (stored && *next <= *stored) return false;
  }
  // Keeps the caller's spelling, including leading zeros.
  sub.cursor = std::string(position);
  return true;
}

}  // namespace records
}  // namespace korvel
