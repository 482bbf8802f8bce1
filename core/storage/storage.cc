#include "core/storage/storage.h"

#include "core/storage/sqlite/migrate.h"
#include "core/storage/sqlite/open.h"
#include "core/storage/sql_common/job_reads.h"

namespace korvel::storage {

Result<Storage> open_sqlite(std::string db_path, bool auto_migrate) {
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<sql::SqlitePool> pool, sqlite::open_pool(std::move(db_path), auto_migrate));
  return Storage{SqliteBackend{
      std::move(pool),
      std::make_shared<NamespaceQuotaCache>(),
      std::make_shared<wake::WakeNotify>(),
      std::make_shared<wake::SchedulerWake>(),
      std::make_shared<std::atomic<bool>>(false),
  }};
}

Result<bool> is_migrated(const Storage& storage) {
  return std::visit(
      Overloaded{
          [](const SqliteBackend& b) { return sqlite::is_migrated(*b.pool); },
      },
      storage.backend);
}

Result<migrations::MigrateReport> migrate(const Storage& storage) {
  return std::visit(
      Overloaded{
          [](const SqliteBackend& b) { return sqlite::migrate(*b.pool); },
      },
      storage.backend);
}

Result<std::optional<Job>> get_job(const Storage& storage, const std::string& id,
                                   const std::optional<std::string>& ns) {
  return std::visit(
      Overloaded{
          [&](const SqliteBackend& b) { return sql_common::get_job(b.sql(), id, ns); },
      },
      storage.backend);
}

Result<std::vector<std::string>> get_dependents(const Storage& storage, const std::string& id,
                                                const std::optional<std::string>& ns) {
  return std::visit(
      Overloaded{
          [&](const SqliteBackend& b) { return sql_common::get_dependents(b.sql(), id, ns); },
      },
      storage.backend);
}

Result<std::vector<std::string>> get_dependencies(const Storage& storage, const std::string& id,
                                                  const std::optional<std::string>& ns) {
  return std::visit(
      Overloaded{
          [&](const SqliteBackend& b) { return sql_common::get_dependencies(b.sql(), id, ns); },
      },
      storage.backend);
}

}  // namespace korvel::storage
