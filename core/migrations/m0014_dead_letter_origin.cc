/*
 * Adds a nullable origin_job_id to dead_letter beside the required original_job_id; dead letters
 * stored earlier keep NULL in the new column.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class DeadLetterOrigin final : public Migration {
 public:
  std::string_view name() const override { return "0014_dead_letter_origin"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {add_column_sql("dead_letter", column("origin_job_id", SqlType::Text), d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0014_dead_letter_origin() { return std::make_unique<DeadLetterOrigin>(); }

}  // namespace korvel::migrations
