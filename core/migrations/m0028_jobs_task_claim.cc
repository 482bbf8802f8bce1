#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

// The pending jobs of each task and queue in claim order (highest priority first, then due time,
// ties by id), so a claim of chosen tasks reads their due jobs as one range of this index per task
// instead of passing over the other tasks' jobs ahead of them. Only pending jobs are held: a job
// leaves it as it is claimed, and finished jobs cost it nothing. Its condition is "status" < 1 (the
// pending code is 0, the lowest), not "status" = 0: SQLite's planner weighs a statement's bound
// value against an index condition of the same form, so every statement of the jobs table reading
// "status" = ? would be prepared again each time it is bound. The reads through it say "status" < 1.
class JobsTaskClaim final : public Migration {
 public:
  std::string_view name() const override { return "0028_jobs_task_claim"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    IndexDefinition index{"idx_jobs_task_claim",
                          "jobs",
                          {{"task_name", {}},
                           {"queue", {}},
                           {"priority", SortOrder::Desc},
                           {"scheduled_at", {}},
                           {"id", {}}},
                          false,
                          true,
                          Expr::compare(Expr::column("status"), "<", Expr::literal(int64_t{1}))};
    return {create_index_sql(index, d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0028_jobs_task_claim() { return std::make_unique<JobsTaskClaim>(); }

}  // namespace korvel::migrations
