#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

// A live job's has_deps now tells whether it still waits: it is cleared once every job it depends
// on is Complete (or gone from both tables), and the claims read only jobs without it. The flag
// goes into both claim indexes right after the status, so a claim never visits a job that waits:
// the queue's claim index (queue, status, has_deps, then claim order) and the task index, which
// now also serves the claims of chosen tasks (task, status, queue, has_deps, then claim order with
// the id), in place of the separate pending-only task claim index of the migration before. On
// PostgreSQL the task index holds the queue in the "C" collation, which the claims of chosen tasks
// compare it in, so that no other index can serve their read.
class JobsReadyClaims final : public Migration {
 public:
  std::string_view name() const override { return "0029_jobs_ready_claims"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    // Every job whose dependencies are all met stops waiting (2 is the Complete code).
    MigrationStatement release = fixed_sql(
        "UPDATE jobs SET has_deps = FALSE WHERE has_deps = TRUE AND NOT EXISTS (SELECT 1 FROM job_dependencies AS w "
        "WHERE w.job_id = jobs.id AND (EXISTS (SELECT 1 FROM jobs AS p WHERE p.id = w.depends_on_job_id AND "
        "p.status <> 2) OR EXISTS (SELECT 1 FROM archived_jobs AS a WHERE a.id = w.depends_on_job_id AND "
        "a.status <> 2)))");
    IndexDefinition queue_claim{"idx_jobs_dequeue",
                                "jobs",
                                {{"queue", {}},
                                 {"status", {}},
                                 {"has_deps", {}},
                                 {"priority", SortOrder::Desc},
                                 {"scheduled_at", {}}},
                                false,
                                true,
                                std::nullopt};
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
        std::move(release),
        drop_index_sql("idx_jobs_task_claim", d),
        drop_index_sql("idx_jobs_dequeue", d),
        create_index_sql(queue_claim, d),
        drop_index_sql("idx_jobs_task_status", d),
        d == sql::Dialect::Postgres
            ? fixed_sql("CREATE INDEX IF NOT EXISTS idx_jobs_task_status ON jobs (task_name, status, queue COLLATE \"C\", "
                        "has_deps, priority DESC, scheduled_at, id)")
            : create_index_sql(task_claim, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0029_jobs_ready_claims() { return std::make_unique<JobsReadyClaims>(); }

}  // namespace korvel::migrations
