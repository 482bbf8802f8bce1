/*
 * Writes audit records in batches and prunes them by age, with a separate cutoff for records of
 * access kind "read". Every write runs in an immediate transaction, which takes SQLite's write
 * lock up front, so no other writer comes between the selection of a prune batch and its delete.
 */
#include "core/storage/sqlite/audit.h"

#include <optional>
#include <utility>

#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sql_common/purge.h"
#include "core/storage/sqlite/frame.h"

namespace korvel::sqlite {
namespace {

constexpr sql::Dialect kLite = sql::Dialect::Sqlite;

// One prune batch: at most `limit` ids of the namespace's rows before `cutoff` (of one access
// kind when given), deleted in one transaction. The number of ids.
Result<int64_t> prune_batch(sql::SqlitePool& pool, const std::string& ns, int64_t cutoff,
                            const std::optional<std::string>& access, int64_t limit) {
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  return in_transaction(*conn, sql::SqliteTxnKind::Immediate, [&]() -> Result<int64_t> {
    KORVEL_ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        query_all<std::string>(*conn, sql::select_audit_log_ids_before(kLite, ns, cutoff, access, limit),
                               [](const sql::SqliteRow& r) { return r.text(0); }));
    const auto count = static_cast<int64_t>(ids.size());
    KORVEL_TRY(execute(*conn, sql::delete_from_audit_log_by_id(kLite, std::move(ids))));
    return count;
  });
}

}  // namespace

Status append_audit(sql::SqlitePool& pool, const std::vector<AuditRecord>& records) {
  // An empty batch returns before a connection or the write lock is taken.
  if (records.empty()) return {};
  KORVEL_ASSIGN_OR_RETURN(sql::SqlitePooled conn, checkout(pool));
  // One transaction covers the whole batch, and the first record that fails ends the loop with its
  // error.
  return in_transaction(*conn, sql::SqliteTxnKind::Immediate, [&]() -> Status {
    for (const AuditRecord& record : records) KORVEL_TRY(execute(*conn, sql::upsert_audit_log(kLite, record)));
    return {};
  });
}

// The first pass removes rows of any access kind, the second only reads. With cutoff = 1000 and
// read_cutoff = 5000, the second pass finds the reads from 1000 up to 4999. Rows deleted by the
// first pass are gone by then, so the sum counts no row twice.
Result<int64_t> prune_audit(sql::SqlitePool& pool, const std::string& ns, int64_t cutoff, int64_t read_cutoff) {
  KORVEL_ASSIGN_OR_RETURN(int64_t any_access, purge::purge_in_batches(std::nullopt, [&](int64_t limit) {
                            return prune_batch(pool, ns, cutoff, std::nullopt, limit);
                          }));
  KORVEL_ASSIGN_OR_RETURN(int64_t reads, purge::purge_in_batches(std::nullopt, [&](int64_t limit) {
                            return prune_batch(pool, ns, read_cutoff, std::string("read"), limit);
                          }));
  return any_access + reads;
}

}  // namespace korvel::sqlite
