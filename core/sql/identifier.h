// Quoting of identifiers, in one place. Identifiers come only from the program's own names (table,
// column and index names, and a PostgreSQL schema name checked before use); quoting keeps a name
// that collides with a keyword or holds a quote character from changing the statement.
#pragma once

#include <string>
#include <string_view>

#include "core/sql/builder/bind.h"

namespace korvel::sql {

// The standard form both libraries accept: "name", with '"' doubled.
std::string quote_identifier(std::string_view name);

// The form of the rendered statements: "name" (PostgreSQL), `name` with '`' doubled (SQLite).
void append_identifier(std::string& out, std::string_view name, Dialect d);

}  // namespace korvel::sql
