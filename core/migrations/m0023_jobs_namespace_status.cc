/*
 * Indexes jobs by namespace and then status, so a lookup or count of one namespace's jobs in a
 * given status can read one index range.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class JobsNamespaceStatus final : public Migration {
 public:
  std::string_view name() const override { return "0023_jobs_namespace_status"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return {plain_index("idx_jobs_namespace_status", "jobs", {"namespace", "status"}, d)};
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0023_jobs_namespace_status() { return std::make_unique<JobsNamespaceStatus>(); }

}  // namespace korvel::migrations
