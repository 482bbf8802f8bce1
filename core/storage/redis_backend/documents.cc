/*
 * Fetches record documents from Redis, by id list in batches or by single key, telling a missing
 * document from a key that holds another type. The batch path asks for the type of each nil, while
 * the single GET learns it from the server's error. Both turn a wrong type into the same
 * per-record error, which callers can tell from a failed read.
 */
#include "core/storage/redis_backend/documents.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/redis/command.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {

namespace {

constexpr size_t kReadBatch = 500;

}  // namespace

Status read_documents(redis::Connection& conn, const redis::Store& b, std::string_view family, std::string_view kind,
                      const std::vector<std::string>& ids, const DocumentVisitor& visit) {
  // With 1200 ids the batches start at 0, 500 and 1000, the last 200 long; an empty list sends
  // nothing and visits nothing.
  for (size_t at = 0; at < ids.size(); at += kReadBatch) {
    const size_t end = std::min(ids.size(), at + kReadBatch);
    redis::Command mget("MGET");
    for (size_t i = at; i < end; ++i) mget.arg(key(b, {family, ids[i]}));
    KORVEL_ASSIGN_OR_RETURN(redis::Reply r, conn.query(mget));
    // Replies are matched to ids by position alone, so any other count would pair documents with
    // the wrong ids.
    if (!r.view().is_array() || r.view().size() != end - at) {
      return CoreError::redis(RedisError{fmt::format("MGET of {} documents answered the wrong number of values", family)});
    }
    // MGET answers nil for a key of another type too: those few keys are told apart by their type.
    std::vector<size_t> nils;
    for (size_t i = at; i < end; ++i) {
      if (r.view()[i - at].is_nil()) nils.push_back(i);
    }
    // Slots count from the batch start, while nils holds positions in ids: position 503 is slot 3
    // of the second batch.
    std::vector<bool> foreign(end - at, false);
    if (!nils.empty()) {
      redis::Pipeline types;
      for (size_t i : nils) types.add(redis::Command("TYPE").arg(key(b, {family, ids[i]})));
      KORVEL_ASSIGN_OR_RETURN(redis::PipelineReplies typed, types.run(conn));
      for (size_t k = 0; k < nils.size() && k < typed.replies.size(); ++k) {
        // "string": a document written since the read; it is read on the next walk.
        const std::string_view type = typed.replies[k].raw_text();
        foreign[nils[k] - at] = type != "none" && type != "string";
      }
    }
    for (size_t i = at; i < end; ++i) {
      if (foreign[i - at]) {
        KORVEL_TRY(visit(ids[i], records::unreadable_record_error(kind, ids[i], "the stored value is not a text")));
        continue;
      }
      KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> doc, r.view()[i - at].optional_bytes());
      KORVEL_TRY(visit(ids[i], std::move(doc)));
    }
  }
  return {};
}

Result<std::optional<std::string>> get_stored_document(redis::Connection& conn, const std::string& key,
                                                       std::string_view kind, std::string_view id) {
  Result<redis::Reply> r = conn.query(redis::Command("GET").arg(key));
  if (!r.ok()) {
    const RedisError* e = r.error().redis_error();
    // A lost connection is never blamed on the record; errors other than WRONGTYPE go back
    // unchanged.
    if (e && !e->connection_lost && e->text.find("WRONGTYPE") != std::string::npos) {
      return records::unreadable_record_error(kind, id, "the stored value is not a text");
    }
    return std::move(r).error();
  }
  return r->view().optional_bytes();
}

}  // namespace korvel::storage::redis_backend
