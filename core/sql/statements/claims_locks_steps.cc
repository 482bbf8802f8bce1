#include "core/sql/statements/claims_locks_steps.h"

namespace korvel::sql {
namespace {

namespace ec = schema::execution_claims;

Insert claim_insert() {
  return Insert(ec::table)
      .field(ec::job_id, BindType::Text)
      .field(ec::worker_id, BindType::Text)
      .field(ec::claimed_at, BindType::Int64)
      .optional_field(ec::epoch, BindType::Int64);
}

Args claim_args(ExecutionClaimRow& r) {
  return Args::of(BindValue::text(std::move(r.job_id)), BindValue::text(std::move(r.worker_id)),
                  BindValue::i64(r.claimed_at), i64_if(r.epoch));
}

}  // namespace

Result<Statement> insert_into_execution_claims(Dialect d, ExecutionClaimRow row) {
  static const CachedStatement stmt(claim_insert());
  return stmt.bind(d, claim_args(row));
}

Result<std::vector<Statement>> insert_execution_claims_batch_returning(std::vector<ExecutionClaimRow> rows,
                                                                       size_t max_rows) {
  static const Template stmt = Template::compile(claim_insert()
                                                     .multi_row()
                                                     .on_conflict_do_nothing({ec::job_id})
                                                     .returning({col(ec::job_id), col(ec::epoch)}),
                                                 Dialect::Postgres);
  std::vector<Args> args;
  args.reserve(rows.size());
  for (ExecutionClaimRow& r : rows) args.push_back(claim_args(r));
  return stmt.bind_batch(std::move(args), max_rows);
}

}  // namespace korvel::sql
