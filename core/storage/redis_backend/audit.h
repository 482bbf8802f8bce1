// The dashboard audit log on Redis. A record is one JSON document at "audit:rec:<id>", written
// once, plus its id in time-ordered indexes scored by `at_ms`: "audit:all:<namespace>",
// "audit:token:<namespace>:<token id>", "audit:target:<namespace>:<target kind>:<target>" (records
// with both target fields) and "audit:read:<namespace>" (records whose access is "read"). The
// namespace part is the record's namespace text itself. Nothing expires: the prune is the only way
// records leave.
//
// The audit recorder's single writer thread is the only caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/audit.h"
#include "core/redis/connection.h"
#include "core/redis/store.h"

namespace korvel::storage::redis_backend {

// Stores the records in one pipelined exchange, each by one server-side script that writes the
// document and its index entries together, or nothing when the id is stored already. An empty list
// takes no connection. Not all-or-nothing: when a command fails (`CoreError::Redis`) the records
// the server stored before it stay, with their indexes.
Status append_audit(const redis::Store& b, const std::vector<AuditRecord>& records);

// Deletes the namespace's records scored below `cutoff` in "audit:all", then those below
// `read_cutoff` in "audit:read"; the number of ids removed by both walks.
Result<int64_t> prune_audit(const redis::Store& b, const std::string& ns, int64_t cutoff, int64_t read_cutoff);

// Walks `index_key` in pages of at most 500 ids scored below `cutoff` (lowest first) until a short
// page: each id leaves its document key, its token and target indexes (when its document decodes;
// an undecodable one is logged at warn and deleted), and "audit:all" and "audit:read" of `ns`. The
// ids removed, documents found or not; a failure ends the walk, pages done stay deleted.
Result<int64_t> purge_audit_before(redis::Connection& c, const redis::Store& b, const std::string& ns,
                                   const std::string& index_key, int64_t cutoff);

}  // namespace korvel::storage::redis_backend
