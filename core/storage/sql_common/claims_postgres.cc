#include "core/storage/sql_common/claims_postgres.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/sql/statements/job_row.h"
#include "core/sql/statements/pg_claims.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {

bool before_in_claim_order(const Job& a, const Job& b, bool newest_first) {
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.scheduled_at != b.scheduled_at) return newest_first ? a.scheduled_at > b.scheduled_at : a.scheduled_at < b.scheduled_at;
  return newest_first ? a.id > b.id : a.id < b.id;
}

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

Result<SeveralClaim> claim_in_one_statement(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                            const std::optional<std::string>& ns, bool newest_first,
                                            const std::string& owner, size_t limit) {
  constexpr int kEpochColumn = 26;
  // Room for the epochs that follow the first one.
  const int64_t first_epoch = new_epoch() >> 1;
  KORVEL_ASSIGN_OR_RETURN(sql::Statement stmt,
                          sql::claim_jobs_with_execution(queue, now_ms, ns, newest_first, owner, first_epoch,
                                                         static_cast<int64_t>(limit)));
  KORVEL_ASSIGN_OR_RETURN(sql::PgResult res, conn.postgres()->query_generic_plan(stmt.text(), stmt.binds(), true));
  SeveralClaim out;
  std::vector<std::pair<Job, std::optional<int64_t>>> rows;
  for (int i = 0; i < res.rows(); ++i) {
    const sql::Row row(res, i);
    KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> claimed, row.opt_text(0));
    if (!claimed) {
      ++out.undecided;
      continue;
    }
    KORVEL_ASSIGN_OR_RETURN(Job job, sql::job_from_row(row, sql::JobRowList::Full));
    KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> epoch, row.opt_i64(kEpochColumn));
    rows.emplace_back(std::move(job), epoch);
  }
  // The statement returns its rows in no particular order: back to the claim order.
  std::sort(rows.begin(), rows.end(),
            [&](const auto& a, const auto& b) { return before_in_claim_order(a.first, b.first, newest_first); });
  for (auto& [job, epoch] : rows) {
    out.claimed.push_back(std::move(job));
    out.epochs.push_back(epoch);
  }
  return out;
}

}  // namespace korvel::sql_common
