#include "core/step/key.h"

#include <fmt/format.h>

#include "core/text/shorten.h"

namespace korvel::step {

namespace {

CoreError separator_error(std::string_view name, char separator) {
  return CoreError::config(fmt::format("step name '{}' contains '{}', which separates a name from its key",
                                       shorten_for_message(name), separator));
}

}  // namespace

Status validate_step_name(std::string_view name) {
  if (name.empty()) return CoreError::config("a step name must not be empty");
  if (name.size() > kMaxNameBytes) {
    return CoreError::config(fmt::format("step name '{}' is {} bytes, over the {} byte limit",
                                         shorten_for_message(name), name.size(), kMaxNameBytes));
  }
  if (name.find('#') != std::string_view::npos) return separator_error(name, '#');
  if (name.find(':') != std::string_view::npos) return separator_error(name, ':');
  return {};
}

Result<std::string> keyed_step_id(std::string_view name, std::string_view key) {
  KORVEL_TRY(validate_step_name(name));
  if (key.empty()) {
    return CoreError::config(fmt::format("step '{}' was given an empty key; omit the key to number it by occurrence",
                                         shorten_for_message(name)));
  }
  if (key.size() > kMaxKeyBytes) {
    return CoreError::config(fmt::format("key '{}' of step '{}' is {} bytes, over the {} byte limit",
                                         shorten_for_message(key), shorten_for_message(name), key.size(),
                                         kMaxKeyBytes));
  }
  return fmt::format("{}:{}", name, key);
}

std::string occurrence_step_id(std::string_view name, uint32_t occurrence) {
  return fmt::format("{}#{}", name, occurrence);
}

Result<std::string> derive_step_key(std::string_view name, const std::optional<std::string>& key,
                                    uint32_t occurrence) {
  if (key) return keyed_step_id(name, *key);
  KORVEL_TRY(validate_step_name(name));
  return occurrence_step_id(name, occurrence);
}

std::string shorten_for_message(std::string_view text) { return text::shorten_chars(text, kQuotedChars); }

std::string idempotency_key(std::string_view run_key, std::string_view step_key) {
  return fmt::format("{}:{}", run_key, step_key);
}

}  // namespace korvel::step
