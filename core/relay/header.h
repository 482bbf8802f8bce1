// Reading one relay header: a JSON object checked by the relay's rules before any field is taken
// (valid UTF-8, one value with only blanks around it, nesting at most 128 deep), then read field
// by field. Keys may come in any order; keys a kind does not define are skipped; a defined key may
// appear once. Numbers must be integers inside the field's width.
//
// A HeaderFields collects the first failure; callers read every field they need and then ask
// `error()`. Not thread-safe; lives as long as one decode.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/relay/protocol_error.h"

namespace korvel::relay {

// The parsed object, or MalformedHeader.
Framed<rapidjson::Document> parse_header(std::string_view line);
// Any one JSON value under the same rules, or MalformedHeader.
Framed<rapidjson::Document> parse_value(std::string_view text);

class HeaderFields {
 public:
  explicit HeaderFields(const rapidjson::Value& object) : obj_(object) {}

  std::string text(const char* key);
  std::optional<std::string> opt_text(const char* key);  // null or missing: none
  uint64_t u64(const char* key);
  std::optional<uint64_t> opt_u64(const char* key);
  uint32_t u32(const char* key);
  int32_t i32(const char* key);
  int64_t i64(const char* key);
  std::optional<int64_t> opt_i64(const char* key);
  bool boolean(const char* key);
  bool boolean_or(const char* key, bool fallback);               // missing: fallback; null: malformed
  std::vector<std::string> text_list_or_empty(const char* key);  // missing: []; null: malformed
  // The raw value of an optional key (null counts as missing); checks it appears once.
  const rapidjson::Value* raw(const char* key);

  // Whether the key is present at all (it may be null).
  bool has(const char* key);

  const std::optional<std::string>& error() const { return error_; }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

 private:
  // The key's value; null when missing or after a duplicate (reported).
  const rapidjson::Value* find(const char* key);
  const rapidjson::Value* required(const char* key);
  void wrong_type(const char* key, const rapidjson::Value& v, const char* expected);

  const rapidjson::Value& obj_;
  std::optional<std::string> error_;
};

// The JSON type name of a value, for error texts ("string", "integer", "null" ...).
std::string_view json_type_name(const rapidjson::Value& v);

}  // namespace korvel::relay
