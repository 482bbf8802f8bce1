/*
 * Indexes jobs by created_at and dead_letter by namespace; the second relies on the namespace
 * column that 0001_initial adds, so this migration has to follow it.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class ScalingIndexes final : public Migration {
 public:
  std::string_view name() const override { return "0002_scaling_indexes"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {
        plain_index("idx_jobs_created_at", "jobs", {"created_at"}, d),
        plain_index("idx_dead_letter_namespace", "dead_letter", {"namespace"}, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0002_scaling_indexes() { return std::make_unique<ScalingIndexes>(); }

}  // namespace korvel::migrations
