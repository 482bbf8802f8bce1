// The events configuration reader. The text is parsed into a small tree first (each value knows
// where it ends), then the tree is matched against the records; errors name the position where
// reading stopped. A sink object is matched as a whole, so errors inside its record are reported at
// the end of that object.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include "core/events/config.h"
#include "core/json/write.h"

namespace korvel::events {
namespace {

// Bounds the recursion of value, array and object, and so the stack a document can use. The
// outermost container has depth 1, so 127 open brackets are accepted and the 128th is refused.
constexpr int kMaxDepth = 127;

// Columns count bytes, not characters: a two-byte UTF-8 character moves the column by 2. Column 0
// means that nothing on the line has been consumed yet.
struct Pos {
  uint64_t line = 1;
  uint64_t column = 0;
};

struct Failure {
  std::string message;
  Pos pos;
};

// One JSON value as parsed. Only the fields belonging to `type` are filled. `members` keeps
// document order and repeated keys, because duplicates are judged later by the matcher, and
// `key_ends[m]` belongs to `members[m]`, so the two must grow together.
struct Node {
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  std::string text;  // String: the value; Number: the number as written
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Pos> key_ends;  // Object: where each key ends
  Pos end;                    // the value's last byte
};

// ---- parsing ----------------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // Accepts exactly one value with blanks around it. On false the tree may be half built and
  // failure() holds the reason; before that, failure() says nothing useful.
  bool document(Node& root) {
    skip_blanks();
    if (!value(root, 0)) return false;
    skip_blanks();
    if (i_ < in_.size()) return fail_here("trailing characters");
    return true;
  }

  Failure failure() const { return failure_; }

 private:
  bool at_end() const { return i_ >= in_.size(); }
  char peek() const { return in_[i_]; }
  // Consumes one byte and moves the position onto it.
  void advance() {
    if (in_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // The position of the next byte (where a fault in it is reported).
  Pos next_pos() const {
    // At the end of the input there is no next byte, so the last consumed one is named. A newline
    // at fault is likewise reported at the byte before it, which keeps the error on the line the
    // reader sees.
    if (at_end()) return pos_;
    if (in_[i_] == '\n') return pos_;
    return {pos_.line, pos_.column + 1};
  }
  bool fail_here(std::string message) {
    failure_ = {std::move(message), next_pos()};
    return false;
  }
  bool fail_eof(std::string_view what) {
    failure_ = {fmt::format("EOF while parsing {}", what), pos_};
    return false;
  }

  // `depth` is the number of containers around this value; only '{' and '[' raise it. `n` must be
  // a fresh Node, since strings are appended to its text and "false" relies on `boolean` still
  // having its default.
  bool value(Node& n, int depth) {
    if (at_end()) return fail_eof("a value");
    switch (peek()) {
      case '{':
        return object(n, depth + 1);
      case '[':
        return array(n, depth + 1);
      case '"':
        n.type = Node::Type::String;
        return string(n.text, n.end);
      case 't':
        n.type = Node::Type::Bool;
        n.boolean = true;
        return ident("true", n);
      case 'f':
        n.type = Node::Type::Bool;
        return ident("false", n);
      case 'n':
        n.type = Node::Type::Null;
        return ident("null", n);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(n);
        return fail_here("expected value");
    }
  }

  // Matches byte by byte, so "nul" at the end of the input is an EOF error and "nulx" fails at the
  // x. In "nullx" the word matches and the caller then refuses the x as the byte after a value.
  bool ident(std::string_view word, Node& n) {
    for (char c : word) {
      if (at_end()) return fail_eof("a value");
      if (peek() != c) return fail_here("expected ident");
      advance();
    }
    n.end = pos_;
    return true;
  }

  // Checks the JSON number grammar but converts nothing. The matcher needs the digits as written
  // to tell 1 from 1.0 and to check the range of the field that receives the number.
  bool number(Node& n) {
    const size_t start = i_;
    auto digits = [&] {
      size_t k = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        ++k;
      }
      return k;
    };
    if (peek() == '-') advance();
    if (at_end()) return fail_eof("a value");
    if (peek() == '0') {
      // A leading zero must be the whole integer part: "0" and "0.5" go on, while "01" fails at
      // the 1.
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail_here("invalid number");
    } else if (digits() == 0) {
      return fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      advance();
      // A fraction needs a digit. "1." at the end of the input is reported as EOF, "1.x" as an
      // invalid number; the exponent below follows the same rule.
      if (digits() == 0) return at_end() ? fail_eof("a value") : fail_here("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) return at_end() ? fail_eof("a value") : fail_here("invalid number");
    }
    n.type = Node::Type::Number;
    n.text.assign(in_.substr(start, i_ - start));
    n.end = pos_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_eof("a string");
      const int h = hex(peek());
      if (h < 0) return fail_here("invalid escape");
      out = out << 4 | static_cast<uint32_t>(h);
      advance();
    }
    return true;
  }

  // Picks the shortest UTF-8 form. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 |
  // 0x29 = 0xA9. The caller has already refused lone surrogates and joined pairs, so the
  // three-byte branch gets none.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string token starting at the opening quote.
  bool string(std::string& out, Pos& end) {
    advance();
    for (;;) {
      if (at_end()) return fail_eof("a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        end = pos_;
        return true;
      }
      // A raw newline or tab inside a string is refused here; it has to be written as an escape.
      // Bytes from 0x80 up pass, so multi-byte characters are copied through below one byte at a
      // time.
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      advance();
      if (at_end()) return fail_eof("a string");
      const char e = peek();
      // The escape letter is consumed before it is judged. That is why the default branch below
      // uses pos_, which now stands on the letter, whereas fail_here would name the byte after it.
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= in_.size() || in_[i_] != '\\' || in_[i_ + 1] != 'u') {
              return fail_here("unexpected end of hex escape");
            }
            advance();
            advance();
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            // Each half carries 10 bits, offset by 0x10000. For D83D DE00: 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          failure_ = {"invalid escape", pos_};
          return false;
      }
    }
  }

  // `depth` counts this array itself. The limit is tested before the bracket is consumed, so the
  // error points at the bracket that goes too deep.
  bool array(Node& n, int depth) {
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    n.type = Node::Type::Array;
    advance();
    skip_blanks();
    if (at_end()) return fail_eof("a list");
    if (peek() == ']') {
      advance();
      n.end = pos_;
      return true;
    }
    for (bool done = false; !done;) {
      n.items.emplace_back();
      // The element is parsed in place inside `items`. The reference stays valid because the
      // nested call changes only the element's own vectors, and after_member runs only if the
      // element parsed.
      if (!value(n.items.back(), depth) || !after_member(n, ']', "a list", done)) return false;
    }
    return true;
  }

  // After a member of a container: its closing bracket (done), or a comma and the next member.
  bool after_member(Node& n, char close, std::string_view what, bool& done) {
    skip_blanks();
    if (at_end()) return fail_eof(what);
    // Setting `end` here covers non-empty arrays and objects alike; the empty ones set it
    // themselves, as they never get this far.
    if (peek() == close) {
      advance();
      n.end = pos_;
      done = true;
      return true;
    }
    if (peek() != ',') return fail_here(fmt::format("expected `,` or `{}`", close));
    advance();
    skip_blanks();
    // Without this test "[1,]" would fail as "expected value" at the bracket. When the input ends
    // after the comma, the caller's next step reports the EOF.
    if (!at_end() && peek() == close) return fail_here("trailing comma");
    return true;
  }

  bool object(Node& n, int depth) {
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    n.type = Node::Type::Object;
    advance();
    skip_blanks();
    if (at_end()) return fail_eof("an object");
    if (peek() == '}') {
      advance();
      n.end = pos_;
      return true;
    }
    for (;;) {
      if (at_end()) return fail_eof("an object");
      if (peek() != '"') return fail_here("key must be a string");
      std::string key;
      Pos key_end;
      if (!string(key, key_end)) return false;
      skip_blanks();
      if (at_end()) return fail_eof("an object");
      if (peek() != ':') return fail_here("expected `:`");
      advance();
      skip_blanks();
      // The member is added before its value is read, so that the value can be parsed in place. A
      // repeated key is added again rather than replaced, which lets the matcher see it.
      n.members.emplace_back(std::move(key), Node{});
      n.key_ends.push_back(key_end);
      bool done = false;
      if (!value(n.members.back().second, depth) || !after_member(n, '}', "an object", done)) return false;
      if (done) return true;
    }
  }

  // Only a view: the text must outlive the parser. The nodes own copies of their strings, so the
  // finished tree does not depend on it.
  std::string_view in_;
  size_t i_ = 0;
  Pos pos_;  // the last consumed byte (column 0: none on this line yet)
  Failure failure_;
};

// ---- matching ---------------------------------------------------------------------------------

// How a value shows in a type or value error.
std::string unexpected(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return "null";
    case Node::Type::Bool:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Type::Number: {
      // Integers are shown exactly when they fit 64 bits, unsigned without a sign and signed with
      // one. Larger ones, such as 18446744073709551616, fall through and are shown as floating
      // point.
      const bool integral = n.text.find_first_of(".eE") == std::string::npos;
      if (integral) {
        uint64_t u = 0;
        int64_t s = 0;
        const char* b = n.text.data();
        const char* e = b + n.text.size();
        if (n.text[0] != '-' && std::from_chars(b, e, u).ec == std::errc{}) return fmt::format("integer `{}`", u);
        if (n.text[0] == '-' && std::from_chars(b, e, s).ec == std::errc{}) return fmt::format("integer `{}`", s);
      }
      const double d = std::strtod(n.text.c_str(), nullptr);
      // A number like 1e999 overflows to infinity in strtod, so it is shown as written instead.
      return fmt::format("floating point `{}`", std::isfinite(d) ? json::double_text(d) : n.text);
    }
    case Node::Type::String: {
      std::string quoted;
      json::write_string(quoted, n.text);
      return "string " + quoted;
    }
    case Node::Type::Array:
      return "sequence";
    case Node::Type::Object:
      return "map";
  }
  return {};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Copies values from the tree into the configuration structs. Each matching method returns false
// only after fail() has recorded why, so callers just pass false upward. An output may be partly
// written when its method fails; the caller must then drop it.
class Matcher {
 public:
  // Inside a sink object every error is reported at the end of that object.
  std::optional<Pos> pinned;
  std::optional<Failure> failure;

  bool fail(Pos at, std::string message) {
    // Only the first failure is kept. While `pinned` is set it replaces the given position, so
    // methods can pass the exact place without knowing whether they run inside a sink.
    if (!failure) failure = Failure{std::move(message), pinned.value_or(at)};
    return false;
  }
  bool invalid_type(const Node& n, std::string_view expected) {
    return fail(n.end, fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
  }

  bool text(const Node& n, std::string& out) {
    if (n.type != Node::Type::String) return invalid_type(n, "a string");
    out = n.text;
    return true;
  }
  bool optional_text(const Node& n, std::optional<std::string>& out) {
    if (n.type == Node::Type::Null) {
      out.reset();
      return true;
    }
    // Null means absent, while an empty string is present and empty. validate_config depends on
    // that difference when it refuses a blank credentials_env but accepts a missing one.
    out.emplace();
    return text(n, *out);
  }
  bool boolean(const Node& n, bool& out) {
    if (n.type != Node::Type::Bool) return invalid_type(n, "a boolean");
    out = n.boolean;
    return true;
  }
  bool unsigned_int(const Node& n, uint64_t max, std::string_view expected, uint64_t& out) {
    if (n.type != Node::Type::Number) return invalid_type(n, expected);
    const bool integral = n.text.find_first_of(".eE") == std::string::npos;
    uint64_t u = 0;
    const char* b = n.text.data();
    const char* e = b + n.text.size();
    // Must come before the conversion: from_chars would read 1 from "1.5", stop at the point and
    // report success. By this rule 1.0 and 1e3 are refused as well.
    if (!integral) return invalid_type(n, expected);
    if (n.text[0] == '-') {
      int64_t s = 0;
      if (std::from_chars(b, e, s).ec != std::errc{}) return invalid_type(n, expected);
      // "-0" counts as zero. Other negatives that fit int64 are an invalid value, not an invalid
      // type, because they are integers out of range.
      if (s == 0) {
        out = 0;
        return true;
      }
      return fail(n.end, fmt::format("invalid value: {}, expected {}", unexpected(n), expected));
    }
    // Digits beyond 64 bits are a type error, in line with unexpected() showing them as floating
    // point. A number that fits 64 bits but exceeds `max`, such as 5000000000 for a u32, is a
    // value error.
    if (std::from_chars(b, e, u).ec != std::errc{}) return invalid_type(n, expected);
    if (u > max) return fail(n.end, fmt::format("invalid value: {}, expected {}", unexpected(n), expected));
    out = u;
    return true;
  }
  bool u64(const Node& n, uint64_t& out) { return unsigned_int(n, std::numeric_limits<uint64_t>::max(), "u64", out); }
  bool u32(const Node& n, uint32_t& out) {
    uint64_t v = 0;
    if (!unsigned_int(n, std::numeric_limits<uint32_t>::max(), "u32", v)) return false;
    // Loses nothing, since `max` has already limited v to 32 bits.
    out = static_cast<uint32_t>(v);
    return true;
  }
  template <class Out>
  bool texts(const Node& n, Out& out) {
    if (n.type != Node::Type::Array) return invalid_type(n, "a sequence");
    out.clear();
    for (const Node& item : n.items) {
      std::string s;
      if (!text(item, s)) return false;
      // A TextSet folds repeated strings into one without an error; a vector keeps both the
      // repeats and their order.
      if constexpr (std::is_same_v<Out, TextSet>) {
        out.insert(std::move(s));
      } else {
        out.push_back(std::move(s));
      }
    }
    return true;
  }

  // A unit enumeration: its name as a string, or an object with that name as its one key and null
  // or {} as the value.
  bool variant(const Node& n, std::span<const std::string_view> names, size_t& out) {
    // `at` differs by form: the string's own end, or the end of the key when the name comes from
    // an object.
    auto lookup = [&](const std::string& name, Pos at) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
          out = i;
          return true;
        }
      }
      return fail(at, fmt::format("unknown variant `{}`, expected {}", name, expected_list(names)));
    };
    if (n.type == Node::Type::String) return lookup(n.text, n.end);
    if (n.type != Node::Type::Object) return invalid_type(n, "string or map");
    if (n.members.size() != 1) {
      return fail(n.end, fmt::format("invalid value: {}, expected map with a single key", unexpected(n)));
    }
    // The name is checked before the value, so {"x": 5} complains about the unknown x and not
    // about the 5. {"plain": null} and {"plain": {}} both mean the same as "plain".
    if (!lookup(n.members[0].first, n.key_ends[0])) return false;
    const Node& unit = n.members[0].second;
    const bool empty_map = unit.type == Node::Type::Object && unit.members.empty();
    if (unit.type != Node::Type::Null && !empty_map) return invalid_type(unit, "unit variant");
    return true;
  }

  // A record given as an object (any key order) or as an array of its values in field order.
  // `set` reads field i from a value. `required[i]` says whether field i must be present.
  template <class Set>
  bool record(const Node& n, std::string_view name, std::span<const std::string_view> keys,
              std::span<const bool> required, Set&& set) {
    if (n.type == Node::Type::Object) {
      // Bit i records that field i was read, which limits a record to 64 fields; the longest here
      // has 11. If field 1 comes first, `seen` becomes 0b10, and a second one finds that bit set.
      uint64_t seen = 0;
      for (size_t m = 0; m < n.members.size(); ++m) {
        const std::string& key = n.members[m].first;
        size_t i = 0;
        while (i < keys.size() && keys[i] != key) ++i;
        if (i == keys.size()) {
          return fail(n.key_ends[m], fmt::format("unknown field `{}`, expected {}", key, expected_list(keys)));
        }
        if (seen >> i & 1) return fail(n.key_ends[m], fmt::format("duplicate field `{}`", key));
        seen |= uint64_t{1} << i;
        if (!set(i, n.members[m].second)) return false;
      }
      // Runs after the members have all been read, so an unknown or malformed field is reported
      // before a missing one. Of several missing fields, the first in `keys` order is named.
      for (size_t i = 0; i < keys.size(); ++i) {
        if (required[i] && !(seen >> i & 1)) return fail(n.end, fmt::format("missing field `{}`", keys[i]));
      }
      return true;
    }
    if (n.type == Node::Type::Array) {
      if (n.items.size() > keys.size()) {
        return fail(n.end, fmt::format("invalid length {}, expected fewer elements in array", n.items.size()));
      }
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (!set(i, n.items[i])) return false;
      }
      // An array may stop early as long as the fields left out are optional; those keep their
      // defaults. For EventsConfig, ["/x"] sets source but lacks the required sinks, so it fails
      // with length 1 where 2 are expected.
      for (size_t i = n.items.size(); i < keys.size(); ++i) {
        if (required[i]) {
          return fail(n.end, fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(),
                                         name, keys.size()));
        }
      }
      return true;
    }
    return invalid_type(n, fmt::format("struct {}", name));
  }

  bool filter(const Node& n, Filter& f) {
    // The order of `keys` is also the order of values in the array form, and the switch below uses
    // the same indexes. Reordering one without the other would store values in the wrong field.
    static constexpr std::string_view keys[] = {"namespaces", "queues", "tasks", "types"};
    static constexpr bool required[] = {false, false, false, false};
    return record(n, "Filter", keys, required, [&](size_t i, const Node& v) {
      switch (i) {
        case 0: return texts(v, f.namespaces);
        case 1: return texts(v, f.queues);
        case 2: return texts(v, f.tasks);
        default: return texts(v, f.types);
      }
    });
  }

  bool delivery(const Node& n, Delivery& d) {
    static constexpr std::string_view keys[] = {"buffer", "max_attempts", "max_batch"};
    static constexpr bool required[] = {false, false, false};
    return record(n, "Delivery", keys, required, [&](size_t i, const Node& v) {
      switch (i) {
        case 0: return u64(v, d.buffer);
        case 1: return u32(v, d.max_attempts);
        default: return u64(v, d.max_batch);
      }
    });
  }

  // The four fields every sink shares, by key; false when the key is not one of them.
  std::optional<bool> common(std::string_view key, const Node& v, SinkCommon& c) {
    // Compared by name because the shared fields stand at different indexes in each sink's key
    // list. An empty result means the key belongs to the sink itself; a result holding false means
    // a shared field was found and failed.
    if (key == "name") return text(v, c.name);
    if (key == "filter") return filter(v, c.filter);
    if (key == "include_payload") return boolean(v, c.include_payload);
    if (key == "delivery") return delivery(v, c.delivery);
    return std::nullopt;
  }

  bool sasl(const Node& n, std::optional<KafkaSasl>& out) {
    if (n.type == Node::Type::Null) {
      out.reset();
      return true;
    }
    static constexpr std::string_view keys[] = {"mechanism", "username_env", "password_env"};
    static constexpr bool required[] = {true, true, true};
    // The order must match the values of KafkaSaslMechanism, because the index found is cast
    // straight to it.
    static constexpr std::string_view mechanisms[] = {"plain", "scram-sha-256", "scram-sha-512"};
    KafkaSasl s;
    const bool ok = record(n, "KafkaSasl", keys, required, [&](size_t i, const Node& v) {
      switch (i) {
        case 0: {
          size_t m = 0;
          if (!variant(v, mechanisms, m)) return false;
          s.mechanism = static_cast<KafkaSaslMechanism>(m);
          return true;
        }
        case 1: return text(v, s.username_env);
        default: return text(v, s.password_env);
      }
    });
    // `out` is assigned only on success, so a half-read record never reaches the sink's
    // configuration.
    if (ok) out = std::move(s);
    return ok;
  }

  // One sink record of the kind chosen; `fields` is the node without its "kind".
  template <class Config, class Own>
  bool sink_record(const Node& fields, std::string_view name, std::span<const std::string_view> keys,
                   std::span<const bool> required, Config& c, Own&& own) {
    return record(fields, name, keys, required, [&](size_t i, const Node& v) {
      // Returns the shared field's result even when it is false. Testing only for true would pass
      // a failed shared key on to `own`, which would take it for one of its own fields.
      if (auto shared = common(keys[i], v, c)) return *shared;
      return own(keys[i], v);
    });
  }

  bool sink(const Node& n, SinkConfig& out) {
    // The order must follow both the alternatives of SinkConfig and the cases of the switch below.
    static constexpr std::string_view kinds[] = {"http", "redis_streams", "kafka", "nats"};
    if (n.type != Node::Type::Object && n.type != Node::Type::Array) {
      return invalid_type(n, "internally tagged enum SinkConfig");
    }
    // The tag: found where it stands; the rest is matched once the whole object is known.
    Node fields;
    // Keeping the type and end lets record() treat the copy like the original: same form, and a
    // missing field is still reported at the end of the sink.
    fields.type = n.type;
    fields.end = n.end;
    std::optional<size_t> kind;
    if (n.type == Node::Type::Object) {
      for (size_t m = 0; m < n.members.size(); ++m) {
        if (n.members[m].first != "kind") {
          fields.members.push_back(n.members[m]);
          fields.key_ends.push_back(n.key_ends[m]);
          continue;
        }
        // Checked here because record() never sees the tag. The pin is not set yet, so errors
        // about the tag keep their own position.
        if (kind) return fail(n.key_ends[m], "duplicate field `kind`");
        size_t k = 0;
        const Node& tag = n.members[m].second;
        // Stricter than variant() alone, which would also take {"http": null}; a sink's kind has
        // to be a plain string.
        if (tag.type != Node::Type::String) return invalid_type(tag, "variant identifier");
        if (!variant(tag, kinds, k)) return false;
        kind = k;
      }
      if (!kind) return fail(n.end, "missing field `kind`");
    } else {
      if (n.items.empty()) return fail(n.end, "invalid length 0, expected internally tagged enum SinkConfig");
      size_t k = 0;
      if (n.items[0].type != Node::Type::String) return invalid_type(n.items[0], "variant identifier");
      if (!variant(n.items[0], kinds, k)) return false;
      kind = k;
      // In the array form the kind comes first and the rest shifts down by one: ["redis_streams",
      // "r", "U", "s"] leaves name r, url_env U and stream s.
      fields.items.assign(n.items.begin() + 1, n.items.end());
    }

    const std::optional<Pos> outer = pinned;
    // From here to the reset below, errors are reported at the sink's end. Restoring the old value
    // matters after success too, or faults in the next sink's tag would be placed at this one.
    pinned = n.end;
    bool ok = false;
    switch (*kind) {
      case 0: {
        static constexpr std::string_view keys[] = {"name",  "url", "allow", "allow_loopback", "bearer_token_env",
                                                    "hmac_secret_env", "timeout_ms", "connect_timeout_ms",
                                                    "filter", "include_payload", "delivery"};
        // Parallel to `keys`, entry by entry: name, url and allow are required. A new key needs a
        // flag at the same index and a branch below, since the last return takes whatever key is
        // left.
        static constexpr bool required[] = {true, true, true, false, false, false, false, false, false, false, false};
        HttpSinkConfig c;
        ok = sink_record(fields, "HttpSinkConfig", keys, required, c, [&](std::string_view key, const Node& v) {
          if (key == "url") return text(v, c.url);
          if (key == "allow") return texts(v, c.allow);
          if (key == "allow_loopback") return boolean(v, c.allow_loopback);
          if (key == "bearer_token_env") return optional_text(v, c.bearer_token_env);
          if (key == "hmac_secret_env") return optional_text(v, c.hmac_secret_env);
          if (key == "timeout_ms") return u64(v, c.timeout_ms);
          return u64(v, c.connect_timeout_ms);
        });
        // Assigning the struct also selects the variant alternative, which is how the kind is
        // remembered afterwards.
        if (ok) out = std::move(c);
        break;
      }
      case 1: {
        static constexpr std::string_view keys[] = {"name",   "url_env",         "stream",  "max_len",
                                                    "filter", "include_payload", "delivery"};
        static constexpr bool required[] = {true, true, true, false, false, false, false};
        RedisSinkConfig c;
        ok = sink_record(fields, "RedisSinkConfig", keys, required, c, [&](std::string_view key, const Node& v) {
          if (key == "url_env") return text(v, c.url_env);
          if (key == "stream") return text(v, c.stream);
          return u64(v, c.max_len);
        });
        if (ok) out = std::move(c);
        break;
      }
      case 2: {
        static constexpr std::string_view keys[] = {"name",       "brokers", "topic",           "tls",
                                                    "ca_file",    "sasl",    "timeout_ms",      "filter",
                                                    "include_payload", "delivery"};
        static constexpr bool required[] = {true, true, true, false, false, false, false, false, false, false};
        KafkaSinkConfig c;
        ok = sink_record(fields, "KafkaSinkConfig", keys, required, c, [&](std::string_view key, const Node& v) {
          if (key == "brokers") return texts(v, c.brokers);
          if (key == "topic") return text(v, c.topic);
          if (key == "tls") return boolean(v, c.tls);
          if (key == "ca_file") return optional_text(v, c.ca_file);
          if (key == "sasl") return sasl(v, c.sasl);
          return u64(v, c.timeout_ms);
        });
        if (ok) out = std::move(c);
        break;
      }
      default: {
        static constexpr std::string_view keys[] = {"name",       "url_env", "credentials_env", "ca_file",
                                                    "subject",    "mode",    "timeout_ms",      "filter",
                                                    "include_payload", "delivery"};
        static constexpr bool required[] = {true, true, false, false, true, false, false, false, false, false};
        // The same order as NatsMode, for the cast below.
        static constexpr std::string_view modes[] = {"jetstream", "core"};
        NatsSinkConfig c;
        ok = sink_record(fields, "NatsSinkConfig", keys, required, c, [&](std::string_view key, const Node& v) {
          if (key == "url_env") return text(v, c.url_env);
          if (key == "credentials_env") return optional_text(v, c.credentials_env);
          if (key == "ca_file") return optional_text(v, c.ca_file);
          if (key == "subject") return text(v, c.subject);
          if (key == "mode") {
            size_t m = 0;
            if (!variant(v, modes, m)) return false;
            c.mode = static_cast<NatsMode>(m);
            return true;
          }
          return u64(v, c.timeout_ms);
        });
        if (ok) out = std::move(c);
        break;
      }
    }
    pinned = outer;
    return ok;
  }

  bool config(const Node& n, EventsConfig& c) {
    static constexpr std::string_view keys[] = {"source", "sinks"};
    // `sinks` must be present but may be an empty list here; validate_config is what refuses that.
    static constexpr bool required[] = {false, true};
    return record(n, "EventsConfig", keys, required, [&](size_t i, const Node& v) {
      if (i == 0) return text(v, c.source);
      if (v.type != Node::Type::Array) return invalid_type(v, "a sequence");
      c.sinks.clear();
      for (const Node& item : v.items) {
        // Starts out as the first alternative, HttpSinkConfig, and is replaced by the kind that
        // sink() reads.
        SinkConfig s;
        if (!sink(item, s)) return false;
        c.sinks.push_back(std::move(s));
      }
      return true;
    });
  }
};

std::string with_position(const Failure& f) {
  return fmt::format("{} at line {} column {}", f.message, f.pos.line, f.pos.column);
}

}  // namespace

std::variant<EventsConfig, std::string> read_events_config(std::string_view text) {
  Node root;
  Parser parser(text);
  // The whole text is parsed before any matching, so a syntax error near the end is reported ahead
  // of a wrong field near the start.
  if (!parser.document(root)) return with_position(parser.failure());
  Matcher m;
  EventsConfig config;
  // Dereferencing `failure` relies on each false from the matcher having gone through fail(). A
  // new method that returns a bare false would break this.
  if (!m.config(root, config)) return with_position(*m.failure);
  return config;
}

}  // namespace korvel::events
