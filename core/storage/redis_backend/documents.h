// Reading the documents behind a list of index members in a few round trips.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/redis/connection.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Called once per id, in order, with the document stored under "<family>:<id>" (none when the key
// is missing). An error stops the read and is returned by it.
using DocumentVisitor = std::function<Status(const std::string& id, const std::optional<std::string>& document)>;

// Reads the documents of `ids` under `family` ("job", "dlq" ...) in MGETs of 500 keys, handing each
// to `visit` before the next MGET is sent, so at most 500 documents are held at once. Fails with
// `CoreError::Redis` (also when the server answers a different number of values), or with what
// `visit` fails with.
Status read_documents(redis::Connection& conn, const redis::Store& b, std::string_view family,
                      const std::vector<std::string>& ids, const DocumentVisitor& visit);

}  // namespace korvel::storage::redis_backend
