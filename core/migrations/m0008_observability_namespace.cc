/*
 * Adds a namespace to task_logs and task_metrics and indexes each by namespace and time.
 */
#include "core/migrations/catalog.h"

namespace korvel::migrations {
namespace {

class ObservabilityNamespace final : public Migration {
 public:
  std::string_view name() const override { return "0008_observability_namespace"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    // The columns come first because the indexes cover them. Rows already stored keep a NULL
    // namespace, so a search for a named one does not return them.
    return {
        add_column_sql("task_logs", column("namespace", SqlType::Text), d),
        add_column_sql("task_metrics", column("namespace", SqlType::Text), d),
        plain_index("idx_task_logs_namespace_logged_at", "task_logs", {"namespace", "logged_at"}, d),
        plain_index("idx_task_metrics_namespace_recorded_at", "task_metrics", {"namespace", "recorded_at"}, d),
    };
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0008_observability_namespace() { return std::make_unique<ObservabilityNamespace>(); }

}  // namespace korvel::migrations
