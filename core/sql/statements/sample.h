// Representative renderings of the statements of each family, for the test that prepares every
// statement on a migrated SQLite file and a migrated PostgreSQL schema.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/sql/builder/builder.h"

namespace korvel::sql {

// One statement with representative values. `render` gives the statements to prepare for a
// dialect (a batch statement may give several); it is called only for a dialect the statement
// exists in.
struct StatementSample {
  std::string name;
  std::function<Result<std::vector<Statement>>(Dialect)> render;
  bool postgres = true;
  bool sqlite = true;
};

// Wraps a single-statement rendering.
inline Result<std::vector<Statement>> one(Result<Statement> s) {
  if (!s.ok()) return std::move(s).error();
  std::vector<Statement> out;
  out.push_back(std::move(s).value());
  return out;
}

}  // namespace korvel::sql
