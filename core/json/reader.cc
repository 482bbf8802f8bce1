/*
 * Fills a record directly from RapidJSON's token events, with no document tree in between. run()
 * drives the parser; Key(), scalar(), open() and close() handle keys, plain values and brackets.
 * target() works out from the innermost frame where the next value belongs, and value_done() moves
 * that frame on once the value is complete. frames_ follows the open containers, except those
 * under undeclared keys, which skip_next_ and skip_depth_ track without frames. A handler that
 * returns false ends the parse, and an error already recorded wins over the parser's own.
 */
#include "core/json/reader.h"

#include <algorithm>

#include "core/json/base64.h"
#include "core/json/document.h"

namespace korvel::json {
namespace reading {
namespace {

using support::check_string;
using support::classify_number;
using support::found_number;
using support::found_string;
using support::kEofList;
using support::kEofObject;
using support::Number;
using support::unknown_variant;

std::string record_text(const RecordSpec& spec) { return fmt::format("struct {}", spec.name); }

// The second half of a type error. Base64 reads "a string" like Text, because its encoding is
// checked after the type.
std::string expected_text(const FieldSpec& f) {
  switch (f.kind) {
    case Kind::Text:
    case Kind::Base64: return "a string";
    case Kind::Bytes: return "a sequence";
    case Kind::I32: return "i32";
    case Kind::I64: return "i64";
    case Kind::Bool: return "a boolean";
    case Kind::Double: return "f64";
    case Kind::Enum: return "variant identifier";
    case Kind::Record: return record_text(*f.nested_spec);
    case Kind::List: return "a sequence";
    case Kind::Map: return "a map";
    case Kind::Any: return "any valid JSON value";
  }
  return {};
}

// Names are matched exactly, case included.
std::optional<size_t> variant_index(const FieldSpec& f, std::string_view name) {
  const auto it = std::find(f.enum_names.begin(), f.enum_names.end(), name);
  if (it == f.enum_names.end()) return std::nullopt;
  // The position in enum_names is the value set_index() takes and the writer looks up again, so
  // the table's order must match the indices.
  return static_cast<size_t>(it - f.enum_names.begin());
}

// The member's value to assign; a nullable member is made present.
template <class T>
T& value_of(const FieldSpec& f, void* member) {
  // emplace() drops any earlier value; a plain member comes back with its content, so callers
  // assign or clear it.
  if (f.nullable) return static_cast<std::optional<T>*>(member)->emplace();
  return *static_cast<T*>(member);
}

// For the kinds cast here the member must be a std::optional, as nothing checks it. Fields with
// Presence::Optional and Any fields that may be null therefore have to be declared as such;
// enumerations and containers keep the value they have.
void reset(const FieldSpec& f, void* member) {
  switch (f.kind) {
    case Kind::Text:
    case Kind::Any: static_cast<std::optional<std::string>*>(member)->reset(); break;
    case Kind::Bytes:
    case Kind::Base64: static_cast<std::optional<Bytes>*>(member)->reset(); break;
    case Kind::I32: static_cast<std::optional<int32_t>*>(member)->reset(); break;
    case Kind::I64: static_cast<std::optional<int64_t>*>(member)->reset(); break;
    case Kind::Bool: static_cast<std::optional<bool>*>(member)->reset(); break;
    case Kind::Double: static_cast<std::optional<double>*>(member)->reset(); break;
    case Kind::Enum:
    case Kind::Record:
    case Kind::List:
    case Kind::Map: break;
  }
}

void apply_fallback(const FieldSpec& f, void* member) {
  const Fallback& v = f.fallback;
  // The Absent tag counts for nullable members only; on others the switch below applies.
  if (f.nullable && v.tag == Fallback::Tag::Absent) return reset(f, member);
  switch (f.kind) {
    case Kind::Text: value_of<std::string>(f, member) = std::string(v.text); break;
    case Kind::I32: value_of<int32_t>(f, member) = static_cast<int32_t>(v.integer); break;
    case Kind::I64: value_of<int64_t>(f, member) = v.integer; break;
    case Kind::Bool: value_of<bool>(f, member) = v.boolean; break;
    case Kind::Double: value_of<double>(f, member) = v.real; break;
    // An enumeration's default is stored as its index in enum_names.
    case Kind::Enum: f.set_index(member, static_cast<size_t>(v.integer)); break;
    // These kinds take no default from the table and keep what the record was constructed with.
    case Kind::Bytes:
    case Kind::Base64:
    case Kind::Record:
    case Kind::List:
    case Kind::Map:
    case Kind::Any: break;
  }
}

}  // namespace

Status DocumentReader::run() {
  Input stream(in_);
  // Points at a local, so it is valid only until run() returns.
  stream_ = &stream;
  rapidjson::Reader reader;
  // The iterative parser keeps deep nesting off the call stack, stopping when done leaves trailing
  // text to the check below, and numbers as strings let this reader judge form and range from the
  // digits.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
  reader.Parse<kFlags>(stream, *this);
  // A handler that returned false also makes RapidJSON report an error, so translation is for
  // faults no handler has recorded.
  if (reader.HasParseError() && !error_) translate(reader.GetParseErrorCode(), reader.GetErrorOffset());
  if (!error_) {
    const size_t rest = skip_blanks(stream.Tell());
    // Positions passed to fail() lie just past the offending byte: for "{} x" rest is 3 and 4 is
    // passed.
    if (rest < in_.size()) fail(rest + 1, "trailing characters");
  }
  if (error_) return CoreError::json(std::move(*error_));
  return {};
}

// Has no side effects, so asking twice gives the same place. Skipping is tested first because the
// frames know nothing of a skipped value.
DocumentReader::Target DocumentReader::target() const {
  Target t;
  if (skipping()) {
    t.what = Target::What::Skip;
    return t;
  }
  if (frames_.empty()) {
    if (root_field_ != nullptr) {
      t.what = Target::What::Field;
      t.field = root_field_;
      t.owner = root_;
      return t;
    }
    t.what = Target::What::Record;
    t.spec = root_spec_;
    t.record = root_;
    return t;
  }
  const Frame& top = frames_.back();
  switch (top.kind) {
    case FrameKind::Object:
      if (top.pending == nullptr) return t;
      t.field = top.pending;
      t.owner = top.record;
      break;
    case FrameKind::Array:
      // Guards the table lookup below against a value beyond the last declared field.
      if (top.position >= top.spec->fields.size()) return t;
      t.field = &top.spec->fields[top.position];
      t.owner = top.record;
      break;
    case FrameKind::ByteArray: t.what = Target::What::Byte; return t;
    case FrameKind::Variant: t.what = Target::What::Unit; return t;
    case FrameKind::List:
      t.what = Target::What::Element;
      t.field = top.field;
      t.spec = top.field->nested_spec;
      // This is the list itself; open() appends the element once a bracket arrives, so a scalar in
      // its place fails without adding one.
      t.record = top.member;
      return t;
    case FrameKind::Map:
      // Key() sets the record to the entry for the key just read, and value_done() clears it.
      if (top.record == nullptr) return t;
      t.what = Target::What::Record;
      t.spec = top.field->nested_spec;
      t.record = top.record;
      return t;
    case FrameKind::Any: t.what = Target::What::AnyInner; return t;
  }
  // A nested record gets its own target, so open() can start a frame on its slot and scalar() can
  // name the struct in its error.
  if (t.field->kind == Kind::Record) {
    t.what = Target::What::Record;
    t.spec = t.field->nested_spec;
    t.record = t.field->slot(t.owner);
  } else {
    t.what = Target::What::Field;
  }
  return t;
}

bool DocumentReader::scalar(Scalar kind) {
  const size_t start = token_start();
  const size_t end = here();
  const Target t = target();
  bool ok = true;
  switch (t.what) {
    case Target::What::None: return fail(end, "trailing characters");
    case Target::What::Skip:
      // A skipped number is still refused for a second digit after a leading zero, but not for its
      // range.
      if (kind == Scalar::Number) {
        Number unused;
        ok = number_checks(unused);
      }
      break;
    case Target::What::AnyInner: ok = any_scalar(kind, start); break;
    case Target::What::Field: ok = field_scalar(*t.field, t.owner, kind, start); break;
    case Target::What::Byte: ok = byte_scalar(kind); break;
    case Target::What::Unit: ok = unit_scalar(kind); break;
    case Target::What::Record:
    case Target::What::Element: {
      // No scalar fits a record, yet a fault in the number or string itself is reported before the
      // type error.
      Number n;
      switch (kind) {
        case Scalar::Null: return invalid_type(end, "null", record_text(*t.spec));
        case Scalar::Bool: return invalid_type(end, fmt::format("boolean `{}`", boolean_), record_text(*t.spec));
        case Scalar::Number:
          if (!number_checks(n)) return false;
          return invalid_type(end, found_number(n), record_text(*t.spec));
        case Scalar::String:
          if (!check_text(start)) return false;
          return invalid_type(end, found_string(text_), record_text(*t.spec));
      }
    }
  }
  if (!ok) return false;
  last_end_ = end;
  // Inside a skipped container the outer frame must not advance; close() does that when the whole
  // value ends.
  if (skip_depth_ > 0) return true;
  skip_next_ = false;
  return value_done(end);
}

// Number errors that come before any type check: a second digit after a leading zero, and a value
// beyond the double range.
bool DocumentReader::number_checks(Number& n) {
  const size_t end = here();
  // RapidJSON ends the number 01 after the 0, so the digit behind it is looked up in the input.
  // With the 0 at offset 0, end is 1 and the error position 2.
  if ((text_ == "0" || text_ == "-0") && end < in_.size() && in_[end] >= '0' && in_[end] <= '9') {
    return fail(end + 1, "invalid number");
  }
  // Leaves `n` unset, so callers must not use it for skipped values; 1e999 under an undeclared key
  // passes.
  if (skipping()) return true;
  n = classify_number(text_);
  if (n.tag == Number::Tag::OutOfRange) return fail(end, "number out of range");
  return true;
}

bool DocumentReader::check_text(size_t start) {
  const size_t end = here();
  auto bad = check_string(text_, in_.substr(start, end - start), end);
  if (bad) return fail(bad->first, bad->second);
  return true;
}

// A scalar inside an Any value: checked as a kept one would be, then left in the source text.
bool DocumentReader::any_scalar(Scalar kind, size_t start) {
  if (kind == Scalar::String) return check_text(start);
  if (kind == Scalar::Number) {
    Number unused;
    return number_checks(unused);
  }
  return true;
}

bool DocumentReader::field_scalar(const FieldSpec& f, void* owner, Scalar kind, size_t start) {
  const size_t end = here();
  void* member = f.slot(owner);
  if (f.kind == Kind::Any) {
    // A null makes the member absent instead of storing the text null; the writer prints null for
    // it again.
    if (kind == Scalar::Null) {
      reset(f, member);
      return true;
    }
    if (!any_scalar(kind, start)) return false;
    // Keeps the source text, quotes and escapes included, so 1.50 stays 1.50.
    value_of<std::string>(f, member).assign(in_.substr(start, end - start));
    return true;
  }
  // An enumeration is a name or a one-key object; any other value is refused on its first byte.
  if (f.kind == Kind::Enum && kind != Scalar::String) return fail(start + 1, "expected value");
  switch (kind) {
    case Scalar::Null:
      // Defaults are for missing keys: an explicit null fails on a plain member even if the field
      // has a fallback.
      if (!f.nullable) return invalid_type(end, "null", expected_text(f));
      reset(f, member);
      return true;
    case Scalar::Bool:
      if (f.kind != Kind::Bool) return invalid_type(end, fmt::format("boolean `{}`", boolean_), expected_text(f));
      value_of<bool>(f, member) = boolean_;
      return true;
    case Scalar::Number: {
      Number n;
      if (!number_checks(n)) return false;
      if (f.kind == Kind::Double) {
        // Integers are accepted for a double field and converted from whichever integer form they
        // were classified as.
        value_of<double>(f, member) = n.tag == Number::Tag::Unsigned ? static_cast<double>(n.u)
                                      : n.tag == Number::Tag::Signed ? static_cast<double>(n.i)
                                                                     : n.f;
        return true;
      }
      if (f.kind != Kind::I32 && f.kind != Kind::I64) return invalid_type(end, found_number(n), expected_text(f));
      // A Float is refused whatever its value, as a type error and not a range error.
      if (n.tag == Number::Tag::Float) return invalid_type(end, found_number(n), expected_text(f));
      const int64_t lo = f.kind == Kind::I32 ? INT32_MIN : INT64_MIN;
      const int64_t hi = f.kind == Kind::I32 ? INT32_MAX : INT64_MAX;
      // Unsigned values are compared with the upper limit and Signed ones with the lower, which
      // relies on Signed meaning negative. For I32, 2147483648 exceeds 2147483647 and is an
      // invalid value.
      if (n.tag == Number::Tag::Unsigned ? n.u > static_cast<uint64_t>(hi) : n.i < lo) {
        return invalid_value(end, found_number(n), expected_text(f));
      }
      const int64_t v = n.tag == Number::Tag::Unsigned ? static_cast<int64_t>(n.u) : n.i;
      if (f.kind == Kind::I32) {
        value_of<int32_t>(f, member) = static_cast<int32_t>(v);
      } else {
        value_of<int64_t>(f, member) = v;
      }
      return true;
    }
    case Scalar::String: {
      if (!check_text(start)) return false;
      switch (f.kind) {
        case Kind::Text: value_of<std::string>(f, member).assign(text_); return true;
        case Kind::Enum: {
          const auto index = variant_index(f, text_);
          if (!index) return fail(end, unknown_variant(text_, f.enum_names));
          f.set_index(member, *index);
          return true;
        }
        case Kind::Base64: {
          // Decoding into a local keeps a half-decoded value out of the record.
          Bytes bytes;
          std::string why;
          if (!base64_decode(text_, bytes, why)) return fail_settled(end, std::move(why));
          value_of<Bytes>(f, member) = std::move(bytes);
          return true;
        }
        default: return invalid_type(end, found_string(text_), expected_text(f));
      }
    }
  }
  return true;
}

bool DocumentReader::byte_scalar(Scalar kind) {
  const size_t end = here();
  Frame& top = frames_.back();
  switch (kind) {
    case Scalar::Null: return invalid_type(end, "null", "u8");
    case Scalar::Bool: return invalid_type(end, fmt::format("boolean `{}`", boolean_), "u8");
    case Scalar::String:
      if (!check_text(token_start())) return false;
      return invalid_type(end, found_string(text_), "u8");
    case Scalar::Number: {
      Number n;
      if (!number_checks(n)) return false;
      if (n.tag == Number::Tag::Float) return invalid_type(end, found_number(n), "u8");
      // 300 and -1 are numbers of the right type but out of range, so they give an invalid value;
      // 1.5 above gives an invalid type.
      if (n.tag == Number::Tag::Signed || n.u > 255) return invalid_value(end, found_number(n), "u8");
      static_cast<Bytes*>(top.member)->push_back(static_cast<uint8_t>(n.u));
      return true;
    }
  }
  return true;
}

// Handles the value in {"Name":null}, where null alone passes. Nothing is stored here; close()
// sets the index.
bool DocumentReader::unit_scalar(Scalar kind) {
  const size_t end = here();
  switch (kind) {
    case Scalar::Null: return true;
    case Scalar::Bool: return invalid_type(end, fmt::format("boolean `{}`", boolean_), "unit");
    case Scalar::String:
      if (!check_text(token_start())) return false;
      return invalid_type(end, found_string(text_), "unit");
    case Scalar::Number: {
      Number n;
      if (!number_checks(n)) return false;
      return invalid_type(end, found_number(n), "unit");
    }
  }
  return true;
}

bool DocumentReader::Key(const char* s, rapidjson::SizeType n, bool) {
  const size_t start = token_start();
  const size_t end = here();
  // The characters belong to the parser and last only for this call, so whatever is kept must be
  // copied.
  text_ = std::string_view(s, n);
  last_end_ = end;
  // Keys inside a skipped value are neither checked nor matched, and they must not touch the frame
  // outside it.
  if (skip_depth_ > 0) return true;
  if (!check_text(start)) return false;
  Frame& top = frames_.back();
  if (top.kind == FrameKind::Any) return true;
  if (top.kind == FrameKind::Map) {
    // The entry is obtained before its value is seen; target() then directs that value into it.
    top.record = top.field->entry(top.member, text_);
    return true;
  }
  if (top.kind == FrameKind::Variant) {
    const auto index = variant_index(*top.field, text_);
    if (!index) return fail(end, unknown_variant(text_, top.field->enum_names));
    top.variant = *index;
    top.step = VariantStep::Unit;
    return true;
  }
  const auto& fields = top.spec->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != text_) continue;
    // `seen` has one bit per field, so a record table can hold at most 64 fields. A repeated key
    // fails here, before its value is read.
    if (top.seen & (uint64_t{1} << i)) return fail_settled(end, fmt::format("duplicate field `{}`", text_));
    top.seen |= uint64_t{1} << i;
    top.pending = &fields[i];
    return true;
  }
  // Marks the next value as skipped; a scalar clears the mark at once, a container turns it into a
  // depth.
  skip_next_ = true;
  return true;
}

bool DocumentReader::open(bool object) {
  const size_t bracket = here();
  const size_t start = token_start();
  last_end_ = bracket + 1;
  // For an undeclared key holding [[1]] the depth goes 1, 2, 1, 0, with no frame pushed and no
  // nesting budget used.
  if (skipping()) {
    skip_next_ = false;
    ++skip_depth_;
    return true;
  }
  const Target t = target();
  Frame frame;
  switch (t.what) {
    case Target::What::None: return fail(bracket + 1, "trailing characters");
    case Target::What::Skip: return true;
    case Target::What::Record:
      frame.kind = object ? FrameKind::Object : FrameKind::Array;
      frame.spec = t.spec;
      frame.record = t.record;
      return enter(frame, bracket);
    case Target::What::Byte: return invalid_type(bracket, object ? "map" : "sequence", "u8");
    case Target::What::Unit: return invalid_type(bracket, object ? "map" : "sequence", "unit");
    case Target::What::Element:
      frame.kind = object ? FrameKind::Object : FrameKind::Array;
      frame.spec = t.spec;
      // The frame keeps this element's address, which holds because the same list gets no further
      // element until this one closes.
      frame.record = t.field->append(t.record);
      return enter(frame, bracket);
    case Target::What::AnyInner:
      // An inner container of an Any value has no field set, so on closing, the outermost one
      // alone stores the text, from its own bracket on.
      frame.kind = FrameKind::Any;
      frame.position = bracket;
      return enter(frame, bracket);
    case Target::What::Field: break;
  }
  const FieldSpec& f = *t.field;
  if (f.kind == Kind::Any) {
    frame.kind = FrameKind::Any;
    frame.field = &f;
    frame.member = f.slot(t.owner);
    frame.position = bracket;
    return enter(frame, bracket);
  }
  if (f.kind == Kind::List || f.kind == Kind::Map) {
    const bool wants_object = f.kind == Kind::Map;
    // Lists and maps accept just their own bracket, while records may come as either an object or
    // an array.
    if (object != wants_object) return invalid_type(bracket, object ? "map" : "sequence", expected_text(f));
    frame.kind = wants_object ? FrameKind::Map : FrameKind::List;
    frame.field = &f;
    frame.member = f.slot(t.owner);
    return enter(frame, bracket);
  }
  if (f.kind == Kind::Enum) {
    if (!object) return fail(start + 1, "expected value");
    frame.kind = FrameKind::Variant;
    frame.field = &f;
    frame.member = f.slot(t.owner);
    return enter(frame, bracket);
  }
  if (f.kind == Kind::Bytes && !object) {
    frame.kind = FrameKind::ByteArray;
    frame.field = &f;
    Bytes& bytes = value_of<Bytes>(f, f.slot(t.owner));
    // A plain member is returned with its old content, and the bytes are appended one by one.
    bytes.clear();
    frame.member = &bytes;
    return enter(frame, bracket);
  }
  return invalid_type(bracket, object ? "map" : "sequence", expected_text(f));
}

bool DocumentReader::enter(Frame frame, size_t bracket) {
  // Counts down before testing: from 128, 127 nested levels open and the next one fails.
  if (--budget_ == 0) return fail(bracket + 1, "recursion limit exceeded");
  frames_.push_back(frame);
  // A record without fields never completes a value inside its array, so value_done() would not
  // check for the closing bracket.
  if (frame.kind == FrameKind::Array && frame.spec->fields.empty()) return check_array_end(bracket + 1);
  return true;
}

bool DocumentReader::close() {
  const size_t bracket = here();
  last_end_ = bracket + 1;
  if (skip_depth_ > 0) {
    // At depth 0 the whole skipped value is complete, and the frame around it moves on as after
    // any other value.
    if (--skip_depth_ > 0) return true;
    return value_done(bracket + 1);
  }
  Frame& top = frames_.back();
  switch (top.kind) {
    case FrameKind::Object:
      if (!finish_object(top, bracket)) return false;
      break;
    case FrameKind::Array:
      if (!finish_array(top, bracket)) return false;
      break;
    case FrameKind::ByteArray:
    case FrameKind::List:
    case FrameKind::Map: break;
    case FrameKind::Any:
      if (top.field != nullptr) {
        // The slice includes both brackets: opened at 5 and closed at 9, it has 9 + 1 - 5 = 5
        // bytes.
        value_of<std::string>(*top.field, top.member).assign(in_.substr(top.position, bracket + 1 - top.position));
      }
      break;
    case FrameKind::Variant:
      // The step is still Name when the object closes without a key, as in {}.
      if (top.step == VariantStep::Name) return fail(bracket + 1, "expected value");
      top.field->set_index(top.member, top.variant);
      break;
  }
  // The frame must go before value_done(), which acts on the parent, and `top` is dangling from
  // here on.
  frames_.pop_back();
  // Giving the level back makes the budget a limit on depth, not on the number of containers.
  ++budget_;
  return value_done(bracket + 1);
}

// Settles the fields whose keys did not appear. They are visited in table order, so the first
// missing required field in declaration order is the one reported.
bool DocumentReader::finish_object(Frame& top, size_t brace) {
  const auto& fields = top.spec->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (top.seen & (uint64_t{1} << i)) continue;
    const FieldSpec& f = fields[i];
    switch (f.presence) {
      case Presence::Required: return fail(brace + 1, fmt::format("missing field `{}`", f.name));
      case Presence::Optional: reset(f, f.slot(top.record)); break;
      case Presence::Default: apply_fallback(f, f.slot(top.record)); break;
    }
  }
  return true;
}

bool DocumentReader::finish_array(Frame& top, size_t bracket) {
  const auto& fields = top.spec->fields;
  // In array form only trailing fields with a default can be left out; an Optional one must be
  // present, as null if need be. With three fields, one value given and the second Optional, the
  // error says length 1.
  for (size_t i = top.position; i < fields.size(); ++i) {
    const FieldSpec& f = fields[i];
    if (f.presence != Presence::Default) {
      return fail(bracket + 1, fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                           top.spec->name, fields.size()));
    }
    apply_fallback(f, f.slot(top.record));
  }
  return true;
}

// A value of the innermost frame is complete; `end` is the offset just after it.
bool DocumentReader::value_done(size_t end) {
  // The root value has no frame around it; run() checks what follows it.
  if (frames_.empty()) return true;
  Frame& top = frames_.back();
  switch (top.kind) {
    // Clearing the key leaves no target until Key() names the next field.
    case FrameKind::Object: top.pending = nullptr; return true;
    case FrameKind::Map: top.record = nullptr; return true;
    case FrameKind::ByteArray:
    case FrameKind::List:
    case FrameKind::Any: return true;
    case FrameKind::Array:
      // After the last declared field nothing but the closing bracket fits, so it is checked now,
      // before the parser reads on.
      if (++top.position < top.spec->fields.size()) return true;
      return check_array_end(end);
    case FrameKind::Variant: {
      top.step = VariantStep::Close;
      // Looks ahead to the brace, since one name with its null is all the object may hold; a comma
      // here gives "expected value".
      const size_t i = skip_blanks(end);
      if (i == in_.size()) return fail(i, kEofObject);
      if (in_[i] != '}') return fail(i, "expected value");
      return true;
    }
  }
  return true;
}

}  // namespace reading

// The reader is built for one call and dropped. Members are stored as they are read, so after a
// failure `*record` may be partly filled and must be discarded.
Status read_document(const RecordSpec& spec, std::string_view input, void* record) {
  return reading::DocumentReader(spec, input, record).run();
}

// Starts from a field instead of a record, so target() leads the outermost value to that field's
// slot in `owner`.
Status read_field_document(const FieldSpec& field, std::string_view input, void* owner) {
  return reading::DocumentReader(field, input, owner).run();
}

}  // namespace korvel::json
