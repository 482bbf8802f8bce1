// The document writer: every field of the table, in order, by its kind.
#include <optional>

#include "core/json/base64.h"
#include "core/json/document.h"
#include "core/json/write.h"

namespace korvel::json {
namespace {

// The member's value, or null for an absent optional.
template <class T>
const T* present(const FieldSpec& f, const void* member) {
  if (!f.nullable) return static_cast<const T*>(member);
  const auto& opt = *static_cast<const std::optional<T>*>(member);
  return opt ? &*opt : nullptr;
}

void write_field(const FieldSpec& f, const void* member, std::string& out) {
  switch (f.kind) {
    case Kind::Text:
      if (const auto* v = present<std::string>(f, member)) return write_string(out, *v);
      break;
    case Kind::Bytes:
      if (const auto* v = present<Bytes>(f, member)) return write_byte_array(out, *v);
      break;
    case Kind::Base64:
      if (const auto* v = present<Bytes>(f, member)) return write_string(out, base64_encode(*v));
      break;
    case Kind::I32:
      if (const auto* v = present<int32_t>(f, member)) return write_int(out, *v);
      break;
    case Kind::I64:
      if (const auto* v = present<int64_t>(f, member)) return write_int(out, *v);
      break;
    case Kind::Bool:
      if (const auto* v = present<bool>(f, member)) {
        out.append(*v ? "true" : "false");
        return;
      }
      break;
    case Kind::Double:
      if (const auto* v = present<double>(f, member)) return write_double(out, *v);
      break;
    case Kind::Enum: {
      const size_t index = f.get_index(member);
      if (index < f.enum_names.size()) return write_string(out, f.enum_names[index]);
      break;  // not a declared value; cannot be read back under any name
    }
    case Kind::Record: return write_document(*f.nested_spec, member, out);
  }
  out.append("null");
}

}  // namespace

void write_document(const RecordSpec& spec, const void* record, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const FieldSpec& f : spec.fields) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, f.name);
    out.push_back(':');
    write_field(f, f.view(record), out);
  }
  out.push_back('}');
}

}  // namespace korvel::json
