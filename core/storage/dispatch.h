// The branch every plain dispatcher of the storage facade takes on the open backend.
#pragma once

#include <variant>

#include "core/storage/handle.h"

namespace korvel::storage {

// Runs the SQL operation written once for the SQL backends (core/storage/sql_common) on the open
// backend's pool and returns its result unchanged. A backend without SQL adds its own callable
// here, so adding one changes this signature and every dispatcher must name its operation too.
template <class SqlOp>
auto dispatch(const Storage& storage, SqlOp&& on_sql) {
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) { return on_sql(b.sql()); },
                        [&](const PostgresBackend& b) { return on_sql(b.sql()); },
                    },
                    storage.backend);
}

}  // namespace korvel::storage
