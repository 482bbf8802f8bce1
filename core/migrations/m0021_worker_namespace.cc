/*
 * Adds a nullable namespace column to workers, with no default, so rows already there read null
 * until something writes it; a repeated addition is tolerated.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class WorkerNamespace final : public Migration {
 public:
  std::string_view name() const override { return "0021_worker_namespace"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {add_column_sql("workers", column("namespace", SqlType::Text), d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0021_worker_namespace() { return std::make_unique<WorkerNamespace>(); }

}  // namespace korvel::migrations
