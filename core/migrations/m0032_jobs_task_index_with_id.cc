#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

// The task index ends with the job's id again: a read of chosen tasks takes its jobs in claim
// order, whose last key is the id, and without it in the index every job of one priority and due
// time (a batch enqueued in one call, a schedule due at one instant) was read and sorted before
// the read could take its first.
class JobsTaskIndexWithId final : public Migration {
 public:
  std::string_view name() const override { return "0032_jobs_task_index_with_id"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    IndexDefinition task_claim{"idx_jobs_task_status",
                               "jobs",
                               {{"task_name", {}},
                                {"status", {}},
                                {"queue", {}},
                                {"has_deps", {}},
                                {"priority", SortOrder::Desc},
                                {"scheduled_at", {}},
                                {"id", {}}},
                               false,
                               true,
                               std::nullopt};
    return {
        drop_index_sql("idx_jobs_task_status", d),
        d == sql::Dialect::Postgres
            ? fixed_sql("CREATE INDEX IF NOT EXISTS idx_jobs_task_status ON jobs (task_name, status, queue COLLATE \"C\", "
                        "has_deps, priority DESC, scheduled_at, id)")
            : create_index_sql(task_claim, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0032_jobs_task_index_with_id() { return std::make_unique<JobsTaskIndexWithId>(); }

}  // namespace korvel::migrations
