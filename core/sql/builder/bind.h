// Bound values of SQL statements and the dialect they are rendered for.
//
// A rendered statement carries its values as an ordered `BindList`: the n-th marker of the text
// ("$n" on PostgreSQL, the n-th "?" on SQLite) stands for the n-th value. Every value carries its
// type, NULL included, so PostgreSQL can send a typed NULL. The connection layer binds each value
// with the type below; nothing else about a statement is its concern.
//
//   type       PostgreSQL (OID, binary form)        SQLite binding
//   Text       text 25, UTF-8 bytes                 text
//   Int32      int4 23, 4 bytes big-endian          integer
//   Int64      int8 20, 8 bytes big-endian          integer
//   Bool       bool 16, 1 byte 0/1                  integer 1 or 0
//   Double     float8 701, IEEE 754 big-endian      real
//   Blob       bytea 17, raw bytes                  blob
//   TextList   text[] 1009, one array value         never bound: one Text per element
//   Int32List  int4[] 1007, one array value         never bound: one Int32 per element
//
// The list types occur only in PostgreSQL membership tests; the SQLite rendering of the same test
// binds one scalar per element, so a SQLite bind list never holds a list value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/records/bytes.h"

namespace korvel::sql {

enum class Dialect : uint8_t { Postgres, Sqlite };

enum class BindType : uint8_t { Text, Int32, Int64, Bool, Double, Blob, TextList, Int32List };

// The PostgreSQL type OID a value of the type is sent with.
constexpr uint32_t pg_type_oid(BindType t) {
  switch (t) {
    case BindType::Text: return 25;
    case BindType::Int32: return 23;
    case BindType::Int64: return 20;
    case BindType::Bool: return 16;
    case BindType::Double: return 701;
    case BindType::Blob: return 17;
    case BindType::TextList: return 1009;
    case BindType::Int32List: return 1007;
  }
  return 0;
}

// The element type of a list type; the type itself for a scalar type.
constexpr BindType element_type(BindType t) {
  if (t == BindType::TextList) return BindType::Text;
  if (t == BindType::Int32List) return BindType::Int32;
  return t;
}

constexpr bool is_list_type(BindType t) { return t == BindType::TextList || t == BindType::Int32List; }

// One bound value: a type and either NULL (std::monostate) or a value of that type.
class BindValue {
 public:
  using Value = std::variant<std::monostate, std::string, int32_t, int64_t, bool, double, Bytes,
                             std::vector<std::string>, std::vector<int32_t>>;

  static BindValue null(BindType t) { return BindValue(t, std::monostate{}); }
  static BindValue text(std::string v) { return BindValue(BindType::Text, std::move(v)); }
  static BindValue i32(int32_t v) { return BindValue(BindType::Int32, v); }
  static BindValue i64(int64_t v) { return BindValue(BindType::Int64, v); }
  static BindValue boolean(bool v) { return BindValue(BindType::Bool, v); }
  static BindValue f64(double v) { return BindValue(BindType::Double, v); }
  static BindValue blob(Bytes v) { return BindValue(BindType::Blob, std::move(v)); }
  static BindValue text_list(std::vector<std::string> v) { return BindValue(BindType::TextList, std::move(v)); }
  static BindValue i32_list(std::vector<int32_t> v) { return BindValue(BindType::Int32List, std::move(v)); }

  BindType type() const { return type_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  // Typed access; each is valid only when the value is not NULL and has that type.
  const std::string& as_text() const { return std::get<std::string>(value_); }
  int32_t as_i32() const { return std::get<int32_t>(value_); }
  int64_t as_i64() const { return std::get<int64_t>(value_); }
  bool as_bool() const { return std::get<bool>(value_); }
  double as_f64() const { return std::get<double>(value_); }
  const Bytes& as_blob() const { return std::get<Bytes>(value_); }
  const std::vector<std::string>& as_text_list() const { return std::get<std::vector<std::string>>(value_); }
  const std::vector<int32_t>& as_i32_list() const { return std::get<std::vector<int32_t>>(value_); }
  const Value& value() const { return value_; }

  bool operator==(const BindValue&) const = default;

 private:
  BindValue(BindType t, Value v) : type_(t), value_(std::move(v)) {}

  BindType type_;
  Value value_;
};

using BindList = std::vector<BindValue>;

// Nullable forms: NULL of the type when the optional is empty.
template <class T>
BindValue text_or_null(const T& v) {
  return v ? BindValue::text(std::string(*v)) : BindValue::null(BindType::Text);
}
template <class T>
BindValue i32_or_null(const T& v) {
  return v ? BindValue::i32(*v) : BindValue::null(BindType::Int32);
}
template <class T>
BindValue i64_or_null(const T& v) {
  return v ? BindValue::i64(*v) : BindValue::null(BindType::Int64);
}
template <class T>
BindValue blob_or_null(const T& v) {
  return v ? BindValue::blob(Bytes(*v)) : BindValue::null(BindType::Blob);
}

// Present forms: no value at all (an absent slot, see template.h) when the optional is empty.
template <class T>
std::optional<BindValue> text_if(const T& v) {
  return v ? std::optional(BindValue::text(std::string(*v))) : std::nullopt;
}
template <class T>
std::optional<BindValue> i32_if(const T& v) {
  return v ? std::optional(BindValue::i32(*v)) : std::nullopt;
}
template <class T>
std::optional<BindValue> i64_if(const T& v) {
  return v ? std::optional(BindValue::i64(*v)) : std::nullopt;
}
template <class T>
std::optional<BindValue> blob_if(const T& v) {
  return v ? std::optional(BindValue::blob(Bytes(*v))) : std::nullopt;
}

}  // namespace korvel::sql
