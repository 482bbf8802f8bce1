/*
 * Creates job_steps, which stores the numbered and keyed steps of a job, along with the indexes
 * that keep both the number and the key unique within that job.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class JobSteps final : public Migration {
 public:
  std::string_view name() const override { return "0013_job_steps"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    // kind falls back to "run" and result_len to 0 when an insert omits them; seq and step_key
    // have no default and must be given.
    TableDefinition steps{"job_steps",
                          true,
                          {column("id", SqlType::Text).not_null().key(),
                           column("job_id", SqlType::Text).not_null(),
                           column("namespace", SqlType::Text),
                           column("step_key", SqlType::Text).not_null(),
                           column("seq", SqlType::Integer).not_null(),
                           column("kind", SqlType::Text).not_null().default_to(std::string("run")),
                           fixed_blob_column("result", 1),
                           column("result_len", SqlType::Integer).not_null().default_to(int64_t{0}),
                           column("wake_at", SqlType::BigInteger),
                           column("created_at", SqlType::BigInteger).not_null()},
                          {}};
    // Job "a" can have steps with seq 1 and 2, but a second row with seq 1 is refused; job "b" can
    // use 1 as well.
    IndexDefinition by_seq{"idx_job_steps_job_seq", "job_steps", {{"job_id", {}}, {"seq", {}}}, true, true, {}};
    // The same rule for step_key: a key can recur in another job only.
    IndexDefinition by_key{"idx_job_steps_job_key", "job_steps", {{"job_id", {}}, {"step_key", {}}}, true, true, {}};
    return {
        create_table_sql(steps, d),
        create_index_sql(by_seq, d),
        create_index_sql(by_key, d),
        plain_index("idx_job_steps_job_id", "job_steps", {"job_id"}, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0013_job_steps() { return std::make_unique<JobSteps>(); }

}  // namespace korvel::migrations
