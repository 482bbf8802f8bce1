// The rebuild of a table under a namespace-scoped identity: create "<table>_ns" with the listed
// columns and a nullable namespace last (no primary key), copy every row, drop the old table, rename
// the new one, and create the identity index from its fixed text.
#pragma once

#include <string>
#include <vector>

#include "core/migrations/catalog.h"

namespace korvel::migrations {

struct RebuildSpec {
  std::string table;
  std::vector<ColumnDefinition> columns;  // copied, in this order
  InsertStatement copy;                   // the copy of those columns, built by the migration
  std::string identity_index_sql;
};

std::vector<MigrationStatement> rebuild_with_namespace(const RebuildSpec& spec, sql::Dialect dialect);

}  // namespace korvel::migrations
