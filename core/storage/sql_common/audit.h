// The audit log of state-changing dashboard requests in `audit_log`, written in batches by the
// audit recorder's single writer thread and pruned by age.
//
// A record's own id is the row key: appending a record whose id is stored already keeps the first
// copy and is not an error.
//
// Failures: CoreError::pool (no connection) or CoreError::storage. An append is all or nothing; a
// prune stops at its first failing batch, whose error it returns, and batches committed before it
// stay deleted. Thread-safety: every call checks out its own connection; call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/audit.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Inserts the records in order, in one "BEGIN IMMEDIATE" transaction; an empty list touches
// nothing (no connection either).
Status append_audit(const sql::SqlPool& pool, const std::vector<AuditRecord>& records);

// Deletes the namespace's records older than `cutoff` whatever their access, then its "read"
// records older than `read_cutoff`: two batched sweeps (at most 500 rows per "BEGIN IMMEDIATE"
// transaction, at most 200 batches per sweep, the rest left for the next prune). The rows deleted.
Result<int64_t> prune_audit(const sql::SqlPool& pool, const std::string& ns, int64_t cutoff, int64_t read_cutoff);

}  // namespace korvel::sql_common
