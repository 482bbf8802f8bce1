/*
 * Turns a borrowed hiredis reply into plain C++ values. A reader checks the reply's type, then
 * copies out what it needs, so its result outlives the reply; raw_text is the exception and points
 * into it. A mismatch goes through shape_error, which lets a server error reply keep its own text
 * and transient mark. The list, map and scan readers run the single-value readers on their
 * elements, so the first bad element fails the whole call and the values read before it are
 * dropped.
 */
#include "core/redis/reply.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text/unicode.h"

namespace korvel::redis {
namespace {

// std::from_chars takes no leading plus, so one is stripped: "+7" gives 7. The whole text must be
// used, so "12x" is refused, as are empty and out-of-range texts. Read `out` only on true: "12x"
// still leaves 12 in it.
bool parse_i64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string_view ReplyView::raw_text() const {
  switch (r_->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      // The length comes from the reply, so NUL bytes inside the value are kept.
      return std::string_view(r_->str, r_->len);
    default:
      return {};
  }
}

std::string_view ReplyView::type_name() const {
  switch (r_->type) {
    case REDIS_REPLY_STRING:
      return "string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "status";
    case REDIS_REPLY_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

bool is_transient_reply(std::string_view error_text) {
  for (std::string_view prefix : {"LOADING", "BUSY", "TRYAGAIN", "MASTERDOWN"}) {
    // The code must be the whole first word: "BUSY ..." matches, while "BUSYGROUP ..." does not,
    // because a G stands where the space is required.
    if (error_text.starts_with(prefix) &&
        (error_text.size() == prefix.size() || error_text[prefix.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

CoreError server_error(std::string_view error_text) {
  return CoreError::redis(RedisError{std::string(error_text), is_transient_reply(error_text)});
}

// Tests for a server error first, so readers can hand over any reply of the wrong type without
// looking for errors themselves.
CoreError ReplyView::shape_error(std::string_view expected) const {
  if (is_error()) return server_error(raw_text());
  return CoreError::redis(
      RedisError{fmt::format("Response was of incompatible type - expected {}, got {}", expected, type_name())});
}

Status ReplyView::as_status() const {
  if (is_error()) return server_error(raw_text());
  return {};
}

Result<std::string> ReplyView::text() const {
  if (r_->type != REDIS_REPLY_STRING && r_->type != REDIS_REPLY_STATUS) return shape_error("text");
  std::string_view t = raw_text();
  if (!text::is_valid_utf8(t)) return CoreError::redis(RedisError{"Response was not valid UTF-8 text"});
  return std::string(t);
}

// Nil is tested before text(), which would refuse it; an empty string stays a value, distinct from
// none.
Result<std::optional<std::string>> ReplyView::optional_text() const {
  if (is_nil()) return std::optional<std::string>();
  KORVEL_ASSIGN_OR_RETURN(std::string t, text());
  return std::optional<std::string>(std::move(t));
}

Result<std::optional<std::string>> ReplyView::optional_bytes() const {
  if (is_nil()) return std::optional<std::string>();
  // Status replies are refused here, though text() takes them.
  if (r_->type != REDIS_REPLY_STRING) return shape_error("bytes");
  return std::optional<std::string>(std::string(raw_text()));
}

Result<int64_t> ReplyView::integer() const {
  if (r_->type != REDIS_REPLY_INTEGER) return shape_error("integer");
  return static_cast<int64_t>(r_->integer);
}

Result<std::optional<int64_t>> ReplyView::optional_number() const {
  if (is_nil()) return std::optional<int64_t>();
  if (r_->type == REDIS_REPLY_INTEGER) return std::optional<int64_t>(r_->integer);
  if (r_->type != REDIS_REPLY_STRING) return shape_error("number");
  int64_t v = 0;
  // An empty string ends here as an error, not as none.
  if (!parse_i64(raw_text(), v)) {
    return CoreError::redis(RedisError{"Response was of incompatible type - expected a decimal integer"});
  }
  return std::optional<int64_t>(v);
}

Result<std::optional<double>> ReplyView::optional_double() const {
  if (is_nil()) return std::optional<double>();
  if (r_->type != REDIS_REPLY_STRING) return shape_error("number");
  // strtod needs a terminated string, which a string_view does not promise. The end test uses the
  // full size, so a NUL byte inside the text stops the parse early and is refused.
  std::string t(raw_text());
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size()) {
    return CoreError::redis(RedisError{"Response was of incompatible type - expected a number"});
  }
  return std::optional<double>(v);
}

Result<std::vector<std::string>> ReplyView::text_list() const {
  if (!is_array()) return shape_error("array");
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::string t, (*this)[i].text());
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> ReplyView::optional_text_list() const {
  if (!is_array()) return shape_error("array");
  std::vector<std::optional<std::string>> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> t, (*this)[i].optional_text());
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<std::string>> ReplyView::bytes_list() const {
  if (!is_array()) return shape_error("array");
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> t, (*this)[i].optional_bytes());
    // optional_bytes accepts nil, so it is turned away here, with the element's own type in the
    // message.
    if (!t) return (*this)[i].shape_error("bytes");
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> ReplyView::optional_bytes_list() const {
  if (!is_array()) return shape_error("array");
  std::vector<std::optional<std::string>> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> t, (*this)[i].optional_bytes());
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::map<std::string, std::string>> ReplyView::text_map() const {
  // Fields and values come in pairs, so an odd count is refused before anything is read; an empty
  // array gives an empty map.
  if (!is_array() || size() % 2 != 0) return shape_error("map");
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < size(); i += 2) {
    KORVEL_ASSIGN_OR_RETURN(std::string k, (*this)[i].text());
    KORVEL_ASSIGN_OR_RETURN(std::string v, (*this)[i + 1].text());
    // A repeated field keeps its last value.
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return out;
}

// A page may hold no elements while its cursor is not 0; the scan is over when the cursor comes
// back as 0.
Result<std::pair<uint64_t, std::vector<std::string>>> ReplyView::scan_page() const {
  if (!is_array() || size() != 2) return shape_error("scan page");
  KORVEL_ASSIGN_OR_RETURN(std::string cursor_text, (*this)[0].text());
  // The cursor arrives as text and may use all 64 bits, so it is parsed as unsigned; parse_i64
  // would refuse the upper half of that range.
  uint64_t cursor = 0;
  const auto [end, ec] = std::from_chars(cursor_text.data(), cursor_text.data() + cursor_text.size(), cursor);
  if (ec != std::errc() || end != cursor_text.data() + cursor_text.size()) return shape_error("scan cursor");
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> items, (*this)[1].text_list());
  return std::make_pair(cursor, std::move(items));
}

}  // namespace korvel::redis
