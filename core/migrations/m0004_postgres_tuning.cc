/*
 * Builds storage settings for PostgreSQL tables and nothing for SQLite.
 */
#include <fmt/format.h>

#include "core/migrations/catalog.h"

namespace korvel::migrations {

// Table names stay unquoted so that they resolve through the search path to the queue's schema.
std::vector<MigrationStatement> up_0004_postgres_tuning(sql::Dialect dialect) {
  // SQLite has no such table settings, so the migration succeeds there with an empty list.
  if (dialect == sql::Dialect::Sqlite) return {};
  // Vacuum starts at the threshold plus the factor times the row count: for 1,000,000 rows, 1000 +
  // 0.02 * 1,000,000 = 21,000 dead rows.
  constexpr const char* kAutovacuum =
      "autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, "
      "autovacuum_analyze_scale_factor = 0.02";
  std::vector<MigrationStatement> out;
  // A fillfactor of 85 leaves 15% of a page free so that updated rows can stay on it; existing
  // pages are not rewritten.
  out.push_back(fixed_sql(fmt::format("ALTER TABLE {} SET (fillfactor = {})", "jobs", uint32_t{85})));
  out.push_back(fixed_sql(fmt::format("ALTER TABLE {} SET (fillfactor = {})", "workers", uint32_t{70})));
  for (const char* table : {"jobs", "archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"}) {
    out.push_back(fixed_sql(fmt::format("ALTER TABLE {} SET ({})", table, kAutovacuum)));
  }
  return out;
}

namespace {

class PostgresTuning final : public Migration {
 public:
  std::string_view name() const override { return "0004_postgres_tuning"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override { return up_0004_postgres_tuning(d); }
};

}  // namespace

std::unique_ptr<Migration> make_m0004_postgres_tuning() { return std::make_unique<PostgresTuning>(); }

}  // namespace korvel::migrations
