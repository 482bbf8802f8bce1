/*
 * Makes unique_key unique within a namespace instead of across the whole jobs table.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class UniqueKeyNamespace final : public Migration {
 public:
  std::string_view name() const override { return "0017_unique_key_namespace"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    // The drop must come first: the new index reuses the name, so IF NOT EXISTS would otherwise
    // keep the old one. The IS NULL term separates a NULL namespace from an empty one.
    return {
        add_column_sql("jobs", column("unique_key", SqlType::Text), d),
        drop_index_sql("idx_jobs_unique_key", d),
        fixed_sql("CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), "
                  "COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)"),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0017_unique_key_namespace() { return std::make_unique<UniqueKeyNamespace>(); }

}  // namespace korvel::migrations
