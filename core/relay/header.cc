/*
 * Checks and parses relay JSON in two passes, then hands out typed fields. The first pass only
 * checks syntax and counts nesting; the second builds the document, so input that nests too deep
 * never becomes a tree. The field getters share one key search that also catches duplicates, and
 * on a failure they record it and return an empty, zero or fallback value. A returned value
 * therefore means nothing until error() has been checked. The parsed document has to outlive the
 * HeaderFields, which keeps only a reference to it.
 */
#include "core/relay/header.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <fmt/format.h>

#include "core/relay/limits.h"

namespace korvel::relay {

namespace {

// The iterative parser keeps its state on a heap stack, so nesting does not use up the call stack.
// Encoding validation makes invalid UTF-8 a parse error. Both passes use the same flags and so
// accept the same input.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

// Fails the parse as soon as containers nest deeper than the header budget.
struct DepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCheck> {
  int depth = 0;
  bool too_deep = false;
  // The base handler sends scalars and keys here; they do not change the depth.
  bool Default() { return true; }
  bool StartObject() { return enter(); }
  bool StartArray() { return enter(); }
  bool EndObject(rapidjson::SizeType) { return leave(); }
  bool EndArray(rapidjson::SizeType) { return leave(); }
  bool enter() {
    // With a limit of 128, the 128th open container passes and the 129th stops the parse.
    if (++depth > kMaxHeaderDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
};

std::string parse_error_text(rapidjson::ParseErrorCode code, size_t offset) {
  return fmt::format("{} at byte {}", rapidjson::GetParseError_En(code), offset);
}

}  // namespace

std::string_view json_type_name(const rapidjson::Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return "boolean";
  if (v.IsString()) return "string";
  if (v.IsArray()) return "array";
  if (v.IsObject()) return "object";
  // Integers are tested before the general number case: 5 is an "integer", 5.0 a "number".
  // IsUint64 adds the values above the signed 64-bit maximum.
  if (v.IsInt64() || v.IsUint64()) return "integer";
  return "number";
}

Framed<rapidjson::Document> parse_header(std::string_view line) {
  auto doc = parse_value(line);
  if (doc.ok() && !doc.value().IsObject()) {
    return ProtocolError::malformed(
        fmt::format("invalid type: {}, expected a frame header object", json_type_name(doc.value())));
  }
  return doc;
}

Framed<rapidjson::Document> parse_value(std::string_view line) {
  {
    rapidjson::Reader reader;
    // The stream is bounded by the length, as a string_view need not end in a zero byte.
    rapidjson::MemoryStream ms(line.data(), line.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
    DepthCheck check;
    const rapidjson::ParseResult r = reader.Parse<kParseFlags>(in, check);
    // Tested before IsError, because a handler that returns false also sets a parse error, and its
    // general "terminated" text would hide the real cause.
    if (check.too_deep) {
      return ProtocolError::malformed(fmt::format("nesting deeper than {} levels", kMaxHeaderDepth));
    }
    if (r.IsError()) return ProtocolError::malformed(parse_error_text(r.Code(), r.Offset()));
  }
  rapidjson::Document doc;
  doc.Parse<kParseFlags>(line.data(), line.size());
  if (doc.HasParseError()) return ProtocolError::malformed(parse_error_text(doc.GetParseError(), doc.GetErrorOffset()));
  return doc;
}

const rapidjson::Value* HeaderFields::find(const char* key) {
  const rapidjson::Value* found = nullptr;
  const std::string_view k(key);
  // RapidJSON keeps repeated keys as separate members, so the loop runs on past the first match to
  // find a second. A duplicate is noticed only for keys that are looked up.
  for (auto it = obj_.MemberBegin(); it != obj_.MemberEnd(); ++it) {
    if (std::string_view(it->name.GetString(), it->name.GetStringLength()) != k) continue;
    if (found) {
      fail(fmt::format("duplicate field `{}`", key));
      return nullptr;
    }
    found = &it->value;
  }
  return found;
}

// A duplicated key also gives false here, with the failure recorded.
bool HeaderFields::has(const char* key) { return find(key) != nullptr; }

const rapidjson::Value* HeaderFields::required(const char* key) {
  const rapidjson::Value* v = find(key);
  // A null from find can also mean a duplicate, which is already recorded and must not be reported
  // as missing.
  if (!v && !error_) fail(fmt::format("missing field `{}`", key));
  return v;
}

const rapidjson::Value* HeaderFields::raw(const char* key) {
  const rapidjson::Value* v = find(key);
  return (v && !v->IsNull()) ? v : nullptr;
}

void HeaderFields::wrong_type(const char* key, const rapidjson::Value& v, const char* expected) {
  fail(fmt::format("invalid type: {} for `{}`, expected {}", json_type_name(v), key, expected));
}

std::string HeaderFields::text(const char* key) {
  const rapidjson::Value* v = required(key);
  if (!v) return {};
  if (!v->IsString()) {
    wrong_type(key, *v, "a string");
    return {};
  }
  // Copied with its length, so an escaped zero character inside the text is kept and the result
  // does not depend on the document's lifetime.
  return std::string(v->GetString(), v->GetStringLength());
}

std::optional<std::string> HeaderFields::opt_text(const char* key) {
  const rapidjson::Value* v = raw(key);
  if (!v) return std::nullopt;
  if (!v->IsString()) {
    wrong_type(key, *v, "a string or null");
    return std::nullopt;
  }
  return std::string(v->GetString(), v->GetStringLength());
}

uint64_t HeaderFields::u64(const char* key) {
  const rapidjson::Value* v = required(key);
  if (!v) return 0;
  // The check goes by how the number was written and its range: -1, 1.0 and 18446744073709551616
  // are all refused, and nothing is rounded or wrapped.
  if (!v->IsUint64()) {
    wrong_type(key, *v, "an unsigned 64-bit integer");
    return 0;
  }
  return v->GetUint64();
}

std::optional<uint64_t> HeaderFields::opt_u64(const char* key) {
  const rapidjson::Value* v = raw(key);
  if (!v) return std::nullopt;
  if (!v->IsUint64()) {
    wrong_type(key, *v, "an unsigned 64-bit integer or null");
    return std::nullopt;
  }
  return v->GetUint64();
}

uint32_t HeaderFields::u32(const char* key) {
  const rapidjson::Value* v = required(key);
  if (!v) return 0;
  // 4294967295 passes and 4294967296 is a wrong type, so a value too wide is not cut down.
  if (!v->IsUint()) {
    wrong_type(key, *v, "an unsigned 32-bit integer");
    return 0;
  }
  return v->GetUint();
}

int32_t HeaderFields::i32(const char* key) {
  const rapidjson::Value* v = required(key);
  if (!v) return 0;
  if (!v->IsInt()) {
    wrong_type(key, *v, "a signed 32-bit integer");
    return 0;
  }
  return v->GetInt();
}

int64_t HeaderFields::i64(const char* key) {
  const rapidjson::Value* v = required(key);
  if (!v) return 0;
  if (!v->IsInt64()) {
    wrong_type(key, *v, "a signed 64-bit integer");
    return 0;
  }
  return v->GetInt64();
}

std::optional<int64_t> HeaderFields::opt_i64(const char* key) {
  const rapidjson::Value* v = raw(key);
  if (!v) return std::nullopt;
  if (!v->IsInt64()) {
    wrong_type(key, *v, "a signed 64-bit integer or null");
    return std::nullopt;
  }
  return v->GetInt64();
}

bool HeaderFields::boolean(const char* key) {
  const rapidjson::Value* v = required(key);
  if (!v) return false;
  if (!v->IsBool()) {
    wrong_type(key, *v, "a boolean");
    return false;
  }
  return v->GetBool();
}

bool HeaderFields::boolean_or(const char* key, bool fallback) {
  // Uses find and not raw, so an explicit null reaches the type check and does not pass for a
  // missing key.
  const rapidjson::Value* v = find(key);
  if (!v) return fallback;
  if (!v->IsBool()) {
    wrong_type(key, *v, "a boolean");
    return fallback;
  }
  return v->GetBool();
}

std::vector<std::string> HeaderFields::text_list_or_empty(const char* key) {
  std::vector<std::string> out;
  const rapidjson::Value* v = find(key);
  if (!v) return out;
  if (!v->IsArray()) {
    wrong_type(key, *v, "an array of strings");
    return out;
  }
  for (const auto& item : v->GetArray()) {
    if (!item.IsString()) {
      wrong_type(key, item, "a string");
      // One bad item drops the whole list, including the strings already copied, so no partial
      // list is returned.
      return {};
    }
    out.emplace_back(item.GetString(), item.GetStringLength());
  }
  return out;
}

}  // namespace korvel::relay
