/*
 * Parses, searches, edits and rewrites JSON object texts. parse_json_object screens the raw text
 * before RapidJSON sees it, which also bounds the recursion when write_sorted_object later writes
 * the result. Repeated names survive parsing, so last_member and write_sorted_object both settle
 * on the last occurrence, and set_member removes them all before adding its own.
 */
#include "core/records/json_object_text.h"

#include <algorithm>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace korvel::records {
namespace {

std::string_view name_of(const rapidjson::Value& name) {
  return {name.GetString(), name.GetStringLength()};
}

// The parser reads a NUL byte as the end of its input, so text after one would be ignored; such
// text is never valid JSON. The nesting is measured before parsing so that the writer, which
// recurses, never sees more than kMaxJsonObjectDepth levels.
bool fits_the_reader(std::string_view text) {
  // Brackets count only outside strings: in {"a":"[["} the depth peaks at 1. The escape state is
  // kept so that a \" inside a string does not end it.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (c == '\0') return false;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonObjectDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<rapidjson::Document> parse_json_object(std::string_view text) {
  if (!fits_the_reader(text)) return std::nullopt;
  rapidjson::Document doc;
  // Iterative parsing keeps the nesting off the call stack, and encoding validation refuses
  // malformed UTF-8 that the parser would otherwise let through.
  constexpr unsigned kFlags =
      rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  doc.Parse<kFlags>(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  return doc;
}

const rapidjson::Value* last_member(const rapidjson::Value& object, std::string_view name) {
  const rapidjson::Value* found = nullptr;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    if (name_of(it->name) == name) found = &it->value;
  }
  return found;
}

void set_member(rapidjson::Document& object, std::string_view name, rapidjson::Value value) {
  for (auto it = object.MemberBegin(); it != object.MemberEnd();) {
    if (name_of(it->name) == name) {
      // EraseMember returns the position after the erased member, so the loop must not advance as
      // well, or it would skip a neighbour of the same name.
      it = object.EraseMember(it);
    } else {
      ++it;
    }
  }
  auto& alloc = object.GetAllocator();
  object.AddMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), alloc), value,
                   alloc);
}

std::string write_sorted_object(const rapidjson::Value& object) {
  std::vector<rapidjson::Value::ConstMemberIterator> members;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) members.push_back(it);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return name_of(a->name) < name_of(b->name); });

  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  writer.StartObject();
  for (size_t i = 0; i < members.size(); ++i) {
    // The stable sort leaves equal names in their original order, so skipping an entry whose
    // successor has the same name keeps the last one: {"b":1,"a":2,"b":3} is written as
    // {"a":2,"b":3}.
    if (i + 1 < members.size() && name_of(members[i]->name) == name_of(members[i + 1]->name)) continue;
    writer.Key(members[i]->name.GetString(), members[i]->name.GetStringLength());
    members[i]->value.Accept(writer);
  }
  writer.EndObject();
  return std::string(out.GetString(), out.GetSize());
}

}  // namespace korvel::records
