/*
 * Builds three PostgreSQL statements that depend on row locks. Each SQL text is made once, on the
 * first call, and shared by later statements, so a call only binds its values. FOR UPDATE locks
 * nothing when no row matches, so a bucket must be inserted before the locking read can hold it.
 */
#include "core/sql/statements/pg_row_locks.h"

#include <memory>

namespace korvel::sql {
namespace {

std::shared_ptr<const std::string> text(const char* sql) { return std::make_shared<const std::string>(sql); }

}  // namespace

sql::Statement select_lock_row_skip_locked(std::string lock_name) {
  static const auto sql = text(
      "SELECT \"lock_name\", \"owner_id\", \"acquired_at\", \"expires_at\" FROM \"distributed_locks\" "
      "WHERE \"lock_name\" = $1 FOR UPDATE SKIP LOCKED");
  return sql::Statement(sql, {sql::BindValue::text(std::move(lock_name))});
}

// Binds follow the column list, $1 key to $5 last_refill. An existing bucket keeps its own tokens
// and limits.
sql::Statement insert_bucket_if_missing(const sql::RateLimitRow& row) {
  static const auto sql = text(
      "INSERT INTO \"rate_limits\" (\"key\", \"tokens\", \"max_tokens\", \"refill_rate\", \"last_refill\") "
      "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (\"key\") DO NOTHING");
  return sql::Statement(sql, {sql::BindValue::text(row.key), sql::BindValue::f64(row.tokens),
                              sql::BindValue::f64(row.max_tokens), sql::BindValue::f64(row.refill_rate),
                              sql::BindValue::i64(row.last_refill)});
}

sql::Statement select_bucket_for_update(std::string key) {
  static const auto sql = text(
      "SELECT \"key\", \"tokens\", \"max_tokens\", \"refill_rate\", \"last_refill\" FROM \"rate_limits\" "
      "WHERE \"key\" = $1 FOR UPDATE");
  return sql::Statement(sql, {sql::BindValue::text(std::move(key))});
}

}  // namespace korvel::sql
