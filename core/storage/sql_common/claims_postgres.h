// The PostgreSQL one-statement form of a one-job claim with its execution claim (see
// `sql::claim_one_job_with_execution`): one round trip where the transaction form takes five.
//
// Thread-safety: as the connection passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/core_error.h"
#include "core/records/job.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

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

}  // namespace korvel::sql_common
