// The numbered schema migrations of the SQL backends.
//
// A migration is a stateless object with a version name ("0001_initial" ...
// "0032_jobs_task_index_with_id") and an up step that renders its SQL statements for one
// dialect. The runners (runner.h) apply the migrations a database has not recorded yet, in name
// order, each in its own transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/builder/bind.h"

namespace korvel::migrations {

// Which error of a statement the SQLite apply step counts as success. PostgreSQL runs every
// statement strictly; its column additions and removals say IF [NOT] EXISTS instead.
enum class Tolerance : uint8_t {
  Strict = 0,             // any error fails the migration
  DuplicateColumnOk = 1,  // a database error of kind DuplicateColumn counts as success
  NoSuchColumnOk = 2,     // a database error of kind UndefinedColumn counts as success
};

// One complete SQL statement, values written inline, no bind markers.
struct MigrationStatement {
  std::string sql;
  Tolerance tolerance = Tolerance::Strict;

  bool operator==(const MigrationStatement&) const = default;
};

class Migration {
 public:
  virtual ~Migration() = default;
  // The version name, recorded in the record table once applied.
  virtual std::string_view name() const = 0;
  // The statements for the dialect, in execution order; the same list on every call; may be empty.
  virtual std::vector<MigrationStatement> up(sql::Dialect dialect) const = 0;
};

using MigrationList = std::vector<std::unique_ptr<Migration>>;

// The 28 core migrations in version order, a fresh list on every call.
MigrationList all();

// What a migration run did.
struct MigrateReport {
  std::vector<std::string> applied;           // names this call applied, in order
  std::vector<std::string> workflow_applied;  // filled by the workflow store's caller
  uint64_t archived_jobs = 0;                 // finished jobs moved to archived_jobs afterwards
  bool schemaless = false;                    // true only for Redis
};

}  // namespace korvel::migrations
