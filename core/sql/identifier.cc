/*
 * Quotes identifiers through one helper, to which both public functions pass their quote
 * character.
 */
#include "core/sql/identifier.h"

namespace korvel::sql {
namespace {

void append_quoted(std::string& out, std::string_view name, char q) {
  out.push_back(q);
  for (char c : name) {
    out.push_back(c);
    // Doubling keeps a quote inside the name from ending it: a"b becomes "a""b".
    if (c == q) out.push_back(q);
  }
  out.push_back(q);
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out;
  append_quoted(out, name, '"');
  return out;
}

void append_identifier(std::string& out, std::string_view name, Dialect d) {
  append_quoted(out, name, d == Dialect::Postgres ? '"' : '`');
}

}  // namespace korvel::sql
