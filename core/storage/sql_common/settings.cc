/*
 * Reads and writes text settings by key, each function running a single statement on a connection
 * of its own. Nothing is cached between calls, so a get_setting followed by set_setting can
 * overwrite a value stored in between; set_setting_if avoids that by putting the comparison and
 * the write into one statement.
 */
#include "core/storage/sql_common/settings.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/sql/statements/periodic_settings.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


}  // namespace

Result<std::optional<std::string>> get_setting(const sql::SqlPool& pool, const std::string& key) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The statement yields key, value and updated_at in that order, so column 1 is the value.
  return query_one<std::string>(*conn, sql::select_dashboard_settings_key_value_updated_at_by_key(conn.dialect(), key),
                                [](const sql::Row& r) { return r.text(1); });
}

Status set_setting(const sql::SqlPool& pool, const std::string& key, const std::string& value) {
  // Taken before the checkout, so time spent waiting for a connection is not part of updated_at.
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_TRY(execute(*conn, sql::upsert_dashboard_settings(conn.dialect(), key, value, now)));
  return {};
}

Result<std::unordered_map<std::string, std::string>> list_settings(const sql::SqlPool& pool) {
  using Pair = std::pair<std::string, std::string>;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(std::vector<Pair> rows,
                          query_all<Pair>(*conn, sql::select_dashboard_settings_key_value_updated_at_all(conn.dialect()),
                                          [](const sql::Row& r) -> Result<Pair> {
                                            KORVEL_ASSIGN_OR_RETURN(std::string key, r.text(0));
                                            KORVEL_ASSIGN_OR_RETURN(std::string value, r.text(1));
                                            return Pair(std::move(key), std::move(value));
                                          }));
  std::unordered_map<std::string, std::string> out;
  out.reserve(rows.size());
  for (Pair& row : rows) out.insert_or_assign(std::move(row.first), std::move(row.second));
  return out;
}

Result<bool> delete_setting(const sql::SqlPool& pool, const std::string& key) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(int64_t deleted, execute(*conn, sql::delete_from_dashboard_settings_by_key(conn.dialect(), key)));
  // An absent key deletes 0 rows and gives false, not an error.
  return deleted > 0;
}

Result<bool> set_setting_if(const sql::SqlPool& pool, const std::string& key, const std::optional<std::string>& expected,
                            const std::string& value) {
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The row count carries the answer. With `expected`, the update matches on key and old value: if
  // "a" is stored and "b" expected, 0 rows change and the result is false. An absent key also
  // gives false there, since an update creates no row. Without `expected`, an existing key leaves
  // the insert with 0 rows written.
  auto stmt = expected ? sql::update_dashboard_settings_set_value_updated_at(conn.dialect(), value, now, key, *expected)
                       : sql::upsert_dashboard_settings_2(conn.dialect(), key, value, now);
  KORVEL_ASSIGN_OR_RETURN(int64_t written, execute(*conn, stmt));
  return written > 0;
}

}  // namespace korvel::sql_common
