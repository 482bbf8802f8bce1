// Pieces of the document reader that need no parser state: number classification, the texts of
// the reader's messages, string checks and positions. Internal to core/json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/core_error.h"

namespace korvel::json::support {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

// A JSON number as the reader sees it: a non-negative integer that fits 64 unsigned bits, a
// negative one that fits 64 signed bits, or else a floating-point value (any fraction or exponent,
// "-0", and integers beyond those ranges). A value beyond the double range is OutOfRange.
struct Number {
  enum class Tag : uint8_t { Unsigned, Signed, Float, OutOfRange };
  Tag tag = Tag::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
};

// `text` is a number the parser has accepted (JSON grammar).
Number classify_number(std::string_view text);

// What was found, for "invalid type: {}, expected {}" and "invalid value: {}, expected {}":
// "integer `5`", "floating point `1.5`", "string \"x\"".
std::string found_number(const Number& n);
std::string found_string(std::string_view text);

// "unknown variant `x`, expected one of `A`, `B`, `C`" and its shorter forms.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// The line and column of a byte index: the line counts from 1, the column counts the bytes
// between the last line feed before `index` and `index`.
JsonError error_at(std::string_view input, size_t index, std::string message);

// Checks a decoded string the record keeps. `raw` is its source text from the opening to the
// closing quotation mark, which ends at `raw_end` in the input. A lone trailing surrogate escape
// fails at that escape; other invalid UTF-8 fails after the closing quotation mark.
std::optional<std::pair<size_t, std::string_view>> check_string(std::string_view decoded, std::string_view raw,
                                                                size_t raw_end);

bool is_blank(char c);

}  // namespace korvel::json::support
