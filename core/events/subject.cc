/*
 * Compiles a subject template into parts and joins those parts into one subject per event.
 * compile() cuts the text at the placeholders, lets check_literal() append the stretches between
 * them, and then tests the dot rules on a sample. render() walks the parts in order and cleans
 * queue, task and a given namespace through append_value(). Literals and values share refused(),
 * but a refused character is an error in a literal and becomes '_' in a value.
 */
#include "core/events/subject.h"

#include <fmt/format.h>

#include "core/text/unicode.h"

namespace korvel::events::subject {
namespace {

// Decodes the UTF-8 scalar at `i` and advances past it; a malformed byte counts as itself.
uint32_t next_scalar(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes, and 0xC3 0xA9 yields 3 << 6 |
  // 0x29 = 0xE9.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps s[i + k] in range.
  if (i + len > s.size()) len = 1;
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool refused(uint32_t c) {
  if (c == ' ' || c == '*' || c == '>') return true;
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string shown(uint32_t c) {
  switch (c) {
    case ' ': return " ";
    case '*': return "*";
    case '>': return ">";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case 0: return "\\0";
    default: return fmt::format("\\u{{{:x}}}", c);
  }
}

// A field value as it may stand in a subject: no wildcard, no white space, no control character.
void append_value(std::string& out, std::string_view value) {
  // An empty value still fills its place: "{queue}.{type}" must not begin with a dot.
  if (value.empty()) {
    out += '_';
    return;
  }
  for (size_t i = 0; i < value.size();) {
    const size_t start = i;
    const uint32_t c = next_scalar(value, i);
    if (refused(c)) {
      out += '_';
    } else {
      // Copies the source bytes of the scalar instead of encoding it again; "my queue" becomes
      // "my_queue".
      out.append(value.substr(start, i - start));
    }
  }
}

}  // namespace

std::string check_literal(std::string_view stretch, std::vector<Part>& parts) {
  if (stretch.empty()) return {};
  for (size_t i = 0; i < stretch.size();) {
    const uint32_t c = next_scalar(stretch, i);
    if (refused(c)) return fmt::format("subject must not contain '{}'", shown(c));
  }
  parts.emplace_back(std::string(stretch));
  return {};
}

std::variant<Template, std::string> compile(std::string_view text) {
  Template t;
  size_t literal_start = 0;
  for (size_t i = 0; i < text.size();) {
    // Matched braces are jumped over below, so a '}' met here has no opener.
    if (text[i] == '}') return std::string("subject has a '}' with no '{'");
    if (text[i] != '{') {
      ++i;
      continue;
    }
    if (auto e = check_literal(text.substr(literal_start, i - literal_start), t.parts); !e.empty()) return e;
    const size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return std::string("subject has an unclosed '{'");
    // In "jobs.{queue}" i is 5 and close is 11, so the name is the 5 characters from offset 6.
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (name == "namespace") {
      t.parts.emplace_back(Field::Namespace);
    } else if (name == "queue") {
      t.parts.emplace_back(Field::Queue);
    } else if (name == "task") {
      t.parts.emplace_back(Field::Task);
    } else if (name == "type") {
      t.parts.emplace_back(Field::Type);
    } else {
      return fmt::format("subject names unknown field '{{{}}}'; use {{namespace}}, {{queue}}, {{task}} or {{type}}", name);
    }
    i = close + 1;
    literal_start = i;
  }
  if (auto e = check_literal(text.substr(literal_start), t.parts); !e.empty()) return e;

  // Each placeholder stands as 'x', since no rendered value is empty on account of append_value():
  // "{queue}.{type}" gives "x.x" and passes, "jobs..{type}" fails.
  std::string sample;
  for (const Part& p : t.parts) {
    if (const auto* lit = std::get_if<std::string>(&p)) {
      sample += *lit;
    } else {
      sample += 'x';
    }
  }
  if (sample.empty() || sample.front() == '.' || sample.back() == '.' || sample.find("..") != std::string::npos) {
    return std::string("subject must not be empty, start or end with '.', or contain '..'");
  }
  return t;
}

std::string render(const Template& t, const JobEvent& event) {
  std::string out;
  for (const Part& p : t.parts) {
    if (const auto* lit = std::get_if<std::string>(&p)) {
      out += *lit;
      continue;
    }
    switch (std::get<Field>(p)) {
      case Field::Namespace:
        // An absent namespace renders as "default", an empty one as "_".
        if (event.ns) {
          append_value(out, *event.ns);
        } else {
          out += "default";
        }
        break;
      case Field::Queue: append_value(out, event.queue); break;
      case Field::Task: append_value(out, event.task); break;
      case Field::Type: out += kind_name(event.kind); break;
    }
  }
  return out;
}

}  // namespace korvel::events::subject
