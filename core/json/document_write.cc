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
  // The flag must agree with the member's real type, plain T or std::optional<T>, because the
  // casts from void are unchecked.
  if (!f.nullable) return static_cast<const T*>(member);
  const auto& opt = *static_cast<const std::optional<T>*>(member);
  return opt ? &*opt : nullptr;
}

// Branches that write a value return at once; those that break, for an absent value or an
// undeclared enumeration index, meet at the final null. Nested records recurse through
// write_document(), so stack use grows with their depth.
void write_field(const FieldSpec& f, const void* member, std::string& out) {
  switch (f.kind) {
    case Kind::Text:
      if (const auto* v = present<std::string>(f, member)) return write_string(out, *v);
      break;
    case Kind::Bytes:
      if (const auto* v = present<Bytes>(f, member)) return write_byte_array(out, *v);
      break;
    case Kind::Base64:
      // Same member type as Kind::Bytes but written as text: the single byte 65 becomes "QQ==".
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
    // Records, lists and maps are written without a look at `nullable`, so an empty list gives []
    // and not null.
    case Kind::Record: return write_document(*f.nested_spec, member, out);
    case Kind::List: {
      out.push_back('[');
      const size_t n = f.count(member);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(',');
        write_document(*f.nested_spec, f.element(member, i), out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Map: {
      // The callback captures nothing and gets its state through a void pointer, so everything it
      // needs travels in this struct. `first` outlives the single call, which puts a comma before
      // each entry but the first.
      struct Context {
        const RecordSpec* spec;
        std::string* out;
        bool first;
      } ctx{f.nested_spec, &out, true};
      out.push_back('{');
      f.each_entry(member, &ctx, [](void* c, std::string_view key, const void* value) {
        auto& x = *static_cast<Context*>(c);
        if (!x.first) x.out->push_back(',');
        x.first = false;
        write_string(*x.out, key);
        x.out->push_back(':');
        write_document(*x.spec, value, *x.out);
      });
      out.push_back('}');
      return;
    }
    case Kind::Any:
      if (const auto* v = present<std::string>(f, member)) {
        // The text goes out as it is, neither quoted nor checked, so the member must already hold
        // one valid JSON value. The reader stores such members as a slice of its input.
        out.append(*v);
        return;
      }
      break;
  }
  out.append("null");
}

// Whether a nullable member holds no value.
bool holds_no_value(const FieldSpec& f, const void* member) {
  if (!f.nullable) return false;
  switch (f.kind) {
    case Kind::Text:
    case Kind::Any: return !static_cast<const std::optional<std::string>*>(member)->has_value();
    case Kind::Bytes:
    case Kind::Base64: return !static_cast<const std::optional<Bytes>*>(member)->has_value();
    case Kind::I32: return !static_cast<const std::optional<int32_t>*>(member)->has_value();
    case Kind::I64: return !static_cast<const std::optional<int64_t>*>(member)->has_value();
    case Kind::Bool: return !static_cast<const std::optional<bool>*>(member)->has_value();
    case Kind::Double: return !static_cast<const std::optional<double>*>(member)->has_value();
    // These kinds never count as absent here, so omit_absent has no effect on them.
    case Kind::Enum:
    case Kind::Record:
    case Kind::List:
    case Kind::Map: return false;
  }
  return false;
}

}  // namespace

void write_document(const RecordSpec& spec, const void* record, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const FieldSpec& f : spec.fields) {
    // A field that is omitted when absent must not be Presence::Required, or the reader would
    // reject the result with "missing field".
    if (f.omit_absent && holds_no_value(f, f.view(record))) continue;
    if (!first) out.push_back(',');
    // Cleared by written fields alone, so leaving out the leading ones puts no stray comma after
    // the brace.
    first = false;
    write_string(out, f.name);
    out.push_back(':');
    write_field(f, f.view(record), out);
  }
  out.push_back('}');
}

// Takes the member itself, whereas read_field_document() takes the owner and finds the member
// through the field's slot().
void write_field_document(const FieldSpec& field, const void* member, std::string& out) {
  write_field(field, member, out);
}

}  // namespace korvel::json
