/*
 * Adds a nullable job_metadata to dead_letter, separate from its existing metadata column; nothing
 * is copied across, so earlier rows read NULL.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class DeadLetterJobMetadata final : public Migration {
 public:
  std::string_view name() const override { return "0015_dead_letter_job_metadata"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {add_column_sql("dead_letter", column("job_metadata", SqlType::Text), d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0015_dead_letter_job_metadata() { return std::make_unique<DeadLetterJobMetadata>(); }

}  // namespace korvel::migrations
