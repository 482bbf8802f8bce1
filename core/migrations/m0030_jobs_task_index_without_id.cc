#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

// The task index no longer ends with the job's id: the id is most of an entry's width, and every
// enqueue and every claim writes an entry. A read of one task's jobs still visits one range of the
// index in priority and due-time order and puts only jobs of the same priority and due time in id
// order itself, as the queue's claim index always has. On PostgreSQL the entries of jobs due at the
// same time are also stored once (the index's deduplication), which an id of their own prevented.
class JobsTaskIndexWithoutId final : public Migration {
 public:
  std::string_view name() const override { return "0030_jobs_task_index_without_id"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    IndexDefinition task_claim{"idx_jobs_task_status",
                               "jobs",
                               {{"task_name", {}},
                                {"status", {}},
                                {"queue", {}},
                                {"has_deps", {}},
                                {"priority", SortOrder::Desc},
                                {"scheduled_at", {}}},
                               false,
                               true,
                               std::nullopt};
    return {
        drop_index_sql("idx_jobs_task_status", d),
        d == sql::Dialect::Postgres
            ? fixed_sql("CREATE INDEX IF NOT EXISTS idx_jobs_task_status ON jobs (task_name, status, queue COLLATE \"C\", "
                        "has_deps, priority DESC, scheduled_at)")
            : create_index_sql(task_claim, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0030_jobs_task_index_without_id() {
  return std::make_unique<JobsTaskIndexWithoutId>();
}

}  // namespace korvel::migrations
