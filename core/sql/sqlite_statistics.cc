#include "core/sql/sqlite_statistics.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "core/sql/identifier.h"

namespace korvel::sql {
namespace {

// The row count the statistics of `table` were taken at, or nothing when it has none.
Result<std::optional<int64_t>> analyzed_rows(SqliteConnection& conn, std::string_view table) {
  KORVEL_ASSIGN_OR_RETURN(SqliteStatement exists,
                          conn.prepare_cached("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"));
  KORVEL_ASSIGN_OR_RETURN(bool row, exists.step());
  if (!row || exists.read_i64(0) == 0) return std::optional<int64_t>();
  // Each index's "stat" text starts with the table's row count.
  KORVEL_ASSIGN_OR_RETURN(SqliteStatement stat,
                          conn.prepare_cached("SELECT stat FROM sqlite_stat1 WHERE tbl = ? AND idx IS NOT NULL LIMIT 1"));
  KORVEL_TRY(stat.bind(1, BindValue::text(std::string(table))));
  KORVEL_ASSIGN_OR_RETURN(row, stat.step());
  if (!row) return std::optional<int64_t>();
  const std::string text = stat.read_text(0);
  int64_t rows = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), rows);
  if (parsed.ec != std::errc()) return std::optional<int64_t>();
  return std::optional<int64_t>(rows);
}

}  // namespace

Result<bool> refresh_planner_statistics(SqliteConnection& conn, std::string_view table) {
  KORVEL_ASSIGN_OR_RETURN(SqliteStatement count,
                          conn.prepare_cached(fmt::format("SELECT count(*) FROM {}", quote_identifier(table))));
  KORVEL_ASSIGN_OR_RETURN(bool row, count.step());
  const int64_t rows = row ? count.read_i64(0) : 0;
  count.reset();
  if (rows < kStatisticsMinRows) return false;
  KORVEL_ASSIGN_OR_RETURN(std::optional<int64_t> known, analyzed_rows(conn, table));
  if (!statistics_out_of_step(rows, known)) return false;
  // In a write transaction of its own, so that it takes the pool's writer gate and waits on a busy
  // database like every writer (on the gate's writer, which the limit is then set on).
  KORVEL_ASSIGN_OR_RETURN(SqliteTransaction txn, SqliteTransaction::begin(conn, SqliteTxnKind::Immediate));
  if (Status analyzed = conn.execute("PRAGMA analysis_limit = 50000; ANALYZE"); !analyzed.ok()) {
    return txn.abort(std::move(analyzed).error());
  }
  KORVEL_TRY(txn.commit());
  return true;
}

}  // namespace korvel::sql
