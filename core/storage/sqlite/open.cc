#include "core/storage/sqlite/open.h"

#include "core/storage/sqlite/migrate.h"

namespace korvel::sqlite {

Result<std::shared_ptr<sql::SqlitePool>> open_pool(std::string db_path, bool auto_migrate) {
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<sql::SqlitePool> pool, sql::open_sqlite_pool(std::move(db_path)));
  if (auto_migrate) {
    auto report = migrate(*pool);
    if (!report.ok()) {
      pool->stop();
      return std::move(report).error();
    }
  }
  return pool;
}

}  // namespace korvel::sqlite
