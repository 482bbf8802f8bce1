/*
 * Adds indexes on the time columns of job_errors, dead_letter, archived_jobs and workers, two of
 * them partial.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class RetentionIndexes final : public Migration {
 public:
  std::string_view name() const override { return "0003_retention_indexes"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    // Rows with a NULL result_ttl_ms stay out of both TTL indexes, so a query must require a
    // non-null value to use them.
    const Expr has_ttl = Expr::is_not_null(Expr::column("result_ttl_ms"));
    return {
        plain_index("idx_job_errors_failed_at", "job_errors", {"failed_at"}, d),
        plain_index("idx_dead_letter_ttl", "dead_letter", {"failed_at"}, d, has_ttl),
        plain_index("idx_archived_jobs_ttl", "archived_jobs", {"completed_at"}, d, has_ttl),
        plain_index("idx_workers_last_heartbeat", "workers", {"last_heartbeat"}, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0003_retention_indexes() { return std::make_unique<RetentionIndexes>(); }

}  // namespace korvel::migrations
