// The branch every plain dispatcher of the storage facade takes on the open backend.
#pragma once

#include <variant>

#include "core/storage/handle.h"

namespace korvel::storage {

// Runs the operation of the open backend and returns its result unchanged: one callable per
// alternative of `Storage`, each given that backend's pool, so adding an alternative changes this
// signature and every dispatcher must name its operation there too.
template <class SqliteOp>
auto dispatch(const Storage& storage, SqliteOp&& on_sqlite) {
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) { return on_sqlite(*b.pool); },
                    },
                    storage.backend);
}

}  // namespace korvel::storage
