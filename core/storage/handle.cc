/*
 * Copy-constructs the open alternative and pairs it with the same answer watch; copying the
 * shared_ptr members only adds owners, while PostgreSQL's schema string is duplicated.
 */
#include "core/storage/handle.h"

namespace korvel::storage {

Storage clone_backend(const Storage& storage) {
  return std::visit(Overloaded{
                        [&](const SqliteBackend& b) { return Storage{SqliteBackend(b), storage.answers}; },
                        [&](const PostgresBackend& b) { return Storage{PostgresBackend(b), storage.answers}; },
                        [&](const RedisBackend& b) { return Storage{RedisBackend(b), storage.answers}; },
                    },
                    storage.backend);
}

}  // namespace korvel::storage
