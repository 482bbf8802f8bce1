/*
 * Renders the five steps of a table rebuild. spec.copy must already target the staged name, such
 * as queue_state_ns, and the index comes last because its text names the renamed table.
 */
#include "core/migrations/rebuild.h"

namespace korvel::migrations {

std::vector<MigrationStatement> rebuild_with_namespace(const RebuildSpec& spec, sql::Dialect dialect) {
  const std::string staged = spec.table + "_ns";
  TableDefinition table{staged, true, spec.columns, {}};
  table.columns.push_back(column("namespace", SqlType::Text));
  return {
      create_table_sql(table, dialect),
      insert_from_select_sql(spec.copy, dialect),
      drop_table_sql(spec.table, dialect),
      rename_table_sql(staged, spec.table, dialect),
      fixed_sql(spec.identity_index_sql),
  };
}

}  // namespace korvel::migrations
