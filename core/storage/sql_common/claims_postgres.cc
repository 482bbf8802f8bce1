#include "core/storage/sql_common/claims_postgres.h"

#include "core/sql/statements/job_row.h"
#include "core/sql/statements/pg_claims.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {

Result<HeadClaim> claim_head_in_one_statement(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                              const std::optional<std::string>& ns, bool newest_first,
                                              const std::string& owner) {
  // The row: the full job (all NULL when the candidate was left as it was), then the epoch.
  constexpr int kEpochColumn = 26;
  KORVEL_ASSIGN_OR_RETURN(sql::Statement stmt,
                          sql::claim_one_job_with_execution(queue, now_ms, ns, newest_first, owner, new_epoch()));
  // Planned once per connection: a custom plan per claim costs about as much as the claim itself,
  // and the generic plan reads the claim index in order just the same. The setting stays between
  // claims: a poller claims one job after another.
  KORVEL_ASSIGN_OR_RETURN(sql::PgResult res, conn.postgres()->query_generic_plan(stmt.text(), stmt.binds(), true));
  HeadClaim out{true, std::nullopt, std::nullopt};
  if (res.rows() == 0) return out;
  const sql::Row row(res, 0);
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> claimed, row.opt_text(0));
  if (!claimed) {
    out.decided = false;
    return out;
  }
  KORVEL_ASSIGN_OR_RETURN(Job job, sql::job_from_row(row, sql::JobRowList::Full));
  KORVEL_ASSIGN_OR_RETURN(out.epoch, row.opt_i64(kEpochColumn));
  out.claimed = std::move(job);
  return out;
}

}  // namespace korvel::sql_common
