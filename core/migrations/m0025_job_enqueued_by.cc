/*
 * Adds the same nullable enqueued_by column to jobs, archived_jobs and dead_letter, so a job's row
 * has a place for the value whichever table holds it. Rows already there read null.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class JobEnqueuedBy final : public Migration {
 public:
  std::string_view name() const override { return "0025_job_enqueued_by"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {
        add_column_sql("jobs", column("enqueued_by", SqlType::Text), d),
        add_column_sql("archived_jobs", column("enqueued_by", SqlType::Text), d),
        add_column_sql("dead_letter", column("enqueued_by", SqlType::Text), d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0025_job_enqueued_by() { return std::make_unique<JobEnqueuedBy>(); }

}  // namespace korvel::migrations
