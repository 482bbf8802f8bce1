// The compact JSON writer's primitives, shared by every document the engine writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel::json {

// A JSON string: '"' and '\\' escaped by a backslash; U+0008, U+0009, U+000A, U+000C and U+000D
// as \b \t \n \f \r; the other control characters below U+0020 as \u00xx with lower-case hex;
// every other byte (the solidus and non-ASCII included) as it is.
void write_string(std::string& out, std::string_view text);

void write_int(std::string& out, int64_t value);

// The shortest decimal text that reads back to the same value, laid out with a fraction or an
// exponent as needed ("0.8", "1.0", "1e20", "1.5e-7", "-0.0"); null for NaN and the infinities.
void write_double(std::string& out, double value);

// The shortest round-trip text of a finite value in the same layout (no null case).
std::string double_text(double value);

// An array of the bytes as decimal integers ("[]" when empty).
void write_byte_array(std::string& out, std::span<const uint8_t> bytes);

}  // namespace korvel::json
