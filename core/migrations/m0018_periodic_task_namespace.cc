/*
 * Rebuilds periodic_tasks so that a task is identified by namespace and name together.
 * periodic_tasks_rebuild() describes the new columns, the copy of the old rows and the identity
 * index, and rebuild_with_namespace() turns that into statements.
 */
#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/migrations/rebuild.h"

namespace korvel::migrations {
namespace {

// The same list feeds the insert and the select, so each value lands in the column it came from.
constexpr std::array<std::string_view, 10> kCopied = {"name",    "task_name", "cron_expr", "args",     "kwargs",
                                                      "queue",   "enabled",   "last_run",  "next_run", "timezone"};

RebuildSpec periodic_tasks_rebuild() {
  RebuildSpec spec;
  spec.table = "periodic_tasks";
  // name is no longer a key here, since it may now repeat across namespaces. namespace is not
  // listed although the index needs it, so the rebuild has to supply it.
  spec.columns = {
      column("name", SqlType::Text).not_null(),
      column("task_name", SqlType::Text).not_null(),
      column("cron_expr", SqlType::Text).not_null(),
      column("args", SqlType::Blob),
      column("kwargs", SqlType::Blob),
      column("queue", SqlType::Text).not_null().default_to(std::string("default")),
      column("enabled", SqlType::Boolean).not_null().default_to(true),
      column("last_run", SqlType::BigInteger),
      column("next_run", SqlType::BigInteger).not_null(),
      column("timezone", SqlType::Text),
  };
  InsertStatement insert;
  insert_columns_10(insert, kCopied);
  SelectStatement select{"periodic_tasks", {}};
  select_columns_10(select, kCopied);
  Result<InsertStatement> copy = insert_from_select(insert_statement_table(insert, "periodic_tasks_ns"), select);
  // A failure here is a mistake in the lists above, not in the data, so the process stops.
  if (!copy.ok()) {
    std::fprintf(stderr, "the insert and the select name the same columns\n");
    std::abort();
  }
  spec.copy = std::move(copy).value();
  // COALESCE is needed because a unique index treats NULLs as distinct: without it, two tasks "a"
  // with no namespace would both be accepted.
  spec.identity_index_sql =
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_periodic_tasks_identity ON periodic_tasks ((namespace IS NULL), "
      "COALESCE(namespace, ''), name)";
  return spec;
}

class PeriodicTaskNamespace final : public Migration {
 public:
  std::string_view name() const override { return "0018_periodic_task_namespace"; }
  std::vector<MigrationStatement> up(sql::Dialect d) const override {
    return rebuild_with_namespace(periodic_tasks_rebuild(), d);
  }
};

}  // namespace

std::unique_ptr<Migration> make_m0018_periodic_task_namespace() { return std::make_unique<PeriodicTaskNamespace>(); }

}  // namespace korvel::migrations
