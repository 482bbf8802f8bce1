// Step names, explicit keys and step identities.
//
// A step name is 1 to 128 bytes of UTF-8 without '#' or ':'; an explicit key is 1 to 256 bytes of
// any text. A step's identity is "name:key" for a keyed step and "name#n" for the n-th unkeyed
// step of that name in an attempt (from 0). Since a name holds neither separator, the two forms
// never collide and the name is everything before the first '#' or ':'.
//
// Every rule violation is CoreError::Config; names and keys inside its text are quoted in the
// short form of `shorten_for_message`. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel::step {

inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxKeyBytes = 256;
// Names and keys quoted in messages keep this many characters (Unicode scalar values).
inline constexpr size_t kQuotedChars = 48;

// Checks, in this order: empty, over 128 bytes, holds '#', holds ':' (the whole name is searched
// for '#' before any search for ':').
Status validate_step_name(std::string_view name);

// "name:key" after the name's checks, then the key's: empty (an empty key is an error, never an
// absent key), over 256 bytes.
Result<std::string> keyed_step_id(std::string_view name, std::string_view key);

// "name#occurrence"; the caller has validated the name.
std::string occurrence_step_id(std::string_view name, uint32_t occurrence);

// The identity a step session would give: keyed when `key` is set (the occurrence is then
// ignored), else by occurrence.
Result<std::string> derive_step_key(std::string_view name, const std::optional<std::string>& key,
                                    uint32_t occurrence);

// The text whole when it has at most 48 characters, else its first 48 and "…". Messages only:
// identities, stored values and idempotency keys always use the full text.
std::string shorten_for_message(std::string_view text);

// The key handed to downstream services for a step: the run key, ':', the step identity.
std::string idempotency_key(std::string_view run_key, std::string_view step_key);

}  // namespace korvel::step
