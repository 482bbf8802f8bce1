// The PostgreSQL one-statement forms of a claim with its execution claims (see
// `sql::claim_one_job_with_execution` and `sql::claim_jobs_with_execution`): one round trip where
// the transaction form takes five.
//
// Thread-safety: as the connection passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// Whether `a` comes before `b` in a queue's claim order: higher priority first, then the earlier
// due time and smaller id (newest first: the later and larger).
bool before_in_claim_order(const Job& a, const Job& b, bool newest_first);

// What the one-statement claim decided about the head of a queue's claim order.
struct HeadClaim {
  // False when the head candidate is expired or waits on dependencies: it was left untouched and
  // the transaction form of the claim decides about it.
  bool decided = false;
  std::optional<Job> claimed;    // Running now; nothing when no job was due
  std::optional<int64_t> epoch;  // its execution claim; nothing when another owner's was there
};

// On a PostgreSQL connection outside a transaction: claims the first job of `queue` in claim order
// (skipping rows other claimers hold) for `owner` at `now_ms`, with its execution claim, in one
// statement.
Result<HeadClaim> claim_head_in_one_statement(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                              const std::optional<std::string>& ns, bool newest_first,
                                              const std::string& owner);

// What the one-statement claim of several jobs did.
struct SeveralClaim {
  std::vector<Job> claimed;                   // Running now, in claim order
  std::vector<std::optional<int64_t>> epochs;  // one per claimed job; nothing where another owner's claim was
  // Candidates left as they were (expired, or waiting on dependencies): the transaction form
  // decides about them and claims what is still wanted.
  size_t undecided = 0;
};

// On a PostgreSQL connection outside a transaction: claims up to `limit` of the first jobs of
// `queue` in claim order (skipping rows other claimers hold) for `owner` at `now_ms`, with their
// execution claims, in one statement.
Result<SeveralClaim> claim_in_one_statement(sql::Connection& conn, const std::string& queue, int64_t now_ms,
                                            const std::optional<std::string>& ns, bool newest_first,
                                            const std::string& owner, size_t limit);

}  // namespace korvel::sql_common
