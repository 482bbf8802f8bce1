// Reading and rewriting the free-form JSON object texts that jobs carry in `metadata` and
// `notes`, where the engine adds or reads a few reserved members and keeps the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace korvel::records {

// Nesting deeper than this is refused, so that reading and writing a hostile text cannot exhaust
// the stack.
inline constexpr int kMaxJsonObjectDepth = 128;

// The text read as one JSON object: strict JSON (no comments, NaN or trailing text other than
// blanks), valid UTF-8, nested at most kMaxJsonObjectDepth deep. Absent for any other text,
// including valid JSON whose top value is not an object. Numbers keep full double precision.
std::optional<rapidjson::Document> parse_json_object(std::string_view text);

// The value of the member `name` of an object; when the name occurs more than once, the last
// occurrence counts. Null when the object has no such member.
const rapidjson::Value* last_member(const rapidjson::Value& object, std::string_view name);

// Replaces every member called `name` by one member holding `value`.
void set_member(rapidjson::Document& object, std::string_view name, rapidjson::Value value);

// The object as compact JSON (no blanks) with its members in ascending byte order of their
// names; of a repeated name only the last occurrence is written. Member values are written as
// they were read (strings escaped by the JSON writer, control characters as \u00XX).
std::string write_sorted_object(const rapidjson::Value& object);

}  // namespace korvel::records
