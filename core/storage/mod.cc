/*
 * Opens a storage handle on SQLite and sends migration and single-job reads to the backend it
 * holds. Each operation visits the variant in the handle and passes the backend's pool to the
 * function of the same name. std::visit compiles only when the visitor accepts every alternative,
 * so a new alternative needs a lambda in each function here.
 */
#include "core/storage/mod.h"

#include "core/migrations/sqlite_migrate.h"
#include "core/storage/sqlite/frame.h"
#include "core/storage/sqlite/job_reads.h"

namespace korvel::storage {

Result<Storage> open_sqlite(std::string db_path, bool auto_migrate) {
  // A failed open returns its error here, before any Storage exists, so a caller never holds a
  // handle without a backend.
  KORVEL_ASSIGN_OR_RETURN(SqliteBackend backend, sqlite::open_pool(std::move(db_path), auto_migrate));
  return Storage{std::move(backend)};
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

// A missing job is an empty optional inside a successful Result; an error means that the read
// itself failed.
Result<std::optional<Job>> get_job(const Storage& storage, const std::string& id,
                                   const std::optional<std::string>& ns) {
  return std::visit(
      Overloaded{
          [&](const SqliteBackend& b) { return sqlite::get_job(*b.pool, id, ns); },
      },
      storage.backend);
}

Result<std::vector<std::string>> get_dependents(const Storage& storage, const std::string& id,
                                                const std::optional<std::string>& ns) {
  return std::visit(
      Overloaded{
          [&](const SqliteBackend& b) { return sqlite::get_dependents(*b.pool, id, ns); },
      },
      storage.backend);
}

// It has the same signature as get_dependents but follows the links the other way, so a mixed-up
// call still compiles.
Result<std::vector<std::string>> get_dependencies(const Storage& storage, const std::string& id,
                                                  const std::optional<std::string>& ns) {
  return std::visit(
      Overloaded{
          [&](const SqliteBackend& b) { return sqlite::get_dependencies(*b.pool, id, ns); },
      },
      storage.backend);
}

}  // namespace korvel::storage
