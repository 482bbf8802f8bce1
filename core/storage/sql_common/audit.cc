/*
 * Writes audit records and removes old ones. An append puts its whole batch into one write
 * transaction, while a prune runs two sweeps in turn and adds up their deletions.
 */
#include "core/storage/sql_common/audit.h"

#include <optional>
#include <utility>

#include "core/sql/statements/logs_metrics_audit.h"
#include "core/storage/sql_common/purge.h"
#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/purge_batch.h"

namespace korvel::sql_common {
namespace {


}  // namespace

Status append_audit(const sql::SqlPool& pool, const std::vector<AuditRecord>& records) {
  if (records.empty()) return {};
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return in_transaction(*conn, sql::TxnKind::Write, [&]() -> Status {
    // A failing insert leaves the lambda with its error, so no record of the batch is kept.
    for (const AuditRecord& record : records) KORVEL_TRY(execute(*conn, sql::upsert_audit_log(conn.dialect(), record)));
    return {};
  });
}

Result<int64_t> prune_audit(const sql::SqlPool& pool, const std::string& ns, int64_t cutoff, int64_t read_cutoff) {
  KORVEL_ASSIGN_OR_RETURN(int64_t any_access, sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) {
                            return purge_batch::audit_before(pool, ns, cutoff, std::nullopt, limit);
                          }));
  KORVEL_ASSIGN_OR_RETURN(int64_t reads, sql_common::purge_in_batches(std::nullopt, [&](int64_t limit) {
                            return purge_batch::audit_before(pool, ns, read_cutoff, std::string("read"), limit);
                          }));
  // No row counts twice, as the second sweep finds only what the first left: with cutoff 1000 and
  // read_cutoff 5000, a "read" record of 800 goes in the first, one of 3000 in the second.
  return any_access + reads;
}

}  // namespace korvel::sql_common
