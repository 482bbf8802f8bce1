// Entering the keys of a store written before an index of them existed: one walk over the keyspace
// in SCAN pages, each page handed over before the next is read, so no command holds the server for
// more than a page. Once a walk has finished, a marker key says so and no walk runs again; a walk
// cut short starts over, so entering a key twice must be harmless.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/connection.h"

namespace korvel::storage::redis_backend {

// Called with each page of keys matching the pattern (never an empty page).
using KeyPageVisitor = std::function<Status(const std::vector<std::string>& keys)>;

// Unless `marker` exists: hands `enter` every key matching `pattern`, a SCAN page at a time, then
// sets `marker`. Fails with `CoreError::Redis`, or with what `enter` fails with (the marker unset).
Status backfill_once(redis::Connection& conn, const std::string& marker, const std::string& pattern,
                     const KeyPageVisitor& enter);

}  // namespace korvel::storage::redis_backend
