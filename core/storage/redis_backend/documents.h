// Reading the documents behind a list of index members in a few round trips.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/unreadable.h"
#include "core/redis/connection.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Called once per id, in order, with the document stored under "<family>:<id>" (none when the key
// is missing, an unreadable record when it holds another type). An error the visitor returns stops
// the read and is returned by it.
using DocumentVisitor = std::function<Status(const std::string& id, Result<std::optional<std::string>> document)>;

// Reads the documents of `ids` under `family` ("job", "dlq" ...) in MGETs of 500 keys, handing each
// to `visit` before the next MGET is sent, so at most 500 documents are held at once; a missing
// document is handed over as none, a key holding another type as an unreadable record of `kind`
// naming the id (core/records/unreadable.h). Fails with `CoreError::Redis` (also when the server
// answers a different number of values), or with what `visit` fails with.
Status read_documents(redis::Connection& conn, const redis::Store& b, std::string_view family, std::string_view kind,
                      const std::vector<std::string>& ids, const DocumentVisitor& visit);

// The text stored under `key` as bytes, none when the key is missing. A key holding another type
// (a hash, a list ...) is the record's own fault, not the server's: it fails as an unreadable
// record of `kind` naming `id` (core/records/unreadable.h).
Result<std::optional<std::string>> get_stored_document(redis::Connection& conn, const std::string& key,
                                                       std::string_view kind, std::string_view id);

// `loaded` with an unreadable record logged (rarely) as `kind` `id` and read as none, for the walks
// over many records; other results pass through.
template <class T>
Result<std::optional<T>> pass_over_unreadable_record(std::string_view kind, std::string_view id,
                                                     Result<std::optional<T>> loaded) {
  if (loaded.ok() || !records::is_unreadable_record_error(loaded.error())) return loaded;
  records::note_unreadable_record(kind, id, loaded.error());
  return std::optional<T>();
}

}  // namespace korvel::storage::redis_backend
