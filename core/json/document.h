// Reading and writing one stored JSON document by its record's field table (core/json/schema.h).
//
// Writer: one compact object (no blanks), every declared key in declaration order, null for an
// absent value (or no key at all for a field marked to omit it). Writing cannot fail.
//
// Reader: exactly one JSON value, blanks allowed around it. The record comes as an object (keys in
// any order; undeclared keys skipped, declared keys at most once) or as an array of the values in
// declaration order. Declared containers (the record itself, byte arrays, enumerations in their
// {"Name":null} form, nested records) share a nesting budget of 128; skipped values of undeclared
// keys do not use it and are skipped without recursion, however deep. Strings the record keeps
// must be valid UTF-8. A failure is one JsonError whose message and position ("line L column C",
// the column in bytes) follow the texts of the stored-document rules; no part of the record is
// kept.
//
// Both keep no state between calls and may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "core/error/core_error.h"
#include "core/json/schema.h"

namespace korvel::json {

// Reads `input` into `*record`, an object of the type `spec` describes, default-constructed.
// Fails with CoreError::Json.
Status read_document(const RecordSpec& spec, std::string_view input, void* record);

template <class T>
Result<T> read_document(const RecordSpec& spec, std::string_view input) {
  T record{};
  Status st = read_document(spec, input, &record);
  if (!st.ok()) return std::move(st).error();
  return record;
}

// Reads `input` as the value of one field of `*owner` (a list or map of records at the top of the
// document), by the same rules. Fails with CoreError::Json.
Status read_field_document(const FieldSpec& field, std::string_view input, void* owner);
// Appends `*member`, the value of a field of `field`'s kind, to `out` as the writer writes it
// inside a record.
void write_field_document(const FieldSpec& field, const void* member, std::string& out);

// Appends the document of `*record` to `out`.
void write_document(const RecordSpec& spec, const void* record, std::string& out);

template <class T>
std::string write_document(const RecordSpec& spec, const T& record) {
  std::string out;
  write_document(spec, &record, out);
  return out;
}

}  // namespace korvel::json
