// The document reader's state machine, shared by its event and error halves. Internal to
// core/json.
//
// RapidJSON's iterative SAX parser feeds the machine, which matches the events against the
// record's field table. The parser owns the syntax; the machine owns the meaning and decides,
// event by event, where the reading fails. Where the rules decide on the next byte before the
// parser would look at it (the end of a full array form, the '}' after an enumeration's null, a
// second digit after a leading zero), the machine looks ahead in the input itself. A syntax error
// of the parser is turned into the rules' message afterwards, from its code, its offset, the bytes
// around it and the machine's state at that moment.
#pragma once

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error/core_error.h"
#include "core/json/reader_support.h"
#include "core/json/schema.h"

namespace korvel::json::reading {

inline constexpr int kDepthBudget = 128;

// The parser's input stream. The parser takes NUL for the end of its input, so a NUL byte inside
// the document is shown to it as another control character, which it refuses in the same places.
class Input {
 public:
  using Ch = char;

  explicit Input(std::string_view text) : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

  Ch Peek() const { return cur_ == end_ ? '\0' : (*cur_ == '\0' ? '\x01' : *cur_); }
  Ch Take() {
    const Ch c = Peek();
    if (cur_ != end_) ++cur_;
    return c;
  }
  size_t Tell() const { return static_cast<size_t>(cur_ - begin_); }

  // Output half of the stream concept; unused by a non-destructive parse.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

enum class FrameKind : uint8_t { Object, Array, ByteArray, Variant, List, Map, Any };
enum class VariantStep : uint8_t { Name, Unit, Close };

// One declared container being read.
struct Frame {
  FrameKind kind = FrameKind::Object;
  const RecordSpec* spec = nullptr;    // Object, Array
  void* record = nullptr;              // Object, Array
  uint64_t seen = 0;                   // Object: declared keys met so far
  const FieldSpec* pending = nullptr;  // Object: the declared key whose value comes next
  // Map: the value of the key just read, null between entries
  size_t position = 0;                 // Array: the next field; Any: the offset of the opening bracket
  const FieldSpec* field = nullptr;    // ByteArray, Variant, List, Map; Any: null inside another Any
  void* member = nullptr;              // ByteArray: the Bytes; Variant: the enumeration; List, Map, Any: the member
  VariantStep step = VariantStep::Name;
  size_t variant = 0;
};

class DocumentReader {
 public:
  DocumentReader(const RecordSpec& spec, std::string_view input, void* record)
      : root_spec_(&spec), root_(record), in_(input) {}
  // Reads the value of one field of `owner` as the whole document (a map or list at the top).
  DocumentReader(const FieldSpec& field, std::string_view input, void* owner)
      : root_field_(&field), root_(owner), in_(input) {}

  Status run();

  // SAX events. The parser is told to hand numbers over as text, so the typed number events never
  // come.
  bool Null() { return scalar(Scalar::Null); }
  bool Bool(bool b) {
    boolean_ = b;
    return scalar(Scalar::Bool);
  }
  bool Int(int) { return unexpected_event(); }
  bool Uint(unsigned) { return unexpected_event(); }
  bool Int64(int64_t) { return unexpected_event(); }
  bool Uint64(uint64_t) { return unexpected_event(); }
  bool Double(double) { return unexpected_event(); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    text_ = std::string_view(s, n);
    return scalar(Scalar::Number);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    text_ = std::string_view(s, n);
    return scalar(Scalar::String);
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool Key(const char* s, rapidjson::SizeType n, bool);
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  enum class Scalar : uint8_t { Null, Bool, Number, String };

  // What the next value is read as.
  struct Target {
    // None: no value is due (only a syntax error can come next).
    // Element: a record appended to a list once it opens; AnyInner: a value inside an Any field.
    enum class What : uint8_t { None, Skip, Record, Field, Byte, Unit, Element, AnyInner } what = What::None;
    const FieldSpec* field = nullptr;  // Field, Element (the list field)
    void* owner = nullptr;             // Field: the record holding it
    const RecordSpec* spec = nullptr;  // Record, Element
    void* record = nullptr;            // Record; Element: the list
  };

  Target target() const;
  bool scalar(Scalar kind);
  bool field_scalar(const FieldSpec& f, void* owner, Scalar kind, size_t start);
  bool any_scalar(Scalar kind, size_t start);
  bool byte_scalar(Scalar kind);
  bool unit_scalar(Scalar kind);
  bool open(bool object);
  bool close();
  bool enter(Frame frame, size_t bracket);
  bool finish_object(Frame& top, size_t brace);
  bool finish_array(Frame& top, size_t bracket);
  bool value_done(size_t end);
  bool check_text(size_t start);
  bool number_checks(support::Number& n);
  bool check_array_end(size_t end);
  bool translate(rapidjson::ParseErrorCode code, size_t offset);

  bool unexpected_event() { return fail(here(), "invalid number"); }
  bool fail(size_t index, std::string message) {
    if (!error_) error_ = support::error_at(in_, index, std::move(message));
    return false;
  }
  bool fail(size_t index, std::string_view message) { return fail(index, std::string(message)); }
  bool fail(size_t index, const char* message) { return fail(index, std::string(message)); }
  // A failure that has no place of its own is reported where the enclosing record's reading stops:
  // after the blanks that follow, and after the record's closing bracket when that comes next.
  bool fail_settled(size_t from, std::string message);
  bool invalid_type(size_t index, std::string found, std::string expected) {
    return fail(index, fmt::format("invalid type: {}, expected {}", found, expected));
  }
  bool invalid_value(size_t index, std::string found, std::string expected) {
    return fail(index, fmt::format("invalid value: {}, expected {}", found, expected));
  }

  size_t skip_blanks(size_t i) const {
    while (i < in_.size() && support::is_blank(in_[i])) ++i;
    return i;
  }
  // The first byte of the token after the last event: past blanks and one ':' or ','.
  size_t token_start() const {
    size_t i = skip_blanks(last_end_);
    if (i < in_.size() && (in_[i] == ':' || in_[i] == ',')) i = skip_blanks(i + 1);
    return i;
  }
  char previous_byte(size_t i) const {
    while (i > 0 && support::is_blank(in_[i - 1])) --i;
    return i > 0 ? in_[i - 1] : '\0';
  }
  size_t here() const { return stream_->Tell(); }
  bool skipping() const { return skip_next_ || skip_depth_ > 0; }

  const RecordSpec* root_spec_ = nullptr;
  const FieldSpec* root_field_ = nullptr;
  void* root_;
  std::string_view in_;
  Input* stream_ = nullptr;
  std::vector<Frame> frames_;
  int budget_ = kDepthBudget;
  bool skip_next_ = false;  // the next value belongs to an undeclared key
  size_t skip_depth_ = 0;   // open containers of a skipped value
  size_t last_end_ = 0;     // input offset just after the last event's token
  bool boolean_ = false;
  std::string_view text_;
  std::optional<JsonError> error_;
};

}  // namespace korvel::json::reading
