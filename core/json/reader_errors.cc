// Where the reading stops on failures that the parser reports, or that have no place of their
// own.
#include "core/json/reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvel::json::reading {

using support::kControlInString;
using support::kEofList;
using support::kEofObject;
using support::kEofString;
using support::kEofValue;

// Every field of an array form has its value: the array must end here.
bool DocumentReader::check_array_end(size_t end) {
  // Offsets given to fail count the bytes consumed up to the error, so i + 1 takes in the
  // offending byte, while running out of input reports the length itself.
  const size_t i = skip_blanks(end);
  if (i == in_.size()) return fail(i, kEofList);
  if (in_[i] == ']') return true;
  if (in_[i] == ',') {
    const size_t j = skip_blanks(i + 1);
    if (j < in_.size() && in_[j] == ']') return fail(j + 1, "trailing comma");
    // When the input ends after the comma, j equals the length and j + 1 lies one past it;
    // error_at clamps that. For `[1,2,` j is 5 and the reported offset is 5, not 6.
    return fail(j + 1, "trailing characters");
  }
  return fail(i + 1, "trailing characters");
}

bool DocumentReader::fail_settled(size_t from, std::string message) {
  size_t i = skip_blanks(from);
  // With no open container, or one of another kind, the position moves past the blanks only.
  if (!frames_.empty() && i < in_.size()) {
    const Frame& top = frames_.back();
    if (top.kind == FrameKind::Object && in_[i] == '}') {
      ++i;
    } else if (top.kind == FrameKind::Array && in_[i] == ']') {
      ++i;
    } else if (top.kind == FrameKind::Array && in_[i] == ',') {
      // After a comma the position is the first byte of the next element, which is not itself
      // counted.
      i = skip_blanks(i + 1);
    }
  }
  return fail(i, std::move(message));
}

// Gives the parser's error at offset `o` the rules' message and place. The codes of the first
// switch are settled at once; the others first pass the enumeration check, which needs the target
// still due. The result is false on every path, and fail keeps an error recorded earlier.
bool DocumentReader::translate(rapidjson::ParseErrorCode code, size_t o) {
  const size_t len = in_.size();
  const bool eof = o >= len;
  const size_t start = token_start();
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return eof ? fail(len, kEofValue) : fail(o + 1, "expected value");
    case rapidjson::kParseErrorStringMissQuotationMark: return fail(len, kEofString);
    case rapidjson::kParseErrorStringEscapeInvalid:
      // A backslash as the last byte is a string cut short. Otherwise the two bytes of the escape
      // are counted: `"\q"` has the backslash at 1 and fails at 3.
      if (in_[o] == '\\') return o + 1 >= len ? fail(len, kEofString) : fail(o + 2, "invalid escape");
      // A raw control character: a string that is skipped stops before it, a kept one after it.
      return fail(skipping() ? o : o + 1, kControlInString);
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: {
      // `o` is the backslash of the escape, or of the first half of a surrogate pair.
      auto hex4 = [&](size_t at) {
        if (at + 4 > len) return false;
        return std::all_of(in_.begin() + static_cast<ptrdiff_t>(at), in_.begin() + static_cast<ptrdiff_t>(at + 4),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
      };
      const size_t digits = hex4(o + 2) ? o + 8 : o + 2;
      if (digits + 4 > len) return fail(len, kEofString);
      return fail(digits + 4, "invalid escape");
    }
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      // The first half takes six bytes, so the second escape's backslash is due at o + 6, its 'u'
      // at o + 7 and its end at o + 12. The input may stop before any of these, hence a length
      // check ahead of each lookup.
      if (o + 6 >= len) return fail(len, kEofString);
      if (in_[o + 6] != '\\') return fail(o + 7, "unexpected end of hex escape");
      if (o + 7 >= len) return fail(len, kEofString);
      if (in_[o + 7] != 'u') return fail(o + 8, "unexpected end of hex escape");
      return fail(o + 12, "lone leading surrogate in hex escape");
    default: break;
  }
  // A malformed value: an enumeration refuses any first byte other than '"' or '{' before looking
  // further.
  const bool in_value = code == rapidjson::kParseErrorValueInvalid || code == rapidjson::kParseErrorNumberTooBig ||
                        code == rapidjson::kParseErrorNumberMissFraction ||
                        code == rapidjson::kParseErrorNumberMissExponent;
  // Skipped values are left out because they have no declared field. For an enumeration field in
  // `{"status":-x}` the value starts at 10, so the error is at 11, where the number rules below
  // would give 12.
  if (in_value && !skipping() && start < len && in_[start] != '"' && in_[start] != '{') {
    const Target t = target();
    if (t.what == Target::What::Field && t.field->kind == Kind::Enum) return fail(start + 1, "expected value");
  }
  switch (code) {
    case rapidjson::kParseErrorNumberTooBig: {
      // Moves from the offset to the end of the number's characters. strchr also matches the
      // terminator of its own list, so a NUL byte in the input needs the separate test to stop the
      // loop.
      size_t end = o;
      while (end < len && std::strchr("0123456789+-.eE", in_[end]) != nullptr && in_[end] != '\0') ++end;
      return fail(end, "number out of range");
    }
    case rapidjson::kParseErrorNumberMissFraction:
      if (eof) return fail(len, skipping() ? "invalid number" : kEofValue);
      return fail(o + 1, "invalid number");
    case rapidjson::kParseErrorNumberMissExponent: return fail(eof ? len : o + 1, "invalid number");
    case rapidjson::kParseErrorValueInvalid:
      // When start is before `o`, the parser had already taken part of a literal or a minus sign:
      // `nux` starts at 0, breaks at 2 and fails at 3.
      if (start < o && start < len) {
        const char c = in_[start];
        if (c == 'n' || c == 't' || c == 'f') return eof ? fail(len, kEofValue) : fail(o + 1, "expected ident");
        if (c == '-') {
          if (eof) return fail(len, skipping() ? "invalid number" : kEofValue);
          return fail(o + 1, "invalid number");
        }
      }
      // An array cut off right after its bracket, `[`, is an unfinished list; after a comma,
      // `[1,`, it is an unfinished value.
      if (eof) return fail(len, previous_byte(o) == '[' ? kEofList : kEofValue);
      if (in_[o] == ']' && previous_byte(o) == ',' && skip_depth_ == 0) return fail(o + 1, "trailing comma");
      return fail(o + 1, "expected value");
    case rapidjson::kParseErrorObjectMissName:
      if (eof) {
        // A Variant frame expects the enumeration's name here, so the end of input counts as a
        // missing value even straight after the '{'.
        const bool variant_name = skip_depth_ == 0 && !frames_.empty() && frames_.back().kind == FrameKind::Variant;
        if (variant_name) return fail(len, kEofValue);
        // In a kept object `{` is an unfinished object and `{"a":1,` an unfinished value; inside a
        // skipped one both are an unfinished object.
        if (previous_byte(o) == '{' || skip_depth_ > 0) return fail(len, kEofObject);
        return fail(len, kEofValue);
      }
      if (in_[o] == '}' && skip_depth_ == 0) return fail(o + 1, "trailing comma");
      return fail(o + 1, "key must be a string");
    case rapidjson::kParseErrorObjectMissColon: return eof ? fail(len, kEofObject) : fail(o + 1, "expected `:`");
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return eof ? fail(len, kEofObject) : fail(o + 1, "expected `,` or `}`");
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return eof ? fail(len, kEofList) : fail(o + 1, "expected `,` or `]`");
    default: return fail(std::min(o + 1, len), "expected value");
  }
}

}  // namespace korvel::json::reading
