// Field declarations of the stored JSON documents.
//
// A record declares its fields once, in declaration order, as a constant table of `FieldSpec`s;
// the generic reader and writer (core/json/document.h) take everything else from that table: key
// names and order, value forms, which keys the reader requires, which take a default, and the
// record's name in the reader's texts.
//
//   constexpr json::FieldSpec kFields[] = {
//       json::field<&Job::id>("id"),                                   // required
//       json::field<&Job::status>("status").names(kStatusNames),       // enumeration by name
//       json::field<&Job::started_at>("started_at").optional(),        // missing or null: absent
//       json::field<&Job::has_deps>("has_deps").or_default(false),     // missing: false
//   };
//   constexpr json::RecordSpec kJob{"Job", kFields};
//
// The C++ type of the member fixes the value form: std::string (text), Bytes (array of byte
// values, or padded Base64 text with `.base64()`), int32_t, int64_t, bool, double, an enumeration
// whose values are 0..n-1 in the order of its names, a nested record (`.nested(spec)`), a
// std::vector of nested records (an array of them, `.nested(spec)` naming the element) or a
// std::unordered_map from text to nested records (an object whose keys are free; a key given twice
// keeps its later value). A std::optional member is nullable: null reads as absent and an absent
// value is written as null, or left out with `.omit_if_absent()`. A std::optional<std::string> marked
// `.any_json()` holds any JSON value as its source text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/records/bytes.h"

namespace korvel::json {

enum class Kind : uint8_t { Text, Bytes, Base64, I32, I64, Bool, Double, Enum, Record, List, Map, Any };

// What the reader does when a key is missing from the object form, or a position from the end of
// the array form.
enum class Presence : uint8_t {
  Required,  // object: "missing field"; array: "invalid length"
  Optional,  // object: absent; array: "invalid length" (the position is still needed)
  Default,   // both forms: the declared fallback
};

// The value a defaulted field takes. Int is also an enumeration's variant index.
struct Fallback {
  enum class Tag : uint8_t { Absent, Bool, Int, Double, Text };
  Tag tag = Tag::Absent;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0.0;
  std::string_view text;

  constexpr Fallback() = default;
  constexpr Fallback(bool v) : tag(Tag::Bool), boolean(v) {}
  constexpr Fallback(int v) : tag(Tag::Int), integer(v) {}
  constexpr Fallback(int64_t v) : tag(Tag::Int), integer(v) {}
  constexpr Fallback(double v) : tag(Tag::Double), real(v) {}
  constexpr Fallback(const char* v) : tag(Tag::Text), text(v) {}
  constexpr Fallback(std::string_view v) : tag(Tag::Text), text(v) {}
};

// The fallback of a nullable field that defaults to absent.
inline constexpr Fallback absent{};

struct RecordSpec;

// The declared names of an enumeration, in the order of its values.
using EnumNames = std::span<const std::string_view>;

struct FieldSpec {
  std::string_view name;
  Kind kind = Kind::Text;
  bool nullable = false;  // the member is a std::optional
  Presence presence = Presence::Required;
  Fallback fallback;
  EnumNames enum_names;
  const RecordSpec* nested_spec = nullptr;
  // The member inside a record of the owning type.
  void* (*slot)(void* record) = nullptr;
  const void* (*view)(const void* record) = nullptr;
  // Enumerations only: the variant index of the member, and setting it.
  size_t (*get_index)(const void* member) = nullptr;
  void (*set_index)(void* member, size_t index) = nullptr;
  // Lists: a new default element at the end, and the elements for writing.
  void* (*append)(void* member) = nullptr;
  size_t (*count)(const void* member) = nullptr;
  const void* (*element)(const void* member, size_t index) = nullptr;
  // Maps: the default value now held under `key` (replacing an earlier one), and each entry in the
  // map's iteration order for writing.
  void* (*entry)(void* member, std::string_view key) = nullptr;
  void (*each_entry)(const void* member, void* context,
                     void (*visit)(void* context, std::string_view key, const void* value)) = nullptr;
  // Writer: an absent optional value leaves its key out instead of writing null.
  bool omit_absent = false;

  constexpr FieldSpec optional() const {
    FieldSpec f = *this;
    f.presence = Presence::Optional;
    return f;
  }
  constexpr FieldSpec or_default(Fallback value) const {
    FieldSpec f = *this;
    f.presence = Presence::Default;
    f.fallback = value;
    return f;
  }
  constexpr FieldSpec names(EnumNames variants) const {
    FieldSpec f = *this;
    f.enum_names = variants;
    return f;
  }
  constexpr FieldSpec nested(const RecordSpec& spec) const {
    FieldSpec f = *this;
    f.nested_spec = &spec;
    return f;
  }
  // A byte string written and read as padded standard Base64 text instead of an array.
  constexpr FieldSpec base64() const {
    FieldSpec f = *this;
    f.kind = Kind::Base64;
    return f;
  }
  // An optional text holding any JSON value as its source text (null reads as absent); nested
  // arrays and objects inside it count against the nesting budget.
  constexpr FieldSpec any_json() const {
    FieldSpec f = *this;
    f.kind = Kind::Any;
    return f;
  }
  constexpr FieldSpec omit_if_absent() const {
    FieldSpec f = *this;
    f.omit_absent = true;
    return f;
  }
};

// A record: its name in the reader's texts ("struct Job", "struct Job with 26 elements") and its
// fields in declaration order (at most 64).
struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

namespace detail {

template <class T>
struct Unwrap {
  using type = T;
  static constexpr bool nullable = false;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
  static constexpr bool nullable = true;
};

template <class T>
struct ListOf : std::false_type {};
template <class T>
struct ListOf<std::vector<T>> : std::bool_constant<std::is_class_v<T>> {};  // Bytes is no list
template <class T>
struct MapOf : std::false_type {};
template <class T>
struct MapOf<std::unordered_map<std::string, T>> : std::true_type {};

template <auto Member>
struct MemberTraits;
template <class R, class T, T R::*Member>
struct MemberTraits<Member> {
  using Record = R;
  using Type = T;
};

template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::Text;
  else if constexpr (std::is_same_v<T, Bytes>) return Kind::Bytes;
  else if constexpr (std::is_same_v<T, int32_t>) return Kind::I32;
  else if constexpr (std::is_same_v<T, int64_t>) return Kind::I64;
  else if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<T, double>) return Kind::Double;
  else if constexpr (std::is_enum_v<T>) return Kind::Enum;
  else if constexpr (ListOf<T>::value) return Kind::List;
  else if constexpr (MapOf<T>::value) return Kind::Map;
  else {
    static_assert(std::is_class_v<T>, "no JSON form for this member type");
    return Kind::Record;
  }
}

template <auto Member>
void* slot(void* record) {
  using R = typename MemberTraits<Member>::Record;
  return &(static_cast<R*>(record)->*Member);
}

template <auto Member>
const void* view(const void* record) {
  using R = typename MemberTraits<Member>::Record;
  return &(static_cast<const R*>(record)->*Member);
}

template <class E>
size_t get_index(const void* member) {
  return static_cast<size_t>(*static_cast<const E*>(member));
}

template <class E>
void set_index(void* member, size_t index) {
  *static_cast<E*>(member) = static_cast<E>(index);
}

template <class L>
void* append(void* member) {
  return &static_cast<L*>(member)->emplace_back();
}
template <class L>
size_t count(const void* member) {
  return static_cast<const L*>(member)->size();
}
template <class L>
const void* element(const void* member, size_t index) {
  return &(*static_cast<const L*>(member))[index];
}

template <class M>
void* entry(void* member, std::string_view key) {
  auto& slot = (*static_cast<M*>(member))[std::string(key)];
  slot = typename M::mapped_type{};
  return &slot;
}
template <class M>
void each_entry(const void* member, void* context, void (*visit)(void*, std::string_view, const void*)) {
  for (const auto& [key, value] : *static_cast<const M*>(member)) visit(context, key, &value);
}

}  // namespace detail

// The field held by `Member` under the key `name`; required until `.optional()` or
// `.or_default()` says otherwise.
template <auto Member>
constexpr FieldSpec field(std::string_view name) {
  using Held = typename detail::MemberTraits<Member>::Type;
  using Inner = typename detail::Unwrap<Held>::type;
  constexpr bool nullable = detail::Unwrap<Held>::nullable;
  static_assert(!(nullable && (std::is_enum_v<Inner> || detail::kind_of<Inner>() == Kind::Record)),
                "nullable enumerations and records have no JSON form here");
  FieldSpec f;
  f.name = name;
  f.kind = detail::kind_of<Inner>();
  f.nullable = nullable;
  f.slot = &detail::slot<Member>;
  f.view = &detail::view<Member>;
  if constexpr (std::is_enum_v<Inner>) {
    f.get_index = &detail::get_index<Inner>;
    f.set_index = &detail::set_index<Inner>;
  }
  if constexpr (detail::ListOf<Inner>::value) {
    static_assert(!nullable, "lists are never null here");
    f.append = &detail::append<Inner>;
    f.count = &detail::count<Inner>;
    f.element = &detail::element<Inner>;
  }
  if constexpr (detail::MapOf<Inner>::value) {
    static_assert(!nullable, "maps are never null here");
    f.entry = &detail::entry<Inner>;
    f.each_entry = &detail::each_entry<Inner>;
  }
  return f;
}

}  // namespace korvel::json
