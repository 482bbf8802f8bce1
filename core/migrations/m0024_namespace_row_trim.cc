/*
 * Indexes archived_jobs by completed_at and dead_letter by failed_at within each namespace, so a
 * namespace's oldest rows can be found from one end of its range; the trailing id orders rows with
 * equal times.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class NamespaceRowTrim final : public Migration {
 public:
  std::string_view name() const override { return "0024_namespace_row_trim"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {
        plain_index("idx_archived_jobs_ns_completed", "archived_jobs", {"namespace", "completed_at", "id"}, d),
        plain_index("idx_dead_letter_ns_failed", "dead_letter", {"namespace", "failed_at", "id"}, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0024_namespace_row_trim() { return std::make_unique<NamespaceRowTrim>(); }

}  // namespace korvel::migrations
