// Standard Base64 (RFC 4648 section 4 alphabet, '=' padding) for byte strings kept as JSON text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/bytes.h"

namespace korvel::json {

// Padded standard Base64; "" for no bytes.
std::string base64_encode(std::span<const uint8_t> bytes);

// Decodes canonical padded standard Base64 only: the standard alphabet, a length that is a
// multiple of four, exactly the padding the length needs and zero bits after the last symbol.
// Anything else fails with the decoder's text in `error` ("Invalid symbol 33, offset 4.",
// "Invalid padding", "Invalid input length: 5", "Invalid last symbol 66, offset 3.").
bool base64_decode(std::string_view text, Bytes& out, std::string& error);

}  // namespace korvel::json
